/*
 * Plays a scan task as a list of steps, so that a test decides what a client receives and when.
 * Script stores the steps and renders "large" images ahead of time; Run takes a copy of them, or
 * the steps in the task's own Input, and RunStep passes each to the method that streams, reports
 * or waits. StreamScene and StreamImage render through the scanner kept by Scanner, while
 * StreamLarge sends what PrepareLarge stored. Images all leave through SendImage. A cancellation
 * surfaces as an exception from CheckForCancel, which is called before each step and within the
 * loops that stream or wait.
 */
#include "StreamedScan.h"

#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <thread>

#include "Kor/Sorn/Descriptors/ScanCapture.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Settings/Scan.h"
#include "Kor/WebSocket/Buffer.h"
#include "Support/CloudCompare.h"
#include "Support/ExampleData.h"
#include "Support/Patience.h"
#include "Support/SyntheticScanner/MeshShape.h"
#include "Support/SyntheticScanner/RenderedCaptures.h"
#include "Support/SyntheticScanner/RigCalibration.h"

namespace Kor::Testing {

namespace {

using Sorn::Descriptors::ScanCapture;

// The focus value that the synthetic rig's calibration files hold.
constexpr int focus = 500;
// Bounds the wait for a release as well as the wait for a cancellation, so that a signal that
// never comes fails the scan instead of hanging it.
constexpr auto longestCancelWait = patientTime;

ScanCapture Descriptor(const cv::Mat& image, int camera, const StereoCapture& capture) {
    ScanCapture descriptor;
    descriptor.rows = image.rows;
    descriptor.cols = image.cols;
    descriptor.type = image.type();
    descriptor.step = static_cast<std::int32_t>(image.step[0]);
    descriptor.camera = camera;
    descriptor.focus = focus;
    descriptor.index = capture.index;
    descriptor.orientation = capture.orientation;
    descriptor.frequency = capture.frequency;
    descriptor.phase = capture.phase;
    descriptor.angle = capture.angle;
    descriptor.texture = capture.texture;
    return descriptor;
}

// The descriptor's camera is also the buffer index, 0 when it has none, so a step that overrides
// the camera moves the image to another buffer too.
void SendImage(Sorn::ProcessingServer& server, std::weak_ptr<void>& connection, const WebSocket::Task& task,
               const nlohmann::json& descriptor, const std::string& bytes) {
    auto header = WebSocket::Buffer::Message(task, descriptor.value("camera", 0), bytes.size());
    header["Buffer"]["Descriptor"] = descriptor;
    server.SendBuffer(connection, header, bytes.data(), bytes.size());
}

std::string Bytes(const cv::Mat& image) {
    // The bytes are read in one run, which needs rows without gaps; a clone of a matrix with gaps
    // has none.
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    return std::string(reinterpret_cast<const char*>(packed.data), packed.total() * packed.elemSize());
}

// Fringes across the image, as a camera sees them on a flat wall: images that compress like
// real ones.
cv::Mat FringeImage(int rows, int cols, int channels) {
    cv::Mat image(rows, cols, CV_8UC(channels));
    for (int y = 0; y < rows; ++y) {
        auto* row = image.ptr<std::uint8_t>(y);
        for (int x = 0; x < cols * channels; ++x) {
            // Values stay within 28 to 228, so the cast cannot overflow. Dividing x by the
            // channels gives all channels of a pixel the same value, and y / 7 shifts the fringes
            // by one pixel every seven rows.
            row[x] = static_cast<std::uint8_t>(128 + 100 * std::cos((x / channels + y / 7) * 0.19));
        }
    }
    return image;
}

// Every name but "dragon" gives the sphere, so a misspelt scene raises no error.
Scene NamedScene(const std::string& name) {
    Scene scene;
    if (name == "dragon") {
        const TrueMesh dragon = PlacedMesh(DragonPath("res2"), 150, {0, 0, 450});
        scene.Add(std::make_shared<MeshShape>(dragon.vertices, dragon.triangles));
    } else {
        scene.Add(std::make_shared<Sphere>(cv::Vec3d(0, 0, 450), 25));
    }
    return scene;
}

} // namespace

StreamedScan::StreamedScan(Sorn::ProcessingServer& server, const Sorn::Workspace& workspace)
    : _server(server), _workspace(workspace), _script({{"steps", {{{"captures", -1}}}}}) {}

StreamedScan::~StreamedScan() = default;

void StreamedScan::Script(const nlohmann::json& script) {
    std::lock_guard<std::mutex> lock(_mutex);
    _script = script;
    if (!_script.contains("steps")) {
        // A script that only names a scene still streams a whole scan, since a negative count sets
        // no limit.
        _script["steps"] = {{{"captures", -1}}};
    }
    // Made before the scan, so that a stream of them measures the transfer alone.
    for (const auto& step : _script.at("steps")) {
        if (step.contains("large")) {
            // PrepareLarge reads the scene from _script, so the new script has to be in place by
            // now. One set of images is kept: with several "large" steps, the last one's sizes
            // hold for all of them.
            PrepareLarge(step.at("large"));
        }
    }
}

// Built on first use and kept while the scene's name stays the same. The reference is good until a
// call that finds another name.
const SyntheticScanner& StreamedScan::Scanner() {
    const auto name = _script.value("scene", std::string("sphere"));
    if (!_scene || name != _sceneName) {
        _scene = std::make_unique<SyntheticScanner>(ScanRig(), NamedScene(name));
        _sceneName = name;
    }
    return *_scene;
}

void StreamedScan::Run(std::weak_ptr<void>& connection, WebSocket::Task& task) {
    nlohmann::json steps;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Copied so that the lock is not held while the steps run, which may take as long as a
        // whole scan.
        steps = _script.at("steps");
    }
    // A scan's own steps, for tests that run several scans at once.
    const auto input = task.value("Input", nlohmann::json());
    if (input.is_object() && input.contains("script")) {
        steps = input.at("script");
    }
    for (const auto& step : steps) {
        _server.CheckForCancel();
        try {
            // A missing key or a value of the wrong type is reported together with its step. Other
            // exceptions, such as that of a "fail" step, pass through unchanged.
            RunStep(connection, task, step);
        } catch (const nlohmann::json::exception& error) {
            throw std::runtime_error("The step " + step.dump() + " is wrong: " + error.what());
        }
    }
}

