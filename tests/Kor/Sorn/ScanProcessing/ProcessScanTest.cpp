#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/Thread.h"
#include "Kor/Sorn/Descriptors/ScanCapture.h"
#include "Kor/Sorn/ProcessingServer/ProcessingServerFixture.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Support/LogCapture.h"
#include "Support/PathFaults.h"
#include "Support/SyntheticScanner/RigCalibration.h"
#include "SyntheticScan.h"

namespace {

std::atomic<bool> addTextureThrowsAnInt{false};

} // namespace

// The scan's texture store of a streamed scan, replaced in this test binary so that a test can
// make it throw what is not a std::exception; otherwise it passes the call on to the library's own.
void Kor::Sorn::Scan::QueueTexture(const cv::Mat& image, int camera, int capture) {
    if (addTextureThrowsAnInt) {
        throw 42;
    }
    using Function = void (*)(Scan*, const cv::Mat&, int, int);
    static const auto next =
        reinterpret_cast<Function>(dlsym(RTLD_NEXT, "_ZN3Kor4Sorn4Scan12QueueTextureERKN2cv3MatEii"));
    next(this, image, camera, capture);
}

namespace {

namespace fs = std::filesystem;
using Kor::Sorn::ProcessingServer;
using Kor::Testing::StereoCapture;
using nlohmann::json;

using Stream = std::vector<std::unique_ptr<StereoCapture>>;

// A processing server whose "StreamScan" task sets up a scan in project 1 and processes it from
// a queue, as the engine's new-scan task does: what is queued before the scan is consumed and
// what a producer thread pushes meanwhile come from the test.
class ScanStreamServer : public Kor::Testing::TestProcessingServer {
public:
    explicit ScanStreamServer(const std::string& root) : TestProcessingServer(root) {
        fs::create_directories(_workspace.CameraCalibrationDirectory());
        Kor::Testing::WriteCameraCalibration(Kor::Testing::ScanRig(), Kor::Testing::scanFocus,
                                             _workspace.CameraCalibrationFilename());
        auto functions = ProcessingTaskFunctions();
        functions["StreamScan"] = [this](Connection& connection, Task& task) { StreamScan(connection, task); };
        SetTaskFunctions(functions);
    }

    Kor::Sorn::Settings::Scan settings = Kor::Testing::LowScanSettings(true);
    // Run on the task thread with the new scan: what is queued before consuming starts.
    std::function<void(Kor::Sorn::Scan&, CaptureQueue&)> queued;
    // Run on a thread of its own while the scan consumes.
    std::function<void(Kor::Sorn::Scan&, CaptureQueue&)> producer;

