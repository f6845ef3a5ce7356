#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kor/Core/Json.h"
#include "Kor/Core/System.h"
#include "LinkedEngine.h"
#include "Support/Eventually.h"
#include "Support/HeldWaits.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"

namespace {

using Kor::Testing::AskScanner;
using Kor::Testing::InPrivateNetwork;
using Kor::Testing::UserInterface;
using nlohmann::json;

json Status(bool connected) {
    return {{"ScannerStatus", {{"connected", connected}, {"host", connected ? "127.0.0.1" : ""}}}};
}

// The types of the tasks in the scanner's journal.
std::vector<std::string> ScannerTaskTypes() {
    std::vector<std::string> types;
    for (const auto& entry : AskScanner("Journal")) {
        types.push_back(entry.at(0));
    }
    return types;
}

// Holds the waits of the engine's series of link attempts (HeldWaits.h) while it exists: the
// series' thread holds its own as it logs that the series begins, before its first wait.
class SeriesWaitsHeld : public google::LogSink {
public:
    SeriesWaitsHeld() { google::AddLogSink(this); }
    ~SeriesWaitsHeld() override { google::RemoveLogSink(this); }
    SeriesWaitsHeld(const SeriesWaitsHeld&) = delete;
    SeriesWaitsHeld& operator=(const SeriesWaitsHeld&) = delete;

    void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*, const char* message,
              size_t length) override {
        if (std::string(message, length).find("Attempting to reconnect.") != std::string::npos) {
            Kor::Testing::HoldTimedWaitsOfThisThread();
        }
    }
};

// Sets an environment variable for the life of the object.
class Environment {
public:
    Environment(const char* name, const char* value) : m_name(name) {
        if (value != nullptr) {
            setenv(name, value, 1);
        }
    }
    ~Environment() { unsetenv(m_name); }

private:
    const char* m_name;
};

TEST(ScannerLinkTest, ConnectAndDisconnectTasksTellEveryInterface) {
    InPrivateNetwork([] {
        Kor::Testing::TemporaryDirectory directory;
        Kor::Testing::WriteScannerFiles(directory / "Scanner");
        Kor::Testing::TestScannerProcess scanner(directory / "Scanner");
        Kor::Testing::TestEngine engine(directory / "Engine");
        UserInterface ui(engine.Port());
        Kor::Testing::LogCapture log;

        const auto connect = ui.Call(1, "ConnectScanner", "127.0.0.1");
        EXPECT_EQ(connect.at("Output"), true);
        EXPECT_EQ(ui.TakeMessages(), std::vector<json>{Status(true)});
        EXPECT_EQ(ui.Call(2, "GetScannerStatus").at("Output"), Status(true).at("ScannerStatus"));
        EXPECT_FALSE(engine.Passthrough());

        // Linking again to the same scanner replaces the link: one message, still linked.
        EXPECT_EQ(ui.Call(3, "ConnectScanner", "127.0.0.1").at("Output"), true);
        EXPECT_EQ(ui.TakeMessages(), std::vector<json>{Status(true)});

        EXPECT_EQ(ui.Call(4, "DisconnectScanner").at("Output"), true);
        // One from the closed link, one from the task.
        EXPECT_EQ(ui.TakeMessages(), (std::vector<json>{Status(false), Status(false)}));
        EXPECT_EQ(ui.Call(5, "GetScannerStatus").at("Output"), Status(false).at("ScannerStatus"));
        EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Attempting to reconnect"));

        EXPECT_EQ(ui.Call(6, "DisconnectScanner").at("Output"), true);
        EXPECT_EQ(ui.TakeMessages(), std::vector<json>{Status(false)});
    });
}

TEST(ScannerLinkTest, AnUnreachableScannerFailsTheTask) {
    InPrivateNetwork([] {
        Kor::Testing::TemporaryDirectory directory;
        Kor::Testing::TestEngine engine(directory / "Engine");
        UserInterface ui(engine.Port());
        const auto connect = ui.Call(1, "ConnectScanner", "127.0.0.1");
        EXPECT_EQ(connect.at("State"), "Failed");
        EXPECT_EQ(connect.at("Error"), "Cannot reach a scanner at '127.0.0.1'.");
        EXPECT_EQ(ui.TakeMessages(), std::vector<json>{});
    });
}

