/*
 * Checks the operations that rewrite a mesh in place: splitting and pairing faces, appending,
 * computing normals, removing faces and vertices, and giving triangles their own corners. Faces
 * are numbered with all triangles first and the quads after them, and faceNormals and faceUVs
 * follow that order, so an edit has to keep these arrays in step with the faces. Vertex arrays
 * such as normals, uvs and colors run parallel to positions. Calls that refuse their input are
 * expected to leave the mesh as it was, which the tests check by comparing with a copy taken
 * before.
 */
#include <gtest/gtest.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Geometry::AnyMesh;
using Vector3 = AnyMesh::Vector3;

using Kor::Testing::ThrownMessage;

// A unit square in z = 0 as one quad, plus two triangles beside it.
AnyMesh SquareAndTriangles() {
    // Six vertices, three faces and 2 x 3 + 4 = 10 corners, which is where the array sizes 6, 3
    // and 10 in the tests come from. Each triangle has area 0.5 and the quad area 1.
    AnyMesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}};
    mesh.triangles = {{1, 4, 5}, {1, 5, 2}};
    mesh.quads = {{0, 1, 2, 3}};
    return mesh;
}

TEST(AnyMeshTriangulate, SplitsQuadsAndUndoPairsThemBack) {
    AnyMesh mesh = SquareAndTriangles();
    mesh.Triangulate();
    EXPECT_TRUE(mesh.quads.empty());
    // The quad (0, 1, 2, 3) is cut along the diagonal 0-2 into (0, 1, 2) and (2, 3, 0), and both
    // go behind the existing triangles.
    EXPECT_EQ(mesh.triangles, (std::vector<AnyMesh::Triangle>{{1, 4, 5}, {1, 5, 2}, {0, 1, 2}, {2, 3, 0}}));

    AnyMesh pair;
    pair.positions = SquareAndTriangles().positions;
    // The pair has the form that Triangulate writes: the second triangle starts at the first one's
    // last vertex and ends at its first.
    pair.triangles = {{0, 1, 2}, {2, 3, 0}};
    pair.UndoTriangulate();
    EXPECT_TRUE(pair.triangles.empty());
    EXPECT_EQ(pair.quads, (std::vector<AnyMesh::Quad>{{0, 1, 2, 3}}));

    AnyMesh unchanged = SquareAndTriangles();
    unchanged.quads.clear();
    unchanged.triangles.clear();
    // With no faces, both directions do nothing and do not throw.
    unchanged.UndoTriangulate();
    unchanged.Triangulate();
    EXPECT_EQ(unchanged.FaceCount(), 0u);
}

TEST(AnyMeshTriangulate, UndoKeepsAnOddLastTriangleWithItsCornerUVs) {
    AnyMesh mesh;
    // All positions coincide and the pair is still joined, so pairing goes by vertex indices and
    // not by shape. The points are needed only to keep the indices in range.
    mesh.positions.assign(8, {0, 0, 0});
    mesh.triangles = {{0, 1, 2}, {2, 3, 0}, {4, 5, 6}};
    // Each corner's u is its old number divided by 10, so a result such as 0.4 tells that it came
    // from corner 4.
    for (int i = 0; i < 9; ++i) {
        mesh.faceUVs.push_back({i / 10.0f, 0});
    }
    mesh.UndoTriangulate();
    EXPECT_EQ(mesh.quads, (std::vector<AnyMesh::Quad>{{0, 1, 2, 3}}));
    EXPECT_EQ(mesh.triangles, (std::vector<AnyMesh::Triangle>{{4, 5, 6}}));
    // Corners: the remaining triangle first, then the quad's corners 0, 1, 2 and 4 of the pair.
    const std::vector<AnyMesh::Vector2> expected = {{0.6f, 0}, {0.7f, 0}, {0.8f, 0}, {0.0f, 0},
                                                    {0.1f, 0}, {0.2f, 0}, {0.4f, 0}};
    EXPECT_EQ(mesh.faceUVs, expected);
    // One triangle and one quad have 3 + 4 = 7 corners, which matches the seven UVs kept.
    EXPECT_TRUE(mesh.HasFaceUVs());
}

