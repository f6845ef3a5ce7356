/*
 * Refines cameras and card poses together by building one least-squares problem and solving it in
 * place. SelectObservations picks the observations and the block kind of each, and every residual
 * then points straight into the caller's cameras, objects and observations, so none of those lists
 * may be resized during the solve. Residuals are added first, holds are set next, and the solver
 * runs last.
 */
#include "Kor/Calibration/Internal/RefineCameras.h"

#include <chrono>

#include <ceres/loss_function.h>
#include <ceres/problem.h>
#include <ceres/solver.h>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "Kor/Calibration/Internal/RefineCamerasBlocks.h"
#include "Kor/Calibration/Internal/Refinement.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"

namespace Kor::Calibration::Internal {

void RefineCameras(std::vector<Camera>& cameras, std::vector<Object>& objects,
                   const std::vector<Observation>& observations) {
    const std::string name = "Refine cameras";
    LOG(INFO) << name << " started.";
    const auto start = std::chrono::steady_clock::now();

    ceres::Problem problem(ProblemOptions());

    const std::vector<UsableObservation> usable = SelectObservations(
        cameras, observations, [&objects](std::size_t index) { return objects.at(index).found; });
    // Each list gets the exact number of its blocks up front, since a cost function keeps the
    // address of its functor. Lists and loss stay owned by this function, as ProblemOptions tells
    // the problem not to delete them, and must outlive the solve.
    BlockList<FixedCameraBlock> fixedCamera(Count(usable, BlockKind::FixedCamera));
    BlockList<FixedCameraExtrinsicsAndRadialDistortionBlock> fixedPoseAndRadial(
        Count(usable, BlockKind::FixedCameraExtrinsicsAndRadialDistortion));
    BlockList<FixedCameraExtrinsicsBlock> fixedPose(Count(usable, BlockKind::FixedCameraExtrinsics));
    BlockList<FixedCameraIntrinsicsBlock> fixedIntrinsics(Count(usable, BlockKind::FixedCameraIntrinsics));
    BlockList<GeneralBlock> general(Count(usable, BlockKind::General));
    // Squared errors count in full up to 1 pixel and grow linearly beyond, so that outliers pull
    // less: an error of 10 pixels costs 2 · 10 − 1 = 19 instead of 100.
    ceres::HuberLoss loss(1.0);

    for (const UsableObservation& entry : usable) {
        const double* imagePoint = entry.observation->imagePoint.val;
        const double* cardPoint = entry.observation->objectPoint.val;
        // The block has six values and starts at the rotation; the residuals read the translation
        // at offsets 3 to 5, so it must directly follow the rotation in memory.
        double* object = objects[entry.capture].rotation.val;
        double* intrinsics = entry.focus->intrinsics;
        Camera& camera = *entry.camera;
        // The parameter blocks must follow the argument order of each functor. Several have six
        // values, so swapping two of them would pass the size check and silently give wrong
        // results.
        switch (entry.kind) {
        case BlockKind::FixedCamera:
            problem.AddResidualBlock(&fixedCamera.Add(imagePoint, cardPoint, camera.parameters, intrinsics).costFunction,
                                     &loss, object);
            break;
        case BlockKind::FixedCameraExtrinsicsAndRadialDistortion:
            problem.AddResidualBlock(&fixedPoseAndRadial.Add(imagePoint, cardPoint, camera.parameters).costFunction,
                                     &loss, intrinsics, object);
            break;
        case BlockKind::FixedCameraExtrinsics:
            problem.AddResidualBlock(&fixedPose.Add(imagePoint, cardPoint, camera.parameters).costFunction, &loss,
                                     camera.radialDistortion(), intrinsics, object);
            break;
        case BlockKind::FixedCameraIntrinsics:
            problem.AddResidualBlock(
                &fixedIntrinsics.Add(imagePoint, cardPoint, intrinsics, camera.radialDistortion()).costFunction, &loss,
                camera.parameters, object);
            break;
        case BlockKind::General:
            problem.AddResidualBlock(&general.Add(imagePoint, cardPoint).costFunction, &loss, camera.parameters,
                                     intrinsics, object);
            break;
        }
    }
    // Must follow the loop, because Hold skips any block the problem does not know yet. A held
    // first radial coefficient is index 0 of the radial block when the pose is fixed, but index 6
    // of the 12-value camera block otherwise.
    HoldCameraValues(problem, cameras);

    ceres::Solver::Summary summary;
    ceres::Solve(SolverOptions(), &problem, &summary);
    // Converged also accepts a solve that hit the iteration limit with its cost settled. The
    // solver works on the caller's values, so they may already have changed when this throws.
    if (!Converged(summary)) {
        LOG(INFO) << "Camera calibration report:" << std::endl << summary.FullReport() << std::endl;
        KOR_THROW("Camera calibration failed.  The solution did not converge.\n");
    }
    LOG(INFO) << summary.BriefReport() << std::endl;
    LOG(INFO) << name << " finished. [" << ElapsedMilliseconds(start) << " ms]";
}

const char* GFlagsVersionString() {
    return google::VersionString();
}

} // namespace Kor::Calibration::Internal
