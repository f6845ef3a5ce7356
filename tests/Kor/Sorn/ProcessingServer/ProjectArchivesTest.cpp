#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/Json.h"
#include "Kor/Core/JsonLimits.h"
#include "Kor/Core/System.h"
#include "Kor/Core/Unzip.h"
#include "ProcessingServerFixture.h"
#include "Support/LogCapture.h"
#include "Support/Patience.h"
#include "Support/PeakMemory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;
using Kor::Testing::Call;
using Kor::Testing::CallForBuffers;
using Kor::Testing::CallWithUpload;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::TestProcessingServer;
using Kor::Testing::WebSocketTestClient;
using Kor::Testing::WriteFileBytes;
using nlohmann::json;

namespace {

// The files below a directory by their relative paths, with their bytes.
std::map<std::string, std::string> FilesBelow(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            files[fs::relative(entry.path(), directory).string()] = ReadFileBytes(entry.path());
        }
    }
    return files;
}

// The names of everything below a directory.
std::set<std::string> NamesBelow(const fs::path& directory) {
    std::set<std::string> names;
    if (fs::exists(directory)) {
        for (const auto& entry : fs::recursive_directory_iterator(directory)) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// A served workspace per side; a project 1 with two scans on side A, and a file outside both
// workspaces.
class ProjectArchivesTest : public ::testing::Test {
protected:
    ProjectArchivesTest() {
        auto& workspace = a.Workspace();
        auto project = Kor::Sorn::Project(1, "Sample");
        project.NewScan(0, 2, "Front", true, false, {});
        project.NewScan(0, 3, "Back", true, false, {});
        fs::create_directories(workspace.ScanTextureDirectory(1, 2));
        workspace.SaveProject(project);
        fs::create_directories(workspace.ScanDirectory(1, 3));
        fs::create_directories(directory / "Outside");
        WriteFileBytes(workspace.ScanFilename(1, 2), std::string("ply\0binary", 10));
        WriteFileBytes(workspace.ScanTextureFilename(1, 2, 0), "texture");
        WriteFileBytes(workspace.ScanParametersFilename(1, 3), "{}");
        WriteFileBytes(workspace.ProjectDirectory(1) + "/notes.txt", "notes");
        WriteFileBytes(directory / "Outside/secret.txt", "secret");
    }

    // Nothing of the working files is left on either side.
    void ExpectNoWorkingFiles() {
        for (auto* server : {&a, &b}) {
            const auto temporary = server->Workspace().TemporaryDirectory();
            EXPECT_TRUE(!fs::exists(temporary) || fs::is_empty(temporary)) << temporary;
        }
    }

    std::vector<int> ProjectIndexes(TestProcessingServer& server) {
        std::vector<int> indexes;
        for (const auto& brief : server.Workspace().ListProjects()) {
            indexes.push_back(brief.index);
        }
        std::sort(indexes.begin(), indexes.end());
        return indexes;
    }

    TemporaryDirectory directory;
    // The servers wait for uploads as long as the engine does: on a loaded machine an archive of
    // 100,000 entries took more than two seconds to start arriving.
    TestProcessingServer a{directory / "A"};
    TestProcessingServer b{directory / "B"};
    WebSocketTestClient clientA{[this] {
        a.Start();
        return a.LocalPort();
    }()};
    WebSocketTestClient clientB{[this] {
        b.Start();
        return b.LocalPort();
    }()};
};

TEST_F(ProjectArchivesTest, AProjectDownloadedFromOneWorkspaceArrivesWholeInAnother) {
    for (const auto index : {1, 5}) {
        fs::create_directories(b.Workspace().ScansDirectory(index));
        b.Workspace().SaveProject(Kor::Sorn::Project(index, "Already there"));
    }
    const auto download = CallForBuffers(clientA, 1, "DownloadProject", 1);
    ASSERT_EQ(download.report.at("State"), "Completed") << download.report;
    EXPECT_FALSE(download.report.contains("Output"));
    ASSERT_EQ(download.buffers.size(), 1U);
    EXPECT_EQ(download.buffers[0].header.at("Descriptor"), "Sample.zip");
    // One message per file, then one for the transfer.
    std::multiset<std::string> steps;
    for (const auto& progress : download.progress) {
        steps.insert(progress.at("DownloadProject").at("step").get<std::string>());
    }
    EXPECT_EQ(steps,
              (std::multiset<std::string>{"Archiving Project-1.json", "Archiving notes.txt", "Archiving Scan-2.ply",
                                          "Archiving Texture-0.png", "Archiving Scan-3.json", "Downloading archive."}));
    ASSERT_FALSE(download.progress.empty());
    EXPECT_EQ(download.progress.back(),
              (json{{"DownloadProject", {{"current", 5}, {"total", 5}, {"step", "Downloading archive."}}}}));

    // The archive is sound for other tools.
    const std::string archive = directory / "Sample.zip";
    WriteFileBytes(archive, download.buffers[0].bytes);
    const auto check = Kor::RunCommand({"timeout", Kor::Testing::PatientTimeout(), "unzip", "-t", archive});
    EXPECT_EQ(check.exitStatus, 0) << check.output;
    std::set<std::string> entries;
    for (const auto& entry : Kor::Unzip(archive).ListFiles()) {
        entries.insert(entry.name);
    }
    EXPECT_EQ(entries, (std::set<std::string>{"Project-1.json", "notes.txt", "Scans/Scan-2/Scan-2.ply",
                                              "Scans/Scan-2/Textures/Texture-0.png", "Scans/Scan-3/Scan-3.json"}));

    const auto upload = CallWithUpload(clientB, 1, "UploadProject", json(), download.buffers[0].bytes);
    ASSERT_EQ(upload.at("State"), "Completed") << upload;
    EXPECT_FALSE(upload.contains("Output"));
    EXPECT_EQ(ProjectIndexes(b), (std::vector<int>{1, 5, 6}));

    // Every file is the same, but for the project file, which names the new index.
    auto sent = FilesBelow(a.Workspace().ProjectDirectory(1));
    auto arrived = FilesBelow(b.Workspace().ProjectDirectory(6));
    auto project = json::parse(sent.at("Project-1.json"));
    project["index"] = 6;
    EXPECT_EQ(json::parse(arrived.at("Project-6.json")), project);
    sent.erase("Project-1.json");
    arrived.erase("Project-6.json");
    EXPECT_EQ(arrived, sent);
    EXPECT_EQ(b.Workspace().OpenProject(6).name, "Sample");
    ExpectNoWorkingFiles();
}

// An archive without the file that a link in the project stands for would lose that file in
// silence where it arrives, and what the link leads to is not the project's: the download fails
// naming the link and sends nothing.
TEST_F(ProjectArchivesTest, ALinkInAScanFolderRefusesTheDownload) {
    const std::string link = a.Workspace().ScanDirectory(1, 3) + "/leak.txt";
    fs::create_symlink(directory / "Outside/secret.txt", link);
    const auto download = CallForBuffers(clientA, 1, "DownloadProject", 1);
    ASSERT_EQ(download.report.at("State"), "Failed") << download.report;
    EXPECT_EQ(download.report.at("Error"), "Cannot use " + a.Workspace().ScanDirectory(1, 3) + ": " + link +
                                               " is a symbolic link, which is never followed.");
    EXPECT_TRUE(download.buffers.empty());
    ExpectNoWorkingFiles();
}

// The programming interface packs a project into an archive at a path and unpacks one from a
// path, in the workspace (reached without following a link, as the workspace reaches its files)
// or outside it (the caller's own file): the project arrives whole under the next free index.
TEST_F(ProjectArchivesTest, AProjectArchivedByPathImportsByPathAsANewEqualProject) {
    const std::string inWorkspace = a.Workspace().TemporaryDirectory() + "/Sample.zip";
    fs::create_directories(a.Workspace().TemporaryDirectory());
    for (const std::string& archive : {inWorkspace, std::string(directory / "Sample.zip")}) {
        SCOPED_TRACE(archive);
        std::vector<std::string> archived;
        EXPECT_EQ(a.ArchiveProject(1, archive,
                                   [&](std::uint64_t position, const std::vector<std::string>& files) {
                                       archived.push_back(fs::path(files.at(position)).filename().string());
                                   }),
                  "Sample.zip");
        std::sort(archived.begin(), archived.end());
        EXPECT_EQ(archived, (std::vector<std::string>{"Project-1.json", "Scan-2.ply", "Scan-3.json", "Texture-0.png",
                                                      "notes.txt"}));
        std::uint64_t entries = 0;
        const int index =
            a.ImportProjectArchive(archive, [&](const std::string&, std::uint64_t done, std::uint64_t count) {
                EXPECT_EQ(done, entries++);
                EXPECT_EQ(count, 5U);
            });
        EXPECT_EQ(entries, 5U);
        EXPECT_EQ(index, ProjectIndexes(a).back());

        auto first = FilesBelow(a.Workspace().ProjectDirectory(1));
        auto arrived = FilesBelow(a.Workspace().ProjectDirectory(index));
        const std::string name = "Project-" + std::to_string(index) + ".json";
        auto project = json::parse(first.at("Project-1.json"));
        project["index"] = index;
        EXPECT_EQ(json::parse(arrived.at(name)), project);
        first.erase("Project-1.json");
        arrived.erase(name);
        EXPECT_EQ(arrived, first);
        fs::remove(archive);
    }
    EXPECT_EQ(ProjectIndexes(a), (std::vector<int>{1, 2, 3}));
    // An archive that cannot be made leaves the file at its path as it was, and nothing beside it.
    const std::string kept = directory / "Kept.zip";
    WriteFileBytes(kept, "the user's archive");
    EXPECT_NE(Kor::Testing::ThrownMessage([&] { a.ArchiveProject(9, kept, {}); }), "no exception");
    EXPECT_EQ(ReadFileBytes(kept), "the user's archive");
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(directory.Path())) {
        beside.insert(entry.path().filename().string());
    }
    EXPECT_EQ(beside, (std::set<std::string>{"A", "B", "Outside", "Kept.zip"}));
    // A link on the way to an archive in the workspace is not followed, either way.
    const std::string linked = a.Workspace().TemporaryDirectory() + "/Linked";
    fs::create_directory_symlink(directory / "Outside", linked);
    const std::string refusal =
        "Cannot use " + linked + "/Sample.zip: " + linked + " is a symbolic link, which is never followed.";
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { a.ArchiveProject(1, linked + "/Sample.zip", {}); }), refusal);
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { a.ImportProjectArchive(linked + "/Sample.zip", {}); }), refusal);
    EXPECT_EQ(NamesBelow(directory / "Outside"), (std::set<std::string>{"secret.txt"}));
    EXPECT_EQ(ProjectIndexes(a), (std::vector<int>{1, 2, 3}));
}

