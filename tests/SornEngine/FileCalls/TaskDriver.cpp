/*
 * Runs engine tasks one at a time over a WebSocket and reads what comes back until the task's
 * final report. Run numbers the task, notes its start, sends it with its uploads and then loops
 * over NextFrame, which sets buffers aside and hands back the other text frames. Only buffers
 * bearing the running task's index reach the exchange. TaskAt searches such a list of starts for
 * the task that a moment belongs to.
 */
#include "TaskDriver.h"

#include <chrono>

#include <gtest/gtest.h>

namespace Kor::Testing {

namespace {

// The system clock, not the steady one, so that the value counts from the epoch as the times of
// strace -ttt do.
double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

nlohmann::json TaskDriver::NextFrame(std::vector<std::pair<std::int64_t, std::string>>& buffers) {
    for (;;) {
        auto frame = nlohmann::json::parse(m_client.NextText());
        if (!frame.contains("Buffer")) {
            return frame;
        }
        // Buffers of other tasks (the scanner's video) are read past all the same.
        const auto& header = frame.at("Buffer");
        const auto size = header.at("Size").get<std::uint64_t>();
        std::string bytes;
        // Reads at least one frame, so a buffer of size 0 still takes its binary frame with it,
        // which would otherwise be parsed as JSON next. A size of 10 sent as 6 and 4 bytes takes
        // two rounds.
        do {
            bytes += m_client.Next().payload;
        } while (bytes.size() < size);
        buffers.emplace_back(header.at("Task").value("Index", std::int64_t(-1)), std::move(bytes));
    }
}

TaskExchange TaskDriver::Run(const std::string& type, const nlohmann::json& input,
                             const std::vector<std::string>& uploads) {
    nlohmann::json task{{"Index", ++m_index}, {"Type", type}};
    if (!input.is_null()) {
        task["Input"] = input;
    }
    // Noted before sending, so that no call the engine makes for this task can seem earlier than
    // its start.
    m_starts.emplace_back(Now(), type);
    m_client.SendText(nlohmann::json{{"Task", task}}.dump());
    for (std::size_t buffer = 0; buffer < uploads.size(); ++buffer) {
        m_client.SendText(
            nlohmann::json{{"Buffer", {{"Index", buffer}, {"Size", uploads[buffer].size()}, {"Task", task}}}}.dump());
        m_client.SendBinary(uploads[buffer]);
    }
    TaskExchange exchange;
    std::vector<std::pair<std::int64_t, std::string>> buffers;
    for (;;) {
        const auto frame = NextFrame(buffers);
        if (!frame.contains("Task") || frame.at("Task").value("Index", std::int64_t(-1)) != m_index) {
            continue; // messages of the scanner link, and reports of the engine's own requests
        }
        const auto state = frame.at("Task").value("State", std::string());
        if (state == "Completed" || state == "Failed" || state == "Cancelled") {
            exchange.report = frame.at("Task");
            break;
        }
    }
    for (auto& [index, bytes] : buffers) {
        if (index == m_index) {
            exchange.buffers.push_back(std::move(bytes));
        }
    }
    return exchange;
}

nlohmann::json TaskDriver::Output(const std::string& type, const nlohmann::json& input,
                                  const std::vector<std::string>& uploads) {
    const auto exchange = Run(type, input, uploads);
    EXPECT_EQ(exchange.report.at("State"), "Completed") << exchange.report.dump();
    return exchange.report.value("Output", nlohmann::json());
}

std::string TaskAt(const std::vector<std::pair<double, std::string>>& starts, double time) {
    std::string task = "start-up";
    for (const auto& [start, type] : starts) {
        // Relies on ascending starts. With starts at 10 and 20, time 15 gives the first task, 20
        // the second and 5 "start-up".
        if (start > time) {
            break;
        }
        task = type;
    }
    return task;
}

} // namespace Kor::Testing
