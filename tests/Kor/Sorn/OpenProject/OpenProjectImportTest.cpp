#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ImportFixtures.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Sorn/Descriptors/Import.h"
#include "Kor/WebSocket/TaskServer.h"
#include "OpenProjectFixture.h"
#include "Support/FileFaults.h"
#include "Support/LogCapture.h"
#include "Support/OpenWatch.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {
namespace {

// A binary STL file of the mesh: a header, the triangle count and each triangle's normal, corners
// and attribute bytes.
std::string BinaryStl(const Geometry::AnyMesh& mesh) {
    std::string bytes(80, ' ');
    const auto put = [&bytes](const void* data, std::size_t size) {
        bytes.append(static_cast<const char*>(data), size);
    };
    const auto count = static_cast<std::uint32_t>(mesh.triangles.size());
    put(&count, sizeof count);
    for (const auto& triangle : mesh.triangles) {
        const float normal[3] = {0, 0, 0};
        put(normal, sizeof normal);
        for (const auto corner : triangle) {
            put(mesh.positions[corner].data(), 3 * sizeof(float));
        }
        bytes.append(2, '\0');
    }
    return bytes;
}

// The extent along x of the scan's mesh.
float ScanWidth(const std::string& path) {
    const auto mesh = Testing::ReadScanMesh(path);
    if (mesh.positions.empty()) {
        return 0;
    }
    const auto [low, high] = std::minmax_element(mesh.positions.begin(), mesh.positions.end(),
                                                 [](const auto& a, const auto& b) { return a[0] < b[0]; });
    return (*high)[0] - (*low)[0];
}

// Writes a cube of that side as a mesh file at the path.
using MeshWriter = std::function<void(const std::string& path, float side)>;

const MeshWriter writeObj = [](const std::string& path, float side) {
    Testing::WriteObj(path, {Testing::Cube(side, {0, 0, 0})});
};
const MeshWriter writeStl = [](const std::string& path, float side) {
    Testing::WriteFileBytes(path, BinaryStl(Testing::Cube(side, {0, 0, 0})));
};

// Scans 1 to 3 in the tree and an orphan Scan-9 on disk, as an undone import leaves it.
class OpenProjectImportTest : public Testing::OpenProjectFixture {
protected:
    OpenProjectImportTest() {
        AddScans({1, 2, 3});
        AddScanFiles(9);
        Testing::WriteObj(root / "two.obj", {Testing::Cube(2, {0, 0, 0}), Testing::Cube(4, {10, 0, 0})});
    }

    WebSocket::Task Import(const std::string& file, const json& input, const OpenProject::Progress& progress = {}) {
        auto task = input.is_null() ? MakeTask("Import") : MakeTask("Import", input);
        WebSocket::Buffer buffer;
        buffer.data = Testing::ReadFileBytes(file);
        open->Import(task, buffer, progress);
        EXPECT_TRUE(buffer.data.empty()) << "the upload's memory is given back";
        return task;
    }

    // The world position of every vertex of the scan.
    std::vector<cv::Vec3d> WorldVertices(std::int32_t scan) const {
        const auto& group = open->project.FindScan(scan);
        const auto toWorld = open->project.GroupToWorld(group.index);
        std::vector<cv::Vec3d> vertices;
        for (const auto& p : Testing::ReadScanMesh(workspace.ScanFilename(index, scan)).positions) {
            vertices.push_back(toWorld.rotation * cv::Vec3d(p[0], p[1], p[2]) + toWorld.translation);
        }
        return vertices;
    }

    void ExpectTemporaryFilesGone() const {
        EXPECT_FALSE(fs::exists(TemporaryDirectory() + "/Import.bin"));
        EXPECT_FALSE(fs::exists(TemporaryDirectory() + "/Import"));
    }

    // No scan of the project holds a mesh of that extent along x.
    void ExpectNoScanOfWidth(float width) const {
        for (const auto& entry : fs::directory_iterator(workspace.ScansDirectory(index))) {
            const std::string mesh = entry.path() / (entry.path().filename().string() + ".ply");
            if (fs::exists(mesh) && fs::file_size(mesh) > 3) {
                EXPECT_NE(ScanWidth(mesh), width) << mesh;
            }
        }
    }

