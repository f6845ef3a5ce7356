#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Engine.h"
#include "Kor/Core/Json.h"
#include "Kor/Core/System.h"
#include "Kor/Sorn/SornTask.h"
#include "LinkedEngine.h"
#include "PortProbe.h"
#include "Support/FileObstacles.h"
#include "Support/PathFaults.h"
#include "Support/PortProgram.h"
#include "Support/PrivateNetwork.h"
#include "Support/TemporaryDirectory.h"

namespace {

using Kor::Sorn::SornTask::Name;
namespace Task = Kor::Sorn::SornTask;

TEST(EngineTest, ConstructionSetsUpTheWorkspaceSettingsAndTaskSets) {
    Kor::Testing::TemporaryDirectory directory;
    const auto root = directory / "Workspace";
    std::filesystem::create_directories(root + "/Settings");
    Kor::WriteJson(root + "/Settings/Scanner.json", nlohmann::json::parse(R"({"turntable": {"scans": 3}})"), 4);

    const Kor::Sorn::Engine engine(root);
    EXPECT_TRUE(std::filesystem::is_directory(root + "/Projects"));
    EXPECT_EQ(engine.ScannerSettings().turntable.scans.value, 3);

    auto functions = Kor::Sorn::Engine(directory / "Other").ProcessingTaskFunctions();
    std::set<std::string> tableKeys;
    for (const auto& entry : functions) {
        tableKeys.insert(entry.first);
    }
    // The engine's own tasks come on top of the processing server's.
    for (const auto own : {Task::ConnectScanner, Task::DisconnectScanner, Task::GetScannerStatus,
                           Task::DiscoverScanners, Task::ListScannerProjects, Task::RemoveScannerProjects,
                           Task::StorageInfo, Task::DownloadScannerProject, Task::PullProject,
                           Task::PushProject, Task::NewScan}) {
        EXPECT_EQ(tableKeys.count(Name(own)), 0U);
        tableKeys.insert(Name(own));
    }
    EXPECT_EQ(engine.LocalTasks(), tableKeys);
    EXPECT_EQ(engine.LocalTasks().count(Name(Task::PopSettings)), 0U);
    EXPECT_EQ(engine.SettingsTasks(), (std::set<std::string>{"ListSettings", "PushSettings", "UpdateSettings",
                                                              "ClearSettings"}));
    EXPECT_EQ(engine.CalibrationTasks(),
              (std::set<std::string>{"CalibrateCameras", "CalibrateTurntable", "RestoreFactoryCalibration"}));
}

// Logs serve support only: a log folder that the engine may neither write nor trim, holding more
// than the logs may take, costs warnings on standard error, and the logging library's own
// complaints about each file it cannot open stay away; the engine serves, and exporting the logs
// then says why it cannot.
TEST(EngineTest, ALogFolderItMayNotWriteCostsTheLogsOnly) {
    Kor::Testing::TemporaryDirectory directory;
    const auto root = directory / "Workspace";
    const auto logs = root + "/Logs";
    std::filesystem::create_directories(logs);
    std::vector<std::string> oldLogs;
    for (const char* day : {"20240101", "20240102", "20240103"}) {
        oldLogs.push_back(logs + "/info." + day);
        Kor::Testing::WriteFileBytes(oldLogs.back(), "");
        // Holes: the size counts, the disk is not taken.
        std::filesystem::resize_file(oldLogs.back(), 12 << 20);
    }
    Kor::Testing::PathFaultsScope faults;
    Kor::Testing::PathFaults::DenyWriting(logs);

    testing::internal::CaptureStderr();
    std::unique_ptr<Kor::Testing::TestEngine> engine;
    EXPECT_NO_THROW(engine = std::make_unique<Kor::Testing::TestEngine>(root));
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(engine);
    EXPECT_THAT(errors, testing::HasSubstr("Warning: Cannot write the logs in " + logs + ": Permission denied.\n"));
    EXPECT_THAT(errors, testing::HasSubstr("Warning: Cannot trim the old logs in " + logs + ": "));
    EXPECT_THAT(errors,
                testing::HasSubstr("Warning: Cannot create directory " + logs + "/Profile: Permission denied.\n"));
    EXPECT_THAT(errors, testing::Not(testing::HasSubstr("log file")));
    EXPECT_THAT(errors, testing::Not(testing::HasSubstr("filesystem error")));
    for (const auto& log : oldLogs) {
        EXPECT_TRUE(std::filesystem::exists(log)) << log;
    }

    Kor::Testing::UserInterface ui(engine->Port());
    EXPECT_EQ(ui.Call(1, Name(Task::ListProjects)).at("State"), "Completed");
    const auto exported = ui.Call(2, Name(Task::ExportLogs));
    EXPECT_EQ(exported.at("State"), "Failed");
    EXPECT_THAT(exported.value("Error", ""), testing::HasSubstr("Cannot export the logs: the log folder " + logs +
                                                                " cannot be used: Permission denied."));
}

// The program started on a workspace that it cannot use says why in one line, naming what stands
// in the way, and ends; it makes nothing there. As the unprivileged user that an engine runs as,
// whom a folder of root's refuses.
TEST(EngineTest, ProgramOnAWorkspaceItCannotUseSaysWhyInOneLine) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/setpriv"))
        << "The test runs the engine through setpriv (util-linux).";
    Kor::Testing::TemporaryDirectory directory;
    std::filesystem::permissions(directory.Path(), std::filesystem::perms(0755));
    const std::string folder = directory / "Folder";
    std::filesystem::create_directory(folder);
    const std::string link = directory / "Link";
    std::filesystem::create_symlink(directory / "Gone", link);
    const std::string loop = directory / "LoopA";
    std::filesystem::create_symlink(directory / "LoopB", loop);
    std::filesystem::create_symlink(loop, directory / "LoopB");
    const struct {
        const char* name;
        std::string workspace;
        std::string message;
    } cases[] = {
        {"a folder of root's", folder,
         "Cannot start the engine: Cannot create directory " + folder + "/Calibration: Permission denied.\n"},
        {"a link that leads nowhere", link,
         "Cannot start the engine: Cannot create directory " + link + ": it is a symbolic link to " +
             directory / "Gone" + ", which does not exist.\n"},
        {"a link in a loop of links", loop,
         "Cannot start the engine: Cannot create directory " + loop + ": it is a symbolic link to " +
             directory / "LoopB" + ", which cannot be followed: Too many levels of symbolic links.\n"},
        {"an empty path", "",
         "Cannot start the engine: The workspace directory given with --workspace is an empty path.\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string nobody = std::to_string(Kor::Testing::nobody);
        const auto result = Kor::RunCommand(
            {"timeout", "60", "/usr/bin/setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups", "/bin/sh",
             "-c", "exec \"$0\" \"$@\" 2>&1", KOR_SORNENGINE_PROGRAM, "--port", "0", "--workspace", row.workspace});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.output, row.message);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_FALSE(std::filesystem::exists(directory / "Gone"));
}

// Holds a loopback port as a listener would.
class BusyPort {
public:
    BusyPort() : m_socket(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_socket, 1);
        socklen_t length = sizeof(address);
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~BusyPort() { close(m_socket); }
    int Port() const { return m_port; }

private:
    int m_socket;
    int m_port = 0;
};

// Port 0, asked for or in place of a taken port, leaves the choice to the listen itself: a port
// chosen by the probe could be taken by another socket before the listen.
TEST(EngineTest, PortProbeLeavesTheChoiceOfAFreePortToTheListen) {
    EXPECT_EQ(Kor::Sorn::ProbePort(0), 0);
    const BusyPort busy;
    ASSERT_GT(busy.Port(), 0);
    EXPECT_EQ(Kor::Sorn::ProbePort(busy.Port()), 0);
}

// Everything the engine's INFO logs hold so far.
std::string InfoLogs(const std::string& workspace) {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(workspace + "/Logs")) {
        if (std::filesystem::is_regular_file(entry.symlink_status()) &&
            entry.path().filename().string().rfind("info.", 0) == 0) {
            text += Kor::Testing::ReadFileBytes(entry.path());
        }
    }
    return text;
}

