/*
 * Exercises ReadPLY with files from three sources: WritePLY, Open3D, and headers and bodies put
 * together here byte by byte. A handmade file is the concatenation of Header, Points and the face
 * helpers, so the counts announced in the header and the bytes that follow can be made to agree or
 * to disagree on purpose. Tests write to a temporary folder, read the file back, and compare
 * either the mesh or the exact text of the exception. The reader has overloads for an AnyMesh, for
 * a triangle mesh and for bare points, and the narrower ones must refuse what they cannot hold.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <open3d/io/TriangleMeshIO.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "MeshFixtures.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using namespace Kor::Geometry::Asset;
using Kor::Geometry::AnyMesh;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;

// Copies the values' in-memory bytes, so T must be trivially copyable. The files announce
// binary_little_endian, which makes the result right only on a little-endian machine.
template <typename T>
std::string Bytes(std::initializer_list<T> values) {
    std::string bytes;
    for (const T& value : values) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    return bytes;
}

// A count byte and three 4-byte indices, 13 bytes in all, laid out as indexList declares. The
// indices are unsigned here although the header says int, so that a test can store a value such as
// 4000000000.
std::string Triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return "\x03" + Bytes<std::uint32_t>({a, b, c});
}

// One count byte and four indices make 17 bytes, 4 more than a triangle. The size-based split
// between triangles and quads rests on that difference.
std::string Quad(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return "\x04" + Bytes<std::uint32_t>({a, b, c, d});
}

// These three floats take 12 bytes per vertex, which is what Points produces. Another vertex
// layout needs a body of its own.
const std::string positionsOnly = "property float x\nproperty float y\nproperty float z\n";
const std::string indexList = "property list uchar int vertex_indices\n";

// A negative face count leaves the face element out altogether, which is different from announcing
// zero faces. Callers that put lines of their own after the magic line cut the leading "ply\n" off
// with substr(4).
std::string Header(int vertices, int faces, const std::string& vertexProperties = positionsOnly,
                   const std::string& faceProperties = indexList) {
    std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(vertices) + "\n" +
                         vertexProperties;
    if (faces >= 0) {
        header += "element face " + std::to_string(faces) + "\n" + faceProperties;
    }
    return header + "end_header\n";
}

// Vertex i is (i, 1, 2), so the vertices differ and a shift in the body would show in x.
std::string Points(int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        bytes += Bytes<float>({static_cast<float>(i), 1, 2});
    }
    return bytes;
}

// Every attribute combination the writer produces reads back unchanged through all three readers.
TEST(PLYRead, ReadsBackEveryAttributeCombination) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string path = folder / "mesh.ply";
    // The five low bits of the mask each switch one optional attribute, so 0 to 31 covers all
    // combinations.
    for (int mask = 0; mask < 32; ++mask) {
        AnyMesh mesh = Kor::Testing::AttributeSubset(mask);
        // Bit 4 also governs the texture path here. The blank in the file name checks that the
        // header comment is read to the end of its line and not just to the next blank. The path
        // is absolute because the read below asks for a resolved one.
        mesh.texture = mask & 4 ? (folder.Path() / "tex ture.png").string() : "";
        WritePLY(path, mesh);
        AnyMesh read;
        ReadPLY(path, read, true);
        EXPECT_EQ(read, mesh) << "mask " << mask;
        EXPECT_EQ(read.texture, mesh.texture);

        // Every one of these files holds a quad.
        std::vector<Eigen::Vector3d> positions, normals, colors;
        // This overload returns no faces, yet it still refuses a file with quads instead of
        // skipping them.
        EXPECT_EQ(ThrownMessage([&] { ReadPLY(path, positions, normals, colors); }), "Quad faces are not supported.");
    }
    // The triangle-mesh and point readers, on a mesh without quads or face normals.
    AnyMesh triangles = Kor::Testing::FullAnyMesh();
    // What remains are the two triangles. Their corner texture coordinates come before the quad's,
    // so keeping the first 2 * 3 = 6 entries drops exactly those of the removed quad.
    triangles.quads.clear();
    triangles.faceNormals.clear();
    triangles.faceUVs.resize(6);
    triangles.texture = folder / "tex.png";
    WritePLY(path, triangles);
    std::vector<Eigen::Vector3d> positions, normals, colors;
    std::vector<cv::Vec2f> uvs;
    std::vector<Eigen::Vector3i> faces;
    std::vector<Eigen::Vector2d> cornerUVs;
    std::string texture;
    ReadPLY(path, positions, normals, colors, uvs, faces, cornerUVs, texture);
    ASSERT_EQ(positions.size(), 6u);
    EXPECT_EQ(positions[5], Eigen::Vector3d(2, 1, 0.5));
    EXPECT_EQ(normals[3], Eigen::Vector3d(0, 0, -1));
    // Colours are stored as one byte per channel, so the value that comes back is a multiple of
    // 1/255, here 80/255, and is compared in float precision.
    EXPECT_FLOAT_EQ(static_cast<float>(colors[2][0]), 80.0f / 255.0f);
    EXPECT_EQ(uvs[1], cv::Vec2f(0.125f, 0.875f));
    EXPECT_EQ(faces, (std::vector<Eigen::Vector3i>{{0, 1, 2}, {0, 2, 3}}));
    ASSERT_EQ(cornerUVs.size(), 6u);
    EXPECT_EQ(cornerUVs[5], Eigen::Vector2d(0.3125, 0.5));
    EXPECT_EQ(texture, triangles.texture);
    // The vectors still hold the result of the previous read. Six entries and not twelve show that
    // the reader replaces its outputs and does not append to them.
    ReadPLY(path, positions, normals, colors);
    EXPECT_EQ(positions.size(), 6u);
    EXPECT_EQ(colors.size(), 6u);
}

// Covers headers that other programs write, then the triangle and quad split, then a long texture
// comment. The same mesh object is read into three times, so leftovers of an earlier file would
// show up in the later checks.
TEST(PLYRead, AcceptsTheUsualOtherNamesAndLayouts) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string path = folder / "other.ply";
    // Colours before positions, uint8 and uchar, texture_u/v, uint indices named vertex_index,
    // no format line, nx and ny without nz (skipped), a comment and an empty element.
    const std::string vertexProperties =
        "property uchar red\nproperty uint8 green\nproperty uchar blue\nproperty float x\nproperty float y\n"
        "property float z\nproperty float nx\nproperty float ny\nproperty float texture_u\nproperty float texture_v\n";
    const std::string header = "ply\ncomment made elsewhere\nelement vertex 3\n" + vertexProperties +
                               "element material 0\nproperty float shininess\nelement face 1\n"
                               "property list uint8 uint vertex_index\nend_header\n";
    std::string body;
    for (int i = 0; i < 3; ++i) {
        // The explicit length 3 is needed because the colour contains a zero byte, at which a
        // plain literal would end. 0x33 is 51, and 51/255 gives the 0.2 expected below. The two
        // sevens are nx and ny: were they not skipped by their full 8 bytes, they would turn up as
        // texture coordinates.
        body += std::string("\xff\x00\x33", 3) + Bytes<float>({float(i), 0, 0, 7, 7, 0.5f, 0.25f});
    }
    WriteFileBytes(path, header + body + Triangle(2, 1, 0));
    AnyMesh mesh;
    ReadPLY(path, mesh, false);
    EXPECT_EQ(mesh.positions, (std::vector<AnyMesh::Vector3>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
    EXPECT_TRUE(mesh.normals.empty());
    EXPECT_EQ(mesh.colors[1], (AnyMesh::Vector3{1, 0, 0.2f}));
    EXPECT_EQ(mesh.uvs[2], (AnyMesh::Vector2{0.5f, 0.25f}));
    EXPECT_EQ(mesh.triangles, (std::vector<AnyMesh::Triangle>{{2, 1, 0}}));

    // Two triangles and a quad: the split comes from the size of the body.
    WriteFileBytes(path, Header(5, 3) + Points(5) + Triangle(0, 1, 2) + Quad(1, 2, 3, 4) + Triangle(2, 3, 4));
    // The faces take 13 + 17 + 13 = 43 bytes. Three triangles would take 39, and the 4 bytes left
    // over, at 4 per quad, mean one quad. The mixed order in the file must not matter: each face
    // lands in its own list, in file order.
    ReadPLY(path, mesh, false);
    EXPECT_EQ(mesh.triangles, (std::vector<AnyMesh::Triangle>{{0, 1, 2}, {2, 3, 4}}));
    EXPECT_EQ(mesh.quads, (std::vector<AnyMesh::Quad>{{1, 2, 3, 4}}));

    // A texture comment far longer than 127 bytes, with blanks, kept as written.
    const std::string longTexture = std::string(300, 'a') + " b.png";
    // The comment has to follow the magic line, so the "ply\n" of Header is cut off and written by
    // hand in front of it.
    WriteFileBytes(path, "ply\ncomment TextureFile " + longTexture + "\n" + Header(1, -1).substr(4) + Points(1));
    ReadPLY(path, mesh, false);
    EXPECT_EQ(mesh.texture, longTexture);
}

// Each row pairs a malformed file with the complete message it must raise, so a file refused for
// the wrong reason fails as well. Files and messages are compared through the AnyMesh reader
// first, then the triangle-mesh reader is given files that are valid but beyond what it can hold.
TEST(PLYRead, RefusesBrokenAndHostileFiles) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string path = folder / "bad.ply";
    std::string manyLines = "ply\n";
    // With 101 comments before it, end_header comes too late for the reader, which gives up on the
    // header as incomplete. The row below that simply stops in the header ends in the same
    // assertion.
    for (int i = 0; i < 101; ++i) {
        manyLines += "comment line\n";
    }
    struct Case {
        const char* name;
        std::string contents;
        std::string message;
    };
    // Several rows have sizes chosen with care. "Five corners" has 1 + 16 = 17 bytes, the size of
    // a quad, so only the count byte betrays it. "Extra bytes" adds 4 to a 13-byte triangle and
    // again gives 17, so the size suggests a quad while the count byte says triangle. "More quads"
    // has 17 + 17 + 10 = 44 bytes where two faces take at most 34. "Vertex body cut short" has 26
    // bytes of the 36 needed. The camera element is refused, while the empty material element in
    // the test above is accepted.
    const Case cases[] = {
        {"not a PLY file", "plx\n", path + " is not a PLY file."},
        {"CR line ends", "ply\r\nformat binary_little_endian 1.0\r\nend_header\r\n", path + " is not a PLY file."},
        {"ascii", "ply\nformat ascii 1.0\nend_header\n", "Unsupported format 'ascii 1.0'."},
        {"big endian", "ply\nformat binary_big_endian 1.0\nend_header\n", "Unsupported format 'binary_big_endian 1.0'."},
        {"101 header lines", manyLines + "end_header\n", "Assertion failed: headerComplete"},
        {"ends in the header", "ply\nelement vertex 1\n", "Assertion failed: headerComplete"},
        {"negative vertex count", "ply\nelement vertex -1\nend_header\n", "Assertion failed: vertexCount >= 0"},
        {"negative face count", "ply\nelement face -3\nend_header\n", "Assertion failed: faceCount >= 0"},
        {"alpha", Header(1, -1, positionsOnly + "property uchar alpha\n"), "Unhandled vertex property 'uchar alpha'."},
        {"float32", Header(1, -1, "property float32 x\n"), "Unhandled vertex property 'float32 x'."},
        {"repeated x", Header(1, -1, positionsOnly + "property float x\n"), "Unhandled vertex property 'float x'."},
        {"int count list", Header(1, 1, positionsOnly, "property list int int vertex_indices\n"),
         "Unhandled face property 'list int int vertex_indices'."},
        {"repeated index list", Header(1, 1, positionsOnly, indexList + indexList),
         "Unhandled face property 'list uchar int vertex_indices'."},
        {"huge vertex count, tiny body", Header(2147483647, -1) + Points(1),
         "The file is too small to contain all the vertex data."},
        {"vertex body cut short", Header(3, -1) + Points(2) + "xx", "The file is too small to contain all the vertex data."},
        {"no positions", Header(2, -1, "property float nx\nproperty float ny\nproperty float nz\n") + Points(2),
         "Unhandled vertex case [2]."},
        {"huge face count", Header(3, 2147483647) + Points(3) + Triangle(0, 1, 2),
         "The file is too small to contain all the face data."},
        {"only texture coordinates", Header(3, 1, positionsOnly, "property list uchar float texcoord\n") + Points(3) +
                                          std::string(25, '\x06'),
         "Unhandled face case [8]."},
        {"five corners", Header(5, 1) + Points(5) + "\x05" + Bytes<std::uint32_t>({0, 1, 2, 3}),
         "Unsupported number of face vertices [5]. Must be 3 or 4."},
        {"index beyond the vertices", Header(3, 1) + Points(3) + Triangle(0, 1, 4000000000u),
         "The face vertex index 4000000000 is beyond the 3 vertices."},
        {"more quads than the size allows", Header(4, 2) + Points(4) + Quad(0, 1, 2, 3) + Quad(0, 1, 2, 3) + "xxxxxxxxxx",
         "The face data does not match the size of the file."},
        {"extra bytes after the faces", Header(3, 1) + Points(3) + Triangle(0, 1, 2) + "xxxx",
         "The face data does not match the size of the file."},
        {"unknown element before the vertices", "ply\nelement camera 1\nproperty float x\n" + Header(1, -1).substr(4) +
                                                    Points(2),
         "Unsupported element 'camera 1'."},
    };
    for (const Case& c : cases) {
        WriteFileBytes(path, c.contents);
        AnyMesh mesh;
        // The mesh is new for each row, so nothing carries over from an earlier file.
        EXPECT_EQ(ThrownMessage([&] { ReadPLY(path, mesh, true); }), c.message) << c.name;
    }
    WriteFileBytes(path, "ply\nelement vertex many\nend_header\n");
    AnyMesh mesh;
    // A count that is not a number is checked by the type of the exception alone, which is why it
    // stands outside the table.
    EXPECT_THROW(ReadPLY(path, mesh, true), std::invalid_argument);

    // Quads and face normals are not for the triangle-mesh reader.
    std::vector<Eigen::Vector3d> positions, normals, colors;
    std::vector<cv::Vec2f> uvs;
    std::vector<Eigen::Vector3i> triangles;
    std::vector<Eigen::Vector2d> triangleUVs;
    std::string texture;
    // This file is well formed and an AnyMesh could take it. The refusal comes from the overload,
    // whose face type has three corners.
    WriteFileBytes(path, Header(4, 1) + Points(4) + Quad(0, 1, 2, 3));
    EXPECT_EQ(ThrownMessage([&] { ReadPLY(path, positions, normals, colors, uvs, triangles, triangleUVs, texture); }),
              "Quad faces are not supported.");
    // Properties are stored face by face in header order, so the 12 bytes of the normal directly
    // follow the 13 of the triangle.
    WriteFileBytes(path, Header(3, 1, positionsOnly, indexList + "property float nx\nproperty float ny\nproperty float nz\n") +
                             Points(3) + Triangle(0, 1, 2) + Bytes<float>({0, 0, 1}));
    EXPECT_EQ(ThrownMessage([&] { ReadPLY(path, positions, normals, colors, uvs, triangles, triangleUVs, texture); }),
              "Face normals are not supported.");
}

TEST(PLYRead, SizeArithmeticHoldsBeyondTwoGibibytes) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string path = folder / "large.ply";
    // A sparse file: one face announced, three gibibytes of body. In 32 bits the quad count
    // derived from this size would wrap; here it is plainly too many quads for one face.
    WriteFileBytes(path, Header(3, 1) + Points(3));
    // The suffix matters: 3 << 30 does not fit in a 32-bit int. The file grows by 3221225472 zero
    // bytes, which most file systems record without using the disk space.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) + (3ull << 30));
    AnyMesh mesh;
    EXPECT_EQ(ThrownMessage([&] { ReadPLY(path, mesh, true); }), "The face data does not match the size of the file.");
}

// Goes through both directions with one mesh: our writer to Open3D's reader, then Open3D's writer
// to our reader. The second half starts from what Open3D read in the first, so a failure in the
// first half also affects the second.
TEST(PLYRead, OpenThreeDAndOurReaderReadEachOthersFiles) {
    Kor::Testing::TemporaryDirectory folder;
    AnyMesh ours = Kor::Testing::FullAnyMesh();
    // Reduces the mesh to triangles with vertex attributes. The per-vertex texture coordinates
    // stay in, so Open3D has to get past the s and t properties to find the next vertex.
    ours.quads.clear();
    ours.faceNormals.clear();
    ours.faceUVs.clear();
    WritePLY(folder / "ours.ply", ours);
    open3d::geometry::TriangleMesh theirs;
    ASSERT_TRUE(open3d::io::ReadTriangleMesh(folder / "ours.ply", theirs, {}));
    ASSERT_EQ(theirs.vertices_.size(), 6u);
    ASSERT_EQ(theirs.vertex_colors_.size(), 6u);
    ASSERT_EQ(theirs.vertex_normals_.size(), 6u);
    for (std::size_t v = 0; v < 6; ++v) {
        for (int axis = 0; axis < 3; ++axis) {
            // Positions and normals can be compared exactly, since every float has an exact
            // double. Colours need a tolerance because dividing a byte by 255 rounds differently
            // in the two precisions.
            EXPECT_EQ(theirs.vertices_[v][axis], ours.positions[v][axis]);
            EXPECT_EQ(theirs.vertex_normals_[v][axis], ours.normals[v][axis]);
            EXPECT_NEAR(theirs.vertex_colors_[v][axis], ours.colors[v][axis], 1e-6);
        }
    }
    EXPECT_EQ(theirs.triangles_, (std::vector<Eigen::Vector3i>{{0, 1, 2}, {0, 2, 3}}));

    // Open3D writes positions and normals in double precision and indices as uint.
    ASSERT_TRUE(open3d::io::WriteTriangleMesh(folder / "theirs.ply", theirs, false, false, true, true, true, false));
    AnyMesh read;
    ReadPLY(folder / "theirs.ply", read, true);
    // The doubles in this file came from floats, so narrowing them again gives the original values
    // and exact comparison holds.
    EXPECT_EQ(read.positions, ours.positions);
    EXPECT_EQ(read.normals, ours.normals);
    EXPECT_EQ(read.triangles, ours.triangles);
    for (std::size_t v = 0; v < 6; ++v) {
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(read.colors[v][axis], ours.colors[v][axis], 1e-6);
        }
    }
}

} // namespace
