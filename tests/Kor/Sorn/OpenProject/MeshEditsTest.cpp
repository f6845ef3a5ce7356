/*
 * Runs vertex removal and smoothing on real mesh files, then Undo and Redo, and checks what each
 * leaves behind. The tests compare the task's output, the scan files, the temporary files that
 * back the undo steps, and the project's counters. Removals are undone from RemovedElements files,
 * smoothing by exchanging whole scan files with UndoScan copies. The last test needs no project
 * and checks how the smoothing parameters are limited.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "Kor/Sorn/Operations/SmoothFilter.h"
#include "MeshEditsFixture.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::SameMesh;
using Kor::Testing::ThrownMessage;

namespace Kor::Sorn {
namespace {

class MeshEditsTest : public Testing::MeshEditsFixture {
protected:
    std::string MergeDirectory() const { return workspace.ProjectMergeDirectory(index); }
    void AddMergeDirectory() const { fs::create_directories(MergeDirectory()); }
    // Runs a smoothing and returns the task, so that its output can be checked. An empty progress
    // is replaced by a function that does nothing, and an exception from the edit reaches the
    // caller.
    WebSocket::Task Smooth(const json& input, const OpenProject::Progress& progress = {}) {
        auto task = MakeTask("Smooth", input);
        open->Smooth(task, ReadInput<TaskInput::Request<Settings::Smooth>>(task), progress ? progress : [](const std::string&, std::int32_t, std::int32_t) {});
        return task;
    }
};

TEST_F(MeshEditsTest, RemovingAThirdOfALargeScanIsUndoneAndRedoneBitForBit) {
    // Open3D gives a sphere 2r(r-1)+2 vertices, here 2*224*223+2 = 99906, just above the limit
    // checked below.
    AddSphereScan(1, 224);
    const auto original = ReadScan(1);
    ASSERT_GT(original.vertices_.size(), 99000u);
    const auto removed = SomeVertices(original.vertices_.size(), 0.3, 1);
    // Made by hand so that its disappearance shows that the edit drops merge results, which no
    // longer fit the changed scan.
    AddMergeDirectory();
    RemoveVertices({1}, {Payload(removed)});
    const auto cut = ReadScan(1);
    EXPECT_EQ(cut.vertices_.size(), original.vertices_.size() - removed.size());
    const json counts{{"index", 1}, {"vertices", cut.vertices_.size()}, {"triangles", cut.triangles_.size()}};
    EXPECT_EQ(LastTask["Output"], json({{"scans", {counts}}}));
    EXPECT_FALSE(fs::exists(MergeDirectory()));
    EXPECT_TRUE(fs::exists(TemporaryDirectory() + "/RemovedElements-0"));
    EXPECT_FALSE(fs::exists(workspace.ScanDirectory(index, 1) + "/Temp.ply"));

    // The removal deleted the directory, so it is made again to see that Undo deletes it too.
    AddMergeDirectory();
    auto task = Run(&OpenProject::Undo, "Undo");
    EXPECT_TRUE(SameMesh(original, ReadScan(1)));
    EXPECT_EQ(task["Output"][0]["scans"][0]["vertices"], original.vertices_.size());
    EXPECT_EQ(task["Output"][0]["scans"][0]["triangles"], original.triangles_.size());
    // Only the mesh changed and the scan kept its group, so the undo output carries counts but no
    // project.
    EXPECT_FALSE(task["Output"][0].contains("project"));
    EXPECT_FALSE(fs::exists(MergeDirectory()));

    task = Run(&OpenProject::Redo, "Redo");
    EXPECT_TRUE(SameMesh(cut, ReadScan(1)));
    EXPECT_EQ(task["Output"][0]["scans"][0], counts);
}

// One request cuts scan 1 twice, and a single Undo has to reverse the whole request. The second
// cut of scan 1 starts from the result of the first, so it has to be put back first.
TEST_F(MeshEditsTest, AScanListedTwiceIsUndoneInReverseOrder) {
    AddSphereScan(1, 20);
    AddSphereScan(2, 12);
    const auto first = ReadScan(1);
    const auto second = ReadScan(2);
    RemoveVertices({1, 2, 1}, {Payload(SomeVertices(first.vertices_.size(), 0.2, 2)),
                               Payload(SomeVertices(second.vertices_.size(), 0.2, 3)),
                               Payload(SomeVertices(first.vertices_.size(), 0.4, 4))});
    const auto cutFirst = ReadScan(1);
    const auto cutSecond = ReadScan(2);
    Run(&OpenProject::Undo, "Undo");
    EXPECT_TRUE(SameMesh(first, ReadScan(1)));
    EXPECT_TRUE(SameMesh(second, ReadScan(2)));
    Run(&OpenProject::Redo, "Redo");
    EXPECT_TRUE(SameMesh(cutFirst, ReadScan(1)));
    EXPECT_TRUE(SameMesh(cutSecond, ReadScan(2)));
}

TEST_F(MeshEditsTest, EmptyingAScanRemovesItsGroupAndUndoBringsItBack) {
    AddSphereScan(1, 8);
    AddSphereScan(2, 8);
    const auto fileBytes = ReadFileBytes(workspace.ScanFilename(index, 1));
    // A fraction of 1.0 picks every index, in shuffled order.
    const auto all = SomeVertices(ReadScan(1).vertices_.size(), 1.0, 5);
    RemoveVertices({1}, {Payload(all)});
    EXPECT_EQ(LastTask["Output"]["scans"], json::parse(R"([{"index":1,"vertices":0,"triangles":0}])"));
    EXPECT_EQ(LastTask["Output"]["groups"], json(open->project.groups.Descriptor()));
    EXPECT_THROW(open->project.FindScan(1), Exception);
    EXPECT_EQ(workspace.OpenProject(index), open->project);
    // Emptying a scan takes its group out of the project but leaves the mesh file as it was. Undo
    // therefore needs no RemovedElements file and reports no scans, just the returned group.
    EXPECT_EQ(ReadFileBytes(workspace.ScanFilename(index, 1)), fileBytes);
    EXPECT_FALSE(fs::exists(TemporaryDirectory() + "/RemovedElements-0"));

    const auto task = Run(&OpenProject::Undo, "Undo");
    EXPECT_EQ(open->project.FindScan(1).scan, 1);
    EXPECT_FALSE(task["Output"][0].contains("scans"));
    Run(&OpenProject::Redo, "Redo");
    EXPECT_THROW(open->project.FindScan(1), Exception);
}

TEST_F(MeshEditsTest, RemovalsThatRemoveNothingRecordNothing) {
    AddSphereScan(1, 8);
    const auto before = ReadScan(1);
    const auto actions = open->actions.UndoSize();
    // The length is given because the string holds zero bytes, and without it the constructor
    // would stop after the first byte. The first four bytes are index 1 in little-endian order.
    const std::string sevenBytes("\x01\x00\x00\x00\x02\x00\x00", 7);
    // The empty payload names no vertex, and both indexes of the other lie far beyond the 114
    // vertices of this sphere. Neither may add an undo step.
    for (const auto& payload : {std::string(), Payload({0xFFFFFFFFu, 100000u})}) {
        RemoveVertices({1}, {payload});
        EXPECT_EQ(LastTask["Output"]["scans"][0]["vertices"], before.vertices_.size());
    }
    EXPECT_EQ(open->actions.UndoSize(), actions);
    EXPECT_TRUE(SameMesh(before, ReadScan(1)));

    auto task = MakeTask("RemoveVertices");
    // Without input there is no scan to ask a buffer for, so the callback should stay unused and
    // the output is an empty object without a scans list.
    open->RemoveVertices(task, ReadInput<TaskInput::OptionalRequest<Settings::RemoveVertices>>(task), [](std::int32_t) -> WebSocket::Buffer { throw Exception("unused", "", 0); });
    EXPECT_EQ(task["Output"], json::object());

    RemoveVertices({1}, {sevenBytes});  // the trailing three bytes make no index
    EXPECT_EQ(LastTask["Output"]["scans"][0]["vertices"], before.vertices_.size() - 1);
    EXPECT_EQ(open->actions.UndoSize(), actions + 1);
}

// A scan that fails must not stop the ones after it. Scan 7 isn't in the project, the buffer for
// scan 1 fails, and scan 2 is still cut. The output keeps one entry per requested position, with
// index 0 and zero counts for the failures.
TEST_F(MeshEditsTest, BadScansAreLoggedAndSkipped) {
    AddSphereScan(1, 8);
    AddSphereScan(2, 8);
    const auto vertices = ReadScan(2).vertices_.size();
    Testing::LogCapture log;
    LastTask = MakeTask("RemoveVertices", json{{"scans", {7, 1, 2}}});
    open->RemoveVertices(LastTask, ReadInput<TaskInput::OptionalRequest<Settings::RemoveVertices>>(LastTask), [&](std::int32_t position) {
        // Position 1 in the list 7, 1, 2 is scan 1.
        if (position == 1) {
            throw Exception("No buffer arrived in time.", "", 0);
        }
        WebSocket::Buffer buffer;
        buffer.data = Payload({0, 1, 2});
        return buffer;
    });
    const auto scans = LastTask["Output"]["scans"];
    EXPECT_EQ(scans[0], json::parse(R"({"index":0,"vertices":0,"triangles":0})"));
    EXPECT_EQ(scans[1], json::parse(R"({"index":0,"vertices":0,"triangles":0})"));
    EXPECT_EQ(scans[2]["vertices"], vertices - 3);
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Cannot remove vertices from scan 7 : "));
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Cannot remove vertices from scan 1 : "));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Removing 3 of " + std::to_string(vertices) + " vertices from scan 2"));
}

TEST_F(MeshEditsTest, RemovedElementsFilesAreNumberedPerOpening) {
    AddSphereScan(1, 8);
    RemoveVertices({1}, {Payload({0})});
    // Index 0 is valid again, because the remaining vertices are renumbered after the first
    // removal. This second edit writes file 1, and the counter then holds the next free number, 2.
    RemoveVertices({1}, {Payload({0})});
    EXPECT_TRUE(fs::exists(TemporaryDirectory() + "/RemovedElements-1"));
    EXPECT_EQ(open->removedElementsCounter, 2);
    open->Close();
    open->Open(index);
    // Opening the project again starts the numbering from 0.
    EXPECT_EQ(open->removedElementsCounter, 0);
}

TEST_F(MeshEditsTest, SmoothingExchangesFilesBackAndForth) {
    // Scan 3 is added before scan 2, yet the output and the progress steps below list 2 first.
    AddSphereScan(3, 10);
    AddSphereScan(2, 10);
    const auto bytes2 = ReadFileBytes(workspace.ScanFilename(index, 2));
    const auto bytes3 = ReadFileBytes(workspace.ScanFilename(index, 3));
    AddMergeDirectory();
    std::vector<std::string> steps;
    auto task = Smooth({{"selection", {{"mode", "all"}}}}, [&](const std::string& step, std::int32_t current,
                                                                std::int32_t total) {
        steps.push_back(step + " " + std::to_string(current) + "/" + std::to_string(total));
    });
    EXPECT_EQ(task["Output"], json({2, 3}));
    // Progress comes before each scan, with the number of scans already done, so it starts at 0/2
    // and never reports 2/2.
    EXPECT_EQ(steps, (std::vector<std::string>{"Smoothing Scan-2 0/2", "Smoothing Scan-3 1/2"}));
    EXPECT_FALSE(fs::exists(MergeDirectory()));
    // The copies are numbered by processing order, not by scan, so UndoScan-0 holds the former
    // scan 2 and UndoScan-1 the former scan 3.
    EXPECT_EQ(ReadFileBytes(TemporaryDirectory() + "/UndoScan-0.ply"), bytes2);
    EXPECT_EQ(ReadFileBytes(TemporaryDirectory() + "/UndoScan-1.ply"), bytes3);
    const auto smoothed2 = ReadFileBytes(workspace.ScanFilename(index, 2));
    EXPECT_NE(smoothed2, bytes2);

    AddMergeDirectory();
    task = Run(&OpenProject::Undo, "Undo");
    // An exchange of files reports zero counts although the meshes aren't empty. The entries tell
    // which scans changed, not their sizes.
    EXPECT_EQ(task["Output"][0]["scans"], json::parse(R"([{"index":2,"vertices":0,"triangles":0},
                                                            {"index":3,"vertices":0,"triangles":0}])"));
    EXPECT_EQ(ReadFileBytes(workspace.ScanFilename(index, 2)), bytes2);
    EXPECT_EQ(ReadFileBytes(workspace.ScanFilename(index, 3)), bytes3);
    EXPECT_FALSE(fs::exists(MergeDirectory()));
    Run(&OpenProject::Redo, "Redo");
    EXPECT_EQ(ReadFileBytes(workspace.ScanFilename(index, 2)), smoothed2);
    // Undo and Redo swap the same two files back and forth, so no new numbers are used.
    EXPECT_EQ(open->undoScanCounter, 2);

    // A new edit drops the undone smoothing with the copy that holds the smoothed meshes.
    Run(&OpenProject::Undo, "Undo");
    Run(&OpenProject::NewGroup, "NewGroup");
    EXPECT_FALSE(fs::exists(TemporaryDirectory() + "/UndoScan-0.ply"));
}

TEST_F(MeshEditsTest, SmoothingSelectsAndRefusesNothingSelected) {
    AddSphereScan(1, 8);
    AddSphereScan(2, 8);
    // Hiding group 1 leaves scan 2 for the visible mode, while the selected mode still reaches the
    // hidden group when it is named.
    Run(&OpenProject::SetGroup, "SetGroup", json{{"index", 1}, {"visible", false}});
    EXPECT_EQ(Smooth({{"selection", {{"mode", "visible"}}}})["Output"], json({2}));
    EXPECT_EQ(Smooth({{"selection", {{"mode", "selected"}, {"groups", {1}}}}})["Output"], json({1}));
    // A missing selection and a selected mode without groups end in the same message.
    for (const json& input : {json::object(), json{{"selection", {{"mode", "selected"}}}}}) {
        EXPECT_EQ(ThrownMessage([&] { Smooth(input); }), "No scans selected for smoothing.");
    }
    auto task = MakeTask("Smooth");
    // Smoothing requires its input, so a task without any throws json's out_of_range, whereas
    // RemoveVertices accepts such a task.
    EXPECT_THROW(open->Smooth(task, ReadInput<TaskInput::Request<Settings::Smooth>>(task), {}), json::out_of_range);
}

// The exception comes at the second progress call, when scan 1 has been processed and scan 2 is
// next. Scan 1 must still have its old bytes, so results may replace the scan files only after the
// last scan is done. The copy already made and its number are given back as well.
TEST_F(MeshEditsTest, ACancelledSmoothingChangesNoScan) {
    AddSphereScan(1, 8);
    AddSphereScan(2, 8);
    const auto bytes1 = ReadFileBytes(workspace.ScanFilename(index, 1));
    const auto actions = open->actions.UndoSize();
    EXPECT_EQ(ThrownMessage([&] {
                  Smooth({{"selection", {{"mode", "all"}}}}, [](const std::string&, std::int32_t current, std::int32_t) {
                      if (current == 1) {
                          throw Exception("Cancel exception.", "", 0);
                      }
                  });
              }),
              "Cancel exception.");
    EXPECT_EQ(ReadFileBytes(workspace.ScanFilename(index, 1)), bytes1);
    EXPECT_EQ(open->actions.UndoSize(), actions);
    EXPECT_EQ(open->undoScanCounter, 0);
    EXPECT_FALSE(fs::exists(TemporaryDirectory() + "/UndoScan-0.ply"));
}

// Iterations are held to 1..30 and lambda to 0.001..10. Without a given mu, it is -1.05 times the
// limited lambda, so a lambda of 20 becomes 10 and mu -10.5. A given mu must be at least as strong
// as lambda: -0.4 with lambda 0.5 becomes -0.5, while -2.0 stays.
TEST(SmoothFilterTest, LimitsTheRequestToWhatTheFilterTakes) {
    using Taubin = Settings::Smooth::Taubin;
    struct Case {
        // No value means the request has no Taubin settings, which gives a mu of -0.53, not the
        // -0.525 derived for a default Taubin.
        std::optional<Taubin> taubin;
        std::int32_t iterations;
        double lambda;
        double mu;
    };
    const std::vector<Case> cases{
        {std::nullopt, 1, 0.5, -0.53},
        {Taubin{}, 1, 0.5, -0.525},
        {Taubin{100, 20.0f, std::nullopt}, 30, 10, -10.5},
        {Taubin{0, 0.5f, -0.4f}, 1, 0.5, -0.5},
        {Taubin{-5, 0.0f, -2.0f}, 1, static_cast<double>(0.001f), -2.0},
        {Taubin{7, 0.25f, std::nullopt}, 7, 0.25, -1.05 * 0.25},
    };
    for (const auto& c : cases) {
        const auto filter = MakeSmoothFilter(c.taubin);
        EXPECT_EQ(filter.iterations, c.iterations);
        // Lambda is compared exactly, which is why the table widens 0.001f to double: the double
        // literal 0.001 is a different number. Mu may differ by rounding, as it can come from a
        // multiplication.
        EXPECT_EQ(filter.lambda, c.lambda);
        EXPECT_DOUBLE_EQ(filter.mu, c.mu);
    }
}

} // namespace
} // namespace Kor::Sorn
