#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LinkedEngine.h"
#include "Support/Eventually.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"

// A scanner that takes the link and then answers nothing, or nothing sensible, must cost the
// engine's user interfaces no more than that scanner: its set-up and its relayed tasks end with a
// reason, and meanwhile everybody else is served.

namespace {

using Kor::Testing::AskScanner;
using Kor::Testing::InPrivateNetwork;
using Kor::Testing::UserInterface;
using nlohmann::json;

const char* const misbehaviours[] = {"silent", "garbage"};

bool ScannerReceived(const std::string& type) {
    for (const auto& entry : AskScanner("Journal")) {
        if (entry.at(0) == type) {
            return true;
        }
    }
    return false;
}

// A scanner on its own workspace, behaving as told before anybody links to it.
struct ScannerRig {
    explicit ScannerRig(const std::string& misbehaviour = "answer") {
        Kor::Testing::WriteScannerFiles(directory / "Scanner");
        scanner = std::make_unique<Kor::Testing::TestScannerProcess>(directory / "Scanner");
        AskScanner("Misbehave", misbehaviour);
    }

    Kor::Testing::TemporaryDirectory directory;
    std::unique_ptr<Kor::Testing::TestScannerProcess> scanner;
};

// Sets the variable that forces pass-through mode for the life of the object.
class ForcedPassthrough {
public:
    ForcedPassthrough() { setenv(Kor::Sorn::Engine::passthroughVariable, "", 1); }
    ~ForcedPassthrough() { unsetenv(Kor::Sorn::Engine::passthroughVariable); }
};

const json unlinked = {{"connected", false}, {"host", ""}};

// Why a scanner that never answers is not linked.
const char* const unanswered = "The scanner at '127.0.0.1' is not linked: Scanner request GetProtocolInfo timed out.";

// With the product's waits (a minute for each request of the set-up) the set-up is certainly
// still waiting while the other interface asks; a later link task ends it at once.
TEST(SilentScannerTest, LinkingHoldsNoOtherInterface) {
    for (const std::string misbehaviour : misbehaviours) {
        InPrivateNetwork([&] {
            ScannerRig rig(misbehaviour);
            Kor::Testing::TestEngine engine(rig.directory / "Engine", 1);
            UserInterface linking(engine.Port());
            UserInterface other(engine.Port());
            linking.Send(1, "ConnectScanner", "127.0.0.1");
            ASSERT_TRUE(Kor::Testing::Eventually([] { return ScannerReceived("GetProtocolInfo"); })) << misbehaviour;

            other.Send(1, "GetProtocolInfo");
            EXPECT_EQ(other.Final(1).at("State"), "Completed") << misbehaviour;
            other.Send(2, "GetScannerStatus");
            EXPECT_EQ(other.Final(2).at("Output"), json({{"connected", false}, {"host", ""}})) << misbehaviour;
            other.Send(3, "DisconnectScanner");
            EXPECT_EQ(other.Final(3).at("State"), "Completed") << misbehaviour;

            const auto connect = linking.Final(1);
            EXPECT_EQ(connect.at("State"), "Failed") << misbehaviour;
            EXPECT_EQ(connect.value("Error", ""), "Cannot reach a scanner at '127.0.0.1'.") << misbehaviour;
            EXPECT_FALSE(engine.ScannerStatus().connected) << misbehaviour;
        });
    }
}

// A scanner that does not answer within the link's waits is not linked: every interface hears
// that no scanner is linked, and the log says why.
TEST(SilentScannerTest, AScannerThatDoesNotAnswerIsNotLinked) {
    for (const std::string misbehaviour : misbehaviours) {
        InPrivateNetwork([&] {
            ScannerRig rig(misbehaviour);
            Kor::Testing::TestEngine engine(rig.directory / "Engine", Kor::Testing::hastyTimeDivisor);
            // Made after the engine, whose workspace sets up logging afresh.
            Kor::Testing::LogCapture log;
            UserInterface ui(engine.Port());
            const auto connect = ui.Call(1, "ConnectScanner", "127.0.0.1");
            EXPECT_EQ(connect.at("State"), "Failed") << misbehaviour;
            // The task fails as any failed link does.
            EXPECT_EQ(connect.value("Error", ""), "Cannot reach a scanner at '127.0.0.1'.") << misbehaviour;
            EXPECT_TRUE(
                log.Contains(google::GLOG_WARNING, std::string("ConnectScanner to 127.0.0.1 failed: ") + unanswered))
                << misbehaviour;
            const std::vector<json> told = {{{"ScannerStatus", unlinked}}};
            EXPECT_EQ(ui.TakeMessages(), told) << misbehaviour;
            EXPECT_EQ(ui.Call(2, "GetScannerStatus").at("Output"), unlinked) << misbehaviour;
            EXPECT_FALSE(engine.Passthrough()) << misbehaviour;
        });
    }
}

// In pass-through mode every other task goes to the scanner; the tasks about the link never do,
// so that a silent scanner can still be left.
TEST(SilentScannerTest, LinkTasksStayWithTheEngineInPassthrough) {
    InPrivateNetwork([] {
        ScannerRig rig;
        const ForcedPassthrough passthrough;
        Kor::Testing::TestEngine engine(rig.directory / "Engine", Kor::Testing::hastyTimeDivisor);
        UserInterface ui(engine.Port());
        ASSERT_EQ(ui.Call(1, "ConnectScanner", "127.0.0.1").at("State"), "Completed");
        ASSERT_TRUE(engine.Passthrough());
        AskScanner("Misbehave", "silent");

        EXPECT_EQ(ui.Call(2, "GetScannerStatus").at("Output"), json({{"connected", true}, {"host", "127.0.0.1"}}));
        const auto again = ui.Call(3, "ConnectScanner", "127.0.0.1");
        EXPECT_EQ(again.value("Error", ""), "Cannot reach a scanner at '127.0.0.1'.");
        EXPECT_EQ(ui.Call(4, "DisconnectScanner").at("State"), "Completed");

        std::vector<std::string> types;
        for (const auto& entry : AskScanner("Journal")) {
            types.push_back(entry.at(0));
        }
        for (const auto* type : {"GetScannerStatus", "ConnectScanner", "DisconnectScanner"}) {
            EXPECT_EQ(std::count(types.begin(), types.end(), type), 0) << type;
        }
    });
}

// A relayed task that the scanner says nothing about for 600 s (6 s here) fails and is cancelled
// on the scanner; progress keeps a long task alive.
TEST(SilentScannerTest, ARelayedTaskEndsWhenTheScannerFallsSilent) {
    const struct {
        const char* name;
        const char* type;
        json input;
        const char* error; // empty: completes
    } cases[] = {
        {"NoWordForLongerThanTheBound", "Slow", 60000, "The scanner did not answer Slow for 6 s."},
        {"ProgressKeepsItAlive", "Progress", {{"every", 300}, {"for", 9000}}, ""},
    };
    for (const auto& row : cases) {
        InPrivateNetwork([&] {
            ScannerRig rig;
            Kor::Testing::TestEngine engine(rig.directory / "Engine", Kor::Testing::hastyTimeDivisor);
            UserInterface ui(engine.Port());
            ASSERT_EQ(ui.Call(1, "ConnectScanner", "127.0.0.1").at("State"), "Completed") << row.name;
            const auto sent = std::chrono::steady_clock::now();
            ui.Send(2, row.type, row.input);
            const auto final = ui.Final(2);
            if (std::string(row.error).empty()) {
                EXPECT_EQ(final.at("State"), "Completed") << row.name << final;
                return;
            }
            EXPECT_EQ(final.at("State"), "Failed") << row.name;
            EXPECT_EQ(final.value("Error", ""), row.error) << row.name;
            EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(6)) << row.name;
            const json cancel = {"CancelTasks", {{{"Index", 2}, {"Type", row.type}}}};
            EXPECT_TRUE(Kor::Testing::Eventually([&] {
                const auto journal = AskScanner("Journal");
                return std::find(journal.begin(), journal.end(), cancel) != journal.end();
            })) << row.name;
        });
    }
}

