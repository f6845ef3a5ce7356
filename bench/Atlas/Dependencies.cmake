# OpenCV's CPU multi-band blender is the yardstick of the GPU blending.
find_package(OpenCV REQUIRED COMPONENTS stitching)
target_link_libraries(${name} PRIVATE opencv_stitching opencv_imgcodecs opencv_imgproc opencv_calib3d)
