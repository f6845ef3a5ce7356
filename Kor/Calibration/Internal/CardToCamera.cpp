/*
 * Computes where a calibration card lies relative to each camera, for free-standing objects and
 * for turntable captures, and projects card points to pixels. Both list builders invert each
 * camera pose once and apply it to the card-to-world transforms. ProjectObservation then expects
 * the entry that belongs to its camera and to the observation's object or capture.
 */
#include "Kor/Calibration/Internal/CardToCamera.h"

#include "Kor/Calibration/Internal/Camera.h"
#include "Kor/Core/Rotation.h"

namespace Kor::Calibration::Internal {
namespace {

Kor::RigidTransform CameraToWorld(const Calibration::Camera& camera) {
    return Kor::RigidTransform(camera.rotation, camera.translation);
}

} // namespace

std::vector<Kor::RigidTransform> ObjectToCameraTransforms(const std::vector<Calibration::Camera>& cameras,
                                                          const std::vector<Object>& objects) {
    std::vector<Kor::RigidTransform> transforms(cameras.size() * objects.size());
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        const Kor::RigidTransform worldToCamera = CameraToWorld(cameras[c]).Invert();
        for (std::size_t o = 0; o < objects.size(); ++o) {
            if (objects[o].found) {
                // Entries of one camera lie together: with 3 objects, camera 1 and object 2 use
                // entry 1 · 3 + 2 = 5. Objects not found keep their slot, so this index holds for
                // the others.
                transforms[c * objects.size() + o] =
                    worldToCamera.Apply(Kor::RigidTransform(objects[o].rotation, objects[o].translation));
            }
        }
    }
    return transforms;
}

// The card is first placed on the table, then turned, then moved into the world. Multiplying the
// turn on the right of the table's rotation makes it a turn about the table's own z axis, not the
// world's. The axis runs through the table's origin, so the translation stays as it is.
Kor::RigidTransform TurntableCardToWorld(const Kor::Pose& turntablePose, const Kor::Pose& objectPose, double degrees) {
    const Kor::RigidTransform turntable(turntablePose.rotation, turntablePose.translation);
    const Kor::RigidTransform turned(turntable.rotation * Kor::RotateAxisZ(degrees), turntable.translation);
    return turned.Apply(Kor::RigidTransform(objectPose.rotation, objectPose.translation));
}

std::vector<Kor::RigidTransform> TurntableToCameraTransforms(const Kor::Pose& turntablePose,
                                                             const Kor::Pose& objectPose,
                                                             const std::vector<TurntableAngle>& angles,
                                                             const std::vector<Calibration::Camera>& cameras) {
    // The card's place in the world doesn't depend on the camera, so it is worked out once per
    // capture and shared by all cameras below.
    std::vector<Kor::RigidTransform> cardToWorld(angles.size());
    for (std::size_t k = 0; k < angles.size(); ++k) {
        if (angles[k].found) {
            cardToWorld[k] = TurntableCardToWorld(turntablePose, objectPose, angles[k].angle);
        }
    }
    std::vector<Kor::RigidTransform> transforms(cameras.size() * angles.size());
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        const Kor::RigidTransform worldToCamera = CameraToWorld(cameras[c]).Invert();
        for (std::size_t k = 0; k < angles.size(); ++k) {
            // For a capture without an angle, cardToWorld is still the identity, so this entry
            // equals the camera's world-to-camera transform.
            transforms[c * angles.size() + k] = worldToCamera.Apply(cardToWorld[k]);
        }
    }
    return transforms;
}

cv::Vec2d ProjectObservation(const Calibration::Camera& camera, const Observation& observation,
                             const Kor::RigidTransform& cardToCamera) {
    const Calibration::FocusParameters& entry = camera.focusParameters.at(observation.focus);
    const cv::Vec3d point = cardToCamera.rotation * observation.objectPoint + cardToCamera.translation;
    const double fx = entry.focalLength[0];
    const double fy = entry.focalLength[1];
    // Follows the order of IntrinsicIndex, with fy first and fx as a ratio, which ProjectPoint
    // multiplies out again. Undistorted, with fx = 800 and cx = 640, the camera point (1, 0, 2)
    // lands at x = 640 + 800 · 0.5 = 1040. The depth must not be zero, as ProjectPoint divides by
    // it.
    const double intrinsics[6] = {fy, fx / fy, entry.principalPoint[0], entry.principalPoint[1],
                                  entry.tangentialDistortion[0], entry.tangentialDistortion[1]};
    cv::Vec2d pixel;
    ProjectPoint(intrinsics, camera.radialDistortion.val, point.val, pixel.val);
    return pixel;
}

} // namespace Kor::Calibration::Internal
