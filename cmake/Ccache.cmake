# ccache keeps its cache outside the clone (its default, or CCACHE_DIR), so that fresh clones on
# the same machine reuse earlier compilations. The base directory makes cached results
# independent of where the clone lives. The size limit is the project's, given to each call
# instead of being written into the user's ccache configuration. The sloppiness lets ccache cache
# compilations that use a precompiled header (with -fpch-preprocess, see CompilerOptions.cmake).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
        CCACHE_MAXSIZE=20G
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()
