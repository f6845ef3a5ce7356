/*
 * Reads and writes images through a folder held open, with the file bytes and the codec kept
 * apart: OpenCV sees only memory, never a path. Reading looks at the entry, opens it, looks again
 * at what was opened, and only then reads and decodes. Links and special files throw, while other
 * failures leave an empty image.
 */
#include "Kor/Sorn/Workspace/HeldImage.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/stat.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"

namespace Kor::Sorn {

using FileSystem::FolderHandle;

bool ReadImageIn(const FolderHandle& folder, const std::string& path, int flags, cv::Mat& image) {
    // Emptied first, so that no early return leaves the caller an earlier image.
    image.release();
    const std::string name = path.substr(path.rfind('/') + 1);
    // A named pipe, socket or device is no image file, and opening a device may act on it.
    if (const mode_t special = FileSystem::SpecialAt(folder, name)) {
        KOR_THROW(FileSystem::NotAFileToReadFrom(path, special));
    }
    UniqueDescriptor file;
    // Without waiting: a named pipe swapped in meanwhile is named below, and no writer comes.
    const int error = folder.OpenFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, file);
    if (error == ENOENT) {
        return false;
    }
    if (error == ELOOP) {
        KOR_THROW(CannotUse(path, {ELOOP, path}));
    }
    struct stat status {};
    if (error != 0 || fstat(file.Get(), &status) != 0) {
        // The file is there but cannot be used: true with an empty image, unlike the false of a
        // missing one.
        return true;
    }
    // One swapped in after the look above.
    if (!FileSystem::SpecialKind(status.st_mode).empty()) {
        KOR_THROW(FileSystem::NotAFileToReadFrom(path, status.st_mode));
    }
    if (!S_ISREG(status.st_mode)) {
        return true;
    }
    std::string bytes;
    try {
        FileSystem::ReadWhole(file, path, bytes);
    } catch (const Exception&) {
        return true;
    }
    // An empty file holds no image and is kept from the decoder. The matrix only wraps the bytes,
    // which outlive the call.
    if (!bytes.empty()) {
        image = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()), flags);
    }
    return true;
}

cv::Mat ReadImage(const FolderHandle& folder, const std::string& path, int flags) {
    cv::Mat image;
    ReadImageIn(folder, path, flags, image);
    return image;
}

bool WriteImage(const FolderHandle& folder, const std::string& name, const cv::Mat& image) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    std::vector<std::uint8_t> bytes;
    try {
        // Encoded before the temporary file is made, so an image that cannot be encoded touches
        // nothing in the folder. For "step.png" the codec is chosen by ".png".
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
