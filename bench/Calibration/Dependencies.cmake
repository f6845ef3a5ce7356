# The synthetic stereo rig of the tests gives the observations; OpenCV's own calibration is the
# yardstick.
if(TARGET KorTestSupport)
    target_link_libraries(${name} PRIVATE KorTestSupport)
else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/Support/SyntheticCalibration.cpp)
endif()
target_link_libraries(${name} PRIVATE opencv_calib3d Ceres::ceres ${CMAKE_DL_LIBS})
