/*
 * Converts cameras between the calibration form and the form the refinements work on. Both
 * directions run the pose through InvertPose, because one form maps camera to world and the other
 * world to camera. Radial distortion, resolution and flags are copied, while each focus entry is
 * rebuilt with one focal length and an aspect ratio.
 */
#include "Kor/Calibration/Internal/Camera.h"

#include "Kor/Core/Rotation.h"

namespace Kor::Calibration::Internal {

// The values must stand in the order of IntrinsicIndex. Focal lengths of 1200 and 1000 become f =
// 1000 and aspect 1.2, so the vertical focal length must not be zero.
FocusParameters::FocusParameters(const Calibration::FocusParameters& parameters)
    : intrinsics{parameters.focalLength[1],
                 parameters.focalLength[0] / parameters.focalLength[1],
                 parameters.principalPoint[0],
                 parameters.principalPoint[1],
                 parameters.tangentialDistortion[0],
                 parameters.tangentialDistortion[1]},
      flags(parameters.flags), valid(true) {}

Calibration::FocusParameters FocusParameters::ToCalibration() const {
    Calibration::FocusParameters result;
    result.focalLength = cv::Vec2d(intrinsics[focalIndex] * intrinsics[aspectIndex], intrinsics[focalIndex]);
    result.principalPoint = cv::Vec2d(intrinsics[principalXIndex], intrinsics[principalYIndex]);
    result.tangentialDistortion = cv::Vec2d(intrinsics[p1Index], intrinsics[p2Index]);
    result.flags = flags;
    return result;
}

// Solves p = R · W + t for W. The outputs must not be the same objects as the inputs, because
// invertedRotation is written before rotation is read again.
void InvertPose(const cv::Vec3d& rotation, const cv::Vec3d& translation, cv::Vec3d& invertedRotation,
                cv::Vec3d& invertedTranslation) {
    invertedRotation = -rotation;
    invertedTranslation = RotationMatrix(-rotation) * (-translation);
}

// Leaves placed at false, so a camera meant to take part in a refinement still has to be marked.
Camera ToInternalCamera(const Calibration::Camera& camera) {
    Camera internal;
    cv::Vec3d rotation, translation;
    InvertPose(camera.rotation, camera.translation, rotation, translation);
    for (int i = 0; i < 3; ++i) {
        internal.rotation()[i] = rotation[i];
        internal.translation()[i] = translation[i];
    }
    for (int i = 0; i < 6; ++i) {
        internal.radialDistortion()[i] = camera.radialDistortion[i];
    }
    for (const auto& [focus, parameters] : camera.focusParameters) {
        internal.focusParameters.emplace(focus, FocusParameters(parameters));
    }
    internal.resolution = camera.resolution;
    internal.flags = camera.flags;
    return internal;
}

void FromInternalCamera(const Camera& internal, Calibration::Camera& camera) {
    const cv::Vec3d rotation(internal.rotation()[0], internal.rotation()[1], internal.rotation()[2]);
    const cv::Vec3d translation(internal.translation()[0], internal.translation()[1], internal.translation()[2]);
    InvertPose(rotation, translation, camera.rotation, camera.translation);
    for (int i = 0; i < 6; ++i) {
        camera.radialDistortion[i] = internal.radialDistortion()[i];
    }
    camera.resolution = internal.resolution;
    camera.flags = internal.flags;
    // Emplace does not replace an existing key, so without clearing, old focus entries would
    // survive in place of the refined ones.
    camera.focusParameters.clear();
    for (const auto& [focus, parameters] : internal.focusParameters) {
        camera.focusParameters.emplace(focus, parameters.ToCalibration());
    }
}

} // namespace Kor::Calibration::Internal
