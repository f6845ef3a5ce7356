#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

#include "Kor/Core/FolderHandle.h"

namespace Kor::Sorn {

// The image of the file that the path names in the folder held open, read from a descriptor opened
// there and decoded with the flags of cv::imread, and as empty as cv::imread leaves it for a file
// that cannot be opened or read or holds no image; false when there is no such file. A link in the
// file's place is never followed: it fails with "Cannot use <path>: <path> is a symbolic link,
// which is never followed.". A named pipe, a socket or a device there is never opened: it fails
// with "Cannot read from <path>: it is a named pipe, not a file." (a socket, a device alike), for a
// task that took it for an image that cannot be read would not tell what stands there.
bool ReadImageIn(const FileSystem::FolderHandle& folder, const std::string& path, int flags, cv::Mat& image);
// The same, with a missing file as empty as one that holds no image.
cv::Mat ReadImage(const FileSystem::FolderHandle& folder, const std::string& path, int flags);
// Writes the image as the file of that name in the folder held open, encoded in memory by the codec
// that the name's extension selects, with its default parameters (the bytes cv::imwrite writes),
// through a temporary file renamed over the file: no link in the file's place is followed. False
// when the image cannot be encoded or written, for images that only document a step.
bool WriteImage(const FileSystem::FolderHandle& folder, const std::string& name, const cv::Mat& image);

} // namespace Kor::Sorn
