// Runs every descriptor fixture and every enumeration table that descriptors use through the
// shared fixture runner.

#include "DescriptorFixtures.h"
#include "Support/PayloadFixtureSuite.h"

namespace Kor::Sorn::Descriptors::Testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Descriptors, PayloadFixtureTest, ::testing::ValuesIn(DescriptorFixtures()),
                         [](const auto& info) { return TestName(info.param.type); });
INSTANTIATE_TEST_SUITE_P(DescriptorEnumerations, EnumTableTest, ::testing::ValuesIn(EnumTables()),
                         [](const auto& info) { return TestName(info.param.type); });

TEST(DescriptorFixtures, CoverEveryTypeWithReaderAndWriter) {
    EXPECT_EQ(DescriptorFixtures().size(), 41u);
    std::size_t strings = 0;
    for (const auto& table : EnumTables()) {
        strings += table.strings.size();
    }
    // Five tables of the descriptors (25 strings) and four of the request payloads (20).
    EXPECT_EQ(EnumTables().size(), 9u);
    EXPECT_EQ(strings, 45u);
}

} // namespace
} // namespace Kor::Sorn::Descriptors::Testing