    void FailCapture(const std::string& error) {
        _captureError = error;
        _captureFailed = true;
    }
    bool ProcessingFailed() const { return _processingFailed; }

private:
    void StreamScan(Connection& connection, Task& task) {
        _processingFailed = false;
        _captureFailed = false;
        _captureError.clear();
        Kor::Sorn::Scan scan(Kor::Testing::scanFocus, Kor::Testing::scanFocus, _workspace.ScansDirectory(1),
                             _workspace.TemporaryScanDirectory(), _workspace.CalibrationCardFilename(),
                             _workspace.CameraCalibrationFilename(), _workspace.TurntableCalibrationFilename(),
                             settings);
        CaptureQueue queue;
        if (queued) {
            queued(scan, queue);
        }
        Kor::Thread thread;
        if (producer) {
            thread = Kor::Thread([&] { producer(scan, queue); });
        }
        ProcessScan(scan, connection, task, queue);
    }
};

void PushAll(Stream stream, ProcessingServer::CaptureQueue& queue) {
    for (auto& capture : stream) {
        queue.Push(std::move(capture));
    }
}

class ProcessScanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scanner = std::make_unique<Kor::Testing::SyntheticScanner>(
            Kor::Testing::ScanRig(),
            Kor::Testing::Scene().Add(std::make_shared<Kor::Testing::Sphere>(cv::Vec3d(0, 0, 450), 25)));
    }
    static void TearDownTestSuite() { scanner.reset(); }

    void SetUp() override {
        server.Start();
        client = std::make_unique<Kor::Testing::WebSocketTestClient>(server.LocalPort());
    }

    void SetDevices(bool onServer, bool onClient) {
        const json input = json::array({onServer, onClient});
        ASSERT_EQ(Kor::Testing::Call(*client, 1, "SetProcessingDevices", input).at("State"), "Completed");
    }

    // One capture of the sphere with its textures, then the end marker, from a producer thread.
    void ProduceOneCapture() {
        server.producer = [](Kor::Sorn::Scan& scan, ProcessingServer::CaptureQueue& queue) {
            PushAll(Kor::Testing::RenderCapture(*scanner, scan, 0, 0.0, true), queue);
            queue.Push(nullptr);
        };
    }

    Kor::Testing::Exchange Run() { return Kor::Testing::CallForBuffers(*client, ++taskIndex, "StreamScan", json()); }

    static std::vector<std::string> Steps(const Kor::Testing::Exchange& exchange) {
        std::vector<std::string> steps;
        for (const json& progress : exchange.progress) {
            steps.push_back(progress.at("ScanProcess").at("step"));
        }
        return steps;
    }

    std::string TemporaryCapture() { return server.Workspace().TemporaryScanDirectory() + "/Scan-1"; }
    std::string ProjectScan() { return server.Workspace().ScansDirectory(1) + "/Scan-1/Scan-1.ply"; }

    static std::unique_ptr<Kor::Testing::SyntheticScanner> scanner;
    Kor::Testing::TemporaryDirectory directory;
    ScanStreamServer server{directory / "Workspace"};
    std::unique_ptr<Kor::Testing::WebSocketTestClient> client;
    std::int64_t taskIndex = 10;
};

std::unique_ptr<Kor::Testing::SyntheticScanner> ProcessScanTest::scanner;

