// Importing a 2-million-triangle binary STL (named .stl, and as an upload without its extension)
// and OBJ into scans (read, weld, normals, binary PLY) against Open3D doing the same work (read,
// merge close vertices, normals, binary PLY).
// Each side of each iteration runs in this program started afresh (ImportWork.h): a fork of the
// benchmark run would inherit its threads, which can deadlock the child, and its memory, which
// inflates the peak. Counters: each side's time and peak resident size over the file's size
// (peak_over_file), our time over Open3D's (ratio), and for our side the resident size before
// the work (start_over_file: the libraries' pages, the same for both sides) and the peak less
// that (added_over_file).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "ImportWork.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/ReadWrite.h"
#include "Support/TemporaryDirectory.h"

extern char** environ;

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

struct Run {
    double seconds = 0;
    double peakBytes = 0;
    double startBytes = 0;
};

// One side's work in this program started afresh; throws when it fails.
Run RunFresh(const std::string& side, const std::string& file) {
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<std::string> arguments{"/proc/self/exe",  Kor::Bench::importWorkOption, side, file,
                                       Folder().string(), std::to_string(getpid())};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    std::string text;
    char buffer[256];
    for (ssize_t count; (count = read(output[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    close(output[0]);
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("The " + side + " import of " + file + " failed.");
    }
    Run run;
    if (std::sscanf(text.c_str(), "%lf %lf %lf", &run.seconds, &run.peakBytes, &run.startBytes) != 3) {
        throw std::runtime_error("The " + side + " import reported nothing.");
    }
    return run;
}

// The file as the engine receives one uploaded mesh file: under the name Import.bin, which tells
// nothing of its format.
const std::string& Upload(const std::string& file) {
    static const std::string upload = (Folder() / "Import.bin").string();
    fs::copy_file(file, upload, fs::copy_options::overwrite_existing);
    return upload;
}

void Import(benchmark::State& state, const std::string& extension, bool upload) {
    const std::string& file = MeshFile(extension);
    const std::string& ourFile = upload ? Upload(file) : file;
    const double fileBytes = static_cast<double>(fs::file_size(file));
    Run ours, theirs;
    for (auto _ : state) {
        try {
            const Run run = RunFresh("ours", ourFile);
            const Run peer = RunFresh("open3d", file);
            ours.seconds += run.seconds;
            theirs.seconds += peer.seconds;
            ours.peakBytes = std::max(ours.peakBytes, run.peakBytes);
            ours.startBytes = std::max(ours.startBytes, run.startBytes);
            theirs.peakBytes = std::max(theirs.peakBytes, peer.peakBytes);
            state.SetIterationTime(run.seconds);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["seconds"] = ours.seconds / iterations;
    state.counters["open3d_seconds"] = theirs.seconds / iterations;
    state.counters["ratio"] = ours.seconds / theirs.seconds;
    state.counters["peak_over_file"] = ours.peakBytes / fileBytes;
    state.counters["open3d_peak_over_file"] = theirs.peakBytes / fileBytes;
    // What the import adds to the process: the peak less what it held before reading a byte.
    state.counters["added_over_file"] = (ours.peakBytes - ours.startBytes) / fileBytes;
    state.counters["start_over_file"] = ours.startBytes / fileBytes;
    state.counters["file_mib"] = fileBytes / (1 << 20);
}

} // namespace

// Manual time: our side's import alone. Uploaded as Import.bin, the STL file is first offered
// to assimp's checks of its contents, which read it whole, as they do for every upload.
BENCHMARK_CAPTURE(Import, STL, ".stl", false)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Import, STLUpload, ".stl", true)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Import, OBJ, ".obj", false)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
