#pragma once

// The residual blocks of the camera bundle adjustment. Each kind passes the solver only the
// values that vary in its residuals, so the dual numbers carry as few derivatives as possible.

#include <utility>

#include <ceres/autodiff_cost_function.h>
#include <ceres/rotation.h>

#include "Kor/Calibration/Internal/Camera.h"

namespace Kor::Calibration::Internal {

// True when every intrinsic of a focus entry, or every radial coefficient of a camera, is held.
inline bool AllIntrinsicsFixed(int focusFlags) {
    return (focusFlags & 0xF) == 0xF;
}
inline bool AllRadialFixed(int cameraFlags) {
    return (cameraFlags & 0x3F0) == 0x3F0;
}

enum class BlockKind {
    FixedCamera,                               // only the object varies
    FixedCameraExtrinsicsAndRadialDistortion,  // intrinsics and object vary
    FixedCameraExtrinsics,                     // radial distortion, intrinsics and object vary
    FixedCameraIntrinsics,                     // camera pose and object vary
    General,                                   // camera pose with radial distortion, intrinsics and object vary
};

inline BlockKind ClassifyBlock(bool poseFixed, bool intrinsicsFixed, bool radialFixed) {
    if (poseFixed) {
        if (!radialFixed) {
            return BlockKind::FixedCameraExtrinsics;
        }
        return intrinsicsFixed ? BlockKind::FixedCamera : BlockKind::FixedCameraExtrinsicsAndRadialDistortion;
    }
    return intrinsicsFixed && radialFixed ? BlockKind::FixedCameraIntrinsics : BlockKind::General;
}

namespace Residuals {

template <typename T>
void Lift(const double* values, int count, T* result) {
    for (int i = 0; i < count; ++i) {
        result[i] = T(values[i]);
    }
}

// Card point to world by the object pose, world to camera by the camera pose, then the
// projection; the residual is the pixel difference to the observed point.
template <typename T, typename Intrinsic, typename Radial>
bool Reproject(const double* imagePoint, const double* cardPoint, const T* object, const T* cameraPose,
               const Intrinsic* intrinsics, const Radial* radial, T* residuals) {
    T card[3];
    Lift(cardPoint, 3, card);
    T world[3];
    ceres::AngleAxisRotatePoint(object, card, world);
    for (int i = 0; i < 3; ++i) {
        world[i] += object[3 + i];
    }
    T point[3];
    ceres::AngleAxisRotatePoint(cameraPose, world, point);
    for (int i = 0; i < 3; ++i) {
        point[i] += cameraPose[3 + i];
    }
    T pixel[2];
    ProjectPoint(intrinsics, radial, point, pixel);
    residuals[0] = pixel[0] - imagePoint[0];
    residuals[1] = pixel[1] - imagePoint[1];
    return true;
}

// The same for a camera whose pose is held: its six pose values are constants of the residual.
template <typename T, typename Intrinsic, typename Radial>
bool ReprojectWithHeldPose(const double* imagePoint, const double* cardPoint, const T* object, const double* camera,
                           const Intrinsic* intrinsics, const Radial* radial, T* residuals) {
    T pose[6];
    Lift(camera, 6, pose);
    return Reproject(imagePoint, cardPoint, object, pose, intrinsics, radial, residuals);
}

} // namespace Residuals

// A functor and the cost function that differentiates it. The cost function keeps the functor's
// address, so a block must never move once built.
template <typename ResidualType, int... ParameterSizes>
struct CostBlock {
    explicit CostBlock(const ResidualType& functor)
        : residual(functor), costFunction(&residual, ceres::DO_NOT_TAKE_OWNERSHIP) {}
    CostBlock(const CostBlock&) = delete;
    CostBlock& operator=(const CostBlock&) = delete;

    ResidualType residual;
    ceres::AutoDiffCostFunction<ResidualType, 2, ParameterSizes...> costFunction;
};

struct FixedCameraResidual {
    template <typename T>
    bool operator()(const T* object, T* residuals) const {
        return Residuals::ReprojectWithHeldPose(imagePoint, cardPoint, object, camera, intrinsics, camera + 6, residuals);
    }
    const double* imagePoint;
    const double* cardPoint;
    const double* camera;
    const double* intrinsics;
};

struct FixedCameraBlock : CostBlock<FixedCameraResidual, 6> {
    using Residual = FixedCameraResidual;
    FixedCameraBlock(const double* imagePoint, const double* cardPoint, double* camera, double* intrinsics)
        : CostBlock(Residual{imagePoint, cardPoint, camera, intrinsics}) {}
};

struct FixedCameraExtrinsicsAndRadialDistortionResidual {
    template <typename T>
    bool operator()(const T* intrinsics, const T* object, T* residuals) const {
        return Residuals::ReprojectWithHeldPose(imagePoint, cardPoint, object, camera, intrinsics, camera + 6, residuals);
    }
    const double* imagePoint;
    const double* cardPoint;
    const double* camera;
};

struct FixedCameraExtrinsicsAndRadialDistortionBlock
    : CostBlock<FixedCameraExtrinsicsAndRadialDistortionResidual, 6, 6> {
    using Residual = FixedCameraExtrinsicsAndRadialDistortionResidual;
    FixedCameraExtrinsicsAndRadialDistortionBlock(const double* imagePoint, const double* cardPoint, double* camera)
        : CostBlock(Residual{imagePoint, cardPoint, camera}) {}
};

struct FixedCameraExtrinsicsResidual {
    template <typename T>
    bool operator()(const T* radial, const T* intrinsics, const T* object, T* residuals) const {
        return Residuals::ReprojectWithHeldPose(imagePoint, cardPoint, object, camera, intrinsics, radial, residuals);
    }
    const double* imagePoint;
    const double* cardPoint;
    const double* camera;
};

struct FixedCameraExtrinsicsBlock : CostBlock<FixedCameraExtrinsicsResidual, 6, 6, 6> {
    using Residual = FixedCameraExtrinsicsResidual;
    FixedCameraExtrinsicsBlock(const double* imagePoint, const double* cardPoint, double* camera)
        : CostBlock(Residual{imagePoint, cardPoint, camera}) {}
};

struct FixedCameraIntrinsicsResidual {
    template <typename T>
    bool operator()(const T* pose, const T* object, T* residuals) const {
        return Residuals::Reproject(imagePoint, cardPoint, object, pose, intrinsics, radial, residuals);
    }
    const double* imagePoint;
    const double* cardPoint;
    const double* intrinsics;
    const double* radial;
};

struct FixedCameraIntrinsicsBlock : CostBlock<FixedCameraIntrinsicsResidual, 6, 6> {
    using Residual = FixedCameraIntrinsicsResidual;
    FixedCameraIntrinsicsBlock(const double* imagePoint, const double* cardPoint, const double* intrinsics,
                               const double* radial)
        : CostBlock(Residual{imagePoint, cardPoint, intrinsics, radial}) {}
};

struct GeneralResidual {
    template <typename T>
    bool operator()(const T* camera, const T* intrinsics, const T* object, T* residuals) const {
        return Residuals::Reproject(imagePoint, cardPoint, object, camera, intrinsics, camera + 6, residuals);
    }
    const double* imagePoint;
    const double* cardPoint;
};

struct GeneralBlock : CostBlock<GeneralResidual, 12, 6, 6> {
    using Residual = GeneralResidual;
    GeneralBlock(const double* imagePoint, const double* cardPoint) : CostBlock(Residual{imagePoint, cardPoint}) {}
};

} // namespace Kor::Calibration::Internal