TEST(AnyMeshTriangulate, RefusesWhatItCannotCarryAndChangesNothing) {
    AnyMesh withFaceNormals = SquareAndTriangles();
    withFaceNormals.faceNormals.assign(3, {0, 0, 1});
    AnyMesh copy = withFaceNormals;
    // The refusal has to come before the first change, otherwise the comparison with the untouched
    // mesh would fail.
    EXPECT_EQ(ThrownMessage([&] { copy.Triangulate(); }), "Not implemented.");
    EXPECT_EQ(copy, withFaceNormals);

    AnyMesh withFaceUVs = SquareAndTriangles();
    withFaceUVs.faceUVs.assign(10, {0, 0});
    copy = withFaceUVs;
    EXPECT_EQ(ThrownMessage([&] { copy.Triangulate(); }), "Not implemented.");
    EXPECT_EQ(copy, withFaceUVs);

    copy = SquareAndTriangles();
    EXPECT_EQ(ThrownMessage([&] { copy.UndoTriangulate(); }), "Not implemented.");  // has quads
    // The refused call changed nothing, so clearing the quads leaves the two original triangles;
    // the face normals added next are then the only reason to refuse.
    copy.quads.clear();
    copy.faceNormals.assign(2, {0, 0, 1});
    const AnyMesh before = copy;
    EXPECT_EQ(ThrownMessage([&] { copy.UndoTriangulate(); }), "Not implemented.");
    EXPECT_EQ(copy, before);
}

TEST(AnyMeshAppend, DropsTexturingAndOffsetsIndices) {
    AnyMesh textured = SquareAndTriangles();
    textured.uvs.assign(6, {0.5f, 0.5f});
    textured.texture = "t.png";
    AnyMesh same = textured;
    // Appending an empty mesh returns early in effect: even the texture and UVs survive, which a
    // real append drops.
    same += AnyMesh();
    EXPECT_EQ(same, textured);

    AnyMesh other;
    other.positions = {{5, 5, 5}, {6, 5, 5}, {5, 6, 5}, {6, 6, 5}};
    other.triangles = {{0, 1, 2}};
    other.quads = {{0, 1, 3, 2}};
    textured.faceUVs.assign(10, {0, 0});
    textured += other;
    EXPECT_TRUE(textured.texture.empty());
    EXPECT_TRUE(textured.uvs.empty());
    EXPECT_TRUE(textured.faceUVs.empty());
    EXPECT_EQ(textured.positions.size(), 10u);
    // The indices of the appended mesh are raised by the six vertices already there, so (0, 1, 2)
    // becomes (6, 7, 8) and (0, 1, 3, 2) becomes (6, 7, 9, 8).
    EXPECT_EQ(textured.triangles.back(), (AnyMesh::Triangle{6, 7, 8}));
    EXPECT_EQ(textured.quads.back(), (AnyMesh::Quad{6, 7, 9, 8}));
}

TEST(AnyMeshAppend, KeepsAttributesOnlyWhenBothSidesCarryThem) {
    AnyMesh withNormals;
    withNormals.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    withNormals.normals.assign(3, {0, 0, 1});
    withNormals.colors.assign(3, {1, 0, 0});
    AnyMesh plain;
    plain.positions = {{0, 0, 1}, {1, 0, 1}};
    plain.colors.assign(2, {0, 1, 0});

    AnyMesh mixed = withNormals;
    // Only one side has normals, and the sum would hold 3 normals for 5 vertices, so they are
    // dropped. Both sides have colors, which are joined in vertex order: entry 4 is the second
    // color of the appended mesh.
    mixed += plain;
    EXPECT_EQ(mixed.positions.size(), 5u);
    EXPECT_TRUE(mixed.normals.empty());
    ASSERT_EQ(mixed.colors.size(), 5u);
    EXPECT_EQ(mixed.colors[4], (Vector3{0, 1, 0}));

    AnyMesh empty;
    // A left side without vertices does not count as lacking attributes, so collecting meshes into
    // an empty one keeps them.
    empty += withNormals;
    EXPECT_EQ(empty.normals, withNormals.normals);
    EXPECT_EQ(empty.colors, withNormals.colors);
}

