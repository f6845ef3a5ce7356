#include <algorithm>
#include <csignal>
#include <set>
#include <filesystem>
#include <thread>

#include <assimp/scene.h>
#include <gtest/gtest.h>

#include "Kor/Geometry/Asset/Assimp.h"
#include "Kor/Geometry/Asset/AssimpChoice.h"
#include "Kor/Geometry/Asset/AssimpReader.h"
#include "Kor/Geometry/Asset/ChildProcess.h"
#include "Kor/Geometry/Asset/STL.h"
#include "Support/BinarySTL.h"
#include "Support/ParseFaults.h"
#include "Support/Patience.h"
#include "Support/ProcessStarts.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

namespace fs = std::filesystem;
using namespace Kor::Geometry::Asset;
using Kor::Geometry::AnyMesh;
using Kor::Testing::ThrownMessage;

const fs::path models = "/usr/share/assimp/models";

std::size_t TriangleCount(const std::vector<AnyMesh>& meshes) {
    std::size_t count = 0;
    for (const AnyMesh& mesh : meshes) {
        count += mesh.triangles.size() + mesh.quads.size();
    }
    return count;
}

TEST(AssimpImport, ImportsModelsWrittenByOtherTools) {
    struct Case {
        const char* file;
        std::size_t meshes;
        std::size_t faces;
    };
    const Case cases[] = {
        {"PLY/cube.ply", 1, 6},
        {"PLY/cube_binary.ply", 1, 12},
        {"STL/Spider_ascii.stl", 1, 1368},
        {"STL/Spider_binary.stl", 1, 1368},
        {"OBJ/box.obj", 1, 6},
        {"OBJ/spider.obj", 19, 1368},
        {"glTF2/BoxTextured-glTF-Binary/BoxTextured.glb", 1, 12},
        {"FBX/box.fbx", 1, 12},
        {"Collada/duck_triangulate.dae", 1, 4212},
    };
    for (const Case& c : cases) {
        std::vector<AnyMesh> meshes;
        ASSERT_EQ(ThrownMessage([&] { ReadAssimp((models / c.file).string(), meshes); }), "no exception") << c.file;
        EXPECT_EQ(meshes.size(), c.meshes) << c.file;
        EXPECT_EQ(TriangleCount(meshes), c.faces) << c.file;
        for (const AnyMesh& mesh : meshes) {
            EXPECT_FALSE(mesh.positions.empty()) << c.file;
        }
    }
    // Texture paths come back as the model stores them.
    std::vector<AnyMesh> meshes;
    ReadAssimp((models / "Collada/duck_triangulate.dae").string(), meshes);
    EXPECT_EQ(meshes[0].texture, "./duckCM.tga");
}

// Every file of the corpus either imports or fails with a message; none takes the caller down.
TEST(AssimpImport, EveryCorpusFileImportsOrFailsCleanly) {
    // Some broken files make the parser ask for hundreds of gibibytes; a small budget keeps the
    // test quick.
    const ChildLimits limits{Kor::Testing::patientTime, 1ull << 30};
    std::size_t imported = 0;
    std::size_t refused = 0;
    for (const auto& entry : fs::recursive_directory_iterator(models)) {
        static const std::set<std::string> extensions{".ply", ".stl", ".obj", ".glb", ".gltf", ".fbx", ".dae", ".off"};
        std::string extension = entry.path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        if (!entry.is_regular_file() || !extensions.count(extension)) {
            continue;
        }
        std::vector<AnyMesh> meshes;
        try {
            ReadAssimp(entry.path().string(), meshes, limits);
            ++imported;
            for (const AnyMesh& mesh : meshes) {
                for (const auto& triangle : mesh.triangles) {
                    for (const auto index : triangle) {
                        ASSERT_LT(index, mesh.positions.size()) << entry.path();
                    }
                }
            }
        } catch (const Kor::Exception& error) {
            ++refused;
            EXPECT_FALSE(error.Message().empty());
        }
    }
    EXPECT_GT(imported, 80u);
    // The deliberately broken files.
    for (const char* file : {"invalid/empty.obj", "invalid/empty.ply", "invalid/OutOfMemory.off"}) {
        std::vector<AnyMesh> meshes;
        const std::string message = ThrownMessage([&] { ReadAssimp((models / file).string(), meshes, limits); });
        EXPECT_NE(message, "no exception") << file;
        EXPECT_TRUE(meshes.empty()) << file;
    }
}

