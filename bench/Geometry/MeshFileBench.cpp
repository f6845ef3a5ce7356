// Writing and reading a 10-million-triangle mesh with normals, colours and UVs as binary PLY,
// ours against Open3D's, and reading 10 million XYZ points. Compare the pairs Ours/... and
// Open3D/...; the rate counts the bytes of the file each one writes or reads.
#include <cmath>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <open3d/io/PointCloudIO.h>
#include <open3d/io/TriangleMeshIO.h>

#include "Kor/Geometry/Asset/XYZ.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/PointCloud.h"
#include "Support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using Kor::Geometry::Mesh;

// The files are large (gigabytes in all): the folder goes with everything in it at exit.
const fs::path& Folder() {
    // Built on the first call and kept until exit. LargeMesh and PointFile both call this while
    // they build their own statics, so the folder exists before any file is written into it.
    static const Kor::Testing::TemporaryDirectory folder;
    return folder.Path();
}

// A grid of 2237 x 2237 vertices gives about 10 million triangles.
const Mesh& LargeMesh() {
    // Built once, by the first caller. The benchmarks call this before their timing loops, so the
    // building is not measured.
    static const Mesh mesh = [] {
        // 2237 * 2237 = 5,004,169 vertices, and 2236 * 2236 cells of two triangles each make
        // 9,999,392 triangles.
        constexpr int side = 2237;
        Mesh result;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                result.vertices_.emplace_back(x * 0.001, y * 0.001, std::sin(x * 0.01) * std::cos(y * 0.01));
                result.vertex_normals_.emplace_back(0, 0, 1);
                // The cast forces a floating-point division. With two ints each quotient would be
                // 0, as x and y stay below side.
                result.vertex_colors_.emplace_back(x / double(side), y / double(side), 0.5);
                result.uvs.emplace_back(float(x) / side, float(y) / side);
            }
        }
        // Both loops stop one short of the edge, because each cell also uses the next column and
        // the next row.
        for (int y = 0; y + 1 < side; ++y) {
            for (int x = 0; x + 1 < side; ++x) {
                // Vertices lie row by row, so v + side is the one above v in y. The first cell
                // gives (0, 1, 2237) and (1, 2238, 2237), both wound counter-clockwise seen from
                // +z, in agreement with the normals.
                const int v = y * side + x;
                result.triangles_.emplace_back(v, v + 1, v + side);
                result.triangles_.emplace_back(v + 1, v + side + 1, v + side);
            }
        }
        // The texture coordinates are written only with a texture file that exists.
        result.texture = (Folder() / "texture.png").string();
        // The temporary stream closes at the end of this statement, so the file is on disk before
        // the mesh is handed out.
        std::ofstream(result.texture) << "png";
        return result;
    }();
    return mesh;
}

void Report(benchmark::State& state, const fs::path& file) {
    // Needs the finished file, since file_size throws if it is missing. Two iterations count its
    // size twice, to match the time summed over both.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
    state.counters["triangles"] = static_cast<double>(LargeMesh().triangles_.size());
}

void OursWritePLY(benchmark::State& state) {
    const Mesh& mesh = LargeMesh();
    const fs::path path = Folder() / "ours.ply";
    for (auto _ : state) {
        mesh.Write(path.string(), true, true, true, true);
    }
    Report(state, path);
}

void Open3DWritePLY(benchmark::State& state) {
    const Mesh& mesh = LargeMesh();
    const fs::path path = Folder() / "open3d.ply";
    for (auto _ : state) {
        open3d::io::WriteTriangleMesh(path.string(), mesh, false, false, true, true, true, false);
    }
    Report(state, path);
}

void OursReadPLY(benchmark::State& state) {
    const fs::path path = Folder() / "ours.ply";
    // Written here, outside the timing, so that this benchmark also works when a filter leaves out
    // the writing one.
    LargeMesh().Write(path.string(), true, true, true, true);
    for (auto _ : state) {
        // A new mesh each time, so allocating and freeing its arrays is part of the measured time.
        Mesh mesh(path.string());
        benchmark::DoNotOptimize(mesh.vertices_.data());
    }
    Report(state, path);
}

void Open3DReadPLY(benchmark::State& state) {
    const fs::path path = Folder() / "open3d.ply";
    open3d::io::WriteTriangleMesh(path.string(), LargeMesh(), false, false, true, true, true, false);
    for (auto _ : state) {
        open3d::geometry::TriangleMesh mesh;
        open3d::io::ReadTriangleMesh(path.string(), mesh, {});
        benchmark::DoNotOptimize(mesh.vertices_.data());
    }
    Report(state, path);
}

// 10 million points with normals.
const fs::path& PointFile() {
    // Both XYZ benchmarks read this one file, which whichever runs first writes before its loop.
    static const fs::path path = [] {
        const fs::path file = Folder() / "points.xyz";
        std::vector<Eigen::Vector3d> positions(10000000), normals(10000000, Eigen::Vector3d(0, 0, 1));
        for (std::size_t i = 0; i < positions.size(); ++i) {
            // The integer divisions come first and make a grid of 1000 x 1000 x 10 distinct
            // points: i = 1234567 gives 567, 234 and 1, hence (5.67, 2.34, 0.1).
            positions[i] = Eigen::Vector3d(i % 1000 * 0.01, i / 1000 % 1000 * 0.01, i / 1000000 * 0.1);
        }
        Kor::Geometry::Asset::WriteXYZ(file.string(), positions, normals);
        return file;
    }();
    return path;
}

void OursReadXYZ(benchmark::State& state) {
    const fs::path& path = PointFile();
    for (auto _ : state) {
        std::vector<std::array<float, 3>> positions, normals;
        Kor::Geometry::Asset::ReadXYZ(path.string(), positions, normals);
        benchmark::DoNotOptimize(positions.data());
    }
    // Report is not used here, as it would build the large mesh just to add a triangle count.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}

void Open3DReadXYZ(benchmark::State& state) {
    const fs::path& path = PointFile();
    // Open3D's "xyzn" reader takes positions and normals, as ours does.
    open3d::io::ReadPointCloudOption option("xyzn");
    for (auto _ : state) {
        open3d::geometry::PointCloud cloud;
        open3d::io::ReadPointCloud(path.string(), cloud, option);
        benchmark::DoNotOptimize(cloud.points_.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}

// The fixed iteration count keeps the library from calling the function again with growing counts,
// which would repeat the set-up. Real time makes the rates follow the wall clock, including waits
// for the disk and work on other threads.
BENCHMARK(OursWritePLY)->Name("Ours/WritePLY")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(Open3DWritePLY)->Name("Open3D/WritePLY")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(OursReadPLY)->Name("Ours/ReadPLY")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(Open3DReadPLY)->Name("Open3D/ReadPLY")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(OursReadXYZ)->Name("Ours/ReadXYZ")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(Open3DReadXYZ)->Name("Open3D/ReadXYZ")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
