# The files the benchmarks write go into a temporary folder of the tests' kind, removed at exit.
if(TARGET KorTestSupport)
    target_link_libraries(${name} PRIVATE KorTestSupport)
else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/Support/TemporaryDirectory.cpp)
endif()
