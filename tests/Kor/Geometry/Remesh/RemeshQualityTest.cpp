#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../SphereFixture.h"
#include "Kor/Geometry/Remesh/EdgeLength.h"
#include "Kor/Geometry/Remesh/FieldAligned.h"
#include "Support/MeshQuality.h"

namespace {

using Kor::Geometry::AnyMesh;
using Kor::Geometry::FieldAligned::Parameters;

constexpr int kFaces = 2000;

// A closed torus about the z axis: major radius 1, minor radius 0.4.
Kor::Geometry::Mesh Torus() {
    Kor::Geometry::Mesh mesh;
    const int u = 96, v = 40;
    const auto at = [&](int i, int j) { return (j % v) * u + (i % u); };
    for (int j = 0; j < v; ++j) {
        for (int i = 0; i < u; ++i) {
            const double a = 2 * M_PI * i / u, b = 2 * M_PI * j / v;
            mesh.vertices_.emplace_back((1 + 0.4 * std::cos(b)) * std::cos(a), (1 + 0.4 * std::cos(b)) * std::sin(a),
                                        0.4 * std::sin(b));
        }
    }
    for (int j = 0; j < v; ++j) {
        for (int i = 0; i < u; ++i) {
            mesh.triangles_.emplace_back(at(i, j), at(i + 1, j), at(i + 1, j + 1));
            mesh.triangles_.emplace_back(at(i, j), at(i + 1, j + 1), at(i, j + 1));
        }
    }
    return mesh;
}

// Distance of a point from the torus's surface.
double FromTorus(const Eigen::Vector3d& p) {
    const double ring = std::hypot(p.x(), p.y()) - 1;
    return std::abs(std::hypot(ring, p.z()) - 0.4);
}

double FromSphere(const Eigen::Vector3d& p) {
    return std::abs(p.norm() - 1);
}

// The upper half of the sphere: one open boundary along the equator.
Kor::Geometry::Mesh Dome() {
    Kor::Geometry::Mesh mesh = Kor::Testing::SphereMesh(40, 80);
    std::vector<Eigen::Vector3i> kept;
    for (const auto& t : mesh.triangles_) {
        if (mesh.vertices_[t[0]].z() + mesh.vertices_[t[1]].z() + mesh.vertices_[t[2]].z() > 0) {
            kept.push_back(t);
        }
    }
    mesh.triangles_ = kept;
    mesh.RemoveUnreferencedVertices();
    return mesh;
}

// A closed surface as a surface reconstruction leaves it: a few faces standing off the surface on
// its edges, each making an edge with 3 faces.
Kor::Geometry::Mesh SphereWithFins() {
    Kor::Geometry::Mesh mesh = Kor::Testing::SphereMesh(40, 80);
    for (const int t : {500, 2100, 4400}) {
        const Eigen::Vector3i face = mesh.triangles_[static_cast<std::size_t>(t)];
        const Eigen::Vector3d tip = 1.03 * (mesh.vertices_[face[0]] + mesh.vertices_[face[1]]) / 2;
        mesh.vertices_.push_back(tip);
        mesh.triangles_.emplace_back(face[1], face[0], static_cast<int>(mesh.vertices_.size()) - 1);
    }
    mesh.vertex_normals_.clear();
    return mesh;
}

struct Shape {
    std::string name;
    std::function<Kor::Geometry::Mesh()> make;
    std::function<double(const Eigen::Vector3d&)> distance;
    int boundaryEdges; // 0 for a closed input, else -1: the result keeps an open boundary
};

struct Flow {
    std::string name;
    int rosy, posy;
    bool pureQuad;
};

const Shape kShapes[] = {
    {"Sphere", [] { return Kor::Testing::SphereMesh(40, 80); }, FromSphere, 0},
    {"Torus", Torus, FromTorus, 0},
    {"Dome", Dome, FromSphere, -1},
    {"SphereWithFins", SphereWithFins, FromSphere, 0},
};
const Flow kFlows[] = {{"Triangles", 6, 3, false}, {"Quads", 2, 4, true}, {"QuadDominant", 2, 4, false}};

class RemeshQuality : public testing::TestWithParam<std::tuple<Shape, Flow>> {};

// What the merge relies on: the requested size, a closed result for a closed input, even edges,
// well-shaped faces that stay on the surface, and the valence of the lattice the field lays out.
TEST_P(RemeshQuality, MeetsTheQualityGoals) {
    const auto& [shape, flow] = GetParam();
    const Kor::Geometry::Mesh input = shape.make();
    Parameters p;
    p.rosy = flow.rosy;
    p.posy = flow.posy;
    p.pureQuad = flow.pureQuad;
    p.faceCount = kFaces;
    const AnyMesh result = Kor::Geometry::FieldAligned::Remesh(input, p, {});
    const Kor::Testing::MeshQuality q = Kor::Testing::Quality(result, flow.posy == 3 ? 6 : 4);
    const double edge = Kor::Geometry::FieldAligned::TargetEdgeLength(
        p, input.GetSurfaceArea(), static_cast<std::int64_t>(input.vertices_.size()));
    double farthest = 0;
    for (const auto& v : result.positions) {
        farthest = std::max(farthest, shape.distance(Eigen::Vector3d(v[0], v[1], v[2])));
    }
    RecordProperty("faces", std::to_string(q.faces));
    RecordProperty("valenceShare", std::to_string(q.valenceShare));
    RecordProperty("edgeLengthVariation", std::to_string(q.edgeLengthVariation));
    RecordProperty("meanMinAngle", std::to_string(q.meanMinAngle));
    EXPECT_NEAR(static_cast<double>(q.faces), kFaces, 0.1 * kFaces);
    if (shape.boundaryEdges == 0) {
        EXPECT_EQ(q.boundaryEdges, 0);
    } else {
        EXPECT_GT(q.boundaryEdges, 0);
    }
    EXPECT_EQ(q.nonManifoldEdges, 0);
    EXPECT_LT(farthest, edge);
    EXPECT_LT(q.edgeLengthVariation, 0.25);
    EXPECT_GT(q.meanMinAngle, flow.posy == 3 ? 54.0 : 55.0);
    if (flow.posy == 3) {
        EXPECT_EQ(result.quads.size(), 0u);
        EXPECT_GT(q.valenceShare, 0.85);
    } else {
        EXPECT_GT(q.valenceShare, 0.9);
        if (flow.pureQuad) {
            EXPECT_EQ(result.triangles.size(), 0u);
        } else {
            EXPECT_GT(result.quads.size(), result.triangles.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RemeshQuality, testing::Combine(testing::ValuesIn(kShapes), testing::ValuesIn(kFlows)),
                         [](const auto& info) { return std::get<0>(info.param).name + std::get<1>(info.param).name; });

} // namespace
