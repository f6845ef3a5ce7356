#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Kor/Core/Termination.h"
#include "Kor/WebSocket/TaskServer.h"
#include "Support/Eventually.h"
#include "Support/TestTaskHandlers.h"

namespace Kor::Testing {

// A task server with the test handlers that runs on a thread of its own with short poll
// intervals and records what its hooks see.
class TestTaskServer : public WebSocket::TaskServer {
public:
    // Handlers of the given names join the test handlers, or replace those of the same name;
    // configure, when given, changes the limits below before the server starts.
    explicit TestTaskServer(const TaskFunctions& handlers = {},
                            const std::function<void(TestTaskServer&)>& configure = {}) {
        pollInterval = std::chrono::milliseconds(50);
        if (configure) {
            configure(*this);
        }
        auto functions = TestTaskHandlers(*this);
        for (const auto& [name, handler] : handlers) {
            functions[name] = handler;
        }
        SetTaskFunctions(functions);
        m_thread = std::thread([this] {
            try {
                Run(0);
            } catch (const std::exception& exception) {
                m_runError = exception.what();
            }
            m_runFinished = true;
        });
        Eventually([this] { return LocalPort() != 0 || m_runFinished; });
    }

    ~TestTaskServer() override { Terminate(); }

    // Records a termination signal, waits for Run to return, and clears the signal again.
    void Terminate() {
        if (m_thread.joinable()) {
            Termination::signal = 8;
            m_thread.join();
            Termination::signal = 0;
        }
    }

    bool RunFinished() const { return m_runFinished; }

    std::vector<std::string> ProcessErrors() {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        return m_errors;
    }
    std::vector<WebSocket::Task> DoneTasks() {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        return m_done;
    }
    int ProcessStops() const { return m_stops; }

    std::size_t PendingUploadCount() {
        std::lock_guard<std::mutex> lock(bufferMutex);
        return incomingBuffers.size();
    }

    // Polls until the condition holds; false after the time-out.
    template <typename Condition>
    static bool Eventually(Condition&& condition, int timeoutMilliseconds = patientMilliseconds) {
        return Testing::Eventually(std::forward<Condition>(condition), timeoutMilliseconds);
    }

    // Closes every connection and ends the I/O thread, as the destructor would.
    using Server::connectionQueueLimit;
    using Server::Shutdown;
    using TaskServer::BufferCount;
    using TaskServer::lateUploadHold;
    using TaskServer::minimumUploadRate;
    using TaskServer::TaskCount;
    using TaskServer::TaskList;
    using TaskServer::uploadGrace;

protected:
    void ProcessError(const std::string& error) override {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        m_errors.push_back(error);
    }
    void ProcessTaskDone(const WebSocket::Task& task) override {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        m_done.push_back(task);
    }
    void ProcessStop() override { ++m_stops; }

private:
    std::mutex m_recordMutex;
    std::vector<std::string> m_errors;
    std::vector<WebSocket::Task> m_done;
    std::atomic<int> m_stops{0};
    std::atomic<bool> m_runFinished{false};
    std::string m_runError;
    std::thread m_thread;
};

} // namespace Kor::Testing
