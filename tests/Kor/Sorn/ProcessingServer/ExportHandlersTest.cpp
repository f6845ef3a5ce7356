#include <cerrno>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ExportFixture.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Support/FileFaults.h"
#include "Support/LogCapture.h"
#include "Support/MergeResult.h"
#include "Support/PathFaults.h"
#include "Support/UnopenedMesh.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using StepList = std::vector<std::tuple<int, int, std::string>>;

// Every path below the folder, for proving that nothing else was written.
std::set<std::string> FilesBelow(const fs::path& folder) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        files.insert(entry.path().string());
    }
    return files;
}

TEST_F(ExportTest, FormatListIsTheFormatTableInItsOrder) {
    OpenSample();
    const auto first = Call(client, ++index, "ListExportFormats");
    ASSERT_EQ(first.at("State"), "Completed") << first;
    const auto& formats = first.at("Output");
    ASSERT_EQ(formats.size(), 7U);
    std::vector<std::string> extensions;
    for (const auto& format : formats) {
        extensions.push_back(format.at("extension"));
    }
    EXPECT_EQ(extensions, (std::vector<std::string>{".ply", ".dae", ".fbx", ".glb", ".obj", ".stl", ".xyz"}));
    EXPECT_EQ(formats[0], json::parse(R"({"format": "ply", "extension": ".ply", "description": "Polygon format",
        "faces": ["Point", "Triangle", "Quad"], "normals": true, "colors": true, "textures": "Single"})"));
    EXPECT_EQ(formats[6], json::parse(R"({"format": "xyz", "extension": ".xyz", "description": "Chemical format",
        "faces": ["Point"], "normals": true, "colors": false, "textures": "None"})"));
    EXPECT_EQ(Call(client, ++index, "ListExportFormats", json{{"ignored", 1}}).at("Output"), formats);
}

// Each kind of export fixes its total first; the scan steps, the merge step, one step per
// archived file spread over what is left, and the transfer step reach it exactly.
TEST_F(ExportTest, ProgressReachesTheTotalOfEachKindOfExport) {
    const auto first = AddScan("Part", 3, 2, "Texture-0.png");
    AddScan("Part", 4, 3, "Texture-0.png");
    OpenSample();
    // Opening empties the project's temporary folder, where the merge lives.
    WriteMergeResult(server.Workspace().ProjectMergeDirectory(1), {}, Sorn::Merge::textured);
    // A leftover of an earlier run is not archived.
    fs::create_directories(ExportFolder());
    WriteFileBytes(ExportFolder() + "/stale.txt", "stale");
    struct Case {
        const char* name;
        const char* type;
        json input;
        StepList steps; // those before the archive step
        std::set<std::string> files;
        int total;
    };
    const Case cases[] = {
        {"two textured scans as PLY files",
         "Export",
         {{"format", "ply"}},
         {{1, 7, "Processing scan Part"}, {2, 7, "Processing scan Part-2"}},
         {"Part.ply", "Part.png", "Part-2.ply", "Part-2.png"},
         7},
        {"one scan as OBJ without texture",
         "Export",
         {{"format", "obj"}, {"texture", false}, {"selection", {{"mode", "selected"}, {"groups", {first}}}}},
         {{1, 4, "Processing scan Part"}},
         {"Part.obj", "Part.mtl"},
         4},
        {"two textured scans merged into OBJ",
         "Export",
         {{"format", "obj"}, {"merge", true}},
         {{1, 8, "Processing scan Part"}, {2, 8, "Processing scan Part-2"}, {3, 8, "Merging scans."}},
         {"Sample.obj", "Sample.mtl", "Part.png", "Part-2.png"},
         8},
        {"the textured merge as OBJ",
         "ExportMerge",
         {{"format", "obj"}},
         {{1, 5, "Processing merged scan."}},
         {"Sample.obj", "Sample.mtl", "Sample.png"},
         5},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto exchange = CallForBuffers(client, ++index, row.type, row.input);
        const auto files = Unpack(exchange, std::to_string(index));
        EXPECT_EQ(files, row.files);
        const auto steps = Steps(exchange, row.type);
        ASSERT_EQ(steps.size(), row.steps.size() + row.files.size() + 1);
        EXPECT_EQ(StepList(steps.begin(), steps.begin() + static_cast<long>(row.steps.size())), row.steps);
        std::set<std::string> archived;
        int current = static_cast<int>(row.steps.size());
        for (auto step = steps.begin() + static_cast<long>(row.steps.size()); step + 1 != steps.end(); ++step) {
            EXPECT_EQ(std::get<0>(*step), ++current);
            EXPECT_EQ(std::get<1>(*step), row.total);
            const auto& text = std::get<2>(*step);
            ASSERT_EQ(text.rfind("Archiving ", 0), 0U) << text;
            archived.insert(text.substr(10));
        }
        EXPECT_EQ(archived, row.files);
        EXPECT_EQ(steps.back(), std::make_tuple(row.total, row.total, std::string("Downloading archive.")));
        // The progress goes on a task of its own: the received task's index and type only.
        ASSERT_FALSE(exchange.progress.empty());
    }
}

