#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ProjectEdits.h"
#include "Support/FileFaults.h"
#include "Support/OpenWatch.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"
#include "SwapRuns.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

// A folder that an import of an archive with nested folders makes below the project's temporary
// folder, which another process exchanges with a symbolic link to a folder of the user's holding
// a mesh of the user's at the name that the import gives the archive's mesh there. An exchange
// that lasts a number of calls is undone just before the call that many after it, as a process
// that swaps in a tight loop would; one of 0 lasts to the end of the run.
struct ImportPlace {
    std::string name;
    std::string place;
    std::string userMesh;
    std::int64_t lasting;
};

void PrintTo(const ImportPlace& row, std::ostream* out) {
    *out << row.name;
}

const ImportPlace importPlaces[] = {
    {"TheWorkFolder", "Temporary/Project-1/Import", "sub/deep/Box.ply", 0},
    {"AFolderOnTheEntrysWay", "Temporary/Project-1/Import/sub", "deep/Box.ply", 0},
    {"TheEntrysOwnFolder", "Temporary/Project-1/Import/sub/deep", "Box.ply", 0},
    {"TheWorkFolderForOneCall", "Temporary/Project-1/Import", "sub/deep/Box.ply", 1},
    {"AFolderOnTheEntrysWayForOneCall", "Temporary/Project-1/Import/sub", "deep/Box.ply", 1},
    {"TheEntrysOwnFolderForOneCall", "Temporary/Project-1/Import/sub/deep", "Box.ply", 1},
};

// A mesh that the import reads as well as its own box, and which no scan of the project is like.
const std::string userMesh = "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                             "property float z\nelement face 4\nproperty list uchar int vertex_indices\nend_header\n"
                             "0 0 0\n7 0 0\n0 7 0\n0 0 7\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n";

// In a child: the engine starts, opens project 1 and imports the archive, with the place and the
// link exchanged at the numbered call (none for a negative number) of those that name the place,
// a path below it or the folder that holds it, or a path relative to a folder's descriptor.
std::string RunImport(const RunFolders& run, const std::string& place, std::int64_t swapAt, std::int64_t lasting) {
    return RunQuietly([&] {
        Sorn::Workspace workspace;
        workspace.Create(run.root);
        Sorn::OpenProject open(1, workspace, 1000);
        FileFaults::ArmSwap(swapAt, place, run.link, place, lasting);
        try {
            ImportNestedArchive()(workspace, open);
        } catch (...) {
            FileFaults::Disarm();
            throw;
        }
        FileFaults::Disarm();
    });
}

class ImportLinkSwap : public ::testing::TestWithParam<ImportPlace> {
protected:
    void SetUp() override {
        MakeWorkspace(workspace);
        const RunFolders reference(directory / "Reference");
        std::string failure;
        Fresh(workspace, reference, "");
        before = StartCleanly(reference, failure);
        ASSERT_EQ(failure, "");
        Fresh(workspace, reference, "");
        ASSERT_EQ(RunImport(reference, reference.root + "/" + GetParam().place, -1, 0), "");
        after = StartCleanly(reference, failure);
        ASSERT_EQ(failure, "");
        ASSERT_NE(before, after) << "the import changes nothing";
    }

    // The run's folders afresh, the user's folder holding the user's mesh and notes.
    void FreshRun(const RunFolders& run) const {
        Fresh(workspace, run, "");
        const std::string mesh = run.outside + "/" + GetParam().userMesh;
        fs::create_directories(fs::path(mesh).parent_path());
        WriteFileBytes(mesh, userMesh);
        WriteFileBytes(run.outside + "/notes.txt", "the user's notes");
        fs::create_directory_symlink(run.outside, run.link);
    }

    TemporaryDirectory directory;
    std::string workspace = directory / "Start";
    WorkspaceState before;
    WorkspaceState after;
};

// The engine imports an archive that holds a mesh below two folders into project 1, while another
// process exchanges the import's work folder, or a folder below it, with a link to a folder of the
// user's that holds a mesh at the name of the archive's. The exchange strikes once per run, just
// before the import's call number k that resolves a path (as LinkSwapTest counts them), for every
// k until the import makes fewer calls; it lasts to the end of the run, or one call. No run may
// change, open or read anything in the user's folder; an import that fails says that a link is in
// its way; and a clean start afterwards finds project 1 exactly as before the import or exactly as
// after it, so that the user's mesh never becomes a scan. An import that makes, writes, reads or
// deletes an entry by a path below the work folder, rather than through the folder that holds it,
// follows the link at the call after the exchange.
TEST_P(ImportLinkSwap, ChangesAndReadsNothingOutsideTheWorkspace) {
    const RunFolders run(directory / "Work");
    const std::string place = run.root + "/" + GetParam().place;
    FreshRun(run);
    const auto outsideBefore = ReadExactly(run.work, "Workspace");
    std::unique_ptr<OpenWatch> watch;
    std::string read;
    const auto fresh = [&] {
        FreshRun(run);
        watch = std::make_unique<OpenWatch>(run.outside);
    };
    const auto runWithSwap = [&](std::int64_t swapAt) {
        const std::string ended = RunImport(run, place, swapAt, GetParam().lasting);
        read = watch->Taken();
        return ended;
    };
    const auto wrongAfter = [&](const std::string& ended) {
        const bool endedWell = ended.empty() || ended.find("symbolic link") != std::string::npos;
        return (endedWell ? std::string() : "\n  the import " + ended) +
               (read.empty() ? std::string() : "\n  read outside the workspace:" + read) +
               WrongAfterSwap(run, outsideBefore, before, after, "import");
    };
    const auto exchanges =
        Sweep(run, place, GetParam().place + " exchanged with a link", {fresh, runWithSwap, wrongAfter});
    EXPECT_GT(exchanges, 0) << GetParam().place << " was never exchanged";
}

INSTANTIATE_TEST_SUITE_P(Places, ImportLinkSwap, ::testing::ValuesIn(importPlaces),
                         [](const ::testing::TestParamInfo<ImportPlace>& info) { return info.param.name; });

} // namespace
} // namespace Kor::Testing
