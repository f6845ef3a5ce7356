#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LinkedEngine.h"
#include "Support/Eventually.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThreadStarts.h"

namespace {

using Kor::Testing::AskScanner;
using Kor::Testing::InPrivateNetwork;
using Kor::Testing::Routing;
using Kor::Testing::UserInterface;
using nlohmann::json;

TEST(ScannerRoutingTest, LinkedEngineServesItsOwnTasksAndRelaysTheScannersToEveryInterface) {
    InPrivateNetwork([] {
        Routing routing;
        ASSERT_FALSE(routing.engine.Passthrough());
        EXPECT_EQ(routing.first.Call(1, "ListProjects").at("State"), "Completed");
        EXPECT_EQ(routing.first.Call(2, "ListSettings").at("State"), "Completed");
        const auto exposure = routing.first.Call(3, "SetExposure", 12);
        EXPECT_EQ(exposure.at("Output"), 12);
        EXPECT_EQ(routing.first.NextMessage(), (json{{"Exposure", 12}}));
        // The other interface sees the scanner's frames too.
        EXPECT_EQ(routing.second.NextMessage(), (json{{"Exposure", 12}}));
        EXPECT_EQ(routing.second.Final(3).at("Output"), 12);
        EXPECT_EQ(routing.ScannerTasks(), (std::vector<json>{{"ListSettings", nullptr}, {"SetExposure", 12}}));
    });
}

TEST(ScannerRoutingTest, PassthroughRelaysEveryTaskButThoseOfTheLink) {
    InPrivateNetwork([] {
        Routing routing({"--no-streaming"});
        routing.linkingTasks = 2;
        ASSERT_TRUE(routing.engine.Passthrough());
        EXPECT_EQ(routing.first.Call(1, "ListProjects").at("State"), "Completed");
        // About the link itself, so the engine's own.
        EXPECT_EQ(routing.first.Call(2, "GetScannerStatus").at("Output"),
                  json({{"connected", true}, {"host", "127.0.0.1"}}));
        EXPECT_EQ(routing.ScannerTasks(), (std::vector<json>{{"ListProjects", nullptr}}));
    });
}

// The scanner processes a calibration itself; afterwards the desktop takes scan processing back
// and, after a completed calibration, the new calibration files.
TEST(ScannerRoutingTest, CalibrationTasksBracketTheScannersProcessingDevices) {
    InPrivateNetwork([] {
        Routing routing;
        const auto cameras = routing.engine.Workspace().CameraCalibrationFilename();
        const auto scannerCameras = Kor::Sorn::Workspace(routing.directory / "Scanner").CameraCalibrationFilename();
        Kor::Testing::WriteFileBytes(scannerCameras, R"({"calibrated": true})");
        const json downloads{"DownloadFile", "DownloadFile", "DownloadFile"};
        const struct {
            const char* name;
            json input;
            const char* state;
            std::size_t tasks;
            const char* camerasAfter;
        } cases[] = {
            {"Failed", "fail", "Failed", 3, nullptr},
            {"Completed", nullptr, "Completed", 6, R"({"calibrated": true})"},
        };
        for (const auto& row : cases) {
            const auto before = Kor::Testing::ReadFileBytes(cameras);
            routing.linkingTasks = AskScanner("Journal").size();
            EXPECT_EQ(routing.first.Call(1, "CalibrateCameras", row.input).at("State"), row.state) << row.name;
            ASSERT_TRUE(Kor::Testing::Eventually([&] { return routing.ScannerTasks().size() == row.tasks; }))
                << row.name;
            const auto tasks = routing.ScannerTasks();
            EXPECT_EQ(tasks[0], (json{"SetProcessingDevices", {true, false}})) << row.name;
            EXPECT_EQ(tasks[1], (json{"CalibrateCameras", row.input})) << row.name;
            EXPECT_EQ(tasks[2], (json{"SetProcessingDevices", {false, true}})) << row.name;
            for (std::size_t download = 3; download < row.tasks; ++download) {
                EXPECT_EQ(tasks[download].at(0), "DownloadFile") << row.name;
            }
            EXPECT_EQ(Kor::Testing::ReadFileBytes(cameras), row.camerasAfter ? row.camerasAfter : before) << row.name;
        }
    });
}

// The final report of the calibration under that index as it stood when the task relayed after
// it, under the next index, was answered; null when it was lost. The scanner answers the two in
// order, so a lost answer shows at once, not after a time-out.
json CalibrationAnswer(UserInterface& ui, std::int64_t index) {
    ui.Final(index + 1);
    for (const auto& final : ui.TakeFinals()) {
        if (final.at("Index") == index) {
            return final;
        }
    }
    return nullptr;
}

// Where the scanner's journal leaves the processing of its scans, after each entry in turn:
// the positions of the calibrations that did not run with the scanner processing on its own, and
// the mode it was left in at the end.
struct ProcessingModes {
    std::vector<std::size_t> calibrationsOutOfMode;
    json last;
};

ProcessingModes TraceProcessingModes(const json& journal, std::size_t from) {
    ProcessingModes modes;
    for (std::size_t entry = from; entry < journal.size(); ++entry) {
        const auto& task = journal.at(entry);
        if (task.at(0) == "SetProcessingDevices") {
            modes.last = task.at(1);
        } else if (task.at(0) == "CalibrateCameras" && modes.last != json{true, false}) {
            modes.calibrationsOutOfMode.push_back(entry);
        }
    }
    return modes;
}

// A scanner that answers at once, calibration after calibration, from one interface or several
// at once: each is answered and runs with the scanner processing on its own, and each is followed
// by the desktop taking processing back, before any later calibration switches it again, and by a
// fetch of the calibration files. New threads are refused throughout, as they are to a process
// that has used its threads up: neither the relay nor the restore may need one per task.
TEST(ScannerRoutingTest, EveryRelayedCalibrationIsAnsweredAndRestored) {
    const struct {
        const char* name;
        std::size_t interfaces;
        int rounds;
    } cases[] = {
        {"OneInterface", 1, 100},
        {"TwoInterfacesAtOnce", 2, 50},
    };
    for (const auto& row : cases) {
        InPrivateNetwork([&] {
            Routing routing;
            // Made before threads are refused: its client runs on a thread of its own.
            UserInterface scanner(Kor::Sorn::Engine::scannerPort);
            const auto counted = scanner.Call(1, "Journal").at("Output").size();
            // The scanner's tasks since the calibrations began, counted by type and input.
            const auto count = [&](const json& entry) {
                const auto journal = scanner.Call(1, "Journal").at("Output");
                return std::count(journal.begin() + static_cast<std::ptrdiff_t>(counted), journal.end(), entry);
            };
            std::vector<UserInterface*> interfaces{&routing.first, &routing.second};
            interfaces.resize(row.interfaces);
            const auto indexOf = [&](int round, std::size_t ui) {
                return static_cast<std::int64_t>(2 * (round * interfaces.size() + ui) + 1);
            };

            const Kor::Testing::RefusedThreadStarts refused;
            for (int round = 0; round < row.rounds; ++round) {
                for (std::size_t ui = 0; ui < interfaces.size(); ++ui) {
                    interfaces[ui]->Send(indexOf(round, ui), "CalibrateCameras");
                }
                for (std::size_t ui = 0; ui < interfaces.size(); ++ui) {
                    interfaces[ui]->Send(indexOf(round, ui) + 1, "SystemInfo");
                }
                for (std::size_t ui = 0; ui < interfaces.size(); ++ui) {
                    const auto answer = CalibrationAnswer(*interfaces[ui], indexOf(round, ui));
                    ASSERT_FALSE(answer.is_null()) << row.name << ": round " << round << ", interface " << ui;
                    ASSERT_EQ(answer.at("State"), "Completed") << row.name << ": " << answer.dump();
                }
            }
            const auto calibrations = static_cast<std::ptrdiff_t>(row.rounds * row.interfaces);
            const json back{"SetProcessingDevices", {false, true}};
            EXPECT_TRUE(Kor::Testing::Eventually([&] { return count(back) == calibrations; }))
                << row.name << ": " << count(back) << " switches back after " << calibrations << " calibrations";
            EXPECT_EQ(count({"CalibrateCameras", nullptr}), calibrations) << row.name;
            const auto journal = scanner.Call(1, "Journal").at("Output");
            const auto modes = TraceProcessingModes(journal, counted);
            EXPECT_EQ(modes.calibrationsOutOfMode, std::vector<std::size_t>()) << row.name;
            EXPECT_EQ(modes.last, json({false, true})) << row.name;
            // Only the files that the last calibration left are needed, so earlier fetches may be
            // skipped; that one is not.
            const json download{"DownloadFile", "Calibration/Turntable/Turntable.json"};
            EXPECT_TRUE(Kor::Testing::Eventually([&] {
                const auto now = scanner.Call(1, "Journal").at("Output");
                const auto calibration = std::find(now.rbegin(), now.rend(), json{"CalibrateCameras", nullptr});
                return std::find(now.rbegin(), calibration, download) != calibration;
            })) << row.name;
        });
    }
}

// The next final report that the interface receives, whatever its "Index" is.
json NextFinal(UserInterface& ui) {
    for (;;) {
        const auto frame = json::parse(ui.Client().NextText());
        const auto task = frame.find("Task");
        if (task == frame.end()) {
            continue;
        }
        const auto state = task->value("State", std::string());
        if (state == "Completed" || state == "Failed" || state == "Cancelled") {
            return *task;
        }
    }
}

// Frames of a relayed type are read at the door as every task is read: an index of any number
// (a floating one truncated, a negative one as it is) is relayed and answered; one that does not
// read as a task index is answered with a sentence naming what is wrong and never reaches the
// scanner. A task that names no type is answered as the engine answers it without a scanner.
TEST(ScannerRoutingTest, EveryRelayedFrameIsAnsweredAndOnlyReadableOnesReachTheScanner) {
    const std::string prefix = "Cannot relay SystemInfo to the scanner: the task";
    const struct {
        const char* name;
        json index;
        // The answer's "Index", State and Error; no error for a completed one.
        json answeredIndex;
        const char* state;
        std::string error;
    } rows[] = {
        {"FloatIndex", 7.5, 7, "Completed", ""},
        {"NegativeIndex", -3, -3, "Completed", ""},
        {"StringIndex", "7", "7", "Failed", prefix + "'s \"Index\" is a string, not a number."},
        {"NullIndex", nullptr, nullptr, "Failed", prefix + "'s \"Index\" is null, not a number."},
        {"BooleanIndex", true, true, "Failed", prefix + "'s \"Index\" is a boolean, not a number."},
        {"ArrayIndex", json::array({7}), json::array({7}), "Failed", prefix + "'s \"Index\" is an array, not a number."},
        {"ObjectIndex", json::object(), json::object(), "Failed", prefix + "'s \"Index\" is an object, not a number."},
        {"IndexPast64Bits", 9223372036854775808ULL, 9223372036854775808ULL, "Failed",
         prefix + "'s \"Index\" 9223372036854775808 is no 64-bit integer."},
    };
    InPrivateNetwork([&] {
        Routing routing;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            const json task{{"Index", row.index}, {"Type", "SystemInfo"}, {"Input", row.name}};
            routing.first.Client().SendText(json{{"Task", task}}.dump());
            const auto final = NextFinal(routing.first);
            EXPECT_EQ(final.at("Index"), row.answeredIndex);
            EXPECT_EQ(final.at("State"), row.state) << final.dump();
            EXPECT_EQ(final.value("Error", std::string()), row.error);
        }
        routing.first.Client().SendText(R"({"Task": {"Type": "SystemInfo", "Input": "NoIndex"}})");
        EXPECT_EQ(NextFinal(routing.first).value("Error", std::string()), prefix + " has no \"Index\".");

        // The type goes into the warning as the frame wrote it, and forges no line of its own.
        {
            Kor::Testing::LogCapture log;
            routing.first.Client().SendText(
                json{{"Task", {{"Index", "x"}, {"Type", "Forged\nE1224 00:00:00.000000 1 Engine.cpp:1] forged"}}}}.dump());
            EXPECT_EQ(NextFinal(routing.first).at("State"), "Failed");
            for (const auto& text : log.Texts()) {
                EXPECT_EQ(text.find('\n'), std::string::npos) << text;
            }
        }

        // Without a type, or with one that is no string: as the task server answers without a link.
        const std::vector<std::string> untyped{R"({"Task": {"Index": 20}})", R"({"Task": {"Index": 21, "Type": null}})",
                                               R"({"Task": {"Index": 22, "Type": 5}})"};
        std::vector<json> linkedAnswers;
        for (const auto& frame : untyped) {
            routing.first.Client().SendText(frame);
            linkedAnswers.push_back(NextFinal(routing.first));
            EXPECT_EQ(linkedAnswers.back().at("State"), "Failed") << frame;
        }
        EXPECT_EQ(routing.ScannerTasks(), (std::vector<json>{{"SystemInfo", "FloatIndex"}, {"SystemInfo", "NegativeIndex"}}));

        routing.engine.DisconnectScanner();
        for (std::size_t at = 0; at < untyped.size(); ++at) {
            routing.first.Client().SendText(untyped[at]);
            EXPECT_EQ(NextFinal(routing.first), linkedAnswers[at]) << untyped[at];
        }
    });
}

