/*
 * Converts between rotation matrices, YXZ angles in degrees and rotation vectors, and tests
 * whether a matrix is a rotation. The angle extraction relies on the exact product order and signs
 * of the axis functions, so a change to one of them must be carried into the other.
 */
#include "Kor/Core/Rotation.h"

#include <cmath>

#include <opencv2/calib3d.hpp>

namespace Kor {
namespace {
constexpr double degreesToRadians = 0.017453292519943295;
constexpr double radiansToDegrees = 57.29577951308232;
} // namespace

cv::Matx33d RotateAxisX(double degrees) {
    const double a = degrees * degreesToRadians;
    const double c = std::cos(a), s = std::sin(a);
    return {1, 0, 0, 0, c, -s, 0, s, c};
}

cv::Matx33d RotateAxisY(double degrees) {
    const double a = degrees * degreesToRadians;
    const double c = std::cos(a), s = std::sin(a);
    return {c, 0, s, 0, 1, 0, -s, 0, c};
}

cv::Matx33d RotateAxisZ(double degrees) {
    const double a = degrees * degreesToRadians;
    const double c = std::cos(a), s = std::sin(a);
    return {c, -s, 0, s, c, 0, 0, 0, 1};
}

cv::Matx33d RotateAxesYXZ(double y, double x, double z) {
    return RotateAxisY(y) * RotateAxisX(x) * RotateAxisZ(z);
}

void GetRotationAnglesYXZ(double& y, double& x, double& z, const cv::Matx33d& R) {
    double angleY, angleX, angleZ;
    // In the product Y * X * Z the entry R(1, 2) is -sin(x), so a value near 1 means x = -90.
    // There y and z turn about the same axis and only y + z can be recovered: y = 30, z = 20 comes
    // back as y = 50, z = 0.
    if (std::abs(R(1, 2) - 1.0) < 1e-7) {
        angleX = -90.0;
        angleZ = 0.0;
        angleY = -std::atan2(R(0, 1), R(0, 0)) * radiansToDegrees;
    } else if (std::abs(R(1, 2) + 1.0) < 1e-7) {
        angleX = 90.0;
        angleZ = 0.0;
        // At x = 90 only the difference y - z is left, so y = 30, z = 20 gives 10.
        angleY = std::atan2(R(0, 1), R(0, 0)) * radiansToDegrees;
    } else {
        // Since a is -x within ±90 degrees, cos(a) is positive here and dividing by it keeps the
        // quadrants atan2 sees. The branches above keep it away from zero.
        const double a = std::asin(R(1, 2));
        const double c = 1.0 / std::cos(a);
        angleY = std::atan2(R(0, 2) * c, R(2, 2) * c) * radiansToDegrees;
        angleZ = std::atan2(R(1, 0) * c, R(1, 1) * c) * radiansToDegrees;
        angleX = -a * radiansToDegrees;
    }
    y = angleY;
    x = angleX;
    z = angleZ;
}

cv::Matx33d RotationMatrix(const cv::Vec3d& rotationVector) {
    cv::Matx33d R = cv::Matx33d::zeros();
    cv::Rodrigues(rotationVector, R);
    return R;
}

cv::Vec3d RotationVector(const cv::Matx33d& R) {
    cv::Vec3d vector(0, 0, 0);
    cv::Rodrigues(R, vector);
    return vector;
}

bool IsRotationMatrix(const cv::Matx33d& R, double tolerance) {
    const double c00 = R(1, 1) * R(2, 2) - R(1, 2) * R(2, 1);
    const double c01 = R(1, 2) * R(2, 0) - R(1, 0) * R(2, 2);
    const double c02 = R(1, 0) * R(2, 1) - R(1, 1) * R(2, 0);
    const double d = R(0, 0) * c00 + R(0, 1) * c01 + R(0, 2) * c02;

    cv::Matx33d inverse = cv::Matx33d::zeros();
    // A singular matrix keeps the zero inverse; its determinant is 1 away from the wanted value,
    // so any tolerance up to 1 rejects it.
    if (d != 0.0) {
        // Adjugate (transposed cofactors) divided by the determinant.
        const cv::Matx33d adjugate(
            c00, R(0, 2) * R(2, 1) - R(0, 1) * R(2, 2), R(0, 1) * R(1, 2) - R(0, 2) * R(1, 1),
            c01, R(0, 0) * R(2, 2) - R(0, 2) * R(2, 0), R(0, 2) * R(1, 0) - R(0, 0) * R(1, 2),
            c02, R(0, 1) * R(2, 0) - R(0, 0) * R(2, 1), R(0, 0) * R(1, 1) - R(0, 1) * R(1, 0));
        inverse = adjugate * (1.0 / d);
    }
    double error = 0.0;
    const cv::Matx33d difference = R.t() - inverse;
    for (int i = 0; i < 9; ++i) {
        error += difference.val[i] * difference.val[i];
    }
    // The squared sum is compared with the squared tolerance, which saves a root. The determinant
    // test is needed for reflections: diag(1, 1, -1) equals its own inverse and transpose, but its
    // determinant is -1. Both comparisons are strict and fail on NaN, so a tolerance of 0 rejects
    // even the identity.
    return tolerance * tolerance > error && tolerance > std::abs(d - 1.0);
}

} // namespace Kor
