# Run by CTest with cmake -P: installs the built library into a fresh prefix, then configures,
# builds and runs the program in KOR_CONSUMER_DIR against it with find_package(KorLib), as another
# project would. Each step's output is shown when it fails.
cmake_minimum_required(VERSION 3.25)
foreach(variable KOR_BUILD_DIR KOR_WORK_DIR KOR_CONSUMER_DIR KOR_CXX_COMPILER)
    if(NOT ${variable})
        message(FATAL_ERROR "${variable} is not set.")
    endif()
endforeach()

# A folder of this run's own, so that two runs of the suite in one build folder keep apart; it
# goes when the run passes and stays for a look when it fails.
file(MAKE_DIRECTORY ${KOR_WORK_DIR})
execute_process(COMMAND mktemp -d ${KOR_WORK_DIR}/run-XXXXXX
    RESULT_VARIABLE made OUTPUT_VARIABLE work OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT made STREQUAL "0")
    message(FATAL_ERROR "Cannot make a folder for the run in ${KOR_WORK_DIR}.")
endif()
set(prefix ${work}/prefix)
set(build ${work}/build)

function(run step)
    execute_process(COMMAND ${ARGN}
        RESULT_VARIABLE result
        OUTPUT_VARIABLE output
        ERROR_VARIABLE output
        TIMEOUT 300)
    if(NOT result STREQUAL "0")
        message(FATAL_ERROR "${step} failed (${result}):\n${output}")
    endif()
    message(STATUS "${step}: done.\n${output}")
endfunction()

set(flags "")
if(KOR_SANITIZE)
    set(flags -DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined)
endif()

run("Installing the library" ${CMAKE_COMMAND} --install ${KOR_BUILD_DIR} --prefix ${prefix})
# Only the installed package may be found: no package registry, nothing from the build tree.
run("Configuring the program"
    ${CMAKE_COMMAND} -S ${KOR_CONSUMER_DIR} -B ${build} -G Ninja
        -DCMAKE_CXX_COMPILER=${KOR_CXX_COMPILER}
        -DCMAKE_PREFIX_PATH=${prefix}
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
        -DCMAKE_BUILD_TYPE=Release
        ${flags})
run("Building the program" ${CMAKE_COMMAND} --build ${build})
run("Running the program" ${build}/KorLibConsumer)
file(REMOVE_RECURSE ${work})
