#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LinkedEngine.h"
#include "Support/Checksum.h"
#include "Support/Eventually.h"
#include "Support/ScannerFiles.h"
#include "Support/TemporaryDirectory.h"

namespace {

using Kor::Testing::AskScanner;
using Kor::Testing::InPrivateNetwork;
using Kor::Testing::Routing;
using Kor::Testing::UserInterface;
using nlohmann::json;

const json toScanner{"SetProcessingDevices", {true, false}};
const json back{"SetProcessingDevices", {false, true}};

json Cancel(std::int64_t index, const std::string& type) {
    return {"CancelTasks", {{{"Index", index}, {"Type", type}}}};
}

// The scanner's journal from entry from on, once it holds the entry awaited.
std::vector<json> JournalUntil(std::size_t from, const json& awaited) {
    std::vector<json> tasks;
    EXPECT_TRUE(Kor::Testing::Eventually([&] {
        const auto journal = AskScanner("Journal");
        tasks.assign(journal.begin() + static_cast<std::ptrdiff_t>(std::min(from, journal.size())), journal.end());
        return std::find(tasks.begin(), tasks.end(), awaited) != tasks.end();
    })) << "The scanner never got "
        << awaited.dump() << ": " << ::testing::PrintToString(tasks);
    tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [](const json& task) { return task.at(0) == "DelayNext"; }),
                tasks.end());
    return tasks;
}

// Waits for the scanner's report that it started the task; the scanner serves nothing else,
// its journal included, while the task runs.
void AwaitStarted(UserInterface& ui, std::int64_t index) {
    for (;;) {
        const auto frame = json::parse(ui.Client().NextText());
        if (frame.contains("Task") && frame.at("Task").at("Index") == index &&
            frame.at("Task").value("State", "") == "Started") {
            return;
        }
    }
}

// Two interfaces upload to their relayed tasks at once. The scanner has one connection to the
// engine, on which the second header would end the first upload: the second is refused while
// the first's bytes are on their way, and is cancelled on the scanner, while the first reaches
// the scanner whole. Each interface hears of its task once.
TEST(RelayedTaskEndsTest, UploadsOfTwoInterfacesReachTheScannerOneAtATime) {
    InPrivateNetwork([] {
        Routing routing({"--calibration-rig"});
        std::string firstBytes(6'000'000, 'a');
        for (std::size_t at = 0; at < firstBytes.size(); at += 4096) {
            firstBytes[at] = static_cast<char>('b' + at / 4096 % 20);
        }
        const json firstTask{{"Index", 1}, {"Type", "UploadCalibrationResult"}};
        auto& first = routing.first.Client();
        first.SendText(json{{"Task", firstTask}}.dump());
        first.SendText(json{{"Buffer", {{"Index", 0}, {"Size", firstBytes.size()}, {"Task", firstTask}}}}.dump());
        first.SendBinary(firstBytes.substr(0, 2'000'000));
        // The engine reads an interface's frames in order: the upload is on its way by now.
        ASSERT_EQ(routing.first.Call(2, "ListProjects").at("State"), "Completed");

        const json secondTask{{"Index", 5}, {"Type", "UploadCalibrationResult"}};
        auto& second = routing.second.Client();
        second.SendText(json{{"Task", secondTask}}.dump());
        second.SendText(json{{"Buffer", {{"Index", 0}, {"Size", 1000}, {"Task", secondTask}}}}.dump());
        second.SendBinary(std::string(1000, 'z'));
        const auto refused = routing.second.Final(5);
        EXPECT_EQ(refused.at("State"), "Failed");
        EXPECT_EQ(refused.value("Error", ""),
                  "Cannot relay the upload of UploadCalibrationResult to the scanner while another user interface's "
                  "upload is on its way; send the task again once that upload has passed.");

        first.SendBinary(firstBytes.substr(2'000'000));
        EXPECT_EQ(routing.first.Final(1).at("State"), "Completed");
        EXPECT_EQ(Kor::Testing::ReadFileBytes(routing.directory / "Scanner/UploadedCalibrationResult"), firstBytes);

        // The scanner answers in order: whatever it said of task 5 came before this answer.
        EXPECT_EQ(routing.second.Call(6, "SystemInfo").at("State"), "Completed");
        for (const auto& final : routing.second.TakeFinals()) {
            EXPECT_NE(final.at("Index"), 5) << "a second final report: " << final.dump();
        }
        const auto tasks = routing.ScannerTasks();
        EXPECT_NE(std::find(tasks.begin(), tasks.end(), Cancel(5, "UploadCalibrationResult")), tasks.end())
            << ::testing::PrintToString(tasks);
    });
}

