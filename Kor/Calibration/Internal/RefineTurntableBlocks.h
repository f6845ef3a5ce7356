#pragma once

// The residual blocks of the turntable bundle adjustment. A card corner of capture i lies in the
// world at T · Rz(φ_i) · O · P: O the card on the turntable (rotation and the x, y of its
// translation: the card origin lies in the turntable plane), φ_i the capture's angle and T the
// turntable pose. Every kind takes the card block (5), the angle block (1) and the turntable
// block (6) first; the kinds differ in which camera values are further parameters and which are
// constants, so that the dual numbers carry only the derivatives that vary.

#include <type_traits>

#include <ceres/autodiff_cost_function.h>
#include <ceres/rotation.h>

#include "Kor/Calibration/Internal/Camera.h"
#include "Kor/Calibration/Internal/RefineCamerasBlocks.h"

namespace Kor::Calibration::Internal {

// Applies a six-value pose (rotation vector, translation) to a point. The pose may hold plain
// values where the point holds dual numbers.
template <typename PoseType, typename PointType>
void RigidTransform(const PoseType* pose, const PointType* point, PointType* result) {
    if constexpr (std::is_same_v<PoseType, PointType>) {
        ceres::AngleAxisRotatePoint(pose, point, result);
        for (int i = 0; i < 3; ++i) {
            result[i] += pose[3 + i];
        }
    } else {
        PointType lifted[6];
        for (int i = 0; i < 6; ++i) {
            lifted[i] = PointType(pose[i]);
        }
        RigidTransform(lifted, point, result);
    }
}

namespace Turntable {

// The right-handed rotation of a point by the angle (radians) about z.
template <typename T>
void RotateAxisZ(const T* angle, const T* point, T* result) {
    using std::cos;
    using std::sin;
    const T c = cos(angle[0]);
    const T s = sin(angle[0]);
    result[0] = point[0] * c - point[1] * s;
    result[1] = point[0] * s + point[1] * c;
    result[2] = point[2];
}

// Card point to world through the turntable model; then into the camera and onto its image.
template <typename T, typename Pose, typename Intrinsic, typename Radial>
bool Reproject(const double* imagePoint, const double* cardPoint, const T* card, const T* angle, const T* turntable,
               const Pose* cameraPose, const Intrinsic* intrinsics, const Radial* radial, T* residuals) {
    T corner[3];
    Residuals::Lift(cardPoint, 3, corner);
    T onTurntable[3];
    ceres::AngleAxisRotatePoint(card, corner, onTurntable);
    onTurntable[0] += card[3];
    onTurntable[1] += card[4];
    T turned[3];
    RotateAxisZ(angle, onTurntable, turned);
    T world[3];
    RigidTransform(turntable, turned, world);
    T point[3];
    RigidTransform(cameraPose, world, point);
    T pixel[2];
    ProjectPoint(intrinsics, radial, point, pixel);
    residuals[0] = pixel[0] - imagePoint[0];
    residuals[1] = pixel[1] - imagePoint[1];
    return true;
}

struct FixedCameraResidual {
    template <typename T>
    bool operator()(const T* card, const T* angle, const T* turntable, T* residuals) const {
        return Reproject(imagePoint, cardPoint, card, angle, turntable, camera, intrinsics, camera + 6, residuals);
    }
    const double* imagePoint;
    const double* cardPoint;
    const double* camera;
    const double* intrinsics;
};

struct FixedCameraBlock : CostBlock<FixedCameraResidual, 5, 1, 6> {
    using Residual = FixedCameraResidual;
    FixedCameraBlock(const double* imagePoint, const double* cardPoint, const double* camera, const double* intrinsics)
        : CostBlock(Residual{imagePoint, cardPoint, camera, intrinsics}) {}
};

struct FixedCameraIntrinsicsResidual {
    template <typename T>
    bool operator()(const T* card, const T* angle, const T* turntable, const T* pose, T* residuals) const {
        return Reproject(imagePoint, cardPoint, card, angle, turntable, pose, intrinsics, radial, residuals);
    }
    const double* imagePoint;
    const double* cardPoint;
    const double* intrinsics;
    const double* radial;
};

struct FixedCameraIntrinsicsBlock : CostBlock<FixedCameraIntrinsicsResidual, 5, 1, 6, 6> {
    using Residual = FixedCameraIntrinsicsResidual;
    FixedCameraIntrinsicsBlock(const double* imagePoint, const double* cardPoint, const double* intrinsics,
                               const double* radial)
        : CostBlock(Residual{imagePoint, cardPoint, intrinsics, radial}) {}
};

struct FixedCameraExtrinsicsAndRadialDistortionResidual {
    template <typename T>
    bool operator()(const T* card, const T* angle, const T* turntable, const T* intrinsics, T* residuals) const {
        return Reproject(imagePoint, cardPoint, card, angle, turntable, camera, intrinsics, camera + 6, residuals);
    }
    const double* imagePoint;
    const double* cardPoint;
    const double* camera;
};

struct FixedCameraExtrinsicsAndRadialDistortionBlock
    : CostBlock<FixedCameraExtrinsicsAndRadialDistortionResidual, 5, 1, 6, 6> {
    using Residual = FixedCameraExtrinsicsAndRadialDistortionResidual;
    FixedCameraExtrinsicsAndRadialDistortionBlock(const double* imagePoint, const double* cardPoint,
                                                  const double* camera)
        : CostBlock(Residual{imagePoint, cardPoint, camera}) {}
};

struct FixedCameraExtrinsicsResidual {
    template <typename T>
    bool operator()(const T* card, const T* angle, const T* turntable, const T* radial, const T* intrinsics,
                    T* residuals) const {
        return Reproject(imagePoint, cardPoint, card, angle, turntable, camera, intrinsics, radial, residuals);
    }
    const double* imagePoint;
    const double* cardPoint;
    const double* camera;
};

struct FixedCameraExtrinsicsBlock : CostBlock<FixedCameraExtrinsicsResidual, 5, 1, 6, 6, 6> {
    using Residual = FixedCameraExtrinsicsResidual;
    FixedCameraExtrinsicsBlock(const double* imagePoint, const double* cardPoint, const double* camera)
        : CostBlock(Residual{imagePoint, cardPoint, camera}) {}
};

struct GeneralResidual {
    template <typename T>
    bool operator()(const T* card, const T* angle, const T* turntable, const T* camera, const T* intrinsics,
                    T* residuals) const {
        return Reproject(imagePoint, cardPoint, card, angle, turntable, camera, intrinsics, camera + 6, residuals);
    }
    const double* imagePoint;
    const double* cardPoint;
};

struct GeneralBlock : CostBlock<GeneralResidual, 5, 1, 6, 12, 6> {
    using Residual = GeneralResidual;
    GeneralBlock(const double* imagePoint, const double* cardPoint) : CostBlock(Residual{imagePoint, cardPoint}) {}
};

} // namespace Turntable
} // namespace Kor::Calibration::Internal