// A project file is read as far as its first value wherever it is read: one with text after that
// value opens where it is, travels in its archive as it is on disk, and the archive is taken
// where it arrives.
TEST_F(ProjectArchivesTest, AProjectFileWithTextAfterItsValueArrivesAsItOpens) {
    const struct {
        const char* name;
        std::string after;
    } cases[] = {
        {"a line of notes", "\nnotes of the user\n"},
        {"a second value", R"({"index": 9, "name": "Other"})"},
        {"a number after a space", " 5"},
        {"bytes that are no text", std::string("\0\xff\x01", 3)},
    };
    std::int32_t sent = 1;
    std::int64_t index = 0;
    for (const auto& row : cases) {
        auto& workspace = a.Workspace();
        ++sent;
        fs::create_directories(workspace.ScansDirectory(sent));
        workspace.SaveProject(Kor::Sorn::Project(sent, row.name));
        const std::string file = workspace.ProjectFilename(sent);
        WriteFileBytes(file, ReadFileBytes(file) + row.after);
        ASSERT_EQ(workspace.OpenProject(sent).name, row.name);

        const auto download = CallForBuffers(clientA, ++index, "DownloadProject", sent);
        ASSERT_EQ(download.buffers.size(), 1U) << row.name << download.report;
        const std::string archive = directory / "Travelled.zip";
        WriteFileBytes(archive, download.buffers[0].bytes);
        std::vector<std::uint8_t> archived;
        Kor::Unzip(archive).ExtractFile(fs::path(file).filename().string(), archived);
        EXPECT_EQ(std::string(archived.begin(), archived.end()), ReadFileBytes(file)) << row.name;

        const auto next = b.Workspace().NewProjectIndex();
        const auto upload = CallWithUpload(clientB, index, "UploadProject", json(), download.buffers[0].bytes);
        ASSERT_EQ(upload.at("State"), "Completed") << row.name << upload;
        EXPECT_EQ(b.Workspace().OpenProject(next).name, row.name);
        ExpectNoWorkingFiles();
    }
}