// An interface that leaves while the scanner calibrates for it: the scanner cancels the
// calibration at once and takes scan processing back, and the index is free for the next task
// as soon as the scanner has answered.
TEST(RelayedTaskEndsTest, AnInterfaceThatLeavesHasItsCalibrationCancelledAndTheScannerSwitchedBack) {
    InPrivateNetwork([] {
        Routing routing;
        AskScanner("DelayNext", {{"type", "CalibrateCameras"}, {"milliseconds", 600000}});
        routing.first.Send(1, "CalibrateCameras");
        AwaitStarted(routing.first, 1);
        routing.first.Client().Close();

        const auto tasks = JournalUntil(routing.linkingTasks, back);
        EXPECT_EQ(tasks,
                  (std::vector<json>{toScanner, {"CalibrateCameras", nullptr}, Cancel(1, "CalibrateCameras"), back}));
        // The scanner answers in order: its end of the calibration came before this answer.
        EXPECT_EQ(routing.second.Call(2, "SystemInfo").at("State"), "Completed");
        const auto again = routing.second.Call(1, "CalibrateCameras");
        EXPECT_EQ(again.at("State"), "Completed") << again.dump();
        EXPECT_EQ(routing.second.TakeFinals(), std::vector<json>()) << "The left interface's task reached another.";
    });
}

