/*
 * Tests a selection that puts the item belonging at one place of the order along a coordinate
 * there, with none greater before it and none smaller behind it. Each input is built from a
 * layout, an item count and a fixed-seed engine, then copied for every place and band count,
 * because the selection reorders the array it is given. ExpectSelected compares the result with
 * the untouched input, whose item at position i carries index i.
 */
#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Measure/CoordinateSelection.h"

namespace {

struct Item {
    std::array<float, 3> position;
    std::uint32_t index;
};

struct Layout {
    std::string name;
    std::function<float(std::mt19937&, std::size_t)> value;
};

// Nothing before nth sorts after it on the axis, nothing after it before it, and every item is
// still there once.
void ExpectSelected(const std::vector<Item>& items, std::size_t nth, const std::vector<Item>& before) {
    const float chosen = items[nth].position[1];
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i < nth) {
            // Equal values may land on either side of nth, so the comparisons are not strict. A
            // failed ASSERT leaves only this function; the test goes on with its next case.
            ASSERT_LE(items[i].position[1], chosen) << "at " << i;
        } else if (i > nth) {
            ASSERT_GE(items[i].position[1], chosen) << "at " << i;
        }
    }
    std::vector<int> seen(before.size(), 0);
    for (const Item& item : items) {
        // Checked first, because the index then subscripts both seen and before.
        ASSERT_LT(item.index, before.size());
        ++seen[item.index];
        ASSERT_EQ(item.position, before[item.index].position);
    }
    // A lost item shows as 0 here, a duplicated one as 2 or more.
    for (const int times : seen) {
        ASSERT_EQ(times, 1);
    }
}

// Layouts that mislead a pivot or a sample: sorted either way, runs of equal values, every
// 64th value far off (what an even sample sees), few distinct values; at the ends, the middle
// and off the middle.
TEST(CoordinateSelection, PutsTheItemThatSortsToAPlaceThereOnOneOrManyBands) {
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const std::vector<Layout> layouts = {
        {"scattered", [&](std::mt19937& engine, std::size_t) { return uniform(engine); }},
        {"ascending", [](std::mt19937&, std::size_t i) { return static_cast<float>(i); }},
        {"descending", [](std::mt19937&, std::size_t i) { return -static_cast<float>(i); }},
        {"all equal", [](std::mt19937&, std::size_t) { return 2.5f; }},
        {"three values", [](std::mt19937& engine, std::size_t) { return static_cast<float>(engine() % 3); }},
        {"every 64th far off",
         [&](std::mt19937& engine, std::size_t i) { return i % 64 ? uniform(engine) : 1000.0f + uniform(engine); }},
        {"half equal, half scattered",
         [&](std::mt19937& engine, std::size_t i) { return i % 2 ? 0.0f : uniform(engine); }},
    };
    std::mt19937 engine(29);
    for (const auto& layout : layouts) {
        for (const std::size_t count : {std::size_t{1}, std::size_t{100}, std::size_t{200000}}) {
            std::vector<Item> before(count);
            for (std::size_t i = 0; i < count; ++i) {
                // Braced values are evaluated left to right, so the engine's draws keep a fixed
                // order. Axis 1, the one selected on, holds the layout; the other two hold noise.
                before[i] = {{uniform(engine), layout.value(engine, i), uniform(engine)},
                             static_cast<std::uint32_t>(i)};
            }
            // For 1 item all four places are 0; for 100 they are 0, 50, 33 and 99.
            for (const std::size_t nth : {std::size_t{0}, count / 2, count / 3, count - 1}) {
                for (const unsigned bands : {1u, 3u, 8u}) {
                    SCOPED_TRACE(layout.name + ", " + std::to_string(count) + " items, place " + std::to_string(nth) +
                                 ", " + std::to_string(bands) + " bands");
                    std::vector<Item> items = before;
                    std::vector<Item> scratch(count);
                    Kor::Measure::ParallelSelectByCoordinate<1>(items.data(), items.data() + nth, items.data() + count,
                                                                scratch.data(), bands);
                    ExpectSelected(items, nth, before);
                }
            }
        }
    }
}

} // namespace
