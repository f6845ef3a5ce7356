#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MeshEditsFixture.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

#include "Kor/Sorn/Server/TaskInput.h"
#include "Kor/Sorn/Settings/Smooth.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"

namespace fs = std::filesystem;
using Kor::Testing::ArmedFileFaults;
using Kor::Testing::FileFaults;
using Kor::Testing::RunInChild;
using Kor::Testing::SameMesh;
using Kor::Testing::ThrownMessage;
using ::testing::HasSubstr;

namespace Kor::Sorn {
namespace {

// A project with two small sphere scans, built anew for every injected failure.
class Scenario : public Testing::MeshEditsFixture {
public:
    Scenario() {
        AddSphereScan(1, 8);
        AddSphereScan(2, 9);
    }
    void TestBody() override {}
    using MeshEditsFixture::ReadScan;

    void Remove() {
        RemoveVertices({1, 2}, {Payload(SomeVertices(114, 0.3, 7)), Payload(SomeVertices(146, 0.3, 8))});
    }
    void Smooth() {
        auto task = MakeTask("Smooth", json{{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 3}}}});
        open->Smooth(task, ReadInput<TaskInput::Request<Settings::Smooth>>(task), [](const std::string&, std::int32_t, std::int32_t) {});
    }
    void Undo() { Run(&OpenProject::Undo, "Undo"); }
    void NewGroup() { Run(&OpenProject::NewGroup, "NewGroup"); }
    std::vector<Geometry::Mesh> Scans() const { return {ReadScan(1), ReadScan(2)}; }
    std::size_t UndoSize() const { return open->actions.UndoSize(); }
    void Close() { open.reset(); }
    std::string Root() const { return workspace.WorkspaceDirectory(); }
    std::int32_t Index() const { return index; }
    std::string ChangeDirectory() const { return workspace.ProjectChangeDirectory(index); }
    // Whether the scan's file or a mesh file of the change directory holds the mesh.
    bool OnDisk(const Geometry::Mesh& mesh, std::int32_t scan) const {
        if (SameMesh(mesh, ReadScan(scan))) {
            return true;
        }
        for (const auto& entry : fs::directory_iterator(ChangeDirectory())) {
            if (entry.path().extension() == ".ply" && SameMesh(mesh, Geometry::Mesh(entry.path().string()))) {
                return true;
            }
        }
        return false;
    }
    bool TemporaryMeshLeft() const {
        return fs::exists(workspace.ScanDirectory(index, 1) + "/Temp.ply") ||
               fs::exists(workspace.ScanDirectory(index, 2) + "/Temp.ply");
    }
};

using Edit = std::function<void(Scenario&)>;

// Runs the action with the call numbered failAt failing; false once no call of that number was
// made, so the loop over failAt has covered every call.
bool RunWithFault(std::int64_t failAt, const std::function<void()>& action) {
    ArmedFileFaults fault(failAt);
    try {
        action();
    } catch (const std::exception&) {
    }
    return FileFaults::Count() > failAt;
}

class MeshFaultsTest : public ::testing::TestWithParam<bool> {
protected:
    MeshFaultsTest() { FileFaults::SetExchangeUnsupported(GetParam()); }
    ~MeshFaultsTest() override { FileFaults::SetExchangeUnsupported(false); }

    // Each scan is whole and either as before or as edited; whatever the edit changed can be
    // undone back to the start.
    void CheckEditUnderFaults(const Edit& edit) {
        Scenario reference;
        const auto original = reference.Scans();
        edit(reference);
        const auto edited = reference.Scans();
        std::int64_t failAt = 0;
        for (;; ++failAt) {
            Scenario scenario;
            const auto actions = scenario.UndoSize();
            if (!RunWithFault(failAt, [&] { edit(scenario); })) {
                break;
            }
            const auto scans = scenario.Scans();
            bool changed = false;
            for (std::size_t i = 0; i < scans.size(); ++i) {
                const bool same = SameMesh(original[i], scans[i]);
                EXPECT_TRUE(same || SameMesh(edited[i], scans[i])) << "scan " << i + 1 << ", failure " << failAt;
                changed = changed || !same;
            }
            EXPECT_FALSE(scenario.TemporaryMeshLeft()) << failAt;
            if (changed) {
                ASSERT_EQ(scenario.UndoSize(), actions + 1) << "failure " << failAt << " changed scans unrecorded";
                scenario.Undo();
                for (std::size_t i = 0; i < scans.size(); ++i) {
                    EXPECT_TRUE(SameMesh(original[i], scenario.ReadScan(i + 1))) << "failure " << failAt;
                }
            }
        }
        EXPECT_GT(failAt, 2);
    }

    // An undo that fails changes nothing and can be tried again.
    void CheckUndoUnderFaults(const Edit& edit) {
        Scenario reference;
        const auto original = reference.Scans();
        edit(reference);
        const auto edited = reference.Scans();
        for (std::int64_t failAt = 0;; ++failAt) {
            Scenario scenario;
            edit(scenario);
            const auto actions = scenario.UndoSize();
            if (!RunWithFault(failAt, [&] { scenario.Undo(); })) {
                break;
            }
            const bool undone = scenario.UndoSize() < actions;
            const auto& expected = undone ? original : edited;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_TRUE(SameMesh(expected[i], scenario.ReadScan(i + 1))) << "failure " << failAt;
            }
            EXPECT_FALSE(scenario.TemporaryMeshLeft()) << failAt;
            if (!undone) {
                scenario.Undo();
                for (std::size_t i = 0; i < original.size(); ++i) {
                    EXPECT_TRUE(SameMesh(original[i], scenario.ReadScan(i + 1))) << "retry after " << failAt;
                }
            }
        }
    }
};