// The archive of a project without scans has no scans folder; the project still opens where it
// arrives, and can take scans there.
TEST_F(ProjectArchivesTest, AProjectWithoutScansOpensWhereItArrives) {
    fs::create_directories(a.Workspace().ProjectDirectory(2));
    a.Workspace().SaveProject(Kor::Sorn::Project(2, "Empty"));
    const auto download = CallForBuffers(clientA, 1, "DownloadProject", 2);
    ASSERT_EQ(download.report.at("State"), "Completed") << download.report;
    ASSERT_EQ(download.buffers.size(), 1U);

    const auto upload = CallWithUpload(clientB, 2, "UploadProject", json(), download.buffers[0].bytes);
    ASSERT_EQ(upload.at("State"), "Completed") << upload;
    ASSERT_EQ(ProjectIndexes(b), (std::vector<int>{1}));
    const auto opened = Call(clientB, 3, "OpenProject", 1);
    ASSERT_EQ(opened.at("State"), "Completed") << opened;
    EXPECT_EQ(opened.at("Output").at("name"), "Empty");
    EXPECT_TRUE(fs::is_directory(b.Workspace().ScansDirectory(1)));
}

TEST_F(ProjectArchivesTest, DownloadsNameTheArchiveAndLeaveNoWorkingFile) {
    fs::create_directories(a.Workspace().ScansDirectory(4));
    WriteFileBytes(a.Workspace().ProjectFilename(4), R"({"index": 4, "name": ""})");
    const struct {
        const char* name;
        json input;
        const char* state;
        const char* descriptorOrError;
    } cases[] = {
        {"a named project", 1, "Completed", "Sample.zip"},
        {"a project without a name", 4, "Completed", "Project-4.zip"},
        {"a missing project", 9, "Failed", "Project-9.json"},
        {"an index that is no number", "1", "Failed",
         "[json.exception.type_error.302] type must be number, but is string"},
        {"an index out of range", 1e12, "Failed", "project index"},
    };
    std::int64_t index = 0;
    for (const auto& row : cases) {
        const auto exchange = CallForBuffers(clientA, ++index, "DownloadProject", row.input);
        EXPECT_EQ(exchange.report.at("State"), row.state) << row.name << exchange.report;
        if (exchange.report.at("State") == "Completed") {
            ASSERT_EQ(exchange.buffers.size(), 1U) << row.name;
            EXPECT_EQ(exchange.buffers[0].header.at("Descriptor"), row.descriptorOrError) << row.name;
        } else {
            EXPECT_TRUE(exchange.buffers.empty()) << row.name;
            EXPECT_NE(exchange.report.value("Error", "").find(row.descriptorOrError), std::string::npos)
                << row.name << exchange.report;
        }
        ExpectNoWorkingFiles();
    }
}

