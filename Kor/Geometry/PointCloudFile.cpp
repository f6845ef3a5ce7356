#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Asset/ReadWrite.h"
#include "Kor/Geometry/Asset/XYZ.h"
#include "Kor/Geometry/PointCloud.h"

namespace Kor::Geometry {
namespace {

std::vector<Eigen::Vector3d> Widened(const std::vector<std::array<float, 3>>& values) {
    std::vector<Eigen::Vector3d> result;
    result.reserve(values.size());
    for (const auto& value : values) {
        result.emplace_back(value[0], value[1], value[2]);
    }
    return result;
}

[[noreturn]] void CannotReadFrom(const std::string& path, int error) {
    FileSystem::ThrowStepError("read from", path, std::error_code(error, std::generic_category()));
}

// The regular file at the path opened for reading, links followed as the caller's path leads. A
// named pipe, socket or device is named before it is opened, and one swapped in after that is
// opened without waiting and named too.
UniqueDescriptor OpenedToRead(const std::string& path) {
    FileSystem::RefuseSpecialToReadFrom(path);
    UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!file.IsOpen() || fstat(file.Get(), &status) != 0) {
        CannotReadFrom(path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        KOR_THROW(FileSystem::NotAFileToReadFrom(path, status.st_mode));
    }
    return file;
}

} // namespace

PointCloud::PointCloud(const std::string& path, const open3d::io::ReadPointCloudOption& option) {
    Read(path, option);
}

void PointCloud::Read(const std::string& path, const open3d::io::ReadPointCloudOption& option) {
    if (Asset::FormatFromExtension(path) == Asset::Format::PLY) {
        Asset::ReadPLY(path, points_, normals_, colors_);
        return;
    }
    // Open3D takes XYZ files as positions only; ours may carry normals.
    if (Asset::FormatFromExtension(path) == Asset::Format::XYZ) {
        const UniqueDescriptor file = OpenedToRead(path);
        // The stream takes a name: that of the open file itself.
        std::ifstream in("/proc/self/fd/" + std::to_string(file.Get()));
        if (!in) {
            CannotReadFrom(path, errno);
        }
        std::vector<std::array<float, 3>> positions;
        std::vector<std::array<float, 3>> normals;
        Asset::ReadXYZ(in, positions, normals);
        Clear();
        points_ = Widened(positions);
        normals_ = Widened(normals);
        return;
    }
    if (!open3d::io::ReadPointCloud(path, *this, option)) {
        KOR_THROW("Cannot read point cloud from file " + path + ".");
    }
}

void PointCloud::Read(const FileSystem::FolderHandle& folder, const std::string& name) {
    const std::string path = folder.PathOf(name);
    if (Asset::FormatFromExtension(path) != Asset::Format::PLY) {
        KOR_THROW("Cannot read " + path + ": only PLY files are read from a folder held open.");
    }
    Asset::ReadPLY(folder, name, points_, normals_, colors_);
}

void PointCloud::Write(const std::string& path, bool normals, bool colors) const {
    Asset::Write(path, *this, normals, colors);
}

} // namespace Kor::Geometry
