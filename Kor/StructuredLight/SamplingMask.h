#pragma once

#include <opencv2/core/mat.hpp>

namespace Kor::StructuredLight {

// CV_8UC1 masks over the sampling grid selecting about rate of its points (255 = selected);
// a rate of 0 or less selects none, 1 or more all.
// Regular: the crossings of evenly spaced rows and columns.
cv::Mat CreateRegularSamplingMask(const cv::Size& grid, double rate);
// Random: drawn from the calling thread's OpenCV generator, so successive masks differ.
cv::Mat CreateRandomSamplingMask(const cv::Size& grid, double rate);

} // namespace Kor::StructuredLight
