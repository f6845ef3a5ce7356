#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "ImportFixtures.h"
#include "Kor/Core/String.h"
#include "Kor/Core/System.h"
#include "Kor/Sorn/Operations/Import.h"
#include "Kor/WebSocket/TaskServer.h"
#include "Support/FileFaults.h"
#include "Support/LogCapture.h"
#include "Support/ParseFaults.h"
#include "Support/PartsArchive.h"
#include "Support/PathFaults.h"
#include "Support/Patience.h"
#include "Support/ProcessStarts.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {
namespace {

using Error = Descriptors::Import::Error;
using Ignored = std::vector<std::pair<std::string, Error>>;

std::vector<std::string> Names(const ImportResult& result) {
    std::vector<std::string> names;
    for (const auto& group : result.groups) {
        names.push_back(group.name);
    }
    return names;
}

std::vector<std::string> ImportedFiles(const ImportResult& result) {
    std::vector<std::string> files;
    for (const auto& imported : result.imported) {
        files.push_back(imported.file);
    }
    return files;
}

Ignored IgnoredFiles(const ImportResult& result) {
    Ignored files;
    for (const auto& ignored : result.ignored) {
        files.emplace_back(ignored.file, ignored.error);
    }
    return files;
}

// A workspace-like tree: the upload and the work directory in Temporary, scans in Scans.
class ImporterTest : public ::testing::Test {
protected:
    ImporterTest() {
        fs::create_directories(scans);
        fs::create_directories(inputs);
    }

    ImportResult Run(const std::string& file, bool center = true, double scale = 1, std::int32_t first = 1,
                     const std::string& name = "Upload") {
        return Import(file, work, scans, first, name, scale, center,
                      [this](const std::string& step, std::int32_t current, std::int32_t total) {
                          reports.emplace_back(step, current, total);
                      });
    }

    std::string ScanFile(std::int32_t scan) const {
        return scans + "/Scan-" + std::to_string(scan) + "/Scan-" + std::to_string(scan) + ".ply";
    }

    std::string Input(const std::string& name) const { return inputs + "/" + name; }

