/*
 * Sets up an engine on its own thread, a scanner process and user interfaces, linked for routing
 * tests. Each UserInterface reads its socket only while a caller waits, and Receive sorts what
 * arrives into final reports and messages, from which Final and NextMessage take their pick.
 * Routing builds the whole chain and returns once both interfaces have seen the scanner connect,
 * so tests start from a known state.
 */
#include "LinkedEngine.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "Kor/Core/Termination.h"
#include "Support/PrivateNetwork.h"
#include "Support/Eventually.h"

namespace Kor::Testing {

TestScannerProcess::TestScannerProcess(const std::string& workspace, const std::vector<std::string>& options) {
    std::filesystem::create_directories(workspace);
    std::vector<std::string> arguments{KOR_TEST_PROGRAM_DIR "/KorTestScannerProgram", workspace};
    arguments.insert(arguments.end(), options.begin(), options.end());
    m_process = std::make_unique<PortProgram>(arguments);
}

TestEngine::TestEngine(const std::string& workspace, int timeDivisor) : Sorn::Engine(workspace) {
    // Both settings must stand before the thread starts, since Run works with them from then on.
    pollInterval = std::chrono::milliseconds(20);
    _timeDivisor = timeDivisor;
    // What ends the engine's thread early is kept for the test to see: escaping the thread would
    // end the whole test program instead of failing one test.
    m_thread = std::thread([this] {
        try {
            Run(0);
        } catch (...) {
            m_failure = std::current_exception();
        }
    });
    // Run was given port 0, which lets the system choose a free port, so a non-zero LocalPort
    // shows that the engine has one.
    if (!Eventually([this] { return LocalPort() != 0; })) {
        // No destructor runs for a constructor that throws, and a thread left running ends the program.
        Stop();
        // Read only after Stop has joined the thread that writes it, so the two never touch it at
        // once.
        if (m_failure) {
            std::rethrow_exception(m_failure);
        }
        throw std::runtime_error("The engine does not listen.");
    }
}

// The thread runs on this object, so it has to end before the members and the base engine are
// destroyed.
TestEngine::~TestEngine() { Stop(); }

void TestEngine::Stop() {
    Termination::signal = 8;
    m_thread.join();
    // The signal is shared by the whole process. It is cleared only after the join, so that the
    // running engine cannot miss it and the next engine does not find it still set.
    Termination::signal = 0;
}

void UserInterface::Send(std::int64_t index, const std::string& type, const nlohmann::json& input) {
    nlohmann::json task{{"Index", index}, {"Type", type}};
    if (!input.is_null()) {
        task["Input"] = input;
    }
    m_client.SendText(nlohmann::json{{"Task", task}}.dump());
}

nlohmann::json UserInterface::Call(std::int64_t index, const std::string& type, const nlohmann::json& input) {
    Send(index, type, input);
    return Final(index);
}

void UserInterface::Receive(int timeoutMilliseconds) {
    const auto frame = m_client.Next(timeoutMilliseconds);
    // Binary frames are dropped here, and so are task reports whose state is not final.
    if (!frame.text) {
        return;
    }
    auto document = nlohmann::json::parse(frame.payload);
    if (document.contains("Message")) {
        m_messages.push_back(document.at("Message"));
    } else if (document.contains("Task")) {
        const auto state = document.at("Task").value("State", std::string());
        if (state == "Completed" || state == "Failed" || state == "Cancelled") {
            m_finals.push_back(document.at("Task"));
        }
    }
}

// Looks through the kept reports before reading, as the wanted one may have come while another was
// awaited. The timeout holds for each frame, not for the whole wait, so frames of other tasks
// prolong it.
nlohmann::json UserInterface::Final(std::int64_t index, int timeoutMilliseconds) {
    for (;;) {
        for (auto final = m_finals.begin(); final != m_finals.end(); ++final) {
            if (final->at("Index") == index) {
                auto result = *final;
                m_finals.erase(final);
                return result;
            }
        }
        Receive(timeoutMilliseconds);
    }
}

nlohmann::json UserInterface::NextMessage(int timeoutMilliseconds) {
    while (m_messages.empty()) {
        Receive(timeoutMilliseconds);
    }
    auto message = m_messages.front();
    m_messages.erase(m_messages.begin());
    return message;
}

std::vector<nlohmann::json> UserInterface::TakeMessages() { return std::exchange(m_messages, {}); }

std::vector<nlohmann::json> UserInterface::TakeFinals() {
    return std::exchange(m_finals, {});
}

nlohmann::json AskScanner(const std::string& type, const nlohmann::json& input) {
    UserInterface scanner(Sorn::Engine::scannerPort);
    return scanner.Call(1, type, input).value("Output", nlohmann::json());
}

// Members are built in declaration order, so the directory exists first. The comma expression
// writes the scanner's files before its process starts on them.
Routing::Routing(const std::vector<std::string>& scannerOptions, int timeDivisor)
    : scanner((WriteScannerFiles(directory / "Scanner"), directory / "Scanner"), scannerOptions),
      engine(directory / "Engine", timeDivisor), first(engine.Port()), second(engine.Port()) {
    // Linking waits until the engine counts both interfaces, or one could join too late for the
    // status message expected below.
    Eventually([this] { return engine.ConnectionCount() == 2; });
    engine.ConnectScanner("127.0.0.1", Sorn::Engine::scannerPort);
    for (auto* ui : {&first, &second}) {
        EXPECT_EQ(ui->NextMessage(),
                  nlohmann::json::parse(R"({"ScannerStatus": {"connected": true, "host": "127.0.0.1"}})"));
    }
}

std::vector<nlohmann::json> Routing::ScannerTasks() {
    // The first six entries come from linking, so a journal of eight yields the last two. It must
    // hold at least six.
    const auto journal = AskScanner("Journal");
    return {journal.begin() + static_cast<std::ptrdiff_t>(linkingTasks), journal.end()};
}

} // namespace Kor::Testing
