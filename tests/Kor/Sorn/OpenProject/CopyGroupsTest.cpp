#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "OpenProjectFixture.h"
#include "Support/OpenWatch.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {
namespace {

using Report = std::tuple<std::string, std::int32_t, std::int32_t>;

// Scans 1 to 3 under the root (groups 1 to 3), each with a mesh, a parameters file and a
// texture; Scan-4 and Scan-5 lie on disk without a group, as an undone import leaves them.
class CopyGroupsTest : public Testing::OpenProjectFixture {
protected:
    CopyGroupsTest() {
        AddScans({1, 2, 3});
        for (const std::int32_t scan : {1, 2, 3}) {
            Testing::WriteFileBytes(workspace.ScanFilename(index, scan), "mesh of scan " + std::to_string(scan));
            Testing::WriteFileBytes(workspace.ScanParametersFilename(index, scan),
                                    "{\"scan\":" + std::to_string(scan) + "}");
            fs::create_directories(workspace.ScanTextureDirectory(index, scan));
            Testing::WriteFileBytes(workspace.ScanTextureFilename(index, scan, 0), "texture " + std::to_string(scan));
        }
        AddScanFiles(4);
        AddScanFiles(5);
    }

    WebSocket::Task Copy(const json& input) {
        auto task = MakeTask("CopyGroups", input);
        open->CopyGroups(task, ReadInput<TaskInput::Request<Settings::CopyGroups>>(task),
                         [this](const std::string& step, std::int32_t current, std::int32_t total) {
                             reports.emplace_back(step, current, total);
                         });
        return task;
    }

    // Every file below the scan's directory by its path relative to it, with its bytes.
    std::map<std::string, std::string> ScanFiles(std::int32_t scan) const {
        std::map<std::string, std::string> files;
        const fs::path directory = workspace.ScanDirectory(index, scan);
        for (const auto& entry : fs::recursive_directory_iterator(directory)) {
            if (entry.is_regular_file()) {
                files[fs::relative(entry.path(), directory).string()] = Testing::ReadFileBytes(entry.path());
            }
        }
        return files;
    }

