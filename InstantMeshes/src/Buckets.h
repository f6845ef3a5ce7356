#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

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

// The items i in [0, count) for which chosen(i) holds, numbered in ascending order of i, in
// parallel: sized(n) is called once with their number n, then store(i, rank) once for each of them,
// rank counting from 0 in the order of i. Returns n. The numbers depend on the items only, not on
// the threads: blocks are counted in parallel, their starts summed in order, then filled.
template <typename Chosen, typename Store, typename Sized>
std::size_t parallel_select(std::size_t count, const Chosen& chosen, const Store& store, const Sized& sized) {
    constexpr std::size_t kBlock = 16384;
    const std::size_t blocks = (count + kBlock - 1) / kBlock;
    std::vector<std::size_t> first(blocks + 1, 0);
    const auto eachBlock = [&](const auto& body) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const auto& range) {
            for (std::size_t b = range.begin(); b != range.end(); ++b) {
                body(b, b * kBlock, std::min(count, (b + 1) * kBlock));
            }
        });
    };
    eachBlock([&](std::size_t b, std::size_t begin, std::size_t end) {
        std::size_t chosenCount = 0;
        for (std::size_t i = begin; i != end; ++i) {
            chosenCount += chosen(i) ? 1 : 0;
        }
        first[b + 1] = chosenCount;
    });
    for (std::size_t b = 0; b < blocks; ++b) {
        first[b + 1] += first[b];
    }
    sized(first[blocks]);
    eachBlock([&](std::size_t b, std::size_t begin, std::size_t end) {
        std::size_t rank = first[b];
        for (std::size_t i = begin; i != end; ++i) {
            if (chosen(i)) {
                store(i, rank++);
            }
        }
    });
    return first[blocks];
}

} // namespace InstantMeshes