// A lost link fails the relayed tasks it carried instead of leaving their interfaces waiting.
TEST(SilentScannerTest, ALostLinkFailsItsRelayedTasks) {
    InPrivateNetwork([] {
        ScannerRig rig;
        Kor::Testing::TestEngine engine(rig.directory / "Engine", Kor::Testing::hastyTimeDivisor);
        UserInterface ui(engine.Port());
        ASSERT_EQ(ui.Call(1, "ConnectScanner", "127.0.0.1").at("State"), "Completed");
        // Silent rather than busy: a busy scanner would not show its journal either.
        AskScanner("Misbehave", "silent");
        ui.Send(2, "SetExposure", 5);
        ASSERT_TRUE(Kor::Testing::Eventually([] { return ScannerReceived("SetExposure"); }));
        rig.scanner->Kill();
        const auto final = ui.Final(2);
        EXPECT_EQ(final.at("State"), "Failed");
        EXPECT_EQ(final.value("Error", ""), "The scanner connection was lost.");
    });
}

// The status says whether a scanner is linked and to which host, nothing else, whether the link
// was made or failed; the reason of a failure is the linking call's (at start-up it goes to
// standard error).
TEST(SilentScannerTest, TheStatusHoldsTheLinkAndTheHostAlone) {
    const json linked = {{"connected", true}, {"host", "127.0.0.1"}};
    const char* const uncalibrated =
        "Cannot set up the scanner at '127.0.0.1' for desktop processing: Scanner request DownloadFile failed: ";
    const struct {
        const char* name;
        const char* misbehaviour; // nullptr: no scanner at all
        bool calibrated;
        const char* error;      // the beginning of the reason; nullptr: linked
        std::vector<json> told; // the status messages of the link attempt
    } cases[] = {
        {"Linked", "answer", true, nullptr, {linked}},
        // An unreachable scanner changes nothing that the interfaces were told.
        {"NoScanner", nullptr, true, "", {}},
        {"NoCalibrationCards", "answer", false, uncalibrated, {unlinked}},
        {"Silent", "silent", true, unanswered, {unlinked}},
    };
    for (const auto& row : cases) {
        InPrivateNetwork([&] {
            Kor::Testing::TemporaryDirectory directory;
            std::unique_ptr<ScannerRig> rig;
            if (row.misbehaviour != nullptr) {
                rig = std::make_unique<ScannerRig>(row.misbehaviour);
                if (!row.calibrated) {
                    std::filesystem::remove(Kor::Sorn::Workspace(rig->directory / "Scanner").CalibrationCardFilename());
                }
            }
            Kor::Testing::TestEngine engine(directory / "Engine", Kor::Testing::hastyTimeDivisor);
            UserInterface ui(engine.Port());
            // As at start-up.
            std::string error;
            try {
                engine.ConnectScanner("127.0.0.1", Kor::Sorn::Engine::scannerPort);
            } catch (const std::exception& thrown) {
                error = thrown.what();
            }
            if (row.error == nullptr) {
                EXPECT_EQ(error, "") << row.name;
            } else {
                EXPECT_NE(error, "") << row.name;
                EXPECT_EQ(error.rfind(row.error, 0), 0U) << row.name << ": " << error;
            }
            // The answer comes after every message sent before the task.
            const auto status = ui.Call(1, "GetScannerStatus").at("Output");
            EXPECT_EQ(status, row.error == nullptr ? linked : unlinked) << row.name;
            std::vector<json> told;
            for (const auto& message : ui.TakeMessages()) {
                told.push_back(message.at("ScannerStatus"));
            }
            EXPECT_EQ(told, row.told) << row.name;

            EXPECT_EQ(ui.Call(2, "DisconnectScanner").at("State"), "Completed") << row.name;
            EXPECT_EQ(ui.Call(3, "GetScannerStatus").at("Output"), unlinked) << row.name;
        });
    }
}

