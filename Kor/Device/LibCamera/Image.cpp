/*
 * Wraps camera pixel memory in OpenCV matrices and converts it to grey or BGR. The views are
 * matrix headers laid over the frame's memory by width, height and stride. CopyGray and CopyBGR
 * start from those views and fill a matrix of the caller's, which may outlive the frame. The
 * format code decides which calls work, and a mismatch throws.
 */
#include "Kor/Device/LibCamera/Image.h"

#include <opencv2/imgproc.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Device/LibCamera/PixelFormat.h"

namespace Kor::Device::LibCamera {
namespace {

void Require(const Image& image, std::uint32_t format, const char* message) {
    if (image.format != format) {
        KOR_THROW(message);
    }
}

cv::Mat View(std::int32_t rows, std::int32_t columns, int type, std::uint8_t* data, std::int32_t step) {
    return cv::Mat(rows, columns, type, data, static_cast<std::size_t>(step));
}

// U starts after all rows of Y, padding included: with stride 704 and height 480 that is byte
// 337920.
std::uint8_t* UPlane(const Image& image) {
    return image.data + static_cast<std::ptrdiff_t>(image.stride) * image.height;
}

// A chroma plane has half the rows at half the stride, so in the same example U takes 240 * 352 =
// 84480 bytes and V starts at byte 422400.
std::uint8_t* VPlane(const Image& image) {
    return UPlane(image) + static_cast<std::ptrdiff_t>(image.height / 2) * (image.stride / 2);
}

// Copies the plane's rows one after another into the packed buffer at the position.
std::uint8_t* Pack(const cv::Mat& plane, std::uint8_t* position) {
    cv::Mat packed(plane.rows, plane.cols, CV_8UC1, position);
    // The target already has the right size and type, so copyTo keeps its memory and writes to the
    // given position instead of allocating.
    plane.copyTo(packed);
    return position + plane.total();
}

} // namespace

cv::Mat Image::cvMat() const {
    switch (format) {
    case formatYU12:
    case formatRG10:
        return View(height, width, CV_8UC1, data, stride);
    // Both orders get the same three-channel view; the channels are not swapped, so the caller has
    // to know which color comes first.
    case formatRG24:
    case formatBG24:
        return View(height, width, CV_8UC3, data, stride);
    default:
        KOR_THROW("Pixel format not supported.");
    }
}

cv::Mat Image::BGR() const {
    Require(*this, formatRG24, "Cannot get BGR image.  The image format is not BGR888.");
    return cvMat();
}

cv::Mat Image::RGB() const {
    Require(*this, formatBG24, "Cannot get RGB image.  The image format is not RGB888.");
    return cvMat();
}

cv::Mat Image::Y() const {
    Require(*this, formatYU12, "Cannot get Y plane.  The image format is not YUV420p.");
    return View(height, width, CV_8UC1, data, stride);
}

cv::Mat Image::U() const {
    Require(*this, formatYU12, "Cannot get U plane.  The image format is not YUV420p.");
    return View(height / 2, width / 2, CV_8UC1, UPlane(*this), stride / 2);
}

cv::Mat Image::V() const {
    Require(*this, formatYU12, "Cannot get V plane.  The image format is not YUV420p.");
    return View(height / 2, width / 2, CV_8UC1, VPlane(*this), stride / 2);
}

void Image::CopyGray(cv::Mat& out) const {
    switch (format) {
    case formatYU12:
        // The Y plane already is the grey image, so no color conversion is needed.
        cvMat().copyTo(out);
        return;
    case formatRG24:
        cv::cvtColor(cvMat(), out, cv::COLOR_BGR2GRAY);
        return;
    case formatBG24:
        cv::cvtColor(cvMat(), out, cv::COLOR_RGB2GRAY);
        return;
    default:
        KOR_THROW("Pixel format not supported.");
    }
}

void Image::CopyBGR(cv::Mat& out) const {
    switch (format) {
    case formatRG24:
        cvMat().copyTo(out);
        return;
    case formatBG24:
        cv::cvtColor(cvMat(), out, cv::COLOR_RGB2BGR);
        return;
    case formatYU12:
        break;
    default:
        KOR_THROW("Pixel format not supported.");
    }
    // OpenCV takes I420 as one single-channel matrix with the chroma rows below the Y rows: 640 x
    // 480 becomes 720 rows of 640 bytes.
    const int rows = height + height / 2;
    cv::Mat planes;
    // Without row padding the planes already lie back to back in the camera's memory, and the copy
    // is saved.
    if (stride == width) {
        planes = View(rows, width, CV_8UC1, data, width);
    } else {
        // The conversion wants the three planes back to back without row padding.
        planes.create(rows, width, CV_8UC1);
        // The innermost call runs first, so Y, U and V are written in that order, each where the
        // last one ended. For 640 x 480 U starts at 307200, V at 384000, and the end is 460800.
        Pack(V(), Pack(U(), Pack(Y(), planes.data)));
    }
    // The planes are Y, U, V in that order (I420); the swapped YV12 conversion would exchange the
    // chroma gains and tint the preview.
    cv::cvtColor(planes, out, cv::COLOR_YUV2BGR_I420);
}

std::ostream& operator<<(std::ostream& stream, const Image& image) {
    // Without the cast the byte pointer would print as a C string, reading pixels up to the first
    // zero byte.
    return stream << image.width << " x " << image.height << " " << image.stride << " " << FormatString(image.format)
                  << " " << static_cast<const void*>(image.data);
}

} // namespace Kor::Device::LibCamera
