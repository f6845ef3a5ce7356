#include "Kor/Sorn/Workspace/HeldImage.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Sorn {

using FileSystem::FolderHandle;

bool ReadFileIn(const FolderHandle& folder, const std::string& path, std::string& bytes) {
    UniqueDescriptor file;
    if (const int error = folder.OpenFile(path.substr(path.rfind('/') + 1), O_RDONLY, file)) {
        if (error == ENOENT) {
            return false;
        }
        FileSystem::ThrowStepError("open", path, std::error_code(error, std::generic_category()));
    }
    FileSystem::ReadWhole(file, path, bytes);
    return true;
}

cv::Mat ReadImage(const FolderHandle& folder, const std::string& path, int flags) {
    std::string bytes;
    if (!ReadFileIn(folder, path, bytes) || bytes.empty()) {
        return {};
    }
    return cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()), flags);
}

bool WriteImage(const FolderHandle& folder, const std::string& name, const cv::Mat& image) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    std::vector<std::uint8_t> bytes;
    try {
        if (!cv::imencode(name.substr(dot), image, bytes)) {
            return false;
        }
        FileSystem::AtomicFile file(folder, name);
        file.Write(bytes.data(), bytes.size());
        file.Commit(false);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace Kor::Sorn
