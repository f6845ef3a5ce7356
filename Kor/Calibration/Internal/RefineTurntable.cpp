/*
 * Refines one turntable pose and one card placement against all captures at once, along with the
 * free camera values. Captures differ in their angle alone, so each residual joins the shared card
 * and turntable blocks to the angle of its own capture and to the values of its camera. The
 * control flow is that of RefineCameras, with an extra step that holds the angles before the
 * solve.
 */
#include "Kor/Calibration/Internal/RefineTurntable.h"

#include <chrono>

#include <ceres/loss_function.h>
#include <ceres/problem.h>
#include <ceres/solver.h>
#include <glog/logging.h>

#include "Kor/Calibration/Internal/RefineTurntableBlocks.h"
#include "Kor/Calibration/Internal/Refinement.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"

namespace Kor::Calibration::Internal {

void RefineTurntable(Kor::Pose& turntablePose, Kor::Pose& objectPose, std::vector<TurntableAngle>& angles,
                     std::vector<Camera>& cameras, const std::vector<Observation>& observations) {
    const std::string name = "Refine turntable";
    LOG(INFO) << name << " started.";
    const auto start = std::chrono::steady_clock::now();

    ceres::Problem problem(ProblemOptions());

    // An observation's object index selects the capture's angle here. The at() call throws on a
    // bad index while the problem is still empty, and captures without a found angle are dropped.
    const std::vector<UsableObservation> usable = SelectObservations(
        cameras, observations, [&angles](std::size_t index) { return angles.at(index).found; });
    BlockList<Turntable::FixedCameraBlock> fixedCamera(Count(usable, BlockKind::FixedCamera));
    BlockList<Turntable::FixedCameraExtrinsicsAndRadialDistortionBlock> fixedPoseAndRadial(
        Count(usable, BlockKind::FixedCameraExtrinsicsAndRadialDistortion));
    BlockList<Turntable::FixedCameraExtrinsicsBlock> fixedPose(Count(usable, BlockKind::FixedCameraExtrinsics));
    BlockList<Turntable::FixedCameraIntrinsicsBlock> fixedIntrinsics(Count(usable, BlockKind::FixedCameraIntrinsics));
    BlockList<Turntable::GeneralBlock> general(Count(usable, BlockKind::General));
    ceres::HuberLoss loss(1.0);

    // The card block covers five values, the rotation and x, y of the translation. A free z could
    // not be determined: raising the card by 5 and lowering the turntable by 5 along its axis
    // gives the same images. Since z is ignored, the lift by RecoverTurntableCenter belongs after
    // this solve.
    double* card = objectPose.rotation.val;
    double* turntable = turntablePose.rotation.val;
    for (const UsableObservation& entry : usable) {
        const double* imagePoint = entry.observation->imagePoint.val;
        const double* cardPoint = entry.observation->objectPoint.val;
        // One block for each capture: observations of the same capture by different cameras share
        // this address, and thus the same angle.
        double* angle = &angles[entry.capture].angle;
        double* intrinsics = entry.focus->intrinsics;
        Camera& camera = *entry.camera;
        // Each kind lists card, angle and turntable first, then its camera values in the order of
        // its functor. Values missing from a call are read through the pointers stored in the
        // block, as constants.
        switch (entry.kind) {
        case BlockKind::FixedCamera:
            problem.AddResidualBlock(&fixedCamera.Add(imagePoint, cardPoint, camera.parameters, intrinsics).costFunction,
                                     &loss, card, angle, turntable);
            break;
        case BlockKind::FixedCameraExtrinsicsAndRadialDistortion:
            problem.AddResidualBlock(&fixedPoseAndRadial.Add(imagePoint, cardPoint, camera.parameters).costFunction,
                                     &loss, card, angle, turntable, intrinsics);
            break;
        // Radial distortion comes before the intrinsics here. Both have six values, so the solver
        // could not detect a swap.
        case BlockKind::FixedCameraExtrinsics:
            problem.AddResidualBlock(&fixedPose.Add(imagePoint, cardPoint, camera.parameters).costFunction, &loss,
                                     card, angle, turntable, camera.radialDistortion(), intrinsics);
            break;
        case BlockKind::FixedCameraIntrinsics:
            problem.AddResidualBlock(
                &fixedIntrinsics.Add(imagePoint, cardPoint, intrinsics, camera.radialDistortion()).costFunction, &loss,
                card, angle, turntable, camera.parameters);
            break;
        // The camera goes in as one block of 12, pose first and radial coefficients from index 6,
        // so any fixed coefficients among them are left to HoldCameraValues.
        case BlockKind::General:
            problem.AddResidualBlock(&general.Add(imagePoint, cardPoint).costFunction, &loss, card, angle, turntable,
                                     camera.parameters, intrinsics);
            break;
        }
    }
    // The angles come from the pose estimate and stay as they are: freeing them lets the solver
    // trade them against the turntable pose.
    for (TurntableAngle& angle : angles) {
        // Index 0 of a block of size 1 covers it whole, so Hold makes the angle constant instead
        // of giving it a manifold. An angle that no usable observation refers to is not in the
        // problem, and Hold passes over it.
        if (angle.found) {
            Hold(problem, &angle.angle, 1, {0});
        }
    }
    HoldCameraValues(problem, cameras);

    ceres::Solver::Summary summary;
    ceres::Solve(SolverOptions(), &problem, &summary);
    // The full report is logged before the throw because the exception carries just a fixed text.
    if (!Converged(summary)) {
        LOG(INFO) << "Turntable calibration report:\n" << summary.FullReport() << std::endl;
        KOR_THROW("Turntable calibration failed.  The solution did not converge.\n");
    }
    LOG(INFO) << summary.BriefReport() << std::endl;
    LOG(INFO) << name << " finished. [" << ElapsedMilliseconds(start) << " ms]";
}

} // namespace Kor::Calibration::Internal
