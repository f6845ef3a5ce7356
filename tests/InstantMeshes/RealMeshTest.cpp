#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <open3d/core/Tensor.h>
#include <open3d/t/geometry/RaycastingScene.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/ReadWrite.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/Remesh/EdgeLength.h"
#include "Kor/Geometry/Remesh/FaceCleanup.h"
#include "Kor/Geometry/Remesh/FieldAligned.h"
#include "Kor/Geometry/SphereFixture.h"

namespace {

using Kor::Geometry::AnyMesh;
using Kor::Geometry::FieldAligned::Parameters;

// Meshes that other people scanned: a closed, watertight bunny and an open one with holes and a
// few non-manifold spots.
const std::string closedBunny = "/usr/share/glmark2/models/bunny.obj";
const std::string openBunny = "/usr/share/doc/opencv-doc/examples/viz/data/bunny.ply";

Kor::Geometry::Mesh ReadMesh(const std::string& path) {
    if (!std::filesystem::exists(path)) {
        ADD_FAILURE() << path << " is missing: run scripts/install-dependencies.sh.";
        return {};
    }
    if (path.substr(path.size() - 4) == ".ply") {
        // Metres, as the file has them, to millimetres, as the scanner's meshes are.
        Kor::Geometry::Mesh mesh(path);
        mesh.Scale(1000.0, Eigen::Vector3d::Zero());
        return mesh;
    }
    std::vector<AnyMesh> meshes;
    Kor::Geometry::Asset::Read(path, meshes);
    Kor::Geometry::Mesh mesh;
    for (const AnyMesh& part : meshes) {
        const int offset = static_cast<int>(mesh.vertices_.size());
        for (const auto& p : part.positions) {
            mesh.vertices_.emplace_back(p[0], p[1], p[2]);
        }
        for (const auto& t : part.triangles) {
            mesh.triangles_.emplace_back(offset + static_cast<int>(t[0]), offset + static_cast<int>(t[1]),
                                         offset + static_cast<int>(t[2]));
        }
    }
    // The file repeats a vertex for every face that has other normals or texture coordinates there.
    mesh.RemoveDuplicatedVertices();
    return mesh;
}

// Boundary loops and non-manifold stretches (connected runs of edges with more than 2 faces; a
// split edge stays one stretch) of the face loops.
struct EdgeCensus {
    int boundaryLoops = 0;
    int nonManifoldParts = 0;
};

EdgeCensus Census(const std::vector<std::vector<std::uint32_t>>& faces) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
    for (const auto& face : faces) {
        for (std::size_t k = 0; k < face.size(); ++k) {
            const std::uint32_t a = face[k], b = face[(k + 1) % face.size()];
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    }
    const auto parts = [&](const std::function<bool(int)>& counted) {
        std::map<std::uint32_t, std::uint32_t> parent;
        const std::function<std::uint32_t(std::uint32_t)> root = [&](std::uint32_t v) {
            return parent[v] == v ? v : parent[v] = root(parent[v]);
        };
        for (const auto& [edge, count] : uses) {
            if (counted(count)) {
                parent.emplace(edge.first, edge.first);
                parent.emplace(edge.second, edge.second);
                parent[root(edge.first)] = root(edge.second);
            }
        }
        int roots = 0;
        for (const auto& [v, p] : parent) {
            roots += root(v) == v;
        }
        return roots;
    };
    return {parts([](int count) { return count == 1; }), parts([](int count) { return count > 2; })};
}

std::vector<std::vector<std::uint32_t>> Faces(const AnyMesh& mesh) {
    std::vector<std::vector<std::uint32_t>> faces;
    for (const auto& t : mesh.triangles) {
        faces.push_back({t[0], t[1], t[2]});
    }
    for (const auto& q : mesh.quads) {
        faces.push_back({q[0], q[1], q[2], q[3]});
    }
    return faces;
}

std::vector<std::vector<std::uint32_t>> CleanedFaces(const Kor::Geometry::Mesh& mesh) {
    Kor::Geometry::FieldAligned::PositionMatrix positions(3, static_cast<Eigen::Index>(mesh.vertices_.size()));
    Kor::Geometry::FieldAligned::FaceMatrix faces(3, static_cast<Eigen::Index>(mesh.triangles_.size()));
    for (std::size_t v = 0; v < mesh.vertices_.size(); ++v) {
        positions.col(static_cast<Eigen::Index>(v)) = mesh.vertices_[v].cast<float>();
    }
    for (std::size_t t = 0; t < mesh.triangles_.size(); ++t) {
        faces.col(static_cast<Eigen::Index>(t)) = mesh.triangles_[t].cast<std::uint32_t>();
    }
    AnyMesh cleaned;
    Kor::Geometry::FieldAligned::CopyFaces(cleaned.triangles, cleaned.quads, positions, faces);
    return Faces(cleaned);
}

Kor::Geometry::Mesh Triangulated(const AnyMesh& mesh) {
    Kor::Geometry::Mesh result;
    for (const auto& p : mesh.positions) {
        result.vertices_.emplace_back(p[0], p[1], p[2]);
    }
    for (const auto& face : Faces(mesh)) {
        for (std::size_t k = 1; k + 1 < face.size(); ++k) {
            result.triangles_.emplace_back(face[0], face[k], face[k + 1]);
        }
    }
    return result;
}

// Points that stand for a surface: its vertices, edge midpoints and face centres.
std::vector<float> SurfacePoints(const Kor::Geometry::Mesh& mesh) {
    std::vector<float> points;
    const auto add = [&](const Eigen::Vector3d& p) {
        points.insert(points.end(), {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())});
    };
    for (const auto& v : mesh.vertices_) {
        add(v);
    }
    for (const auto& t : mesh.triangles_) {
        const Eigen::Vector3d a = mesh.vertices_[t[0]], b = mesh.vertices_[t[1]], c = mesh.vertices_[t[2]];
        add((a + b + c) / 3);
        add((a + b) / 2);
        add((b + c) / 2);
        add((c + a) / 2);
    }
    return points;
}

