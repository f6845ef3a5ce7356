/*
 * Validates a triangle mesh or an oriented point cloud, copies it into matrices with one column
 * per item and drives the InstantMeshes library over them to build a triangle, quad-dominant or
 * quad mesh. The two public overloads differ in checking and copying; both then go through
 * ToAnyMesh, which runs the pipeline of the internal Remesh and converts the extracted matrices
 * back. One Mesh object carries the data both ways: its matrices are moved into the hierarchy and
 * filled again by the extraction. The order is fixed: adjacency and normals, hierarchy,
 * orientation field, position field, graph, faces, since each stage reads what the ones before it
 * left.
 */
#include "Kor/Geometry/Remesh/FieldAligned.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <InstantMeshes/AdjacencyMatrix.h>
#include <InstantMeshes/BVH.h>
#include <InstantMeshes/DirectedEdges.h>
#include <InstantMeshes/Extraction.h>
#include <InstantMeshes/MeshStats.h>
#include <InstantMeshes/MultiResolutionHierarchy.h>
#include <InstantMeshes/Normals.h>
#include <InstantMeshes/Optimizer.h>
#include <glog/logging.h>
#include <tbb/global_control.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/HugePages.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Core/UsableCpus.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/PointCloud.h"
#include "Kor/Geometry/Remesh/EdgeLength.h"
#include "Kor/Geometry/Remesh/FaceCleanup.h"
#include "Kor/Geometry/Remesh/RequestLimits.h"

