#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kor/Atlas/Canonical.h"
#include "Kor/Atlas/CreateUVs.h"
#include "Kor/Atlas/RenderEngine.h"
#include "MeshFixtures.h"
#include "Support/ThrownMessage.h"
#include "tests/Kor/GL/GLTest.h"

namespace {

using Kor::Atlas::Canonical;
using Kor::Atlas::RenderEngine;
using Kor::Geometry::AnyMesh;

class CreateUVsTest : public Kor::Testing::GLTest {
protected:
    // Runs the assignment on the mesh and returns the number of progress calls.
    int Assign(AnyMesh& mesh) {
        engine.SetMesh(mesh.positions, mesh.normals, mesh.triangles);
        engine.SetCanonical(Canonical(mesh.AxisAlignedBoundingBox(), 64.0, 512, 8));
        int calls = 0;
        Kor::Atlas::CreateUVs(mesh, engine, [&calls](const std::string& text) {
            EXPECT_EQ(text, "Texturizing mesh");
            ++calls;
        });
        return calls;
    }

    // Whether all three corners of the triangle lie inside the view's port.
    bool InPort(const AnyMesh& mesh, std::size_t triangle, std::size_t view) const {
        const cv::Rect& port = engine.canonical.views[view].port;
        const double n = engine.canonical.size.width;
        for (int k = 0; k < 3; ++k) {
            const auto& uv = mesh.faceUVs[3 * triangle + k];
            const double x = uv[0] * n, y = uv[1] * n;
            if (x < port.x || x > port.x + port.width || y < port.y || y > port.y + port.height) {
                return false;
            }
        }
        return true;
    }

    RenderEngine engine;
};

// Faces of the box in the order the fixture makes them (-z, +z, -y, +y, -x, +x) and the views
// that look at them.
TEST_F(CreateUVsTest, EveryFaceOfABoxTakesItsAxisViewInsideThatPort) {
    AnyMesh box = Kor::Testing::Box({0, 0, 0}, {1, 0.8f, 0.6f}, 3);
    box.faceUVs.assign(5, {7.0f, 7.0f});
    EXPECT_EQ(Assign(box), 13);
    ASSERT_EQ(box.faceUVs.size(), 3 * box.triangles.size());
    const std::size_t perFace = box.triangles.size() / 6;
    for (std::size_t t = 0; t < box.triangles.size(); ++t) {
        EXPECT_TRUE(InPort(box, t, t / perFace)) << "triangle " << t;
    }
}

// A small box sealed inside a larger one is seen by no view and touches no seen triangle: it
// falls back to the first view, while the outer box keeps its axis views.
TEST_F(CreateUVsTest, AHiddenInnerPartFallsBackToTheFirstView) {
    // Depth gaps below one world unit count as visible, so the inner box sits 4 units deep.
    AnyMesh mesh = Kor::Testing::Box({0, 0, 0}, {10, 10, 10}, 2);
    const std::size_t outer = mesh.triangles.size();
    mesh += Kor::Testing::Box({4, 4, 4}, {6, 6, 6}, 1);
    Assign(mesh);
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        const std::size_t expected = t < outer ? t / (outer / 6) : 0;
        EXPECT_TRUE(InPort(mesh, t, expected)) << "triangle " << t;
    }
}

TEST_F(CreateUVsTest, ATriangleIndexBeyondTheVerticesIsRefused) {
    AnyMesh box = Kor::Testing::Box({0, 0, 0}, {1, 1, 1}, 1);
    box.triangles.back()[2] = static_cast<std::uint32_t>(box.positions.size());
    RenderEngine unused;
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { Kor::Atlas::CreateUVs(box, unused, [](const std::string&) {}); }),
              "Cannot create texture coordinates.  A triangle refers to a vertex that does not exist.");
    EXPECT_TRUE(box.faceUVs.empty());
}

constexpr unsigned int none = 0xFFFFFFFFu;

struct DilateCase {
    std::string name;
    std::vector<unsigned int> views;
    std::vector<cv::Vec3f> normals;
    std::vector<std::vector<unsigned int>> adjacency;
    int iterations;
    float minCosine;
    std::vector<unsigned int> expected;
    int unresolved;
};

std::string Name(const testing::TestParamInfo<DilateCase>& info) { return info.param.name; }

class DilateBestViewsTest : public testing::TestWithParam<DilateCase> {};

TEST_P(DilateBestViewsTest, ViewsAndUnresolvedCount) {
    const DilateCase& c = GetParam();
    int unresolved = -1;
    EXPECT_EQ(Kor::Atlas::DilateBestViews(unresolved, c.views, c.normals, c.adjacency, c.iterations, 6, c.minCosine),
              c.expected);
    if (c.iterations > 0) {
        EXPECT_EQ(unresolved, c.unresolved);
    }
}

const cv::Vec3f up(0, 0, 1);
const cv::Vec3f side(1, 0, 0);

// A strip 0 - 1 - 2 - 3 where each triangle shares an edge with the next (listed twice).
const std::vector<std::vector<unsigned int>> strip{{1, 1}, {0, 0, 2, 2}, {1, 1, 3, 3}, {2, 2}};

INSTANTIATE_TEST_SUITE_P(
    CreateUVs, DilateBestViewsTest,
    testing::Values(
        DilateCase{"NoIterationKeepsTheViews", {2, none, none, none}, {up, up, up, up}, strip, 0, 0.5f,
                   {2, none, none, none}, 0},
        DilateCase{"OneRingPerIteration", {2, none, none, none}, {up, up, up, up}, strip, 1, 0.5f,
                   {2, 2, none, none}, 2},
        DilateCase{"SpreadsUntilNothingChanges", {2, none, none, none}, {up, up, up, up}, strip, 100, 0.5f,
                   {2, 2, 2, 2}, 0},
        DilateCase{"ANeighbourFacingAwayIsNoCandidate", {2, none, none, none}, {up, side, up, up}, strip, 100,
                   0.5f, {2, none, none, none}, 3},
        DilateCase{"AnyOrientationAtTheLastLimit", {2, none, none, none}, {up, side, up, up}, strip, 100, -2.0f,
                   {2, 2, 2, 2}, 0},
        // Candidates 3, 3 (an edge neighbour) and 2 sort to 2, 3, 3: the middle is 3.
        DilateCase{"AnEdgeNeighbourCountsTwice", {none, 3, 2}, {up, up, up}, {{1, 1, 2}, {0, 0}, {0}}, 1, 0.5f,
                   {3, 3, 2}, 0},
        // Candidates 2, 2, 4, 4: the upper middle.
        DilateCase{"AnEvenCountTakesTheUpperMiddle", {none, 2, 4}, {up, up, up}, {{1, 1, 2, 2}, {0, 0}, {0, 0}}, 1,
                   0.5f, {4, 2, 4}, 0},
        DilateCase{"ALonelyTriangleStaysUnresolved", {none}, {up}, {{}}, 100, -2.0f, {none}, 1}),
    Name);

} // namespace
