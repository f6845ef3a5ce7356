/*
 * Pins down the JSON header that announces a buffer: the exact text Buffer::Message produces and
 * the exact complaints of Buffer::CheckMessage. The two are joined at the end, where a header that
 * was built must also pass the check.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Kor/Core/Exception.h"
#include "Kor/WebSocket/Buffer.h"
#include "Kor/WebSocket/Task.h"

namespace {

using Kor::WebSocket::Buffer;
using Kor::WebSocket::Task;
using nlohmann::json;

TEST(Buffer, MessageIsTheHeaderInKeyOrder) {
    const Task task(7, "Export");
    EXPECT_EQ(Buffer::Message(task, 0, 0).dump(), R"({"Buffer":{"Index":0,"Size":0,"Task":{"Index":7,"Type":"Export"}}})");
    // The largest size must stay an unsigned 64-bit number; passing through a signed type would
    // print -1. The descriptor appears only when given.
    EXPECT_EQ(Buffer::Message(task, -1, std::numeric_limits<std::uint64_t>::max(), std::string("d")).dump(),
              R"({"Buffer":{"Descriptor":"d","Index":-1,"Size":18446744073709551615,"Task":{"Index":7,"Type":"Export"}}})");
}

TEST(Buffer, CheckMessageNamesEveryProblemInOrder) {
    const std::string lead = "The buffer message is invalid:";
    // Problems are collected, not reported one at a time, in the order index, size, task. A
    // missing size is accepted, 3.0 is no integer despite its whole value, and 2^63, the first
    // value beyond a signed 64-bit integer, counts as negative.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "  The buffer index is missing.  The task is missing."},
        {json::array(), "  The buffer index is missing.  The task is missing."},
        {{{"Index", 3.0}, {"Task", {{"Index", 1}}}}, "  The buffer index is not an integer."},
        {{{"Index", 1}, {"Size", -1}, {"Task", {{"Index", 1}}}}, "  The buffer size is negative."},
        {{{"Index", 1}, {"Size", std::uint64_t(1) << 63}, {"Task", {{"Index", 1}}}}, "  The buffer size is negative."},
        {{{"Index", 1}, {"Size", "9"}, {"Task", {{"Index", 1}}}}, "  The buffer size is not an integer."},
        {{{"Index", 1}, {"Task", "x"}}, "  The task index is missing."},
        {{{"Index", 1}, {"Task", {{"Index", "1"}}}}, "  The task index is not an integer."},
        {{{"Index", "a"}, {"Size", 1.5}, {"Task", json::object()}},
         "  The buffer index is not an integer.  The buffer size is not an integer.  The task index is missing."},
    };
    for (const auto& [header, errors] : cases) {
        try {
            Buffer::CheckMessage(header);
            ADD_FAILURE() << header << " passed";
        } catch (const Kor::Exception& exception) {
            EXPECT_EQ(exception.Message(), lead + errors) << header;
        }
    }
    EXPECT_NO_THROW(Buffer::CheckMessage({{"Index", 2}, {"Task", {{"Index", 9}}}}));
    // CheckMessage takes the object under "Buffer", not the whole message.
    EXPECT_NO_THROW(Buffer::CheckMessage(Buffer::Message(Task(1, "X"), 0, 5)["Buffer"]));
}

} // namespace