namespace Kor::Geometry::FieldAligned {

Mesh::~Mesh() = default;

namespace {

constexpr int kDefaultNeighbours = 10;

// Calling an empty std::function throws, so the test is what allows callers to leave the progress
// argument out.
void Report(const Progress& progress, const char* step, int index, int count) {
    if (progress) {
        progress(step, index, count);
    }
}

void LogParameters(const Parameters& p) {
    std::ostringstream block;
    block << "Running field-aligned remeshing:\n"
          << "   Rotation symmetry      : " << p.rosy << "\n"
          << "   Position symmetry      : " << p.posy << "\n"
          << "   Scale                  : " << p.scale << "\n"
          << "   Face count             : " << p.faceCount << "\n"
          << "   Vertex count           : " << p.vertexCount << "\n"
          << "   Crease angle threshold : " << p.creaseAngleThreshold << "\n"
          << "   Smoothness mode        : " << (p.extrinsicSmoothness ? "extrinsic" : "intrinsic") << "\n"
          << "   Align to boundaries    : " << (p.alignToBoundaries ? "yes" : "no") << "\n"
          << "   Smooth iterations      : " << p.smoothIterations << "\n"
          << "   kNN points             : " << p.knnPoints << "\n"
          << "   Deterministic          : " << (p.deterministic ? "yes" : "no") << "\n"
          << "   Output mode            : "
          << (p.posy != 4 ? "triangle mesh" : (p.pureQuad ? "quad mesh" : "quad-dominant mesh")) << "\n\n";
    LOG(INFO) << block.str();
}

// Open boundary edges fix the position and the direction of the fields at their ends.
void AlignToBoundaries(InstantMeshes::MultiResolutionHierarchy& hierarchy) {
    // Has to come before the writes below: it leaves each vertex with zero weight, so that just
    // the boundary vertices visited here constrain the fields.
    hierarchy.clearConstraints();
    const auto& F = hierarchy.F();
    const auto& E2E = hierarchy.E2E();
    const auto& V = hierarchy.V();
    // Directed edge i belongs to face i / 3 and runs from corner i % 3 to the next one. Edge 7 is
    // face 2, corner 1 to corner 2; edge 8 wraps round from corner 2 to corner 0. An edge with an
    // opposite lies inside the surface and is passed over.
    for (Eigen::Index i = 0; i < 3 * F.cols(); ++i) {
        if (E2E[i] != InstantMeshes::INVALID) {
            continue;
        }
        const std::uint32_t p = F(i % 3, i / 3), q = F((i + 1) % 3, i / 3);
        // The length is squared in double because the square of a very short float edge could
        // underflow to zero and the edge would be taken for a degenerate one.
        const Eigen::Vector3d d = (V.col(q) - V.col(p)).cast<double>();
        // A zero-length edge has no direction to give. Written as a negation, the test also skips
        // a length that is not a number.
        if (!(d.squaredNorm() > 0.0)) {
            continue;
        }
        const Eigen::Vector3d direction = d.normalized();
        // A vertex between two boundary edges is visited once for each. Its position constraint is
        // the same both times, while the direction of the edge visited later replaces the earlier
        // one.
        for (const std::uint32_t v : {p, q}) {
            for (int k = 0; k < 3; ++k) {
                hierarchy.CO()(k, v) = V(k, v);
                hierarchy.CQ()(k, v) = static_cast<float>(direction[k]);
            }
            hierarchy.COw()[v] = 1.0f;
            hierarchy.CQw()[v] = 1.0f;
        }
    }
}

// Wakes the optimiser's worker for the request just made and waits until it is done.
void RunRequest(InstantMeshes::Optimizer& optimizer) {
    {
        // The inner block releases the mutex before wait(), so this thread does not keep it from
        // the worker while blocking for the result.
        std::lock_guard<std::mutex> lock(optimizer.mutex());
        optimizer.cond().notify_all();
    }
    optimizer.wait();
}

// Ends the worker in three steps whose order matters. The flag changes under the mutex, so a
// worker that tests it under the same mutex cannot miss the change between its test and going to
// sleep. The notification then wakes a sleeping worker to see the flag, and join comes last with
// the mutex already free; holding it there could block the worker and this thread for good.
void StopWorker(InstantMeshes::Optimizer& optimizer) {
    {
        std::lock_guard<std::mutex> lock(optimizer.mutex());
        optimizer.running() = false;
    }
    optimizer.cond().notify_all();
    optimizer.thread().join();
}

// Runs the engine's pipeline and replaces the mesh's matrices with the result.
void Remesh(Mesh& mesh, const Parameters& p, const Progress& progress) {
    LogParameters(p);
    // Empty input is no error: the matrices stay without columns, and ToAnyMesh then returns an
    // empty result without reaching the face cleanup.
    if (mesh.positions.size() == 0) {
        return;
    }
    // The engine's pool follows the affinity mask of its own accord, but not a CPU quota. The limit
    // holds for the whole process while it lasts, the optimiser's thread included.
    const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, UsableCpuCount());
    const bool meshMode = mesh.faces.size() > 0;
    const bool aligned = meshMode && p.alignToBoundaries;
    // The step numbers have to agree with the Report calls below. A mesh uses 0 to 6 for
    // preparation and s to s + 4 for the fields and the extraction, which makes 7 + 5 = 12;
    // boundary alignment takes number 7 and shifts s to 8, which makes 13. A cloud has 0 and 1
    // before s = 2, which makes 7. Steps 1 and 2 are left out for a mesh that needs no
    // subdivision, so the reported index may jump from 0 to 3.
    const int count = meshMode ? (aligned ? 13 : 12) : 7;
    const int s = meshMode ? (aligned ? 8 : 7) : 2;
    const InstantMeshes::ProgressCallback quiet;

    Report(progress, "Computing mesh statistics", 0, count);
    InstantMeshes::MeshStats stats = InstantMeshes::compute_mesh_stats(mesh.faces, mesh.positions, p.deterministic);
    InstantMeshes::BVH bvh;
    InstantMeshes::AdjacencyMatrix adjacency;
    InstantMeshes::VectorXf areas;
    if (!meshMode) {
        Report(progress, "Computing point cloud adjacency matrix", 1, count);
        bvh = InstantMeshes::BVH(&mesh.faces, &mesh.positions, &mesh.normals, stats.mAABB);
        adjacency = InstantMeshes::AdjacencyMatrix(mesh.positions, mesh.normals, bvh, stats,
                                                   p.knnPoints > 0 ? p.knnPoints : kDefaultNeighbours,
                                                   p.deterministic, quiet);
        // A cloud has no faces to derive vertex areas from, so each point gets the same weight.
        areas.setOnes(mesh.positions.cols());
    }
    // This check needs the measured statistics and so cannot run with the early request checks. It
    // has to stay ahead of the subdivision, whose edge limit shrinks with the target length and
    // would otherwise split the mesh into an unbounded number of triangles.
    CheckScale(p, stats.mAverageEdgeLength, meshMode, stats.mSurfaceArea);
    const float length = TargetEdgeLength(p, stats.mSurfaceArea, mesh.positions.cols());

