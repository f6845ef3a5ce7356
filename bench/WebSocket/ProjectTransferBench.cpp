// The engine's data tasks over loopback against the plain echo server with the same frame size:
// "DownloadProject" of a project of about 1 GiB (its archive step also against "zip -1 -r" of
// the same folder) and "TestScanData" of a 5M-vertex scan. The engine runs as its own process on
// a scratch workspace; the last entry reports the ratios. KOR_BENCH_PROJECT_MB sets the project
// size in MB (default 1024).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/Support/RandomBytes.h"
#include "Kor/Core/System.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/WebSocket/Protocol.h"
#include "ServerProcess.h"
#include "Support/WebSocketTestClient.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Kor::Testing::ServerProcess;
using Kor::Testing::WebSocketTestClient;
using nlohmann::json;

// Applies to one Next call at a time, so a long task may take longer in total as long as its
// frames keep coming.
constexpr int longWait = 600000;

// Converts to fractional seconds: 250 ms gives 0.25, where a cast to whole seconds would give 0.
double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// A workspace with project 1 of mesh-like and image-like files, and test scan 1: a grid mesh of
// 2500 x 2000 vertices with normals and colours.
class Workload {
public:
    Workload() {
        std::string pattern = (fs::temp_directory_path() / "kor-transfer-bench-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer, and
        // pattern holds the real folder name afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("Cannot create a temporary folder.");
        }
        m_root = pattern;
        Kor::Sorn::Workspace workspace(Root());
        const char* megabytes = std::getenv("KOR_BENCH_PROJECT_MB");
        // Decimal megabytes: the default of 1024 gives a target of 1,024,000,000 bytes.
        const std::uint64_t target = (megabytes ? std::stoull(megabytes) : 1024) * 1000000;
        Kor::Sorn::Project project(1, "Bench");
        // The fixed seed starts the generator from the same state in each run.
        std::mt19937 engine(11);
        // Write advances m_projectBytes, which ends this loop. Only whole scans are added, so the
        // project passes the target by less than one scan.
        for (std::int32_t scan = 1; m_projectBytes < target; ++scan) {
            project.NewScan(0, scan, "", true, false, {});
            // std::ofstream creates no folders, so this has to come before the writes.
            fs::create_directories(workspace.ScanTextureDirectory(1, scan));
            Write(workspace.ScanFilename(1, scan), Kor::Bench::RandomFloats(engine, 40000000));
            Write(workspace.ScanTextureFilename(1, scan, 0), Kor::Bench::RandomNoise(engine, 24000000));
        }
        // Saved after the loop, when the project holds the entries of all its scans.
        workspace.SaveProject(project);
        const auto testScan = workspace.TestScanFilename(1);
        fs::create_directories(fs::path(testScan).parent_path());
        // 2500 x 2000 gives 5,000,000 vertices and 2 x 2499 x 1999 = 9,991,002 triangles. This
        // file does not go through Write and so does not count towards the project size.
        Kor::Geometry::Asset::WritePLY(testScan, Grid(2500, 2000));
    }
    ~Workload() {
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing; a filesystem
        // exception leaving a destructor would terminate the program.
        fs::remove_all(m_root, ignored);
    }

    std::string Root() const { return (m_root / "Workspace").string(); }
    std::string ProjectDirectory() const { return Kor::Sorn::Workspace(Root()).ProjectDirectory(1); }
    // Names a path beside the workspace folder, so that a file put there does not become part of
    // the project being archived.
    fs::path Scratch(const std::string& name) const { return m_root / name; }

private:
    void Write(const std::string& path, const std::string& bytes) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file.
        std::ofstream(path, std::ios::binary) << bytes;
        m_projectBytes += bytes.size();
    }
    // Vertices are pushed row by row, so vertex (x, y) has index y * width + x. The triangle loops
    // below rely on that order.
    static Kor::Geometry::AnyMesh Grid(std::uint32_t width, std::uint32_t height) {
        Kor::Geometry::AnyMesh mesh;
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                // The height cycles through 0 to 6: x = 3, y = 4 gives 12 % 7 = 5.
                mesh.positions.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>((x * y) % 7)});
                mesh.normals.push_back({0, 0, 1});
                mesh.colors.push_back({x % 2 * 1.0f, y % 2 * 1.0f, 0.5f});
            }
        }
        // Adding 1 on the left keeps the unsigned comparison right for a height of 0, where height
        // - 1 would wrap around. The last row and column start no cell.
        for (std::uint32_t y = 0; y + 1 < height; ++y) {
            for (std::uint32_t x = 0; x + 1 < width; ++x) {
                const std::uint32_t corner = y * width + x;
                // With width 2500, cell (1, 1) has corner 2501 and gives (2501, 2502, 5001) and
                // (2502, 5002, 5001). Both wind the same way, facing +z like the normals.
                mesh.triangles.push_back({corner, corner + 1, corner + width});
                mesh.triangles.push_back({corner + 1, corner + width + 1, corner + width});
            }
        }
        return mesh;
    }

    fs::path m_root;
    std::uint64_t m_projectBytes = 0;
};

