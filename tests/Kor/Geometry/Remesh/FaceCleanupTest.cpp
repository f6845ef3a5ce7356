#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Geometry/Remesh/FaceCleanup.h"

namespace {

using Kor::Geometry::AnyMesh;
using Kor::Geometry::FieldAligned::CopyFaces;
using Kor::Geometry::FieldAligned::FaceMatrix;
using Kor::Geometry::FieldAligned::PositionMatrix;

constexpr double kPi = 3.14159265358979323846;

PositionMatrix Positions(const std::vector<Eigen::Vector3f>& points) {
    PositionMatrix positions(3, static_cast<Eigen::Index>(points.size()));
    for (std::size_t i = 0; i < points.size(); ++i) {
        positions.col(static_cast<Eigen::Index>(i)) = points[i];
    }
    return positions;
}

FaceMatrix Faces(int rows, const std::vector<std::vector<std::uint32_t>>& columns) {
    FaceMatrix faces(rows, static_cast<Eigen::Index>(columns.size()));
    for (std::size_t f = 0; f < columns.size(); ++f) {
        for (int r = 0; r < rows; ++r) {
            faces(r, static_cast<Eigen::Index>(f)) = columns[f][static_cast<std::size_t>(r)];
        }
    }
    return faces;
}

// Two triangles on the edge (0, 1) along x: vertex 2 in the xy plane, vertex 3 turned about the
// x axis by the given angle from it, so the normals stand 180 - angle degrees apart.
PositionMatrix Hinge(double openingDegrees) {
    const double a = openingDegrees * kPi / 180.0;
    return Positions({{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0},
                      {0.5f, static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))}});
}

// A vertex 4 inside the square 0..3 (on neither diagonal), and a far vertex 5.
PositionMatrix Square() {
    return Positions({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.45f, 0.4f, 0}, {3, 3, 0}});
}

struct CleanupCase {
    std::string name;
    PositionMatrix positions;
    FaceMatrix faces;
    std::vector<AnyMesh::Triangle> triangles;
    std::vector<AnyMesh::Quad> quads;
};

std::string CaseName(const testing::TestParamInfo<CleanupCase>& info) { return info.param.name; }

class FaceCleanupTable : public testing::TestWithParam<CleanupCase> {};

TEST_P(FaceCleanupTable, KeepsOnlySoundFaces) {
    const CleanupCase& c = GetParam();
    // Leftovers in the outputs must not survive the call.
    std::vector<AnyMesh::Triangle> triangles{{9, 9, 9}};
    std::vector<AnyMesh::Quad> quads{{9, 9, 9, 9}};
    CopyFaces(triangles, quads, c.positions, c.faces);
    EXPECT_EQ(triangles, c.triangles);
    EXPECT_EQ(quads, c.quads);
}

const PositionMatrix flat = Positions({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1e-7f, 0, 0}, {2, 0, 0}});

