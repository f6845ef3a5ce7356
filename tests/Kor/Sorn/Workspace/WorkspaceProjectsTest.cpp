#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "Kor/Core/Json.h"
#include "Kor/Sorn/Workspace/StagedProject.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/LogCapture.h"
#include "Support/PathFaults.h"
#include "Support/PeakMemory.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;
using Kor::Testing::FileFaults;
using Kor::Testing::LogCapture;
using Kor::Testing::PathFaults;
using Kor::Testing::PathFaultsScope;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::RunInChild;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;

namespace Kor::Sorn {
namespace {

// The names of the entries in the folder, sorted; none when it is not there.
std::vector<std::string> EntriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class WorkspaceProjectsTest : public ::testing::Test {
protected:
    WorkspaceProjectsTest() : workspace(root.Path().string()) { fs::create_directories(root / "Projects"); }

    // A stored project with a scan group and a mesh file for each scan.
    Project MakeProject(const std::string& name, const std::vector<std::int32_t>& scans) {
        Project project = workspace.NewProject(name);
        for (const std::int32_t scan : scans) {
            project.NewScan(0, scan, "", true, false, {});
            WriteMesh(project.index, scan);
        }
        workspace.SaveProject(project);
        return project;
    }

    void WriteMesh(std::int32_t project, std::int32_t scan, const std::string& bytes = "ply\n") {
        fs::create_directories(workspace.ScanDirectory(project, scan));
        WriteFileBytes(workspace.ScanFilename(project, scan), bytes);
    }

    std::vector<std::string> ProjectEntries() const { return EntriesOf(root / "Projects"); }

    TemporaryDirectory root;
    Workspace workspace;
};

TEST_F(WorkspaceProjectsTest, NewProjectsTakeTheNextNumberAndStoreIndexAndName) {
    fs::create_directories(root / "Projects/Project-1");
    fs::create_directories(root / "Projects/Project-7");
    const Project project = workspace.NewProject("Bust");
    EXPECT_EQ(project.index, 8);
    EXPECT_TRUE(fs::is_empty(workspace.ScansDirectory(8)));
    EXPECT_EQ(ReadFileBytes(workspace.ProjectFilename(8)), "{\n    \"index\": 8,\n    \"name\": \"Bust\"\n}");
    EXPECT_EQ(workspace.OpenProject(8), project);
    EXPECT_EQ(ThrownMessage([&] { workspace.NewProject(""); }), "Cannot create a new project without a name.");
}

// Sets the process's umask while it lives, and puts the one before back.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : m_before(umask(mask)) {}
    ~UmaskScope() { umask(m_before); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t m_before;
};

// The folders of a new project, as those of a copy, take what the user's umask leaves of 0777,
// as the folders any program makes: a group that shares the workspace can add to them.
TEST_F(WorkspaceProjectsTest, ProjectFoldersTakeTheModeTheUmaskLeaves) {
    const struct {
        mode_t umask;
        mode_t folders;
    } cases[] = {{002, 0775}, {0, 0777}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.umask);
        const UmaskScope umask(row.umask);
        const Project project = workspace.NewProject("Bust");
        const Project copy = workspace.CopyProject(project.index, "");
        for (const std::int32_t index : {project.index, copy.index}) {
            for (const auto& folder : {workspace.ProjectDirectory(index), workspace.ScansDirectory(index)}) {
                struct stat status {};
                ASSERT_EQ(stat(folder.c_str(), &status), 0) << folder;
                EXPECT_EQ(status.st_mode & 07777, row.folders) << folder;
            }
        }
    }
}

TEST_F(WorkspaceProjectsTest, SavedProjectsOpenEqualAndAForeignIndexIsRefused) {
    Project project = MakeProject("Vase", {1, 2});
    project.SetGroupRotation(1, {0, 0.25, 0});
    workspace.SaveProject(project);
    EXPECT_EQ(workspace.OpenProject(project.index), project);

    fs::create_directories(workspace.ProjectDirectory(2));
    WriteFileBytes(workspace.ProjectFilename(2), R"({"index": 3, "name": "Moved"})");
    EXPECT_EQ(ThrownMessage([&] { workspace.OpenProject(2); }),
              "The project index [3] does not match the project directory index [2].");
    EXPECT_THROW(workspace.OpenProject(5), Kor::Exception);
    const auto listed = workspace.ListProjects();
    ASSERT_EQ(listed.size(), 2u);
    const auto moved = listed[0].index == 2 ? listed[0] : listed[1];
    EXPECT_EQ(moved.index, 2);
    EXPECT_EQ(moved.name, "Moved");
}

TEST_F(WorkspaceProjectsTest, ListingGivesSizeAndLocalDateAndSkipsWhatIsNotAProject) {
    const Project project = MakeProject("Bust", {1});
    WriteFileBytes(workspace.ScanParametersFilename(project.index, 1), "{}");
    std::tm local{};
    local.tm_year = 124;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 14;
    local.tm_min = 7;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    const utimbuf times{std::mktime(&local), std::mktime(&local)};
    ASSERT_EQ(utime(workspace.ProjectFilename(project.index).c_str(), &times), 0);

    fs::create_directories(root / "Projects/Project-0");
    fs::create_directories(root / "Projects/Project-x");
    WriteFileBytes(root / "Projects/Project-3", "");
    fs::create_directories(root / "Projects/Project-99999999999");
    fs::create_directories(workspace.ProjectDirectory(4));
    WriteFileBytes(workspace.ProjectFilename(4), R"({"index": 4, "na)");

    LogCapture log;
    const auto listed = workspace.ListProjects();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].index, project.index);
    EXPECT_EQ(listed[0].name, "Bust");
    EXPECT_EQ(listed[0].modified, (std::vector<std::int32_t>{2024, 2, 5, 14, 7, 9}));
    EXPECT_EQ(listed[0].size, fs::file_size(workspace.ProjectFilename(project.index)) + 4 + 2);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Error parsing project file 4: "));
}

