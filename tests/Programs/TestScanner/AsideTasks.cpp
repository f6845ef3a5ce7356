/*
 * Answers tasks from a single worker thread. The public methods only add, mark or remove entries
 * of m_held and m_jobs under m_mutex and, where that can make work due, wake the thread; Run then
 * decides what each entry has become and sends the frames. Jobs and sends run with the mutex
 * released, so they may call back into this object. Stop ends the loop and joins the thread, and
 * the destructor does so too.
 */
#include "AsideTasks.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Kor/WebSocket/Connection.h"

namespace Kor::Testing {

namespace {

constexpr auto progressInterval = std::chrono::milliseconds(500);
constexpr auto longestHold = std::chrono::minutes(2);
constexpr int defaultLateMilliseconds = 6500;

} // namespace

// The thread starts here and uses the other members at once, which works because m_thread is
// declared last and so is constructed after them.
AsideTasks::AsideTasks(SendText send) : m_send(std::move(send)), m_thread([this] { Run(); }) {}

AsideTasks::~AsideTasks() {
    Stop();
}

// May be called again, as the destructor does, since a joined thread is no longer joinable. It
// must not be called from a job, where the thread would join itself.
void AsideTasks::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_condition.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

// True means that the task is taken and the caller must not answer it; false leaves it to the
// caller. The task must be a JSON object, because value() throws on other types.
bool AsideTasks::Take(const std::weak_ptr<void>& connection, const nlohmann::json& task) {
    const auto input = task.value("Input", nlohmann::json());
    if (!input.is_object() || !input.contains("scanner") || !input.at("scanner").is_string()) {
        return false;
    }
    const auto directive = input.at("scanner").get<std::string>();
    // Nothing is stored, so neither Run nor a later cancellation can find the task.
    if (directive == "never") {
        return true;
    }
    if (directive != "late" && directive != "hold") {
        return false;
    }
    Held held;
    held.connection = connection;
    held.task = task;
    held.late = directive == "late";
    const auto now = std::chrono::steady_clock::now();
    // A held task is due at once, so its first progress report does not wait for an interval.
    held.due = held.late ? now + std::chrono::milliseconds(input.value("after", defaultLateMilliseconds)) : now;
    held.end = now + longestHold;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.push_back(std::move(held));
    }
    m_condition.notify_all();
    return true;
}

void AsideTasks::Cancel(const std::weak_ptr<void>& connection, const nlohmann::json& cancelled) {
    if (!cancelled.is_array()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& held : m_held) {
            // Late tasks are passed over, so they still end "Completed" after a cancellation.
            if (held.late || !WebSocket::SameConnection(held.connection, connection)) {
                continue;
            }
            for (const auto& entry : cancelled) {
                // Indexes are compared as JSON values, and a missing one counts as null: the
                // string "1" does not match the number 1.
                if (entry.is_object() &&
                    entry.value("Index", nlohmann::json()) == held.task.value("Index", nlohmann::json())) {
                    // Only marks the task; Run sends the "Cancelled" frame and removes the entry.
                    held.cancelled = true;
                }
            }
        }
    }
    m_condition.notify_all();
}

void AsideTasks::CancelAll(const std::weak_ptr<void>& connection) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& held : m_held) {
            held.cancelled = held.cancelled || (!held.late && WebSocket::SameConnection(held.connection, connection));
        }
    }
    m_condition.notify_all();
}

// Wakes nobody, since removing entries makes nothing due sooner. Frames that Run has already
// copied out may still be passed to Send.
void AsideTasks::Forget(const std::weak_ptr<void>& connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.erase(
        std::remove_if(m_held.begin(), m_held.end(),
                       [&](const Held& held) { return WebSocket::SameConnection(held.connection, connection); }),
        m_held.end());
}

void AsideTasks::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_condition.notify_all();
}

void AsideTasks::Send(const std::weak_ptr<void>& connection, const nlohmann::json& task) {
    try {
        m_send(connection, nlohmann::json{{"Task", task}}.dump());
    } catch (const std::exception&) {
        // The connection is gone, and the task with it.
    }
}

void AsideTasks::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        // Jobs go before held tasks, one per turn and in the order posted, with m_stopping tested
        // again between them.
        if (!m_jobs.empty()) {
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // A job that calls Post or Cancel would deadlock if the mutex were still held.
            lock.unlock();
            try {
                job();
            } catch (const std::exception&) {
                // A job reports its own failures.
            }
            lock.lock();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::seconds(1);
        std::vector<std::pair<std::weak_ptr<void>, nlohmann::json>> frames;
        for (auto held = m_held.begin(); held != m_held.end();) {
            // A copy is altered, so the stored task keeps its original members and every report is
            // built from those.
            auto task = held->task;
            // Tested first, so a task both cancelled and past its limit ends "Cancelled".
            if (held->cancelled) {
                task["State"] = "Cancelled";
            } else if (!held->late && now >= held->end) {
                task["State"] = "Failed";
                task["Error"] = "The scanner held the task for too long.";
            } else if (held->late && now >= held->due) {
                task["State"] = "Completed";
            } else {
                // Only held tasks get in here, as a late one that is due was completed above.
                if (now >= held->due) {
                    task["State"] = "Started";
                    task["Progress"][task.value("Type", std::string("Held"))] = {
                        {"current", ++held->reports}, {"total", 0}, {"step", "Held"}};
                    frames.emplace_back(held->connection, std::move(task));
                    held->due = now + progressInterval;
                }
                // The end of a hold needs no wake-up of its own, because the next report wakes the
                // thread within 500 ms.
                next = std::min(next, held->due);
                ++held;
                continue;
            }
            frames.emplace_back(held->connection, std::move(task));
            held = m_held.erase(held);
        }
        if (!frames.empty()) {
            lock.unlock();
            for (const auto& [connection, task] : frames) {
                Send(connection, task);
            }
            lock.lock();
            // Entries may have changed while the mutex was free, so the scan starts afresh before
            // any wait.
            continue;
        }
        // The mutex is held from the scan to the wait, so no change goes unnoticed; a spurious
        // wake-up only costs another scan.
        m_condition.wait_until(lock, next);
    }
}

} // namespace Kor::Testing