    std::vector<Report> reports;
};

TEST_F(CopyGroupsTest, ACopiedScanGetsTheNextIndexOnDiskWithItsFilesRenamedByteForByte) {
    const auto task = Copy({{"sourceIndexes", {3}}});

    const auto& copy = open->project.FindGroup(4);
    EXPECT_EQ(copy.scan, 6);
    EXPECT_EQ(copy.name, "Scan-3-2");
    EXPECT_EQ(task["Output"], json(open->project.groups.Descriptor()));
    const std::map<std::string, std::string> expected{
        {"Scan-6.ply", "mesh of scan 3"}, {"Scan-6.json", "{\"scan\":3}"}, {"Textures/Texture-0.png", "texture 3"}};
    EXPECT_EQ(ScanFiles(6), expected);
    EXPECT_EQ(ScanFiles(3).size(), 3u) << "the source's files stay";
    EXPECT_EQ(reports, (std::vector<Report>{{"Copy scan 3 to scan 6", 0, 1}}));
}

TEST_F(CopyGroupsTest, AnImportedScanWithoutParametersFileCopies) {
    fs::remove(workspace.ScanParametersFilename(index, 2));
    Copy({{"sourceIndexes", {2, 2}}});

    for (const std::int32_t scan : {6, 7}) {
        const auto files = ScanFiles(scan);
        EXPECT_EQ(files.at(fs::path(workspace.ScanFilename(index, scan)).filename().string()), "mesh of scan 2");
        EXPECT_EQ(files.size(), 2u) << "mesh and texture only";
    }
    EXPECT_EQ(open->project.FindGroup(4).name, "Scan-2-2");
    EXPECT_EQ(open->project.FindGroup(5).name, "Scan-2-3");
}

TEST_F(CopyGroupsTest, UndoRemovesTheCopiesFromTheTreeAndRedoBringsThemBack) {
    const auto before = ProjectFileBytes();
    Copy({{"sourceIndexes", {1, 3}}, {"nameSuffix", " copy"}});
    const auto after = ProjectFileBytes();
    ASSERT_NE(before, after);

    Run(&OpenProject::Undo, "Undo");
    EXPECT_EQ(ProjectFileBytes(), before);
    EXPECT_TRUE(fs::exists(workspace.ScanDirectory(index, 7))) << "directories wait for the next repair";
    Run(&OpenProject::Redo, "Redo");
    EXPECT_EQ(ProjectFileBytes(), after);
    EXPECT_EQ(open->project.FindScan(6).name, "Scan-1 copy");
    EXPECT_EQ(open->project.FindScan(7).name, "Scan-3 copy");

    // With the copies undone, the next repair deletes their directories.
    Run(&OpenProject::Undo, "Undo");
    open->Close();
    EXPECT_FALSE(fs::exists(workspace.ScanDirectory(index, 6)));
    EXPECT_FALSE(fs::exists(workspace.ScanDirectory(index, 7)));
}

// Another process puts a link to a folder of its own in the place of the open project's Scans
// folder; a scan of the same name there holds a file larger than any disk. The copy is sized, its
// space asked and the copy made in the project's own folder, held since the opening, wherever it
// lies now: it succeeds, and nothing behind the link changes.
TEST_F(CopyGroupsTest, ACopyIsSizedAndMadeInTheScansFolderHeldOpen) {
    const std::string scans = workspace.ScansDirectory(index);
    const std::string elsewhere = root / "Elsewhere";
    const std::string link = root / "Link";
    fs::copy(scans, elsewhere, fs::copy_options::recursive);
    // Apparent size only: no disk block is used, whatever the disk holds.
    fs::resize_file(elsewhere + "/Scan-1/Textures/Texture-0.png", std::uintmax_t{8} << 40);
    fs::create_directory_symlink(elsewhere, link);
    // By names and sizes: the huge file is never read.
    const auto listing = [&elsewhere] {
        std::map<std::string, std::uintmax_t> entries;
        for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) {
            entries[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
        }
        return entries;
    };
    const auto theirs = listing();
    ASSERT_EQ(renameat2(AT_FDCWD, scans.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);

    const std::string failure = Testing::ThrownMessage([&] { Copy({{"sourceIndexes", {1}}}); });

    ASSERT_EQ(renameat2(AT_FDCWD, scans.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    EXPECT_EQ(failure, "no exception");
    EXPECT_EQ(listing(), theirs);
    EXPECT_EQ(ScanFiles(6).at("Textures/Texture-0.png"), "texture 1");
}

// A copy that cannot be completed leaves the project, its file, the history and the scan
// directories as they were, and reads nothing of a folder of the user's beside the projects,
// <outside>, that a link in a scan may lead to.
struct FailedCopy {
    std::string name;
    std::function<void(const Sorn::Workspace&, std::int32_t)> prepare;
    json input;
    std::string message; // with <scans> for the project's folder of scans, <outside> for the user's
};

void PrintTo(const FailedCopy& row, std::ostream* out) {
    *out << row.name;
}

// The user's folder, with a mesh and a folder of textures of the user's own.
std::string Outside(const Sorn::Workspace& workspace) {
    return workspace.WorkspaceDirectory() + "/Outside";
}

void Replace(std::string& text, const std::string& placeholder, const std::string& by) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + by.size())) {
        text.replace(at, placeholder.size(), by);
    }
}

class FailedCopyTest : public CopyGroupsTest, public ::testing::WithParamInterface<FailedCopy> {};

TEST_P(FailedCopyTest, ChangesNothing) {
    const auto& row = GetParam();
    const std::string outside = Outside(workspace);
    fs::create_directories(outside + "/Textures");
    Testing::WriteFileBytes(outside + "/Scan-2.ply", "the user's mesh");
    Testing::WriteFileBytes(outside + "/Textures/Texture-0.png", "the user's texture");
    row.prepare(workspace, index);
    const auto before = ProjectFileBytes();
    const auto groups = open->project.groups;
    const auto undoSize = open->actions.UndoSize();
    Testing::OpenWatch watch(outside);

    try {
        Copy(row.input);
        ADD_FAILURE() << "the copy succeeded";
    } catch (const Kor::Exception& error) {
        std::string message = row.message;
        Replace(message, "<scans>", workspace.ScansDirectory(index));
        Replace(message, "<outside>", outside);
        EXPECT_EQ(error.Message(), message);
    }
    EXPECT_EQ(watch.Taken(), "");
    EXPECT_EQ(ProjectFileBytes(), before);
    EXPECT_EQ(open->project.groups, groups);
    EXPECT_EQ(open->actions.UndoSize(), undoSize);
    for (const std::int32_t scan : {6, 7, 8}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(workspace.ScanDirectory(index, scan)))) << scan;
    }
}

// Puts a link to the user's entry of that name in the place of the scan's entry of the same name.
std::function<void(const Sorn::Workspace&, std::int32_t)> LinkInScan(std::int32_t scan, const std::string& entry) {
    return [scan, entry](const Sorn::Workspace& workspace, std::int32_t project) {
        const std::string place = workspace.ScanDirectory(project, scan) + "/" + entry;
        fs::remove_all(place);
        fs::create_symlink(Outside(workspace) + "/" + entry, place);
    };
}

