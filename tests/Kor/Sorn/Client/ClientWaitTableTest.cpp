#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "EngineProcess.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Support/Patience.h"
#include "Support/PrivateNetwork.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "WorkingDirectory.h"

namespace Kor::Testing {
namespace {

using nlohmann::json;

// The client's fixed waits are divided by this here: 5 s become 250 ms.
constexpr int timeDivisor = 20;
// What a row's own wait is divided to, unless the row says otherwise: a method whose late task is
// its first wait gives up as soon as a method of a 5 s wait does, and the rows of a minute cost
// no more than those of seconds. The check stays as sharp, as it is relative: a method that waits
// for another wait of the table, shorter or at least twice as long, fails its row all the same.
constexpr int scaledTimeoutMilliseconds = 5000 / timeDivisor;
// The late answer comes after this many time-outs: early enough that a method waiting for the
// next longer wait of the table (at least twice as long) receives the answer and fails the row
// by passing, and as late as that allows, so that on a loaded machine a method which waits as
// long as it should has given up well before (by 0.9 time-outs, 225 ms at the least).
constexpr double lateness = 1.9;

struct WaitCase {
    std::string method;
    // The task whose answer comes too late; for methods of several tasks, one of them.
    std::string delayedTask;
    int timeoutMilliseconds;
    std::function<void(TestClient&)> call;
    // 0: the row's own wait becomes scaledTimeoutMilliseconds. A method that waits for other
    // tasks before its late one gives its row timeDivisor, so that none of those waits falls
    // below 250 ms either.
    int divisor = 0;

    int Divisor() const { return divisor != 0 ? divisor : timeoutMilliseconds / scaledTimeoutMilliseconds; }
};

// The test scanner's answer to the next task of that type: these frames instead of its handler.
void Script(TestClient& client, const std::string& type, const json& frames) {
    client.Call("ScriptNext", {{"type", type}, {"frames", frames}});
}

std::string CompletedFrame(const std::string& type, const json& output) {
    return R"({"Task":{"Index":$INDEX,"Type":")" + type + R"(","State":"Completed","Output":)" + output.dump() + "}}";
}

// Buffer index of the scripted task, holding the bytes of the file.
json BufferFrames(int index, const std::string& file, std::size_t size) {
    return json::array({R"({"Buffer":{"Index":)" + std::to_string(index) + R"(,"Size":)" + std::to_string(size) +
                            R"(,"Task":{"Index":$INDEX}}})",
                        {{"file", file}}});
}

template <typename Value>
std::string Bytes(const std::vector<Value>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(Value));
}

// The files of a local workspace that the file and calibration methods send, and a heat map of
// one triangle as a scanner would answer it.
class WaitFixture {
public:
    WaitFixture() : workspace(directory / "Local") {
        Sorn::WriteBinary(workspace + "/Calibration/upload.bin", std::string("upload"));
        Sorn::WriteBinary(directory / "project.zip", std::string("not read by anyone"));
        Sorn::WriteBinary(directory / "mesh.ply", std::string("not read by anyone"));
        WriteFileBytes(directory / "positions", Bytes(std::vector<float>(9, 0.0F)));
        WriteFileBytes(directory / "distances", Bytes(std::vector<float>{1.0F, 2.0F, 3.0F}));
        WriteFileBytes(directory / "triangles", Bytes(std::vector<std::uint32_t>{0, 1, 2}));
    }

    void ScriptHeatMap(TestClient& client) const {
        Script(client, "OpenProject", json::array({CompletedFrame("OpenProject", {{"index", 4}, {"name", "Map"}})}));
        auto frames = json::array();
        for (const auto& part :
             {BufferFrames(0, directory / "positions", 36), BufferFrames(1, directory / "distances", 12),
              BufferFrames(2, directory / "triangles", 12)}) {
            frames.insert(frames.end(), part.begin(), part.end());
        }
        frames.push_back(CompletedFrame(
            "HeatMap",
            {{"count", 3}, {"min", 1}, {"max", 3}, {"median", 2}, {"mean", 2}, {"stddev", 1}, {"outlierDistance", 0}}));
        Script(client, "HeatMap", frames);
    }