// Desktop processing needs a scanner that streams its captures; the environment variable forces
// pass-through without asking.
TEST(ScannerLinkTest, TheLinkModeComesFromTheScannerOrTheEnvironment) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* passthroughVariable;  // nullptr: unset
        bool passthrough;
        bool asksProtocolInfo;
    } cases[] = {
        {"Streaming", {}, nullptr, false, true},
        {"NoCapability", {"--no-streaming"}, nullptr, true, true},
        {"EmptyVariable", {}, "", true, false},
        {"AnyVariable", {}, "0", true, false},
    };
    for (const auto& row : cases) {
        InPrivateNetwork([&] {
            Kor::Testing::TemporaryDirectory directory;
            Kor::Testing::WriteScannerFiles(directory / "Scanner", {{"turntable", {{"sweep", 180}}}});
            Kor::Testing::TestScannerProcess scanner(directory / "Scanner", row.options);
            const Environment environment(Kor::Sorn::Engine::passthroughVariable, row.passthroughVariable);
            Kor::Testing::TestEngine engine(directory / "Engine");
            Kor::Testing::LogCapture log;
            engine.ConnectScanner("127.0.0.1", Kor::Sorn::Engine::scannerPort);
            EXPECT_EQ(engine.Passthrough(), row.passthrough) << row.name;
            const auto types = ScannerTaskTypes();
            EXPECT_EQ(types.front() == "GetProtocolInfo", row.asksProtocolInfo) << row.name;
            // The settings are adopted in either mode.
            EXPECT_EQ(engine.ScannerSettings().turntable.sweep.value, 180) << row.name;
            EXPECT_EQ(log.Contains(google::GLOG_WARNING, "Scanner does not support desktop capture streaming; "
                                                         "running in pass-through mode (on-device processing)."),
                      row.passthrough)
                << row.name;
        });
    }
}

// The scanner's files replace the desktop's only when they are sound; settings start from the
// defaults with the scanner's sparse file over them.
TEST(ScannerLinkTest, AdoptionKeepsTheLocalFilesUnlessTheScannersAreSound) {
    const std::string localSettings = R"({"turntable": {"scans": 3, "sweep": 90}})";
    const std::string localCameras = R"({"local": true})";
    const struct {
        const char* name;
        const char* scannerSettings;
        const char* scannerCameras;
        bool linked;
        int scans;
        int sweep;
    } cases[] = {
        {"SparseSettingsResetTheDesktopValues", R"({"turntable": {"sweep": 180}})", R"({"scanner": true})", true, 8,
         180},
        {"InvalidSettings", "{broken", R"({"scanner": true})", true, 3, 90},
        {"EmptySettings", "", R"({"scanner": true})", true, 3, 90},
        {"EmptyCameras", R"({"turntable": {"sweep": 180}})", "", false, 8, 180},
        {"InvalidCameras", R"({"turntable": {"sweep": 180}})", "[1,", false, 8, 180},
    };
    for (const auto& row : cases) {
        InPrivateNetwork([&] {
            Kor::Testing::TemporaryDirectory directory;
            const auto scannerRoot = directory / "Scanner";
            Kor::Testing::WriteScannerFiles(scannerRoot);
            const Kor::Sorn::Workspace scannerFiles(scannerRoot);
            Kor::Testing::WriteFileBytes(scannerFiles.ScannerSettingsFilename(), row.scannerSettings);
            Kor::Testing::WriteFileBytes(scannerFiles.CameraCalibrationFilename(), row.scannerCameras);
            Kor::Testing::TestScannerProcess scanner(scannerRoot);

            const Kor::Sorn::Workspace local(directory / "Engine");
            std::filesystem::create_directories(local.SettingsDirectory());
            std::filesystem::create_directories(std::filesystem::path(local.CameraCalibrationFilename()).parent_path());
            Kor::Testing::WriteFileBytes(local.ScannerSettingsFilename(), localSettings);
            Kor::Testing::WriteFileBytes(local.CameraCalibrationFilename(), localCameras);
            Kor::Testing::TestEngine engine(directory / "Engine");
            // Made after the engine, whose workspace sets up logging afresh.
            Kor::Testing::LogCapture log;
            UserInterface ui(engine.Port());

            const auto connect = ui.Call(1, "ConnectScanner", "127.0.0.1");
            EXPECT_EQ(connect.at("State"), row.linked ? "Completed" : "Failed") << row.name;
            EXPECT_EQ(engine.ScannerStatus().connected, row.linked) << row.name;
            if (!row.linked) {
                // The task fails as any failed link does; the interfaces hear that there is no
                // link, and the log says why.
                EXPECT_EQ(connect.at("Error"), "Cannot reach a scanner at '127.0.0.1'.") << row.name;
                EXPECT_EQ(ui.TakeMessages(), std::vector<json>{Status(false)}) << row.name;
                EXPECT_TRUE(log.Contains(google::GLOG_WARNING,
                                         "ConnectScanner to 127.0.0.1 failed: Cannot set up the scanner at "
                                         "'127.0.0.1' for desktop processing: "))
                    << row.name;
            }
            const auto settings = engine.ScannerSettings();
            EXPECT_EQ(settings.turntable.scans.value, row.scans) << row.name;
            EXPECT_EQ(settings.turntable.sweep.value, row.sweep) << row.name;
            const bool settingsAdopted = row.sweep == 180;
            EXPECT_EQ(Kor::Testing::ReadFileBytes(local.ScannerSettingsFilename()),
                      settingsAdopted ? row.scannerSettings : localSettings)
                << row.name;
            EXPECT_EQ(Kor::Testing::ReadFileBytes(local.CameraCalibrationFilename()),
                      row.linked ? row.scannerCameras : localCameras)
                << row.name;
        });
    }
}

