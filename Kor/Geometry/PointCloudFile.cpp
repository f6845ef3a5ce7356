#include "Kor/Core/Exception.h"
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
        std::vector<std::array<float, 3>> positions;
        std::vector<std::array<float, 3>> normals;
        Asset::ReadXYZ(path, positions, normals);
        Clear();
        points_ = Widened(positions);
        normals_ = Widened(normals);
        return;
    }
    if (!open3d::io::ReadPointCloud(path, *this, option)) {
        KOR_THROW("Cannot read point cloud from file " + path + ".");
    }
}

void PointCloud::Write(const std::string& path, bool normals, bool colors) const {
    Asset::Write(path, *this, normals, colors);
}

} // namespace Kor::Geometry
