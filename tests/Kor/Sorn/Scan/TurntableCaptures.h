#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "Kor/Core/RigidTransform.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Geometry/PointCloud.h"
#include "Kor/Sorn/Scan/Turntable.h"

namespace Kor::Testing {

// A closed, lumpy object of about 50 mm radius standing 60 mm above the centre of a turntable
// at angle 0, in world coordinates: a sphere whose radius changes with direction (three lobes
// about the axis, a lean and one bump), so that no turn of it looks like another. Points lie
// about spacing apart (a Fibonacci sphere), with outward unit normals.
inline Geometry::PointCloud LumpyObject(const Sorn::Turntable& turntable, double spacing) {
    const auto radius = [](const Eigen::Vector3d& u) {
        const Eigen::Vector3d bump(0.6, -0.3, 0.74);
        return 50 + 6 * std::sin(3 * std::atan2(u.y(), u.x())) * (1 - u.z() * u.z()) + 5 * u.z() * u.x() +
               8 * std::exp(-(u - bump.normalized()).squaredNorm() / 0.05);
    };
    const int count = static_cast<int>(4 * M_PI * 55 * 55 / (spacing * spacing));
    const double golden = M_PI * (3 - std::sqrt(5.0));
    const RigidTransform tableToWorld(turntable.rotation, turntable.translation);
    Geometry::PointCloud object;
    std::vector<Eigen::Vector3d> local;
    for (int i = 0; i < count; ++i) {
        const double z = 1 - 2 * (i + 0.5) / count, r = std::sqrt(1 - z * z), phi = golden * i;
        const Eigen::Vector3d u(r * std::cos(phi), r * std::sin(phi), z);
        local.push_back(u * radius(u));
    }
    // Normals of the surface from the radius function's finite differences on the unit sphere.
    for (const Eigen::Vector3d& p : local) {
        const Eigen::Vector3d u = p.normalized();
        const Eigen::Vector3d a = u.unitOrthogonal(), b = u.cross(a);
        const double h = 1e-5;
        const Eigen::Vector3d pa = (u + h * a).normalized() * radius((u + h * a).normalized());
        const Eigen::Vector3d pb = (u + h * b).normalized() * radius((u + h * b).normalized());
        Eigen::Vector3d n = (pa - p).cross(pb - p).normalized();
        if (n.dot(u) < 0) {
            n = -n;
        }
        const cv::Vec3d world = tableToWorld.rotation * cv::Vec3d(p.x(), p.y(), p.z() + 60) + tableToWorld.translation;
        const cv::Vec3d normal = tableToWorld.rotation * cv::Vec3d(n.x(), n.y(), n.z());
        object.points_.emplace_back(world[0], world[1], world[2]);
        object.normals_.emplace_back(normal[0], normal[1], normal[2]);
    }
    return object;
}

// What a capture shows with the table turned by the angle (degrees): the object turned about the
// true axis, keeping the points that face the camera at the world origin, each moved along its
// normal by Gaussian noise (mm).
inline Geometry::PointCloud TurntableCapture(const Geometry::PointCloud& object, const Sorn::Turntable& turntable,
                                             double angle, double noise, unsigned seed) {
    const RigidTransform turn = turntable.ObjectToWorld(angle).Invert();
    std::mt19937 engine(seed);
    std::normal_distribution<double> offset(0, noise > 0 ? noise : 1);
    Geometry::PointCloud capture;
    for (std::size_t i = 0; i < object.points_.size(); ++i) {
        const Eigen::Vector3d& p = object.points_[i];
        const Eigen::Vector3d& n = object.normals_[i];
        const cv::Vec3d q = turn.rotation * cv::Vec3d(p.x(), p.y(), p.z()) + turn.translation;
        const cv::Vec3d m = turn.rotation * cv::Vec3d(n.x(), n.y(), n.z());
        if (m.dot(-q) < 0.2 * cv::norm(q)) {
            continue;
        }
        const double shift = noise > 0 ? offset(engine) : 0;
        capture.points_.emplace_back(q[0] + shift * m[0], q[1] + shift * m[1], q[2] + shift * m[2]);
        capture.normals_.emplace_back(m[0], m[1], m[2]);
    }
    return capture;
}

// How far apart two placements of the object put its points (the largest distance, mm) and the
// angle between their rotations (degrees).
struct PlacementError {
    double distance = 0;
    double degrees = 0;
};

inline PlacementError Difference(const RigidTransform& a, const RigidTransform& b,
                                 const Geometry::PointCloud& object) {
    PlacementError error;
    const RigidTransform between = a.Invert().Apply(b);
    error.degrees = cv::norm(RotationVector(between.rotation)) * 180 / M_PI;
    for (const Eigen::Vector3d& p : object.points_) {
        const cv::Vec3d point(p.x(), p.y(), p.z());
        error.distance = std::max(error.distance, cv::norm(a.rotation * point + a.translation -
                                                           (b.rotation * point + b.translation)));
    }
    return error;
}

// The worst placement error of the captures relative to capture 0: alignment fixes the captures
// relative to each other, and capture i truly maps back to the object by ObjectToWorld of its
// true angle about the true axis.
inline PlacementError WorstRelativeError(const std::vector<RigidTransform>& placements,
                                         const Sorn::Turntable& truth, const std::vector<double>& trueAngles,
                                         const Geometry::PointCloud& object) {
    PlacementError worst;
    // G_i = A_i * ObjectToWorld(t_i)^-1 maps the object at angle 0 into the scan's frame; all
    // should be the same.
    const auto frame = [&](std::size_t i) {
        return placements[i].Apply(truth.ObjectToWorld(trueAngles[i]).Invert());
    };
    for (std::size_t i = 1; i < placements.size(); ++i) {
        const PlacementError error = Difference(frame(0), frame(i), object);
        worst.distance = std::max(worst.distance, error.distance);
        worst.degrees = std::max(worst.degrees, error.degrees);
    }
    return worst;
}

} // namespace Kor::Testing