    // Imports the upload again and again, with the two entries exchanged just before the next of
    // the import's calls counted in the scope each time (FileFaults::ArmSwap), until an import
    // makes fewer calls. Before each run prepare puts the second entry in place; after it, judge
    // looks at what the run left and logged, and the project is put back, so that each run makes
    // the same calls. The number of runs that exchanged them.
    int ImportWithSwaps(const std::string& upload, const std::string& first, const std::string& second,
                        const std::string& scope, const std::function<void()>& prepare,
                        const std::function<void(const Testing::LogCapture&)>& judge) {
        using Testing::FileFaults;
        const auto undoSize = open->actions.UndoSize();
        int swapped = 0;
        for (std::int64_t swapAt = 0; swapAt < 200; ++swapAt) {
            prepare();
            const Testing::LogCapture log;
            FileFaults::ArmSwap(swapAt, first, second, scope);
            try {
                Import(upload, {{"center", false}});
            } catch (const std::exception&) {}
            FileFaults::Disarm();
            const auto swap = FileFaults::TakeSwap();
            EXPECT_TRUE(swap.armed);
            if (!swap.reached) {
                return swapped;
            }
            swapped += swap.swapped ? 1 : 0;
            SCOPED_TRACE("exchanged at " + swap.call + " " + swap.path);
            judge(log);
            // A link put in the work folder while it is deleted stays there; the rest goes.
            EXPECT_FALSE(fs::exists(TemporaryDirectory() + "/Import.bin"));
            fs::remove_all(TemporaryDirectory() + "/Import");
            if (open->actions.UndoSize() > undoSize) {
                Run(&OpenProject::Undo, "Undo");
            }
            for (const auto& entry : fs::directory_iterator(workspace.ScansDirectory(index))) {
                if (entry.path().filename() == "Scan-10" || entry.path().filename() == "Scan-11") {
                    fs::remove_all(entry.path());
                }
            }
        }
        ADD_FAILURE() << "the imports never end";
        return swapped;
    }

