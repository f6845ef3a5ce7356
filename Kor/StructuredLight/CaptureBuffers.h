#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>

namespace Kor::StructuredLight {

// Working memory of capture processing that the captures of a scan hand on to each other: each
// capture fills what the one before left, so that a scan takes this memory from the system, and
// touches its pages for the first time, once rather than per capture. Only what lives until the
// mesh is built anyway is kept: a grid or match list kept here would stay through mesh creation,
// where a capture's memory peaks, and raise that peak by its size.
struct CaptureBuffers {
    std::vector<cv::Vec3f> points; // triangulated, in match order
    cv::Mat indices;               // CV_32S grid image of point indices
};

} // namespace Kor::StructuredLight