// A lost link is tried again after 2, 6, 14, 29 s and then every 15 s (here a hundred times
// faster) until the 23rd attempt at 314 s; a scanner that comes back is linked again. The one
// that comes back listens on the same port before the first one goes, as the series, shortened
// here to 3.14 s, could run out on a busy machine before a new program listens.
TEST(ScannerLinkTest, ALostLinkIsRestoredUntilTheSeriesGivesUp) {
    InPrivateNetwork([] {
        Kor::Testing::TemporaryDirectory directory;
        Kor::Testing::WriteScannerFiles(directory / "Scanner");
        Kor::Testing::WriteScannerFiles(directory / "Successor");
        const std::vector<std::string> sharedPort{"--share-port"};
        auto scanner = std::make_unique<Kor::Testing::TestScannerProcess>(directory / "Scanner", sharedPort);
        Kor::Testing::TestEngine engine(directory / "Engine", Kor::Testing::hastyTimeDivisor);
        UserInterface ui(engine.Port());
        Kor::Testing::LogCapture log;
        EXPECT_EQ(ui.Call(1, "ConnectScanner", "127.0.0.1").at("Output"), true);
        EXPECT_EQ(ui.NextMessage(), Status(true));

        auto successor = std::make_unique<Kor::Testing::TestScannerProcess>(directory / "Successor", sharedPort);
        scanner->Kill();
        EXPECT_EQ(ui.NextMessage(), Status(false));
        EXPECT_EQ(ui.NextMessage(), Status(true));
        EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Scanner connection to 127.0.0.1 was lost.  Attempting to reconnect."));

        const auto FailedAttempts = [&log] {
            std::size_t attempts = 0;
            for (const auto& text : log.Texts()) {
                attempts += text.rfind("Reconnect attempt to 127.0.0.1 failed: ", 0) == 0 ? 1 : 0;
            }
            return attempts;
        };
        const auto before = FailedAttempts();
        // This one never comes back. The series begins once the engine has seen the link go, so
        // its time counts from before the kill, however late this thread hears of the loss.
        const auto lost = std::chrono::steady_clock::now();
        successor->Kill();
        EXPECT_EQ(ui.NextMessage(), Status(false));
        ASSERT_TRUE(Kor::Testing::Eventually(
            [&] { return log.Contains(google::GLOG_WARNING, "Giving up reconnecting to 127.0.0.1 after 314 s."); }));
        EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::milliseconds(3140));
        EXPECT_EQ(FailedAttempts() - before, 23U);
    });
}

