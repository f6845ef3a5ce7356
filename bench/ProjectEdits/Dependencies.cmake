# The undo task runs against the engine program, started and spoken to with the tests' helpers.
if(NOT TARGET KorTestSupport)
    message(FATAL_ERROR "The project-edits benchmark needs the tests: configure with -DKOR_BUILD_TESTS=ON.")
endif()
target_link_libraries(${name} PRIVATE KorTestSupport)
add_dependencies(${name} sornengine)
target_compile_definitions(${name} PRIVATE KOR_SORNENGINE_PROGRAM="$<TARGET_FILE:sornengine>")
