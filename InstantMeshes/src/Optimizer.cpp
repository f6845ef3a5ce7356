#include "InstantMeshes/Optimizer.h"

#include <cmath>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "Field.h"

namespace InstantMeshes {
namespace {

// Sweeps per level: coarse to fine, a few suffice for each level to settle.
constexpr int kDefaultIterations = 6;

// Below this many vertices a colour is updated on one thread: starting the others costs more.
constexpr std::int64_t kParallelMinimum = 512;

// A coarse vertex's orientation, turned into the tangent plane of each vertex it stands for.
void ProlongOrientations(const MultiResolutionHierarchy::Level& coarse, MultiResolutionHierarchy::Level& fine) {
    for (Eigen::Index c = 0; c < coarse.Q.cols(); ++c) {
        for (int k = 0; k < 2; ++k) {
            const std::uint32_t child = coarse.toLower(k, c);
            if (child != INVALID) {
                const Eigen::Vector3f n = fine.N.col(child);
                const Eigen::Vector3f q = coarse.Q.col(c) - n * n.dot(coarse.Q.col(c));
                const float norm = q.norm();
                fine.Q.col(child) = norm > 1e-8f ? Eigen::Vector3f(q / norm) : any_tangent(n);
            }
        }
    }
}

// A coarse vertex's lattice, moved into each fine vertex's tangent plane and to the lattice point
// nearest it.
void ProlongPositions(const MultiResolutionHierarchy::Level& coarse, MultiResolutionHierarchy::Level& fine, float scale,
                      int posy) {
    for (Eigen::Index c = 0; c < coarse.O.cols(); ++c) {
        for (int k = 0; k < 2; ++k) {
            const std::uint32_t child = coarse.toLower(k, c);
            if (child != INVALID) {
                const Eigen::Vector3f v = fine.V.col(child), n = fine.N.col(child);
                Eigen::Vector3f o = coarse.O.col(c);
                o -= n * n.dot(o - v);
                fine.O.col(child) = Lattice(o, fine.Q.col(child), n, scale, posy).nearest(v);
            }
        }
    }
}

} // namespace

Optimizer::Optimizer(MultiResolutionHierarchy& hierarchy, bool, int maxIterations)
    : mHierarchy(hierarchy), mIterations(maxIterations > 0 ? maxIterations : kDefaultIterations),
      mThread([this] { run(); }) {}

Optimizer::~Optimizer() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRunning = false;
    }
    mCond.notify_all();
    if (mThread.joinable()) {
        mThread.join();
    }
}

void Optimizer::request(Task task) {
    std::lock_guard<std::mutex> lock(mMutex);
    mTask = task;
    mFailure = nullptr;
}

void Optimizer::optimizeOrientations(int) { request(Task::Orientations); }
void Optimizer::optimizePositions(int) { request(Task::Positions); }

void Optimizer::wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mCond.wait(lock, [this] { return mTask == Task::None || !mRunning; });
    if (mFailure) {
        std::rethrow_exception(std::exchange(mFailure, nullptr));
    }
}

void Optimizer::run() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (true) {
        mCond.wait(lock, [this] { return !mRunning || mTask != Task::None; });
        if (!mRunning) {
            break;
        }
        const Task task = mTask;
        lock.unlock();
        std::exception_ptr failure;
        try {
            if (task == Task::Orientations) {
                solveOrientations();
            } else {
                solvePositions();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        mFailure = failure;
        mTask = Task::None;
        mCond.notify_all();
    }
    // A waiter must not wait for a request that no one will take any more.
    mCond.notify_all();
}

namespace {

// Every vertex of one colour at once (they share no edge, so the order within a colour cannot
// matter and any thread count gives the same field), colour after colour.
template <typename Update>
void Sweep(const MultiResolutionHierarchy::Level& level, const Update& update) {
    for (Eigen::Index c = 0; c + 1 < level.phaseOffsets.size(); ++c) {
        const auto begin = static_cast<std::int64_t>(level.phaseOffsets[c]);
        const auto end = static_cast<std::int64_t>(level.phaseOffsets[c + 1]);
        if (end - begin < kParallelMinimum) {
            for (std::int64_t k = begin; k < end; ++k) {
                update(level.phaseVertices[k]);
            }
            continue;
        }
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(begin, end, kParallelMinimum / 2),
                          [&](const tbb::blocked_range<std::int64_t>& range) {
                              for (std::int64_t k = range.begin(); k < range.end(); ++k) {
                                  update(level.phaseVertices[k]);
                              }
                          });
    }
}

} // namespace

