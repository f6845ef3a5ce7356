#include <algorithm>
#include <cstdint>
#include <map>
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

// The edge lists a plain map of all sides gives: per edge its faces in ascending order, a face as
// often as it has the edge.
TEST_P(FaceSidesTest, EdgeListsMatchAMapOfAllSides) {
    const std::vector<Triangle>& triangles = GetParam().triangles;
    std::map<std::uint64_t, std::vector<std::uint32_t>> expected;
    for (std::uint32_t f = 0; f < triangles.size(); ++f) {
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t a = triangles[f][k], b = triangles[f][(k + 1) % 3];
            expected[(static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b)].push_back(f);
        }
    }
    const InstantMeshes::EdgeFaces edges(triangles);
    ASSERT_EQ(edges.size(), expected.size());
    std::size_t e = 0;
    for (const auto& [key, faces] : expected) {
        ASSERT_EQ(edges.key(e), key) << "edge " << e;
        const auto listed = edges.faces(e);
        EXPECT_EQ(std::vector<std::uint32_t>(listed.begin(), listed.end()), faces) << "edge " << e;
        ++e;
    }
}

// Every side a -> b and its reverse: how many faces run it, and the last of them.
TEST_P(FaceSidesTest, DirectedLookupsFindEveryFaceThatRunsASide) {
    const std::vector<Triangle>& triangles = GetParam().triangles;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> runs;
    for (std::uint32_t f = 0; f < triangles.size(); ++f) {
        for (int k = 0; k < 3; ++k) {
            runs[{triangles[f][k], triangles[f][(k + 1) % 3]}].push_back(f);
        }
    }
    const InstantMeshes::DirectedEdgeFaces lookup(triangles);
    for (const auto& [side, faces] : runs) {
        for (const auto& [a, b] : {side, std::make_pair(side.second, side.first)}) {
            const auto found = runs.find({a, b});
            const std::size_t count = found == runs.end() ? 0 : found->second.size();
            EXPECT_EQ(lookup.count(a, b), count) << a << " -> " << b;
            EXPECT_EQ(lookup.face(a, b), count == 0 ? InstantMeshes::INVALID : found->second.back())
                << a << " -> " << b;
        }
    }
    // Vertices beyond all faces run nothing.
    EXPECT_EQ(lookup.count(0xffffffffu, 0), 0u);
    EXPECT_EQ(lookup.face(0xffffffffu, 0), InstantMeshes::INVALID);
}

INSTANTIATE_TEST_SUITE_P(Shapes, FaceSidesTest, ::testing::ValuesIn(SidesCases()),
                         [](const ::testing::TestParamInfo<SidesCase>& info) { return info.param.name; });

struct SelectCase {
    std::string name;
    std::size_t count;
    // Every item whose number is a multiple of `every` is chosen; 0 chooses none.
    std::size_t every;
};

void PrintTo(const SelectCase& c, std::ostream* out) {
    *out << c.name;
}

class ParallelSelectTest : public ::testing::TestWithParam<SelectCase> {};

// The chosen items come out numbered as one pass in order would number them, also across the
// blocks the threads take.
TEST_P(ParallelSelectTest, NumbersTheChosenInOrder) {
    const SelectCase& c = GetParam();
    const auto chosen = [&](std::size_t i) { return c.every > 0 && i % c.every == 0; };
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < c.count; ++i) {
        if (chosen(i)) {
            expected.push_back(i);
        }
    }
    std::vector<std::size_t> selected;
    int sized = 0;
    const std::size_t n = InstantMeshes::parallel_select(
        c.count, chosen, [&](std::size_t i, std::size_t rank) { selected[rank] = i; },
        [&](std::size_t total) {
            ++sized;
            selected.assign(total, c.count);
        });
    EXPECT_EQ(sized, 1);
    EXPECT_EQ(n, expected.size());
    EXPECT_EQ(selected, expected);
}

INSTANTIATE_TEST_SUITE_P(Patterns, ParallelSelectTest,
                         ::testing::Values(SelectCase{"Empty", 0, 1}, SelectCase{"NoneChosen", 50000, 0},
                                           SelectCase{"AllOfOneBlock", 100, 1}, SelectCase{"AllOfManyBlocks", 70000, 1},
                                           SelectCase{"EverySeventhOfManyBlocks", 100003, 7},
                                           SelectCase{"OneInAHundredThousand", 250000, 100000}),
                         [](const ::testing::TestParamInfo<SelectCase>& info) { return info.param.name; });

} // namespace