// The largest exact distance from the points of one surface to the other surface.
double Distance(const Kor::Geometry::Mesh& from, const Kor::Geometry::Mesh& to) {
    namespace core = open3d::core;
    std::vector<float> vertices;
    std::vector<std::uint32_t> triangles;
    for (const auto& v : to.vertices_) {
        vertices.insert(vertices.end(), {static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())});
    }
    for (const auto& t : to.triangles_) {
        triangles.insert(triangles.end(), {static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
                                           static_cast<std::uint32_t>(t[2])});
    }
    open3d::t::geometry::RaycastingScene scene;
    scene.AddTriangles(core::Tensor(vertices, {static_cast<std::int64_t>(to.vertices_.size()), 3}, core::Float32),
                       core::Tensor(triangles, {static_cast<std::int64_t>(to.triangles_.size()), 3}, core::UInt32));
    std::vector<float> points = SurfacePoints(from);
    const auto count = static_cast<std::int64_t>(points.size() / 3);
    const core::Tensor distances = scene.ComputeDistance(core::Tensor(std::move(points), {count, 3}, core::Float32));
    return distances.Max({0}).Item<float>();
}

double Hausdorff(const Kor::Geometry::Mesh& a, const Kor::Geometry::Mesh& b) {
    return std::max(Distance(a, b), Distance(b, a));
}

struct FlowCase {
    std::string name;
    int rosy;
    int posy;
    bool pureQuad;
};

Parameters Flow(const FlowCase& flow, int faceCount) {
    Parameters p;
    p.rosy = flow.rosy;
    p.posy = flow.posy;
    p.pureQuad = flow.pureQuad;
    p.faceCount = faceCount;
    return p;
}

class RealMeshRemesh : public testing::TestWithParam<FlowCase> {
protected:
    // The open scan holds fins of faces folded onto themselves, which the remesh leaves out: there
    // the surface may move by a fin's size, and the non-manifold spots beside them are not compared.
    void Check(const Kor::Geometry::Mesh& input, int faceCount, double countTolerance, bool closed) {
        const FlowCase& flow = GetParam();
        const Parameters parameters = Flow(flow, faceCount);
        const AnyMesh result = Kor::Geometry::FieldAligned::Remesh(input, parameters, {});
        result.Check();
        if (flow.posy == 3) {
            EXPECT_EQ(result.QuadCount(), 0u);
        } else if (flow.pureQuad) {
            EXPECT_EQ(result.TriangleCount(), 0u);
        } else {
            EXPECT_GT(result.QuadCount(), result.TriangleCount());
        }
        EXPECT_NEAR(static_cast<double>(result.FaceCount()), faceCount, faceCount * countTolerance);

        // Some scans repeat faces or fold them onto their neighbours; their surface is what the
        // project's face cleanup keeps of them.
        const EdgeCensus before = Census(CleanedFaces(input));
        const EdgeCensus after = Census(Faces(result));
        EXPECT_LE(after.boundaryLoops, before.boundaryLoops);
        if (closed) {
            // The scan's own faces, cleaned, may be open where a degenerate one is dropped; the
            // remeshed surface of a closed scan has no gap at all.
            EXPECT_EQ(after.boundaryLoops, 0);
            EXPECT_LE(after.nonManifoldParts, before.nonManifoldParts);
        }

        const double edge = Kor::Geometry::FieldAligned::TargetEdgeLength(parameters, input.GetSurfaceArea(),
                                                                          static_cast<std::int64_t>(input.vertices_.size()));
        // Close to the input everywhere, measured both ways at the vertices, edge midpoints and face
        // centres.
        // Features thinner than the target edge (the ears' tips) cannot be followed closer.
        const double distance = Hausdorff(input, Triangulated(result));
        RecordProperty("hausdorffPerTargetEdge", std::to_string(distance / edge));
        EXPECT_LT(distance, closed ? 1.5 * edge : 2.0 * edge);
    }
};

