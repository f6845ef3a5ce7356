/*
 * Tests reading and writing one level above the single formats, where the file extension picks the
 * reader or writer and the options for normals, colours, faces and texture data decide what is
 * stored. Mesh, PointCloud and AnyMesh all pass through here, some formats by way of Open3D or
 * assimp. Many tests concern failure: which message a caller gets, what is logged, and that a
 * refused write leaves the folder as it was. Expected messages are spelled out in full, so a
 * change of wording has to be made here as well.
 */
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/ReadWrite.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/PointCloud.h"
#include "MeshFixtures.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

namespace fs = std::filesystem;
using namespace Kor::Geometry;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::ThrownMessage;

// Stops before the end marker, unlike a full header. Without a marker find returns npos and the
// whole file comes back.
std::string PlyHeader(const std::string& path) {
    const std::string bytes = ReadFileBytes(path);
    return bytes.substr(0, bytes.find("end_header"));
}

TEST(AssetReadWrite, ReadChoosesTheReaderByExtension) {
    Kor::Testing::TemporaryDirectory folder;
    // The upper-case extension checks that case does not matter. Six numbers on a line are a
    // position and a normal.
    Kor::Testing::WriteFileBytes(folder.Path() / "points.XYZ", "1 2 3 0 0 1\n4 5 6 0 1 0\n");
    // Starts with three meshes so that the count of one below proves the list is replaced and not
    // extended.
    std::vector<AnyMesh> meshes(3);
    Asset::Read(folder / "points.XYZ", meshes);
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0].positions.size(), 2u);
    EXPECT_EQ(meshes[0].normals.size(), 2u);
    // Only the last extension counts: ".bak" is unknown although ".xyz" comes before it.
    fs::copy_file(folder.Path() / "points.XYZ", folder.Path() / "points.xyz.bak");
    EXPECT_EQ(ThrownMessage([&] { Asset::Read(folder / "points.xyz.bak", meshes); }),
              "Cannot read mesh from " + (folder / "points.xyz.bak") + " : Unknown file format.");
    // A PLY file goes to assimp here.
    Asset::Write(folder / "mesh.ply", Kor::Testing::FullAnyMesh(), true, true, true, true);
    Asset::Read(folder / "mesh.ply", meshes);
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0].positions.size(), 6u);
}

// The four flags stand for normals, colours, faces and texture data, in that order. The test reads
// the resulting PLY headers, where each option leaves a line of its own.
TEST(AssetReadWrite, FlagsChooseWhatIsWritten) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string texture = folder / "tex.png";
    // The file has to exist, because a texture that is not there is dropped together with its
    // coordinates, as the missing.ply part shows. Its contents are not an image and need not be
    // one.
    Kor::Testing::WriteFileBytes(texture, "png");
    const Mesh mesh = Kor::Testing::TexturedMesh(texture);

    mesh.Write(folder / "all.ply", true, true, true, true);
    const std::string all = PlyHeader(folder / "all.ply");
    for (const char* line : {"comment TextureFile tex.png", "property float nx", "property uint8 red",
                             "property float s", "element face 2"}) {
        EXPECT_NE(all.find(line), std::string::npos) << line;
    }
    // The texture flag is on but has no effect: a Mesh without faces is written without texture
    // data.
    mesh.Write(folder / "points.ply", false, false, false, true);
    EXPECT_EQ(PlyHeader(folder / "points.ply"),
              "ply\nformat binary_little_endian 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
              "property float z\n");
    // A texture file that does not exist takes the texture data with it.
    Mesh missing = mesh;
    missing.texture = folder / "missing.png";
    missing.Write(folder / "missing.ply", true, true, true, true);
    EXPECT_EQ(PlyHeader(folder / "missing.ply").find("TextureFile"), std::string::npos);
    EXPECT_EQ(PlyHeader(folder / "missing.ply").find("property float s"), std::string::npos);
    // An AnyMesh keeps its per-vertex texture coordinates and texture path without faces.
    AnyMesh any = Kor::Testing::FullAnyMesh();
    any.texture = texture;
    Asset::Write(folder / "any.ply", any, false, false, false, true);
    const std::string anyHeader = PlyHeader(folder / "any.ply");
    EXPECT_NE(anyHeader.find("comment TextureFile tex.png"), std::string::npos);
    EXPECT_NE(anyHeader.find("property float s"), std::string::npos);
    EXPECT_EQ(anyHeader.find("element face"), std::string::npos);

    // An unknown extension is refused before any file is created.
    EXPECT_EQ(ThrownMessage([&] { mesh.Write(folder / "mesh.3ds", true, true, true, true); }),
              "Unsupported 3D asset file format extension: " + (folder / "mesh.3ds"));
    EXPECT_FALSE(fs::exists(folder.Path() / "mesh.3ds"));
}

