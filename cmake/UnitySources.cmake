# Most of a source's compilation is spent on the headers it shares with its neighbours (the JSON
# library, Eigen, OpenCV, Open3D, GoogleTest): a target compiles its sources eight at a time as
# one unit (a generated source that includes them), which takes less than half the time; a target
# may set KOR_UNITY_BATCH to another size before it lists its units (the library and the test
# binaries take sixteen). The units include the sources by their path in the tree, found on the
# include path, so that a unit reads alike in every clone and ccache serves it to the others
# (CMake's own unity build writes absolute paths). Sources of one folder come together, as they
# share the most. Helpers in anonymous namespaces, and macros, are seen by the sources after them
# in a unit: a source whose helper names clash there, or that defines a macro, is compiled alone
# (the lists beside each target). Helpers that share a name but not their parameters overload
# each other there without a word, which is harmless only while each call still fits its own
# helper alone.
option(KOR_UNITY_BUILD "Compile the sources of the library and the tests several at a time as one unit" ON)
set(KOR_UNITY_BATCH 8)

# kor_unity_sources(<target> <out> SOURCES <source>... [ALONE <source>...] [BASE <folder>]) sets
# out to the sources that the target compiles in place of the given ones; those named after ALONE
# (full paths) and any C source keep a unit of their own. The units name their sources relative
# to the base folder (the source root unless given), which the target has on its include path.
function(kor_unity_sources target out)
    cmake_parse_arguments(PARSE_ARGV 2 KOR_UNITY "" "BASE" "SOURCES;ALONE")
    if(NOT KOR_UNITY_BASE)
        set(KOR_UNITY_BASE ${PROJECT_SOURCE_DIR})
    endif()
    if(NOT KOR_UNITY_BUILD)
        set(${out} ${KOR_UNITY_SOURCES} PARENT_SCOPE)
        return()
    endif()
    set(result "")
    set(batch "")
    foreach(source ${KOR_UNITY_SOURCES})
        if(source IN_LIST KOR_UNITY_ALONE OR NOT source MATCHES "\\.cpp$")
            list(APPEND result ${source})
        else()
            list(APPEND batch ${source})
        endif()
    endforeach()
    set(index 0)
    while(batch)
        set(members "")
        foreach(_ RANGE 1 ${KOR_UNITY_BATCH})
            if(batch)
                list(POP_FRONT batch member)
                list(APPEND members ${member})
            endif()
        endforeach()
        list(LENGTH members size)
        if(size EQUAL 1)
            list(APPEND result ${members})
        else()
            set(content "")
            foreach(member ${members})
                file(RELATIVE_PATH relative ${KOR_UNITY_BASE} ${member})
                string(APPEND content "#include \"${relative}\"\n")
            endforeach()
            set(unit ${CMAKE_CURRENT_BINARY_DIR}/Unity/${target}_${index}.cpp)
            # Written only when its text changes, so that a new configuration recompiles nothing.
            file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
            list(APPEND result ${unit})
            math(EXPR index "${index} + 1")
        endif()
    endwhile()
    set(${out} ${result} PARENT_SCOPE)
endfunction()
