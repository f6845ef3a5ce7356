#pragma once

// Measures and adjustments of 8-bit camera images: quantile ranges, contrast stretch, white
// balance and a sharpness rating.

#include <cstddef>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace Kor::ImageProcessing {

// A mask is empty (every pixel counts) or CV_8UC1 of the image's size (pixels where it is not 0
// count). Quantiles are fractions of the counted pixels, low first.

// The (low, high) intensities of a CV_8UC1 image: low is the smallest intensity with more than
// lowQuantile of the counted pixels at or below it, high the smallest one, not below low, with at
// least highQuantile of them at or below it. Without counted pixels both are 256.
std::pair<double, double> DynamicRange(const cv::Mat& image, double lowQuantile, double highQuantile,
                                       const cv::Mat& mask);

// Stretches a CV_8UC1 image so that its dynamic range spans 0..255; an image whose range is not
// above minimumRange is copied unchanged. Output and input may be the same cv::Mat.
void Normalize(cv::Mat& output, const cv::Mat& input, double lowQuantile, double highQuantile, double minimumRange,
               const cv::Mat& mask);

// Stretches the blue, green and red channels of an 8-bit image of 3 or 4 channels each on its
// own, which balances the colours. The alpha channel of a 4-channel image is kept and, when the
// mask is empty, serves as the mask. Output and input may be the same cv::Mat; the result does
// not depend on the number of threads.
void WhiteBalance(cv::Mat& output, const cv::Mat& input, double lowQuantile, double highQuantile, double minimumRange,
                  const cv::Mat& mask);

// Splits the image into levelCount levels: band-pass images first, the low-pass remainder last.
// The image itself becomes level 0, the finest band, in place.
std::vector<cv::Mat> LaplacePyramid(cv::Mat& image, std::size_t levelCount);

// Mean contrast of the finer pyramid bands relative to the mean brightness, in 8-bit intensity
// units: larger for sharper images. Accepts 8-bit images of 1, 3 or 4 channels.
double Sharpness(const cv::Mat& image);

// Running sums: element i is values[0] + ... + values[i].
template <typename T>
std::vector<T> CumulativeDistribution(const std::vector<T>& values) {
    std::vector<T> sums(values.size());
    T sum{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        sum += values[i];
        sums[i] = sum;
    }
    return sums;
}

} // namespace Kor::ImageProcessing
