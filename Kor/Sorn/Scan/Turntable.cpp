/*
 * Conjugates a turn about z with the table's own frame, and expresses that frame in a capture's
 * coordinates to place a clipping cylinder.
 */
#include "Kor/Sorn/Scan/Turntable.h"

#include "Kor/Core/Rotation.h"
#include "Kor/StructuredLight/ClipPoints.h"

namespace Kor::Sorn {

RigidTransform Turntable::ObjectToWorld(double angle) const {
    const cv::Matx33d R = RotationMatrix(rotation);
    const cv::Matx33d M = R * RotateAxisZ(-angle) * R.t();
    // Keeps the centre fixed: M * translation plus this offset gives translation again.
    return RigidTransform(M, translation - M * translation);
}

cv::Matx44d Turntable::PointClippingTransform(double radius, double minHeight, double maxHeight,
                                              const RigidTransform& transform) const {
    const RigidTransform frame = transform.Invert().Apply(RigidTransform(rotation, translation));
    // Heights 20 and 120 put the middle 70 along the axis, with half height 50.
    const double middle = (minHeight + maxHeight) / 2;
    const cv::Vec3d axis(frame.rotation(0, 2), frame.rotation(1, 2), frame.rotation(2, 2));
    const cv::Vec3d centre = frame.translation + middle * axis;
    return StructuredLight::PointClippingTransform(radius, radius, (maxHeight - minHeight) / 2, frame.rotation,
                                                   centre);
}

} // namespace Kor::Sorn
