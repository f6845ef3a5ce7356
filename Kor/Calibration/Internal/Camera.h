#pragma once

#include <map>

#include <opencv2/core/types.hpp>

#include "Kor/Calibration/Camera.h"

namespace Kor::Calibration::Internal {

// Indices into the intrinsics block of a focus entry.
enum IntrinsicIndex { focalIndex = 0, aspectIndex = 1, principalXIndex = 2, principalYIndex = 3, p1Index = 4, p2Index = 5 };

// The intrinsics of one focus value as the refinements optimise them. Holding the aspect ratio
// keeps the ratio of the two focal lengths while their scale may change.
struct FocusParameters {
    FocusParameters() = default;
    explicit FocusParameters(const Calibration::FocusParameters& parameters);
    // The calibration form: fx = f · aspect, fy = f.
    Calibration::FocusParameters ToCalibration() const;

    double intrinsics[6] = {};  // f (vertical focal length), aspect fx / fy, cx, cy, p1, p2
    int flags = 0;
    bool valid = false;         // estimated; an entry that is not valid takes no part in a refinement
};

// One camera as the refinements see it. The pose is world to camera: a world point W lies at
// R(rotation) · W + translation in camera coordinates. The pose and the radial distortion are one
// array of 12 doubles, because the solver addresses overlapping views of it (the 6 pose values,
// the 6 radial values, and all 12) by their first element.
struct Camera {
    double* rotation() { return parameters; }
    const double* rotation() const { return parameters; }
    double* translation() { return parameters + 3; }
    const double* translation() const { return parameters + 3; }
    double* radialDistortion() { return parameters + 6; }
    const double* radialDistortion() const { return parameters + 6; }

    double parameters[12] = {};  // rotation x, y, z; translation x, y, z; k1 to k6
    std::map<int, FocusParameters> focusParameters;
    cv::Size resolution{0, 0};
    int flags = 0;
    bool placed = false;  // the pose is known and the camera takes part in a refinement
};

// The pose of a calibration camera (camera to world) as the world-to-camera pose of the
// refinements; the same formula maps it back: r' = −r, t' = R(−r) · (−t).
void InvertPose(const cv::Vec3d& rotation, const cv::Vec3d& translation, cv::Vec3d& invertedRotation,
                cv::Vec3d& invertedTranslation);

// The working form of a calibration camera and back. Every focus entry becomes valid.
Camera ToInternalCamera(const Calibration::Camera& camera);
// Writes pose, radial distortion, resolution, flags and every focus entry (rebuilt) back.
void FromInternalCamera(const Camera& internal, Calibration::Camera& camera);

// Pinhole projection with OpenCV's rational distortion model (coefficient order k1, k2, p1, p2,
// k3, k4, k5, k6) of a point in camera coordinates. Each input may be a plain double or a dual
// number of the solver, so that held values carry no derivatives.
template <typename Intrinsic, typename Radial, typename Point>
void ProjectPoint(const Intrinsic* intrinsics, const Radial* radial, const Point* point, Point* pixel) {
    const Point s = Point(1.0) / point[2];
    const Point x = point[0] * s;
    const Point y = point[1] * s;
    const Point r2 = x * x + y * y;
    const Point r4 = r2 * r2;
    const Point r6 = r2 * r4;
    const Point factor = (1.0 + radial[0] * r2 + radial[1] * r4 + radial[2] * r6) /
                         (1.0 + radial[3] * r2 + radial[4] * r4 + radial[5] * r6);
    const Intrinsic& f = intrinsics[focalIndex];
    const Intrinsic& p1 = intrinsics[p1Index];
    const Intrinsic& p2 = intrinsics[p2Index];
    const Point xd = x * factor + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
    const Point yd = y * factor + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
    pixel[0] = (f * intrinsics[aspectIndex]) * xd + intrinsics[principalXIndex];
    pixel[1] = f * yd + intrinsics[principalYIndex];
}

} // namespace Kor::Calibration::Internal
