#pragma once

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>
#include <open3d/io/PointCloudIO.h>

#include "Kor/Core/RigidTransform.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Geometry/Open3DHelpers.h"
#include "Kor/Geometry/PointCloud.h"
#include "Support/ExampleData.h"

namespace Kor::Testing {

// A rigid motion from a rotation (axis, degrees) and a translation.
inline RigidTransform Motion(const Eigen::Vector3d& axis, double degrees, const cv::Vec3d& translation) {
    const Eigen::Vector3d v = axis.normalized() * degrees * M_PI / 180;
    return RigidTransform(cv::Vec3d(v.x(), v.y(), v.z()), translation);
}

inline Eigen::Matrix4d ToMatrix(const RigidTransform& transform) {
    return Geometry::Open3DHelpers::Matrix(transform);
}

using Geometry::Open3DHelpers::FromMatrix;

// The angle in degrees of the rotation that separates a from b.
inline double RotationError(const RigidTransform& a, const RigidTransform& b) {
    return cv::norm(RotationVector(a.rotation.t() * b.rotation)) * 180 / M_PI;
}

inline double TranslationError(const RigidTransform& a, const RigidTransform& b) {
    return cv::norm(a.translation - b.translation);
}

// A rolling, rippled surface over [0, 100] x [0, 100]: a hill with waves in both directions and
// a few bumps and dents at irregular places, so that the shape fixes all 6 degrees of freedom of
// a motion and no part of it looks quite like another.
struct Terrain {
    struct Bump {
        double x, y, height, width;
    };
    static constexpr Bump kBumps[] = {{20, 70, 6, 30}, {75, 25, -5, 40}, {60, 80, 8, 25}, {35, 35, 4, 20},
                                      {85, 60, -7, 35}, {10, 15, 5, 30}};

    // Height and its derivatives along x and y.
    static Eigen::Vector3d HeightAndSlope(double x, double y) {
        const double hill = 30 * std::exp(-((x - 50) * (x - 50) + (y - 50) * (y - 50)) / 1200);
        Eigen::Vector3d h(hill + 3 * std::sin(x / 7) * std::cos(y / 9),
                          hill * -2 * (x - 50) / 1200 + 3 / 7.0 * std::cos(x / 7) * std::cos(y / 9),
                          hill * -2 * (y - 50) / 1200 - 3 / 9.0 * std::sin(x / 7) * std::sin(y / 9));
        for (const Bump& b : kBumps) {
            const double e = b.height * std::exp(-((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / b.width);
            h += Eigen::Vector3d(e, e * -2 * (x - b.x) / b.width, e * -2 * (y - b.y) / b.width);
        }
        return h;
    }
    static double Height(double x, double y) { return HeightAndSlope(x, y)[0]; }
    static Eigen::Vector3d Normal(double x, double y) {
        const Eigen::Vector3d h = HeightAndSlope(x, y);
        return Eigen::Vector3d(-h[1], -h[2], 1).normalized();
    }
};

// A scan of the terrain: count random points with x in [xMin, xMax], each moved along its normal by
// Gaussian noise, then expressed in a frame that the pose maps back to the terrain's frame.
inline Geometry::PointCloud TerrainScan(std::size_t count, double xMin, double xMax, double noise,
                                        const RigidTransform& pose, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> x(xMin, xMax), y(0, 100);
    std::normal_distribution<double> offset(0, noise > 0 ? noise : 1);
    const RigidTransform toScan = pose.Invert();
    Geometry::PointCloud cloud;
    for (std::size_t i = 0; i < count; ++i) {
        const double px = x(engine), py = y(engine);
        const Eigen::Vector3d n = Terrain::Normal(px, py);
        const Eigen::Vector3d p = Eigen::Vector3d(px, py, Terrain::Height(px, py)) + (noise > 0 ? offset(engine) : 0) * n;
        const cv::Vec3d q = toScan.rotation * cv::Vec3d(p.x(), p.y(), p.z()) + toScan.translation;
        const cv::Vec3d m = toScan.rotation * cv::Vec3d(n.x(), n.y(), n.z());
        cloud.points_.emplace_back(q[0], q[1], q[2]);
        cloud.normals_.emplace_back(m[0], m[1], m[2]);
    }
    return cloud;
}

// The points of a cloud (with their normals) for which keep(point) holds.
inline Geometry::PointCloud Select(const Geometry::PointCloud& cloud,
                                   const std::function<bool(const Eigen::Vector3d&)>& keep) {
    Geometry::PointCloud part;
    for (std::size_t i = 0; i < cloud.points_.size(); ++i) {
        if (keep(cloud.points_[i])) {
            part.points_.push_back(cloud.points_[i]);
            part.normals_.push_back(cloud.normals_[i]);
        }
    }
    return part;
}

// Two overlapping parts of a cloud, cut across its widest axis with the given share of overlap,
// the first expressed in a frame that pose maps back into the cloud's frame.
struct Parts {
    Geometry::PointCloud source;  // in the moved frame
    Geometry::PointCloud target;  // in the cloud's frame
};

inline Parts CutWithOverlap(const Geometry::PointCloud& cloud, double overlap, const RigidTransform& pose) {
    const Eigen::Vector3d extent = cloud.GetMaxBound() - cloud.GetMinBound();
    int axis = 0;
    extent.maxCoeff(&axis);
    const double low = cloud.GetMinBound()[axis], size = extent[axis];
    const double sourceEnd = low + size * (1 + overlap) / 2, targetStart = low + size * (1 - overlap) / 2;
    Parts parts;
    parts.source = Select(cloud, [&](const Eigen::Vector3d& p) { return p[axis] <= sourceEnd; });
    parts.target = Select(cloud, [&](const Eigen::Vector3d& p) { return p[axis] >= targetStart; });
    parts.source.Transform(pose.Invert(), 1.0);
    return parts;
}

// A real scan with unit normals, thinned to the voxel size. Scans without normals get them
// estimated from their neighbours and turned towards the viewpoint.
inline Geometry::PointCloud ExampleScan(const std::string& relative, double voxelSize,
                                        const Eigen::Vector3d& viewpoint = Eigen::Vector3d::Zero()) {
    const std::string path = ExampleScanPath(relative);
    open3d::geometry::PointCloud read;
    if (!open3d::io::ReadPointCloud(path, read) || read.points_.empty()) {
        throw std::runtime_error("Cannot read the test scan " + path + ".");
    }
    const Geometry::PointCloud full(std::move(read));
    Geometry::PointCloud cloud = full.VoxelDownSample(voxelSize);
    if (cloud.HasNormals()) {
        cloud.NormalizeNormals();  // averaged by the down-sampling, and not unit in some files
    } else {
        cloud.EstimateNormalsWithKNNSearch(viewpoint, 20);
    }
    return cloud;
}

} // namespace Kor::Testing
