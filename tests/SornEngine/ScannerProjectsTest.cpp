#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kor/Core/Unzip.h"
#include "Kor/Core/Zip.h"
#include "Kor/Sorn/ProcessingServer/ProcessingServerFixture.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "LinkedEngine.h"
#include "Support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using Kor::Testing::AskScanner;
using Kor::Testing::Exchange;
using Kor::Testing::InPrivateNetwork;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::WriteFileBytes;
using nlohmann::json;

// A project of four files: the project file, a note and a file in each of two scans.
void MakeProject(const Kor::Sorn::Workspace& workspace, int index, const std::string& name) {
    auto project = Kor::Sorn::Project(index, name);
    project.NewScan(0, 2, "Front", true, false, {});
    project.NewScan(0, 3, "Back", true, false, {});
    fs::create_directories(workspace.ScanDirectory(index, 2));
    fs::create_directories(workspace.ScanDirectory(index, 3));
    Kor::Sorn::Workspace(workspace).SaveProject(project);
    WriteFileBytes(workspace.ScanFilename(index, 2), std::string("ply\0binary", 10));
    WriteFileBytes(workspace.ScanParametersFilename(index, 3), "{}");
    WriteFileBytes(workspace.ProjectDirectory(index) + "/notes.txt", "notes");
}

// The files below a directory by their relative paths, with their bytes.
std::map<std::string, std::string> FilesBelow(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), directory).string()] = ReadFileBytes(entry.path());
        }
    }
    return files;
}

std::set<int> ProjectIndexes(const Kor::Sorn::Workspace& workspace) {
    std::set<int> indexes;
    for (const auto& brief : workspace.ListProjects()) {
        indexes.insert(brief.index);
    }
    return indexes;
}

std::set<int> ProjectIndexes(const json& list) {
    std::set<int> indexes;
    for (const auto& brief : list) {
        indexes.insert(brief.at("index").get<int>());
    }
    return indexes;
}

// Every file of the copy is that of the original, but for the project file, which names the
// copy's index.
void ExpectSameProject(const Kor::Sorn::Workspace& original, int originalIndex, const Kor::Sorn::Workspace& copy,
                       int copyIndex) {
    auto sent = FilesBelow(original.ProjectDirectory(originalIndex));
    auto arrived = FilesBelow(copy.ProjectDirectory(copyIndex));
    const auto originalFile = fs::path(original.ProjectFilename(originalIndex)).filename().string();
    const auto copyFile = fs::path(copy.ProjectFilename(copyIndex)).filename().string();
    auto project = json::parse(sent.at(originalFile));
    project["index"] = copyIndex;
    EXPECT_EQ(json::parse(arrived.at(copyFile)), project);
    sent.erase(originalFile);
    arrived.erase(copyFile);
    EXPECT_EQ(arrived, sent);
}

json Progress(int current, int total, const std::string& step) {
    return {{"current", current}, {"total", total}, {"step", step}};
}

// An engine whose tasks of a chosen type start cancelled, as when the user cancels a task the
// moment it starts: its first check for cancellation ends it.
class CancellingEngine : public Kor::Testing::TestEngine {
public:
    using TestEngine::TestEngine;

    void StartCancelled(const std::string& type) {
        taskFunctions[type] = [this, handler = taskFunctions.at(type)](Connection& connection, Task& task) {
            cancelFlag = true;
            handler(connection, task);
        };
    }
};

// A user interface of an engine: sends tasks and collects their progress and buffers.
class ProjectsInterface {
public:
    explicit ProjectsInterface(int port) : m_client(port) {}