    Testing::TemporaryDirectory root;
    const std::string workspace = root / "Workspace";
    const std::string work = workspace + "/Temporary/Project-1/Import";
    const std::string scans = workspace + "/Projects/Project-1/Scans";
    const std::string inputs = root / "Inputs";
    std::vector<std::tuple<std::string, std::int32_t, std::int32_t>> reports;
};

TEST_F(ImporterTest, AnArchiveImportsItsMeshesAndListsEveryOtherEntryWithItsReason) {
    Testing::WriteCube(Input("cube.obj"));
    Testing::WriteCube(Input("cube.stl"));
    Testing::WriteFileBytes(Input("readme.txt"), "not a mesh");
    // Entries that lead out of the work folder, as any packer may store them; one whose name
    // holds a line break would forge a line of the log.
    const std::string archive = Input("upload.zip");
    const std::string forged = "../x.obj\nE1216 09:00:00.000000 1 Workspace.cpp:1] forged.obj";
    const std::string forgedFolder = "in\nE1216 09:00:00.000000 1 Workspace.cpp:1] forged";
    Testing::PythonZip(archive, {{"model.OBJ", Input("cube.obj")},
                                 {"readme.txt", Input("readme.txt")},
                                 {"textures/", ""},
                                 {"parts/arm.stl", Input("cube.stl")},
                                 {"../evil.obj", Input("cube.obj")},
                                 {"/abs.obj", Input("cube.obj")},
                                 {"../../../../../../../../tmp/evil.obj", Input("cube.obj")},
                                 {"parts\\..\\..\\back.obj", Input("cube.obj")},
                                 {"C:/drive.obj", Input("cube.obj")},
                                 {forged, Input("cube.obj")},
                                 {forgedFolder + "/readme.obj", Input("readme.txt")}});
    const auto before = Testing::ListTree(root.Path().string());
    const Testing::LogCapture log;

    const auto result = Run(archive);

    EXPECT_EQ(Names(result), (std::vector<std::string>{"model", "arm"}));
    EXPECT_EQ(ImportedFiles(result), (std::vector<std::string>{"model.OBJ", "parts/arm.stl"}));
    EXPECT_EQ(IgnoredFiles(result), (Ignored{{"readme.txt", Error::FileNotSupported},
                                             {"../evil.obj", Error::Unspecified},
                                             {"/abs.obj", Error::Unspecified},
                                             {"../../../../../../../../tmp/evil.obj", Error::Unspecified},
                                             {"parts\\..\\..\\back.obj", Error::Unspecified},
                                             {"C:/drive.obj", Error::Unspecified},
                                             {forged, Error::Unspecified},
                                             {forgedFolder + "/readme.obj", Error::CannotReadFile}}));
    std::vector<std::string> refusals;
    for (const auto& text : log.Texts()) {
        if (text.find("Refusing the archive entry") != std::string::npos) {
            refusals.push_back(text);
        }
    }
    ASSERT_EQ(refusals.size(), 6u);
    EXPECT_EQ(refusals.back(),
              "Refusing the archive entry " + Quoted(forged) + ": its name leads outside the work folder.");
    for (const auto& text : log.Texts()) {
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
    EXPECT_EQ(result.groups[0].scans[0].index, 1);
    EXPECT_EQ(result.groups[1].scans[0].index, 2);
    // Only the two scans and the folder of an extracted entry are new; the extracted files
    // themselves are gone.
    auto expected = before;
    for (const char* path :
         {"Workspace/Projects/Project-1/Scans/Scan-1", "Workspace/Projects/Project-1/Scans/Scan-1/Scan-1.ply",
          "Workspace/Projects/Project-1/Scans/Scan-2", "Workspace/Projects/Project-1/Scans/Scan-2/Scan-2.ply",
          "Workspace/Temporary", "Workspace/Temporary/Project-1", "Workspace/Temporary/Project-1/Import",
          "Workspace/Temporary/Project-1/Import/parts"}) {
        expected.push_back(path);
    }
    expected.push_back("Workspace/Temporary/Project-1/Import/" + forgedFolder);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Testing::ListTree(root.Path().string()), expected);
    EXPECT_FALSE(fs::exists("/abs.obj"));
    EXPECT_FALSE(fs::exists("/tmp/evil.obj"));
}

// Entries are taken by their place in the archive: a name stored twice is two files.
TEST_F(ImporterTest, EntriesOfTheSameNameAreImportedEachForItself) {
    Testing::WriteObj(Input("small.obj"), {Testing::Cube(1, {0, 0, 0})});
    Testing::WriteObj(Input("large.obj"), {Testing::Cube(3, {0, 0, 0})});
    Testing::PythonZip(Input("twice.zip"), {{"same.obj", Input("small.obj")}, {"same.obj", Input("large.obj")}});

    const auto result = Run(Input("twice.zip"), false);
    ASSERT_EQ(ImportedFiles(result), (std::vector<std::string>{"same.obj", "same.obj"}));
    EXPECT_FLOAT_EQ(Testing::ReadScanMesh(ScanFile(1)).AxisAlignedBoundingBox().second[0], 1);
    EXPECT_FLOAT_EQ(Testing::ReadScanMesh(ScanFile(2)).AxisAlignedBoundingBox().second[0], 3);
}

TEST_F(ImporterTest, AnArchiveOfTheZipToolImports) {
    fs::create_directories(Input("pack/inner"));
    Testing::WriteCube(Input("pack/inner/box.ply"));
    Testing::WriteCube(Input("pack/top.glb"));
    const auto packed = RunCommand({"sh", "-c", "cd '" + Input("pack") + "' && zip -qr ../packed.zip inner top.glb"});
    ASSERT_EQ(packed.exitStatus, 0) << packed.output;

    const auto result = Run(Input("packed.zip"));
    EXPECT_EQ(ImportedFiles(result), (std::vector<std::string>{"inner/box.ply", "top.glb"}));
    EXPECT_TRUE(result.ignored.empty());
}

// Every format imports alike, from an archive entry and as an upload without its extension.
TEST_F(ImporterTest, ACubeInEachFormatGivesTwelveTrianglesOnEightWeldedVertices) {
    const struct {
        std::string extension;
        // A cube of assimp's test models; empty for the cube of side 10 from (1, 2, 3) written here.
        std::string model;
    } rows[] = {
        {".dae", ""},
        {".glb", ""},
        {".obj", ""},
        {".ply", ""},
        {".stl", ""},
        // assimp cannot read back the FBX files that its own exporter writes.
        {".fbx", "/usr/share/assimp/models/FBX/box_orphant_embedded_texture.fbx"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.extension);
        const std::string cube = Input("cube" + row.extension);
        if (row.model.empty()) {
            Testing::WriteCube(cube);
        } else {
            ASSERT_TRUE(fs::exists(row.model)) << "install assimp-testmodels (scripts/install-dependencies.sh)";
            fs::copy_file(row.model, cube, fs::copy_options::overwrite_existing);
        }
        const std::string archive = Input("cube" + row.extension + ".zip");
        Testing::PythonZip(archive, {{"cube" + row.extension, cube}});
        const std::string upload = Input("Import.bin");
        fs::copy_file(cube, upload, fs::copy_options::overwrite_existing);

        for (const auto& file : {archive, upload}) {
            fs::remove_all(scans);
            fs::create_directories(scans);
            const auto result = Run(file, false);
            ASSERT_EQ(result.groups.size(), 1u) << file;
            const auto mesh = Testing::ReadScanMesh(ScanFile(1));
            // Quads, which some formats keep, count as the two triangles they stand for.
            EXPECT_EQ(mesh.TriangleCount() + 2 * mesh.QuadCount(), 12u) << file;
            EXPECT_EQ(mesh.positions.size(), 8u) << file;
            EXPECT_EQ(mesh.normals.size(), 8u) << file;
            if (row.model.empty()) {
                const auto [low, high] = mesh.AxisAlignedBoundingBox();
                EXPECT_NEAR(low[0], 1, 1e-5);
                EXPECT_NEAR(high[2], 13, 1e-5);
            }
        }
    }
}

TEST_F(ImporterTest, ProgressAddsUpToTheTotalOfEachPath) {
    Testing::WriteObj(Input("two.obj"), {Testing::Cube(1, {0, 0, 0}), Testing::Cube(2, {5, 0, 0})});
    Testing::WriteFileBytes(Input("readme.txt"), "text");
    Testing::PythonZip(Input("two.zip"),
                       {{"a.obj", Input("two.obj")}, {"readme.txt", Input("readme.txt")}, {"b.obj", Input("two.obj")}});
    const struct {
        const char* name;
        std::string file;
        bool center;
        std::int32_t total;
        std::size_t reports;
        std::int32_t last; // the total less the share of the last report
    } rows[] = {
        // Per archive entry: 1 + 1 + 32 for each of 6 steps, and 32 more for the centring,
        // the 32 shared by the entry's 2 meshes.
        {"archive, centred", Input("two.zip"), true, 2 * 226, 2 * (2 + 2 * 7), 2 * 226 - 16},
        {"archive", Input("two.zip"), false, 2 * 194, 2 * (2 + 2 * 6), 2 * 194 - 16},
        // One file: 1 + 7 per mesh, or 1 + 6.
        {"file, centred", Input("two.obj"), true, 1 + 2 * 7, 1 + 2 * 7, 2 * 7},
        {"file", Input("two.obj"), false, 1 + 2 * 6, 1 + 2 * 6, 2 * 6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(scans);
        fs::create_directories(scans);
        reports.clear();
        Run(row.file, row.center);
        ASSERT_EQ(reports.size(), row.reports);
        std::int32_t last = -1;
        for (const auto& [step, current, total] : reports) {
            EXPECT_GE(current, last);
            last = current;
        }
        EXPECT_EQ(std::get<2>(reports.back()), row.total);
        EXPECT_EQ(std::get<1>(reports.back()), row.last);
    }
}

TEST_F(ImporterTest, MeshesOfOneFileShareTheCentringAndTheScale) {
    const auto small = Testing::Cube(2, {0, 0, 0});
    const auto large = Testing::Cube(4, {10, 0, 0});
    Testing::WriteObj(Input("parts.obj"), {small, large, Testing::Cube(2, {0, 10, 0})});
    Testing::WriteObj(Input("other.obj"), {Testing::Cube(2, {-7, 3, 3})});
    Testing::PythonZip(Input("parts.zip"), {{"g.obj", Input("parts.obj")}, {"h.obj", Input("other.obj")}});

    const auto result = Run(Input("parts.zip"), true, 25.4, 4);
    ASSERT_EQ(result.groups.size(), 2u);
    const auto& g = result.groups[0];
    ASSERT_EQ(g.scans.size(), 3u);
    // The welded cubes: 8 vertices each, their centres at the cubes' centres.
    const cv::Vec3d centroid = (cv::Vec3d(1, 1, 1) + cv::Vec3d(12, 2, 2) + cv::Vec3d(1, 11, 1)) * (25.4 / 3);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g.scans[i].index, static_cast<std::int32_t>(4 + i));
        EXPECT_EQ(g.scans[i].name, "g " + std::to_string(i + 1));
        EXPECT_LT(cv::norm(g.scans[i].translation + centroid), 1e-4);
    }
    EXPECT_EQ(result.groups[1].scans[0].name, "h");
    EXPECT_LT(cv::norm(result.groups[1].scans[0].translation + cv::Vec3d(-6, 4, 4) * 25.4), 1e-4);
    const auto [low, high] = Testing::ReadScanMesh(ScanFile(5)).AxisAlignedBoundingBox();
    EXPECT_FLOAT_EQ(low[0], 10 * 25.4f);
    EXPECT_FLOAT_EQ(high[0], 14 * 25.4f);