// One mesh in a list must give the same bytes as writing it directly. With two meshes the format
// decides whether they stay apart.
TEST(AssetReadWrite, SeveralMeshesGoThroughAnExporter) {
    Kor::Testing::TemporaryDirectory folder;
    const Mesh mesh = Kor::Testing::TexturedMesh("");
    Asset::Write(folder / "one.ply", std::vector<Mesh>{mesh}, true, true, true, true);
    mesh.Write(folder / "single.ply", true, true, true, true);
    EXPECT_EQ(ReadFileBytes(folder / "one.ply"), ReadFileBytes(folder / "single.ply"));

    // XYZ has no notion of separate meshes, so the two come back as one point set of 4 + 4 points.
    // The normals are missing because the first flag is off.
    Asset::Write(folder / "two.xyz", std::vector<Mesh>{mesh, mesh}, false, true, true, true);
    std::vector<AnyMesh> meshes;
    Asset::Read(folder / "two.xyz", meshes);
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0].positions.size(), 8u);
    EXPECT_TRUE(meshes[0].normals.empty());

    // GLB keeps the meshes apart, and reading it gives two again.
    Asset::Write(folder / "two.glb", std::vector<Mesh>{mesh, mesh}, true, true, true, true);
    Asset::Read(folder / "two.glb", meshes);
    EXPECT_EQ(meshes.size(), 2u);
}

// Mesh tries our PLY reader first, logs its refusal as a warning, and lets Open3D try the same
// file. Only when that fails too does the caller get an exception.
TEST(AssetReadWrite, MeshReadFallsBackToOpenThreeDForPlyFilesOurReaderRefuses) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string path = folder / "ascii.ply";
    Kor::Testing::WriteFileBytes(path, "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                                       "property float z\nelement face 1\nproperty list uchar int vertex_indices\n"
                                       "end_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    // The capture must exist before the read, since the warnings are logged during construction of
    // the mesh.
    Kor::Testing::LogCapture log;
    const Mesh mesh(path);
    EXPECT_EQ(mesh.vertices_.size(), 3u);
    EXPECT_EQ(mesh.triangles_.size(), 1u);
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "ReadPLY failed: "));
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Unsupported format 'ascii 1.0'."));

    // The same file with corner index 7 for three vertices. Neither reader may let it through, and
    // only the fact that something is thrown is checked, not the text.
    Kor::Testing::WriteFileBytes(path, "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                                       "property float z\nelement face 1\nproperty list uchar int vertex_indices\n"
                                       "end_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n");
    EXPECT_NE(ThrownMessage([&] { Mesh broken(path); }), "no exception");
    // Both readers fail on this one, and the message that reaches the caller names the file and
    // not the reader.
    Kor::Testing::WriteFileBytes(path, "nothing");
    EXPECT_EQ(ThrownMessage([&] { Mesh broken(path); }), "Cannot read mesh from file " + path + ".");
    // An unsupported extension is reported as such, before the question arises whether the file
    // exists.
    EXPECT_EQ(ThrownMessage([&] { Mesh broken(folder / "mesh.abc"); }),
              "Unsupported 3D asset file format extension: " + (folder / "mesh.abc"));

    // Our own files come back with their texture coordinates and texture path.
    const std::string texture = folder / "tex.png";
    Kor::Testing::WriteFileBytes(texture, "png");
    Kor::Testing::TexturedMesh(texture).Write(folder / "textured.ply", true, true, true, true);
    const Mesh textured(folder / "textured.ply");
    EXPECT_EQ(textured.uvs.size(), 4u);
    // The header stores the path relative to the mesh, so the full path here shows that Mesh asks
    // for it to be resolved.
    EXPECT_EQ(textured.texture, texture);
}

