// The turntable alignment of a scan's captures (ICP between turntable neighbours, then a pose
// graph) against Open3D's multiway registration on the same clouds: its point-to-plane ICP,
// coarse then fine, between the same neighbours from the same turntable guesses, and its global
// optimisation of the same pose graph. The captures show the Stanford dragon (in millimetres) on
// a turntable whose calibration is off by 0.3 degrees and 0.6 mm, at angles reported up to a
// degree off, seen from the cameras' side with 0.02 mm of noise. Each run reports the worst
// placement error of a capture relative to the first against the truth (largest point distance
// and rotation) and the time; the second run also reports the time ratio to the first.
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>
#include <open3d/pipelines/registration/GlobalOptimization.h>
#include <open3d/pipelines/registration/PoseGraph.h>
#include <open3d/pipelines/registration/Registration.h>

#include "Kor/Geometry/PointCloud.h"
#include "Kor/Geometry/Registration/RegistrationFixtures.h"
#include "Kor/Sorn/Scan/TurntableCaptures.h"
#include "Kor/Sorn/Scan/TurntableAlignment.h"
#include "Support/ExampleData.h"

namespace {

namespace registration = open3d::pipelines::registration;
using Kor::RigidTransform;
using Kor::Geometry::PointCloud;
using Kor::Sorn::Turntable;

Turntable Calibrated() {
    return Turntable{{120 * M_PI / 180, 0, 0}, {0, 80, 500}};
}

Turntable Truth() {
    Turntable truth = Calibrated();
    truth.rotation += cv::Vec3d(0.003, -0.004, 0.002);
    truth.translation += cv::Vec3d(0.4, -0.3, 0.3);
    return truth;
}

// The dragon standing upright 80 mm above the centre of the true turntable at angle 0.
PointCloud Dragon() {
    open3d::geometry::TriangleMesh mesh;
    if (!open3d::io::ReadTriangleMesh(Kor::Testing::DragonPath("res2"), mesh) || mesh.vertices_.empty()) {
        throw std::runtime_error("Cannot read the dragon.");
    }
    mesh.ComputeVertexNormals();
    const Eigen::Vector3d centre = mesh.GetCenter();
    const RigidTransform table(Truth().rotation, Truth().translation);
    PointCloud object;
    for (std::size_t i = 0; i < mesh.vertices_.size(); ++i) {
        const Eigen::Vector3d p = (mesh.vertices_[i] - centre) * 1000;
        const Eigen::Vector3d& n = mesh.vertex_normals_[i];
        // The model's y axis is its up; the table's is z.
        const cv::Vec3d q = table.rotation * cv::Vec3d(p.x(), -p.z(), p.y() + 80) + table.translation;
        const cv::Vec3d m = table.rotation * cv::Vec3d(n.x(), -n.z(), n.y());
        object.points_.emplace_back(q[0], q[1], q[2]);
        object.normals_.emplace_back(m[0], m[1], m[2]);
    }
    return object;
}

struct Captures {
    PointCloud object;
    std::vector<double> trueAngles;
    std::vector<double> recordedAngles;
    std::vector<PointCloud> clouds;
};

const Captures& MakeCaptures(int count) {
    static std::map<int, Captures> made;
    auto found = made.find(count);
    if (found == made.end()) {
        static const std::vector<double> errors = {0, 0.8, -1.0, 0.5, -0.6, 0.9, -0.8, 0.3, -0.4};
        Captures captures;
        captures.object = Dragon();
        for (int i = 0; i < count; ++i) {
            const double angle = 360.0 * i / count;
            captures.recordedAngles.push_back(angle);
            captures.trueAngles.push_back(angle + errors[static_cast<std::size_t>(i) % errors.size()]);
            captures.clouds.push_back(Kor::Sorn::LimitAlignmentPoints(Kor::Testing::TurntableCapture(
                captures.object, Truth(), captures.trueAngles.back(), 0.02, static_cast<unsigned>(i))));
        }
        found = made.emplace(count, std::move(captures)).first;
    }
    return found->second;
}

// Open3D's multiway registration as its tutorial builds it, given the same pairs and guesses.
std::vector<RigidTransform> Multiway(const Captures& captures) {
    const int n = static_cast<int>(captures.clouds.size());
    std::vector<RigidTransform> guesses;
    for (const double angle : captures.recordedAngles) {
        guesses.push_back(Calibrated().ObjectToWorld(angle));
    }
    const double coarse = 5.0, fine = 2.0;
    registration::PoseGraph graph;
    for (int i = 0; i < n; ++i) {
        graph.nodes_.emplace_back(Kor::Testing::ToMatrix(guesses[i]));
    }
    for (int i = 0; i < n; ++i) {
        for (int step = 1; step <= 2; ++step) {
            const int j = (i + step) % n;
            if (j == i || std::abs(std::remainder(captures.recordedAngles[j] - captures.recordedAngles[i], 360.0)) > 90) {
                break;
            }
            const Eigen::Matrix4d guess = Kor::Testing::ToMatrix(guesses[j].Invert().Apply(guesses[i]));
            const auto first = registration::RegistrationICP(captures.clouds[i], captures.clouds[j], coarse, guess,
                                                             registration::TransformationEstimationPointToPlane());
            const auto second = registration::RegistrationICP(captures.clouds[i], captures.clouds[j], fine,
                                                              first.transformation_,
                                                              registration::TransformationEstimationPointToPlane());
            const Eigen::Matrix6d information = registration::GetInformationMatrixFromPointClouds(
                captures.clouds[i], captures.clouds[j], fine, second.transformation_);
            graph.edges_.emplace_back(i, j, second.transformation_, information, step > 1);
        }
    }
    registration::GlobalOptimization(graph, registration::GlobalOptimizationLevenbergMarquardt(),
                                     registration::GlobalOptimizationConvergenceCriteria(),
                                     registration::GlobalOptimizationOption(fine, 0.25, 1.0, 0));
    std::vector<RigidTransform> placements;
    for (const auto& node : graph.nodes_) {
        placements.push_back(Kor::Testing::FromMatrix(node.pose_));
    }
    return placements;
}

std::map<int, double> open3dMilliseconds;

template <typename Align>
void Measure(benchmark::State& state, Align align, bool ours) {
    google::SetStderrLogging(google::GLOG_ERROR);
    open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    const int count = static_cast<int>(state.range(0));
    const Captures& captures = MakeCaptures(count);
    double milliseconds = 0;
    std::vector<RigidTransform> placements;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        placements = align(captures);
        milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    const auto error =
        Kor::Testing::WorstRelativeError(placements, Truth(), captures.trueAngles, captures.object);
    state.counters["worst_mm"] = error.distance;
    state.counters["worst_deg"] = error.degrees;
    state.counters["points_per_capture"] = static_cast<double>(captures.clouds.front().points_.size());
    if (ours) {
        if (open3dMilliseconds.count(count) > 0) {
            state.counters["time_ratio_to_open3d"] = milliseconds / open3dMilliseconds[count];
        }
    } else {
        open3dMilliseconds[count] = milliseconds;
    }
}

void Open3DMultiway(benchmark::State& state) {
    Measure(state, Multiway, false);
}

void TurntableAlignment(benchmark::State& state) {
    Measure(
        state,
        [](const Captures& captures) {
            return Kor::Sorn::AlignTurntableCaptures(captures.clouds, captures.recordedAngles, Calibrated(),
                                                     [](const std::string&) {});
        },
        true);
}

} // namespace

BENCHMARK(Open3DMultiway)->Arg(8)->Arg(36)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(TurntableAlignment)->Arg(8)->Arg(36)->Iterations(1)->Unit(benchmark::kMillisecond);
