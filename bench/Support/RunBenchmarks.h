#pragma once

namespace Kor::Bench {

// What a benchmark program's main does: Google Benchmark's steps under an Interruption, the
// shared workloads ended before it returns (see SharedWorkload.h). Returns the program's exit
// status: 1 when the arguments are not understood, when the filter matched no benchmark, or when
// a benchmark failed (each failed one is named on standard error).
int RunBenchmarks(int argc, char** argv);

} // namespace Kor::Bench
