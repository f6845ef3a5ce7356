// The enumeration tables of the request payloads are complete; each table runs through the
// shared suite in PayloadFixtureTest.cpp.

#include <gtest/gtest.h>

#include "PayloadRegistry.h"

namespace Kor::Sorn::Settings::Testing {
namespace {

TEST(EnumTables, CoverTwentyEnumerationsWithEightyOneStrings) {
    std::size_t strings = 0;
    for (const auto& table : EnumTables()) {
        strings += table.strings.size();
    }
    EXPECT_EQ(EnumTables().size(), 20u);
    EXPECT_EQ(strings, 81u);
}

} // namespace
} // namespace Kor::Sorn::Settings::Testing
