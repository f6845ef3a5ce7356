#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Operations/HeatMap.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/MergeResult.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::HeatMap;
using Sorn::Merge;
using Sorn::Workspace;

Merge::Scan MergeInput(const Workspace& workspace, std::int32_t scan) {
    return {workspace.ScanFilename(1, scan), {0, 0, 0}, {0, 0, 0}, {}};
}

HeatMap::Scan HeatMapInput(const Workspace& workspace, std::int32_t scan) {
    return {workspace.ScanFilename(1, scan), {0, 0, 0}, {0, 0, 0}};
}

// A task of project 1 that keeps its results in a folder of its own, and a folder on its way that
// the user's folder takes the place of through a link.
struct LinkRow {
    std::string name;
    // The folder, below the root, that is moved out to the user's place and left as a link there:
    // the user's folder then holds files of the very names that the task reads and writes.
    std::string link;
    std::function<void(const Workspace&)> task;
    // The path, below the root, that the task's sentence names.
    std::string used;
};

void PrintTo(const LinkRow& row, std::ostream* out) {
    *out << row.name;
}

const LinkRow linkRows[] = {
    {"MergeBehindTheTemporaryFolder", "Temporary/Project-1", [](const Workspace& w) { Merge(w, 1); },
     "Temporary/Project-1/Merge"},
    {"MergeFolder", "Temporary/Project-1/Merge", [](const Workspace& w) { Merge(w, 1); }, "Temporary/Project-1/Merge"},
    // The scans in another order make the combined mesh stale: the scan behind the link must stop
    // the merge before it deletes that mesh.
    {"MergeOfAScanBehindALink", "Projects/Project-1/Scans/Scan-2",
     [](const Workspace& w) {
         Merge(w, 1).CombineProgressTotal({MergeInput(w, 2), MergeInput(w, 1)});
     },
     "Projects/Project-1/Scans/Scan-2/Scan-2.ply"},
    {"HeatMapFolder", "Projects/Project-1/HeatMap", [](const Workspace& w) { HeatMap(w, 1); },
     "Projects/Project-1/HeatMap"},
    // The lists swapped make the cached results stale, as above.
    {"HeatMapOfAScanBehindALink", "Projects/Project-1/Scans/Scan-2",
     [](const Workspace& w) { HeatMap(w, 1, {HeatMapInput(w, 2)}, {HeatMapInput(w, 1)}, 0.0f); },
     "Projects/Project-1/Scans/Scan-2/Scan-2.ply"},
};

class ResultLinksTest : public ::testing::TestWithParam<LinkRow> {
protected:
    ResultLinksTest() {
        Geometry::AnyMesh triangle;
        triangle.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        triangle.triangles = {{0, 1, 2}};
        for (const std::int32_t scan : {1, 2}) {
            fs::create_directories(workspace.ScanDirectory(1, scan));
            Geometry::Asset::WritePLY(workspace.ScanFilename(1, scan), triangle);
        }
        WriteMergeResult(workspace.ProjectMergeDirectory(1), {MergeInput(workspace, 1), MergeInput(workspace, 2)},
                         Merge::combined);
        HeatMap(workspace.ProjectHeatMapDirectory(1), {HeatMapInput(workspace, 1)}, {HeatMapInput(workspace, 2)}, 0.0f)
            .Distances();
    }

    TemporaryDirectory directory;
    std::string root = directory / "Workspace";
    std::string outside = directory / "Outside";
    Workspace workspace{root};
};

// The task fails naming the link before it reads, writes or deletes anything: the user's files of
// the names it uses stay as they are, and so do the results in the workspace.
TEST_P(ResultLinksTest, ATaskStopsAtALinkOnItsWayAndTouchesNothing) {
    const auto& row = GetParam();
    fs::rename(root + "/" + row.link, outside);
    fs::create_directory_symlink(outside, root + "/" + row.link);
    const auto workspaceBefore = ReadWorkspaceState(root, {});
    const auto outsideBefore = ReadWorkspaceState(outside, {});

    EXPECT_EQ(ThrownMessage([&] { row.task(workspace); }), "Cannot use " + root + "/" + row.used + ": " + root + "/" +
                                                               row.link +
                                                               " is a symbolic link, which is never followed.");
    EXPECT_EQ(ReadWorkspaceState(outside, {}), outsideBefore);
    EXPECT_EQ(ReadWorkspaceState(root, {}), workspaceBefore);
}

INSTANTIATE_TEST_SUITE_P(Places, ResultLinksTest, ::testing::ValuesIn(linkRows),
                         [](const ::testing::TestParamInfo<LinkRow>& info) { return info.param.name; });

class ResultFileLinksTest : public ResultLinksTest {};

// A scan's mesh file that is itself a link, to a mesh of the user's or to one of the workspace's,
// stops the merge with the same sentence before the stale results go, and before it reads the
// mesh the link leads to.
TEST_F(ResultFileLinksTest, AScanMeshThatIsALinkStopsTheMergeBeforeItChangesAnything) {
    const std::string scan = workspace.ScanFilename(1, 2);
    fs::create_directories(outside);
    for (const std::string& target : {outside + "/Scan-2.ply", workspace.ScanFilename(1, 1)}) {
        SCOPED_TRACE(target);
        if (!fs::exists(outside + "/Scan-2.ply")) {
            fs::rename(scan, outside + "/Scan-2.ply");
        }
        fs::remove(scan);
        fs::create_symlink(target, scan);
        const auto before = ReadWorkspaceState(root, {});
        const auto refusal = "Cannot use " + scan + ": " + scan + " is a symbolic link, which is never followed.";
        Merge merge(workspace, 1);
        EXPECT_EQ(ThrownMessage([&] {
                      merge.CombineProgressTotal({MergeInput(workspace, 2), MergeInput(workspace, 1)});
                  }),
                  refusal);
        EXPECT_EQ(ThrownMessage([&] {
                      merge.Combine({MergeInput(workspace, 2), MergeInput(workspace, 1)}, [](const std::string&) {});
                  }),
                  refusal);
        EXPECT_EQ(ReadWorkspaceState(root, {}), before);
    }
}

} // namespace
} // namespace Kor::Testing
