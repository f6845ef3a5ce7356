#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "ProcessingServerFixture.h"
#include "Support/FileFaults.h"

namespace {

using Kor::Testing::Call;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::TestProcessingServer;
using Kor::Testing::WebSocketTestClient;
using nlohmann::json;

// A processing server with one more task, "Hold", that waits until the test lets it go and
// then looks at its connection's open project.
class HoldingServer : public TestProcessingServer {
public:
    explicit HoldingServer(const std::string& root) : TestProcessingServer(root) {
        auto functions = ProcessingTaskFunctions();
        functions["Hold"] = [this](Connection& connection, Task&) {
            held = true;
            while (!released) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            projectSeenAfterClose = _openProjects.Get(connection).project.name;
        };
        SetTaskFunctions(functions);
    }
    // The server's thread runs this class's task until it is joined, so it is joined before the
    // members the task reads go.
    ~HoldingServer() override { Stop(); }

    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::string projectSeenAfterClose;
};

class ProjectHandlersTest : public ::testing::Test {
protected:
    ProjectHandlersTest() { server.Start(); }

    json Output(WebSocketTestClient& client, const std::string& type, const json& input = json()) {
        const auto report = input.is_null() ? Call(client, ++index, type) : Call(client, ++index, type, input);
        EXPECT_EQ(report.at("State"), "Completed") << type << " " << report;
        return report.value("Output", json());
    }

    std::string Error(WebSocketTestClient& client, const std::string& type, const json& input = json()) {
        const auto report = input.is_null() ? Call(client, ++index, type) : Call(client, ++index, type, input);
        EXPECT_EQ(report.at("State"), "Failed") << type << " " << report;
        return report.value("Error", "");
    }

    bool ProjectExists(int project) {
        return std::filesystem::exists(server.Workspace().ProjectFilename(project));
    }

