#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Engine.h"
#include "Support/Patience.h"
#include "Support/PortProgram.h"
#include "Support/PrivateNetwork.h"
#include "Support/ScannerFiles.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WebSocketTestClient.h"

namespace Kor::Testing {

// The test scanner program (tests/Programs/TestScannerProgram.cpp) on port 8081 of the private
// network that the calling thread is in, on a workspace of its own; killed when it goes.
class TestScannerProcess {
public:
    explicit TestScannerProcess(const std::string& workspace, const std::vector<std::string>& options = {});
    // Ends the scanner at once, as a power cut would.
    void Kill() { m_process.reset(); }

private:
    std::unique_ptr<PortProgram> m_process;
};

// Divides the engine's waits for the scanner, for tests that must see them run out in seconds: a
// request's minute becomes 0.6 s, a relayed task's ten minutes of silence 6 s. Links and requests
// that must succeed wait as long as the product does, which no loaded machine comes near.
constexpr int hastyTimeDivisor = 100;

// An engine on a fresh workspace serving loopback on a thread of its own, with its waits for the
// scanner divided by timeDivisor.
class TestEngine : public Sorn::Engine {
public:
    explicit TestEngine(const std::string& workspace, int timeDivisor = 1);
    ~TestEngine() override;
    int Port() const { return LocalPort(); }
    Sorn::Workspace& Workspace() { return _workspace; }
    // How long an upload may stay below the minimum rate of uploads; set before any upload.
    using Sorn::Engine::uploadGrace;

private:
    void Stop();

    std::thread m_thread;
    std::exception_ptr m_failure;
};

// A user interface of the engine: sends tasks and keeps the "Message" values apart.
class UserInterface {
public:
    explicit UserInterface(int port, const WebSocketTestClient::Headers& headers = {},
                           const std::string& host = "127.0.0.1")
        : m_client(port, host, headers) {}
    // Sends the task and returns its final report; frames of other tasks are kept for Next.
    nlohmann::json Call(std::int64_t index, const std::string& type, const nlohmann::json& input = nullptr);
    void Send(std::int64_t index, const std::string& type, const nlohmann::json& input = nullptr);
    // The final report of that task, waiting for it.
    nlohmann::json Final(std::int64_t index, int timeoutMilliseconds = patientMilliseconds);
    // The next "Message" value, waiting for it.
    nlohmann::json NextMessage(int timeoutMilliseconds = patientMilliseconds);
    // The "Message" values received so far and not yet taken.
    std::vector<nlohmann::json> TakeMessages();
    // The final reports received so far and not yet taken.
    std::vector<nlohmann::json> TakeFinals();
    WebSocketTestClient& Client() { return m_client; }

private:
    void Receive(int timeoutMilliseconds);

    WebSocketTestClient m_client;
    std::vector<nlohmann::json> m_finals;
    std::vector<nlohmann::json> m_messages;
};

// A direct connection to the test scanner for what it recorded ("Journal" or "FrameSizes"), or
// to tell it how to behave ("Misbehave").
nlohmann::json AskScanner(const std::string& type, const nlohmann::json& input = nullptr);

// An engine linked to a test scanner that has its settings and calibration files, with two user
// interfaces; the engine's waits for the scanner divided by timeDivisor.
struct Routing {
    explicit Routing(const std::vector<std::string>& scannerOptions = {}, int timeDivisor = 1);

    // The tasks the scanner received after linking, without the engine's "DownloadFile"s.
    std::vector<nlohmann::json> ScannerTasks();

    TemporaryDirectory directory;
    TestScannerProcess scanner;
    TestEngine engine;
    UserInterface first;
    UserInterface second;
    // "GetProtocolInfo", "DownloadFile" of the settings, "SetProcessingDevices" and three
    // "DownloadFile"s of the calibration files.
    std::size_t linkingTasks = 6;
};

} // namespace Kor::Testing
