#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "Kor/Calibration/Card.h"

namespace Kor::Testing {

// Views of a card with a known answer: the card's drawing is warped by a homography onto a
// mid-grey background at four times the size, reduced with area averaging, blurred and given
// noise. The map from card units to drawing pixels is fitted once on the flat drawing, so no
// orientation or pixel-centre convention of the drawing is assumed.
class RenderedCard {
public:
    explicit RenderedCard(const Calibration::Card& card);

    // Renders the view in which the drawing's corners land on the four given image points.
    cv::Mat Render(const std::vector<cv::Point2f>& quad, const cv::Size& size, unsigned seed);
    // Renders the view of a pinhole camera (no distortion) with the intrinsic matrix K that sees
    // a card point x at rotation · x + translation in its own coordinates.
    cv::Mat Render(const cv::Matx33d& K, const cv::Matx33d& rotation, const cv::Vec3d& translation,
                   const cv::Size& size, unsigned seed);

    // Where the card point lies in the last rendered view.
    cv::Point2d Truth(const cv::Point3f& cardPoint) const;

    static cv::Point2d Apply(const cv::Matx33d& H, const cv::Point2f& p);

    const Calibration::Card card;
    const cv::Mat drawing;
    cv::Matx33d cardToDrawing;
    cv::Matx33d homography;
    std::size_t flatCornerCount = 0;
    double flatError = 0;
};

} // namespace Kor::Testing
