/*
 * Checks SplitLargeTriangles, which changes a mesh in place and returns how many triangles it
 * added. Small triangles with known results fix which edge is halved and where the two halves end
 * up in the list. A larger one shows that the area and the per-vertex and per-face arrays survive,
 * and corners that are not finite or a tight cap show that the work ends.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Operations/HeatMapTriangles.h"
#include "Support/LogCapture.h"

namespace Kor::Sorn {
namespace {

using Geometry::AnyMesh;
using Vector3 = AnyMesh::Vector3;

// The corner positions of every triangle, in order.
std::vector<std::vector<Vector3>> Corners(const AnyMesh& mesh) {
    std::vector<std::vector<Vector3>> corners;
    for (const auto& t : mesh.triangles) {
        corners.push_back({mesh.positions[t[0]], mesh.positions[t[1]], mesh.positions[t[2]]});
    }
    return corners;
}

AnyMesh Triangle(const Vector3& a, const Vector3& b, const Vector3& c) {
    AnyMesh mesh;
    mesh.positions = {a, b, c};
    mesh.triangles = {{0, 1, 2}};
    return mesh;
}

TEST(SplitLargeTriangles, TheLongestEdgeIsHalvedUntilNoneIsLongerThanOne) {
    struct Case {
        std::string name;
        AnyMesh mesh;
        std::uint64_t maxAdded;
        std::uint64_t added;
        std::vector<std::vector<Vector3>> firstTwo;  // the first two triangles afterwards
    };
    // In the first case the diagonal is about 1.41 long, so its midpoint (0.5, 0.5, 0) is added
    // and the halves have edges of 1 and about 0.71, which stay. In the second, edges 1-2 and 2-0
    // both have the squared length 26, and the cap of 1 ends the work after the first cut.
    const std::vector<Case> cases = {
        {"edges of exactly 1 stay, the diagonal is halved", Triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), 100, 1,
         {{{0, 0, 0}, {0.5f, 0.5f, 0}, {0, 1, 0}}, {{0, 0, 0}, {1, 0, 0}, {0.5f, 0.5f, 0}}}},
        {"of two equal longest edges, 2-0 goes first", Triangle({0, 0, 0}, {2, 0, 0}, {1, 0, 5}), 1, 1,
         {{{0, 0, 0}, {2, 0, 0}, {0.5f, 0, 2.5f}}, {{0.5f, 0, 2.5f}, {2, 0, 0}, {1, 0, 5}}}},
        {"a short triangle stays", Triangle({0, 0, 0}, {0.5f, 0, 0}, {0, 0.5f, 0}), 100, 0,
         {{{0, 0, 0}, {0.5f, 0, 0}, {0, 0.5f, 0}}}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitLargeTriangles(c.mesh, c.maxAdded), c.added);
        auto corners = Corners(c.mesh);
        // The smaller size is taken because a plain resize would pad a result that is too short
        // with empty entries.
        corners.resize(std::min(corners.size(), c.firstTwo.size()));
        EXPECT_EQ(corners, c.firstTwo);
        EXPECT_EQ(c.mesh.triangles.size(), 1 + c.added);
    }
}

TEST(SplitLargeTriangles, ALargeTriangleEndsWithShortEdgesAndKeepsItsArea) {
    AnyMesh mesh = Triangle({0, 0, 0}, {7, 0, 0}, {0, 5, 0});
    mesh.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    mesh.faceNormals = {{0, 0, 1}};
    SplitLargeTriangles(mesh, 100000);
    double area = 0;
    for (const float a : mesh.FaceAreas()) {
        area += a;
    }
    EXPECT_NEAR(area, 17.5, 1e-4);
    // Vertices and faces made by a split need normals of their own, or these arrays would no
    // longer match the mesh by index.
    EXPECT_EQ(mesh.normals.size(), mesh.positions.size());
    EXPECT_EQ(mesh.faceNormals.size(), mesh.triangles.size());
    for (const auto& corners : Corners(mesh)) {
        for (int e = 0; e < 3; ++e) {
            const auto& p = corners[e];
            const auto& q = corners[(e + 1) % 3];
            // The triangle lies in the plane z = 0 and so do the midpoints of its edges, so x and
            // y give the whole squared length.
            EXPECT_LE((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]), 1.0f);
        }
    }
}

TEST(SplitLargeTriangles, NonFiniteCornersAndHugeTrianglesCannotRunAway) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string name;
        AnyMesh mesh;
        std::size_t triangles;
        std::string logged;
    };
    AnyMesh mixed = Triangle({0, 0, 0}, {0.5f, 0, 0}, {0, 0.5f, 0});
    mixed.positions.push_back({nan, 0, 0});
    // The NaN vertex belongs to this second triangle alone, so dropping it must leave the first
    // one whole and must also take the vertex out of the positions.
    mixed.triangles.push_back({0, 1, 3});
    const std::vector<Case> cases = {
        {"a NaN corner", Triangle({0, 0, 0}, {nan, 0, 0}, {0, 5, 0}), 0, "Dropped 1 triangles"},
        {"an infinite corner", Triangle({0, 0, 0}, {inf, 0, 0}, {0, 5, 0}), 0, "Dropped 1 triangles"},
        {"a finite triangle stays beside a NaN one", mixed, 1, "Dropped 1 triangles"},
        {"a triangle of a million units", Triangle({0, 0, 0}, {1e6f, 0, 0}, {0, 1e6f, 0}), 1001,
         "Stopped splitting large triangles after 1000 new triangles"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        const Testing::LogCapture log;
        // With a cap of 1000 the huge triangle ends as 1 + 1000 = 1001 triangles.
        SplitLargeTriangles(c.mesh, 1000);
        EXPECT_EQ(c.mesh.triangles.size(), c.triangles);
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, c.logged));
        for (const auto& p : c.mesh.positions) {
            EXPECT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]));
        }
    }
}

} // namespace
} // namespace Kor::Sorn
