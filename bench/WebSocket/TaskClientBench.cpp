// The task client driving the test task server program over loopback, against Python's
// websockets driving the same server the same way: sequential Echo tasks (latency
// percentiles), pipelined Echo tasks (rate) and a 1 GiB buffer round trip (throughput each way).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "Kor/Core/System.h"
#include "Kor/WebSocket/TaskClient.h"
#include "ServerProcess.h"
#include "Support/TestTaskHandlers.h"

namespace {

using Clock = std::chrono::steady_clock;
using Kor::Testing::ServerProcess;
using Kor::WebSocket::Buffer;
using Kor::WebSocket::Task;
using Kor::WebSocket::TaskClient;

constexpr int pipelined = 2000;
constexpr std::uint64_t bufferSize = std::uint64_t(1) << 30;
constexpr int wait = 120000;

// The pipelined run builds a task once to send it and again to wait for it, so the result must
// depend on the index alone.
Task EchoTask(std::int64_t index) {
    Task task(index, "Echo");
    task.SetInput(nlohmann::json{{"value", 42}});
    return task;
}

void TaskClientLatency(benchmark::State& state) {
    ServerProcess server(Kor::Testing::taskServerProgram);
    TaskClient client;
    client.Connect("127.0.0.1", server.Port());
    std::vector<double> latencies;
    std::int64_t index = 0;
    for (auto _ : state) {
        // Started before the task is built, so a sample covers building it, sending it and waiting
        // for its completion.
        const auto start = Clock::now();
        const auto task = EchoTask(index++);
        client.SendTask(task);
        client.GetCompletedTask(task, wait);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    // With the 5000 iterations registered below, the sorted samples are read at positions 2500 and
    // 4950, counted from 0.
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

void TaskClientPipelined(benchmark::State& state) {
    ServerProcess server(Kor::Testing::taskServerProgram);
    TaskClient client;
    client.Connect("127.0.0.1", server.Port());
    std::int64_t next = 0;
    for (auto _ : state) {
        // Indices carry on across iterations: the first batch uses 0 to 1999, the second 2000 to
        // 3999, so none repeats on this connection.
        const auto first = next;
        for (int i = 0; i < pipelined; ++i) {
            client.SendTask(EchoTask(next++));
        }
        // Waiting starts only after the whole batch has been sent, which is what separates this
        // from the latency run.
        for (auto index = first; index < next; ++index) {
            client.GetCompletedTask(EchoTask(index), wait);
        }
    }
    // kIsRate divides the count by the elapsed time: 5 iterations of 2000 tasks in 2 s give 5000
    // tasks per second.
    state.counters["tasks_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * pipelined, benchmark::Counter::kIsRate);
}

void TaskClientBuffer(benchmark::State& state) {
    // Made once, outside the loop, so filling 1 GiB does not count as transfer time.
    const auto payload = Kor::Testing::PatternBytes(bufferSize);
    ServerProcess server(Kor::Testing::taskServerProgram);
    TaskClient client;
    client.Connect("127.0.0.1", server.Port());
    double upload = 0;
    double download = 0;
    for (auto _ : state) {
        const auto task = client.SendTask("EchoBuffer");
        const auto start = Clock::now();
        client.SendBuffer(Buffer::Message(task, 0, bufferSize), payload.data(), payload.size());
        // SendBuffer returns once its last frame is queued, at most 64 MB behind the socket; the
        // rest is the server's echo and the download.
        const auto sent = Clock::now();
        const auto buffer = client.GetBuffer(task, 0, wait);
        // The download time also includes the wait for the task's completion, as the clock is read
        // again only after this call.
        client.GetCompletedTask(task, wait);
        const auto seconds = [](Clock::duration duration) { return std::chrono::duration<double>(duration).count(); };
        upload += seconds(sent - start);
        download += seconds(Clock::now() - sent);
        benchmark::DoNotOptimize(buffer.data.data());
    }
    // The payload counts once for both directions together: 1 GiB with 1 s up and 1 s down gives
    // about 537 MB/s.
    state.counters["round_trip_MB_per_s"] = static_cast<double>(state.iterations()) * bufferSize / 1e6 / (upload + download);
    state.counters["send_MB_per_s"] = static_cast<double>(state.iterations()) * bufferSize / 1e6 / upload;
    // The server's highest resident size, converted from kilobytes to units of 1024 kilobytes.
    state.counters["server_peak_MB"] = static_cast<double>(server.Memory("VmHWM")) / 1024.0;
}

// The same three measurements by Python's websockets, reported as counters of one run.
void PythonDriver(benchmark::State& state) {
    ServerProcess server(Kor::Testing::taskServerProgram);
    for (auto _ : state) {
        const auto result = Kor::RunCommand({"/usr/bin/python3", KOR_BENCH_SOURCE_DIR "/python_task_driver.py",
                                             std::to_string(server.Port())});
        if (result.exitStatus != 0) {
            // Marks the run as failed and puts the driver's output in the message; the function
            // then has to leave the loop itself.
            state.SkipWithError(("The Python driver failed: " + result.output).c_str());
            return;
        }
        std::istringstream figures(result.output);
        std::string figure;
        // The output is read as name=value pairs separated by white space, so a value cannot
        // contain a space.
        while (figures >> figure) {
            const auto equals = figure.find('=');
            // A pair such as rate=12.5 becomes the counter "rate" with the value 12.5. std::stod
            // throws if the text after the sign does not start with a number.
            state.counters[figure.substr(0, equals)] = std::stod(figure.substr(equals + 1));
        }
    }
}

} // namespace

// The fixed count guarantees samples for the percentiles. Real time includes the waiting for the
// server process, which CPU time would leave out.
BENCHMARK(TaskClientLatency)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(TaskClientPipelined)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TaskClientBuffer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PythonDriver)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
