// Our field-aligned remeshing against CGAL's isotropic remeshing at the same target edge length
// and Open3D's quadric decimation to the same face count, on a closed scanned bunny remeshed to 50k
// faces; ours runs in the three ways the merge asks for it (triangles, pure quads, quad-dominant).
// Besides the time each run reports: the faces reached over the target, the share of interior
// vertices of the ideal valence (6 for triangles, 4 for quads), the edge-length spread (standard
// deviation over mean), the Hausdorff distance to the input (dense samples of each surface to the
// other's faces, both ways) over the target edge length, the mean smallest angle of the faces, and the counts of
// boundary and non-manifold edges. Compare the times as ratios within one run.
// The Growth family runs ours and CGAL's on the same shape at several sizes: the bunny subdivided at
// edge midpoints (four times the faces per step, the same surface) remeshed to one target, and the
// bunny itself at several targets. The time exponent of a pair of rows is log(time ratio) over
// log(inputFaces ratio), or over log(target ratio); their CPU column is the time of all threads,
// which a loaded machine disturbs less than the wall time.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/distance.h>
#include <CGAL/Polygon_mesh_processing/remesh.h>
#include <CGAL/Surface_mesh.h>
#include <benchmark/benchmark.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/ReadWrite.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/Remesh/EdgeLength.h"
#include "Kor/Geometry/Remesh/FieldAligned.h"
#include "Support/MeshQuality.h"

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

// The bunny with every face split into four at its edge midpoints, levels times over.
const Mesh& SubdividedBunny(int levels) {
    static std::map<int, Mesh> meshes;
    auto found = meshes.find(levels);
    if (found == meshes.end()) {
        found = meshes.emplace(levels, levels == 0 ? Bunny() : Mesh(*Bunny().SubdivideMidpoint(levels))).first;
    }
    return found->second;
}

Parameters Flow(int rosy, int posy, bool pureQuad, int faces = kFaces) {
    Parameters p;
    p.rosy = rosy;
    p.posy = posy;
    p.pureQuad = pureQuad;
    p.faceCount = faces;
    return p;
}

Parameters Triangles(int faces = kFaces) {
    return Flow(6, 3, false, faces);
}

double TargetEdge(const Parameters& p) {
    return Kor::Geometry::FieldAligned::TargetEdgeLength(p, Bunny().GetSurfaceArea(),
                                                         static_cast<std::int64_t>(Bunny().vertices_.size()));
}

Mesh Triangulated(const AnyMesh& mesh) {
    Mesh result;
    for (const auto& p : mesh.positions) {
        result.vertices_.emplace_back(p[0], p[1], p[2]);
    }
    for (const auto& t : mesh.triangles) {
        result.triangles_.emplace_back(t[0], t[1], t[2]);
    }
    for (const auto& q : mesh.quads) {
        result.triangles_.emplace_back(q[0], q[1], q[2]);
        result.triangles_.emplace_back(q[0], q[2], q[3]);
    }
    return result;
}

AnyMesh ToAnyMesh(const Mesh& mesh) {
    AnyMesh result;
    for (const auto& p : mesh.vertices_) {
        result.positions.push_back({static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())});
    }
    for (const auto& t : mesh.triangles_) {
        result.triangles.push_back(
            {static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]), static_cast<std::uint32_t>(t[2])});
    }
    return result;
}

SurfaceMesh ToSurfaceMesh(const Mesh& input) {
    SurfaceMesh mesh;
    std::vector<SurfaceMesh::Vertex_index> vertices;
    for (const auto& v : input.vertices_) {
        vertices.push_back(mesh.add_vertex(Kernel::Point_3(v.x(), v.y(), v.z())));
    }
    for (const auto& t : input.triangles_) {
        mesh.add_face(vertices[t[0]], vertices[t[1]], vertices[t[2]]);
    }
    return mesh;
}

// Samples of each surface measured to the other's faces, not to the other's samples: the gaps
// between two random sample sets alone come to a target edge at 100k faces.
double Hausdorff(const Mesh& a, const Mesh& b) {
    const SurfaceMesh sa = ToSurfaceMesh(a), sb = ToSurfaceMesh(b);
    const auto samples = CGAL::parameters::number_of_points_on_faces(200000);
    return CGAL::Polygon_mesh_processing::approximate_symmetric_Hausdorff_distance<CGAL::Sequential_tag>(
        sa, sb, samples, samples);
}

