#pragma once

// What the two bundle adjustments share: block storage, the holds of the flag bits, the solver
// settings and the test of a finished solve.

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <ceres/problem.h>
#include <ceres/solver.h>

#include "Kor/Calibration/Internal/Camera.h"
#include "Kor/Calibration/Internal/RefineCamerasBlocks.h"
#include "Kor/Calibration/Observation.h"
#include "Kor/Core/Exception.h"

namespace Kor::Calibration::Internal {

// Blocks of one kind, allocated once at their final count so that none ever moves: each block's
// cost function keeps the address of its functor.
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

// An observation that takes part in a refinement, with the kind of its residual block.
struct UsableObservation {
    const Observation* observation;
    Camera* camera;
    FocusParameters* focus;
    std::size_t capture;  // the observation's object index
    BlockKind kind;
};

// The usable observations in input order: those of a placed camera, of a capture that
// captureFound reports as found, and of a valid focus entry. Camera, capture and focus lookups
// are bounds-tested and throw std::out_of_range before the caller builds anything.
std::vector<UsableObservation> SelectObservations(std::vector<Camera>& cameras,
                                                  const std::vector<Observation>& observations,
                                                  const std::function<bool(std::size_t)>& captureFound);

std::size_t Count(const std::vector<UsableObservation>& usable, BlockKind kind);

// True for camera 0, which fixes the world frame, and for a camera whose flags fix its pose.
bool PoseFixed(std::size_t index, const Camera& camera);

// Holds the listed elements of a block; a block with every element listed becomes constant.
// Blocks that no residual uses, or that the problem knows with another size, are left alone:
// the solver would abort the process on them.
void Hold(ceres::Problem& problem, double* block, int size, const std::vector<int>& indices);

// The holds of the radial coefficients and of every valid focus entry of the placed cameras,
// as their flag bits ask.
void HoldCameraValues(ceres::Problem& problem, std::vector<Camera>& cameras);

// A problem that borrows its cost and loss functions (they live in block lists of the caller) and
// owns the manifolds the holds create.
ceres::Problem::Options ProblemOptions();

// The settings of both solves; they give equal results for equal input (see the definition).
ceres::Solver::Options SolverOptions();

// True when the solve ended with a usable solution that converged, or that reached the iteration
// limit with its cost settled (see the definition).
bool Converged(const ceres::Solver::Summary& summary);

} // namespace Kor::Calibration::Internal
