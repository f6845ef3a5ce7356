// Our distance smoothing against the same Gaussian mean over Open3D's radius search
// (KDTreeFlann::SearchRadius) in an OpenMP loop, for one million points on a sphere with radii
// of about 30 and 300 neighbours, with 1, 2 and all threads. Both build their tree inside the
// timing and weigh neighbours by the same table; compare the pairs Ours/... and Open3D/... with
// the same arguments. "neighbours" is the mean neighbourhood size, "difference" the largest
// difference between the two results. KOR_BENCH_SMOOTH_POINTS sets the number of points (default
// one million), at the same neighbourhood sizes.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>

#include "Kor/Core/UsableCpus.h"
#include "Kor/Measure/HeatMap/SmoothDistances.h"

namespace {

using Kor::Measure::Point3;
using Kor::Measure::HeatMap::MakeWeightLUT;
using Kor::Measure::HeatMap::SmoothDistances;
using Kor::Measure::HeatMap::WeightLUT;

constexpr double sphereRadius = 100.0;

std::size_t PointCount() {
    static const std::size_t count = [] {
        const char* points = std::getenv("KOR_BENCH_SMOOTH_POINTS");
        return points ? std::size_t(std::stoull(points)) : std::size_t(1000000);
    }();
    return count;
}

struct Field {
    std::vector<Point3> points;
    std::vector<float> values;
    open3d::geometry::PointCloud cloud;
};

// Points spread evenly over a sphere, as a scan of a surface, with a smooth field plus noise.
const Field& Inputs() {
    static const Field field = [] {
        Field f;
        std::mt19937 engine(7);
        std::normal_distribution<double> normal;
        for (std::size_t i = 0; i < PointCount(); ++i) {
            Eigen::Vector3d p(normal(engine), normal(engine), normal(engine));
            p *= sphereRadius / p.norm();
            f.points.push_back({float(p.x()), float(p.y()), float(p.z())});
            f.values.push_back(float(0.1 * std::sin(p.x() / 10) + 0.01 * normal(engine)));
            f.cloud.points_.emplace_back(f.points.back()[0], f.points.back()[1], f.points.back()[2]);
        }
        return f;
    }();
    return field;
}

// The radius around which a point of the sphere has about this many neighbours.
double RadiusFor(double neighbours) {
    const double density = double(PointCount()) / (4 * M_PI * sphereRadius * sphereRadius);
    return std::sqrt(neighbours / (M_PI * density));
}

std::vector<float> Open3DSmoothing(const Field& field, double radius, double sigma, int threads,
                                   double& neighbours) {
    const open3d::geometry::KDTreeFlann tree(field.cloud);
    const WeightLUT lut = MakeWeightLUT(radius, sigma);
    std::vector<float> out(field.values.size());
    long long found = 0;
#pragma omp parallel num_threads(threads) reduction(+ : found)
    {
        std::vector<int> indices;
        std::vector<double> squared;
#pragma omp for schedule(static)
        for (long long i = 0; i < static_cast<long long>(field.values.size()); ++i) {
            tree.SearchRadius(field.cloud.points_[std::size_t(i)], radius, indices, squared);
            double total = 0;
            double sum = 0;
            for (std::size_t k = 0; k < indices.size(); ++k) {
                const double w = Weight(lut, float(squared[k]));
                total += field.values[std::size_t(indices[k])] * w;
                sum += w;
            }
            out[std::size_t(i)] = sum > 0 ? float(total / sum) : field.values[std::size_t(i)];
            found += static_cast<long long>(indices.size());
        }
    }
    neighbours = double(found) / double(field.values.size());
    return out;
}

unsigned Threads(const benchmark::State& state) {
    return state.range(1) == 0 ? Kor::UsableCpuCount() : unsigned(state.range(1));
}

void Ours(benchmark::State& state) {
    const Field& field = Inputs();
    const double radius = RadiusFor(double(state.range(0)));
    const unsigned threads = Threads(state);
    std::vector<float> smoothed;
    for (auto _ : state) {
        smoothed = SmoothDistances(field.values, field.points, radius, radius / 2, threads);
        benchmark::DoNotOptimize(smoothed.data());
    }
    double neighbours = 0;
    const std::vector<float> reference = Open3DSmoothing(field, radius, radius / 2, int(threads), neighbours);
    float difference = 0;
    for (std::size_t i = 0; i < smoothed.size(); ++i) {
        difference = std::max(difference, std::fabs(smoothed[i] - reference[i]));
    }
    state.counters["threads"] = threads;
    state.counters["neighbours"] = neighbours;
    state.counters["difference"] = difference;
}

void Open3D(benchmark::State& state) {
    const Field& field = Inputs();
    const double radius = RadiusFor(double(state.range(0)));
    const unsigned threads = Threads(state);
    double neighbours = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Open3DSmoothing(field, radius, radius / 2, int(threads), neighbours).data());
    }
    state.counters["threads"] = threads;
    state.counters["neighbours"] = neighbours;
}

// Each pair side by side; arguments: neighbours, threads (0: all).
[[maybe_unused]] const bool registered = [] {
    for (const int neighbours : {30, 300}) {
        for (const int threads : {1, 2, 0}) {
            for (auto* b :
                 {benchmark::RegisterBenchmark("Ours", Ours), benchmark::RegisterBenchmark("Open3D", Open3D)}) {
                b->Args({neighbours, threads})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
            }
        }
    }
    return true;
}();

} // namespace
