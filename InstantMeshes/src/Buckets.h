#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace InstantMeshes {

// Counting sort of items 0 .. count - 1 into buckets, in parallel: item i goes to bucket
// bucketOf(i) as valueOf(i), and bucket b is values[offsets[b] .. offsets[b + 1]); items whose bucket
// is bucketCount or more are left out.
// The order within a bucket depends on the threads' timing: callers sort every bucket by a total
// order of their own when the order matters.
// Offsets and Values are vectors; values are written in full, so a Buffer needs no setting first.
template <typename Offsets, typename Values, typename BucketOf, typename ValueOf>
void parallel_buckets(std::size_t count, std::size_t bucketCount, const BucketOf& bucketOf, const ValueOf& valueOf,
                      Offsets& offsets, Values& values) {
    constexpr std::size_t kGrain = 16384;
    const std::unique_ptr<std::atomic<std::uint32_t>[]> cursor(new std::atomic<std::uint32_t>[bucketCount]());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, kGrain), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            const std::size_t b = bucketOf(i);
            if (b < bucketCount) {
                cursor[b].fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    offsets.resize(bucketCount + 1);
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < bucketCount; ++b) {
        offsets[b] = sum;
        sum += cursor[b].load(std::memory_order_relaxed);
        cursor[b].store(offsets[b], std::memory_order_relaxed);
    }
    offsets[bucketCount] = sum;
    values.resize(sum);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, kGrain), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            const std::size_t b = bucketOf(i);
            if (b < bucketCount) {
                values[cursor[b].fetch_add(1, std::memory_order_relaxed)] = valueOf(i);
            }
        }
    });
}

} // namespace InstantMeshes