// A link task is the engine's own however its type is spelled: written with escapes, it still
// leaves the other interfaces served while the scanner stays silent.
TEST(SilentScannerTest, LinkTasksSpelledWithEscapesHoldNoOtherInterface) {
    InPrivateNetwork([] {
        ScannerRig rig("silent");
        Kor::Testing::TestEngine engine(rig.directory / "Engine", 1);
        UserInterface linking(engine.Port());
        UserInterface other(engine.Port());
        linking.Client().SendText(R"({"Task":{"Index":1,"Input":"127.0.0.1","Type":"Connect\u0053canner"}})");
        ASSERT_TRUE(Kor::Testing::Eventually([] { return ScannerReceived("GetProtocolInfo"); }));

        EXPECT_EQ(other.Call(1, "GetProtocolInfo").at("State"), "Completed");
        other.Client().SendText(R"({"Task":{"Index":2,"Type":"Disconnect\u0053canner"}})");
        EXPECT_EQ(other.Final(2).at("State"), "Completed");
        EXPECT_EQ(linking.Final(1).at("State"), "Failed");
    });
}

// Before a relayed calibration the engine has the scanner process on its own. While the scanner
// does not answer that switch, the other interfaces and the calibrating one itself are served,
// and the calibration and what is relayed after it wait for the switch, in their order.
TEST(SilentScannerTest, TheSwitchBeforeACalibrationHoldsNoInterface) {
    InPrivateNetwork([] {
        ScannerRig rig;
        Kor::Testing::TestEngine engine(rig.directory / "Engine", 1);
        UserInterface calibrating(engine.Port());
        UserInterface other(engine.Port());
        ASSERT_EQ(calibrating.Call(1, "ConnectScanner", "127.0.0.1").at("State"), "Completed");
        ASSERT_FALSE(engine.Passthrough());
        AskScanner("Misbehave", "silent");
        const auto linking = AskScanner("Journal").size();

        calibrating.Send(2, "CalibrateCameras");
        calibrating.Send(3, "SetExposure", 1);
        EXPECT_EQ(calibrating.Call(4, "GetProtocolInfo").at("State"), "Completed");
        EXPECT_EQ(other.Call(1, "GetProtocolInfo").at("State"), "Completed");
        ASSERT_TRUE(Kor::Testing::Eventually([&] { return AskScanner("Journal").size() > linking; }));
        const auto journal = AskScanner("Journal");
        EXPECT_EQ(std::vector<json>(journal.begin() + static_cast<std::ptrdiff_t>(linking), journal.end()),
                  std::vector<json>({{"SetProcessingDevices", {true, false}}}));

        // A lost scanner answers both, once each.
        rig.scanner->Kill();
        EXPECT_EQ(calibrating.Final(2).at("State"), "Failed");
        EXPECT_EQ(calibrating.Final(3).at("State"), "Failed");
        EXPECT_EQ(calibrating.Call(5, "GetProtocolInfo").at("State"), "Completed");
        EXPECT_EQ(calibrating.TakeFinals(), std::vector<json>());
    });
}

