// The texture atlas on llvmpipe: the GPU multi-band blending against OpenCV's CPU
// MultiBandBlender on the same atlas-space images, and the whole pipeline on a large mesh with
// time per stage and peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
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

double PeakRSSMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Four camera images in atlas space: a smooth pattern under exposures 20 % apart, each covering
// an overlapping part of the atlas (binary weights).
struct BlendInput {
    std::vector<cv::Mat> colours;   // CV_8UC3
    std::vector<cv::Mat> masks;     // CV_8UC1, 255 where the camera saw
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
        input.colours.push_back(colour);
        input.masks.push_back(mask);
    }
    return input;
}

cv::Mat BlendWithOpenCV(const BlendInput& input) {
    cv::detail::MultiBandBlender blender(false, 4, CV_32F);
    blender.prepare(cv::Rect(0, 0, input.colours[0].cols, input.colours[0].rows));
    for (std::size_t i = 0; i < input.colours.size(); ++i) {
        cv::Mat colour;
        input.colours[i].convertTo(colour, CV_16SC3);
        blender.feed(colour, input.masks[i], cv::Point(0, 0));
    }
    cv::Mat result, mask;
    blender.blend(result, mask);
    result.convertTo(result, CV_8UC3);
    return result;
}

cv::Mat BlendWithPyramidEngine(const BlendInput& input) {
    Kor::Atlas::PyramidEngine engine(4);
    for (std::size_t i = 0; i < input.colours.size(); ++i) {
        cv::Mat rgba(input.colours[i].size(), CV_32FC4);
        cv::Mat channels[4];
        cv::split(input.colours[i], channels);
        for (int c = 0; c < 3; ++c) {
            channels[c].convertTo(channels[c], CV_32F, 1.0 / 255);
        }
        input.masks[i].convertTo(channels[3], CV_32F, 1.0 / 255);
        cv::merge(channels, 4, rgba);
        Kor::GL::Texture texture;
        texture.Create(rgba.cols, rgba.rows, rgba.data, GL_RGBA, GL_FLOAT, GL_RGBA32F, GL_LINEAR, GL_LINEAR,
                       GL_CLAMP_TO_EDGE);
        engine.Blend(texture);
    }
    cv::Mat result;
    engine.Reconstruct([](const std::string&) {}).Read(result, GL_RGBA, GL_UNSIGNED_BYTE);
    cv::cvtColor(result, result, cv::COLOR_BGRA2BGR);
    return result;
}

// Ours timed by the benchmark, OpenCV's in the same iteration; the counters hold both times,
// their ratio and how closely the two outputs agree.
void BM_MultiBandBlending(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const BlendInput input = MakeBlendInput(size);
    Kor::GL::OffscreenContext context;
    context.MakeCurrent();
    double ours = 0, theirs = 0;
    cv::Mat ourResult, theirResult;
    for (auto _ : state) {
        auto start = Clock::now();
        ourResult = BlendWithPyramidEngine(input);
        const double ourSeconds = Seconds(Clock::now() - start);
        start = Clock::now();
        theirResult = BlendWithOpenCV(input);
        const double theirSeconds = Seconds(Clock::now() - start);
        state.SetIterationTime(ourSeconds);
        ours += ourSeconds;
        theirs += theirSeconds;
    }
    state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
    state.counters["opencv_s"] = theirs / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / theirs;
    state.counters["psnr_dB"] = cv::PSNR(ourResult, theirResult);
}
BENCHMARK(BM_MultiBandBlending)->Arg(1024)->Arg(4096)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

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
        cv::imwrite(files.back(), photo);
    }
    double layout = 0, normals = 0, setup = 0, uvs = 0, image = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const auto bounds = mesh.AxisAlignedBoundingBox();
        const Kor::Atlas::Canonical canonical(bounds, 8.0, 4096, 8);
        layout += Seconds(Clock::now() - start);
        start = Clock::now();
        mesh.ComputeVertexNormals();
        Kor::Atlas::SmoothNormals(mesh, 10);
        normals += Seconds(Clock::now() - start);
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
        start = Clock::now();
        Kor::Atlas::CreateUVs(mesh, engine, [](const std::string&) {});
        uvs += Seconds(Clock::now() - start);
        start = Clock::now();
        const cv::Mat atlas = Kor::Atlas::CreateAtlasImage(engine, cameras, files, (folder / "Atlas").string(), 4,
                                                           [](const std::string&) {});
        image += Seconds(Clock::now() - start);
        benchmark::DoNotOptimize(atlas.data);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["triangles"] = static_cast<double>(mesh.triangles.size());
    state.counters["layout_s"] = layout / n;
    state.counters["normals_s"] = normals / n;
    state.counters["engine_s"] = setup / n;
    state.counters["uvs_s"] = uvs / n;
    state.counters["photos_blend_fill_s"] = image / n;
    state.counters["peak_rss_MiB"] = PeakRSSMegabytes();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_AtlasPipeline)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
