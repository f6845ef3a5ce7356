#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Triangles.h"

namespace {

using InstantMeshes::FaceSide;
using InstantMeshes::Triangle;

struct SidesCase {
    std::string name;
    std::vector<Triangle> triangles;
};

void PrintTo(const SidesCase& c, std::ostream* out) {
    *out << c.name;
}

// A strip of n quads split into triangles, numbered from `first` on: many sides per vertex, in
// buckets of several faces each.
std::vector<Triangle> Strip(std::uint32_t n, std::uint32_t first) {
    std::vector<Triangle> strip;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t a = first + 2 * i;
        strip.push_back({a, a + 1, a + 3});
        strip.push_back({a, a + 3, a + 2});
    }
    return strip;
}

std::vector<SidesCase> SidesCases() {
    return {
        {"Empty", {}},
        {"Tetrahedron", {{0, 1, 2}, {0, 3, 1}, {1, 3, 2}, {2, 3, 0}}},
        {"SameFaceTwice", {{0, 1, 2}, {0, 1, 2}, {2, 1, 3}}},
        {"DegenerateFaces", {{4, 4, 5}, {5, 5, 5}, {4, 5, 6}}},
        {"NonManifoldFan", {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}, {1, 0, 5}}},
        {"LongStrip", Strip(3000, 0)},
        // Vertex numbers far beyond the corners' count take the plain sort.
        {"SparseNumbers", {{0, 7000000, 3}, {3, 7000000, 90000}, {90000, 7000000, 0}}},
        {"HighestNumbers", {{0xfffffffeu, 0xfffffffdu, 1}, {1, 0xfffffffdu, 2}}},
    };
}

class FaceSidesTest : public ::testing::TestWithParam<SidesCase> {};

// Whatever way the sides are grouped, they must come out as one sort of all of them would give:
// the edge lists and hole filling rely on the order of the faces on each edge.
TEST_P(FaceSidesTest, OrderMatchesOneSortOfAllSides) {
    const std::vector<Triangle>& triangles = GetParam().triangles;
    const auto undirected = [](std::uint32_t a, std::uint32_t b) {
        return (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
    };
    const auto directed = [](std::uint32_t a, std::uint32_t b) { return InstantMeshes::directed_key(a, b); };
    for (const bool both : {false, true}) {
        std::vector<FaceSide> expected;
        for (std::uint32_t f = 0; f < triangles.size(); ++f) {
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t a = triangles[f][k], b = triangles[f][(k + 1) % 3];
                expected.push_back({both ? directed(a, b) : undirected(a, b), f});
            }
        }
        std::sort(expected.begin(), expected.end());
        const auto sides = both ? InstantMeshes::sorted_face_sides(triangles, directed)
                                : InstantMeshes::sorted_face_sides(triangles, undirected);
        ASSERT_EQ(sides.size(), expected.size()) << (both ? "directed" : "undirected");
        for (std::size_t i = 0; i < sides.size(); ++i) {
            ASSERT_EQ(sides[i].key, expected[i].key) << (both ? "directed" : "undirected") << " at " << i;
            ASSERT_EQ(sides[i].face, expected[i].face) << (both ? "directed" : "undirected") << " at " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FaceSidesTest, ::testing::ValuesIn(SidesCases()),
                         [](const ::testing::TestParamInfo<SidesCase>& info) { return info.param.name; });

} // namespace
