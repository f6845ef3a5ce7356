// GeometryBench's entry. The import benchmark starts this program afresh for each side, so that
// no side inherits the memory or the threads of the benchmark run (see ImportBench.cpp).
#include <string>

#include <benchmark/benchmark.h>

#include "ImportWork.h"

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == Kor::Bench::importWorkOption) {
        return Kor::Bench::RunImportWork(argc - 2, argv + 2);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
