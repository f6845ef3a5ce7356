#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/PortProgram.h"
#include "Support/PrivateNetwork.h"

namespace {

using testing::HasSubstr;

// A program that is not ready in time fails the test that started it with what the program
// wrote, also from inside a private network, whose body runs on a thread of its own: there the
// exception must reach the test rather than end the whole test program.
TEST(PortProgramTest, ProgramThatDoesNotAnnounceItsPortFailsTheTest) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int timeoutMilliseconds;
        const char* wrote;
    };
    // The silent program never writes, so its short time-out ends the wait whatever the load.
    const Case cases[] = {
        {"ends without a word", {"/bin/sh", "-c", "exit 0"}, 30000, "\"\""},
        {"cannot be started", {"/nonexistent/program"}, 30000, "\"\""},
        {"stays silent", {"/bin/sh", "-c", "exec sleep 3600"}, 200, "\"\""},
        {"writes another line first", {"/bin/sh", "-c", "echo hello; exec sleep 3600"}, 30000, "\"hello\""},
        {"announces no number", {"/bin/sh", "-c", "echo PORT=http; exec sleep 3600"}, 30000, "\"PORT=http\""},
        {"announces a port out of range",
         {"/bin/sh", "-c", "echo PORT=70000; exec sleep 3600"},
         30000,
         "\"PORT=70000\""},
        {"ends half-way through the line", {"/bin/sh", "-c", "printf PORT=80"}, 30000, "\"PORT=80\""},
    };
    for (const Case& c : cases) {
        std::string message = "no exception";
        try {
            EXPECT_EQ(Kor::Testing::RunInPrivateNetwork(
                          [&] { const Kor::Testing::PortProgram program(c.arguments, {}, c.timeoutMilliseconds); }),
                      "")
                << c.name;
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        EXPECT_THAT(message, HasSubstr(c.arguments.at(0) + " did not announce its port; it wrote " + c.wrote))
            << c.name;
    }
}

} // namespace
