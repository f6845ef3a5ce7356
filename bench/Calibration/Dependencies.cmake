# The synthetic stereo rig and the rendered card captures of the tests give the inputs; OpenCV's
# own calibration is the yardstick.
if(TARGET KorTestSupport)
    target_link_libraries(${name} PRIVATE KorTestSupport)
else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/Support/SyntheticCalibration.cpp
        ${CMAKE_SOURCE_DIR}/tests/Support/RenderedCard.cpp ${CMAKE_SOURCE_DIR}/tests/Support/PlannedCardCaptures.cpp
        ${CMAKE_SOURCE_DIR}/tests/Support/TemporaryDirectory.cpp)
endif()
target_link_libraries(${name} PRIVATE opencv_calib3d opencv_aruco Ceres::ceres ${CMAKE_DL_LIBS})