// The connection's processing devices decide whether each capture is streamed back, stored and
// processed, or both; a texture the scan does not need is neither stored nor reported.
TEST_F(ProcessScanTest, TheDevicesDecideWhereCapturesGo) {
    const struct {
        const char* name;
        bool server;
        bool client;
        bool texturesRequired;
    } rows[] = {
        {"server", true, false, true},
        {"client", false, true, true},
        {"both, texture not needed", true, true, false},
        {"neither", false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(server.Workspace().ScansDirectory(1));
        SetDevices(row.server, row.client);
        server.settings = Kor::Testing::LowScanSettings(row.texturesRequired);
        ProduceOneCapture();
        const Kor::Testing::Exchange exchange = Run();
        ASSERT_EQ(exchange.report.at("State"), "Completed") << exchange.report.dump();
        const std::vector<std::string> steps = Steps(exchange);
        const json& last = exchange.progress.back().at("ScanProcess");
        EXPECT_EQ(last.at("step"), "Completed");
        EXPECT_EQ(last.at("current"), last.at("total"));
        EXPECT_EQ(last.at("total"), (row.texturesRequired ? 44 : 42) / 2 + 23);

        const auto count = [&](const std::string& step) { return std::count(steps.begin(), steps.end(), step); };
        // 21 pattern pairs and a texture pair.
        EXPECT_EQ(count("Streaming capture 1"), row.client && !row.server ? 22 : 0);
        EXPECT_EQ(count("Adding images for capture 1"), row.server ? 21 : 0);
        EXPECT_EQ(count("Adding textures for capture 1"), row.server && row.texturesRequired ? 1 : 0);
        EXPECT_EQ(count("Processing images"), row.server ? 2 * 7 + 2 : 0);
        EXPECT_EQ(fs::exists(ProjectScan()), row.server);
        if (!row.server) {
            EXPECT_EQ(Kor::Testing::FileCount(TemporaryCapture()), 0u) << "nothing was stored";
        }
        EXPECT_EQ(fs::exists(server.Workspace().ScansDirectory(1) + "/Scan-1/Textures/Texture-0.png"),
                  row.server && row.texturesRequired);

        ASSERT_EQ(exchange.buffers.size(), row.client ? 2u * 22 : 0u);
        if (row.client) {
            // The texture pair first, then the patterns in sequence, each as camera 0 and 1.
            Kor::Sorn::Descriptors::ScanCapture texture;
            texture.rows = 392;
            texture.cols = 528;
            texture.type = CV_8UC3;
            texture.step = 528 * 3;
            texture.camera = 1;
            texture.focus = Kor::Testing::scanFocus;
            texture.texture = true;
            EXPECT_EQ(exchange.buffers[1].header.at("Descriptor"), json(texture));
            EXPECT_EQ(exchange.buffers[1].header.at("Index"), 1);
            Kor::Sorn::Descriptors::ScanCapture pattern;
            pattern.rows = 392;
            pattern.cols = 528;
            pattern.type = CV_8UC1;
            pattern.step = 528;
            pattern.camera = 0;
            pattern.focus = Kor::Testing::scanFocus;
            pattern.orientation = 0;
            pattern.frequency = 3;
            pattern.phase = 1;
            const auto& buffer = exchange.buffers[2 * 5];
            EXPECT_EQ(buffer.header.at("Descriptor"), json(pattern));
            EXPECT_EQ(buffer.header.at("Index"), 0);
            const cv::Mat image = scanner->Render(0, 0, 3, 1);
            EXPECT_EQ(buffer.bytes, std::string(reinterpret_cast<const char*>(image.data), image.total()));
        }
    }
}

// The log images of a scan replace those of the one before, at half size: the textures and the
// middle horizontal frequency's first phase of capture 0, as the server stores them.
TEST_F(ProcessScanTest, LogImagesReplaceThoseOfTheLastScan) {
    const std::string logImages = server.Workspace().LogImagesDirectory();
    fs::create_directories(logImages);
    std::ofstream(logImages + "/Capture-0.20200101-000000.jpg") << "old";
    SetDevices(true, false);
    server.settings.capture->texture = false;  // a texture that is not needed still goes to the log
    server.producer = [](Kor::Sorn::Scan& scan, ProcessingServer::CaptureQueue& queue) {
        Stream stream = Kor::Testing::RenderCapture(*scanner, scan, 0, 0.0, true);
        stream.resize(1 + 3 * 2 + 1);  // the textures and the patterns up to frequency 5, phase 0
        PushAll(std::move(stream), queue);
        queue.Push(nullptr);
    };
    const Kor::Testing::Exchange exchange = Run();
    EXPECT_EQ(exchange.report.at("State"), "Failed") << "the scan lacks images";

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logImages)) {
        names.push_back(entry.path().filename().string());
        const cv::Mat image = cv::imread(entry.path().string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(image.size(), cv::Size(264, 196)) << names.back();
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0].substr(0, 10), "Capture-0.");
    EXPECT_EQ(names[1].substr(0, 10), "Capture-1.");
    EXPECT_EQ(names[2].substr(0, 10), "Texture-0.");
    EXPECT_EQ(names[3].substr(0, 10), "Texture-1.");
    EXPECT_EQ(names[0].substr(10), names[3].substr(10)) << "one time stamp per scan";
    EXPECT_EQ(names[0].size(), std::string("Capture-0.20200101-000000.jpg").size());
}