// A user's DisconnectScanner, or a ConnectScanner that replaces the link, mid calibration or mid
// upload: before the old link closes, the old scanner cancels the task and, after a calibration,
// takes scan processing back; the interface hears once, with the reason.
TEST(RelayedTaskEndsTest, ALinkChangeWindsTheOldScannerDownBeforeItsLinkCloses) {
    const json upload{"UploadCalibrationResult", nullptr};
    const struct {
        const char* name;
        const char* linkTask;
        bool calibration;
        std::string error;
    } rows[] = {
        {"DisconnectMidCalibration", "DisconnectScanner", true,
         "The scanner connection was closed by the user's DisconnectScanner."},
        {"ReplaceMidCalibration", "ConnectScanner", true,
         "The scanner connection was replaced by the user's ConnectScanner."},
        {"DisconnectMidUpload", "DisconnectScanner", false,
         "The scanner connection was closed by the user's DisconnectScanner."},
        {"ReplaceMidUpload", "ConnectScanner", false,
         "The scanner connection was replaced by the user's ConnectScanner."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InPrivateNetwork([&] {
            Routing routing({"--calibration-rig"});
            std::vector<json> wound;
            if (row.calibration) {
                AskScanner("DelayNext", {{"type", "CalibrateCameras"}, {"milliseconds", 600000}});
                routing.first.Send(1, "CalibrateCameras");
                AwaitStarted(routing.first, 1);
                wound = {toScanner, {"CalibrateCameras", nullptr}, Cancel(1, "CalibrateCameras"), back};
            } else {
                const json task{{"Index", 1}, {"Type", "UploadCalibrationResult"}};
                routing.first.Client().SendText(json{{"Task", task}}.dump());
                routing.first.Client().SendText(json{{"Buffer", {{"Index", 0}, {"Size", 1000}, {"Task", task}}}}.dump());
                routing.first.Client().SendBinary(std::string(10, 'u'));
                JournalUntil(routing.linkingTasks, upload);
                wound = {upload, Cancel(1, "UploadCalibrationResult")};
            }
            routing.second.Send(10, row.linkTask, std::string(row.linkTask) == "ConnectScanner" ? json("127.0.0.1") : json());
            const auto final = routing.first.Final(1);
            EXPECT_EQ(final.at("State"), "Failed");
            EXPECT_EQ(final.value("Error", ""), row.error);
            EXPECT_EQ(routing.second.Final(10).at("State"), "Completed");

            const auto tasks = JournalUntil(routing.linkingTasks, wound.back());
            ASSERT_GE(tasks.size(), wound.size()) << ::testing::PrintToString(tasks);
            EXPECT_EQ(std::vector<json>(tasks.begin(), tasks.begin() + static_cast<std::ptrdiff_t>(wound.size())), wound)
                << ::testing::PrintToString(tasks);
            if (std::string(row.linkTask) == "ConnectScanner") {
                ASSERT_GT(tasks.size(), wound.size());
                EXPECT_EQ(tasks.at(wound.size()), (json{"GetProtocolInfo", nullptr})) << "The new link after the wind-down.";
            }
            EXPECT_EQ(routing.first.TakeFinals(), std::vector<json>()) << "A second final report.";
        });
    }
}

// An interface's relayed task is cancelled on the scanner at once, and a calibration's switch
// back sent, also while another interface's calibration waits for a switch that the scanner does
// not answer: that switch is still waited for when they have arrived.
TEST(RelayedTaskEndsTest, ACancellationAndTheSwitchBackDoNotWaitBehindAnUnansweredSwitch) {
    const json held{{"scanner", "hold"}};
    const struct {
        const char* name;
        const char* type;
        std::function<void(UserInterface&)> cancel;
    } rows[] = {
        {"TheInterfaceLeaves", "SystemInfo", [](UserInterface& ui) { ui.Client().Close(); }},
        {"TheInterfaceCancelsTheTask", "SystemInfo",
         [](UserInterface& ui) { ui.Client().SendText(R"({"CancelTasks": [{"Index": 1, "Type": "SystemInfo"}]})"); }},
        {"TheInterfaceLeavesItsCalibration", "CalibrateCameras", [](UserInterface& ui) { ui.Client().Close(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InPrivateNetwork([&] {
            Routing routing;
            const bool calibration = std::string(row.type) == "CalibrateCameras";
            routing.first.Send(1, row.type, held);
            AwaitStarted(routing.first, 1);
            AskScanner("Misbehave", "silent");
            routing.second.Send(2, "CalibrateCameras");
            JournalUntil(routing.linkingTasks + (calibration ? 3 : 2), toScanner);
            row.cancel(routing.first);

            std::vector<json> expected;
            if (calibration) {
                expected.push_back(toScanner);
            }
            expected.insert(expected.end(), {{row.type, held}, {"Misbehave", "silent"}, toScanner, Cancel(1, row.type)});
            if (calibration) {
                expected.push_back(back);
            }
            EXPECT_EQ(JournalUntil(routing.linkingTasks, expected.back()), expected);
            EXPECT_EQ(routing.second.Call(3, "ListProjects").at("State"), "Completed");
            for (const auto& final : routing.second.TakeFinals()) {
                EXPECT_NE(final.at("Index"), 2) << "The switch was given up before: " << final.dump();
            }
        });
    }
}

// A calibration's switch back that goes while another calibration's switch waits in the scanner's
// lane reaches the scanner after that switch: the waiting calibration has the scanner switched
// again before it runs, so that it never runs under desktop processing.
TEST(RelayedTaskEndsTest, ACalibrationWhoseSwitchASwitchBackOvertookSwitchesAgain) {
    InPrivateNetwork([] {
        Routing routing;
        const json held{{"scanner", "hold"}};
        routing.first.Send(1, "CalibrateCameras", held);
        AwaitStarted(routing.first, 1);
        // Long enough for the cancellation and the switch back to pass it on any machine. The
        // scanner's lane, its journal included, waits meanwhile.
        AskScanner("DelayNext", {{"type", "SetProcessingDevices"}, {"milliseconds", 10000}});
        routing.second.Send(2, "CalibrateCameras");
        // The engine has read the calibration; its switch leaves at once.
        EXPECT_EQ(routing.second.Call(3, "ListProjects").at("State"), "Completed");
        routing.first.Client().Close();

        EXPECT_EQ(routing.second.Final(2).at("State"), "Completed");
        const auto tasks = JournalUntil(routing.linkingTasks, json{"CalibrateCameras", nullptr});
        const auto calibrated = std::find(tasks.begin(), tasks.end(), json{"CalibrateCameras", nullptr});
        EXPECT_NE(std::find(tasks.begin(), calibrated, Cancel(1, "CalibrateCameras")), calibrated)
            << ::testing::PrintToString(tasks);
        const auto lastSwitch = std::find_if(std::make_reverse_iterator(calibrated), tasks.rend(),
                                             [](const json& task) { return task.at(0) == "SetProcessingDevices"; });
        ASSERT_NE(lastSwitch, tasks.rend());
        EXPECT_EQ(*lastSwitch, toScanner) << "The calibration ran under desktop processing: "
                                          << ::testing::PrintToString(tasks);
    });
}

// The engine ends while the scanner calibrates for an interface: before the link closes, the
// interface hears that its task was cancelled, and the scanner cancels the calibration and takes
// scan processing back.
TEST(RelayedTaskEndsTest, TheEnginesEndCancelsARelayedCalibrationAndSwitchesTheScannerBack) {
    InPrivateNetwork([] {
        Kor::Testing::TemporaryDirectory directory;
        Kor::Testing::WriteScannerFiles(directory / "Scanner");
        Kor::Testing::TestScannerProcess scanner(directory / "Scanner");
        std::optional<Kor::Testing::TestEngine> engine(std::in_place, directory / "Engine");
        UserInterface ui(engine->Port());
        ASSERT_EQ(ui.Call(1, "ConnectScanner", "127.0.0.1").at("State"), "Completed");
        const auto linked = AskScanner("Journal").size();
        AskScanner("DelayNext", {{"type", "CalibrateCameras"}, {"milliseconds", 600000}});
        ui.Send(2, "CalibrateCameras");
        AwaitStarted(ui, 2);

        engine.reset();
        const auto final = ui.Final(2);
        EXPECT_EQ(final.at("State"), "Cancelled") << final.dump();
        const auto tasks = JournalUntil(linked, back);
        EXPECT_EQ(tasks,
                  (std::vector<json>{toScanner, {"CalibrateCameras", nullptr}, Cancel(2, "CalibrateCameras"), back}));
    });
}

// Relays that wait in line behind a calibration's switch belong to the link they were relayed on.
// An interface's upload waits there for a switch the scanner leaves unanswered when another
// interface's ConnectScanner replaces the link: the old upload must not reach the new link, where
// the scanner would hand it to the next task under that index as that task's own. Whether the
// line, freed by the replacement, would send before the new link takes the old one's place is a
// race: five replacements in a row meet it.
TEST(RelayedTaskEndsTest, AnUploadWaitingInLineStaysWithTheLinkItWasRelayedOn) {
    InPrivateNetwork([] {
        Routing routing;
        const json task{{"Index", 6}, {"Type", "TakeUpload"}};
        const auto upload = [&](const std::string& bytes) {
            auto& client = routing.first.Client();
            client.SendText(json{{"Task", task}}.dump());
            client.SendText(json{{"Buffer", {{"Index", 0}, {"Size", bytes.size()}, {"Task", task}}}}.dump());
            client.SendBinary(bytes);
        };
        const std::string replaced = "The scanner connection was replaced by the user's ConnectScanner.";
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            AskScanner("IgnoreNext", {{"type", "SetProcessingDevices"}, {"input", {true, false}}});
            const auto journaled = AskScanner("Journal").size();
            routing.first.Send(1, "CalibrateCameras");
            JournalUntil(journaled, toScanner);
            upload(std::string(300'000, 'o'));
            // The engine reads an interface's frames in order: the upload waits in line by now.
            ASSERT_EQ(routing.first.Call(2, "GetScannerStatus").at("State"), "Completed");

            ASSERT_EQ(routing.second.Call(1, "ConnectScanner", "127.0.0.1").at("State"), "Completed");
            EXPECT_EQ(routing.first.Final(1).value("Error", ""), replaced);
            EXPECT_EQ(routing.first.Final(6).value("Error", ""), replaced);

            const std::string fresh(1000, static_cast<char>('a' + round));
            upload(fresh);
            const auto final = routing.first.Final(6);
            EXPECT_EQ(final.at("State"), "Completed") << final.dump();
            EXPECT_EQ(final.value("Output", json()),
                      (json{{"size", fresh.size()}, {"fnv1a", Kor::Testing::Fnv1aHex(fresh)}}));
            EXPECT_EQ(routing.first.TakeFinals(), std::vector<json>()) << "A second final report.";
        }
    });
}

} // namespace
