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

# nlohmann/json.hpp and OpenCV's core headers are parsed by most sources, at about a second each:
# a target compiles them once into a precompiled header, or reuses that of a target built with
# the same flags (kor_precompile_common_headers(target REUSE_FROM other)). CMake adds
# -Winvalid-pch, so that with warnings as errors a precompiled header GCC cannot use fails the
# build instead of passing silently. Off by default: with debug information the precompiled header
# is about 120 MB, and loading it into every compilation (and ccache hashing it on every hit) costs
# more CPU time than parsing the headers saves on this toolchain.
option(KOR_PRECOMPILED_HEADERS "Precompile the JSON and OpenCV core headers" OFF)
function(kor_precompile_common_headers target)
    if(NOT KOR_PRECOMPILED_HEADERS)
        return()
    endif()
    cmake_parse_arguments(PARSE_ARGV 1 KOR_PCH "" "REUSE_FROM" "")
    if(KOR_PCH_REUSE_FROM)
        target_precompile_headers(${target} REUSE_FROM ${KOR_PCH_REUSE_FROM})
    else()
        target_precompile_headers(${target} PRIVATE
            $<$<COMPILE_LANGUAGE:CXX>:<nlohmann/json.hpp$<ANGLE-R>>
            $<$<COMPILE_LANGUAGE:CXX>:<opencv2/core.hpp$<ANGLE-R>>)
    endif()
    if(CCACHE_PROGRAM)
        # ccache hashes the precompiled header only when the preprocessor names it.
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    endif()
endfunction()
