// Streamed scans into the engine against a plain WebSocket transfer of the same bytes, side by
// side. The test scanner streams 50 captures of two 2448 x 2048 grey images (the fringes of its
// synthetic scene, which the scan decodes into the scene's surface) and a pair of 2592 x 1944
// colour textures (532 MB): into a counting consumer on the engine's capture queue,
// then into a real scan of an open project, and as bare binary frames to a plain client. Both
// sides run in this process and the scanner program, in a private network namespace (run as
// root). Reported: captures/s, MB/s, the CPU time of the link's I/O thread, the peak RSS of this
// process during the stream, the largest number of captures waiting in a queue, and the ratios of
// the streamed byte rates (into the counting consumer, into the real scan until every capture is
// stored) to the plain one.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Engine.h"
#include "Kor/Core/Termination.h"
#include "ServerProcess.h"
#include "SornEngine/LinkedEngine.h"
#include "Support/Eventually.h"
#include "Support/PrivateNetwork.h"
#include "Support/SyntheticScanner/RenderedCaptures.h"
#include "Support/SyntheticScanner/RigCalibration.h"
#include "Support/WebSocketTestClient.h"
#include "TaskRun.h"
#include "bench/Support/SharedWorkload.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Kor::Testing::RunTask;
using Kor::Testing::ServerProcess;
using Kor::Testing::WebSocketTestClient;
using nlohmann::json;

constexpr int captures = 50;
const json largeStream = {{"captures", captures}, {"rows", 2048}, {"cols", 2448},
                          {"textureRows", 1944}, {"textureCols", 2592}};
constexpr double streamBytes = 2.0 * captures * 2048 * 2448 + 2.0 * 1944 * 2592 * 3;

const std::string privateNetwork = Kor::Testing::EnterPrivateNetwork();

// The engine of the desktop program in this process, with a consumer that only counts what the
// link queues.
class BenchEngine : public Kor::Sorn::Engine {
public:
    explicit BenchEngine(const std::string& workspace) : Engine(workspace) {
        pollInterval = std::chrono::milliseconds(20);
        m_thread = std::thread([this] { Run(0); });
        if (!Kor::Testing::Eventually([this] { return LocalPort() != 0; })) {
            throw std::runtime_error("The engine does not listen.");
        }
    }
    ~BenchEngine() override {
        Kor::Termination::signal = 8;
        m_thread.join();
        Kor::Termination::signal = 0;
    }

    // Streams a scan and takes its captures off the engine's queue as they come; returns how many.
    int CountStream(std::int64_t index, std::size_t& largestDepth) {
        Kor::WebSocket::Task task(json{{"Index", index}, {"Type", "NewScan"}});
        BeginStreamedScan(Connection(), task);
        int count = 0;
        largestDepth = 0;
        for (;;) {
            largestDepth = std::max(largestDepth, _captureQueue.Size());
            auto capture = _captureQueue.Pop();
            if (!capture) {
                break;
            }
            ++count;
        }
        EndStreamedScan(Connection(), task);
        if (_captureFailed) {
            throw std::runtime_error("The stream failed: " + _captureError);
        }
        return count;
    }
    std::size_t LargestStreamQueueDepth() const { return _largestStreamQueueDepth; }
    int Port() const { return LocalPort(); }

private:
    std::thread m_thread;
};

// CPU seconds of each thread of this process.
std::map<long, double> ThreadCpuSeconds() {
    std::map<long, double> seconds;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The fields after the command name, which is in parentheses.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        double utime = 0;
        double stime = 0;
        for (int number = 3; fields >> field; ++number) {
            if (number == 14) {
                utime = std::stod(field);
            } else if (number == 15) {
                stime = std::stod(field);
                break;
            }
        }
        seconds[std::stol(entry.path().filename())] = (utime + stime) / ticks;
    }
    return seconds;
}

long PeakKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The peak RSS starts again from the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class Setup {
public:
    Setup() {
        if (!privateNetwork.empty()) {
            throw std::runtime_error(privateNetwork);
        }
        m_root = Kor::Testing::NewTemporaryFolder("kor-streaming-bench");
        const auto scannerWorkspace = (m_root / "Scanner").string();
        Kor::Testing::WriteScannerFiles(scannerWorkspace);
        Kor::Testing::WriteCameraCalibration(Kor::Testing::ScanRig(), 500,
                                             Kor::Sorn::Workspace(scannerWorkspace).CameraCalibrationFilename());
        scanner = std::make_unique<ServerProcess>(KOR_TEST_PROGRAM_DIR "/KorTestScannerProgram",
                                                  std::vector<std::string>{scannerWorkspace, "--port", "0"});
        engine = std::make_unique<BenchEngine>((m_root / "Engine").string());
        engine->ConnectScanner("127.0.0.1", scanner->Port());
        WebSocketTestClient control(scanner->Port());
        RunTask(control, 1, "ScriptScan", {{"steps", {{{"large", largeStream}}}}});
    }
    ~Setup() {
        engine.reset();
        scanner.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    std::unique_ptr<ServerProcess> scanner;
    std::unique_ptr<BenchEngine> engine;

private:
    fs::path m_root;
};

Setup& TheSetup() {
    return Kor::Bench::SharedWorkload<Setup>();
}

struct Figures {
    double streamedMegabytesPerSecond = 0;
    double plainMegabytesPerSecond = 0;
    double realScanMegabytesPerSecond = 0;
    long linkThread = 0;
} figures;

void Report(benchmark::State& state, double seconds, int count, std::size_t depth, double linkCpu) {
    state.counters["captures/s"] = count / seconds;
    state.counters["MB/s"] = streamBytes / 1e6 / seconds;
    state.counters["link_thread_cpu_s"] = linkCpu;
    state.counters["link_thread_cpu_%"] = 100 * linkCpu / seconds;
    state.counters["peak_rss_MB"] = PeakKilobytes() / 1024.0;
    state.counters["largest_queue_depth"] = static_cast<double>(depth);
}

void StreamIntoCountingConsumer(benchmark::State& state) {
    auto& setup = TheSetup();
    const long benchThread = syscall(SYS_gettid);
    for (auto _ : state) {
        ResetPeak();
        const auto before = ThreadCpuSeconds();
        const auto start = Clock::now();
        std::size_t depth = 0;
        const int count = setup.engine->CountStream(5, depth);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The link's I/O thread does the receiving, pairing and copying: the busiest thread but
        // this one, which only counts.
        double linkCpu = 0;
        for (const auto& [thread, cpu] : ThreadCpuSeconds()) {
            const auto was = before.find(thread);
            const double used = cpu - (was == before.end() ? 0 : was->second);
            if (thread != benchThread && used > linkCpu) {
                linkCpu = used;
                figures.linkThread = thread;
            }
        }
        if (count != captures + 1) {
            state.SkipWithError("Captures were lost.");
        }
        figures.streamedMegabytesPerSecond = streamBytes / 1e6 / seconds;
        Report(state, seconds, count, depth, linkCpu);
    }
}

void PlainTransfer(benchmark::State& state) {
    auto& setup = TheSetup();
    WebSocketTestClient client(setup.scanner->Port());
    for (auto _ : state) {
        ResetPeak();
        const auto start = Clock::now();
        const auto bytes = RunTask(client, 7, "RawStream", nullptr);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (static_cast<double>(bytes) != streamBytes) {
            state.SkipWithError("The transfer is incomplete.");
        }
        figures.plainMegabytesPerSecond = streamBytes / 1e6 / seconds;
        state.counters["MB/s"] = figures.plainMegabytesPerSecond;
        state.counters["captures/s"] = (captures + 1) / seconds;
        state.counters["peak_rss_MB"] = PeakKilobytes() / 1024.0;
    }
}

void StreamIntoRealScan(benchmark::State& state) {
    auto& setup = TheSetup();
    WebSocketTestClient ui(setup.engine->Port());
    RunTask(ui, 1, "NewProject", "Streamed");
    const json settings = Kor::Testing::LowScanSettings(true);
    for (auto _ : state) {
        ResetPeak();
        const auto cpuBefore = ThreadCpuSeconds();
        std::vector<Clock::time_point> added;
        // The first report after the captures were added: processing starts only once they are
        // all on disk.
        Clock::time_point stored;
        const auto start = Clock::now();
        json final;
        RunTask(ui, 2, "NewScan", settings, [&](const json& report) {
            const auto progress = report.value("Progress", json::object());
            if (progress.contains("ScanProcess")) {
                if (progress.at("ScanProcess").at("step").get<std::string>().rfind("Adding", 0) == 0) {
                    added.push_back(Clock::now());
                } else if (!added.empty() && stored == Clock::time_point()) {
                    stored = Clock::now();
                }
            }
            final = report;
        });
        state.SetLabel("scan " + final.value("State", std::string()) + " " + final.value("Error", std::string()));
        const auto cpuAfter = ThreadCpuSeconds();
        // Until every capture is stored in the scan; the processing of these unreal images that
        // follows is not what is measured.
        const double seconds =
            stored == Clock::time_point() ? 1 : std::chrono::duration<double>(stored - start).count();
        if (static_cast<int>(added.size()) != captures + 1) {
            state.SkipWithError("Captures were lost.");
        }
        // A scan whose processing failed measured a stream that no scan could use.
        if (!final.value("Error", std::string()).empty()) {
            state.SkipWithError(("The scan failed: " + final.value("Error", std::string())).c_str());
        }
        const double linkCpu = cpuAfter.count(figures.linkThread) && cpuBefore.count(figures.linkThread)
                                   ? cpuAfter.at(figures.linkThread) - cpuBefore.at(figures.linkThread)
                                   : 0;
        figures.realScanMegabytesPerSecond = streamBytes / 1e6 / seconds;
        Report(state, seconds, static_cast<int>(added.size()), setup.engine->LargestStreamQueueDepth(), linkCpu);
    }
}

void StreamingRatio(benchmark::State& state) {
    for (auto _ : state) {
    }
    state.counters["streamed_over_plain_byte_rate"] =
        figures.streamedMegabytesPerSecond / figures.plainMegabytesPerSecond;
    state.counters["real_scan_over_plain_byte_rate"] =
        figures.realScanMegabytesPerSecond / figures.plainMegabytesPerSecond;
}

BENCHMARK(StreamIntoCountingConsumer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainTransfer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StreamIntoRealScan)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StreamingRatio)->Iterations(1);

} // namespace
