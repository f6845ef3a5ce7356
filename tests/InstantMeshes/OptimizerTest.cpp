#include <gtest/gtest.h>

#include "InstantMeshes/AdjacencyMatrix.h"
#include "InstantMeshes/DirectedEdges.h"
#include "InstantMeshes/Optimizer.h"

namespace {

using InstantMeshes::MatrixXf;
using InstantMeshes::MatrixXu;
using InstantMeshes::VectorXb;
using InstantMeshes::VectorXu;

// A flat grid of n x n vertices in the xy plane, loaded into a hierarchy.
void LoadGrid(InstantMeshes::MultiResolutionHierarchy& hierarchy, int n) {
    MatrixXf V(3, n * n), N(3, n * n);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            V.col(y * n + x) << static_cast<float>(x), static_cast<float>(y), 0.0f;
            N.col(y * n + x) << 0.0f, 0.0f, 1.0f;
        }
    }
    MatrixXu F(3, 2 * (n - 1) * (n - 1));
    int f = 0;
    for (int y = 0; y + 1 < n; ++y) {
        for (int x = 0; x + 1 < n; ++x) {
            const auto at = [n](int i, int j) { return static_cast<std::uint32_t>(j * n + i); };
            F.col(f++) << at(x, y), at(x + 1, y), at(x + 1, y + 1);
            F.col(f++) << at(x, y), at(x + 1, y + 1), at(x, y + 1);
        }
    }
    VectorXu V2E, E2E;
    VectorXb boundary, nonManifold;
    InstantMeshes::build_dedge(F, V, V2E, E2E, boundary, nonManifold);
    hierarchy.setAdjacency(InstantMeshes::AdjacencyMatrix(F, V2E, E2E, nonManifold));
    hierarchy.setF(std::move(F));
    hierarchy.setE2E(std::move(E2E));
    hierarchy.setV(std::move(V));
    hierarchy.setN(std::move(N));
    hierarchy.setA(InstantMeshes::VectorXf::Ones(n * n));
    hierarchy.setScale(1.0f);
    hierarchy.build();
    hierarchy.resetSolution();
}

// One vertex held at 30 degrees: the rest of a small flat grid turns to it (up to quarter turns
// for a 4-fold field).
TEST(Optimizer, SmoothsTheFieldTowardsConstraints) {
    InstantMeshes::MultiResolutionHierarchy hierarchy;
    LoadGrid(hierarchy, 5);
    const Eigen::Vector3f held(std::cos(0.5236f), std::sin(0.5236f), 0.0f);
    for (int k = 0; k < 3; ++k) {
        hierarchy.CQ()(k, 12) = held[k];
    }
    hierarchy.CQw()[12] = 1.0f;
    hierarchy.propagateConstraints(4, 4);
    {
        InstantMeshes::Optimizer optimizer(hierarchy, false, 200);
        optimizer.setRoSy(4);
        optimizer.optimizeOrientations(-1);
        {
            std::lock_guard<std::mutex> lock(optimizer.mutex());
            optimizer.cond().notify_all();
        }
        optimizer.wait();
    }
    for (Eigen::Index v = 0; v < hierarchy.Q().cols(); ++v) {
        const Eigen::Vector3f q = hierarchy.Q().col(v);
        const float alignment = std::max(std::abs(q.dot(held)), std::abs(q.cross(held).z()));
        EXPECT_GT(alignment, 0.999f) << "vertex " << v;
        EXPECT_NEAR(q.z(), 0.0f, 1e-6f);
    }
}

// A hierarchy whose fields have no start yet is refused, not read.
TEST(Optimizer, RefusesFieldsWithoutAStart) {
    InstantMeshes::MultiResolutionHierarchy hierarchy;
    LoadGrid(hierarchy, 4);
    hierarchy.build();
    InstantMeshes::Optimizer optimizer(hierarchy, false, -1);
    optimizer.optimizeOrientations(-1);
    {
        std::lock_guard<std::mutex> lock(optimizer.mutex());
        optimizer.cond().notify_all();
    }
    EXPECT_THROW(optimizer.wait(), std::logic_error);
}

// The worker ends through its running flag, and the destructor ends it when its owner did not,
// even with a request pending that nobody waited for.
TEST(Optimizer, WorkerAlwaysEnds) {
    InstantMeshes::MultiResolutionHierarchy hierarchy;
    LoadGrid(hierarchy, 4);
    {
        InstantMeshes::Optimizer optimizer(hierarchy, false, -1);
        {
            std::lock_guard<std::mutex> lock(optimizer.mutex());
            optimizer.running() = false;
        }
        optimizer.cond().notify_all();
        optimizer.thread().join();
        EXPECT_FALSE(optimizer.thread().joinable());
        // Waiting after the end returns instead of hanging.
        optimizer.optimizePositions(-1);
        optimizer.wait();
    }
    {
        InstantMeshes::Optimizer optimizer(hierarchy, false, -1);
        optimizer.optimizeOrientations(-1);
    }
    {
        InstantMeshes::Optimizer optimizer(hierarchy, false, -1);
    }
}

} // namespace
