#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace Kor {

// The number of bands a kernel is split into: one per hardware thread. A platform that cannot
// tell its thread count (0) gets one band, run by the caller alone.
unsigned BandCount(unsigned hardwareThreads = std::thread::hardware_concurrency());

// Runs band(begin, end) over [0, count) split into `bands` bands of count / bands items each, the
// last band taking the remainder. The last band runs on the calling thread, every other one on a
// worker thread of its own at the same time; bands without items are not started. Worker
// threads stay for later calls, so a pass run many times over starts its threads only once.
// Returns after every band has ended, even when one failed, so that no band still writes into
// data its caller frees or reads; then the failure of the first band that failed (in band order)
// is rethrown.
void ParallelBands(std::uint64_t count, const std::function<void(std::uint64_t begin, std::uint64_t end)>& band,
                   unsigned bands = BandCount());

// As ParallelBands, but every one of the bands runs, also one without items, and learns its
// index, so that each can keep its results apart for the caller to join in band order.
void IndexedBands(std::uint64_t count, unsigned bands,
                  const std::function<void(unsigned index, std::uint64_t begin, std::uint64_t end)>& band);

} // namespace Kor
