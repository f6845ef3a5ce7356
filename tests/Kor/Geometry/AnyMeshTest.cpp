/*
 * Builds small meshes by hand and compares what AnyMesh reports about them, or does to them, with
 * values worked out on paper. The tests of validity and equality start from FullMesh, which passes
 * Check, and apply a small change per case, so that a failure points at the array concerned.
 * Failures of Check are compared by their message text, which CheckMessage turns into a string.
 * Most of the numeric tests use coordinates that floats represent exactly, which is why many of
 * them can compare for equality without a tolerance.
 */
#include <cfloat>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Geometry::AnyMesh;

// Two triangles and a quad over six vertices, with every optional array present and valid.
AnyMesh FullMesh() {
    AnyMesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}};
    mesh.normals.assign(6, {0, 0, 1});
    mesh.colors.assign(6, {0.5f, 0.25f, 1});
    mesh.uvs.assign(6, {0.5f, 0.5f});
    mesh.triangles = {{0, 1, 2}, {0, 2, 3}};
    // The quad shares the edge between vertices 1 and 2 with the first triangle and runs
    // counter-clockwise like the triangles, so the normal (0, 0, 1) fits all three faces.
    mesh.quads = {{1, 4, 5, 2}};
    mesh.faceNormals.assign(3, {0, 0, 1});
    // Face uvs are stored per corner and not per face: 2 triangles * 3 + 1 quad * 4 = 10.
    mesh.faceUVs.assign(10, {0.25f, 0.75f});
    mesh.texture = "texture.png";
    return mesh;
}

// Yields "no exception" when Check passes, so valid and broken meshes can be tested with the same
// string comparison.
std::string CheckMessage(const AnyMesh& mesh) {
    return Kor::Testing::ThrownMessage([&] { mesh.Check(); });
}

