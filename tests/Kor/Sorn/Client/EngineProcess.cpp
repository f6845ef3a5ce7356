/*
 * Starts the scanner and engine programs that the client tests talk to, and sends them tasks. Each
 * process gets its files or arguments first, then runs as a PortProgram whose port the client
 * connects to. A linked engine needs its scanner already running, so LinkedScanner builds scanner,
 * engine and client in that order.
 */
#include "EngineProcess.h"

#include "Support/ScannerFiles.h"
#include "Support/ScannerLinkWait.h"

namespace Kor::Testing {

ScannerProgram::ScannerProgram(const nlohmann::json& settings, const std::vector<std::string>& options) {
    // The files have to be in place before the program starts on this workspace.
    WriteScannerFiles(Workspace(), settings);
    std::vector<std::string> arguments{KOR_TEST_PROGRAM_DIR "/KorTestScannerProgram", Workspace()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    m_program = std::make_unique<PortProgram>(arguments);
}

EngineProcess::EngineProcess(Link link, const PortProgram::Environment& extraEnvironment) {
    std::vector<std::string> arguments{KOR_SORNENGINE_PROGRAM, "--port", "0", "--workspace", Workspace()};
    if (link != Link::None) {
        arguments.insert(arguments.end(), {"--scanner", "127.0.0.1"});
    }
    PortProgram::Environment environment = extraEnvironment;
    if (link == Link::Passthrough) {
        environment.emplace_back("SORN_ENGINE_PASSTHROUGH", "");
    }
    m_program = std::make_unique<PortProgram>(arguments, environment);
    // Returning earlier would let a test send scanner tasks before the link is up.
    if (link != Link::None) {
        WaitForScannerLink(Port());
    }
}

LinkedScanner::LinkedScanner(EngineProcess::Link link, int timeDivisor, const nlohmann::json& settings,
                             const std::vector<std::string>& scannerOptions)
    : scanner(settings, scannerOptions), engine(link), client(timeDivisor) {
    client.Connect("127.0.0.1", engine.Port());
}

WebSocket::Task TestClient::Post(const std::string& name, const nlohmann::json& input) {
    WebSocket::Task task(NextTaskIndex(), name);
    // A null input leaves the "Input" key out altogether rather than sending it as null.
    if (!input.is_null()) {
        task["Input"] = input;
    }
    SendTask(task);
    return task;
}

WebSocket::Task TestClient::Call(const std::string& name, const nlohmann::json& input, int timeoutMilliseconds) {
    return GetCompletedTask(Post(name, input), timeoutMilliseconds);
}

} // namespace Kor::Testing
