/*
 * Checks how LoadScans merges scan files into one mesh. One small PLY file is listed twice with
 * different poses, and the merged mesh is compared with positions and triangles worked out by
 * hand; an empty list must give an empty mesh.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Operations/HeatMap.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Sorn {
namespace {

using Geometry::AnyMesh;
using Vector3 = AnyMesh::Vector3;

// A scan with every optional array, one face of no area and one vertex that no face uses.
AnyMesh Scan() {
    AnyMesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}, {9, 9, 9}};
    mesh.normals.assign(5, {0, 0, 1});
    mesh.colors.assign(5, {1, 0, 0});
    mesh.triangles = {{0, 1, 2}, {0, 1, 3}};
    return mesh;
}

TEST(LoadScans, ScansAreCleanedPlacedInWorldSpaceAndAppended) {
    const Testing::TemporaryDirectory directory;
    Geometry::Asset::WritePLY(directory / "scan.ply", Scan());
    HeatMap::Scan identity;
    identity.filename = directory / "scan.ply";
    HeatMap::Scan moved = identity;
    moved.rotation = {0, 0, M_PI / 2};  // a quarter turn about z
    moved.translation = {0, 0, 5};

    const AnyMesh merged = LoadScans({identity, moved});
    // The face 0, 1, 3 has no area and goes, and vertices 3 and 4 go with it, so three vertices
    // per scan remain. The second copy is turned before it is shifted: (1, 0, 0) becomes (0, 1,
    // 0), then (0, 1, 5).
    const std::vector<Vector3> expected = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 5}, {0, 1, 5}, {-1, 0, 5}};
    ASSERT_EQ(merged.positions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(merged.positions[i][k], expected[i][k], 1e-6f) << "vertex " << i;
        }
    }
    EXPECT_EQ(merged.triangles, (std::vector<AnyMesh::Triangle>{{0, 1, 2}, {3, 4, 5}}));
    EXPECT_TRUE(merged.normals.empty());
    EXPECT_TRUE(merged.colors.empty());
    EXPECT_TRUE(LoadScans({}).positions.empty());
}

} // namespace
} // namespace Kor::Sorn
