#pragma once

#include <opencv2/core/mat.hpp>

#include "Support/SyntheticFrames.h"

namespace Kor::Testing {

// The pictures the test scanner's devices deliver, for tests to compare with what arrived.

// The camera's video image: a "YU12" image of 64 x 48 pixels, rows of 72 bytes.
SyntheticImage VideoPicture(int camera);
// The camera's still image: 40 x 30 pixels, blue, green, red, or grey.
cv::Mat CapturePicture(int camera, bool grayscale);
// Depths in millimetres (32-bit floats), 32 x 24, from 100 to about 500.
cv::Mat DepthPicture();
// The depth map's texture: 32 x 24, blue, green, red.
cv::Mat TexturePicture();

} // namespace Kor::Testing
