/*
 * Translates between OpenCV image layouts and GL format and type codes, and lays out pixels so
 * that rows start on 4-byte boundaries, the GL default for transfers. PrepareImageForTexture
 * expands 8-bit images to BGRA and sends other depths through AlignRows. Unsupported layouts and
 * codes throw.
 */
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/GL/Utility.h"

namespace Kor::GL {

namespace {

// The default stands for GL_INT and GL_FLOAT. Other types must be turned away first, as
// AlignedRowSize does through CvDepth.
long TypeSize(GLenum type) {
    switch (type) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE: return 1;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT: return 2;
    default: return 4;
    }
}

// 5 becomes 8, while 8 stays 8.
long RoundUpToFour(long bytes) { return (bytes + 3) / 4 * 4; }

// Rows of any depth but 8-bit, each starting on a 4-byte boundary.
cv::Mat AlignRows(const cv::Mat& image) {
    const long elementSize = static_cast<long>(image.elemSize());
    const long alignedRow = RoundUpToFour(image.cols * elementSize);
    // The step is already right, so the returned header shares the caller's pixels.
    if (static_cast<long>(image.step[0]) == alignedRow) {
        return image;
    }
    // Pads by whole columns: three 16-bit pixels take 6 bytes, the aligned row 8, so the buffer
    // gets four columns and the result is a view of the first three. The view keeps the 8-byte
    // step.
    if (alignedRow % elementSize == 0) {
        cv::Mat widened(image.rows, static_cast<int>(alignedRow / elementSize), image.type());
        cv::Mat result = widened.colRange(0, image.cols);
        // The view already has the right size and type, so copyTo writes into it instead of
        // allocating a tightly packed image.
        image.copyTo(result);
        return result;
    }
    if (image.cols * elementSize == alignedRow) {
        return image.clone();
    }
    // 3- or 6-byte pixels: no whole number of columns pads such a row to 4 bytes.
    KOR_THROW("Image format not supported. Rows of 3- or 6-byte pixels cannot be aligned to 4 bytes.");
}

} // namespace

GLenum Format(const cv::Mat& image) {
    switch (image.channels()) {
    case 1: return GL_RED;
    case 3: return GL_BGR;
    case 4: return GL_BGRA;
    default: KOR_THROW("Image channels not supported. Image channels must be 1, 3 or 4.");
    }
}

GLenum Type(const cv::Mat& image) {
    switch (image.depth()) {
    case CV_8U: return GL_UNSIGNED_BYTE;
    case CV_8S: return GL_BYTE;
    case CV_16U: return GL_UNSIGNED_SHORT;
    case CV_16S: return GL_SHORT;
    case CV_32S: return GL_INT;
    case CV_32F: return GL_FLOAT;
    default:
        KOR_THROW("Image depth not supported. Image depth must be 8-bit, 16-bit, signed 32-bit or 32-bit float.");
    }
}

int Channels(GLenum format) {
    switch (format) {
    case GL_STENCIL_INDEX:
    case GL_DEPTH_COMPONENT:
    case GL_RED:
    case GL_RED_INTEGER: return 1;
    case GL_RG:
    case GL_RG_INTEGER: return 2;
    case GL_RGB:
    case GL_BGR:
    case GL_RGB_INTEGER:
    case GL_BGR_INTEGER: return 3;
    case GL_RGBA:
    case GL_BGRA:
    case GL_RGBA_INTEGER:
    case GL_BGRA_INTEGER: return 4;
    default: KOR_THROW("Unhandled GL format " + Hex(format));
    }
}

int CvDepth(GLenum type) {
    switch (type) {
    case GL_UNSIGNED_BYTE: return CV_8U;
    case GL_BYTE: return CV_8S;
    case GL_UNSIGNED_SHORT: return CV_16U;
    case GL_SHORT: return CV_16S;
    case GL_INT: return CV_32S;
    case GL_FLOAT: return CV_32F;
    default: KOR_THROW("Unhandled GL type " + Hex(type));
    }
}

long AlignedRowSize(int width, GLenum format, GLenum type) {
    // Called only for its throw on types that TypeSize would count as 4 bytes.
    CvDepth(type);
    const int channels = Channels(format);
    // Five GL_RGB pixels of GL_UNSIGNED_BYTE take 15 bytes, so the row size is 16.
    return RoundUpToFour(static_cast<long>(width) * channels * TypeSize(type));
}

// The result can share pixels with the argument, for example for an unflipped 8-bit BGRA image, so
// writing to one may change the other.
cv::Mat PrepareImageForTexture(const cv::Mat& image, bool flip) {
    if (image.empty()) {
        KOR_THROW("Image is empty.");
    }
    cv::Mat prepared;
    if (image.depth() == CV_8U) {
        switch (image.channels()) {
        case 1: cv::cvtColor(image, prepared, cv::COLOR_GRAY2BGRA); break;
        case 3: cv::cvtColor(image, prepared, cv::COLOR_BGR2BGRA); break;
        case 4: prepared = image; break;
        default: KOR_THROW("Image format not supported. Image channels must be 1, 3 or 4.");
        }
    } else {
        prepared = AlignRows(image);
    }
    if (!flip) {
        return prepared;
    }
    cv::Mat flipped;
    // Code 0 reverses the order of the rows. The new image is allocated without padding, so its
    // rows need aligning again.
    cv::flip(prepared, flipped, 0);
    return AlignRows(flipped);
}

} // namespace Kor::GL
