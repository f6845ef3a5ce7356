// The turntable calibration against OpenCV's stereo calibration on the same synthetic turntable
// captures (two cameras, 36 captures, about 80 corners each, 0.1 px noise). OpenCV solves the
// cameras only; ours calibrates the cameras and then the turntable with them. Ours runs with the
// solver on one thread and on all, with inner iterations off and on; the time ratio to OpenCV's
// stereo calibration is reported with every run.

#include <dlfcn.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <ceres/solver.h>
#include <glog/logging.h>
#include <opencv2/calib3d.hpp>

#include "Kor/Calibration/CalibrateTurntable.h"
#include "Kor/Core/UsableCpus.h"
#include "Support/SyntheticCalibration.h"

namespace {

// The solver settings below apply only while the turntable benchmark runs; the other benchmarks
// of this binary calibrate with the library's own.
bool overrideSolver = false;
int solverThreads = 1;
bool innerIterations = false;

const Kor::Testing::SyntheticRig& Rig() {
    static const Kor::Testing::SyntheticRig rig = [] {
        Kor::Testing::TurntableCaptures captures;
        for (int k = 0; k < 36; ++k) {
            captures.angles.push_back(-70 + 4 * k);
        }
        return Kor::Testing::MakeSyntheticRig({}, captures);
    }();
    return rig;
}

// OpenCV's calibration of each camera, then its stereo calibration from there, on the corners
// that both cameras see. Returns the wall time of one run in milliseconds.
double OpenCvStereoCalibration() {
    std::map<int, std::map<std::pair<double, double>, cv::Point2f[2]>> seen;
    std::map<int, std::map<std::pair<double, double>, int>> seenBy;
    for (const Kor::Calibration::Observation& o : Rig().observations) {
        const std::pair<double, double> corner(o.objectPoint[0], o.objectPoint[1]);
        seen[o.object][corner][o.camera] = cv::Point2f(cv::Vec2f(o.imagePoint));
        seenBy[o.object][corner] |= 1 << o.camera;
    }
    std::vector<std::vector<cv::Point3f>> cardPoints;
    std::vector<std::vector<cv::Point2f>> imagePoints[2];
    for (const auto& [capture, corners] : seen) {
        cardPoints.emplace_back();
        imagePoints[0].emplace_back();
        imagePoints[1].emplace_back();
        for (const auto& [corner, pixels] : corners) {
            if (seenBy[capture][corner] == 3) {
                cardPoints.back().emplace_back(static_cast<float>(corner.first), static_cast<float>(corner.second), 0.0f);
                imagePoints[0].back().push_back(pixels[0]);
                imagePoints[1].back().push_back(pixels[1]);
            }
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const cv::Size size = Rig().truth[0].resolution;
    cv::Mat K[2], D[2], R, T, E, F;
    for (int c = 0; c < 2; ++c) {
        std::vector<cv::Mat> rotations, translations;
        cv::calibrateCamera(cardPoints, imagePoints[c], size, K[c], D[c], rotations, translations,
                            cv::CALIB_RATIONAL_MODEL);
    }
    cv::stereoCalibrate(cardPoints, imagePoints[0], imagePoints[1], K[0], D[0], K[1], D[1], size, R, T, E, F,
                        cv::CALIB_RATIONAL_MODEL | cv::CALIB_USE_INTRINSIC_GUESS);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double OpenCvMilliseconds() {
    static const double milliseconds = [] {
        double best = OpenCvStereoCalibration();
        for (int run = 0; run < 2; ++run) {
            best = std::min(best, OpenCvStereoCalibration());
        }
        return best;
    }();
    return milliseconds;
}

void CalibrateTurntableOnSyntheticCaptures(benchmark::State& state) {
    FLAGS_minloglevel = 1;
    overrideSolver = true;
    solverThreads = static_cast<int>(state.range(0));
    innerIterations = state.range(1) != 0;
    Kor::Pose turntable, card;
    std::vector<Kor::Calibration::TurntableAngle> angles;
    double milliseconds = 0;
    for (auto _ : state) {
        std::vector<Kor::Calibration::Camera> cameras = Rig().StartCameras();
        const auto start = std::chrono::steady_clock::now();
        Kor::Calibration::CalibrateTurntable(turntable, card, angles, cameras, Rig().observations, false, {});
        milliseconds += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    overrideSolver = false;
    state.counters["opencv_ms"] = OpenCvMilliseconds();
    state.counters["ratio_to_opencv"] = milliseconds / static_cast<double>(state.iterations()) / OpenCvMilliseconds();
    state.counters["captures"] = static_cast<double>(Rig().objects.size());
    state.counters["observations"] = static_cast<double>(Rig().observations.size());
}

void OpenCvStereoCalibrationOnSyntheticCaptures(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(OpenCvStereoCalibration());
    }
}

const int allThreads = static_cast<int>(Kor::UsableCpuCount());

} // namespace

// The solver settings of both refinements, with the thread count and the inner iterations of the
// run in place of the library's own: the library's calls reach this definition first.
namespace Kor::Calibration::Internal {
ceres::Solver::Options SolverOptions() {
    using Original = ceres::Solver::Options (*)();
    static const auto original = reinterpret_cast<Original>(dlsym(RTLD_NEXT, "_ZN3Kor11Calibration8Internal13SolverOptionsEv"));
    if (original == nullptr) {
        throw std::runtime_error("The library's solver settings cannot be found.");
    }
    ceres::Solver::Options options = original();
    if (!overrideSolver) {
        return options;
    }
    options.num_threads = solverThreads;
    options.use_inner_iterations = innerIterations;
    return options;
}
} // namespace Kor::Calibration::Internal

BENCHMARK(CalibrateTurntableOnSyntheticCaptures)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({allThreads, 0})
    ->Args({allThreads, 1})
    ->ArgNames({"threads", "inner"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(OpenCvStereoCalibrationOnSyntheticCaptures)->Unit(benchmark::kMillisecond)->UseRealTime();