    InstantMeshes::MultiResolutionHierarchy hierarchy;
    InstantMeshes::VectorXu oppositeEdges;
    // Stays empty for clouds and for smooth normals; the extraction is handed the set in either
    // case.
    std::set<std::uint32_t> creases, extractedCreases;
    if (meshMode) {
        InstantMeshes::VectorXu vertexEdges;
        InstantMeshes::VectorXb boundary, nonManifold;
        // The fields need several input vertices per lattice cell, and long edges beside short ones
        // would leave the surface unevenly sampled.
        if (2.0 * stats.mMaximumEdgeLength > length || stats.mMaximumEdgeLength > 2.0 * stats.mAverageEdgeLength) {
            Report(progress, "Building directed edges", 1, count);
            InstantMeshes::build_dedge(mesh.faces, mesh.positions, vertexEdges, oppositeEdges, boundary, nonManifold,
                                       false, quiet);
            Report(progress, "Subdividing mesh", 2, count);
            // The limit is the tighter of the two bounds tested above. With a target length of
            // 1.0, an average edge of 0.2 and a longest edge of 0.6, the first test holds (1.2 >
            // 1.0) and edges are split down to min(0.4, 0.5) = 0.4.
            const float limit = std::min(2.0f * static_cast<float>(stats.mAverageEdgeLength), length * 0.5f);
            InstantMeshes::subdivide(mesh.faces, mesh.positions, vertexEdges, oppositeEdges, boundary, nonManifold,
                                     limit, p.deterministic, quiet);
        }
        Report(progress, "Building directed edges", 3, count);
        // Runs whether or not the mesh was subdivided: subdivision changes the faces, and without
        // it nothing has filled the edge arrays yet. The adjacency, normals and areas below read
        // them.
        InstantMeshes::build_dedge(mesh.faces, mesh.positions, vertexEdges, oppositeEdges, boundary, nonManifold, false,
                                   quiet);
        Report(progress, "Computing adjacency matrix", 4, count);
        adjacency = InstantMeshes::AdjacencyMatrix(mesh.faces, vertexEdges, oppositeEdges, nonManifold, quiet);
        // Not a number counts as negative: smooth normals.
        if (p.creaseAngleThreshold >= 0.0f) {
            Report(progress, "Generating crease normals", 5, count);
            InstantMeshes::generate_crease_normals(mesh.faces, mesh.positions, vertexEdges, oppositeEdges, boundary,
                                                   nonManifold, p.creaseAngleThreshold, mesh.normals, creases, quiet);
        } else {
            Report(progress, "Generating smooth normals", 5, count);
            InstantMeshes::generate_smooth_normals(mesh.faces, mesh.positions, vertexEdges, oppositeEdges,
                                                   nonManifold, mesh.normals, quiet);
        }
        Report(progress, "Compute dual vertex areas", 6, count);
        InstantMeshes::compute_dual_vertex_areas(mesh.faces, mesh.positions, vertexEdges, oppositeEdges, nonManifold,
                                                 areas, quiet);
    }

    // From here on the hierarchy holds the data. Anything that needs the input's matrices, such as
    // the vertex count given to TargetEdgeLength, has to be read before these moves.
    hierarchy.setAdjacency(std::move(adjacency));
    hierarchy.setF(std::move(mesh.faces));
    // A moved-from matrix has no promised content, so the faces are set to none explicitly until
    // the extraction fills them.
    mesh.faces.resize(0, 0);
    hierarchy.setE2E(std::move(oppositeEdges));
    hierarchy.setV(std::move(mesh.positions));
    hierarchy.setN(std::move(mesh.normals));
    hierarchy.setA(areas);
    hierarchy.setScale(length);
    // Derives the coarser levels from the adjacency, positions, normals and areas, so the setters
    // above must come first. The constraints further down are written to the finest level
    // afterwards and then propagated to the others.
    hierarchy.build(p.deterministic, quiet);
    hierarchy.resetSolution();

