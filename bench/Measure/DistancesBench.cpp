// Our point-to-surface distances against Open3D's exact distances of its ray-casting scene and
// CloudCompare's cloud-to-mesh distance on its command line, for 1M source points around spheres
// of 50k, 500k and 2M triangles, with 1, 2 and all threads. CloudCompare runs as a process of its
// own: its total is the wall time, which includes reading and writing text files, its query_ms
// is the time it logs for the distances alone, and it reports no peak RSS.
// Both sides start from the target mesh and the points, so each time holds the whole work: ours
// samples the target (sample_ms; the sampler uses every thread whatever the setting), then one
// call orders the points, builds its tree and searches it; Open3D builds its BVH (build_ms) and
// queries it (query_ms). Our distances are approximate (to the tangent planes of samples), Open3D's
// are exact and stand as the answer: each run reports the total time, the points per second, the
// peak RSS of the process so far, and the mean (diff_mean), 95th percentile (diff_p95) and worst
// (diff_max) of |distance - exact| over all points. The last entry gives our time over Open3D's
// for each case both ran.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>
#include <open3d/core/Tensor.h>
#include <open3d/t/geometry/RaycastingScene.h>

#include "Kor/Core/System.h"
#include "Kor/Core/UsableCpus.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Measure/Distance.h"
#include "Kor/Measure/SampleTree.h"
#include "Kor/Measure/SpatialOrder.h"
#include "Kor/Measure/SphereSurface.h"

