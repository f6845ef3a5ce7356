// From fringe images to 3D points on a rectified synthetic rig (cameras side by side, 150 units
// apart, looking along +z at a ball; projector 854 x 480 between them), at the Medium and High
// processing sizes: our CPU decoding plus capture processing against OpenCV's Gray-code
// decoding to a disparity map reprojected to 3D. Reported: wall time with all threads, our
// per-stage times, the cores kept busy (CPU time of the process over wall time), the system's
// CPU time and the page faults, the peak resident memory of the process during the timed part,
// point counts, the RMS distance to the true surface along the left camera's rays, and OpenCV's
// time over ours.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/structured_light.hpp>

#include "Kor/Geometry/Mesh.h"
#include "Kor/StructuredLight/Capture.h"
#include "Kor/StructuredLight/ProcessCapture.h"
#include "Support/SyntheticScanner/SyntheticScanner.h"

namespace {

using Clock = std::chrono::steady_clock;
using Kor::Testing::SyntheticScanner;

const cv::Size projectorSize(854, 480);
constexpr double baseline = 150;
const std::vector<int> frequencies = {0, 1, 2, 3, 4, 5, 6, 7};

double Milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

Kor::Camera Forward(cv::Size size, double fieldOfView, double x) {
    Kor::Camera camera;
    camera.translation = {x, 0, 0};
    camera.resolution = size;
    const double focal = Kor::FocalLength(fieldOfView, size.width);
    camera.focalLength = {focal, focal};
    camera.principalPoint = {(size.width - 1) / 2.0, (size.height - 1) / 2.0};
    return camera;
}

Kor::Testing::Rig RectifiedRig(cv::Size cameraSize) {
    Kor::Testing::Rig rig;
    rig.projector = Forward(projectorSize, 46, 0);
    rig.cameras[0] = Forward(cameraSize, 45, -baseline / 2);
    rig.cameras[1] = Forward(cameraSize, 45, baseline / 2);
    return rig;
}

// What a camera records of any projector image: the projector pixel nearest to the lit point's
// projector coordinate, at the lighting of the synthetic scanner without noise.
cv::Mat RenderPattern(const SyntheticScanner& scanner, int camera, const cv::Mat& pattern) {
    const cv::Mat& coordinates = scanner.ProjectorCoordinates(camera);
    cv::Mat image(coordinates.size(), CV_8UC1);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec2d c = coordinates.at<cv::Vec2d>(y, x);
            double value = 0;
            if (!std::isnan(c[0])) {
                const int column = std::min(pattern.cols - 1, cvRound(c[0] * pattern.cols));
                const int row = std::min(pattern.rows - 1, cvRound(c[1] * pattern.rows));
                value = pattern.at<std::uint8_t>(row, column) / 255.0;
            }
            image.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(16 + 200 * value);
        }
    }
    return image;
}

struct Data {
    Kor::Testing::Scene scene = Kor::Testing::Scene::Ball();
    std::unique_ptr<SyntheticScanner> scanner;
    // [camera][orientation][frequency][phase]
    std::vector<std::vector<std::vector<std::vector<cv::Mat>>>> fringes;
    // [camera][pattern], and the black and white images of each camera
    std::vector<std::vector<cv::Mat>> grayCodes;
    std::vector<cv::Mat> black;
    std::vector<cv::Mat> white;
};

const Data& DataFor(cv::Size size) {
    static std::map<int, std::unique_ptr<Data>> cache;
    std::unique_ptr<Data>& data = cache[size.width];
    if (data) {
        return *data;
    }
    data = std::make_unique<Data>();
    data->scanner = std::make_unique<SyntheticScanner>(RectifiedRig(size), data->scene);
    const auto pattern = cv::structured_light::GrayCodePattern::create(projectorSize.width, projectorSize.height);
    std::vector<cv::Mat> patterns;
    pattern->generate(patterns);
    cv::Mat blackPattern, whitePattern;
    pattern->getImagesForShadowMasks(blackPattern, whitePattern);
    data->fringes.resize(2);
    data->grayCodes.resize(2);
    for (int camera = 0; camera < 2; ++camera) {
        data->fringes[camera].resize(2);
        for (int orientation = 0; orientation < 2; ++orientation) {
            for (int f : frequencies) {
                std::vector<cv::Mat> phases;
                for (int phase = 0; phase < 3; ++phase) {
                    phases.push_back(data->scanner->Render(camera, orientation, f, phase));
                }
                data->fringes[camera][orientation].push_back(std::move(phases));
            }
        }
        for (const cv::Mat& image : patterns) {
            data->grayCodes[camera].push_back(RenderPattern(*data->scanner, camera, image));
        }
        data->black.push_back(RenderPattern(*data->scanner, camera, blackPattern));
        data->white.push_back(RenderPattern(*data->scanner, camera, whitePattern));
    }
    return *data;
}

struct ProcessUsage {
    double userSeconds = 0;
    double systemSeconds = 0;
    double pageFaults = 0; // minor and major
};

ProcessUsage UsageSoFar() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime), static_cast<double>(usage.ru_minflt + usage.ru_majflt)};
}

double PeakResidentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return -1;
}

// Cores busy, peak memory and first touches over the timed part of a benchmark: the peak starts
// again from the memory in use when the meter is made (the benchmark's images and rig). Page
// faults and the system's CPU time tell how much of a time went into first touches of fresh
// memory, whose cost on a virtual machine differs from one process to the next.
class ResourceMeter {
public:
    ResourceMeter() {
        std::ofstream("/proc/self/clear_refs") << "5";
        _start = UsageSoFar();
    }

    void Report(benchmark::State& state, double wallMilliseconds) const {
        const ProcessUsage now = UsageSoFar();
        const double cpu = now.userSeconds + now.systemSeconds - _start.userSeconds - _start.systemSeconds;
        state.counters["cores_busy"] = cpu * 1000.0 / wallMilliseconds;
        state.counters["system_cpu_ms"] = (now.systemSeconds - _start.systemSeconds) * 1000.0;
        state.counters["page_faults"] = now.pageFaults - _start.pageFaults;
        state.counters["peak_memory_MB"] = PeakResidentMegabytes();
    }

private:
    ProcessUsage _start;
};

struct SurfaceErrors {
    double rms = 0;     // over all points; a point where no surface is counts as 1000 units off
    double median = 0;  // of the absolute errors
};

// The distance to the true surface along the left camera's ray through each point.
SurfaceErrors MeasureSurface(const std::vector<cv::Vec3d>& points, const Data& data) {
    const cv::Vec3d centre = data.scanner->GetRig().cameras[0].translation;
    std::vector<double> errors;
    double sum = 0;
    for (const cv::Vec3d& point : points) {
        const cv::Vec3d ray = point - centre;
        const double distance = cv::norm(ray);
        const double hit = data.scene.Intersect(centre, ray / distance);
        const double error = std::isfinite(hit) ? std::abs(hit - distance) : 1000.0;
        errors.push_back(error);
        sum += error * error;
    }
    if (errors.empty()) {
        return {};
    }
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    return {std::sqrt(sum / static_cast<double>(errors.size())), errors[errors.size() / 2]};
}

void ReportSurface(benchmark::State& state, const std::vector<cv::Vec3d>& points, const Data& data) {
    const SurfaceErrors errors = MeasureSurface(points, data);
    state.counters["points"] = static_cast<double>(points.size());
    state.counters["rms"] = errors.rms;
    state.counters["median_error"] = errors.median;
}

std::map<int, double> oursMilliseconds;

void Ours(benchmark::State& state, cv::Size size, float neighbourRadius) {
    const Data& data = DataFor(size);
    const Kor::Testing::Rig& rig = data.scanner->GetRig();
    Kor::StructuredLight::CaptureParameters parameters;
    parameters.outlierRemoval.neighbourRadius = neighbourRadius;
    std::map<std::string, double> stages;
    double decode = 0, total = 0;
    Kor::Geometry::Mesh mesh;
    const ResourceMeter meter;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::vector<std::unique_ptr<Kor::StructuredLight::Capture>> captures;
        for (int camera = 0; camera < 2; ++camera) {
            captures.push_back(std::make_unique<Kor::StructuredLight::Capture>(0.0f, 0.996f, 0.01f, true));
            for (int orientation = 0; orientation < 2; ++orientation) {
                for (std::size_t i = 0; i < frequencies.size(); ++i) {
                    const auto& phases = data.fringes[camera][orientation][i];
                    captures[camera]->AddImages(phases[0], phases[1], phases[2], orientation, frequencies[i]);
                }
            }
            captures[camera]->Finalize(-1, -1);
        }
        auto stageStart = Clock::now();
        decode += Milliseconds(stageStart - start);
        std::string stage = "decode";
        const auto progress = [&](const std::string& text) {
            const auto now = Clock::now();
            stages[stage] += Milliseconds(now - stageStart);
            stage = text;
            stageStart = now;
        };
        mesh = Kor::StructuredLight::ProcessCapture(*captures[0], *captures[1], rig.cameras[0], rig.cameras[1], {},
                                                    parameters, progress);
        stages[stage] += Milliseconds(Clock::now() - stageStart);
        total += Milliseconds(Clock::now() - start);
    }
    meter.Report(state, total);
    const double iterations = static_cast<double>(state.iterations());
    std::vector<cv::Vec3d> points;
    for (const Eigen::Vector3d& v : mesh.vertices_) {
        points.emplace_back(v.x(), v.y(), v.z());
    }
    oursMilliseconds[size.width] = total / iterations;
    state.counters["total_ms"] = total / iterations;
    state.counters["decode_ms"] = decode / iterations;
    state.counters["matching_ms"] = stages["Matching images points."] / iterations;
    state.counters["triangulate_ms"] = stages["Triangulating points"] / iterations;
    state.counters["clip_ms"] = stages["Clipping points"] / iterations;
    state.counters["outliers_ms"] = stages["Removing outliers"] / iterations;
    state.counters["mesh_ms"] = stages["Creating mesh"] / iterations;
    ReportSurface(state, points, data);
}

void OpenCV(benchmark::State& state, cv::Size size) {
    const Data& data = DataFor(size);
    const Kor::Camera& left = data.scanner->GetRig().cameras[0];
    const double f = left.focalLength[0], cx = left.principalPoint[0], cy = left.principalPoint[1];
    // Rectified cameras with equal intrinsics: Z = f B / d for the disparity d = x_left - x_right.
    const cv::Matx44d q(1, 0, 0, -cx, 0, 1, 0, -cy, 0, 0, 0, f, 0, 0, 1 / baseline, 0);
    double decodeTime = 0, reprojectTime = 0;
    cv::Mat disparity, xyz;
    const ResourceMeter meter;
    for (auto _ : state) {
        const auto pattern =
            cv::structured_light::GrayCodePattern::create(projectorSize.width, projectorSize.height);
        auto start = Clock::now();
        cv::Mat decoded;
        pattern->decode(data.grayCodes, decoded, data.black, data.white, cv::structured_light::DECODE_3D_UNDERWORLD);
        decoded.convertTo(disparity, CV_32F);
        decodeTime += Milliseconds(Clock::now() - start);
        start = Clock::now();
        cv::reprojectImageTo3D(disparity, xyz, q, true);
        reprojectTime += Milliseconds(Clock::now() - start);
    }
    // Where the decoder found no pair the disparity is 0, which reprojects to infinity.
    std::vector<cv::Vec3d> points;
    const bool negative = cv::sum(disparity)[0] < 0;
    for (int y = 0; y < xyz.rows; ++y) {
        for (int x = 0; x < xyz.cols; ++x) {
            const float d = disparity.at<float>(y, x);
            if (d == 0) {
                continue;
            }
            cv::Vec3d p(xyz.at<cv::Vec3f>(y, x));
            if (negative) {
                p = -p;  // a decoder giving x_right - x_left
            }
            points.push_back(p + left.translation);
        }
    }
    meter.Report(state, decodeTime + reprojectTime);
    const double iterations = static_cast<double>(state.iterations());
    const double total = (decodeTime + reprojectTime) / iterations;
    state.counters["total_ms"] = total;
    state.counters["decode_ms"] = decodeTime / iterations;
    state.counters["reproject_ms"] = reprojectTime / iterations;
    ReportSurface(state, points, data);
    if (oursMilliseconds.count(size.width) > 0) {
        state.counters["time_over_ours"] = total / oursMilliseconds[size.width];
    }
}

const cv::Size medium(1052, 780);
const cv::Size high(2104, 1560);

BENCHMARK_CAPTURE(Ours, Medium, medium, 2.0f)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OpenCV, Medium, medium)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Ours, High, high, 1.0f)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OpenCV, High, high)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
