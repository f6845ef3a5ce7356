/*
 * Exercises the two vertex welds of AnyMesh on small hand-made meshes and checks what they return,
 * what they leave in the mesh and what they log. Both welds gather vertices around a founder, the
 * earliest vertex not yet taken, put the cluster's mean in its place and return the number of
 * vertices removed. Sharing also compares normals and colours and moves vertex UVs to triangle
 * corners, while merging lets opposite normals meet and averages normals and UVs. The tests hold
 * no common state.
 */
#include <gtest/gtest.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Support/LogCapture.h"

namespace {

using Kor::Geometry::AnyMesh;
using Vector3 = AnyMesh::Vector3;

AnyMesh PointsOnALine(std::vector<float> xs) {
    AnyMesh mesh;
    for (const float x : xs) {
        mesh.positions.push_back({x, 0, 0});
    }
    return mesh;
}

TEST(Welding, NonPositiveArgumentsDoNothing) {
    AnyMesh mesh = PointsOnALine({0, 0, 0});
    Kor::Testing::LogCapture log;
    // The three points coincide, so a positive argument would weld them into one. Zero and below
    // return before the log line that even an empty mesh gets.
    for (const double argument : {0.0, -1.0}) {
        EXPECT_EQ(mesh.ShareSimilarVertices(argument), 0u);
        EXPECT_EQ(mesh.MergeCloseVertices(argument), 0u);
    }
    EXPECT_EQ(mesh.positions.size(), 3u);
    EXPECT_TRUE(log.Texts().empty());
}

TEST(Welding, RadiusIsStrictAndClustersAreGreedyFromTheFounder) {
    AnyMesh atRadius = PointsOnALine({0, 1});
    EXPECT_EQ(atRadius.ShareSimilarVertices(1.0), 0u);
    AnyMesh inside = PointsOnALine({0, 0.99f});
    EXPECT_EQ(inside.ShareSimilarVertices(1.0), 1u);
    EXPECT_FLOAT_EQ(inside.positions[0][0], 0.495f);

    Kor::Testing::LogCapture log;
    // 0 founds a cluster and takes 0.9. The point 1.8 is only 0.9 from that member but 1.8 from
    // the founder, so it stays alone beside the mean 0.45.
    AnyMesh line = PointsOnALine({0, 0.9f, 1.8f});
    EXPECT_EQ(line.ShareSimilarVertices(1.0), 1u);
    ASSERT_EQ(line.positions.size(), 2u);
    EXPECT_FLOAT_EQ(line.positions[0][0], 0.45f);
    EXPECT_FLOAT_EQ(line.positions[1][0], 1.8f);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Shared 1 / 3 vertices with tolerance 1 "});

    // Membership is not transitive: 0 and 1.8 end up together because both are within reach
    // of the founder at 0.9.
    AnyMesh chain = PointsOnALine({0.9f, 0, 1.8f});
    EXPECT_EQ(chain.MergeCloseVertices(1.0), 2u);
    EXPECT_FLOAT_EQ(chain.positions[0][0], 0.9f);
}

TEST(Welding, SharingComparesNormalsAndColoursButMergingAveragesThem) {
    AnyMesh mesh = PointsOnALine({0, 0});
    // These normals are 2 apart, well over the tolerance of 0.5, so sharing keeps both vertices
    // although their positions coincide.
    mesh.normals = {{0, 0, 1}, {0, 0, -1}};
    AnyMesh shared = mesh;
    EXPECT_EQ(shared.ShareSimilarVertices(0.5), 0u);

    // Merging asks nothing of the normals: opposite ones cancel to zero.
    AnyMesh merged = mesh;
    EXPECT_EQ(merged.MergeCloseVertices(0.5), 1u);
    EXPECT_EQ(merged.normals, (std::vector<Vector3>{{0, 0, 0}}));

    // Shared normals that agree within the tolerance are their plain mean, not made unit again.
    AnyMesh close = PointsOnALine({0, 0});
    close.normals = {{0, 0, 1}, {0, 0.6f, 0.8f}};
    EXPECT_EQ(close.ShareSimilarVertices(1.0), 1u);
    ASSERT_EQ(close.normals.size(), 1u);
    EXPECT_EQ(close.normals[0], (Vector3{0, static_cast<float>(0.6f / 2.0), static_cast<float>((1 + 0.8f) / 2.0)}));

    AnyMesh colours = PointsOnALine({0, 0, 0});
    // The second colour is 0.6 from the founder's and starts its own cluster. The third is 0.4
    // from the first and 0.2 from the second, yet joins the first: the earliest founder within
    // reach wins, not the nearest.
    colours.colors = {{0, 0, 0}, {0.6f, 0, 0}, {0.4f, 0, 0}};
    EXPECT_EQ(colours.ShareSimilarVertices(0.5), 1u);
    EXPECT_EQ(colours.colors, (std::vector<Vector3>{{0.2f, 0, 0}, {0.6f, 0, 0}}));

    // Merged normals are their plain mean too, of the length the mean has.
    AnyMesh tilted = PointsOnALine({0, 0});
    tilted.normals = {{1, 0, 0}, {0, 1, 0}};
    EXPECT_EQ(tilted.MergeCloseVertices(0.5), 1u);
    EXPECT_EQ(tilted.normals, (std::vector<Vector3>{{0.5f, 0.5f, 0}}));
}

TEST(Welding, CollapsedTriangleKeepsItsRepeatedCorners) {
    AnyMesh mesh = PointsOnALine({5, 0, 0.1f, 0.2f});
    mesh.triangles = {{1, 2, 3}, {0, 1, 3}};
    // Vertices 1, 2 and 3 lie within 0.5 of vertex 1 and all become index 1. Triangles are
    // renumbered but not dropped, so a caller who wants collapsed faces gone has to remove them
    // afterwards.
    EXPECT_EQ(mesh.ShareSimilarVertices(0.5), 2u);
    EXPECT_EQ(mesh.triangles, (std::vector<AnyMesh::Triangle>{{1, 1, 1}, {0, 1, 1}}));
}

TEST(Welding, SharingMovesVertexUVsToCorners) {
    AnyMesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    mesh.uvs = {{0, 0}, {0.5f, 0}, {0, 0.5f}, {0.6f, 0}, {0.6f, 0.6f}, {0, 0.6f}};
    mesh.triangles = {{0, 1, 2}, {3, 4, 5}};
    mesh.texture = "t.png";
    AnyMesh welded = mesh;
    // Vertices 1 and 3 coincide, as do 2 and 5, and UVs that differ by 0.1 do not prevent the
    // weld. Old vertex 4 closes up to index 3.
    EXPECT_EQ(welded.ShareSimilarVertices(1e-3), 2u);
    EXPECT_TRUE(welded.uvs.empty());
    EXPECT_EQ(welded.faceUVs, mesh.uvs);  // corner k of triangle t had vertex 3t + k
    EXPECT_EQ(welded.triangles, (std::vector<AnyMesh::Triangle>{{0, 1, 2}, {1, 3, 2}}));
    EXPECT_NO_THROW(welded.Check());

    AnyMesh apart = mesh;
    apart.positions[3] = {1, 0, 1};
    apart.positions[5] = {0, 1, 1};
    EXPECT_EQ(apart.ShareSimilarVertices(1e-3), 0u);
    EXPECT_EQ(apart.uvs, mesh.uvs);
    EXPECT_TRUE(apart.faceUVs.empty());

    // Merging averages the vertex UVs instead.
    AnyMesh merged = mesh;
    EXPECT_EQ(merged.MergeCloseVertices(1e-3), 2u);
    ASSERT_EQ(merged.uvs.size(), 4u);
    EXPECT_FLOAT_EQ(merged.uvs[1][0], 0.55f);
}

TEST(Welding, FaceNormalsAreRecomputed) {
    AnyMesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.triangles = {{0, 1, 2}};
    mesh.faceNormals = {{1, 0, 0}};  // stale on purpose
    Kor::Testing::LogCapture log;
    // Nothing merges here, yet the stale normal is replaced, so the recomputation does not depend
    // on a vertex being removed.
    EXPECT_EQ(mesh.MergeCloseVertices(0.1), 0u);
    EXPECT_EQ(mesh.faceNormals, (std::vector<Vector3>{{0, 0, 1}}));
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{"Computed 1 face normals ", "Merged 0 / 3 vertices with radius 0.1 "}));
}

