#include "bench/Support/RunBenchmarks.h"

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/Support/Interruption.h"
#include "bench/Support/SharedWorkload.h"

namespace Kor::Bench {
namespace {

// The display that the flags ask for, noting the names of the runs that failed: Google
// Benchmark reports a benchmark that skipped with an error and still returns as if all went well.
class FailureNotingReporter : public benchmark::BenchmarkReporter {
public:
    FailureNotingReporter() : m_display(benchmark::CreateDefaultDisplayReporter()) {}

    bool ReportContext(const Context& context) override { return m_display->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) {
                m_failed.push_back(run.benchmark_name() + ": " + run.error_message);
            }
        }
        m_display->ReportRuns(runs);
    }
    void Finalize() override { m_display->Finalize(); }

    const std::vector<std::string>& Failed() const { return m_failed; }

private:
    BenchmarkReporter* m_display; // Google Benchmark's own, never freed
    std::vector<std::string> m_failed;
};

} // namespace

int RunBenchmarks(int argc, char** argv) {
    const Interruption interruption;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    FailureNotingReporter reporter;
    const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    EndSharedWorkloads();
    benchmark::Shutdown();
    for (const auto& failure : reporter.Failed()) {
        std::fprintf(stderr, "The benchmark %s failed.\n", failure.c_str());
    }
    if (ran == 0) {
        std::fprintf(stderr, "No benchmark matched the filter \"%s\".\n", benchmark::GetBenchmarkFilter().c_str());
        return 1;
    }
    return reporter.Failed().empty() ? 0 : 1;
}

} // namespace Kor::Bench
