#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "Support/Eventually.h"
#include "Support/Patience.h"
#include "Support/PrivateNetwork.h"
#include "Support/ThrownMessage.h"

namespace Kor::Testing {
namespace {

using nlohmann::json;

// Where the engine looks for its scanner, and the test scanner listens.
constexpr int scannerPort = 8081;

// The test scanner answers its next task of that type as told (see its system tasks).
void AnswerNext(TestClient& scanner, const std::string& type, json answer) {
    answer["type"] = type;
    ASSERT_EQ(scanner.Call("AnswerNext", answer).State(), WebSocket::TaskState::Completed);
}

// The software and system tasks are the scanner's: the engine relays them to the test scanner,
// which answers without effect, and the client reads the replies.
TEST(ClientSystemTest, SoftwareAndSystemTasksReachTheScannerThroughTheEngine) {
    InPrivateNetwork([] {
        ScannerProgram scannerProgram;
        EngineProcess engine(EngineProcess::Link::Scanner);
        TestClient client;
        client.Connect("127.0.0.1", engine.Port());
        ASSERT_TRUE(Eventually([&] {
            const auto status = client.GetFinishedTask(client.Post("GetScannerStatus"), patientMilliseconds);
            return status.State() == WebSocket::TaskState::Completed &&
                   status.value("Output", json::object()).value("connected", false);
        }));
        TestClient scanner;
        scanner.Connect("127.0.0.1", scannerPort);

        const auto software = client.ListSoftware();
        EXPECT_EQ(software.frontend.installed, "2.4.0");
        EXPECT_EQ(software.frontend.update, "2.5.0");
        EXPECT_EQ(software.server.installed, "7.1.3");

        AnswerNext(scanner, "SystemInfo",
                   {{"output",
                     {{"serialNumber", "SN-0042"},
                      {"diskSpace", {{"capacity", 64000000000}, {"available", 12000000000}}},
                      {"publicKey", "KEY"}}}});
        const auto system = client.SystemInfo();
        EXPECT_EQ(system.serialNumber, "SN-0042");
        EXPECT_EQ(system.diskSpace.capacity, 64000000000U);
        EXPECT_EQ(system.diskSpace.available, 12000000000U);
        EXPECT_EQ(system.publicKey, "KEY");

        client.FactoryReset();
        client.UpdateSoftware();
        client.Reboot();
        client.Shutdown();
        // Another end than a failure does not throw.
        AnswerNext(scanner, "Reboot", {{"cancel", true}});
        client.Reboot();
        AnswerNext(scanner, "Shutdown", {{"cancel", true}});
        client.Shutdown();
        // A refusal is the scanner's own text.
        AnswerNext(scanner, "Reboot", {{"error", "The scanner is busy scanning."}});
        EXPECT_EQ(ThrownMessage([&] { client.Reboot(); }), "The scanner is busy scanning.");
        AnswerNext(scanner, "Shutdown", {{"error", ""}});
        EXPECT_EQ(ThrownMessage([&] { client.Shutdown(); }), "");
        // The software and the factory reset report a refusal too.
        AnswerNext(scanner, "FactoryReset", {{"error", "The scanner is busy scanning."}});
        EXPECT_THROW(client.FactoryReset(), Kor::Exception);

        const std::set<std::string> systemTasks{"ListSoftware", "SystemInfo", "FactoryReset",
                                                "UpdateSoftware", "Reboot", "Shutdown"};
        std::vector<std::string> received;
        const auto journal = scanner.Call("Journal");
        for (const auto& entry : journal.at("Output")) {
            const auto type = entry.at(0).get<std::string>();
            if (systemTasks.count(type) != 0) {
                received.push_back(type);
            }
        }
        const std::vector<std::string> expected{"ListSoftware", "SystemInfo", "FactoryReset", "UpdateSoftware",
                                                "Reboot",       "Shutdown",   "Reboot",       "Shutdown",
                                                "Reboot",       "Shutdown",   "FactoryReset"};
        EXPECT_EQ(received, expected);
    });
}

} // namespace
} // namespace Kor::Testing
