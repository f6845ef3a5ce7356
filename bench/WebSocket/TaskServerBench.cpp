// The task server against a plain echo server on the same endpoint, both in processes of their
// own driven over loopback: sequential round trips (latency percentiles), pipelined round trips
// (rate) and a 1 GiB buffer round trip (throughput and the server's peak memory).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Kor/WebSocket/Protocol.h"
#include "Support/TestTaskHandlers.h"
#include "ServerProcess.h"
#include "Support/WebSocketTestClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using Kor::Testing::ServerProcess;
using Kor::Testing::WebSocketTestClient;

const std::string& taskServerProgram = Kor::Testing::taskServerProgram;
const std::string& echoServerProgram = Kor::Testing::echoServerProgram;

// The echo benchmarks send this same text, so both servers are handed identical frames; only the
// index varies between calls.
std::string TaskFrame(int index) {
    return R"({"Task":{"Index":)" + std::to_string(index) + R"(,"Input":{"value":42},"Type":"Echo"}})";
}

// Sorts the caller's vector in place and indexes it directly, so it must hold at least one sample.
// With 5000 samples the median is element 2500 and p99 is element 4950 of the sorted list.
void RecordPercentiles(benchmark::State& state, std::vector<double>& microseconds) {
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["p50_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}

// One frame sent, then the replies awaited: one echo, or a task's Started and Completed.
void SequentialRoundTrips(benchmark::State& state, const std::string& program, int replies) {
    // Server start-up and connection happen before the loop, so they stay out of the measured
    // time. The client is declared after the server and is therefore destroyed first.
    ServerProcess server(program);
    WebSocketTestClient client(server.Port());
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = Clock::now();
        client.SendText(TaskFrame(1));
        // Every reply must be read here: one left over would be taken for the first reply of the
        // next iteration and shorten its latency.
        for (int reply = 0; reply < replies; ++reply) {
            client.NextText();
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    RecordPercentiles(state, latencies);
}

void RawEchoLatency(benchmark::State& state) { SequentialRoundTrips(state, echoServerProgram, 1); }
void TaskLatency(benchmark::State& state) { SequentialRoundTrips(state, taskServerProgram, 2); }

constexpr int pipelined = 2000;

void PipelinedRoundTrips(benchmark::State& state, const std::string& program, int replies) {
    ServerProcess server(program);
    WebSocketTestClient client(server.Port());
    for (auto _ : state) {
        // The whole batch is sent before a reply is asked for, so up to 2000 requests are
        // outstanding. Indexes run from 0 to 1999 and are used again only after the batch's
        // replies have been read.
        for (int i = 0; i < pipelined; ++i) {
            client.SendText(TaskFrame(i));
        }
        // Replies are counted, not matched to their index, so their order does not matter. A task
        // batch waits for 2 * 2000 = 4000 texts, an echo batch for 2000.
        for (int i = 0; i < replies * pipelined; ++i) {
            client.NextText();
        }
    }
    // A task counts as one round trip although it sends two replies: 5 iterations make 10000 round
    // trips, which kIsRate divides by the elapsed time.
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * pipelined, benchmark::Counter::kIsRate);
}

void RawEchoPipelined(benchmark::State& state) { PipelinedRoundTrips(state, echoServerProgram, 1); }
void TaskPipelined(benchmark::State& state) { PipelinedRoundTrips(state, taskServerProgram, 2); }

constexpr std::uint64_t bufferSize = std::uint64_t(1) << 30;

void SendPayload(WebSocketTestClient& client, const std::string& payload) {
    // The protocol helper chooses the offset and length of each frame. substr copies each piece,
    // and that copy is part of the measured time for both servers.
    Kor::WebSocket::Protocol::ForEachPayloadFrame(payload.size(), [&](std::uint64_t offset, std::uint64_t length) {
        client.SendBinary(payload.substr(offset, length));
    });
}

std::uint64_t ReceivePayload(WebSocketTestClient& client, std::uint64_t size) {
    std::uint64_t received = 0;
    // Reads at least one frame and counts payload bytes without looking at the frame's kind or
    // content. Text frames that come before the data must therefore be read first, or their bytes
    // would count towards size.
    do {
        received += client.Next(120000).payload.size();
    } while (received < size);
    return received;
}

void RecordTransfer(benchmark::State& state, const ServerProcess& server, long residentBefore) {
    // The bytes are counted once although they travel both ways, so this is the rate of each
    // direction over the time of the whole round trip.
    state.counters["MB_per_s_each_way"] = benchmark::Counter(static_cast<double>(state.iterations()) * bufferSize / 1e6,
                                                             benchmark::Counter::kIsRate);
    // VmHWM is the peak resident size Linux keeps for a process, so it must be read while the
    // server still runs. The arithmetic takes the figures in KiB: a rise of 2097152 gives 2048
    // here and 2.0 buffers in the next counter.
    state.counters["server_peak_MB"] = static_cast<double>(server.Memory("VmHWM") - residentBefore) / 1024.0;
    state.counters["peak_per_buffer"] = static_cast<double>(server.Memory("VmHWM") - residentBefore) * 1024.0 / bufferSize;
}

// One round trip of the buffer per iteration; transfer sends it and receives it back.
template <typename Transfer>
void BufferRoundTrip(benchmark::State& state, const std::string& program, Transfer&& transfer) {
    const auto payload = Kor::Testing::PatternBytes(bufferSize);
    ServerProcess server(program);
    WebSocketTestClient client(server.Port());
    // Taken once the client is connected but before any payload is sent, so that the server's idle
    // footprint is subtracted from its peak.
    const long before = server.Memory("VmRSS");
    for (auto _ : state) {
        transfer(client, payload);
    }
    RecordTransfer(state, server, before);
}

void RawEchoBuffer(benchmark::State& state) {
    BufferRoundTrip(state, echoServerProgram, [](WebSocketTestClient& client, const std::string& payload) {
        SendPayload(client, payload);
        ReceivePayload(client, bufferSize);
    });
}

void TaskBuffer(benchmark::State& state) {
    // Both sums grow over the iterations and are captured by reference, which lets the rates be
    // computed after the shared loop has ended.
    double upload = 0;
    double download = 0;
    BufferRoundTrip(state, taskServerProgram, [&](WebSocketTestClient& client, const std::string& payload) {
        client.SendText(R"({"Task":{"Index":1,"Type":"EchoBuffer"}})");
        // Ties the coming binary frames to the task with index 1, which the frame before it
        // started. Both control frames go out before the clock starts.
        client.SendText(R"({"Buffer":{"Index":0,"Size":)" + std::to_string(bufferSize) + R"(,"Task":{"Index":1}}})");
        const auto start = Clock::now();
        SendPayload(client, payload);
        client.NextText(120000);  // Started
        client.NextText(120000);  // the header: the handler has the whole upload
        const auto uploaded = Clock::now();
        ReceivePayload(client, bufferSize);
        // Read inside the download time, and needed so that no text frame is left for the next
        // iteration.
        client.NextText(120000);  // Completed
        const auto seconds = [](Clock::duration duration) { return std::chrono::duration<double>(duration).count(); };
        upload += seconds(uploaded - start);
        download += seconds(Clock::now() - uploaded);
    });
    // One iteration moves 1073.74 MB, so an upload of 2 seconds would give about 537 MB per
    // second.
    state.counters["upload_MB_per_s"] = static_cast<double>(state.iterations()) * bufferSize / 1e6 / upload;
    state.counters["download_MB_per_s"] = static_cast<double>(state.iterations()) * bufferSize / 1e6 / download;
}

} // namespace

// The iteration count is fixed, which also fixes the number of latency samples. Real time is used
// because the server works in another process, whose effort the benchmark's own CPU time would
// miss.
BENCHMARK(RawEchoLatency)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(TaskLatency)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(RawEchoPipelined)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TaskPipelined)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawEchoBuffer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TaskBuffer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