// A mesh file read from its folder held open fails as a read by its path fails, with the same
// WARNING line of the library reader's refusal before the same failure: a missing file, a folder
// in the file's place, and a file whose folder is not there, which its reader never reaches. The
// line is one line: a control character in the path is escaped.
TEST(AssetReadWrite, AReadInAFolderHeldOpenFailsAsAReadByThePath) {
    Kor::Testing::TemporaryDirectory root;
    const std::string scan = root / "Scan-1";
    fs::create_directories(scan);
    int error = 0;
    // The handle stands for the folder itself, so the reads below give only a file name. A
    // non-zero error would make them meaningless, hence the assertion.
    const auto folder = Kor::FileSystem::FolderHandle::Open(scan, error);
    ASSERT_EQ(error, 0);
    struct Case {
        const char* what;
        std::string path;
        // The same read as by the path, but starting from the open folder.
        std::function<void()> heldRead;
    };
    // A folder carrying the name of a mesh file: it exists, but cannot be read as one.
    const std::string folderInItsPlace = scan + "/Folder.ply";
    fs::create_directories(folderInItsPlace);
    // The first two rows read through the open handle. In the last two there is no folder that
    // could be opened, so the refusal is called directly with ENOENT, the error that opening it
    // would have given.
    const Case cases[] = {
        {"missing file", scan + "/Scan-1.ply", [&] { Mesh().Read(folder, "Scan-1.ply"); }},
        {"folder in its place", folderInItsPlace, [&] { Mesh().Read(folder, "Folder.ply"); }},
        {"folder not there", root / "Scan-2/Scan-2.ply",
         [&] { RefuseUnopenedMesh(root / "Scan-2/Scan-2.ply", ENOENT); }},
        {"folder with a line feed in its name not there", root / "Scan\n3/Scan-3.ply",
         [&] { RefuseUnopenedMesh(root / "Scan\n3/Scan-3.ply", ENOENT); }},
    };
    // The message and the WARNING lines, each without the line that raised it.
    const auto failure = [](const std::function<void()>& read) {
        // Has to be alive before ThrownMessage runs the read on the next line, or the warnings
        // would be missed. Entry 0 of the result is the exception's message, the warnings follow
        // in order.
        const Kor::Testing::LogCapture log;
        std::vector<std::string> outcome{ThrownMessage(read)};
        for (const auto& line : log.Lines()) {
            if (line.severity == google::GLOG_WARNING) {
                outcome.push_back(line.text);
            }
        }
        return outcome;
    };
    for (const Case& c : cases) {
        const auto byPath = failure([&] { Mesh(c.path); });
        // One message and one warning. This is an assertion because the lines below index both
        // entries.
        ASSERT_EQ(byPath.size(), 2u) << c.what;
        // The message contains the path as it is, line feed included. Only the log line escapes
        // it.
        EXPECT_EQ(byPath[0], "Cannot read mesh from file " + c.path + ".") << c.what;
        EXPECT_EQ(byPath[1].rfind("ReadPLY failed: ", 0), 0u) << c.what;
        EXPECT_EQ(failure(c.heldRead), byPath) << c.what;
        const auto held = failure(c.heldRead);
        // Starts at 1 to pass over the exception's message, which may contain the line feed of the
        // path.
        for (std::size_t line = 1; line < held.size(); ++line) {
            EXPECT_EQ(held[line].find('\n'), std::string::npos) << c.what << ": " << held[line];
        }
    }
}

