#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Support/ChildProcess.h"
#include "Support/Patience.h"
#include "Support/PortProgram.h"
#include "Support/ProcessEnd.h"

namespace {

// A program that announces its own process id as its port and then idles for longer than any
// test waits, as an engine or a scanner nobody talks to would.
const std::vector<std::string> idleProgram{"/bin/sh", "-c", "echo PORT=$$; exec sleep 3600"};

// The programs a test starts (engines, test scanners) end with the test process however it
// ends: an aborted or killed test runs no destructor, and a program left behind would hold its
// port and workspace against the tests after it.
TEST(ProgramLifetimeTest, ProgramsEndWithTheTestThatStartedThem) {
    struct Case {
        const char* name;
        std::function<void()> end;
        int status;
    };
    const Case cases[] = {
        {"an exception leaves the test", [] { throw std::runtime_error("The test gives up."); }, 2},
        {"the test aborts",
         [] {
             const rlimit noCore{0, 0};
             setrlimit(RLIMIT_CORE, &noCore);
             std::abort();
         },
         128 + SIGABRT},
        {"the test is killed", [] { raise(SIGKILL); }, 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        int announced[2];
        ASSERT_EQ(pipe(announced), 0);
        Kor::Testing::ChildProcess test([&] {
            close(announced[0]);
            const Kor::Testing::PortProgram program(idleProgram);
            const pid_t process = program.Port();
            if (write(announced[1], &process, sizeof process) != sizeof process) {
                throw std::runtime_error("Cannot tell the program's process id.");
            }
            c.end();
        });
        close(announced[1]);
        pid_t program = 0;
        const auto received = read(announced[0], &program, sizeof program);
        close(announced[0]);
        EXPECT_EQ(test.Wait(), c.status) << c.name;
        ASSERT_EQ(received, static_cast<ssize_t>(sizeof program)) << c.name;
        EXPECT_TRUE(Kor::Testing::EndsWithin(program, Kor::Testing::patientMilliseconds)) << c.name;
    }
}

} // namespace
