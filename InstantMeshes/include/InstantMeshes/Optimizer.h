#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "InstantMeshes/MultiResolutionHierarchy.h"

namespace InstantMeshes {

struct SolveOrder;

// Solves the fields of a hierarchy, from the start its resetSolution gave, on a worker thread of
// its own. A request (optimizeOrientations, optimizePositions) is picked up when the worker is
// woken through the condition variable; wait() blocks until it is done and rethrows what the
// worker threw (std::logic_error for fields without a start). Clearing the running flag under the
// mutex and waking the worker ends the thread, which the owner then joins; the destructor does
// both when the owner did not. Each level's solve order is built on its first solve and kept for
// the later ones, so the levels' vertices and neighbours must stay as built while the optimiser
// lives (their fields, constraints and the scale may change).
class Optimizer {
public:
    // maxIterations > 0 sets the sweeps on every level; otherwise the two finest levels get fewer
    // than the coarser ones.
    Optimizer(MultiResolutionHierarchy& hierarchy, bool interactive, int maxIterations = -1);
    ~Optimizer();
    Optimizer(const Optimizer&) = delete;
    Optimizer& operator=(const Optimizer&) = delete;

    void setRoSy(int rosy) { mRoSy = rosy; }
    void setPoSy(int posy) { mPoSy = posy; }
    void setExtrinsic(bool extrinsic) { mExtrinsic = extrinsic; }
    int rosy() const { return mRoSy; }
    int posy() const { return mPoSy; }
    bool extrinsic() const { return mExtrinsic; }

    void optimizeOrientations(int level);
    void optimizePositions(int level);
    void wait();

    std::mutex& mutex() { return mMutex; }
    std::condition_variable& cond() { return mCond; }
    std::atomic<bool>& running() { return mRunning; }
    std::thread& thread() { return mThread; }

private:
    enum class Task { None, Orientations, Positions };
    void run();
    void request(Task task);
    void solve(Task task);
    void solveOrientations();
    void solvePositions();
    const SolveOrder& solveOrder(int level);
    int sweeps(int level) const { return level < kFineLevels ? mFineIterations : mIterations; }

    static constexpr int kFineLevels = 2;

    MultiResolutionHierarchy& mHierarchy;
    int mIterations;
    int mFineIterations;
    int mRoSy = 4;
    int mPoSy = 4;
    bool mExtrinsic = true;
    std::mutex mMutex;
    std::condition_variable mCond;
    std::atomic<bool> mRunning{true};
    Task mTask = Task::None;
    std::exception_ptr mFailure;
    // Only the worker touches them.
    std::vector<SolveOrder> mOrders;
    std::thread mThread;
};

} // namespace InstantMeshes
