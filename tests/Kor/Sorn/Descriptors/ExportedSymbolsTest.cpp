// The library exports the conversions of every descriptor: the engine program and clients read
// and write them from outside it.

#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Descriptors/Project.h"
#include "Support/DynamicSymbols.h"

namespace Kor::Sorn::Descriptors {
namespace {

using ::Kor::Testing::CountLinesContaining;

TEST(DescriptorExportedSymbols, EveryConversionIsInTheDynamicSymbolTable) {
    void (*function)(const json&, Project&) = &from_json;
    const std::string symbols = ::Kor::Testing::DynamicSymbolsOfLibraryAt(reinterpret_cast<void*>(function));
    ASSERT_FALSE(symbols.empty());
    // Per namespace: records with three functions, enumerations with two, and the scan-capture
    // writer and test-image reader with one each.
    const struct {
        const char* prefix;
        std::size_t writers, readers, comparisons;
    } namespaces[] = {
        {"Kor::Sorn::Descriptors::", 4 + 35 + 1, 4 + 35 + 1, 35},
        {"Kor::Sorn::Descriptors::Calibration::", 1 + 5, 1 + 5, 5},
        {"Kor::Sorn::Descriptors::Network::", 1, 1, 1},
    };
    for (const auto& space : namespaces) {
        SCOPED_TRACE(space.prefix);
        EXPECT_EQ(CountLinesContaining(symbols, std::string(space.prefix) + "to_json("), space.writers);
        EXPECT_EQ(CountLinesContaining(symbols, std::string(space.prefix) + "from_json("), space.readers);
        EXPECT_EQ(CountLinesContaining(symbols, std::string(space.prefix) + "operator==("), space.comparisons);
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
