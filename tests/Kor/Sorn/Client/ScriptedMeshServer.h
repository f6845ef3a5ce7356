#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kor/WebSocket/Buffer.h"
#include "Support/TestTaskServer.h"

namespace Kor::Testing {

// Bytes of values as they go over the wire.
template <typename T>
std::string Bytes(const std::vector<T>& values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    if (!values.empty()) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return bytes;
}

// A server that answers the mesh and heat-map tasks with whatever output and buffers the test
// scripts for each task name, as no honest server would; it keeps the last input it was sent.
class ScriptedMeshServer {
public:
    struct Reply {
        nlohmann::json output;
        std::vector<std::string> payloads;
    };

    ScriptedMeshServer()
        : m_server({{"ScanData", Answer()}, {"MergeData", Answer()}, {"HeatMap", Answer()},
                    {"OpenProject", Answer()}, {"ExportHeatMap", Answer()}}) {}

    int Port() const { return m_server.LocalPort(); }

    // The reply to every task without a reply of its own.
    void Script(const Reply& reply) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reply = reply;
    }
    void Script(const std::string& taskName, const Reply& reply) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies[taskName] = reply;
    }
    nlohmann::json LastInput() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastInput;
    }

private:
    WebSocket::TaskServer::TaskFunction Answer() {
        return [this](std::weak_ptr<void>& connection, WebSocket::Task& task) {
            Reply reply;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lastInput = task.value("Input", nlohmann::json());
                const auto own = m_replies.find(task.Type());
                reply = own == m_replies.end() ? m_reply : own->second;
            }
            for (std::size_t n = 0; n < reply.payloads.size(); ++n) {
                const auto& payload = reply.payloads[n];
                m_server.SendBuffer(connection,
                                    WebSocket::Buffer::Message(task, static_cast<int>(n), payload.size(),
                                                               nlohmann::json{{"buffer", n}}),
                                    payload.data(), payload.size());
            }
            task["Output"] = reply.output;
        };
    }

    std::mutex m_mutex;
    Reply m_reply;
    std::map<std::string, Reply> m_replies;
    nlohmann::json m_lastInput;
    TestTaskServer m_server;
};

} // namespace Kor::Testing
