#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Engine.h"
#include "ErrorText.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Sorn/Workspace/WorkspaceLock.h"
#include "PortProbe.h"

namespace {

using Kor::Sorn::ErrorText;

std::string DefaultWorkspace(std::string& error) {
    try {
        return (Kor::FileSystem::HomeDirectory() / "SornEngine").string();
    } catch (const std::exception& failure) {
        error = ErrorText(failure);
        return "";
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string homeError;
    const auto defaultWorkspace = DefaultWorkspace(homeError);
    const auto line = Kor::Sorn::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), defaultWorkspace);
    if (line.showUsage) {
        std::cout << Kor::Sorn::UsageText() << std::flush;
        return line.exitCode;
    }
    if (line.workspace.empty()) {
        // No path at all: an empty value, as from a variable that was never set, or no home
        // directory to put the default in.
        std::cerr << "Cannot start the engine: "
                  << (line.workspaceGiven ? "The workspace directory given with --workspace is an empty path."
                                          : homeError)
                  << std::endl;
        return 1;
    }

    // Held until the program ends; taken before the engine's start-up touches the workspace, which
    // would otherwise empty the temporary area under an engine that already serves it.
    std::optional<Kor::Sorn::WorkspaceLock> workspaceLock;
    std::unique_ptr<Kor::Sorn::Engine> engine;
    try {
        workspaceLock.emplace(line.workspace);
        engine = std::make_unique<Kor::Sorn::Engine>(line.workspace);
    } catch (const std::exception& error) {
        std::cerr << "Cannot start the engine: " << ErrorText(error) << std::endl;
        return 1;
    }

    const int port = Kor::Sorn::ProbePort(line.port);
    if (!line.scanner.empty()) {
        // A scanner that takes its time must not keep the port from being announced.
        engine->ConnectScannerBeside(line.scanner, [host = line.scanner](const std::string& error) {
            std::cerr << "Could not connect to scanner " << host << ": " << error << std::endl;
        });
    }

    int exitCode = 0;
    try {
        // The starting process connects as soon as it reads the line: only a port that already
        // accepts connections may be announced.
        engine->Run(port, [](int listening) { std::cout << "PORT=" << listening << std::endl; });
    } catch (const std::exception& error) {
        std::cerr << "Engine server failed: " << ErrorText(error) << std::endl;
        exitCode = 1;
    }
    engine.reset();
    return exitCode;
}
