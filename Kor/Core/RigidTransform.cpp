/*
 * Builds, inverts, chains, compares and prints rigid transforms. Inverting and chaining return new
 * transforms and leave their operands as they were.
 */
#include "Kor/Core/RigidTransform.h"

#include <opencv2/core.hpp>

#include "Kor/Core/Rotation.h"

namespace Kor {

RigidTransform::RigidTransform(const cv::Vec3d& rotationVector, const cv::Vec3d& translation)
    : rotation(RotationMatrix(rotationVector)), translation(translation) {}

RigidTransform RigidTransform::Invert() const {
    // Solving q = R * p + t for p gives R^T * q - R^T * t. The transpose stands in for the
    // inverse, which holds only while R is orthonormal.
    const cv::Matx33d transposed = rotation.t();
    return {transposed, -(transposed * translation)};
}

RigidTransform RigidTransform::Apply(const RigidTransform& other) const {
    // Expands R1 * (R2 * p + t2) + t1, so the other translation is rotated too.
    return {rotation * other.rotation, rotation * other.translation + translation};
}

bool operator==(const RigidTransform& a, const RigidTransform& b) {
    for (int i = 0; i < 9; ++i) {
        // No tolerance is applied, yet 0.0 and -0.0 count as equal.
        if (!(a.rotation.val[i] == b.rotation.val[i])) {
            return false;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (!(a.translation[i] == b.translation[i])) {
            return false;
        }
    }
    return true;
}

bool operator!=(const RigidTransform& a, const RigidTransform& b) {
    return !(a == b);
}

std::ostream& operator<<(std::ostream& stream, const RigidTransform& transform) {
    stream << cv::Mat(transform.rotation) << std::endl;
    const cv::Vec3d& t = transform.translation;
    return stream << "[" << t[0] << ", " << t[1] << ", " << t[2] << "]";
}

} // namespace Kor