// Log images only document a scan: a log folder that the engine may not change costs them, with a
// warning that says why, and the scan goes on.
TEST_F(ProcessScanTest, ALogFolderThatCannotBeChangedCostsOnlyTheLogImages) {
    using Kor::Testing::PathFaults;
    const std::string logs = server.Workspace().LogsDirectory();
    const std::string logImages = server.Workspace().LogImagesDirectory();
    const std::string oldImage = logImages + "/Capture-0.20200101-000000.jpg";
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> leftImages;
    } rows[] = {
        {"no images folder, and the logs folder may not be written",
         [&] {
             fs::remove_all(logImages);
             PathFaults::DenyWriting(logs);
         },
         {}},
        {"the last scan's images may not be removed",
         [&] {
             std::ofstream(oldImage) << "old";
             PathFaults::DenyWriting(logImages);
         },
         {"Capture-0.20200101-000000.jpg"}},
        {"the images folder may not be read",
         [&] {
             std::ofstream(oldImage) << "old";
             PathFaults::DenyReading(logImages);
         },
         {"Capture-0.20200101-000000.jpg"}},
    };
    SetDevices(true, false);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(server.Workspace().ScansDirectory(1));
        fs::create_directories(logImages);
        Kor::Testing::LogCapture log;
        Kor::Testing::PathFaultsScope faults;
        row.arrange();
        ProduceOneCapture();
        const Kor::Testing::Exchange exchange = Run();
        PathFaults::Clear();

        EXPECT_EQ(exchange.report.at("State"), "Completed") << exchange.report.dump();
        EXPECT_TRUE(fs::exists(ProjectScan()));
        const std::string warning =
            "Cannot prepare the log-images folder " + logImages + ", so this scan saves no log images: ";
        const auto lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const Kor::Testing::LogCapture::Line& line) {
            return line.severity == google::GLOG_WARNING && line.text.rfind(warning, 0) == 0 &&
                   line.text.find("Permission denied") != std::string::npos;
        })) << "a warning that names the cause";
        std::vector<std::string> left;
        if (fs::exists(logImages)) {
            for (const auto& entry : fs::directory_iterator(logImages)) {
                left.push_back(entry.path().filename().string());
            }
        }
        EXPECT_EQ(left, row.leftImages) << "no image of this scan mixed with the last scan's";
    }
}