// A calibration that ends without the scanner's answer leaves the scanner processing on its own
// unless the engine switches it back: after the engine gave the calibration up, and after the
// switch before it went unanswered, which the scanner may still take.
TEST(SilentScannerTest, ACalibrationThatEndsUnansweredIsFollowedByTheSwitchBack) {
    const json toScanner{"SetProcessingDevices", {true, false}};
    const json back{"SetProcessingDevices", {false, true}};
    const struct {
        const char* name;
        const char* misbehaviour;
        const char* error;
        std::vector<json> tasks;
    } rows[] = {
        {"given up",
         "answer",
         "The scanner did not answer CalibrateCameras for 6 s.",
         {toScanner,
          {"CalibrateCameras", nullptr},
          {"CancelTasks", {{{"Index", 2}, {"Type", "CalibrateCameras"}}}},
          back}},
        {"switch unanswered",
         "silent",
         "Cannot relay CalibrateCameras to the scanner: Scanner request SetProcessingDevices timed out.",
         {toScanner, back}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InPrivateNetwork([&] {
            ScannerRig rig;
            Kor::Testing::TestEngine engine(rig.directory / "Engine", Kor::Testing::hastyTimeDivisor);
            UserInterface ui(engine.Port());
            ASSERT_EQ(ui.Call(1, "ConnectScanner", "127.0.0.1").at("State"), "Completed");
            const auto linked = AskScanner("Journal").size();
            // Longer than the engine waits for a word of it.
            AskScanner("DelayNext", {{"type", "CalibrateCameras"}, {"milliseconds", 60000}});
            AskScanner("Misbehave", row.misbehaviour);
            const auto final = ui.Call(2, "CalibrateCameras");
            EXPECT_EQ(final.at("State"), "Failed");
            EXPECT_EQ(final.value("Error", ""), row.error);
            std::vector<json> tasks;
            EXPECT_TRUE(Kor::Testing::Eventually([&] {
                const auto journal = AskScanner("Journal");
                tasks.assign(journal.begin() + static_cast<std::ptrdiff_t>(linked), journal.end());
                tasks.erase(std::remove_if(tasks.begin(), tasks.end(),
                                           [](const json& task) {
                                               return task.at(0) == "DelayNext" || task.at(0) == "Misbehave";
                                           }),
                            tasks.end());
                return tasks.size() >= row.tasks.size();
            })) << ::testing::PrintToString(tasks);
            EXPECT_EQ(tasks, row.tasks);
        });
    }
}

// A relayed task that the engine gave up was answered "Failed"; when the scanner reports its end
// later, the interface hears nothing more of it.
TEST(SilentScannerTest, TheScannersLateEndOfAGivenUpTaskIsNotPassedOn) {
    InPrivateNetwork([] {
        ScannerRig rig;
        Kor::Testing::TestEngine engine(rig.directory / "Engine", Kor::Testing::hastyTimeDivisor);
        UserInterface ui(engine.Port());
        ASSERT_EQ(ui.Call(1, "ConnectScanner", "127.0.0.1").at("State"), "Completed");
        ui.Send(2, "Slow", 60000);
        EXPECT_EQ(ui.Final(2).value("Error", ""), "The scanner did not answer Slow for 6 s.");
        const json cancel = {"CancelTasks", {{{"Index", 2}, {"Type", "Slow"}}}};
        ASSERT_TRUE(Kor::Testing::Eventually([&] {
            const auto journal = AskScanner("Journal");
            return std::find(journal.begin(), journal.end(), cancel) != journal.end();
        }));
        // The scanner runs its tasks in order: its word on task 2 comes before task 3's.
        EXPECT_EQ(ui.Call(3, "Slow", 1).at("State"), "Completed");
        EXPECT_EQ(ui.TakeFinals(), std::vector<json>());
    });
}

} // namespace
