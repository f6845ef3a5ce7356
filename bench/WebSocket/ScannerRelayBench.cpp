// The engine's relay to a linked scanner against the scanner itself, side by side: a task client
// sends 10,000 small tasks ("SystemInfo", one at a time: tasks/s and latency p50/p99) and
// downloads a 1 GiB file ("DownloadFile", MB/s), once through sornengine linked to the test
// scanner and once directly to the scanner. The last entry reports the ratios and the engine's
// peak memory above idle. Everything runs in a private network namespace (the scanner's port
// 8081 is fixed), so the program must run as root. KOR_BENCH_RELAY_MB sets the file size in MB
// (default 1024).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "ServerProcess.h"
#include "Support/ScannerLinkWait.h"
#include "Support/PrivateNetwork.h"
#include "TaskRun.h"
#include "bench/Support/RandomBytes.h"
#include "Support/WebSocketTestClient.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Kor::Testing::RunTask;
using Kor::Testing::ServerProcess;
using Kor::Testing::WebSocketTestClient;
using nlohmann::json;

constexpr int smallTasks = 10000;

// The whole program moves into the private network before any thread starts.
const std::string privateNetwork = Kor::Testing::EnterPrivateNetwork();

class Setup {
public:
    Setup() {
        if (!privateNetwork.empty()) {
            throw std::runtime_error(privateNetwork);
        }
        m_root = Kor::Testing::NewTemporaryFolder("kor-relay-bench");
        const char* megabytes = std::getenv("KOR_BENCH_RELAY_MB");
        fileBytes = (megabytes ? std::stoull(megabytes) : 1024) << 20;
        std::mt19937 random(5);
        Kor::Sorn::WriteBinary((m_root / "Scanner/Large.bin").string(), Kor::Bench::RandomNoise(random, fileBytes));
        scanner = std::make_unique<ServerProcess>(KOR_TEST_PROGRAM_DIR "/KorTestScannerProgram",
                                                  std::vector<std::string>{(m_root / "Scanner").string(), "--no-streaming"});
        engine = std::make_unique<ServerProcess>(
            KOR_SORNENGINE_PROGRAM, std::vector<std::string>{"--port", "0", "--workspace", (m_root / "Engine").string(),
                                                             "--scanner", "127.0.0.1"});
        // Until the engine has linked to the scanner it runs the tasks itself, and a relayed run
        // started early would measure the engine alone.
        Kor::Testing::WaitForScannerLink(engine->Port());
        idleKilobytes = engine->Memory("VmRSS");
    }
    ~Setup() {
        engine.reset();
        scanner.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    std::unique_ptr<ServerProcess> scanner;
    std::unique_ptr<ServerProcess> engine;
    std::uint64_t fileBytes = 0;
    long idleKilobytes = 0;

private:
    fs::path m_root;
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

struct Figures {
    double tasksPerSecond[2] = {};
    double megabytesPerSecond[2] = {};
} figures;

int PortOf(bool relayed) { return relayed ? TheSetup().engine->Port() : TheSetup().scanner->Port(); }

void RelaySmallTasks(benchmark::State& state) {
    const bool relayed = state.range(0) != 0;
    WebSocketTestClient client(PortOf(relayed));
    std::vector<double> latencies;
    latencies.reserve(smallTasks);
    double seconds = 0;
    for (auto _ : state) {
        latencies.clear();
        const auto start = Clock::now();
        for (int index = 0; index < smallTasks; ++index) {
            const auto sent = Clock::now();
            RunTask(client, index, "SystemInfo", nullptr);
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::sort(latencies.begin(), latencies.end());
    figures.tasksPerSecond[relayed] = smallTasks / seconds;
    state.counters["tasks/s"] = figures.tasksPerSecond[relayed];
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

void RelayLargeDownload(benchmark::State& state) {
    const bool relayed = state.range(0) != 0;
    WebSocketTestClient client(PortOf(relayed));
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::uint64_t bytes = 0;
        try {
            bytes = RunTask(client, 1, "DownloadFile", "Large.bin");
        } catch (const std::exception& error) {
            // The engine drops a reader that falls behind the scanner by more than it holds for an
            // interface (the relay never slows the scanner for one); on loopback the test scanner
            // can send faster than the engine passes its frames on.
            state.SkipWithError((std::string("The download did not complete: ") + error.what()).c_str());
            return;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (bytes != TheSetup().fileBytes) {
            state.SkipWithError("The download is incomplete.");
        }
    }
    figures.megabytesPerSecond[relayed] = TheSetup().fileBytes / 1e6 / seconds;
    state.counters["MB/s"] = figures.megabytesPerSecond[relayed];
}

void RelayRatios(benchmark::State& state) {
    for (auto _ : state) {
    }
    state.counters["task_rate_relayed_over_direct"] = figures.tasksPerSecond[1] / figures.tasksPerSecond[0];
    state.counters["byte_rate_relayed_over_direct"] = figures.megabytesPerSecond[1] / figures.megabytesPerSecond[0];
    const double peakAboveIdle = (TheSetup().engine->Memory("VmHWM") - TheSetup().idleKilobytes) / 1024.0;
    state.counters["engine_peak_MB_above_idle"] = peakAboveIdle;
    // The largest frame either side sends: 32,000,000 bytes.
    state.counters["engine_peak_over_largest_frame"] = peakAboveIdle * 1048576.0 / 32000000.0;
}

BENCHMARK(RelaySmallTasks)->ArgName("relayed")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RelayLargeDownload)->ArgName("relayed")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RelayRatios)->Iterations(1);

} // namespace