    // Imports the upload, a cube of side 2 or an archive of one, in a sweep (ImportWithSwaps) that
    // exchanges the file at the path with a link to a file of the user's, a cube of side 7 or an
    // archive of one, written by user in a folder of its own: no run may open or change anything
    // there, nor make a scan of the user's cube, and every run imports the upload's cube as scan 10.
    void ExpectEveryImportOfItsOwnPastALink(const std::string& upload, const std::string& exchanged,
                                            const std::string& name,
                                            const std::function<void(const std::string& path)>& user) {
        const std::string outside = root / ("User/" + name + "/Outside");
        const std::string userFile = outside + "/" + name;
        fs::create_directories(outside);
        user(userFile);
        const std::string userBytes = Testing::ReadFileBytes(userFile);
        Testing::OpenWatch watch(outside);
        const std::string link = root / "link";
        // Counted: the calls relative to a folder's descriptor and those by a descriptor's path, by
        // which the readers are handed the file.
        const int swapped = ImportWithSwaps(
            upload, exchanged, link, "/proc/self/fd",
            [&] {
                fs::remove(link);
                fs::create_symlink(userFile, link);
            },
            [&](const Testing::LogCapture&) {
                EXPECT_EQ(watch.Taken(), "") << "\n  opened outside the workspace";
                EXPECT_EQ(Testing::ReadFileBytes(userFile), userBytes);
                watch.Taken();
                ExpectNoScanOfWidth(7);
                const std::string scan = workspace.ScanFilename(index, 10);
                EXPECT_TRUE(fs::exists(scan) && ScanWidth(scan) == 2) << "the upload's own mesh was not imported";
            });
        EXPECT_GT(swapped, 0);
    }
};

TEST_F(OpenProjectImportTest, ScansTakeNumbersAfterTheHighestOnDiskAndAreCentredOnTheirParent) {
    auto& parent = open->project.NewGroup(0, "Rotated", true, false, {});
    parent.rotation = {0.3, -0.2, 0.5};
    parent.translation = {5, 6, 7};
    const std::int32_t parentIndex = parent.index;

    const auto task = Import(root / "two.obj", {{"name", "Body"}, {"groupIndex", parentIndex}});

    const auto output = task["Output"].get<Descriptors::Import>();
    ASSERT_EQ(output.imported.size(), 1u);
    EXPECT_EQ(output.imported[0].file, "Body");
    EXPECT_EQ(task["Output"]["groups"], json(open->project.groups.Descriptor()));
    const auto& body = open->project.FindParentGroup(open->project.FindScan(10).index).first;
    EXPECT_EQ(body->name, "Body");
    EXPECT_EQ(open->project.FindParentGroup(body->index).first->index, parentIndex);
    EXPECT_EQ(open->project.FindScan(10).name, "Body 1");
    EXPECT_EQ(open->project.FindScan(11).name, "Body 2");
    // The file's centroid, over both meshes' vertices, lies at the parent's origin.
    cv::Vec3d sum(0, 0, 0);
    std::size_t count = 0;
    for (const std::int32_t scan : {10, 11}) {
        for (const auto& vertex : WorldVertices(scan)) {
            sum += vertex;
            ++count;
        }
    }
    EXPECT_LT(cv::norm(sum * (1.0 / static_cast<double>(count)) - cv::Vec3d(5, 6, 7)), 1e-4);
    ExpectTemporaryFilesGone();
}

TEST_F(OpenProjectImportTest, UndoRemovesTheGroupsAndRedoBringsThemBack) {
    const auto before = ProjectFileBytes();
    Import(root / "two.obj", nullptr);
    const auto after = ProjectFileBytes();
    EXPECT_EQ(open->project.FindParentGroup(open->project.FindScan(10).index).first->name, "Import 1");

    Run(&OpenProject::Undo, "Undo");
    EXPECT_EQ(ProjectFileBytes(), before);
    EXPECT_TRUE(fs::exists(workspace.ScanDirectory(index, 10)));
    Run(&OpenProject::Redo, "Redo");
    EXPECT_EQ(ProjectFileBytes(), after);
}

TEST_F(OpenProjectImportTest, AnUploadWithNothingToImportRecordsNothing) {
    Testing::WriteFileBytes(root / "noise.bin", "no mesh here");
    const auto before = ProjectFileBytes();
    const auto undoSize = open->actions.UndoSize();

    const auto task = Import(root / "noise.bin", {{"name", "Noise"}});

    const auto output = task["Output"].get<Descriptors::Import>();
    EXPECT_TRUE(output.imported.empty());
    ASSERT_EQ(output.ignored.size(), 1u);
    EXPECT_EQ(output.ignored[0].error, Descriptors::Import::CannotReadFile);
    EXPECT_EQ(ProjectFileBytes(), before);
    EXPECT_EQ(open->actions.UndoSize(), undoSize);
    ExpectTemporaryFilesGone();
}

TEST_F(OpenProjectImportTest, ARefusedArchiveFailsTheTaskAndChangesNothing) {
    Testing::RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as archive:
    for i in range(1001):
        archive.writestr("e%d.obj" % i, b"")
)",
                       {root / "many.zip"});
    const auto before = ProjectFileBytes();
    const auto undoSize = open->actions.UndoSize();
    const auto scans = Testing::ListTree(workspace.ScansDirectory(index));

    EXPECT_EQ(Testing::ThrownMessage([&] { Import(root / "many.zip", nullptr); }),
              "Cannot import the archive.  It holds 1001 entries, more than the 1000 that one import takes.  Split it "
              "into smaller archives.");

    EXPECT_EQ(ProjectFileBytes(), before);
    EXPECT_EQ(open->actions.UndoSize(), undoSize);
    EXPECT_EQ(Testing::ListTree(workspace.ScansDirectory(index)), scans);
    ExpectTemporaryFilesGone();
}

