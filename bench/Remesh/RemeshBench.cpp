// Our field-aligned remeshing (triangles) against CGAL's isotropic remeshing at the same target
// edge length and Open3D's quadric decimation to the same face count, on a closed scanned bunny
// remeshed to 50k faces. Besides the time each run reports the faces reached, the share of
// triangles whose smallest angle is below 20 and 30 degrees and the mean smallest angle, the share
// of interior vertices of valence 6 and the spread of valences, and the Hausdorff distance to the
// input (dense samples of both surfaces, both ways).
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/remesh.h>
#include <CGAL/Surface_mesh.h>
#include <benchmark/benchmark.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/ReadWrite.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/Remesh/EdgeLength.h"
#include "Kor/Geometry/Remesh/FieldAligned.h"

namespace {

using Kor::Geometry::AnyMesh;
using Kor::Geometry::Mesh;
using Kor::Geometry::FieldAligned::Parameters;
using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using SurfaceMesh = CGAL::Surface_mesh<Kernel::Point_3>;

constexpr int kFaces = 50000;

const Mesh& Bunny() {
    static const Mesh bunny = [] {
        std::vector<AnyMesh> parts;
        Kor::Geometry::Asset::Read("/usr/share/glmark2/models/bunny.obj", parts);
        Mesh mesh;
        for (const AnyMesh& part : parts) {
            const int offset = static_cast<int>(mesh.vertices_.size());
            for (const auto& p : part.positions) {
                mesh.vertices_.emplace_back(p[0], p[1], p[2]);
            }
            for (const auto& t : part.triangles) {
                mesh.triangles_.emplace_back(offset + static_cast<int>(t[0]), offset + static_cast<int>(t[1]),
                                             offset + static_cast<int>(t[2]));
            }
        }
        mesh.RemoveDuplicatedVertices();
        return mesh;
    }();
    return bunny;
}

Parameters Triangles() {
    Parameters p;
    p.faceCount = kFaces;
    return p;
}

Mesh FromAnyMesh(const AnyMesh& mesh) {
    Mesh result;
    for (const auto& p : mesh.positions) {
        result.vertices_.emplace_back(p[0], p[1], p[2]);
    }
    for (const auto& t : mesh.triangles) {
        result.triangles_.emplace_back(t[0], t[1], t[2]);
    }
    return result;
}

double Hausdorff(const Mesh& a, const Mesh& b) {
    auto sa = a.SamplePointsUniformly(200000, false);
    auto sb = b.SamplePointsUniformly(200000, false);
    const auto ab = sa.ComputePointCloudDistance(sb);
    const auto ba = sb.ComputePointCloudDistance(sa);
    return std::max(*std::max_element(ab.begin(), ab.end()), *std::max_element(ba.begin(), ba.end()));
}

void Report(benchmark::State& state, const Mesh& result) {
    int below20 = 0, below30 = 0;
    double angleSum = 0;
    std::map<std::pair<int, int>, int> edgeUses;
    for (const auto& t : result.triangles_) {
        double smallest = 180;
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector3d p = result.vertices_[t[k]];
            const Eigen::Vector3d u = (result.vertices_[t[(k + 1) % 3]] - p).normalized();
            const Eigen::Vector3d w = (result.vertices_[t[(k + 2) % 3]] - p).normalized();
            smallest = std::min(smallest, std::acos(std::clamp(u.dot(w), -1.0, 1.0)) * 180 / M_PI);
            ++edgeUses[{std::min(t[k], t[(k + 1) % 3]), std::max(t[k], t[(k + 1) % 3])}];
        }
        below20 += smallest < 20;
        below30 += smallest < 30;
        angleSum += smallest;
    }
    std::vector<int> valence(result.vertices_.size(), 0);
    std::vector<bool> boundary(result.vertices_.size(), false);
    for (const auto& [edge, uses] : edgeUses) {
        ++valence[edge.first];
        ++valence[edge.second];
        if (uses == 1) {
            boundary[edge.first] = boundary[edge.second] = true;
        }
    }
    double six = 0, interior = 0, sum = 0, squares = 0;
    for (std::size_t v = 0; v < valence.size(); ++v) {
        if (!boundary[v] && valence[v] > 0) {
            ++interior;
            six += valence[v] == 6;
            sum += valence[v];
            squares += valence[v] * valence[v];
        }
    }
    const double faces = static_cast<double>(result.triangles_.size());
    state.counters["faces"] = faces;
    state.counters["minAngleBelow20"] = below20 / faces;
    state.counters["minAngleBelow30"] = below30 / faces;
    state.counters["meanMinAngle"] = angleSum / faces;
    state.counters["valence6"] = six / interior;
    state.counters["valenceSpread"] = std::sqrt(squares / interior - (sum / interior) * (sum / interior));
    state.counters["hausdorff"] = Hausdorff(Bunny(), result);
    state.counters["targetEdge"] = Kor::Geometry::FieldAligned::TargetEdgeLength(
        Triangles(), Bunny().GetSurfaceArea(), static_cast<std::int64_t>(Bunny().vertices_.size()));
}

void BM_FieldAligned(benchmark::State& state) {
    AnyMesh result;
    for (auto _ : state) {
        result = Kor::Geometry::FieldAligned::Remesh(Bunny(), Triangles(), {});
    }
    Report(state, FromAnyMesh(result));
}

void BM_CgalIsotropic(benchmark::State& state) {
    const double edge = Kor::Geometry::FieldAligned::TargetEdgeLength(
        Triangles(), Bunny().GetSurfaceArea(), static_cast<std::int64_t>(Bunny().vertices_.size()));
    Mesh result;
    for (auto _ : state) {
        SurfaceMesh mesh;
        std::vector<SurfaceMesh::Vertex_index> vertices;
        for (const auto& p : Bunny().vertices_) {
            vertices.push_back(mesh.add_vertex(Kernel::Point_3(p.x(), p.y(), p.z())));
        }
        for (const auto& t : Bunny().triangles_) {
            mesh.add_face(vertices[t[0]], vertices[t[1]], vertices[t[2]]);
        }
        CGAL::Polygon_mesh_processing::isotropic_remeshing(
            faces(mesh), edge, mesh, CGAL::parameters::number_of_iterations(3));
        mesh.collect_garbage();
        state.PauseTiming();
        result = Mesh();
        for (const auto v : mesh.vertices()) {
            const auto& p = mesh.point(v);
            result.vertices_.emplace_back(p.x(), p.y(), p.z());
        }
        for (const auto f : mesh.faces()) {
            std::vector<int> corners;
            for (const auto v : vertices_around_face(mesh.halfedge(f), mesh)) {
                corners.push_back(static_cast<int>(v.idx()));
            }
            result.triangles_.emplace_back(corners[0], corners[1], corners[2]);
        }
        state.ResumeTiming();
    }
    Report(state, result);
}

void BM_Open3DQuadric(benchmark::State& state) {
    Mesh result;
    for (auto _ : state) {
        result = Bunny().SimplifyQuadricDecimation(kFaces, std::numeric_limits<double>::infinity(), 1.0);
    }
    Report(state, result);
}

BENCHMARK(BM_FieldAligned)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CgalIsotropic)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Open3DQuadric)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
