#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <open3d/geometry/TriangleMesh.h>

#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "LinkedEngine.h"
#include "Support/FakeCommands.h"
#include "Support/Patience.h"
#include "Support/PortProgram.h"
#include "Support/ProcessEnd.h"
#include "Support/RawWebSocket.h"
#include "Support/TemporaryDirectory.h"

namespace {

using Kor::UniqueDescriptor;
using Kor::Testing::UserInterface;
using nlohmann::json;

// A descriptor that becomes readable once the process has ended (zombies included); none when
// the process is already gone and reaped.
UniqueDescriptor ProcessEnd(pid_t pid) {
    return UniqueDescriptor(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

// Whether the descriptor becomes readable within the time-out.
bool Readable(const UniqueDescriptor& descriptor, int timeoutMilliseconds) {
    pollfd wait{descriptor.Get(), POLLIN, 0};
    return poll(&wait, 1, timeoutMilliseconds) == 1;
}

// The sanitizer build's runtime insists on being the first library loaded, and the preloaded one
// comes before it; elsewhere the option is ignored.
std::string SanitizerOptions() {
    const char* current = std::getenv("ASAN_OPTIONS");
    return (current != nullptr ? std::string(current) + ":" : std::string()) + "verify_asan_link_order=0";
}

// An engine whose parser child is busy with an import. The child here never returns
// (tests/Programs/ParseHold); the upload is large enough that the child's own time limit (ten
// seconds plus one per mebibyte) lies well beyond the bounds of the tests, so only the engine's
// end can have ended it in time.
class EngineTerminationTest : public testing::Test {
protected:
    void SetUp() override {
        Kor::Testing::Announcements announcements(directory / "parse-started");
        engine = std::make_unique<Kor::Testing::PortProgram>(
            std::vector<std::string>{KOR_SORNENGINE_PROGRAM, "--port", "0", "--workspace", workspace},
            Kor::Testing::PortProgram::Environment{{"LD_PRELOAD", KOR_PARSE_HOLD_LIBRARY},
                                                   {"KOR_PARSE_HOLD_FIFO", announcements.Path()},
                                                   {"ASAN_OPTIONS", SanitizerOptions()}});
        ui = std::make_unique<UserInterface>(engine->Port());
        ASSERT_EQ(ui->Call(1, "NewProject", "Held").at("State"), "Completed");
        const std::string bytes(30000000, 'v');
        ui->Send(2, "Import", json{{"name", "Held"}});
        ui->Client().SendText(
            json{{"Buffer", {{"Index", 0}, {"Size", bytes.size()}, {"Task", {{"Index", 2}}}}}}.dump());
        ui->Client().SendBinary(bytes);

        const std::string text = announcements.Next(Kor::Testing::patientMilliseconds);
        std::istringstream(text) >> child >> parent;
        // The parse runs in a child of the engine, which is a child of this test.
        int status = 0;
        ASSERT_EQ(waitpid(parent, &status, WNOHANG), 0) << "The parse does not run in the engine's child: " << text;
        engineEnd = ProcessEnd(parent);
        childEnd = ProcessEnd(child);
        ASSERT_TRUE(engineEnd.IsOpen()) << std::strerror(errno);
        ASSERT_TRUE(childEnd.IsOpen()) << std::strerror(errno);
    }

    Kor::Testing::TemporaryDirectory directory;
    const std::string workspace = directory / "Workspace";
    std::unique_ptr<Kor::Testing::PortProgram> engine;
    std::unique_ptr<UserInterface> ui;
    // The engine's process and its parser child's, and descriptors readable once each has ended.
    pid_t parent = 0;
    pid_t child = 0;
    UniqueDescriptor engineEnd;
    UniqueDescriptor childEnd;
};

// SIGTERM ends the engine and its parser child with it.
TEST_F(EngineTerminationTest, SigtermEndsTheEngineAndItsParserChildDuringAnImport) {
    ASSERT_EQ(kill(parent, SIGTERM), 0);
    EXPECT_TRUE(Readable(engineEnd, Kor::Testing::patientMilliseconds)) << "The engine did not end after SIGTERM.";
    EXPECT_TRUE(Readable(childEnd, Kor::Testing::patientMilliseconds)) << "The parser child outlived the engine.";
}

// An engine killed with SIGKILL leaves its workspace to the next engine at once, whether or not
// its parser child has ended yet: the child never held the engine's claim on the workspace.
TEST_F(EngineTerminationTest, AKilledEngineLeavesItsWorkspaceToTheNextAtOnce) {
    const auto folder = std::filesystem::canonical(workspace);
    const std::string process = "/proc/" + std::to_string(child);
    for (const auto& entry : std::filesystem::directory_iterator(process + "/fd")) {
        std::error_code gone;
        // A descriptor opened only to name entries by (O_PATH), as the engine holds its folders,
        // can hold no lock: flock refuses it.
        std::ifstream info(process + "/fdinfo/" + entry.path().filename().string());
        std::string key;
        unsigned long flags = 0;
        while (info >> key && key != "flags:") {}
        info >> std::oct >> flags;
        if ((flags & O_PATH) != 0) {
            continue;
        }
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), gone), folder) << "The parser child holds the workspace.";
    }
    ASSERT_EQ(kill(parent, SIGKILL), 0);
    ASSERT_TRUE(Readable(engineEnd, Kor::Testing::patientMilliseconds)) << "The engine did not end after SIGKILL.";

    const Kor::Testing::PortProgram next({KOR_SORNENGINE_PROGRAM, "--port", "0", "--workspace", workspace});
    UserInterface nextUi(next.Port());
    EXPECT_EQ(nextUi.Call(1, "ListProjects").at("State"), "Completed");
    EXPECT_TRUE(Readable(childEnd, Kor::Testing::patientMilliseconds)) << "The parser child outlived the engine.";
}

// A program that the engine runs for a task, here journalctl for the kernel log of an export of
// the logs, ends with an engine killed with SIGKILL: it must not write into the workspace's logs
// while the next engine may serve it.
TEST(EngineTermination, AKilledEngineTakesTheProgramItRunsWithIt) {
    const Kor::Testing::TemporaryDirectory directory;
    Kor::Testing::Announcements started(directory / "started");
    Kor::Testing::FakeCommands fakes;
    fakes.Add("journalctl", "echo \"$$ $PPID\" > '" + started.Path() + "'; exec sleep 3600");
    const Kor::Testing::PortProgram engine(
        {KOR_SORNENGINE_PROGRAM, "--port", "0", "--workspace", directory / "Workspace"});
    UserInterface ui(engine.Port());
    ui.Send(1, "ExportLogs");

    pid_t program = 0;
    pid_t parent = 0;
    std::istringstream(started.Next(Kor::Testing::patientMilliseconds)) >> program >> parent;
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, WNOHANG), 0) << "journalctl does not run in the engine's child.";
    ASSERT_EQ(kill(parent, SIGKILL), 0);
    EXPECT_TRUE(Kor::Testing::EndsWithin(program, Kor::Testing::patientMilliseconds))
        << "journalctl outlived the engine.";
}

// A named pipe in place of a scan's mesh holds no task: Smooth fails at once naming it, and SIGTERM
// then ends the engine, which it could not while a task waited in open() for a writer.
TEST(EngineTermination, ANamedPipeInPlaceOfAScanHoldsNeitherTheTaskNorTheEngine) {
    const Kor::Testing::TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    Kor::Sorn::Workspace workspace(root);
    std::filesystem::create_directories(workspace.ScanDirectory(1, 1));
    Kor::Sorn::Project project(1, "Piped");
    project.NewScan(0, 1, "", true, false, {});
    workspace.SaveProject(project);
    const std::string mesh = workspace.ScanFilename(1, 1);
    Kor::Geometry::Mesh(*open3d::geometry::TriangleMesh::CreateBox(1, 1, 1)).Write(mesh, true, true, true, true);

    const Kor::Testing::PortProgram engine({KOR_SORNENGINE_PROGRAM, "--port", "0", "--workspace", root});
    UserInterface ui(engine.Port());
    ASSERT_EQ(ui.Call(1, "OpenProject", 1).at("State"), "Completed");
    std::filesystem::remove(mesh);
    ASSERT_EQ(mkfifo(mesh.c_str(), 0600), 0) << std::strerror(errno);
    const auto report = ui.Call(2, "Smooth", {{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 1}}}});
    EXPECT_EQ(report.at("State"), "Failed") << report;
    EXPECT_EQ(report.value("Error", ""), "Cannot read " + mesh + ": it is a named pipe, not a file.");
    ASSERT_EQ(kill(engine.Pid(), SIGTERM), 0);
    EXPECT_TRUE(Kor::Testing::EndsWithin(engine.Pid(), Kor::Testing::patientMilliseconds))
        << "The engine did not end after SIGTERM.";
}

// SIGTERM with connected clients that never answer the closing handshake: every connection's
// close starts at once, and one bound ends them all. Closed one after the other, each silent
// client added the whole handshake time to the engine's end (eight of them: 41 s). A client
// that answers is still closed cleanly, at once.
TEST(EngineTermination, SigtermClosesEveryConnectionAtOnce) {
    const Kor::Testing::TemporaryDirectory directory;
    Kor::Testing::PortProgram engine({KOR_SORNENGINE_PROGRAM, "--port", "0", "--workspace", directory / "Workspace"});
    std::vector<std::unique_ptr<Kor::Testing::RawWebSocket>> silent;
    for (int client = 0; client < 8; ++client) {
        silent.push_back(std::make_unique<Kor::Testing::RawWebSocket>(engine.Port()));
    }
    UserInterface answering(engine.Port());
    // Answered only after the engine has taken in every connection made before.
    ASSERT_EQ(answering.Call(1, "ListProjects").at("State"), "Completed");

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(engine.Pid(), SIGTERM), 0);
    EXPECT_EQ(answering.Client().WaitForClose(), 1000) << "The client that answers was not closed cleanly.";
    // Each round takes what has arrived on the silent clients: the engine must have sent every
    // one of them its close before it drops any.
    std::vector<int> closeRound(silent.size(), -1);
    std::vector<int> endRound(silent.size(), -1);
    for (int round = 0; std::count(endRound.begin(), endRound.end(), -1) > 0; ++round) {
        std::vector<pollfd> waits;
        for (std::size_t client = 0; client < silent.size(); ++client) {
            if (endRound[client] < 0) {
                waits.push_back({silent[client]->Descriptor(), POLLIN, 0});
            }
        }
        const int ready = poll(waits.data(), waits.size(), Kor::Testing::patientMilliseconds);
        ASSERT_TRUE(ready > 0 || (ready < 0 && errno == EINTR)) << "A silent client was never dropped.";
        for (std::size_t client = 0; client < silent.size(); ++client) {
            if (endRound[client] >= 0) {
                continue;
            }
            const bool open = silent[client]->Receive();
            if (closeRound[client] < 0 && silent[client]->ReceivedClose()) {
                closeRound[client] = round;
            }
            if (!open) {
                endRound[client] = round;
            }
        }
    }
    EXPECT_EQ(std::count(closeRound.begin(), closeRound.end(), -1), 0) << "A silent client was dropped unasked.";
    EXPECT_LT(*std::max_element(closeRound.begin(), closeRound.end()),
              *std::min_element(endRound.begin(), endRound.end()))
        << "A silent client was asked to close only after another was dropped.";

    const auto bound = std::chrono::seconds(15);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(bound - (std::chrono::steady_clock::now() - signalled));
    EXPECT_TRUE(Kor::Testing::EndsWithin(engine.Pid(), static_cast<int>(std::max<std::int64_t>(left.count(), 0))))
        << "The engine did not end within 15 s of SIGTERM.";
    EXPECT_EQ(engine.Wait(), 0);
}

} // namespace
