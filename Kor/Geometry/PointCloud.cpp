/*
 * Copies, moves, joins, thins, filters and transforms point clouds and estimates their normals,
 * all on the parallel arrays that Open3D's cloud holds. Index i names the same point in points,
 * normals, colours and covariances, so steps that join or drop points treat the arrays alike.
 * Joining first checks that both clouds carry the same attributes, and merging is a join followed
 * by greedy thinning, which makes the order of the operands matter. Thinning, outlier removal and
 * downsampling return new clouds, while appending, transforming and normal estimation change the
 * cloud in place. Radii, neighbour counts and voxel sizes are checked before the search that uses
 * them.
 */
#include "Kor/Geometry/PointCloud.h"

#include <algorithm>

#include <open3d/geometry/KDTreeFlann.h>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Open3DHelpers.h"
#include "Kor/Geometry/TimedLog.h"

namespace Kor::Geometry {

namespace {

using Open3DHelpers::Take;

// Each array is emptied at the source, so a moved-from cloud is a valid empty one. An array
// missing from this list would be lost in every move.
void MoveArrays(open3d::geometry::PointCloud& target, open3d::geometry::PointCloud& source) {
    Take(target.points_, source.points_);
    Take(target.normals_, source.normals_);
    Take(target.colors_, source.colors_);
    Take(target.covariances_, source.covariances_);
}

template <typename T>
void Append(std::vector<T>& target, const std::vector<T>& source) {
    target.insert(target.end(), source.begin(), source.end());
}

template <typename T>
void Concatenate(std::vector<T>& target, const std::vector<T>& a, const std::vector<T>& b) {
    // One allocation for both parts; the callers pass a fresh, empty target.
    target.reserve(a.size() + b.size());
    Append(target, a);
    Append(target, b);
}

void CheckNeighbourCount(int count) {
    // A point is found as its own nearest neighbour, so 2 is the smallest count that brings in
    // another point.
    if (count < 2) {
        KOR_THROW("The maximum neighbour count must greater or equal to " + std::to_string(2) + ".");
    }
}

void CheckNeighbourRadius(double radius) {
    // Written as a negated comparison so that NaN is refused too; radius <= 0 would let it
    // through.
    if (!(radius > 0)) {
        KOR_THROW("The maximum neighbour radius must positive.");
    }
}

// The cloud without the points that have too few neighbours within the radius (a point keeps
// when more than minimumCount points, itself included, lie within the radius); kept receives the
// indices of the points that stay. Open3D 0.16's own filter writes its keep flags into a packed
// bit vector from parallel threads and so drops points at random; the same rule is applied here
// on the calling thread.
PointCloud FilterRadiusOutliers(const PointCloud& cloud, std::uint64_t minimumCount, double radius,
                                std::vector<std::size_t>& kept) {
    if (!(radius > 0)) {
        KOR_THROW("The neighbour radius must be positive.");
    }
    TimedLog log;
    kept.clear();
    if (!cloud.points_.empty()) {
        const open3d::geometry::KDTreeFlann tree(cloud);
        std::vector<int> neighbours;
        std::vector<double> squaredDistances;
        for (std::size_t i = 0; i < cloud.points_.size(); ++i) {
            // Open3D reports a failed search with a negative number. Cast directly to unsigned it
            // would become huge and keep the point; clamped to 0 it drops the point.
            const auto found = static_cast<std::uint64_t>(
                std::max(0, tree.SearchRadius(cloud.points_[i], radius, neighbours, squaredDistances)));
            // With a minimumCount of 4, a point with three others in reach is found 4 times in all
            // and goes, while one with four others gives 5 and stays.
            if (found > minimumCount) {
                kept.push_back(i);
            }
        }
    }
    // The indices were collected in ascending order, so the kept points keep their relative order.
    // An empty cloud arrives here with no indices and gives an empty result.
    PointCloud result(std::move(*cloud.SelectByIndex(kept)));
    log << "Remove " << (cloud.Size() - result.Size()) << " of " << cloud.Size()
        << " points with radius outlier search (" << minimumCount << ", " << radius << ") ";
    log.Write();
    return result;
}

} // namespace

PointCloud::PointCloud(const open3d::geometry::PointCloud& cloud) : open3d::geometry::PointCloud(cloud) {}

PointCloud::PointCloud(open3d::geometry::PointCloud&& cloud) noexcept { MoveArrays(*this, cloud); }

PointCloud::PointCloud(const PointCloud& cloud) = default;

PointCloud::PointCloud(PointCloud&& cloud) noexcept { MoveArrays(*this, cloud); }

PointCloud& PointCloud::operator=(const open3d::geometry::PointCloud& cloud) {
    open3d::geometry::PointCloud::operator=(cloud);
    return *this;
}

PointCloud& PointCloud::operator=(open3d::geometry::PointCloud&& cloud) noexcept {
    // Moving a cloud onto itself would end with Take clearing the very arrays it had just filled.
    if (this != &cloud) {
        MoveArrays(*this, cloud);
    }
    return *this;
}

PointCloud& PointCloud::operator=(const PointCloud& cloud) = default;

PointCloud& PointCloud::operator=(PointCloud&& cloud) noexcept {
    if (this != &cloud) {
        MoveArrays(*this, cloud);
    }
    return *this;
}

PointCloud::~PointCloud() = default;

void CheckCompatibility(const PointCloud& a, const PointCloud& b) {
    // An empty cloud has no attributes to report, so without this exit it would clash with any
    // cloud that has normals, colours or covariances.
    if (a.IsEmpty() || b.IsEmpty()) {
        return;
    }
    if (a.HasNormals() != b.HasNormals()) {
        KOR_THROW("The point clouds are not compatible.  One has normals but the other does not.");
    }
    if (a.HasColors() != b.HasColors()) {
        KOR_THROW("The point clouds are not compatible.  One has colors but the other does not.");
    }
    if (a.HasCovariances() != b.HasCovariances()) {
        KOR_THROW("The point clouds are not compatible.  One has covariances but the other does not.");
    }
}

PointCloud& PointCloud::operator+=(const PointCloud& pointCloud) {
    // Appending a vector to itself would insert from a range that the insertion may reallocate.
    KOR_ASSERT(this != &pointCloud);
    TimedLog log;
    CheckCompatibility(*this, pointCloud);
    Append(points_, pointCloud.points_);
    Append(normals_, pointCloud.normals_);
    Append(colors_, pointCloud.colors_);
    Append(covariances_, pointCloud.covariances_);
    // The cloud has already grown here, so its old size is found by subtraction: 5 points plus 3
    // make 8, and 8 - 3 gives the 5 to log.
    log << "Add point clouds " << (Size() - pointCloud.Size()) << " + " << pointCloud.Size() << " ";
    log.Write();
    return *this;
}

PointCloud operator+(const PointCloud& a, const PointCloud& b) {
    KOR_ASSERT(&a != &b);
    TimedLog log;
    CheckCompatibility(a, b);
    PointCloud sum;
    Concatenate(sum.points_, a.points_, b.points_);
    Concatenate(sum.normals_, a.normals_, b.normals_);
    Concatenate(sum.colors_, a.colors_, b.colors_);
    Concatenate(sum.covariances_, a.covariances_, b.covariances_);
    log << "Add point clouds " << a.Size() << " + " << b.Size() << " ";
    log.Write();
    return sum;
}

PointCloud Merge(const PointCloud& a, const PointCloud& b, double distance) {
    if (const PointCloud* unchanged = Open3DHelpers::TrivialMergeResult(a, b)) {
        return *unchanged;  // no compatibility check and no thinning
    }
    // The points of a come first in the sum, so the thinning visits them first and they drop b's
    // points nearby. Close points within a single cloud are thinned as well.
    return (a + b).RemoveNearestNeighbours(distance);
}

// Only kept points drop others. With radius 1 and points at x = 0, 0.8 and 1.6, the first drops
// the second; the second is then skipped, so the third stays although it lies within 0.8 of it.
PointCloud PointCloud::RemoveNearestNeighbours(double radius) const {
    if (!(radius > 0)) {
        KOR_THROW("The neighbour radius must be positive.");
    }
    TimedLog log;
    const auto count = static_cast<std::int32_t>(points_.size());
    if (count < 2) {
        return *this;
    }
    // An attribute array may be indexed by point only when it holds one entry per point, which
    // these flags establish before the loop.
    const bool hasNormals = HasNormals();
    const bool hasColors = HasColors();
    const bool hasCovariances = HasCovariances();
    const open3d::geometry::KDTreeFlann tree(*this);
    std::vector<bool> keep(count, true);
    std::vector<int> neighbours;
    std::vector<double> squaredDistances;
    PointCloud result;
    for (std::int32_t i = 0; i < count; ++i) {
        if (!keep[i]) {
            continue;
        }
        tree.SearchRadius(points_[i], radius, neighbours, squaredDistances);
        // Not only from the second entry on: among coincident points the first entry need not
        // be point i itself, and a duplicate must not survive because it was listed first.
        for (std::size_t k = 0; k < neighbours.size(); ++k) {
            // Earlier points are already decided, and leaving out i itself keeps the current point
            // from being dropped.
            if (neighbours[k] > i) {
                keep[neighbours[k]] = false;
            }
        }
        result.points_.push_back(points_[i]);
        if (hasNormals) {
            result.normals_.push_back(normals_[i]);
        }
        if (hasColors) {
            result.colors_.push_back(colors_[i]);
        }
        if (hasCovariances) {
            result.covariances_.push_back(covariances_[i]);
        }
    }
    log << "Remove " << (Size() - result.Size()) << " of " << Size() << " points with nearest neighbour search "
        << radius << " ";
    log.Write();
    return result;
}

void PointCloud::Transform(const RigidTransform& transform, double scale) {
    const Eigen::Matrix3d R = Open3DHelpers::Rotation(transform);
    const Eigen::Vector3d t = Open3DHelpers::Translation(transform);
    for (auto& n : normals_) {
        n = R * n;
    }
    for (auto& p : points_) {
        // The scale applies to the translation as well: with no rotation, p = 1, t = 3 and scale 2
        // give 8, not 5.
        p = scale * (R * p + t);
    }
}

void PointCloud::EstimateNormalsWithRadiusSearch(const Eigen::Vector3d& cameraLocation, double maximumRadius) {
    CheckNeighbourRadius(maximumRadius);
    TimedLog log;
    EstimateNormals(open3d::geometry::KDTreeSearchParamRadius(maximumRadius), true);
    // An estimated normal is fixed only up to its sign, so the turn towards the camera has to
    // follow the estimation.
    OrientNormalsTowardsCameraLocation(cameraLocation);
    log << "Estimate " << Size() << "normals with nearest radius search " << maximumRadius << " ";
    log.Write();
}

void PointCloud::EstimateNormalsWithKNNSearch(const Eigen::Vector3d& cameraLocation, int maximumCount) {
    CheckNeighbourCount(maximumCount);
    TimedLog log;
    EstimateNormals(open3d::geometry::KDTreeSearchParamKNN(maximumCount), true);
    OrientNormalsTowardsCameraLocation(cameraLocation);
    log << "Estimate " << Size() << " normals with nearest neighbour search " << maximumCount << " ";
    log.Write();
}

void PointCloud::EstimateNormalsWithHybridSearch(const Eigen::Vector3d& cameraLocation, int maximumCount,
                                                 double maximumRadius) {
    CheckNeighbourCount(maximumCount);
    CheckNeighbourRadius(maximumRadius);
    TimedLog log;
    // Open3D takes the radius first and the count second, the reverse of this method's parameters.
    // The search uses at most maximumCount points, all within the radius.
    EstimateNormals(open3d::geometry::KDTreeSearchParamHybrid(maximumRadius, maximumCount), true);
    OrientNormalsTowardsCameraLocation(cameraLocation);
    log << "Estimate " << Size() << " normals with nearest hybrid search (" << maximumCount << ", " << maximumRadius
        << ") ";
    log.Write();
}

PointCloud PointCloud::VoxelDownSample(double voxelSize) const {
    if (!(voxelSize > 0)) {
        KOR_THROW("Cannot downsample the point cloud. The voxel size must be positive.");
    }
    TimedLog log;
    // The qualified name reaches Open3D's method; unqualified, the call would find this one and
    // recurse. The returned cloud is a temporary, so its arrays are moved out instead of copied.
    PointCloud result(std::move(*open3d::geometry::PointCloud::VoxelDownSample(voxelSize)));
    log << "Point cloud downsample " << Size() << " to " << result.Size() << " points with voxel size " << voxelSize
        << ". ";
    log.Write();
    return result;
}

PointCloud PointCloud::RemoveRadiusOutliers(std::uint64_t minimumCount, double radius) const {
    std::vector<std::size_t> kept;
    return FilterRadiusOutliers(*this, minimumCount, radius, kept);
}

PointCloud PointCloud::RemoveRadiusOutliers(std::vector<std::uint64_t>& indexes, std::uint64_t minimumCount,
                                            double radius) const {
    std::vector<std::size_t> kept;
    PointCloud result = FilterRadiusOutliers(*this, minimumCount, radius, kept);
    // Replaces the caller's list only after the filter has succeeded, so a refused radius leaves
    // it as it was. Entry k is the index in this cloud of point k of the result.
    indexes.assign(kept.begin(), kept.end());
    LOG(INFO) << "Removed Indexes: " << indexes.size();
    return result;
}

} // namespace Kor::Geometry