// Gauss-Seidel smoothing of the rotationally symmetric field, coarse to fine: each orientation
// becomes the running weighted mean of its neighbours' matching copies, kept in its tangent plane.
// Constrained vertices keep their constraint.
void Optimizer::solveOrientations() {
    MultiResolutionHierarchy& h = mHierarchy;
    const int rosy = mRoSy > 0 ? mRoSy : 1;
    const bool extrinsic = mExtrinsic;
    for (int l = static_cast<int>(h.levels()) - 1; l >= 0 && mRunning; --l) {
        MultiResolutionHierarchy::Level& level = h.level(l);
        if (l + 1 < static_cast<int>(h.levels())) {
            ProlongOrientations(h.level(l + 1), level);
        }
        for (Eigen::Index v = 0; v < level.Q.cols(); ++v) {
            if (level.CQw[v] > 0.0f) {
                level.Q.col(v) = level.CQ.col(v);
            }
        }
        for (int iteration = 0; iteration < mIterations && mRunning; ++iteration) {
            Sweep(level, [&](std::uint32_t i) {
                if (level.CQw[i] > 0.0f) {
                    return;
                }
                const Eigen::Vector3f n = level.N.col(i);
                Eigen::Vector3f q = level.Q.col(i);
                float weights = 0.0f;
                for (std::uint32_t e = level.adjacencyOffsets[i]; e < level.adjacencyOffsets[i + 1]; ++e) {
                    const std::uint32_t j = level.adjacencyIds[e];
                    const float w = level.adjacencyWeights[e];
                    const Eigen::Vector3f match =
                        MatchOrientation(q, n, level.Q.col(j), level.N.col(j), rosy, extrinsic);
                    q = q * weights + match * w;
                    q -= n * n.dot(q);
                    const float norm = q.norm();
                    q = norm > 1e-12f ? Eigen::Vector3f(q / norm) : Eigen::Vector3f(level.Q.col(i));
                    weights += w;
                }
                level.Q.col(i) = q;
            });
        }
    }
}

// Smoothing of the position field, coarse to fine: each vertex's lattice moves towards the
// matching lattice points of its neighbours, then its origin goes to the lattice point nearest
// the vertex, so that it stays in the vertex's own cell.
void Optimizer::solvePositions() {
    MultiResolutionHierarchy& h = mHierarchy;
    const float scale = h.scale() > 0.0f ? h.scale() : 1.0f;
    const int posy = mPoSy;
    for (int l = static_cast<int>(h.levels()) - 1; l >= 0 && mRunning; --l) {
        MultiResolutionHierarchy::Level& level = h.level(l);
        if (l + 1 < static_cast<int>(h.levels())) {
            ProlongPositions(h.level(l + 1), level, scale, posy);
        }
        for (Eigen::Index v = 0; v < level.O.cols(); ++v) {
            if (level.COw[v] > 0.0f) {
                level.O.col(v) = level.CO.col(v);
            }
        }
        for (int iteration = 0; iteration < mIterations && mRunning; ++iteration) {
            Sweep(level, [&](std::uint32_t i) {
                if (level.COw[i] > 0.0f) {
                    return;
                }
                const Eigen::Vector3f v = level.V.col(i), n = level.N.col(i), q = level.Q.col(i);
                Eigen::Vector3f o = level.O.col(i);
                float weights = 0.0f;
                for (std::uint32_t e = level.adjacencyOffsets[i]; e < level.adjacencyOffsets[i + 1]; ++e) {
                    const std::uint32_t j = level.adjacencyIds[e];
                    const float w = level.adjacencyWeights[e];
                    const Lattice own(o, q, n, scale, posy);
                    const Lattice other(level.O.col(j), level.Q.col(j), level.N.col(j), scale, posy);
                    const LatticeMatch match = MatchPositions(own, v, other, level.V.col(j));
                    o += (match.b - match.a) * (w / (weights + w));
                    o -= n * n.dot(o - v);
                    weights += w;
                }
                level.O.col(i) = Lattice(o, q, n, scale, posy).nearest(v);
            });
        }
    }
}

} // namespace InstantMeshes