// Archives a peer could upload (made by the script in Data): each is refused, or imported as a
// whole new project; nothing lands outside the workspace and no half project is listed.
TEST_F(ProjectArchivesTest, HostileArchivesAreRefusedOrImportedWhole) {
    const std::string archives = directory / "Archives";
    fs::create_directories(archives);
    const auto made =
        Kor::RunCommand({"timeout", "300", "/usr/bin/python3",
                         KOR_TEST_SOURCE_DIR "/Kor/Sorn/ProcessingServer/Data/hostile_archives.py", archives});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    const std::string invalidEntry = "Cannot import project.  The archive holds an invalid entry.";
    const std::string invalidProject = "Cannot import project.  The project file is invalid.";
    const std::string noProject = "Cannot import project.  No project file found.";
    struct Case {
        const char* archive;
        bool refused;
        std::string error;           // a part of the refusal's text; empty: any text
        std::set<std::string> names; // of everything in the new project, when imported
    };
    const Case cases[] = {
        {"parent-escape", true, invalidEntry, {}},
        {"absolute", true, invalidEntry, {}},
        {"backslashes", true, invalidEntry, {}},
        {"directory-entry", false, "", {"Project-1.json", "Scans", "Scan-1", "Textures", "Scan-1.json"}},
        {"two-project-files", true, "Cannot import project.  More than one project file was found.", {}},
        {"project-zero", true, noProject, {}},
        {"project-in-a-folder", true, noProject, {}},
        {"leading-zeros", false, "", {"Project-2.json", "notes.txt"}},
        {"number-too-large",
         true,
         "Cannot import project.  The number in the name of the project file Project-99999999999.json is larger than "
         "the largest project index, 2147483647.  Give the file a smaller number.",
         {}},
        {"number-one-past-largest", true, "Project-2147483648.json is larger than the largest project index", {}},
        {"index-inside-differs", false, "", {"Project-3.json"}},
        {"wrong-json-kind", true, invalidProject, {}},
        {"not-json", true, invalidProject, {}},
        {"bad-group", true, invalidProject, {}},
        {"zeros", true, "Cannot import project.  The archive unpacks to ", {}},
        {"size-bomb", true, "", {}},
        {"truncated", true, "", {}},
        {"largest-number", false, "", {"Project-4.json"}},
        {"many-entries", false, "", {}},
    };
    std::vector<int> listed;
    std::int64_t index = 0;
    for (const auto& row : cases) {
        const auto next = b.Workspace().NewProjectIndex();
        const auto report = CallWithUpload(clientB, ++index, "UploadProject", json(),
                                           ReadFileBytes(archives + "/" + row.archive + ".zip"));
        const bool refused = report.at("State") == "Failed";
        EXPECT_EQ(report.at("State"), row.refused ? "Failed" : "Completed") << row.archive << report;
        EXPECT_NE(report.value("Error", "").find(row.error), std::string::npos) << row.archive << report;
        if (!refused) {
            listed.push_back(next);
            const auto project = b.Workspace().OpenProject(next);
            EXPECT_EQ(project.index, next) << row.archive;
            if (!row.names.empty()) {
                EXPECT_EQ(NamesBelow(b.Workspace().ProjectDirectory(next)), row.names) << row.archive;
            }
        }
        EXPECT_EQ(ProjectIndexes(b), listed) << row.archive;
        EXPECT_EQ(NamesBelow(directory.Path()).count("evil"), 0U) << row.archive;
        ExpectNoWorkingFiles();
    }
    // The 100,001 entries all arrived.
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(FilesBelow(b.Workspace().ProjectDirectory(listed.back())).size(), 100001U);
    // The number in the file name decided which file was replaced; the index stored is the new one.
    json stored;
    Kor::ReadJson(b.Workspace().ProjectFilename(3), stored);
    EXPECT_EQ(stored, json::parse(R"({"index": 3, "name": "Four"})"));
}