TEST_F(WorkspaceProjectsTest, FilesAreThoseOfTheProjectDirectoryAndOfItsScans) {
    Project project = MakeProject("Bust", {1, 2});
    fs::create_directories(workspace.ScanTextureDirectory(project.index, 2));
    WriteFileBytes(workspace.ScanTextureFilename(project.index, 2, 0), "png");
    WriteMesh(project.index, 9); // no group refers to it
    WriteFileBytes(workspace.ProjectDirectory(project.index) + "/notes.txt", "abc");
    auto files = workspace.ProjectFiles(project.index);
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = {
        workspace.ProjectDirectory(project.index) + "/notes.txt", workspace.ProjectFilename(project.index),
        workspace.ScanFilename(project.index, 1), workspace.ScanFilename(project.index, 2),
        workspace.ScanTextureFilename(project.index, 2, 0)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    EXPECT_EQ(workspace.ProjectSize(project.index),
              fs::file_size(workspace.ProjectFilename(project.index)) + 3 + 4 + 4 + 3);

    // A scan whose directory went missing counts nothing and keeps the project listed.
    fs::remove_all(workspace.ScanDirectory(project.index, 1));
    EXPECT_EQ(workspace.ProjectFiles(project).size(), 4u);
    EXPECT_EQ(workspace.ListProjects().size(), 1u);
}

// Only the project's own regular files: links lead to files that are not the project's, and
// reading a named pipe would wait forever for a writer. An archive that went without such a file
// would lose it in silence, so its listing names it; the list of projects still shows the project.
TEST_F(WorkspaceProjectsTest, FilesAreRegularFilesOnly) {
    Project project = MakeProject("Bust", {1});
    for (const auto& place : {workspace.ProjectDirectory(project.index), workspace.ScanDirectory(project.index, 1)}) {
        const std::string pipe = place + "/pipe";
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0) << place;
        EXPECT_EQ(ThrownMessage([&] { workspace.ProjectFiles(project.index); }),
                  "Cannot read " + pipe + ": it is a named pipe, not a file.");
        EXPECT_EQ(workspace.ListProjects().size(), 1u);
        fs::remove(pipe);
    }
    for (const auto& file : workspace.ProjectFiles(project.index)) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    }
    EXPECT_EQ(workspace.ProjectFiles(project.index).size(), 2u);
}

