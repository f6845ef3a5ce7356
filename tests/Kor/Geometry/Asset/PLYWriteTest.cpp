/*
 * Checks what WritePLY and PLYExporter put on disk, mostly by splitting the written file into
 * header and body with the two helpers below. Headers are compared as text, bodies by their size
 * against PlySize or by single bytes at computed offsets. Texture paths are followed through
 * write, read and write again while the process stands in an unrelated folder. Refused calls are
 * checked for their message and for leaving an existing file as it was.
 */
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "Kor/Core/FileSystem.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Asset/PLYExporter.h"
#include "MeshFixtures.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using namespace Kor::Geometry::Asset;
using Kor::Geometry::AnyMesh;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::ThrownMessage;

// The 11 added is the length of "end_header\n", so the marker line belongs to the header and Body
// starts at the first data byte. The file must contain the marker.
std::string Header(const std::string& file) {
    return file.substr(0, file.find("end_header\n") + 11);
}

std::string Body(const std::string& file) {
    return file.substr(Header(file).size());
}

// Pins the order of the properties as well as their names, because the body is laid out in that
// order. The texture is given as an absolute path and must appear relative to the mesh's folder.
TEST(PLYWrite, HeaderIsByteExact) {
    Kor::Testing::TemporaryDirectory folder;
    AnyMesh mesh = Kor::Testing::FullAnyMesh();
    mesh.texture = (folder.Path() / "tex.png").string();
    WritePLY(folder / "full.ply", mesh);
    EXPECT_EQ(Header(ReadFileBytes(folder / "full.ply")),
              "ply\nformat binary_little_endian 1.0\ncomment TextureFile tex.png\nelement vertex 6\n"
              "property float x\nproperty float y\nproperty float z\n"
              "property float nx\nproperty float ny\nproperty float nz\n"
              "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n"
              "property float s\nproperty float t\n"
              "element face 3\nproperty list uint8 int vertex_indices\n"
              "property float nx\nproperty float ny\nproperty float nz\n"
              "property list uint8 float texcoord\nend_header\n");

    // Without vertices the vertex element stays, with a count of zero, while the face element is
    // left out. The whole file is compared, which also shows that no body follows.
    WritePLY(folder / "empty.ply", AnyMesh());
    EXPECT_EQ(ReadFileBytes(folder / "empty.ply"),
              "ply\nformat binary_little_endian 1.0\nelement vertex 0\n"
              "property float x\nproperty float y\nproperty float z\nend_header\n");
}

// Moves the process into another folder for one test, so that nothing resolves against it.
class WorkingDirectory {
public:
    // The previous folder is already saved when this body runs, because member initializers come
    // first.
    explicit WorkingDirectory(const std::filesystem::path& path) { std::filesystem::current_path(path); }
    // Going back has to happen before the temporary folder is removed. The object is therefore
    // declared after that folder, and destruction in reverse order takes care of it.
    ~WorkingDirectory() { std::filesystem::current_path(m_previous); }
    // A copy would restore the folder a second time, at the end of its own lifetime.
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path m_previous = std::filesystem::current_path();
};