    Exchange Call(const std::string& type, const json& input = nullptr) {
        json task{{"Index", ++m_index}, {"Type", type}};
        if (!input.is_null()) {
            task["Input"] = input;
        }
        m_client.SendText(json{{"Task", task}}.dump());
        Exchange exchange;
        for (;;) {
            const auto frame = json::parse(m_client.NextText(60000));
            if (frame.contains("Buffer")) {
                Exchange::Received buffer{frame.at("Buffer"), {}};
                const auto size = buffer.header.at("Size").get<std::uint64_t>();
                do {
                    buffer.bytes += m_client.Next(60000).payload;
                } while (buffer.bytes.size() < size);
                exchange.buffers.push_back(std::move(buffer));
                continue;
            }
            if (!frame.contains("Task")) {
                continue;  // the engine's messages about the scanner link
            }
            const auto& report = frame.at("Task");
            if (report.value("Index", json()) != task.at("Index")) {
                continue; // the scanner's reports of other interfaces' tasks, which reach every interface
            }
            const auto state = report.value("State", std::string());
            if (state == "Completed" || state == "Failed" || state == "Cancelled") {
                exchange.report = report;
                return exchange;
            }
            if (report.contains("Progress")) {
                exchange.progress.push_back(report.at("Progress").at(type));
            }
        }
    }

private:
    Kor::Testing::WebSocketTestClient m_client;
    std::int64_t m_index = 0;
};

// An engine linked to a test scanner that is set up for desktop processing, and a user interface
// of the engine. The engine's fixed waits are only divided by ten: transfers on a busy machine
// must not time out.
struct LinkedProjects {
    LinkedProjects()
        : scanner((Kor::Testing::WriteScannerFiles(directory / "Scanner"), directory / "Scanner")),
          engine(directory / "Engine", 10), ui(engine.Port()) {
        engine.ConnectScanner("127.0.0.1", Kor::Sorn::Engine::scannerPort);
        EXPECT_FALSE(engine.Passthrough());
    }

    // Project 1 on each side.
    void MakeSampleProjects() {
        MakeProject(engine.Workspace(), 1, "Sample");
        MakeProject(scannerFiles, 1, "On the scanner");
    }

    // The scanner answers its next task of that type with these frames (see the test scanner).
    static void Script(const std::string& type, const json& frames) {
        Kor::Testing::UserInterface scanner(Kor::Sorn::Engine::scannerPort);
        EXPECT_EQ(scanner.Call(1, "ScriptNext", {{"type", type}, {"frames", frames}}).at("State"), "Completed");
    }

