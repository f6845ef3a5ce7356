#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "Kor/StructuredLight/PhaseDecoding.h"
#include "Kor/StructuredLight/WrappedPhaseTable.h"

namespace {

using Kor::StructuredLight::WrappedPhase;
using Kor::StructuredLight::WrappedPhaseTable;

// The decoder looks phases up instead of computing them: over every intensity triple an 8-bit
// image can hold, the lookup must give the computed phase to the last bit, or decoded scans
// would change with it.
TEST(WrappedPhaseTable, GivesEveryTripleTheBitsOfTheComputedPhase) {
    const WrappedPhaseTable& table = WrappedPhaseTable::Get();
    int mismatches = 0;
    int firstA = -1, firstB = -1, firstC = -1;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            for (int c = 0; c < 256; ++c) {
                const float looked =
                    table(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c));
                const float computed =
                    WrappedPhase(static_cast<float>(a), static_cast<float>(b), static_cast<float>(c));
                if (std::memcmp(&looked, &computed, sizeof looked) != 0) {
                    if (mismatches++ == 0) {
                        firstA = a, firstB = b, firstC = c;
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << "first at a = " << firstA << ", b = " << firstB << ", c = " << firstC;
}

} // namespace