TEST(AnyMeshAppend, FaceNormalsFollowTheFaceNumbering) {
    AnyMesh a = SquareAndTriangles();  // triangles 0, 1, quad 2
    a.faceNormals = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    AnyMesh b = SquareAndTriangles();
    b.faceNormals = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    // Simply joining the two arrays would put the quad normal of the first mesh at index 2, where
    // the merged mesh has a triangle of the second.
    a += b;
    // Triangles of a, triangles of b, quad of a, quad of b.
    const std::vector<Vector3> expected = {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    EXPECT_EQ(a.faceNormals, expected);
    EXPECT_NO_THROW(a.Check());

    AnyMesh c = SquareAndTriangles();
    c.faceNormals.assign(3, {0, 0, 1});
    AnyMesh points;
    points.positions = {{9, 9, 9}};
    c += points;
    // The appended points have no face normals, and that is enough to drop those of the left side,
    // even though no face was added.
    EXPECT_TRUE(c.faceNormals.empty());
}

TEST(AnyMeshNormals, FaceNormalsOfTrianglesAndQuads) {
    AnyMesh mesh;
    // Vertices 0, 1 and 3 lie on the x axis, so a face made of them alone has no area and gets a
    // zero normal instead of a division by zero.
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}, {0, 0, 5}, {0, 0, 7}};
    mesh.triangles = {{0, 1, 2}, {0, 1, 3}};  // the second lies on a line
    mesh.quads = {
        {0, 1, 2, 4},  // the half (0, 2, 4) is larger: normal along +x
        {0, 1, 2, 2},  // the second half is degenerate: the first decides
        {0, 1, 3, 3},  // both halves degenerate
    };
    Kor::Testing::LogCapture log;
    mesh.ComputeFaceNormals();
    // For the first quad, the half (0, 1, 2) has area 0.5 and the half (0, 2, 4) area 2.5, so the
    // larger one sets the normal.
    const std::vector<Vector3> expected = {{0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
    EXPECT_EQ(mesh.faceNormals, expected);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Computed 5 face normals "});

    // A folded quad whose halves have equal areas but different normals takes the first half's.
    AnyMesh folded;
    folded.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    folded.quads = {{0, 1, 2, 3}};
    folded.ComputeFaceNormals();
    // The halves (0, 1, 2) and (0, 2, 3) both have area 0.5, with normals +z and +x. The tie must
    // be decided the same way each time, hence the exact comparison.
    EXPECT_EQ(folded.faceNormals[0], (Vector3{0, 0, 1}));
}

TEST(AnyMeshNormals, VertexNormalsAreUnweightedSumsOfFaceNormals) {
    AnyMesh mesh;
    // A roof: two faces meeting at the ridge (vertices 0 and 1), one much larger than the other.
    mesh.positions = {{0, 0, 0}, {0, 1, 0}, {10, 0, -10}, {10, 1, -10}, {-1, 0, -1}, {-1, 1, -1}, {5, 5, 5}};
    mesh.triangles = {{0, 2, 1}, {1, 2, 3}};
    mesh.quads = {{0, 1, 5, 4}};
    Kor::Testing::LogCapture log;
    mesh.ComputeVertexNormals();
    // The face normals are worked out on the way, as the log shows, but they are not left in the
    // mesh.
    EXPECT_TRUE(mesh.faceNormals.empty());
    ASSERT_EQ(mesh.normals.size(), 7u);
    // The ridge gets the normalised sum of unit normals of both slopes, not an area-weighted one.
    const float s = std::sqrt(0.5f);
    // Vertex 0 touches one triangle with normal (s, 0, s) and the quad with (-s, 0, s); the x
    // parts cancel and the sum normalises to (0, 0, 1). Vertex 1 lies in both triangles, so that
    // slope enters its sum twice, and it is not checked here.
    EXPECT_NEAR(mesh.normals[0][0], 0, 1e-6);
    EXPECT_NEAR(mesh.normals[0][2], 1, 1e-6);
    EXPECT_NEAR(mesh.normals[2][0], s, 1e-6);
    EXPECT_NEAR(mesh.normals[4][0], -s, 1e-6);
    // A vertex without faces has a zero sum, which must stay zero and not be divided by its
    // length.
    EXPECT_EQ(mesh.normals[6], (Vector3{0, 0, 0}));  // used by no face
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Computed 3 face normals ", "Computed 7 vertex normals "}));

    AnyMesh points;
    points.positions = {{0, 0, 0}};
    EXPECT_EQ(ThrownMessage([&] { points.ComputeVertexNormals(); }), "Cannot compute vertex normals.  There are no faces.");
    EXPECT_TRUE(points.normals.empty());
}

TEST(AnyMeshRemoval, RemoveFacesKeepsFaceArraysInStep) {
    AnyMesh mesh = SquareAndTriangles();
    mesh.faceNormals = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int i = 0; i < 10; ++i) {
        mesh.faceUVs.push_back({i / 10.0f, 0});
    }
    const AnyMesh before = mesh;
    // The mask needs one entry per face, triangles and quads together. The message gives the mask
    // size first and the face count second.
    EXPECT_EQ(ThrownMessage([&] { mesh.RemoveFaces({true, false}); }),
              "Cannot remove mesh faces by mask.  The mask has a different size than the faces: [2, 3].");
    EXPECT_EQ(mesh, before);
    // A mask that selects nothing is valid and leaves the mesh untouched.
    EXPECT_EQ(mesh.RemoveFaces({false, false, false}), 0u);
    EXPECT_EQ(mesh, before);

    Kor::Testing::LogCapture log;
    EXPECT_EQ(mesh.RemoveFaces({true, false, false}), 1u);
    EXPECT_EQ(mesh.triangles, (std::vector<AnyMesh::Triangle>{{1, 5, 2}}));
    EXPECT_EQ(mesh.quads, before.quads);
    // Triangle 0 takes its one normal and its three corner UVs, 0.0 to 0.2, with it; everything
    // behind moves forward.
    EXPECT_EQ(mesh.faceNormals, (std::vector<Vector3>{{0, 1, 0}, {0, 0, 1}}));
    const std::vector<AnyMesh::Vector2> uvs = {{0.3f, 0}, {0.4f, 0}, {0.5f, 0}, {0.6f, 0},
                                               {0.7f, 0}, {0.8f, 0}, {0.9f, 0}};
    EXPECT_EQ(mesh.faceUVs, uvs);
    // Vertex 4 is now used by no face but stays; dropping it is the job of RemoveUnusedVertices.
    EXPECT_EQ(mesh.positions, before.positions);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Removed 1 / 2 triangles and 0 / 1 quads "});
}