TEST(AnyMeshCheck, AcceptsValidMeshes) {
    EXPECT_EQ(CheckMessage(AnyMesh()), "no exception");
    AnyMesh points;
    points.positions = {{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(CheckMessage(points), "no exception");
    EXPECT_EQ(CheckMessage(FullMesh()), "no exception");
    AnyMesh quad = FullMesh();
    quad.quads[0][3] = quad.quads[0][2];  // third and fourth corner may coincide
    EXPECT_EQ(CheckMessage(quad), "no exception");
    AnyMesh nearlyUnit = FullMesh();
    // The squared length is about 1 + 0.9e-5 and must pass, while the table in the next test has 1
    // + 2e-5 refused. Together the two cases bracket the tolerance.
    nearlyUnit.normals[0] = {0, 0, std::sqrt(1.0f + 0.9e-5f)};
    EXPECT_EQ(CheckMessage(nearlyUnit), "no exception");
}

TEST(AnyMeshCheck, NamesTheFirstBrokenInvariant) {
    struct Case {
        const char* name;
        std::function<void(AnyMesh&)> breakIt;
        const char* message;
    };
    const float nan = std::nanf("");
    // The expected texts quote the failed condition word for word, variable names included, so
    // rewording a condition in Check means changing its row here. Several rows sit right at a
    // limit: index 6 is the first one past six vertices, and faceUVs[9] is the last entry.
    const Case cases[] = {
        {"position nan", [nan](AnyMesh& m) { m.positions[1][2] = nan; }, "Assertion failed: IsFinite(p)"},
        {"position inf", [](AnyMesh& m) { m.positions[0][0] = INFINITY; }, "Assertion failed: IsFinite(p)"},
        {"normal count", [](AnyMesh& m) { m.normals.pop_back(); },
         "Assertion failed: normals.size() == 0 || normals.size() == positions.size()"},
        {"normal nan", [nan](AnyMesh& m) { m.normals[2][0] = nan; }, "Assertion failed: IsFinite(n)"},
        {"normal length", [](AnyMesh& m) { m.normals[2] = {0, 0, std::sqrt(1.0f + 2e-5f)}; },
         "Assertion failed: IsNormalized(n)"},
        {"colour count", [](AnyMesh& m) { m.colors.push_back({0, 0, 0}); },
         "Assertion failed: colors.size() == 0 || colors.size() == positions.size()"},
        {"colour range", [](AnyMesh& m) { m.colors[3][1] = 1.01f; }, "Assertion failed: IsInRange(c, 0.0f, 1.0f)"},
        {"colour nan", [nan](AnyMesh& m) { m.colors[3][1] = nan; }, "Assertion failed: IsInRange(c, 0.0f, 1.0f)"},
        {"uv count", [](AnyMesh& m) { m.uvs.pop_back(); },
         "Assertion failed: uvs.size() == 0 || uvs.size() == positions.size()"},
        {"uv range", [](AnyMesh& m) { m.uvs[0][0] = -0.1f; }, "Assertion failed: IsInRange(uv, 0.0f, 1.0f)"},
        {"face normal count", [](AnyMesh& m) { m.faceNormals.pop_back(); },
         "Assertion failed: faceNormals.size() == 0 || faceNormals.size() == FaceCount()"},
        {"face normal length", [](AnyMesh& m) { m.faceNormals[2] = {0, 0, 0.5f}; }, "Assertion failed: IsNormalized(n)"},
        {"face uv count", [](AnyMesh& m) { m.faceUVs.pop_back(); },
         "Assertion failed: faceUVs.size() == 0 || faceUVs.size() == (TriangleCount() * 3 + QuadCount() * 4)"},
        {"face uv range", [](AnyMesh& m) { m.faceUVs[9][1] = 2; }, "Assertion failed: IsInRange(uv, 0.0f, 1.0f)"},
        {"triangle index", [](AnyMesh& m) { m.triangles[1][2] = 6; },
         "Assertion failed: (t0 < positionCount) && (t1 < positionCount) && (t2 < positionCount)"},
        {"triangle repeated", [](AnyMesh& m) { m.triangles[0] = {1, 2, 1}; },
         "Assertion failed: (t0 != t1) && (t0 != t2) && (t1 != t2)"},
        {"quad index", [](AnyMesh& m) { m.quads[0][3] = 4294967295u; },
         "Assertion failed: (q0 < positionCount) && (q1 < positionCount) && (q2 < positionCount) && (q3 < positionCount)"},
        {"quad repeated", [](AnyMesh& m) { m.quads[0] = {1, 4, 5, 4}; },
         "Assertion failed: (q0 != q1) && (q0 != q2) && (q0 != q3) && (q1 != q2) && (q1 != q3)"},
        {"uvs without texture", [](AnyMesh& m) { m.texture.clear(); }, "Assertion failed: hasUVs == hasTexture"},
        {"texture without uvs",
         [](AnyMesh& m) {
             // Both uv arrays have to go, so that the texture path is left without any uvs.
             m.uvs.clear();
             m.faceUVs.clear();
         },
         "Assertion failed: hasUVs == hasTexture"},
        // The positions are tested before anything else.
        {"first failure wins",
         [nan](AnyMesh& m) {
             m.positions[0][0] = nan;
             // A single normal for six positions breaks the count rule as well, so the mesh has
             // two faults and the message shows which one is reported.
             m.normals.clear();
             m.normals.push_back({0, 0, 1});
         },
         "Assertion failed: IsFinite(p)"},
    };
    for (const auto& c : cases) {
        AnyMesh mesh = FullMesh();
        c.breakIt(mesh);
        // Copied after the mesh is broken, so the comparison below covers only what Check itself
        // might change. It looks at the texture alone because a whole mesh holding a NaN is
        // unequal even to its own copy.
        const AnyMesh before = mesh;
        EXPECT_EQ(CheckMessage(mesh), c.message) << c.name;
        EXPECT_EQ(mesh.texture, before.texture) << c.name;
    }
}

TEST(AnyMesh, EqualityComparesEveryArrayAndThePath) {
    const AnyMesh mesh = FullMesh();
    EXPECT_EQ(mesh, FullMesh());
    // One change for each of the eight arrays and one for the path. Some alter a value and keep
    // the size, others alter the size, so comparing sizes alone would not pass.
    const std::function<void(AnyMesh&)> changes[] = {
        [](AnyMesh& m) { m.positions[5][1] = 1.5f; }, [](AnyMesh& m) { m.normals.pop_back(); },
        [](AnyMesh& m) { m.colors[0][0] = 0; },       [](AnyMesh& m) { m.uvs[0][1] = 0; },
        [](AnyMesh& m) { m.triangles[0][0] = 3; },    [](AnyMesh& m) { m.quads.clear(); },
        [](AnyMesh& m) { m.faceNormals[0][2] = -1; }, [](AnyMesh& m) { m.faceUVs[3][0] = 0; },
        [](AnyMesh& m) { m.texture = "other.png"; },
    };
    for (const auto& change : changes) {
        AnyMesh other = FullMesh();
        change(other);
        EXPECT_NE(mesh, other);
    }
    AnyMesh negativeZero = FullMesh();
    // Negative zero equals zero as a float although its bits differ, so a bytewise comparison
    // would fail here.
    negativeZero.positions[0] = {-0.0f, -0.0f, -0.0f};
    EXPECT_EQ(mesh, negativeZero);
    AnyMesh withNan = FullMesh();
    withNan.positions[0][0] = std::nanf("");
    // A NaN is unequal to itself, so the mesh must differ from itself too. A shortcut that treats
    // the same address as equal would break this.
    EXPECT_NE(withNan, withNan);
}

TEST(AnyMesh, ClearEmptiesEverything) {
    AnyMesh mesh = FullMesh();
    mesh.Clear();
    EXPECT_EQ(mesh, AnyMesh());
}

TEST(AnyMesh, PositionMeanAndBounds) {
    AnyMesh mesh;
    // The x mean is (1 + 3 - 1) / 3 = 1. The bounds are taken per coordinate, so the minimum (-1,
    // -2, 1) combines several vertices and is none of them.
    mesh.positions = {{1, 2, 3}, {3, -2, 5}, {-1, 6, 1}};
    const auto mean = mesh.PositionMean();
    EXPECT_FLOAT_EQ(mean[0], 1);
    EXPECT_FLOAT_EQ(mean[1], 2);
    EXPECT_FLOAT_EQ(mean[2], 3);
    const auto [minimum, maximum] = mesh.AxisAlignedBoundingBox();
    EXPECT_EQ(minimum, (AnyMesh::Vector3{-1, -2, 1}));
    EXPECT_EQ(maximum, (AnyMesh::Vector3{3, 6, 5}));

    // Without positions the box is inverted, its minimum above its maximum, so a caller has to
    // handle the empty mesh before using the extent. The mean is zero and not the result of a
    // division by zero.
    const auto [emptyMinimum, emptyMaximum] = AnyMesh().AxisAlignedBoundingBox();
    EXPECT_EQ(emptyMinimum, (AnyMesh::Vector3{FLT_MAX, FLT_MAX, FLT_MAX}));
    EXPECT_EQ(emptyMaximum, (AnyMesh::Vector3{-FLT_MAX, -FLT_MAX, -FLT_MAX}));
    EXPECT_EQ(AnyMesh().PositionMean(), (AnyMesh::Vector3{0, 0, 0}));
}

TEST(AnyMesh, FaceAreasSplitQuadsOnTheFirstDiagonal) {
    AnyMesh mesh;
    // A non-planar quad: its halves (0,1,2) and (0,2,3) have areas 1 and 1.5.
    mesh.positions = {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 1}, {0, 0, 3}};
    // The first triangle has base 2 and height 3, hence area 3. The second repeats a vertex, which
    // Check would refuse, but here it simply has area 0.
    mesh.triangles = {{0, 1, 4}, {0, 1, 1}};
    mesh.quads = {{0, 1, 2, 3}};
    // Has to exist before FaceAreas runs, to catch the line that it logs.
    Kor::Testing::LogCapture log;
    const auto areas = mesh.FaceAreas();
    ASSERT_EQ(areas.size(), 3u);
    EXPECT_FLOAT_EQ(areas[0], 3);
    EXPECT_FLOAT_EQ(areas[1], 0);
    // Areas of triangles come first, then those of quads. Split on the other diagonal, this quad
    // would give about 1.41 + 1.12 = 2.53, so the value tells the two splits apart.
    EXPECT_FLOAT_EQ(areas[2], 2.5f);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Computed 3 face areas "});
}

TEST(AnyMesh, HasSmallFacesComparesDoubledAreas) {
    AnyMesh triangle;
    triangle.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};  // area 0.5
    triangle.triangles = {{0, 1, 2}};
    // An area equal to the limit counts as small: the doubled area 1 reaches 2 * 0.5.
    EXPECT_TRUE(triangle.HasSmallFaces(0.5));
    EXPECT_FALSE(triangle.HasSmallFaces(0.49));
    EXPECT_FALSE(triangle.HasSmallFaces(-1));

    AnyMesh quad;
    quad.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};  // halves of area 0.5 each
    quad.quads = {{0, 1, 2, 3}};
    // The sum of the squared doubled half areas is 2, so the threshold 4 a^2 reaches it at
    // a = sqrt(0.5), below the quad's true area of 1.
    EXPECT_TRUE(quad.HasSmallFaces(std::sqrt(0.5) + 1e-9));
    // Here 4 a^2 is about 1.999994, just short of 2.
    EXPECT_FALSE(quad.HasSmallFaces(std::sqrt(0.5) - 1e-6));
    quad.positions[2] = {0, 0, 0};
    quad.positions[3] = {0, 0, 0};
    // With two corners moved onto the first, both halves have area 0. Squaring drops the sign of
    // the limit, 4 * 25 = 100, so a negative limit still matches, unlike for the triangle above.
    EXPECT_TRUE(quad.HasSmallFaces(-5));
}

