// The library exports the conversions of every descriptor: the engine program and clients read
// and write them from outside it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Descriptors/Project.h"
#include "Support/DynamicSymbols.h"

namespace Kor::Sorn::Descriptors {
namespace {

using ::Kor::Testing::CountLinesContaining;
using ::Kor::Testing::MissingConversions;

TEST(DescriptorExportedSymbols, EveryConversionIsInTheDynamicSymbolTable) {
    void (*function)(const json&, Project&) = &from_json;
    const std::string symbols = ::Kor::Testing::DynamicSymbolsOfLibraryAt(reinterpret_cast<void*>(function));
    ASSERT_FALSE(symbols.empty());
    const std::vector<std::string> all = {"to_json", "from_json", "operator=="};
    const std::vector<std::string> conversions = {"to_json", "from_json"};
    // Records with three functions, enumerations with two, and the scan-capture writer and
    // test-image reader with one each, in each of the descriptor namespaces.
    const struct {
        const char* type;
        std::vector<std::string> functions;
    } rows[] = {
        {"Project", all},
        {"Project::Group", all},
        {"Project::Brief", all},
        {"CaptureImage", all},
        {"ScanData::Buffer::Component", all},
        {"ScanData::Buffer::Component::Type", conversions},
        {"Wifi::Network", all},
        {"ScanCapture", {"to_json"}},
        {"TestImage", {"from_json"}},
        {"Calibration::Camera", all},
        {"Calibration::DetectedCard::Target", all},
        {"Calibration::Quality", conversions},
        {"Network::Interface", all},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(MissingConversions(symbols, std::string("Kor::Sorn::Descriptors::") + row.type, row.functions),
                  std::vector<std::string>())
            << row.type;
    }
    for (const char* member : {"Kor::Sorn::Descriptors::Software::Package::~Package()",
                               "Kor::Sorn::Descriptors::Wifi::Network::~Network()",
                               "Kor::Sorn::Descriptors::CheckedRecordCount(",
                               "Kor::Sorn::Descriptors::CheckPayload(Kor::Sorn::Descriptors::CaptureImage const&"}) {
        EXPECT_GE(CountLinesContaining(symbols, member), 1u) << member;
    }
}

} // namespace
} // namespace Kor::Sorn::Descriptors