TEST(AssimpImport, RefusesMissingAndUnknownFilesAndLeavesNothingBehind) {
    Kor::Testing::TemporaryDirectory folder;
    std::vector<AnyMesh> meshes;
    EXPECT_EQ(ThrownMessage([&] { ReadAssimp(folder / "missing.obj", meshes); }),
              "Cannot open " + (folder / "missing.obj") + " : File does not exist.");
    // A query that fails for another reason than absence passes on as it is.
    EXPECT_THROW(ReadAssimp(folder / (std::string(300, 'a') + ".obj"), meshes), fs::filesystem_error);
    Kor::Testing::WriteFileBytes(folder.Path() / "noise.ply", std::string(1000, '\x07'));
    EXPECT_EQ(ThrownMessage([&] { ReadAssimp(folder / "noise.ply", meshes); }),
              "Cannot read mesh from " + (folder / "noise.ply") + " : Unknown file format.");
    // An ASCII STL under a misleading name is read through its other names; no link is made.
    fs::copy_file(models / "STL/triangle.stl", folder.Path() / "scan.ply");
    ReadAssimp(folder / "scan.ply", meshes);
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0].triangles.size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), {}), 2);
    // A face that points past the vertices never reaches the caller.
    Kor::Testing::WriteFileBytes(folder.Path() / "outside.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n");
    EXPECT_NE(ThrownMessage([&] { ReadAssimp(folder / "outside.obj", meshes); }), "no exception");
    EXPECT_TRUE(meshes.empty());
}

// One reader parses file after file in one child, which a file that assimp refuses leaves
// serving. A file that ends the child, by a crash or by outlasting its time, fails alone with the
// message that it gets when read by itself, and the file after it starts a new child. The files
// read give what they give when read by themselves. Only the file that must outlast its time gets
// a short one.
TEST(AssimpImport, AReaderParsesFilesInOneChildUntilAFileEndsIt) {
    Kor::Testing::TemporaryDirectory folder;
    const auto path = [&folder](const char* name) { return folder / name; };
    for (const char* name : {"first.obj", "crash-here.obj", "hang-here.obj", "third.obj"}) {
        fs::copy_file(models / "OBJ/box.obj", path(name));
    }
    fs::copy_file(models / "PLY/cube.ply", path("second.ply"));
    Kor::Testing::WriteFileBytes(path("noise.ply"), std::string(1000, '\x07'));
    const Kor::Testing::ArmedParseFaults faults({{"crash-here", Kor::Testing::ParseFaults::Fault::Crash},
                                                 {"hang-here", Kor::Testing::ParseFaults::Fault::Hang}});
    const struct {
        const char* file;
        std::string message; // empty when the file is read
        std::int64_t starts; // children started for it
        std::chrono::seconds time = Kor::Testing::patientTime;
    } rows[] = {
        {"first.obj", "", 1},
        {"crash-here.obj",
         "The import of " + path("crash-here.obj") + " failed: the process ended with signal 11 (Segmentation fault).",
         0},
        {"second.ply", "", 1},
        {"noise.ply", "Cannot read mesh from " + path("noise.ply") + " : Unknown file format.", 0},
        {"hang-here.obj", "The import of " + path("hang-here.obj") + " took longer than 1 seconds and was stopped.", 0,
         std::chrono::seconds(1)},
        {"third.obj", "", 1},
    };
    AssimpReader reader;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        std::vector<AnyMesh> meshes;
        const std::int64_t before = Kor::Testing::ProcessStartCount();
        const std::string message = ThrownMessage([&] {
            reader.Read(path(row.file), meshes, ChildLimits{row.time, 1ull << 30});
        });
        EXPECT_EQ(Kor::Testing::ProcessStartCount() - before, row.starts);
        EXPECT_EQ(message, row.message.empty() ? "no exception" : row.message);
        if (row.message.empty()) {
            std::vector<AnyMesh> alone;
            ReadAssimp(path(row.file), alone);
            ASSERT_EQ(meshes.size(), alone.size());
            for (std::size_t i = 0; i < meshes.size(); ++i) {
                EXPECT_EQ(meshes[i].positions, alone[i].positions);
                EXPECT_EQ(meshes[i].triangles, alone[i].triangles);
                EXPECT_EQ(meshes[i].quads, alone[i].quads);
            }
        } else {
            EXPECT_TRUE(meshes.empty());
        }
    }
}

