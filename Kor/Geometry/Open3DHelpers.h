#pragma once

#include <utility>

#include <Eigen/Core>

#include "Kor/Core/RigidTransform.h"

// Small pieces shared by the Open3D-based mesh and point cloud.
namespace Kor::Geometry::Open3DHelpers {

// Moves an array over and leaves the source empty (not merely unspecified).
template <typename T>
void Take(T& target, T& source) {
    target = std::move(source);
    source.clear();
}

inline Eigen::Matrix3d Rotation(const RigidTransform& transform) {
    Eigen::Matrix3d R;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            R(i, j) = transform.rotation(i, j);
        }
    }
    return R;
}

inline Eigen::Vector3d Translation(const RigidTransform& transform) {
    return {transform.translation[0], transform.translation[1], transform.translation[2]};
}

// The homogeneous 4 x 4 form [R t; 0 0 0 1] that Open3D's registration works with.
inline Eigen::Matrix4d Matrix(const RigidTransform& transform) {
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
    matrix.topLeftCorner<3, 3>() = Rotation(transform);
    matrix.topRightCorner<3, 1>() = Translation(transform);
    return matrix;
}

// The rotation and translation of a homogeneous matrix; its last row is not looked at.
inline RigidTransform FromMatrix(const Eigen::Matrix4d& matrix) {
    RigidTransform transform;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            transform.rotation(i, j) = matrix(i, j);
        }
        transform.translation[i] = matrix(i, 3);
    }
    return transform;
}

// The geometry to copy when merging a and b needs no work: a itself for the same object or an
// empty b, b for an empty a; nullptr when both hold something.
template <typename T>
const T* TrivialMergeResult(const T& a, const T& b) {
    if (&a == &b) {
        return &a;
    }
    if (a.IsEmpty()) {
        return &b;
    }
    if (b.IsEmpty()) {
        return &a;
    }
    return nullptr;
}

} // namespace Kor::Geometry::Open3DHelpers
