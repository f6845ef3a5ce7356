#pragma once

#include <algorithm>
#include <cstdint>

#include "Buffer.h"
#include "Parallel.h"

namespace InstantMeshes {

// Stable sort of items by an unsigned key of keyBits bits: a radix sort, 11 bits a pass, skipping
// the passes in which all keys agree. Blocks of a fixed size count and move their own items on all
// threads; a stable sort has one result only, whatever the blocks.
template <typename Item, typename KeyOf>
void radix_sort(Buffer<Item>& items, const KeyOf& keyOf, int keyBits) {
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    const std::size_t size = items.size();
    const std::size_t blocks = (size + kBlock - 1) / kBlock;
    Buffer<Item> other(size);
    // Block b's count (then its first place) of bucket k at b * kBuckets + k.
    Buffer<std::uint32_t> places(blocks * kBuckets);
    for (int shift = 0; shift < keyBits; shift += kBits) {
        const auto bucket = [&](const Item& item) {
            return static_cast<std::size_t>((keyOf(item) >> shift) & (kBuckets - 1));
        };
        ParallelFor(
            blocks,
            [&](std::size_t b) {
                std::uint32_t* const count = places.data() + b * kBuckets;
                std::fill(count, count + kBuckets, 0u);
                for (std::size_t i = b * kBlock; i < std::min(size, (b + 1) * kBlock); ++i) {
                    ++count[bucket(items[i])];
                }
            },
            std::size_t{1});
        // Bucket by bucket, and within a bucket block by block, so that equal keys keep their order.
        std::uint32_t sum = 0;
        bool agree = false;
        for (std::size_t k = 0; k < kBuckets; ++k) {
            const std::uint32_t first = sum;
            for (std::size_t b = 0; b < blocks; ++b) {
                const std::uint32_t count = places[b * kBuckets + k];
                places[b * kBuckets + k] = sum;
                sum += count;
            }
            agree = agree || sum - first == size;
        }
        if (agree) {
            continue;
        }
        ParallelFor(
            blocks,
            [&](std::size_t b) {
                std::uint32_t* const place = places.data() + b * kBuckets;
                for (std::size_t i = b * kBlock; i < std::min(size, (b + 1) * kBlock); ++i) {
                    other[place[bucket(items[i])]++] = items[i];
                }
            },
            std::size_t{1});
        items.swap(other);
    }
}

} // namespace InstantMeshes
