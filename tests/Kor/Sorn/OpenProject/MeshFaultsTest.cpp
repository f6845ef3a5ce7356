#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "Support/FileFaults.h"
#include "MeshEditsFixture.h"

#include "Kor/Sorn/Server/TaskInput.h"
#include "Kor/Sorn/Settings/Smooth.h"

namespace fs = std::filesystem;
using Kor::Testing::ArmedFileFaults;
using Kor::Testing::FileFaults;
using Kor::Testing::SameMesh;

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

// The disk turns read-only in the middle of an undo of a smoothing: the second exchange fails,
// the first can neither be taken back nor put back from the record. The undo fails, the history
// goes, since an undo copy no longer holds what its action says, and the first edit once the disk
// takes renames again puts the scans back as they were before the undo.
TEST(MeshFaultsStuckTest, AnUndoThatCannotBeTakenBackIsPutBackBeforeTheNextEdit) {
    Scenario scenario;
    scenario.Smooth();
    const auto smoothed = scenario.Scans();
    {
        ArmedFileFaults readOnly(FileFaults::Calls::Renames, EROFS, 1, true);
        EXPECT_THROW(scenario.Undo(), Exception);
    }
    EXPECT_EQ(scenario.UndoSize(), 0U);
    EXPECT_FALSE(SameMesh(smoothed[0], scenario.ReadScan(1))) << "the first exchange was taken back after all";

    scenario.NewGroup();
    const auto scans = scenario.Scans();
    for (std::size_t i = 0; i < scans.size(); ++i) {
        EXPECT_TRUE(SameMesh(smoothed[i], scans[i])) << "scan " << i + 1;
    }
    EXPECT_EQ(scenario.UndoSize(), 1U);
}

} // namespace
} // namespace Kor::Sorn
