#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/HugePages.h"

namespace {

constexpr std::size_t megabyte = std::size_t{1} << 20;

struct RangeCase {
    const char* name;
    std::size_t offset; // from the start of the buffer
    std::size_t bytes;
};

void PrintTo(const RangeCase& c, std::ostream* stream) {
    *stream << c.name;
}

class AdvisedRange : public ::testing::TestWithParam<RangeCase> {};

// Advice is a hint: whatever range it names, within or around whole huge pages, what the buffer
// and its neighbours hold stays, and all of it can still be written and read.
TEST_P(AdvisedRange, LeavesTheMemoryAsItWas) {
    const RangeCase& c = GetParam();
    std::vector<std::uint32_t> buffer(9 * megabyte / sizeof(std::uint32_t));
    std::iota(buffer.begin(), buffer.end(), 0u);
    Kor::AdviseHugePages(reinterpret_cast<const char*>(buffer.data()) + c.offset, c.bytes);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], i) << "element " << i;
    }
    std::vector<std::uint32_t> list;
    Kor::ReserveInHugePages(list, buffer.size());
    EXPECT_GE(list.capacity(), buffer.size());
    list.assign(buffer.rbegin(), buffer.rend());
    EXPECT_EQ(list.front(), buffer.back());
    EXPECT_EQ(list.back(), buffer.front());
}

INSTANTIATE_TEST_SUITE_P(Ranges, AdvisedRange,
                         ::testing::Values(RangeCase{"Nothing", 0, 0}, RangeCase{"OneByte", 5, 1},
                                           RangeCase{"LessThanAHugePage", 3, 2 * megabyte - 7},
                                           RangeCase{"UnalignedAcrossHugePages", 4097, 6 * megabyte + 13},
                                           RangeCase{"TheWholeBuffer", 0, 9 * megabyte}),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

TEST(AdviseHugePages, IgnoresNoMemoryAndRangesPastTheAddressSpace) {
    Kor::AdviseHugePages(nullptr, 8 * megabyte);
    char byte = 1;
    Kor::AdviseHugePages(&byte, SIZE_MAX);
    EXPECT_EQ(byte, 1);
}

} // namespace