// assimp's PLY reader does not stop at the end of a file that ends inside its header: every
// shortened file must end with an error, under any name, long before a parse could time out.
TEST(AssimpImport, ShortenedPlyFilesEndWithAnError) {
    Kor::Testing::TemporaryDirectory folder;
    for (const char* source : {"PLY/cube.ply", "PLY/cube_binary.ply"}) {
        const std::string bytes = Kor::Testing::ReadFileBytes(models / source);
        const std::size_t headerEnd = bytes.find("end_header") + std::string("end_header").size();
        for (std::size_t length = 3; length < bytes.size(); length += 11) {
            for (const char* name : {"cut.ply", "cut"}) {
                // Every name for the cuts inside the header, the PLY name alone for the others.
                if (length >= headerEnd && std::string(name) != "cut.ply") {
                    continue;
                }
                const std::string path = folder / name;
                Kor::Testing::WriteFileBytes(path, bytes.substr(0, length));
                std::vector<AnyMesh> meshes;
                const auto message = ThrownMessage([&] { ReadAssimp(path, meshes); });
                if (length < headerEnd) {
                    EXPECT_EQ(message, "Cannot read mesh from " + path + " : The PLY header has no end_header line.")
                        << source << " cut at " << length;
                } else {
                    EXPECT_EQ(message.find("took longer"), std::string::npos) << source << " cut at " << length;
                }
            }
        }
    }
}

// A binary STL file may begin with any header text. Where the reading goes to assimp's STL
// reader, under the file's own name or under the STL name tried next, the meshes read are those
// of the STL file; an upload without extension goes where its first bytes send it.
TEST(AssimpImport, TellsWhichFilesAreReadAsSTL) {
    Kor::Testing::TemporaryDirectory folder;
    const struct {
        const char* header;
        const char* name;
        bool readsAsSTL;
    } rows[] = {
        {"", "plain.stl", true},
        {"", "Import.bin", true},
        {"", "plain.obj", false},
        {"solid part", "Import.bin", true},
        {"ply\nformat binary_little_endian 1.0\n", "Import.bin", true},
        {"ply\nformat binary_little_endian 1.0\n", "header.stl", true},
        {"ply\nformat ascii 1.0\nend_header\n", "Import.bin", false},
        {"ply\nformat ascii 1.0\nend_header\n", "header.stl", true},
        {"COLOR=\x10\x20\x30\xff", "Import.bin", true},
        {"Kaydara FBX Binary  ", "Import.bin", false},
    };
    const std::vector<Kor::Testing::Facet> facets = {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {1, 0, 0, 1, 1, 0, 0, 1, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " with the header " + row.header);
        const std::string path = folder / row.name;
        Kor::Testing::WriteFileBytes(path, Kor::Testing::BinarySTL(facets, row.header));
        EXPECT_EQ(ReadsAsSTL(path), row.readsAsSTL);
        if (row.readsAsSTL) {
            std::vector<AnyMesh> meshes;
            ReadAssimp(path, meshes);
            ASSERT_EQ(meshes.size(), 1u);
            std::vector<std::array<float, 3>> positions;
            std::vector<std::array<std::uint32_t, 3>> triangles;
            ReadSTL(path, positions, triangles);
            EXPECT_EQ(meshes[0].positions, positions);
            EXPECT_EQ(meshes[0].triangles, triangles);
        }
    }
}

