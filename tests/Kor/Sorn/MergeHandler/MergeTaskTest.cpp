#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/Json.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Scan/ScanParameters.h"
#include "Kor/Sorn/ProcessingServer/ProcessingServerFixture.h"
#include "Support/FileFaults.h"
#include "Support/MergeResult.h"
#include "Support/SphereScans.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::Merge;

// A server whose merges build small texture atlases, which software rendering makes quickly.
class MergeServer : public TestProcessingServer {
public:
    explicit MergeServer(const std::string& root) : TestProcessingServer(root) { _maximumMergeAtlasSize = 256; }

    bool CancelRequested() const { return cancelFlag; }
};

// Project 1 holds the three sphere scans of the merge tests with their poses; the first has its
// two photos and the cameras that took them.
class MergeTaskTest : public ServedClientTestWith<MergeServer> {
protected:
    MergeTaskTest() {
        fs::create_directories(directory / "Spheres");
        const auto scans = SphereScans(directory / "Spheres");
        Sorn::Project project(1, "Spheres");
        auto& workspace = server.Workspace();
        for (std::int32_t scan = 1; scan <= 3; ++scan) {
            const auto& record = scans[static_cast<std::size_t>(scan - 1)];
            fs::create_directories(workspace.ScanTextureDirectory(1, scan));
            fs::copy_file(record.filename, workspace.ScanFilename(1, scan));
            auto& group = project.NewScan(0, scan, "", true, false, {});
            group.rotation = cv::Vec3d(record.rotation[0], record.rotation[1], record.rotation[2]);
            group.translation = cv::Vec3d(record.translation[0], record.translation[1], record.translation[2]);
        }
        // The first scan lies at the identity, so its cameras keep their world poses.
        Sorn::ScanParameters parameters;
        for (std::size_t t = 0; t < scans[0].textures.size(); ++t) {
            parameters.cameras.push_back(scans[0].textures[t].camera);
            fs::copy_file(scans[0].textures[t].filename,
                          workspace.ScanTextureFilename(1, 1, static_cast<std::int32_t>(t)));
        }
        WriteJson(workspace.ScanParametersFilename(1, 1), parameters, 4);
        workspace.SaveProject(project);
        EXPECT_EQ(Call(client, ++index, "OpenProject", json(1)).at("State"), "Completed");
    }

    std::string MergeDirectory() { return server.Workspace().ProjectMergeDirectory(1); }
    std::string MeshFile(std::int32_t step) { return Merge(MergeDirectory()).MeshFilename(step); }

    // Sends the merge and returns every report up to the final one.
    std::vector<json> Send(const json& input) {
        client.SendText(json{{"Task", {{"Index", ++index}, {"Type", "Merge"}, {"Input", input}}}}.dump());
        return Reports(index);
    }

    std::vector<json> Reports(std::int64_t task) {
        auto reports = ReportsUntilFinal(client);
        for (const auto& report : reports) {
            EXPECT_EQ(report.at("Index"), task);
        }
        return reports;
    }

    // The progress objects of the reports, in order.
    static std::vector<json> Progress(const std::vector<json>& reports) {
        std::vector<json> progress;
        for (const auto& report : reports) {
            if (report.contains("Progress")) {
                progress.push_back(report.at("Progress"));
            }
        }
        return progress;
    }

    static json All() { return {{"mode", "all"}}; }
};

// A request without steps only describes what the merge folder holds, without a word of
// progress; a selection without scans fails before anything is touched.
TEST_F(MergeTaskTest, AnEmptyRequestDescribesTheFolderAndAnEmptySelectionFails) {
    WriteMergeResult(MergeDirectory(), {}, Merge::simplified);
    const auto reports = Send(json::object());
    ASSERT_EQ(reports.size(), 2U) << reports.back();
    ASSERT_EQ(reports.back().at("State"), "Completed") << reports.back();
    EXPECT_EQ(reports.back().at("Output"), json(Merge(MergeDirectory()).Descriptor()));
    EXPECT_EQ(reports.back().at("Output").at("meshes").size(), 3U);

    const auto group = Call(client, ++index, "NewGroup", json{{"parentIndex", 0}, {"baseName", "Empty"}});
    ASSERT_EQ(group.at("State"), "Completed") << group;
    std::int32_t plain = 0;
    for (const auto& child : group.at("Output").at("groups")) {
        if (child.value("scan", 0) == 0) {
            plain = child.at("index");
        }
    }
    const auto before = fs::last_write_time(MeshFile(Merge::combined));
    const auto refused = Send(json{{"selection", {{"groups", {plain}}}}, {"remesh", json::object()}});
    EXPECT_EQ(refused.size(), 2U) << "no progress before the refusal";
    EXPECT_EQ(refused.back().at("State"), "Failed");
    EXPECT_EQ(refused.back().at("Error"), "The scan selection contains no scans to merge.");
    EXPECT_EQ(fs::last_write_time(MeshFile(Merge::combined)), before);
    EXPECT_TRUE(fs::exists(MeshFile(Merge::simplified)));
}

