// What one progress report costs when the task carries a large input.

#include <benchmark/benchmark.h>

#include "Kor/WebSocket/Protocol.h"
#include "Kor/WebSocket/Task.h"

namespace {

// A task whose input is a list of vertices, about bytes long once serialised.
Kor::WebSocket::Task TaskWithInput(std::size_t bytes) {
    Kor::WebSocket::Task task(1, "RemoveVertices");
    nlohmann::json vertices = nlohmann::json::array();
    for (std::size_t i = 0; i < bytes / 32 + 1; ++i) {  // about 32 bytes per vertex
        vertices.push_back({0.125 * i, -3.5 * i, 1000.0 + i});
    }
    task["Input"] = {{"vertices", std::move(vertices)}};
    task["State"] = "Started";
    return task;
}

// Serialising the whole task again for every frame.
void ProgressFrame(benchmark::State& state) {
    auto task = TaskWithInput(static_cast<std::size_t>(state.range(0)));
    int step = 0;
    for (auto _ : state) {
        task["Progress"]["RemoveVertices"] = Kor::WebSocket::Progress{++step, 100, "Removing"};
        benchmark::DoNotOptimize(Kor::WebSocket::Protocol::TaskFrame(task));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// What the task server does instead: compare the input with the copy taken when the task
// started, then splice in the input serialised once.
void ProgressFrameWithSerialisedInput(benchmark::State& state) {
    auto task = TaskWithInput(static_cast<std::size_t>(state.range(0)));
    const auto started = task;
    const auto inputText = task.at("Input").dump();
    int step = 0;
    for (auto _ : state) {
        task["Progress"]["RemoveVertices"] = Kor::WebSocket::Progress{++step, 100, "Removing"};
        benchmark::DoNotOptimize(task.at("Input") == started.at("Input"));
        benchmark::DoNotOptimize(Kor::WebSocket::Protocol::TaskFrame(task, inputText));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(ProgressFrame)->Arg(1000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProgressFrameWithSerialisedInput)->Arg(1000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMicrosecond);
