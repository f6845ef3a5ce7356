// Our sampling, welding and KD-tree against Open3D's on the same inputs. Compare the pairs
// Ours/... and Open3D/... of each operation; the inputs are built once, outside the timing.
#include <algorithm>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <open3d/geometry/KDTreeFlann.h>

#include "Kor/Core/UsableCpus.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/KDTree.h"
#include "Kor/Geometry/SphereFixture.h"

namespace {

using Kor::Geometry::AnyMesh;

// Copies the mesh into our layout with coordinates narrowed from double to float. A mesh without
// normals gives empty normals.
AnyMesh ToAnyMesh(const open3d::geometry::TriangleMesh& mesh) {
    AnyMesh result;
    for (const auto& v : mesh.vertices_) {
        result.positions.push_back({float(v.x()), float(v.y()), float(v.z())});
    }
    for (const auto& n : mesh.vertex_normals_) {
        result.normals.push_back({float(n.x()), float(n.y()), float(n.z())});
    }
    for (const auto& t : mesh.triangles_) {
        result.triangles.push_back({std::uint32_t(t[0]), std::uint32_t(t[1]), std::uint32_t(t[2])});
    }
    return result;
}

// About one million triangles.
const Kor::Geometry::Mesh& SamplingMesh() {
    static const Kor::Geometry::Mesh mesh = Kor::Testing::SphereMesh(1000, 500);
    return mesh;
}

// About two million triangles, every corner a vertex of its own (as read from an STL file).
const Kor::Geometry::Mesh& UnweldedMesh() {
    // Each triangle gets three vertices of its own, about six million in all. Clearing the normals
    // leaves both sides only positions and triangles to weld.
    static const Kor::Geometry::Mesh mesh = [] {
        Kor::Geometry::Mesh mesh = Kor::Testing::SphereMesh(1000, 1000).SerializeVertices();
        mesh.vertex_normals_.clear();
        return mesh;
    }();
    return mesh;
}

constexpr std::uint64_t sampleCount = 10000000;

void OursSampling(benchmark::State& state) {
    // Converted before the loop, so the timing holds the sampling alone.
    const AnyMesh mesh = ToAnyMesh(SamplingMesh());
    for (auto _ : state) {
        benchmark::DoNotOptimize(mesh.SamplePointsUniformly(sampleCount));
    }
    state.counters["triangles"] = double(mesh.triangles.size());
}

void Open3DSampling(benchmark::State& state) {
    open3d::geometry::TriangleMesh mesh = SamplingMesh();
    for (auto _ : state) {
        // The false tells Open3D not to take the samples' normals from the triangles.
        // DoNotOptimize keeps the otherwise unused result from being optimized away.
        benchmark::DoNotOptimize(mesh.SamplePointsUniformly(sampleCount, false));
    }
}

// Both sides weld with this same tolerance; changing it for one would make the removed counts
// incomparable.
constexpr double weldTolerance = 1.1920928955078125e-7;

void OursWelding(benchmark::State& state) {
    const AnyMesh unwelded = ToAnyMesh(UnweldedMesh());
    std::size_t removed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Welding changes the mesh in place, so each iteration needs a fresh unwelded copy. A
        // second pass over a welded mesh would find little left to do.
        AnyMesh mesh = unwelded;
        state.ResumeTiming();
        removed = mesh.ShareSimilarVertices(weldTolerance);
    }
    state.counters["vertices"] = double(unwelded.positions.size());
    state.counters["removed"] = double(removed);
}

void Open3DWelding(benchmark::State& state) {
    std::size_t removed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        open3d::geometry::TriangleMesh mesh = UnweldedMesh();
        state.ResumeTiming();
        mesh.MergeCloseVertices(weldTolerance);
        // The count comes from comparing with the untouched shared mesh. It should be read next to
        // the removed counter of OursWelding: a large difference means the two did different work.
        removed = UnweldedMesh().vertices_.size() - mesh.vertices_.size();
    }
    state.counters["removed"] = double(removed);
}

