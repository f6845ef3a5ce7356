#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>

namespace Kor::StructuredLight {

// Working memory of capture processing that the captures of a scan hand on to each other: each
// capture fills what the one before left, so that a scan takes this memory from the system, and
// touches its pages for the first time, once rather than per capture. Only lists and images that
// live until the mesh is built, or that are small beside it, are kept: anything else kept here
// would stay through mesh creation and raise the peak memory of every capture.
struct CaptureBuffers {
    std::vector<cv::Point2f> leftPositions; // matched camera image positions
    std::vector<cv::Point2f> rightPositions;
    std::vector<cv::Point_<unsigned short>> gridPoints; // of each match
    std::vector<cv::Vec3f> points;                      // triangulated, in match order
    std::vector<bool> keep;                             // what clipping left of them
    cv::Mat indices;                                    // CV_32S grid image of point indices
    cv::Mat padded;                                     // the index image bordered for the outlier test
};

} // namespace Kor::StructuredLight