// Built on the first call and shared by the benchmarks; the folder is removed when the static is
// destroyed at program exit.
Workload& TheWorkload() {
    static Workload workload;
    return workload;
}

// Figures of the runs, for the ratios at the end.
struct Figures {
    double downloadMBps = 0;
    double archiveSeconds = 0;
    double zipToolSeconds = 0;
    double downloadEchoMBps = 0;
    double scanDataMBps = 0;
    double scanDataEchoMBps = 0;
    // Set by DownloadProject and then used as the payload size of its echo run, so that both move
    // the same number of bytes.
    std::uint64_t archiveBytes = 0;
    std::uint64_t scanDataBytes = 0;
} figures;

ServerProcess StartEngine() {
    // Returned directly as a temporary, so no copy is made. The destructor ends the process, so
    // each process must belong to exactly one object.
    return ServerProcess(KOR_SORNENGINE_PROGRAM, {"--port", "0", "--workspace", TheWorkload().Root()});
}

// Reads frames until the task's final report, passing every text frame to onText and counting
// the bytes of the binary ones.
template <typename OnText>
json RunTask(WebSocketTestClient& client, const json& task, OnText&& onText, std::uint64_t& binaryBytes) {
    client.SendText(json{{"Task", task}}.dump());
    for (;;) {
        auto frame = client.Next(longWait);
        if (!frame.text) {
            // Binary payloads are counted and dropped, so the client does not gather the whole
            // transfer in memory.
            binaryBytes += frame.payload.size();
            continue;
        }
        auto message = json::parse(frame.payload);
        // Called before the state is checked, so the callback sees the final report too.
        onText(message);
        const auto found = message.find("Task");
        // Any state other than "Started" ends the wait. Text frames without a "Task" entry only
        // reach the callback.
        if (found != message.end() && found->at("State") != "Started") {
            if (found->at("State") != "Completed") {
                throw std::runtime_error("The task failed: " + found->dump());
            }
            return *found;
        }
    }
}

// Splits one download into archive time and transfer time at the moment the transfer step is first
// reported. Starting the engine and connecting lie outside both.
void DownloadProject(benchmark::State& state) {
    TheWorkload();
    ServerProcess engine = StartEngine();
    WebSocketTestClient client(engine.Port());
    // Read before the first task is sent, as the baseline for the peak below.
    const long idle = engine.Memory("VmRSS");
    for (auto _ : state) {
        std::optional<Clock::time_point> archived;
        std::uint64_t bytes = 0;
        const auto start = Clock::now();
        RunTask(client, {{"Index", 1}, {"Type", "DownloadProject"}, {"Input", 1}},
                [&](const json& message) {
                    // The archive is complete once the transfer step is announced; the final
                    // report repeats that step.
                    const auto task = message.find("Task");
                    // The order of the tests matters: at() throws on a missing key, and reports
                    // without "Progress" do occur in the protocol's eyes, so contains() goes
                    // first.
                    if (!archived && task != message.end() && task->contains("Progress") &&
                        task->at("Progress").at("DownloadProject").at("step") == "Downloading archive.") {
                        archived = Clock::now();
                    }
                },
                bytes);
        const auto end = Clock::now();
        figures.archiveBytes = bytes;
        // Reading the empty optional below would be undefined behaviour.
        if (!archived) {
            throw std::runtime_error("The download announced no transfer step.");
        }
        figures.archiveSeconds = Seconds(*archived - start);
        // If the step is reported after 8 s and 1,000 MB have arrived after 10 s, the archive took
        // 8 s and the transfer ran at 500 MB/s.
        figures.downloadMBps = static_cast<double>(bytes) / 1e6 / Seconds(end - *archived);
        state.counters["archive_s"] = figures.archiveSeconds;
        state.counters["transfer_MB_per_s"] = figures.downloadMBps;
    }
    // VmHWM is the highest resident size the process has reached, so it can be read after the work
    // is done. The factor 1024 turns kilobytes into bytes.
    const double peak = static_cast<double>(engine.Memory("VmHWM") - idle) * 1024.0;
    state.counters["archive_MB"] = static_cast<double>(figures.archiveBytes) / 1e6;
    state.counters["engine_peak_above_idle_MB"] = peak / 1e6;
    state.counters["peak_per_archive"] = peak / static_cast<double>(figures.archiveBytes);
}