// An archive or a copy that went without a file a link stands for would lose it in silence, and
// what the link leads to is not the project's: both are refused naming the link, and nothing of
// the copy is left. The list of projects still sizes the project without it.
TEST_F(WorkspaceProjectsTest, ALinkAmongTheProjectsFilesRefusesItsArchiveAndItsCopy) {
    const TemporaryDirectory outside;
    WriteFileBytes(outside / "secret.txt", "secret");
    const struct {
        const char* name;
        std::function<std::string(const Workspace&)> place;
        bool folder;
    } rows[] = {
        {"a link in the project folder", [](const Workspace& w) { return w.ProjectDirectory(1) + "/link.txt"; }, false},
        {"a link in a scan folder", [](const Workspace& w) { return w.ScanDirectory(1, 1) + "/link.txt"; }, false},
        {"a link for a folder in a scan folder", [](const Workspace& w) { return w.ScanTextureDirectory(1, 1); }, true},
        {"a link deep in a scan folder",
         [](const Workspace& w) { return w.ScanTextureDirectory(1, 1) + "/deep/link.txt"; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root / "Projects");
        fs::create_directories(root / "Projects");
        const Project project = MakeProject("Bust", {1});
        ASSERT_EQ(project.index, 1);
        const std::string link = row.place(workspace);
        fs::create_directories(fs::path(link).parent_path());
        if (row.folder) {
            fs::create_directory_symlink(outside.Path(), link);
        } else {
            fs::create_symlink(outside / "secret.txt", link);
        }
        const std::string sentence = " is a symbolic link, which is never followed.";
        const std::string listed = ThrownMessage([&] { workspace.ProjectFiles(project.index); });
        EXPECT_NE(listed.find(": " + link + sentence), std::string::npos) << listed;
        const std::string copied = ThrownMessage([&] { workspace.CopyProject(project.index, ""); });
        EXPECT_NE(copied.find(": " + link + sentence), std::string::npos) << copied;
        EXPECT_EQ(ProjectEntries(), std::vector<std::string>{"Project-1"});
        ASSERT_EQ(workspace.ListProjects().size(), 1u);
        EXPECT_EQ(ReadFileBytes(outside / "secret.txt"), "secret");
    }
}

TEST_F(WorkspaceProjectsTest, CopiesTakeTheNextNumberANameAndTheScanDirectories) {
    const struct {
        const char* source;
        const char* given;
        const char* copy;
    } cases[] = {{"Bust", "", "Bust copy"}, {"Bust copy", "", "Bust copy"}, {"", "", "Copy"}, {"Bust", "Mine", "Mine"}};
    for (const auto& c : cases) {
        Project source = MakeProject("x", {1, 3});
        source.name = c.source;
        workspace.SaveProject(source);
        WriteFileBytes(workspace.ScanParametersFilename(source.index, 3), "{}");
        const Project copy = workspace.CopyProject(source.index, c.given);
        EXPECT_EQ(copy.name, c.copy);
        EXPECT_EQ(copy.index, source.index + 1);
        EXPECT_EQ(copy.groups, source.groups);
        EXPECT_EQ(workspace.OpenProject(copy.index), copy);
        EXPECT_EQ(ReadFileBytes(workspace.ScanFilename(copy.index, 1)), "ply\n");
        EXPECT_EQ(ReadFileBytes(workspace.ScanParametersFilename(copy.index, 3)), "{}");
    }
}

TEST_F(WorkspaceProjectsTest, AFailedCopyLeavesNoHalfProjectBehind) {
    Project source = MakeProject("Bust", {1});
    // Apparent size far beyond any disk here; the file takes no real space.
    { std::ofstream huge(workspace.ScanDirectory(source.index, 1) + "/huge"); }
    fs::resize_file(workspace.ScanDirectory(source.index, 1) + "/huge", std::uintmax_t(1) << 43);
    EXPECT_EQ(ThrownMessage([&] { workspace.CopyProject(source.index, ""); }),
              "Cannot copy project.  There is not enough space on the filesystem.");
    EXPECT_EQ(ProjectEntries(), (std::vector<std::string>{"Project-1"}));

    fs::remove(workspace.ScanDirectory(source.index, 1) + "/huge");
    source.NewScan(0, 2, "", true, false, {}); // a scan without its directory
    workspace.SaveProject(source);
    EXPECT_EQ(ThrownMessage([&] { workspace.CopyProject(source.index, ""); }),
              "Cannot read " + workspace.ScanDirectory(source.index, 2) + ": No such file or directory.");
    EXPECT_EQ(ProjectEntries(), (std::vector<std::string>{"Project-1"}));

    // A special file holds nothing to copy; the copy names it as what it is.
    fs::create_directories(workspace.ScanDirectory(source.index, 2));
    const std::string pipe = workspace.ScanDirectory(source.index, 2) + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(ThrownMessage([&] { workspace.CopyProject(source.index, ""); }),
              "Cannot copy " + pipe + ": it is a named pipe, not a file or a folder.");
    EXPECT_EQ(ProjectEntries(), (std::vector<std::string>{"Project-1"}));
}

// A copy is made aside and moved in last, under the number that is free at that moment: a project
// that took the copy's number meanwhile (a folder, which a plain rename would replace while it is
// empty, or a new project) stays as it is, and the copy takes the next number, whole.
TEST_F(WorkspaceProjectsTest, ACopyTakesTheNextNumberWhenItsOwnWasTakenMeanwhile) {
    const struct {
        const char* name;
        std::function<void()> take;
        std::vector<std::string> taken;
    } cases[] = {
        {"an empty folder", [&] { fs::create_directory(workspace.ProjectDirectory(2)); }, {}},
        {"a new project", [&] { workspace.NewProject("Other"); }, {"Project-2.json", "Scans"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "Projects");
        fs::create_directories(root / "Projects");
        const Project source = MakeProject("Bust", {1, 2});
        // The copy moves in by its name in the projects folder held open.
        FileFaults::HoldRenameTo(Workspace::ProjectName(2));
        Project copy;
        std::thread copying([&] { copy = workspace.CopyProject(source.index, ""); });
        const bool held = FileFaults::WaitUntilHeld(60000);
        if (held) {
            c.take();
        }
        FileFaults::Release();
        copying.join();
        ASSERT_TRUE(held) << "the copy never moved in";

        EXPECT_EQ(copy.index, 3);
        EXPECT_EQ(workspace.OpenProject(3), copy);
        EXPECT_EQ(copy.groups, source.groups);
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(workspace.ProjectDirectory(3))) {
            names.push_back(fs::relative(entry.path(), workspace.ProjectDirectory(3)).string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Project-3.json", "Scans", "Scans/Scan-1", "Scans/Scan-1/Scan-1.ply",
                                                   "Scans/Scan-2", "Scans/Scan-2/Scan-2.ply"}));
        std::vector<std::string> taken;
        for (const auto& entry : fs::directory_iterator(workspace.ProjectDirectory(2))) {
            taken.push_back(entry.path().filename().string());
        }
        std::sort(taken.begin(), taken.end());
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(ProjectEntries(), (std::vector<std::string>{"Project-1", "Project-2", "Project-3"}));
    }
}

