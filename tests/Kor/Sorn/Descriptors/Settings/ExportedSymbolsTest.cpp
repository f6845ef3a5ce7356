// The library exports the settings and their conversions: the engine program and clients build,
// store and report settings from outside it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Descriptors/Settings/ScannerFile.h"
#include "Support/DynamicSymbols.h"

namespace Kor::Sorn::Descriptors::Settings {
namespace {

using ::Kor::Testing::CountLinesContaining;
using ::Kor::Testing::MissingConversions;

TEST(SettingsExportedSymbols, EveryGroupListDefaultAndFileFunctionIsInTheDynamicSymbolTable) {
    void (*function)(const json&, Scanner&) = &from_json;
    const std::string symbols = ::Kor::Testing::DynamicSymbolsOfLibraryAt(reinterpret_cast<void*>(function));
    ASSERT_FALSE(symbols.empty());
    const std::string prefix = "Kor::Sorn::Descriptors::Settings::";
    // The whole document, top-level groups and nested ones.
    for (const char* group : {"Scanner", "Advanced", "Advanced::Capture", "Advanced::Turntable", "Camera",
                              "Camera::Focus", "Projector", "Tutorials::Viewed", "Viewer"}) {
        EXPECT_EQ(MissingConversions(symbols, prefix + group), std::vector<std::string>()) << group;
    }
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
