#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "FieldFixture.h"

namespace {

using namespace InstantMeshes;
using namespace InstantMeshes::Testing;

// The tables, normals, areas and hierarchy that the remeshing builds before it solves the fields.
struct Prepared {
    MatrixXu F;
    MatrixXf V, N;
    VectorXu V2E, E2E;
    VectorXb boundary, nonManifold;
    VectorXf A;
    MultiResolutionHierarchy hierarchy;
};

// A torus with a fin on one edge (three faces there) beside an open grid, subdivided to many times
// its faces so that every parallel step splits its work.
Prepared Build(int threads) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    const Surface torus = Torus(60, 40, 1.0f, 0.3f), grid = Grid(30);
    const auto torusVertices = static_cast<std::uint32_t>(torus.V.cols());
    Prepared s;
    s.V.resize(3, torus.V.cols() + grid.V.cols() + 1);
    s.V << torus.V, (grid.V * 0.05f).colwise() + Eigen::Vector3f(3, 0, 0), Eigen::Vector3f(0, 0, 2);
    s.F.resize(3, torus.F.cols() + grid.F.cols() + 1);
    s.F << torus.F, (grid.F.array() + torusVertices).matrix(),
        Eigen::Matrix<std::uint32_t, 3, 1>(torus.F(1, 0), torus.F(0, 0), static_cast<std::uint32_t>(s.V.cols() - 1));
    subdivide(s.F, s.V, s.V2E, s.E2E, s.boundary, s.nonManifold, 0.02f, true);
    build_dedge(s.F, s.V, s.V2E, s.E2E, s.boundary, s.nonManifold);
    generate_smooth_normals(s.F, s.V, s.V2E, s.E2E, s.nonManifold, s.N);
    compute_dual_vertex_areas(s.F, s.V, s.V2E, s.E2E, s.nonManifold, s.A);
    s.hierarchy.setAdjacency(AdjacencyMatrix(s.F, s.V2E, s.E2E, s.nonManifold));
    s.hierarchy.setF(MatrixXu(s.F));
    s.hierarchy.setE2E(VectorXu(s.E2E));
    s.hierarchy.setV(MatrixXf(s.V));
    s.hierarchy.setN(MatrixXf(s.N));
    s.hierarchy.setA(s.A);
    s.hierarchy.build(true);
    s.hierarchy.resetSolution();
    return s;
}

template <typename Matrix>
bool Same(const Matrix& a, const Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() && a == b;
}

// Every step writes to places of its own and sums in a fixed order, so the set-up comes out bit for
// bit the same on any number of threads.
TEST(RemeshSetUp, IsTheSameOnAnyNumberOfThreads) {
    const Prepared one = Build(1);
    ASSERT_GT(one.F.cols(), 100000);
    ASSERT_TRUE(one.boundary.any());
    ASSERT_TRUE(one.nonManifold.any());
    ASSERT_GT(one.hierarchy.levels(), 10u);
    for (const int threads : {3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Prepared many = Build(threads);
        EXPECT_TRUE(Same(many.F, one.F));
        EXPECT_TRUE(Same(many.V, one.V));
        EXPECT_TRUE(Same(many.V2E, one.V2E));
        EXPECT_TRUE(Same(many.E2E, one.E2E));
        EXPECT_TRUE(Same(many.boundary, one.boundary));
        EXPECT_TRUE(Same(many.nonManifold, one.nonManifold));
        EXPECT_TRUE(Same(many.N, one.N));
        EXPECT_TRUE(Same(many.A, one.A));
        ASSERT_EQ(many.hierarchy.levels(), one.hierarchy.levels());
        for (int l = 0; l < static_cast<int>(one.hierarchy.levels()); ++l) {
            SCOPED_TRACE("level " + std::to_string(l));
            const auto &a = many.hierarchy.level(l), &b = one.hierarchy.level(l);
            EXPECT_TRUE(Same(a.V, b.V));
            EXPECT_TRUE(Same(a.N, b.N));
            EXPECT_TRUE(Same(a.A, b.A));
            EXPECT_TRUE(Same(a.adjacencyOffsets, b.adjacencyOffsets));
            EXPECT_TRUE(Same(a.adjacencyIds, b.adjacencyIds));
            EXPECT_TRUE(Same(a.adjacencyWeights, b.adjacencyWeights));
            EXPECT_TRUE(Same(a.phaseOffsets, b.phaseOffsets));
            EXPECT_TRUE(Same(a.phaseVertices, b.phaseVertices));
            EXPECT_TRUE(Same(a.toUpper, b.toUpper));
            EXPECT_TRUE(Same(a.toLower, b.toLower));
        }
    }
}

// Each coarser level pairs neighbours greedily, best score first (similar normals, small joint
// area), equal scores in the order of their smaller and then larger vertex; the vertices left over
// follow alone, in their order. Checked against one plain stable sort on levels large enough for
// the candidates to span many blocks of the parallel sort.
TEST(RemeshSetUp, PairsNeighboursGreedilyBestScoreFirst) {
    const Prepared s = Build(8);
    for (int l = 0; l < 3; ++l) {
        SCOPED_TRACE("level " + std::to_string(l));
        const auto &fine = s.hierarchy.level(l), &coarse = s.hierarchy.level(l + 1);
        struct Candidate {
            float score;
            std::uint32_t a, b;
        };
        std::vector<Candidate> candidates;
        for (std::uint32_t a = 0; a < fine.V.cols(); ++a) {
            for (auto e = fine.adjacencyOffsets[a]; e < fine.adjacencyOffsets[a + 1]; ++e) {
                const std::uint32_t b = fine.adjacencyIds[e];
                if (b > a) {
                    const float area = fine.A[a] + fine.A[b];
                    candidates.push_back({fine.N.col(a).dot(fine.N.col(b)) / (area > 0 ? area : 1.0f), a, b});
                }
            }
        }
        ASSERT_GT(candidates.size(), 100000u);
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& x, const Candidate& y) { return x.score > y.score; });
        std::vector<bool> taken(static_cast<std::size_t>(fine.V.cols()), false);
        std::vector<std::array<std::uint32_t, 2>> expected;
        for (const Candidate& c : candidates) {
            if (!taken[c.a] && !taken[c.b]) {
                taken[c.a] = taken[c.b] = true;
                expected.push_back({c.a, c.b});
            }
        }
        for (std::uint32_t v = 0; v < fine.V.cols(); ++v) {
            if (!taken[v]) {
                expected.push_back({v, INVALID});
            }
        }
        ASSERT_EQ(static_cast<std::size_t>(coarse.toLower.cols()), expected.size());
        for (std::size_t c = 0; c < expected.size(); ++c) {
            ASSERT_EQ(coarse.toLower(0, c), expected[c][0]) << "coarse vertex " << c;
            ASSERT_EQ(coarse.toLower(1, c), expected[c][1]) << "coarse vertex " << c;
            for (const std::uint32_t member : expected[c]) {
                if (member != INVALID) {
                    ASSERT_EQ(fine.toUpper[member], c) << "fine vertex " << member;
                }
            }
        }
    }
}

} // namespace