// What a copy or an upload cut short left aside, in the temporary area or under a hidden name
// beside the projects, takes no number, and the next start deletes it.
TEST_F(WorkspaceProjectsTest, UnfinishedNewProjectsTakeNoNumberAndGoAtTheNextStart) {
    MakeProject("Bust", {1});
    const std::string hidden = workspace.ProjectsDirectory() + "/." + StagedProject::NamePrefix();
    const std::string inTemporary = workspace.TemporaryDirectory() + "/" + StagedProject::NamePrefix();
    for (const auto& staged : {hidden, hidden + "-2", inTemporary}) {
        fs::create_directories(staged + "/Scans/Scan-1");
        WriteFileBytes(staged + "/Scans/Scan-1/Scan-1.ply", "ply\n");
        WriteFileBytes(staged + "/Project-2.json", R"({"index": 2, "name": "Bust copy"})");
    }
    EXPECT_EQ(workspace.NewProjectIndex(), 2);
    EXPECT_EQ(workspace.ListProjects().size(), 1u);
    EXPECT_EQ(RunInChild([&] {
                  Workspace started;
                  started.Create(root.Path().string());
                  EXPECT_EQ(ProjectEntries(), (std::vector<std::string>{"Project-1"}));
                  EXPECT_TRUE(fs::is_empty(started.TemporaryDirectory()));
                  EXPECT_EQ(started.CopyProject(1, "").index, 2);
              }),
              0);
}

