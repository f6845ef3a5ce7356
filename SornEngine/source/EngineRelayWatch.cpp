#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "Engine.h"
#include "ErrorText.h"

#include "Kor/Core/String.h"
#include "Kor/Sorn/Server/TaskTable.h"

namespace Kor::Sorn {

void Engine::OnForwardedActivity(std::int64_t index) {
    std::lock_guard<std::mutex> lock(_forwardedMutex);
    const auto entry = _forwardedTasks.find(index);
    if (entry != _forwardedTasks.end()) {
        entry->second.deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(relaySilenceMilliseconds));
    }
}

// The only thread that gives relayed tasks up: it sleeps until the earliest deadline, which
// activity only ever moves later, or until a task is relayed.
void Engine::WatchRelayedTasks() {
    std::unique_lock<std::mutex> lock(_forwardedMutex);
    while (!_stopRelayWatch) {
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        std::vector<std::pair<std::int64_t, ForwardedTask>> expired;
        for (auto entry = _forwardedTasks.begin(); entry != _forwardedTasks.end();) {
            if (entry->second.deadline <= now) {
                expired.emplace_back(entry->first, std::move(entry->second));
                entry = _forwardedTasks.erase(entry);
            } else {
                next = std::min(next, entry->second.deadline);
                ++entry;
            }
        }
        if (!expired.empty()) {
            lock.unlock();
            for (auto& [index, task] : expired) {
                GiveUpRelayedTask(index, task);
            }
            lock.lock();
        } else if (next == std::chrono::steady_clock::time_point::max()) {
            _forwardedCondition.wait(lock);
        } else {
            _forwardedCondition.wait_until(lock, next);
        }
    }
}

void Engine::RememberGivenUp(std::int64_t index) {
    std::lock_guard<std::mutex> lock(_forwardedMutex);
    _givenUpTasks.insert(index);
    if (_givenUpTasks.size() > maximumGivenUpTasks) {
        _givenUpTasks.erase(_givenUpTasks.begin());
    }
}

bool Engine::ForgetGivenUp(std::int64_t index) {
    std::lock_guard<std::mutex> lock(_forwardedMutex);
    return _givenUpTasks.erase(index) != 0;
}

void Engine::GiveUpRelayedTask(std::int64_t index, ForwardedTask& task) {
    RememberGivenUp(index);
    const nlohmann::json named{{"Index", index}, {"Type", task.name}};
    // Whatever the scanner may still be doing for it, nobody waits for it any more.
    try {
        SendToScanner(nlohmann::json{{"CancelTasks", nlohmann::json::array({named})}}.dump());
    } catch (const std::exception& error) {
        LOG(WARNING) << "Cannot cancel " << EscapedControls(task.name)
                     << " on the scanner: " << EscapedControls(ErrorText(error));
    }
    // The scanner's answer to the cancellation is dropped, so the switch back cannot wait for it;
    // it goes in line before the answer, after which the next calibration may come.
    if (!_passthrough && TaskTable::RouteOf(task.name) == TaskTable::Route::Calibration) {
        StartRestore(task.name, false);
    }
    AnswerFailed(task.connection, named,
                 "The scanner did not answer " + task.name + " for " +
                     std::to_string(Scaled(relaySilenceMilliseconds) / 1000) + " s.");
}

void Engine::ClearForwardedTasks(const std::string& error) {
    std::map<std::int64_t, ForwardedTask> cleared;
    {
        std::lock_guard<std::mutex> lock(_forwardedMutex);
        cleared.swap(_forwardedTasks);
    }
    for (auto& [index, task] : cleared) {
        AnswerFailed(task.connection, {{"Index", index}, {"Type", task.name}}, error);
    }
}

} // namespace Kor::Sorn
