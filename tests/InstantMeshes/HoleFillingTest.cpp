#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HoleFilling.h"

namespace {

using InstantMeshes::Triangle;

struct DropCase {
    std::string name;
    std::vector<Eigen::Vector3f> points;
    std::vector<Triangle> triangles;
    // What is left, in the order the faces came in.
    std::vector<Triangle> left;
};

void PrintTo(const DropCase& c, std::ostream* out) {
    *out << c.name;
}

// Six points: a square 0 1 2 3 in the plane z = 0, 4 above its middle and 5 below it.
std::vector<Eigen::Vector3f> Square() {
    return {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0.5f, 1}, {0.5f, 0.5f, -1}};
}

std::vector<DropCase> NonManifoldCases() {
    return {
        {"Empty", Square(), {}, {}},
        {"OppositePairStays", Square(), {{0, 1, 2}, {1, 0, 3}}, {{0, 1, 2}, {1, 0, 3}}},
        {"FourOnOneEdge", Square(), {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}, {1, 0, 5}, {2, 3, 4}}, {{2, 3, 4}}},
        {"ThreeOnOneEdge", Square(), {{0, 1, 2}, {1, 0, 3}, {1, 0, 4}, {2, 3, 4}}, {{2, 3, 4}}},
        // Two faces running an edge the same way cannot be walked around, however few.
        {"SameWayTwice", Square(), {{0, 1, 2}, {0, 1, 3}, {2, 3, 4}}, {{2, 3, 4}}},
        {"SameFaceTwice", Square(), {{0, 1, 2}, {0, 1, 2}, {2, 1, 3}, {3, 4, 5}}, {{3, 4, 5}}},
        // A side from a corner to itself is one face's: no reason to drop it.
        {"RepeatedCorner", Square(), {{4, 4, 5}, {0, 1, 2}}, {{4, 4, 5}, {0, 1, 2}}},
        {"LoopSideTwice", Square(), {{4, 4, 5}, {4, 4, 2}, {0, 1, 2}}, {{0, 1, 2}}},
    };
}

class NonManifoldFaces : public ::testing::TestWithParam<DropCase> {};

TEST_P(NonManifoldFaces, DropsEveryFaceOnAnEdgeThatCannotBeWalkedAround) {
    std::vector<Triangle> triangles = GetParam().triangles;
    InstantMeshes::remove_non_manifold_faces(triangles);
    EXPECT_EQ(triangles, GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(Shapes, NonManifoldFaces, ::testing::ValuesIn(NonManifoldCases()),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

// A strip of n squares along x, two triangles each, all facing +z; corner 2 i at (i, 0), 2 i + 1
// at (i, 1).
DropCase Strip(std::string name, std::uint32_t n) {
    DropCase c{std::move(name), {}, {}, {}};
    for (std::uint32_t i = 0; i <= n; ++i) {
        c.points.emplace_back(static_cast<float>(i), 0.0f, 0.0f);
        c.points.emplace_back(static_cast<float>(i), 1.0f, 0.0f);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t a = 2 * i;
        c.triangles.push_back({a, a + 2, a + 3});
        c.triangles.push_back({a, a + 3, a + 1});
    }
    c.left = c.triangles;
    return c;
}

// The strip with square `at`'s second triangle turned over onto its first: the surface folds back
// along their diagonal, and both go.
DropCase FoldedStrip(std::string name, std::uint32_t n, std::uint32_t at) {
    DropCase c = Strip(std::move(name), n);
    const std::uint32_t a = 2 * at;
    c.points.push_back(c.points[a + 2] + Eigen::Vector3f(0.0f, -0.5f, 0.0f));
    const auto lifted = static_cast<std::uint32_t>(c.points.size() - 1);
    c.triangles[2 * at + 1] = {a, a + 3, lifted};
    c.left.clear();
    for (std::size_t f = 0; f < c.triangles.size(); ++f) {
        if (f != 2 * at && f != 2 * at + 1) {
            c.left.push_back(c.triangles[f]);
        }
    }
    return c;
}

std::vector<DropCase> FoldCases() {
    return {
        {"Empty", Square(), {}, {}},
        Strip("FlatStrip", 3),
        // Normals about 117 degrees apart: a sharp crease, but no fold.
        {"SharpCrease", Square(), {{0, 1, 2}, {2, 1, 5}}, {{0, 1, 2}, {2, 1, 5}}},
        FoldedStrip("FoldInTheMiddle", 5, 2),
        // Large enough to be judged in many blocks; the fold sits near the end.
        FoldedStrip("FoldInALongStrip", 20000, 19990),
    };
}

class Folds : public ::testing::TestWithParam<DropCase> {};

TEST_P(Folds, DropsBothFacesOfAFoldAndKeepsTheRestInOrder) {
    std::vector<Triangle> triangles = GetParam().triangles;
    const bool any = InstantMeshes::remove_folds(GetParam().points, triangles);
    EXPECT_EQ(any, triangles.size() != GetParam().triangles.size());
    EXPECT_EQ(triangles, GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Folds, ::testing::ValuesIn(FoldCases()),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

// A fold that comes back after its gap was closed is taken out with the faces around it: each ring
// adds the faces across the sides of those taken so far, the rest keep their order. In the strip
// folded at square 3 (faces 6 and 7; face 7 turned over onto a corner of its own), face 9 of square
// 4 shares a rung with face 6, and face 8 the diagonal with face 9.
TEST(Folds, RingsWidenTheGapAroundAFold) {
    const DropCase folded = FoldedStrip("", 7, 3);
    const std::map<int, std::set<std::size_t>> dropped{{1, {6, 7, 9}}, {2, {6, 7, 8, 9}}};
    for (const auto& [rings, faces] : dropped) {
        SCOPED_TRACE(rings);
        std::vector<Triangle> triangles = folded.triangles;
        EXPECT_TRUE(InstantMeshes::remove_folds(folded.points, triangles, rings));
        std::vector<Triangle> left;
        for (std::size_t f = 0; f < folded.triangles.size(); ++f) {
            if (faces.count(f) == 0) {
                left.push_back(folded.triangles[f]);
            }
        }
        EXPECT_EQ(triangles, left);
    }
}

} // namespace