constexpr std::size_t treePoints = 1000000;
constexpr std::size_t queryCount = 10000000;

// Points lie uniformly in the cube from -1 to 1. The same count and seed give the same points, so
// both trees get equal input, apart from the narrowing to float on our side.
std::vector<Eigen::Vector3d> RandomPoints(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> coordinate(-1, 1);
    std::vector<Eigen::Vector3d> points(count);
    for (auto& p : points) {
        p = {coordinate(engine), coordinate(engine), coordinate(engine)};
    }
    return points;
}

unsigned Threads() {
    return Kor::UsableCpuCount();
}

// Runs query(i) for every i < count in one band per hardware thread.
template <typename Query>
void InBands(std::size_t count, const Query& query) {
    // The query is called from several threads at once, so it must not write to anything that
    // another index writes to.
    const unsigned threads = Threads();
    std::vector<std::thread> bands;
    for (unsigned b = 0; b < threads; ++b) {
        // The band number is captured by value because the loop goes on changing it. The other
        // captures are references, which stay valid because all bands are joined before the
        // function returns.
        bands.emplace_back([&, b] {
            // Neighbouring bands share their bound, so no index is missed or done twice. For 10
            // queries on 4 threads the bands are 0 to 1, 2 to 4, 5 to 6 and 7 to 9.
            for (std::size_t i = count * b / threads; i < count * (b + 1) / threads; ++i) {
                query(i);
            }
        });
    }
    for (auto& band : bands) {
        band.join();
    }
}

void OursKDTree(benchmark::State& state) {
    std::vector<std::array<float, 3>> points, queries;
    for (const auto& p : RandomPoints(treePoints, 1)) {
        points.push_back({float(p.x()), float(p.y()), float(p.z())});
    }
    // A seed other than that of the points keeps the queries from simply repeating them, which
    // would make every nearest distance zero.
    for (const auto& q : RandomPoints(queryCount, 2)) {
        queries.push_back({float(q.x()), float(q.y()), float(q.z())});
    }
    std::vector<std::uint32_t> nearest(queryCount);
    for (auto _ : state) {
        // The tree is built inside the timed loop, so the result is the build plus ten million
        // queries.
        const Kor::Geometry::KDTree tree{Kor::Geometry::KDTree::Points(points)};
        InBands(queryCount, [&](std::size_t i) {
            Kor::Geometry::KDTree::KNNResult result;
            tree.NearestSearch(queries[i].data(), result);
            // Each query writes only its own element of a vector sized beforehand, so the threads
            // need no lock.
            nearest[i] = result.indices[0];
        });
        benchmark::DoNotOptimize(nearest.data());
    }
    state.counters["threads"] = Threads();
}

void Open3DKDTree(benchmark::State& state) {
    open3d::geometry::PointCloud cloud(RandomPoints(treePoints, 1));
    const auto queries = RandomPoints(queryCount, 2);
    std::vector<int> nearest(queryCount);
    for (auto _ : state) {
        // Built in the timed loop as in OursKDTree, but from points in double precision.
        const open3d::geometry::KDTreeFlann tree(cloud);
        InBands(queryCount, [&](std::size_t i) {
            std::vector<int> indices;
            std::vector<double> distances;
            tree.SearchKNN(queries[i], 1, indices, distances);
            // Asking for one neighbour in a cloud that is not empty gives one index, so element 0
            // exists.
            nearest[i] = indices[0];
        });
        benchmark::DoNotOptimize(nearest.data());
    }
    state.counters["threads"] = Threads();
}

// Real time, since by default the CPU time covers only the main thread and would miss work done in
// others, such as those of InBands.
BENCHMARK(OursSampling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Open3DSampling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(OursWelding)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Open3DWelding)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(OursKDTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Open3DKDTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace
