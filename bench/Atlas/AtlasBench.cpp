// The texture atlas on llvmpipe: the GPU multi-band blending against OpenCV's CPU
// MultiBandBlender on the same atlas-space images (time and fidelity to the unexposed pattern),
// and the whole pipeline on a large mesh with time per stage and peak memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>

#include "Kor/Atlas/Atlas.h"
#include "Kor/Atlas/Canonical.h"
#include "Kor/Atlas/CreateUVs.h"
#include "Kor/Atlas/PyramidEngine.h"
#include "Kor/Atlas/RenderEngine.h"
#include "Kor/GL/OffscreenContext.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The process's peak resident memory since the last ResetPeakRSS (the whole run where the
// kernel cannot reset it).
double PeakRSSMegabytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// User and system time of all the process's threads.
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void ResetPeakRSS() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Adds up the "[x ms]" figures that the atlas steps log, keyed by the log text's first word, and
// keeps the highest peak memory of each step: a step's log line ends its span, whose peak is read
// and started anew.
class StageTimes : public google::LogSink {
public:
    StageTimes() { google::AddLogSink(this); }
    ~StageTimes() override { google::RemoveLogSink(this); }
    StageTimes(const StageTimes&) = delete;
    StageTimes& operator=(const StageTimes&) = delete;

    using google::LogSink::send;
    void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char* message,
              size_t length) override {
        const std::string text(message, length);
        const auto open = text.rfind('[');
        const auto unit = text.rfind(" ms]");
        if (open == std::string::npos || unit == std::string::npos || unit < open) {
            return;
        }
        const std::string name = text.substr(0, text.find_first_of(" ["));
        std::lock_guard<std::mutex> lock(_mutex);
        _seconds[name] += std::strtod(text.c_str() + open + 1, nullptr) / 1000.0;
        EndSpan(name);
    }

    // Ends the span of a step the benchmark times itself.
    void Mark(const std::string& name) {
        std::lock_guard<std::mutex> lock(_mutex);
        EndSpan(name);
    }

    double Seconds(const std::string& name) const { return Find(_seconds, name); }
    double PeakMegabytes(const std::string& name) const { return Find(_peaks, name); }
    // The highest peak of all spans and of the one still open.
    double OverallPeakMegabytes() const {
        std::lock_guard<std::mutex> lock(_mutex);
        double peak = PeakRSSMegabytes();
        for (const auto& [name, value] : _peaks) {
            peak = std::max(peak, value);
        }
        return peak;
    }

private:
    void EndSpan(const std::string& name) {
        double& peak = _peaks[name];
        peak = std::max(peak, PeakRSSMegabytes());
        ResetPeakRSS();
    }

    double Find(const std::map<std::string, double>& values, const std::string& name) const {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto found = values.find(name);
        return found == values.end() ? 0.0 : found->second;
    }

    mutable std::mutex _mutex;
    std::map<std::string, double> _seconds;
    std::map<std::string, double> _peaks;
};

// Four camera images in atlas space: a smooth pattern under exposures 20 % apart, each covering
// an overlapping part of the atlas (binary weights), made ready for each blender: OpenCV's takes
// 16-bit signed colours and an 8-bit mask, ours the float texture the atlas render makes.
struct BlendInput {
    cv::Mat truth;                  // CV_8UC3, the pattern at exposure 1, the mean of the four
    std::vector<cv::Mat> colours;   // CV_16SC3
    std::vector<cv::Mat> masks;     // CV_8UC1, 255 where the camera saw
    std::vector<cv::Mat> textures;  // CV_32FC4, colour and weight in 0 .. 1
};

BlendInput MakeBlendInput(int size) {
    cv::Mat pattern(size, size, CV_8UC3);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double a = 2 * CV_PI * x / size, b = 2 * CV_PI * y / size;
            pattern.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(120 + 60 * std::sin(3 * a)),
                                                    cv::saturate_cast<uchar>(120 + 60 * std::cos(5 * b)),
                                                    cv::saturate_cast<uchar>(120 + 50 * std::sin(7 * (a + b))));
        }
    }
    BlendInput input;
    input.truth = pattern;
    const double exposures[4] = {0.8, 1.2, 0.9, 1.1};
    const cv::Rect regions[4] = {{0, 0, size * 5 / 8, size * 5 / 8},
                                 {size * 3 / 8, 0, size * 5 / 8, size * 5 / 8},
                                 {0, size * 3 / 8, size * 5 / 8, size * 5 / 8},
                                 {size * 3 / 8, size * 3 / 8, size * 5 / 8, size * 5 / 8}};
    for (int i = 0; i < 4; ++i) {
        cv::Mat colour;
        pattern.convertTo(colour, CV_8UC3, exposures[i]);
        cv::Mat mask(size, size, CV_8UC1, cv::Scalar(0));
        mask(regions[i]).setTo(255);
        cv::Mat rgba, texture;
        const cv::Mat parts[2] = {colour, mask};
        cv::merge(parts, 2, rgba);
        rgba.convertTo(texture, CV_32FC4, 1.0 / 255);
        input.textures.push_back(texture);
        colour.convertTo(colour, CV_16SC3);
        input.colours.push_back(colour);
        input.masks.push_back(mask);
    }
    return input;
}

cv::Mat BlendWithOpenCV(const BlendInput& input) {
    cv::detail::MultiBandBlender blender(false, 4, CV_32F);
    blender.prepare(cv::Rect(0, 0, input.colours[0].cols, input.colours[0].rows));
    for (std::size_t i = 0; i < input.colours.size(); ++i) {
        blender.feed(input.colours[i], input.masks[i], cv::Point(0, 0));
    }
    cv::Mat result, mask;
    blender.blend(result, mask);
    result.convertTo(result, CV_8UC3);
    return result;
}

// The camera images as the atlas render hands them over: GL_RGBA32F textures.
std::vector<Kor::GL::Texture> Upload(const BlendInput& input) {
    std::vector<Kor::GL::Texture> textures(input.textures.size());
    for (std::size_t i = 0; i < textures.size(); ++i) {
        const cv::Mat& texture = input.textures[i];
        textures[i].Create(texture.cols, texture.rows, texture.data, GL_RGBA, GL_FLOAT, GL_RGBA32F, GL_LINEAR,
                           GL_LINEAR, GL_CLAMP_TO_EDGE);
    }
    glFinish();
    return textures;
}

// Our time by stage: the cameras' Blend calls, Reconstruct, and the read-back with the
// conversion to OpenCV's layout. Blend and Reconstruct wait for their GL work, so that each
// stage's time is its own.
struct OurStages {
    double blend = 0;
    double reconstruct = 0;
    double readBack = 0;
};

cv::Mat BlendWithPyramidEngine(Kor::Atlas::PyramidEngine& engine, std::vector<Kor::GL::Texture>& textures,
                               OurStages& stages) {
    const auto start = Clock::now();
    for (Kor::GL::Texture& texture : textures) {
        engine.Blend(texture);
    }
    const auto blended = Clock::now();
    Kor::GL::Texture& reconstructed = engine.Reconstruct([](const std::string&) {});
    const auto collapsed = Clock::now();
    cv::Mat result;
    reconstructed.Read(result, GL_RGBA, GL_UNSIGNED_BYTE);
    cv::cvtColor(result, result, cv::COLOR_BGRA2BGR);
    stages.blend += Seconds(blended - start);
    stages.reconstruct += Seconds(collapsed - blended);
    stages.readBack += Seconds(Clock::now() - collapsed);
    return result;
}

// What a run costs the GL whatever the size: the same passes on the smallest images the engine
// takes (32 x 32 with 5 levels), the median of several runs of an engine of its own.
double FixedCostSeconds(int levels) {
    const BlendInput input = MakeBlendInput(1 << levels);
    Kor::Atlas::PyramidEngine engine(static_cast<std::size_t>(levels));
    std::vector<double> runs;
    OurStages unused;
    for (int run = 0; run < 8; ++run) {
        std::vector<Kor::GL::Texture> textures = Upload(input);
        const auto start = Clock::now();
        BlendWithPyramidEngine(engine, textures, unused);
        runs.push_back(Seconds(Clock::now() - start));
    }
    // The first run builds the programs.
    runs.erase(runs.begin());
    std::nth_element(runs.begin(), runs.begin() + static_cast<long>(runs.size() / 2), runs.end());
    return runs[runs.size() / 2];
}

// Ours timed by the benchmark, OpenCV's in the same iteration, each from its prepared input to
// the 8-bit result; the counters hold both times, their ratio, ours by stage and the fixed cost
// of its GL passes, the CPU time of the whole process over both (llvmpipe's threads and
// OpenCV's), each output's PSNR against the unexposed pattern and their agreement. The engine
// serves every run, like a blender kept by its caller; its first run, which compiles the
// shaders, is timed apart.
void BM_MultiBandBlending(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const BlendInput input = MakeBlendInput(size);
    Kor::GL::OffscreenContext context;
    context.MakeCurrent();
    // OpenCV's blender with 4 bands builds 5 pyramid levels (4 bands and the residual).
    const int levels = 5;
    Kor::Atlas::PyramidEngine engine(levels);
    std::vector<Kor::GL::Texture> textures = Upload(input);
    OurStages stages;
    auto start = Clock::now();
    BlendWithPyramidEngine(engine, textures, stages);
    state.counters["first_run_s"] = Seconds(Clock::now() - start);
    stages = OurStages();
    state.counters["ours_fixed_s"] = FixedCostSeconds(levels);
    double ours = 0, theirs = 0, ourCpu = 0, theirCpu = 0;
    cv::Mat ourResult, theirResult;
    for (auto _ : state) {
        textures = Upload(input);
        double cpu = ProcessCpuSeconds();
        start = Clock::now();
        ourResult = BlendWithPyramidEngine(engine, textures, stages);
        const double ourSeconds = Seconds(Clock::now() - start);
        ourCpu += ProcessCpuSeconds() - cpu;
        cpu = ProcessCpuSeconds();
        start = Clock::now();
        theirResult = BlendWithOpenCV(input);
        const double theirSeconds = Seconds(Clock::now() - start);
        theirCpu += ProcessCpuSeconds() - cpu;
        state.SetIterationTime(ourSeconds);
        ours += ourSeconds;
        theirs += theirSeconds;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["opencv_s"] = theirs / n;
    state.counters["ratio"] = ours / theirs;
    state.counters["ours_blend_s"] = stages.blend / n;
    state.counters["ours_reconstruct_s"] = stages.reconstruct / n;
    state.counters["ours_read_back_s"] = stages.readBack / n;
    state.counters["ours_cpu_s"] = ourCpu / n;
    state.counters["opencv_cpu_s"] = theirCpu / n;
    state.counters["psnr_ours_dB"] = cv::PSNR(ourResult, input.truth);
    state.counters["psnr_opencv_dB"] = cv::PSNR(theirResult, input.truth);
    state.counters["psnr_agree_dB"] = cv::PSNR(ourResult, theirResult);
}
BENCHMARK(BM_MultiBandBlending)->Arg(1024)->Arg(4096)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A wavy closed surface of about 200k triangles.
Kor::Geometry::AnyMesh WavySphere(int rings, int segments) {
    Kor::Geometry::AnyMesh mesh;
    for (int r = 0; r <= rings; ++r) {
        const double theta = CV_PI * r / rings;
        for (int s = 0; s < segments; ++s) {
            const double phi = 2 * CV_PI * s / segments;
            const double radius = 100 * (1 + 0.05 * std::sin(6 * theta) * std::cos(5 * phi));
            mesh.positions.push_back({static_cast<float>(radius * std::sin(theta) * std::cos(phi)),
                                      static_cast<float>(radius * std::cos(theta)),
                                      static_cast<float>(radius * std::sin(theta) * std::sin(phi))});
        }
    }
    const auto index = [segments](int r, int s) { return static_cast<std::uint32_t>(r * segments + s % segments); };
    for (int r = 0; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            if (r > 0) {
                mesh.triangles.push_back({index(r, s), index(r, s + 1), index(r + 1, s)});
            }
            if (r + 1 < rings) {
                mesh.triangles.push_back({index(r, s + 1), index(r + 1, s + 1), index(r + 1, s)});
            }
        }
    }
    return mesh;
}

Kor::Camera LookAt(const cv::Vec3d& eye) {
    const cv::Vec3d z = cv::normalize(-eye);
    const cv::Vec3d x = cv::normalize(z.cross(cv::Vec3d(0, 1, 0)));
    const cv::Vec3d y = z.cross(x);
    const cv::Matx33d rotation(x[0], y[0], z[0], x[1], y[1], z[1], x[2], y[2], z[2]);
    Kor::Camera camera;
    cv::Vec3d rodrigues;
    cv::Rodrigues(rotation, rodrigues);
    camera.rotation = rodrigues;
    camera.translation = eye;
    camera.resolution = {1052, 780};
    camera.focalLength = {1100, 1100};
    camera.principalPoint = {526, 390};
    camera.distortion = {-0.1, 0.02, 0, 0, 0};
    return camera;
}

// Mean |dRGB| / 255 across the chart borders: where two triangles of different views share an
// edge, the atlas is sampled at points along it through each triangle's UVs, as a renderer of
// the textured mesh would show the two sides.
double SeamStep(const Kor::Geometry::AnyMesh& mesh, const cv::Mat& bgra, const std::vector<int>& charts) {
    cv::Mat atlas;
    cv::cvtColor(bgra, atlas, cv::COLOR_BGRA2BGR);
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::size_t, int>> edges;
    double sum = 0;
    long samples = 0;
    const auto sample = [&](std::size_t triangle, int corner, int other, double t) {
        const auto& a = mesh.faceUVs[3 * triangle + static_cast<std::size_t>(corner)];
        const auto& b = mesh.faceUVs[3 * triangle + static_cast<std::size_t>(other)];
        const double u = a[0] + t * (b[0] - a[0]), v = a[1] + t * (b[1] - a[1]);
        cv::Mat pixel;
        cv::getRectSubPix(
            atlas, cv::Size(1, 1),
            cv::Point2f(static_cast<float>(u * atlas.cols - 0.5), static_cast<float>((1 - v) * atlas.rows - 0.5)),
            pixel);
        const cv::Vec3b p = pixel.at<cv::Vec3b>(0, 0);
        return cv::Vec3d(p[0], p[1], p[2]);
    };
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t from = mesh.triangles[t][static_cast<std::size_t>(k)];
            const std::uint32_t to = mesh.triangles[t][static_cast<std::size_t>((k + 1) % 3)];
            const auto key = std::minmax(from, to);
            const auto found = edges.find(key);
            if (found == edges.end()) {
                edges[key] = {t, k};
                continue;
            }
            const auto [u, j] = found->second;
            if (charts[u] == charts[t]) {
                continue;
            }
            // The shared edge runs from -> to in t and to -> from in u.
            for (const double f : {0.25, 0.5, 0.75}) {
                const cv::Vec3d mine = sample(t, k, (k + 1) % 3, f);
                const cv::Vec3d theirs = sample(u, (j + 1) % 3, j, f);
                sum +=
                    (std::abs(mine[0] - theirs[0]) + std::abs(mine[1] - theirs[1]) + std::abs(mine[2] - theirs[2])) / 3;
                ++samples;
            }
        }
    }
    return samples == 0 ? 0.0 : sum / static_cast<double>(samples) / 255.0;
}

// The view (chart) of a triangle: the atlas port its UVs fall into.
std::vector<int> Charts(const Kor::Geometry::AnyMesh& mesh, const Kor::Atlas::Canonical& canonical) {
    std::vector<int> charts(mesh.triangles.size(), -1);
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        double u = 0, v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            u += mesh.faceUVs[3 * t + k][0] / 3;
            v += mesh.faceUVs[3 * t + k][1] / 3;
        }
        const cv::Point2d texel(u * canonical.size.width, v * canonical.size.height);
        for (std::size_t view = 0; view < canonical.views.size(); ++view) {
            const cv::Rect& port = canonical.views[view].port;
            if (texel.x >= port.x && texel.x <= port.x + port.width && texel.y >= port.y &&
                texel.y <= port.y + port.height) {
                charts[t] = static_cast<int>(view);
            }
        }
    }
    return charts;
}

