#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/WebSocketTestClient.h"

namespace Kor::Testing {

// A task's final report and the buffers that came for it, in order.
struct TaskExchange {
    nlohmann::json report;
    std::vector<std::string> buffers;
};

// A user interface of the engine that runs one task at a time and keeps when each started, so
// that a call the engine made can be put down to the task that was under way (or had just
// ended) then.
class TaskDriver {
public:
    explicit TaskDriver(int port) : m_client(port) {}

    // Sends the task, with the uploads as its buffers 0, 1, ..., and waits for its final report.
    TaskExchange Run(const std::string& type, const nlohmann::json& input = nullptr,
                     const std::vector<std::string>& uploads = {});
    // The same for a task that must complete: its output (null when it failed, which the test
    // is told of).
    nlohmann::json Output(const std::string& type, const nlohmann::json& input = nullptr,
                          const std::vector<std::string>& uploads = {});

    // When each task was sent (seconds since the epoch), in order.
    const std::vector<std::pair<double, std::string>>& Starts() const { return m_starts; }

private:
    // The next text frame; the bytes of a buffer header's binary frames are taken with it.
    nlohmann::json NextFrame(std::vector<std::pair<std::int64_t, std::string>>& buffers);

    WebSocketTestClient m_client;
    std::int64_t m_index = 0;
    std::vector<std::pair<double, std::string>> m_starts;
};

// The task that had started last at the time, "start-up" before the first: the task under way,
// or one whose work went on after its final report.
std::string TaskAt(const std::vector<std::pair<double, std::string>>& starts, double time);

} // namespace Kor::Testing