// A project file that unpacks to far more than any JSON file the system reads is refused, naming
// it, once the reader has what it takes: a small upload costs the server about the bound of a JSON
// file, not what the entry unpacks to.
TEST_F(ProjectArchivesTest, AProjectFileThatUnpacksPastTheJsonBoundIsRefusedWithoutBeingUnpacked) {
    // 128 MiB of an array that never ends, beside enough random bytes that the archive as a whole
    // unpacks to less than its bound on the ratio.
    const std::string archive = directory / "Large.zip";
    const auto made = Kor::RunCommand({"timeout", Kor::Testing::PatientTimeout(), "/usr/bin/python3", "-c", R"(
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    with archive.open("Project-1.json", "w") as entry:
        entry.write(b'{"name": "Large", "groups": [')
        element = b'"' + b"a" * 1021 + b'",'
        for _ in range(128 * 1024):
            entry.write(element)
    archive.writestr(zipfile.ZipInfo("notes.bin"), os.urandom(2 << 20))
)",
                                       archive});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    const auto bytes = ReadFileBytes(archive);

    Kor::Testing::LogCapture log;
    const Kor::Testing::PeakMemory peak;
    ASSERT_TRUE(peak.Measures()) << peak.Why();
    const auto report = CallWithUpload(clientB, 1, "UploadProject", json(), bytes);
    EXPECT_LT(peak.KibibytesAbove(), 64 << 10) << "the project file was unpacked whole";
    EXPECT_EQ(report.at("State"), "Failed") << report;
    EXPECT_EQ(report.value("Error", ""), "Cannot import project.  The project file is invalid.");
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, Kor::JsonFileTooLarge("Project-1.json")));
    EXPECT_TRUE(ProjectIndexes(b).empty());
    ExpectNoWorkingFiles();
}

// A cancel that comes while the archive's bytes are arriving ends the task before anything is
// written.
TEST_F(ProjectArchivesTest, ACancelMidUploadLeavesNothingBehind) {
    const auto download = CallForBuffers(clientA, 1, "DownloadProject", 1);
    ASSERT_EQ(download.buffers.size(), 1U);
    const auto& bytes = download.buffers[0].bytes;
    const json task{{"Index", 7}, {"Type", "UploadProject"}};
    clientB.SendText(json{{"Task", task}}.dump());
    clientB.SendText(json{{"Buffer", {{"Index", 0}, {"Size", bytes.size()}, {"Task", task}}}}.dump());
    clientB.SendBinary(bytes.substr(0, bytes.size() / 2));
    clientB.SendText(json{{"CancelTasks", {{{"Index", 7}}}}}.dump());
    clientB.SendBinary(bytes.substr(bytes.size() / 2));
    json report;
    do {
        report = json::parse(clientB.NextText()).at("Task");
    } while (report.at("State") == "Started");
    EXPECT_EQ(report.at("State"), "Cancelled") << report;
    EXPECT_TRUE(ProjectIndexes(b).empty());
    EXPECT_FALSE(fs::exists(b.Workspace().ProjectDirectory(1)));
    ExpectNoWorkingFiles();
}

} // namespace