// Names are free text: each becomes one file name inside the archive, and names that repeat
// are numbered from the name found first.
TEST_F(ExportTest, GroupAndProjectNamesBecomeSafeUniqueFileNames) {
    for (const char* name : {"Part", "Part", "Part", "../../evil", "", ".", "..", "back\\slash\x01", "Part-2"}) {
        AddScan(name, 3, 2);
    }
    const std::string longName(250, 'n');
    AddScan(longName, 3, 2);
    project.name = "../../escape";
    OpenSample();
    fs::create_directories(server.Workspace().TemporaryDirectory());
    const auto before = FilesBelow(directory.Path());
    const auto exchange = CallForBuffers(client, ++index, "Export", {{"texture", false}});
    EXPECT_EQ(FilesBelow(directory.Path()), before);
    const auto files = Unpack(exchange, "names");
    EXPECT_EQ(files, (std::set<std::string>{"Part.ply", "Part-2.ply", "Part-3.ply", ".._.._evil.ply", "Scan-5.ply",
                                            "Scan-6.ply", "Scan-7.ply", "back_slash_.ply", "Part-2-2.ply",
                                            std::string(200, 'n') + ".ply"}));
    EXPECT_FALSE(fs::exists(directory.Path() / "evil.ply"));
    EXPECT_EQ(std::get<2>(Steps(exchange, "Export").at(3)), "Processing scan .._.._evil");

    // Merged, the file takes the project's name, made safe as well.
    const auto merged = CallForBuffers(client, ++index, "Export", {{"texture", false}, {"merge", true}});
    EXPECT_EQ(Unpack(merged, "merged"), (std::set<std::string>{".._.._escape.ply"}));
}

