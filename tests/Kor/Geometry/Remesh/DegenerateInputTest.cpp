/*
 * Feeds damaged meshes and very small face counts to the remesher and checks how each call ends. A
 * table row pairs a mesh builder with a face count, and its refusal text picks the branch of the
 * test: empty means a closed result, otherwise a thrown exception. The builders start from one
 * sphere and spoil it in different ways, and BoundaryEdges judges whether a result is closed.
 */
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "../SphereFixture.h"
#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Remesh/FieldAligned.h"

namespace {

using Kor::Geometry::AnyMesh;
using Kor::Geometry::FieldAligned::Parameters;

// The mesh is held as a builder function, so it is made when the test runs and not when the table
// is registered.
struct DegenerateCase {
    std::string name;
    std::function<Kor::Geometry::Mesh()> input;
    int faceCount;
    // Empty when the remeshing must succeed with a closed mesh; else the start of the refusal.
    std::string refusal;
};

Kor::Geometry::Mesh Sphere() {
    return Kor::Testing::SphereMesh(12, 24);
}

Kor::Geometry::Mesh Doubled() {
    Kor::Geometry::Mesh mesh = Sphere();
    // The copy is needed: inserting a vector's own range into itself would read through iterators
    // that the growth invalidates.
    const auto triangles = mesh.triangles_;
    mesh.triangles_.insert(mesh.triangles_.end(), triangles.begin(), triangles.end());
    return mesh;
}

// Triangles with a repeated corner and triangles along a line, added to a sound sphere.
Kor::Geometry::Mesh WithSlivers() {
    Kor::Geometry::Mesh mesh = Sphere();
    // Steps through v = 1, 8, ..., 197, which adds 29 triangles; the highest index used, 198,
    // still lies within the sphere's vertices.
    for (int v = 1; v < 200; v += 7) {
        mesh.triangles_.emplace_back(v, v, v + 1);
    }
    // Taken before the insertion, so it is the index of the first added vertex.
    const int a = static_cast<int>(mesh.vertices_.size());
    mesh.vertices_.insert(mesh.vertices_.end(), {{2, 0, 0}, {3, 0, 0}, {4, 0, 0}});
    mesh.vertex_normals_.insert(mesh.vertex_normals_.end(), 3, {0, 0, 1});
    mesh.triangles_.emplace_back(a, a + 1, a + 2);
    return mesh;
}

Kor::Geometry::Mesh Collapsed() {
    Kor::Geometry::Mesh mesh = Sphere();
    for (auto& p : mesh.vertices_) {
        p.setZero();
    }
    return mesh;
}

// Counts the edges used by exactly one face, so 0 means no open border. A lone triangle gives 3;
// two triangles sharing an edge give 4. An edge used three times is not counted.
int BoundaryEdges(const AnyMesh& mesh) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
    const auto count = [&uses](const auto& face) {
        for (std::size_t k = 0; k < face.size(); ++k) {
            const std::uint32_t a = face[k], b = face[(k + 1) % face.size()];
            // Ordering the ends makes (5, 2) and (2, 5) the same key, so neighbours that run along
            // an edge in opposite directions meet in one entry.
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    };
    for (const auto& t : mesh.triangles) {
        count(t);
    }
    for (const auto& q : mesh.quads) {
        count(q);
    }
    int boundary = 0;
    for (const auto& [edge, n] : uses) {
        boundary += n == 1;
    }
    return boundary;
}

class DegenerateInput : public testing::TestWithParam<DegenerateCase> {};

// Broken or tiny requests end, either with a closed mesh or with a clear refusal.
TEST_P(DegenerateInput, IsRemeshedOrRefused) {
    const DegenerateCase& c = GetParam();
    Parameters p;
    p.faceCount = c.faceCount;
    if (c.refusal.empty()) {
        const AnyMesh result = Kor::Geometry::FieldAligned::Remesh(c.input(), p, {});
        // Needed beside the next check, because a result without faces also has no boundary edges.
        EXPECT_GT(result.triangles.size() + result.quads.size(), 0u);
        EXPECT_EQ(BoundaryEdges(result), 0);
        return;
    }
    try {
        Kor::Geometry::FieldAligned::Remesh(c.input(), p, {});
        ADD_FAILURE() << "no refusal";
    } catch (const Kor::Exception& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, DegenerateInput,
    testing::Values(
        DegenerateCase{"DuplicateTriangles", Doubled, 600, ""},
        DegenerateCase{"RepeatedCornersAndCollinearCorners", WithSlivers, 600, ""},
        // The fewest faces allowed ask for an edge longer than the unit sphere is wide.
        DegenerateCase{"FourFaces", Sphere, 4, "Cannot remesh.  No face is left at an edge length of 2.676"},
        DegenerateCase{"ThreeFaces", Sphere, 3,
                       "Cannot remesh.  The face count 3 is below 4, the fewest a closed surface has."},
        DegenerateCase{"OneFace", Sphere, 1, "Cannot remesh.  The face count 1 is below 4"},
        DegenerateCase{"AllVerticesAtOnePoint", Collapsed, 600, "Cannot remesh.  The mesh's triangles have no area."}),
    [](const auto& info) { return info.param.name; });

} // namespace
