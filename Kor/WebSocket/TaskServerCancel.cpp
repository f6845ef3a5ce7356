/*
 * Withdraws queued, parked and running tasks of a connection and manages the uploaded buffers that
 * belonged to them. Task state is guarded by taskMutex and upload state by bufferMutex; the cancel
 * methods let go of the first before they touch the second. A task that ends has its stored
 * buffers erased, its upload in progress marked as discarded and its index remembered in
 * endedTasks. When a new task arrives with a remembered index, ClaimUploads makes that index live
 * again and settles which late buffers stay.
 */
#include <algorithm>
#include <iterator>
#include <optional>

#include <glog/logging.h>

#include "Kor/Core/JsonChecks.h"
#include "Kor/WebSocket/TaskServer.h"

namespace Kor::WebSocket {

// A task without a usable index matches no request: one malformed task must not block the
// cancellation of every other one.
std::optional<std::int64_t> TaskServer::IndexOf(const Task& task) {
    if (!task.is_object()) {
        return std::nullopt;
    }
    const auto found = task.find("Index");
    // Only a JSON number goes on to ReadInteger; a number it rejects by throwing counts as no
    // index too, so callers have a single failure case to handle.
    if (found == task.end() || !found->is_number()) {
        return std::nullopt;
    }
    try {
        return JsonChecks::ReadInteger<std::int64_t>(*found, "task index");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Looks for each request in the order running, parked, queued, and stops at the first place that
// has it. Matching needs both connection and index, since two clients may use the same index.
void TaskServer::CancelTasks(std::weak_ptr<void> connection, const std::vector<Task>& tasks) {
    const auto address = ConnectionAddress(connection);
    LOG(INFO) << address << " cancel tasks.";
    {
        std::lock_guard<std::mutex> lock(taskMutex);
        // Parked and queued tasks are counted together, so the difference taken after the loop
        // covers both kinds. A running task is not in either list and does not show up in that
        // number.
        const auto queued = taskQueue.size() + parkedTasks.size();
        const bool runsHere = !currentTask.empty() && SameConnection(currentConnection, connection);
        const auto runningIndex = runsHere ? IndexOf(currentTask) : std::nullopt;
        for (const auto& requested : tasks) {
            // A request without a numeric index ends the pass; earlier ones keep their effect.
            const auto index = requested.Index();
            // An empty runningIndex compares unequal to every number, so this branch is skipped
            // when nothing of this connection runs. The running task is only flagged here; Park,
            // for one, reads the flag before it sets a task aside.
            if (runningIndex == index) {
                LOG(INFO) << "Current task requested to cancel.";
                cancelFlag = true;
                continue;
            }
            if (CancelParkedTasks(connection, index) > 0) {
                continue;
            }
            // Takes the first match only. With two queued tasks of index 7, one request for 7
            // removes the earlier one, and the later one stays unless 7 is requested again.
            auto entry = taskQueue.begin();
            while (entry != taskQueue.end() &&
                   !(SameConnection(entry->first, connection) && IndexOf(entry->second) == index)) {
                ++entry;
            }
            if (entry == taskQueue.end()) {
                LOG(WARNING) << "Cannot find task to cancel.  It may have already been processed. " << requested.dump();
                continue;
            }
            // The report uses the entry's own connection and task, so it has to come before the
            // erase that destroys them.
            ReportCancelled(entry->first, entry->second);
            taskQueue.erase(entry);
        }
        if (const auto cancelled = queued - taskQueue.size() - parkedTasks.size(); cancelled > 0) {
            LOG(INFO) << address << " cancelled " << cancelled << " tasks from the task queue.";
        }
    }
    // Runs for every request, including those for the running task and those that matched nothing,
    // so uploads under these indices are dropped and the indices recorded as ended.
    RemoveBuffers(connection, tasks);
}

void TaskServer::CancelAllTasks(std::weak_ptr<void> connection) {
    const auto address = ConnectionAddress(connection);
    std::vector<std::int64_t> ended;
    {
        std::lock_guard<std::mutex> lock(taskMutex);
        if (SameConnection(currentConnection, connection)) {
            LOG(INFO) << "Current task requested to cancel.";
            cancelFlag = true;
        }
        // The indices are collected first because CancelParkedTasks erases the entries that hold
        // them.
        for (const auto& parked : parkedTasks) {
            if (SameConnection(parked.connection, connection)) {
                ended.push_back(parked.key.taskIndex);
            }
        }
        std::size_t cancelled = CancelParkedTasks(connection, std::nullopt);
        for (auto entry = taskQueue.begin(); entry != taskQueue.end();) {
            if (!SameConnection(entry->first, connection)) {
                ++entry;
                continue;
            }
            // A task without a usable index is still cancelled below; it just has no index under
            // which uploads could be ended.
            if (const auto index = IndexOf(entry->second)) {
                ended.push_back(*index);
            }
            ReportCancelled(entry->first, entry->second);
            entry = taskQueue.erase(entry);
            ++cancelled;
        }
        if (cancelled > 0) {
            LOG(INFO) << address << " cancelled " << cancelled << " tasks from the task queue.";
        }
    }
    // Erases all stored buffers of the connection at once. The loop after it is still needed:
    // EndUploads also discards an upload in progress and records the index as ended, which
    // RemoveBuffers does not do.
    RemoveBuffers(connection);
    for (const auto index : ended) {
        EndUploads(connection, index);
    }
}

// Erases the connection's stored buffers whose key satisfies match and returns their number. It
// takes no lock itself, so the caller must hold bufferMutex.
template <typename Match>
std::size_t TaskServer::EraseBuffers(Match&& match, const std::weak_ptr<void>& connection) {
    std::size_t removed = 0;
    for (auto entry = receivedBuffers.begin(); entry != receivedBuffers.end();) {
        if (SameConnection(entry->first.connection, connection) && match(entry->first)) {
            // The late mark goes first, because entry->first is the key for this lookup and is
            // gone once the buffer is erased.
            lateUploads.erase(entry->first);
            entry = receivedBuffers.erase(entry);
            ++removed;
        } else {
            ++entry;
        }
    }
    return removed;
}

// Clears the upload records of all connections, but leaves incomingBuffers, the uploads still in
// progress, as they are.
void TaskServer::RemoveBuffers() {
    std::lock_guard<std::mutex> lock(bufferMutex);
    receivedBuffers.clear();
    endedTasks.clear();
    lateUploads.clear();
}

void TaskServer::RemoveBuffers(std::weak_ptr<void> connection) {
    std::lock_guard<std::mutex> lock(bufferMutex);
    const auto removed = EraseBuffers([](const BufferKey&) { return true; }, connection);
    if (removed > 0) {
        LOG(INFO) << ConnectionAddress(connection) << " remove " << removed << " buffers.";
    }
}

// DropUploads locks bufferMutex anew for each task, so other threads may get at the buffers
// between two requests.
void TaskServer::RemoveBuffers(std::weak_ptr<void> connection, const std::vector<Task>& tasks) {
    // Ends at the first request without a numeric index, as the cancellation does.
    for (const auto& task : tasks) {
        const auto removed = DropUploads(connection, task.Index());
        if (removed > 0) {
            LOG(INFO) << ConnectionAddress(connection) << " remove " << removed << " buffers for task " << task.dump();
        }
    }
}

void TaskServer::EndUploads(const std::weak_ptr<void>& connection, std::int64_t taskIndex) {
    const auto removed = DropUploads(connection, taskIndex);
    if (removed > 0) {
        LOG(INFO) << ConnectionAddress(connection) << " remove " << removed << " buffers for ended task " << taskIndex;
    }
}

// Drops what is stored or arriving for one task and returns the number of stored buffers erased; a
// discarded upload in progress is not counted. Calling it again for the same task is harmless to
// the records.
std::size_t TaskServer::DropUploads(const std::weak_ptr<void>& connection, std::int64_t taskIndex) {
    std::lock_guard<std::mutex> lock(bufferMutex);
    const auto removed = EraseBuffers([&](const BufferKey& key) { return key.taskIndex == taskIndex; }, connection);
    const auto pending = incomingBuffers.find(connection);
    // The check for discarded keeps a second call from replacing discardedBytes with 0, the size
    // of the already emptied data.
    if (pending != incomingBuffers.end() && pending->second.taskIndex == taskIndex && !pending->second.discarded) {
        pending->second.discarded = true;
        pending->second.discardedBytes = pending->second.data.size();
        // Swapping with a temporary string gives the memory back at once, whereas clear() may keep
        // the capacity. The size has to be saved before this.
        std::string().swap(pending->second.data);
    }
    // An index already on record is not added twice, since duplicates would push other indices out
    // of the limited list.
    if (connection.expired() || HasEnded(connection, taskIndex)) {
        return removed;
    }
    // Connections that are gone take their records along.
    for (auto entry = endedTasks.begin(); entry != endedTasks.end();) {
        entry = entry->first.expired() ? endedTasks.erase(entry) : std::next(entry);
    }
    auto& ended = endedTasks[connection];
    ended.push_back(taskIndex);
    // The oldest index is forgotten first. With a limit of 3, ending 1, 2, 3 and then 4 leaves 2,
    // 3 and 4.
    if (ended.size() > maximumEndedTasks) {
        ended.pop_front();
    }
    return removed;
}

// OnMessage calls this before it queues a task, so the index no longer counts as ended by the time
// the task can run. A connection without ended tasks returns early and its late uploads are not
// looked at.
void TaskServer::ClaimUploads(const std::weak_ptr<void>& connection, std::int64_t taskIndex) {
    std::lock_guard<std::mutex> lock(bufferMutex);
    const auto found = endedTasks.find(connection);
    if (found == endedTasks.end()) {
        return;
    }
    auto& ended = found->second;
    ended.erase(std::remove(ended.begin(), ended.end(), taskIndex), ended.end());
    // Empty lists are removed so that the map has entries only for connections with ended tasks.
    // The reference ended is invalid from here on.
    if (ended.empty()) {
        endedTasks.erase(found);
    }
    for (auto late = lateUploads.begin(); late != lateUploads.end();) {
        const auto& key = late->first;
        if (!SameConnection(key.connection, connection)) {
            // Suppose late buffers exist for tasks 4 and 5 and a new task 5 arrives. The buffer of
            // 5 loses only its late mark and stays in receivedBuffers for the new task, while the
            // buffer of 4 is erased from both maps.
            ++late;
        } else if (key.taskIndex == taskIndex) {
            late = lateUploads.erase(late);
        } else {
            LOG(WARNING) << ConnectionAddress(connection) << " buffer " << key.index << " of ended task "
                         << key.taskIndex << " dropped.";
            // key refers into the lateUploads entry, so the stored buffer must be erased before
            // that entry is.
            receivedBuffers.erase(key);
            late = lateUploads.erase(late);
        }
    }
}

// Erases late buffers, of whichever connection, that no task has claimed within lateUploadHold;
// one exactly that old is already dropped.
void TaskServer::DropExpiredLateUploads() {
    std::lock_guard<std::mutex> lock(bufferMutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto late = lateUploads.begin(); late != lateUploads.end();) {
        if (now - late->second < lateUploadHold) {
            ++late;
            continue;
        }
        LOG(WARNING) << ConnectionAddress(late->first.connection) << " buffer " << late->first.index
                     << " of ended task " << late->first.taskIndex << " dropped.";
        receivedBuffers.erase(late->first);
        late = lateUploads.erase(late);
    }
}

void TaskServer::ForgetEndedTasks(const std::weak_ptr<void>& connection) {
    std::lock_guard<std::mutex> lock(bufferMutex);
    endedTasks.erase(connection);
}

// Takes no lock, because DropUploads calls it with bufferMutex held and a std::mutex cannot be
// locked twice by one thread. Other callers must hold it as well.
bool TaskServer::HasEnded(const std::weak_ptr<void>& connection, std::int64_t taskIndex) const {
    const auto found = endedTasks.find(connection);
    return found != endedTasks.end() &&
           std::find(found->second.begin(), found->second.end(), taskIndex) != found->second.end();
}

// Counts finished buffers by walking the whole map; an upload still in incomingBuffers is not
// included. The caller must hold bufferMutex.
std::size_t TaskServer::StoredUploadCount(const std::weak_ptr<void>& connection) const {
    std::size_t count = 0;
    for (const auto& entry : receivedBuffers) {
        count += SameConnection(entry.first.connection, connection) ? 1 : 0;
    }
    return count;
}

} // namespace Kor::WebSocket
