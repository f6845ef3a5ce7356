/*
 * Checks how logs are chosen, packed and sent, and how calibration cards are stored. The first
 * fixture calls the chooser directly on a temporary log folder, filled with files of exact sizes,
 * and compares the relative paths it returns, order included. The others start a server on a
 * workspace whose path is full of shell syntax and send it tasks through a test client; the
 * archive that comes back is tested by unzip and then read entry by entry. The card tests reuse
 * that server and client, and compare each answer with the cards file on disk. Tasks in one test
 * share a workspace, so a case may start from what the one before it left.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "Kor/Calibration/Card.h"
#include "Kor/Core/System.h"
#include "Kor/Core/Unzip.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/System/LogExport.h"
#include "ProcessingServerFixture.h"
#include "Support/FakeCommands.h"
#include "Support/FileFaults.h"
#include "Support/LogCapture.h"
#include "Support/Patience.h"

namespace fs = std::filesystem;

namespace {

using Kor::Testing::CallForBuffers;
using Kor::Testing::FakeCommands;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::TestProcessingServer;
using Kor::Testing::WebSocketTestClient;
using Kor::Testing::WriteFileBytes;
using nlohmann::json;
namespace LogExport = Kor::Sorn::LogExport;

constexpr std::uint64_t MiB = 1 << 20;

// A file of that size that takes no room on the disk.
void MakeFile(const std::string& path, std::uint64_t size) {
    // The size can only be set on a file that exists, so the folder and an empty file come first.
    // The file is then stretched without writing its bytes, which lets the tests use budgets of
    // many MiB at little cost.
    fs::create_directories(fs::path(path).parent_path());
    WriteFileBytes(path, "");
    fs::resize_file(path, size);
}

// The choice is tested without a server or an archive: a test lays out files under the log folder,
// and Choose() gives back what would be taken. The folder itself appears with the first file made
// in it.
class LogFileChoice : public ::testing::Test {
protected:
    // The folders held as the export holds them; a folder that is not there is given as none.
    std::vector<std::string> Choose() {
        // One variable serves all three calls, so the check below judges the log folder, opened
        // last. A missing Profile or Images folder leaves an error there first; the check can pass
        // after that only because a successful open sets it back to zero.
        int error = 0;
        const auto profile = Kor::FileSystem::FolderHandle::Open(logs + "/Profile", error);
        const auto images = Kor::FileSystem::FolderHandle::Open(logs + "/Images", error);
        const auto folder = Kor::FileSystem::FolderHandle::Open(logs, error);
        EXPECT_EQ(error, 0);
        const auto chosen =
            LogExport::ChooseFiles(profile.IsOpen() ? &profile : nullptr, images.IsOpen() ? &images : nullptr, folder);
        // Paths relative to the log folder keep the expected lists free of the temporary folder's
        // name. The order is kept as chosen, since the tests compare it too. The relative path is
        // computed with links resolved, so a link wrongly chosen would show up as its target.
        std::vector<std::string> relative;
        for (const auto& file : chosen) {
            relative.push_back(fs::relative(file.path, logs).string());
        }
        return relative;
    }

    TemporaryDirectory directory;
    // Built from the directory above it, so it must stay declared after it.
    const std::string logs = directory / "Logs";
};

TEST_F(LogFileChoice, BudgetsAreExact) {
    // Profile and images fill 16 MiB to the byte; the next image overflows it, so that neither
    // it nor any image after it is taken, and its byte stays counted.
    MakeFile(logs + "/Profile/System.txt", 1000);
    // Missing from the expected list although the budget is far from spent at this point: an empty
    // file is not chosen.
    MakeFile(logs + "/Profile/Empty.txt", 0);
    MakeFile(logs + "/Profile/Inner/Kernel.txt", 24);
    // The profile files take 1000 + 0 + 24 = 1024 bytes, so this image brings the sum to exactly
    // the budget and is still taken. A limit that refused equality would drop it.
    MakeFile(logs + "/Images/a.png", LogExport::profileAndImagesBudget - 1024);
    MakeFile(logs + "/Images/b.png", 1);
    MakeFile(logs + "/Images/c.png", 0);
    // The log files fill the rest of 32 MiB to the byte, newest first.
    const std::uint64_t rest = LogExport::totalBudget - LogExport::profileAndImagesBudget - 1;
    // The overflowing byte of b.png is still counted, hence the 1 taken off the rest. This file
    // leaves 10 bytes, the next one fills them exactly, and the 1 byte of the third day is then
    // too much.
    MakeFile(logs + "/info.20261212-101010.7", rest - 10);
    MakeFile(logs + "/info.20261211-090000.7", 10);
    MakeFile(logs + "/info.20261210-090000.7", 1);
    MakeFile(logs + "/info.20261209-090000.7", 0);
    // Warning and error files are as new as the newest info file and small, yet none is expected:
    // the export takes the info files alone.
    MakeFile(logs + "/warning.20261212-101010.7", 5);
    MakeFile(logs + "/error.20261212-101010.7", 5);
    EXPECT_EQ(Choose(), (std::vector<std::string>{"Profile/Inner/Kernel.txt", "Profile/System.txt", "Images/a.png",
                                                  "info.20261212-101010.7", "info.20261211-090000.7"}));
}

TEST_F(LogFileChoice, LargeFilesLeaveRoomForOthersOnlyAfterThem) {
    // Two days of 20 MiB each: the later one is taken, the earlier would pass 32 MiB.
    MakeFile(logs + "/Profile/System.txt", 100);
    // With the 100 bytes of the profile this passes 16 MiB, so it is left out and b.png after it
    // as well. Its 17 MiB stay counted, and 17 + 20 is more than 32, so neither log file fits.
    MakeFile(logs + "/Images/a.png", 17 * MiB);
    MakeFile(logs + "/Images/b.png", 10);
    MakeFile(logs + "/info.20261211-120000.1", 20 * MiB);
    MakeFile(logs + "/info.20261212-120000.1", 20 * MiB);
    EXPECT_EQ(Choose(), (std::vector<std::string>{"Profile/System.txt"}))
        << "the oversized image counts, so no log file fits beside it";

    // Without the large image only 110 bytes are counted before the logs. The later day then fits
    // in 32 MiB, while both days together would need 40.
    fs::remove(logs + "/Images/a.png");
    EXPECT_EQ(Choose(), (std::vector<std::string>{"Profile/System.txt", "Images/b.png", "info.20261212-120000.1"}));
}

TEST_F(LogFileChoice, OnlyTheWorkspacesOwnRegularFiles) {
    MakeFile(logs + "/Profile/System.txt", 10);
    MakeFile(directory / "outside.txt", 10);
    fs::create_directories(logs + "/Images");
    // Each name here would pass for an image or a log, but what stands behind it is a link or a
    // folder. The links cover a target outside the log folder and, through latest.INFO, one that
    // is itself a link inside it.
    fs::create_symlink(directory / "outside.txt", logs + "/Images/link.png");
    fs::create_symlink(directory / "outside.txt", logs + "/info.20261212-120000.1");
    fs::create_symlink("info.20261212-120000.1", logs + "/latest.INFO");
    fs::create_directories(logs + "/info.directory");
    EXPECT_EQ(Choose(), (std::vector<std::string>{"Profile/System.txt"}));
    // Removing Images deletes the link in it and not its target. The chooser is now given null for
    // both folders and must still pass over the links and the folder left among the logs.
    fs::remove_all(logs + "/Profile");
    fs::remove_all(logs + "/Images");
    EXPECT_TRUE(Choose().empty());
}

// The handlers through a server, with a fake journalctl and the scanner's own files elsewhere.
class LogExportServer : public ::testing::Test {
protected:
    LogExportServer() {
        // The fake writes each of its arguments followed by a bar to a file, so a test can tell
        // how many there were and where each ended: a lone -b reads as "-b|". Its standard output
        // stands for the kernel log.
        fakes.Add("journalctl", "printf '%s|' \"$@\" > '" + fakes / "arguments" + "'; echo 'kernel: booted'");
        server.SetLogSources(sources + "/Cameras.json", sources + "/FactoryLogs", sources + "/log.txt");
        fs::create_directories(sources);
        // The factory export is added to a copy of the server's task table, which is then set as a
        // whole. This and the log sources are in place before the server starts, and the client
        // connects last because it needs the port.
        auto functions = server.ProcessingTaskFunctions();
        functions["ExportFactoryCalibrationLogs"] = [this](auto& connection, auto& task) {
            server.ExportFactoryCalibrationLogs(connection, task);
        };
        server.SetTaskFunctions(functions);
        server.Start();
        client = std::make_unique<WebSocketTestClient>(server.LocalPort());
    }

    // The entries of the archive the task sent as buffer 0, each with its content; checked by
    // unzip first.
    std::vector<std::pair<std::string, std::string>> Export(const std::string& type) {
        // Each request takes a new index, counted up across all calls of a test, as several tests
        // send more than one task over the same connection.
        const auto exchange = CallForBuffers(*client, ++index, type, nullptr);
        EXPECT_EQ(exchange.report.at("State"), "Completed") << exchange.report.dump();
        EXPECT_FALSE(exchange.report.contains("Output"));
        EXPECT_EQ(exchange.buffers.size(), 1u);
        // The check above does not stop the function, and an assertion that would stop it cannot
        // be used where a value is returned. Without this return the lines below would index an
        // empty list when no buffer came.
        if (exchange.buffers.size() != 1) {
            return {};
        }
        EXPECT_EQ(exchange.buffers[0].header.at("Index"), 0);
        EXPECT_FALSE(exchange.buffers[0].header.contains("Descriptor"));
        const std::string archive = directory / "received.zip";
        WriteFileBytes(archive, exchange.buffers[0].bytes);
        // The external tool judges the archive independently of the project's own reader used
        // below. The time limit keeps a hanging unzip from blocking the test run.
        const auto check =
            Kor::RunCommand({"timeout", std::to_string(Kor::Testing::patientTime.count()), "unzip", "-t", archive});
        EXPECT_EQ(check.exitStatus, 0) << check.output;
        Kor::Unzip unzip(archive);
        // A list of pairs rather than a map, so that the order of the entries in the archive can
        // be checked and a name that occurs twice would be seen.
        std::vector<std::pair<std::string, std::string>> entries;
        for (const auto& entry : unzip.ListFiles()) {
            std::vector<std::uint8_t> bytes;
            unzip.ExtractFile(entry.name, bytes);
            entries.emplace_back(entry.name, std::string(bytes.begin(), bytes.end()));
        }
        // The archive is built in the workspace's temporary folder and must be gone once it has
        // been sent.
        EXPECT_FALSE(fs::exists(server.Workspace().TemporaryDirectory() + "/logs.zip"));
        return entries;
    }

    static std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& entries) {
        std::vector<std::string> names;
        for (const auto& entry : entries) {
            names.push_back(entry.first);
        }
        return names;
    }

    // Members are destroyed in reverse order: the client goes first, then the server, and only
    // then the folders they work in. Moving the server above the directory would also break its
    // initialiser, which needs the root path.
    FakeCommands fakes;
    TemporaryDirectory directory;
    // Blanks and shell syntax in every path that the export handles.
    const std::string root = directory / "work space $(touch pwned) `touch pwned`";
    const std::string sources = directory / "scanner files $(touch pwned)";
    TestProcessingServer server{root};
    std::unique_ptr<WebSocketTestClient> client;
    std::int64_t index = 0;
};

TEST_F(LogExportServer, ArchivesTheProfileImagesAndNewestLogs) {
    const auto& workspace = server.Workspace();
    // The two camera files differ in content because both end up in Profile: the scanner's own
    // becomes CamerasFactory.json and the workspace's Cameras.json. Swapping them would pass a
    // test of names alone.
    WriteFileBytes(sources + "/Cameras.json", "{\"factory\":1}");
    WriteFileBytes(sources + "/log.txt", "controller log");
    fs::create_directories(workspace.CameraCalibrationDirectory());
    WriteFileBytes(workspace.CameraCalibrationFilename(), "{\"cameras\":2}");
    fs::create_directories(workspace.LogImagesDirectory());
    WriteFileBytes(workspace.LogImagesDirectory() + "/Capture-0.png", "png");
    WriteFileBytes(workspace.LogsDirectory() + "/info.20261211-080000.5", "older");
    WriteFileBytes(workspace.LogsDirectory() + "/info.20261212-080000.5", "newer");
    WriteFileBytes(workspace.LogsDirectory() + "/warning.20261212-080000.5", "warning");
    // A leftover of an earlier export is not archived again.
    fs::create_directories(workspace.LogProfileDirectory());
    WriteFileBytes(workspace.LogProfileDirectory() + "/Stale.txt", "stale");

    const auto entries = Export("ExportLogs");
    EXPECT_EQ(Names(entries),
              (std::vector<std::string>{"Profile/Cameras.json", "Profile/CamerasFactory.json", "Profile/Controller.txt",
                                        "Profile/Kernel.txt", "Profile/System.txt", "Images/Capture-0.png",
                                        "info.20261212-080000.5", "info.20261211-080000.5"}));
    const std::map<std::string, std::string> content(entries.begin(), entries.end());
    EXPECT_EQ(content.at("Profile/Cameras.json"), "{\"cameras\":2}");
    EXPECT_EQ(content.at("Profile/CamerasFactory.json"), "{\"factory\":1}");
    EXPECT_EQ(content.at("Profile/Controller.txt"), "controller log");
    EXPECT_EQ(content.at("Profile/Kernel.txt"), "kernel: booted\n");
    EXPECT_EQ(ReadFileBytes(fakes / "arguments"), "-b|");
    const std::string& system = content.at("Profile/System.txt");
    // Searching backwards from position 0 tests for a prefix. Both beginnings are accepted, as
    // whether the system profile can be made depends on the machine that runs the test.
    EXPECT_TRUE(system.rfind("Serial number : ", 0) == 0 || system.rfind("Cannot create the system profile: ", 0) == 0)
        << system;
    // A path that reached a shell unquoted would run the touch in its name. The file would appear
    // in the working directory of the test, or in the temporary folder if the command ran there.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(directory / "pwned"));
}

TEST_F(LogExportServer, AFailingKernelLogIsLoggedAndTheExportGoesOn) {
    // What the command printed before it failed is still archived, so Kernel.txt is expected here.
    // With no output at all, as in the second run below, the entry is left out, and the text of
    // the first run does not come back.
    fakes.Add("journalctl", "echo 'partial'; exit 1");
    Kor::Testing::LogCapture log;
    const auto entries = Export("ExportLogs");
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"Profile/Kernel.txt", "Profile/System.txt"}));
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Cannot create kernel log."));

    fakes.Add("journalctl", "exit 1");
    EXPECT_EQ(Names(Export("ExportLogs")), (std::vector<std::string>{"Profile/System.txt"}));
}

TEST_F(LogExportServer, ALinkInTheWorkspaceBringsInNoOtherFile) {
    const auto& workspace = server.Workspace();
    WriteFileBytes(directory / "secret.txt", "secret");
    fs::create_directories(workspace.CameraCalibrationDirectory());
    // The link stands where the export picks up the camera calibration. The whole task fails and
    // sends no buffer, rather than leave that one entry out.
    fs::create_symlink(directory / "secret.txt", workspace.CameraCalibrationFilename());
    const auto exchange = CallForBuffers(*client, ++index, "ExportLogs", nullptr);
    EXPECT_EQ(exchange.report.at("State"), "Failed");
    EXPECT_NE(exchange.report.at("Error").get<std::string>().find("is a symbolic link"), std::string::npos);
    EXPECT_TRUE(exchange.buffers.empty());
}

// Another process exchanges the log folder with a link to a folder of the user's that holds a
// Profile folder of its own, at each call of the export in turn: what lies behind the link is never
// emptied.
TEST_F(LogExportServer, ALogFolderSwappedForALinkEmptiesNothingBehindIt) {
    namespace Testing = Kor::Testing;
    const std::string logs = server.Workspace().LogsDirectory();
    const std::string outside = directory / "outside";
    const std::string link = directory / "link";
    fs::create_directories(outside + "/Profile");
    WriteFileBytes(outside + "/Profile/mine.txt", "mine");
    fs::create_directory_symlink(outside, link);
    std::int64_t exchanged = 0;
    // Run number n makes the exchange before call n. The loop ends with the first run that
    // finishes without reaching its call, so the number of calls need not be known here; the bound
    // of 1000 only stops a loop that would not end.
    for (std::int64_t swapAt = 0;; ++swapAt) {
        ASSERT_LT(swapAt, 1000) << "the runs never end";
        SCOPED_TRACE("exchanged before call " + std::to_string(swapAt));
        Testing::FileFaults::ArmSwap(swapAt, logs, link, logs);
        // The outcome of the task is deliberately not checked: it may fail or succeed depending on
        // where the exchange falls. What counts is the user's file behind the link.
        CallForBuffers(*client, ++index, "ExportLogs", nullptr);
        Testing::FileFaults::Disarm();
        const Testing::SwapReport swap = Testing::FileFaults::TakeSwap();
        if (swap.swapped) {
            ++exchanged;
            // Exchanges the two names back in one step, so that the next run again starts with a
            // real log folder. The faults are disarmed by now, which keeps this call out of the
            // swap.
            ASSERT_EQ(renameat2(AT_FDCWD, logs.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
        }
        EXPECT_TRUE(fs::is_regular_file(outside + "/Profile/mine.txt")) << "the user's folder was emptied";
        if (!swap.reached) {
            break;
        }
    }
    // Guards against an empty success: if no run ever made the exchange, the checks in the loop
    // would have shown nothing.
    EXPECT_GT(exchanged, 0) << "the log folder was never reached with the link in place";
}

// A file where the log folder belongs is named for what it is, also when it is executable and so
// passes for a folder that may be used; a link there is refused as every link is, naming nothing
// behind it. What stands there stays as it was.
TEST_F(LogExportServer, AFileInPlaceOfTheLogFolderIsNamed) {
    const std::string logs = server.Workspace().LogsDirectory();
    const std::string elsewhere = directory / "elsewhere.txt";
    const std::string cannot = "Cannot export the logs: the log folder " + logs + " cannot be used: ";
    const struct {
        const char* name;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"a file", [&] { WriteFileBytes(logs, "mine"); }, cannot + "it is a file, not a folder."},
        {"an executable file",
         [&] {
             WriteFileBytes(logs, "mine");
             fs::permissions(logs, fs::perms(0755));
         },
         cannot + "it is a file, not a folder."},
        {"a link to a file",
         [&] {
             WriteFileBytes(elsewhere, "mine");
             fs::create_symlink(elsewhere, logs);
         },
         "Cannot use " + logs + "/Profile: " + logs + " is a symbolic link, which is never followed."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Clears whatever the case before left under the name, be it a folder, a file or a link.
        // Of a link only the link itself goes.
        fs::remove_all(logs);
        row.make();
        const auto exchange = CallForBuffers(*client, ++index, "ExportLogs", nullptr);
        EXPECT_EQ(exchange.report.at("State"), "Failed");
        // A report without an error gives an empty text here, which fails the comparison with a
        // readable message instead of throwing.
        EXPECT_EQ(exchange.report.value("Error", ""), row.error);
        EXPECT_TRUE(exchange.buffers.empty());
        // For the link this reads through to the file behind it, so one check covers both the
        // thing in place and its target.
        EXPECT_EQ(ReadFileBytes(logs), "mine");
    }
}

TEST_F(LogExportServer, FactoryCalibrationLogsAreArchivedWhole) {
    fs::create_directories(sources + "/FactoryLogs/Run 1");
    WriteFileBytes(sources + "/FactoryLogs/Run 1/report.txt", "report");
    WriteFileBytes(sources + "/FactoryLogs/summary.json", "{}");
    auto names = Names(Export("ExportFactoryCalibrationLogs"));
    // The order of the entries is not part of what is tested here, so they are sorted first. The
    // names start inside the factory folder, and the subfolder with a blank in its name is kept.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Run 1/report.txt", "summary.json"}));
}

// Gives the card as a JSON value, so that it can be nested in the braced lists below, where a
// request is a list of pairs of index and card.
json CardJson(const Kor::Calibration::Card& card) {
    return card;
}

class CalibrationCardsServer : public LogExportServer {
protected:
    // Hides the free function of the same name, which is why a request without any input must call
    // that one by its full name.
    json Call(const json& input) { return Kor::Testing::Call(*client, ++index, "SetCalibrationCards", input); }

    std::string CardsFile() { return server.Workspace().CalibrationCardFilename(); }

    const std::vector<Kor::Calibration::Card>& defaults = Kor::Sorn::Calibration::DefaultCards();
    const Kor::Calibration::Card custom{cv::Size(5, 4), 30.0f, 22.0f, 1.0f, 2.0f, 3.0f, 4.0f, 200};
};

TEST_F(CalibrationCardsServer, StoresCardsByIndexAndAnswersTheWholeList) {
    fs::create_directories(server.Workspace().CalibrationDirectory());
    // The cases build on each other through the cards file. It starts as the two defaults; then
    // index 1 becomes custom, then index 0, where the second card given for 0 is ignored. Index 3
    // then lengthens the list to four, with a default card at 2, and index 99 makes it a hundred.
    const struct {
        const char* name;
        json input;
        json expected;
    } cases[] = {
        {"nothing given", json::array(), {CardJson(defaults[0]), CardJson(defaults[1])}},
        {"a stored card replaced", {{1, CardJson(custom)}}, {CardJson(defaults[0]), CardJson(custom)}},
        {"the first of a repeated index",
         {{0, CardJson(custom)}, {0, CardJson(defaults[1])}},
         {CardJson(custom), CardJson(custom)}},
        {"beyond the end, the gap takes default cards",
         {{3, CardJson(defaults[0])}},
         {CardJson(custom), CardJson(custom), CardJson(defaults[1]), CardJson(defaults[0])}},
        {"the last index", {{99, CardJson(custom)}}, nullptr},
    };
    for (const auto& c : cases) {
        const auto report = Call(c.input);
        ASSERT_EQ(report.at("State"), "Completed") << c.name << ": " << report.dump();
        // Null marks the case whose list is too long to write out; its answer is still compared
        // with the file, and its length after the loop.
        if (!c.expected.is_null()) {
            EXPECT_EQ(report.at("Output"), c.expected) << c.name;
        }
        EXPECT_EQ(json(Kor::Sorn::ReadCalibrationCards(CardsFile())), report.at("Output")) << c.name;
    }
    EXPECT_EQ(Kor::Sorn::ReadCalibrationCards(CardsFile()).size(), 100u);
}

TEST_F(CalibrationCardsServer, RefusedRequestsLeaveTheCardsFileAlone) {
    fs::create_directories(server.Workspace().CalibrationDirectory());
    ASSERT_EQ(Call({{1, CardJson(custom)}}).at("State"), "Completed");
    const std::string stored = ReadFileBytes(CardsFile());
    Kor::Testing::LogCapture log;
    // The index given as text is built with explicit arrays, because a braced pair that starts
    // with a string would turn into an object. The index beyond 32 bits is 2^32 + 1, which would
    // become the valid index 1 if it were cut to 32 bits.
    const struct {
        const char* name;
        json input;
        std::string error; // the whole error, or empty when any error will do
    } cases[] = {
        {"negative index",
         {{-1, CardJson(custom)}},
         "Cannot set calibration card with index -1. The index is out of range."},
        {"index above 99",
         {{150, CardJson(custom)}},
         "Cannot set calibration card with index 150. The index is out of range."},
        {"a good card before a bad index",
         {{0, CardJson(defaults[1])}, {100, CardJson(custom)}},
         "Cannot set calibration card with index 100. The index is out of range."},
        {"not a list", "cards", "[json.exception.type_error.302] type must be array, but is string"},
        {"a pair that is no pair", {1, 2}, "[json.exception.type_error.302] type must be array, but is number"},
        {"a pair without its card", {{1}}, "[json.exception.out_of_range.401] array index 1 is out of range"},
        {"an index that is no integer",
         json::array({json::array({"1", CardJson(custom)})}),
         "[json.exception.type_error.302] type must be number, but is string"},
        {"an index beyond 32 bits", {{4294967297LL, CardJson(custom)}}, ""},
        {"a card that is no card", {{1, {{"size", "large"}}}}, ""},
        {"an invalid card", {{1, json::object()}}, ""},
        {"no input", nullptr, ""},
    };
    for (const auto& c : cases) {
        const auto report =
            c.input.is_null() ? Kor::Testing::Call(*client, ++index, "SetCalibrationCards") : Call(c.input);
        EXPECT_EQ(report.at("State"), "Failed") << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(report.at("Error"), c.error) << c.name;
            // The log is captured over all cases, which works because the given errors all differ:
            // a line from an earlier case cannot satisfy a later one.
            EXPECT_TRUE(log.Contains(google::GLOG_ERROR, c.error)) << c.name;
        }
        // Compared byte for byte after each refusal. This matters most for the good card before a
        // bad index: its first pair is valid, yet nothing of the request may be stored.
        EXPECT_EQ(ReadFileBytes(CardsFile()), stored) << c.name;
    }
}

} // namespace
