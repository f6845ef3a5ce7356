/*
 * Finds the turn axis from two poses of one card, then expresses a card pose relative to it. The
 * motion between the poses gives angle and axis direction; turning the axis onto z leaves two
 * equations for where it lies. ObjectToTurntableTransform takes the frame that RecoverTurntable
 * writes.
 */
#include "Kor/Calibration/Internal/RecoverTurntable.h"

#include <cmath>

#include "Kor/Core/Rotation.h"

namespace Kor::Calibration::Internal {
namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double smallestTurn = 0.03490658503988659;  // 2 degrees

// The rotation that takes the unit vector a onto the z axis.
cv::Matx33d AxisToZ(const cv::Vec3d& a) {
    const double onePlusZ = 1 + a[2];
    // An axis along −z would make k infinite, so a half turn about x is used, which also takes −z
    // to z.
    if (onePlusZ * onePlusZ < 1e-12) {
        return cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1);
    }
    const double k = 1 / onePlusZ;
    return cv::Matx33d(1 - a[0] * a[0] * k, -a[0] * a[1] * k, -a[0],  //
                       -a[0] * a[1] * k, 1 - a[1] * a[1] * k, -a[1],  //
                       a[0], a[1], a[2]);
}

} // namespace

bool RecoverTurntable(double& angle, Kor::RigidTransform& turntable, const Kor::RigidTransform& from,
                      const Kor::RigidTransform& to, bool reverse) {
    const Kor::RigidTransform motion = to.Apply(from.Invert());
    const cv::Vec3d r = Kor::RotationVector(motion.rotation);
    double theta = cv::norm(r);
    // The negated form also rejects a NaN angle. Past it, neither r / theta nor 0.5 / (1 - C)
    // divides by zero.
    if (!(theta >= smallestTurn && pi - theta >= smallestTurn)) {
        return false;
    }
    if (reverse) {
        theta = -theta;
    }
    const cv::Vec3d axis = r / theta;
    const cv::Matx33d M = AxisToZ(axis);

    // The axis point solves (I − Rz(θ))·c = p_B − Rz(θ)·p_A in the axis frame.
    const cv::Vec3d pA = M * from.translation;
    const cv::Vec3d pB = M * to.translation;
    const double C = std::cos(theta);
    const double S = std::sin(theta);
    const double u = pB[0] - (C * pA[0] - S * pA[1]);
    const double v = pB[1] - (S * pA[0] + C * pA[1]);
    // I − Rz(θ) has the determinant 2(1 − C). For θ = 90°, p_A = (2, 0) and p_B = (1, 1), u = 1, v
    // = −1 and half = 0.5, so the axis point is (1, 0).
    const double half = 0.5 / (1 - C);
    const double cx = (u * (1 - C) - S * v) * half;
    const double cy = (S * u + (1 - C) * v) * half;

    angle = theta;
    turntable = Kor::RigidTransform(M.t(), M.t() * cv::Vec3d(cx, cy, pA[2]));
    return true;
}

Kor::RigidTransform ObjectToTurntableTransform(const Kor::RigidTransform& turntable,
                                               const Kor::RigidTransform& cardPose) {
    const Kor::RigidTransform onTurntable = turntable.Invert().Apply(cardPose);
    return Kor::RigidTransform(onTurntable.rotation,
                               cv::Vec3d(onTurntable.translation[0], onTurntable.translation[1], 0));
}

} // namespace Kor::Calibration::Internal
