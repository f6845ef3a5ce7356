/*
 * Sets up, replaces, drops and restores the engine's link to a scanner. Connect requests and
 * reconnect attempts meet in LinkScanner, which runs under _linkMutex, swaps the new link in and
 * has FinishLinking choose the mode and fetch settings and calibration. _connected turns true at
 * the very end of that. A generation number, raised by EndReconnectSeries, makes older attempts
 * give way to a newer wish. OnScannerDisconnect hands the host of a lost link to ReconnectLoop,
 * which tries again with growing waits. Locks are split: _linkPointerMutex guards the link and its
 * host, _pendingMutex the set-up's generation, _reconnectMutex the host to retry.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <glog/logging.h>

#include "Engine.h"
#include "ErrorText.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Descriptors/ProtocolInfo.h"
#include "Kor/Sorn/SornTask.h"
#include "ScannerLink.h"

namespace Kor::Sorn {

namespace {

// The final reports of the tasks that a user's link task ends on the scanner.
const std::string closedByUser = "The scanner connection was closed by the user's DisconnectScanner.";
const std::string replacedByUser = "The scanner connection was replaced by the user's ConnectScanner.";

// A downloaded workspace file must be a JSON document before it replaces the local one.
void CheckJsonDocument(const std::string& bytes) {
    // Bytes that do not parse throw from ParseFrame itself; this test adds the document that
    // parses to null. No field is checked, so another well-formed value passes.
    if (WebSocket::Protocol::ParseFrame(bytes).is_null()) {
        KOR_THROW("The scanner's file is empty.");
    }
}

} // namespace

void Engine::ConnectScanner(const std::string& host, int port) {
    LinkScanner(host, port, _reconnectGeneration);
}

// The generation is read when the job is posted, not when it runs: a ConnectScanner or
// DisconnectScanner task that comes in between makes LinkScanner refuse the job. The callback may
// be empty, runs within the job, and is called on failure alone.
void Engine::ConnectScannerBeside(const std::string& host, std::function<void(const std::string&)> failed) {
    _linkJobs.Post([this, host, failed = std::move(failed), generation = _reconnectGeneration.load()] {
        try {
            LinkScanner(host, scannerPort, generation);
        } catch (const std::exception& error) {
            if (failed) {
                failed(ErrorText(error));
            }
        }
    });
}

void Engine::LinkScanner(const std::string& host, int port, std::int64_t generation) {
    std::lock_guard<std::mutex> linkLock(_linkMutex);
    // Checked after the lock is held, since another set-up may have kept it for long. An attempt
    // with generation 4 that waited while a newer task raised the counter to 5 throws here, before
    // it has touched the present link.
    if (generation != _reconnectGeneration) {
        throw ScannerSetUpError("The link to the scanner at '" + host +
                                "' was given up for a later ConnectScanner or DisconnectScanner.");
    }
    LOG(INFO) << "Connecting to scanner " << EscapedControls(host) << ":" << port << ".";
    auto link = std::make_shared<ScannerLink>(*this);
    link->EnableKeepalive(keepaliveIntervalMilliseconds, keepaliveTimeoutMilliseconds);
    // Connecting comes before anything is torn down: if it throws, the old link and its tasks stay
    // as they were.
    link->Connect(host, port);

    // The old scanner stops what it runs for the user interfaces before its link goes.
    WindDownLink(replacedByUser);
    // Requests still waiting were sent on the old link, whose answers will never come, and so was
    // a streamed scan.
    if (StreamedScanIndex()) {
        FailCapture("The scanner connection was replaced.");
    }
    // WindDownLink returns early when _connected was already false, so the clean-up is repeated
    // here for whatever it left.
    FailPendingRequests("The scanner connection was replaced.");
    ClearForwardedTasks("The scanner connection was replaced.");
    std::shared_ptr<ScannerLink> previous;
    {
        std::lock_guard<std::mutex> lock(_linkPointerMutex);
        // The new link takes the old one's place before the old one is stopped.
        // OnScannerDisconnect compares its caller with _link, so the end of the old link is
        // ignored and starts no reconnect.
        previous = std::exchange(_link, link);
        _host.clear();
        _settingUp = true;
        _setUpLost = false;
    }
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        // Tells SetUpGivenUp which generation the running set-up belongs to; -1 stands for no
        // set-up.
        _setUpGeneration = generation;
    }
    // Until it is set up the engine serves its user interfaces as if no scanner were linked.
    _connected = false;
    _passthrough = false;
    _scannerMayProcess = false;
    StopLink(previous);

    try {
        FinishLinking(link, host);
    } catch (const std::exception& error) {
        {
            std::lock_guard<std::mutex> lock(_pendingMutex);
            _setUpGeneration = -1;
        }
        // A ScannerSetUpError already has its full text and is passed on as it is; other errors
        // get the host put in front.
        const auto failure = dynamic_cast<const ScannerSetUpError*>(&error) != nullptr
                                 ? std::string(error.what())
                                 : "The scanner at '" + host + "' is not linked: " + ErrorText(error);
        // A link that is up but not set up would have the user interfaces disagree with the
        // engine: it goes, and everybody is told.
        DropNewLink(link);
        throw ScannerSetUpError(failure);
    }
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        _setUpGeneration = -1;
    }
    SendScannerStatus();
}

// Runs on a link that is already in _link but not yet _connected. A throw from here makes
// LinkScanner drop the link again.
void Engine::FinishLinking(const std::shared_ptr<ScannerLink>& link, const std::string& host) {
    const bool passthrough = ChooseLinkMode();
    _passthrough = passthrough;
    AdoptScannerSettings();
    if (passthrough) {
        LOG(WARNING) << "Scanner does not support desktop capture streaming; "
                     << "running in pass-through mode (on-device processing).";
    } else {
        try {
            SetUpDesktopProcessing();
        } catch (const ScannerUnanswered&) {
            // Passed on unwrapped, because a scanner that fell silent is no fault of the desktop
            // set-up.
            throw;
        } catch (const std::exception& error) {
            throw ScannerSetUpError("Cannot set up the scanner at '" + host + "' for desktop processing: " +
                                    ErrorText(error));
        }
    }
    // Decides the race with OnScannerDisconnect, which takes the same mutex. A loss before this
    // block has set _setUpLost and fails the set-up here; a loss after it finds _settingUp false
    // and a host to reconnect to.
    std::lock_guard<std::mutex> lock(_linkPointerMutex);
    if (_link != link || _setUpLost) {
        throw ScannerUnanswered("The scanner connection was lost.", __FILE__, __LINE__);
    }
    _settingUp = false;
    _host = host;
    _connected = true;
}

// A scanner that reports no capture streaming, or cannot tell, is linked in pass-through mode;
// one that does not answer is not linked at all.
bool Engine::ChooseLinkMode() {
    // The variable's presence is enough, whatever its value; the scanner is then not asked.
    if (std::getenv(passthroughVariable) != nullptr) {
        return true;
    }
    try {
        const auto reply =
            ScannerRequest(SornTask::Name(SornTask::GetProtocolInfo), nullptr, Scaled(scannerRequestMilliseconds));
        const auto& output = reply.at("Output");
        if (!output.is_object()) {
            KOR_THROW("The protocol information is not an object.");
        }
        const auto info = output.get<Descriptors::ProtocolInfo>();
        return std::find(info.capabilities.begin(), info.capabilities.end(),
                         Descriptors::scanCaptureStreamingCapability) == info.capabilities.end();
    } catch (const ScannerUnanswered&) {
        throw;
    } catch (const std::exception& error) {
        LOG(WARNING) << "GetProtocolInfo failed (" << EscapedControls(ErrorText(error)) << "); assuming no capture streaming.";
        return true;
    }
}

void Engine::DropNewLink(const std::shared_ptr<ScannerLink>& link) {
    {
        std::lock_guard<std::mutex> lock(_linkPointerMutex);
        // Cleared before StopLink, so that the disconnect this causes is not taken for a lost
        // scanner.
        if (_link == link) {
            _link.reset();
        }
        _host.clear();
        _settingUp = false;
    }
    _connected = false;
    _passthrough = false;
    StopLink(link);
    FailPendingRequests("The scanner connection was dropped.");
    ClearForwardedTasks("The scanner connection was dropped.");
    SendScannerStatus();
}

// With a set-up of generation 4 this turns true once the counter reaches 5; with -1 it stays
// false. Both values are changed under _pendingMutex.
bool Engine::SetUpGivenUp() const {
    return _setUpGeneration >= 0 && _setUpGeneration != _reconnectGeneration;
}

// Settings that are missing or malformed are logged and the link goes on without them; only a
// scanner that does not answer ends the set-up.
void Engine::AdoptScannerSettings() {
    try {
        DownloadScannerFile(_workspace.ScannerSettingsFilename(), [](const std::string& bytes) {
            // The scanner's file is sparse: read over the defaults, never over the desktop's values.
            (void)WebSocket::Protocol::ParseFrame(bytes).get<Descriptors::Settings::Scanner>();
        });
        LoadScannerSettings();
    } catch (const ScannerUnanswered&) {
        throw;
    } catch (const std::exception& error) {
        LOG(WARNING) << "Cannot adopt the scanner settings (" << EscapedControls(ErrorText(error)) << ").";
    }
}

void Engine::SetUpDesktopProcessing() {
    ScannerRequest(SornTask::Name(SornTask::SetProcessingDevices), nlohmann::json::array({false, true}),
                   Scaled(scannerRequestMilliseconds));
    DownloadCalibrationFiles();
    LOG(INFO) << "Scanner ready for desktop processing.";
}

// Unlike the settings, these files are required: the first one that fails ends the loop and,
// through FinishLinking, the whole set-up.
void Engine::DownloadCalibrationFiles() {
    for (const auto& path : {_workspace.CalibrationCardFilename(), _workspace.CameraCalibrationFilename(),
                             _workspace.TurntableCalibrationFilename()}) {
        DownloadScannerFile(path, CheckJsonDocument);
    }
}

void Engine::DisconnectScanner() {
    // Waits for a set-up in progress. The task paths call EndReconnectSeries first, so that such a
    // set-up gives up instead of holding this lock.
    std::lock_guard<std::mutex> linkLock(_linkMutex);
    const auto link = CurrentLink();
    if (!link) {
        return;
    }
    WindDownLink(closedByUser);
    _connected = false;
    // _link still points to this link while it stops, so OnScannerDisconnect accepts the call; the
    // flag keeps it from asking for a reconnect.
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
    ClearForwardedTasks(closedByUser);
}

void Engine::OnScannerDisconnect(ScannerLink* link) {
    std::string host;
    bool settingUp = false;
    {
        std::lock_guard<std::mutex> lock(_linkPointerMutex);
        // A link that was already replaced or dropped must not disturb the present one. The
        // pointer is only compared here.
        if (_link.get() != link || link == nullptr) {
            return;
        }
        settingUp = _settingUp;
        if (settingUp) {
            _setUpLost = true;
        } else {
            host = std::move(_host);
            _host.clear();
        }
    }
    LOG(WARNING) << "Scanner connection closed.";
    if (settingUp) {
        // The set-up fails and reports it; there is no link to restore.
        FailPendingRequests("The scanner connection was lost.");
        return;
    }
    _connected = false;
    if (StreamedScanIndex()) {
        FailCapture("The scanner connection was lost.");
    }
    FailPendingRequests("The scanner connection was lost.");
    ClearForwardedTasks("The scanner connection was lost.");
    SendScannerStatus();
    if (!_userDisconnecting && !host.empty()) {
        {
            std::lock_guard<std::mutex> lock(_reconnectMutex);
            _reconnectHost = host;
        }
        _reconnectCondition.notify_all();
    }
}

// Returns the new generation, which the caller passes to LinkScanner so that its own attempt is
// the current one.
std::int64_t Engine::EndReconnectSeries() {
    std::int64_t generation = 0;
    {
        // Under the requests' mutex, so that a set-up waiting for the scanner cannot miss it.
        std::lock_guard<std::mutex> lock(_pendingMutex);
        generation = ++_reconnectGeneration;
    }
    _pendingCondition.notify_all();
    {
        // Taking this mutex after the increment means ReconnectLoop is either yet to test the
        // counter or already waiting, so the notification below is not missed. Clearing the host
        // drops a retry that was asked for but not begun.
        std::lock_guard<std::mutex> lock(_reconnectMutex);
        _reconnectHost.clear();
    }
    _reconnectCondition.notify_all();
    return generation;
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
        LOG(INFO) << "Scanner connection to " << EscapedControls(host) << " was lost.  Attempting to reconnect.";
        int summedSeconds = 0;
        for (int attempt = 0; !ended(); ++attempt) {
            // The waits run 2, 4, 8 and then 15 s each. After 22 attempts the sum is 14 + 19 * 15
            // = 299, which still allows one more; after the 23rd it is 314 and the loop gives up.
            // Only the nominal waits count, not the time spent connecting.
            if (summedSeconds > 299) {
                LOG(WARNING) << "Giving up reconnecting to " << EscapedControls(host) << " after " << summedSeconds
                             << " s.";
                break;
            }
            const int wait = waits[std::min(attempt, 3)];
            // True means the series was ended or the loop is to stop, not that the time ran out; a
            // timeout leads on to the attempt.
            if (_reconnectCondition.wait_for(lock, std::chrono::milliseconds(Scaled(wait * 1000)), ended)) {
                break;
            }
            summedSeconds += wait;
            // LinkScanner can block for long, and EndReconnectSeries and OnScannerDisconnect need
            // this mutex meanwhile.
            lock.unlock();
            bool linked = false;
            try {
                LinkScanner(host, scannerPort, generation);
                linked = true;
            } catch (const std::exception& error) {
                LOG(INFO) << "Reconnect attempt to " << EscapedControls(host)
                          << " failed: " << EscapedControls(ErrorText(error));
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
        // Caught for each connection, so that one that fails does not keep the status from the
        // rest.
        try {
            SendMessage(connection, message);
        } catch (const std::exception& error) {
            LOG(WARNING) << "Cannot send scanner status to a frontend connection: " << EscapedControls(ErrorText(error));
        }
    }
}

void Engine::ConnectScannerTask(Connection&, Task& task, const std::string& host) {
    // The series ends before LinkScanner asks for _linkMutex, which lets an older set-up that
    // still holds it give up.
    ConnectScannerAs(task, host, EndReconnectSeries());
}

// Takes the generation from outside because TakeLinkTask draws it when the frame arrives, well
// before the job may run.
void Engine::ConnectScannerAs(Task& task, const std::string& host, std::int64_t generation) {
    try {
        LinkScanner(host, scannerPort, generation);
    } catch (const std::exception& error) {
        // Why the scanner is not linked goes to the log.
        LOG(WARNING) << "ConnectScanner to " << EscapedControls(host)
                     << " failed: " << EscapedControls(ErrorText(error));
        KOR_THROW("Cannot reach a scanner at '" + host + "'.");
    }
    task.SetOutput(true);
}

void Engine::DisconnectScannerTask(Connection&, Task& task) {
    EndReconnectSeries();
    DisconnectScannerAs(task);
}

// Kept apart from EndReconnectSeries, which TakeLinkTask has already called on arrival; a second
// call here would give up a newer ConnectScanner waiting behind this task.
void Engine::DisconnectScannerAs(Task& task) {
    DisconnectScanner();
    SendScannerStatus();
    task.SetOutput(true);
}

void Engine::GetScannerStatus(Connection&, Task& task) {
    task.SetOutput(ScannerStatus());
}

} // namespace Kor::Sorn
