/*
 * Runs the tasks of connected clients one at a time on the thread that calls Run. Run waits for a
 * connection and calls Process, which takes tasks with PopTask, calls the function registered for
 * their type and reports the outcome, until the last connection leaves or a termination signal
 * comes. A function that throws UploadWait has its task parked; PopTask hands it out again once it
 * is ready. taskMutex guards the queued and parked tasks, bufferMutex the uploads, and sendMutex
 * puts outgoing texts one after the other.
 */
#include "Kor/WebSocket/TaskServer.h"

#include <algorithm>
#include <iterator>

#include <glog/logging.h>
#include <websocketpp/error.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Core/Termination.h"
#include "Kor/WebSocket/Protocol.h"

namespace Kor::WebSocket {

// Orders by connection, then task index, then buffer index: on one connection (5,2) comes before
// (6,0). owner_before compares the shared ownership, which does not change when the connection
// expires, so entries of a closed connection can still be found and erased.
bool TaskServer::BufferKey::operator<(const BufferKey& other) const {
    if (connection.owner_before(other.connection)) {
        return true;
    }
    if (other.connection.owner_before(connection)) {
        return false;
    }
    if (taskIndex != other.taskIndex) {
        return taskIndex < other.taskIndex;
    }
    return index < other.index;
}

TaskServer::TaskServer() = default;

TaskServer::~TaskServer() {
    // The I/O thread calls into this object's members; it must end before they go.
    Shutdown();
}

// Replaces the whole table. ProcessTask reads it without a lock, so it must be set before Run.
void TaskServer::SetTaskFunctions(const TaskFunctions& functions) { taskFunctions = functions; }

void TaskServer::Run(int port, const std::string& address, const std::function<void(int)>& listening) {
    LOG(INFO) << "Task server run loop started.";
    Server::Run(port, address);
    if (listening) {
        // Called once, after Server::Run has returned, and given LocalPort() instead of the port
        // argument.
        listening(LocalPort());
    }
    int idleCount = 0;
    while (Termination::signal == 0) {
        // Logged once per idle spell: the count is 0 only at the start and after Process has
        // returned.
        if (idleCount == 0) {
            LOG(INFO) << "Waiting for a client to connect.";
            google::FlushLogFiles(google::GLOG_INFO);
        }
        ConnectionSet current;
        // The wait is bounded by pollInterval so that the loop looks at the termination signal
        // regularly even if nobody connects.
        if (WaitForConnectionUpdate(current, ConnectionSet(), static_cast<int>(pollInterval.count()))) {
            Process();
            idleCount = 0;
        } else {
            ++idleCount;
        }
    }
    LOG(INFO) << "Task server run loop finished.";
}

// Keeps a std::exception from a hook out of the process loop; it is logged under the hook's name
// and the loop goes on.
void TaskServer::RunProtected(const char* hook, const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& exception) {
        LOG(ERROR) << hook << " exception: " << EscapedControls(exception.what());
    }
}

