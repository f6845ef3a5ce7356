#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Kor/Core/Termination.h"
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Support/Eventually.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WebSocketTestClient.h"

namespace Kor::Testing {

// A processing server on a fresh workspace with its whole table installed, serving loopback on
// a thread of its own with short poll intervals. The marker command only records its calls.
class TestProcessingServer : public Sorn::ProcessingServer {
public:
    explicit TestProcessingServer(const std::string& root, int uploadTimeoutMilliseconds = 60000) {
        pollInterval = std::chrono::milliseconds(20);
        _uploadTimeoutMilliseconds = uploadTimeoutMilliseconds;
        _workspace = Sorn::Workspace(root);
        std::filesystem::create_directories(_workspace.SettingsDirectory());
        std::filesystem::create_directories(_workspace.TestScansDirectory());
        std::filesystem::create_directories(_workspace.ProjectsDirectory());
        _commandRunner = [this](const std::vector<std::string>& command) {
            commands.push_back(command);
            return commandStatus;
        };
        SetTaskFunctions(ProcessingTaskFunctions());
    }

    ~TestProcessingServer() override { Stop(); }

    // Runs the task's handler as the server's table serves it, on the caller's thread.
    void RunAsServed(Connection& connection, Task& task) {
        ProcessingTaskFunctions().at(task.Type())(connection, task);
    }

    void Start() {
        m_thread = std::thread([this] { Run(0, "127.0.0.1"); });
        Testing::Eventually([this] { return LocalPort() != 0; });
    }

    void Stop() {
        if (m_thread.joinable()) {
            Termination::signal = 8;
            m_thread.join();
            Termination::signal = 0;
        }
    }

    // Polls until the condition holds; false after the time-out.
    template <typename Condition>
    static bool Eventually(Condition&& condition, int timeoutMilliseconds = patientMilliseconds) {
        return Testing::Eventually(std::forward<Condition>(condition), timeoutMilliseconds);
    }

    Sorn::Workspace& Workspace() { return _workspace; }
    // Where the log export looks for the files that a scanner keeps outside the workspace.
    void SetLogSources(const std::string& factoryCalibration, const std::string& factoryCalibrationLogs,
                       const std::string& controllerLog) {
        _factoryCalibrationFilename = factoryCalibration;
        _factoryCalibrationLogsDirectory = factoryCalibrationLogs;
        _controllerLogFilename = controllerLog;
    }
    std::size_t SnapshotCount() const { return _settingsStack.size(); }
    const Sorn::Descriptors::Settings::Scanner& FirstSnapshot() const { return _settingsStack.front(); }
    int AgreedTestScanIndex() const { return _testScanIndex; }
    void Idle() { ProcessIdle(); }

    std::vector<std::vector<std::string>> commands;
    int commandStatus = 0;

private:
    std::thread m_thread;
};

// Long tasks send their progress on a task object of their own, which carries no state.
inline bool IsFinalReport(const nlohmann::json& report) {
    return report.contains("State") && report.at("State") != "Started";
}

// Sends a task and returns its final report (the "Task" object), skipping "Started".
inline nlohmann::json Call(WebSocketTestClient& client, std::int64_t index, const std::string& type,
                           const nlohmann::json* input = nullptr) {
    nlohmann::json task{{"Index", index}, {"Type", type}};
    if (input != nullptr) {
        task["Input"] = *input;
    }
    client.SendText(nlohmann::json{{"Task", task}}.dump());
    for (;;) {
        auto frame = nlohmann::json::parse(client.NextText());
        auto& report = frame.at("Task");
        if (IsFinalReport(report)) {
            return report;
        }
    }
}

inline nlohmann::json Call(WebSocketTestClient& client, std::int64_t index, const std::string& type,
                           const nlohmann::json& input) {
    return Call(client, index, type, &input);
}

// A task's final report with the binary buffers that came before it, each as its header (the
// value of "Buffer") and its bytes.
struct Exchange {
    struct Received {
        nlohmann::json header;
        std::string bytes;
    };

    nlohmann::json report;
    std::vector<Received> buffers;
    // The "Progress" object of every progress report, in order.
    std::vector<nlohmann::json> progress;
};

// The values of a received buffer, read as an array of T.
template <typename T>
std::vector<T> Values(const std::string& bytes) {
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

inline Exchange CallForBuffers(WebSocketTestClient& client, std::int64_t index, const std::string& type,
                               const nlohmann::json& input) {
    client.SendText(nlohmann::json{{"Task", {{"Index", index}, {"Type", type}, {"Input", input}}}}.dump());
    Exchange exchange;
    for (;;) {
        auto frame = nlohmann::json::parse(client.NextText());
        if (frame.contains("Buffer")) {
            Exchange::Received buffer{frame.at("Buffer"), {}};
            // At least one binary frame follows, an empty one for an empty buffer.
            const auto size = buffer.header.at("Size").get<std::uint64_t>();
            do {
                auto bytes = client.Next();
                EXPECT_FALSE(bytes.text);
                if (buffer.bytes.empty()) {
                    buffer.bytes = std::move(bytes.payload);
                } else {
                    buffer.bytes += bytes.payload;
                }
            } while (buffer.bytes.size() < size);
            exchange.buffers.push_back(std::move(buffer));
            continue;
        }
        auto& report = frame.at("Task");
        if (IsFinalReport(report)) {
            exchange.report = report;
            return exchange;
        }
        if (report.contains("Progress")) {
            exchange.progress.push_back(report.at("Progress"));
        }
    }
}

// Sends a task together with its buffer 0 and returns the final report, skipping "Started" and
// the progress reports.
inline nlohmann::json CallWithUpload(WebSocketTestClient& client, std::int64_t index, const std::string& type,
                                     const nlohmann::json& input, const std::string& bytes) {
    const nlohmann::json task{{"Index", index}, {"Type", type}, {"Input", input}};
    client.SendText(nlohmann::json{{"Task", task}}.dump());
    client.SendText(nlohmann::json{{"Buffer", {{"Index", 0}, {"Size", bytes.size()}, {"Task", task}}}}.dump());
    client.SendBinary(bytes);
    for (;;) {
        auto frame = nlohmann::json::parse(client.NextText());
        auto& report = frame.at("Task");
        if (IsFinalReport(report)) {
            return report;
        }
    }
}

// Every task report that arrives until a final one ("Completed", "Failed", "Cancelled"), which
// comes last.
inline std::vector<nlohmann::json> ReportsUntilFinal(WebSocketTestClient& client,
                                                     int timeoutMilliseconds = patientMilliseconds) {
    std::vector<nlohmann::json> reports;
    do {
        reports.push_back(nlohmann::json::parse(client.NextText(timeoutMilliseconds)).at("Task"));
    } while (!IsFinalReport(reports.back()));
    return reports;
}

// A test with a processing server on a fresh workspace (directory / "Workspace") and one client
// connected to it; index numbers the client's tasks. Server is a TestProcessingServer or a
// class derived from it that sets up more for its tests.
template <typename Server>
class ServedClientTestWith : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    Server server{directory / "Workspace"};
    WebSocketTestClient client{[this] {
        server.Start();
        return server.LocalPort();
    }()};
    std::int64_t index = 0;
};

using ServedClientTest = ServedClientTestWith<TestProcessingServer>;

} // namespace Kor::Testing
