# Synthetic camera frames of the tests; OpenCV's own conversion and JPEG encoder are the yardstick.
if(TARGET KorTestSupport)
    target_link_libraries(${name} PRIVATE KorTestSupport)
else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/Support/SyntheticFrames.cpp)
endif()
target_link_libraries(${name} PRIVATE opencv_imgproc opencv_imgcodecs)
