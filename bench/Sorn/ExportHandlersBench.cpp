// What the task handlers add to an export and to a heat map: "Export" (two textured scans as
// PLY files in a zip archive) and "HeatMap" (statistics of cached distances with the Position,
// Quality and Triangle buffers), each end to end over loopback from a processing server on its
// own thread, against the same library calls made directly. The last entry reports the ratios.
// KOR_BENCH_SCAN_COLUMNS sets the scans' grid width (default 600, with 5/6 as many rows).

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/Zip.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Operations/HeatMap.h"
#include "Kor/Sorn/ProcessingServer/ProcessingServerFixture.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Support/GridMesh.h"
#include "Support/TemporaryDirectory.h"
#include "bench/Support/SharedWorkload.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Kor::Testing::CallForBuffers;
using Kor::Testing::TestProcessingServer;
using Kor::Testing::WebSocketTestClient;
using nlohmann::json;

// A curved grid of columns x rows vertices half a unit apart, so that the heat map splits none
// of its triangles.
Kor::Geometry::AnyMesh Grid(int columns, int rows, float height) {
    return Kor::Testing::GridMesh(columns, rows, 0.5f, [=](int x, int y) {
        const float u = static_cast<float>(x) / static_cast<float>(columns - 1);
        const float v = static_cast<float>(y) / static_cast<float>(rows - 1);
        return height + 4.0f * u * (1 - u) + 3.0f * v * v;
    });
}

// Project 1 of a fresh workspace: two textured scans above a flat one, opened by a client of a
// server that runs the whole handler table.
class Workload {
public:
    Workload() {
        const char* columnsText = std::getenv("KOR_BENCH_SCAN_COLUMNS");
        const int columns = columnsText ? std::atoi(columnsText) : 600;
        const int rows = columns * 5 / 6;
        auto& workspace = server.Workspace();
        Kor::Sorn::Project project(1, "Bench");
        for (std::int32_t scan = 1; scan <= 3; ++scan) {
            fs::create_directories(workspace.ScanTextureDirectory(1, scan));
            auto mesh = Grid(columns, rows, scan == 3 ? -1.0f : static_cast<float>(scan));
            if (scan == 3) {
                for (auto& position : mesh.positions) {
                    position[2] = -1.0f;
                }
            } else {
                mesh.texture = workspace.ScanTextureFilename(1, scan, 0);
                cv::Mat texture(1024, 1024, CV_8UC3);
                cv::randu(texture, cv::Scalar::all(0), cv::Scalar::all(255));
                cv::imwrite(mesh.texture, texture);
            }
            Kor::Geometry::Asset::WritePLY(workspace.ScanFilename(1, scan), mesh);
            groups.push_back(project.NewScan(0, scan, "Scan " + std::to_string(scan), scan != 3, false, {}).index);
            vertices += scan == 3 ? 0 : mesh.positions.size();
        }
        workspace.SaveProject(project);
        server.Start();
        client = std::make_unique<WebSocketTestClient>(server.LocalPort());
        Run("OpenProject", json(1));
        this->project = workspace.OpenProject(1);
    }

    // A task end to end; its report must say it completed.
    Kor::Testing::Exchange Run(const std::string& type, const json& input) {
        auto exchange = CallForBuffers(*client, ++index, type, input);
        if (exchange.report.at("State") != "Completed") {
            throw std::runtime_error(type + " failed: " + exchange.report.dump());
        }
        return exchange;
    }

    std::string Scratch(const std::string& name) const { return (directory.Path() / name).string(); }

    Kor::Testing::TemporaryDirectory directory;
    TestProcessingServer server{directory / "Workspace"};
    std::unique_ptr<WebSocketTestClient> client;
    Kor::Sorn::Project project;
    std::int64_t index = 0;
    std::size_t vertices = 0;
    std::vector<std::int32_t> groups;  // of scans 1 to 3; the third, hidden, is the flat one
};

Workload& TheWorkload() {
    return Kor::Bench::SharedWorkload<Workload>();
}

struct Figures {
    double exportProtocol = 0;
    double exportLibrary = 0;
    double heatMapProtocol = 0;
    double heatMapLibrary = 0;
} figures;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Runs the body once per iteration and keeps the mean seconds.
template <typename Body>
void Measure(benchmark::State& state, double& mean, Body&& body) {
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        body();
        total += Seconds(Clock::now() - start);
    }
    mean = total / static_cast<double>(state.iterations());
    state.counters["vertices"] = static_cast<double>(TheWorkload().vertices);
}

