# The synthetic scanner of the tests renders the fringes; OpenCV's contrib modules decode them
# for comparison.
find_package(OpenCV REQUIRED COMPONENTS structured_light phase_unwrapping)
if(TARGET KorSyntheticScanner)
    target_link_libraries(${name} PRIVATE KorSyntheticScanner)
else()
    file(GLOB scanner_sources ${CMAKE_SOURCE_DIR}/tests/Support/SyntheticScanner/*.cpp)
    target_sources(${name} PRIVATE ${scanner_sources})
endif()
target_link_libraries(${name} PRIVATE opencv_structured_light opencv_phase_unwrapping)
