#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Kor/Sorn/Client/VideoPairing.h"

namespace {

using Kor::Sorn::VideoPairing;

struct Arrival {
    int camera;
    std::int64_t number;
};

// The frame's bytes name its camera and number, so that a pair shows what it was made of.
Kor::WebSocket::Buffer Frame(const Arrival& arrival) {
    return {{{"number", arrival.number}}, std::to_string(arrival.camera) + ":" + std::to_string(arrival.number)};
}

// Frames arrive in any order and are paired by number only: the newest complete pair comes out,
// frames older than it are dropped, and a frame whose partner has not come waits for it.
TEST(VideoPairing, PairsFramesByNumberWhateverTheirOrder) {
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    constexpr auto bottom = std::numeric_limits<std::int64_t>::min();
    struct Row {
        const char* name;
        std::vector<Arrival> arrivals;
        std::vector<std::optional<std::int64_t>> taken; // the pair number of each take, nullopt for none
    };
    const std::vector<Row> rows{
        {"in step", {{0, 1}, {1, 1}}, {1, std::nullopt}},
        {"second camera first", {{1, 4}, {0, 4}}, {4}},
        {"one camera a frame ahead", {{0, 1}, {0, 2}, {1, 1}, {1, 2}}, {2, std::nullopt}},
        {"a lone frame is not paired with the next", {{0, 0}, {1, 1}}, {std::nullopt}},
        {"an older pair goes with the newest take", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, {1, std::nullopt}},
        {"the partner arrives after a take", {{0, 1}, {1, 1}, {0, 2}}, {1, std::nullopt}},
        {"a repeated frame replaces the first", {{0, 3}, {0, 3}, {1, 3}}, {3, std::nullopt}},
        {"frames long without a partner are dropped", {{0, 0}, {1, 100}, {1, 0}}, {std::nullopt}},
        {"numbers at both ends of the range", {{0, bottom}, {0, top}, {1, bottom}, {1, top}}, {top, std::nullopt}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VideoPairing pairing;
        for (const auto& arrival : row.arrivals) {
            pairing.Add(arrival.camera, Frame(arrival));
        }
        for (const auto& expected : row.taken) {
            const auto pair = pairing.TakeNewest();
            ASSERT_EQ(pair.has_value(), expected.has_value());
            if (pair) {
                EXPECT_EQ((*pair)[0].data, "0:" + std::to_string(*expected));
                EXPECT_EQ((*pair)[1].data, "1:" + std::to_string(*expected));
            }
        }
    }
}

TEST(VideoPairing, RefusesFramesItCannotPlace) {
    VideoPairing pairing;
    EXPECT_ANY_THROW(pairing.Add(2, Frame({2, 1})));
    EXPECT_ANY_THROW(pairing.Add(0, Kor::WebSocket::Buffer{{{"number", "one"}}, ""}));
    EXPECT_ANY_THROW(pairing.Add(0, Kor::WebSocket::Buffer{nullptr, ""}));
    EXPECT_FALSE(pairing.TakeNewest());
}

} // namespace