// A texture is copied only from inside the scan's folder, under its own extension; a mesh
// that names a file elsewhere is exported without texture.
TEST_F(ExportTest, TexturesComeOnlyFromTheScanFolderAndKeepTheirKind) {
    AddScan("Photo", 3, 2, "Texture-0.jpg");
    const auto outsider = AddScan("Outsider", 3, 2);
    const std::string secret = directory / "secret.png";
    WriteFileBytes(secret, "not for the client");
    auto mesh = Grid(3, 2, 0.0f);
    mesh.texture = secret;
    Geometry::Asset::WritePLY(server.Workspace().ScanFilename(1, project.FindGroup(outsider).scan), mesh);
    OpenSample();
    const auto exchange = CallForBuffers(client, ++index, "Export", {{"format", "obj"}});
    const auto files = Unpack(exchange, "textures");
    EXPECT_EQ(files, (std::set<std::string>{"Photo.obj", "Photo.mtl", "Photo.jpg", "Outsider.obj", "Outsider.mtl"}));
    const std::string unpacked = directory / "textures";
    EXPECT_NE(ReadFileBytes(unpacked + "/Photo.mtl").find("map_Kd Photo.jpg"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(unpacked + "/Outsider.mtl").find("map_Kd"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(unpacked + "/Photo.jpg").substr(0, 3), "\xff\xd8\xff");
}

// Each format as separate files and merged: another program reads back what was written.
// STL and XYZ take no texture, so a textured request writes none and still succeeds.
TEST_F(ExportTest, OtherProgramsReadEveryFormatWithTheCountsWritten) {
    AddScan("Part", 3, 2, "Texture-0.png");  // 6 vertices, 4 triangles
    AddScan("Other", 4, 3, "Texture-0.png"); // 12 vertices, 12 triangles
    OpenSample();
    struct Format {
        const char* name;
        bool texture; // one texture per scan in separate files, and in merged ones when true
        std::set<std::string> separate;
        std::set<std::string> merged;
    };
    const Format formats[] = {
        {"ply", true, {"Part.ply", "Other.ply"}, {"Sample.ply"}},
        {"dae", true, {"Part.dae", "Other.dae"}, {"Sample.dae"}},
        {"fbx", true, {"Part.fbx", "Other.fbx"}, {"Sample.fbx"}},
        {"glb", true, {"Part.glb", "Other.glb"}, {"Sample.glb"}},
        {"obj", true, {"Part.obj", "Part.mtl", "Other.obj", "Other.mtl"}, {"Sample.obj", "Sample.mtl"}},
        {"stl", false, {"Part.stl", "Other.stl"}, {"Sample.stl"}},
        {"xyz", false, {"Part.xyz", "Other.xyz"}, {"Sample.xyz"}},
    };
    for (const auto& format : formats) {
        SCOPED_TRACE(format.name);
        const std::string extension = std::string(".") + format.name;
        const bool points = extension == ".xyz";
        for (const bool merge : {false, true}) {
            SCOPED_TRACE(merge ? "merged" : "separate");
            const auto exchange =
                CallForBuffers(client, ++index, "Export", {{"format", format.name}, {"merge", merge}});
            const std::string folder = std::to_string(index);
            auto expected = merge ? format.merged : format.separate;
            // Merged PLY files take no texture; the others carry each scan's.
            if (format.texture && (!merge || extension != ".ply")) {
                expected.insert({"Part.png", "Other.png"});
            }
            EXPECT_EQ(Unpack(exchange, folder), expected);
            const auto check = [&](const std::string& file, std::int64_t vertices, std::int64_t triangles) {
                SCOPED_TRACE(file);
                const auto read = ReadWithOtherTools(directory / folder + "/" + file);
                EXPECT_EQ(read.faces, points ? -1 : triangles);
                // assimp gives every corner a vertex of its own in these formats.
                const bool corners =
                    extension == ".stl" || extension == ".obj" || extension == ".dae" || extension == ".fbx";
                EXPECT_EQ(read.vertices, corners ? 3 * triangles : vertices);
                if (extension == ".ply") {
                    EXPECT_EQ(read.colors.size(), static_cast<std::size_t>(vertices));
                }
            };
            if (merge) {
                check("Sample" + extension, 18, 16);
            } else {
                check("Part" + extension, 6, 4);
                check("Other" + extension, 12, 12);
            }
        }
    }
}

// The export folder is written through the folder held, by a path through its descriptor; a file
// that cannot be put in place is named by its place in the workspace, as the user knows it.
TEST_F(ExportTest, AFileThatCannotBeWrittenIsNamedInTheWorkspace) {
    AddScan("Part", 3, 2, "Texture-0.png");
    AddScan("Other", 3, 2, "Texture-0.png");
    OpenSample();
    const struct {
        const char* name;
        json input;
        std::string file;
    } cases[] = {
        {"a scan's texture", {{"format", "ply"}}, "Part.png"},
        {"a scan as PLY", {{"format", "ply"}, {"texture", false}}, "Part.ply"},
        {"a scan as OBJ through assimp", {{"format", "obj"}, {"texture", false}}, "Part."},
        {"scans merged into one OBJ", {{"format", "obj"}, {"texture", false}, {"merge", true}}, "Sample."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Exchange exchange;
        {
            const ArmedFileFaults fault(FileFaults::Calls::Renames, EROFS, 0, true);
            exchange = CallForBuffers(client, ++index, "Export", row.input);
        }
        const std::string error = exchange.report.value("Error", "");
        EXPECT_EQ(exchange.report.at("State"), "Failed") << exchange.report;
        EXPECT_NE(error.find(ExportFolder() + "/" + row.file), std::string::npos) << error;
        EXPECT_EQ(error.find("/proc/"), std::string::npos) << error;
        EXPECT_TRUE(exchange.buffers.empty());
        EXPECT_FALSE(fs::exists(ExportFolder()));
    }
}

// A scan that the export cannot read fails it as a read of the scan by its path fails: the
// reader's refusal logged, then "Cannot read mesh from file <path>.", the path the workspace's;
// a link is named instead, and never followed.
TEST_F(ExportTest, AScanThatCannotBeReadFailsTheExportAsAReadByItsPath) {
    auto& workspace = server.Workspace();
    const struct {
        const char* name;
        std::function<void(const std::string& file)> hinder;
        std::string failure; // <file> for the scan's file
        const char* cause;   // of the reader's refusal, none for a link
    } cases[] = {
        {"the scan file deleted", [](const std::string& file) { fs::remove(file); },
         "Cannot read mesh from file <file>.", "No such file or directory"},
        {"the scan file unreadable", [](const std::string& file) { PathFaults::DenyReading(file); },
         "Cannot read mesh from file <file>.", "Permission denied"},
        {"the scan folder deleted", [](const std::string& file) { fs::remove_all(fs::path(file).parent_path()); },
         "Cannot read mesh from file <file>.", "No such file or directory"},
        {"a link in place of the scan file",
         [this](const std::string& file) {
             fs::rename(file, directory / "Elsewhere.ply");
             fs::create_symlink(directory / "Elsewhere.ply", file);
         },
         "Cannot use <file>: <file> is a symbolic link, which is never followed.", nullptr},
    };
    std::vector<std::int32_t> groups;
    for (const auto& row : cases) {
        groups.push_back(AddScan(row.name, 3, 2));
    }
    OpenSample();
    const PathFaultsScope faults;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& row = cases[i];
        SCOPED_TRACE(row.name);
        const std::string file = workspace.ScanFilename(1, project.FindGroup(groups[i]).scan);
        row.hinder(file);
        const LogCapture log;
        const auto exchange =
            CallForBuffers(client, ++index, "Export", {{"selection", {{"mode", "selected"}, {"groups", {groups[i]}}}}});
        std::string failure = row.failure;
        for (auto at = failure.find("<file>"); at != std::string::npos; at = failure.find("<file>")) {
            failure.replace(at, 6, file);
        }
        EXPECT_EQ(exchange.report.at("State"), "Failed") << exchange.report;
        EXPECT_EQ(exchange.report.value("Error", ""), failure);
        if (row.cause != nullptr) {
            EXPECT_LT(UnopenedPlyWarning(log, file, row.cause), log.Lines().size());
        } else {
            EXPECT_FALSE(AnyPlyWarning(log));
        }
        EXPECT_TRUE(exchange.buffers.empty());
        EXPECT_FALSE(fs::exists(ExportFolder()));
    }
}

// Failures end the task without a buffer and leave no export folder, whenever they happen.
TEST_F(ExportTest, FailuresSendNoArchiveAndLeaveNoExportFolder) {
    const auto textured = AddScan("Part", 3, 2, "Texture-0.png");
    const auto bare = AddScan("Bare", 3, 2);
    auto mesh = Grid(3, 2, 0.0f);
    mesh.uvs.clear();
    Geometry::Asset::WritePLY(server.Workspace().ScanFilename(1, project.FindGroup(bare).scan), mesh);
    OpenSample();
    WebSocketTestClient other(server.LocalPort());
    const auto selected = [](std::int32_t group) { return json{{"mode", "selected"}, {"groups", {group}}}; };
    struct Case {
        const char* name;
        WebSocketTestClient* client;
        const char* type;
        json input;
        std::string error;
    };
    const Case cases[] = {
        {"no open project", &other, "Export", json::object(), "No project is open."},
        {"no open project for the merge", &other, "ExportMerge", json::object(), "No project is open."},
        {"nothing selected",
         &client,
         "Export",
         {{"selection", {{"mode", "selected"}}}},
         "Cannot export scans. No scans are selected."},
        {"a scan without texture coordinates",
         &client,
         "Export",
         {{"selection", selected(bare)}},
         "Mesh seems to have no UV coordinates. Cannot export texture without UV coordinates."},
        {"a project without a merge", &client, "ExportMerge", json::object(), "The merge mesh does not exist."},
        {"a group that does not exist",
         &client,
         "Export",
         {{"selection", selected(99)}},
         "Cannot find group with index 99."},
        {"a negative scale",
         &client,
         "Export",
         {{"scale", -1}, {"selection", selected(textured)}},
         "Cannot export.  The scale -1 is not a positive number within the range of float."},
        {"a scale that overflows the coordinates",
         &client,
         "Export",
         {{"scale", 3e38}},
         "Cannot export.  The scaled coordinates are too large for a mesh file."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto exchange = CallForBuffers(*row.client, ++index, row.type, row.input);
        EXPECT_EQ(exchange.report.at("State"), "Failed") << exchange.report;
        EXPECT_NE(exchange.report.value("Error", "").find(row.error), std::string::npos) << exchange.report;
        EXPECT_TRUE(exchange.buffers.empty());
        EXPECT_FALSE(fs::exists(ExportFolder()));
    }
}

} // namespace
} // namespace Kor::Testing
