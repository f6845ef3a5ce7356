#pragma once

#include <opencv2/core/matx.hpp>

#include "Kor/Core/RigidTransform.h"

namespace Kor::Sorn {

// Where the turntable stands in the scanner's world: its frame maps turntable points p to
// RotationMatrix(rotation) * p + translation, with the axis of the table along the frame's z
// axis and the table centre at the frame's origin. Lengths in millimetres, angles in degrees.
struct Turntable {
    // Rodrigues rotation vector of the turntable frame.
    cv::Vec3d rotation{0, 0, 0};
    // The turntable centre.
    cv::Vec3d translation{0, 0, 0};

    // Turns a capture taken with the table at the given angle back to where the object stood at
    // angle 0: a rotation by -angle about the turntable axis through its centre.
    RigidTransform ObjectToWorld(double angle) const;

    // The matrix that maps the cylinder of the given radius about the turntable axis, between the
    // two heights above the centre, onto the unit cylinder of a clipping step. The volume is
    // expressed in the frame that the transform maps into the world. A degenerate cylinder (radius
    // 0 or equal heights) gives the all-zero matrix, which clips as an empty volume.
    cv::Matx44d PointClippingTransform(double radius, double minHeight, double maxHeight,
                                       const RigidTransform& transform) const;
};

} // namespace Kor::Sorn
