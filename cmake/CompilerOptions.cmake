# Source paths in exception texts read ".../Tamble/<path in the tree>" wherever the clone is.
# ccache (with its base directory) hands the compiler paths relative to the build folder, so
# that relative form of the source root is mapped too.
file(RELATIVE_PATH KOR_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" KOR_SOURCE_FROM_BUILD "${KOR_SOURCE_FROM_BUILD}")
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=/Tamble/)
if(KOR_SOURCE_FROM_BUILD)
    add_compile_options(-fmacro-prefix-map=${KOR_SOURCE_FROM_BUILD}/=/Tamble/)
endif()
add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# Debug information in line tables only (-g1): backtraces, sanitizer reports and profiles keep
# their functions, files and lines, while compilations take about a third less time and objects a
# third of the size, which makes every link cheaper too. Variables and types for stepping through
# with a debugger come back with KOR_FULL_DEBUG_INFO=ON, or with the Debug build type.
option(KOR_FULL_DEBUG_INFO "Full debug information (-g) in RelWithDebInfo builds instead of line tables" OFF)
if(NOT KOR_FULL_DEBUG_INFO)
    add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# The suite links over fifty programs against the library; LLVM's linker takes a fifth of the time
# of the system's default one for each (0.14 s against 0.82 s for a test binary), where installed.
find_program(KOR_LLD NAMES ld.lld)
if(KOR_LLD)
    add_link_options(-fuse-ld=lld)
endif()

if(KOR_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# The scripts' builds (scripts/build.sh) turn every warning into an error in the project's own
# targets; dependencies and generated code are not held to it.
option(KOR_WARNINGS_AS_ERRORS "Treat compiler warnings as errors in the project's targets" OFF)
function(kor_warnings_as_errors target)
    if(KOR_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# A test binary's units all parse GoogleTest, the JSON library, OpenCV's and Eigen's cores and
# glog, about three seconds of each unit's compilation: the test binaries compile those headers
# once into a precompiled header and share it (kor_precompile_common_headers(target REUSE_FROM
# other), for targets built with the same flags). Measured on an uncached build, their units took
# 940 instead of 1,057 CPU-s. CMake adds -Winvalid-pch, so that with warnings as errors a header
# GCC cannot use (other flags, or OpenMP's _OPENMP) fails the build instead of passing silently.
# The library and the support library have none: there it saved little or cost more (the library
# 418 against 439 CPU-s, the support library 95 against 84). The price is paid on cache
# hits: ccache reads the 180 MB header for each of them, so a build wholly from the cache takes
# about 20 s instead of 6 on four CPUs.
option(KOR_PRECOMPILED_HEADERS "Precompile the headers that the test binaries share" ON)
function(kor_precompile_common_headers target)
    if(NOT KOR_PRECOMPILED_HEADERS)
        return()
    endif()
    cmake_parse_arguments(PARSE_ARGV 1 KOR_PCH "" "REUSE_FROM" "")
    if(KOR_PCH_REUSE_FROM)
        target_precompile_headers(${target} REUSE_FROM ${KOR_PCH_REUSE_FROM})
    else()
        set(headers "")
        foreach(header filesystem functional map string vector nlohmann/json.hpp opencv2/core.hpp Eigen/Core
                       glog/logging.h gtest/gtest.h gmock/gmock.h)
            list(APPEND headers $<$<COMPILE_LANGUAGE:CXX>:<${header}$<ANGLE-R>>)
        endforeach()
        target_precompile_headers(${target} PRIVATE ${headers})
    endif()
    if(CCACHE_PROGRAM)
        # ccache hashes the precompiled header only when the preprocessor names it.
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    endif()
endfunction()
