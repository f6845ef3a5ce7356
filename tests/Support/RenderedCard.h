#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "Kor/Calibration/Card.h"

namespace Kor::Testing {

// Views of a card with a known answer: the card's drawing is mapped onto a mid-grey background at
// four times the size, reduced with area averaging, blurred and given noise. The map from card
// units to drawing pixels is fitted once on the flat drawing, so no orientation or pixel-centre
// convention of the drawing is assumed.
class RenderedCard {
public:
    explicit RenderedCard(const Calibration::Card& card);

    // Renders the view in which the drawing's corners land on the four given image points.
    cv::Mat Render(const std::vector<cv::Point2f>& quad, const cv::Size& size, unsigned seed);
    // Renders the view of a camera with the intrinsic matrix K that sees a card point x at
    // rotation · x + translation in its own coordinates. With distortion coefficients (OpenCV's
    // order and model), every pixel is traced back through the lens onto the card plane.
    cv::Mat Render(const cv::Matx33d& K, const cv::Matx33d& rotation, const cv::Vec3d& translation,
                   const cv::Size& size, unsigned seed, const std::vector<double>& distortion = {});

    // Where the card point lies in the last rendered view.
    cv::Point2d Truth(const cv::Point3f& cardPoint) const;

    static cv::Point2d Apply(const cv::Matx33d& H, const cv::Point2f& p);

    const Calibration::Card card;
    const cv::Mat drawing;
    cv::Matx33d cardToDrawing;
    cv::Matx33d homography; // drawing to the undistorted image of the last view
    std::size_t flatCornerCount = 0;
    double flatError = 0;

private:
    // For the pixel centres of a distorted camera's image, and one pixel beyond each edge, where
    // the pinhole camera with the same K would see their rays; kept for the next view through the
    // same lens.
    const cv::Mat& UndistortedPixels(const cv::Matx33d& K, const std::vector<double>& distortion, const cv::Size& size);
    // The supersampled view reduced to the image, blurred and given noise.
    cv::Mat Finish(const cv::Size& size, unsigned seed) const;

    // The lens of the last view: no distortion for a view given by its quad.
    cv::Matx33d viewK = cv::Matx33d::eye();
    std::vector<double> viewDistortion;
    cv::Matx33d lensK = cv::Matx33d::eye();
    std::vector<double> lensDistortion;
    cv::Size lensSize;
    cv::Mat undistortedPixels;
    // Kept from view to view: filling them costs less than allocating them anew for every view.
    cv::Mat drawingPixels;
    cv::Mat supersampled;
};

} // namespace Kor::Testing