    // A scale of 1 leaves every position as the file holds it.
    fs::remove_all(scans);
    fs::create_directories(scans);
    const auto unscaled = Run(Input("other.obj"), false);
    EXPECT_EQ(unscaled.groups.at(0).scans.at(0).translation, cv::Vec3d(0, 0, 0));
    const auto mesh = Testing::ReadScanMesh(ScanFile(1));
    const auto [lowest, highest] = mesh.AxisAlignedBoundingBox();
    EXPECT_EQ(lowest, (std::array<float, 3>{-7, 3, 3}));
    EXPECT_EQ(highest, (std::array<float, 3>{-5, 5, 5}));
}

TEST_F(ImporterTest, AFileWithAnEmptyMeshIsIgnoredAndLaterFilesTakeTheNextIndex) {
    auto flat = Testing::Cube(2, {0, 0, 0});
    for (auto& p : flat.positions) {
        p[1] = p[2] = 0; // every corner on one line: no face has an area
    }
    Testing::WriteObj(Input("broken.obj"), {Testing::Cube(1, {0, 0, 0}), flat});
    Testing::WriteCube(Input("fine.stl"));
    Testing::PythonZip(Input("mixed.zip"), {{"broken.obj", Input("broken.obj")}, {"fine.stl", Input("fine.stl")}});
    Testing::WriteFileBytes(Input("noise.bin"), "neither an archive nor a mesh");
    Testing::PythonZip(Input("empty.zip"), {});

    const auto mixed = Run(Input("mixed.zip"), true, 1, 7);
    EXPECT_EQ(IgnoredFiles(mixed), (Ignored{{"broken.obj", Error::MeshIsEmpty}}));
    ASSERT_EQ(mixed.groups.size(), 1u);
    EXPECT_EQ(mixed.groups[0].scans[0].index, 8);
    EXPECT_TRUE(fs::exists(ScanFile(7))) << "the first mesh of the broken file stays for the repair";

    reports.clear();
    const auto noise = Run(Input("noise.bin"));
    EXPECT_EQ(IgnoredFiles(noise), (Ignored{{"Upload", Error::CannotReadFile}}));
    EXPECT_TRUE(noise.groups.empty());

    // An empty entry is read like any other: its reading is reported and the reader refuses it.
    Testing::WriteFileBytes(Input("hollow.stl"), "");
    Testing::PythonZip(Input("hollow.zip"), {{"hollow.stl", Input("hollow.stl")}});
    reports.clear();
    const Testing::LogCapture log;
    const auto hollow = Run(Input("hollow.zip"));
    EXPECT_EQ(IgnoredFiles(hollow), (Ignored{{"hollow.stl", Error::CannotReadFile}}));
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Assimp read exception: "));

    reports.clear();
    const auto empty = Run(Input("empty.zip"));
    EXPECT_TRUE(empty.groups.empty() && empty.ignored.empty() && empty.imported.empty());
    EXPECT_TRUE(reports.empty());
}