// A project file is written and read through the project's folder as it was opened from the root:
// that folder, swapped for a link to an outside folder after every check, while the step waits
// just before its rename or its opening of the file, leads neither the write nor the read out of
// the workspace. The step works on the folder opened, wherever it has been moved, and the outside
// project file stays as it was.
TEST_F(WorkspaceProjectsTest, ProjectFilesStayInTheFolderOpenedWhenALinkTakesItsPlace) {
    const TemporaryDirectory outside;
    const struct {
        const char* name;
        std::int32_t project;
        std::function<void()> hold;
        // The step; the name of the project it saved or read, which the folder opened holds after it.
        std::function<std::string()> step;
        const char* named;
    } cases[] = {
        {"a save", 1, [] { FileFaults::HoldRenameTo("Project-1.json"); },
         [&] {
             Project project = workspace.OpenProject(1);
             project.name = "Saved";
             workspace.SaveProject(project);
             return project.name;
         },
         "Saved"},
        {"a new project", 2, [] { FileFaults::HoldRenameTo("Project-2.json"); },
         [&] { return workspace.NewProject("New").name; }, "New"},
        {"an opening", 1, [] { FileFaults::HoldOpeningOf("Project-1.json"); },
         [&] { return workspace.OpenProject(1).name; }, "Inside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "Projects");
        fs::create_directories(root / "Projects");
        MakeProject("Inside", {});
        const std::string folder = workspace.ProjectDirectory(c.project);
        const std::string theirs = outside / (Workspace::ProjectName(c.project) + "/" +
                                              Workspace::ProjectName(c.project) + Workspace::JsonExtension());
        fs::create_directories(fs::path(theirs).parent_path());
        WriteFileBytes(theirs, R"({"index": )" + std::to_string(c.project) + R"(, "name": "Outside"})");

        c.hold();
        std::string name;
        std::string failure;
        std::thread stepping([&] { failure = ThrownMessage([&] { name = c.step(); }); });
        const bool held = FileFaults::WaitUntilHeld(60000);
        if (held) {
            fs::rename(folder, root / "Projects/Moved");
            fs::create_directory_symlink(fs::path(theirs).parent_path(), folder);
        }
        FileFaults::Release();
        stepping.join();
        ASSERT_TRUE(held) << "the step never reached the project file";

        EXPECT_EQ(failure, "no exception");
        EXPECT_EQ(name, c.named);
        const auto moved = root / ("Projects/Moved/" + fs::path(theirs).filename().string());
        EXPECT_EQ(json::parse(ReadFileBytes(moved)).at("name"), c.named);
        EXPECT_EQ(ReadFileBytes(theirs), R"({"index": )" + std::to_string(c.project) + R"(, "name": "Outside"})");
    }
}

TEST_F(WorkspaceProjectsTest, RemovingAProjectRemovesItsTemporaryDirectoryToo) {
    MakeProject("A", {1});
    MakeProject("B", {1});
    fs::create_directories(workspace.ProjectMergeDirectory(2));
    workspace.RemoveProject(2);
    workspace.RemoveProject(1);
    workspace.RemoveProject(5);
    EXPECT_TRUE(ProjectEntries().empty());
    EXPECT_FALSE(fs::exists(workspace.TemporaryProjectDirectory(2)));
    EXPECT_EQ(workspace.NewProjectIndex(), 1);
}

TEST_F(WorkspaceProjectsTest, RepairDeletesScanDirectoriesTheTreeDoesNotHoldAndDropsScansWithoutMesh) {
    Project project = MakeProject("Bust", {1, 2});
    fs::remove(workspace.ScanFilename(project.index, 2));
    WriteMesh(project.index, 9);
    const std::string scans = workspace.ScansDirectory(project.index);
    WriteFileBytes(scans + "/notes.txt", "mine");
    fs::create_directories(scans + "/Scan-007");

    LogCapture log;
    EXPECT_TRUE(workspace.RepairProject(project));
    EXPECT_EQ(project.ListScans({0}, false).size(), 1u);
    EXPECT_TRUE(fs::exists(workspace.ScanFilename(project.index, 1)));
    EXPECT_FALSE(fs::exists(workspace.ScanDirectory(project.index, 2)));
    EXPECT_FALSE(fs::exists(workspace.ScanDirectory(project.index, 9)));
    // Entries this system did not make stay.
    EXPECT_EQ(ReadFileBytes(scans + "/notes.txt"), "mine");
    EXPECT_TRUE(fs::exists(scans + "/Scan-007"));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Removing scan in filesystem but not in project:\"" +
                                                    workspace.ScanDirectory(project.index, 9) + "\""));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Removing scan in filesystem but not in project:\"" +
                                                    workspace.ScanDirectory(project.index, 2) + "\""));
}

TEST_F(WorkspaceProjectsTest, ScanDirectoriesMatchOnlyByTheirExactName) {
    Project project = MakeProject("Bust", {7});
    WriteMesh(project.index, 7);
    fs::create_directories(workspace.ScansDirectory(project.index) + "/Scan-007");
    const Project before = project;
    EXPECT_FALSE(workspace.RepairProject(project));
    EXPECT_EQ(project, before);
    EXPECT_TRUE(fs::exists(workspace.ScanFilename(project.index, 7)));
}