// The import reaches its upload and work folder through the descriptor of the project's temporary
// folder held open; what it tells of a failure names them by their place in the workspace, never
// by the descriptor's name, which means nothing to whoever reads it.
TEST_F(OpenProjectImportTest, AFailingImportNamesItsFilesByTheirWorkspacePaths) {
    using Testing::FileFaults;
    Testing::WriteCube(root / "cube.obj");
    Testing::PythonZip(root / "cube.zip", {{"cube.obj", root / "cube.obj"}});
    Testing::WriteFileBytes(root / "noise.obj", "not a mesh at all");
    struct Row {
        std::string name;
        std::string upload;
        std::function<void()> fault;
        // What the failure names: the work folder, or the extracted entry in it; "" for nothing.
        std::string named;
    };
    const std::string work = TemporaryDirectory() + "/Import";
    const Row rows[] = {
        {"the work folder cannot be made", root / "cube.zip",
         [&] {
             fs::create_directories(TemporaryDirectory());
             FileFaults::ArmCalls(FileFaults::Calls::Makes, ENOSPC, 0, true);
         },
         work},
        {"an entry cannot be extracted", root / "cube.zip",
         [] { FileFaults::ArmCalls(FileFaults::Calls::Writes, ENOSPC, 1, true); }, work + "/cube.obj"},
        {"an archive entry is no mesh", root / "noise.zip", [] {}, ""},
        {"the upload is no mesh", root / "noise.obj", [] {}, ""},
    };
    Testing::PythonZip(root / "noise.zip", {{"noise.obj", root / "noise.obj"}});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Testing::LogCapture log;
        row.fault();
        const std::string failure = Testing::ThrownMessage([&] { Import(row.upload, nullptr); });
        FileFaults::Disarm();
        std::vector<std::string> told = log.Texts();
        told.push_back(failure);
        bool named = row.named.empty();
        for (const std::string& text : told) {
            EXPECT_EQ(text.find("/proc/self/fd"), std::string::npos) << text;
            named = named || text.find(row.named + ":") != std::string::npos;
        }
        EXPECT_TRUE(named) << "nothing names " << row.named;
        ExpectTemporaryFilesGone();
    }
}

// The entries of an archive lie in folders of their own below the work folder: each is written,
// read and deleted in its folder held open, and imports as its file, whether the parsing child
// started before its folder was opened or after.
TEST_F(OpenProjectImportTest, EntriesInNestedFoldersImportEachAsItsOwnFile) {
    const std::pair<std::string, float> entries[] = {
        {"a/one.obj", 1}, {"a/b/c/two.obj", 2}, {"d/three.obj", 3}, {"a/four.obj", 4}, {"five.obj", 5}};
    std::vector<std::pair<std::string, std::string>> zipped{{"a/", ""}, {"a/b/", ""}};
    for (const auto& [name, side] : entries) {
        const std::string file = root / fs::path(name).filename();
        Testing::WriteObj(file, {Testing::Cube(side, {0, 0, 0})});
        zipped.emplace_back(name, file);
    }
    Testing::PythonZip(root / "nested.zip", zipped);

    const auto output = Import(root / "nested.zip", {{"center", false}})["Output"].get<Descriptors::Import>();

    EXPECT_TRUE(output.ignored.empty());
    ASSERT_EQ(output.imported.size(), std::size(entries));
    std::int32_t scan = 10;
    for (std::size_t i = 0; i < std::size(entries); ++i, ++scan) {
        SCOPED_TRACE(entries[i].first);
        EXPECT_EQ(output.imported[i].file, entries[i].first);
        EXPECT_EQ(open->project.FindScan(scan).name, fs::path(entries[i].first).stem().string());
        const auto mesh = Testing::ReadScanMesh(workspace.ScanFilename(index, scan));
        ASSERT_FALSE(mesh.positions.empty());
        const auto [low, high] = std::minmax_element(mesh.positions.begin(), mesh.positions.end(),
                                                     [](const auto& a, const auto& b) { return a[0] < b[0]; });
        EXPECT_FLOAT_EQ((*high)[0] - (*low)[0], entries[i].second);
    }
    ExpectTemporaryFilesGone();
}

