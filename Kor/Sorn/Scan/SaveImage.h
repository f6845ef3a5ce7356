#pragma once

#include <string>

namespace cv {
class Mat;
}

namespace Kor::Sorn {

// Writes a copy of the image scaled by the factor in both directions (area interpolation, which
// keeps thin fringe lines visible in downsized log images), in the format that the path's
// extension selects. Throws Kor::Exception when the image is empty, the factor is not a positive
// finite number, the scaled image would have no pixels, or the file cannot be written.
void SaveImage(const std::string& path, const cv::Mat& image, double scale);

} // namespace Kor::Sorn
