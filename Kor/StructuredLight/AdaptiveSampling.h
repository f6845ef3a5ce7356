#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace Kor::StructuredLight {

struct AdaptiveSamplingParameters {
    enum class Type : std::int32_t { None = 0, Regular = 1, Random = 2 };

    Type type = Type::None;  // None keeps every match; any value but Regular draws a random mask
    double rate = 0.5;       // fraction of grid points the mask selects
};

// Appends the grid points seen exactly once by both cameras that lie on a phase edge of either
// camera or that the sampling mask selects, in grid row-major order.
void MatchProjectionsWithAdaptiveSampling(std::vector<cv::Point2f>& left, std::vector<cv::Point2f>& right,
                                          std::vector<cv::Point_<unsigned short>>& gridPoints,
                                          const cv::Mat& samples1, const cv::Mat& counts1, const cv::Mat& samples2,
                                          const cv::Mat& counts2, const cv::Mat& edges1, const cv::Mat& edges2,
                                          const AdaptiveSamplingParameters& parameters);

} // namespace Kor::StructuredLight
