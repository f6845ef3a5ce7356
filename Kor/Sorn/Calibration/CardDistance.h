#pragma once

#include <vector>

#include <opencv2/core/types.hpp>

namespace Kor::Sorn::Calibration {

// How far a detected card outline is from a target outline: the root mean square distance of
// the 4 corners under the rotation of the card's corner order that fits best (mirrored orders
// are not tried). Both outlines must be 4 points.
float CardDistance(const std::vector<cv::Point2f>& card, const std::vector<cv::Point2f>& target);
// The same, and what the user still has to do: the offset of the card's centre from the
// target's, and how much more the card is tilted than the target about the vertical (x: left
// edge over right edge) and the horizontal axis (y: top edge over bottom edge).
float CardDistance(cv::Point2f& offset, cv::Point2f& edgeRatioDifference, const std::vector<cv::Point2f>& card,
                   const std::vector<cv::Point2f>& target);

} // namespace Kor::Sorn::Calibration
