// The library exports the conversions of every payload and enumeration: programs outside it
// (the engine program, clients) link against them.

#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Settings/Scan.h"
#include "Support/DynamicSymbols.h"

namespace Kor::Sorn::Settings {
namespace {

using ::Kor::Testing::CountLinesContaining;

TEST(ExportedSymbols, EveryConversionIsInTheDynamicSymbolTable) {
    void (*function)(const json&, Scan&) = &from_json;
    const std::string symbols = ::Kor::Testing::DynamicSymbolsOfLibraryAt(reinterpret_cast<void*>(function));
    ASSERT_FALSE(symbols.empty());
    // 65 structures with three functions each, 20 enumerations with two.
    EXPECT_EQ(CountLinesContaining(symbols, "Kor::Sorn::Settings::to_json("), 85u);
    EXPECT_EQ(CountLinesContaining(symbols, "Kor::Sorn::Settings::from_json("), 85u);
    EXPECT_EQ(CountLinesContaining(symbols, "Kor::Sorn::Settings::operator==("), 65u);
    EXPECT_GE(CountLinesContaining(symbols, "Kor::Sorn::Settings::from_json(nlohmann::json_abi_v3_11_2::basic_json"), 1u);
    for (const char* member : {"Kor::Sorn::Settings::Scan::Scan(Kor::Sorn::Settings::Scan const&)",
                               "Kor::Sorn::Settings::Scan::~Scan()", "Kor::Sorn::Settings::Align::~Align()",
                               "Kor::Sorn::Settings::Align::Fine::Transform::~Transform()",
                               "Kor::Sorn::Settings::ScanData::~ScanData()"}) {
        EXPECT_GE(CountLinesContaining(symbols, member), 1u) << member;
    }
}

} // namespace
} // namespace Kor::Sorn::Settings
