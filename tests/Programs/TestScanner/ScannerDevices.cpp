/*
 * Answers device tasks with generated pictures and fixed values, and lets a script shorten what is
 * sent. Add registers the handlers; the task handlers for single images and depth maps send their
 * buffers before they set Output, while StartVideo hands the connection to a thread that sends
 * pairs until the stop flag is set. The mutex guards that flag and the script, which each stream
 * or task copies once at its start, so a new script leaves a running video as it is.
 */
#include "TestScanner/ScannerDevices.h"

#include <chrono>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "Kor/Sorn/Client/VideoTask.h"
#include "Kor/Sorn/Descriptors/CaptureImage.h"
#include "Kor/Sorn/Descriptors/Image.h"
#include "Kor/Sorn/Settings/CaptureImage.h"
#include "Kor/Sorn/System/VideoEncoder.h"
#include "Kor/WebSocket/Buffer.h"
#include "Support/DevicePictures.h"
#include "Support/Patience.h"

namespace Kor::Testing {
namespace {

using Connection = std::weak_ptr<void>;
using WebSocket::Task;

constexpr auto videoInterval = std::chrono::milliseconds(20);
constexpr int rawPadding = 8;

// The bytes a script leaves of a payload.
std::size_t Kept(std::size_t size, const nlohmann::json& cut) {
    // A cut beyond the payload leaves nothing instead of wrapping the unsigned difference: of 100
    // bytes, a cut of 30 keeps 70 and a cut of 500 keeps 0. Anything but a number cuts nothing.
    const auto removed = cut.is_number() ? cut.get<std::size_t>() : 0;
    return size - std::min(size, removed);
}

// The size in the header is that of the bytes really sent, after any cut, while the descriptor
// still tells of the whole image. That is how a script makes the two disagree.
void SendImage(Sorn::ProcessingServer& server, Connection& connection, const nlohmann::json& task, int index,
               const nlohmann::json& descriptor, const void* bytes, std::size_t size) {
    auto header = WebSocket::Buffer::Message(task, index, size);
    header["Buffer"]["Descriptor"] = descriptor;
    server.SendBuffer(connection, header, bytes, size);
}

// Rows of the picture, each padded to its step.
std::vector<std::uint8_t> RawRows(const cv::Mat& picture, int step) {
    // The step must be at least the bytes of a row, or the last row would be copied past the end.
    // Bytes between the pixels and the step keep the fill value.
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(picture.rows) * static_cast<std::size_t>(step), 0xAB);
    const auto rowBytes = picture.cols * picture.elemSize();
    for (int row = 0; row < picture.rows; ++row) {
        std::copy(picture.ptr(row), picture.ptr(row) + rowBytes, rows.data() + static_cast<std::size_t>(row) * step);
    }
    return rows;
}

// Copies the memory as it lies, with any gaps between rows, so the descriptor has to carry the
// matrix's own step. Meant for whole matrices: in a view of a larger one, datastart is the start
// of the larger one.
std::vector<std::uint8_t> MatrixBytes(const cv::Mat& matrix) {
    return std::vector<std::uint8_t>(matrix.datastart, matrix.dataend);
}

nlohmann::json ImageDescriptor(const cv::Mat& matrix) {
    Sorn::Descriptors::Image header;
    header.width = matrix.cols;
    header.height = matrix.rows;
    header.step = static_cast<std::int32_t>(matrix.step[0]);
    header.type = matrix.type();
    return header;
}

} // namespace

// The video thread uses the server, the mutex and the condition through this object, so it is
// stopped before any member goes.
ScannerDevices::~ScannerDevices() { StopVideo(); }

// The handlers hold this object's address, so it has to outlive the functions they are added to.
void ScannerDevices::Add(WebSocket::TaskServer::TaskFunctions& functions) {
    for (const char* name : {"SetCameras", "SetAnalogGain", "SetDigitalGain", "SetFocus", "SetTurntablePosition",
                             "RotateTurntableTo", "RotateTurntable"}) {
        functions[name] = [](Connection&, Task&) {};
    }
    functions["SetProjector"] = [this](Connection& connection, Task& task) {
        std::size_t bytes = 0;
        if (task.at("Input").contains("image")) {
            // The buffer is awaited only when Input announces an image; without one the call would
            // wait for something the client never sends.
            bytes = _server.GetBuffer(connection, task, 0, patientMilliseconds).data.size();
        }
        task["Output"] = {{"bytes", bytes}};
    };
    functions["HasTurntable"] = [](Connection&, Task& task) { task["Output"] = true; };
    functions["StartVideo"] = [this](Connection& connection, Task&) { StartVideo(connection); };
    functions["StopVideo"] = [this](Connection&, Task&) { StopVideo(); };
    functions["CaptureImage"] = [this](Connection& connection, Task& task) { CaptureImage(connection, task); };
    functions["DepthMap"] = [this](Connection& connection, Task& task) { DepthMap(connection, task); };
    functions["DeviceScript"] = [this](Connection&, Task& task) {
        std::lock_guard<std::mutex> lock(_mutex);
        // Replaces the whole script and merges nothing: a later script without "videoCut" ends the
        // cut for videos started after it.
        _script = task.at("Input");
    };
}