// The first key found in this order decides, and a step does one thing: {"captures": 2, "pause":
// 50} streams and does not pause. A step with none of the keys does nothing.
void StreamedScan::RunStep(std::weak_ptr<void>& connection, WebSocket::Task& task, const nlohmann::json& step) {
    if (step.contains("captures")) {
        StreamScene(connection, task, step.at("captures").get<int>());
    } else if (step.contains("image")) {
        StreamImage(connection, task, step);
    } else if (step.contains("progress")) {
        _server.SendProgress(connection, task, {0, 1, step.at("progress").get<std::string>()});
    } else if (step.contains("update")) {
        WebSocket::Task update = task;
        // Merged into a copy, so the running task itself keeps its members for the steps that
        // follow.
        update.update(step.at("update"));
        _server.SendTask(connection, update);
    } else if (step.contains("wait")) {
        if (step.at("wait") == "release") {
            WaitForRelease();
        } else {
            WaitForCancel(step.value("linger", 0));
        }
    } else if (step.contains("pause")) {
        Pause(step.at("pause").get<int>());
    } else if (step.contains("fail")) {
        throw std::runtime_error(step.at("fail").get<std::string>());
    } else if (step.contains("cancel")) {
        // Ends the task the way a cancellation does, though no client has asked for one.
        throw WebSocket::TaskServer::CancelException();
    } else if (step.contains("large")) {
        StreamLarge(connection, task);
    }
}

void StreamedScan::StreamScene(std::weak_ptr<void>& connection, const WebSocket::Task& task, int count) {
    const auto settings = task.InputOr(Sorn::Settings::Scan());
    // Built from the task's settings for its plan alone: the number of captures, the turntable
    // angles and whether textures are needed.
    const Sorn::Scan scan(focus, focus, _workspace.TemporaryDirectory() + "/StreamedScans",
                          _workspace.TemporaryScanDirectory(), _workspace.CalibrationCardFilename(),
                          _workspace.CameraCalibrationFilename(), _workspace.TurntableCalibrationFilename(), settings);
    int sent = 0;
    for (int capture = 0; capture < scan.CaptureCount(); ++capture) {
        for (const auto& stereo : RenderCapture(Scanner(), scan, capture, scan.TurntableAngle(capture),
                                                scan.TexturesRequired())) {
            // Counts image pairs, not the scan's captures, of which one can render several pairs.
            // With a count of 3, sent is 0, 1 and 2 for the pairs that go out and 3 at the fourth,
            // which returns. A count of 0 sends nothing.
            if (count >= 0 && sent++ >= count) {
                return;
            }
            // Tested before a pair and not between its two images, so a cancellation seen here
            // leaves no half pair behind.
            _server.CheckForCancel();
            for (int camera = 0; camera < 2; ++camera) {
                const cv::Mat& image = stereo->images[static_cast<std::size_t>(camera)];
                SendImage(_server, connection, task, Descriptor(image, camera, *stereo), Bytes(image));
            }
        }
    }
}

void StreamedScan::StreamImage(std::weak_ptr<void>& connection, const WebSocket::Task& task,
                               const nlohmann::json& step) {
    StereoCapture pattern;
    pattern.orientation = 0;
    pattern.frequency = 0;
    pattern.phase = 0;
    // Chooses the camera that renders the picture. A "camera" inside "image" changes only the
    // descriptor and the buffer index.
    const int camera = step.value("camera", 0);
    const cv::Mat image = Scanner().Render(camera, 0, 0, 0);
    nlohmann::json descriptor = Descriptor(image, camera, pattern);
    // Laid over the true descriptor after rendering, so the header can claim sizes or types that
    // the bytes do not have.
    for (const auto& member : step.at("image").items()) {
        descriptor[member.key()] = member.value();
    }
    std::string bytes = Bytes(image);
    if (step.contains("fill")) {
        bytes.assign(bytes.size(), static_cast<char>(step.at("fill").get<int>()));
    }
    // Comes after the fill, so bytes added beyond the picture are zero and not the fill value; a
    // smaller number cuts the end off.
    bytes.resize(step.value("bytes", bytes.size()), '\0');
    SendImage(_server, connection, task, descriptor, bytes);
}

