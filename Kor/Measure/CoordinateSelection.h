#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Kor/Core/ParallelBands.h"

namespace Kor::Measure {

// Selections of the item whose coordinate on one axis sorts to a given place, for items with an
// array `position`: afterwards no item before that place has a greater coordinate and none after
// it a smaller one, as with std::nth_element.

// Moves the items for which goesFirst holds before the others and returns where the others
// start. Every item is swapped whether it moves or not: the coordinates of samples in space
// follow no pattern a branch could predict, and a missed prediction costs more than the swap.
template <std::size_t axis, typename Item, typename GoesFirst>
Item* PartitionByCoordinate(Item* begin, Item* end, GoesFirst goesFirst) {
    Item* boundary = begin;
    for (Item* at = begin; at != end; ++at) {
        const Item item = *at;
        const bool first = goesFirst(item.position[axis]);
        *at = *boundary;
        *boundary = item;
        boundary += first;
    }
    return boundary;
}

// Two coordinates that bracket nth's closely, drawn from an even sample of the items: margin
// sample ranks below and above nth's own rank in the sample.
template <std::size_t axis, typename Item>
std::array<float, 2> BracketByCoordinate(const Item* begin, const Item* nth, const Item* end, std::size_t sampleSize,
                                         std::size_t margin) {
    const auto count = static_cast<std::size_t>(end - begin);
    std::vector<float> sample(sampleSize);
    for (std::size_t i = 0; i < sampleSize; ++i) {
        sample[i] = begin[i * count / sampleSize].position[axis];
    }
    std::sort(sample.begin(), sample.end());
    const auto rank = static_cast<std::size_t>(nth - begin) * sampleSize / count;
    return {sample[rank > margin ? rank - margin : 0], sample[std::min(rank + margin, sampleSize - 1)]};
}

// On one thread, in a fraction of std::nth_element's time on large ranges. On a large range a
// round brackets nth's coordinate by a sample, so that two partitions leave a small part that
// holds nth; a round that leaves the whole range (a sample of equal coordinates) gives way to
// the rounds for smaller ranges. Those partition around the median of three coordinates and
// keep the side that holds nth; one whose pivot is the smallest coordinate also puts the
// pivot's equals first, so that runs of equal coordinates end the selection rather than stall
// it. After more rounds than fair pivots need, the library's selection finishes.
template <std::size_t axis, typename Item>
void SelectByCoordinate(Item* begin, Item* nth, Item* end) {
    constexpr std::ptrdiff_t small = 64;
    constexpr std::ptrdiff_t large = 16384;
    bool sampled = true;
    for (int round = 0; round < 64 && end - begin > small; ++round) {
        if (sampled && end - begin >= large) {
            // Four standard deviations of a sampled rank near the middle, in sample ranks.
            const bool larger = end - begin >= 4 * large;
            const std::array<float, 2> bracket =
                BracketByCoordinate<axis>(begin, nth, end, larger ? 1024 : 256, larger ? 64 : 32);
            const float low = bracket[0];
            const float high = bracket[1];
            Item* const fromLow = PartitionByCoordinate<axis>(begin, end, [low](float value) { return value < low; });
            if (nth < fromLow) {
                end = fromLow;
                continue;
            }
            Item* const aboveHigh =
                PartitionByCoordinate<axis>(fromLow, end, [high](float value) { return value <= high; });
            if (nth >= aboveHigh) {
                begin = aboveHigh;
                continue;
            }
            if (low == high) {
                return;
            }
            sampled = fromLow != begin || aboveHigh != end;
            begin = fromLow;
            end = aboveHigh;
            continue;
        }
        const float a = begin->position[axis];
        const float b = begin[(end - begin) / 2].position[axis];
        const float c = end[-1].position[axis];
        const float pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
        Item* const above = PartitionByCoordinate<axis>(begin, end, [pivot](float value) { return value < pivot; });
        if (nth < above) {
            end = above;
        } else if (above != begin) {
            begin = above;
        } else {
            Item* const greater =
                PartitionByCoordinate<axis>(begin, end, [pivot](float value) { return value <= pivot; });
            if (nth < greater) {
                return;
            }
            begin = greater;
        }
    }
    std::nth_element(begin, nth, end, [](const Item& x, const Item& y) { return x.position[axis] < y.position[axis]; });
}

// As SelectByCoordinate, split into bands, with room for the items in scratch. Two coordinates drawn from
// an even sample of the items bracket nth's closely: the bands count the items below, between
// and above them, move each group into place through scratch, and one thread selects within the
// few between. Where the sample misled, SelectByCoordinate does it all.
template <std::size_t axis, typename Item>
void ParallelSelectByCoordinate(Item* begin, Item* nth, Item* end, Item* scratch, unsigned bands) {
    constexpr std::size_t sampleSize = 4096;
    // Four standard deviations of a sampled rank near the middle, in sample ranks.
    constexpr std::size_t margin = 128;
    const auto count = static_cast<std::size_t>(end - begin);
    if (bands < 2 || count < 16 * sampleSize) {
        SelectByCoordinate<axis>(begin, nth, end);
        return;
    }
    const std::array<float, 2> bracket = BracketByCoordinate<axis>(begin, nth, end, sampleSize, margin);
    const float low = bracket[0];
    const float high = bracket[1];
    // The items in pieces, a few per band, each taken by the next band free, so that a band on a
    // busy core holds up no other. Per piece: the items below low, from low to high, and above
    // high.
    const std::size_t pieceSize = (count + 4 * bands - 1) / (4 * bands);
    const std::size_t pieces = (count + pieceSize - 1) / pieceSize;
    std::vector<std::array<std::size_t, 3>> counts(pieces);
    ParallelPieces(
        count, pieceSize,
        [&](std::uint64_t first, std::uint64_t last) {
            std::size_t below = 0;
            std::size_t notAbove = 0;
            for (std::uint64_t i = first; i < last; ++i) {
                const float value = begin[i].position[axis];
                below += value < low;
                notAbove += value <= high;
            }
            counts[first / pieceSize] = {below, notAbove - below, (last - first) - notAbove};
        },
        bands);
    std::array<std::size_t, 3> totals{0, 0, 0};
    for (const auto& piece : counts) {
        for (int group = 0; group < 3; ++group) {
            totals[group] += piece[group];
        }
    }
    const auto between = static_cast<std::size_t>(nth - begin);
    if (between < totals[0] || between >= totals[0] + totals[1]) {
        SelectByCoordinate<axis>(begin, nth, end);
        return;
    }
    // Each piece's first place in each group, after the groups before and the pieces before.
    std::vector<std::array<std::size_t, 3>> starts(pieces);
    std::array<std::size_t, 3> next{0, totals[0], totals[0] + totals[1]};
    for (std::size_t piece = 0; piece < pieces; ++piece) {
        starts[piece] = next;
        for (int group = 0; group < 3; ++group) {
            next[group] += counts[piece][group];
        }
    }
    ParallelPieces(
        count, pieceSize,
        [&](std::uint64_t first, std::uint64_t last) {
            std::array<std::size_t, 3> at = starts[first / pieceSize];
            for (std::uint64_t i = first; i < last; ++i) {
                const float value = begin[i].position[axis];
                const int group = (value >= low) + (value > high);
                scratch[at[group]++] = begin[i];
            }
        },
        bands);
    ParallelPieces(
        count, pieceSize,
        [&](std::uint64_t first, std::uint64_t last) { std::copy(scratch + first, scratch + last, begin + first); },
        bands);
    SelectByCoordinate<axis>(begin + totals[0], nth, begin + totals[0] + totals[1]);
}

} // namespace Kor::Measure