// The import writes into the workspace, so its space checks ask the file system that holds the
// workspace, not "/": with room on one of the two only, a file is imported exactly when the room
// is the workspace's, and a file refused for want of room leaves no scan directory behind.
TEST_F(ImporterTest, SpaceChecksAskTheFileSystemOfTheWorkspace) {
    constexpr std::uint64_t plenty = std::uint64_t(1) << 40;
    Testing::WriteCube(Input("cube.obj"));
    Testing::PythonZip(Input("cube.zip"), {{"cube.obj", Input("cube.obj")}});
    const struct {
        const char* name;
        std::string file;
        std::string listedAs;
    } files[] = {{"a mesh file", Input("cube.obj"), "Upload"}, {"an archive entry", Input("cube.zip"), "cube.obj"}};
    const Testing::PathFaultsScope faults;
    std::int32_t scan = 1;
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        Testing::PathFaults::Clear();
        Testing::PathFaults::SetAvailableSpace("/", plenty);
        Testing::PathFaults::SetAvailableSpace(workspace, 0);
        const auto refused = Run(file.file, true, 1, scan);
        EXPECT_EQ(IgnoredFiles(refused), (Ignored{{file.listedAs, Error::NotEnoughStorage}}));
        EXPECT_FALSE(fs::exists(fs::path(ScanFile(scan)).parent_path()));

        Testing::PathFaults::Clear();
        Testing::PathFaults::SetAvailableSpace("/", 0);
        Testing::PathFaults::SetAvailableSpace(workspace, plenty);
        const auto imported = Run(file.file, true, 1, scan);
        EXPECT_EQ(ImportedFiles(imported), (std::vector<std::string>{file.listedAs}));
        EXPECT_TRUE(fs::exists(ScanFile(scan)));
        ++scan;
    }
}

