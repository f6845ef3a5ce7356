// Depth maps of glmark2's bunny, subdivided to 1.1M triangles, at 640 x 480 and 1920 x 1200: our
// CPU renderer (on every hardware thread, as it runs) and GL renderer (llvmpipe here) against
// Embree's ray casts on all threads, which is what Open3D's RaycastingScene::CastRays runs.
// Embree's scene is built before the timing (build_ms reports it, and ratio_to_embree_with_build
// counts it in, as a first CastRays on a new scene does); GL runs beside a held context, so that
// its time is the rendering alone, and the creation of a context is timed on its own. Each renderer
// reports ratio_to_embree (its wall time over Embree's cast in this run), processor_ratio_to_embree
// (the same for the processor time of all threads, which a loaded machine distorts less) and its
// per-pixel difference to Embree: the mean and largest relative depth difference where both hit
// and the pixels hit by one side only.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include <time.h>

#include <benchmark/benchmark.h>

#include "Kor/Core/Camera.h"
#include "Kor/GL/OffscreenContext.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Measure/DepthMap.h"
#include "Support/RayCastDepth.h"

namespace {

using Kor::Geometry::Mesh;

const Mesh& Bunny() {
    static const Mesh bunny = [] {
        const Mesh read("/usr/share/glmark2/models/bunny.obj");
        Mesh fine(*read.SubdivideMidpoint(2));
        const Eigen::Vector3d low = fine.GetMinBound(), high = fine.GetMaxBound();
        fine.Translate(-(low + high) / 2);
        fine.Scale(150 / (high - low).maxCoeff(), Eigen::Vector3d::Zero());
        return fine;
    }();
    return bunny;
}

// Embree's scene, and the milliseconds its building took.
const Kor::Testing::RayCastScene& Scene(double* buildMs = nullptr) {
    static double milliseconds = 0;
    static const auto scene = [&] {
        const Mesh& bunny = Bunny();
        const auto start = std::chrono::steady_clock::now();
        auto built = std::make_unique<Kor::Testing::RayCastScene>(bunny);
        milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return built;
    }();
    if (buildMs != nullptr) {
        *buildMs = milliseconds;
    }
    return *scene;
}

// A camera 400 mm in front of the bunny whose view it fills to about half the image height.
Kor::Camera CameraFor(const benchmark::State& state) {
    Kor::Camera camera;
    camera.resolution = {static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
    const double f = 1.25 * camera.resolution.height;
    camera.focalLength = {f, f};
    camera.principalPoint = {camera.resolution.width / 2.0, camera.resolution.height / 2.0};
    camera.rotation = {M_PI, 0, 0};  // looking along -z with y down: the bunny upright
    camera.translation = {0, 0, 400};
    return camera;
}

// Embree's cast per resolution: wall and process processor seconds, for the ratios of the
// renderers run after it.
struct Times {
    double wall = 0;
    double processor = 0;
};

std::map<long, Times>& EmbreeTimes() {
    static std::map<long, Times> times;
    return times;
}

// Processor time of every thread of the process: on a loaded machine wall times of parallel
// work say more about the other load than about the work.
double ProcessorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

long Key(const benchmark::State& state) { return state.range(0) * 100000 + state.range(1); }

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ReportDifference(benchmark::State& state, const cv::Mat& depth, const cv::Mat& reference) {
    double sum = 0, largest = 0;
    int both = 0, oneSide = 0;
    for (int y = 0; y < depth.rows; ++y) {
        for (int x = 0; x < depth.cols; ++x) {
            const float ours = depth.at<float>(y, x), theirs = reference.at<float>(y, x);
            if ((ours > 0) != (theirs > 0)) {
                ++oneSide;
            } else if (theirs > 0) {
                const double difference = std::fabs(ours - theirs) / theirs;
                sum += difference;
                largest = std::max(largest, difference);
                ++both;
            }
        }
    }
    state.counters["hit_pixels"] = both;
    state.counters["diff_mean_rel"] = both > 0 ? sum / both : 0;
    state.counters["diff_max_rel"] = largest;
    state.counters["one_side_pixels"] = oneSide;
}

void Embree(benchmark::State& state) {
    double buildMs = 0;
    const auto& scene = Scene(&buildMs);
    state.counters["build_ms"] = buildMs;
    const Kor::Camera camera = CameraFor(state);
    Times total;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double processorStart = ProcessorSeconds();
        benchmark::DoNotOptimize(scene.Depth(camera));
        total.processor += ProcessorSeconds() - processorStart;
        total.wall += Seconds(start);
    }
    const double runs = static_cast<double>(state.iterations());
    EmbreeTimes()[Key(state)] = {total.wall / runs, total.processor / runs};
    state.counters["processor_ms"] = total.processor / runs * 1000;
    state.counters["triangles"] = static_cast<double>(Bunny().triangles_.size());
}

void Ours(benchmark::State& state, bool useGL) {
    const Kor::Camera camera = CameraFor(state);
    const Mesh& bunny = Bunny();
    std::unique_ptr<Kor::GL::OffscreenContext> held;
    if (useGL) {
        held = std::make_unique<Kor::GL::OffscreenContext>();
        held->MakeCurrent();
    }
    cv::Mat depth;
    Times total;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double processorStart = ProcessorSeconds();
        depth = Kor::Measure::DepthMap(camera, bunny, useGL);
        total.processor += ProcessorSeconds() - processorStart;
        total.wall += Seconds(start);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["processor_ms"] = total.processor / runs * 1000;
    const auto embree = EmbreeTimes().find(Key(state));
    if (embree != EmbreeTimes().end()) {
        double buildMs = 0;
        Scene(&buildMs);
        state.counters["ratio_to_embree"] = total.wall / runs / embree->second.wall;
        state.counters["ratio_to_embree_with_build"] = total.wall / runs / (embree->second.wall + buildMs / 1000);
        state.counters["processor_ratio_to_embree"] = total.processor / runs / embree->second.processor;
    }
    ReportDifference(state, depth, Scene().Depth(camera));
}

void CPU(benchmark::State& state) { Ours(state, false); }
void GL(benchmark::State& state) { Ours(state, true); }

// What each GL depth map pays on a thread without a context of its own.
void GLContextCreation(benchmark::State& state) {
    for (auto _ : state) {
        Kor::GL::OffscreenContext context;
        context.MakeCurrent();
    }
}

void Resolutions(benchmark::internal::Benchmark* benchmark) {
    benchmark->Args({640, 480})->Args({1920, 1200})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(Embree)->Apply(Resolutions);
BENCHMARK(CPU)->Apply(Resolutions);
BENCHMARK(GL)->Apply(Resolutions);
BENCHMARK(GLContextCreation)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