// One count runs over the steps, and the remesh reports keep the last report of the combine
// beside their own.
TEST_F(MergeTaskTest, ProgressRunsAcrossTheStepsAndKeepsEarlierNames) {
    const auto reports = Send(json{{"selection", All()}, {"remesh", json::object()}});
    ASSERT_EQ(reports.back().at("State"), "Completed") << reports.back();
    const auto progress = Progress(reports);
    // Three scans and the closing text of the combine, then the remesh's two texts.
    ASSERT_EQ(progress.size(), 6U);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& latest = progress[i].contains("Remesh") ? progress[i].at("Remesh") : progress[i].at("Combine scans");
        EXPECT_EQ(latest.at("current"), i + 1);
        EXPECT_EQ(latest.at("total"), 4);
    }
    for (std::size_t i = 4; i < 6; ++i) {
        EXPECT_EQ(progress[i].at("Combine scans").at("step"), "Combine scans complete.");
        EXPECT_TRUE(progress[i].contains("Remesh"));
    }
    EXPECT_EQ(progress[4].at("Remesh").at("step"), "Remeshing the combined scan.");
    EXPECT_EQ(reports.back().at("Output").at("meshes").size(), 2U);

    // The same request again has nothing left to do, and a texture step that is switched off
    // adds nothing.
    const auto again = Send(json{{"selection", All()}, {"remesh", json::object()}, {"texturize", false}});
    ASSERT_EQ(again.back().at("State"), "Completed") << again.back();
    EXPECT_TRUE(Progress(again).empty());
    EXPECT_EQ(again.back().at("Output").at("meshes").size(), 2U);
}

// A cancel during the texture step ends the task as cancelled; the next merge keeps the
// combined and remeshed meshes and redoes only the texture. The step is held at its first save
// of the merge settings until the server has taken the cancel, so the step is sure to be under
// way and not yet done.
TEST_F(MergeTaskTest, ACancelledStepIsTheOnlyOneTheNextMergeRedoes) {
    const json request{{"selection", All()}, {"remesh", json::object()}, {"texturize", true}};
    ASSERT_EQ(Send(json{{"selection", All()}, {"remesh", json::object()}}).back().at("State"), "Completed");
    const auto combinedTime = fs::last_write_time(MeshFile(Merge::combined));
    const auto remeshedTime = fs::last_write_time(MeshFile(Merge::remeshed));

    FileFaults::HoldRenameTo("/Merge/Settings.json");
    client.SendText(json{{"Task", {{"Index", ++index}, {"Type", "Merge"}, {"Input", {{"texturize", true}}}}}}.dump());
    const bool held = FileFaults::WaitUntilHeld(60000);
    client.SendText(json{{"CancelTasks", {{{"Index", index}}}}}.dump());
    const bool taken = TestProcessingServer::Eventually([&] { return server.CancelRequested(); });
    FileFaults::Release();
    ASSERT_TRUE(held);
    ASSERT_TRUE(taken);
    const auto cancelled = Reports(index);
    ASSERT_EQ(cancelled.back().at("State"), "Cancelled") << cancelled.back();
    EXPECT_FALSE(fs::exists(MeshFile(Merge::textured)));

    const auto reports = Send(request);
    ASSERT_EQ(reports.back().at("State"), "Completed") << reports.back();
    const auto progress = Progress(reports);
    ASSERT_FALSE(progress.empty());
    for (const auto& entry : progress) {
        EXPECT_EQ(entry.size(), 1U) << entry;
        // The step's fixed units and one per photo.
        EXPECT_EQ(entry.at("Texturize").at("total"), 23 + 2);
    }
    EXPECT_EQ(progress.back().at("Texturize").at("step"), "Texturizing complete");
    EXPECT_EQ(fs::last_write_time(MeshFile(Merge::combined)), combinedTime);
    EXPECT_EQ(fs::last_write_time(MeshFile(Merge::remeshed)), remeshedTime);
    EXPECT_TRUE(fs::exists(MeshFile(Merge::textured)));
    EXPECT_EQ(reports.back().at("Output").at("meshes").size(), 3U);
}

} // namespace
} // namespace Kor::Testing
