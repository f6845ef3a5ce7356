/*
 * Keeps a copy of each sent task in m_tasks and merges the server's updates into it while callers
 * block until that copy changes. OnMessage sorts the incoming frames: task updates go to
 * UpdateTask, buffer headers and bytes to the buffer methods, notifications into m_messages. The
 * map is changed under m_taskMutex, and UpdateTask and OnClose then wake the waiters on
 * m_taskCondition, who look at the tracked copy again. Messages have a lock and a condition of
 * their own.
 */
#include "Kor/WebSocket/TaskClient.h"

#include <websocketpp/frame.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/WebSocket/Deadline.h"
#include "Kor/WebSocket/Protocol.h"

namespace Kor::WebSocket {

namespace {

using TaskMap = std::map<std::int64_t, Task>;

// The caller must hold m_taskMutex for as long as it uses the returned iterator.
TaskMap::iterator FindTask(std::int64_t index, TaskMap& tasks) {
    const auto found = tasks.find(index);
    if (found == tasks.end()) {
        KOR_THROW("Task index " + std::to_string(index) + " does not exist.");
    }
    return found;
}

// An absent key leaves the target as it was, while a key present with null overwrites the old
// value with null.
void Update(const std::string& key, const nlohmann::json& source, nlohmann::json& target) {
    if (source.is_object()) {
        if (const auto found = source.find(key); found != source.end()) {
            target[key] = *found;
        }
    }
}

// Relies on the order of TaskState: Started is 3, so 4 (Completed) to 8 (Disconnected) count as
// finished. A task without "State" reads as None, 0, and is unfinished.
bool IsFinished(const Task& task) { return task.State() > TaskState::Started; }

// A task as error messages show it; never fails, even on bytes that are not valid UTF-8.
std::string TaskText(const nlohmann::json& task) {
    return task.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Wakes all waiters when it goes out of scope, after the lock declared below it was released:
// whatever a merge changed before it failed is seen.
struct NotifyAll {
    std::condition_variable& condition;
    ~NotifyAll() { condition.notify_all(); }
};

} // namespace

TaskClient::TaskClient() = default;

TaskClient::~TaskClient() {
    // The close handler touches this object's members; it must have run before they go.
    Shutdown();
}

void TaskClient::Disconnect(std::uint16_t code, const std::string& reason) { Client::Disconnect(code, reason); }

Task TaskClient::SendTask(const std::string& name) {
    const Task task(m_taskCounter.fetch_add(1), name);
    SendTask(task);
    return task;
}

void TaskClient::SendTask(const Task& task) {
    // Tracked before it is sent, because the answer can arrive on the I/O thread before Send
    // returns, and UpdateTask throws for an index it does not find.
    AddTask(task);
    Send(Protocol::TaskFrame(task), Opcode::Text);
}

void TaskClient::AddTask(const Task& task) {
    const auto index = task.Index();
    std::lock_guard<std::mutex> lock(m_taskMutex);
    // emplace does not replace: a second task with the same index throws, the first stays tracked,
    // and SendTask never gets to its Send.
    if (!m_tasks.emplace(index, task).second) {
        const auto type = task.find("Type");
        const std::string typeText = type == task.end() ? "" : type->is_string() ? type->get<std::string>() : TaskText(*type);
        KOR_THROW("Cannot create task with index " + std::to_string(index) + " and type " + typeText + ".");
    }
}

void TaskClient::UpdateTask(const Task& update) {
    const auto index = update.Index();
    const NotifyAll notify{m_taskCondition};
    std::lock_guard<std::mutex> lock(m_taskMutex);
    auto& tracked = FindTask(index, m_tasks)->second;
    for (const char* key : {"State", "Output", "Error"}) {
        Update(key, update, tracked);
    }
    const auto progress = update.find("Progress");
    if (progress == update.end()) {
        return;
    }
    for (const auto& [name, value] : progress->items()) {
        // Converted before the tracked "Progress" is touched, so an entry that cannot be read adds
        // nothing; entries merged earlier in the loop stay.
        const auto record = value.get<Progress>();
        auto& trackedProgress = tracked["Progress"];
        if (!trackedProgress.is_object()) {
            trackedProgress = nlohmann::json::object();
        }
        // With the steps "a" and "b" tracked, an update that names only "b" leaves "a" as it was.
        trackedProgress[name] = record;
    }
}

std::vector<Task> TaskClient::Tasks() const {
    std::lock_guard<std::mutex> lock(m_taskMutex);
    std::vector<Task> tasks;
    tasks.reserve(m_tasks.size());
    for (const auto& [index, task] : m_tasks) {
        tasks.push_back(task);
    }
    return tasks;
}

// The entry is looked up again after every wake-up: another thread may have taken it.
template <typename Condition>
bool TaskClient::WaitForTaskCondition(const Task& task, int timeoutMilliseconds, Condition&& condition) {
    const auto index = task.Index();
    std::unique_lock<std::mutex> lock(m_taskMutex);
    // Fails at once for an untracked index instead of starting a wait.
    FindTask(index, m_tasks);
    return WaitWithTimeout(lock, m_taskCondition, timeoutMilliseconds,
                           [&] { return condition(FindTask(index, m_tasks)); });
}

bool TaskClient::WaitForTask(const Task& task, int timeoutMilliseconds) {
    return WaitForTaskCondition(task, timeoutMilliseconds, [](TaskMap::iterator tracked) { return IsFinished(tracked->second); });
}

bool TaskClient::WaitForUpdate(Task& task, int timeoutMilliseconds) {
    // Judged by the caller's copy, not the tracked one: a copy still at Started whose tracked task
    // is already Completed passes, and the condition below refreshes it.
    if (IsFinished(task)) {
        KOR_THROW("Cannot wait for update on finished task : " + TaskText(task));
    }
    return WaitForTaskCondition(task, timeoutMilliseconds, [&](TaskMap::iterator tracked) {
        if (tracked->second == task) {
            return false;
        }
        task = tracked->second;
        return true;
    });
}

bool TaskClient::WaitForProgress(Task& task, int timeoutMilliseconds) {
    if (IsFinished(task)) {
        KOR_THROW("Cannot wait for progress update on finished task : " + TaskText(task));
    }
    return WaitForTaskCondition(task, timeoutMilliseconds, [&](TaskMap::iterator tracked) {
        const auto& current = tracked->second;
        const auto trackedProgress = current.find("Progress");
        const auto ownProgress = task.find("Progress");
        const bool hasTracked = trackedProgress != current.end();
        const bool hasOwn = ownProgress != task.end();
        // The two values are compared only if both exist: equal presence together with hasOwn
        // means that neither iterator is at the end.
        const bool changed = hasTracked != hasOwn || (hasOwn && *trackedProgress != *ownProgress);
        // A finish also ends the wait, since a task may finish without reporting any further
        // progress.
        if (!IsFinished(current) && !changed) {
            return false;
        }
        task = current;
        return true;
    });
}

Task TaskClient::GetFinishedTask(const Task& task, int timeoutMilliseconds) {
    Task finished;
    const bool found = WaitForTaskCondition(task, timeoutMilliseconds, [&](TaskMap::iterator tracked) {
        if (!IsFinished(tracked->second)) {
            return false;
        }
        // Taken under the same lock that saw it finished: of several threads waiting for one task,
        // one gets it and the others throw from FindTask at their next look-up.
        finished = std::move(tracked->second);
        m_tasks.erase(tracked);
        return true;
    });
    // After a time-out the task is still tracked, so the caller may ask again.
    if (!found) {
        KOR_THROW("Task timed out : " + TaskText(task));
    }
    return finished;
}

Task TaskClient::GetCompletedTask(const Task& task, int timeoutMilliseconds) {
    // This already removes the task from m_tasks; if it did not complete, its content is left only
    // in the exception text.
    auto finished = GetFinishedTask(task, timeoutMilliseconds);
    if (finished.State() != TaskState::Completed) {
        KOR_THROW("Task did not complete : " + TaskText(finished));
    }
    return finished;
}

// Only sends the request. The tracked copies keep their state until the server's own update is
// merged by UpdateTask.
void TaskClient::CancelTasks(const std::vector<Task>& tasks) {
    auto list = nlohmann::json::array();
    for (const auto& task : tasks) {
        list.push_back(static_cast<const nlohmann::json&>(task));
    }
    Send("{\"CancelTasks\":" + list.dump() + "}", Opcode::Text);
}

void TaskClient::CancelTask(const Task& task) { CancelTasks({task}); }

void TaskClient::CancelAllTasks() { Send("{\"CancelAllTasks\":null}", Opcode::Text); }

// Whatever this throws, the endpoint drops: a bad frame from the server never ends the
// connection, and the next frame is handled normally.
void TaskClient::OnMessage(ConnectionHandle connection, MessagePointer message) {
    if (message->get_opcode() != websocketpp::frame::opcode::text) {
        AddBufferPayload(message->get_raw_payload());
        return;
    }
    auto document = Protocol::ReceiveFrame(connection, message->get_payload());
    if (document.is_null()) {
        return;
    }
    // One key is handled per frame, "Task" before "Buffer" before "Message"; a document with none
    // of them is ignored.
    if (const auto task = document.find("Task"); task != document.end()) {
        UpdateTask(Task(std::move(*task)));
    } else if (const auto header = document.find("Buffer"); header != document.end()) {
        AddBufferMessage(*header);
    } else if (const auto notification = document.find("Message"); notification != document.end()) {
        {
            std::lock_guard<std::mutex> lock(m_messageMutex);
            m_messages.push_back(std::move(*notification));
        }
        m_messageCondition.notify_one();
    }
}

void TaskClient::OnClose(ConnectionHandle) {
    const NotifyAll notify{m_taskCondition};
    std::lock_guard<std::mutex> lock(m_taskMutex);
    for (auto& [index, task] : m_tasks) {
        // Finished tasks keep their outcome. For the others GetFinishedTask now returns the
        // Disconnected task, and GetCompletedTask throws.
        if (!IsFinished(task)) {
            task["State"] = TaskState::Disconnected;
        }
    }
}

bool TaskClient::WaitForMessage(nlohmann::json& message, int timeoutMilliseconds) {
    std::unique_lock<std::mutex> lock(m_messageMutex);
    if (!WaitWithTimeout(lock, m_messageCondition, timeoutMilliseconds, [&] { return !m_messages.empty(); })) {
        return false;
    }
    // The lock is still held after the wait, so the message that ended it is still at the front.
    // On a time-out the caller's message is left unchanged.
    message = std::move(m_messages.front());
    m_messages.pop_front();
    return true;
}

} // namespace Kor::WebSocket
