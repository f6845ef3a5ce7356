#pragma once

// Binary matrix files: rows, columns and the OpenCV type code as three little-endian int32,
// then the rows top to bottom without padding.

#include <string>

#include <opencv2/core/mat.hpp>

namespace Kor {

void WriteBinary(const std::string& path, const cv::Mat& matrix);

// A newly allocated, continuous matrix. The header is checked against the file's length before
// anything is allocated.
cv::Mat ReadBinary(const std::string& path);

// Byte-exact equality of size, type and elements (floating-point elements compare by bits).
bool CompareMat(const cv::Mat& a, const cv::Mat& b);

} // namespace Kor