void TaskServer::Process() {
    std::unique_lock<std::timed_mutex> processLock(processMutex, std::defer_lock);
    // A second caller gives up after processLockTimeout, without running any hook, so two process
    // loops never handle tasks side by side.
    if (!processLock.try_lock_for(processLockTimeout)) {
        LOG(ERROR) << "Task server cannot lock the process loop mutex.  The lock timed out.";
        return;
    }
    LOG(INFO) << "Process loop started.";
    m_processThread = std::this_thread::get_id();
    RunProtected("ProcessStart", [&] { ProcessStart(); });
    while (Termination::signal == 0 && ConnectionCount() > 0) {
        std::weak_ptr<void> connection;
        Task task;
        DropExpiredLateUploads();
        // Without a runnable task this returns false after pollInterval, so ProcessIdle runs about
        // once per interval and the loop condition is checked again.
        if (!PopTask(connection, task, static_cast<int>(pollInterval.count()))) {
            RunProtected("ProcessIdle", [&] { ProcessIdle(); });
            continue;
        }
        // Before its final report: its client may send uploads for a task under the same index
        // at once.
        const auto taskIndex = IndexOf(task);
        // Used by the failure paths; on success ProcessTask ends the uploads itself. The index was
        // read before the handler ran, because the handler may change the task. Without an index
        // there is nothing to end.
        const auto end = [&] {
            if (taskIndex) {
                EndUploads(connection, *taskIndex);
            }
        };
        try {
            ProcessTask(connection, task);
        } catch (const UploadWait& wait) {
            // Not a failure: the task will run again, so its uploads are kept, no report is sent,
            // and ProcessTaskDone is skipped.
            Park(connection, wait);
            continue;
        } catch (const websocketpp::exception& exception) {
            // The error comes from the websocket library, so no further report is sent over the
            // connection.
            LOG(ERROR) << "ProcessTask websocket exception: " << EscapedControls(exception.what());
            end();
        } catch (const CancelException&) {
            end();
            ReportCancelled(connection, task);
        } catch (const Kor::Exception& exception) {
            // The log gets what(), while the client gets Message(). Catch clauses are tried in
            // order, so this one must stay ahead of the general std::exception.
            LOG(ERROR) << "ProcessTask exception: " << EscapedControls(exception.what());
            end();
            ReportFailed(connection, task, exception.Message());
        } catch (const std::exception& exception) {
            LOG(ERROR) << "ProcessTask exception: " << EscapedControls(exception.what());
            end();
            ReportFailed(connection, task, exception.what());
        } catch (...) {
            LOG(ERROR) << "ProcessTask exception: Unknown exception.";
            end();
            ReportFailed(connection, task, "Unknown exception.");
        }
        // Reached after success, cancellation and failure alike, but not for a parked task.
        RunProtected("ProcessTaskDone", [&] { ProcessTaskDone(task); });
    }
    RunProtected("ProcessStop", [&] { ProcessStop(); });
    // On termination all waiting work is dropped; otherwise work of clients that are still
    // connected must survive for the next call.
    if (Termination::signal != 0) {
        RemoveTasks();
        RemoveBuffers();
    } else {
        RemoveWorkOfClosedConnections();
    }
    LOG(INFO) << "Process loop finished.";
}

void TaskServer::RemoveWorkOfClosedConnections() {
    // A client may connect and send tasks and uploads after the loop saw the last connection
    // leave: they stay for the next run, which starts at once. The set is read under each lock,
    // since a connection enters it before it can queue anything.
    const auto closed = [](const ConnectionSet& open, const std::weak_ptr<void>& connection) {
        return open.count(connection) == 0;
    };
    {
        std::lock_guard<std::mutex> lock(taskMutex);
        const auto open = Connections();
        taskQueue.remove_if([&](const auto& entry) { return closed(open, entry.first); });
        parkedTasks.remove_if([&](const ParkedTask& parked) { return closed(open, parked.connection); });
    }
    std::lock_guard<std::mutex> lock(bufferMutex);
    const auto open = Connections();
    for (auto entry = receivedBuffers.begin(); entry != receivedBuffers.end();) {
        if (closed(open, entry->first.connection)) {
            // Must come before the erase below, which destroys the key that entry->first refers
            // to.
            lateUploads.erase(entry->first);
            entry = receivedBuffers.erase(entry);
        } else {
            ++entry;
        }
    }
}

void TaskServer::PushTask(std::weak_ptr<void>& connection, Task& task) {
    std::lock_guard<std::mutex> lock(taskMutex);
    // The task is moved into the queue, so the caller's object must not be read afterwards.
    taskQueue.emplace_back(connection, std::move(task));
    taskCondition.notify_one();
}

bool TaskServer::PopTask(std::weak_ptr<void>& connection, Task& task, int timeoutMilliseconds) {
    std::unique_lock<std::mutex> lock(taskMutex);
    // The state of the last run is cleared before anything else, even if no task follows: a cancel
    // flag left over from one task would otherwise stop the next.
    currentConnection.reset();
    currentTask.clear();
    cancelFlag = false;
    m_run = RunState{};
    // Fixed once, so that wake-ups without a runnable task do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        const auto nextExpiry = ExpireParkedTasks();
        const auto ready =
            std::find_if(parkedTasks.begin(), parkedTasks.end(), [](const ParkedTask& parked) { return parked.ready; });
        // Parked tasks that are ready go ahead of the queue, since they were started earlier.
        if (ready != parkedTasks.end()) {
            connection = std::move(ready->connection);
            task = std::move(ready->task);
            m_run.resumed = true;
            // A ready task with a failure text gets one more run that may not park again; the key
            // and the text are passed on through m_run. Without such a text the run may park once
            // more.
            m_run.mayPark = ready->failure.empty();
            if (!m_run.mayPark) {
                m_run.failedKey = ready->key;
                m_run.failure = std::move(ready->failure);
            }
            parkedTasks.erase(ready);
            break;
        }
        const auto next = NextRunnableTask();
        if (next != taskQueue.end()) {
            connection = std::move(next->first);
            task = std::move(next->second);
            m_run.mayPark = true;
            taskQueue.erase(next);
            break;
        }
        // Checked only after both lists were searched, so a time-out of 0 still takes a task that
        // is ready.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Wakes at the earlier of the two times: at nextExpiry the loop goes round to expire
        // parked tasks again, at the deadline it returns false.
        taskCondition.wait_until(lock, std::min(deadline, nextExpiry));
    }
    // Copies kept under taskMutex, because the handler changes its own task without holding that
    // lock.
    currentConnection = connection;
    currentTask = task;
    currentInputText.clear();
    ++currentTaskNumber;
    return true;
}

