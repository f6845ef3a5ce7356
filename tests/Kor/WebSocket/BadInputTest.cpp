/*
 * Sends a running task server malformed, oversized and excessive input over loopback sockets and
 * checks that it goes on serving and keeps its storage bounded. The table tests send the frames of
 * a case, read the exact replies expected and then run an Echo task on the same connection; as
 * texts are read in order, a surplus reply shows up there as a mismatch. Other tests look at side
 * effects: stored buffers, pending uploads, recorded errors, resident memory and close codes. Each
 * test starts its own server, so its counts do not depend on other tests.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "Kor/WebSocket/TaskServer.h"
#include "Support/WebSocketTestClient.h"
#include "Support/TestTaskServer.h"

namespace {

using Kor::Testing::TestTaskServer;
using Kor::Testing::WebSocketTestClient;

// One WebSocket frame to send; the flag picks a text or a binary frame, which matters because
// headers and tasks travel as text and payloads as binary.
struct Sent {
    bool text;
    std::string payload;
};
Sent Text(std::string text) { return {true, std::move(text)}; }
Sent Binary(std::string bytes) { return {false, std::move(bytes)}; }

// An empty reply list means that the frames must be dropped silently. The silence is proved by the
// Echo that follows, whose Started text must be the next one to arrive.
struct BadInputCase {
    const char* name;
    std::vector<Sent> frames;
    std::vector<std::string> replies;
};

// Task index 100 appears in none of the case tables, so a late reply to a bad frame cannot pass
// for the answer to this task. Both texts must be read here, or the next check on the connection
// would read a leftover.
void ExpectEchoStillServed(WebSocketTestClient& client, const char* name) {
    client.SendText(R"({"Task":{"Index":100,"Type":"Echo"}})");
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":100,"State":"Started","Type":"Echo"}})") << name;
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":100,"Output":null,"State":"Completed","Type":"Echo"}})") << name;
}

// Every bad frame is dropped or answered as the protocol says; afterwards the same connection
// still gets a normal task served.
TEST(BadInput, FramesNeverBreakTheConnectionOrTheServer) {
    // Two million brackets, far fewer bytes than the frame that closes a connection in the
    // oversize test, so it is the nesting that gets this input refused.
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    // The numbers sit at the edges of integer types: 4294967296 is 2^32 and would turn into 0 if
    // cut to 32 bits, 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, and
    // 1099511627776 is 2^40. Expected replies have their keys in alphabetical order, as
    // nlohmann::json writes them, and carry that library's exception texts word for word, so a
    // change of its wording shows up here.
    const BadInputCase cases[] = {
        {"not JSON", {Text("{")}, {}},
        {"an array", {Text("[1,2]")}, {}},
        {"a string", {Text(R"("x")")}, {}},
        {"no known key", {Text("{}")}, {}},
        {"a task that is an array", {Text(R"({"Task":[1]})")}, {}},
        {"a null task",
         {Text(R"({"Task":null})")},
         {R"({"Task":{"Error":"[json.exception.type_error.304] cannot use at() with null","State":"Failed"}})"}},
        {"a task without type",
         {Text(R"({"Task":{"Index":1}})")},
         {R"({"Task":{"Error":"[json.exception.out_of_range.403] key 'Type' not found","Index":1,"State":"Failed"}})"}},
        {"a task with a text index and a cancel",
         {Text(R"({"Task":{"Index":"a","Type":"Echo"}})"), Text(R"({"CancelTasks":[{"Index":"a"}]})")},
         {R"({"Task":{"Index":"a","State":"Started","Type":"Echo"}})",
          R"({"Task":{"Index":"a","Output":null,"State":"Completed","Type":"Echo"}})"}},
        {"a cancel list of numbers", {Text(R"({"CancelTasks":[5]})")}, {}},
        {"a cancel list of objects", {Text(R"({"CancelTasks":{"a":{"Index":3}}})")}, {}},
        {"a cancel index out of range", {Text(R"({"CancelTasks":[{"Index":1e300}]})")}, {}},
        {"a million nested arrays",
         {Text(R"({"Task":{"Index":1,"Input":)" + deep + R"(,"Type":"Echo"}})")},
         {R"({"Task":{"Error":"The frame is nested more than 256 levels deep.","Index":1,"State":"Failed","Type":"Echo"}})"}},
        {"a payload without header", {Binary("stray")}, {}},
        {"a header without task", {Text(R"({"Buffer":{"Index":0,"Size":1}})"), Binary("x")}, {}},
        {"a header with an index out of int range",
         {Text(R"({"Buffer":{"Index":4294967296,"Task":{"Index":1}}})")},
         {}},
        {"a header with a fractional size", {Text(R"({"Buffer":{"Index":0,"Size":-1.5e300,"Task":{"Index":1}}})")}, {}},
        {"the largest size",
         {Text(R"({"Buffer":{"Index":0,"Size":18446744073709551615,"Task":{"Index":1}}})"), Binary("x")},
         {}},
        {"a terabyte", {Text(R"({"Buffer":{"Index":0,"Size":1099511627776,"Task":{"Index":1}}})"), Binary("x")}, {}},
    };
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    // All frames of a case are sent before a reply is read. The cancel for the text index "a" may
    // therefore arrive while the Echo is still under way, and the replies show that it must not
    // stop the task.
    for (const auto& [name, frames, replies] : cases) {
        for (const auto& frame : frames) {
            frame.text ? client.SendText(frame.payload) : client.SendBinary(frame.payload);
        }
        for (const auto& reply : replies) {
            EXPECT_EQ(client.NextText(), reply) << name;
        }
        ExpectEchoStillServed(client, name);
        // Checked in every round, after the Echo has shown that the server got past the bad
        // frames. A refused header must leave no upload waiting for a payload, and a payload
        // without a usable header must not be stored.
        EXPECT_EQ(server.BufferCount(), 0u) << name;
        EXPECT_EQ(server.PendingUploadCount(), 0u) << name;
    }
    // The array task could not be reported, but its failure was seen.
    EXPECT_EQ(server.ProcessErrors().size(), 3u);
}

// A task frame that cannot be parsed whole is answered with its failure whenever its "Index" can
// be read, wherever it stands; otherwise it is dropped like any bad frame.
TEST(BadInput, UnreadableTaskFramesAreAnsweredWhenTheirIndexCanBeRead) {
    // 300 levels are just enough to pass the limit of 256 named in the error.
    const std::string nested = std::string(300, '[') + std::string(300, ']');
    const std::string tooDeep = "The frame is nested more than 256 levels deep.";
    const std::string overflow = "[json.exception.out_of_range.406] number overflow parsing '1e400'";
    // Builds the expected failure reply. The index is put in as raw JSON and an empty type leaves
    // the key out: an index of 2 with type Import ends in
    // "Index":2,"State":"Failed","Type":"Import"}}. The error is not escaped, so it must contain
    // no double quotes or backslashes.
    const auto failed = [](const std::string& error, const std::string& index, const std::string& type) {
        return R"({"Task":{"Error":")" + error + R"(","Index":)" + index + R"(,"State":"Failed")" +
               (type.empty() ? "" : R"(,"Type":")" + type + R"(")") + "}}";
    };
    // 1e400 exceeds the largest double, about 1.8e308, so the parser rejects the whole frame and
    // the index has to be found in the raw text. The case with blanks and escapes sets traps for
    // that search: an Index of 9 outside the task, a key with an escaped quote and a brace inside
    // a string; the answer must still be 4. The frame cut short has 30 characters, hence the error
    // at column 31.
    const BadInputCase cases[] = {
        {"300 levels in the input",
         {Text(R"({"Task":{"Index":1,"Input":)" + nested + R"(,"Type":"Echo"}})")},
         {failed(tooDeep, "1", "Echo")}},
        {"a scale of 1e400",
         {Text(R"({"Task":{"Index":2,"Input":{"scale":1e400},"Type":"Import"}})")},
         {failed(overflow, "2", "Import")}},
        {"the index after the bad number",
         {Text(R"({"Task":{"Input":[1e400],"Type":"Echo","Index":3}})")},
         {failed(overflow, "3", "Echo")}},
        {"blanks, escapes and other members first",
         {Text(" {\"Other\":{\"Index\":9},\n \"Task\" : { \"In\\\"dex\":[\"}\"], \"Index\" : 4 , \"Input\":1e400}}")},
         {failed(overflow, "4", "")}},
        {"a type that is no text",
         {Text(R"({"Task":{"Index":5,"Input":1e400,"Type":{"a":1}}})")},
         {failed(overflow, "5", "")}},
        {"an index of 1e400", {Text(R"({"Task":{"Index":1e400,"Type":"Echo"}})")}, {}},
        {"a text index", {Text(R"({"Task":{"Index":"6","Input":1e400,"Type":"Echo"}})")}, {}},
        {"a fractional index", {Text(R"({"Task":{"Index":6.5,"Input":1e400,"Type":"Echo"}})")}, {}},
        {"a header with a bad number", {Text(R"({"Buffer":{"Index":0,"Size":1e400,"Task":{"Index":7}}})")}, {}},
        {"a frame cut short",
         {Text(R"({"Task":{"Index":8,"Input":[1,)")},
         {failed(
             "[json.exception.parse_error.101] parse error at line 1, column 31: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal",
             "8", "")}},
    };
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    for (const auto& [name, frames, replies] : cases) {
        for (const auto& frame : frames) {
            client.SendText(frame.payload);
        }
        for (const auto& reply : replies) {
            EXPECT_EQ(client.NextText(), reply) << name;
        }
        ExpectEchoStillServed(client, name);
    }
}

// A running task whose index is not a number must not block the cancellation of others.
TEST(BadInput, TextIndexOfTheRunningTaskDoesNotBlockCancellation) {
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    client.SendText(R"({"Task":{"Index":"w","Type":"Wait"}})");
    client.SendText(R"({"Task":{"Index":2,"Type":"Echo"}})");
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":"w","State":"Started","Type":"Wait"}})");
    ASSERT_TRUE(TestTaskServer::Eventually([&] { return server.TaskCount() == 1; }));
    // Looking for index 2 must get past the running task, whose index "w" cannot be compared as a
    // number. The next text is Cancelled without a Started before it, so the Echo never began to
    // run.
    client.SendText(R"({"CancelTasks":[{"Index":2}]})");
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":2,"State":"Cancelled","Type":"Echo"}})");
    // The Wait task is still running and is ended here; its text index is no hindrance when all
    // tasks are cancelled.
    client.SendText(R"({"CancelAllTasks":null})");
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":"w","State":"Cancelled","Type":"Wait"}})");
}

// Reads the resident memory of this process from Linux's /proc. For a line such as "VmRSS:    5120
// kB" the label is cut off, and stol skips the blanks and stops before the unit, giving 5120.
// Returns -1 if there is no such line.
long ResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

TEST(BadInput, HugeDeclaredSizesAllocateNothing) {
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    ExpectEchoStillServed(client, "warm-up");
    // Measured after a first Echo, so that memory taken once for connecting and serving is not
    // counted as growth.
    const long before = ResidentKilobytes();
    // Each round sends a size of 2^64 - 1 and one of 2^34, or 16 GiB, but only 1 and 1000 bytes of
    // payload. In all about 200 kB arrive, far below the 20 MiB of growth allowed at the end.
    for (int i = 0; i < 200; ++i) {
        client.SendText(R"({"Buffer":{"Index":0,"Size":18446744073709551615,"Task":{"Index":1}}})");
        client.SendBinary("x");
        client.SendText(R"({"Buffer":{"Index":0,"Size":17179869184,"Task":{"Index":1}}})");  // within the limit
        client.SendBinary(std::string(1000, 'y'));
    }
    ExpectEchoStillServed(client, "after huge headers");
    EXPECT_LT(ResidentKilobytes() - before, 20 * 1024);
}

TEST(BadInput, UnclaimedUploadsAreCapped) {
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    // Fifty more than the server may keep. The indexes differ, so no upload stands for the same
    // buffer as another, and no task 1 is ever sent to claim them.
    const int uploads = static_cast<int>(Kor::WebSocket::TaskServer::maximumStoredUploads) + 50;
    for (int i = 0; i < uploads; ++i) {
        client.SendText(R"({"Buffer":{"Index":)" + std::to_string(i) + R"(,"Size":1,"Task":{"Index":1}}})");
        client.SendBinary("x");
    }
    ExpectEchoStillServed(client, "after many uploads");
    // Equality checks both sides: the cap holds, and uploads are stored right up to it.
    EXPECT_EQ(server.BufferCount(), Kor::WebSocket::TaskServer::maximumStoredUploads);
}

// The frame is one byte above 32000000. 1009 is the WebSocket code for a message that is too big,
// 1006 the one reported locally when a connection ends without a close frame. The other connection
// is opened first, so it lives through the incident.
TEST(BadInput, OversizeFrameClosesOnlyThatConnection) {
    TestTaskServer server;
    WebSocketTestClient other(server.LocalPort());
    {
        WebSocketTestClient client(server.LocalPort());
        client.SendBinary(std::string(32000001, 'x'));
        // 1009 when the close frame arrives before the socket is torn down, else 1006.
        const auto code = client.WaitForClose();
        EXPECT_TRUE(code == 1009 || code == 1006) << code;
    }
    ExpectEchoStillServed(other, "after an oversize frame");
}

TEST(BadInput, GarbageHandshakesAreRecordedWithinBounds) {
    TestTaskServer server;
    for (int i = 0; i < 300; ++i) {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(server.LocalPort()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        // The length leaves out the terminating zero. The request is complete HTTP but asks for no
        // upgrade, so it cannot become a WebSocket connection.
        ASSERT_GT(::write(socket, request, sizeof request - 1), 0);
        ::close(socket);
    }
    WebSocketTestClient client(server.LocalPort());
    ExpectEchoStillServed(client, "after garbage handshakes");
    // Errors are recorded asynchronously, hence the polling. The handshakes above must provoke at
    // least maximumErrorCount errors; if that limit is raised beyond what they record, the loop
    // has to grow with it.
    ASSERT_TRUE(TestTaskServer::Eventually([&] { return server.Errors().size() == Kor::WebSocket::Server::maximumErrorCount; }));
}

} // namespace
