// GeometryBench's entry. The import benchmark starts this program afresh for each side, so that
// no side inherits the memory or the threads of the benchmark run (see ImportBench.cpp).
#include <string>

#include "ImportWork.h"
#include "bench/Support/RunBenchmarks.h"

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == Kor::Bench::importWorkOption) {
        return Kor::Bench::RunImportWork(argc - 2, argv + 2);
    }
    return Kor::Bench::RunBenchmarks(argc, argv);
}
