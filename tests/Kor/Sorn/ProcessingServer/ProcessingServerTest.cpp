/*
 * Checks which tasks a processing server has handlers for and what a client is told when it asks
 * for some of them. The table itself is read from a server that has not been started. The other
 * tests start the server first, connect a WebSocket client to its local port, send tasks by type
 * name and compare the report that comes back. The device test also looks into the server
 * directly, to see what it holds for one connection while that is open and after it has closed.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Kor/Sorn/SornTask.h"
#include "ProcessingServerFixture.h"

namespace {

using Kor::Sorn::SornTask::Name;
using Kor::Testing::Call;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::TestProcessingServer;
using Kor::Testing::WebSocketTestClient;
using nlohmann::json;
namespace Task = Kor::Sorn::SornTask;

class ProcessingServerTest : public ::testing::Test {
protected:
    // Declared before the server, whose root lies in it: members are destroyed in reverse order,
    // so the server goes before its directory does.
    TemporaryDirectory directory;
    TestProcessingServer server{directory / "Workspace"};
};

// The handlers that exist are in the table under their names; tasks that a scanner or the
// engine serve, and those whose handlers are still to come, are not.
TEST_F(ProcessingServerTest, TableHoldsTheBuiltHandlersUnderTheirNames) {
    std::set<std::string> keys;
    for (const auto& entry : server.ProcessingTaskFunctions()) {
        keys.insert(entry.first);
        // The comparison of keys below would not notice a name that maps to an empty function.
        EXPECT_TRUE(entry.second) << entry.first;
    }
    const std::set<std::string> expected{
        Name(Task::SetProcessingDevices), Name(Task::SynchronizeTestScanIndex), Name(Task::TestScanIndexes),
        Name(Task::TestScanNames),        Name(Task::RemoveTestScans),          Name(Task::ClearTestScans),
        Name(Task::ListSettings),         Name(Task::PushSettings),             Name(Task::UpdateSettings),
        Name(Task::ClearSettings),        Name(Task::ListProjects),             Name(Task::CopyProject),
        Name(Task::GetProtocolInfo),      Name(Task::SetProject),               Name(Task::NewProject),
        Name(Task::OpenProject),          Name(Task::CloseProject),             Name(Task::RemoveProjects),
        Name(Task::ClearProjectActions),  Name(Task::ListProjectActions),       Name(Task::UndoProjectActions),
        Name(Task::RedoProjectActions),   Name(Task::ListScans),                Name(Task::ListGroups),
        Name(Task::SetGroup),             Name(Task::NewGroup),                 Name(Task::MoveGroup),
        Name(Task::FlattenGroup),         Name(Task::SplitGroup),               Name(Task::RemoveGroups),
        Name(Task::TransformGroup),       Name(Task::ScanData),                 Name(Task::TestScanData),
        Name(Task::DownloadFile),         Name(Task::UploadFile),               Name(Task::DownloadProject),
        Name(Task::UploadProject),        Name(Task::ExportLogs),               Name(Task::SetCalibrationCards),
        Name(Task::MergeData),            Name(Task::AddMergeToProject),        Name(Task::Merge),
        Name(Task::Align),                Name(Task::BoundingBox),              Name(Task::Smooth),
        Name(Task::CopyGroups),           Name(Task::RemoveVertices),           Name(Task::Import),
        Name(Task::ListExportFormats),    Name(Task::Export),                   Name(Task::ExportMerge),
        Name(Task::HeatMap),              Name(Task::ExportHeatMap)};
    // Equal sets fail in both directions: a handler missing from the table, or one added there
    // without being listed above.
    EXPECT_EQ(keys, expected);
    for (const auto absent :
         {Task::PopSettings, Task::NewScan, Task::ExportFactoryCalibrationLogs, Task::SetExposure, Task::DepthMap}) {
        EXPECT_EQ(keys.count(Name(absent)), 0U) << Name(absent);
    }
}

TEST_F(ProcessingServerTest, ProtocolInfoIsTheSameWhateverTheInput) {
    server.Start();
    WebSocketTestClient client(server.LocalPort());
    const json inputs[] = {json(), json(5), json{{"version", 7}}};
    std::int64_t index = 1;
    for (const auto& input : inputs) {
        // The null entry stands for a call that leaves the input argument out.
        const auto report = input.is_null() ? Call(client, index, "GetProtocolInfo")
                                            : Call(client, index, "GetProtocolInfo", input);
        EXPECT_EQ(report.at("State"), "Completed");
        // Comparing the dumped text also rules out extra keys. The version stays 1 even when the
        // input says 7.
        EXPECT_EQ(report.at("Output").dump(), R"({"capabilities":["scanCaptureStreaming"],"version":1})");
        ++index;
    }
}

TEST_F(ProcessingServerTest, TasksWithoutAHandlerFailWithTheServersMessage) {
    server.Start();
    WebSocketTestClient client(server.LocalPort());
    for (const auto type : {"SetExposure", "PopSettings", "NewScan", "DepthMap"}) {
        // Each call has its report before the next is sent, so index 1 can serve again, and one
        // connection outlives all four failures.
        const auto report = Call(client, 1, type);
        EXPECT_EQ(report.at("State"), "Failed") << type;
        EXPECT_EQ(report.at("Error"), std::string("Task type not found : ") + type);
    }
}

TEST_F(ProcessingServerTest, ProcessingDevicesArePerConnectionAndEndWithIt) {
    server.Start();
    // Held by pointer so that the test can close the connection midway by resetting it.
    auto client = std::make_unique<WebSocketTestClient>(server.LocalPort());
    // The server may count the connection only after the client is constructed; reading the first
    // of an empty set would be undefined.
    ASSERT_TRUE(TestProcessingServer::Eventually([&] { return server.ConnectionCount() == 1; }));
    // A copy, because it is still used for lookups after the connection has closed.
    const auto connection = *server.Connections().begin();
    EXPECT_TRUE(server.GetProcessingDevices(connection).server);
    EXPECT_FALSE(server.GetProcessingDevices(connection).client);

    // The first element sets server and the second client; the third, 7, does no harm.
    EXPECT_EQ(Call(*client, 1, "SetProcessingDevices", json{false, true, 7}).at("State"), "Completed");
    EXPECT_FALSE(server.GetProcessingDevices(connection).server);
    EXPECT_TRUE(server.GetProcessingDevices(connection).client);

    // A bad request leaves the choice as it was.
    const json badInputs[] = {json{true}, json{true, 1}, json("both"), json{{"server", true}}};
    for (const auto& input : badInputs) {
        EXPECT_EQ(Call(*client, 2, "SetProcessingDevices", input).at("State"), "Failed") << input;
        // Server is false by now, so an input such as [true, 1] would show here if its valid first
        // element were stored before the second was checked.
        EXPECT_FALSE(server.GetProcessingDevices(connection).server) << input;
    }
    EXPECT_EQ(Call(*client, 3, "SetProcessingDevices").at("State"), "Failed");

    // The server forgets the connection and wakes waiters before its close hook runs, so the
    // count reaching zero does not yet say that the choice was dropped: wait for the hook itself.
    client.reset();
    ASSERT_TRUE(TestProcessingServer::Eventually([&] { return server.ConnectionCount() == 0; }));
    ASSERT_TRUE(TestProcessingServer::Eventually([&] {
        // A closed connection reads as the defaults, server without client. The choice made above
        // was the exact opposite, so the two cannot be confused.
        const auto devices = server.GetProcessingDevices(connection);
        return devices.server && !devices.client;
    })) << "The choice of the closed connection was kept.";
}

} // namespace
