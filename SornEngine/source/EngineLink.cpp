#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <glog/logging.h>

#include "Engine.h"
#include "ErrorText.h"
#include "Kor/Sorn/Descriptors/ProtocolInfo.h"
#include "Kor/Sorn/SornTask.h"
#include "ScannerLink.h"

namespace Kor::Sorn {

namespace {

// A downloaded workspace file must be a JSON document before it replaces the local one.
void CheckJsonDocument(const std::string& bytes) {
    if (WebSocket::Protocol::ParseFrame(bytes).is_null()) {
        KOR_THROW("The scanner's file is empty.");
    }
}

} // namespace

void Engine::ConnectScanner(const std::string& host, int port) {
    std::lock_guard<std::mutex> linkLock(_linkMutex);
    LOG(INFO) << "Connecting to scanner " << host << ":" << port << ".";
    auto link = std::make_shared<ScannerLink>(*this);
    link->EnableKeepalive(keepaliveIntervalMilliseconds, keepaliveTimeoutMilliseconds);
    link->Connect(host, port);

    // Requests still waiting were sent on the old link, whose answers will never come.
    FailPendingRequests("The scanner connection was replaced.");
    ClearForwardedTasks();
    std::shared_ptr<ScannerLink> previous;
    {
        std::lock_guard<std::mutex> lock(_linkPointerMutex);
        previous = std::exchange(_link, link);
        _host = host;
    }
    _connected = true;
    _passthrough = false;
    StopLink(previous);

    bool passthrough = true;
    if (std::getenv(passthroughVariable) == nullptr) {
        try {
            const auto reply = ScannerRequest(SornTask::Name(SornTask::GetProtocolInfo), nullptr,
                                              Scaled(scannerRequestMilliseconds));
            const auto& output = reply.at("Output");
            if (!output.is_object()) {
                KOR_THROW("The protocol information is not an object.");
            }
            const auto info = output.get<Descriptors::ProtocolInfo>();
            passthrough = std::find(info.capabilities.begin(), info.capabilities.end(),
                                    Descriptors::scanCaptureStreamingCapability) == info.capabilities.end();
        } catch (const std::exception& error) {
            LOG(WARNING) << "GetProtocolInfo failed (" << ErrorText(error) << "); assuming no capture streaming.";
        }
    }
    _passthrough = passthrough;

    AdoptScannerSettings();
    if (passthrough) {
        LOG(WARNING) << "Scanner does not support desktop capture streaming; "
                     << "running in pass-through mode (on-device processing).";
    } else {
        try {
            SetUpDesktopProcessing();
        } catch (const std::exception& error) {
            // A link that is up but not set up would have the user interfaces disagree with the
            // engine: it goes, and everybody is told.
            {
                std::lock_guard<std::mutex> lock(_linkPointerMutex);
                _link.reset();
                _host.clear();
            }
            _connected = false;
            _passthrough = false;
            StopLink(link);
            FailPendingRequests("The scanner connection was dropped.");
            ClearForwardedTasks();
            SendScannerStatus();
            throw ScannerSetUpError("Cannot set up the scanner at '" + host + "' for desktop processing: " +
                                    ErrorText(error));
        }
    }
    SendScannerStatus();
}

void Engine::AdoptScannerSettings() {
    try {
        DownloadScannerFile(_workspace.ScannerSettingsFilename(), [](const std::string& bytes) {
            // The scanner's file is sparse: read over the defaults, never over the desktop's values.
            (void)WebSocket::Protocol::ParseFrame(bytes).get<Descriptors::Settings::Scanner>();
        });
        LoadScannerSettings();
    } catch (const std::exception& error) {
        LOG(WARNING) << "Cannot adopt the scanner settings (" << ErrorText(error) << ").";
    }
}

void Engine::SetUpDesktopProcessing() {
    ScannerRequest(SornTask::Name(SornTask::SetProcessingDevices), nlohmann::json::array({false, true}),
                   Scaled(scannerRequestMilliseconds));
    DownloadCalibrationFiles();
    LOG(INFO) << "Scanner ready for desktop processing.";
}

void Engine::DownloadCalibrationFiles() {
    for (const auto& path : {_workspace.CalibrationCardFilename(), _workspace.CameraCalibrationFilename(),
                             _workspace.TurntableCalibrationFilename()}) {
        DownloadScannerFile(path, CheckJsonDocument);
    }
}

void Engine::DisconnectScanner() {
    std::lock_guard<std::mutex> linkLock(_linkMutex);
    const auto link = CurrentLink();
    if (!link) {
        return;
    }
    _connected = false;
    _userDisconnecting = true;
    StopLink(link);
    _userDisconnecting = false;
    {
        std::lock_guard<std::mutex> lock(_linkPointerMutex);
        _link.reset();
        _host.clear();
    }
    _passthrough = false;
    FailPendingRequests("The scanner connection was closed.");
    ClearForwardedTasks();
}

void Engine::OnScannerDisconnect(ScannerLink* link) {
    std::string host;
    {
        std::lock_guard<std::mutex> lock(_linkPointerMutex);
        if (_link.get() != link || link == nullptr) {
            return;
        }
        host = std::move(_host);
        _host.clear();
    }
    LOG(WARNING) << "Scanner connection closed.";
    _connected = false;
    if (_streamedScanIndex >= 0) {
        FailCapture("The scanner connection was lost.");
    }
    FailPendingRequests("The scanner connection was lost.");
    ClearForwardedTasks();
    SendScannerStatus();
    if (!_userDisconnecting && !host.empty()) {
        {
            std::lock_guard<std::mutex> lock(_reconnectMutex);
            _reconnectHost = host;
        }
        _reconnectCondition.notify_all();
    }
}

void Engine::EndReconnectSeries() {
    ++_reconnectGeneration;
    {
        std::lock_guard<std::mutex> lock(_reconnectMutex);
        _reconnectHost.clear();
    }
    _reconnectCondition.notify_all();
}

void Engine::ReconnectLoop() {
    static constexpr int waits[] = {2, 4, 8, 15};
    std::unique_lock<std::mutex> lock(_reconnectMutex);
    for (;;) {
        _reconnectCondition.wait(lock, [this] { return _stopReconnect || !_reconnectHost.empty(); });
        if (_stopReconnect) {
            return;
        }
        const auto host = std::exchange(_reconnectHost, std::string());
        const auto generation = _reconnectGeneration.load();
        const auto ended = [&] { return _stopReconnect || _reconnectGeneration != generation; };
        LOG(INFO) << "Scanner connection to " << host << " was lost.  Attempting to reconnect.";
        int summedSeconds = 0;
        for (int attempt = 0; !ended(); ++attempt) {
            if (summedSeconds > 299) {
                LOG(WARNING) << "Giving up reconnecting to " << host << " after " << summedSeconds << " s.";
                break;
            }
            const int wait = waits[std::min(attempt, 3)];
            if (_reconnectCondition.wait_for(lock, std::chrono::milliseconds(Scaled(wait * 1000)), ended)) {
                break;
            }
            summedSeconds += wait;
            lock.unlock();
            bool linked = false;
            try {
                ConnectScanner(host, scannerPort);
                linked = true;
            } catch (const std::exception& error) {
                LOG(INFO) << "Reconnect attempt to " << host << " failed: " << ErrorText(error);
            }
            lock.lock();
            if (linked) {
                break;
            }
        }
    }
}

Descriptors::ScannerStatus Engine::ScannerStatus() const {
    Descriptors::ScannerStatus status;
    status.connected = _connected;
    std::lock_guard<std::mutex> lock(_linkPointerMutex);
    status.host = _host;
    return status;
}

void Engine::SendScannerStatus() {
    const nlohmann::json message{{"ScannerStatus", ScannerStatus()}};
    for (const auto& connection : Connections()) {
        try {
            SendMessage(connection, message);
        } catch (const std::exception& error) {
            LOG(WARNING) << "Cannot send scanner status to a frontend connection: " << ErrorText(error);
        }
    }
}

void Engine::ConnectScannerTask(Connection&, Task& task) {
    const auto host = task.at("Input").get<std::string>();
    EndReconnectSeries();
    try {
        ConnectScanner(host, scannerPort);
    } catch (const ScannerSetUpError& error) {
        LOG(WARNING) << "ConnectScanner to " << host << " failed: " << error.what();
        KOR_THROW(error.what());
    } catch (const std::exception& error) {
        LOG(WARNING) << "ConnectScanner to " << host << " failed: " << ErrorText(error);
        KOR_THROW("Cannot reach a scanner at '" + host + "'.");
    }
    task["Output"] = true;
}

void Engine::DisconnectScannerTask(Connection&, Task& task) {
    EndReconnectSeries();
    DisconnectScanner();
    SendScannerStatus();
    task["Output"] = true;
}

void Engine::GetScannerStatus(Connection&, Task& task) { task["Output"] = ScannerStatus(); }

} // namespace Kor::Sorn
