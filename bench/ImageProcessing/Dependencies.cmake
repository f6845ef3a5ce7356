# OpenCV contrib's simple white balance is the yardstick of the white balance.
find_package(OpenCV REQUIRED COMPONENTS xphoto)
target_link_libraries(${name} PRIVATE opencv_xphoto opencv_imgproc opencv_imgcodecs)
