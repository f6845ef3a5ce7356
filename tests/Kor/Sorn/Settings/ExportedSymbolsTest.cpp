// The library exports the conversions of every payload and enumeration: programs outside it
// (the engine program, clients) link against them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Settings/Scan.h"
#include "Support/DynamicSymbols.h"

namespace Kor::Sorn::Settings {
namespace {

using ::Kor::Testing::CountLinesContaining;
using ::Kor::Testing::MissingConversions;

// The address of one conversion identifies the loaded library, whose symbol listing is then
// searched by name for all the others.
TEST(ExportedSymbols, EveryConversionIsInTheDynamicSymbolTable) {
    // The declared pointer type picks the Scan overload; from_json is overloaded for the payloads,
    // so its bare name has no single address to cast.
    void (*function)(const json&, Scan&) = &from_json;
    const std::string symbols = ::Kor::Testing::DynamicSymbolsOfLibraryAt(reinterpret_cast<void*>(function));
    // Stops the test here, because with an empty listing every later check would fail and bury the
    // real cause.
    ASSERT_FALSE(symbols.empty());
    const std::string space = "Kor::Sorn::Settings::";
    // Records at each depth of nesting, and enumerations, which have no comparison.
    for (const char* record : {"Scan", "Scan::Processing", "Align", "Align::Fine::Transform", "ScanData", "Smooth",
                               "Smooth::Taubin", "ScanSelection", "Merge::Simplify", "Video"}) {
        EXPECT_EQ(MissingConversions(symbols, space + record), std::vector<std::string>()) << record;
    }
    for (const char* enumeration : {"Quality", "Align::Fine::Method", "Scan::Processing::PointClipping::Type",
                                    "ScanData::Buffer", "ScanSelection::Mode", "Video::Codec"}) {
        EXPECT_EQ(MissingConversions(symbols, space + enumeration, {"to_json", "from_json"}),
                  std::vector<std::string>())
            << enumeration;
    }
    // These strings must match the demangled spelling exactly, with full qualification and the
    // const after the type.
    for (const char* member : {"Kor::Sorn::Settings::Scan::Scan(Kor::Sorn::Settings::Scan const&)",
                               "Kor::Sorn::Settings::Scan::~Scan()", "Kor::Sorn::Settings::Align::~Align()",
                               "Kor::Sorn::Settings::Align::Fine::Transform::~Transform()",
                               "Kor::Sorn::Settings::ScanData::~ScanData()"}) {
        // At least one, not exactly one: compilers may emit several variants of a constructor or
        // destructor that demangle to the same text.
        EXPECT_GE(CountLinesContaining(symbols, member), 1u) << member;
    }
}

} // namespace
} // namespace Kor::Sorn::Settings
