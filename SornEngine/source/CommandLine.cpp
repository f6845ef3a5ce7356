#include "CommandLine.h"

#include <cstdint>
#include <stdexcept>

namespace Kor::Sorn {
namespace {

CommandLine Usage(bool help) {
    CommandLine usage;
    usage.showUsage = true;
    usage.exitCode = help ? 0 : 1;
    return usage;
}

} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments, const std::string& defaultWorkspace) {
    CommandLine line;
    line.workspace = defaultWorkspace;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const auto& option = arguments[i];
        const bool known = option == "--port" || option == "--workspace" || option == "--scanner";
        if (!known || i + 1 >= arguments.size()) {
            return Usage(option == "--help");
        }
        const auto& value = arguments[i + 1];
        if (option == "--port") {
            try {
                // A socket address holds 16 bits of port: a larger number, or a negative one,
                // stands for its low 16 bits, as the system would take it (70000 is 4464).
                line.port = static_cast<std::uint16_t>(std::stoi(value));
            } catch (const std::logic_error&) {
                // Not a number, or beyond what a port could be.
                return Usage(false);
            }
        } else if (option == "--workspace") {
            line.workspace = value;
            line.workspaceGiven = true;
        } else {
            line.scanner = value;
        }
    }
    return line;
}

std::string UsageText() {
    return "Usage: sornengine [--port <port>] [--workspace <directory>] [--scanner <host>]\n"
           "  --port       Port to listen on (default " +
           std::to_string(CommandLine::defaultPort) +
           ", or the next available port).\n"
           "  --workspace  Engine workspace directory (default ~/SornEngine).\n"
           "  --scanner    Scanner host name or IP address to connect to.\n";
}

} // namespace Kor::Sorn
