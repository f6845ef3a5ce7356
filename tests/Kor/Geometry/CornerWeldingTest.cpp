#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Geometry/CornerWelding.h"

namespace {

using Kor::Geometry::AnyMesh;
using Kor::Geometry::ShareSimilarCorners;

// The mesh with a vertex of its own for every corner, triangles first, each with the
// attributes of the vertex the corner used.
AnyMesh OwnCorners(const AnyMesh& mesh) {
    AnyMesh own = mesh;
    own.positions.clear();
    own.normals.clear();
    own.colors.clear();
    own.uvs.clear();
    const auto copy = [&](std::uint32_t& i) {
        own.positions.push_back(mesh.positions[i]);
        if (mesh.HasNormals()) {
            own.normals.push_back(mesh.normals[i]);
        }
        if (mesh.HasColors()) {
            own.colors.push_back(mesh.colors[i]);
        }
        if (mesh.HasUVs()) {
            own.uvs.push_back(mesh.uvs[i]);
        }
        i = static_cast<std::uint32_t>(own.positions.size() - 1);
    };
    for (auto& t : own.triangles) {
        for (auto& i : t) {
            copy(i);
        }
    }
    for (auto& q : own.quads) {
        for (auto& i : q) {
            copy(i);
        }
    }
    return own;
}

// A 6 x 6 grid of triangle pairs whose vertices sit in a shuffled order, with neighbours a
// little apart from some vertices, so that a weld both joins unequal positions and has to
// weigh how many corners each one stands for.
AnyMesh ShuffledGrid(float jitter) {
    constexpr std::uint32_t n = 7;
    std::mt19937 engine(21);
    std::vector<std::uint32_t> slot(n * n);
    for (std::uint32_t i = 0; i < slot.size(); ++i) {
        slot[i] = i;
    }
    std::shuffle(slot.begin(), slot.end(), engine);
    AnyMesh mesh;
    mesh.positions.resize(n * n);
    for (std::uint32_t y = 0; y < n; ++y) {
        for (std::uint32_t x = 0; x < n; ++x) {
            mesh.positions[slot[y * n + x]] = {0.001f * x, 0.001f * y, 0};
        }
    }
    for (std::uint32_t y = 0; y + 1 < n; ++y) {
        for (std::uint32_t x = 0; x + 1 < n; ++x) {
            const std::uint32_t v = y * n + x;
            mesh.triangles.push_back({slot[v], slot[v + 1], slot[v + n + 1]});
            mesh.triangles.push_back({slot[v], slot[v + n + 1], slot[v + n]});
        }
    }
    // Copies of some vertices a hair away, used by the next triangles in their place.
    for (std::size_t t = 0; t < mesh.triangles.size(); t += 5) {
        auto& corner = mesh.triangles[t][t % 3];
        auto moved = mesh.positions[corner];
        moved[2] += jitter;
        mesh.positions.push_back(moved);
        corner = static_cast<std::uint32_t>(mesh.positions.size() - 1);
    }
    return mesh;
}

// The positions' bytes: equal floats such as 0 and -0 differ here.
std::vector<std::uint32_t> Bytes(const std::vector<AnyMesh::Vector3>& positions) {
    std::vector<std::uint32_t> words(3 * positions.size());
    std::memcpy(words.data(), positions.data(), words.size() * sizeof(float));
    return words;
}

struct Case {
    std::string name;
    std::function<AnyMesh()> mesh;
};

// Sharing the corners gives exactly what sharing a vertex per corner gives: the same vertices
// in the same order with the same values, the same faces and attributes, the same count.
TEST(CornerWelding, GivesTheMeshOfAVertexPerCorner) {
    const double tolerance = 1.1920928955078125e-7;
    const std::vector<Case> cases = {
        {"identical corners only", [] { return ShuffledGrid(0); }},
        {"corners a hair apart", [] { return ShuffledGrid(5e-8f); }},
        {"corners just beyond the tolerance", [] { return ShuffledGrid(2e-7f); }},
        {"unused vertices",
         [] {
             AnyMesh mesh = ShuffledGrid(5e-8f);
             mesh.positions.push_back({9, 9, 9});
             mesh.positions.insert(mesh.positions.begin(), {8, 8, 8});
             for (auto& t : mesh.triangles) {
                 for (auto& i : t) {
                     ++i;
                 }
             }
             return mesh;
         }},
        {"signed zeros",
         [] {
             AnyMesh mesh;
             mesh.positions = {{0, 0, 0}, {-0.0f, 0, 0}, {1, 0, 0}, {0, 1, 0}};
             mesh.triangles = {{1, 2, 3}, {0, 2, 3}, {1, 3, 2}};
             return mesh;
         }},
        {"a triangle with a repeated corner",
         [] {
             AnyMesh mesh;
             mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 5e-8f}};
             mesh.triangles = {{0, 1, 2}, {1, 1, 3}, {3, 2, 0}};
             return mesh;
         }},
        {"normals and colours",
         [] {
             AnyMesh mesh = ShuffledGrid(5e-8f);
             for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
                 mesh.normals.push_back({0, std::sin(0.1f * i), std::cos(0.1f * i)});
                 mesh.colors.push_back({0.01f * i, 0.5f, 0});
             }
             return mesh;
         }},
        {"vertex UVs and face normals",
         [] {
             AnyMesh mesh = ShuffledGrid(5e-8f);
             for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
                 mesh.uvs.push_back({0.01f * i, 0.02f * i});
             }
             mesh.ComputeFaceNormals();
             return mesh;
         }},
        {"quads after triangles",
         [] {
             AnyMesh mesh;
             mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 5e-8f}, {2, 1, 0}};
             mesh.quads = {{1, 4, 5, 2}};
             mesh.triangles = {{0, 1, 2}, {0, 2, 3}};
             return mesh;
         }},
        {"no faces",
         [] {
             AnyMesh mesh;
             mesh.positions = {{0, 0, 0}, {0, 0, 0}};
             return mesh;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AnyMesh mesh = c.mesh();
        AnyMesh expected = OwnCorners(mesh);
        const std::size_t expectedRemoved = expected.ShareSimilarVertices(tolerance);
        AnyMesh shared = mesh;
        EXPECT_EQ(ShareSimilarCorners(shared, tolerance), expectedRemoved);
        EXPECT_EQ(shared, expected);
        EXPECT_EQ(Bytes(shared.positions), Bytes(expected.positions));
    }
}

} // namespace
