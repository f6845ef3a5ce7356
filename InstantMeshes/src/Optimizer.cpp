#include "InstantMeshes/Optimizer.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <tbb/task_group.h>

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

// Calls updatePair for every vertex of one colour range, two vertices a call: each vertex's update
// is one long chain of dependent steps, and two independent chains side by side keep the
// processor busy while each waits for its own. The second of an odd range's last pair is INVALID.
template <typename UpdatePair>
INSTANT_MESHES_INLINE void UpdateRange(std::uint32_t begin, std::uint32_t end, const UpdatePair& updatePair) {
    for (std::uint32_t k = begin; k < end; k += 2) {
        updatePair(k, k + 1 < end ? k + 1 : INVALID);
    }
}

// Gauss-Seidel sweeps, colour after colour: the vertices of one colour share no edge, so each
// reads its neighbours of earlier colours as this sweep left them and those of later colours as
// the last sweep did, whatever the order within a colour and the thread count. On a large level a
// region's next colour waits only for the regions it touches to finish the colour before (they
// hold its neighbours; and they read its vertices, which must not change before they are done),
// not for the whole level: no thread idles at the end of each colour waiting for the slowest.
// A small level runs on the calling thread alone: its colours are too small to pay for the others.
template <typename UpdatePair>
void Sweeps(const SolveOrder& order, int sweeps, const std::atomic<bool>& running, const UpdatePair& updatePair) {
    const std::uint32_t colours = order.size() > 0 ? order.colours() : 0;
    if (order.size() < kSerialLevel) {
        for (int iteration = 0; iteration < sweeps && running; ++iteration) {
            for (std::uint32_t c = 0; c < colours; ++c) {
                UpdateRange(order.phaseOffsets[c], order.phaseOffsets[c + 1], updatePair);
            }
        }
        return;
    }
    // Step s is colour s % colours of sweep s / colours; region r may take step s once the regions
    // it touches have each finished step s - 1.
    const std::uint32_t regions = order.regions;
    const std::size_t steps = static_cast<std::size_t>(sweeps) * colours;
    if (steps == 0) {
        return;
    }
    std::unique_ptr<std::atomic<std::uint32_t>[]> waiting(new std::atomic<std::uint32_t>[steps * regions]);
    ParallelFor(steps * regions, [&](std::size_t k) {
        const auto r = static_cast<std::uint32_t>(k % regions);
        waiting[k].store(k < regions ? 0 : order.touchOffsets[r + 1] - order.touchOffsets[r],
                         std::memory_order_relaxed);
    });
    tbb::task_group group;
    const std::function<void(std::uint32_t, std::size_t)> take = [&](std::uint32_t r, std::size_t s) {
        if (running) {
            const auto colour = static_cast<std::uint32_t>(s % colours);
            UpdateRange(order.regionBegin(colour, r), order.regionEnd(colour, r), updatePair);
        }
        if (s + 1 == steps) {
            return;
        }
        for (std::uint32_t t = order.touchOffsets[r]; t < order.touchOffsets[r + 1]; ++t) {
            const std::uint32_t next = order.touchIds[t];
            // Acquire and release: the updates of every region it waited for happen before its own.
            if (waiting[(s + 1) * regions + next].fetch_sub(1, std::memory_order_acq_rel) == 1) {
                group.run([&take, next, s] { take(next, s + 1); });
            }
        }
    };
    for (std::uint32_t r = 0; r < regions; ++r) {
        group.run([&take, r] { take(r, 0); });
    }
    group.wait();
}

// Runs update(i) for the vertices of a pair that are not held (the second may be INVALID), and
// updateBoth(i, j) when both are free.
template <typename Update, typename UpdateBoth>
INSTANT_MESHES_INLINE void UpdateFree(const Buffer<std::uint8_t>& fixed, std::uint32_t i, std::uint32_t j,
                                      const Update& update, const UpdateBoth& updateBoth) {
    const bool freeI = !fixed[i], freeJ = j != INVALID && !fixed[j];
    if (freeI && freeJ) {
        updateBoth(i, j);
    } else if (freeI) {
        update(i);
    } else if (freeJ) {
        update(j);
    }
}

// Steps two updates through their neighbour lists side by side, then finishes the longer alone.
template <typename State>
INSTANT_MESHES_INLINE void StepBoth(State& a, State& b) {
    while (a.more() && b.more()) {
        a.step();
        b.step();
    }
    while (a.more()) {
        a.step();
    }
    while (b.more()) {
        b.step();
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
struct OrientationUpdate {
    const SolveOrder& order;
    const Buffer<OrientationSample>& samples;
    const int symmetry;
    const Eigen::Vector3f n;
    Eigen::Vector3f q;
    float weights = 0.0f;
    std::uint32_t e;
    const std::uint32_t end;

    INSTANT_MESHES_INLINE OrientationUpdate(const SolveOrder& order, const Buffer<OrientationSample>& samples,
                                            std::uint32_t i, int rosy)
        : order(order), samples(samples), symmetry(Rosy > 0 ? Rosy : rosy), n(samples[i].n), q(samples[i].q),
          e(order.offsets[i]), end(order.offsets[i + 1]) {}

    INSTANT_MESHES_INLINE bool more() const { return e < end; }

    INSTANT_MESHES_INLINE void step() {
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
        ++e;
    }
};

template <int Rosy, bool Extrinsic>
INSTANT_MESHES_FLATTEN void UpdateOrientation(const SolveOrder& order, Buffer<OrientationSample>& samples,
                                              std::uint32_t i, int rosy) {
    OrientationUpdate<Rosy, Extrinsic> update(order, samples, i, rosy);
    while (update.more()) {
        update.step();
    }
    samples[i].q = update.q;
}

template <int Rosy, bool Extrinsic>
INSTANT_MESHES_FLATTEN void UpdateOrientations(const SolveOrder& order, Buffer<OrientationSample>& samples,
                                               std::uint32_t i, std::uint32_t j, int rosy) {
    OrientationUpdate<Rosy, Extrinsic> a(order, samples, i, rosy), b(order, samples, j, rosy);
    StepBoth(a, b);
    samples[i].q = a.q;
    samples[j].q = b.q;
}

template <int Rosy, bool Extrinsic>
void SweepOrientations(const SolveOrder& order, Buffer<OrientationSample>& samples, const Buffer<std::uint8_t>& fixed,
                       int rosy, int sweeps, const std::atomic<bool>& running) {
    const auto update = [&](std::uint32_t i) { UpdateOrientation<Rosy, Extrinsic>(order, samples, i, rosy); };
    const auto updateBoth = [&](std::uint32_t i, std::uint32_t j) {
        UpdateOrientations<Rosy, Extrinsic>(order, samples, i, j, rosy);
    };
    Sweeps(order, sweeps, running,
           [&](std::uint32_t i, std::uint32_t j) { UpdateFree(fixed, i, j, update, updateBoth); });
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
    // Two position updates side by side gain nothing: their state no longer fits the registers.
    const auto update = [&](std::uint32_t i) { UpdatePosition<Posy>(order, samples, i, scale, posy); };
    const auto updateBoth = [&](std::uint32_t i, std::uint32_t j) {
        update(i);
        update(j);
    };
    Sweeps(order, sweeps, running,
           [&](std::uint32_t i, std::uint32_t j) { UpdateFree(fixed, i, j, update, updateBoth); });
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
