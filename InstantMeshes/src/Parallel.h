#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace InstantMeshes {

// Runs body(i) for every i in [0, count) on all threads, in blocks of about `grain`. Each call
// may write only what belongs to its own i, so that the result does not depend on the thread count.
template <typename Index, typename Body>
void ParallelFor(Index count, const Body& body, Index grain = 4096) {
    tbb::parallel_for(tbb::blocked_range<Index>(0, count, grain), [&](const tbb::blocked_range<Index>& range) {
        for (Index i = range.begin(); i < range.end(); ++i) {
            body(i);
        }
    });
}

} // namespace InstantMeshes