// Texture paths are stored relative to the mesh file's folder, so a file read in its stored form
// and written again beside itself is unchanged, and reading resolves against the mesh's folder,
// whatever the working directory.
TEST(PLYWrite, TexturePathsRoundTripFromAnyWorkingDirectory) {
    // The texture lies beside the mesh, below it, or above it. None of these image files is
    // created, so WritePLY works on the path alone.
    for (const std::string stored : {"tex.png", "images/tex.png", "../tex.png"}) {
        Kor::Testing::TemporaryDirectory folder;
        std::filesystem::create_directories(folder.Path() / "mesh");
        std::filesystem::create_directories(folder.Path() / "elsewhere");
        // Made absolute before the working directory changes, so that the comparisons at the end
        // still mean the same place.
        const std::filesystem::path meshFolder = Kor::FileSystem::Absolute(folder.Path() / "mesh");
        AnyMesh mesh = Kor::Testing::FullAnyMesh();
        // Normalising removes the "..", so for the third path the writer gets folder/tex.png and
        // has to work out "../tex.png" itself.
        mesh.texture = (meshFolder / stored).lexically_normal().string();
        WritePLY(folder / "mesh/first.ply", mesh);

        const WorkingDirectory elsewhere(folder.Path() / "elsewhere");
        AnyMesh asStored;
        // With false the path comes back as it stands in the file.
        ReadPLY(folder / "mesh/first.ply", asStored, false);
        EXPECT_EQ(asStored.texture, stored);
        // The texture is relative here while the process is in another folder. If the writer
        // resolved it against the working directory, the stored path would lead into "elsewhere"
        // and the two files would differ.
        WritePLY(folder / "mesh/second.ply", asStored);
        EXPECT_EQ(ReadFileBytes(folder / "mesh/second.ply"), ReadFileBytes(folder / "mesh/first.ply")) << stored;
        AnyMesh absolute;
        ReadPLY(folder / "mesh/second.ply", absolute, true);
        // Both sides are normalised because a resolved path may still contain "..", which would
        // differ as text though it names the same file.
        EXPECT_EQ(std::filesystem::path(absolute.texture).lexically_normal(), (meshFolder / stored).lexically_normal())
            << stored;
    }
}

// Mask 0 gives 6 * 12 bytes of positions, 2 * 13 of triangles and 17 for the quad, 115 in all.
// With every attribute a vertex takes 12 + 12 + 3 + 8 = 35 bytes and the faces 162, which makes
// 372.
TEST(PLYWrite, PlySizeIsTheBodySizeForEveryAttributeCombination) {
    Kor::Testing::TemporaryDirectory folder;
    for (int mask = 0; mask < 32; ++mask) {
        const AnyMesh mesh = Kor::Testing::AttributeSubset(mask);
        WritePLY(folder / "subset.ply", mesh);
        const std::uint64_t predicted =
            PlySize(6, 2, 1, mask & 1, mask & 2, mask & 4, mask & 8, mask & 16);
        EXPECT_EQ(Body(ReadFileBytes(folder / "subset.ply")).size(), predicted) << "mask " << mask;
    }
    // A triangle with normal and corner coordinates takes 13 + 12 + (1 + 6 * 4) = 50 bytes, a quad
    // 17 + 12 + (1 + 8 * 4) = 62. With no vertices the result is the face part alone.
    EXPECT_EQ(PlySize(0, 2, 1, false, false, false, true, true), 2u * 50 + 62);
}

TEST(PLYWrite, ColoursRoundHalvesAwayFromZeroAndClamp) {
    Kor::Testing::TemporaryDirectory folder;
    const std::vector<Eigen::Vector3d> positions(2, Eigen::Vector3d::Zero());
    // The values cover a half (0.5 * 255 = 127.5, stored as 128), one above the range, one below
    // it, and a NaN, which must become 0.
    const std::vector<Eigen::Vector3d> colors = {{0.5, 1.2, -0.1}, {std::nan(""), 1.0, 0.0}};
    WritePLY(folder / "colors.ply", positions, {}, colors, {}, {}, {}, "");
    const std::string body = Body(ReadFileBytes(folder / "colors.ply"));
    // Each vertex takes 12 bytes of position and 3 of colour, so the colours start at byte 12 and
    // at 15 + 12 = 27. The casts below are needed where char is signed, since 128 would otherwise
    // compare as -128.
    ASSERT_EQ(body.size(), 2u * 15);
    EXPECT_EQ(static_cast<unsigned char>(body[12]), 128);
    EXPECT_EQ(static_cast<unsigned char>(body[13]), 255);
    EXPECT_EQ(static_cast<unsigned char>(body[14]), 0);
    EXPECT_EQ(static_cast<unsigned char>(body[27]), 0);
    EXPECT_EQ(static_cast<unsigned char>(body[28]), 255);
}

