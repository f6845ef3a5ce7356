#pragma once

#include <cstdint>
#include <ostream>

#include <opencv2/core/mat.hpp>

namespace Kor::Device::LibCamera {

// One image of a camera frame: a view onto pixel memory that somebody else owns. The views and
// conversions trust width, height, stride and data.
struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;  // bytes per row of the first plane
    std::uint32_t format = 0; // pixel-format code (PixelFormat.h)
    std::uint64_t size = 0;   // bytes of pixel data at data
    std::uint8_t* data = nullptr;

    // Views without a copy, valid as long as the pixel memory. cvMat is the whole image for the
    // 3-byte formats and the Y plane (or the raw plane) for the single-plane formats.
    cv::Mat cvMat() const;
    cv::Mat BGR() const; // "RG24" only
    cv::Mat RGB() const; // "BG24" only
    cv::Mat Y() const;   // "YU12" only, and U, V likewise
    cv::Mat U() const;
    cv::Mat V() const;

    // Copies into the caller's matrix, which is reallocated as needed: 8-bit grey, or 8-bit blue,
    // green, red. A "YU12" image with an odd width or height gives OpenCV's error in CopyBGR.
    void CopyGray(cv::Mat& out) const;
    void CopyBGR(cv::Mat& out) const;
};

// width x height stride format address
std::ostream& operator<<(std::ostream& stream, const Image& image);

} // namespace Kor::Device::LibCamera
