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

if(KOR_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