INSTANTIATE_TEST_SUITE_P(
    Triangles, FaceCleanupTable,
    testing::Values(
        CleanupCase{"SoundTrianglesKeepOrderAndWinding", flat, Faces(3, {{0, 1, 2}, {1, 3, 2}}), {{0, 1, 2}, {1, 3, 2}}, {}},
        CleanupCase{"RepeatedCornerDropped", flat, Faces(3, {{0, 1, 1}, {2, 0, 2}, {1, 3, 2}}), {{1, 3, 2}}, {}},
        // |n| = 1e-7 lies below the absolute limit 2e-6 (a sliver at the scale of the positions).
        CleanupCase{"TinyAreaDropped", flat, Faces(3, {{0, 4, 2}, {1, 3, 2}}), {{1, 3, 2}}, {}},
        CleanupCase{"CollinearCornersDropped", flat, Faces(3, {{0, 1, 5}, {1, 3, 2}}), {{1, 3, 2}}, {}},
        // Normals 178 degrees apart: both faces on the folded edge go, with a third face
        // registered on the same edge.
        CleanupCase{"FoldDropsEveryFaceOfItsEdge", Hinge(2.0), Faces(3, {{0, 1, 2}, {1, 0, 3}, {0, 1, 3}}), {}, {}},
        // 170 degrees apart is a sharp crease, not a fold.
        CleanupCase{"OpenCreaseKept", Hinge(10.0), Faces(3, {{0, 1, 2}, {1, 0, 3}}), {{0, 1, 2}, {1, 0, 3}}, {}},
        CleanupCase{"FiveRowsGiveNothing", flat, Faces(5, {{0, 1, 3, 2, 2}}), {}, {}},
        CleanupCase{"EmptyGivesNothing", flat, FaceMatrix(3, 0), {}, {}}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    Quads, FaceCleanupTable,
    testing::Values(
        CleanupCase{"QuadKept", Square(), Faces(4, {{0, 1, 2, 3}}), {}, {{0, 1, 2, 3}}},
        // Corner 2 equal to corner 3 is how a quad result writes a triangle.
        CleanupCase{"TriangleRowKeptRotated", Square(), Faces(4, {{0, 1, 4, 4}}), {{4, 0, 1}}, {}},
        CleanupCase{"TriangleRowWithRepeatedFirstCornersDropped", Square(), Faces(4, {{0, 0, 4, 4}, {1, 2, 3, 0}}),
                    {}, {{1, 2, 3, 0}}},
        CleanupCase{"QuadWithRepeatedCornerDropped", Square(), Faces(4, {{0, 1, 1, 3}, {0, 1, 2, 2}}), {{2, 0, 1}}, {}},
        // A quad whose two halves are both slivers has no normal.
        CleanupCase{"FlatQuadDropped", Positions({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}), Faces(4, {{0, 1, 2, 3}}), {}, {}},
        // Three triangles around vertex 4 close a valence-3 hole: one triangle of the outer loop,
        // winding kept, and the apex is no longer used.
        CleanupCase{"FanOfThreeBecomesOne", Square(), Faces(4, {{0, 1, 4, 4}, {1, 2, 4, 4}, {2, 0, 4, 4}}),
                    {{0, 1, 2}}, {}},
        CleanupCase{"FanOfThreeInAnyOrder", Square(), Faces(4, {{2, 0, 4, 4}, {0, 1, 4, 4}, {1, 2, 4, 4}}),
                    {{0, 1, 2}}, {}},
        // Three triangles around a vertex that do not close a loop are kept as they are: the one
        // triangle of their ends would leave a hole.
        CleanupCase{"OpenFanOfThreeKept", Square(), Faces(4, {{0, 1, 4, 4}, {1, 2, 4, 4}, {2, 3, 4, 4}}),
                    {{4, 0, 1}, {4, 1, 2}, {4, 2, 3}}, {}},
        CleanupCase{"FanOfFourStays", Square(),
                    Faces(4, {{0, 1, 4, 4}, {1, 2, 4, 4}, {2, 3, 4, 4}, {3, 0, 4, 4}}),
                    {{4, 0, 1}, {4, 1, 2}, {4, 2, 3}, {4, 3, 0}}, {}},
        CleanupCase{"QuadsBeforeFanTriangles", Square(), Faces(4, {{3, 0, 1, 1}, {0, 1, 2, 3}}), {{1, 3, 0}},
                    {{0, 1, 2, 3}}},
        CleanupCase{"QuadFoldDropsBoth", Hinge(2.0), Faces(4, {{0, 1, 2, 2}, {1, 0, 3, 3}}), {}, {}}),
    CaseName);

// A flat grid of side x side vertices: two triangles per cell, or one quad per cell.
struct Grid {
    PositionMatrix positions;
    FaceMatrix faces;
};

Grid FlatGrid(int side, bool quads) {
    std::vector<Eigen::Vector3f> points;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            points.emplace_back(static_cast<float>(x), static_cast<float>(y), 0.0f);
        }
    }
    std::vector<std::vector<std::uint32_t>> columns;
    for (int y = 0; y + 1 < side; ++y) {
        for (int x = 0; x + 1 < side; ++x) {
            const auto a = static_cast<std::uint32_t>(y * side + x), b = a + 1;
            const auto c = a + static_cast<std::uint32_t>(side), d = c + 1;
            if (quads) {
                columns.push_back({a, b, d, c});
            } else {
                columns.push_back({a, b, c});
                columns.push_back({b, d, c});
            }
        }
    }
    return {Positions(points), Faces(quads ? 4 : 3, columns)};
}

int SharedCorners(const FaceMatrix& faces, Eigen::Index f, Eigen::Index g) {
    int shared = 0;
    for (Eigen::Index i = 0; i < faces.rows(); ++i) {
        for (Eigen::Index j = 0; j < faces.rows(); ++j) {
            shared += faces(i, f) == faces(j, g);
        }
    }
    return shared;
}

// Results hold tens of thousands of faces, checked in parts at once: a face turned over near the
// start, in the middle or at the end of the list takes exactly its side neighbours with it.
TEST(FaceCleanup, FoldsAnywhereInALargeResultDropTheirNeighbours) {
    for (const bool quads : {false, true}) {
        SCOPED_TRACE(quads ? "quads" : "triangles");
        Grid grid = FlatGrid(quads ? 160 : 120, quads);
        const Eigen::Index count = grid.faces.cols();
        const std::vector<Eigen::Index> turned{300, count / 2 + 1000, count - 300};
        std::vector<bool> dropped(static_cast<std::size_t>(count), false);
        for (const Eigen::Index f : turned) {
            grid.faces.col(f).reverseInPlace();
            for (Eigen::Index g = 0; g < count; ++g) {
                dropped[static_cast<std::size_t>(g)] =
                    dropped[static_cast<std::size_t>(g)] || SharedCorners(grid.faces, f, g) >= 2;
            }
        }
        std::vector<AnyMesh::Triangle> expectedTriangles, triangles;
        std::vector<AnyMesh::Quad> expectedQuads, quadList;
        for (Eigen::Index g = 0; g < count; ++g) {
            if (dropped[static_cast<std::size_t>(g)]) {
                continue;
            }
            if (quads) {
                expectedQuads.push_back({grid.faces(0, g), grid.faces(1, g), grid.faces(2, g), grid.faces(3, g)});
            } else {
                expectedTriangles.push_back({grid.faces(0, g), grid.faces(1, g), grid.faces(2, g)});
            }
        }
        ASSERT_EQ(std::count(dropped.begin(), dropped.end(), true), quads ? 15 : 12);
        CopyFaces(triangles, quadList, grid.positions, grid.faces);
        EXPECT_EQ(triangles, expectedTriangles);
        EXPECT_EQ(quadList, expectedQuads);
    }
}

} // namespace
