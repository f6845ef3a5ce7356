/*
 * Builds byte masks that pick a share of the grid's points, on a lattice or at random.
 */
#include "Kor/StructuredLight/SamplingMask.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace Kor::StructuredLight {

cv::Mat CreateRegularSamplingMask(const cv::Size& grid, double rate) {
    // Negated so that a rate that is not a number selects nothing too.
    if (!(rate > 0)) {
        return cv::Mat(grid, CV_8UC1, cv::Scalar(0));
    }
    if (rate >= 1) {
        return cv::Mat(grid, CV_8UC1, cv::Scalar(255));
    }
    cv::Mat mask(grid, CV_8UC1, cv::Scalar(0));
    // Rows and columns are each thinned by the square root: rate 0.25 gives step 2, one point in
    // four.
    const double step = 1 / std::sqrt(rate);
    const int length = std::max(grid.width, grid.height);
    std::vector<std::uint8_t> pattern(static_cast<std::size_t>(length), 0);
    for (int marks = 0;; ++marks) {
        const double position = std::ceil(marks * step);
        if (position >= length) {
            break;
        }
        pattern[static_cast<std::size_t>(position)] = 255;
    }
    for (int row = 0; row < grid.height; ++row) {
        if (pattern[static_cast<std::size_t>(row)] != 0) {
            std::copy_n(pattern.begin(), grid.width, mask.ptr<std::uint8_t>(row));
        }
    }
    return mask;
}

cv::Mat CreateRandomSamplingMask(const cv::Size& grid, double rate) {
    if (!(rate > 0)) {
        return cv::Mat(grid, CV_8UC1, cv::Scalar(0));
    }
    if (rate >= 1) {
        return cv::Mat(grid, CV_8UC1, cv::Scalar(255));
    }
    cv::Mat values(grid, CV_16UC1);
    cv::randu(values, cv::Scalar(0), cv::Scalar(65535));
    // The upper bound of randu is exclusive, so values run from 0 to 65534; rate 0.25 gives limit
    // 16383, which 16384 of those 65535 values pass.
    const auto limit = static_cast<std::uint16_t>(65535 * rate);
    return values <= limit;
}

} // namespace Kor::StructuredLight
