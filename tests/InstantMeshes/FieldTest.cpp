#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "FieldFixture.h"
#include "InstantMeshes/Extraction.h"

namespace {

using InstantMeshes::MatrixXf;
using InstantMeshes::MultiResolutionHierarchy;
using namespace InstantMeshes::Testing;

// Every level halves (about) the one below, keeps its area, and colours its vertices so that no two
// neighbours share a colour; the coarsest level is tiny.
TEST(Hierarchy, LevelsShrinkAndColoursSeparateNeighbours) {
    MultiResolutionHierarchy h;
    Load(h, Sphere(5), 0.05f);
    ASSERT_GT(h.levels(), 8u);
    EXPECT_LE(h.vertexCount(static_cast<int>(h.levels()) - 1), 4u);
    for (int l = 0; l < static_cast<int>(h.levels()); ++l) {
        const MultiResolutionHierarchy::Level& level = h.level(l);
        const auto n = level.V.cols();
        EXPECT_NEAR(level.A.sum(), h.level(0).A.sum(), 1e-3f * h.level(0).A.sum()) << "level " << l;
        if (l > 0) {
            EXPECT_LT(n, 0.75 * h.level(l - 1).V.cols()) << "level " << l;
        }
        std::vector<int> colour(static_cast<std::size_t>(n), -1);
        for (Eigen::Index c = 0; c + 1 < level.phaseOffsets.size(); ++c) {
            for (auto k = level.phaseOffsets[c]; k < level.phaseOffsets[c + 1]; ++k) {
                ASSERT_EQ(colour[level.phaseVertices[k]], -1) << "vertex listed twice on level " << l;
                colour[level.phaseVertices[k]] = static_cast<int>(c);
            }
        }
        for (Eigen::Index v = 0; v < n; ++v) {
            ASSERT_GE(colour[static_cast<std::size_t>(v)], 0) << "vertex without colour on level " << l;
            for (auto e = level.adjacencyOffsets[v]; e < level.adjacencyOffsets[v + 1]; ++e) {
                ASSERT_NE(colour[static_cast<std::size_t>(v)], colour[level.adjacencyIds[e]]) << "level " << l;
            }
        }
    }
}

struct Symmetry {
    std::string name;
    int rosy;
    int posy;
    bool extrinsic;
};

std::string RowName(const testing::TestParamInfo<Symmetry>& info) {
    return info.param.name;
}

// A half turn (rosy 2) has no sign, so the index sums are checked for the finer symmetries only.
const Symmetry kSignedSymmetries[] = {
    {"Rosy4Quads", 4, 4, true},
    {"Rosy6Triangles", 6, 3, true},
    {"Rosy4QuadsIntrinsic", 4, 4, false},
    {"Rosy6TrianglesIntrinsic", 6, 3, false},
};

const Symmetry kSymmetries[] = {
    {"Rosy2Quads", 2, 4, true},
    {"Rosy4Quads", 4, 4, true},
    {"Rosy6Triangles", 6, 3, true},
    {"Rosy4QuadsIntrinsic", 4, 4, false},
    {"Rosy6TrianglesIntrinsic", 6, 3, false},
};

// The lattice coordinates of p in the frame of vertex 0 (unit spacing along q and its turn).
Eigen::Vector2f Coordinates(const Eigen::Vector3f& p, const Eigen::Vector3f& q, int posy) {
    const Eigen::Vector3f t = Eigen::Vector3f::UnitZ().cross(q);
    if (posy == 4) {
        return {p.dot(q), p.dot(t)};
    }
    const float b = p.dot(t) / 0.8660254f;
    return {p.dot(q) - 0.5f * b, b};
}

class FlatField : public testing::TestWithParam<Symmetry> {};

// Solves both fields of a symmetry on a flat grid of 24 x 24 vertices one unit apart.
void SolveGrid(MultiResolutionHierarchy& h, const Symmetry& s, float scale) {
    Load(h, Grid(24), scale);
    Solve(h, s.rosy, s.posy, s.extrinsic);
}

// On a plane the smooth field is constant up to its symmetry, and the position field is one
// lattice: every vertex's lattice point is a whole number of steps from every other, lies within a
// cell of its vertex, and no face is singular.
TEST_P(FlatField, IsOneLatticeWithoutSingularities) {
    const Symmetry s = GetParam();
    const float scale = 2.5f;
    MultiResolutionHierarchy h;
    SolveGrid(h, s, scale);
    const Eigen::Vector3f q0 = h.Q().col(0), o0 = h.O().col(0);
    for (Eigen::Index v = 0; v < h.Q().cols(); ++v) {
        const Eigen::Vector3f q = h.Q().col(v);
        const float angle = std::atan2(q0.cross(q).z(), q0.dot(q));
        const float step = 2.0f * static_cast<float>(M_PI) / static_cast<float>(s.rosy);
        EXPECT_NEAR(std::remainder(angle, step), 0.0f, 1e-3f) << "vertex " << v;
        const Eigen::Vector2f c = Coordinates((h.O().col(v) - o0) / scale, q0, s.posy);
        EXPECT_NEAR(c.x(), std::round(c.x()), 1e-2f) << "vertex " << v;
        EXPECT_NEAR(c.y(), std::round(c.y()), 1e-2f) << "vertex " << v;
        EXPECT_LT((h.O().col(v) - h.V().col(v)).norm(), scale) << "vertex " << v;
        EXPECT_NEAR(h.O()(2, v), 0.0f, 1e-4f);
    }
    std::map<std::uint32_t, std::uint32_t> orientation;
    std::map<std::uint32_t, Eigen::Vector2i> position;
    InstantMeshes::compute_orientation_singularities(h, orientation, s.extrinsic, s.rosy);
    InstantMeshes::compute_position_singularities(h, orientation, position, s.extrinsic, s.rosy, s.posy);
    EXPECT_TRUE(orientation.empty());
    EXPECT_TRUE(position.empty());
}

INSTANTIATE_TEST_SUITE_P(Symmetries, FlatField, testing::ValuesIn(kSymmetries), RowName);

// Each vertex's lattice origin ends on the lattice point nearest the vertex: within the radius
// of a lattice cell's Voronoi region (half the square's diagonal, or the triangle's circumradius).
// The grid's unit spacing against the lattice's 2.3 puts vertices all over their cells.
TEST_P(FlatField, EveryOriginIsTheLatticePointNearestItsVertex) {
    const Symmetry s = GetParam();
    const float scale = 2.3f;
    MultiResolutionHierarchy h;
    SolveGrid(h, s, scale);
    const float radius = scale * (s.posy == 3 ? 1.0f / std::sqrt(3.0f) : 1.0f / std::sqrt(2.0f));
    float farthest = 0.0f;
    for (Eigen::Index v = 0; v < h.O().cols(); ++v) {
        const float distance = (h.O().col(v) - h.V().col(v)).norm();
        EXPECT_LE(distance, radius * 1.001f) << "vertex " << v;
        farthest = std::max(farthest, distance);
    }
    // Some vertex lies far out in its cell, so the bound was put to the test.
    EXPECT_GT(farthest, 0.8f * radius);
}

// A vertex whose position is held keeps exactly its held lattice point, and on a plane the rest
// of the field forms one lattice through it.
TEST_P(FlatField, HeldPositionAnchorsTheLattice) {
    const Symmetry s = GetParam();
    const float scale = 2.5f;
    const int size = 24;
    const Eigen::Index held = size * (size / 2) + size / 2;
    MultiResolutionHierarchy h;
    Load(h, Grid(size), scale);
    const float shift[3] = {1.6f, -1.4f, 0.0f};
    Eigen::Vector3f anchor;
    for (int k = 0; k < 3; ++k) {
        anchor[k] = h.V()(k, held) + shift[k];
        h.CO()(k, held) = anchor[k];
    }
    h.COw()[held] = 1.0f;
    h.propagateConstraints(s.rosy, s.posy);
    Solve(h, s.rosy, s.posy, s.extrinsic);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(h.O()(k, held), anchor[k]);
    }
    const Eigen::Vector3f q0 = h.Q().col(held);
    for (Eigen::Index v = 0; v < h.O().cols(); ++v) {
        const Eigen::Vector2f c = Coordinates((h.O().col(v) - anchor) / scale, q0, s.posy);
        EXPECT_NEAR(c.x(), std::round(c.x()), 1e-2f) << "vertex " << v;
        EXPECT_NEAR(c.y(), std::round(c.y()), 1e-2f) << "vertex " << v;
    }
}

