#pragma once

#include <string>
#include <vector>

namespace Kor::Sorn {

// What the command line of sornengine asks for.
struct CommandLine {
    static constexpr int defaultPort = 8081;

    // From 0 to 65535: the low 16 bits of the number given.
    int port = defaultPort;
    std::string workspace;
    // Whether the workspace came from "--workspace" rather than the default.
    bool workspaceGiven = false;
    std::string scanner;
    // Set when the usage text is to be printed instead of starting, with the exit code.
    bool showUsage = false;
    int exitCode = 0;
};

// Reads the arguments after the program name, strictly as option and value pairs; the
// workspace starts as the given default.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments, const std::string& defaultWorkspace);

// The four lines of the usage text.
std::string UsageText();

} // namespace Kor::Sorn