    if (aligned) {
        Report(progress, "Aligning to boundaries", 7, count);
        AlignToBoundaries(hierarchy);
        hierarchy.propagateConstraints(p.rosy, p.posy);
    }

    // The cloud's search structure now has to read the data where the hierarchy keeps it.
    if (bvh.hasNodes()) {
        bvh.setData(&hierarchy.F(), &hierarchy.V(), &hierarchy.N());
    } else if (p.smoothIterations > 0) {
        // A mesh gets a search tree just when smoothing rounds are requested; without them
        // extract_faces receives the empty one.
        bvh = InstantMeshes::BVH(&hierarchy.F(), &hierarchy.V(), &hierarchy.N(), stats.mAABB);
    }

    InstantMeshes::Optimizer optimizer(hierarchy, false, -1);
    // The symmetries and the smoothness mode are set before the first request, because the worker
    // thread reads them while it optimises.
    optimizer.setRoSy(p.rosy);
    optimizer.setPoSy(p.posy);
    optimizer.setExtrinsic(p.extrinsicSmoothness);

    Report(progress, "Optimizing orientation field", s, count);
    optimizer.optimizeOrientations(-1);
    // Blocks until the orientation field is finished. The singularities are computed from it and
    // the position field is built on it, so neither may start earlier.
    RunRequest(optimizer);

    Report(progress, "Computing orientation singularities", s + 1, count);
    std::map<std::uint32_t, std::uint32_t> singularities;
    InstantMeshes::compute_orientation_singularities(hierarchy, singularities, p.extrinsicSmoothness, p.rosy, quiet);

    Report(progress, "Optimizing position field", s + 2, count);
    optimizer.optimizePositions(-1);
    RunRequest(optimizer);
    // The worker operates on the hierarchy, so it is joined before the extraction reads the fields
    // and before either object goes out of scope.
    StopWorker(optimizer);

    Report(progress, "Extracting graph", s + 3, count);
    std::vector<std::vector<InstantMeshes::TaggedLink>> graph;
    // Fills the positions and normals that were moved out above, now with the output's vertices.
    // The output has its own vertex numbering, so the creases are handed on through
    // extractedCreases and not through the input's set.
    InstantMeshes::extract_graph(hierarchy, p.extrinsicSmoothness, p.rosy, p.posy, graph, mesh.positions, mesh.normals,
                                 creases, extractedCreases, p.deterministic, true, true, true, quiet);

    Report(progress, "Extracting faces", s + 4, count);
    InstantMeshes::extract_faces(graph, mesh.positions, mesh.normals, mesh.faceNormals, mesh.faces, p.posy, length,
                                 extractedCreases, true, p.pureQuad, bvh, p.smoothIterations, quiet);
    // A lattice coarser than the whole surface collapses it onto a few points: a result without a
    // face would lose the surface while reporting success.
    if (mesh.faces.cols() == 0) {
        std::ostringstream reason;
        reason << "Cannot remesh.  No face is left at an edge length of " << length
               << ", which is too long for this surface; ask for more faces or a shorter edge.";
        KOR_THROW(reason.str());
    }
}

AnyMesh ToAnyMesh(Mesh& mesh, const Parameters& parameters, const Progress& progress) {
    Remesh(mesh, parameters, progress);
    AnyMesh result;
    // Vertices keep their column order, so the indices in the face matrix remain valid for the
    // lists that CopyFaces fills.
    result.positions.resize(static_cast<std::size_t>(mesh.positions.cols()));
    for (Eigen::Index v = 0; v < mesh.positions.cols(); ++v) {
        result.positions[static_cast<std::size_t>(v)] = {mesh.positions(0, v), mesh.positions(1, v),
                                                          mesh.positions(2, v)};
    }
    if (mesh.faces.cols() > 0) {
        CopyFaces(result.triangles, result.quads, mesh.positions, mesh.faces);
        // Has to follow CopyFaces, which drops faces and replaces fans of three triangles by one,
        // leaving vertices that no face uses. The normals come last so that they are computed from
        // the final faces and vertices.
        result.RemoveUnusedVertices();
        result.ComputeVertexNormals();
    }
    return result;
}

// A position that is not a number would spread through every average the engine takes.
template <typename Vectors>
void CheckFinite(const Vectors& vectors, const char* element, const char* property) {
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        if (!vectors[i].allFinite()) {
            KOR_THROW("Cannot remesh.  " + std::string(element) + " " + std::to_string(i) + " has a " + property +
                      " that is not a finite number.");
        }
    }
}

