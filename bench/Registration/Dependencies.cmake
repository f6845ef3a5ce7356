# The thread count of both libraries' parallel loops is set through the OpenMP runtime.
find_package(OpenMP REQUIRED)
target_link_libraries(${name} PRIVATE OpenMP::OpenMP_CXX)
