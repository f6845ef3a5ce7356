// The library exports the settings and their conversions: the engine program and clients build,
// store and report settings from outside it.

#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Descriptors/Settings/ScannerFile.h"
#include "Support/DynamicSymbols.h"

namespace Kor::Sorn::Descriptors::Settings {
namespace {

using ::Kor::Testing::CountLinesContaining;

TEST(SettingsExportedSymbols, EveryGroupListDefaultAndFileFunctionIsInTheDynamicSymbolTable) {
    void (*function)(const json&, Scanner&) = &from_json;
    const std::string symbols = ::Kor::Testing::DynamicSymbolsOfLibraryAt(reinterpret_cast<void*>(function));
    ASSERT_FALSE(symbols.empty());
    // Twenty-three groups, the whole document among them.
    const std::string prefix = "Kor::Sorn::Descriptors::Settings::";
    EXPECT_EQ(CountLinesContaining(symbols, prefix + "to_json("), 23u);
    EXPECT_EQ(CountLinesContaining(symbols, prefix + "from_json("), 23u);
    EXPECT_EQ(CountLinesContaining(symbols, prefix + "operator==("), 23u);
    for (const char* member :
         {"Scanner::Descriptor[abi:cxx11]() const", "Camera::Focus::Descriptor[abi:cxx11]() const",
          "Scanner::~Scanner()", "Advanced::Capture::~Capture()", "Camera::Focus::Value::default_",
          "Camera::Focus::Box::default_", "Tutorials::Viewed::Pages::default_",
          "Advanced::Capture::HorizontalFrequencies::default_", "Advanced::Capture::VerticalFrequencies::default_",
          "LoadScannerFile(", "SaveScannerFile("}) {
        EXPECT_GE(CountLinesContaining(symbols, prefix + member), 1u) << member;
    }
}

} // namespace
} // namespace Kor::Sorn::Descriptors::Settings
