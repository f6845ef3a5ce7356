#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "Kor/Calibration/Camera.h"
#include "Kor/Core/RigidTransform.h"

namespace Kor::Testing {

constexpr int turntableSceneFocus = 300;
inline const cv::Size turntableSceneSize(1024, 760);

// The calibrated stereo rig of the scanner: 1024 × 760, 42.75° across, baseline 160, toed in
// by 20°, no distortion.
std::vector<Calibration::Camera> RigCameras();

// A turntable 650 in front of the rig whose axis leans 30° towards it, and the first default
// card standing upright on it, its bottom edge resting on the surface 20 beside the axis; the
// turntable is photographed at 7 angles, 15° apart, from -45° (turning the other way from +45°
// when the direction is -1).
struct TurntableScene {
    TurntableScene(int direction, const std::vector<Calibration::Camera>& cameras);

    struct Image {
        int camera;
        int pose;
        cv::Mat image;
    };
    cv::Vec3d axis;
    Kor::RigidTransform turntable;
    Kor::RigidTransform board;
    std::vector<Image> images;
};

} // namespace Kor::Testing
