// Our ICP with normals against Open3D's generalized ICP (the same plane-to-plane objective,
// epsilon 1e-3) and its point-to-plane ICP, on the same two scans with the same correspondence
// distance and exactly 10 iterations, with 1 thread and with all of them. Besides the time per
// iteration each run reports how far the result is from the known motion, and the RMSE of the
// point distances within the correspondence distance (Open3D's evaluation, the same for all).
#include <chrono>

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <omp.h>
#include <open3d/pipelines/registration/GeneralizedICP.h>
#include <open3d/pipelines/registration/Registration.h>
#include <open3d/pipelines/registration/TransformationEstimation.h>

#include "Kor/Core/UsableCpus.h"
#include "Kor/Geometry/ICP.h"
#include "Kor/Geometry/Registration/RegistrationFixtures.h"

namespace {

namespace registration = open3d::pipelines::registration;
using Kor::RigidTransform;
using Kor::Geometry::PointCloud;

constexpr double kMaximumDistance = 4;
constexpr int kIterations = 10;

// Two 200k-point scans of the terrain sharing 60% of their extent, the source taken from a pose
// moved by 5 degrees and 10 units; ICP starts from a rough guess 2 degrees and 2 units away.
struct Scans {
    RigidTransform motion = Kor::Testing::Motion({1, 2, 3}, 5, {6, -6, 5.29});
    RigidTransform guess = Kor::Testing::Motion({3, -1, 2}, 2, {1.2, 1.2, -1}).Apply(motion);
    PointCloud source = Kor::Testing::TerrainScan(200000, 0, 80, 0.02, motion, 1);
    PointCloud target = Kor::Testing::TerrainScan(200000, 20, 100, 0.02, RigidTransform(), 2);
};

const Scans& TheScans() {
    static const Scans scans;
    return scans;
}

int Threads(const benchmark::State& state) {
    return state.range(0) > 0 ? static_cast<int>(state.range(0)) : static_cast<int>(Kor::UsableCpuCount());
}

void Report(benchmark::State& state, const RigidTransform& found);

// Runs the registration once per benchmark iteration and reports the last result.
template <typename Register>
void Measure(benchmark::State& state, Register run) {
    omp_set_num_threads(Threads(state));
    RigidTransform found;
    double milliseconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        found = run();
        milliseconds += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(found);
    }
    state.counters["ms_per_iteration"] = milliseconds / (static_cast<double>(state.iterations()) * kIterations);
    Report(state, found);
}

void Report(benchmark::State& state, const RigidTransform& found) {
    const Scans& scans = TheScans();
    const auto evaluation = registration::EvaluateRegistration(scans.source, scans.target, kMaximumDistance,
                                                               Kor::Testing::ToMatrix(found));
    state.counters["rotation_error_deg"] = Kor::Testing::RotationError(found, scans.motion);
    state.counters["translation_error"] = Kor::Testing::TranslationError(found, scans.motion);
    state.counters["rmse"] = evaluation.inlier_rmse_;
    state.counters["fitness"] = evaluation.fitness_;
}

void Ours(benchmark::State& state) {
    const Scans& scans = TheScans();
    Measure(state, [&scans] {
        return Kor::Geometry::Registration::ICP(scans.source, scans.target, scans.guess, {kMaximumDistance, 60},
                                                {kIterations, 0, 0})
            .transform;
    });
}

template <typename Register>
void Open3D(benchmark::State& state, Register run) {
    const Scans& scans = TheScans();
    const registration::ICPConvergenceCriteria criteria(0, 0, kIterations);
    Measure(state, [&] {
        return Kor::Testing::FromMatrix(run(scans, Kor::Testing::ToMatrix(scans.guess), criteria).transformation_);
    });
}

void Open3DGeneralizedICP(benchmark::State& state) {
    Open3D(state, [](const Scans& scans, const Eigen::Matrix4d& init, const registration::ICPConvergenceCriteria& c) {
        return registration::RegistrationGeneralizedICP(scans.source, scans.target, kMaximumDistance, init,
                                                        registration::TransformationEstimationForGeneralizedICP(1e-3),
                                                        c);
    });
}

void Open3DPointToPlaneICP(benchmark::State& state) {
    Open3D(state, [](const Scans& scans, const Eigen::Matrix4d& init, const registration::ICPConvergenceCriteria& c) {
        return registration::RegistrationICP(scans.source, scans.target, kMaximumDistance, init,
                                             registration::TransformationEstimationPointToPlane(), c);
    });
}

// 1 thread, then all (0).
BENCHMARK(Ours)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Open3DGeneralizedICP)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Open3DPointToPlaneICP)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

struct QuietLogs {
    QuietLogs() { FLAGS_minloglevel = google::GLOG_WARNING; }
} quietLogs;

} // namespace
