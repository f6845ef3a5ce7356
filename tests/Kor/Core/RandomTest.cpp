#include <future>
#include <set>

#include <gtest/gtest.h>

#include "Kor/Core/Random.h"

namespace {

TEST(Random, EnginesAreSeededFreshPerThread) {
    // Two threads drawing from their own engines; equal first values would mean a fixed seed.
    auto firstValues = [] {
        return std::make_tuple(Kor::Random::Standard::engine(), Kor::Random::Twister::engine(),
                               Kor::Random::Twister64::engine());
    };
    std::set<std::tuple<std::uint_fast32_t, std::uint32_t, std::uint64_t>> seen;
    for (int i = 0; i < 4; ++i) {
        seen.insert(std::async(std::launch::async, firstValues).get());
    }
    EXPECT_EQ(seen.size(), 4u);

    for (int i = 0; i < 10000; ++i) {
        const auto value = Kor::Random::Standard::engine();
        ASSERT_GE(value, 1u);
        ASSERT_LE(value, 2147483646u);
    }
}

} // namespace