void BM_AtlasPipeline(benchmark::State& state) {
    Kor::Geometry::AnyMesh mesh = WavySphere(317, 317);
    const auto folder = std::filesystem::temp_directory_path() / "kor-atlas-bench";
    std::filesystem::create_directories(folder);
    std::vector<Kor::Camera> cameras;
    std::vector<std::string> files;
    cv::Mat photo(780, 1052, CV_8UC3);
    cv::randu(photo, cv::Scalar::all(40), cv::Scalar::all(220));
    cv::GaussianBlur(photo, photo, cv::Size(0, 0), 4);
    for (int i = 0; i < 16; ++i) {
        const double a = 2 * CV_PI * i / 8, e = i < 8 ? 0.5 : -0.3;
        cameras.push_back(LookAt(400 * cv::Vec3d(std::cos(e) * std::sin(a), std::sin(e), std::cos(e) * std::cos(a))));
        files.push_back((folder / ("photo" + std::to_string(i) + ".png")).string());
        // Each camera sees the pattern under its own exposure, so that the blending has seams to hide.
        cv::Mat exposed;
        photo.convertTo(exposed, CV_8UC3, 0.8 + 0.4 * (i % 5) / 4.0);
        cv::imwrite(files.back(), exposed);
    }
    ResetPeakRSS();
    StageTimes stages;
    double layout = 0, normals = 0, setup = 0, uvs = 0, image = 0, png = 0, seam = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const auto bounds = mesh.AxisAlignedBoundingBox();
        const Kor::Atlas::Canonical canonical(bounds, 8.0, 4096, 8);
        layout += Seconds(Clock::now() - start);
        stages.Mark("layout");
        start = Clock::now();
        mesh.ComputeVertexNormals();
        Kor::Atlas::SmoothNormals(mesh, 10);
        normals += Seconds(Clock::now() - start);
        stages.Mark("normals");
        start = Clock::now();
        Kor::Atlas::RenderEngine engine;
        engine.SetMesh(mesh.positions, mesh.normals, mesh.triangles);
        for (int corner = 0; corner < 8; ++corner) {
            engine.boundingBoxCorners.push_back({(corner & 4) ? bounds.second[0] : bounds.first[0],
                                                 (corner & 2) ? bounds.second[1] : bounds.first[1],
                                                 (corner & 1) ? bounds.second[2] : bounds.first[2]});
        }
        engine.SetCanonical(canonical);
        setup += Seconds(Clock::now() - start);
        stages.Mark("engine");
        start = Clock::now();
        Kor::Atlas::CreateUVs(mesh, engine, [](const std::string&) {});
        uvs += Seconds(Clock::now() - start);
        stages.Mark("uvs");
        start = Clock::now();
        const cv::Mat atlas = Kor::Atlas::CreateAtlasImage(engine, cameras, files, (folder / "Atlas").string(), 4,
                                                           [](const std::string&) {});
        image += Seconds(Clock::now() - start);
        stages.Mark("other");
        start = Clock::now();
        cv::imwrite((folder / "Atlas.png").string(), atlas);
        png += Seconds(Clock::now() - start);
        stages.Mark("png_write");
        // Kept where asked, to compare the atlases of two builds.
        if (const char* keep = std::getenv("KOR_ATLAS_BENCH_KEEP")) {
            cv::imwrite(keep, atlas);
        }
        seam = SeamStep(mesh, atlas, Charts(mesh, canonical));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["triangles"] = static_cast<double>(mesh.triangles.size());
    state.counters["layout_s"] = layout / n;
    state.counters["normals_s"] = normals / n;
    state.counters["engine_s"] = setup / n;
    state.counters["uvs_s"] = uvs / n;
    state.counters["photos_blend_fill_s"] = image / n;
    // The parts of photos_blend_fill_s, from the steps' own log lines (photo waits and the
    // read-back are in other_s).
    const double render = stages.Seconds("RenderEngine::Atlas") / n;
    const double blend = stages.Seconds("PyramidEngine::Blend") / n;
    const double reconstruct = stages.Seconds("PyramidEngine::Reconstruct") / n;
    const double fill = stages.Seconds("Dilate") / n;
    state.counters["render_s"] = render;
    state.counters["blend_s"] = blend;
    state.counters["reconstruct_s"] = reconstruct;
    state.counters["fill_s"] = fill;
    state.counters["other_s"] = image / n - render - blend - reconstruct - fill;
    state.counters["png_write_s"] = png / n;
    state.counters["seam_step_x255"] = seam * 255;
    state.counters["peak_rss_MiB"] = stages.OverallPeakMegabytes();
    // Per stage the highest peak memory of its spans; a camera's depth map is part of its render.
    const auto peak = [&stages](std::initializer_list<const char*> names) {
        double highest = 0;
        for (const char* name : names) {
            highest = std::max(highest, stages.PeakMegabytes(name));
        }
        return highest;
    };
    state.counters["peak_layout_MiB"] = peak({"layout"});
    state.counters["peak_normals_MiB"] = peak({"normals"});
    state.counters["peak_engine_MiB"] = peak({"engine"});
    state.counters["peak_uvs_MiB"] = peak({"RenderEngine::AtlasDepth", "uvs"});
    state.counters["peak_render_MiB"] = peak({"RenderCameraDepth", "RenderEngine::Atlas"});
    state.counters["peak_blend_MiB"] = peak({"PyramidEngine::Blend"});
    state.counters["peak_reconstruct_MiB"] = peak({"PyramidEngine::Reconstruct"});
    state.counters["peak_fill_MiB"] = peak({"Dilate"});
    state.counters["peak_other_MiB"] = peak({"other"});
    state.counters["peak_png_write_MiB"] = peak({"png_write"});
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_AtlasPipeline)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
