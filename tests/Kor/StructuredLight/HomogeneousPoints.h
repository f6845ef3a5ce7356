#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace Kor::Testing {

// The points of a 4 x N CV_32F image of homogeneous columns (x, y, z, w), as capture processing
// makes them: each coordinate times 1 / w taken in double precision, stored as float.
inline std::vector<cv::Vec3f> DividedByW(const cv::Mat& homogeneous) {
    std::vector<cv::Vec3f> points;
    for (int i = 0; i < homogeneous.cols; ++i) {
        const double s = 1.0 / homogeneous.at<float>(3, i);
        points.emplace_back(static_cast<float>(homogeneous.at<float>(0, i) * s),
                            static_cast<float>(homogeneous.at<float>(1, i) * s),
                            static_cast<float>(homogeneous.at<float>(2, i) * s));
    }
    return points;
}

} // namespace Kor::Testing