// Index theorem: the turns of a smooth field around its singularities add up to rosy times the
// surface's Euler characteristic (2 for a sphere, 0 for a torus).
class ClosedSurfaceField : public testing::TestWithParam<Symmetry> {};

int SignedIndexSum(const std::map<std::uint32_t, std::uint32_t>& singularities, int rosy) {
    int sum = 0;
    for (const auto& [face, index] : singularities) {
        sum += static_cast<int>(index) > rosy / 2 ? static_cast<int>(index) - rosy : static_cast<int>(index);
    }
    return sum;
}

TEST_P(ClosedSurfaceField, SingularitiesAddUpToTheEulerCharacteristic) {
    const Symmetry s = GetParam();
    const struct {
        const char* name;
        Surface surface;
        int euler;
    } shapes[] = {{"sphere", Sphere(4), 2}, {"torus", Torus(48, 24, 1.0f, 0.4f), 0}};
    for (const auto& shape : shapes) {
        MultiResolutionHierarchy h;
        Load(h, shape.surface, 0.1f);
        Solve(h, s.rosy, s.posy, s.extrinsic, false);
        std::map<std::uint32_t, std::uint32_t> singularities;
        InstantMeshes::compute_orientation_singularities(h, singularities, s.extrinsic, s.rosy);
        EXPECT_EQ(SignedIndexSum(singularities, s.rosy), s.rosy * shape.euler) << shape.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Symmetries, ClosedSurfaceField, testing::ValuesIn(kSignedSymmetries), RowName);

// The sweeps update the vertices of one colour at once, so the fields come out bit for bit the
// same on any number of threads.
class ThreadCount : public testing::TestWithParam<int> {};

TEST_P(ThreadCount, GivesTheSameFieldsAsOneThread) {
    const auto solve = [](int threads, MatrixXf& Q, MatrixXf& O) {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                        static_cast<std::size_t>(threads));
        MultiResolutionHierarchy h;
        Load(h, Sphere(7), 0.02f);
        Solve(h, 4, 4, true);
        Q = h.Q();
        O = h.O();
    };
    MatrixXf Q1, O1, Q, O;
    solve(1, Q1, O1);
    solve(GetParam(), Q, O);
    ASSERT_GT(Q1.cols(), 20000);
    EXPECT_TRUE(Q == Q1);
    EXPECT_TRUE(O == O1);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadCount, testing::Values(2, 3, 8), [](const testing::TestParamInfo<int>& info) {
    return std::to_string(info.param) + "Threads";
});

} // namespace
