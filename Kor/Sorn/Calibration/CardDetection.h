#pragma once

#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "Kor/Calibration/Card.h"

namespace Kor::Sorn::Calibration {

// A card found in one image.
struct DetectedCard {
    // Left to programs that guide the user: how well the card matches its capture target and
    // how long it has been held there.
    struct Target {
        float match = 0;
        float hold = 0;
    };

    cv::Size size{0, 0};               // board size in squares; (0, 0) when nothing was found
    std::vector<cv::Point2f> quad;     // the outline in image coordinates, 4 points or none
    std::vector<cv::Point2f> corners;  // the detected ChArUco corners, scaled like the quad
    std::optional<Target> target;
};

// Finds the card's corners in the image (at least 8 are needed), fits the card-to-image
// homography and maps the target outline (4 card points) through it, or the board's rectangle
// when the target is not 4 points. Image points are multiplied by the scale (x, y), for a
// caller that detects on a reduced image. Every failure returns false with an empty result.
bool DetectCard(DetectedCard& result, const cv::Mat& image, const Kor::Calibration::Card& card,
                const std::vector<cv::Point2f>& target, const cv::Vec2d& scale);

} // namespace Kor::Sorn::Calibration
