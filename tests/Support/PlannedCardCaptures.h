#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace Kor::Testing {

// The placements of the camera calibration's capture plan, rendered with the first default card
// into both cameras of a known stereo rig: the plan's own rig at twice its resolution
// (1024 × 760, 42.75° across, baseline 160, toed in by 20°), both cameras behind the same lens
// with barrel distortion and a little decentring.
struct PlannedCaptures {
    struct Capture {
        int camera;
        int focus;
        int pose;
        cv::Mat image;
    };

    cv::Size size;
    cv::Matx33d K;
    std::vector<double> distortion; // OpenCV's order
    double baseline = 0;
    std::vector<Capture> captures; // camera 0 and camera 1 of each placement in turn
};

// Rendered on first use, then kept.
const PlannedCaptures& PlannedCardCaptures();

} // namespace Kor::Testing