void ExportOverProtocol(benchmark::State& state) {
    auto& workload = TheWorkload();
    std::uint64_t bytes = 0;
    Measure(state, figures.exportProtocol, [&] {
        bytes = workload.Run("Export", {{"format", "ply"}}).buffers.at(0).bytes.size();
    });
    state.counters["archive_MB"] = static_cast<double>(bytes) / 1e6;
}

// The export's file work without a server: read, place and write each scan with its texture,
// zip the folder and read the archive into memory.
void ExportLibraryCalls(benchmark::State& state) {
    auto& workload = TheWorkload();
    const auto& workspace = workload.server.Workspace();
    const std::string folder = workload.Scratch("Export");
    Measure(state, figures.exportLibrary, [&] {
        Kor::Sorn::CreateEmptyDirectory(folder);
        for (const auto& group : workload.project.ListScans(Kor::Sorn::Settings::ScanSelection{
                 Kor::Sorn::Settings::ScanSelection::visible, {}})) {
            Kor::Geometry::Mesh mesh(workspace.ScanFilename(1, group.scan));
            mesh.RemoveUnreferencedVerticesSafe();
            mesh.Transform(workload.project.GroupToWorld(group.index), 1.0);
            const std::string base = folder + "/" + group.name;
            fs::copy_file(mesh.texture, base + ".png");
            mesh.texture = base + ".png";
            mesh.Write(base + ".ply", true, true, true, true);
        }
        Kor::ZipDirectory(folder + "/Bench.zip", folder, [](unsigned long, const std::vector<std::string>&) {});
        std::string bytes;
        Kor::Sorn::ReadBinary(folder + "/Bench.zip", bytes);
        benchmark::DoNotOptimize(bytes.data());
        fs::remove_all(folder);
    });
}

// Each call changes the outlier distance, so that the statistics are computed again from the
// cached mesh and distances, which both sides made once before.
void HeatMapOverProtocol(benchmark::State& state) {
    auto& workload = TheWorkload();
    const json request{{"sources", json::array({workload.groups[0]})}, {"targets", json::array({workload.groups[2]})}};
    workload.Run("HeatMap", request);
    // The server hands its memory back after the request that built the cache, and the first
    // request after it faults that memory in again, once. Both sides are measured from their
    // second reading of the cache on: the steady state of a client that changes the outlier.
    workload.Run("HeatMap", request);
    float outlier = 10;
    std::uint64_t bytes = 0;
    Measure(state, figures.heatMapProtocol, [&] {
        auto input = request;
        input["outlierDistance"] = outlier += 0.5f;
        const auto exchange = workload.Run("HeatMap", input);
        bytes = 0;
        for (const auto& buffer : exchange.buffers) {
            bytes += buffer.bytes.size();
        }
    });
    state.counters["buffers_MB"] = static_cast<double>(bytes) / 1e6;
}

void HeatMapLibraryCalls(benchmark::State& state) {
    auto& workload = TheWorkload();
    const auto& workspace = workload.server.Workspace();
    const auto sources = Kor::Sorn::HeatMap::Scans({workload.groups[0]}, workload.project, workspace);
    const auto targets = Kor::Sorn::HeatMap::Scans({workload.groups[2]}, workload.project, workspace);
    const std::string folder = workload.Scratch("HeatMap");
    // Built once and read once before measuring, as on the protocol side.
    Kor::Sorn::HeatMap(folder, sources, targets, 0.0f).Distances();
    Kor::Sorn::HeatMap(folder, sources, targets, 0.0f).Distances();
    float outlier = 10;
    Measure(state, figures.heatMapLibrary, [&] {
        Kor::Sorn::HeatMap heatMap(folder, sources, targets, outlier += 0.5f);
        benchmark::DoNotOptimize(heatMap.Distances().data());
        benchmark::DoNotOptimize(heatMap.Source().positions.data());
        benchmark::DoNotOptimize(heatMap.Descriptor().count);
    });
}

void Ratios(benchmark::State& state) {
    for (auto _ : state) {
    }
    state.counters["export_protocol_vs_library"] = figures.exportProtocol / figures.exportLibrary;
    state.counters["heat_map_protocol_vs_library"] = figures.heatMapProtocol / figures.heatMapLibrary;
}

} // namespace

BENCHMARK(ExportOverProtocol)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ExportLibraryCalls)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
// 30 requests a side: one request takes tens of milliseconds, and a busy machine's pauses
// would otherwise decide the ratio.
BENCHMARK(HeatMapOverProtocol)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HeatMapLibraryCalls)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ratios)->Iterations(1);