// Another process has put a link to a folder of its own, with an image of the last scan's name,
// in the place of the logs folder or of its images folder: the scan saves no log images, with a
// warning that names the link, and nothing behind the link is deleted or written.
TEST_F(ProcessScanTest, ALinkInThePlaceOfTheLogImagesLeadsNoImageOutOfTheWorkspace) {
    const std::string root = server.Workspace().WorkspaceDirectory();
    const std::string elsewhere = root + "/Elsewhere";
    const std::string link = root + "/Link";
    SetDevices(true, false);
    for (const std::string& place : {server.Workspace().LogsDirectory(), server.Workspace().LogImagesDirectory()}) {
        SCOPED_TRACE(place);
        fs::remove_all(server.Workspace().ScansDirectory(1));
        fs::remove_all(elsewhere);
        fs::create_directories(server.Workspace().LogImagesDirectory());
        fs::copy(place, elsewhere, fs::copy_options::recursive);
        const std::string oldImage =
            place == server.Workspace().LogsDirectory() ? "/Images/Capture-0.old.jpg" : "/Capture-0.old.jpg";
        std::ofstream(elsewhere + oldImage) << "old";
        fs::create_directory_symlink(elsewhere, link);
        ASSERT_EQ(renameat2(AT_FDCWD, place.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
        Kor::Testing::LogCapture log;
        ProduceOneCapture();
        const Kor::Testing::Exchange exchange = Run();
        ASSERT_EQ(renameat2(AT_FDCWD, place.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
        fs::remove(link);

        EXPECT_EQ(exchange.report.at("State"), "Completed") << exchange.report.dump();
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, place + " is a symbolic link, which is never followed"));
        std::vector<std::string> there;
        for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) {
            there.push_back(entry.path().string().substr(elsewhere.size()));
        }
        std::sort(there.begin(), there.end());
        const std::vector<std::string> kept = place == server.Workspace().LogsDirectory()
                                                  ? std::vector<std::string>{"/Images", oldImage}
                                                  : std::vector<std::string>{oldImage};
        EXPECT_EQ(there, kept);
    }
}

// How a stream ends decides how the task ends; every failure is marked for the engine.
TEST_F(ProcessScanTest, EndsOfAStream) {
    const std::string producerText = "The scanner stopped sending captures.  The cable came loose.";
    const struct {
        const char* name;
        bool server;
        std::function<void(ScanStreamServer&)> arrange;
        const char* state;
        std::string error;
        std::size_t storedFiles;  // the parameters file, when processing began
        std::vector<std::string> steps;
    } rows[] = {
        {"only the end marker, processed on the server", true,
         [](ScanStreamServer& s) {
             s.queued = [](Kor::Sorn::Scan&, ProcessingServer::CaptureQueue& queue) { queue.Push(nullptr); };
         },
         "Failed", "Scan image does not exist: ", 1, {"Processing images"}},
        {"only the end marker, streamed to the client", false,
         [](ScanStreamServer& s) {
             s.queued = [](Kor::Sorn::Scan&, ProcessingServer::CaptureQueue& queue) { queue.Push(nullptr); };
         },
         "Completed", "", 0, {"Completed"}},
        // The producer failed before the consumer took anything: what is queued stays there.
        {"a capture failure with captures queued", true,
         [&](ScanStreamServer& s) {
             s.queued = [&s, producerText](Kor::Sorn::Scan& scan, ProcessingServer::CaptureQueue& queue) {
                 PushAll(Kor::Testing::RenderCapture(*scanner, scan, 0, 0.0, true), queue);
                 s.FailCapture(producerText);
                 queue.Push(nullptr);
             };
         },
         "Failed", producerText, 0, {}},
        // A log image that cannot be written only costs the log.
        {"an empty texture that the scan does not need", true,
         [](ScanStreamServer& s) {
             s.settings = Kor::Testing::LowScanSettings(false);
             s.queued = [](Kor::Sorn::Scan&, ProcessingServer::CaptureQueue& queue) {
                 auto texture = std::make_unique<StereoCapture>();
                 texture->texture = true;
                 queue.Push(std::move(texture));
                 queue.Push(nullptr);
             };
         },
         "Failed", "Scan image does not exist: ", 1, {"Processing images"}},
        {"something that is not a std::exception", true,
         [](ScanStreamServer& s) {
             s.queued = [](Kor::Sorn::Scan& scan, ProcessingServer::CaptureQueue& queue) {
                 PushAll(Kor::Testing::RenderCapture(*scanner, scan, 0, 0.0, true), queue);
                 addTextureThrowsAnInt = true;
             };
         },
         "Failed", "ProcessScan caught unknown exception.", 0, {"Adding textures for capture 1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetDevices(row.server, !row.server);
        server.settings = Kor::Testing::LowScanSettings(true);
        server.queued = {};
        server.producer = {};
        row.arrange(server);
        const Kor::Testing::Exchange exchange = Run();
        addTextureThrowsAnInt = false;
        EXPECT_EQ(exchange.report.at("State"), row.state);
        if (!row.error.empty()) {
            EXPECT_EQ(exchange.report.value("Error", "").substr(0, row.error.size()), row.error);
        }
        EXPECT_EQ(server.ProcessingFailed(), std::string(row.state) == "Failed");
        EXPECT_EQ(Kor::Testing::FileCount(TemporaryCapture()), row.storedFiles);
        EXPECT_TRUE(exchange.buffers.empty());
        EXPECT_EQ(Steps(exchange), row.steps);
    }
}

// A cancelled scan stops while it waits for captures that never come; the wait is bounded by
// the consumer's poll, not by the producer.
TEST_F(ProcessScanTest, CancellationEndsAWaitingScan) {
    SetDevices(true, false);
    server.producer = [](Kor::Sorn::Scan& scan, ProcessingServer::CaptureQueue& queue) {
        Stream stream = Kor::Testing::RenderCapture(*scanner, scan, 0, 0.0, false);
        queue.Push(std::move(stream.front()));
    };
    const json task{{"Index", 77}, {"Type", "StreamScan"}};
    client->SendText(json{{"Task", task}}.dump());
    // Once the one capture has been taken, the scan waits for the next.
    json frame;
    do {
        frame = json::parse(client->NextText()).at("Task");
    } while (!frame.contains("Progress"));
    ASSERT_EQ(frame.at("Progress").at("ScanProcess").at("step"), "Adding images for capture 1");
    const auto start = std::chrono::steady_clock::now();
    client->SendText(json{{"CancelTasks", json::array({task})}}.dump());
    json report;
    do {
        report = json::parse(client->NextText()).at("Task");
    } while (report.at("State") == "Started");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(report.at("State"), "Cancelled");
    EXPECT_TRUE(server.ProcessingFailed());
    RecordProperty("cancelMilliseconds",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    // One poll of 500 ms plus the reply when the machine is idle; the bound only has to tell a
    // bounded wait from a hang, so it leaves room for a machine loaded by parallel suites.
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

} // namespace
