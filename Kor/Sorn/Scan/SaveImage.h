#pragma once

#include <string>

namespace cv {
class Mat;
}

namespace Kor::FileSystem {
class FolderHandle;
}

namespace Kor::Sorn {

// Writes a copy of the image scaled by the factor in both directions (area interpolation, which
// keeps thin fringe lines visible in downsized log images), in the format that the path's
// extension selects. Throws Kor::Exception when the image is empty, the factor is not a positive
// finite number, the scaled image would have no pixels, or the file cannot be written.
void SaveImage(const std::string& path, const cv::Mat& image, double scale);
// The same into the file of that name in the folder held open, written there without following a
// link, whole or not at all; the path names it in sentences and selects the format.
void SaveImage(const FileSystem::FolderHandle& folder, const std::string& name, const std::string& path,
               const cv::Mat& image, double scale);

} // namespace Kor::Sorn