TEST(PLYWrite, RefusedCallsLeaveTheOldFile) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string path = folder / "keep.ply";
    Kor::Testing::WriteFileBytes(path, "old");
    const std::vector<Eigen::Vector3d> one(1, Eigen::Vector3d::Zero());
    // These arrays describe one vertex with a triangle and a quad whose indices are all 0 and thus
    // valid. That leaves the missing quad normals as the only reason for a refusal.
    const float triangleNormal[3] = {0, 0, 1};
    const std::uint32_t quad[4] = {0, 0, 0, 0};
    const std::uint32_t triangle[3] = {0, 0, 0};
    const float position[3] = {0, 0, 0};
    // The calls are stored as functions so that they run inside ThrownMessage. They capture the
    // arrays above by reference.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { WritePLY(path, {}, one, {}, {}, {}, {}, ""); }, "Assertion failed: normals.empty() || normals.size() == positions.size()"},
        {[&] { WritePLY(path, {}, {}, one, {}, {}, {}, ""); }, "Assertion failed: colors.empty() || colors.size() == positions.size()"},
        {[&] { WritePLY(path, 0, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ""); },
         "Assertion failed: (triangleCount == 0) || triangles"},
        {[&] { WritePLY(path, 0, 0, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ""); },
         "Assertion failed: (quadCount == 0) || quads"},
        {[&] { WritePLY(path, 1, 1, 1, position, nullptr, nullptr, nullptr, triangle, quad, triangleNormal, nullptr, nullptr, nullptr, ""); },
         "Face normals must be given for the triangles and the quads alike."},
        {[&] { WritePLY(path, one, {}, {}, {}, {}, {}, folder / "a\nb.png"); },
         "The texture path 'a\nb.png' holds a line break, which a mesh file cannot store."},
    };
    for (const auto& [write, message] : cases) {
        EXPECT_EQ(ThrownMessage(write), message);
        // Checked after every call: a writer that opened the file before checking its arguments
        // would have emptied it.
        EXPECT_EQ(ReadFileBytes(path), "old");
    }
}

// A PLY file written here names one texture, so the coordinates of several meshes could not all
// refer to the right image. With two meshes the exporter therefore drops both the path and the
// coordinates.
TEST(PLYWrite, ExporterKeepsTextureDataOnlyForASingleMesh) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string texture = folder / "tex.png";
    Kor::Testing::WriteFileBytes(texture, "png");
    // Runs one export and returns the header. Only the face flag varies, the other options stay
    // on, so differences come from the meshes added or from that flag.
    const auto header = [&](const std::function<void(PLYExporter&)>& add, bool faces) {
        PLYExporter exporter(true, true, faces, true);
        add(exporter);
        exporter.Write(folder / "out.ply");
        return Header(ReadFileBytes(folder / "out.ply"));
    };
    const std::string single = header([&](PLYExporter& e) { e.AddMesh(Kor::Testing::TexturedMesh(texture)); }, true);
    EXPECT_NE(single.find("comment TextureFile tex.png\n"), std::string::npos);
    EXPECT_NE(single.find("property float s\n"), std::string::npos);
    const std::string two = header(
        [&](PLYExporter& e) {
            e.AddMesh(Kor::Testing::TexturedMesh(texture));
            e.AddMesh(Kor::Testing::TexturedMesh(texture));
        },
        true);
    EXPECT_EQ(two.find("TextureFile"), std::string::npos);
    EXPECT_EQ(two.find("property float s\n"), std::string::npos);
    // The two meshes are merged into one vertex and one face element: 2 * 4 vertices and 2 * 2
    // triangles.
    EXPECT_NE(two.find("element vertex 8\n"), std::string::npos);
    EXPECT_NE(two.find("element face 4\n"), std::string::npos);
    const std::string points = header([&](PLYExporter& e) { e.AddMesh(Kor::Testing::TexturedMesh(texture)); }, false);
    // Even a single mesh loses its texture path when faces are switched off.
    EXPECT_EQ(points.find("TextureFile"), std::string::npos);
    EXPECT_EQ(points.find("element face"), std::string::npos);
}

} // namespace