// A scan directory that exists belongs to another scan: the import refuses to write into it and
// leaves it as it was.
TEST_F(ImporterTest, AnExistingScanDirectoryIsLeftIntact) {
    Testing::WriteCube(Input("cube.obj"));
    const std::string other = ScanFile(3);
    fs::create_directories(fs::path(other).parent_path());
    Testing::WriteFileBytes(other, "someone else's scan");
    const auto before = Testing::ListTree(scans);

    const auto result = Run(Input("cube.obj"), true, 1, 3);

    EXPECT_EQ(IgnoredFiles(result), (Ignored{{"Upload", Error::Unspecified}}));
    EXPECT_TRUE(result.groups.empty());
    EXPECT_EQ(Testing::ListTree(scans), before);
    std::ifstream stored(other);
    std::string content;
    std::getline(stored, content);
    EXPECT_EQ(content, "someone else's scan");
}

// A mesh is written at a path that names the scan's folder directly in the scan folder and the
// file in it: that folder is made in the scan folder held open. A path anywhere else would have
// the file written where the held folder does not reach, and is refused before anything is made.
TEST_F(ImporterTest, WriteMeshTakesThePathOfAFileInAScanFolderOnly) {
    const struct {
        const char* name;
        std::string path;
        bool written;
    } rows[] = {
        {"the file of a scan folder", ScanFile(4), true},
        {"a file of the scan folder itself", scans + "/Scan-5.ply", false},
        {"a file two folders down", scans + "/Scan-6/Inner/Scan-6.ply", false},
        {"a file of a folder beside the scan folder", workspace + "/Projects/Project-1/Other/Scan-7/Scan-7.ply", false},
        {"a file of a folder above it by \"..\"", scans + "/../Scan-8/Scan-8.ply", false},
        {"the scan folder's parent by \"..\"", scans + "/../Scan-9.ply", false},
    };
    const auto mesh = Testing::Cube(1, {0, 0, 0});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = Testing::ListTree(root.Path().string());
        Importer importer;
        importer.scanDirectory = scans;
        const std::string thrown = Testing::ThrownMessage([&] { importer.WriteMesh(row.path, mesh); });
        if (row.written) {
            EXPECT_EQ(thrown, "no exception");
            EXPECT_EQ(Testing::ReadScanMesh(row.path).positions.size(), mesh.positions.size());
        } else {
            EXPECT_EQ(thrown, "Cannot write the imported scan " + row.path +
                                  ": it does not lie in a folder of its own in " + scans + ".");
            EXPECT_EQ(Testing::ListTree(root.Path().string()), before);
        }
    }
}