TEST_F(WorkspaceProjectsTest, RepairMovesTurntableStepsToScansAndSurvivesDamagedParameters) {
    Project project = MakeProject("Bust", {1, 2, 3});
    WriteFileBytes(workspace.ScanParametersFilename(project.index, 1),
                   R"({"other": 1, "settings": {"turntable": {"steps": 8, "scans": 2, "speed": 3}}})");
    WriteFileBytes(workspace.ScanParametersFilename(project.index, 2), R"({"settings": {"turntable": [1]}})");
    WriteFileBytes(workspace.ScanParametersFilename(project.index, 3), R"({"settings": )");
    const Project before = project;
    LogCapture log;
    EXPECT_FALSE(workspace.RepairProject(project));
    EXPECT_EQ(project, before);
    EXPECT_EQ(ReadFileBytes(workspace.ScanParametersFilename(project.index, 1)),
              "{\n    \"other\": 1,\n    \"settings\": {\n        \"turntable\": {\n            \"scans\": 8,\n"
              "            \"speed\": 3\n        }\n    }\n}");
    EXPECT_EQ(ReadFileBytes(workspace.ScanParametersFilename(project.index, 2)), R"({"settings": {"turntable": [1]}})");
    EXPECT_EQ(ReadFileBytes(workspace.ScanParametersFilename(project.index, 3)), R"({"settings": )");
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Cannot update scan parameters"));
}

// Every file below the directory, for comparing before and after.
std::vector<std::string> FilesBelow(const std::string& directory) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool IsBelow(const std::string& path, const std::string& folder) {
    return path.rfind(folder + "/", 0) == 0;
}

// A part of a project that cannot be read is no proof that it is gone: no repair deletes what it
// could not read whole or drops a scan it could not look at, the listing still shows the project,
// and opening it fails with the part named, or opens it when the part is none of the project's.
// A stray scan that cannot be deleted whole is left as the deletion left it, and the project opens.
TEST_F(WorkspaceProjectsTest, WhatCannotBeReadIsNeitherDeletedNorHidesItsProject) {
    const struct {
        const char* name;
        void (*deny)(const std::string&);
        const char* denied;  // below the project's directory
        const char* opening; // the message of opening the project; "{}" stands for the denied path
        const char* warned;  // below the project's directory: the part that a warning names
        // Below the project's directory: what a deletion may have taken before it met the denied
        // folder (never that folder or anything in it); "" for nothing.
        const char* mayGo;
    } cases[] = {
        {"a scan of the tree", PathFaults::DenyReading, "Scans/Scan-2",
         "Cannot read the scan directory {}: Permission denied.", "Scans/Scan-2", ""},
        {"a scan the tree does not hold", PathFaults::DenyReading, "Scans/Scan-9", "no exception", "Scans/Scan-9", ""},
        {"a folder inside a scan the tree does not hold", PathFaults::DenyReading, "Scans/Scan-9/Textures",
         "no exception", "Scans/Scan-9", ""},
        {"the scans directory", PathFaults::DenyReading, "Scans",
         "Cannot read the scans directory {}: Permission denied.", "Scans", ""},
        {"a scan of the tree that cannot be searched", PathFaults::DenySearching, "Scans/Scan-2",
         "Cannot read the scan directory {}: Permission denied.", "Scans/Scan-2", ""},
        {"a scan the tree does not hold that cannot be searched", PathFaults::DenySearching, "Scans/Scan-9",
         "no exception", "Scans/Scan-9", ""},
        {"the scans directory that cannot be searched", PathFaults::DenySearching, "Scans",
         "Cannot read the scans directory {}: Permission denied.", "Scans", ""},
        {"a folder that cannot be emptied inside a scan the tree does not hold", PathFaults::DenyWriting,
         "Scans/Scan-9/Textures", "no exception", "Scans/Scan-9", "Scans/Scan-9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Project project = MakeProject(c.name, {1, 2});
        WriteMesh(project.index, 9);
        fs::create_directories(workspace.ScanTextureDirectory(project.index, 9));
        WriteFileBytes(workspace.ScanTextureFilename(project.index, 9, 0), "photo");
        const std::string directory = workspace.ProjectDirectory(project.index);
        const std::string denied = directory + "/" + c.denied;
        const auto files = FilesBelow(directory);
        const auto projectBytes = ReadFileBytes(workspace.ProjectFilename(project.index));
        std::string expected = c.opening;
        if (expected.find("{}") != std::string::npos) {
            expected.replace(expected.find("{}"), 2, denied);
        }
        {
            PathFaultsScope faults;
            c.deny(denied);
            LogCapture log;
            workspace.RepairProjects();
            const auto listed = workspace.ListProjects();
            EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const Descriptors::Project::Brief& brief) {
                return brief.index == project.index && brief.name == c.name;
            }));
            Project opened = workspace.OpenProject(project.index);
            EXPECT_EQ(ThrownMessage([&] { workspace.RepairProject(opened); }), expected);
            EXPECT_TRUE(log.Contains(google::GLOG_WARNING, directory + "/" + c.warned));
        }
        const auto after = FilesBelow(directory);
        EXPECT_TRUE(std::includes(files.begin(), files.end(), after.begin(), after.end()));
        for (const auto& file : files) {
            const bool mayGo = *c.mayGo != '\0' && IsBelow(file, directory + "/" + c.mayGo) && file != denied &&
                               !IsBelow(file, denied);
            EXPECT_TRUE(mayGo || std::binary_search(after.begin(), after.end(), file)) << file;
        }
        EXPECT_EQ(ReadFileBytes(workspace.ProjectFilename(project.index)), projectBytes);
    }
}