// Whatever was left in the work folder, by an import that a crash cut short or by another
// process, goes before the import begins, links taken away and never followed: no entry is
// written, read or deleted through a link left there, and nothing left passes for an entry. The
// user's folder that a link leads to holds a mesh of its own at the name of the entry's file.
TEST_F(OpenProjectImportTest, WhatWasLeftInTheWorkFolderGoesUnfollowedBeforeTheEntries) {
    Testing::WriteObj(root / "small.obj", {Testing::Cube(2, {0, 0, 0})});
    Testing::WriteObj(root / "large.obj", {Testing::Cube(4, {0, 0, 0})});
    Testing::PythonZip(root / "nested.zip", {{"sub/", ""}, {"sub/deep/m.obj", root / "small.obj"}});
    const std::string work = TemporaryDirectory() + "/Import";
    const std::string outside = root / "outside";
    struct Row {
        std::string name;
        // Where a link to the user's folder lies below the work folder ("." for the work folder
        // itself), or "" for none; what lies below the user's folder, or the work folder.
        std::string link;
        std::vector<std::string> files;
    };
    const Row rows[] = {
        {"a link at the work folder", ".", {"sub/deep/m.obj", "notes.txt"}},
        {"a link at a folder on the entry's way", "sub", {"deep/m.obj", "notes.txt"}},
        {"a link at the entry's own folder", "sub/deep", {"m.obj", "notes.txt"}},
        {"files of an earlier import", "", {"sub/deep/m.obj", "sub/deep/other.obj", "stale.obj"}},
    };
    std::int32_t scan = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(outside);
        fs::create_directories(outside);
        fs::remove_all(work);
        const std::string filled = row.link.empty() ? work : outside;
        for (const auto& file : row.files) {
            fs::create_directories(fs::path(filled + "/" + file).parent_path());
            fs::copy_file(root / "large.obj", filled + "/" + file);
        }
        if (!row.link.empty()) {
            const std::string link = row.link == "." ? work : work + "/" + row.link;
            fs::create_directories(fs::path(link).parent_path());
            fs::create_directory_symlink(outside, link);
        }
        const auto userFiles = Testing::ListTree(outside);

        const auto output = Import(root / "nested.zip", {{"center", false}})["Output"].get<Descriptors::Import>();

        EXPECT_TRUE(output.ignored.empty());
        ASSERT_EQ(output.imported.size(), 1u);
        EXPECT_EQ(output.imported[0].file, "sub/deep/m.obj");
        // The upload's mesh, not the user's nor one left in the folder.
        const auto mesh = Testing::ReadScanMesh(workspace.ScanFilename(index, scan));
        ASSERT_FALSE(mesh.positions.empty());
        const auto [low, high] = std::minmax_element(mesh.positions.begin(), mesh.positions.end(),
                                                     [](const auto& a, const auto& b) { return a[0] < b[0]; });
        EXPECT_FLOAT_EQ((*high)[0] - (*low)[0], 2);
        EXPECT_FALSE(fs::exists(workspace.ScanDirectory(index, scan + 1)));
        ++scan;
        EXPECT_EQ(Testing::ListTree(outside), userFiles);
        for (const auto& file : Testing::ListTree(outside)) {
            if (!fs::is_directory(outside + "/" + file)) {
                EXPECT_EQ(Testing::ReadFileBytes(outside + "/" + file), Testing::ReadFileBytes(root / "large.obj"))
                    << file;
            }
        }
        ExpectTemporaryFilesGone();
    }
}