void TaskServer::ProcessTask(std::weak_ptr<void>& connection, Task& task) {
    const auto type = task.Type();
    const auto function = taskFunctions.find(type);
    if (function == taskFunctions.end()) {
        // Thrown before the Started report, so the client of an unknown type sees only the failure
        // that Process reports.
        KOR_THROW("Task type not found : " + type);
    }
    // A resumed task reported Started on its first run, and the client is not told twice.
    if (!m_run.resumed) {
        ReportStarted(connection, task);
    }
    // A resumed task enters its function from the beginning again, so whatever the function did
    // before it threw UploadWait is repeated.
    function->second(connection, task);
    if (const auto index = IndexOf(task)) {
        EndUploads(connection, *index);
    }
    // Sent whole, unlike the reports of failure. If the output cannot be encoded, the exception
    // reaches Process, which reports the task as Failed instead.
    ReportCompleted(connection, task);
}

void TaskServer::ReportStarted(std::weak_ptr<void>& connection, Task& task) {
    task["State"] = TaskState::Started;
    SendTask(connection, task);
}

void TaskServer::ReportCompleted(std::weak_ptr<void>& connection, Task& task) {
    task["State"] = TaskState::Completed;
    SendTask(connection, task);
}

namespace {

// Texts of a report cut down to this many bytes still say what failed.
constexpr std::size_t maximumBriefText = 4096;

// The text cut to at most maximumBriefText bytes, not inside a UTF-8 sequence.
std::string BriefText(const std::string& text) {
    if (text.size() <= maximumBriefText) {
        return text;
    }
    auto length = maximumBriefText;
    // text[length] is the first byte cut off; the form 10xxxxxx means that the cut falls inside a
    // character. With a two-byte character at 4095 and 4096, length goes from 4096 to 4095, where
    // the lead byte ends the loop, and 4095 bytes remain.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
        --length;
    }
    return text.substr(0, length);
}

// The task's frame, whatever bytes a handler left in it: output that is not valid UTF-8 is
// left out, and as a last resort the offending bytes are replaced.
std::string EncodedFrame(Task& task) {
    try {
        return Protocol::TaskFrame(task);
    } catch (const nlohmann::json::type_error&) {
        // erase by key works only on objects; on another JSON type it would throw out of this
        // handler.
        if (task.is_object()) {
            task.erase("Output");
        }
    }
    try {
        return Protocol::TaskFrame(task);
    } catch (const nlohmann::json::type_error&) {
        return "{\"Task\":" + task.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
    }
}

// The frame of a final report, which must reach the client whatever the task holds: a frame
// larger than a peer accepts would never arrive, and the client would wait for it forever. Such
// a report goes without "Input" and "Output"; if it is still too large, only what names the
// task and its outcome remains, its texts cut short.
std::string FinalReportFrame(Task& task) {
    // The caller's task is trimmed in place, so ProcessTaskDone later sees it without the members
    // removed here.
    auto frame = EncodedFrame(task);
    if (frame.size() <= Server::maximumSendSize || !task.is_object()) {
        return frame;
    }
    task.erase("Input");
    task.erase("Output");
    frame = EncodedFrame(task);
    if (frame.size() <= Server::maximumSendSize) {
        return frame;
    }
    Task brief = nlohmann::json::object();
    for (const char* key : {"Error", "Index", "State", "Type"}) {
        const auto member = task.find(key);
        // Arrays and objects are left out, because their size has no bound here.
        if (member == task.end() || !member->is_primitive()) {
            continue;
        }
        // Each text is cut by itself, so four members carry at most 4 x 4096 = 16384 bytes of text
        // before JSON escaping.
        brief[key] = member->is_string() ? nlohmann::json(BriefText(member->get_ref<const std::string&>())) : *member;
    }
    task = std::move(brief);
    return EncodedFrame(task);
}

} // namespace