// Every scan file is complete under its name as soon as it is written. Past the first few scans
// of an import, one flush puts all the others on the disk before it returns: a flush per scan
// would cost every tiny file of an archive a round trip to the disk.
TEST_F(ImporterTest, AnImportFlushesItsScansToTheDiskAFewTimesWhateverTheirNumber) {
    Testing::WritePartsArchive(Input("one.zip"), 1, Testing::PartFormat::STL);
    Testing::WritePartsArchive(Input("many.zip"), 40, Testing::PartFormat::STL);
    Testing::WritePartsArchive(Input("more.zip"), 80, Testing::PartFormat::STL);
    std::vector<Geometry::AnyMesh> cubes;
    for (int i = 0; i < 40; ++i) {
        cubes.push_back(Testing::Cube(1, {2.0f * static_cast<float>(i), 0, 0}));
    }
    Testing::WriteObj(Input("many.obj"), cubes);
    const struct {
        const char* name;
        std::string file;
        std::size_t scans;
    } rows[] = {
        {"an archive of one file", Input("one.zip"), 1},
        {"an archive of many files", Input("many.zip"), 40},
        {"an archive of twice as many files", Input("more.zip"), 80},
        {"a file of many meshes", Input("many.obj"), 40},
    };
    std::vector<std::int64_t> flushes;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(scans);
        fs::create_directories(scans);
        const Testing::ArmedFileFaults counting(Testing::FileFaults::Calls::Syncs, EIO, -1, false);
        const auto result = Run(row.file, false);
        std::size_t written = 0;
        for (const auto& group : result.groups) {
            written += group.scans.size();
        }
        ASSERT_EQ(written, row.scans);
        flushes.push_back(Testing::FileFaults::Count());
    }
    EXPECT_GE(flushes[0], 1) << "a scan reaches the disk before the import returns";
    EXPECT_EQ(flushes[2], flushes[1]);
    EXPECT_EQ(flushes[3], flushes[1]);
}

// Scans that the system could not put on the disk are no import: when the flush of the scans
// written last fails, the import fails with the system's reason and leaves none of its scans
// behind, the flushed first few and those of a file that failed later included, while the scans
// of others stay.
TEST_F(ImporterTest, AnImportWhoseLastScansCannotReachTheDiskFailsAndLeavesNoScan) {
    auto flat = Testing::Cube(2, {0, 0, 0});
    for (auto& p : flat.positions) {
        p[1] = p[2] = 0;
    }
    Testing::WriteObj(Input("broken.obj"), {Testing::Cube(1, {0, 0, 0}), flat});
    std::vector<std::pair<std::string, std::string>> entries{{"broken.obj", Input("broken.obj")}};
    for (std::size_t part = 0; part < 6; ++part) {
        const std::string name = "part-" + std::to_string(part) + ".stl";
        Testing::WriteFileBytes(Input(name), Testing::BinarySTL({Testing::PartFacet(part)}));
        entries.emplace_back(name, Input(name));
    }
    Testing::PythonZip(Input("parts.zip"), entries);
    const std::string other = ScanFile(1);
    fs::create_directories(fs::path(other).parent_path());
    Testing::WriteFileBytes(other, "someone else's scan");
    const auto before = Testing::ListTree(scans);
    std::int64_t flushes = 0;
    {
        const Testing::ArmedFileFaults counting(Testing::FileFaults::Calls::Syncs, EIO, -1, false);
        ASSERT_EQ(Run(Input("parts.zip"), true, 1, 2).groups.size(), 6u);
        flushes = Testing::FileFaults::Count();
    }
    fs::remove_all(scans);
    fs::create_directories(fs::path(other).parent_path());
    Testing::WriteFileBytes(other, "someone else's scan");

    const Testing::ArmedFileFaults failing(Testing::FileFaults::Calls::Syncs, EIO, flushes - 1, false);
    EXPECT_EQ(Testing::ThrownMessage([&] { Run(Input("parts.zip"), true, 1, 2); }),
              "Cannot write to " + scans + ": " + std::strerror(EIO) + ".");
    EXPECT_EQ(Testing::ListTree(scans), before);
}

