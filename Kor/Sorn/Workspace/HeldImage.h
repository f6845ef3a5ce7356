#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

#include "Kor/Core/FolderHandle.h"

namespace Kor::Sorn {

// The bytes of the file that the path names in the folder held open, read from a descriptor opened
// there without following a link; false when there is no such file. Throws "Cannot open <path>:
// <cause>." when it cannot be opened for another reason.
bool ReadFileIn(const FileSystem::FolderHandle& folder, const std::string& path, std::string& bytes);
// The image of that file, decoded with the flags of cv::imread; empty when the file is missing or
// holds no image.
cv::Mat ReadImage(const FileSystem::FolderHandle& folder, const std::string& path, int flags);
// Writes the image as the file of that name in the folder held open, encoded in memory by the codec
// that the name's extension selects, with its default parameters (the bytes cv::imwrite writes),
// through a temporary file renamed over the file: no link in the file's place is followed. False
// when the image cannot be encoded or written, for images that only document a step.
bool WriteImage(const FileSystem::FolderHandle& folder, const std::string& name, const cv::Mat& image);

} // namespace Kor::Sorn