// A project file without "groups" is how an empty project is stored: it lists and opens empty,
// and the repair deletes the scan folders that no group names, those of a removal or an import
// cut short by a crash, except what it cannot read. A "groups" that is there but no object names
// none of the scans for want of a tree, and a repair would delete them all: while scans are there
// to lose, the file is refused, naming it and what stands in the tree's place, and start after
// start keeps every scan. Without any (a scan folder without its mesh file goes whatever the tree
// says), such a file reads as a project without groups.
TEST_F(WorkspaceProjectsTest, AMissingGroupTreeIsAnEmptyProjectAndOneOfTheWrongTypeCostsNoScan) {
    enum class Scans { Whole, WithoutMeshes, None, NoFolder };
    const struct {
        const char* name;
        const char* groups; // the member that stands for "groups" in the file, "" for none
        Scans scans;
        const char* denied; // a scan folder that cannot be read, "" for none
        const char* lacks;  // what the refusal names; none when the project opens
        const char* left;   // the scans folder's entries after the repairs, each followed by a space
    } cases[] = {
        {"no groups", "", Scans::Whole, "", nullptr, ""},
        {"groups misspelt", R"("group": {"groups": [{"index": 1, "scan": 1}]}, )", Scans::Whole, "", nullptr, ""},
        {"no groups with a scan folder that cannot be read", "", Scans::Whole, "Scan-2", nullptr, "Scan-2 "},
        {"groups null", R"("groups": null, )", Scans::Whole, "", "\"groups\" is null, not a group tree",
         "Scan-1 Scan-2 "},
        {"groups a string", R"("groups": "1", )", Scans::Whole, "", "\"groups\" is a string, not a group tree",
         "Scan-1 Scan-2 "},
        {"groups an array", R"("groups": [{"index": 1, "scan": 1}], )", Scans::Whole, "",
         "\"groups\" is an array, not a group tree", "Scan-1 Scan-2 "},
        {"groups a number", R"("groups": 1, )", Scans::Whole, "", "\"groups\" is a number, not a group tree",
         "Scan-1 Scan-2 "},
        {"groups null with scan folders without their meshes", R"("groups": null, )", Scans::WithoutMeshes, "", nullptr,
         ""},
        {"groups null without scans", R"("groups": null, )", Scans::None, "", nullptr, ""},
        {"no groups without a scans folder", "", Scans::NoFolder, "", nullptr, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const Project project = MakeProject("Vase", {1, 2});
        const std::string directory = workspace.ProjectDirectory(project.index);
        const std::string scans = workspace.ScansDirectory(project.index);
        const std::string path = workspace.ProjectFilename(project.index);
        for (const std::int32_t scan : {1, 2}) {
            if (row.scans == Scans::WithoutMeshes) {
                fs::remove(workspace.ScanFilename(project.index, scan));
            } else if (row.scans != Scans::Whole) {
                fs::remove_all(workspace.ScanDirectory(project.index, scan));
            }
        }
        if (row.scans == Scans::NoFolder) {
            fs::remove_all(scans);
        }
        const std::string content =
            std::string("{") + row.groups + R"("index": )" + std::to_string(project.index) + R"(, "name": "Vase"})";
        WriteFileBytes(path, content);
        const auto files = FilesBelow(directory);

        LogCapture log;
        PathFaultsScope faults;
        if (*row.denied != '\0') {
            PathFaults::DenyReading(scans + "/" + row.denied);
        }
        workspace.RepairProjects();
        workspace.RepairProjects();
        if (*row.denied != '\0') {
            EXPECT_TRUE(log.Contains(google::GLOG_WARNING,
                                     "Leaving scan in filesystem but not in project that cannot be read: \"" + scans +
                                         "/" + row.denied + "\""));
        }
        PathFaults::Clear();
        std::string left;
        for (const auto& name : EntriesOf(scans)) {
            left += name + " ";
        }
        EXPECT_EQ(left, row.left);
        EXPECT_EQ(ReadFileBytes(path), content);
        const auto listed = workspace.ListProjects();
        const bool isListed = std::any_of(listed.begin(), listed.end(), [&](const Descriptors::Project::Brief& brief) {
            return brief.index == project.index && brief.name == "Vase";
        });
        if (row.lacks == nullptr) {
            EXPECT_TRUE(isListed);
            const Project opened = workspace.OpenProject(project.index);
            EXPECT_EQ(opened.name, "Vase");
            EXPECT_TRUE(opened.groups.groups.empty());
            continue;
        }
        EXPECT_EQ(FilesBelow(directory), files);
        const std::string refusal =
            path + " is not a project file: " + row.lacks + ", yet its scans directory " + scans + " holds scans.";
        EXPECT_EQ(ThrownMessage([&] { workspace.OpenProject(project.index); }), refusal);
        // Named at each start, and in the listing, which leaves it out.
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, refusal));
        EXPECT_FALSE(isListed);
        EXPECT_TRUE(log.Contains(google::GLOG_ERROR, refusal));
    }
}

