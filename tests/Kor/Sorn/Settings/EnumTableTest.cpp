// Every enumeration string of the protocol, in value order, against the conversions.

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "PayloadRegistry.h"

namespace Kor::Sorn::Settings::Testing {
namespace {

class EnumTableTest : public ::testing::TestWithParam<EnumTable> {};

TEST_P(EnumTableTest, EveryStringMapsToItsPositionAndBack) {
    const EnumCodec& codec = Enumeration(GetParam().type);
    const auto& strings = GetParam().strings;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        SCOPED_TRACE(strings[i]);
        EXPECT_EQ(codec.read(json(strings[i])), static_cast<long long>(i));
        EXPECT_EQ(codec.write(static_cast<long long>(i)), json(strings[i]));
    }
}

TEST_P(EnumTableTest, ValuesOutsideTheTableFailBothWays) {
    const EnumCodec& codec = Enumeration(GetParam().type);
    const auto count = static_cast<long long>(GetParam().strings.size());
    for (const long long number : {count, -1LL}) {
        const Outcome outcome = Attempt([&] { return codec.write(number); });
        EXPECT_EQ(outcome.kind, "runtime_error");
        EXPECT_EQ(outcome.text, "Invalid enum value: " + std::to_string(number));
    }

    const std::string first = GetParam().strings.front();
    std::string otherCase = first;
    for (char& c : otherCase) {
        c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
    }
    // Numbers are never taken as positions; strings match exactly, case and blanks included.
    for (const json& wrong : {json(0), json(1), json(nullptr), json(otherCase), json(" " + first),
                              json::array({first}), json::object()}) {
        const Outcome outcome = Attempt([&] { return json(codec.read(wrong)); });
        EXPECT_EQ(outcome.kind, "runtime_error") << wrong.dump();
        EXPECT_EQ(outcome.text, "Invalid enum value: " + wrong.dump());
    }
}

INSTANTIATE_TEST_SUITE_P(AllEnumerations, EnumTableTest, ::testing::ValuesIn(EnumTables()),
                         [](const auto& info) { return TestName(info.param.type); });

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