void TaskServer::ReportCancelled(std::weak_ptr<void>& connection, Task& task) {
    // Called from a catch clause of Process, where an exception would leave the process loop; a
    // failed send is therefore only logged.
    try {
        task["State"] = TaskState::Cancelled;
        SendText(connection, FinalReportFrame(task));
    } catch (const std::exception& exception) {
        LOG(ERROR) << "ReportCancelled exception: " << EscapedControls(exception.what());
    }
}

void TaskServer::ReportFailed(std::weak_ptr<void>& connection, Task& task, const std::string& error) {
    try {
        task["State"] = TaskState::Failed;
        if (!error.empty()) {
            task["Error"] = error;
        } else {
            // An "Error" that the task already carried must not be reported as the cause of this
            // failure.
            task.erase("Error");
        }
        SendText(connection, FinalReportFrame(task));
    } catch (const std::exception& exception) {
        LOG(ERROR) << "ReportFailed exception: " << EscapedControls(exception.what());
    }
    // Outside the try block, so the hook learns of the error even if the report could not be sent.
    RunProtected("ProcessError", [&] { ProcessError(error); });
}

void TaskServer::SendTask(const std::weak_ptr<void>& connection, const Task& task) {
    SendText(connection, Protocol::TaskFrame(task));
}

// The counters cover only threads still waiting for sendMutex: raised before the lock is requested
// and lowered once it is held. The caller keeps the mutex for as long as it keeps the returned
// lock.
std::unique_lock<std::mutex> TaskServer::LockSend(bool oneTextFrame) {
    auto& waiters = oneTextFrame ? textWaiters : sendWaiters;
    ++waiters;
    std::unique_lock<std::mutex> lock(sendMutex);
    --waiters;
    return lock;
}

void TaskServer::SendText(const std::weak_ptr<void>& connection, const std::string& text) {
    // Held until the function returns, so log lines appear in the order in which the texts are
    // sent.
    const auto lock = LockSend(true);
    VLOG(1) << ConnectionAddress(connection) << " <-- " << Protocol::LogText(text);
    Send(connection, text, Opcode::Text);
}

// The task being run is not counted, since PopTask has taken it out of both lists.
std::size_t TaskServer::TaskCount() const {
    std::lock_guard<std::mutex> lock(taskMutex);
    return taskQueue.size() + parkedTasks.size();
}

std::string TaskServer::TaskList() {
    std::lock_guard<std::mutex> lock(taskMutex);
    std::string list;
    const auto add = [&](const std::weak_ptr<void>& connection, const Task& task) {
        list += ConnectionName(connection) + " : " + task.dump() + "\n";
    };
    // Parked tasks are listed first, as PopTask also looks at them first.
    for (const auto& parked : parkedTasks) {
        add(parked.connection, parked.task);
    }
    for (const auto& [connection, task] : taskQueue) {
        add(connection, task);
    }
    return list;
}

void TaskServer::RemoveTasks() {
    std::lock_guard<std::mutex> lock(taskMutex);
    taskQueue.clear();
    parkedTasks.clear();
}

// Cancelling is cooperative: a handler that runs for long must call this from time to time. The
// exception ends the handler, and Process reports the task as Cancelled. A termination signal has
// the same effect.
void TaskServer::CheckForCancel() {
    if (cancelFlag || Termination::signal != 0) {
        throw CancelException();
    }
}

void TaskServer::OnOpen(ConnectionHandle connection) {
    LOG(INFO) << ConnectionAddress(connection) << " connection opened.";
}

void TaskServer::OnClose(ConnectionHandle connection) {
    LOG(INFO) << ConnectionAddress(connection) << " connection closed.";
    {
        // Nobody can complete an upload of a closed connection; its bytes would stay forever.
        std::lock_guard<std::mutex> lock(bufferMutex);
        incomingBuffers.erase(connection);
    }
    // Called after the block above has released bufferMutex, so the lock is not held during these
    // calls.
    CancelAllTasks(connection);
    ForgetEndedTasks(connection);
}

void TaskServer::OnFail(ConnectionHandle connection) {
    const auto errors = Errors();
    // Only the latest recorded error is logged, or an empty text if there is none.
    LOG(ERROR) << ConnectionAddress(connection) << " connection failed: " << (errors.empty() ? "" : errors.back());
}

void TaskServer::OnInterrupt(ConnectionHandle connection) {
    LOG(ERROR) << ConnectionAddress(connection) << " connection interrupted.";
}

} // namespace Kor::WebSocket
