/*
 * Looks for a card in one frame and computes where its outline, or a chosen part of it, lies in
 * the image. Detected corners give a card-to-image homography, through which the outline is
 * mapped, so outline points need not be detected themselves. DetectCard clears the result and
 * turns exceptions into a plain false; Detect fills the result only once every step has succeeded.
 */
#include "Kor/Sorn/Calibration/CardDetection.h"

#include <exception>

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>

namespace Kor::Sorn::Calibration {
namespace {

// Four point pairs fix a homography; the extra ones let the fit even out errors in single corners.
constexpr std::size_t minimumCorners = 8;

// Divides by the homogeneous coordinate w, which varies across a card seen in perspective; a point
// with w = 0 has no finite image.
cv::Point2f Map(const cv::Matx33d& H, const cv::Point2f& point) {
    const double x = point.x;
    const double y = point.y;
    const double w = H(2, 0) * x + H(2, 1) * y + H(2, 2);
    return {static_cast<float>((H(0, 0) * x + H(0, 1) * y + H(0, 2)) / w),
            static_cast<float>((H(1, 0) * x + H(1, 1) * y + H(1, 2)) / w)};
}

bool Detect(DetectedCard& result, const cv::Mat& image, const Kor::Calibration::Card& card,
            const std::vector<cv::Point2f>& target, const cv::Vec2d& scale) {
    const auto detected = card.DetectCorners(image, cv::Ptr<cv::aruco::DetectorParameters>());
    if (detected.size() < minimumCorners) {
        return false;
    }
    std::vector<cv::Point2f> cardPoints;
    std::vector<cv::Point2f> imagePoints;
    // Only the image side is scaled, so the homography leads straight to the caller's image: with
    // a scale of (2, 2), a corner found at (100, 50) counts as (200, 100).
    for (const auto& corner : detected) {
        cardPoints.emplace_back(corner.objectPoint.x, corner.objectPoint.y);
        imagePoints.emplace_back(static_cast<float>(corner.imagePoint.x * scale[0]),
                                 static_cast<float>(corner.imagePoint.y * scale[1]));
    }
    // Method 0 is a least-squares fit over all the points; the threshold, iteration count and
    // confidence after it matter only to the robust methods.
    const cv::Mat fitted = cv::findHomography(cardPoints, imagePoints, 0, 3.0, cv::noArray(), 2000, 0.995);
    if (fitted.rows != 3 || fitted.cols != 3) {
        return false;
    }
    const cv::Matx33d H(fitted);

    // Target points must be in the units and origin of the card's object points. The fallback for
    // 11 x 9 squares of 22 runs from (0, 0) to (242, 198).
    std::vector<cv::Point2f> outline = target;
    if (outline.size() != 4) {
        const float width = static_cast<float>(card.Size().width) * card.SquareLength();
        const float height = static_cast<float>(card.Size().height) * card.SquareLength();
        outline = {{0, 0}, {width, 0}, {width, height}, {0, height}};
    }
    std::vector<cv::Point2f> quad;
    for (const auto& point : outline) {
        quad.push_back(Map(H, point));
    }
    result.size = card.Size();
    result.quad = std::move(quad);
    result.corners = std::move(imagePoints);
    return true;
}

} // namespace

bool DetectCard(DetectedCard& result, const cv::Mat& image, const Kor::Calibration::Card& card,
                const std::vector<cv::Point2f>& target, const cv::Vec2d& scale) {
    result = DetectedCard();
    try {
        return Detect(result, image, card, target, scale);
    } catch (const std::exception&) {
        // A card without a board, an image the detector refuses or a homography that cannot be
        // fitted all mean the same to a live preview: no card in this frame.
        result = DetectedCard();
        return false;
    }
}

} // namespace Kor::Sorn::Calibration
