# CGAL's isotropic remeshing is the yardstick of this benchmark alone; the library never links it.
find_package(CGAL REQUIRED)
target_link_libraries(${name} PRIVATE CGAL::CGAL)
