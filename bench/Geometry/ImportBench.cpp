// Importing a 2-million-triangle binary STL and OBJ into scans (read in a child process, weld,
// normals, binary PLY) against Open3D doing the same work in process (read, merge close
// vertices, normals, binary PLY). Each one runs in a forked process of its own, so that its peak
// resident size can be read; the counters give the time, the peak and the file size in MiB.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/ReadWrite.h"
#include "Kor/Sorn/Import.h"
#include "Support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Folder() {
    static const Kor::Testing::TemporaryDirectory folder;
    return folder.Path();
}

// A rippled grid of 1001 x 1001 vertices: 2 million triangles.
const std::string& MeshFile(const std::string& extension) {
    static std::map<std::string, std::string> files;
    auto& file = files[extension];
    if (file.empty()) {
        constexpr std::uint32_t n = 1001;
        Kor::Geometry::AnyMesh mesh;
        for (std::uint32_t y = 0; y < n; ++y) {
            for (std::uint32_t x = 0; x < n; ++x) {
                mesh.positions.push_back({x * 0.1f, y * 0.1f, static_cast<float>(std::sin(x * 0.05) * std::cos(y * 0.07))});
            }
        }
        for (std::uint32_t y = 0; y + 1 < n; ++y) {
            for (std::uint32_t x = 0; x + 1 < n; ++x) {
                const std::uint32_t v = y * n + x;
                mesh.triangles.push_back({v, v + 1, v + n + 1});
                mesh.triangles.push_back({v, v + n + 1, v + n});
            }
        }
        file = (Folder() / ("grid" + extension)).string();
        Kor::Geometry::Asset::Write(file, mesh, false, false, true, false);
    }
    return file;
}

// Runs the work in a forked child; the child's time and peak resident size, children included.
template <typename Work>
void Measure(benchmark::State& state, const std::string& file, Work work) {
    google::SetStderrLogging(google::GLOG_ERROR);
    double seconds = 0, peak = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            try {
                work(file);
                _exit(0);
            } catch (...) {
                _exit(1);
            }
        }
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the work failed");
        }
        peak = std::max(peak, usage.ru_maxrss / 1024.0);
    }
    state.counters["seconds"] = seconds / static_cast<double>(state.iterations());
    state.counters["peak_rss_mib"] = peak;
    state.counters["file_mib"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
}

void Ours(benchmark::State& state, const std::string& extension) {
    Measure(state, MeshFile(extension), [](const std::string& file) {
        const auto scans = Folder() / "Scans";
        fs::remove_all(scans);
        fs::create_directories(scans);
        const auto result =
            Kor::Sorn::Import(file, (Folder() / "Work").string(), scans.string(), 1, "grid", 1, false, {});
        if (result.groups.size() != 1) {
            throw std::runtime_error("not imported");
        }
    });
}

void Open3D(benchmark::State& state, const std::string& extension) {
    Measure(state, MeshFile(extension), [](const std::string& file) {
        open3d::geometry::TriangleMesh mesh;
        if (!open3d::io::ReadTriangleMesh(file, mesh)) {
            throw std::runtime_error("not read");
        }
        mesh.MergeCloseVertices(1.1920928955078125e-7);
        mesh.ComputeVertexNormals();
        open3d::io::WriteTriangleMesh((Folder() / "peer.ply").string(), mesh, false, false, true, false, false);
    });
}

} // namespace

BENCHMARK_CAPTURE(Ours, STL, ".stl")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Open3D, STL, ".stl")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, OBJ, ".obj")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Open3D, OBJ, ".obj")->Iterations(3)->Unit(benchmark::kMillisecond);