// The upload stays open from its writing on, and every reader, the parsing child included, reads it
// by that descriptor: another process that exchanges Import.bin with a link to an archive or a mesh
// of the user's, at whichever step once it is written, hands the import nothing of the user's,
// opens nothing there, and the import reads its own upload all the same.
TEST_F(OpenProjectImportTest, ALinkPutAtTheUploadAtAnyStepHandsTheImportNothingOfTheUsers) {
    const auto archiveOf = [this](const MeshWriter& write) {
        return [this, write](const std::string& path, float side) {
            write(root / "entry.obj", side);
            Testing::PythonZip(path, {{"m.obj", root / "entry.obj"}});
        };
    };
    const struct {
        const char* name;
        std::string file;
        MeshWriter write;
    } rows[] = {
        {"an archive", "m.zip", archiveOf(writeObj)},
        {"a mesh file, parsed in the child", "m.obj", writeObj},
        {"a binary STL file, read here", "m.stl", writeStl},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.write(root / row.file, 2);
        ExpectEveryImportOfItsOwnPastALink(root / row.file, TemporaryDirectory() + "/Import.bin", row.file,
                                           [&](const std::string& path) { row.write(path, 7); });
    }
}

// An entry unpacked from an archive stays open from its writing on, and its readers, the parsing
// child included, read it by that descriptor: another process that puts a link to a mesh of the
// user's at the entry's name, at whichever step of the import, hands them nothing of the user's,
// opens nothing there, and the entry is imported all the same.
TEST_F(OpenProjectImportTest, ALinkPutAtAnEntrysFileAtAnyStepHandsTheReadersNothingOfTheUsers) {
    const struct {
        const char* name;
        std::string entry;
        MeshWriter write;
    } rows[] = {
        {"a binary STL file, read here", "m.stl", writeStl},
        {"an OBJ file, parsed in the child", "m.obj", writeObj},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.write(root / row.entry, 2);
        Testing::PythonZip(root / "entry.zip", {{"sub/" + row.entry, root / row.entry}});
        ExpectEveryImportOfItsOwnPastALink(root / "entry.zip", TemporaryDirectory() + "/Import/sub/" + row.entry,
                                           row.entry, [&](const std::string& path) { row.write(path, 7); });
    }
}

// A link put at a folder on an entry's way just after the import made it is met like one that
// stood there: the entry is not imported, the warning names the link with the one sentence for
// links, and nothing of the user's folder behind it is touched.
TEST_F(OpenProjectImportTest, ALinkPutAtAFolderOfAnEntryFailsTheEntryNamingTheLink) {
    Testing::WriteObj(root / "small.obj", {Testing::Cube(2, {0, 0, 0})});
    Testing::WriteObj(root / "large.obj", {Testing::Cube(4, {0, 0, 0})});
    Testing::PythonZip(root / "nested.zip", {{"sub/deep/m.obj", root / "small.obj"}});
    const std::string outside = root / "outside";
    fs::create_directories(outside + "/deep");
    fs::copy_file(root / "large.obj", outside + "/deep/m.obj");
    const auto userFiles = Testing::ListTree(outside);
    const std::string large = Testing::ReadFileBytes(root / "large.obj");
    const std::string link = root / "link";
    const std::string work = TemporaryDirectory() + "/Import";
    const std::string sentence =
        "Cannot use " + work + "/sub/deep/m.obj: " + work + "/sub is a symbolic link, which is never followed.";
    int named = 0;
    const int swapped = ImportWithSwaps(
        root / "nested.zip", work + "/sub", link, work + "/sub",
        [&] {
            fs::remove_all(link);
            fs::create_directory_symlink(outside, link);
        },
        [&](const Testing::LogCapture& log) {
            EXPECT_EQ(Testing::ListTree(outside), userFiles);
            EXPECT_EQ(Testing::ReadFileBytes(outside + "/deep/m.obj"), large);
            ExpectNoScanOfWidth(4);
            for (const auto& text : log.Texts()) {
                named += text.rfind("Import mesh exception:  ", 0) == 0 && text.size() >= sentence.size() &&
                                 text.compare(text.size() - sentence.size(), sentence.size(), sentence) == 0
                             ? 1
                             : 0;
            }
        });
    EXPECT_GT(swapped, 0);
    EXPECT_GT(named, 0) << sentence;
}

