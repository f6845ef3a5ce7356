#pragma once

#include <opencv2/core/mat.hpp>

namespace Kor {

// Sets every element of the image to value, in bands of rows on all cores. An image just
// allocated is touched here first, and the system's page clearing then spreads over the cores
// too instead of holding up the calling thread alone; a large one is given huge pages.
void FillInBands(cv::Mat& image, const cv::Scalar& value);

} // namespace Kor