// An interface's cancellation reaches the scanner for its own relayed task only, by the index as
// the engine read it: not for an index that is no number, one of the engine's own requests, or
// another interface's task.
TEST(ScannerRoutingTest, OnlyAnInterfacesOwnRelayedTasksAreCancelledOnTheScanner) {
    InPrivateNetwork([] {
        Routing routing;
        routing.first.Send(3, "SystemInfo", {{"scanner", "hold"}});
        for (;;) {
            const auto frame = json::parse(routing.first.Client().NextText());
            if (frame.contains("Task") && frame.at("Task").value("State", "") == "Started") {
                break;
            }
        }
        routing.first.Client().SendText(R"({"CancelTasks": [{"Index": "3", "Type": "SystemInfo"}]})");
        routing.first.Client().SendText(R"({"CancelTasks": [{"Index": 1000000002, "Type": "DownloadFile"}]})");
        routing.second.Client().SendText(R"({"CancelTasks": [{"Index": 3, "Type": "SystemInfo"}]})");
        // The engine reads an interface's frames in order, and the scanner its link's.
        EXPECT_EQ(routing.first.Call(4, "SystemInfo").at("State"), "Completed");
        EXPECT_EQ(routing.second.Call(5, "SystemInfo").at("State"), "Completed");
        const std::vector<json> before{{"SystemInfo", {{"scanner", "hold"}}}, {"SystemInfo", nullptr},
                                       {"SystemInfo", nullptr}};
        EXPECT_EQ(routing.ScannerTasks(), before);

        routing.first.Client().SendText(R"({"CancelTasks": [{"Index": 3.9}, {"Index": 3}]})");
        EXPECT_EQ(routing.first.Final(3).at("State"), "Cancelled");
        auto after = before;
        after.push_back({"CancelTasks", {{{"Index", 3}, {"Type", "SystemInfo"}}}});
        EXPECT_EQ(routing.ScannerTasks(), after);
    });
}

