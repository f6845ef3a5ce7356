#include <algorithm>

#include <opencv2/core/mat.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Client/Client.h"

namespace Kor::Sorn {

namespace {

constexpr int deviceMilliseconds = 5000;
constexpr int largestGain = 65535;
// The middle pair of the digital gains follows the outer pair by this factor.
constexpr double middleGainFactor = 1.7411;

int ClampedGain(int gain) { return std::clamp(gain, 0, largestGain); }

} // namespace

void Client::SetCameras(const Settings::Camera& camera) { SendNewTask(SornTask::SetCameras, nlohmann::json(camera)); }

void Client::SetProjector(const Settings::Projector& projector, const void* bytes) {
    const bool withImage = projector.image && bytes != nullptr;
    // A source that describes no bytes is refused before anything is sent.
    const auto size = withImage ? Settings::ImageByteCount(projector.image->source) : 0;
    const auto task = SendNewTask(SornTask::SetProjector, nlohmann::json(projector));
    if (withImage) {
        SendPayload(task, 0, bytes, static_cast<std::uint64_t>(size));
    }
}

void Client::SetProjector(const cv::Mat& rows) {
    // height x step bytes from the first pixel would run past the last row of a view into a
    // larger image; such a view goes as a packed copy.
    const cv::Mat image = rows.isContinuous() ? rows : rows.clone();
    Settings::Projector::Image shown;
    shown.source.format = Settings::Video::BGR888;
    shown.source.width = image.cols;
    shown.source.height = image.rows;
    shown.source.step = static_cast<std::int32_t>(image.step[0]);
    shown.source.fixAspectRatio = false;
    Settings::Projector projector;
    projector.image = shown;
    SetProjector(projector, image.data);
}

void Client::SetExposure(int exposure, int second) {
    SendNewTask(SornTask::SetExposure, nlohmann::json::array({exposure, second}));
}

void Client::SetAnalogGain(float gain, int second) {
    SendNewTask(SornTask::SetAnalogGain, nlohmann::json::array({static_cast<double>(gain), second}));
}

void Client::SetDigitalGain(int a, int b, int c, int d, int e) {
    SendNewTask(SornTask::SetDigitalGain,
                nlohmann::json::array({ClampedGain(a), ClampedGain(b), ClampedGain(c), ClampedGain(d), e}));
}

void Client::SetDigitalGain(int gain, int second) {
    // Out-of-range products saturate like the gains themselves rather than overflow the cast.
    const double middle = std::clamp(static_cast<double>(gain) * middleGainFactor, -1.0, largestGain + 1.0);
    const int g = static_cast<int>(middle);
    SetDigitalGain(gain, g, g, gain, second);
}

void Client::SetFocus(int focus, int second) {
    SendNewTask(SornTask::SetFocus, nlohmann::json::array({focus, second}));
}

WebSocket::Task Client::SetTurntablePosition(int value) { return SendNewTask(SornTask::SetTurntablePosition, value); }

WebSocket::Task Client::RotateTurntableTo(int value) { return SendNewTask(SornTask::RotateTurntableTo, value); }

WebSocket::Task Client::RotateTurntable(int value) { return SendNewTask(SornTask::RotateTurntable, value); }

bool Client::HasTurntable() {
    return SendCompleted(SornTask::HasTurntable, std::nullopt, deviceMilliseconds).Output<bool>();
}

void Client::StartVideo() {
    // Frames of an earlier video must not pair with this one's, whose numbers may start over.
    CollectVideoFrames();
    _videoPairing.Clear();
    SendCompleted(SornTask::StartVideo, std::nullopt, deviceMilliseconds);
}

void Client::StopVideo() { SendCompleted(SornTask::StopVideo, std::nullopt, deviceMilliseconds); }

void Client::SetProcessingDevices(bool server, bool client) {
    if (!server && !client) {
        KOR_THROW("No processing device selected.  Select either server, client or both.");
    }
    _processOnServer = server;
    _processOnClient = client;
    SendCompleted(SornTask::SetProcessingDevices, nlohmann::json::array({server, client}), deviceMilliseconds);
}

WebSocket::Task Client::NewScan(Settings::Scan& scan) { return SendNewTask(SornTask::NewScan, nlohmann::json(scan)); }

WebSocket::Task Client::WaitForScanProcess(const WebSocket::Task& task, int timeoutMilliseconds) {
    auto completed = GetCompletedTask(task, timeoutMilliseconds);
    from_json(completed.Output<nlohmann::json>(), _project.groups);
    return completed;
}

} // namespace Kor::Sorn
