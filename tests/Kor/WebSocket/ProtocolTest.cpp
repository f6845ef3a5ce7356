/*
 * Checks the protocol's text and framing rules as plain function calls, with no server or socket.
 * Built frames are compared byte for byte, payload lengths are tried on both sides of the frame
 * limit, and bad input is told apart by exception: malformed text raises the JSON library's error,
 * too deep nesting the project's own.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Kor/Core/Exception.h"
#include "Kor/WebSocket/Protocol.h"

namespace {

namespace Protocol = Kor::WebSocket::Protocol;
using nlohmann::json;

TEST(Protocol, FramesAreCompactWithRawUtf8) {
    // The keys are given out of order on purpose: the JSON library keeps object members sorted, so
    // Index comes before Input and Type in the frame.
    json task = {{"Type", "Grüße"}, {"Index", 1}, {"Input", {{"b", 1}, {"a", {1.5, nullptr}}}}};
    EXPECT_EQ(Protocol::TaskFrame(task), "{\"Task\":{\"Index\":1,\"Input\":{\"a\":[1.5,null],\"b\":1},\"Type\":\"Grüße\"}}");
    EXPECT_EQ(Protocol::MessageFrame({{"status", "ready"}}), R"({"Message":{"status":"ready"}})");
    // The byte C3 opens a two-byte UTF-8 sequence that 28 cannot continue, so building the frame
    // throws instead of sending broken text.
    EXPECT_THROW(Protocol::TaskFrame({{"Output", std::string("\xC3\x28")}}), json::type_error);
}

TEST(Protocol, TaskFrameWithSerialisedInputIsTheSameBytes) {
    // The ready-made input has to land where sorting would put it. The tasks place it last,
    // between other members and alone, and one has a key that needs escaping itself.
    const json tasks[] = {
        {{"Index", 1}, {"Input", {{"b", {1, 2.5}}, {"a", "Grüße"}}}},
        {{"Error", "x"}, {"Index", 2}, {"Input", nullptr}, {"Output", {1}}, {"Progress", json::object()}, {"State", "Started"},
         {"Type", "T"}, {"a\"quoted\nkey", 3}},
        {{"Input", json::array()}},
    };
    for (const auto& task : tasks) {
        EXPECT_EQ(Protocol::TaskFrame(task, task.at("Input").dump()), Protocol::TaskFrame(task));
    }
}

// A frame that is no JSON text, as a peer may send, is one traffic log line: its line breaks and
// other control characters are escaped, also in a long frame that is cut.
TEST(Protocol, TrafficLogTextIsOneLine) {
    const std::string forged = "\nW0000 00:00:00.000000 1 forged.cpp:1] Forged.\r";
    EXPECT_EQ(Protocol::LogText("frame" + forged), "frame\\nW0000 00:00:00.000000 1 forged.cpp:1] Forged.\\r");
    // The note gives the length of the frame as it came, 5000 bytes, not that of the escaped or
    // shortened text.
    const std::string logged = Protocol::LogText(std::string(5000, '\n'));
    EXPECT_EQ(logged.find('\n'), std::string::npos);
    EXPECT_NE(logged.find("(5000 bytes)"), std::string::npos);
}

TEST(Protocol, PayloadsSplitIntoFullFramesAndTheRest) {
    const std::uint64_t full = Protocol::maximumFrameSize;
    // An empty payload still makes one frame, of size 0, while an exact multiple of the limit gets
    // no empty frame at its end: twice the limit gives two full frames, one byte above the limit
    // gives a full frame and a frame of 1.
    const std::pair<std::uint64_t, std::vector<std::uint64_t>> cases[] = {
        {0, {0}}, {1, {1}}, {full, {full}}, {full + 1, {full, 1}}, {2 * full, {full, full}},
    };
    for (const auto& [length, expected] : cases) {
        std::vector<std::uint64_t> frames;
        std::uint64_t next = 0;
        Protocol::ForEachPayloadFrame(length, [&](std::uint64_t offset, std::uint64_t size) {
            // Each frame must start where the one before ended, so no byte is skipped or sent
            // twice.
            EXPECT_EQ(offset, next);
            next += size;
            frames.push_back(size);
        });
        EXPECT_EQ(frames, expected) << length;
    }
}

TEST(Protocol, ParseIsStrictAndRefusesDeepNesting) {
    EXPECT_EQ(Protocol::ParseFrame(R"({"a":"[[[[","b":[1]})")["b"][0], 1);  // brackets inside strings do not count
    EXPECT_THROW(Protocol::ParseFrame("{"), json::parse_error);
    EXPECT_THROW(Protocol::ParseFrame("{} {}"), json::parse_error);
    EXPECT_THROW(Protocol::ParseFrame("/* c */ {}"), json::parse_error);

    // A depth of 3 gives "[[[]]]". The limit itself is still accepted and one level more is
    // refused.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(Protocol::ParseFrame(nested(Protocol::maximumJsonDepth)));
    EXPECT_THROW(Protocol::ParseFrame(nested(Protocol::maximumJsonDepth + 1)), Kor::Exception);
    EXPECT_THROW(Protocol::ParseFrame("{\"Task\":{\"Input\":" + nested(1000000) + "}}"), Kor::Exception);
    // An escaped quote does not end a string.
    EXPECT_NO_THROW(Protocol::ParseFrame("[\"\\\"" + std::string(300, '[') + "\"]"));
}

TEST(Protocol, CancelListTakesEveryShape) {
    // An array counts its elements and an object its members; a bare number is one entry, while
    // null and an empty array give none.
    const std::pair<json, std::size_t> cases[] = {
        {json::array({{{"Index", 1}}, {{"Index", 2}}}), 2},
        {{{"a", {{"Index", 3}}}}, 1},
        {5, 1},
        {nullptr, 0},
        {json::array(), 0},
    };
    for (auto [value, count] : cases) {
        EXPECT_EQ(Protocol::CancelList(value).size(), count) << value;
    }
    json object = {{"a", {{"Index", 3}}}};
    // The index is read from the member's value; its key, "a", plays no part.
    EXPECT_EQ(Protocol::CancelList(object).front().Index(), 3);
}

} // namespace
