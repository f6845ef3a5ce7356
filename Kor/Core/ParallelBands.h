#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Kor/Core/UsableCpus.h"

namespace Kor {

// The number of bands a kernel is split into: one per CPU the process may use. A count of 0
// gets one band, run by the caller alone.
unsigned BandCount(unsigned cpus = UsableCpuCount());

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

// Runs piece(begin, end) over [0, count) cut into pieces of pieceSize items (the last takes what
// is left), which `bands` bands take one after another as each gets free, on the threads
// ParallelBands uses. Where items cost unequally (an object in the middle of an image) or a core
// is busy with other work, no band idles while a slow one still holds a share fixed beforehand.
// Every piece runs exactly once, in no set order; once a piece has failed no further one starts,
// and after every band has ended the failure of the lowest piece that failed is rethrown.
void ParallelPieces(std::uint64_t count, std::uint64_t pieceSize,
                    const std::function<void(std::uint64_t begin, std::uint64_t end)>& piece,
                    unsigned bands = BandCount());

// Runs independent tasks at once: each on a worker thread of its own, the last on the calling
// thread. Returns after every task has ended, then rethrows the failure of the first task (in
// list order) that failed.
void RunTogether(const std::vector<std::function<void()>>& tasks);

} // namespace Kor