TEST(Welding, EmptyMeshLogsZeroOfZero) {
    AnyMesh mesh;
    Kor::Testing::LogCapture log;
    EXPECT_EQ(mesh.ShareSimilarVertices(1), 0u);
    EXPECT_EQ(mesh.MergeCloseVertices(1), 0u);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Shared 0 / 0 vertices with tolerance 1 ",
                                                     "Merged 0 / 0 vertices with radius 1 "}));
}

TEST(Welding, UnweldedGridWeldsBackToItsVertices) {
    // A 20 x 20 grid of quads stored as separate triangles (6 corners per cell).
    AnyMesh mesh;
    const int size = 20;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const auto corner = [&](int dx, int dy) {
                mesh.positions.push_back({float(x + dx), float(y + dy), 0});
                return static_cast<std::uint32_t>(mesh.positions.size() - 1);
            };
            // Braced lists evaluate left to right, so the three calls push their vertices in
            // winding order.
            mesh.triangles.push_back({corner(0, 0), corner(1, 0), corner(1, 1)});
            mesh.triangles.push_back({corner(0, 0), corner(1, 1), corner(0, 1)});
        }
    }
    // Sharing compares normals, and in this flat grid they all point along +z, so coincident
    // corners agree.
    mesh.ComputeVertexNormals();
    // 2400 corners shrink to 21 * 21 = 441 vertices, so 1959 go. The coordinates are small whole
    // numbers, exact in float, so repeated corners are at distance 0 and a tiny tolerance is
    // enough.
    EXPECT_EQ(mesh.ShareSimilarVertices(1.1920928955078125e-7), 6u * size * size - (size + 1) * (size + 1));
    EXPECT_EQ(mesh.positions.size(), std::size_t((size + 1) * (size + 1)));
    EXPECT_EQ(mesh.RemoveSmallFaces(0), 0u);
    EXPECT_NO_THROW(mesh.Check());
}

} // namespace
