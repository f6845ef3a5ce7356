#pragma once

#include <vector>

#include "InstantMeshes/AdjacencyMatrix.h"
#include "InstantMeshes/Common.h"

namespace InstantMeshes {

// The fields being solved for: per vertex a tangent orientation Q and a position O, with optional
// constraints (CQ, CO) and their weights (CQw, COw), on a pyramid of ever coarser copies of the
// surface. Level 0 is the input; every coarser level merges pairs of neighbouring vertices of the
// level below, so the fields can be solved coarse to fine and a few sweeps per level suffice.
class MultiResolutionHierarchy {
public:
    // One level's data, all in flat arrays: vertex v's neighbours are adjacencyIds[adjacencyOffsets[v]
    // .. adjacencyOffsets[v + 1]), and the vertices of colour c (no two of them neighbours, so they
    // can be updated at once) are phaseVertices[phaseOffsets[c] .. phaseOffsets[c + 1]).
    struct Level {
        MatrixXf V, N, Q, O, CQ, CO;
        VectorXf A, CQw, COw;
        VectorXu adjacencyOffsets, adjacencyIds;
        VectorXf adjacencyWeights;
        VectorXu phaseOffsets, phaseVertices;
        // The vertex of the next coarser level each vertex merged into (empty on the coarsest).
        VectorXu toUpper;
        // The one or two vertices of the next finer level each vertex stands for (INVALID when one;
        // empty on level 0).
        MatrixXu toLower;
    };

    void setAdjacency(AdjacencyMatrix&& adjacency) { mAdjacency = std::move(adjacency); }
    void setF(MatrixXu&& F) { mF = std::move(F); }
    void setE2E(VectorXu&& E2E) { mE2E = std::move(E2E); }
    void setV(MatrixXf&& V);
    void setN(MatrixXf&& N);
    void setA(const VectorXf& A);
    void setScale(float scale) { mScale = scale; }

    // Checks that the loaded data agree in size and builds the coarser levels, their neighbours and
    // their colourings, with no constraints. The result depends on the input only. The fields have
    // no values until resetSolution.
    void build(bool deterministic = false, const ProgressCallback& progress = {});
    // A start for the fields on every level: orientations tangent to the normals, positions at the
    // vertices.
    void resetSolution();
    // Whether every level's fields have values.
    bool hasSolution() const;
    void clearConstraints();
    // Turns the orientation constraints into tangents of the normals and hands every level's
    // constraints down to the coarser levels.
    void propagateConstraints(int rosy, int posy);

    std::size_t levels() const { return mLevels.size(); }
    std::size_t vertexCount(int level = 0) const { return static_cast<std::size_t>(level_(level).V.cols()); }
    std::size_t faceCount() const { return static_cast<std::size_t>(mF.cols()); }
    float scale() const { return mScale; }

    const AdjacencyMatrix& adj(int = 0) const { return mAdjacency; }
    const MatrixXu& F() const { return mF; }
    const VectorXu& E2E() const { return mE2E; }
    const Level& level(int level) const { return level_(level); }
    Level& level(int level) { return level_(level); }

    const VectorXf& A(int l = 0) const { return level_(l).A; }
    MatrixXf& V(int l = 0) { return level_(l).V; }
    MatrixXf& N(int l = 0) { return level_(l).N; }
    MatrixXf& Q(int l = 0) { return level_(l).Q; }
    MatrixXf& O(int l = 0) { return level_(l).O; }
    MatrixXf& CQ(int l = 0) { return level_(l).CQ; }
    MatrixXf& CO(int l = 0) { return level_(l).CO; }
    VectorXf& CQw(int l = 0) { return level_(l).CQw; }
    VectorXf& COw(int l = 0) { return level_(l).COw; }
    const MatrixXf& V(int l = 0) const { return level_(l).V; }
    const MatrixXf& N(int l = 0) const { return level_(l).N; }
    const MatrixXf& Q(int l = 0) const { return level_(l).Q; }
    const MatrixXf& O(int l = 0) const { return level_(l).O; }

private:
    // Negative levels name the finest, as the optimiser's callers pass -1 for "all".
    const Level& level_(int l) const { return mLevels[l < 0 ? 0 : static_cast<std::size_t>(l)]; }
    Level& level_(int l) { return mLevels[l < 0 ? 0 : static_cast<std::size_t>(l)]; }

    AdjacencyMatrix mAdjacency;
    MatrixXu mF;
    VectorXu mE2E;
    std::vector<Level> mLevels{1};
    float mScale = 0.0f;
};

// A tangent of n, the same for equal normals.
Eigen::Vector3f any_tangent(const Eigen::Vector3f& n);

} // namespace InstantMeshes
