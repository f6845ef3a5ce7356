/*
 * Converts camera transforms between the OpenGL axes (y up, looking along -z) and the OpenCV axes
 * (y down, looking along +z), and builds or reads camera rotations. The conversions share one half
 * turn about x, which is its own inverse and so serves both directions.
 */
#include <cmath>

#include "Kor/Core/Rotation.h"
#include "Kor/GL/Utility.h"

namespace Kor::GL {

// Takes (1, 2, 3) to (1, -2, -3).
const cv::Matx33d gl2cvRotation(1, 0, 0, 0, -1, 0, 0, 0, -1);

namespace {

cv::Vec3d Normalise(const cv::Vec3d& v) {
    const double length = cv::norm(v);
    return length == 0 ? cv::Vec3d(0, 0, 0) : v / length;
}

cv::Matx33d FromColumns(const cv::Vec3d& x, const cv::Vec3d& y, const cv::Vec3d& z) {
    return cv::Matx33d(x[0], y[0], z[0], x[1], y[1], z[1], x[2], y[2], z[2]);
}

} // namespace

// Multiplying on the right turns the camera's own axes and leaves its position in the world alone.
RigidTransform gl2cvCameraTransform(const RigidTransform& pose) {
    return RigidTransform(pose.rotation * gl2cvRotation, pose.translation);
}

// Here the camera axes are the output side, so the turn goes on the left and applies to the
// translation too.
RigidTransform ViewTransformFromOpenCV(const RigidTransform& worldToCamera) {
    return RigidTransform(gl2cvRotation * worldToCamera.rotation, gl2cvRotation * worldToCamera.translation);
}

RigidTransform ViewTransformToOpenCV(const RigidTransform& view) {
    return ViewTransformFromOpenCV(view);
}

// The camera looks along -z, so z points from center to eye. up must not be parallel to that line,
// or the cross product gives zero columns.
cv::Matx33d RotateLookAt(const cv::Vec3d& eye, const cv::Vec3d& center, const cv::Vec3d& up) {
    const cv::Vec3d z = Normalise(eye - center);
    const cv::Vec3d x = Normalise(up.cross(z));
    const cv::Vec3d y = Normalise(z.cross(x));
    return FromColumns(x, y, z);
}

cv::Matx33d RotateLookAt(const cv::Vec3d& eye, const cv::Vec3d& center, double roll, double yaw) {
    const cv::Vec3d d = eye - center;
    const double squaredLength = d.dot(d);
    if (squaredLength < 1e-7 * 1e-7) {
        return cv::Matx33d::eye();
    }
    const cv::Vec3d z = d / std::sqrt(squaredLength);
    cv::Vec3d up(0, 1, 0);
    double theta = -roll;
    // Looking almost straight down or up, the y axis is parallel to z and cannot serve as up.
    // Another axis replaces it, and yaw, unused otherwise, then sets the heading.
    if (z[1] > 0.9999999) {
        up = cv::Vec3d(0, 0, -1);
        theta = -yaw - roll;
    } else if (z[1] < -0.9999999) {
        up = cv::Vec3d(0, 0, 1);
        theta = yaw - roll;
    }
    const cv::Vec3d x = Normalise(up.cross(z));
    const cv::Vec3d y = Normalise(z.cross(x));
    return FromColumns(x, y, z) * RotateAxisZ(theta);
}

cv::Matx33d RotateYawPitchRoll(double yaw, double pitch, double roll) {
    return RotateAxesYXZ(-yaw, pitch, -roll);
}

void GetYawPitchRoll(double& yaw, double& pitch, double& roll, const cv::Matx33d& rotation) {
    GetRotationAnglesYXZ(yaw, pitch, roll, rotation);
    yaw = -yaw;
    roll = -roll;
}

} // namespace Kor::GL
