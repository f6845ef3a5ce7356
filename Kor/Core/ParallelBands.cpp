#include "Kor/Core/ParallelBands.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "Kor/Core/Thread.h"

namespace Kor {

unsigned BandCount(unsigned hardwareThreads) { return std::max(1u, hardwareThreads); }

void ParallelBands(std::uint64_t count, const std::function<void(std::uint64_t begin, std::uint64_t end)>& band,
                   unsigned bands) {
    bands = std::max(1u, bands);
    const std::uint64_t size = count / bands;
    const unsigned workers = size > 0 ? bands - 1 : 0;
    // One slot per band, the caller's last, written only by the band's own thread.
    std::vector<std::exception_ptr> failures(workers + 1);
    const auto run = [&](unsigned index, std::uint64_t begin, std::uint64_t end) {
        try {
            band(begin, end);
        } catch (...) {
            failures[index] = std::current_exception();
        }
    };
    {
        // Joined when the block ends, also when starting a thread fails.
        std::vector<Thread> threads;
        try {
            threads.reserve(workers);
            for (unsigned i = 0; i < workers; ++i) {
                threads.emplace_back(run, i, i * size, (i + 1) * size);
            }
            run(workers, workers * size, count);
        } catch (...) {
            failures[workers] = std::current_exception();
        }
    }
    for (const auto& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

} // namespace Kor
