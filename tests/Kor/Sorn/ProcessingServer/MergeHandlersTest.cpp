#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/Json.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "ProcessingServerFixture.h"
#include "Support/MergeResult.h"
#include "Support/OpenWatch.h"
#include "Support/ScanPhotos.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::Merge;

class MergeHandlersTest : public ServedClientTest {
protected:
    MergeHandlersTest() {
        Sorn::Project project(1, "Sample");
        fs::create_directories(server.Workspace().ScansDirectory(1));
        server.Workspace().SaveProject(project);
        EXPECT_EQ(Call(client, ++index, "OpenProject", json(1)).at("State"), "Completed");
    }

    std::string MergeDirectory() { return server.Workspace().ProjectMergeDirectory(1); }

};

// The merge's mesh goes out under the name "Merge": the last step's unless the request names a
// step, and nothing at all without a merge.
TEST_F(MergeHandlersTest, MergeDataSendsTheRequestedStep) {
    const json all{{"index", 4}, {"buffers", {"Position", "Triangle", "UV"}}};
    auto exchange = CallForBuffers(client, ++index, "MergeData", all);
    EXPECT_EQ(exchange.report.at("State"), "Failed");
    EXPECT_EQ(exchange.report.at("Error"), "The merge mesh does not exist.");

    WriteMergeResult(MergeDirectory(), {}, Merge::simplified);
    struct Case {
        const char* name;
        json step;
        std::size_t positions;  // the quad of the simplified mesh is split, corners are not
        std::size_t triangles;
    };
    const std::vector<Case> cases{{"the last step", json(), 4, 2}, {"a named step", "Combined", 4, 2}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto input = all;
        if (!entry.step.is_null()) {
            input["mergeStep"] = entry.step;
        }
        exchange = CallForBuffers(client, ++index, "MergeData", input);
        ASSERT_EQ(exchange.report.at("State"), "Completed") << exchange.report.dump();
        const auto& output = exchange.report.at("Output");
        EXPECT_EQ(output.at("name"), "Merge");
        EXPECT_EQ(output.at("index"), 0);
        ASSERT_EQ(exchange.buffers.size(), 2U);
        EXPECT_EQ(exchange.buffers[0].bytes.size(), entry.positions * 12);
        EXPECT_EQ(exchange.buffers[1].bytes.size(), entry.triangles * 12);
    }

    auto textured = all;
    textured["mergeStep"] = "Textured";
    exchange = CallForBuffers(client, ++index, "MergeData", textured);
    EXPECT_EQ(exchange.report.at("State"), "Failed");
}

TEST_F(MergeHandlersTest, AddMergeToProjectAnswersTheRootGroup) {
    WriteMergeResult(MergeDirectory(), {}, Merge::textured);
    const auto report = Call(client, ++index, "AddMergeToProject");
    ASSERT_EQ(report.at("State"), "Completed") << report.dump();
    const auto& root = report.at("Output");
    ASSERT_EQ(root.at("groups").size(), 1U);
    EXPECT_EQ(root.at("groups")[0].at("name"), "Scan-1");
    EXPECT_TRUE(fs::exists(server.Workspace().ScanFilename(1, 1)));
    EXPECT_TRUE(fs::exists(server.Workspace().ScanDirectory(1, 1) + "/Scan-1.png"));
}

// The merge's texture image swapped for a link, wherever it leads, is never handed on: each task
// that hands the texture on fails with the link's sentence, sends none of the picture behind it and
// adds no scan.
TEST_F(MergeHandlersTest, ATextureImageThatIsALinkIsNeverHandedOn) {
    WriteMergeResult(MergeDirectory(), {}, Merge::textured);
    const std::string image = MergeDirectory() + "/Textured.png";
    const std::string picture = directory / "Picture.png";
    const std::string bytes = "a picture of the user's";
    WriteFileBytes(picture, bytes);
    fs::remove(image);
    fs::create_symlink(picture, image);
    const struct {
        const char* type;
        json input;
    } rows[] = {
        {"MergeData", {{"index", 0}, {"buffers", {"Position", "Texture"}}}},
        {"ExportMerge", {{"format", "obj"}}},
        {"AddMergeToProject", json()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        const auto exchange = CallForBuffers(client, ++index, row.type, row.input);
        EXPECT_EQ(exchange.report.at("State"), "Failed");
        EXPECT_EQ(exchange.report.value("Error", ""),
                  "Cannot use " + image + ": " + image + " is a symbolic link, which is never followed.");
        for (const auto& buffer : exchange.buffers) {
            EXPECT_EQ(buffer.bytes.find(bytes), std::string::npos);
        }
    }
    EXPECT_FALSE(fs::exists(server.Workspace().ScanDirectory(1, 1)));
    EXPECT_EQ(ReadFileBytes(picture), bytes);
}

// A merge that textures two scans, the first of whose photo, Textures folder or parameters file is a
// link, fails naming the link, for the parameters name the photos that the texture is made of: a
// merge that took the link for a missing file made its atlas of the second scan's photo alone and
// answered Completed. The user's files behind the link are not opened, and no merge result is left.
TEST_F(MergeHandlersTest, ATexturingMergeNeverLeavesOutAPhotoBehindALink) {
    auto& workspace = server.Workspace();
    const std::string photo = workspace.ScanTextureFilename(2, 1, 0);
    const std::string parameters = workspace.ScanParametersFilename(2, 1);
    const struct {
        const char* name;
        // The place taken by a link to the user's copy, and the file refused naming it.
        std::string link;
        std::string refused;
    } rows[] = {
        {"the Textures folder", workspace.ScanTextureDirectory(2, 1), photo},
        {"the photo", photo, photo},
        {"the scan's parameters", parameters, parameters},
    };
    // Scans of one triangle, each with a photo taken by a camera that faces it.
    Geometry::AnyMesh triangle;
    triangle.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    triangle.triangles = {{0, 1, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(workspace.ProjectDirectory(2));
        Sorn::Project project(2, "Textured");
        for (const std::int32_t scan : {1, 2}) {
            project.NewScan(0, scan, "", true, false, {});
            WriteScanPhoto(workspace, 2, scan);
            Geometry::Asset::WritePLY(workspace.ScanFilename(2, scan), triangle);
        }
        workspace.SaveProject(project);
        const TemporaryDirectory elsewhere;
        const std::string theirs = elsewhere / "Theirs";
        fs::copy(workspace.ScanDirectory(2, 1), theirs, fs::copy_options::recursive);
        fs::rename(row.link, elsewhere / "Aside");
        fs::create_symlink(theirs + row.link.substr(workspace.ScanDirectory(2, 1).size()), row.link);
        ASSERT_EQ(Call(client, ++index, "OpenProject", json(2)).at("State"), "Completed");
        OpenWatch watch(theirs);

        const auto report = Call(client, ++index, "Merge", {{"selection", {{"mode", "all"}}}, {"texturize", true}});
        EXPECT_EQ(report.at("State"), "Failed");
        EXPECT_EQ(report.value("Error", ""),
                  "Cannot use " + row.refused + ": " + row.link + " is a symbolic link, which is never followed.");
        EXPECT_EQ(watch.Taken(), "");
        EXPECT_FALSE(fs::exists(workspace.ProjectMergeDirectory(2))) << "a merge result was left";
    }
}

} // namespace
} // namespace Kor::Testing
