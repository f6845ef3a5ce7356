#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Asset/ReadWrite.h"
#include "Kor/Geometry/PointCloud.h"

namespace Kor::Geometry {

PointCloud::PointCloud(const std::string& path, const open3d::io::ReadPointCloudOption& option) {
    Read(path, option);
}

void PointCloud::Read(const std::string& path, const open3d::io::ReadPointCloudOption& option) {
    if (Asset::FormatFromExtension(path) == Asset::Format::PLY) {
        Asset::ReadPLY(path, points_, normals_, colors_);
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
