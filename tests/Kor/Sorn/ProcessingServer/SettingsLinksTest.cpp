#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include "Kor/Calibration/Card.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/Json.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "ProcessingServerFixture.h"
#include "Support/FileFaults.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using nlohmann::json;

// The user's own files, of the names the workspace keeps: settings that are no defaults, cards that
// the workspace does not hold, and files that cannot be read, which the workspace would keep aside.
const std::string theirSettings = R"({"viewer": {"textureOpacity": 0.125}})";
const std::string theirBrokenFile = "{ the user's own notes";
std::string TheirCards() {
    const Calibration::Card card({5, 4}, 31, 21, 6, 6, 6, 6, 300);
    return json({card, card, card}).dump(4);
}

// A card request as a client sends it: card 0 of the defaults at index 0.
json CardRequest() {
    return json::array({json::array({0, Sorn::Calibration::DefaultCards()[0]})});
}

json CallCards(TestProcessingServer& server) {
    std::weak_ptr<void> connection;
    WebSocket::Task task(1, "SetCalibrationCards");
    task["Input"] = CardRequest();
    server.RunAsServed(connection, task);
    return task.at("Output");
}

// A workspace whose server has changed settings to save, and a folder of the user's beside it.
struct LinkedWorkspace {
    LinkedWorkspace() {
        fs::create_directories(server.Workspace().CalibrationDirectory());
        fs::create_directories(outside);
        std::weak_ptr<void> connection;
        WebSocket::Task update(1, "UpdateSettings");
        update["Input"] = json::parse(R"({"turntable": {"scans": 5, "sweep": 180}})");
        server.RunAsServed(connection, update);
    }

    std::string Root() { return server.Workspace().WorkspaceDirectory(); }

    TemporaryDirectory directory;
    TestProcessingServer server{directory / "Workspace"};
    std::string outside = directory / "Outside";
    std::string link = directory / "Link";
};

struct Step {
    const char* name;
    // The file the step reads or writes, below the root, and the folder it lies in.
    const char* file;
    const char* folder;
    // Runs the step, and returns what it failed with ("no exception" when it did not) and what it
    // answered with: the settings it loaded, or the cards task's output.
    std::function<std::string(LinkedWorkspace&, std::string& answer)> run;
    // The answer of the workspace's own files, or of none: nothing of the user's.
    std::string answer;
};

const Step steps[] = {
    {"LoadScannerSettings", "Settings/Scanner.json", "Settings",
     [](LinkedWorkspace& w, std::string& answer) {
         const std::string failure = ThrownMessage([&] { w.server.LoadScannerSettings(); });
         // The sparse form: null for the defaults.
         json sparse;
         to_json(sparse, w.server.ScannerSettings());
         answer = sparse.dump();
         return failure;
     },
     "null"},
    {"the idle save", "Settings/Scanner.json", "Settings",
     [](LinkedWorkspace& w, std::string&) { return ThrownMessage([&] { w.server.Idle(); }); }, ""},
    {"SetCalibrationCards", "Calibration/Cards.json", "Calibration",
     [](LinkedWorkspace& w, std::string& answer) {
         return ThrownMessage([&] { answer = CallCards(w.server).dump(); });
     },
     json(Sorn::Calibration::DefaultCards()).dump()},
};

// A link put once in the place of the folder that holds a file the settings store or the cards
// task reads or writes, or in the place of the file itself, leading to a folder or file of the
// user's of the same name: the user's files stay byte for byte and name for name, nothing of them
// reaches the settings or an answer, and the step fails naming the link, or, for the loading,
// which never fails, leaves the defaults and names the link in a warning. A step by path renamed
// the user's unreadable file to ".bad", wrote its own in its place or loaded the user's values.
TEST(SettingsLinksTest, ALinkInPlaceOfAFolderOrAFileLeavesTheUsersFilesAlone) {
    for (const Step& step : steps) {
        for (const bool linkedFile : {false, true}) {
            for (const std::string& theirs :
                 {step.file == std::string("Settings/Scanner.json") ? theirSettings : TheirCards(), theirBrokenFile}) {
                SCOPED_TRACE(std::string(step.name) +
                             (linkedFile ? ", a link for the file" : ", a link for the folder") +
                             (theirs == theirBrokenFile ? ", the user's file unreadable" : ""));
                LinkedWorkspace w;
                const std::string place = w.Root() + "/" + (linkedFile ? step.file : step.folder);
                const std::string file = fs::path(step.file).filename().string();
                WriteFileBytes(w.outside + "/" + file, theirs);
                if (linkedFile) {
                    fs::create_symlink(w.outside + "/" + file, place);
                } else {
                    fs::remove_all(place);
                    fs::create_directory_symlink(w.outside, place);
                }
                const auto before = ReadExactTree(w.outside);

                LogCapture log;
                std::string answer;
                const std::string failure = step.run(w, answer);

                EXPECT_EQ(ReadExactTree(w.outside), before);
                EXPECT_TRUE(fs::is_symlink(place)) << "the link was moved away";
                const std::string sentence = "Cannot use " + w.Root() + "/" + step.file + ": " + place +
                                             " is a symbolic link, which is never followed.";
                if (step.name == std::string("LoadScannerSettings")) {
                    EXPECT_EQ(failure, "no exception");
                    EXPECT_EQ(answer, step.answer) << "not the defaults";
                    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, sentence));
                } else {
                    EXPECT_EQ(failure, sentence);
                    EXPECT_EQ(answer, "");
                }
            }
        }
    }
}

