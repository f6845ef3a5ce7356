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

} // namespace Kor::Sorn
