#pragma once

#include <array>
#include <vector>

#include <opencv2/core/types.hpp>

#include "Kor/Core/Camera.h"
#include "Kor/Core/RigidTransform.h"

namespace Kor::Sorn::Calibration {

// One planned capture of a camera calibration: the camera it is meant for, the focus to capture
// it at, the part of the card to cover (in squares) and that part's outline in each camera's
// image (index = camera), 4 points in the order of the region's corners (x0, y0), (x1, y0),
// (x1, y1), (x0, y1).
struct CaptureTarget {
    int camera;
    int focus;
    cv::Rect_<float> region;
    std::vector<std::vector<cv::Point_<float>>> quads;
};

// A model stereo rig that projects card placements into its two cameras, each turned by half the
// toe-in angle towards the middle (rig frame: origin midway, x towards camera 1, y down, z
// forward; lengths in millimetres, angles in degrees).
class CaptureTargetGenerator {
public:
    CaptureTargetGenerator(const cv::Size& boardSize, double squareLength, const cv::Size& imageSize,
                           double fieldOfView, double baseline, double toeIn);

    // The outlines of the region (in squares) of the card centred at (x, y, z) and rotated about
    // y, then x, then z; no visibility test is made.
    std::vector<std::vector<cv::Point_<float>>> operator()(double x, double y, double z, double aboutY,
                                                           double aboutX, double aboutZ,
                                                           const cv::Rect_<float>& region) const;

private:
    cv::Size boardSize;
    double squareLength;
    std::array<Kor::Camera, 2> cameras;
    std::array<Kor::RigidTransform, 2> worldToCamera;
};

// The 57 planned captures of the scanner's camera calibration, computed once.
const std::vector<CaptureTarget>& CaptureTargets();

} // namespace Kor::Sorn::Calibration
