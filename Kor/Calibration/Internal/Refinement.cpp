#include "Kor/Calibration/Internal/Refinement.h"

#include <algorithm>
#include <limits>

#include <ceres/manifold.h>

namespace Kor::Calibration::Internal {
namespace {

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

// The rational model leaves near-flat directions (the numerator against the denominator
// coefficients) along which the minimiser keeps creeping, long after the reprojection error has
// reached its noise floor, without meeting the tight tolerances. A solve that reached the
// iteration limit with its cost settled (less than a thousandth better over its last ten
// iterations, so the RMS error moved by less than half a thousandth of itself: some hundred-
// thousandths of a pixel) and ending on its best cost has converged in every sense that matters
// here. Captures of a card turning on a turntable show those directions from few sides, and
// good sweeps crept by some parts in ten thousand at the limit.
bool CostSettled(const ceres::Solver::Summary& summary) {
    constexpr std::size_t window = 10;
    constexpr double settled = 1e-3;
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

bool PoseFixed(std::size_t index, const Camera& camera) {
    return index == 0 || (camera.flags & FIX_EXTRINSICS) != 0;
}

std::vector<UsableObservation> SelectObservations(std::vector<Camera>& cameras,
                                                  const std::vector<Observation>& observations,
                                                  const std::function<bool(std::size_t)>& captureFound) {
    std::vector<UsableObservation> usable;
    std::vector<bool> usesGeneral(cameras.size());
    for (const Observation& observation : observations) {
        const auto cameraIndex = static_cast<std::size_t>(observation.camera);
        const auto capture = static_cast<std::size_t>(observation.object);
        Camera& camera = cameras.at(cameraIndex);
        const bool found = captureFound(capture);
        if (!camera.placed || !found) {
            continue;
        }
        FocusParameters& focus = camera.focusParameters.at(observation.focus);
        if (!focus.valid) {
            continue;
        }
        const BlockKind kind = ClassifyBlock(PoseFixed(cameraIndex, camera), AllIntrinsicsFixed(focus.flags),
                                             AllRadialFixed(camera.flags));
        usesGeneral[cameraIndex] = usesGeneral[cameraIndex] || kind == BlockKind::General;
        usable.push_back({&observation, &camera, &focus, capture, kind});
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

std::size_t Count(const std::vector<UsableObservation>& usable, BlockKind kind) {
    std::size_t count = 0;
    for (const UsableObservation& entry : usable) {
        count += entry.kind == kind;
    }
    return count;
}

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

void HoldCameraValues(ceres::Problem& problem, std::vector<Camera>& cameras) {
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

ceres::Problem::Options ProblemOptions() {
    ceres::Problem::Options options;
    options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.manifold_ownership = ceres::TAKE_OWNERSHIP;
    return options;
}

ceres::Solver::Options SolverOptions() {
    ceres::Solver::Options options;
    // Named rather than left to the library: a ceres built without a sparse library would
    // otherwise fall back to dense QR without a word, and give other last bits.
    options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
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

bool Converged(const ceres::Solver::Summary& summary) {
    return summary.IsSolutionUsable() && (summary.termination_type == ceres::CONVERGENCE || CostSettled(summary));
}

} // namespace Kor::Calibration::Internal