// The colours are only 0 and 1, which survive storage as bytes (0 and 255) unchanged, and the
// coordinates are small whole numbers that a float holds exactly. That is why everything can be
// compared for equality.
TEST(AssetReadWrite, PointCloudsRoundTrip) {
    Kor::Testing::TemporaryDirectory folder;
    PointCloud cloud;
    cloud.points_ = {{1, 2, 3}, {4, 5, 6}};
    cloud.normals_ = {{0, 0, 1}, {0, 1, 0}};
    cloud.colors_ = {{1, 0, 0}, {0, 0, 1}};
    cloud.Write(folder / "cloud.ply", true, true);
    const PointCloud read(folder / "cloud.ply");
    EXPECT_EQ(read.points_, cloud.points_);
    EXPECT_EQ(read.normals_, cloud.normals_);
    EXPECT_EQ(read.colors_, cloud.colors_);
    // XYZ files keep positions and normals; colours have no place in them.
    cloud.Write(folder / "cloud.xyz", true, true);
    const PointCloud xyz(folder / "cloud.xyz");
    EXPECT_EQ(xyz.points_, cloud.points_);
    EXPECT_EQ(xyz.normals_, cloud.normals_);
    EXPECT_TRUE(xyz.colors_.empty());
    // With both flags off the normals must be missing from the file itself, so reading it back
    // gives none.
    cloud.Write(folder / "bare.xyz", false, false);
    EXPECT_TRUE(PointCloud(folder / "bare.xyz").normals_.empty());
    cloud.Write(folder / "bare.ply", false, false);
    EXPECT_TRUE(PointCloud(folder / "bare.ply").normals_.empty());
    // The two formats fail differently for a missing file: OBJ gives the general message of
    // PointCloud, XYZ the system's own reason.
    EXPECT_EQ(ThrownMessage([&] { PointCloud missing(folder / "missing.obj"); }),
              "Cannot read point cloud from file " + (folder / "missing.obj") + ".");
    EXPECT_EQ(ThrownMessage([&] { PointCloud missing(folder / "missing.xyz"); }),
              "Cannot read from " + (folder / "missing.xyz") + ": No such file or directory.");
}

