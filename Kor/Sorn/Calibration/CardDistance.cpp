/*
 * Measures how far one four-corner outline is from another when their corner lists may start at
 * different corners. Both overloads first look for the best cyclic shift of the card's corners;
 * the longer one then uses that shift to compare centres and edge ratios.
 */
#include "Kor/Sorn/Calibration/CardDistance.h"

#include <cmath>
#include <limits>

#include "Kor/Core/Exception.h"

namespace Kor::Sorn::Calibration {
namespace {

float SquaredLength(const cv::Point2f& v) {
    return v.x * v.x + v.y * v.y;
}

float Length(const cv::Point2f& v) {
    return std::sqrt(SquaredLength(v));
}

struct BestRotation {
    float sum = std::numeric_limits<float>::max();
    int k = -1;
};

// Tries the four shifts and keeps the first with the smallest sum. If the card lists the target's
// corners as 1, 2, 3, 0, shift 3 brings them back in line and the sum is 0.
BestRotation FindBestRotation(const std::vector<cv::Point2f>& card, const std::vector<cv::Point2f>& target) {
    KOR_ASSERT((card.size() == 4) && (target.size() == 4));
    BestRotation best;
    for (int k = 0; k < 4; ++k) {
        float sum = 0;
        for (int i = 0; i < 4; ++i) {
            sum += SquaredLength(card[static_cast<std::size_t>((i + k) % 4)] - target[static_cast<std::size_t>(i)]);
        }
        if (sum < best.sum) {
            best = {sum, k};
        }
    }
    return best;
}

} // namespace

float CardDistance(const std::vector<cv::Point2f>& card, const std::vector<cv::Point2f>& target) {
    // If each corner is off by (3, 4), the sum is 4 * 25 = 100 and the distance sqrt(100 / 4) = 5.
    return std::sqrt(FindBestRotation(card, target).sum / 4);
}

float CardDistance(cv::Point2f& offset, cv::Point2f& edgeRatioDifference, const std::vector<cv::Point2f>& card,
                   const std::vector<cv::Point2f>& target) {
    const BestRotation best = FindBestRotation(card, target);
    // No rotation is better than the largest float only with non-finite points; the corners are
    // then taken from rotation 3, as (-1 mod 4) gives.
    const int k = (best.k + 4) % 4;
    const auto c = [&](int i) { return card[static_cast<std::size_t>((i + k) % 4)]; };
    const auto& t = target;
    offset = (c(0) + c(1) + c(2) + c(3)) * 0.25f - (t[0] + t[1] + t[2] + t[3]) * 0.25f;
    // A left edge of 110 against a right edge of 100 gives 1.1; with equal target edges the
    // difference is 0.1. An edge of length 0 in a divisor makes the result non-finite.
    edgeRatioDifference.x = Length(c(0) - c(3)) / Length(c(2) - c(1)) - Length(t[0] - t[3]) / Length(t[2] - t[1]);
    edgeRatioDifference.y = Length(c(1) - c(0)) / Length(c(3) - c(2)) - Length(t[1] - t[0]) / Length(t[3] - t[2]);
    return std::sqrt(best.sum / 4);
}

} // namespace Kor::Sorn::Calibration