// The scanner's reports reach every interface, but not one whose own local task holds the index:
// there it would be taken for that task's report. Here the local task waits for its upload.
TEST(ScannerRoutingTest, ARelayedReportSkipsAnInterfaceWhoseLocalTaskHoldsItsIndex) {
    InPrivateNetwork([] {
        Routing routing;
        ASSERT_EQ(routing.second.Call(1, "NewProject", "Local").at("State"), "Completed");
        routing.second.Send(7, "Import");
        // The engine reads an interface's frames in order: once the relayed task sent after the
        // import is answered, the engine holds the import, whenever the client's frame left.
        ASSERT_EQ(routing.second.Call(5, "SystemInfo").at("State"), "Completed");
        EXPECT_EQ(routing.first.Call(7, "SystemInfo").at("State"), "Completed");
        // The scanner's answers reach the interfaces in order: the one of task 7 came first.
        EXPECT_EQ(routing.first.Call(8, "SystemInfo").at("State"), "Completed");
        EXPECT_EQ(routing.second.Final(8).at("Type"), "SystemInfo");
        for (const auto& final : routing.second.TakeFinals()) {
            EXPECT_NE(final.at("Index"), 7) << "another interface's report: " << final.dump();
        }
        routing.second.Client().SendText(R"({"CancelTasks": [{"Index": 7}]})");
        EXPECT_EQ(routing.second.Final(7).at("Type"), "Import");
    });
}