void ZipTool(benchmark::State& state) {
    const auto archive = TheWorkload().Scratch("tool.zip").string();
    const auto folder = TheWorkload().ProjectDirectory();
    for (auto _ : state) {
        // zip updates an archive that already exists, which would be different work from creating
        // one.
        fs::remove(archive);
        const auto start = Clock::now();
        // The second "sh" fills $0, so folder and archive arrive as $1 and $2 and need no quoting
        // of their own. The cd makes the entry names relative to the project folder.
        const auto result = Kor::RunCommand({"sh", "-c", "cd \"$1\" && zip -q -1 -r \"$2\" .", "sh", folder, archive});
        figures.zipToolSeconds = Seconds(Clock::now() - start);
        if (result.exitStatus != 0) {
            throw std::runtime_error("zip failed.");
        }
    }
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / 1e6;
}

// The payload to the echo server and back in frames of the task protocol's size; the rate
// counts the payload once per round trip.
double EchoRate(std::uint64_t size) {
    ServerProcess echo(Kor::Testing::echoServerProgram);
    WebSocketTestClient client(echo.Port());
    const std::string payload(size, 'x');
    const auto start = Clock::now();
    // All frames are sent before the first reply is read. Copying each slice out of the payload is
    // part of the measured time.
    Kor::WebSocket::Protocol::ForEachPayloadFrame(size, [&](std::uint64_t offset, std::uint64_t length) {
        client.SendBinary(payload.substr(offset, length));
    });
    std::uint64_t received = 0;
    // Counts bytes rather than frames, so the result does not depend on how the replies are
    // divided. A size of 0 reads nothing.
    while (received < size) {
        received += client.Next(longWait).payload.size();
    }
    return static_cast<double>(size) / 1e6 / Seconds(Clock::now() - start);
}

void RawEchoArchiveSize(benchmark::State& state) {
    for (auto _ : state) {
        figures.downloadEchoMBps = EchoRate(figures.archiveBytes);
    }
    state.counters["MB_per_s"] = figures.downloadEchoMBps;
}

// Unlike the download, this rate covers the whole task, including the time before the first buffer
// arrives.
void ScanData(benchmark::State& state) {
    TheWorkload();
    ServerProcess engine = StartEngine();
    WebSocketTestClient client(engine.Port());
    const json request{{"index", 1}, {"buffers", {"All"}}};
    for (auto _ : state) {
        std::uint64_t bytes = 0;
        const auto start = Clock::now();
        RunTask(client, {{"Index", 1}, {"Type", "TestScanData"}, {"Input", request}}, [](const json&) {}, bytes);
        figures.scanDataBytes = bytes;
        figures.scanDataMBps = static_cast<double>(bytes) / 1e6 / Seconds(Clock::now() - start);
    }
    state.counters["buffers_MB"] = static_cast<double>(figures.scanDataBytes) / 1e6;
    state.counters["MB_per_s"] = figures.scanDataMBps;
}

void RawEchoScanDataSize(benchmark::State& state) {
    // Needs the byte count left by ScanData, so it has to run after it.
    for (auto _ : state) {
        figures.scanDataEchoMBps = EchoRate(figures.scanDataBytes);
    }
    state.counters["MB_per_s"] = figures.scanDataEchoMBps;
}

void Ratios(benchmark::State& state) {
    // The loop has no work, but the library expects each benchmark to run its loop to the end.
    for (auto _ : state) {
    }
    state.counters["download_vs_echo"] = figures.downloadMBps / figures.downloadEchoMBps;
    // A ratio of times, so lower is better for the engine: 8 s against 10 s gives 0.8. The other
    // two compare rates, where higher is better.
    state.counters["archive_vs_zip_tool"] = figures.archiveSeconds / figures.zipToolSeconds;
    state.counters["scan_data_vs_echo"] = figures.scanDataMBps / figures.scanDataEchoMBps;
}

} // namespace

// Benchmarks run in the order registered here, and later ones read figures left by earlier ones,
// so the order must stay. Real time is used because much of the work happens in other processes,
// which this thread's CPU time would miss.
BENCHMARK(DownloadProject)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(ZipTool)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(RawEchoArchiveSize)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(ScanData)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(RawEchoScanDataSize)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(Ratios)->Iterations(1);