// Returns a copy, so that callers can encode and send without the lock. It must not be called with
// _mutex held, as the mutex is not recursive.
nlohmann::json ScannerDevices::Script() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _script;
}

void ScannerDevices::StartVideo(const Connection& connection) {
    // Stopping first keeps a single stream and takes the lock itself, so it has to come before the
    // lock below.
    StopVideo();
    std::lock_guard<std::mutex> lock(_mutex);
    _stopVideo = false;
    _video = Thread([this, connection] { StreamVideo(connection); });
}

void ScannerDevices::StopVideo() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopVideo = true;
    }
    // The lock is given up before the thread is replaced: StreamVideo needs the same mutex to see
    // the flag and could not leave its loop otherwise.
    _stopCondition.notify_all();
    _video = Thread();
}

void ScannerDevices::StreamVideo(Connection connection) {
    const auto script = Script();
    Sorn::VideoSettings settings;
    settings.codec = script.value("videoCodec", "JPEG") == "RAW" ? Sorn::Settings::Video::RAW
                                                                  : Sorn::Settings::Video::JPEG;
    settings.width = 64;
    settings.height = 48;
    Sorn::VideoEncoder encoder(settings);
    const auto picture0 = VideoPicture(0);
    const auto picture1 = VideoPicture(1);
    const auto frame0 = FrameOf(picture0);
    const auto frame1 = FrameOf(picture1);
    const Sorn::Reserved::VideoTask videoTask;
    Sorn::VideoFrameBuffer out[2];
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stopVideo) {
        // The lock is held only to test the flag and to wait, so a slow send does not hold up
        // StopVideo or a new script.
        lock.unlock();
        try {
            encoder.Encode(out[0], out[1], frame0, frame1);
            for (int index = 0; index < 2; ++index) {
                const auto kept = Kept(out[index].buffer.size(), script.value("videoCut", nlohmann::json()));
                SendImage(_server, connection, videoTask, index, out[index].descriptor, out[index].buffer.data(), kept);
            }
        } catch (const std::exception&) {
            return;  // the viewer has gone
        }
        lock.lock();
        // The interval is a pause after each pair, so encoding and sending add to it. Setting the
        // flag ends the pause early.
        _stopCondition.wait_for(lock, videoInterval, [this] { return _stopVideo; });
    }
}

void ScannerDevices::CaptureImage(Connection& connection, Task& task) {
    const auto request = task.at("Input").get<Sorn::Settings::CaptureImage>();
    const auto script = Script();
    auto cameras = request.selection;
    if (cameras.empty()) {
        cameras = {0, 1};
    }
    const auto codec = request.codec.value_or(Sorn::Settings::CaptureImage::jpg);
    const bool grayscale = request.grayscale.value_or(false);
    auto output = nlohmann::json::array();
    // Buffers are numbered by position in the selection, not by camera: a selection of camera 1
    // alone arrives as buffer 0 with camera 1 in its descriptor.
    for (std::size_t index = 0; index < cameras.size(); ++index) {
        const auto picture = CapturePicture(cameras[index], grayscale);
        Sorn::Descriptors::CaptureImage header;
        header.camera = cameras[index];
        header.codec = codec;
        header.grayscale = grayscale;
        header.width = picture.cols;
        header.height = picture.rows;
        std::vector<std::uint8_t> bytes;
        if (codec == Sorn::Settings::CaptureImage::raw) {
            // Ten columns of three bytes give rows of 30 bytes and a step of 38.
            header.step = static_cast<std::int32_t>(picture.cols * picture.elemSize()) + rawPadding;
            bytes = RawRows(picture, header.step);
        } else {
            // Indexed by the codec's enum value, so the order has to follow the enum; raw never
            // gets here.
            const char* extensions[] = {".jpg", ".png", ".bmp"};
            cv::imencode(extensions[codec], picture, bytes);
        }
        const auto kept = Kept(bytes.size(), script.value("captureCut", nlohmann::json()));
        SendImage(_server, connection, task, static_cast<int>(index), header, bytes.data(), kept);
        output.push_back(header);
    }
    task["Output"] = output;
}

void ScannerDevices::DepthMap(Connection& connection, Task& task) {
    const auto script = Script();
    const auto depth = DepthPicture();
    const auto texture = TexturePicture();
    const auto depthBytes = MatrixBytes(depth);
    const auto textureBytes = MatrixBytes(texture);
    SendImage(_server, connection, task, 0, ImageDescriptor(depth), depthBytes.data(), depthBytes.size());
    SendImage(_server, connection, task, 1, ImageDescriptor(texture), textureBytes.data(), textureBytes.size());
    const std::vector<double> matrix{600.0, 0.0, 16.0, 0.0, 600.0, 12.0, 0.0, 0.0, 1.0};
    // A script can only shorten the matrix: 4 sends the first four entries, 20 still sends nine.
    const auto size = std::min<std::size_t>(matrix.size(), script.value("matrixSize", matrix.size()));
    task["Output"] = std::vector<double>(matrix.begin(), matrix.begin() + static_cast<std::ptrdiff_t>(size));
}

} // namespace Kor::Testing
