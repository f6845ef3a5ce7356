/*
 * Sets aside a task that waits for an upload, so that tasks of other connections can run
 * meanwhile. Park moves the current task into parkedTasks, NoteUpload records the progress of its
 * buffer, and ExpireParkedTasks gives up on waits that are silent or too slow. Either outcome sets
 * ready; a non-empty failure text tells a failed wait from a completed one. parkedTasks is guarded
 * by taskMutex, which the helpers without a lock of their own expect to be held.
 */
#include <algorithm>
#include <iomanip>
#include <sstream>

#include <glog/logging.h>

#include "Kor/Core/JsonChecks.h"
#include "Kor/WebSocket/TaskServer.h"

namespace Kor::WebSocket {

using Clock = std::chrono::steady_clock;

namespace {

// Keys are equal when neither sorts before the other, which needs only operator< and agrees with
// how an ordered container compares them.
bool SameKey(const TaskServer::BufferKey& a, const TaskServer::BufferKey& b) {
    return !(a < b) && !(b < a);
}

} // namespace

void TaskServer::Park(std::weak_ptr<void>& connection, const UploadWait& wait) {
    std::optional<Task> cancelled;
    {
        std::lock_guard<std::mutex> lock(taskMutex);
        if (cancelFlag) {
            // Cancelled while it ran: the request found it running, not parked.
            cancelled = currentTask;
        } else {
            ParkedTask parked;
            parked.connection = connection;
            parked.task = currentTask;
            parked.task["State"] = TaskState::Started;
            parked.key = wait.key;
            parked.timeout = wait.timeout;
            // The silence timeout counts from the moment of parking until the first arrival is
            // noted.
            parked.lastArrival = Clock::now();
            parkedTasks.push_back(std::move(parked));
            // The current slot is emptied under the same lock that added the parked entry, so a
            // cancel request finds the task either running or parked, never in both places or in
            // neither.
            currentConnection.reset();
            currentTask.clear();
        }
    }
    if (cancelled) {
        // Both calls happen after taskMutex is released; EndUploads locks bufferMutex.
        EndUploads(connection, wait.key.taskIndex);
        ReportCancelled(connection, *cancelled);
        return;
    }
    VLOG(1) << ConnectionAddress(connection) << " task " << wait.key.taskIndex << " waits for buffer " << wait.key.index
            << " outside the handler lane.";
    // What arrived before the task was parked was not noted for it.
    std::uint64_t received = 0;
    std::optional<Clock::time_point> started;
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(bufferMutex);
        // Looking only after the task is listed closes a gap: an upload that finished just before
        // found no entry in NoteUpload, and without this check the task would wait for a buffer
        // that is already there.
        complete = receivedBuffers.count(wait.key) != 0;
        const auto pending = incomingBuffers.find(connection);
        if (!complete && pending != incomingBuffers.end() && pending->second.taskIndex == wait.key.taskIndex &&
            pending->second.index == wait.key.index) {
            received = pending->second.data.size();
            started = pending->second.started;
        }
    }
    if (complete || started) {
        NoteUpload(wait.key, received, started, complete);
    }
}

void TaskServer::NoteUpload(const BufferKey& key, std::uint64_t received, std::optional<Clock::time_point> started,
                            bool complete) {
    {
        std::lock_guard<std::mutex> lock(taskMutex);
        const auto parked = std::find_if(parkedTasks.begin(), parkedTasks.end(), [&](const ParkedTask& entry) {
            // Entries already marked ready are passed over, so data that comes after a timeout
            // cannot overwrite the failure.
            return !entry.ready && SameKey(entry.key, key);
        });
        if (parked == parkedTasks.end()) {
            return;
        }
        parked->lastArrival = Clock::now();
        parked->received = received;
        parked->uploadStarted = started;
        parked->ready = complete;
        // Progress alone moves the deadlines but makes no task runnable, so only a complete buffer
        // wakes the waiting threads.
        if (!complete) {
            return;
        }
    }
    taskCondition.notify_all();
}