namespace {

using Kor::Geometry::AnyMesh;
using Kor::Measure::Point3;
namespace core = open3d::core;

constexpr double kRadius = 75.0;
constexpr std::size_t kPoints = 1000000;

struct Case {
    AnyMesh target;
    std::vector<Point3> points;
    std::vector<float> exact;
    std::string folder;  // the files CloudCompare reads
};

// Rings and segments of the sphere of about the asked triangle count.
AnyMesh Sphere(std::int64_t triangles) {
    const int rings = static_cast<int>(std::sqrt(static_cast<double>(triangles) / 4.0));
    return Kor::Testing::SphereSurface(rings, 2 * rings, kRadius);
}

core::Tensor Flat(const std::vector<Point3>& points) {
    std::vector<float> values;
    values.reserve(points.size() * 3);
    for (const auto& p : points) {
        values.insert(values.end(), p.begin(), p.end());
    }
    return core::Tensor(values, {static_cast<std::int64_t>(points.size()), 3}, core::Float32);
}

void AddTarget(open3d::t::geometry::RaycastingScene& scene, const AnyMesh& target) {
    std::vector<std::uint32_t> triangles;
    triangles.reserve(target.triangles.size() * 3);
    for (const auto& t : target.triangles) {
        triangles.insert(triangles.end(), t.begin(), t.end());
    }
    scene.AddTriangles(Flat(target.positions),
                       core::Tensor(triangles, {static_cast<std::int64_t>(target.triangles.size()), 3}, core::UInt32));
}

// Points around the sphere: noise of 0.05 mm everywhere and a 1 mm bulge on one side.
std::vector<Point3> Source() {
    std::mt19937 engine(5);
    std::normal_distribution<double> normal;
    std::vector<Point3> points(kPoints);
    for (auto& p : points) {
        double x = normal(engine), y = normal(engine), z = normal(engine);
        const double length = std::sqrt(x * x + y * y + z * z);
        x /= length, y /= length, z /= length;
        const double r = kRadius + 0.05 * normal(engine) + (x > 0.8 ? 1.0 : 0.0);
        p = {static_cast<float>(r * x), static_cast<float>(r * y), static_cast<float>(r * z)};
    }
    return points;
}

const Case& TheCase(std::int64_t triangles) {
    static std::map<std::int64_t, Case> cases;
    auto& c = cases[triangles];
    if (c.points.empty()) {
        c.target = Sphere(triangles);
        c.points = Source();
        open3d::t::geometry::RaycastingScene scene;
        AddTarget(scene, c.target);
        c.exact = scene.ComputeDistance(Flat(c.points)).ToFlatVector<float>();
        c.folder = (std::filesystem::temp_directory_path() / ("distances-bench-" + std::to_string(triangles))).string();
        std::filesystem::create_directories(c.folder);
        std::ofstream cloud(c.folder + "/source.asc");
        cloud.precision(9);
        for (const auto& p : c.points) {
            cloud << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
        }
        AnyMesh faces;
        faces.positions = c.target.positions;
        faces.triangles = c.target.triangles;
        Kor::Geometry::Asset::WritePLY(c.folder + "/target.ply", faces);
    }
    return c;
}

unsigned Threads(const benchmark::State& state) {
    return state.range(1) > 0 ? static_cast<unsigned>(state.range(1)) : Kor::UsableCpuCount();
}

double Milliseconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each side's mean milliseconds for a whole measurement, by triangle count and thread setting.
std::map<std::pair<std::int64_t, std::int64_t>, double> oursMs;
std::map<std::pair<std::int64_t, std::int64_t>, double> open3dMs;

// Reports the mean time of a whole measurement and returns it.
double Report(benchmark::State& state, double totalMs, const std::vector<float>& found,
              const std::vector<float>& exact) {
    const double runs = static_cast<double>(state.iterations());
    state.counters["total_ms"] = totalMs / runs;
    state.counters["points_per_s"] = static_cast<double>(kPoints) / (totalMs / runs / 1000.0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::vector<double> differences(found.size());
    double sum = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        differences[i] = std::fabs(static_cast<double>(found[i]) - exact[i]);
        sum += differences[i];
    }
    const auto p95 = differences.begin() + static_cast<std::ptrdiff_t>(differences.size() * 95 / 100);
    std::nth_element(differences.begin(), p95, differences.end());
    state.counters["diff_mean"] = sum / static_cast<double>(differences.size());
    state.counters["diff_p95"] = *p95;
    state.counters["diff_max"] = *std::max_element(differences.begin(), differences.end());
    return totalMs / runs;
}

// The samples of the target that our distances measure to, and the squared distance within which
// a sample's tangent plane stands for the surface: as the heat map makes them.
struct Samples {
    AnyMesh points;
    float limit = 0;
};

Samples SampleTarget(const AnyMesh& target) {
    const auto areas = target.FaceAreas();
    double area = 0;
    for (const float a : areas) {
        area += a;
    }
    const auto count = Kor::Measure::DistanceSampleCount(target.positions.size(), area, 100.0, 1000000);
    return {target.SamplePointsWeighted(count, areas), static_cast<float>(8.0 * area / static_cast<double>(count))};
}

// The sampling of the target and the call that orders the points, builds its tree over the
// samples and searches it. The stages are timed once more on their own, outside the total:
// sample_ms for the sampling, order_ms for the order of the points, tree_ms for the tree, and
// search_ms for what is left of the mean total.
void Ours(benchmark::State& state) {
    const Case& c = TheCase(state.range(0));
    const unsigned threads = Threads(state);
    double totalMs = 0;
    std::vector<float> found;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Samples samples = SampleTarget(c.target);
        found =
            Kor::Measure::Distances(c.points, samples.points.positions, samples.points.normals, samples.limit, threads);
        totalMs += Milliseconds(start);
    }
    const double meanMs = Report(state, totalMs, found, c.exact);
    oursMs[{state.range(0), state.range(1)}] = meanMs;
    auto start = std::chrono::steady_clock::now();
    const Samples samples = SampleTarget(c.target);
    const double sampleMs = Milliseconds(start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Kor::Measure::SpatialOrder(c.points));
    const double orderMs = Milliseconds(start);
    start = std::chrono::steady_clock::now();
    { const Kor::Measure::SampleTree tree(samples.points.positions, threads); }
    const double treeMs = Milliseconds(start);
    state.counters["sample_ms"] = sampleMs;
    state.counters["order_ms"] = orderMs;
    state.counters["tree_ms"] = treeMs;
    state.counters["search_ms"] = meanMs - sampleMs - orderMs - treeMs;
    state.SetLabel("sampling timed");
}

