#pragma once

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace Kor::Testing {

// The smallest rectangle that holds every pixel in which the two pictures differ; empty when
// they are equal.
inline cv::Rect ChangedRegion(const cv::Mat& before, const cv::Mat& after) {
    cv::Mat difference;
    cv::absdiff(before, after, difference);
    cv::Mat changed = difference.reshape(1, difference.rows * difference.cols);
    cv::reduce(changed, changed, 1, cv::REDUCE_MAX);
    changed = changed.reshape(1, difference.rows);
    std::vector<cv::Point> points;
    cv::findNonZero(changed, points);
    return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

inline bool SamePixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && ChangedRegion(a, b).empty();
}

// Whether the region lies within rows [top, bottom) of the picture.
inline bool WithinRows(const cv::Rect& region, int top, int bottom) {
    return region.empty() || (region.y >= top && region.br().y <= bottom);
}

} // namespace Kor::Testing