// The port announced and the port that the log names are the port served: the one asked for when
// it is free, a number beyond 16 bits standing for its low 16 bits, else one the system chooses.
// In a private network, where no other program holds a port.
TEST(EngineTest, TheListeningLineNamesThePortServed) {
    Kor::Testing::InPrivateNetwork([] {
        const BusyPort busy;
        ASSERT_GT(busy.Port(), 0);
        const struct {
            const char* name;
            std::string port;
            int served; // 0: one that the system chooses
        } cases[] = {
            {"port 0", "0", 0},
            {"a port that is taken", std::to_string(busy.Port()), 0},
            {"70000, whose low 16 bits are 4464", "70000", 4464},
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            const Kor::Testing::TemporaryDirectory directory;
            const std::string workspace = directory / "Workspace";
            const Kor::Testing::PortProgram engine(
                {KOR_SORNENGINE_PROGRAM, "--port", row.port, "--workspace", workspace});
            if (row.served != 0) {
                EXPECT_EQ(engine.Port(), row.served);
            } else {
                EXPECT_NE(engine.Port(), 0);
                EXPECT_NE(engine.Port(), busy.Port());
            }
            // Served once answered; the log is flushed before the first task is taken.
            Kor::Testing::UserInterface ui(engine.Port());
            EXPECT_EQ(ui.Call(1, Name(Task::ListProjects)).at("State"), "Completed");
            EXPECT_THAT(InfoLogs(workspace),
                        testing::HasSubstr("Sorn engine listening on port " + std::to_string(engine.Port()) +
                                           " with workspace " + workspace + "\n"));
        }
    });
}

