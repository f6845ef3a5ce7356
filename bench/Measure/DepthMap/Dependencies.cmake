# Embree's ray casts are the yardstick: the engine behind Open3D's ray-casting scene, whose own
# CastRays misses every ray with Debian's Embree (see tests/Support/RayCastDepth.h).
find_package(embree 3 REQUIRED)
target_link_libraries(${name} PRIVATE embree OpenMP::OpenMP_CXX)