    TemporaryDirectory directory;
    const std::string workspace;
};

// Through an engine that relays every task to the test scanner, which answers the delayed task
// late: each method gives up after its own time-out and not before.
TEST(ClientWaitTableTest, EachMethodGivesUpAfterItsOwnTimeout) {
    using Client = TestClient;
    WaitFixture files;
    const auto& local = files.workspace;
    WebSocket::Buffer calibrationBuffer;
    calibrationBuffer.data = "calibration";
    const WaitCase cases[] = {
        {"SetProject", "SetProject", 5000, [](Client& c) { c.SetProject({}); }},
        {"NewProject", "NewProject", 5000, [](Client& c) { c.NewProject("Late"); }},
        {"OpenProject", "OpenProject", 5000, [](Client& c) { c.OpenProject(1); }},
        {"CloseProject", "CloseProject", 5000, [](Client& c) { c.CloseProject(); }},
        {"ListProjects", "ListProjects", 5000, [](Client& c) { c.ListProjects(); }},
        {"RemoveProjects", "RemoveProjects", 5000, [](Client& c) { c.RemoveProjects({12345}); }},
        {"ClearProjects, its list", "ListProjects", 5000, [](Client& c) { c.ClearProjects(); }},
        {"ClearProjects, its removal", "RemoveProjects", 5000, [](Client& c) { c.ClearProjects(); }},
        {"ListProjectActions", "ListProjectActions", 5000, [](Client& c) { c.ListProjectActions(); }},
        {"UndoProjectActions", "UndoProjectActions", 60000, [](Client& c) { c.UndoProjectActions(); }},
        {"RedoProjectActions", "RedoProjectActions", 60000, [](Client& c) { c.RedoProjectActions(); }},
        {"ListScans", "ListScans", 5000, [](Client& c) { c.ListScans(); }},
        {"ListGroups", "ListGroups", 5000, [](Client& c) { c.ListGroups(); }},
        {"SetGroup", "SetGroup", 5000, [](Client& c) { c.SetGroup({}); }},
        {"NewGroup", "NewGroup", 5000, [](Client& c) { c.NewGroup(0, "Late"); }},
        {"MoveGroup", "MoveGroup", 5000, [](Client& c) { c.MoveGroup(1, 0); }},
        {"RemoveGroups", "RemoveGroups", 5000, [](Client& c) { c.RemoveGroups({1}); }},
        {"ClearGroups, its list", "ListGroups", 5000, [](Client& c) { c.ClearGroups(); }},
        {"ClearGroups, its removal", "RemoveGroups", 5000, [](Client& c) { c.ClearGroups(); }},
        {"ScanData", "ScanData", 5000, [](Client& c) { c.ScanData(1); }},
        {"MergeData", "MergeData", 5000, [](Client& c) { c.MergeData(3); }},
        {"ListSettings", "ListSettings", 5000, [](Client& c) { c.ListSettings(); }},
        {"ClearSettings", "ClearSettings", 5000, [](Client& c) { c.ClearSettings(); }},
        {"HasTurntable", "HasTurntable", 5000, [](Client& c) { c.HasTurntable(); }},
        {"StartVideo", "StartVideo", 5000, [](Client& c) { c.StartVideo(); }},
        {"StopVideo", "StopVideo", 5000, [](Client& c) { c.StopVideo(); }},
        {"CaptureImage", "CaptureImage", 5000,
         [&files](Client& c) { c.CaptureImage({}, files.directory / "Captures"); }},
        {"DepthMap", "DepthMap", 60000, [](Client& c) { c.DepthMap(); }},
        {"SetProcessingDevices", "SetProcessingDevices", 5000, [](Client& c) { c.SetProcessingDevices(true, false); }},
        {"DownloadFile", "DownloadFile", 5000,
         [&local](Client& c) { c.DownloadFile(local + "/Calibration/Cards.json", local + "/Cards.json"); }},
        {"DownloadFile to the same path", "DownloadFile", 5000,
         [&local](Client& c) { c.DownloadFile(local + "/Calibration/Cards.json"); }},
        {"UploadFile", "UploadFile", 5000, [&local](Client& c) { c.UploadFile(local + "/Calibration/upload.bin"); }},
        {"UploadProject", "UploadProject", 30000,
         [&files](Client& c) { c.UploadProject(files.directory / "project.zip"); }},
        {"Import", "Import", 30000, [&files](Client& c) { c.Import(files.directory / "mesh.ply", {}); }},
        {"Export", "Export", 300000, [](Client& c) { c.Export({}); }},
        {"ListExportFormats", "ListExportFormats", 5000, [](Client& c) { c.ListExportFormats(); }},
        {"RemoveVertices", "RemoveVertices", 60000,
         [](Client& c) {
             c.RemoveVertices({1}, {{0, 1}});
         }},
        {"HeatMap, its project", "OpenProject", 5000, [](Client& c) { c.HeatMap(); }},
        {"HeatMap, its map", "HeatMap", 60000,
         [](Client& c) {
             Script(c, "OpenProject", json::array({CompletedFrame("OpenProject", {{"index", 4}})}));
             c.HeatMap();
         },
         timeDivisor},
        {"HeatMap, its export", "ExportHeatMap", 60000,
         [&files](Client& c) {
             files.ScriptHeatMap(c);
             WorkingDirectory working(files.directory.Path());
             c.HeatMap();
         },
         timeDivisor},
        {"ListSoftware", "ListSoftware", 5000, [](Client& c) { c.ListSoftware(); }},
        {"SystemInfo", "SystemInfo", 5000, [](Client& c) { c.SystemInfo(); }},
        {"FactoryReset", "FactoryReset", 5000, [](Client& c) { c.FactoryReset(); }},
        {"Reboot", "Reboot", 5000, [](Client& c) { c.Reboot(); }},
        {"Shutdown", "Shutdown", 5000, [](Client& c) { c.Shutdown(); }},
        {"SynchronizeTestScanIndex", "SynchronizeTestScanIndex", 5000, [](Client& c) { c.SynchronizeTestScanIndex(); }},
        {"TestScanIndexes", "TestScanIndexes", 5000, [](Client& c) { c.TestScanIndexes(); }},
        {"TestScanNames", "TestScanNames", 5000, [](Client& c) { c.TestScanNames(); }},
        {"RemoveTestScans", "RemoveTestScans", 5000, [](Client& c) { c.RemoveTestScans({12345}); }},
        {"CalibrateCameras, its capture targets", "CalibrationCaptureTargets", 5000,
         [](Client& c) { c.CalibrateCameras(); }},
        {"SetCalibrationCard", "SetCalibrationCards", 5000,
         [](Client& c) { c.SetCalibrationCard(2, cv::Size(7, 5), 30, 10, 11, 12, 13, 0); }},
        {"ProcessCalibrationData", "ProcessCalibrationData", 60000,
         [&calibrationBuffer](Client& c) { c.ProcessCalibrationData({calibrationBuffer}); }},
        {"UploadCalibrationResult", "UploadCalibrationResult", 5000,
         [&calibrationBuffer](Client& c) { c.UploadCalibrationResult(calibrationBuffer); }},
        {"ExportFactoryCalibrationLogs", "ExportFactoryCalibrationLogs", 30000,
         [](Client& c) { c.ExportFactoryCalibrationLogs(); }},
        {"CalibrateTurntable", "CalibrateTurntable", 300000, [](Client& c) { c.CalibrateTurntable(); }},
    };
    InPrivateNetwork([&] {
        // The set-up waits as long as the product does: only each row's own method waits less.
        LinkedScanner linked(EngineProcess::Link::Passthrough, 1, nullptr, {"--calibration-rig"});
        auto& client = linked.client;
        client.CreateWorkspace(local);
        client.NewProject("Waits");
        for (const auto& row : cases) {
            SCOPED_TRACE(row.method);
            client.SetTimeDivisor(row.Divisor());
            const int timeout = row.timeoutMilliseconds / row.Divisor();
            client.Call("DelayNext",
                        {{"type", row.delayedTask}, {"milliseconds", static_cast<int>(lateness * timeout)}});

            StreamCapture printed(std::cout);
            const auto start = std::chrono::steady_clock::now();
            const auto error = ThrownMessage([&] { row.call(client); });
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

            EXPECT_EQ(error.rfind("Task timed out : ", 0), 0U) << error;
            EXPECT_NE(error.find("\"Type\":\"" + row.delayedTask + "\""), std::string::npos) << error;
            EXPECT_GE(elapsed.count(), timeout);
            // The late task stays tracked; it ends once the scanner gives it up. On a loaded machine
            // the late answer can reach the scanner's end before the cancellation does, so either
            // ends it.
            const auto late = client.Tasks();
            ASSERT_EQ(late.size(), 1U);
            client.CancelTask(late.front());
            EXPECT_THAT(client.GetFinishedTask(late.front(), patientMilliseconds).State(),
                        ::testing::AnyOf(WebSocket::TaskState::Cancelled, WebSocket::TaskState::Completed));
        }
    });
}

struct NoWaitCase {
    std::string method;
    std::string task;
    std::function<void(TestClient&)> call;
};

// The setters and starters that do not wait return while the scanner still holds their task:
// the task is tracked and not finished when they return, and nothing timed out.
TEST(ClientWaitTableTest, MethodsThatDoNotWaitReturnBeforeTheScannerAnswers) {
    using Client = TestClient;
    const cv::Mat image(4, 6, CV_8UC3, cv::Scalar(1, 2, 3));
    const NoWaitCase cases[] = {
        {"SetCameras", "SetCameras", [](Client& c) { c.SetCameras({}); }},
        {"SetProjector with settings", "SetProjector", [](Client& c) { c.SetProjector({}, nullptr); }},
        {"SetProjector with an image", "SetProjector", [&image](Client& c) { c.SetProjector(image); }},
        {"SetExposure", "SetExposure", [](Client& c) { c.SetExposure(9000, 1); }},
        {"SetAnalogGain", "SetAnalogGain", [](Client& c) { c.SetAnalogGain(1.5F, 0); }},
        {"SetDigitalGain of five values", "SetDigitalGain", [](Client& c) { c.SetDigitalGain(1, 2, 3, 4, 5); }},
        {"SetDigitalGain of two values", "SetDigitalGain", [](Client& c) { c.SetDigitalGain(100, 1); }},
        {"SetFocus", "SetFocus", [](Client& c) { c.SetFocus(420, 1); }},
        {"SetTurntablePosition", "SetTurntablePosition", [](Client& c) { c.SetTurntablePosition(7); }},
        {"RotateTurntableTo", "RotateTurntableTo", [](Client& c) { c.RotateTurntableTo(90); }},
        {"RotateTurntable", "RotateTurntable", [](Client& c) { c.RotateTurntable(-45); }},
        {"NewScan", "NewScan",
         [](Client& c) {
             Sorn::Settings::Scan scan;
             c.NewScan(scan);
         }},
        {"UpdateSoftware", "UpdateSoftware", [](Client& c) { c.UpdateSoftware(); }},
        {"ClearTestScans", "ClearTestScans", [](Client& c) { c.ClearTestScans(); }},
        {"CalibrateCameras, its calibration", "CalibrateCameras", [](Client& c) { c.CalibrateCameras(); }},
        {"CaptureCalibrationImage", "CaptureCalibrationImage", [](Client& c) { c.CaptureCalibrationImage(4); }},
        {"DetectCalibrationCard", "DetectCalibrationCard", [](Client& c) { c.DetectCalibrationCard(true); }},
    };
    TemporaryDirectory directory;
    InPrivateNetwork([&] {
        LinkedScanner linked(EngineProcess::Link::Passthrough, timeDivisor, nullptr, {"--calibration-rig"});
        auto& client = linked.client;
        client.CreateWorkspace(directory / "Local");
        json sentInputs = json::object();
        for (const auto& row : cases) {
            SCOPED_TRACE(row.method);
            // Long enough that no wait of the table could outlast it; the task is cancelled anyway.
            client.Call("DelayNext", {{"type", row.task}, {"milliseconds", 60000}});

            EXPECT_EQ(ThrownMessage([&] { row.call(client); }), "no exception");
            const auto running = client.Tasks();
            ASSERT_EQ(running.size(), 1U);
            EXPECT_EQ(running.front().Type(), row.task);
            EXPECT_FALSE(client.WaitForTask(running.front(), 0));
            sentInputs[row.task] = running.front().value("Input", json());

            client.CancelTask(running.front());
            EXPECT_EQ(client.GetFinishedTask(running.front(), patientMilliseconds).State(),
                      WebSocket::TaskState::Cancelled);
            client.KeepAsCameraCalibration(WebSocket::Task());
        }
        // The two whose input the client derives from its arguments.
        EXPECT_EQ(sentInputs.value("CaptureCalibrationImage", json()), 4);
        EXPECT_EQ(sentInputs.value("DetectCalibrationCard", json()), 3);
    });
}

TEST(ClientWaitTableTest, RemoveFinishedTasksLeavesATaskThatIsStillRunning) {
    InPrivateNetwork([] {
        LinkedScanner linked(EngineProcess::Link::Scanner);
        auto& client = linked.client;
        const auto slow = client.Post("Slow", 600000);

        StreamCapture errors(std::cerr);
        client.RemoveFinishedTasks();
        EXPECT_EQ(client.Tasks().size(), 1U);
        EXPECT_EQ(errors.Text(), "");

        client.CancelTask(slow);
        ASSERT_TRUE(client.WaitForTask(slow, patientMilliseconds));
        client.RemoveFinishedTasks();
        EXPECT_TRUE(client.Tasks().empty());
        EXPECT_EQ(errors.Text().rfind("Task did not complete : ", 0), 0U) << errors.Text();
        EXPECT_NE(errors.Text().find("\"State\":\"Cancelled\""), std::string::npos) << errors.Text();
    });
}

} // namespace
} // namespace Kor::Testing
