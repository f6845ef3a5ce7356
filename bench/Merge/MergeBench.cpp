// The merge steps against the same Open3D calls made directly, on 8 overlapping scans of about
// 250k vertices each (one sphere seen turned 8 ways). Each side runs in a forked child of its own,
// so that its time and its peak resident memory are its alone. Combine is against Open3D's
// reading, transforming, joining and writing; Remesh against CreateFromPointCloudPoisson at the
// same width with one thread and with all; Simplify against SimplifyQuadricDecimation to the same
// count. The texture step reports the time of each stage of the atlas at 4096.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <open3d/geometry/BoundingVolume.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/PointCloudIO.h>
#include <open3d/io/TriangleMeshIO.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Kor/Core/Rotation.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Support/TemporaryDirectory.h"
#include "bench/Support/Interruption.h"

namespace fs = std::filesystem;

namespace {

using Kor::Sorn::Merge;
using Quality = Kor::Sorn::Settings::Merge::Quality;

// Each comparison prepares its input in the parent, runs our step and then the peer's through
// InChild, and passes both records to Report, which turns them into counters. The input is built
// once, on first use: Scans writes the sphere files, Combined merges them, and CopyOfCombined
// gives each run of a later step its own copy, all below the directory from Folder. The texture
// benchmark forks nothing; it times the stages in this process from the progress texts of the
// step.
struct Run {
    double seconds = 0;
    double peakMegabytes = 0;
};

// The action in a forked child: its wall time and peak resident set.
Run InChild(const std::function<void()>& action) {
    const auto start = std::chrono::steady_clock::now();
    // Taken before the fork, because getpid in the child would return the child's own id.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        Kor::Bench::EndWithBenchmark(parent);
        // An exception must not leave this block: it would unwind the child into the benchmark
        // library, and a second copy of the whole program would go on running.
        try {
            action();
        } catch (const std::exception& error) {
            fprintf(stderr, "%s\n", error.what());
            _exit(1);
        }
        // _exit skips static destructors and stdio flushing, so the child neither destroys its
        // copy of objects the parent still uses, such as Folder's, nor prints inherited buffered
        // output again.
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child; getrusage with RUSAGE_CHILDREN would give the
    // largest peak among all children waited for so far.
    wait4(pid, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Linux reports ru_maxrss in kilobytes, so 512000 becomes 500.
    run.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // The exit code has a meaning only after a normal exit, so that is tested first. A child
    // killed by a signal throws here too, and its time is not reported.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("The benchmarked child failed.");
    }
    return run;
}

// The first call has to happen in the parent, since a child that built the static would get a
// directory the parent does not know. The benchmarks ensure this by calling Scans, Combined or
// CopyOfCombined before they fork.
const Kor::Testing::TemporaryDirectory& Folder() {
    static const Kor::Testing::TemporaryDirectory folder;
    return folder;
}

const std::vector<Merge::Scan>& Scans() {
    static const std::vector<Merge::Scan> scans = [] {
        Kor::Geometry::Mesh sphere(*open3d::geometry::TriangleMesh::CreateSphere(60, 350));
        // Poisson reconstruction needs normals on its input points, so they are computed before
        // the files are written.
        sphere.ComputeVertexNormals();
        std::vector<Merge::Scan> list;
        for (int i = 0; i < 8; ++i) {
            Merge::Scan scan;
            scan.filename = Folder() / ("Scan-" + std::to_string(i) + ".ply");
            sphere.Write(scan.filename, true, true, true, true);
            // Every file holds the same unturned sphere and only the pose differs: i = 2 gives a
            // quarter turn about y. With no translation, all eight surfaces coincide.
            scan.rotation = {0, i * CV_PI / 4, 0};
            scan.translation = {0, 0, 0};
            list.push_back(scan);
        }
        return list;
    }();
    return scans;
}

// A merge directory whose combine has run, for the later steps.
std::string Combined() {
    // Runs in the parent, once per process and outside the measured children. Later steps must not
    // write here, because every copy is taken from this directory.
    static const std::string directory = [] {
        const std::string path = Folder() / "Combined";
        Merge merge(path);
        merge.Combine(Scans(), [](const std::string&) {});
        return path;
    }();
    return directory;
}

// A fresh merge directory holding the combined result, for one run of a later step.
std::string CopyOfCombined(const std::string& name) {
    const std::string directory = Folder() / name;
    // Clearing first keeps the output of an earlier run from reaching the next one, and copy_file
    // would fail on a file that already exists.
    fs::remove_all(directory);
    fs::create_directories(directory);
    for (const char* file : {"/Combined.ply", "/Settings.json"}) {
        fs::copy_file(Combined() + file, directory + file);
    }
    return directory;
}

// Only our time becomes the benchmark's own time; the peer's appears just in the counters under
// its name. A ratio below 1 means ours was faster: 2 s against 4 s gives 0.5.
void Report(benchmark::State& state, const Run& ours, const Run& theirs, const std::string& name) {
    state.SetIterationTime(ours.seconds);
    state.counters["ours_s"] = ours.seconds;
    state.counters[name + "_s"] = theirs.seconds;
    state.counters["ratio"] = ours.seconds / theirs.seconds;
    state.counters["ours_MB"] = ours.peakMegabytes;
    state.counters[name + "_MB"] = theirs.peakMegabytes;
}

void BM_Combine(benchmark::State& state) {
    const auto& scans = Scans();
    for (auto _ : state) {
        const std::string ours = Folder() / "CombineOurs";
        const std::string theirs = Folder() / "CombineOpen3D";
        // Ours starts without a directory, as in Combined. The peer's has to be created here,
        // because Open3D's writer does not make folders.
        fs::remove_all(ours);
        fs::create_directories(theirs);
        const Run a = InChild([&] { Merge(ours).Combine(scans, [](const std::string&) {}); });
        const Run b = InChild([&] {
            open3d::geometry::TriangleMesh combined;
            for (const auto& scan : scans) {
                open3d::geometry::TriangleMesh mesh;
                open3d::io::ReadTriangleMesh(scan.filename, mesh);
                const Kor::RigidTransform transform(cv::Vec3d(scan.rotation.data()), cv::Vec3d(scan.translation.data()));
                // Starting from the identity leaves the bottom row at 0 0 0 1. The elements are
                // copied one by one because OpenCV stores matrices by row and Eigen by column.
                Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 3; ++c) {
                        matrix(r, c) = transform.rotation(r, c);
                    }
                    matrix(r, 3) = transform.translation[r];
                }
                mesh.Transform(matrix);
                // Appending shifts the new triangle indices past the vertices already there and
                // merges no duplicates, so eight spheres of 244,302 vertices give 1,954,416.
                combined += mesh;
            }
            open3d::io::WriteTriangleMesh(theirs + "/Combined.ply", combined);
        });
        Report(state, a, b, "open3d");
    }
}
BENCHMARK(BM_Combine)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Ours at the quality against Open3D's Poisson at the same width, with one thread (the range's
// second value 1) or all of them (0).
void BM_Remesh(benchmark::State& state) {
    const auto quality = static_cast<Quality>(state.range(0));
    // Open3D takes -1 as all threads. The choice affects its side only; our settings carry nothing
    // but the quality.
    const int threads = state.range(1) == 1 ? 1 : -1;
    const std::string input = Combined();
    for (auto _ : state) {
        const std::string ours = CopyOfCombined("RemeshOurs");
        Kor::Sorn::Settings::Merge::Remesh settings;
        settings.quality = quality;
        const Run a = InChild([&] { Merge(ours).Remesh(settings, [](const std::string&, int, int) {}); });
        const Run b = InChild([&] {
            open3d::geometry::PointCloud cloud;
            open3d::io::ReadPointCloud(input + "/Combined.ply", cloud);
            const double side = cloud.GetAxisAlignedBoundingBox().GetExtent().maxCoeff();
            // The width is a fraction of the reconstruction cube, which is the longest side times
            // 1.1. For a side of 120 the cube measures 132, and a multiplier of 0.01 would give
            // cells of 1.32. The factor must equal the scale passed in the call below.
            const float width = static_cast<float>(static_cast<double>(Merge::WidthMultiplier(quality)) * side *
                                                   static_cast<double>(1.1f));
            auto result = open3d::geometry::TriangleMesh::CreateFromPointCloudPoisson(cloud, 1, width, 1.1f, false,
                                                                                      threads);
            open3d::io::WriteTriangleMesh(Folder() / "Poisson.ply", *std::get<0>(result));
        });
        Report(state, a, b, threads == 1 ? "open3d_1thread" : "open3d_allthreads");
    }
}
BENCHMARK(BM_Remesh)
    ->ArgsProduct({{Quality::Medium, Quality::High}, {1, 0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Both sides start from the same combined mesh, ours from a fresh copy and Open3D by reading the
// original, and both include reading and writing in their time.
void BM_Simplify(benchmark::State& state) {
    const std::string input = Combined();
    const int target = 100000;
    for (auto _ : state) {
        const std::string ours = CopyOfCombined("SimplifyOurs");
        Kor::Sorn::Settings::Merge::Simplify settings;
        settings.faceCount = target;
        const Run a = InChild([&] { Merge(ours).Simplify(settings, [](const std::string&, int, int) {}); });
        const Run b = InChild([&] {
            open3d::geometry::TriangleMesh mesh;
            open3d::io::ReadTriangleMesh(input + "/Combined.ply", mesh);
            // The second argument limits the error of a collapse, so Open3D may stop above the
            // target count when the remaining collapses cost more than 1.0.
            auto result = mesh.SimplifyQuadricDecimation(target, 1.0, 1.0);
            open3d::io::WriteTriangleMesh(Folder() / "Decimated.ply", *result);
        });
        Report(state, a, b, "open3d");
    }
}
BENCHMARK(BM_Simplify)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The texture step on a 100k-triangle merge with 8 photos of 1052 x 780; the counters are the
// seconds from each stage's report to the next.
void BM_TexturizeStages(benchmark::State& state) {
    const std::string directory = Folder() / "Texturize";
    for (auto _ : state) {
        // Building the sphere, the photos and the combined scan is kept out of the benchmark's
        // time; the stage clock below starts only after it.
        state.PauseTiming();
        fs::remove_all(directory);
        fs::create_directories(directory);
        Kor::Geometry::Mesh sphere(*open3d::geometry::TriangleMesh::CreateSphere(60, 224));
        sphere.ComputeVertexNormals();
        std::vector<Merge::Scan> scans(1);
        scans[0].filename = Folder() / "TextureScan.ply";
        sphere.Write(scans[0].filename, true, true, true, true);
        for (int i = 0; i < 8; ++i) {
            const double angle = i * CV_PI / 4;
            Merge::Scan::Texture texture;
            texture.camera.resolution = {1052, 780};
            texture.camera.focalLength = {1100, 1100};
            // Half the resolution, so the optical axis meets the image centre. At distance 300 and
            // focal length 1100, the sphere of radius 60 appears with a radius of about 225 pixels
            // and fits into the 390 above and below.
            texture.camera.principalPoint = {526, 390};
            const cv::Vec3d centre(300 * std::sin(angle), 0, -300 * std::cos(angle));
            texture.camera.translation = centre;
            // The third column of the transposed matrix is (-sin, 0, cos), which points from the
            // centre to the origin. At 90 degrees the camera sits at (300, 0, 0) and looks along
            // (-1, 0, 0); without the transpose it would look away from the sphere.
            texture.camera.rotation = Kor::RotationVector(
                cv::Matx33d(std::cos(angle), 0, std::sin(angle), 0, 1, 0, -std::sin(angle), 0, std::cos(angle)).t());
            texture.filename = Folder() / ("Photo-" + std::to_string(i) + ".png");
            cv::Mat photo(780, 1052, CV_8UC3);
            cv::randu(photo, cv::Scalar(0, 0, 0), cv::Scalar(255, 255, 255));
            cv::imwrite(texture.filename, photo);
            scans[0].textures.push_back(texture);
        }
        Merge merge(directory);
        merge.Combine(scans, [](const std::string&) {});
        state.ResumeTiming();
        std::map<std::string, double> stages;
        auto last = std::chrono::steady_clock::now();
        std::string stage = "start";
        // A report marks the start of a stage, so the time since the last one belongs to the
        // previous stage, and whatever precedes the first report goes to "start". Cutting the text
        // at its first digit adds up reports that differ only in a count; a text without digits is
        // kept whole.
        merge.Texturize([&](const std::string& text) {
            const auto now = std::chrono::steady_clock::now();
            stages[stage] += std::chrono::duration<double>(now - last).count();
            last = now;
            stage = text.substr(0, text.find_first_of("0123456789"));
        });
        // No report follows the last stage, so its time is added once the step has returned.
        stages[stage] += std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
        for (const auto& [name, seconds] : stages) {
            state.counters[name] = seconds;
        }
    }
}
BENCHMARK(BM_TexturizeStages)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
