# Open3D's radius search runs in an OpenMP loop, as a caller of Open3D would write it.
find_package(OpenMP REQUIRED)
target_link_libraries(${name} PRIVATE OpenMP::OpenMP_CXX)