TEST_P(RealMeshRemesh, ClosedBunnyStaysClosedAtTheRequestedCount) {
    const Kor::Geometry::Mesh bunny = ReadMesh(closedBunny);
    // Closed: every edge between exactly two faces, and one fan of faces around every vertex.
    // Whether faces cut through each other says nothing about a gap; the library's watertightness
    // test adds that check, which compares every pair of faces and took 20 s of each run.
    ASSERT_TRUE(bunny.IsEdgeManifold(false));
    ASSERT_TRUE(bunny.IsVertexManifold());
    Check(bunny, 8000, 0.1, true);
}

// Finer faces meet the scan's small, steep folds at more places, where joining the lattice points
// that came out twice must not fold a face onto a neighbour, and where a nearly flat triangle left
// unflipped is small enough for the clean-up to drop as degenerate.
TEST_P(RealMeshRemesh, ClosedBunnyStaysClosedAtFinerCounts) {
    const Kor::Geometry::Mesh bunny = ReadMesh(closedBunny);
    for (const int faces : {25000, 100000}) {
        SCOPED_TRACE(faces);
        Check(bunny, faces, 0.1, true);
    }
}

TEST_P(RealMeshRemesh, OpenBunnyGetsNoNewHoles) {
    const Kor::Geometry::Mesh bunny = ReadMesh(openBunny);
    ASSERT_GT(Census(CleanedFaces(bunny)).boundaryLoops, 0);
    Check(bunny, 6000, 0.3, false);
}

// The three ways the merge asks for a remeshed mesh.
INSTANTIATE_TEST_SUITE_P(Flows, RealMeshRemesh,
                         testing::Values(FlowCase{"Triangles", 6, 3, false}, FlowCase{"Quads", 2, 4, true},
                                         FlowCase{"QuadDominant", 2, 4, false}),
                         [](const auto& info) { return info.param.name; });

TEST(RealMeshRemesh, DeterministicRunsAreIdentical) {
    const Kor::Geometry::Mesh bunny = ReadMesh(openBunny);
    for (const FlowCase& flow : {FlowCase{"Triangles", 6, 3, false}, FlowCase{"QuadDominant", 2, 4, false}}) {
        const AnyMesh first = Kor::Geometry::FieldAligned::Remesh(bunny, Flow(flow, 3000), {});
        const AnyMesh second = Kor::Geometry::FieldAligned::Remesh(bunny, Flow(flow, 3000), {});
        EXPECT_TRUE(first == second) << flow.name;
    }
}

// A fin on a sphere puts three faces on one edge; a second sphere touching the first at one
// vertex makes that vertex non-manifold.
TEST(RealMeshRemesh, NonManifoldInputIsRemeshed) {
    Kor::Geometry::Mesh mesh = Kor::Testing::SphereMesh(16, 32);
    const Eigen::Vector3i first = mesh.triangles_.front();
    mesh.vertices_.emplace_back(0.3, 0.3, 1.5);
    mesh.triangles_.emplace_back(first[1], first[0], static_cast<int>(mesh.vertices_.size()) - 1);
    Kor::Geometry::Mesh other = Kor::Testing::SphereMesh(16, 32);
    const int offset = static_cast<int>(mesh.vertices_.size());
    for (const auto& v : other.vertices_) {
        mesh.vertices_.push_back(v + Eigen::Vector3d(0, 0, -2));
    }
    for (const auto& t : other.triangles_) {
        mesh.triangles_.push_back(t.unaryExpr([&](int i) { return i == 0 ? offset - 2 : i + offset; }));
    }
    mesh.vertex_normals_.clear();
    for (const FlowCase& flow : {FlowCase{"Triangles", 6, 3, false}, FlowCase{"Quads", 2, 4, true}}) {
        const AnyMesh result = Kor::Geometry::FieldAligned::Remesh(mesh, Flow(flow, 1500), {});
        result.Check();
        EXPECT_GT(result.FaceCount(), 500u) << flow.name;
    }
}

} // namespace