// Destroying the engine ends a waiting series at once: no attempt is made afterwards. The series'
// first wait (2 s in the product) lasts here until it is woken, so the engine goes while it runs
// however loaded the machine is. An engine that did not wake it would make its attempt on the way
// out, or once the held wait ends after the patient bound.
TEST(ScannerLinkTest, TheEngineEndsAWaitingSeriesWhenItGoes) {
    InPrivateNetwork([] {
        Kor::Testing::TemporaryDirectory directory;
        Kor::Testing::WriteScannerFiles(directory / "Scanner");
        Kor::Testing::TestScannerProcess scanner(directory / "Scanner");
        auto engine = std::make_unique<Kor::Testing::TestEngine>(directory / "Engine", 1);
        // Made after the engine, whose workspace sets up logging afresh.
        Kor::Testing::LogCapture log;
        const SeriesWaitsHeld held;
        engine->ConnectScanner("127.0.0.1", Kor::Sorn::Engine::scannerPort);
        scanner.Kill();
        ASSERT_TRUE(Kor::Testing::Eventually([&] { return log.Contains(google::GLOG_INFO, "Attempting to reconnect."); }));
        engine.reset();
        EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Reconnect attempt to"));
    });
}

// --scanner links at start-up; an unreachable scanner is reported on standard error, and the engine
// serves anyway.
TEST(ScannerLinkTest, TheProgramLinksToTheScannerOfItsCommandLine) {
    for (const bool scannerRuns : {true, false}) {
        InPrivateNetwork([&] {
            Kor::Testing::TemporaryDirectory directory;
            Kor::Testing::WriteScannerFiles(directory / "Scanner");
            std::unique_ptr<Kor::Testing::TestScannerProcess> scanner;
            if (scannerRuns) {
                scanner = std::make_unique<Kor::Testing::TestScannerProcess>(directory / "Scanner");
            }
            const auto result =
                Kor::RunCommand({"/usr/bin/python3", KOR_TEST_SOURCE_DIR "/SornEngine/Data/scanner_option_client.py",
                                 KOR_SORNENGINE_PROGRAM, directory / "Engine"});
            ASSERT_EQ(result.exitStatus, 0) << result.output;
            const auto status = result.output.find("STATUS=");
            const auto errors = result.output.find("STDERR=");
            ASSERT_NE(status, std::string::npos) << result.output;
            ASSERT_NE(errors, std::string::npos) << result.output;
            EXPECT_EQ(json::parse(result.output.substr(status + 7, errors - status - 7)),
                      Status(scannerRuns).at("ScannerStatus"));
            const auto stderrText = json::parse(result.output.substr(errors + 7)).get<std::string>();
            EXPECT_EQ(stderrText.find("Could not connect to scanner 127.0.0.1: ") != std::string::npos, !scannerRuns) << stderrText;
        });
    }
}

// The port is announced at once, while the scanner of the command line is still being linked: a
// silent one, which the link waits a minute for, leaves the interface a link still under way.
TEST(ScannerLinkTest, TheProgramAnnouncesItsPortBeforeItsScannerIsLinked) {
    InPrivateNetwork([] {
        Kor::Testing::TemporaryDirectory directory;
        Kor::Testing::WriteScannerFiles(directory / "Scanner");
        const Kor::Testing::TestScannerProcess scanner(directory / "Scanner");
        Kor::Testing::AskScanner("Misbehave", "silent");
        const auto result =
            Kor::RunCommand({"/usr/bin/python3", KOR_TEST_SOURCE_DIR "/SornEngine/Data/scanner_option_client.py",
                             KOR_SORNENGINE_PROGRAM, directory / "Engine", "at-once"});
        ASSERT_EQ(result.exitStatus, 0) << result.output;
        const auto status = result.output.find("STATUS=");
        const auto errors = result.output.find("STDERR=");
        ASSERT_NE(status, std::string::npos) << result.output;
        ASSERT_NE(errors, std::string::npos) << result.output;
        EXPECT_EQ(json::parse(result.output.substr(status + 7, errors - status - 7)),
                  json({{"connected", false}, {"host", ""}}))
            << result.output;
    });
}

} // namespace