// A matrix of one column per item, filled in parallel bands: for a large scan most of the time of a
// serial copy goes to the first touches of the fresh memory, one page fault per 4 KiB.
template <typename Matrix, typename Items>
Matrix ToColumns(const Items& items) {
    using Scalar = typename Matrix::Scalar;
    Matrix columns(3, static_cast<Eigen::Index>(items.size()));
    // Comes before the first write, because the kind of page is settled when the memory is first
    // touched.
    PreferHugePages(columns.data(), static_cast<std::size_t>(columns.size()) * sizeof(Scalar));
    // Each item writes its own column, so the bands need no lock.
    ParallelBands(items.size(), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            columns.col(static_cast<Eigen::Index>(i)) = items[i].template cast<Scalar>();
        }
    });
    return columns;
}

} // namespace

AnyMesh Remesh(const Geometry::Mesh& input, const Parameters& parameters, const Progress& progress) {
    const auto vertexCount = static_cast<std::int64_t>(input.vertices_.size());
    // A corrupt mesh file must not make the engine read outside its vertices.
    for (std::size_t t = 0; t < input.triangles_.size(); ++t) {
        const Eigen::Vector3i& triangle = input.triangles_[t];
        // Negative indices need their own test: the later conversion to unsigned would turn -1
        // into 4294967295.
        if ((triangle.array() < 0).any() || (triangle.array() >= vertexCount).any()) {
            KOR_THROW("Cannot remesh.  Triangle " + std::to_string(t) + " refers to a vertex that does not exist; " +
                      "the mesh has " + std::to_string(vertexCount) + " vertices.");
        }
    }
    const bool cloud = input.triangles_.empty();
    // A mesh without vertices as well as triangles passes and yields an empty result.
    if (cloud && !input.vertices_.empty() && !input.HasVertexNormals()) {
        KOR_THROW("Cannot remesh a mesh without triangles.  Its vertices have no normals.");
    }
    // A cloud is counted as two triangles per point: 1000 vertices allow up to 10 * 2000 = 20000
    // faces, or 10000 vertices.
    CheckRequest(parameters, cloud ? 2 * vertexCount : static_cast<std::int64_t>(input.triangles_.size()),
                 vertexCount);
    CheckFinite(input.vertices_, "Vertex", "position");
    // Vertex normals matter just for a cloud. With triangles present the pipeline generates its
    // own and overwrites the ones copied below, so they are not checked.
    if (cloud) {
        CheckFinite(input.vertex_normals_, "Vertex", "normal");
    }
    Mesh mesh;
    mesh.positions = ToColumns<Eigen::MatrixXf>(input.vertices_);
    if (input.HasVertexNormals()) {
        mesh.normals = ToColumns<Eigen::MatrixXf>(input.vertex_normals_);
    }
    mesh.faces = ToColumns<decltype(mesh.faces)>(input.triangles_);
    if (input.HasTriangleNormals()) {
        mesh.faceNormals = ToColumns<Eigen::MatrixXf>(input.triangle_normals_);
    }
    return ToAnyMesh(mesh, parameters, progress);
}

AnyMesh Remesh(const PointCloud& input, const Parameters& parameters, const Progress& progress) {
    if (!input.points_.empty() && !input.HasNormals()) {
        KOR_THROW("Cannot remesh the point cloud.  It has no normals.");
    }
    const auto pointCount = static_cast<std::int64_t>(input.points_.size());
    CheckRequest(parameters, 2 * pointCount, pointCount);
    CheckFinite(input.points_, "Point", "position");
    CheckFinite(input.normals_, "Point", "normal");
    // The faces stay empty, which is what makes the pipeline treat the data as a cloud.
    Mesh mesh;
    mesh.positions = ToColumns<Eigen::MatrixXf>(input.points_);
    if (input.HasNormals()) {
        mesh.normals = ToColumns<Eigen::MatrixXf>(input.normals_);
    }
    return ToAnyMesh(mesh, parameters, progress);
}

} // namespace Kor::Geometry::FieldAligned