TEST(AnyMesh, TransformRotatesNormalsAndMovesPositions) {
    AnyMesh mesh = FullMesh();
    // 90 degrees about z, then a translation.
    const Kor::RigidTransform transform(cv::Matx33d(0, -1, 0, 1, 0, 0, 0, 0, 1), cv::Vec3d(10, 20, 30));
    mesh.normals[1] = {1, 0, 0};
    mesh.faceNormals[0] = {0, 1, 0};
    mesh.Transform(transform);
    // The rotation takes (x, y, z) to (-y, x, z), so (1, 0, 0) becomes (0, 1, 0) and, after the
    // translation, (10, 21, 30). Normals are rotated but not translated.
    EXPECT_EQ(mesh.positions[1], (AnyMesh::Vector3{10, 21, 30}));
    EXPECT_EQ(mesh.positions[2], (AnyMesh::Vector3{9, 21, 30}));
    EXPECT_EQ(mesh.normals[1], (AnyMesh::Vector3{0, 1, 0}));
    EXPECT_EQ(mesh.normals[0], (AnyMesh::Vector3{0, 0, 1}));
    EXPECT_EQ(mesh.faceNormals[0], (AnyMesh::Vector3{-1, 0, 0}));
    EXPECT_EQ(mesh.colors, FullMesh().colors);
    EXPECT_EQ(mesh.triangles, FullMesh().triangles);
}

TEST(AnyMesh, ScaleChangesOnlyPositionsAndSkipsFactorsThatRoundToOne) {
    AnyMesh mesh = FullMesh();
    mesh.positions[0] = {0.1f, 0.2f, 0.3f};
    const AnyMesh original = mesh;
    // Floats next to 1 are about 1e-7 apart, so this factor becomes exactly 1 as a float and the
    // positions must stay identical.
    mesh.Scale(1 + 1e-10);
    EXPECT_EQ(mesh, original);
    mesh.Scale(-2);
    EXPECT_EQ(mesh.positions[0], (AnyMesh::Vector3{-0.2f, -0.4f, -0.6f}));
    EXPECT_EQ(mesh.positions[5], (AnyMesh::Vector3{-4, -2, -0.0f}));
    // With the positions put back, full equality proves that nothing else was scaled; the normals
    // keep their direction even under a negative factor.
    mesh.positions = original.positions;
    EXPECT_EQ(mesh, original);
}

} // namespace