TEST_P(MeshFaultsTest, VertexRemoval) { CheckEditUnderFaults([](Scenario& s) { s.Remove(); }); }
TEST_P(MeshFaultsTest, UndoOfAVertexRemoval) { CheckUndoUnderFaults([](Scenario& s) { s.Remove(); }); }
TEST_P(MeshFaultsTest, Smoothing) { CheckEditUnderFaults([](Scenario& s) { s.Smooth(); }); }
TEST_P(MeshFaultsTest, UndoOfASmoothing) { CheckUndoUnderFaults([](Scenario& s) { s.Smooth(); }); }

INSTANTIATE_TEST_SUITE_P(AtomicAndByRenames, MeshFaultsTest, ::testing::Bool());

// What puts a change back that its failure could not: the next edit once the disk takes renames
// again, or the start-up after the project is closed on the disk still read-only.
enum class PutBackBy { NextEdit, Restart };

// A change of the scans on a disk that turns read-only at its last rename, the exchange of the
// second scan with its undo copy: that exchange fails, and the first can be taken back neither by
// the change nor from its record.
struct StuckCase {
    std::string name;
    Edit setup;
    Edit change;
    // An undo copy exchanged with a scan no longer holds what its action says: the failure takes
    // the history with it when the copy was one of the history's.
    bool historyCleared;
    PutBackBy putBackBy;
};

void PrintTo(const StuckCase& row, std::ostream* out) {
    *out << row.name;
}

class MeshFaultsStuckTest : public ::testing::TestWithParam<StuckCase> {};

// The change fails with the cause and leaves its record, and until that is put back the scans as
// they were lie on disk, each in its scan file or in an undo copy, whatever goes with the failure
// (the history, the change's own action) or after it (the closing of the project).
TEST_P(MeshFaultsStuckTest, TheScansAsTheyWereStayOnDiskUntilTheChangeIsPutBack) {
    const auto& row = GetParam();
    std::int64_t renames = 0;
    {
        Scenario reference;
        row.setup(reference);
        ArmedFileFaults counting(FileFaults::Calls::Renames, EROFS, -1, false);
        row.change(reference);
        renames = FileFaults::Count();
    }
    Scenario scenario;
    row.setup(scenario);
    const auto before = scenario.Scans();
    const std::size_t history = row.historyCleared ? 0 : scenario.UndoSize();
    {
        Testing::LogCapture log;
        ArmedFileFaults readOnly(FileFaults::Calls::Renames, EROFS, renames - 1, true);
        EXPECT_THAT(ThrownMessage([&] { row.change(scenario); }), HasSubstr("Read-only file system"));
        EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Cannot put back a change that was cut short in"));
        EXPECT_FALSE(SameMesh(before[0], scenario.ReadScan(1))) << "the first exchange was taken back after all";
        EXPECT_TRUE(ChangeJournal::Left(scenario.ChangeDirectory())) << "the record was put back after all";
        EXPECT_EQ(scenario.UndoSize(), history);
        if (row.putBackBy == PutBackBy::Restart) {
            scenario.Close();
        }
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_TRUE(scenario.OnDisk(before[i], static_cast<std::int32_t>(i + 1))) << "scan " << i + 1;
        }
    }

    if (row.putBackBy == PutBackBy::Restart) {
        EXPECT_EQ(RunInChild([&] {
                      Workspace workspace;
                      workspace.Create(scenario.Root());
                      const OpenProject reopened(scenario.Index(), workspace, 1000);
                      for (std::size_t i = 0; i < before.size(); ++i) {
                          const auto scan = static_cast<std::int32_t>(i + 1);
                          EXPECT_TRUE(
                              SameMesh(before[i], Geometry::Mesh(workspace.ScanFilename(reopened.project.index, scan))))
                              << "scan " << scan;
                      }
                  }),
                  0);
        return;
    }
    scenario.NewGroup();
    const auto scans = scenario.Scans();
    for (std::size_t i = 0; i < scans.size(); ++i) {
        EXPECT_TRUE(SameMesh(before[i], scans[i])) << "scan " << i + 1;
    }
    EXPECT_EQ(scenario.UndoSize(), history + 1);
}

void Nothing(Scenario&) {}
void Smoothing(Scenario& s) {
    s.Smooth();
}
void Undo(Scenario& s) {
    s.Undo();
}

INSTANTIATE_TEST_SUITE_P(
    ReadOnlyAtTheLastExchange, MeshFaultsStuckTest,
    ::testing::Values(StuckCase{"UndoOfASmoothingThenTheNextEdit", Smoothing, Undo, true, PutBackBy::NextEdit},
                      StuckCase{"UndoOfASmoothingThenARestart", Smoothing, Undo, true, PutBackBy::Restart},
                      StuckCase{"SmoothingThenTheNextEdit", Nothing, Smoothing, false, PutBackBy::NextEdit},
                      StuckCase{"SmoothingThenARestart", Nothing, Smoothing, false, PutBackBy::Restart}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace Kor::Sorn