// STL holds triangles only, and assimp's DAE writer gives a point set no primitive element:
// both files would be refused by every reader, so they are refused before anything is written.
TEST(AssetReadWrite, StlAndDaeRefuseMeshesWithoutFaces) {
    // Three points would be enough for a triangle, but there is no face, and it is the missing
    // face that must cause the refusal.
    PointCloud cloud;
    cloud.points_ = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    const Mesh triangles = Kor::Testing::TexturedMesh("");
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const std::string& path)> write;
    };
    // Covers the ways a set without faces can arrive: a point cloud, a mesh or an AnyMesh with the
    // face flag off, and a list of meshes. In the list, one mesh with triangles does not make up
    // for the one without. The upper-case ".DAE" checks that the refusal ignores case as well.
    const Case cases[] = {
        {"point cloud as STL", "points.stl", [&](const std::string& path) { cloud.Write(path, true, false); }},
        {"point cloud as DAE", "points.dae", [&](const std::string& path) { cloud.Write(path, true, false); }},
        {"mesh without faces as STL", "mesh.stl",
         [&](const std::string& path) { triangles.Write(path, true, false, false, false); }},
        {"mesh without faces as DAE", "mesh.DAE",
         [&](const std::string& path) { triangles.Write(path, true, false, false, false); }},
        {"any mesh without faces as STL", "any.stl",
         [&](const std::string& path) { Asset::Write(path, Kor::Testing::FullAnyMesh(), true, false, false, false); }},
        {"a point set among meshes as STL", "two.stl",
         [&](const std::string& path) {
             Mesh points;
             points.vertices_ = cloud.points_;
             Asset::Write(path, std::vector<Mesh>{triangles, points}, false, false, true, false);
         }},
    };
    for (const Case& c : cases) {
        // Run once with no file at the path and once with an old one, which has to keep its
        // contents.
        for (const bool existing : {false, true}) {
            // A new folder for each round, so that the entry count below is exact.
            Kor::Testing::TemporaryDirectory folder;
            const std::string path = folder / c.name;
            if (existing) {
                Kor::Testing::WriteFileBytes(path, "old contents");
            }
            // Comparing with ".stl" alone is enough because the table holds no other formats than
            // STL and DAE.
            const std::string format = fs::path(path).extension() == ".stl" ? "STL" : "DAE";
            EXPECT_EQ(ThrownMessage([&] { c.write(path); }),
                      "Cannot write " + path + ": a mesh without faces cannot be stored as " + format +
                          ". Write points as PLY, OBJ, GLB, FBX or XYZ.")
                << c.what;
            if (existing) {
                EXPECT_EQ(ReadFileBytes(path), "old contents") << c.what;
            }
            // Counts the entries to catch leftovers such as a partial or temporary file, not just
            // the target itself.
            EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), existing ? 1 : 0)
                << c.what;
        }
    }
    // With faces both formats are written and read back.
    Kor::Testing::TemporaryDirectory folder;
    // The counterpart to the refusals: the same mesh, this time with the face flag on, has to keep
    // its two triangles.
    for (const char* name : {"mesh.stl", "mesh.dae"}) {
        triangles.Write(folder / name, true, false, true, false);
        std::vector<AnyMesh> meshes;
        Asset::Read(folder / name, meshes);
        ASSERT_EQ(meshes.size(), 1u) << name;
        EXPECT_EQ(meshes[0].triangles.size(), 2u) << name;
    }
}

// assimp's OBJ and STL writers freed the empty colour array of an empty mesh twice, which took
// the whole process down.
TEST(AssetReadWrite, EmptyMeshesWithColoursDoNotAbortTheExport) {
    Kor::Testing::TemporaryDirectory folder;
    // STL is not in this list because a mesh without faces is refused for it before the exporter
    // runs.
    for (const char* name : {"empty.obj", "empty.glb", "empty.fbx"}) {
        // Both kinds of empty object go through with colours switched on, the setting that creates
        // the colour array. Getting past these two calls is the real check, since a second free
        // would end the process.
        PointCloud().Write(folder / name, true, true);
        Mesh().Write(folder / name, true, true, true, true);
        EXPECT_TRUE(fs::exists(folder.Path() / name)) << name;
    }
}

// Open3D reports success with an empty mesh for files it cannot make sense of; a file that is
// not empty and yields no vertex is refused and named.
TEST(AssetReadWrite, MeshReadRefusesFilesThatYieldNoVertices) {
    Kor::Testing::TemporaryDirectory folder;
    PointCloud cloud;
    cloud.points_ = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const std::string& path)> write;
    };
    // The first file does contain four vertices, but its only face is a quad. The other two come
    // from our own writer and hold points without faces. These are files with content, so an empty
    // mesh would hide the loss from the caller.
    const Case cases[] = {
        {"quad OBJ", "quad.obj",
         [](const std::string& path) {
             Kor::Testing::WriteFileBytes(path, "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n");
         }},
        {"point OBJ", "points.obj", [&](const std::string& path) { cloud.Write(path, false, false); }},
        {"point GLB", "points.glb", [&](const std::string& path) { cloud.Write(path, false, false); }},
    };
    for (const Case& c : cases) {
        const std::string path = folder / c.name;
        c.write(path);
        Mesh mesh;
        // The ending about the vertices separates this failure from the plain "Cannot read mesh
        // from file" given when the readers fail outright.
        EXPECT_EQ(ThrownMessage([&] { mesh.Read(path); }),
                  "Cannot read mesh from file " + path + ": no vertices could be read from it.")
            << c.what;
    }
}

} // namespace
