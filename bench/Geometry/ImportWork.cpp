/*
 * Runs one side of the import comparison in a process of its own and prints one line with the
 * seconds, the peak resident bytes and the resident bytes before the work. RunImportWork takes the
 * starting size first, then times the chosen side, then reads the peak, an order the figures
 * depend on. The benchmark parses standard output from its beginning, so nothing may be printed
 * there ahead of that line; errors go to standard error and show in the exit status.
 */
#include "ImportWork.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <sys/resource.h>

#include <glog/logging.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

#include "Kor/Sorn/Operations/Import.h"
#include "bench/Support/Interruption.h"

namespace Kor::Bench {
namespace {

namespace fs = std::filesystem;

// Read, weld, normals and a binary PLY into the folder's scans.
void Ours(const std::string& file, const fs::path& folder) {
    const auto scans = folder / "Scans";
    // Clears the scans of an earlier run in the same folder, so each import starts with an empty
    // one.
    fs::remove_all(scans);
    fs::create_directories(scans);
    const auto result = Kor::Sorn::Import(file, (folder / "Work").string(), scans.string(), 1, "grid", 1, false, {});
    if (result.groups.size() != 1) {
        throw std::runtime_error("The file was not imported.");
    }
}

// The same work done with Open3D: read, merge close vertices, normals, binary PLY.
void Open3D(const std::string& file, const fs::path& folder) {
    open3d::geometry::TriangleMesh mesh;
    if (!open3d::io::ReadTriangleMesh(file, mesh)) {
        throw std::runtime_error("Open3D did not read the file.");
    }
    // Merging comes before the normals, so that they are computed over the triangles that share a
    // vertex, not for each loose corner.
    mesh.MergeCloseVertices(1.1920928955078125e-7);
    mesh.ComputeVertexNormals();
    open3d::io::WriteTriangleMesh((folder / "peer.ply").string(), mesh, false, false, true, false, false);
}

// The kibibytes after a key of /proc/self/status, such as "VmHWM:".
double StatusKibibytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // Matches the key only at the start of a line. For "VmRSS:   2048 kB" stod skips the
        // blanks, stops at the unit and returns 2048.
        if (line.rfind(key, 0) == 0) {
            return std::stod(line.substr(key.size()));
        }
    }
    throw std::runtime_error("/proc/self/status has no " + key);
}

} // namespace

int RunImportWork(int argc, char** argv) {
    // The program name and the option are already stripped here, so argv[0] is the side.
    if (argc != 4) {
        std::fprintf(stderr, "%s needs a side, a file, a folder and the benchmark's process ID.\n",
                     importWorkOption.c_str());
        return 2;
    }
    EndWithBenchmark(static_cast<pid_t>(std::stol(argv[3])));
    const std::string side = argv[0];
    google::SetStderrLogging(google::GLOG_ERROR);
    try {
        const double startBytes = StatusKibibytes("VmRSS:") * 1024;
        const auto start = std::chrono::steady_clock::now();
        if (side == "ours") {
            Ours(argv[1], argv[2]);
        } else if (side == "open3d") {
            Open3D(argv[1], argv[2]);
        } else {
            throw std::runtime_error("Unknown side " + side);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage children{};
        getrusage(RUSAGE_CHILDREN, &children);
        // The peak may lie in a child process, so the larger one counts. For children the kernel
        // reports the largest that was waited for, not a sum. Both values are in KiB: 900000 and
        // 1200000 give 1228800000 bytes.
        const double peak = std::max(StatusKibibytes("VmHWM:"), static_cast<double>(children.ru_maxrss)) * 1024;
        std::printf("%.6f %.0f %.0f\n", seconds, peak, startBytes);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

} // namespace Kor::Bench
