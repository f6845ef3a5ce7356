#include <gtest/gtest.h>

#include "Kor/Core/System.h"

namespace {

// A client that no one here wrote (Python's websockets) drives the test server program over
// loopback and compares every frame byte for byte.
TEST(EndToEnd, IndependentClientSeesTheExactFrames) {
    const auto result = Kor::RunCommand({"/usr/bin/python3", KOR_TEST_SOURCE_DIR "/Kor/WebSocket/Data/task_protocol_client.py",
                                         KOR_TEST_PROGRAM_DIR "/KorTaskServerProgram"});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("All frames matched."), std::string::npos) << result.output;
}

} // namespace
