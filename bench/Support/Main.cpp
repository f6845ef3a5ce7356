// The main of the benchmark programs that have none of their own: Google Benchmark's steps, and the
// shared workloads ended before the program returns (see bench/Support/SharedWorkload.h).

#include <benchmark/benchmark.h>

#include "bench/Support/SharedWorkload.h"

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    Kor::Bench::EndSharedWorkloads();
    benchmark::Shutdown();
    return 0;
}
