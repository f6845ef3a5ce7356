/*
 * Sorts out which of a connection's relayed tasks a cancellation reaches, and tells whether the
 * engine itself holds a task under an index. Relayed tasks still in line are answered here as
 * cancelled, while running ones and streamed scans are gathered for a single CancelNow call.
 */
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Engine.h"
#include "Kor/WebSocket/Connection.h"
#include "Kor/WebSocket/Task.h"

namespace Kor::Sorn {

void Engine::CancelOwnRelays(const Connection& connection, const nlohmann::json* cancelled) {
    std::vector<RelayTable::Task> own;
    if (cancelled == nullptr) {
        own = _relays.WaitingOf(connection);
    } else {
        // Read as the task servers read the list.
        auto list = *cancelled;
        // Guards against repeats: a list naming 7, 7 and 9 looks up 7 once and 9 once. Entries
        // without an index, or with one from firstRequestIndex up, are skipped.
        std::set<std::int64_t> named;
        for (const auto& entry : WebSocket::Protocol::CancelList(list)) {
            const auto index = IndexOf(entry);
            if (!index || *index >= firstRequestIndex || !named.insert(*index).second) {
                continue;
            }
            if (auto task = _relays.Own(*index, connection)) {
                own.push_back(std::move(*task));
            }
        }
    }
    std::vector<RelayTable::Task> onScanner;
    for (const auto& task : own) {
        if (task.kind == RelayTable::Kind::StreamedScan) {
            // The engine reports the scan's end; the scanner's answer reaches nobody.
            _relays.GiveUp(task.index, connection, RelayTable::Kind::StreamedScan);
            onScanner.push_back(task);
        } else if (task.stage == RelayTable::Stage::Running) {
            // Keeps its table entry and gets no answer here, unlike a task still in line.
            onScanner.push_back(task);
        } else if (_relays.GiveUp(task.index, connection, RelayTable::Kind::Relayed)) {
            // Still in line: its frame never leaves, and nobody else answers it.
            Answer(connection, {{"Index", task.index}, {"Type", task.type}, {"State", WebSocket::TaskState::Cancelled}});
        }
    }
    CancelNow(onScanner);
}

// Connection and index must both match, so the same index used by another connection does not
// count.
bool Engine::RunsLocally(const Connection& connection, std::int64_t index) const {
    const auto holds = [&](const Connection& owner, const Task& task) {
        return WebSocket::SameConnection(owner, connection) && IndexOf(task) == index;
    };
    // Held across all three lookups, so that a task moved under this lock from the queue to
    // current or parked cannot slip between them. The result may be outdated once the lock is
    // released.
    std::lock_guard<std::mutex> lock(taskMutex);
    if (!currentTask.empty() && holds(currentConnection, currentTask)) {
        return true;
    }
    for (const auto& [owner, task] : taskQueue) {
        if (holds(owner, task)) {
            return true;
        }
    }
    for (const auto& parked : parkedTasks) {
        if (holds(parked.connection, parked.task)) {
            return true;
        }
    }
    return false;
}

} // namespace Kor::Sorn