void StreamedScan::PrepareLarge(const nlohmann::json& sizes) {
    const int captures = sizes.at("captures").get<int>();
    const cv::Mat texture = FringeImage(sizes.at("textureRows").get<int>(), sizes.at("textureCols").get<int>(), 3);
    const auto textureBytes = std::make_shared<const std::string>(Bytes(texture));
    // The scene as the calibrated cameras see it at the streamed size: a scan of these images
    // decodes to the scene's surface, so that streaming into a scan streams a scan that works.
    Rig rig = ScanRig();
    for (Kor::Camera& camera : rig.cameras) {
        camera.Resize({sizes.at("cols").get<int>(), sizes.at("rows").get<int>()});
    }
    const SyntheticScanner scanner(rig, NamedScene(_script.value("scene", std::string("sphere"))));
    // By camera, orientation, frequency and phase: a pattern sent again shares its bytes.
    std::map<std::array<int, 4>, std::shared_ptr<const std::string>> fringes;
    const auto fringeBytes = [&](int camera, const StereoCapture& capture) {
        // A pattern not seen before gets an empty pointer here, which is what makes it render
        // once.
        auto& bytes = fringes[{camera, capture.orientation, capture.frequency, capture.phase}];
        if (!bytes) {
            bytes = std::make_shared<const std::string>(
                Bytes(scanner.Render(camera, capture.orientation, capture.frequency, capture.phase)));
        }
        return bytes;
    };
    // Lends only its size, type and step to the descriptors; its pixels are never set or read. One
    // shape serves both cameras, which were resized alike.
    const cv::Mat fringeShape(rig.cameras[0].resolution, CV_8UC1);
    _largeImages.clear();
    // Number 0 is the texture pair and the patterns follow it, so captures of 48 makes 49 pairs,
    // or 98 images.
    for (int number = 0; number <= captures; ++number) {
        StereoCapture capture;
        capture.texture = number == 0;
        if (!capture.texture) {
            // The patterns of a fine scan, over and over.
            const int pattern = number - 1;
            // Orientation changes with each pattern, phase with every second and frequency with
            // every sixth. Pattern 9 has orientation 1, frequency 1 and phase 1; pattern 48 is
            // back at 0, 0, 0.
            capture.orientation = pattern % 2;
            capture.frequency = pattern / 6 % 8;
            capture.phase = pattern / 2 % 3;
        }
        const cv::Mat& image = capture.texture ? texture : fringeShape;
        for (int camera = 0; camera < 2; ++camera) {
            _largeImages.emplace_back(nlohmann::json(Descriptor(image, camera, capture)),
                                      capture.texture ? textureBytes : fringeBytes(camera, capture));
        }
    }
}

// Sends what the last Script call prepared. A "large" step in a task's own Input prepares nothing
// itself, and its sizes are not looked at.
void StreamedScan::StreamLarge(std::weak_ptr<void>& connection, const WebSocket::Task& task) {
    for (const auto& [descriptor, bytes] : _largeImages) {
        _server.CheckForCancel();
        SendImage(_server, connection, task, descriptor, *bytes);
    }
}

void StreamedScan::Release() {
    _released = true;
}

void StreamedScan::WaitForRelease() {
    const auto end = std::chrono::steady_clock::now() + longestCancelWait;
    // The exchange uses the release up, so it frees one wait only. A release that came before the
    // wait is kept and ends it at once; two that came before it count as one.
    while (!_released.exchange(false)) {
        _server.CheckForCancel();
        if (std::chrono::steady_clock::now() > end) {
            throw std::runtime_error("The scan was not released.");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void StreamedScan::WaitForCancel(int lingerMilliseconds) {
    const auto end = std::chrono::steady_clock::now() + longestCancelWait;
    while (std::chrono::steady_clock::now() < end) {
        try {
            _server.CheckForCancel();
        } catch (const WebSocket::TaskServer::CancelException&) {
            // Keeps the task running for a while after it has noticed the cancellation, then
            // passes the same exception on, so that the task still ends as cancelled.
            std::this_thread::sleep_for(std::chrono::milliseconds(lingerMilliseconds));
            throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    throw std::runtime_error("The scan was not cancelled.");
}

// Sleeps in short slices so that a cancellation cuts the pause short. A pause of 0 returns without
// looking for one.
void StreamedScan::Pause(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        _server.CheckForCancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace Kor::Testing
