#include "Kor/Calibration/Internal/RefineCameras.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/solver.h>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "Kor/Calibration/Internal/RefineCamerasBlocks.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"

namespace Kor::Calibration::Internal {
namespace {

struct UsableObservation {
    const Observation* observation;
    Camera* camera;
    FocusParameters* focus;
    Object* object;
    BlockKind kind;
};

bool PoseFixed(std::size_t index, const Camera& camera) {
    return index == 0 || (camera.flags & FIX_EXTRINSICS) != 0;
}

// The usable observations in input order with the kind of their residual block. Index and
// focus lookups throw std::out_of_range before anything is built.
std::vector<UsableObservation> SelectObservations(std::vector<Camera>& cameras, std::vector<Object>& objects,
                                                  const std::vector<Observation>& observations) {
    std::vector<UsableObservation> usable;
    std::vector<bool> usesGeneral(cameras.size()), usesFixedIntrinsics(cameras.size());
    for (const Observation& observation : observations) {
        const auto cameraIndex = static_cast<std::size_t>(observation.camera);
        Camera& camera = cameras.at(cameraIndex);
        Object& object = objects.at(static_cast<std::size_t>(observation.object));
        if (!camera.placed || !object.found) {
            continue;
        }
        FocusParameters& focus = camera.focusParameters.at(observation.focus);
        if (!focus.valid) {
            continue;
        }
        const BlockKind kind = ClassifyBlock(PoseFixed(cameraIndex, camera), AllIntrinsicsFixed(focus.flags),
                                             AllRadialFixed(camera.flags));
        usesGeneral[cameraIndex] = usesGeneral[cameraIndex] || kind == BlockKind::General;
        usesFixedIntrinsics[cameraIndex] = usesFixedIntrinsics[cameraIndex] || kind == BlockKind::FixedCameraIntrinsics;
        usable.push_back({&observation, &camera, &focus, &object, kind});
    }
    // A camera whose pose varies cannot be both a 6-value and a 12-value block of one problem:
    // when its focus entries call for both, all its residuals use the general kind, and the
    // holds keep the radial coefficients and the fixed intrinsics where they are.
    for (UsableObservation& entry : usable) {
        const auto cameraIndex = static_cast<std::size_t>(entry.observation->camera);
        if (entry.kind == BlockKind::FixedCameraIntrinsics && usesGeneral[cameraIndex]) {
            entry.kind = BlockKind::General;
        }
    }
    return usable;
}

// Blocks of one kind, allocated once at their final count so that none ever moves.
template <typename Block>
class BlockList {
public:
    explicit BlockList(std::size_t count) : blocks(count) {}
    template <typename... Arguments>
    Block& Add(Arguments&&... arguments) {
        KOR_ASSERT(used < blocks.size());
        return blocks[used++].emplace(std::forward<Arguments>(arguments)...);
    }

private:
    std::vector<std::optional<Block>> blocks;
    std::size_t used = 0;
};

std::size_t Count(const std::vector<UsableObservation>& usable, BlockKind kind) {
    std::size_t count = 0;
    for (const UsableObservation& entry : usable) {
        count += entry.kind == kind;
    }
    return count;
}

// Holds the listed elements of a block. Blocks that no residual uses, or that the problem knows
// with another size, are left alone: the solver would abort the process on them.
void Hold(ceres::Problem& problem, double* block, int size, const std::vector<int>& indices) {
    if (indices.empty() || !problem.HasParameterBlock(block) || problem.ParameterBlockSize(block) != size) {
        return;
    }
    if (static_cast<int>(indices.size()) == size) {
        problem.SetParameterBlockConstant(block);
    } else {
        problem.SetManifold(block, new ceres::SubsetManifold(size, indices));
    }
}

std::vector<int> RadialHoldIndices(int cameraFlags, int firstIndex) {
    std::vector<int> indices;
    for (int n = 0; n < 6; ++n) {
        if (cameraFlags & (FIX_K1 << n)) {
            indices.push_back(firstIndex + n);
        }
    }
    return indices;
}

std::vector<int> IntrinsicsHoldIndices(int focusFlags) {
    std::vector<int> indices;
    if (focusFlags & FIX_FOCAL_LENGTH) {
        indices.push_back(focalIndex);
    }
    if (focusFlags & FIX_ASPECT_RATIO) {
        indices.push_back(aspectIndex);
    }
    if (focusFlags & FIX_PRINCIPAL_POINT) {
        indices.insert(indices.end(), {principalXIndex, principalYIndex});
    }
    if (focusFlags & FIX_TANGENTIAL_DISTORTION) {
        indices.insert(indices.end(), {p1Index, p2Index});
    }
    return indices;
}

void AddHolds(ceres::Problem& problem, std::vector<Camera>& cameras) {
    for (std::size_t index = 0; index < cameras.size(); ++index) {
        Camera& camera = cameras[index];
        if (!camera.placed) {
            continue;
        }
        if (PoseFixed(index, camera)) {
            Hold(problem, camera.radialDistortion(), 6, RadialHoldIndices(camera.flags, 0));
        } else {
            Hold(problem, camera.parameters, 12, RadialHoldIndices(camera.flags, 6));
        }
        for (auto& [focus, parameters] : camera.focusParameters) {
            if (parameters.valid) {
                Hold(problem, parameters.intrinsics, 6, IntrinsicsHoldIndices(parameters.flags));
            }
        }
    }
}

ceres::Solver::Options SolverOptions() {
    ceres::Solver::Options options;
    options.use_nonmonotonic_steps = true;
    options.max_num_iterations = 100;
    // One thread: the solver's workers add their partial costs and gradients in whatever order
    // they finish, and the near-flat directions of the rational model turn those last-bit
    // differences into calibrations that differ in the fifth digit from run to run. Spread over
    // the workers the solve was no faster on a busy machine either.
    options.num_threads = 1;
    options.function_tolerance = 1e-12;
    options.gradient_tolerance = 1e-8;
    options.parameter_tolerance = 1e-12;
    // No inner iterations: the solver groups their parameter blocks in hash sets keyed by the
    // blocks' addresses, so the order of the inner steps, and with it the result, followed where
    // the heap had placed the focus entries. The calibrations stay as accurate without them.
    options.use_inner_iterations = false;
    options.logging_type = ceres::SILENT;
    return options;
}

// The rational model leaves near-flat directions (the numerator against the denominator
// coefficients) along which the minimiser keeps creeping, long after the reprojection error has
// reached its noise floor, without meeting the tight tolerances. A solve that reached the
// iteration limit with its cost settled (less than ten parts per million better over its last
// ten iterations, so the RMS error moved by less than five) and ending on its best cost has converged in every sense that matters here.
bool CostSettled(const ceres::Solver::Summary& summary) {
    constexpr std::size_t window = 10;
    constexpr double settled = 1e-5;
    const auto& iterations = summary.iterations;
    if (summary.termination_type != ceres::NO_CONVERGENCE || iterations.size() <= window) {
        return false;
    }
    double bestBefore = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i + window < iterations.size(); ++i) {
        bestBefore = std::min(bestBefore, iterations[i].cost);
    }
    double best = bestBefore;
    for (std::size_t i = iterations.size() - window; i < iterations.size(); ++i) {
        best = std::min(best, iterations[i].cost);
    }
    return bestBefore - best <= settled * best && summary.final_cost <= best * (1 + settled);
}

} // namespace