// The real program, driven from Python's websockets by a script of a user interface's session.
TEST(EngineTest, ProgramServesAUserInterfaceAndEndsOnSigterm) {
    const auto result = Kor::RunCommand(
        {"/usr/bin/python3", KOR_TEST_SOURCE_DIR "/SornEngine/Data/engine_client.py", KOR_SORNENGINE_PROGRAM});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("Engine scenario passed."), std::string::npos) << result.output;
}

// The engine's peak resident memory over the hostile requests, in MiB. The normal build peaks
// at about 300 MiB. Under AddressSanitizer the same requests peak at 1116 MiB: every block
// carries redzones, freed blocks wait in a quarantine of 256 MiB before they are reused, shadow
// memory adds an eighth of what is touched, and the sanitizer's allocator keeps freed pages where
// the normal one returns them. The bound grows with that overhead there, and there only.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* peakMemoryMebibytes = "2048";
#else
constexpr const char* peakMemoryMebibytes = "1024";
#endif

// Hostile requests, one table row each (see the script): every one is answered, nothing outside
// the workspace changes, and memory and logs stay bounded.
TEST(EngineTest, ProgramWithstandsHostileRequests) {
    const auto result = Kor::RunCommand({"/usr/bin/python3", KOR_TEST_SOURCE_DIR "/SornEngine/Data/hostile_requests.py",
                                         KOR_SORNENGINE_PROGRAM, peakMemoryMebibytes});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("Hostile requests passed."), std::string::npos) << result.output;
}

// Usage errors print the usage text and nothing else, and start no engine.
TEST(EngineTest, ProgramUsageErrors) {
    const struct {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {{{"--port", "9000", "--help"}, 0}, {{"--scanner"}, 1}, {{"--port", "abc"}, 1}};
    for (const auto& row : cases) {
        std::vector<std::string> command{KOR_SORNENGINE_PROGRAM};
        command.insert(command.end(), row.arguments.begin(), row.arguments.end());
        const auto result = Kor::RunCommand(command);
        EXPECT_EQ(result.exitStatus, row.status) << row.arguments.back();
        EXPECT_EQ(result.output.rfind("Usage: sornengine", 0), 0U) << result.output;
        EXPECT_EQ(result.output.find("PORT="), std::string::npos) << result.output;
    }
}

// A workspace that cannot be made ends the program with a message and no port line.
TEST(EngineTest, ProgramWithAnUnusableWorkspaceEndsWithStatusOne) {
    Kor::Testing::TemporaryDirectory directory;
    const auto file = directory / "file";
    Kor::Testing::WriteFileBytes(file, "not a folder");
    const auto result = Kor::RunCommand({KOR_SORNENGINE_PROGRAM, "--port", "0", "--workspace", file + "/Workspace"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.output, "");
}

} // namespace
