/*
 * Runs ParseCommandLine over a table of argument lists and compares the result with the row's
 * expected options, or with a request for the usage text and its exit code. Each call passes the
 * same default workspace, so a row that names no workspace expects that path back. A second test
 * pins the usage text character by character.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"

namespace {

using Kor::Sorn::CommandLine;
using Kor::Sorn::ParseCommandLine;

// A row with usage set gives port, workspace and scanner as 0 and empty, and the loop does not
// compare them. Its exit code is 0 when the user asked for help and 1 when the arguments could not
// be read.
struct LineCase {
    std::vector<std::string> arguments;
    bool usage;
    int exitCode;
    int port;
    std::string workspace;
    std::string scanner;
};

TEST(CommandLineTest, OptionsAreReadInPairs) {
    // The last of two equal options wins, so port 1 followed by port 0 gives 0. A number may have
    // a leading blank and trailing text. 70000 wraps to 70000 - 65536 = 4464, but 99999999999 does
    // not fit 32 bits and is refused instead of being wrapped.
    const LineCase cases[] = {
        {{}, false, 0, 8081, "/home/SornEngine", ""},
        {{"--port", "9000", "--workspace", "/w", "--scanner", "dromi.local"}, false, 0, 9000, "/w", "dromi.local"},
        {{"--port", "1", "--port", "0"}, false, 0, 0, "/home/SornEngine", ""},
        {{"--port", " 9000x"}, false, 0, 9000, "/home/SornEngine", ""},
        // A port is its low 16 bits.
        {{"--port", "70000"}, false, 0, 4464, "/home/SornEngine", ""},
        {{"--port", "65536"}, false, 0, 0, "/home/SornEngine", ""},
        {{"--port", "-1"}, false, 0, 65535, "/home/SornEngine", ""},
        {{"--workspace", ""}, false, 0, 8081, "", ""},
        {{"--scanner", "--port"}, false, 0, 8081, "/home/SornEngine", "--port"},
        {{"--help"}, true, 0, 0, "", ""},
        {{"--port", "9000", "--help"}, true, 0, 0, "", ""},
        {{"--scanner"}, true, 1, 0, "", ""},
        {{"-h"}, true, 1, 0, "", ""},
        {{"help"}, true, 1, 0, "", ""},
        {{"--Help"}, true, 1, 0, "", ""},
        {{"--port", "abc"}, true, 1, 0, "", ""},
        {{"--port", "99999999999"}, true, 1, 0, "", ""},
    };
    for (const auto& row : cases) {
        std::string shown;
        for (const auto& argument : row.arguments) {
            shown += argument + " ";
        }
        // The rows share one loop, so the trace is what tells which argument list a failure
        // belongs to.
        SCOPED_TRACE(shown);
        const auto line = ParseCommandLine(row.arguments, "/home/SornEngine");
        EXPECT_EQ(line.showUsage, row.usage);
        EXPECT_EQ(line.exitCode, row.exitCode);
        if (!row.usage) {
            EXPECT_EQ(line.port, row.port);
            EXPECT_EQ(line.workspace, row.workspace);
            EXPECT_EQ(line.scanner, row.scanner);
        }
    }
}

TEST(CommandLineTest, UsageTextNamesTheDefaultPort) {
    EXPECT_EQ(Kor::Sorn::UsageText(),
              "Usage: sornengine [--port <port>] [--workspace <directory>] [--scanner <host>]\n"
              "  --port       Port to listen on (default 8081, or the next available port).\n"
              "  --workspace  Engine workspace directory (default ~/SornEngine).\n"
              "  --scanner    Scanner host name or IP address to connect to.\n");
}

} // namespace