// A relayed task's buffer, header and bytes alike, skips an interface whose local task holds
// the buffer's index: it would take the buffer for its own task's.
TEST(ScannerRoutingTest, ARelayedBufferSkipsAnInterfaceWhoseLocalTaskHoldsItsIndex) {
    InPrivateNetwork([] {
        Routing routing;
        ASSERT_EQ(routing.second.Call(1, "NewProject", "Local").at("State"), "Completed");
        routing.second.Send(7, "Import");
        // The engine reads an interface's frames in order: once the relayed task sent after the
        // import is answered, the engine holds the import, whenever the client's frame left.
        ASSERT_EQ(routing.second.Call(8, "SystemInfo").at("State"), "Completed");
        constexpr std::uint64_t size = 3000;
        // The scanner writes the task's index in place of $INDEX.
        const auto header = R"({"Buffer":{"Index":0,"Size":)" + std::to_string(size) + R"(,"Task":{"Index":$INDEX}}})";
        routing.first.Send(7, "Frames", json{header, {{"binary", size}}});
        auto first = json::parse(routing.first.Client().NextText());
        while (!first.contains("Buffer")) {
            first = json::parse(routing.first.Client().NextText());
        }
        EXPECT_EQ(routing.first.Client().Next().payload.size(), size);
        EXPECT_EQ(routing.first.Final(7).at("State"), "Completed");
        // The scanner answers in order, and the engine forwards in the order the scanner sends: a
        // relayed task sent now is answered after whatever the buffer left for this interface.
        routing.second.Client().SendText(R"({"Task":{"Index":9,"Type":"SystemInfo"}})");
        for (;;) {
            const auto frame = routing.second.Client().Next();
            ASSERT_TRUE(frame.text) << "bytes of another interface's buffer";
            const auto received = json::parse(frame.payload);
            EXPECT_FALSE(received.contains("Buffer")) << received.dump();
            if (received.contains("Task") && received.at("Task").at("Index") == 9 &&
                received.at("Task").value("State", "") == "Completed") {
                break;
            }
        }
        routing.second.Client().SendText(R"({"CancelTasks": [{"Index": 7}]})");
        EXPECT_EQ(routing.second.Final(7).at("Type"), "Import");
    });
}

