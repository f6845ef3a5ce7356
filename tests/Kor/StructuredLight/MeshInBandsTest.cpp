#include <random>

#include <gtest/gtest.h>

#include "Kor/Geometry/Mesh.h"
#include "Kor/StructuredLight/MeshInBands.h"
#include "Support/ProcessorCount.h"

namespace {

using Kor::StructuredLight::ComputeVertexNormalsInBands;

// Triangles over random vertices, some of them never used, some used by many triangles, and a
// few triangles without area (whose normals are not numbers until replaced).
Kor::Geometry::Mesh RandomMesh() {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> coordinate(-10, 10);
    std::uniform_int_distribution<int> vertex(0, 2999);
    Kor::Geometry::Mesh mesh;
    for (int i = 0; i < 3000; ++i) {
        mesh.vertices_.emplace_back(coordinate(random), coordinate(random), coordinate(random));
    }
    for (int i = 0; i < 2000; ++i) {
        mesh.triangles_.emplace_back(vertex(random), vertex(random), vertex(random) % 100);
    }
    mesh.triangles_.emplace_back(5, 5, 6);
    mesh.vertices_[7] = mesh.vertices_[8] = mesh.vertices_[9];
    mesh.triangles_.emplace_back(7, 8, 9);
    return mesh;
}

// The mesh's own one-pass step is the reference, to the last bit, on any number of processors:
// the random triangles share vertices across every band.
TEST(MeshInBands, GivesTheResultsOfTheMeshsOwnSteps) {
    Kor::Geometry::Mesh reference = RandomMesh();
    reference.ComputeVertexNormals(true);
    for (const int processors : {1, 2, 3, 8, 13}) {
        const Kor::Testing::ScopedProcessorCount count(processors);
        Kor::Geometry::Mesh mesh = RandomMesh();
        ComputeVertexNormalsInBands(mesh);
        EXPECT_EQ(mesh.vertex_normals_, reference.vertex_normals_) << processors << " processors";
        EXPECT_EQ(mesh.triangle_normals_, reference.triangle_normals_) << processors << " processors";
    }
}

} // namespace
