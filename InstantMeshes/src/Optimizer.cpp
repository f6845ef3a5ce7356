#include "InstantMeshes/Optimizer.h"

#include <cmath>
#include <utility>

namespace InstantMeshes {
namespace {

constexpr int kDefaultIterations = 30;

// The representative of q's rotation class (turns by 2 pi / rosy about n) closest to reference.
Eigen::Vector3f ClosestRotation(const Eigen::Vector3f& q, const Eigen::Vector3f& n, const Eigen::Vector3f& reference,
                                int rosy) {
    const float step = 2.0f * static_cast<float>(M_PI) / static_cast<float>(rosy);
    const Eigen::Vector3f t = n.cross(q);
    Eigen::Vector3f best = q;
    float bestDot = -2.0f;
    for (int k = 0; k < rosy; ++k) {
        const Eigen::Vector3f candidate = q * std::cos(step * k) + t * std::sin(step * k);
        const float d = candidate.dot(reference);
        if (d > bestDot) {
            bestDot = d;
            best = candidate;
        }
    }
    return best;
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

// Jacobi smoothing of the rotationally symmetric field: each orientation becomes the weighted mean
// of its neighbours' closest representatives, kept in its tangent plane. Constrained vertices stay.
void Optimizer::solveOrientations() {
    MultiResolutionHierarchy& h = mHierarchy;
    const MatrixXf& N = h.N();
    MatrixXf& Q = h.Q();
    const VectorXf& weights = h.CQw();
    const int rosy = mRoSy > 0 ? mRoSy : 1;
    for (Eigen::Index v = 0; v < Q.cols(); ++v) {
        if (weights.size() == Q.cols() && weights[v] > 0.0f) {
            Q.col(v) = h.CQ().col(v);
        }
    }
    MatrixXf next = Q;
    for (int iteration = 0; iteration < mIterations && mRunning; ++iteration) {
        for (Eigen::Index v = 0; v < Q.cols(); ++v) {
            if (weights.size() == Q.cols() && weights[v] > 0.0f) {
                continue;
            }
            const Eigen::Vector3f n = N.col(v);
            const Eigen::Vector3f own = Q.col(v);
            Eigen::Vector3f sum = own;
            for (const Link& link : h.adj()[static_cast<std::size_t>(v)]) {
                const Eigen::Vector3f nj = N.col(link.id);
                // Intrinsic smoothness first turns the neighbour's frame into this tangent plane.
                Eigen::Vector3f qj = Q.col(link.id);
                if (!mExtrinsic) {
                    qj = (qj - n * n.dot(qj));
                    if (qj.squaredNorm() == 0.0f) {
                        continue;
                    }
                    qj.normalize();
                }
                sum += link.weight * ClosestRotation(qj, mExtrinsic ? nj : n, own, rosy);
            }
            Eigen::Vector3f tangent = sum - n * n.dot(sum);
            next.col(v) = tangent.squaredNorm() > 0.0f ? Eigen::Vector3f(tangent.normalized()) : own;
        }
        Q.swap(next);
    }
}

// Positions follow the vertices: the extraction places its own vertices on the surface.
void Optimizer::solvePositions() { mHierarchy.O() = mHierarchy.V().topRows(3); }

} // namespace InstantMeshes
