// What an upload of many tiny mesh files costs the task lane: the "Import" task end to end over
// loopback with an archive of 1,000 files of one triangle each, against one file of the same
// format that is as large as those files together (as many triangles as fit), each into a project
// of its own; for binary STL, which the engine reads itself, and for OBJ and binary PLY, which
// assimp parses outside the engine. The last entry of each format reports the archive's time over
// the file's: what the work that each file of an archive takes of its own (its extraction, its
// parse, its scan folder and file, its progress reports and log lines) adds to the same bytes.
// KOR_BENCH_IMPORT_ENTRIES sets the number of files in the archive (default 1000).

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Kor/Sorn/ProcessingServer/ProcessingServerFixture.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Support/PartsArchive.h"
#include "Support/TemporaryDirectory.h"
#include "bench/Support/SharedWorkload.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Kor::Testing::PartFormat;
using Kor::Testing::TestProcessingServer;
using Kor::Testing::WebSocketTestClient;
using nlohmann::json;

std::size_t Entries() {
    const char* text = std::getenv("KOR_BENCH_IMPORT_ENTRIES");
    return text ? std::stoul(text) : 1000;
}

// The two uploads of one format.
struct Uploads {
    std::string archive;
    std::string file;
};

// The largest file of the format whose triangles take no more bytes than the parts together.
std::string FileOfTheSameSize(PartFormat format, std::size_t entries) {
    std::size_t bytes = 0;
    for (std::size_t number = 0; number < entries; ++number) {
        bytes += Kor::Testing::PartsFile(format, {Kor::Testing::PartFacet(number)}).size();
    }
    const auto file = [format](std::size_t triangles) {
        std::vector<Kor::Testing::Facet> facets;
        for (std::size_t number = 0; number < triangles; ++number) {
            facets.push_back(Kor::Testing::PartFacet(number));
        }
        return Kor::Testing::PartsFile(format, facets);
    };
    // The size grows with the count of triangles.
    std::size_t fits = 1;
    std::size_t exceeds = 2;
    while (file(exceeds).size() <= bytes) {
        fits = exceeds;
        exceeds *= 2;
    }
    while (exceeds - fits > 1) {
        const std::size_t middle = fits + (exceeds - fits) / 2;
        (file(middle).size() <= bytes ? fits : exceeds) = middle;
    }
    return file(fits);
}

// A served workspace, a client, and the uploads of each format.
class Workload {
public:
    Workload() : entries(Entries()) {
        server.Start();
        client = std::make_unique<WebSocketTestClient>(server.LocalPort());
    }

    const Uploads& UploadsOf(PartFormat format) {
        auto found = uploads.find(format);
        if (found == uploads.end()) {
            Uploads made;
            const std::string archive = directory / ("parts" + Kor::Testing::PartExtension(format) + ".zip");
            Kor::Testing::WritePartsArchive(archive, entries, format);
            Kor::Sorn::ReadBinary(archive, made.archive);
            made.file = FileOfTheSameSize(format, entries);
            found = uploads.emplace(format, std::move(made)).first;
        }
        return found->second;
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

private:
    Kor::Testing::TemporaryDirectory directory;
    TestProcessingServer server{directory / "Workspace"};
    std::unique_ptr<WebSocketTestClient> client;
    std::map<PartFormat, Uploads> uploads;
    std::int32_t projects = 0;
    std::int64_t index = 0;
};

Workload& TheWorkload() {
    return Kor::Bench::SharedWorkload<Workload>();
}

// The mean seconds of each upload, by format.
struct Figures {
    double archive = 0;
    double file = 0;
};
std::map<PartFormat, Figures> figures;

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

void ArchiveOfTinyFiles(benchmark::State& state, PartFormat format) {
    auto& workload = TheWorkload();
    Measure(state, workload.UploadsOf(format).archive, workload.entries, figures[format].archive);
    state.counters["entries"] = static_cast<double>(workload.entries);
    state.counters["ms_per_entry"] = figures[format].archive * 1e3 / static_cast<double>(workload.entries);
}

void OneFileOfTheSameSize(benchmark::State& state, PartFormat format) {
    Measure(state, TheWorkload().UploadsOf(format).file, 1, figures[format].file);
}

void ArchiveOverFile(benchmark::State& state, PartFormat format) {
    for (auto _ : state) {}
    state.counters["archive_over_file"] = figures[format].archive / figures[format].file;
}

} // namespace

BENCHMARK_CAPTURE(ArchiveOfTinyFiles, STL, PartFormat::STL)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(OneFileOfTheSameSize, STL, PartFormat::STL)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(ArchiveOverFile, STL, PartFormat::STL)->Iterations(1);
BENCHMARK_CAPTURE(ArchiveOfTinyFiles, OBJ, PartFormat::OBJ)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(OneFileOfTheSameSize, OBJ, PartFormat::OBJ)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(ArchiveOverFile, OBJ, PartFormat::OBJ)->Iterations(1);
BENCHMARK_CAPTURE(ArchiveOfTinyFiles, PLY, PartFormat::PLY)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(OneFileOfTheSameSize, PLY, PartFormat::PLY)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(ArchiveOverFile, PLY, PartFormat::PLY)->Iterations(1);
