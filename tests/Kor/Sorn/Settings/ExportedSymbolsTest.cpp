// The library exports the conversions of every payload and enumeration: programs outside it
// (the engine program, clients) link against them.

#include <dlfcn.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Core/System.h"
#include "Kor/Sorn/Settings/Scan.h"

namespace Kor::Sorn::Settings {
namespace {

std::string LibraryPath() {
    Dl_info info{};
    void (*function)(const json&, Scan&) = &from_json;
    if (dladdr(reinterpret_cast<void*>(function), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return info.dli_fname;
}

std::size_t CountLines(const std::string& text, const std::string& needle) {
    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return count;
}

TEST(ExportedSymbols, EveryConversionIsInTheDynamicSymbolTable) {
    const std::string library = LibraryPath();
    ASSERT_NE(library.find("libKorLib.so"), std::string::npos) << library;
    const CommandResult symbols = RunCommand({"nm", "-DC", "--defined-only", library});
    ASSERT_EQ(symbols.exitStatus, 0);
    // 65 structures with three functions each, 20 enumerations with two.
    EXPECT_EQ(CountLines(symbols.output, "Kor::Sorn::Settings::to_json("), 85u);
    EXPECT_EQ(CountLines(symbols.output, "Kor::Sorn::Settings::from_json("), 85u);
    EXPECT_EQ(CountLines(symbols.output, "Kor::Sorn::Settings::operator==("), 65u);
    EXPECT_GE(CountLines(symbols.output, "Kor::Sorn::Settings::from_json(nlohmann::json_abi_v3_11_2::basic_json"), 1u);
    for (const char* member : {"Kor::Sorn::Settings::Scan::Scan(Kor::Sorn::Settings::Scan const&)",
                               "Kor::Sorn::Settings::Scan::~Scan()", "Kor::Sorn::Settings::Align::~Align()",
                               "Kor::Sorn::Settings::Align::Fine::Transform::~Transform()",
                               "Kor::Sorn::Settings::ScanData::~ScanData()"}) {
        EXPECT_GE(CountLines(symbols.output, member), 1u) << member;
    }
}

} // namespace
} // namespace Kor::Sorn::Settings