void RefineCameras(std::vector<Camera>& cameras, std::vector<Object>& objects,
                   const std::vector<Observation>& observations) {
    const std::string name = "Refine cameras";
    LOG(INFO) << name << " started.";
    const auto start = std::chrono::steady_clock::now();

    ceres::Problem::Options problemOptions;
    problemOptions.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.manifold_ownership = ceres::TAKE_OWNERSHIP;
    ceres::Problem problem(problemOptions);

    const std::vector<UsableObservation> usable = SelectObservations(cameras, objects, observations);
    BlockList<FixedCameraBlock> fixedCamera(Count(usable, BlockKind::FixedCamera));
    BlockList<FixedCameraExtrinsicsAndRadialDistortionBlock> fixedPoseAndRadial(
        Count(usable, BlockKind::FixedCameraExtrinsicsAndRadialDistortion));
    BlockList<FixedCameraExtrinsicsBlock> fixedPose(Count(usable, BlockKind::FixedCameraExtrinsics));
    BlockList<FixedCameraIntrinsicsBlock> fixedIntrinsics(Count(usable, BlockKind::FixedCameraIntrinsics));
    BlockList<GeneralBlock> general(Count(usable, BlockKind::General));
    ceres::HuberLoss loss(1.0);

    for (const UsableObservation& entry : usable) {
        const double* imagePoint = entry.observation->imagePoint.val;
        const double* cardPoint = entry.observation->objectPoint.val;
        double* object = entry.object->rotation.val;
        double* intrinsics = entry.focus->intrinsics;
        Camera& camera = *entry.camera;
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
    AddHolds(problem, cameras);

    ceres::Solver::Summary summary;
    ceres::Solve(SolverOptions(), &problem, &summary);
    const bool converged = summary.termination_type == ceres::CONVERGENCE || CostSettled(summary);
    if (!summary.IsSolutionUsable() || !converged) {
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