TEST(AnyMeshRemoval, RemoveSmallFacesDropsDegenerateAndOutOfRangeFaces) {
    AnyMesh mesh = SquareAndTriangles();
    mesh.triangles.push_back({0, 1, 1});   // zero area
    mesh.triangles.push_back({0, 1, 99});  // index out of range
    mesh.quads.push_back({0, 1, 1, 0});    // zero area
    mesh.quads.push_back({0, 1, 2, 77});   // index out of range
    mesh.faceNormals.assign(mesh.FaceCount(), {0, 0, 1});
    // Marks triangle 1, so that the check below can tell whether the surviving normals stayed with
    // their faces.
    mesh.faceNormals[1] = {0, 1, 0};
    Kor::Testing::LogCapture log;
    // Even a negative limit removes faces without area and faces that point outside the vertex
    // array: two triangles and two quads.
    EXPECT_EQ(mesh.RemoveSmallFaces(-1), 4u);
    EXPECT_EQ(mesh.triangles, SquareAndTriangles().triangles);
    EXPECT_EQ(mesh.quads, SquareAndTriangles().quads);
    EXPECT_EQ(mesh.faceNormals, (std::vector<Vector3>{{0, 0, 1}, {0, 1, 0}, {0, 0, 1}}));
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Removed 2 / 4 triangles and 2 / 3 quads with minimal area -1 "});

    // Triangles of area 0.5 and a quad of area 1 (squared doubled halves summing to 2).
    EXPECT_EQ(mesh.RemoveSmallFaces(0.5), 2u);
    EXPECT_EQ(mesh.quads.size(), 1u);
    EXPECT_EQ(mesh.RemoveSmallFaces(0.75), 1u);
    EXPECT_EQ(mesh.FaceCount(), 0u);
}

