#pragma once

#include "InstantMeshes/AdjacencyMatrix.h"
#include "InstantMeshes/Common.h"

namespace InstantMeshes {

// The fields being solved for: per vertex a tangent orientation Q and a position O, with optional
// constraints (CQ, CO) and their weights (CQw, COw). This hierarchy keeps the finest level only;
// level arguments other than 0 refer to it as well.
class MultiResolutionHierarchy {
public:
    void setAdjacency(AdjacencyMatrix&& adjacency) { mAdjacency = std::move(adjacency); }
    void setF(MatrixXu&& F) { mF = std::move(F); }
    void setE2E(VectorXu&& E2E) { mE2E = std::move(E2E); }
    void setV(MatrixXf&& V) { mV = std::move(V); }
    void setN(MatrixXf&& N) { mN = std::move(N); }
    void setA(const VectorXf& A) { mA = A; }
    void setScale(float scale) { mScale = scale; }

    // Checks that the loaded data agree in size and prepares the solution and constraint storage.
    void build(bool deterministic = false, const ProgressCallback& progress = {});
    // A start for the fields: every orientation a tangent of its normal, every position its vertex.
    void resetSolution();
    void clearConstraints();
    // Turns the orientation constraints into tangents of the normals; positions need nothing.
    void propagateConstraints(int rosy, int posy);

    std::size_t levels() const { return 1; }
    std::size_t vertexCount() const { return static_cast<std::size_t>(mV.cols()); }
    std::size_t faceCount() const { return static_cast<std::size_t>(mF.cols()); }
    float scale() const { return mScale; }

    const AdjacencyMatrix& adj(int = 0) const { return mAdjacency; }
    const MatrixXu& F() const { return mF; }
    const VectorXu& E2E() const { return mE2E; }
    const VectorXf& A(int = 0) const { return mA; }
    MatrixXf& V(int = 0) { return mV; }
    MatrixXf& N(int = 0) { return mN; }
    MatrixXf& Q(int = 0) { return mQ; }
    MatrixXf& O(int = 0) { return mO; }
    MatrixXf& CQ(int = 0) { return mCQ; }
    MatrixXf& CO(int = 0) { return mCO; }
    VectorXf& CQw(int = 0) { return mCQw; }
    VectorXf& COw(int = 0) { return mCOw; }
    const MatrixXf& V(int = 0) const { return mV; }
    const MatrixXf& N(int = 0) const { return mN; }
    const MatrixXf& Q(int = 0) const { return mQ; }
    const MatrixXf& O(int = 0) const { return mO; }

private:
    AdjacencyMatrix mAdjacency;
    MatrixXu mF;
    VectorXu mE2E;
    MatrixXf mV, mN, mQ, mO, mCQ, mCO;
    VectorXf mA, mCQw, mCOw;
    float mScale = 0.0f;
};

// A tangent of n, the same for equal normals.
Eigen::Vector3f any_tangent(const Eigen::Vector3f& n);

} // namespace InstantMeshes