// Every relayed task gets an answer, and no interface can pose as the engine.
TEST(ScannerRoutingTest, TasksThatCannotBeRelayedAreAnsweredFailed) {
    InPrivateNetwork([] {
        Routing routing({"--refuse-scanner-processing"});
        const auto reserved = routing.first.Call(1000000000, "SetExposure", 1);
        EXPECT_EQ(reserved.at("State"), "Failed");
        EXPECT_EQ(reserved.at("Error"),
                  "Task index 1000000000 is reserved for the engine's requests to the scanner; number tasks below "
                  "1000000000.");
        const auto refused = routing.first.Call(2, "CalibrateCameras");
        EXPECT_EQ(refused.at("State"), "Failed");
        EXPECT_EQ(refused.at("Error"), "Cannot relay CalibrateCameras to the scanner: Scanner request "
                                       "SetProcessingDevices failed: The scanner cannot process scans now.");
        EXPECT_EQ(routing.ScannerTasks(), (std::vector<json>{{"SetProcessingDevices", {true, false}}}));
    });
}

// A task frame that neither the engine nor the scanner could read is answered by the engine,
// whether its type is the engine's own or the scanner's.
TEST(ScannerRoutingTest, UnreadableTaskFramesOfALinkedEngineAreAnsweredFailed) {
    InPrivateNetwork([] {
        Routing routing;
        const std::string overflow = "[json.exception.out_of_range.406] number overflow parsing '1e400'";
        routing.first.Client().SendText(R"({"Task":{"Index":1,"Input":{"scale":1e400},"Type":"Import"}})");
        routing.first.Client().SendText(R"({"Task":{"Index":2,"Input":1e400,"Type":"SetExposure"}})");
        for (const std::int64_t index : {1, 2}) {
            const auto report = routing.first.Final(index);
            EXPECT_EQ(report.at("State"), "Failed") << report.dump();
            EXPECT_EQ(report.value("Error", ""), overflow) << report.dump();
        }
    });
}