TEST(AnyMeshRemoval, RemoveUnusedVerticesRenumbersFaces) {
    AnyMesh mesh;
    mesh.positions = {{0, 0, 0}, {9, 9, 9}, {1, 0, 0}, {0, 1, 0}, {8, 8, 8}, {1, 1, 0}};
    mesh.normals = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    mesh.uvs = {{0, 0}, {0.1f, 0}, {0.2f, 0}, {0.3f, 0}, {0.4f, 0}, {0.5f, 0}};
    // One color for six vertices is not a full vertex array, so it is neither compacted nor
    // treated as an error.
    mesh.colors = {{1, 0, 0}};  // not present: left alone
    mesh.triangles = {{0, 2, 3}};
    mesh.quads = {{0, 2, 5, 3}};
    Kor::Testing::LogCapture log;
    // Vertices 1 and 4 go, and the rest close up in order: 0, 2, 3, 5 become 0, 1, 2, 3. The quad
    // (0, 2, 5, 3) therefore turns into (0, 1, 3, 2).
    EXPECT_EQ(mesh.RemoveUnusedVertices(), 2u);
    EXPECT_EQ(mesh.positions, (std::vector<Vector3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
    EXPECT_EQ(mesh.normals, (std::vector<Vector3>{{1, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 0, 1}}));
    EXPECT_EQ(mesh.uvs, (std::vector<AnyMesh::Vector2>{{0, 0}, {0.2f, 0}, {0.3f, 0}, {0.5f, 0}}));
    EXPECT_EQ(mesh.colors.size(), 1u);
    EXPECT_EQ(mesh.triangles, (std::vector<AnyMesh::Triangle>{{0, 1, 2}}));
    EXPECT_EQ(mesh.quads, (std::vector<AnyMesh::Quad>{{0, 1, 3, 2}}));
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Removed 2 / 6 unused vertices "});

    AnyMesh points;
    points.positions = {{0, 0, 0}, {1, 1, 1}};
    // Without faces every vertex counts as unused, so calling this on a point cloud empties it.
    EXPECT_EQ(points.RemoveUnusedVertices(), 2u);
    EXPECT_TRUE(points.positions.empty());
}

TEST(AnyMeshSerialize, GivesEveryTriangleItsOwnCorners) {
    AnyMesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    mesh.colors = {{0.1f, 0, 0}, {0.2f, 0, 0}, {0.3f, 0, 0}, {0.4f, 0, 0}};
    mesh.normals.assign(4, {0, 0, 1});
    mesh.triangles = {{0, 1, 2}, {2, 3, 0}};
    for (int i = 0; i < 6; ++i) {
        mesh.faceUVs.push_back({i / 10.0f, 1});
    }
    mesh.texture = "t.png";
    // Two triangles give six vertices, one per corner, and the indices simply count up. Vertices 0
    // and 2, shared by both triangles, now appear twice.
    mesh.Serialize();
    EXPECT_EQ(mesh.positions,
              (std::vector<Vector3>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}}));
    EXPECT_EQ(mesh.triangles, (std::vector<AnyMesh::Triangle>{{0, 1, 2}, {3, 4, 5}}));
    // Colors follow the old vertex index: corner 3 was vertex 2 and corner 4 was vertex 3.
    EXPECT_EQ(mesh.colors[3], (Vector3{0.3f, 0, 0}));
    EXPECT_EQ(mesh.colors[4], (Vector3{0.4f, 0, 0}));
    EXPECT_EQ(mesh.normals, std::vector<Vector3>(6, {0, 0, 1}));
    // Once each corner is a vertex, the corner UVs can serve as vertex UVs, so they move to uvs
    // and faceUVs is emptied.
    EXPECT_EQ(mesh.uvs.size(), 6u);
    EXPECT_EQ(mesh.uvs[4], (AnyMesh::Vector2{0.4f, 1}));
    EXPECT_TRUE(mesh.faceUVs.empty());
    EXPECT_EQ(mesh.texture, "t.png");
    EXPECT_NO_THROW(mesh.Check());
}

TEST(AnyMeshSerialize, FaceNormalsBecomeTheCornersNormals) {
    AnyMesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    mesh.uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    mesh.texture = "t.png";
    mesh.triangles = {{0, 1, 2}, {2, 3, 0}};
    mesh.faceNormals = {{0, 0, 1}, {0, 1, 0}};
    mesh.Serialize();
    EXPECT_TRUE(mesh.faceNormals.empty());
    // Each face normal is repeated for its three corners, which is possible only because the
    // triangles no longer share vertices.
    EXPECT_EQ(mesh.normals, (std::vector<Vector3>{{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}}));
    // Here the UVs belong to vertices, so they are copied by index: the second triangle (2, 3, 0)
    // gets those of vertices 2, 3 and 0.
    EXPECT_EQ(mesh.uvs, (std::vector<AnyMesh::Vector2>{{0, 0}, {1, 0}, {1, 1}, {1, 1}, {0, 1}, {0, 0}}));

    AnyMesh quads = SquareAndTriangles();
    const AnyMesh before = quads;
    // Quads are refused before anything changes; a mesh that has them needs Triangulate first.
    EXPECT_EQ(ThrownMessage([&] { quads.Serialize(); }), "Not implemented.");
    EXPECT_EQ(quads, before);
}

} // namespace
