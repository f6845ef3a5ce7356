#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "Engine.h"
#include "ErrorText.h"

#include "Kor/Core/String.h"
#include "Kor/Sorn/SornTask.h"
#include "Kor/WebSocket/Task.h"

namespace Kor::Sorn {

namespace {

// How long the engine's end waits for the scanner to take its processing back: the scanner runs
// the switch once the cancelled tasks before it have ended.
constexpr int windDownMilliseconds = 2000;

nlohmann::json Named(const RelayTable::Task& task) {
    return {{"Index", task.index}, {"Type", task.type}};
}

} // namespace

void Engine::OnForwardedActivity(std::int64_t index) {
    _relays.Touch(index);
}

void Engine::WakeRelayWatch() {
    {
        std::lock_guard<std::mutex> lock(_watchMutex);
        ++_watchWakes;
    }
    _watchCondition.notify_all();
}

// The only thread that gives relayed tasks up: it sleeps until the earliest deadline, which
// activity only ever moves later, or until a task is relayed.
void Engine::WatchRelayedTasks() {
    std::unique_lock<std::mutex> lock(_watchMutex);
    while (!_stopRelayWatch) {
        const auto seen = _watchWakes;
        lock.unlock();
        const auto expiry = _relays.Expire(RelayTable::Clock::now());
        for (const auto& task : expiry.givenUp) {
            GiveUpRelayedTask(task, "The scanner did not answer " + task.type + " for " +
                                        std::to_string(Scaled(relaySilenceMilliseconds) / 1000) + " s.");
        }
        const auto next = std::min(expiry.next, WatchRelayedUpload());
        lock.lock();
        const auto woken = [&] { return _stopRelayWatch || _watchWakes != seen; };
        if (next == RelayTable::Clock::time_point::max()) {
            _watchCondition.wait(lock, woken);
        } else {
            _watchCondition.wait_until(lock, next, woken);
        }
    }
}

RelayTable::Clock::time_point Engine::WatchRelayedUpload() {
    const auto upload = _relays.CurrentUpload();
    if (!upload) {
        return RelayTable::Clock::time_point::max();
    }
    // The rule of the engine's own uploads: a sender that trickles its bytes would otherwise hold
    // the one upload slot, and every other interface's upload with it, for the relay's silence.
    auto failure = SlowUploadFailure(upload->buffer, upload->received, upload->started);
    if (failure.empty()) {
        return SlowUploadDeadline(upload->received, upload->started);
    }
    if (const auto task = _relays.GiveUpUpload(*upload)) {
        GiveUpRelayedTask(*task, failure);
    }
    return RelayTable::Clock::time_point::max();
}

void Engine::GiveUpRelayedTask(const RelayTable::Task& task, const std::string& error) {
    // Whatever the scanner may still be doing for it, nobody waits for it any more.
    CancelOnScanner({task});
    AnswerFailed(task.sender, Named(task), error);
}

void Engine::CancelNow(const std::vector<RelayTable::Task>& tasks) {
    const auto send = [this](const nlohmann::json& cancel, bool inLine) {
        if (cancel.empty()) {
            return;
        }
        try {
            auto text = nlohmann::json{{"CancelTasks", cancel}}.dump();
            if (inLine) {
                RelayInOrder([this, text = std::move(text)](const std::shared_ptr<ScannerLink>& link) {
                    SendOnLink(link, text);
                });
            } else {
                SendToScanner(text);
            }
        } catch (const std::exception& error) {
            LOG(WARNING) << "Cannot cancel " << EscapedControls(cancel.dump())
                         << " on the scanner: " << EscapedControls(ErrorText(error));
        }
    };
    auto now = nlohmann::json::array();
    auto inLine = nlohmann::json::array();
    std::lock_guard<std::mutex> frames(_taskFramesMutex);
    for (const auto& task : tasks) {
        bool waitsInLine = false;
        if (task.kind == RelayTable::Kind::StreamedScan) {
            std::lock_guard<std::mutex> lock(_streamedScanMutex);
            waitsInLine = _streamedScanIndex == task.index && !_streamedScanSent;
        }
        (waitsInLine ? inLine : now).push_back(Named(task));
    }
    send(now, false);
    send(inLine, true);
}

void Engine::CancelOnScanner(const std::vector<RelayTable::Task>& tasks) {
    if (tasks.empty()) {
        return;
    }
    CancelNow(tasks);
    // The scanner's answer to the cancellation reaches nobody, so the switch back cannot wait for
    // it; it goes in line behind the relays before, and the scanner runs it once the calibration
    // has ended.
    for (const auto& task : tasks) {
        if (task.calibration) {
            StartRestore(task.type, false);
        }
    }
}

void Engine::ClearForwardedTasks(const std::string& error) {
    for (const auto& task : _relays.Clear()) {
        if (RelayTable::Waiting(task)) {
            AnswerFailed(task.sender, Named(task), error);
        }
    }
}

void Engine::WindDownRelays() {
    std::vector<RelayTable::Task> tasks;
    {
        // A calibration's switch, or a scan's frame, that has not left yet never will: none
        // follows the switch back on its way.
        std::lock_guard<std::mutex> frames(_taskFramesMutex);
        tasks = _relays.Close();
    }
    WindDown(tasks, _connected, "before the engine ends", [this](const RelayTable::Task& task) {
        auto cancelled = Named(task);
        cancelled["State"] = WebSocket::TaskState::Cancelled;
        Answer(task.sender, cancelled);
    });
}

void Engine::WindDownLink(const std::string& why) {
    // From now on the user interfaces' tasks are the engine's again, and nothing more is relayed:
    // a calibration's switch, or a scan's frame, that has not left yet never will, so none
    // follows the switch back onto the old link.
    std::vector<RelayTable::Task> tasks;
    {
        std::lock_guard<std::mutex> frames(_taskFramesMutex);
        if (!_connected.exchange(false)) {
            return;
        }
        tasks = _relays.Clear();
    }
    if (StreamedScanIndex()) {
        FailCapture(why);
    }
    WindDown(tasks, true, "before the scanner connection closes",
             [this, &why](const RelayTable::Task& task) { AnswerFailed(task.sender, Named(task), why); });
}

void Engine::WindDown(const std::vector<RelayTable::Task>& tasks, bool linked, const std::string& when,
                      const std::function<void(const RelayTable::Task&)>& answer) {
    std::vector<RelayTable::Task> onScanner;
    for (const auto& task : tasks) {
        if (RelayTable::Waiting(task)) {
            answer(task);
        }
        if (task.stage == RelayTable::Stage::Running || task.stage == RelayTable::Stage::Owed) {
            onScanner.push_back(task);
        }
    }
    if (!linked) {
        return;
    }
    try {
        if (!onScanner.empty()) {
            auto cancel = nlohmann::json::array();
            for (const auto& task : onScanner) {
                cancel.push_back(Named(task));
            }
            SendToScanner(nlohmann::json{{"CancelTasks", cancel}}.dump());
        }
        // The scanner keeps the processing it was switched to after the engine is gone; the
        // desktop may have switched it for a calibration and not yet back.
        if (_scannerMayProcess && !_passthrough) {
            ScannerRequest(SornTask::Name(SornTask::SetProcessingDevices), nlohmann::json::array({false, true}),
                           windDownMilliseconds);
        }
    } catch (const std::exception& error) {
        LOG(WARNING) << "Cannot restore processing state " << when << ": " << EscapedControls(ErrorText(error));
    }
}

} // namespace Kor::Sorn
