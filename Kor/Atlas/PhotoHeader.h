#pragma once

#include <string>

#include <opencv2/core/types.hpp>

namespace Kor::Atlas {

// The pixel size a PNG or JPEG file declares in its header, read without decoding the image;
// (0, 0) for other formats and for files too short or damaged to tell.
cv::Size DeclaredImageSize(const std::string& path);

} // namespace Kor::Atlas
