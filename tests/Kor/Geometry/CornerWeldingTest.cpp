#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Geometry/CornerWelding.h"
#include "Support/LogCapture.h"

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

// An array's bytes as words: equal floats such as 0 and -0 differ here, and a NaN equals itself.
template <typename Value>
std::vector<std::uint32_t> Words(const std::vector<Value>& values) {
    static_assert(sizeof(Value) % sizeof(std::uint32_t) == 0, "Values must be whole words.");
    std::vector<std::uint32_t> words(values.size() * sizeof(Value) / sizeof(std::uint32_t));
    if (!words.empty()) {
        std::memcpy(words.data(), values.data(), words.size() * sizeof(std::uint32_t));
    }
    return words;
}

struct Case {
    std::string name;
    std::function<AnyMesh()> mesh;
    double tolerance = 1.1920928955078125e-7;
};

// Triangles of one corner each under test, the others far apart.
AnyMesh Spikes(const std::vector<AnyMesh::Vector3>& corners) {
    AnyMesh mesh;
    for (std::size_t k = 0; k < corners.size(); ++k) {
        const float far = 10.0f + static_cast<float>(k);
        const auto first = static_cast<std::uint32_t>(mesh.positions.size());
        mesh.positions.insert(mesh.positions.end(), {corners[k], {far, 0, 0}, {0, far, 1}});
        mesh.triangles.push_back({first, first + 1, first + 2});
    }
    return mesh;
}

// The corners of equal positions share one vertex, numbered by first use.
AnyMesh SharedCorners(const AnyMesh& mesh) {
    AnyMesh shared = mesh;
    shared.positions.clear();
    for (auto& t : shared.triangles) {
        for (auto& i : t) {
            const auto& p = mesh.positions[i];
            const auto same = std::find_if(shared.positions.begin(), shared.positions.end(), [&p](const auto& q) {
                return std::memcmp(p.data(), q.data(), sizeof p) == 0;
            });
            i = static_cast<std::uint32_t>(same - shared.positions.begin());
            if (same == shared.positions.end()) {
                shared.positions.push_back(p);
            }
        }
    }
    return shared;
}

// Sharing the corners gives exactly what sharing a vertex per corner gives: the same vertices
// in the same order with the same values, the same faces and attributes, the same count.
TEST(CornerWelding, GivesTheMeshOfAVertexPerCorner) {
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
        // The founder's x and a later vertex's cancel; a vertex of tiny x used twice, at the same
        // distance, meets the sum before and after the cancellation.
        {"equal distances over cancelling coordinates",
         [] {
             const AnyMesh::Vector3 founder{std::ldexp(1.0f, -25), 0, 0};
             const AnyMesh::Vector3 tiny{std::ldexp(1.0f, -78), std::ldexp(1.0f, -24), 0};
             const AnyMesh::Vector3 cancelling{-std::ldexp(1.0f, -25), std::ldexp(1.0f, -25), 0};
             return SharedCorners(Spikes({founder, tiny, cancelling, tiny}));
         }},
        {"equal distances around a vertex",
         [] {
             const float step = std::ldexp(1.0f, -24);
             const std::vector<AnyMesh::Vector3> around = {{0.5f, 0.5f, 0.5f},        {0.5f + step, 0.5f, 0.5f},
                                                           {0.5f, 0.5f - step, 0.5f}, {0.5f, 0.5f, 0.5f + step},
                                                           {0.5f - step, 0.5f, 0.5f}, {0.5f, 0.5f + step, 0.5f}};
             std::vector<AnyMesh::Vector3> corners;
             for (std::size_t k = 0; k < 40; ++k) {
                 corners.push_back(around[(5 * k) % around.size()]);
             }
             return SharedCorners(Spikes(corners));
         }},
        // Such corners reach no vertex, not even their own, so each stands alone.
        {"corners and normals that are no finite numbers",
         [] {
             const float inf = std::numeric_limits<float>::infinity();
             const float nan = std::numeric_limits<float>::quiet_NaN();
             AnyMesh mesh =
                 SharedCorners(Spikes({{inf, 0, 0}, {1, 1, 1}, {inf, 0, 0}, {nan, 0, 0}, {nan, 0, 0}, {1, 1, 1}}));
             mesh.normals.assign(mesh.positions.size(), {0, 0, 1});
             mesh.normals[1] = {nan, 0, 1};
             return mesh;
         }},
        // Neighbours a few roundings inside and outside the tolerance, in all directions, in
        // more points than one cell of a search tree holds.
        {"neighbours on the edge of the tolerance",
         [] {
             const double tolerance = 1.1920928955078125e-7;
             std::mt19937 engine(3);
             std::normal_distribution<double> direction(0, 1);
             std::vector<AnyMesh::Vector3> corners;
             for (int f = 0; f < 60; ++f) {
                 const AnyMesh::Vector3 founder{0.3f + 0.001f * (f % 8), 0.3f + 0.001f * (f / 8), 0.3f};
                 corners.push_back(founder);
                 for (int k = -3; k <= 3; ++k) {
                     const double d[3] = {direction(engine), direction(engine), direction(engine)};
                     const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                     const double reach = tolerance * (1 + k * std::ldexp(1.0, -22)) / length;
                     corners.push_back({static_cast<float>(founder[0] + d[0] * reach),
                                        static_cast<float>(founder[1] + d[1] * reach),
                                        static_cast<float>(founder[2] + d[2] * reach)});
                     corners.push_back(corners[corners.size() - 1 - (k + 3) % 2]);
                 }
             }
             return SharedCorners(Spikes(corners));
         }},
        {"a tolerance that squares to nothing in single precision", [] { return ShuffledGrid(0); }, 1e-30},
        {"no tolerance", [] { return ShuffledGrid(0); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AnyMesh mesh = c.mesh();
        AnyMesh expected = OwnCorners(mesh);
        Kor::Testing::LogCapture expectedLog;
        const std::size_t expectedRemoved = expected.ShareSimilarVertices(c.tolerance);
        const auto expectedLines = expectedLog.Texts();
        AnyMesh shared = mesh;
        Kor::Testing::LogCapture log;
        EXPECT_EQ(ShareSimilarCorners(shared, c.tolerance), expectedRemoved);
        EXPECT_EQ(log.Texts(), expectedLines);
        EXPECT_EQ(Words(shared.positions), Words(expected.positions));
        EXPECT_EQ(Words(shared.normals), Words(expected.normals));
        EXPECT_EQ(Words(shared.colors), Words(expected.colors));
        EXPECT_EQ(Words(shared.uvs), Words(expected.uvs));
        EXPECT_EQ(shared.triangles, expected.triangles);
        EXPECT_EQ(shared.quads, expected.quads);
        EXPECT_EQ(Words(shared.faceNormals), Words(expected.faceNormals));
        EXPECT_EQ(Words(shared.faceUVs), Words(expected.faceUVs));
        EXPECT_EQ(shared.texture, expected.texture);
    }
}

} // namespace
