#pragma once

#include <ostream>

#include <opencv2/core/matx.hpp>

namespace Kor {

// Maps a point p to rotation * p + translation.
struct RigidTransform {
    RigidTransform() : rotation(cv::Matx33d::eye()), translation(0, 0, 0) {}
    RigidTransform(const cv::Matx33d& rotation, const cv::Vec3d& translation)
        : rotation(rotation), translation(translation) {}
    // From a Rodrigues rotation vector.
    RigidTransform(const cv::Vec3d& rotationVector, const cv::Vec3d& translation);

    // The inverse of a transform with an orthonormal rotation.
    RigidTransform Invert() const;
    // This transform after the other: applying the result equals applying other, then this.
    RigidTransform Apply(const RigidTransform& other) const;

    cv::Matx33d rotation;
    cv::Vec3d translation;
};

// Exact comparison of all twelve numbers; a NaN makes transforms unequal.
bool operator==(const RigidTransform& a, const RigidTransform& b);
bool operator!=(const RigidTransform& a, const RigidTransform& b);
std::ostream& operator<<(std::ostream& stream, const RigidTransform& transform);

} // namespace Kor