    TemporaryDirectory directory;
    HoldingServer server{directory / "Workspace"};
    std::int64_t index = 0;
};

TEST_F(ProjectHandlersTest, AProjectIsOpenOnOneConnectionOnly) {
    auto first = std::make_unique<WebSocketTestClient>(server.LocalPort());
    WebSocketTestClient second(server.LocalPort());
    const auto created = Output(*first, "NewProject", "Part");
    EXPECT_EQ(created.at("name"), "Part");
    const int project = created.at("index");
    Output(*first, "NewGroup", json{{"parentIndex", 0}, {"baseName", "Left"}});

    // Opening it again on the same connection keeps the history.
    EXPECT_EQ(Output(*first, "OpenProject", project).at("index"), project);
    EXPECT_EQ(Output(*first, "ListProjectActions").at("undo").size(), 1U);

    EXPECT_EQ(Error(second, "OpenProject", project), "projectOpenByAnotherUser");
    EXPECT_EQ(Error(second, "RemoveProjects", json{project}), "projectOpenByAnotherUser");
    EXPECT_TRUE(ProjectExists(project));
    EXPECT_EQ(Error(second, "ListGroups"), "No project is open.");

    first.reset();
    ASSERT_TRUE(TestProcessingServer::Eventually([&] { return server.ConnectionCount() == 1; }));
    EXPECT_EQ(Output(second, "OpenProject", project).at("index"), project);
    EXPECT_EQ(Output(second, "ListGroups").at("groups").size(), 1U) << "the edit was saved";
}

TEST_F(ProjectHandlersTest, RemovingClosesTheOwnProjectFirst) {
    WebSocketTestClient client(server.LocalPort());
    for (const auto name : {"One", "Two", "Three"}) {
        Output(client, "NewProject", name);
    }
    EXPECT_EQ(Error(client, "RemoveProjects", json{2, "x"}).rfind("[json.exception.type_error", 0), 0U);
    const auto remaining = Output(client, "RemoveProjects", json{3, 3, 1});
    ASSERT_EQ(remaining.size(), 1U);
    EXPECT_EQ(remaining[0].at("index"), 2);
    EXPECT_FALSE(ProjectExists(1));
    EXPECT_FALSE(ProjectExists(3));
    EXPECT_EQ(Error(client, "ListScans"), "No project is open.");
    EXPECT_EQ(Output(client, "CloseProject"), json()) << "closing without a project is no failure";
}

TEST_F(ProjectHandlersTest, SetProjectRenamesOpenOrClosedProjects) {
    WebSocketTestClient owner(server.LocalPort());
    WebSocketTestClient other(server.LocalPort());
    Output(owner, "NewProject", "Closed");
    Output(owner, "NewProject", "Open");

    EXPECT_EQ(Output(owner, "SetProject", json{{"name", "Renamed"}}).at("name"), "Renamed");
    EXPECT_EQ(Output(other, "SetProject", json{{"index", 2}, {"name", "ByOther"}}).at("name"), "ByOther");
    EXPECT_EQ(Output(other, "SetProject", json{{"index", 1}, {"name", "OnDisk"}}).at("name"), "OnDisk");
    EXPECT_EQ(server.Workspace().OpenProject(1).name, "OnDisk");
    EXPECT_EQ(Output(other, "SetProject", json{{"index", 1}}).at("name"), "OnDisk");
    EXPECT_EQ(Error(other, "SetProject", json{{"name", "x"}}), "No project is open.");
    EXPECT_EQ(Error(other, "NewProject", 5), "[json.exception.type_error.302] type must be string, but is number");
}

const std::string tooLong = "The project name is too long: 256 bytes.  A name may hold at most 255 bytes.";

// Renames and copies that name no project, or a name beyond the limit, fail and leave everything as
// it was, the connection's open project included.
TEST_F(ProjectHandlersTest, RequestsForNoProjectOrWithOverlongNamesFail) {
    WebSocketTestClient client(server.LocalPort());
    Output(client, "NewProject", "Kept");
    const std::string longName(256, 'n');
    const struct {
        std::string type;
        json input;
        std::string error;
    } cases[] = {
        {"SetProject", json{{"name", longName}}, tooLong},
        {"SetProject", json{{"index", 1}, {"name", longName}}, tooLong},
        {"CopyProject", json{{"index", 1}, {"copyName", longName}}, tooLong},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(Error(client, row.type, row.input), row.error) << row.type << " " << row.input;
    }
    const auto listed = Output(client, "ListProjects");
    ASSERT_EQ(listed.size(), 1U) << listed;
    EXPECT_EQ(listed[0].at("name"), "Kept");
    // The connection's own project stayed open through the failed requests.
    EXPECT_EQ(Output(client, "SetProject", json{{"name", std::string(255, 'k')}}).at("name"), std::string(255, 'k'));
}

// Creating or opening a project closes the connection's project first: when the create or the open
// then fails, no project is open, and the one closed opens again as it was saved.
TEST_F(ProjectHandlersTest, AFailedCreateOrOpenLeavesNoProjectOpen) {
    WebSocketTestClient client(server.LocalPort());
    const int kept = Output(client, "NewProject", "Kept").at("index");
    Output(client, "NewGroup", json{{"parentIndex", 0}, {"baseName", "Left"}});
    const auto missing = [&](int project) {
        return "Cannot read from " + server.Workspace().ProjectFilename(project) + ": No such file or directory.";
    };
    const std::string newFolder = server.Workspace().ProjectDirectory(kept + 1);
    const struct {
        const char* name;
        std::string type;
        json input;
        std::string error;
        bool fullDisk;
    } cases[] = {
        {"a new project without a name", "NewProject", "", "Cannot create a new project without a name.", false},
        {"a new project with an overlong name", "NewProject", std::string(256, 'n'), tooLong, false},
        {"a new project on a full disk", "NewProject", "Fresh",
         "Cannot create directory " + newFolder + ": No space left on device.", true},
        {"project 0", "OpenProject", 0, missing(0), false},
        {"a project that is not there", "OpenProject", 9, missing(9), false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Output(client, "OpenProject", kept);
        {
            std::unique_ptr<Kor::Testing::ArmedFileFaults> full;
            if (row.fullDisk) {
                full = std::make_unique<Kor::Testing::ArmedFileFaults>(Kor::Testing::FileFaults::Calls::Makes, ENOSPC,
                                                                       0, true);
            }
            EXPECT_EQ(Error(client, row.type, row.input), row.error);
        }
        EXPECT_EQ(Error(client, "ListGroups"), "No project is open.");
        EXPECT_FALSE(std::filesystem::exists(newFolder));
        const auto reopened = Output(client, "OpenProject", kept);
        EXPECT_EQ(reopened.at("groups").at("groups").size(), 1U) << reopened;
    }
}

// A project file that cannot be read, or that holds no project, is named with what is wrong with
// it, in words a user can act on: the folder, named pipe or device in its place, or what the
// parser or the project reader found, where. Only the file's first value is read, however much
// follows it, and keys it lacks take their defaults: such a file is listed, and opens unless the
// index it gives (0 when it has none) is not its folder's. The other projects are listed as before.
TEST_F(ProjectHandlersTest, AProjectFileIsReadAsFarAsItsFirstValueAndNamedWhenItHoldsNoProject) {
    WebSocketTestClient client(server.LocalPort());
    Output(client, "NewProject", "Kept");
    const std::string path = server.Workspace().ProjectFilename(2);
    const std::string notAProject = path + " is not a project file: ";
    const std::string noValue = "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
                                "literal";
    const std::string foreignIndex = "The project index [0] does not match the project directory index [2].";
    const struct {
        const char* name;
        const char* content;     // none for what is no file in the file's place
        std::string error;       // of opening it; empty when it opens
        const char* listed;      // the name it is listed by; none when it is left out
        mode_t kind = S_IFDIR;   // of what stands in the file's place when there is no content
        std::uintmax_t size = 0; // of the file, zero bytes filling it up after its content
    } cases[] = {
        {"a folder", nullptr, "Cannot read " + path + ": it is a folder, not a file.", nullptr},
        {"a named pipe", nullptr, "Cannot read " + path + ": it is a named pipe, not a file.", nullptr, S_IFIFO},
        {"a device", nullptr, "Cannot read " + path + ": it is a device, not a file.", nullptr, S_IFCHR},
        {"an empty file", "", notAProject + noValue + " at line 1, column 1.", nullptr},
        {"JSON cut short", R"({"index": 2, "na)",
         notAProject + "syntax error while parsing object key - invalid string: missing closing quote; last read: "
                       "'\"na'; expected string literal at line 1, column 17.",
         nullptr},
        {"JSON cut short on its third line",
         "{\n    \"index\": 2,\n    \"name\": ", notAProject + noValue + " at line 3, column 13.", nullptr},
        {"no JSON", "Project 2",
         notAProject + "syntax error while parsing value - invalid literal; last read: 'P' at line 1, column 1.",
         nullptr},
        {"a bare number that ends the file", "2",
         "Cannot read from " + path + ": The file ends in a bare number with nothing after it.", nullptr},
        {"a JSON number", "2\n", notAProject + "type must be object, but is number.", nullptr},
        {"an array", R"([{"index": 2, "name": "Vase"}])", notAProject + "type must be object, but is array.", nullptr},
        {"a name that is a number", R"({"index": 2, "name": 5})", notAProject + "type must be string, but is number.",
         nullptr},
        {"an index beyond 32 bits", R"({"index": 4294967298, "name": "Vase"})",
         notAProject + "index 4294967298 is outside the range of a 32-bit signed integer.", nullptr},
        {"a group's visibility that is a string", R"({"index": 2, "groups": {"groups": [{"visible": "yes"}]}})",
         notAProject + "type must be boolean, but is string.", nullptr},
        {"text after the project", "{\"index\": 2, \"name\": \"Vase\"}\nkept by hand: {\"index\": 3", "", "Vase"},
        {"a second project after the first", R"({"index": 2, "name": "Vase"}{"index": 3, "name": "Bowl"})", "", "Vase"},
        {"a project with 3 GiB of zero bytes after it", R"({"index": 2, "name": "Vase"})", "", "Vase", S_IFREG,
         std::uintmax_t(3) << 30},
        {"an object without the index", R"({"name": "Vase"})", foreignIndex, "Vase"},
        {"an object without any key", "{}", foreignIndex, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(server.Workspace().ProjectDirectory(2));
        std::filesystem::create_directories(server.Workspace().ProjectDirectory(2));
        if (row.content) {
            Kor::Testing::WriteFileBytes(path, row.content);
            // A sparse file: the zero bytes take no room on the disk.
            if (row.size > 0) {
                std::filesystem::resize_file(path, row.size);
            }
        } else if (row.kind == S_IFDIR) {
            std::filesystem::create_directories(path);
        } else if (mknod(path.c_str(), row.kind | 0600, makedev(1, 5)) != 0) {
            // Only a process that may make devices can put one there (the test machines run as
            // root); elsewhere that row is passed over.
            ASSERT_TRUE(row.kind == S_IFCHR && errno == EPERM) << std::strerror(errno);
            continue;
        }
        if (row.error.empty()) {
            auto opened = Output(client, "OpenProject", 2);
            EXPECT_EQ(opened["index"], 2) << opened;
            EXPECT_EQ(opened["name"], row.listed) << opened;
            // Closed again before the next row takes its folder away.
            Output(client, "CloseProject");
        } else {
            EXPECT_EQ(Error(client, "OpenProject", 2), row.error);
        }
        const auto listed = Output(client, "ListProjects");
        EXPECT_EQ(listed.size(), row.listed ? 2U : 1U) << listed;
        for (const auto& brief : listed) {
            EXPECT_EQ(brief.value("name", ""), brief.at("index") == 1 ? "Kept" : row.listed) << brief;
        }
    }
}

TEST_F(ProjectHandlersTest, GroupEditsUndoAndRedoGoToTheOpenProject) {
    WebSocketTestClient client(server.LocalPort());
    EXPECT_EQ(Error(client, "UndoProjectActions", 1), "No project is open.");
    Output(client, "NewProject", "Edits");
    const auto root = Output(client, "NewGroup", json{{"parentIndex", 0}, {"baseName", "Left"}});
    ASSERT_EQ(root.at("groups").size(), 1U);
    Output(client, "UndoProjectActions", 1);
    EXPECT_EQ(Output(client, "ListGroups"), json()) << "a root group without children is written as null";
    Output(client, "RedoProjectActions", 1);
    EXPECT_EQ(Output(client, "ListGroups").at("groups").size(), 1U);
    Output(client, "ClearProjectActions");
    const auto actions = Output(client, "ListProjectActions");
    EXPECT_TRUE(actions.is_null() || (actions.value("undo", json::array()).empty() &&
                                      actions.value("redo", json::array()).empty()))
        << actions;
    EXPECT_EQ(Output(client, "ListScans"), json::array());
}

TEST_F(ProjectHandlersTest, ListScansTakesHiddenScansToo) {
    auto& workspace = server.Workspace();
    auto project = workspace.NewProject("Hidden");
    const auto parent = project.NewGroup(0, "Folded", false, true, {}).index;
    for (const int scan : {2, 1}) {
        project.NewScan(parent, scan, "", false, false, {});
        std::filesystem::create_directories(workspace.ScanDirectory(project.index, scan));
        Kor::Testing::WriteFileBytes(workspace.ScanFilename(project.index, scan), "ply");
    }
    workspace.SaveProject(project);

    WebSocketTestClient client(server.LocalPort());
    Output(client, "OpenProject", project.index);
    const auto scans = Output(client, "ListScans");
    ASSERT_EQ(scans.size(), 2U) << scans;
    EXPECT_EQ(scans[0].at("scan"), 1);
    EXPECT_EQ(scans[1].at("scan"), 2);
    EXPECT_EQ(scans[0].at("visible"), false);
}

// A connection that closes while its task runs keeps its project until the task has ended.
TEST_F(ProjectHandlersTest, ClosingAConnectionWaitsForItsRunningTask) {
    auto client = std::make_unique<WebSocketTestClient>(server.LocalPort());
    Output(*client, "NewProject", "Busy");
    client->SendText(R"({"Task":{"Index":100,"Type":"Hold"}})");
    ASSERT_TRUE(TestProcessingServer::Eventually([&] { return server.held.load(); }));
    client.reset();
    ASSERT_TRUE(TestProcessingServer::Eventually([&] { return server.ConnectionCount() == 0; }));
    server.released = true;

    WebSocketTestClient next(server.LocalPort());
    ASSERT_TRUE(TestProcessingServer::Eventually([&] {
        const auto report = Call(next, ++index, "OpenProject", 1);
        return report.at("State") == "Completed";
    }));
    EXPECT_EQ(server.projectSeenAfterClose, "Busy");
}

// Handles a connection's close only after the run of the process loop it ends has passed its
// stop hook, and holds that run until the close has been handled: one order in which the last
// client's leaving reaches the I/O thread and the process loop.
class LateCloseServer : public TestProcessingServer {
public:
    using TestProcessingServer::TestProcessingServer;
    // The server's thread calls this class's overrides until it is joined: joined by the base's
    // destructor, it would call them on a half-destroyed object.
    ~LateCloseServer() override { Stop(); }

    void WaitUntilCloseHandled() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [&] { return m_closeHandled; });
    }
    std::size_t OpenProjectCount() const { return _openProjects.size(); }

protected:
    void ProcessStop() override {
        ProcessingServer::ProcessStop();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_condition.notify_all();
        m_condition.wait(lock, [&] { return m_closeHandled; });
    }
    void OnClose(Kor::WebSocket::ConnectionHandle connection) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_condition.wait(lock, [&] { return m_stopped; });
        }
        ProcessingServer::OnClose(std::move(connection));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closeHandled = true;
        m_condition.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_stopped = false;
    bool m_closeHandled = false;
};

// The project of the last client closes (and is repaired and saved) when it leaves, not when
// the next client comes.
TEST(ProjectHandlersClose, TheLastClientsProjectClosesWithoutAnotherClient) {
    TemporaryDirectory directory;
    LateCloseServer server(directory / "Workspace");
    server.Start();
    {
        WebSocketTestClient client(server.LocalPort());
        EXPECT_EQ(Call(client, 1, "NewProject", "Left").at("State"), "Completed");
    }
    server.WaitUntilCloseHandled();
    EXPECT_EQ(server.OpenProjectCount(), 0U);
}

} // namespace