// One interface's cancellation ends its own relayed tasks only, also when it names the index of
// the other's: the scanner tells tasks apart by their index alone, so that index is not passed on.
TEST(ScannerRoutingTest, OneInterfacesCancellationLeavesTheOthersRelayedTasks) {
    const struct {
        const char* name;
        json cancel;
    } rows[] = {
        {"all its tasks", {{"CancelAllTasks", nullptr}}},
        {"its task and the other's by index",
         {{"CancelTasks", {{{"Index", 1}, {"Type", "Slow"}}, {{"Index", 2}, {"Type", "Slow"}}}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InPrivateNetwork([&] {
            Routing routing;
            routing.first.Send(1, "Slow", 1000);
            // The engine handles an interface's frames in order: task 1 is relayed by now.
            EXPECT_EQ(routing.first.Call(3, "ListProjects").at("State"), "Completed");
            routing.second.Send(2, "Slow", 600000);
            routing.second.Client().SendText(row.cancel.dump());
            EXPECT_EQ(routing.second.Final(2).at("State"), "Cancelled");
            EXPECT_EQ(routing.first.Final(1).at("State"), "Completed");
            std::vector<json> cancels;
            for (const auto& task : routing.ScannerTasks()) {
                if (task.at(0) == "CancelTasks") {
                    cancels.push_back(task.at(1));
                }
            }
            EXPECT_EQ(cancels, std::vector<json>{json::parse(R"([{"Index": 2, "Type": "Slow"}])")});
        });
    }
}

// An upload belongs to the interface that sends it: under the index of another interface's
// relayed task it stays with the engine, which runs none of the sender's tasks under it, and
// never reaches that task on the scanner.
TEST(ScannerRoutingTest, AnUploadUnderAnotherInterfacesRelayedTaskStaysWithItsSender) {
    InPrivateNetwork([] {
        Routing routing({"--calibration-rig"});
        const json task{{"Index", 1}, {"Type", "ProcessCalibrationData"}, {"Input", 1}};
        auto& client = routing.first.Client();
        client.SendText(json{{"Task", task}}.dump());
        EXPECT_EQ(routing.first.Call(2, "ListProjects").at("State"), "Completed");
        const std::string theirs = "another interface's bytes";
        routing.second.Client().SendText(
            json{{"Buffer", {{"Index", 0}, {"Size", theirs.size()}, {"Task", {{"Index", 1}}}}}}.dump());
        routing.second.Client().SendBinary(theirs);
        EXPECT_EQ(routing.second.Call(2, "ListProjects").at("State"), "Completed");

        // The scanner answers the upload reversed.
        const std::string own = "own bytes";
        client.SendText(json{{"Buffer", {{"Index", 0}, {"Size", own.size()}, {"Task", task}}}}.dump());
        client.SendBinary(own);
        std::string answer;
        for (;;) {
            const auto frame = json::parse(client.NextText());
            if (frame.contains("Buffer")) {
                answer = client.Next().payload;
            } else if (frame.contains("Task") && frame.at("Task").at("Index") == 1 &&
                       frame.at("Task").value("State", "") != "Started") {
                EXPECT_EQ(frame.at("Task").at("State"), "Completed") << frame.dump();
                break;
            }
        }
        EXPECT_EQ(answer, std::string(own.rbegin(), own.rend()));
    });
}

// Buffers of relayed tasks pass the engine in both directions; those of local tasks stay local.
TEST(ScannerRoutingTest, BuffersOfRelayedTasksPassTheEngine) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* uploadedTo;
    } cases[] = {
        {"DesktopServesUploadFile", {}, "Engine"},
        {"PassthroughRelaysUploadFile", {"--no-streaming"}, "Scanner"},
    };
    for (const auto& row : cases) {
        InPrivateNetwork([&] {
            Routing routing(row.options);
            routing.first.Send(5, "Frames", json{R"({"Buffer":{"Index":0,"Size":6,"Task":{"Index":5}}})",
                                                  {{"binary", 4}}, {{"binary", 2}}});
            auto header = json::parse(routing.first.Client().NextText());
            while (!header.contains("Buffer")) {
                header = json::parse(routing.first.Client().NextText());
            }
            EXPECT_EQ(header.at("Buffer").at("Size"), 6) << row.name;
            EXPECT_EQ(routing.first.Client().Next().payload, "bbbb") << row.name;
            EXPECT_EQ(routing.first.Client().Next().payload, "bb") << row.name;
            EXPECT_EQ(routing.first.Final(5).at("State"), "Completed") << row.name;

            const std::string bytes = "uploaded bytes";
            const json upload{{"Index", 6}, {"Type", "UploadFile"}, {"Input", "Uploaded.bin"}};
            routing.first.Client().SendText(json{{"Task", upload}}.dump());
            routing.first.Client().SendText(
                json{{"Buffer", {{"Index", 0}, {"Size", bytes.size()}, {"Task", upload}}}}.dump());
            routing.first.Client().SendBinary(bytes);
            EXPECT_EQ(routing.first.Final(6).at("State"), "Completed") << row.name;
            EXPECT_EQ(Kor::Testing::ReadFileBytes(routing.directory / (std::string(row.uploadedTo) + "/Uploaded.bin")),
                      bytes)
                << row.name;
        });
    }
}

// A scanner frame that belongs to no buffer has nowhere to go, whatever its size, and a relayed
// buffer header that announces no size has no frames: they are dropped with a warning, and the
// interface gets the header and the task's end alone.
TEST(ScannerRoutingTest, ScannerFramesOfNoBufferAreDroppedWithAWarning) {
    InPrivateNetwork([] {
        Routing routing;
        Kor::Testing::LogCapture log;
        routing.first.Send(5, "Frames",
                           json{{{"binary", 0}}, R"({"Buffer":{"Index":0,"Task":{"Index":5}}})", {{"binary", 4}}});
        bool headerSeen = false;
        for (;;) {
            const auto frame = routing.first.Client().Next();
            ASSERT_TRUE(frame.text) << frame.payload.size() << " bytes relayed";
            const auto value = json::parse(frame.payload);
            if (value.contains("Buffer")) {
                EXPECT_FALSE(value.at("Buffer").contains("Size"));
                headerSeen = true;
            } else if (value.contains("Task") && value.at("Task").value("State", "") == "Completed") {
                break;
            }
        }
        EXPECT_TRUE(headerSeen);
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Dropping unexpected binary frame from the scanner (0 bytes)."));
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Dropping unexpected binary frame from the scanner (4 bytes)."));
    });
}

// Frames that the engine cannot read, frames of none of its requests, and a task's reports after
// its final one reach no interface: each is dropped with one warning that shows its start,
// escaped and with passwords masked, so that no frame goes without a word and none forges a line
// or shows a secret. A state of a name the engine does not know (a newer scanner's) is relayed.
TEST(ScannerRoutingTest, ScannerFramesTheEngineDropsAreLoggedOnceEach) {
    const std::string unreadable = "Dropping an unreadable frame from the scanner (";
    const std::string unawaited = "Dropping a frame from the scanner for request 1999999999, which nothing waits for: ";
    const struct {
        const char* name;
        json frames;
        std::vector<std::string> warning; // its parts, in order; none: nothing logged
        bool relayed = false;             // whether the first frame reaches the interface
    } rows[] = {
        {"NoJson", {"no frame at all"}, {unreadable, "[json.exception.parse_error.101]", "): no frame at all"}},
        {"UnknownState", {R"({"Task":{"Index":$INDEX,"State":"Bogus"}})"}, {}, true},
        {"PasswordInNoJson",
         {R"({"Task":{"Index":$INDEX,"network":{"password":"secret-2","ssid":"lab")"},
         {unreadable, R"({"Task":{"Index":)", R"("network":{"password":"********","ssid":"lab")"}},
        {"PasswordInAFrameOfTheWrongShape",
         {R"({"Task":{"Index":"$INDEX","Password":"secret-3"}})"},
         {unreadable, "type must be an integer, but is string): ", R"("Password":"********")"}},
        {"StateANumber",
         {R"({"Task":{"Index":$INDEX,"State":4}})"},
         {unreadable, "type must be string, but is number): "}},
        {"IndexAString",
         {R"({"Task":{"Index":"$INDEX","State":"Completed"}})"},
         {unreadable, "type must be an integer, but is string): "}},
        {"BufferIndexAnArray",
         {R"({"Buffer":{"Index":0,"Task":{"Index":[$INDEX]}}})"},
         {unreadable, "type must be an integer, but is array): "}},
        {"TaskANumber", {R"({"Task":7})"}, {unreadable, R"(): {"Task":7})"}},
        {"ControlCharacters", {"\x1b[2J\nforged line"}, {unreadable, R"(): \x1b[2J\nforged line)"}},
        {"ThirtyMegabytes", {{{"text", 30000000}}}, {unreadable, "): tttttttttt", "… (30000000 bytes)"}},
        {"OfNoRequest",
         {R"({"Task":{"Index":1999999999,"State":"Completed"}})"},
         {unawaited, R"({"Task":{"Index":1999999999,"State":"Completed"}})"}},
        {"BufferOfNoRequest",
         {R"({"Buffer":{"Index":0,"Size":3,"Task":{"Index":1999999999}}})", {{"binary", 3}}},
         {unawaited, R"({"Buffer":{"Index":0,"Size":3,)"}},
        {"AFinalReportTwice",
         {R"({"Task":{"Index":$INDEX,"State":"Completed"}})"},
         {"Dropping the Completed report of task ", " (Frames) after its end: "},
         true},
    };
    InPrivateNetwork([&] {
        Routing routing;
        std::int64_t index = 1;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            Kor::Testing::LogCapture log;
            const auto frames = index;
            routing.first.Send(frames, "Frames", row.frames);
            // The scanner answers in order: the frames came before this answer.
            routing.first.Send(frames + 1, "SystemInfo");
            index += 2;
            std::vector<std::string> relayed;
            for (;;) {
                const auto frame = routing.first.Client().Next();
                relayed.push_back(frame.payload);
                const auto value = json::parse(frame.payload, nullptr, false);
                if (value.is_object() && value.contains("Task") && value.at("Task").at("Index") == frames + 1 &&
                    value.at("Task").value("State", "") == "Completed") {
                    break;
                }
            }
            std::vector<std::string> dropped;
            for (const auto& line : log.Lines()) {
                if (line.severity == google::GLOG_WARNING && line.text.find("Dropping") != std::string::npos) {
                    dropped.push_back(line.text);
                }
            }
            const auto scripted = [&](const json& text) {
                return text.is_string() && std::any_of(relayed.begin(), relayed.end(), [&](const std::string& payload) {
                           auto expected = text.get<std::string>();
                           const auto at = expected.find("$INDEX");
                           if (at != std::string::npos) {
                               expected.replace(at, 6, std::to_string(frames));
                           }
                           return payload == expected;
                       });
            };
            for (const auto& text : dropped) {
                EXPECT_EQ(text.find("secret"), std::string::npos) << text;
            }
            EXPECT_EQ(scripted(row.frames.at(0)), row.relayed);
            if (row.warning.empty()) {
                EXPECT_EQ(dropped, std::vector<std::string>());
                continue;
            }
            ASSERT_EQ(dropped.size(), 1U) << ::testing::PrintToString(dropped);
            std::size_t at = 0;
            for (const auto& part : row.warning) {
                at = dropped[0].find(part, at);
                ASSERT_NE(at, std::string::npos) << "no " << part << " in " << dropped[0];
                at += part.size();
            }
            EXPECT_EQ(dropped[0].find('\n'), std::string::npos);
            EXPECT_LT(dropped[0].size(), 500U);
        }
    });
}

