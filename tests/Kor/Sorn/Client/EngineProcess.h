#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Kor/Sorn/Client/Client.h"
#include "Support/Patience.h"
#include "Support/PortProgram.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Testing {

// The test scanner program (tests/Programs/TestScannerProgram.cpp) on port 8081 of the private
// network that the calling thread is in, on a temporary workspace that holds the given settings
// file and the calibration files a linking engine downloads.
class ScannerProgram {
public:
    // The options follow the workspace on the program's command line.
    explicit ScannerProgram(const nlohmann::json& settings = nullptr, const std::vector<std::string>& options = {});
    std::string Workspace() const { return m_directory / "Scanner"; }
    int Port() const { return m_program->Port(); }

private:
    TemporaryDirectory m_directory;
    std::unique_ptr<PortProgram> m_program;
};

// sornengine itself, started as a user interface starts it: --port 0 and a temporary
// --workspace, its port read from the "PORT=" line. Linked, it links to the scanner on this
// network's loopback (a ScannerProgram in a private network), and the constructor returns once
// the link is up; in pass-through mode it relays every task to it.
class EngineProcess {
public:
    enum class Link { None, Scanner, Passthrough };

    explicit EngineProcess(Link link = Link::None, const PortProgram::Environment& environment = {});
    int Port() const { return m_program->Port(); }
    std::string Workspace() const { return m_directory / "Engine"; }

private:
    TemporaryDirectory m_directory;
    std::unique_ptr<PortProgram> m_program;
};

// A client whose fixed waits are divided by the divisor, with a view of its mirror of the open
// project and a way to send tasks of any name in its own numbering.
class TestClient : public Sorn::Client {
public:
    explicit TestClient(int timeDivisor = 1) { _timeDivisor = timeDivisor; }
    void SetTimeDivisor(int timeDivisor) { _timeDivisor = timeDivisor; }

    const Sorn::Project& Mirror() const { return _project; }
    int TestScanIndex() const { return _testScanIndex; }
    // Sends the task (with "Input" unless it is null) and returns it without waiting.
    WebSocket::Task Post(const std::string& name, const nlohmann::json& input = nullptr);
    // Posts and returns the completed task; fails after the (unscaled) time-out.
    WebSocket::Task Call(const std::string& name, const nlohmann::json& input = nullptr,
                         int timeoutMilliseconds = patientMilliseconds);
    // Keeps the task as the running camera calibration.
    void KeepAsCameraCalibration(const WebSocket::Task& task) { _calibrateCamerasTask = task; }
};

// The test scanner (started with the options), an engine linked to it and a client of the
// engine, made in a private network.
struct LinkedScanner {
    explicit LinkedScanner(EngineProcess::Link link, int timeDivisor = 1, const nlohmann::json& settings = nullptr,
                           const std::vector<std::string>& scannerOptions = {});

    ScannerProgram scanner;
    EngineProcess engine;
    TestClient client;
};

// Everything written to a standard stream while the capture lives.
class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream) : m_stream(stream), m_previous(stream.rdbuf(m_text.rdbuf())) {}
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;
    ~StreamCapture() { m_stream.rdbuf(m_previous); }
    std::string Text() const { return m_text.str(); }

private:
    std::ostream& m_stream;
    std::ostringstream m_text;
    std::streambuf* m_previous;
};

// A client connected to an engine of its own on a fresh workspace.
class EngineClientTest : public ::testing::Test {
protected:
    void SetUp() override { client.Connect("127.0.0.1", engine.Port()); }

    EngineProcess engine;
    TestClient client;
};

} // namespace Kor::Testing