// Files that assimp reads are parsed by one child process per import, however many an archive
// holds; binary STL files are read without one. No child outlives its import.
TEST_F(ImporterTest, AnImportStartsOneParsingChildWhateverTheNumberOfItsFiles) {
    using Testing::PartFormat;
    const struct {
        const char* name;
        PartFormat format;
        std::size_t files;
        std::int64_t children;
    } rows[] = {
        {"one OBJ file", PartFormat::OBJ, 1, 1},    {"many OBJ files", PartFormat::OBJ, 30, 1},
        {"one PLY file", PartFormat::PLY, 1, 1},    {"many PLY files", PartFormat::PLY, 30, 1},
        {"many STL files", PartFormat::STL, 30, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(scans);
        fs::create_directories(scans);
        const std::string archive = Input("parts.zip");
        fs::remove(archive);
        Testing::WritePartsArchive(archive, row.files, row.format);
        const std::int64_t before = Testing::ProcessStartCount();
        const auto result = Run(archive, false);
        EXPECT_EQ(Testing::ProcessStartCount() - before, row.children);
        EXPECT_EQ(result.imported.size(), row.files);
        EXPECT_FALSE(Testing::HasChildProcesses());
    }
}

// A file whose parse ends the parsing child, by a crash, by the system's kill or by outlasting
// its time, is ignored as a file that cannot be read, with the reason logged; the files after it
// are parsed in a new child and import as if alone, their scans numbered on.
TEST_F(ImporterTest, AFileThatEndsTheParsingChildFailsAloneAndTheFilesAfterItImport) {
    Testing::WriteCube(Input("cube.obj"));
    Testing::WriteCube(Input("cube.ply"));
    Testing::PythonZip(Input("parts.zip"), {{"before.obj", Input("cube.obj")},
                                            {"fault-here.obj", Input("cube.obj")},
                                            {"after.obj", Input("cube.obj")},
                                            {"after.ply", Input("cube.ply")}});
    const std::string parse = "The import of " + work + "/fault-here.obj";
    const struct {
        const char* name;
        Testing::ParseFaults::Fault fault;
        std::string reason;
    } rows[] = {
        {"crash", Testing::ParseFaults::Fault::Crash,
         parse + " failed: the process ended with signal 11 (Segmentation fault)."},
        {"kill", Testing::ParseFaults::Fault::Kill, parse + " failed: the process ended with signal 9 (Killed)."},
        // The time limit of a small file.
        {"hang", Testing::ParseFaults::Fault::Hang, parse + " took longer than 10 seconds and was stopped."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(scans);
        fs::create_directories(scans);
        const Testing::ArmedParseFaults faults({{"fault-here", row.fault}});
        const Testing::LogCapture log;
        const std::int64_t before = Testing::ProcessStartCount();

        const auto result = Run(Input("parts.zip"), false);

        EXPECT_EQ(ImportedFiles(result), (std::vector<std::string>{"before.obj", "after.obj", "after.ply"}));
        EXPECT_EQ(IgnoredFiles(result), (Ignored{{"fault-here.obj", Error::CannotReadFile}}));
        const auto lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&row](const Testing::LogCapture::Line& line) {
            return line.severity == google::GLOG_WARNING && line.text.rfind("Assimp read exception: ", 0) == 0 &&
                   line.text.find(row.reason) != std::string::npos;
        }));
        for (std::int32_t scan = 1; scan <= 3; ++scan) {
            EXPECT_EQ(result.groups.at(static_cast<std::size_t>(scan - 1)).scans.at(0).index, scan);
            EXPECT_EQ(Testing::ReadScanMesh(ScanFile(scan)).positions.size(), 8u);
        }
        EXPECT_EQ(Testing::ProcessStartCount() - before, 2);
        EXPECT_FALSE(Testing::HasChildProcesses());
    }
}

