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
        lock.lock();
        const auto woken = [&] { return _stopRelayWatch || _watchWakes != seen; };
        if (expiry.next == RelayTable::Clock::time_point::max()) {
            _watchCondition.wait(lock, woken);
        } else {
            _watchCondition.wait_until(lock, expiry.next, woken);
        }
    }
}

void Engine::GiveUpRelayedTask(const RelayTable::Task& task, const std::string& error) {
    // Whatever the scanner may still be doing for it, nobody waits for it any more.
    CancelOnScanner({task});
    AnswerFailed(task.sender, Named(task), error);
}

void Engine::CancelOnScanner(const std::vector<RelayTable::Task>& tasks) {
    if (tasks.empty()) {
        return;
    }
    auto cancel = nlohmann::json::array();
    for (const auto& task : tasks) {
        cancel.push_back(Named(task));
    }
    try {
        RelayInOrder([this, text = nlohmann::json{{"CancelTasks", cancel}}.dump()] { SendToScanner(text); });
    } catch (const std::exception& error) {
        LOG(WARNING) << "Cannot cancel " << EscapedControls(cancel.dump())
                     << " on the scanner: " << EscapedControls(ErrorText(error));
    }
    // The scanner's answer to the cancellation reaches nobody, so the switch back cannot wait for
    // it; it goes in line behind the cancellation, and the scanner runs it once the calibration
    // has ended.
    for (const auto& task : tasks) {
        if (task.calibration) {
            StartRestore(task.type, false);
        }
    }
}

void Engine::ClearForwardedTasks(const std::string& error) {
    for (const auto& task : _relays.Clear()) {
        AnswerFailed(task.sender, Named(task), error);
    }
}

void Engine::WindDownRelays() {
    std::vector<RelayTable::Task> onScanner;
    for (const auto& task : _relays.Close()) {
        const bool waiting = task.stage == RelayTable::Stage::Queued || task.stage == RelayTable::Stage::Running;
        if (waiting && task.kind == RelayTable::Kind::Relayed) {
            auto cancelled = Named(task);
            cancelled["State"] = WebSocket::TaskState::Cancelled;
            Answer(task.sender, cancelled);
        }
        if (task.stage == RelayTable::Stage::Running || task.stage == RelayTable::Stage::Owed) {
            onScanner.push_back(task);
        }
    }
    if (!_connected) {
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
        LOG(WARNING) << "Cannot restore processing state before the engine ends: " << EscapedControls(ErrorText(error));
    }
}

} // namespace Kor::Sorn
