// What an upload of many tiny mesh files costs the task lane: the "Import" task end to end over
// loopback with an archive of 1,000 binary STL files of one triangle each, against one binary STL
// file of the same size as those files together (2,678 triangles), each into a project of its
// own. The last entry reports the archive's time over the file's: what the work that each file
// of an archive takes of its own (its extraction, its scan folder and file, its progress reports
// and log lines) adds to the same bytes.
// KOR_BENCH_IMPORT_ENTRIES sets the number of files in the archive (default 1000).

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Kor/Sorn/ProcessingServer/ProcessingServerFixture.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Support/STLArchive.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Kor::Testing::TestProcessingServer;
using Kor::Testing::WebSocketTestClient;
using nlohmann::json;

// Header and count of a binary STL file, and the bytes of each triangle.
constexpr std::size_t stlHeaderBytes = 84;
constexpr std::size_t stlTriangleBytes = 50;

std::size_t Entries() {
    const char* text = std::getenv("KOR_BENCH_IMPORT_ENTRIES");
    return text ? std::stoul(text) : 1000;
}

// A served workspace, a client, and the two uploads.
class Workload {
public:
    Workload() : entries(Entries()) {
        const std::string archive = directory / "parts.zip";
        Kor::Testing::WriteSTLPartsArchive(archive, entries);
        Kor::Sorn::ReadBinary(archive, archiveBytes);
        // As many bytes as the archive's files hold together: their headers become triangles.
        const std::size_t triangles =
            (entries * (stlHeaderBytes + stlTriangleBytes) - stlHeaderBytes) / stlTriangleBytes;
        std::vector<Kor::Testing::Facet> facets;
        for (std::size_t number = 0; number < triangles; ++number) {
            facets.push_back(Kor::Testing::PartFacet(number));
        }
        fileBytes = Kor::Testing::BinarySTL(facets);
        server.Start();
        client = std::make_unique<WebSocketTestClient>(server.LocalPort());
    }

    // The seconds from sending the task to its final report, into a fresh project; the task must
    // complete with every file imported.
    double Import(const std::string& upload, std::size_t files) {
        const std::int32_t project = ++projects;
        fs::create_directories(server.Workspace().ScansDirectory(project));
        server.Workspace().SaveProject(Kor::Sorn::Project(project, "Bench " + std::to_string(project)));
        if (Kor::Testing::Call(*client, ++index, "OpenProject", json(project)).at("State") != "Completed") {
            throw std::runtime_error("OpenProject failed.");
        }
        const json task{{"Index", ++index}, {"Type", "Import"}, {"Input", {{"name", "Part"}}}};
        const auto start = Clock::now();
        client->SendText(json{{"Task", task}}.dump());
        client->SendText(json{{"Buffer", {{"Index", 0}, {"Size", upload.size()}, {"Task", task}}}}.dump());
        client->SendBinary(upload);
        json report;
        do {
            report = json::parse(client->NextText()).at("Task");
        } while (!Kor::Testing::IsFinalReport(report));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (report.at("State") != "Completed" || report.at("Output").value("imported", json::array()).size() != files) {
            throw std::runtime_error("The import failed: " + report.dump());
        }
        return seconds;
    }

    const std::size_t entries;
    std::string archiveBytes;
    std::string fileBytes;

private:
    Kor::Testing::TemporaryDirectory directory;
    TestProcessingServer server{directory / "Workspace"};
    std::unique_ptr<WebSocketTestClient> client;
    std::int32_t projects = 0;
    std::int64_t index = 0;
};

Workload& TheWorkload() {
    static Workload workload;
    return workload;
}

struct Figures {
    double archive = 0;
    double file = 0;
} figures;

void Measure(benchmark::State& state, const std::string& upload, std::size_t files, double& mean) {
    double total = 0;
    for (auto _ : state) {
        const double seconds = TheWorkload().Import(upload, files);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    mean = total / static_cast<double>(state.iterations());
    state.counters["upload_KB"] = static_cast<double>(upload.size()) / 1e3;
}

void ArchiveOfTinyFiles(benchmark::State& state) {
    auto& workload = TheWorkload();
    Measure(state, workload.archiveBytes, workload.entries, figures.archive);
    state.counters["entries"] = static_cast<double>(workload.entries);
    state.counters["ms_per_entry"] = figures.archive * 1e3 / static_cast<double>(workload.entries);
}

void OneFileOfTheSameSize(benchmark::State& state) {
    auto& workload = TheWorkload();
    Measure(state, workload.fileBytes, 1, figures.file);
}

void ArchiveOverFile(benchmark::State& state) {
    for (auto _ : state) {}
    state.counters["archive_over_file"] = figures.archive / figures.file;
}

} // namespace

BENCHMARK(ArchiveOfTinyFiles)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(OneFileOfTheSameSize)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(ArchiveOverFile)->Iterations(1);