    // The names of the engine's working files: there are none between tasks.
    std::set<std::string> WorkingFiles() {
        std::set<std::string> names;
        const auto temporary = engine.Workspace().TemporaryDirectory();
        if (fs::exists(temporary)) {
            for (const auto& entry : fs::directory_iterator(temporary)) {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    }

    // The types of the tasks the scanner received from position on.
    static std::vector<std::string> ScannerTasksFrom(std::size_t position) {
        std::vector<std::string> types;
        const auto journal = AskScanner("Journal");
        for (auto entry = position; entry < journal.size(); ++entry) {
            if (journal[entry].at(0) != "Journal") {
                types.push_back(journal[entry].at(0).get<std::string>());
            }
        }
        return types;
    }

    Kor::Testing::TemporaryDirectory directory;
    Kor::Testing::TestScannerProcess scanner;
    Kor::Sorn::Workspace scannerFiles{directory / "Scanner"};
    CancellingEngine engine;
    ProjectsInterface ui;
};

TEST(ScannerProjectsTest, APushedProjectIsListedOnTheScannerAndPulledBackWhole) {
    InPrivateNetwork([] {
        LinkedProjects linked;
        auto& local = linked.engine.Workspace();
        MakeProject(local, 1, "Sample");

        const auto push = linked.ui.Call("PushProject", 1);
        ASSERT_EQ(push.report.at("State"), "Completed") << push.report;
        const auto& listed = push.report.at("Output");
        ASSERT_EQ(listed.size(), 1U) << listed;
        EXPECT_EQ(listed[0].at("index"), 1);
        EXPECT_EQ(listed[0].at("name"), "Sample");
        ExpectSameProject(local, 1, linked.scannerFiles, 1);
        // Archiving counts the four files to 2 x 4 + 1, the transfer takes the middle and the
        // scanner's unpacking the rest.
        ASSERT_EQ(push.progress.size(), 9U);
        std::multiset<std::string> archived;
        for (int file = 0; file < 4; ++file) {
            EXPECT_EQ(push.progress[file].at("current"), file);
            EXPECT_EQ(push.progress[file].at("total"), 9);
            archived.insert(push.progress[file].at("step").get<std::string>());
        }
        EXPECT_EQ(archived, (std::multiset<std::string>{"Archiving Project-1.json", "Archiving notes.txt",
                                                        "Archiving Scan-2.ply", "Archiving Scan-3.json"}));
        EXPECT_EQ(push.progress[4], Progress(4, 9, "Transferring to the scanner."));
        for (int entry = 0; entry < 4; ++entry) {
            EXPECT_EQ(push.progress[5 + entry].at("current"), 6 + entry);
            EXPECT_EQ(push.progress[5 + entry].at("total"), 9);
            EXPECT_EQ(push.progress[5 + entry].at("step").get<std::string>().rfind("Extracting ", 0), 0U);
        }

        const auto pull = linked.ui.Call("PullProject", 1);
        ASSERT_EQ(pull.report.at("State"), "Completed") << pull.report;
        EXPECT_EQ(ProjectIndexes(pull.report.at("Output")), (std::set<int>{1, 2}));
        // The scanner's archiving of four files shows as 0 to 4 of 2 x 4 + 1, the unpacking on
        // top of it.
        ASSERT_EQ(pull.progress.size(), 9U);
        for (int file = 0; file < 4; ++file) {
            EXPECT_EQ(pull.progress[file].at("current"), file);
            EXPECT_EQ(pull.progress[file].at("total"), 9);
        }
        EXPECT_EQ(pull.progress[4], Progress(4, 9, "Downloading archive."));
        for (int entry = 0; entry < 4; ++entry) {
            EXPECT_EQ(pull.progress[5 + entry].at("current"), 5 + entry);
            EXPECT_EQ(pull.progress[5 + entry].at("total"), 9);
        }

        ExpectSameProject(local, 1, local, 2);
        EXPECT_EQ(linked.WorkingFiles(), std::set<std::string>{});
    });
}

// The download's total t shows as 2t + 1, and the unpacking of n entries as i + t + 1 of n + t + 1,
// whatever the archive holds.
TEST(ScannerProjectsTest, PullProgressRunsFromTheDownloadIntoTheImport) {
    InPrivateNetwork([] {
        LinkedProjects linked;
        const Kor::Sorn::Workspace source(linked.directory / "Source");
        MakeProject(source, 4, "Five files");
        WriteFileBytes(source.ProjectDirectory(4) + "/more.txt", "more");
        const auto archive = linked.directory / "Five.zip";
        Kor::ZipFiles(archive, source.ProjectFiles(4), source.ProjectDirectory(4), [](auto, const auto&) {});
        linked.Script("DownloadProject",
                      {R"({"Task":{"Index":$INDEX,"State":"Started","Progress":{"DownloadProject":{"current":3,"total":10,"step":"Archiving a"}}}})",
                       R"({"Buffer":{"Index":0,"Size":)" + std::to_string(fs::file_size(archive)) +
                           R"(,"Descriptor":"Five.zip","Task":{"Index":$INDEX}}})",
                       {{"file", archive}}});

        const auto pull = linked.ui.Call("PullProject", 6);
        ASSERT_EQ(pull.report.at("State"), "Completed") << pull.report;
        EXPECT_EQ(ProjectIndexes(pull.report.at("Output")), std::set<int>{1});
        EXPECT_EQ(linked.engine.Workspace().OpenProject(1).name, "Five files");
        ASSERT_EQ(pull.progress.size(), 6U);
        EXPECT_EQ(pull.progress[0], Progress(3, 21, "Archiving a"));
        std::set<std::string> extracted;
        for (int entry = 0; entry < 5; ++entry) {
            EXPECT_EQ(pull.progress[1 + entry].at("current"), entry + 11);
            EXPECT_EQ(pull.progress[1 + entry].at("total"), 16);
            extracted.insert(pull.progress[1 + entry].at("step").get<std::string>());
        }
        EXPECT_EQ(extracted, (std::set<std::string>{"Extracting Project-4.json", "Extracting notes.txt",
                                                    "Extracting more.txt", "Extracting Scans/Scan-2/Scan-2.ply",
                                                    "Extracting Scans/Scan-3/Scan-3.json"}));
        EXPECT_EQ(linked.WorkingFiles(), std::set<std::string>{});
    });
}

TEST(ScannerProjectsTest, ADownloadedProjectGoesToTheUserInterfaceUnderItsName) {
    InPrivateNetwork([] {
        LinkedProjects linked;
        MakeProject(linked.scannerFiles, 1, "Sample");
        const auto named = linked.ui.Call("DownloadScannerProject", 1);
        ASSERT_EQ(named.report.at("State"), "Completed") << named.report;
        EXPECT_FALSE(named.report.contains("Output"));
        ASSERT_EQ(named.buffers.size(), 1U);
        EXPECT_EQ(named.buffers[0].header.at("Descriptor"), "Sample.zip");
        EXPECT_EQ(named.buffers[0].header.at("Index"), 0);
        const auto archive = linked.directory / "Sample.zip";
        WriteFileBytes(archive, named.buffers[0].bytes);
        std::set<std::string> entries;
        for (const auto& entry : Kor::Unzip(archive).ListFiles()) {
            entries.insert(entry.name);
        }
        EXPECT_EQ(entries, (std::set<std::string>{"Project-1.json", "notes.txt", "Scans/Scan-2/Scan-2.ply",
                                                  "Scans/Scan-3/Scan-3.json"}));
        // The scanner's progress comes through as it is.
        ASSERT_FALSE(named.progress.empty());
        EXPECT_EQ(named.progress.back(), Progress(4, 4, "Downloading archive."));

        // Without a name from the scanner, the archive is named after the project's index.
        linked.Script("DownloadProject", {R"({"Buffer":{"Index":0,"Size":3,"Task":{"Index":$INDEX}}})", {{"binary", 3}}});
        const auto unnamed = linked.ui.Call("DownloadScannerProject", 7);
        ASSERT_EQ(unnamed.buffers.size(), 1U) << unnamed.report;
        EXPECT_EQ(unnamed.buffers[0].header.at("Descriptor"), "Project-7.zip");
        EXPECT_EQ(unnamed.buffers[0].bytes, "bbb");

        const auto missing = linked.ui.Call("DownloadScannerProject", 9);
        EXPECT_EQ(missing.report.at("State"), "Failed");
        EXPECT_EQ(missing.report.at("Error").get<std::string>().rfind("Scanner request DownloadProject failed: ", 0), 0U)
            << missing.report;
        EXPECT_TRUE(missing.buffers.empty());
    });
}

TEST(ScannerProjectsTest, TheScannersProjectsAreListedAndRemoved) {
    InPrivateNetwork([] {
        LinkedProjects linked;
        MakeProject(linked.scannerFiles, 1, "One");
        MakeProject(linked.scannerFiles, 2, "Two");
        const auto listed = linked.ui.Call("ListScannerProjects");
        EXPECT_EQ(ProjectIndexes(listed.report.at("Output")), (std::set<int>{1, 2})) << listed.report;

        const auto journal = AskScanner("Journal").size();
        const auto removed = linked.ui.Call("RemoveScannerProjects", json::array({1}));
        EXPECT_EQ(ProjectIndexes(removed.report.at("Output")), std::set<int>{2}) << removed.report;
        EXPECT_EQ(ProjectIndexes(linked.scannerFiles), std::set<int>{2});
        EXPECT_EQ(AskScanner("Journal").at(journal), (json{"RemoveProjects", {1}}));

        // The scanner judges the indexes; a task without any never reaches it.
        const auto refused = linked.ui.Call("RemoveScannerProjects", "all");
        EXPECT_EQ(refused.report.at("Error").get<std::string>().rfind("Scanner request RemoveProjects failed: ", 0), 0U)
            << refused.report;
        const auto before = AskScanner("Journal").size();
        const auto noInput = linked.ui.Call("RemoveScannerProjects");
        EXPECT_NE(noInput.report.at("Error").get<std::string>().find("key 'Input' not found"), std::string::npos)
            << noInput.report;
        EXPECT_EQ(LinkedProjects::ScannerTasksFrom(before), std::vector<std::string>{});

        // A scanner that answers without a list gives an empty one.
        linked.Script("ListProjects", json::array());
        EXPECT_EQ(linked.ui.Call("ListScannerProjects").report.at("Output"), json::array());
    });
}

TEST(ScannerProjectsTest, StorageInfoAddsTheScannersSpaceWhenItReportsOne) {
    InPrivateNetwork([] {
        LinkedProjects linked;
        const auto completed = [](const std::string& output) {
            return json::array({R"({"Task":{"Index":$INDEX,"State":"Completed","Output":)" + output + "}}"});
        };
        const std::string unreadable = "Cannot read the scanner's storage space: ";
        const struct {
            const char* name;
            json frames;  // null: the test scanner's own answer
            json scanner;  // the "scanner" of the output; null: none
            std::string error;
        } cases[] = {
            {"a whole space", completed(R"({"serialNumber":"QF-1","diskSpace":{"capacity":9,"available":5}})"),
             {{"available", 5}, {"capacity", 9}}, ""},
            {"no space", completed(R"({"serialNumber":"QF-1"})"), nullptr, ""},
            {"no object", completed(R"("busy")"), nullptr, ""},
            {"a space without its capacity", completed(R"({"diskSpace":{"available":5}})"), nullptr,
             unreadable + "[json.exception.out_of_range.403] key 'capacity' not found"},
            {"a space that is a number", nullptr, nullptr, unreadable},
            {"a failed request",
             json::array({R"({"Task":{"Index":$INDEX,"State":"Failed","Error":"The disk is unreadable."}})"}), nullptr,
             "Scanner request SystemInfo failed: The disk is unreadable."},
        };
        const auto capacity = fs::space(linked.engine.Workspace().WorkspaceDirectory()).capacity;
        for (const auto& row : cases) {
            if (!row.frames.is_null()) {
                linked.Script("SystemInfo", row.frames);
            }
            const auto info = linked.ui.Call("StorageInfo").report;
            if (!row.error.empty()) {
                EXPECT_EQ(info.at("State"), "Failed") << row.name << info;
                EXPECT_EQ(info.value("Error", "").rfind(row.error, 0), 0U) << row.name << info;
                continue;
            }
            ASSERT_EQ(info.at("State"), "Completed") << row.name << info;
            EXPECT_EQ(info.at("Output").at("local").at("capacity"), capacity) << row.name;
            EXPECT_LE(info.at("Output").at("local").at("available"), capacity) << row.name;
            EXPECT_EQ(info.at("Output").value("scanner", json()), row.scanner) << row.name << info;
        }
    });
}

TEST(ScannerProjectsTest, WithoutAScannerOnlyTheLocalStorageIsReported) {
    Kor::Testing::TemporaryDirectory directory;
    Kor::Testing::TestEngine engine(directory / "Engine");
    ProjectsInterface ui(engine.Port());
    MakeProject(engine.Workspace(), 1, "Sample");
    const auto info = ui.Call("StorageInfo").report;
    ASSERT_EQ(info.at("State"), "Completed") << info;
    EXPECT_FALSE(info.at("Output").contains("scanner")) << info;
    EXPECT_EQ(info.at("Output").at("local").at("capacity"), fs::space(directory / "Engine").capacity);
    const struct {
        const char* type;
        json input;
    } cases[] = {{"ListScannerProjects", nullptr}, {"RemoveScannerProjects", {1}}, {"DownloadScannerProject", 1},
                 {"PullProject", 1}, {"PushProject", 1}};
    for (const auto& row : cases) {
        const auto report = ui.Call(row.type, row.input).report;
        EXPECT_EQ(report.value("Error", ""), "No scanner is connected.") << row.type << report;
    }
    EXPECT_FALSE(fs::exists(engine.Workspace().TemporaryDirectory()) &&
                 !fs::is_empty(engine.Workspace().TemporaryDirectory()));
}

// The engine's own upload to the scanner and an interface's relayed upload take the link's one
// upload slot, so that their frames never interleave there: a push while an interface's upload
// is on its way fails at once with its sentence, and goes through once that upload has passed.
TEST(ScannerProjectsTest, APushTakesTheUploadSlotOfTheInterfacesUploads) {
    InPrivateNetwork([] {
        LinkedProjects linked;
        MakeProject(linked.engine.Workspace(), 1, "Sample");
        Kor::Testing::UserInterface uploader(linked.engine.Port());
        // Held by the scanner until it is cancelled: the upload is the engine's alone to pass.
        const json held{{"Index", 5}, {"Type", "TakeUpload"}, {"Input", {{"scanner", "hold"}}}};
        auto& client = uploader.Client();
        client.SendText(json{{"Task", held}}.dump());
        client.SendText(json{{"Buffer", {{"Index", 0}, {"Size", 8}, {"Task", held}}}}.dump());
        client.SendBinary("half");
        // The engine reads an interface's frames in order: once a later task is answered, the
        // upload is on its way.
        ASSERT_EQ(uploader.Call(6, "SystemInfo").at("State"), "Completed");

        const auto refused = linked.ui.Call("PushProject", 1).report;
        EXPECT_EQ(refused.at("State"), "Failed") << refused;
        EXPECT_EQ(refused.value("Error", ""),
                  "Cannot upload to the scanner for UploadProject while a user interface's upload is on its way to "
                  "it; send the task again once that upload has passed.");
        EXPECT_FALSE(fs::exists(linked.scannerFiles.ProjectDirectory(1)));

        client.SendBinary("done");
        ASSERT_EQ(uploader.Call(7, "SystemInfo").at("State"), "Completed");
        const auto pushed = linked.ui.Call("PushProject", 1).report;
        ASSERT_EQ(pushed.at("State"), "Completed") << pushed;
        ExpectSameProject(linked.engine.Workspace(), 1, linked.scannerFiles, 1);
    });
}

// A project that opening refuses, here for the folder of its record of changes, which is a link
// that may hide a record: the push is refused with the same sentence, and the scanner gets no
// archive of files that may be half changed.
TEST(ScannerProjectsTest, APushOfAProjectThatOpeningRefusesIsRefusedAlike) {
    InPrivateNetwork([] {
        LinkedProjects linked;
        auto& local = linked.engine.Workspace();
        MakeProject(local, 1, "Sample");
        const std::string mine = linked.directory / "Mine";
        fs::create_directories(mine);
        fs::create_directories(local.TemporaryProjectDirectory(1));
        fs::create_directory_symlink(mine, local.TemporaryProjectDirectory(1) + "/Change");

        const auto opening = linked.ui.Call("OpenProject", 1);
        ASSERT_EQ(opening.report.at("State"), "Failed") << opening.report;
        const auto push = linked.ui.Call("PushProject", 1);
        EXPECT_EQ(push.report.at("State"), "Failed") << push.report;
        EXPECT_EQ(push.report.value("Error", ""), opening.report.value("Error", ""));
        EXPECT_FALSE(fs::exists(linked.scannerFiles.ProjectDirectory(1)));
    });
}

// Whatever fails, neither side gains a project and the engine keeps no archive.
TEST(ScannerProjectsTest, FailedTransfersLeaveNothingBehind) {
    InPrivateNetwork([] {
        LinkedProjects linked;
        linked.MakeSampleProjects();
        auto& local = linked.engine.Workspace();
        // Projects that come out of archiving with a second project file, which no import takes.
        MakeProject(local, 2, "Doubled");
        WriteFileBytes(local.ProjectDirectory(2) + "/Project-8.json", ReadFileBytes(local.ProjectFilename(2)));
        MakeProject(linked.scannerFiles, 3, "Doubled");
        WriteFileBytes(linked.scannerFiles.ProjectDirectory(3) + "/Project-8.json",
                       ReadFileBytes(linked.scannerFiles.ProjectFilename(3)));
        const std::string doubled = "Cannot import project.  More than one project file was found.";
        const struct {
            const char* name;
            const char* type;
            json input;
            json script;  // frames for the scanner's next "DownloadProject", if any
            std::string error;  // the start of the task's error
        } cases[] = {
            {"a pull of a project the scanner lacks", "PullProject", 9, nullptr,
             "Scanner request DownloadProject failed: "},
            {"a pull of something that is no archive", "PullProject", 1,
             json::array({R"({"Buffer":{"Index":0,"Size":100,"Task":{"Index":$INDEX}}})", {{"binary", 100}}}),
             "Cannot create zip archive "},
            {"a pull of an archive with two project files", "PullProject", 3, nullptr, doubled},
            {"a pull of a project index that is no number", "PullProject", "1", nullptr,
             "[json.exception.type_error.302] type must be number, but is string"},
            {"a push of a project that does not exist", "PushProject", 9, nullptr, "Cannot read from "},
            {"a push the scanner refuses", "PushProject", 2, nullptr,
             "Scanner request UploadProject failed: " + doubled},
            {"a push without a project index", "PushProject", nullptr, nullptr,
             "[json.exception.out_of_range.403] key 'Input' not found"},
        };
        for (const auto& row : cases) {
            if (!row.script.is_null()) {
                linked.Script("DownloadProject", row.script);
            }
            const auto exchange = linked.ui.Call(row.type, row.input);
            EXPECT_EQ(exchange.report.at("State"), "Failed") << row.name << exchange.report;
            EXPECT_EQ(exchange.report.value("Error", "").rfind(row.error, 0), 0U) << row.name << exchange.report;
            EXPECT_EQ(ProjectIndexes(local), (std::set<int>{1, 2})) << row.name;
            EXPECT_EQ(ProjectIndexes(linked.scannerFiles), (std::set<int>{1, 3})) << row.name;
            EXPECT_EQ(linked.WorkingFiles(), std::set<std::string>{}) << row.name;
        }
    });
}

// A cancelled pull has downloaded and stored the archive when it stops, a cancelled push has
// archived nothing yet: neither leaves a project or an archive.
TEST(ScannerProjectsTest, CancelledTransfersLeaveNothingBehind) {
    InPrivateNetwork([] {
        LinkedProjects linked;
        linked.MakeSampleProjects();
        auto& local = linked.engine.Workspace();
        linked.engine.StartCancelled("PullProject");
        linked.engine.StartCancelled("PushProject");
        const auto journal = AskScanner("Journal").size();

        const auto pull = linked.ui.Call("PullProject", 1);
        EXPECT_EQ(pull.report.at("State"), "Cancelled") << pull.report;
        const auto push = linked.ui.Call("PushProject", 1);
        EXPECT_EQ(push.report.at("State"), "Cancelled") << push.report;

        EXPECT_EQ(LinkedProjects::ScannerTasksFrom(journal), std::vector<std::string>{"DownloadProject"});
        EXPECT_EQ(ProjectIndexes(local), std::set<int>{1});
        EXPECT_EQ(ProjectIndexes(linked.scannerFiles), std::set<int>{1});
        EXPECT_EQ(linked.WorkingFiles(), std::set<std::string>{});
    });
}

} // namespace
