/*
 * Thins the matches between two cameras down to those worth triangulating. A grid point becomes a
 * candidate when each camera counted it exactly once; it is then kept if its position lies on an
 * edge in either camera or if the sampling mask picks it. Kept points go into three lists that
 * grow in step, so that one index names the left position, the right position and the grid point.
 */
#include "Kor/StructuredLight/AdaptiveSampling.h"

#include <chrono>
#include <cstdint>

#include <glog/logging.h>

#include "Kor/Core/ScopeTimer.h"
#include "Kor/StructuredLight/SamplingMask.h"

namespace Kor::StructuredLight {

namespace {

// Truncates the position to the pixel that holds it: (12.7, 5.2) reads row 5, column 12. The
// position must lie inside the edge image.
bool OnEdge(const cv::Mat& edges, const cv::Point2f& position) {
    return edges.at<std::uint8_t>(static_cast<int>(position.y), static_cast<int>(position.x)) != 0;
}

} // namespace

void MatchProjectionsWithAdaptiveSampling(std::vector<cv::Point2f>& left, std::vector<cv::Point2f>& right,
                                          std::vector<cv::Point_<unsigned short>>& gridPoints,
                                          const cv::Mat& samples1, const cv::Mat& counts1, const cv::Mat& samples2,
                                          const cv::Mat& counts2, const cv::Mat& edges1, const cv::Mat& edges2,
                                          const AdaptiveSamplingParameters& parameters) {
    const auto start = std::chrono::steady_clock::now();
    // The mask has the size of the grid, so r and k index it just as they index the samples and
    // counts.
    const cv::Mat mask = parameters.type == AdaptiveSamplingParameters::Type::Regular
                             ? CreateRegularSamplingMask(samples1.size(), parameters.rate)
                             : CreateRandomSamplingMask(samples1.size(), parameters.rate);
    for (int r = 0; r < samples1.rows; ++r) {
        const std::int32_t* count1 = counts1.ptr<std::int32_t>(r);
        const std::int32_t* count2 = counts2.ptr<std::int32_t>(r);
        const cv::Point2f* sample1 = samples1.ptr<cv::Point2f>(r);
        const cv::Point2f* sample2 = samples2.ptr<cv::Point2f>(r);
        const std::uint8_t* selected = mask.ptr<std::uint8_t>(r);
        for (int k = 0; k < samples1.cols; ++k) {
            // Tested before the positions are used, so edges are only looked up for points with a
            // count of 1 in both cameras.
            if (count1[k] != 1 || count2[k] != 1) {
                continue;
            }
            // The edge images are indexed by camera pixel, the mask by grid point.
            if (OnEdge(edges1, sample1[k]) || OnEdge(edges2, sample2[k]) || selected[k] != 0) {
                left.push_back(sample1[k]);
                right.push_back(sample2[k]);
                // Column first, then row.
                gridPoints.emplace_back(static_cast<unsigned short>(k), static_cast<unsigned short>(r));
            }
        }
    }
    LOG(INFO) << "Match " << left.size() << "image points [" << ElapsedMilliseconds(start) << " ms]";
}

} // namespace Kor::StructuredLight
