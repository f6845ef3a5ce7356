#include "InstantMeshes/Optimizer.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Buffer.h"
#include "Field.h"
#include "Parallel.h"
#include "SolveOrder.h"

namespace InstantMeshes {
namespace {

// Sweeps per level: coarse to fine, a few suffice for each level to settle. The two finest levels,
// which hold three quarters of all neighbour links, start from a field that is already smooth at
// every coarser scale and need fewer.
constexpr int kDefaultIterations = 6;
constexpr int kDefaultFineIterations = 3;

// Below this many vertices a colour is updated on one thread: starting the others costs more.
constexpr std::int64_t kParallelMinimum = 512;

// Below this many vertices a whole level is solved on one thread.
constexpr std::uint32_t kSerialLevel = 16384;

// A coarse vertex's orientation, turned into the tangent plane of each vertex it stands for.
void ProlongOrientations(const MultiResolutionHierarchy::Level& coarse, MultiResolutionHierarchy::Level& fine) {
    ParallelFor(coarse.Q.cols(), [&](Eigen::Index c) {
        for (int k = 0; k < 2; ++k) {
            const std::uint32_t child = coarse.toLower(k, c);
            if (child != INVALID) {
                const Eigen::Vector3f n = fine.N.col(child);
                const Eigen::Vector3f q = coarse.Q.col(c) - n * n.dot(coarse.Q.col(c));
                const float norm = q.norm();
                fine.Q.col(child) = norm > 1e-8f ? Eigen::Vector3f(q / norm) : any_tangent(n);
            }
        }
    });
}

// A coarse vertex's lattice, moved into each fine vertex's tangent plane and to the lattice point
// nearest it.
void ProlongPositions(const MultiResolutionHierarchy::Level& coarse, MultiResolutionHierarchy::Level& fine, float scale,
                      int posy) {
    ParallelFor(coarse.O.cols(), [&](Eigen::Index c) {
        for (int k = 0; k < 2; ++k) {
            const std::uint32_t child = coarse.toLower(k, c);
            if (child != INVALID) {
                const Eigen::Vector3f v = fine.V.col(child), n = fine.N.col(child);
                Eigen::Vector3f o = coarse.O.col(c);
                o -= n * n.dot(o - v);
                fine.O.col(child) = Lattice(o, fine.Q.col(child), n, scale, posy).nearest(v);
            }
        }
    });
}

} // namespace

Optimizer::Optimizer(MultiResolutionHierarchy& hierarchy, bool, int maxIterations)
    : mHierarchy(hierarchy), mIterations(maxIterations > 0 ? maxIterations : kDefaultIterations),
      mFineIterations(maxIterations > 0 ? maxIterations : kDefaultFineIterations), mThread([this] { run(); }) {}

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

void Optimizer::solve(Task task) {
    if (!mHierarchy.hasSolution()) {
        throw std::logic_error("The fields have no start to be optimised from: reset the solution first.");
    }
    if (task == Task::Orientations) {
        solveOrientations();
    } else {
        solvePositions();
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
            solve(task);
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
// matter and any thread count gives the same field), colour after colour. A small level runs on
// the calling thread alone: its colours are too small to pay for waking the others.
template <typename Update>
void Sweep(const SolveOrder& order, const Update& update) {
    const bool serial = order.size() < kSerialLevel;
    for (std::size_t c = 0; c + 1 < order.phaseOffsets.size(); ++c) {
        const auto begin = static_cast<std::int64_t>(order.phaseOffsets[c]);
        const auto end = static_cast<std::int64_t>(order.phaseOffsets[c + 1]);
        if (serial || end - begin < kParallelMinimum) {
            for (std::int64_t k = begin; k < end; ++k) {
                update(order.phaseVertices[k]);
            }
            continue;
        }
        ParallelFor(
            end - begin, [&](std::int64_t k) { update(order.phaseVertices[begin + k]); }, kParallelMinimum / 2);
    }
}

// Runs body(k) for every vertex k of a level in solve order, on all threads unless the level is small.
template <typename Body>
void ForEachVertex(const SolveOrder& order, const Body& body) {
    if (order.size() < kSerialLevel) {
        for (std::uint32_t k = 0; k < order.size(); ++k) {
            body(k);
        }
    } else {
        ParallelFor(order.size(), body);
    }
}

// What an orientation sweep reads of a neighbour. Whether a vertex is held lives apart, as only
// the vertex itself asks.
struct OrientationSample {
    Eigen::Vector3f n, q;
};

static_assert(sizeof(OrientationSample) == 24, "An orientation sample holds two vectors and nothing else.");

// What a position sweep reads of a neighbour, with the second axis of its lattice, which only its
// orientation changes: one cache line each. Whether a vertex is held lives apart, as only the
// vertex itself asks.
struct alignas(64) PositionSample {
    Eigen::Vector3f v, n, q, t, o;
};

static_assert(sizeof(PositionSample) == 64, "A position sample fills one cache line.");

} // namespace

const SolveOrder& Optimizer::solveOrder(int l) {
    if (mOrders.size() != mHierarchy.levels()) {
        mOrders.clear();
        mOrders.resize(mHierarchy.levels());
    }
    const MultiResolutionHierarchy::Level& level = mHierarchy.level(l);
    SolveOrder& order = mOrders[static_cast<std::size_t>(l)];
    if (!order.describes(level)) {
        order = SolveOrder(level);
    }
    return order;
}

namespace {

// One orientation sweep's update of vertex i: its orientation becomes the running weighted mean of
// its neighbours' matching copies, kept in its tangent plane. The symmetry and the smoothness mode
// are constants in the common cases (Rosy > 0), so that what a case does not need is not computed.
template <int Rosy, bool Extrinsic>
INSTANT_MESHES_FLATTEN void UpdateOrientation(const SolveOrder& order, Buffer<OrientationSample>& samples,
                                              std::uint32_t i, int rosy) {
    const int symmetry = Rosy > 0 ? Rosy : rosy;
    OrientationSample& own = samples[i];
    const Eigen::Vector3f n = own.n;
    Eigen::Vector3f q = own.q;
    float weights = 0.0f;
    for (std::uint32_t e = order.offsets[i]; e < order.offsets[i + 1]; ++e) {
        const OrientationSample& other = samples[order.ids[e]];
        const float w = order.weights[e];
        const Eigen::Vector3f match = MatchOrientation(q, n, other.q, other.n, symmetry, Extrinsic);
        const Eigen::Vector3f sum = q * weights + match * w;
        const Eigen::Vector3f tangent = sum - n * n.dot(sum);
        const float norm = tangent.norm();
        if (norm > 1e-12f) {
            q = tangent * (1.0f / norm);
        }
        weights += w;
    }
    own.q = q;
}

template <int Rosy, bool Extrinsic>
void SweepOrientations(const SolveOrder& order, Buffer<OrientationSample>& samples, const Buffer<std::uint8_t>& fixed,
                       int rosy, int sweeps, const std::atomic<bool>& running) {
    for (int iteration = 0; iteration < sweeps && running; ++iteration) {
        Sweep(order, [&](std::uint32_t i) {
            if (!fixed[i]) {
                UpdateOrientation<Rosy, Extrinsic>(order, samples, i, rosy);
            }
        });
    }
}

// The sweeps for one symmetry, in the smoothness mode asked for.
template <int Rosy>
void SweepOrientationsIn(bool extrinsic, const SolveOrder& order, Buffer<OrientationSample>& samples,
                         const Buffer<std::uint8_t>& fixed, int rosy, int sweeps, const std::atomic<bool>& running) {
    if (extrinsic) {
        SweepOrientations<Rosy, true>(order, samples, fixed, rosy, sweeps, running);
    } else {
        SweepOrientations<Rosy, false>(order, samples, fixed, rosy, sweeps, running);
    }
}

// One position sweep's update of vertex i: its lattice moves towards the matching lattice points
// of its neighbours, then its origin goes to the lattice point nearest the vertex. Posy > 0 makes
// the lattice's shape a constant.
template <int Posy>
INSTANT_MESHES_FLATTEN void UpdatePosition(const SolveOrder& order, Buffer<PositionSample>& samples, std::uint32_t i,
                                           float scale, int posy) {
    const int symmetry = Posy > 0 ? Posy : posy;
    PositionSample& own = samples[i];
    const Eigen::Vector3f v = own.v, n = own.n;
    Lattice lattice(own.o, own.q, own.t, n, scale, symmetry);
    float weights = 0.0f;
    for (std::uint32_t e = order.offsets[i]; e < order.offsets[i + 1]; ++e) {
        const PositionSample& other = samples[order.ids[e]];
        const float w = order.weights[e];
        const LatticePair match =
            RoundPositions(lattice, v, Lattice(other.o, other.q, other.t, other.n, scale, symmetry), other.v);
        lattice.o += (match.b - match.a) * (w / (weights + w));
        lattice.o -= n * n.dot(lattice.o - v);
        weights += w;
    }
    own.o = lattice.nearest(v);
}

template <int Posy>
void SweepPositions(const SolveOrder& order, Buffer<PositionSample>& samples, const Buffer<std::uint8_t>& fixed,
                    float scale, int posy, int sweeps, const std::atomic<bool>& running) {
    for (int iteration = 0; iteration < sweeps && running; ++iteration) {
        Sweep(order, [&](std::uint32_t i) {
            if (!fixed[i]) {
                UpdatePosition<Posy>(order, samples, i, scale, posy);
            }
        });
    }
}

} // namespace

// Gauss-Seidel smoothing of the rotationally symmetric field, coarse to fine. Constrained vertices
// keep their constraint.
void Optimizer::solveOrientations() {
    MultiResolutionHierarchy& h = mHierarchy;
    const int rosy = mRoSy > 0 ? mRoSy : 1;
    const bool extrinsic = mExtrinsic;
    Buffer<OrientationSample> samples;
    Buffer<std::uint8_t> fixed;
    samples.reserve(static_cast<std::size_t>(h.level(0).V.cols()));
    fixed.reserve(samples.capacity());
    for (int l = static_cast<int>(h.levels()) - 1; l >= 0 && mRunning; --l) {
        MultiResolutionHierarchy::Level& level = h.level(l);
        if (l + 1 < static_cast<int>(h.levels())) {
            ProlongOrientations(h.level(l + 1), level);
        }
        const SolveOrder& order = solveOrder(l);
        samples.resize(order.size());
        fixed.resize(order.size());
        ForEachVertex(order, [&](std::uint32_t k) {
            const std::uint32_t v = order.original[k];
            fixed[k] = level.CQw[v] > 0.0f;
            if (fixed[k]) {
                level.Q.col(v) = level.CQ.col(v);
            }
            samples[k] = {level.N.col(v), level.Q.col(v)};
        });
        const int n = sweeps(l);
        switch (rosy) {
        case 2:
            SweepOrientationsIn<2>(extrinsic, order, samples, fixed, rosy, n, mRunning);
            break;
        case 4:
            SweepOrientationsIn<4>(extrinsic, order, samples, fixed, rosy, n, mRunning);
            break;
        case 6:
            SweepOrientationsIn<6>(extrinsic, order, samples, fixed, rosy, n, mRunning);
            break;
        default:
            SweepOrientationsIn<0>(extrinsic, order, samples, fixed, rosy, n, mRunning);
        }
        ForEachVertex(order, [&](std::uint32_t k) { level.Q.col(order.original[k]) = samples[k].q; });
    }
}

// Smoothing of the position field, coarse to fine, so that each origin stays in its vertex's own
// cell. Constrained vertices keep their constraint.
void Optimizer::solvePositions() {
    MultiResolutionHierarchy& h = mHierarchy;
    const float scale = h.scale() > 0.0f ? h.scale() : 1.0f;
    const int posy = mPoSy;
    Buffer<PositionSample> samples;
    Buffer<std::uint8_t> fixed;
    samples.reserve(static_cast<std::size_t>(h.level(0).V.cols()));
    fixed.reserve(samples.capacity());
    for (int l = static_cast<int>(h.levels()) - 1; l >= 0 && mRunning; --l) {
        MultiResolutionHierarchy::Level& level = h.level(l);
        if (l + 1 < static_cast<int>(h.levels())) {
            ProlongPositions(h.level(l + 1), level, scale, posy);
        }
        const SolveOrder& order = solveOrder(l);
        samples.resize(order.size());
        fixed.resize(order.size());
        ForEachVertex(order, [&](std::uint32_t k) {
            const std::uint32_t v = order.original[k];
            fixed[k] = level.COw[v] > 0.0f;
            if (fixed[k]) {
                level.O.col(v) = level.CO.col(v);
            }
            const Eigen::Vector3f n = level.N.col(v), q = level.Q.col(v);
            samples[k] = {level.V.col(v), n, q, Lattice::SecondAxis(q, n, posy), level.O.col(v)};
        });
        const int n = sweeps(l);
        if (posy == 3) {
            SweepPositions<3>(order, samples, fixed, scale, posy, n, mRunning);
        } else if (posy == 4) {
            SweepPositions<4>(order, samples, fixed, scale, posy, n, mRunning);
        } else {
            SweepPositions<0>(order, samples, fixed, scale, posy, n, mRunning);
        }
        ForEachVertex(order, [&](std::uint32_t k) { level.O.col(order.original[k]) = samples[k].o; });
    }
}

} // namespace InstantMeshes
