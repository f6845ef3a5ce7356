# The test client drives the servers, and the test server programs are what it measures; both
# come with the tests.
if(NOT TARGET KorTestSupport)
    message(FATAL_ERROR "The WebSocket benchmark needs the tests: configure with -DKOR_BUILD_TESTS=ON.")
endif()
target_link_libraries(${name} PRIVATE KorTestSupport)
add_dependencies(${name} KorTaskServerProgram KorEchoServerProgram)
target_compile_definitions(${name} PRIVATE KOR_BENCH_SOURCE_DIR="${folder}")
# The engine program serves the project-transfer and scan-data benchmarks.
add_dependencies(${name} sornengine)
target_compile_definitions(${name} PRIVATE KOR_SORNENGINE_PROGRAM="$<TARGET_FILE:sornengine>")
# The relay benchmark runs the engine and the test scanner in a private network namespace
# (Support/PrivateNetwork.h, in the test support library).
add_dependencies(${name} KorTestScannerProgram)
# The streaming benchmark runs the engine in this process and renders nothing but needs the
# synthetic rig's calibration for the scanner.
target_link_libraries(${name} PRIVATE SornEngineCore KorSyntheticScanner)
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/SornEngine/LinkedEngine.cpp)