void HugeSparseFile(const Sorn::Workspace& workspace, std::int32_t project) {
    // Apparent size only: no disk block is used, whatever the disk holds.
    fs::resize_file(workspace.ScanTextureFilename(project, 1, 0), std::uintmax_t{8} << 40);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, FailedCopyTest,
    ::testing::Values(
        // 200 copies of an 8 TiB file exceed any disk.
        FailedCopy{"SparseFileOfHugeApparentSize",
                   HugeSparseFile,
                   {{"sourceIndexes", std::vector<int>(200, 1)}},
                   "Cannot copy scan groups.  Not enough disk space."},
        FailedCopy{"SourceDirectoryMissing",
                   [](const Sorn::Workspace& workspace, std::int32_t project) {
                       fs::remove_all(workspace.ScanDirectory(project, 2));
                   },
                   {{"sourceIndexes", {1, 2}}},
                   "Cannot read <scans>/Scan-2: No such file or directory."},
        // The second copy fails half-way; the first one's directory goes again.
        FailedCopy{"UncopyableFileInTheLastSource",
                   [](const Sorn::Workspace& workspace, std::int32_t project) {
                       ASSERT_EQ(::mkfifo((workspace.ScanDirectory(project, 3) + "/pipe").c_str(), 0600), 0);
                   },
                   {{"sourceIndexes", {1, 2, 3}}},
                   "Cannot copy <scans>/Scan-3/pipe: it is a named pipe, not a file or a folder."},
        // A link in a scan is never followed, nor the scan copied without it; the copies before
        // it are not made either.
        FailedCopy{"LinkInPlaceOfTheMesh",
                   LinkInScan(2, "Scan-2.ply"),
                   {{"sourceIndexes", {1, 2}}},
                   "Cannot use <scans>/Scan-2: <scans>/Scan-2/Scan-2.ply is a symbolic link, which is never "
                   "followed."},
        FailedCopy{"LinkInPlaceOfTheTextureFolder",
                   LinkInScan(2, "Textures"),
                   {{"sourceIndexes", {1, 2}}},
                   "Cannot use <scans>/Scan-2: <scans>/Scan-2/Textures is a symbolic link, which is never "
                   "followed."},
        FailedCopy{"LinkInPlaceOfATexture",
                   LinkInScan(2, "Textures/Texture-0.png"),
                   {{"sourceIndexes", {1, 2}}},
                   "Cannot use <scans>/Scan-2: <scans>/Scan-2/Textures/Texture-0.png is a symbolic link, which is "
                   "never followed."},
        FailedCopy{"LinkInPlaceOfTheScanFolder",
                   [](const Sorn::Workspace& workspace, std::int32_t project) {
                       const std::string place = workspace.ScanDirectory(project, 2);
                       fs::remove_all(place);
                       fs::create_directory_symlink(Outside(workspace), place);
                   },
                   {{"sourceIndexes", {1, 2}}},
                   "Cannot use <scans>/Scan-2: <scans>/Scan-2 is a symbolic link, which is never followed."},
        // A group that does not exist is named; the existing ones before it are not copied either.
        FailedCopy{"GroupAfterTheLast",
                   [](const Sorn::Workspace&, std::int32_t) {},
                   {{"sourceIndexes", {1, 99999}}},
                   "Cannot find group with index 99999."},
        FailedCopy{"NegativeGroup",
                   [](const Sorn::Workspace&, std::int32_t) {},
                   {{"sourceIndexes", {-3, 1}}},
                   "Cannot find group with index -3."},
        FailedCopy{"LargestGroupIndex",
                   [](const Sorn::Workspace&, std::int32_t) {},
                   {{"sourceIndexes", {2147483647}}, {"targetIndex", 0}},
                   "Cannot find group with index 2147483647."},
        FailedCopy{"ScanInTheTreeBeyondTheDirectoriesOnDisk",
                   [](const Sorn::Workspace& workspace, std::int32_t project) {
                       fs::remove_all(workspace.ScanDirectory(project, 4));
                       fs::remove_all(workspace.ScanDirectory(project, 5));
                       fs::remove_all(workspace.ScanDirectory(project, 3));
                   },
                   {{"sourceIndexes", {1}}},
                   "Cannot copy scans.  The copy scan index must be greater than all the current scan indexes."}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace Kor::Sorn