TEST(AssimpImport, ConvertsOneAssimpMesh) {
    aiScene scene;
    aiMesh mesh;
    mesh.mNumVertices = 4;
    mesh.mVertices = new aiVector3D[4]{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    mesh.mColors[0] = new aiColor4D[4]{{1, 0, 0, 0.5f}, {0, 1, 0, 1}, {0, 0, 1, 1}, {2, 2, 2, 1}};
    mesh.mTextureCoords[0] = new aiVector3D[4]{{0, 0, 9}, {1, 0, 9}, {1, 1, 9}, {0, 1, 9}};
    mesh.mNumFaces = 3;
    mesh.mFaces = new aiFace[3];
    const auto setFace = [](aiFace& face, std::vector<unsigned> indices) {
        delete[] face.mIndices;
        face.mNumIndices = static_cast<unsigned>(indices.size());
        face.mIndices = new unsigned[indices.size()];
        std::copy(indices.begin(), indices.end(), face.mIndices);
    };
    setFace(mesh.mFaces[0], {0, 1, 2});
    setFace(mesh.mFaces[1], {3});
    setFace(mesh.mFaces[2], {0, 1, 2, 3});
    const AnyMesh converted = CreateMesh(mesh, scene);
    EXPECT_EQ(converted.positions.size(), 4u);
    EXPECT_EQ(converted.colors[0], (AnyMesh::Vector3{1, 0, 0}));
    EXPECT_EQ(converted.colors[3], (AnyMesh::Vector3{2, 2, 2}));
    EXPECT_EQ(converted.uvs[2], (AnyMesh::Vector2{1, 1}));
    EXPECT_EQ(converted.triangles, (std::vector<AnyMesh::Triangle>{{0, 1, 2}}));
    EXPECT_EQ(converted.quads, (std::vector<AnyMesh::Quad>{{0, 1, 2, 3}}));

    setFace(mesh.mFaces[1], {0, 1});
    EXPECT_EQ(ThrownMessage([&] { CreateMesh(mesh, scene); }), "Only triangle and quad faces are supported.");
    setFace(mesh.mFaces[1], {0, 1, 2, 3, 0});
    EXPECT_EQ(ThrownMessage([&] { CreateMesh(mesh, scene); }), "Only triangle and quad faces are supported.");
    setFace(mesh.mFaces[1], {0, 1, 4});
    EXPECT_EQ(ThrownMessage([&] { CreateMesh(mesh, scene); }), "A face refers to the vertex 4, but the mesh has 4 vertices.");
}

TEST(AssimpImport, ChildFailuresBecomeErrors) {
    // Only the work that must outlast its time gets a short one.
    const ChildLimits limits{Kor::Testing::patientTime, 1ull << 30};
    const ChildLimits hasty{std::chrono::seconds(1), 1ull << 30, std::chrono::seconds(1)};
    EXPECT_EQ(ThrownMessage([&] { RunInChild([] {}, limits, "The work"); }), "no exception");
    EXPECT_EQ(ThrownMessage([&] { RunInChild([] { KOR_THROW("It failed."); }, limits, "The work"); }), "It failed.");
    // The default action, so that a sanitizer's own handler does not turn the crash into an exit.
    const auto crash = [] {
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    };
    EXPECT_EQ(ThrownMessage([&] { RunInChild(crash, limits, "The work"); }),
              "The work failed: the process ended with signal 11 (Segmentation fault).");
    // SIGTERM is ignored by processes of this library: the time on the clock must still end a
    // child that waits without working.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ThrownMessage([&] {
                  RunInChild(
                      [] {
                          while (true)
                              std::this_thread::sleep_for(std::chrono::seconds(1));
                      },
                      hasty, "The work");
              }),
              "The work took longer than 1 seconds and was stopped.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, Kor::Testing::patientTime);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(ThrownMessage([&] {
                  RunInChild([] { std::vector<char> huge(std::size_t(8) << 30, 1); }, limits, "The work");
              }),
              "std::bad_alloc");
#endif
}

} // namespace