// The uploads of one relayed task reach the scanner whole while its answers, a buffer for each,
// come back through the same relay: large ones, which keep both directions' queues full, and
// one of no bytes, which is a header and one empty frame.
TEST(ScannerRoutingTest, UploadsOfOneRelayedTaskPassWhileItsAnswersComeBack) {
    InPrivateNetwork([] {
        Routing routing({"--calibration-rig"});
        const std::vector<std::string> uploads{std::string(6'000'000, 'a') + "z", "", "b",
                                               std::string(6'000'000, 'c') + "y", "de"};
        const json task{{"Index", 7}, {"Type", "ProcessCalibrationData"}, {"Input", uploads.size()}};
        auto& client = routing.first.Client();
        client.SendText(json{{"Task", task}}.dump());
        for (std::size_t index = 0; index < uploads.size(); ++index) {
            client.SendText(json{{"Buffer", {{"Index", index}, {"Size", uploads[index].size()}, {"Task", task}}}}.dump());
            client.SendBinary(uploads[index]);
        }

        // The scanner answers each upload reversed, as soon as it has it.
        std::vector<std::string> answers;
        json final;
        while (final.is_null()) {
            const auto frame = json::parse(client.NextText());
            if (frame.contains("Buffer")) {
                const auto size = frame.at("Buffer").at("Size").get<std::size_t>();
                std::string bytes;
                do {
                    bytes += client.Next().payload;
                } while (bytes.size() < size);
                answers.push_back(bytes);
            } else if (frame.contains("Task") && frame.at("Task").at("Index") == 7 &&
                       frame.at("Task").value("State", "") != "Started") {
                final = frame.at("Task");
            }
        }
        EXPECT_EQ(final.at("State"), "Completed") << final.dump();
        ASSERT_EQ(answers.size(), uploads.size());
        for (std::size_t index = 0; index < uploads.size(); ++index) {
            EXPECT_EQ(answers[index], std::string(uploads[index].rbegin(), uploads[index].rend())) << "upload " << index;
        }
    });
}

// Relayed tasks and their answers may carry passwords (a network's, for example): the engine's
// logs show them masked.
TEST(ScannerRoutingTest, RelayedPasswordsAreLoggedMasked) {
    InPrivateNetwork([] {
        Routing routing;
        Kor::Testing::LogCapture log;
        const json input{{"network", {{"ssid", "lab"}, {"Password", "secret-1"}}}};
        EXPECT_EQ(routing.first.Call(1, "SetExposure", input).at("Output"), input);
        EXPECT_EQ(routing.first.Call(1000000001, "SetExposure", input).at("State"), "Failed");
        bool masked = false;
        for (const auto& text : log.Texts()) {
            EXPECT_EQ(text.find("secret-1"), std::string::npos) << text;
            masked = masked || text.find(R"("Password":"********")") != std::string::npos;
        }
        EXPECT_TRUE(masked);
    });
}

} // namespace