void Open3D(benchmark::State& state) {
    const Case& c = TheCase(state.range(0));
    const int threads = static_cast<int>(Threads(state));
    const core::Tensor queries = Flat(c.points);
    double buildMs = 0;
    double queryMs = 0;
    std::vector<float> found;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        open3d::t::geometry::RaycastingScene scene(threads);
        AddTarget(scene, c.target);
        // The scene builds its hierarchy on the first query: one point pays for it.
        scene.ComputeDistance(core::Tensor(std::vector<float>{0, 0, 0}, {1, 3}, core::Float32), threads);
        buildMs += Milliseconds(start);
        start = std::chrono::steady_clock::now();
        found = scene.ComputeDistance(queries, threads).ToFlatVector<float>();
        queryMs += Milliseconds(start);
    }
    open3dMs[{state.range(0), state.range(1)}] = Report(state, buildMs + queryMs, found, c.exact);
    state.SetLabel("BVH build timed");
    state.counters["build_ms"] = buildMs / static_cast<double>(state.iterations());
    state.counters["query_ms"] = queryMs / static_cast<double>(state.iterations());
}

void CloudCompare(benchmark::State& state) {
    const Case& c = TheCase(state.range(0));
    // CloudCompare is the shell's process once it starts, so that it ends with this program.
    const std::vector<std::string> command{
        "sh",
        "-c",
        "cd \"$1\" && export QT_QPA_PLATFORM=offscreen && exec CloudCompare -SILENT -AUTO_SAVE OFF -C_EXPORT_FMT ASC"
        " -O source.asc -O target.ply -C2M_DIST -MAX_TCOUNT \"$2\" -SAVE_CLOUDS FILE distances.asc 2>&1",
        "sh",
        c.folder,
        std::to_string(Threads(state))};
    Kor::CommandStreams streams;
    streams.outputFile = c.folder + "/cloudcompare.log";
    double queryMs = 0;
    double wallMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (Kor::RunCommand(command, streams).exitStatus != 0) {
            std::ifstream log(streams.outputFile);
            const std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            state.SkipWithError(
                ("CloudCompare failed: " + output.substr(output.size() - std::min<std::size_t>(output.size(), 500)))
                    .c_str());
            return;
        }
        wallMs += Milliseconds(start);
        std::ifstream log(c.folder + "/cloudcompare.log");
        std::string line;
        while (std::getline(log, line)) {
            const auto at = line.find("[ComputeDistances] Time: ");
            if (at != std::string::npos) {
                queryMs += 1000.0 * std::stod(line.substr(at + 25));
            }
        }
    }
    std::vector<float> found;
    std::ifstream file(c.folder + "/distances.asc");
    double x = 0, y = 0, z = 0, distance = 0;
    while (file >> x >> y >> z >> distance) {
        found.push_back(static_cast<float>(std::fabs(distance)));
    }
    if (found.size() != c.exact.size()) {
        state.SkipWithError("CloudCompare wrote another number of distances.");
        return;
    }
    Report(state, wallMs, found, c.exact);
    // A forked child starts with its parent's peak, so the children's peak would only repeat ours.
    state.counters.erase("peak_rss_mb");
    state.counters["query_ms"] = queryMs / static_cast<double>(state.iterations());
}

// Ours over Open3D's time for every case both ran, named by triangles and threads (0: all).
void Ratios(benchmark::State& state) {
    for (auto _ : state) {}
    for (const auto& [key, ours] : oursMs) {
        const auto peer = open3dMs.find(key);
        if (peer != open3dMs.end()) {
            state.counters["ours_vs_open3d_" + std::to_string(key.first) + "_t" + std::to_string(key.second)] =
                ours / peer->second;
        }
    }
}

void Arguments(benchmark::internal::Benchmark* benchmark) {
    for (const std::int64_t triangles : {50000, 500000, 2000000}) {
        for (const std::int64_t threads : {1, 2, 0}) {
            benchmark->Args({triangles, threads});
        }
    }
    benchmark->ArgNames({"triangles", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
}

BENCHMARK(Ours)->Apply(Arguments);
BENCHMARK(Open3D)->Apply(Arguments);
BENCHMARK(CloudCompare)->Apply(Arguments);
BENCHMARK(Ratios)->Iterations(1);

} // namespace
