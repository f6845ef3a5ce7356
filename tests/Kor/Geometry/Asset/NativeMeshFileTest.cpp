/*
 * Checks the native mesh file byte by byte and through round trips: a format line, one "name:
 * count" line per array present, an empty line, then the raw arrays. Reading is tolerant about the
 * order of lines and about extra content, but refuses counts, sizes and indices that do not fit
 * the file. Each test works in its own temporary folder, and failures are compared by their exact
 * message where it is fixed.
 */
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Kor/Geometry/AnyMesh.h"
#include "MeshFixtures.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Geometry::AnyMesh;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;

// Copies the memory as it is, so the expected files hold numbers in the machine's own byte order.
std::string Bytes(const void* data, std::size_t size) {
    return std::string(static_cast<const char*>(data), size);
}

TEST(NativeMeshFile, EmptyMeshIsTheFormatLineAndAnEmptyLine) {
    Kor::Testing::TemporaryDirectory folder;
    AnyMesh().Write(folder / "empty.mesh");
    EXPECT_EQ(ReadFileBytes(folder / "empty.mesh"), "Quellfordstrand Mesh\n\n");
    // Starts from a full mesh to show that reading replaces old arrays, including those the file
    // does not mention.
    AnyMesh read = Kor::Testing::FullAnyMesh();
    read.Read(folder / "empty.mesh");
    EXPECT_EQ(read, AnyMesh());
}

TEST(NativeMeshFile, WritesTheHeaderAndRawArraysInTheFixedOrder) {
    Kor::Testing::TemporaryDirectory folder;
    AnyMesh mesh = Kor::Testing::FullAnyMesh();
    mesh.texture = (folder.Path() / "tex.png").string();
    mesh.Write(folder / "full.mesh");
    // The texture is set as an absolute path inside the folder but stored relative to the mesh
    // file. The 10 face UVs are one per face corner: 2 * 3 + 1 * 4.
    const std::string header =
        "Quellfordstrand Mesh\npositions: 6\nnormals: 6\ncolors: 6\nuvs: 6\ntriangles: 2\nquads: 1\n"
        "face normals: 3\nface uvs: 10\ntexture: tex.png\n\n";
    // Sizes are count times element size with 4-byte numbers: 6 positions of 3 floats give 72, 6
    // UVs of 2 floats give 48, and 3 face normals give 36.
    const std::string body = Bytes(mesh.positions.data(), 72) + Bytes(mesh.normals.data(), 72) +
                             Bytes(mesh.colors.data(), 72) + Bytes(mesh.uvs.data(), 48) +
                             Bytes(mesh.triangles.data(), 24) + Bytes(mesh.quads.data(), 16) +
                             Bytes(mesh.faceNormals.data(), 36) + Bytes(mesh.faceUVs.data(), 80);
    EXPECT_EQ(ReadFileBytes(folder / "full.mesh"), header + body);

    AnyMesh read;
    read.Read(folder / "full.mesh");
    EXPECT_EQ(read, mesh);
    EXPECT_EQ(read.texture, mesh.texture);
}

TEST(NativeMeshFile, ReadsWhatOtherWritersMayProduce) {
    Kor::Testing::TemporaryDirectory folder;
    const float positions[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::uint32_t triangle[3] = {2, 1, 0};
    // Lines in another order with blocks to match, a count without a blank, a count followed by
    // letters, a line of no token, extra bytes at the end, and a relative texture path.
    WriteFileBytes(folder.Path() / "other.mesh", "Quellfordstrand Mesh\ntriangles:1\nsomething else\npositions: 3xyz\n"
                                                 "texture: sub/tex.png  \n\n" +
                                                     Bytes(triangle, 12) + Bytes(positions, 36) + "trailing");
    AnyMesh read;
    read.Read(folder / "other.mesh");
    ASSERT_EQ(read.positions.size(), 3u);
    // Proves that the blocks are read in the order of the header lines: the 12 triangle bytes come
    // first here, and taking them as positions would shift every coordinate.
    EXPECT_EQ(read.positions[2], (AnyMesh::Vector3{7, 8, 9}));
    EXPECT_EQ(read.triangles, (std::vector<AnyMesh::Triangle>{{2, 1, 0}}));
    // The blanks after the path in the file are dropped, and the mesh file's folder is put in
    // front.
    EXPECT_EQ(read.texture, (folder.Path() / "sub/tex.png").string());
}

TEST(NativeMeshFile, RefusesBrokenFilesWithoutAllocatingForThem) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string path = folder / "bad.mesh";
    const std::string notOurs = path + " is not a Quellfordstrand mesh.";
    const float point[3] = {1, 2, 3};
    const std::uint32_t outside[3] = {0, 0, 1};
    struct Case {
        const char* name;
        std::string contents;
        std::string message;
    };
    // The huge counts would need about 24 GB of positions or 32 GB of quads, so they have to fail
    // against the actual file size. The truncated body has 17 of the 24 bytes that two positions
    // take. With one vertex only index 0 is valid, so index 1 is the smallest that must fail.
    const Case cases[] = {
        {"carriage return", "Quellfordstrand Mesh\r\n\n", notOurs},
        {"trailing blank", "Quellfordstrand Mesh \n\n", notOurs},
        {"empty file", "", notOurs},
        {"other format", "ply\nformat binary_little_endian 1.0\n", notOurs},
        {"huge count, tiny body", "Quellfordstrand Mesh\npositions: 2147483647\n\n0123456789", "Cannot read mesh data."},
        {"huge quad count", "Quellfordstrand Mesh\nquads: 2000000000\n\n", "Cannot read mesh data."},
        {"negative count", "Quellfordstrand Mesh\npositions: -1\n\n", "Assertion failed: size >= 0"},
        {"truncated body", "Quellfordstrand Mesh\npositions: 2\n\n" + Bytes(point, 12) + "12345",
         "Cannot read mesh data."},
        {"index beyond the vertices",
         "Quellfordstrand Mesh\npositions: 1\ntriangles: 1\n\n" + Bytes(point, 12) + Bytes(outside, 12),
         "The mesh file " + path + " has a face with the vertex index 1, but only 1 vertices."},
        {"header line without end", "Quellfordstrand Mesh\n" + std::string(70000, 'x'), notOurs},
    };
    for (const Case& c : cases) {
        WriteFileBytes(path, c.contents);
        AnyMesh mesh;
        EXPECT_EQ(ThrownMessage([&] { mesh.Read(path); }), c.message) << c.name;
    }
    // One count is no number and the other does not fit 32 bits. std::invalid_argument and
    // std::out_of_range both derive from std::logic_error, so the check accepts either and leaves
    // the text open.
    for (const char* count : {"abc", "99999999999"}) {
        WriteFileBytes(path, std::string("Quellfordstrand Mesh\npositions: ") + count + "\n\n");
        AnyMesh mesh;
        EXPECT_THROW(mesh.Read(path), std::logic_error) << count;
    }
    AnyMesh mesh;
    EXPECT_EQ(ThrownMessage([&] { mesh.Read(folder / "missing.mesh"); }),
              "Cannot read from " + (folder / "missing.mesh") + ": No such file or directory.");
}

TEST(NativeMeshFile, RefusedWritesKeepTheOldFile) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string path = folder / "keep.mesh";
    WriteFileBytes(path, "old");
    AnyMesh mesh = Kor::Testing::FullAnyMesh();
    // A line break in the path would split the header's texture line in two. The expected message
    // shows the path already made relative.
    mesh.texture = (folder.Path() / "bad\nname.png").string();
    EXPECT_EQ(ThrownMessage([&] { mesh.Write(path); }),
              "The texture path 'bad\nname.png' holds a line break, which a mesh file cannot store.");
    EXPECT_EQ(ReadFileBytes(path), "old");
    // Without this the second write would fail on the texture path again and never show the error
    // for the missing folder.
    mesh.texture.clear();
    EXPECT_EQ(ThrownMessage([&] { mesh.Write(folder / "missing/keep.mesh"); }),
              "Cannot write to " + (folder / "missing/keep.mesh") + ": No such file or directory.");
    // Only keep.mesh may remain: neither refused write leaves a partial file behind or creates the
    // missing folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1);
}

} // namespace