// A project file is read no further than its project: gibibytes of zero bytes after it (a sparse
// file, which takes no room on the disk) cost the listing, the opening and the repair no memory.
TEST_F(WorkspaceProjectsTest, AProjectFileIsReadNoFurtherThanItsProject) {
    const Project project = MakeProject("Vase", {1});
    const std::string path = workspace.ProjectFilename(project.index);
    fs::resize_file(path, std::uintmax_t(3) << 30);

    const Testing::PeakMemory peak;
    ASSERT_TRUE(peak.Measures()) << peak.Why();
    const auto listed = workspace.ListProjects();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().name, "Vase");
    EXPECT_EQ(listed.front().size, (std::uint64_t(3) << 30) + fs::file_size(workspace.ScanFilename(project.index, 1)));
    EXPECT_EQ(workspace.OpenProject(project.index), project);
    workspace.RepairProjects();
    EXPECT_LT(peak.KibibytesAbove(), 64 << 10) << "kibibytes at the peak above the start: the file was read on";
    EXPECT_EQ(fs::file_size(path), std::uintmax_t(3) << 30) << "the project needed no repair, and was rewritten";
}

// Nothing the user has is deleted at start-up: broken projects, foreign files and odd folder
// names are reported and left where they are.
TEST_F(WorkspaceProjectsTest, RepairingAllProjectsKeepsEverythingItCannotUnderstand) {
    const Project sound = MakeProject("Sound", {1});
    Project duplicates = MakeProject("Duplicates", {1, 2});
    duplicates.FindGroup(2).index = 1;
    workspace.SaveProject(duplicates);
    const Project truncated = MakeProject("Truncated", {1});
    const std::string truncatedText = ReadFileBytes(workspace.ProjectFilename(truncated.index)).substr(0, 10);
    WriteFileBytes(workspace.ProjectFilename(truncated.index), truncatedText);
    const Project unnamedFile = MakeProject("Missing file", {1});
    fs::remove(workspace.ProjectFilename(unnamedFile.index));
    fs::create_directories(root / "Projects/Project-99999999999/Scans");
    fs::create_directories(root / "Projects/Project-0");
    WriteFileBytes(root / "Projects/holiday.jpg", "mine");
    const auto soundTime = fs::last_write_time(workspace.ProjectFilename(sound.index));

    LogCapture log;
    workspace.RepairProjects();
    EXPECT_EQ(ProjectEntries(), (std::vector<std::string>{"Project-0", "Project-1", "Project-2", "Project-3",
                                                          "Project-4", "Project-99999999999", "holiday.jpg"}));
    EXPECT_EQ(ReadFileBytes(workspace.ProjectFilename(truncated.index)), truncatedText);
    EXPECT_TRUE(fs::exists(workspace.ScanFilename(truncated.index, 1)));
    EXPECT_TRUE(fs::exists(workspace.ScanFilename(unnamedFile.index, 1)));
    EXPECT_EQ(fs::last_write_time(workspace.ProjectFilename(sound.index)), soundTime);
    const Project repaired = workspace.OpenProject(duplicates.index);
    EXPECT_EQ(repaired.groups.groups.back().index, 2); // it was stored as 1
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Repair projects exception: "));
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Cannot read from " + workspace.ProjectFilename(unnamedFile.index)));
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "holiday.jpg"));
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Project-99999999999"));
}

} // namespace
} // namespace Kor::Sorn
