#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include <glog/logging.h>

#include "Engine.h"
#include "ErrorText.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Settings/Scan.h"
#include "ScannerFrames.h"
#include "StreamedCaptures.h"

namespace Kor::Sorn {

namespace {

// How often the wait for the first capture looks for a cancellation or a failed stream.
constexpr int firstCaptureWaitMilliseconds = 500;

} // namespace

void Engine::NewScan(Connection& connection, Task& task, ScanningScanner, Sorn::OpenProject& project,
                     const std::optional<Settings::Scan>& requested) {
    const auto settings = requested.value_or(Settings::Scan());
    // Built before any thread starts: nothing may throw between starting the feeder and the
    // processing that ends it.
    Task processingTask(nlohmann::json{{"Index", task.Index()}, {"Type", task.at("Type").get<std::string>()}});

    BeginStreamedScan(connection, task);
    // The scan as it stood when the handler let go of its index.
    std::optional<RelayTable::Task> ended;
    bool finished = false;
    const auto finish = [&] {
        if (!std::exchange(finished, true)) {
            ended = EndStreamedScan(connection, task);
        }
    };
    std::vector<ScanDescriptor> scans;
    try {
        std::unique_ptr<StereoCapture> first;
        while (!_captureQueue.TryPop(first, Scaled(firstCaptureWaitMilliseconds))) {
            CheckForCancel();
            if (_captureFailed) {
                KOR_THROW(_captureError);
            }
        }
        if (!first) {
            // The stream also ends when the scanner stops the scan because it was told to, for a
            // cancellation or the engine's end: that scan was cancelled, not failed.
            CheckForCancel();
            KOR_THROW(_captureFailed ? _captureError : std::string("The scanner sent no scan captures."));
        }
        Scan scan(_cameraFocus[0], _cameraFocus[1], _workspace.ScansDirectory(project.project.index),
                  _workspace.TemporaryScanDirectory(), _workspace.CalibrationCardFilename(),
                  _workspace.CameraCalibrationFilename(), _workspace.TurntableCalibrationFilename(), settings);
        CaptureQueue processing;
        processing.Push(std::move(first));
        _largestStreamQueueDepth = 1;
        {
            Thread feeder([this, &processing] { FeedCaptures(processing); });
            try {
                ProcessScan(scan, connection, processingTask, processing);
            } catch (...) {
                // The feeder waits for the stream's end, which may never come now.
                _captureQueue.Push(nullptr);
                throw;
            }
        }
        LOG(INFO) << "Streamed scan " << task.Index() << ": at most " << _largestStreamQueueDepth
                  << " captures waited for processing.";
        finish();
        if (_processingFailed || _captureFailed) {
            KOR_THROW(_captureFailed ? _captureError : std::string("Scan processing failed."));
        }
        scans = scan.ScanDescriptors();
    } catch (const CancelException&) {
        finish();
        throw;
    } catch (...) {
        // A scanner still capturing would go on streaming for a scan that is over: it is cancelled.
        finish();
        // The scanner ended the scan cancelled without being asked: so does the engine.
        if (ended && ended->final == "Cancelled") {
            throw CancelException();
        }
        throw;
    }
    project.NewScan(task, scans, 0);
}

void Engine::BeginStreamedScan(const Connection& connection, const Task& task) {
    std::unique_ptr<StereoCapture> stale;
    while (_captureQueue.TryPop(stale, 0)) {
        stale.reset();
    }
    _pairingCapture.reset();
    _processingFailed = false;
    _captureFailed = false;
    _captureFailureClaimed = false;
    _captureError.clear();
    const auto index = task.Index();
    if (index >= firstRequestIndex) {
        KOR_THROW(ReservedIndex(index, firstRequestIndex));
    }
    // Claimed together with the check, so that no task is relayed under it meanwhile.
    switch (_relays.Take(connection, index, task.at("Type").get<std::string>(), RelayTable::Kind::StreamedScan)) {
    case RelayTable::Claim::InUse:
        KOR_THROW(IndexInUse(index));
    case RelayTable::Claim::Closed:
        KOR_THROW("The engine is shutting down.");
    case RelayTable::Claim::Taken:
        break;
    }
    {
        std::lock_guard<std::mutex> lock(_streamedScanMutex);
        _streamedScanIndex = index;
        _streamedScanSent = false;
    }
    try {
        // In line behind the relays before it: a cancellation that waits there for a calibration's
        // switch, of an earlier task under this index, would otherwise reach the scanner after the
        // scan and end it.
        auto sent = std::make_shared<std::promise<void>>();
        auto done = sent->get_future();
        RelayInOrder(
            [this, sent, frame = WebSocket::Protocol::TaskFrame(task)](const std::shared_ptr<ScannerLink>& link) {
                try {
                    {
                        std::lock_guard<std::mutex> frames(_taskFramesMutex);
                        // A link wound down meanwhile took its cancellations with it: the scan must not
                        // start on the old scanner after them, nor on a scanner linked since.
                        if (!_connected || !SendOnLink(link, frame)) {
                            KOR_THROW("No scanner is connected.");
                        }
                        std::lock_guard<std::mutex> lock(_streamedScanMutex);
                        _streamedScanSent = true;
                    }
                    sent->set_value();
                } catch (...) {
                    sent->set_exception(std::current_exception());
                }
            });
        done.get();
    } catch (...) {
        // The scanner never heard of the scan.
        LetGoOfStreamedScan();
        _relays.Release(index, connection);
        throw;
    }
}

std::optional<RelayTable::Task> Engine::EndStreamedScan(const Connection& connection, const Task& task) {
    // The index is let go in the table, which routes what the scanner says of the scan from now on.
    LetGoOfStreamedScan();
    auto scan = _relays.FinishStream(task.Index(), connection);
    if (scan && scan->stage == RelayTable::Stage::Running && _connected) {
        CancelScannerTask(task);
    }
    return scan;
}

void Engine::FeedCaptures(CaptureQueue& processing) {
    for (;;) {
        auto capture = _captureQueue.Pop();
        const bool end = !capture;
        processing.Push(std::move(capture));
        _largestStreamQueueDepth = std::max<std::size_t>(_largestStreamQueueDepth, processing.Size());
        if (end) {
            return;
        }
    }
}

void Engine::CancelScannerTask(const Task& task) {
    try {
        const nlohmann::json cancel{
            {"CancelTasks", nlohmann::json::array({{{"Index", task.Index()}, {"Type", task.at("Type")}}})}};
        SendToScanner(cancel.dump());
    } catch (const std::exception& error) {
        LOG(WARNING) << "Cannot cancel the scan on the scanner: " << EscapedControls(ErrorText(error));
    }
}

bool Engine::ConsumesStreamedScan(std::int64_t index) const { return StreamedScanIndex() == index; }

std::optional<std::int64_t> Engine::StreamedScanIndex() const {
    std::lock_guard<std::mutex> lock(_streamedScanMutex);
    return _streamedScanIndex;
}

void Engine::LetGoOfStreamedScan() {
    std::lock_guard<std::mutex> lock(_streamedScanMutex);
    _streamedScanIndex.reset();
    _streamedScanSent = false;
}

void Engine::OnStreamedScanTask(const nlohmann::json& task, const std::string& text) {
    std::string state;
    try {
        state = FrameState(task);
    } catch (const std::exception& error) {
        // Whether the scan goes on cannot be told: it ends here rather than wait for ever.
        FailCapture("The scanner sent an unreadable scan task update: " + ErrorText(error));
        return;
    }
    if (state == "Completed") {
        _captureQueue.Push(nullptr);
    } else if (state == "Failed") {
        const auto error = task.find("Error");
        FailCapture(error != task.end() && error->is_string() && !error->get_ref<const std::string&>().empty()
                        ? error->get<std::string>()
                        : std::string("Scan capture failed."));
    } else if (state == "Cancelled") {
        // Unasked: the answer to a cancellation of the engine's reaches nobody. Relayed, it would
        // be a final report besides the engine's own, and the scan would wait on for captures that
        // never come.
        FailCapture("The scanner cancelled the scan.");
    } else {
        ForwardTextToFrontend(text);
    }
}

void Engine::OnStreamedImage(std::string& bytes, const nlohmann::json& descriptorJson) {
    if (_captureFailed) {
        // The stream has failed; what the scanner sent since goes nowhere.
        return;
    }
    Descriptors::ScanCapture descriptor;
    try {
        descriptor = descriptorJson.get<Descriptors::ScanCapture>();
    } catch (const std::exception& error) {
        FailCapture("The scanner sent an unreadable scan capture descriptor: " + ErrorText(error));
        return;
    }
    cv::Mat image;
    try {
        image = WrapCaptureImage(descriptor, bytes);
    } catch (const std::exception& error) {
        FailCapture("The scanner sent an unusable image for capture " + std::to_string(descriptor.index + 1) +
                    " of camera " + std::to_string(descriptor.camera) + ": " + ErrorText(error));
        return;
    }
    if (descriptor.camera == 0) {
        _pairingCapture = NewStereoCapture(descriptor);
        _cameraFocus[0] = descriptor.focus;
        image.copyTo(_pairingCapture->images[0]);
        return;
    }
    if (!_pairingCapture || !IsPartner(*_pairingCapture, descriptor)) {
        LOG(WARNING) << "Dropping unpaired scan capture buffer (camera " << descriptor.camera << ", capture "
                     << descriptor.index << ").";
        return;
    }
    _cameraFocus[1] = descriptor.focus;
    image.copyTo(_pairingCapture->images[1]);
    _captureQueue.Push(std::move(_pairingCapture));
}

void Engine::FailCapture(const std::string& error) {
    if (_captureFailureClaimed.exchange(true)) {
        return;
    }
    const auto index = StreamedScanIndex();
    LOG(WARNING) << "Streamed scan " << (index ? std::to_string(*index) : std::string("(ended)"))
                 << " failed: " << EscapedControls(error);
    _captureError = error;
    _captureFailed = true;
    _captureQueue.Push(nullptr);
}

} // namespace Kor::Sorn
