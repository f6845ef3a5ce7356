// Programs outside the library link against the measurement's entry points by their symbols: a
// parameter added with a default value makes another symbol, and such a program no longer links.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Measure/Distance.h"
#include "Kor/Measure/HeatMap/SmoothDistances.h"
#include "Support/DynamicSymbols.h"

namespace Kor::Measure {
namespace {

// The symbol lines that name the function and end with the last of its parameters.
std::vector<std::string> Symbols(const std::string& symbols, const std::string& function, const std::string& last) {
    std::vector<std::string> found;
    std::istringstream lines(symbols);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" " + function + "(") != std::string::npos && line.size() >= last.size() &&
            line.compare(line.size() - last.size(), last.size(), last) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

TEST(MeasureExportedSymbols, DistancesAndSmoothingTakeTheirParametersAlone) {
    const std::string symbols = Testing::DynamicSymbolsOfLibraryAt(reinterpret_cast<void*>(&DistanceBands));
    ASSERT_FALSE(symbols.empty());
    // The point-set overload: points, targets, normals and the squared plane distance.
    EXPECT_EQ(Symbols(symbols, "Kor::Measure::Distances", " const&, float)").size(), 1u);
    // The mesh overload: source, target, density and cap.
    EXPECT_EQ(Symbols(symbols, "Kor::Measure::Distances", " const&, double, unsigned long)").size(), 1u);
    EXPECT_EQ(Symbols(symbols, "Kor::Measure::HeatMap::SmoothDistances", " const&, double, double)").size(), 1u);
}

} // namespace
} // namespace Kor::Measure
