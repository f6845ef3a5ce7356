/*
 * Checks the STL readers by writing byte strings to a temporary file and comparing what comes
 * back. ReadSTL gives three vertices per triangle and, once the first test has pinned that down,
 * serves as the reference for ReadSTLSharingCorners, with CornerBytes bringing both results to a
 * form that does not depend on the numbering. The other tests compare exact error messages, ask
 * IsBinarySTL about sizes that do and do not fit, and read files made by Assimp. Two tests need
 * Assimp's Spider model installed under /usr/share.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Geometry/Asset/Assimp.h"
#include "Kor/Geometry/Asset/STL.h"
#include "Support/BinarySTL.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using namespace Kor::Geometry::Asset;
using Kor::Testing::BinarySTL;
using Kor::Testing::BinarySTLHeader;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;
using Positions = std::vector<std::array<float, 3>>;
using Triangles = std::vector<std::array<std::uint32_t, 3>>;

TEST(STLRead, EveryTriangleGetsVerticesOfItsOwn) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string path = folder / "two.stl";
    WriteFileBytes(path, BinarySTL({{0, 0, 0, 1, 0, 0, 0, 1, 0}, {1, 0, 0, 1, 1, 0, 0, 1, 0}}));
    // The outputs start with a stray entry, so the test also fails if the reader appends to them
    // instead of replacing their contents.
    Positions positions{{9, 9, 9}};
    Triangles triangles{{7, 7, 7}};
    ReadSTL(path, positions, triangles);
    // Points (1, 0, 0) and (0, 1, 0) come twice because both triangles use them; the indices
    // simply count up, three per triangle.
    EXPECT_EQ(positions, (Positions{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}));
    EXPECT_EQ(triangles, (Triangles{{0, 1, 2}, {3, 4, 5}}));
}

// The bytes of the corners, three floats each.
std::vector<std::uint32_t> CornerBytes(const Positions& positions, const Triangles& triangles) {
    std::vector<std::uint32_t> words;
    for (const auto& triangle : triangles) {
        for (const std::uint32_t corner : triangle) {
            // Words are compared instead of floats because 0 equals -0 as a float and a NaN does
            // not equal itself. The checked at() turns an index beyond the vertices into an
            // exception rather than a stray read.
            std::uint32_t word[3];
            std::memcpy(word, positions.at(corner).data(), sizeof word);
            words.insert(words.end(), word, word + 3);
        }
    }
    return words;
}

// Corners share a vertex only when their bytes agree; the vertices come in the order the
// corners first use them, and every corner keeps its bytes.
TEST(STLRead, SharingReaderJoinsCornersOfTheSameBytes) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string path = folder / "file.stl";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<std::array<float, 9>> facets;
        std::size_t vertices;
        Triangles triangles;
    };
    // In the first case the second triangle's corners are (1, 0, 0), already vertex 1, then (1, 1,
    // 0), new and so vertex 3, then (0, 1, 0), already vertex 2. That gives {1, 3, 2} and 4
    // vertices for 6 corners. The nextafter case differs from 1 in the last bit only, which is
    // enough to keep the corners apart.
    const std::vector<Case> cases = {
        {"two triangles on an edge",
         {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {1, 0, 0, 1, 1, 0, 0, 1, 0}},
         4,
         {{0, 1, 2}, {1, 3, 2}}},
        {"a repeated corner", {{5, 5, 5, 1, 0, 0, 5, 5, 5}}, 2, {{0, 1, 0}}},
        {"zero and minus zero", {{0, 0, 0, -0.0f, 0, 0, 0, -0.0f, 0}}, 3, {{0, 1, 2}}},
        {"the same NaN", {{nan, 0, 0, 1, 1, 1, nan, 0, 0}}, 2, {{0, 1, 0}}},
        {"near but not equal", {{1, 1, 1, std::nextafter(1.0f, 2.0f), 1, 1, 1, 1, 1}}, 2, {{0, 1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(path, BinarySTL(c.facets));
        Positions own, shared{{9, 9, 9}};
        Triangles ownTriangles, sharedTriangles{{7, 7, 7}};
        ReadSTL(path, own, ownTriangles);
        ReadSTLSharingCorners(path, shared, sharedTriangles);
        EXPECT_EQ(shared.size(), c.vertices);
        EXPECT_EQ(sharedTriangles, c.triangles);
        // The vertex count and indices alone would not show a corner that was joined to the right
        // number but given other bytes, such as 0 for -0.
        EXPECT_EQ(CornerBytes(shared, sharedTriangles), CornerBytes(own, ownTriangles));
    }
    const std::string spider = "/usr/share/assimp/models/STL/Spider_binary.stl";
    Positions own, shared;
    Triangles ownTriangles, sharedTriangles;
    ReadSTL(spider, own, ownTriangles);
    ReadSTLSharingCorners(spider, shared, sharedTriangles);
    EXPECT_EQ(CornerBytes(shared, sharedTriangles), CornerBytes(own, ownTriangles));
    // With three vertices per triangle, own.size() / 3 is the triangle count. Sharing has to leave
    // fewer vertices than triangles, so a reader that joins next to nothing fails here although
    // its corner bytes agree.
    EXPECT_LT(shared.size(), own.size() / 3);
}

// Files that cannot be read fail as reads do; files whose size does not match their triangle
// count are no binary STL.
TEST(STLRead, RefusesFilesWithoutTrianglesToRead) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string path = folder / "bad.stl";
    const std::string notSTL = "Cannot read STL format from " + path;
    // A binary STL has 84 bytes before its triangles, 80 of header and 4 of count, and 50 bytes
    // for each triangle. The four bytes "abcd" are just what the wrapped size would ask for, so a
    // check done in 32 bits would accept that file. The 83 spaces are one byte short of a header.
    const struct {
        const char* name;
        std::string contents;
        std::string message;
    } cases[] = {
        {"text",
         "solid x\nfacet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n  vertex 0 1 0\n endloop\n"
         "endfacet\nendsolid x\n",
         notSTL},
        {"one byte more", BinarySTL({Kor::Testing::Facet{}}) + "x", notSTL},
        // 85899346 * 50 wraps to 4 in 32 bits.
        {"a count whose size wraps", BinarySTLHeader(85899346) + "abcd", notSTL},
        {"no triangles after the count", BinarySTLHeader(0),
         "Cannot read from " + path + ": The file ends before its first triangle."},
        {"no triangles and a byte more", BinarySTLHeader(0) + "x", notSTL},
        {"shorter than a header", std::string(83, ' '),
         "Cannot read from " + path + ": The file is shorter than an STL header."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(path, c.contents);
        Positions positions;
        Triangles triangles;
        // Both readers must refuse a file with the same words, so a message changed in one has to
        // change in the other.
        EXPECT_EQ(ThrownMessage([&] { ReadSTL(path, positions, triangles); }), c.message);
        EXPECT_EQ(ThrownMessage([&] { ReadSTLSharingCorners(path, positions, triangles); }), c.message);
    }
    Positions positions;
    Triangles triangles;
    EXPECT_EQ(ThrownMessage([&] { ReadSTL(folder / "missing.stl", positions, triangles); }),
              "Cannot read from " + (folder / "missing.stl") + ": No such file or directory.");
    // A directory is there but cannot be read as a file, so its message differs from that of a
    // path that does not exist.
    EXPECT_EQ(ThrownMessage([&] { ReadSTL(folder.Path().string(), positions, triangles); }),
              "Cannot read from " + folder.Path().string() + ": Is a directory.");
}

// Binary by the rule readers share: a size that matches the header's triangle count, above 0.
// Text STL, empty or damaged files go to the general reader, which decides what they are.
TEST(STLRead, TellsBinaryFilesWithTrianglesFromOthers) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string one = BinarySTL({{0, 0, 0, 1, 0, 0, 0, 1, 0}});
    // The file with one triangle has 84 + 50 = 134 bytes, and the cases around it have 135 and
    // 133. Replacing the first five header bytes with "solid" keeps both size and count, so the
    // file stays binary although text STL begins with that word.
    const std::pair<const char*, std::pair<std::string, bool>> cases[] = {
        {"one triangle", {one, true}},
        {"a header that begins with solid", {"solid" + one.substr(5), true}},
        {"no triangles", {BinarySTLHeader(0), false}},
        {"one byte more", {one + "x", false}},
        {"one byte less", {one.substr(0, one.size() - 1), false}},
        {"shorter than a header", {std::string(83, ' '), false}},
        {"text", {"solid x\nfacet normal 0 0 1\nendfacet\nendsolid x\n", false}},
    };
    const std::string path = folder / "file.stl";
    for (const auto& [name, contents] : cases) {
        WriteFileBytes(path, contents.first);
        EXPECT_EQ(IsBinarySTL(path), contents.second) << name;
    }
    // Paths that cannot be read give false here, where ReadSTL throws.
    EXPECT_FALSE(IsBinarySTL(folder / "missing.stl"));
    EXPECT_FALSE(IsBinarySTL(folder.Path().string()));
}

TEST(STLRead, ReadsBinarySTLWrittenByOtherTools) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string path = folder / "assimp.stl";
    const std::vector<Eigen::Vector3d> vertices{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}};
    // The two faces share the edge from vertex 0 to vertex 2. STL stores corners without indices,
    // so the loop below compares positions corner by corner and not the numbering.
    const std::vector<Eigen::Vector3i> faces{{0, 1, 2}, {0, 2, 3}};
    WriteAssimp(path, vertices, {}, {}, {}, faces, {}, "");
    Positions positions;
    Triangles triangles;
    ReadSTL(path, positions, triangles);
    // Stops the test on a wrong count, since the loop indexes two triangles unchecked.
    ASSERT_EQ(triangles.size(), 2u);
    for (std::size_t t = 0; t < 2; ++t) {
        for (int corner = 0; corner < 3; ++corner) {
            const Eigen::Vector3d& expected = vertices[faces[t][corner]];
            EXPECT_EQ(positions[triangles[t][corner]], (std::array<float, 3>{float(expected.x()), float(expected.y()),
                                                                             float(expected.z())}));
        }
    }
    // A binary STL from the importer's own test models.
    ReadSTL("/usr/share/assimp/models/STL/Spider_binary.stl", positions, triangles);
    std::vector<Kor::Geometry::AnyMesh> meshes;
    ReadAssimp("/usr/share/assimp/models/STL/Spider_binary.stl", meshes);
    // The importer may split a file into several meshes, so their triangles are added up.
    std::size_t assimpTriangles = 0;
    for (const auto& mesh : meshes) {
        assimpTriangles += mesh.triangles.size();
    }
    // Rules out that both readers agree on next to nothing. The outputs still held the two
    // triangles read before, so the equal count also shows that they were replaced.
    EXPECT_GT(triangles.size(), 1000u);
    EXPECT_EQ(triangles.size(), assimpTriangles);
}

} // namespace