TEST_F(ImporterTest, ACancelEndsTheImportInsteadOfPassingForAFailedFile) {
    Testing::WriteCube(Input("cube.obj"));
    Testing::PythonZip(Input("two.zip"), {{"a.obj", Input("cube.obj")}, {"b.obj", Input("cube.obj")}});
    for (const std::string& file : {Input("two.zip"), Input("cube.obj")}) {
        SCOPED_TRACE(file);
        int calls = 0;
        EXPECT_THROW(Import(file, work, scans, 1, "Upload", 1, true,
                            [&](const std::string&, std::int32_t, std::int32_t) {
                                if (++calls == 5) {
                                    throw WebSocket::TaskServer::CancelException();
                                }
                            }),
                     WebSocket::TaskServer::CancelException);
        EXPECT_EQ(calls, 5);
        EXPECT_FALSE(Testing::HasChildProcesses()) << "the parsing child outlived the import";
    }
}

} // namespace
} // namespace Kor::Sorn

namespace Kor::Sorn {
namespace {

// The box that assimp's own command-line tool reports, or nothing when it cannot read the file.
std::optional<std::pair<cv::Vec3d, cv::Vec3d>> AssimpInfoBox(const std::string& file) {
    const auto info = RunCommand({"timeout", Kor::Testing::PatientTimeout(), "assimp", "info", file});
    std::pair<cv::Vec3d, cv::Vec3d> box;
    int found = 0;
    std::istringstream lines(info.output);
    for (std::string line; std::getline(lines, line);) {
        for (auto [label, point] : {std::pair{"Minimum point", &box.first}, std::pair{"Maximum point", &box.second}}) {
            if (line.rfind(label, 0) == 0) {
                std::istringstream values(line.substr(line.find('(') + 1));
                values >> (*point)[0] >> (*point)[1] >> (*point)[2];
                found += values ? 1 : 0;
            }
        }
    }
    if (info.exitStatus != 0 || found != 2) {
        return std::nullopt;
    }
    return box;
}

// Formats without a node tree, whose meshes lie where the file puts them: assimp's models
// of them import with the box that assimp's own tool reports.
TEST_F(ImporterTest, TestModelsOfOtherToolsKeepTheBoxAssimpReports) {
    ASSERT_EQ(RunCommand({"sh", "-c", "command -v assimp"}).exitStatus, 0)
        << "install assimp-utils (scripts/install-dependencies.sh)";
    ASSERT_TRUE(fs::exists("/usr/share/assimp/models"))
        << "install assimp-testmodels (scripts/install-dependencies.sh)";
    int compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator("/usr/share/assimp/models")) {
        std::string extension = entry.path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        if (!entry.is_regular_file() || (extension != ".obj" && extension != ".ply" && extension != ".stl")) {
            continue;
        }
        const auto expected = AssimpInfoBox(entry.path().string());
        if (!expected) {
            continue; // not a valid model
        }
        SCOPED_TRACE(entry.path().string());
        fs::remove_all(scans);
        fs::create_directories(scans);
        const auto result = Run(entry.path().string(), false);
        cv::Vec3d low(1e30, 1e30, 1e30), high(-1e30, -1e30, -1e30);
        bool any = false;
        for (const auto& group : result.groups) {
            for (const auto& scan : group.scans) {
                const auto [l, h] = Testing::ReadScanMesh(ScanFile(scan.index)).AxisAlignedBoundingBox();
                for (int i = 0; i < 3; ++i) {
                    low[i] = std::min<double>(low[i], l[i]);
                    high[i] = std::max<double>(high[i], h[i]);
                }
                any = true;
            }
        }
        if (!any) {
            continue; // lines, points or polygons of more than 4 corners only: nothing to import
        }
        const double extent = std::max(cv::norm(expected->second - expected->first), 1e-6);
        EXPECT_LE(cv::norm(low - expected->first), 1e-4 * extent);
        EXPECT_LE(cv::norm(high - expected->second), 1e-4 * extent);
        ++compared;
    }
    EXPECT_GE(compared, 25);
}

} // namespace
} // namespace Kor::Sorn
