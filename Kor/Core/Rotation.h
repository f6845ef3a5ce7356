#pragma once

#include <opencv2/core/matx.hpp>

namespace Kor {

// Angles in degrees; rotations active and right-handed; points are column vectors.
cv::Matx33d RotateAxisX(double degrees);
cv::Matx33d RotateAxisY(double degrees);
cv::Matx33d RotateAxisZ(double degrees);
// RotateAxisY(y) * RotateAxisX(x) * RotateAxisZ(z).
cv::Matx33d RotateAxesYXZ(double y, double x, double z);
// The angles that RotateAxesYXZ turns into R; at x = ±90 degrees z is set to 0.
void GetRotationAnglesYXZ(double& y, double& x, double& z, const cv::Matx33d& R);

// Rodrigues conversions (rotation vector: unit axis times the angle in radians).
cv::Matx33d RotationMatrix(const cv::Vec3d& rotationVector);
cv::Vec3d RotationVector(const cv::Matx33d& R);

// True when R is orthonormal with determinant 1 within the tolerance.
bool IsRotationMatrix(const cv::Matx33d& R, double tolerance);

} // namespace Kor