void Report(benchmark::State& state, const AnyMesh& result, const Parameters& p) {
    const Kor::Testing::MeshQuality q = Kor::Testing::Quality(result, p.posy == 3 ? 6 : 4);
    state.counters["faces"] = static_cast<double>(q.faces);
    state.counters["facesPerTarget"] = static_cast<double>(q.faces) / p.faceCount;
    state.counters["valenceShare"] = q.valenceShare;
    state.counters["edgeLengthVariation"] = q.edgeLengthVariation;
    state.counters["hausdorffPerEdge"] = Hausdorff(Bunny(), Triangulated(result)) / TargetEdge(p);
    state.counters["meanMinAngle"] = q.meanMinAngle;
    state.counters["boundaryEdges"] = q.boundaryEdges;
    state.counters["nonManifoldEdges"] = q.nonManifoldEdges;
}

void RemeshOurs(benchmark::State& state, const Mesh& input, const Parameters& p) {
    AnyMesh result;
    for (auto _ : state) {
        result = Kor::Geometry::FieldAligned::Remesh(input, p, {});
    }
    Report(state, result, p);
}

// CGAL's isotropic remeshing at the edge length that gives p's face count as triangles. Its time
// holds the conversions into CGAL's mesh and back, as ours holds taking our mesh and giving its
// result.
void RemeshCgal(benchmark::State& state, const Mesh& input, const Parameters& p) {
    const double edge = TargetEdge(p);
    Mesh result;
    for (auto _ : state) {
        SurfaceMesh mesh = ToSurfaceMesh(input);
        CGAL::Polygon_mesh_processing::isotropic_remeshing(
            faces(mesh), edge, mesh, CGAL::parameters::number_of_iterations(3));
        mesh.collect_garbage();
        result = Mesh();
        for (const auto v : mesh.vertices()) {
            const auto& point = mesh.point(v);
            result.vertices_.emplace_back(point.x(), point.y(), point.z());
        }
        for (const auto f : mesh.faces()) {
            std::vector<int> corners;
            for (const auto v : vertices_around_face(mesh.halfedge(f), mesh)) {
                corners.push_back(static_cast<int>(v.idx()));
            }
            result.triangles_.emplace_back(corners[0], corners[1], corners[2]);
        }
    }
    Report(state, ToAnyMesh(result), p);
}

void BM_FieldAligned(benchmark::State& state, int rosy, int posy, bool pureQuad) {
    RemeshOurs(state, Bunny(), Flow(rosy, posy, pureQuad));
}

void BM_CgalIsotropic(benchmark::State& state) {
    RemeshCgal(state, Bunny(), Triangles());
}

void BM_Open3DQuadric(benchmark::State& state) {
    Mesh result;
    for (auto _ : state) {
        result = Bunny().SimplifyQuadricDecimation(kFaces, std::numeric_limits<double>::infinity(), 1.0);
    }
    Report(state, ToAnyMesh(result), Triangles());
}

BENCHMARK_CAPTURE(BM_FieldAligned, Triangles, 6, 3, false)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_FieldAligned, Quads, 2, 4, true)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_FieldAligned, QuadDominant, 2, 4, false)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CgalIsotropic)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Open3DQuadric)->Unit(benchmark::kMillisecond)->Iterations(2);

// Arguments: subdivision levels of the bunny, target faces.
void Growth(benchmark::State& state, int rosy, int posy, bool cgal) {
    const Mesh& input = SubdividedBunny(static_cast<int>(state.range(0)));
    const Parameters p = Flow(rosy, posy, false, static_cast<int>(state.range(1)));
    if (cgal) {
        RemeshCgal(state, input, p);
    } else {
        RemeshOurs(state, input, p);
    }
    state.counters["inputFaces"] = static_cast<double>(input.triangles_.size());
}

[[maybe_unused]] const bool growthRegistered = [] {
    struct Method {
        const char* name;
        int rosy;
        int posy;
        bool cgal;
    };
    const Method methods[] = {
        {"FlowTriangles", 6, 3, false},
        {"FlowQuadDominant", 2, 4, false},
        {"IsotropicRemeshing", 6, 3, true},
    };
    struct Family {
        const char* name;
        std::vector<std::vector<std::int64_t>> arguments;
    };
    const Family families[] = {
        {"Input", {{0, 1, 2}, {kFaces}}},
        {"Target", {{0}, {kFaces / 4, kFaces / 2, kFaces, kFaces * 2}}},
    };
    for (const Method& m : methods) {
        const auto run = [m](benchmark::State& state) { Growth(state, m.rosy, m.posy, m.cgal); };
        for (const Family& family : families) {
            benchmark::RegisterBenchmark(("Growth/" + std::string(family.name) + "/" + m.name).c_str(), run)
                ->ArgNames({"subdivisions", "target"})
                ->ArgsProduct(family.arguments)
                ->MeasureProcessCPUTime()
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(2);
        }
    }
    return true;
}();

} // namespace