// A parser opens what the file names beside it (an OBJ file's materials): only files directly in
// the entry's own folder are served, so that a name leading out of it reads nothing of the user's.
TEST_F(OpenProjectImportTest, AnEntryNamingFilesOutsideItsFolderReadsNothingThere) {
    const std::string outside = root / "outside";
    fs::create_directories(outside);
    Testing::WriteFileBytes(outside + "/user.mtl", "newmtl user\nKd 1 0 0\nmap_Kd user.png\n");
    const std::string folder = TemporaryDirectory() + "/Import/sub";
    const std::string up = fs::path(outside).lexically_relative(folder).string();
    Testing::WriteObj(root / "cube.obj", {Testing::Cube(2, {0, 0, 0})});
    const std::string cube = Testing::ReadFileBytes(root / "cube.obj");
    Testing::WriteFileBytes(root / "up.obj", "mtllib " + up + "/user.mtl\n" + cube);
    Testing::WriteFileBytes(root / "absolute.obj", "mtllib " + outside + "/user.mtl\n" + cube);
    Testing::PythonZip(root / "named.zip",
                       {{"sub/up.obj", root / "up.obj"}, {"sub/absolute.obj", root / "absolute.obj"}});
    Testing::OpenWatch watch(outside);

    const auto output = Import(root / "named.zip", nullptr)["Output"].get<Descriptors::Import>();

    EXPECT_EQ(watch.Taken(), "");
    EXPECT_EQ(output.imported.size(), 2u);
    ExpectTemporaryFilesGone();
}

TEST_F(OpenProjectImportTest, ACancelledImportIsReportedCancelledAndChangesNothing) {
    const auto before = ProjectFileBytes();
    const auto undoSize = open->actions.UndoSize();
    int calls = 0;
    EXPECT_THROW(Import(root / "two.obj", nullptr,
                        [&](const std::string&, std::int32_t, std::int32_t) {
                            if (++calls == 10) {
                                throw WebSocket::TaskServer::CancelException();
                            }
                        }),
                 WebSocket::TaskServer::CancelException);
    EXPECT_EQ(ProjectFileBytes(), before);
    EXPECT_EQ(open->actions.UndoSize(), undoSize);
    ExpectTemporaryFilesGone();
}

TEST_F(OpenProjectImportTest, UnitsScaleAndTheParentFallsBackToTheRoot) {
    const std::int32_t scanGroup = open->project.FindScan(2).index;
    const struct {
        const char* name;
        json input;
        double size; // of the small cube after scaling
    } rows[] = {
        {"inches", {{"unit", "Inch"}, {"center", false}, {"groupIndex", scanGroup}}, 2 * 25.4},
        {"scale wins over the unit", {{"unit", "Meter"}, {"scale", 2}, {"center", false}, {"groupIndex", 999}}, 4},
        {"feet", {{"unit", "Foot"}, {"center", false}, {"groupIndex", 0}}, 2 * 304.8},
    };
    std::int32_t scan = 10;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Import(root / "two.obj", row.input);
        const auto& group = open->project.FindScan(scan);
        EXPECT_EQ(open->project.FindParentGroup(open->project.FindParentGroup(group.index).first->index).first->index,
                  0);
        EXPECT_EQ(group.translation, cv::Vec3d(0, 0, 0));
        const auto [low, high] = Testing::ReadScanMesh(workspace.ScanFilename(index, scan)).AxisAlignedBoundingBox();
        EXPECT_NEAR(high[0] - low[0], row.size, 1e-4);
        scan += 2;
    }
}

TEST_F(OpenProjectImportTest, RequestsThatCannotBeHonouredWriteNothing) {
    const struct {
        const char* name;
        json input;
    } rows[] = {
        {"zero scale", {{"scale", 0}}},
        {"negative scale", {{"scale", -1}}},
        {"unknown unit", {{"unit", "Furlong"}}},
        {"name too long", {{"name", std::string(300, 'x')}}},
    };
    const auto before = ProjectFileBytes();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_ANY_THROW(Import(root / "two.obj", row.input));
        EXPECT_EQ(ProjectFileBytes(), before);
        EXPECT_FALSE(fs::exists(workspace.ScanDirectory(index, 10)));
        ExpectTemporaryFilesGone();
    }
}

} // namespace
} // namespace Kor::Sorn
