/*
 * Checks that changing a scan's mesh discards the distances computed from its former shape. Two
 * sphere scans are measured against each other into the project's heat map folder, then scan 1 is
 * edited, and the folder is inspected and reopened. This repeats for each edit in turn, all on the
 * same project, so every edit starts from the mesh the previous one left.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Operations/HeatMap.h"
#include "Kor/Sorn/Server/TaskInput.h"
#include "Kor/Sorn/Settings/Smooth.h"
#include "MeshEditsFixture.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {
namespace {

// Scans edited in place must not be measured by the heat map of their former shape.
class HeatMapInvalidationTest : public Testing::MeshEditsFixture {
protected:
    std::string Folder() const { return workspace.ProjectHeatMapDirectory(index); }
    void Measure() const {
        HeatMap heatMap(Folder(), HeatMap::Scans({ScanGroup(1)}, open->project, workspace),
                        HeatMap::Scans({ScanGroup(2)}, open->project, workspace), 0.0f);
        // The returned distances are dropped; the call is made for the Distances.bin that the test
        // then requires in the folder.
        heatMap.Distances();
    }
    std::int32_t ScanGroup(std::int32_t scan) const { return open->project.FindScan(scan).index; }
    void Smooth() {
        auto task = MakeTask("Smooth", json{{"selection", {{"mode", "all"}}}});
        open->Smooth(task, ReadInput<TaskInput::Request<Settings::Smooth>>(task), [](const std::string&, std::int32_t, std::int32_t) {});
    }
};

TEST_F(HeatMapInvalidationTest, EveryEditOfAScanFileDropsTheCachedResults) {
    AddSphereScan(1, 12);
    AddSphereScan(2, 12);
    struct Edit {
        std::string name;
        std::function<void()> apply;
    };
    // The order matters: undo reverts the vertex removal and redo applies it again.
    const std::vector<Edit> edits = {
        {"vertex removal", [&] { RemoveVertices({1}, {Payload(SomeVertices(ReadScan(1).vertices_.size(), 0.3, 2))}); }},
        {"undo", [&] { Run(&OpenProject::Undo, "Undo"); }},
        {"redo", [&] { Run(&OpenProject::Redo, "Redo"); }},
        {"smoothing", [&] { Smooth(); }},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        // Measured anew each time, since the previous edit removed the results and their absence
        // afterwards would otherwise prove nothing.
        Measure();
        ASSERT_TRUE(fs::exists(Folder() + "/Distances.bin"));
        edit.apply();
        EXPECT_FALSE(fs::exists(Folder() + "/Source.ply"));
        EXPECT_FALSE(fs::exists(Folder() + "/Distances.bin"));
        EXPECT_TRUE(fs::exists(Folder() + "/Settings.json"));
        // Opened from the folder alone, with the cached results gone, it must still give one
        // distance per source vertex.
        HeatMap reopened(Folder());
        EXPECT_EQ(reopened.Distances().size(), reopened.Source().positions.size());
    }
}

} // namespace
} // namespace Kor::Sorn