// The folder that holds the file is missing: the loading keeps the defaults, and each save fails
// naming the folder it could not create the file in, making nothing; before, the saves answered
// that the file's path could not be used.
TEST(SettingsLinksTest, ASaveIntoAMissingFolderNamesTheFolder) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        LinkedWorkspace w;
        const std::string folder = w.Root() + "/" + step.folder;
        fs::remove_all(folder);

        std::string answer;
        const std::string failure = step.run(w, answer);

        EXPECT_FALSE(fs::exists(folder));
        if (step.name == std::string("LoadScannerSettings")) {
            EXPECT_EQ(failure, "no exception");
            EXPECT_EQ(answer, step.answer);
        } else {
            EXPECT_EQ(failure, "Cannot create a file in " + folder + ": No such file or directory.");
            EXPECT_EQ(answer, "");
        }
    }
}

// The server saves its settings when it is idle, where no task answers: a link in place of the
// Settings folder leaves the user's file as it is, and the serving loop logs the link sentence and
// goes on serving.
TEST(SettingsLinksTest, TheIdleSaveLogsTheLinkAndGoesOn) {
    LinkedWorkspace w;
    const std::string place = w.Root() + "/Settings";
    WriteFileBytes(w.outside + "/Scanner.json", theirSettings);
    fs::remove_all(place);
    fs::create_directory_symlink(w.outside, place);
    const auto theirs = ReadExactTree(w.outside);
    LogCapture log;
    w.server.Start();
    WebSocketTestClient client(w.server.LocalPort());

    // The loop's line carries the place in the source before the sentence.
    const std::string sentence =
        "Cannot use " + place + "/Scanner.json: " + place + " is a symbolic link, which is never followed.";
    EXPECT_TRUE(TestProcessingServer::Eventually([&] {
        for (const auto& line : log.Lines()) {
            if (line.severity == google::GLOG_ERROR && line.text.rfind("ProcessIdle exception: ", 0) == 0 &&
                line.text.find(sentence) != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(Call(client, 1, "ListSettings").at("State"), "Completed");
    EXPECT_EQ(ReadExactTree(w.outside), theirs);
}

// The settings save, the settings loading and the cards task while another process exchanges
// the folder that holds their file with a link to a folder of the user's, just before each call
// of the step that resolves a path in turn, and, in a second sweep, exchanges them back one call
// later, as a process swapping in a tight loop would. The user's folder stays byte for byte and
// name for name; the step succeeds or fails naming the link; no temporary file is left on either
// side; and whatever the workspace's folder holds afterwards is the workspace's own.
TEST(SettingsLinksTest, AFolderSwappedForALinkDuringTheStepLeavesTheUsersFilesAlone) {
    for (const Step& step : steps) {
        for (const std::int64_t lasting : {0, 1}) {
            std::int64_t exchanges = 0;
            for (std::int64_t swapAt = 0;; ++swapAt) {
                ASSERT_LT(swapAt, 200) << step.name << " never ends";
                SCOPED_TRACE(std::string(step.name) + ", exchanged before call " + std::to_string(swapAt) +
                             (lasting > 0 ? " and back after one" : ""));
                LinkedWorkspace w;
                const std::string place = w.Root() + "/" + step.folder;
                const std::string file = fs::path(step.file).filename().string();
                WriteFileBytes(w.outside + "/" + file, theirBrokenFile);
                fs::create_directory_symlink(w.outside, w.link);
                const auto theirsBefore = ReadExactTree(w.outside);

                std::string answer;
                FileFaults::ArmSwap(swapAt, place, w.link, place, lasting);
                const std::string failure = step.run(w, answer);
                FileFaults::Disarm();
                const SwapReport swap = FileFaults::TakeSwap();
                if (swap.swapped && !swap.swappedBack) {
                    ASSERT_EQ(renameat2(AT_FDCWD, place.c_str(), AT_FDCWD, w.link.c_str(), RENAME_EXCHANGE), 0)
                        << std::strerror(errno);
                }
                exchanges += swap.swapped ? 1 : 0;

                EXPECT_EQ(ReadExactTree(w.outside), theirsBefore);
                EXPECT_TRUE(failure == "no exception" ||
                            failure.find(" is a symbolic link, which is never followed.") != std::string::npos)
                    << failure;
                EXPECT_TRUE(answer.empty() || answer == step.answer) << answer;
                for (const std::string& folder : {place, w.outside}) {
                    for (const auto& [name, bytes] : ReadExactTree(folder)) {
                        EXPECT_FALSE(FileSystem::AtomicFile::TemporaryWriter(name))
                            << "left in " << folder << ": " << name;
                    }
                }
                for (const auto& [name, bytes] : ReadExactTree(place)) {
                    EXPECT_NE(bytes, theirBrokenFile) << name << " holds the user's file";
                }
                if (!swap.reached) {
                    break;
                }
            }
            EXPECT_GT(exchanges, 0) << step.name << " was never reached with the link in place";
        }
    }
}

} // namespace
} // namespace Kor::Testing
