#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kor::Testing {

// Tasks that the test scanner takes beside its task lane, as the member "scanner" of their object
// Input says, for tests of what a peer makes of a scanner that does not answer a task in turn:
//   "late"   answered "Completed" after Input "after" milliseconds (6500 when not given), whatever
//            comes meanwhile: the answer of a scanner that was busy elsewhere, which a peer may
//            have given up waiting for
//   "never"  never answered, not even when cancelled
//   "hold"   runs until it is cancelled ("CancelTasks" naming its index, or "CancelAllTasks"),
//            reporting progress every 500 ms so that its peer does not give up on it, and then
//            ends "Cancelled"; a task held for longer than two minutes fails
// The task of a connection that closes ends without a word, as the task lane's do. None of them
// holds the lane, so that the tasks behind are served meanwhile.
//
// Post runs a job on the same thread: for work that may not run on the server's I/O thread, such
// as closing a connection.
class AsideTasks {
public:
    using SendText = std::function<void(const std::weak_ptr<void>&, const std::string&)>;

    explicit AsideTasks(SendText send);
    ~AsideTasks();
    AsideTasks(const AsideTasks&) = delete;
    AsideTasks& operator=(const AsideTasks&) = delete;

    // Takes the task (the value of a frame's "Task") when its directive is one of the above.
    bool Take(const std::weak_ptr<void>& connection, const nlohmann::json& task);
    // A "CancelTasks" list of the connection; the scanner tells tasks apart by their index alone.
    void Cancel(const std::weak_ptr<void>& connection, const nlohmann::json& cancelled);
    void CancelAll(const std::weak_ptr<void>& connection);
    void Forget(const std::weak_ptr<void>& connection);
    void Post(std::function<void()> job);
    // Ends the thread; jobs not yet run are dropped.
    void Stop();

private:
    struct Held {
        std::weak_ptr<void> connection;
        nlohmann::json task;
        // Late: the answer is due then; held: the next progress report is.
        bool late = false;
        std::chrono::steady_clock::time_point due;
        std::chrono::steady_clock::time_point end;
        int reports = 0;
        bool cancelled = false;
    };

    void Run();
    void Send(const std::weak_ptr<void>& connection, const nlohmann::json& task);

    SendText m_send;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<Held> m_held;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace Kor::Testing
