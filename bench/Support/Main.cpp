// The main of the benchmark programs that have none of their own.

#include "bench/Support/RunBenchmarks.h"

int main(int argc, char** argv) {
    return Kor::Bench::RunBenchmarks(argc, argv);
}
