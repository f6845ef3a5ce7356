#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <open3d/geometry/PointCloud.h>
#include <open3d/io/PointCloudIO.h>

#include "Kor/Core/RigidTransform.h"

namespace Kor::FileSystem {
class FolderHandle;
}

namespace Kor::Geometry {

// Open3D's point cloud with the checked, logged operations that scan processing, registration,
// merging and measurement need. It holds no data of its own.
class PointCloud : public open3d::geometry::PointCloud {
public:
    PointCloud() = default;
    PointCloud(const open3d::geometry::PointCloud& cloud);
    PointCloud(open3d::geometry::PointCloud&& cloud) noexcept;
    PointCloud(const PointCloud& cloud);
    PointCloud(PointCloud&& cloud) noexcept;
    PointCloud& operator=(const open3d::geometry::PointCloud& cloud);
    PointCloud& operator=(open3d::geometry::PointCloud&& cloud) noexcept;
    PointCloud& operator=(const PointCloud& cloud);
    PointCloud& operator=(PointCloud&& cloud) noexcept;
    ~PointCloud() override;

    // A cloud read from a file (see Read).
    explicit PointCloud(const std::string& path,
                        const open3d::io::ReadPointCloudOption& option = open3d::io::ReadPointCloudOption());
    // PLY files go through the library's own reader, every other format through Open3D.
    void Read(const std::string& path,
              const open3d::io::ReadPointCloudOption& option = open3d::io::ReadPointCloudOption());
    // The points, normals and colours of a PLY file of that name in the folder held open, read
    // through the library's own reader from the file opened there without following a link.
    void Read(const FileSystem::FolderHandle& folder, const std::string& name);
    // Writes the points in the format of the path's extension.
    void Write(const std::string& path, bool normals, bool colors) const;

    std::uint64_t Size() const { return points_.size(); }

    PointCloud& operator+=(const PointCloud& cloud);

    // p becomes scale * (R p + t); normals are rotated only.
    void Transform(const RigidTransform& transform, double scale);
    using open3d::geometry::PointCloud::Transform;

    // Estimate normals and turn each towards the camera location.
    void EstimateNormalsWithRadiusSearch(const Eigen::Vector3d& cameraLocation, double maximumRadius);
    void EstimateNormalsWithKNNSearch(const Eigen::Vector3d& cameraLocation, int maximumCount);
    void EstimateNormalsWithHybridSearch(const Eigen::Vector3d& cameraLocation, int maximumCount, double maximumRadius);

    PointCloud VoxelDownSample(double voxelSize) const;
    PointCloud RemoveRadiusOutliers(std::uint64_t minimumCount, double radius) const;
    // Also lists the indices of the points that were kept.
    PointCloud RemoveRadiusOutliers(std::vector<std::uint64_t>& indexes, std::uint64_t minimumCount, double radius) const;
    // Greedy thinning in index order: every kept point drops the later points within the radius.
    PointCloud RemoveNearestNeighbours(double radius) const;
};

// Throws when the clouds differ in which attributes they carry; an empty cloud fits any cloud.
void CheckCompatibility(const PointCloud& a, const PointCloud& b);
PointCloud operator+(const PointCloud& a, const PointCloud& b);
// The sum of both clouds thinned to the distance; where they overlap, a's points win.
PointCloud Merge(const PointCloud& a, const PointCloud& b, double distance);

} // namespace Kor::Geometry