// Returns an empty text while the upload is fast enough, which ExpireParkedTasks reads as no
// failure.
std::string TaskServer::SlowUploadFailure(int index, std::uint64_t received, Clock::time_point started) const {
    const auto now = Clock::now();
    if (now < SlowUploadDeadline(received, started)) {
        return {};
    }
    std::ostringstream text;
    text << "Data transfer too slow for task buffer " << index << " : " << received << " bytes in " << std::fixed
         << std::setprecision(1) << std::chrono::duration<double>(now - started).count() << " s, fewer than "
         << minimumUploadRate << " bytes per second.";
    return text.str();
}

Clock::time_point TaskServer::SlowUploadDeadline(std::uint64_t received, Clock::time_point started) const {
    // The time at which the bytes received so far fall below the minimum average rate.
    const auto covered = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(received) / double(std::max<std::uint64_t>(1, minimumUploadRate))));
    // The longer of the two spans counts, not their sum. With a rate of 1000 bytes per second and
    // a grace of 10 s, 5000 bytes cover 5 s and the deadline stays at 10 s, while 30000 bytes move
    // it to 30 s.
    return started + std::max<Clock::duration>(uploadGrace, covered);
}

// Marks overdue waits as failed and returns the next time at which another could become overdue,
// or time_point::max() when none is left waiting. It notifies nobody, so the caller has to look
// for ready entries itself.
Clock::time_point TaskServer::ExpireParkedTasks() {
    const auto now = Clock::now();
    auto earliest = Clock::time_point::max();
    for (auto& parked : parkedTasks) {
        if (parked.ready) {
            continue;
        }
        const auto silentUntil = parked.lastArrival + parked.timeout;
        if (now >= silentUntil) {
            // The replace handler substitutes invalid UTF-8 in the task; the default one would
            // throw and cut the pass short.
            parked.failure = "Data transfer timeout for task buffer " + std::to_string(parked.key.index) + " : " +
                             parked.task.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } else if (parked.uploadStarted) {
            parked.failure = SlowUploadFailure(parked.key.index, parked.received, *parked.uploadStarted);
        }
        if (!parked.failure.empty()) {
            parked.ready = true;
            continue;
        }
        earliest = std::min(earliest, silentUntil);
        if (parked.uploadStarted) {
            earliest = std::min(earliest, SlowUploadDeadline(parked.received, *parked.uploadStarted));
        }
    }
    return earliest;
}

// Ready entries count too: the connection stays held back until its entry has left parkedTasks.
bool TaskServer::HasParkedTask(const std::weak_ptr<void>& connection) const {
    return std::any_of(parkedTasks.begin(), parkedTasks.end(),
                       [&](const ParkedTask& parked) { return SameConnection(parked.connection, connection); });
}

std::list<std::pair<std::weak_ptr<void>, Task>>::iterator TaskServer::NextRunnableTask() {
    // A connection's tasks run in the order it sent them: those behind a parked one wait.
    if (parkedTasks.empty()) {
        return taskQueue.begin();
    }
    // With A's first task parked and the queue holding A2, B1, this gives B1. It gives end() when
    // every queued task belongs to a held connection, so the caller must check before using the
    // result.
    return std::find_if(taskQueue.begin(), taskQueue.end(),
                        [&](const auto& entry) { return !HasParkedTask(entry.first); });
}

// Cancels the connection's parked tasks, ready or not, and returns how many. With an index it
// stops after the first match, so the result is 0 or 1; without one it takes them all.
std::size_t TaskServer::CancelParkedTasks(const std::weak_ptr<void>& connection,
                                          const std::optional<std::int64_t>& index) {
    std::size_t cancelled = 0;
    for (auto parked = parkedTasks.begin(); parked != parkedTasks.end();) {
        if (!SameConnection(parked->connection, connection) || (index && parked->key.taskIndex != *index)) {
            ++parked;
            continue;
        }
        ReportCancelled(parked->connection, parked->task);
        parked = parkedTasks.erase(parked);
        ++cancelled;
        if (index) {
            break;
        }
    }
    return cancelled;
}

} // namespace Kor::WebSocket
