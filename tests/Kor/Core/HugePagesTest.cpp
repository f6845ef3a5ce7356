#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/mat.hpp>

#include "Kor/Core/HugePages.h"

namespace {

constexpr std::size_t hugePage = std::size_t{2} << 20;

// Whether the memory mapping that holds address carries the advice for huge pages.
bool Advised(const char* address) {
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(maps, line)) {
        unsigned long begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 && line.find(':') > line.find(' ')) {
            const auto at = reinterpret_cast<std::uintptr_t>(address);
            inside = begin <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return (line + " ").find(" hg ") != std::string::npos;
        }
    }
    ADD_FAILURE() << "No mapping holds the address.";
    return false;
}

// Eight huge pages of fresh memory, aligned to a huge page.
class AlignedMapping {
public:
    AlignedMapping() {
        _mapping =
            static_cast<char*>(mmap(nullptr, 9 * hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(_mapping, MAP_FAILED);
        const auto at = reinterpret_cast<std::uintptr_t>(_mapping);
        _start = _mapping + ((hugePage - at % hugePage) % hugePage);
    }
    ~AlignedMapping() { munmap(_mapping, 9 * hugePage); }
    AlignedMapping(const AlignedMapping&) = delete;
    AlignedMapping& operator=(const AlignedMapping&) = delete;

    char* Page(std::size_t index) const { return _start + index * hugePage; }

private:
    char* _mapping = nullptr;
    char* _start = nullptr;
};

// The tests of which pages get the advice need a kernel that takes it at all: without transparent
// huge pages the library's advice is refused, as it may be, and those tests could tell nothing
// about the library. They stop here instead, naming what the kernel lacks.
void RequireTheKernelTakesTheAdvice() {
    const AlignedMapping mapping;
    ASSERT_EQ(madvise(mapping.Page(0), hugePage, MADV_HUGEPAGE), 0)
        << "The kernel refuses advice for huge pages (" << std::strerror(errno)
        << "): the test needs transparent huge pages (CONFIG_TRANSPARENT_HUGEPAGE).";
    ASSERT_TRUE(Advised(mapping.Page(0) + 4096))
        << "The kernel took advice for huge pages, but /proc/self/smaps does not show it in VmFlags (hg).";
}

struct AdviceCase {
    const char* name;
    std::size_t offset; // of the buffer from the start of huge page 0
    std::size_t bytes;
    int firstAdvised; // the huge pages advised, [firstAdvised, endAdvised)
    int endAdvised;
};

void PrintTo(const AdviceCase& c, std::ostream* stream) {
    *stream << c.name;
}

class PreferHugePagesTest : public ::testing::TestWithParam<AdviceCase> {};

// Only huge pages wholly inside the buffer are advised: memory beside it belongs to others.
TEST_P(PreferHugePagesTest, AdvisesTheWholeHugePagesInsideTheBufferOnly) {
    ASSERT_NO_FATAL_FAILURE(RequireTheKernelTakesTheAdvice());
    const AdviceCase& c = GetParam();
    const AlignedMapping mapping;
    Kor::PreferHugePages(mapping.Page(0) + c.offset, c.bytes);
    for (int page = 0; page < 8; ++page) {
        const bool expected = page >= c.firstAdvised && page < c.endAdvised;
        EXPECT_EQ(Advised(mapping.Page(static_cast<std::size_t>(page)) + 4096), expected) << "huge page " << page;
    }
}

INSTANTIATE_TEST_SUITE_P(Buffers, PreferHugePagesTest,
                         ::testing::Values(AdviceCase{"AlignedWholePages", 0, 3 * hugePage, 0, 3},
                                           AdviceCase{"UnalignedStartAndEnd", 4096, 5 * hugePage, 1, 5},
                                           AdviceCase{"EndingOnAHugePage", hugePage / 2, 3 * hugePage + hugePage / 2, 1,
                                                      4},
                                           AdviceCase{"SmallerThanAHugePage", 4096, hugePage - 8192, 0, 0},
                                           AdviceCase{"AcrossOneBoundaryOnly", hugePage / 2, hugePage, 0, 0},
                                           AdviceCase{"Empty", hugePage, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<AdviceCase>& info) { return std::string(info.param.name); });

TEST(PreferHugePages, AdvisesTheWholeHugePagesOfAnImage) {
    ASSERT_NO_FATAL_FAILURE(RequireTheKernelTakesTheAdvice());
    cv::Mat image(3 * 1024, 4 * 1024, CV_8UC1);
    Kor::PreferHugePages(image);
    const auto start = reinterpret_cast<std::uintptr_t>(image.datastart);
    const char* firstWhole = reinterpret_cast<const char*>((start + hugePage - 1) / hugePage * hugePage);
    EXPECT_TRUE(Advised(firstWhole));
    EXPECT_TRUE(Advised(reinterpret_cast<const char*>(image.dataend) - hugePage));
}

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
    Kor::PreferHugePages(reinterpret_cast<const char*>(buffer.data()) + c.offset, c.bytes);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], i) << "element " << i;
    }
    std::vector<std::uint32_t> list;
    Kor::ReserveOnHugePages(list, buffer.size());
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

TEST(PreferHugePages, IgnoresNoMemoryAndRangesPastTheAddressSpace) {
    Kor::PreferHugePages(nullptr, 8 * megabyte);
    char byte = 1;
    Kor::PreferHugePages(&byte, SIZE_MAX);
    EXPECT_EQ(byte, 1);
}

} // namespace
