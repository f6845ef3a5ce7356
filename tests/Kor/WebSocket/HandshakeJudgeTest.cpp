/*
 * Drives the server's handshake hook over loopback sockets and looks at both ends: the raw HTTP
 * answer a refused peer reads, and what the server kept of the event. A server subclass decides by
 * the origin alone, and it records each handshake before it lets it in, refuses it or throws. The
 * tests go on while the server handles connections, so the record sits behind a mutex and the
 * counters are atomic. A last test uses a server that leaves the hook as it is, to pin the default
 * verdict.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include "Kor/WebSocket/Server.h"
#include "Support/Eventually.h"
#include "Support/RawWebSocket.h"
#include "Support/WebSocketTestClient.h"

namespace {

using Kor::Testing::RawWebSocket;
using Kor::Testing::RefusedHandshakeAnswer;
using Kor::Testing::WebSocketTestClient;

constexpr const char* welcome = "http://good.example";

// Lets in the welcome origin and handshakes without one, refuses every other origin with a
// sentence naming it, and fails to judge the origin "throw". Echoes text frames and counts the
// events that reach the handlers.
class JudgingServer : public Kor::WebSocket::Server {
public:
    // Returns a copy made under the lock, so a test can index it while further handshakes are
    // being judged.
    std::vector<Handshake> Judged() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_judged;
    }

    std::atomic<int> opened{0};
    std::atomic<int> failed{0};
    std::atomic<int> messages{0};

protected:
    // The handshake is recorded before any verdict, so refused ones and the one that throws show
    // up in Judged() too. The lock is released before the verdict is worked out.
    std::optional<std::string> JudgeHandshake(const Handshake& handshake) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_judged.push_back(handshake);
        }
        // An absent origin compares unequal to any text, so it passes this test and is let in
        // below.
        if (handshake.origin == "throw") {
            throw std::runtime_error("No judge today.");
        }
        // An empty result lets the handshake in; a text refuses it and becomes the body of the
        // answer. An origin that is present but empty is not let in here.
        if (!handshake.origin || *handshake.origin == welcome) {
            return std::nullopt;
        }
        return "The origin " + *handshake.origin + " is not welcome.";
    }
    void OnOpen(Kor::WebSocket::ConnectionHandle) override { ++opened; }
    void OnFail(Kor::WebSocket::ConnectionHandle) override { ++failed; }
    void OnMessage(Kor::WebSocket::ConnectionHandle connection, Kor::WebSocket::MessagePointer message) override {
        ++messages;
        Send(connection, message->get_payload());
    }

private:
    std::mutex m_mutex;
    std::vector<Handshake> m_judged;
};

// The status line and the body of an HTTP answer.
struct Answer {
    std::string status;
    std::string headers;
    std::string body;
};

Answer Split(const std::string& answer) {
    const auto lineEnd = answer.find("\r\n");
    const auto headersEnd = answer.find("\r\n\r\n");
    // An answer without a complete header block comes back whole as the status, so the comparison
    // of the status line fails and prints everything that arrived.
    if (lineEnd == std::string::npos || headersEnd == std::string::npos) {
        return {answer, "", ""};
    }
    // The headers keep the line break of their last field, so a search for a whole field line
    // finds the last one too. For "A\r\nB: c\r\n\r\nd", lineEnd is 1 and headersEnd is 7: six
    // characters from position 3 give "B: c\r\n", and the body starts at 11.
    return {answer.substr(0, lineEnd), answer.substr(lineEnd + 2, headersEnd - lineEnd), answer.substr(headersEnd + 4)};
}

TEST(HandshakeJudge, ARefusedHandshakeGets403WithItsSentenceAndNeverOpens) {
    JudgingServer server;
    server.Run(0);
    // The frame that follows the handshake at once must not be delivered either.
    const auto answer = Split(RefusedHandshakeAnswer(server.LocalPort(), "Origin: http://evil.example:9015\r\n",
                                                     RawWebSocket::TextFrame("hello")));
    EXPECT_EQ(answer.status, "HTTP/1.1 403 Forbidden");
    EXPECT_NE(answer.headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer.headers;
    EXPECT_EQ(answer.body, "The origin http://evil.example:9015 is not welcome.");

    // A failure judging refuses as well, with the failure's text.
    const auto unjudged = Split(RefusedHandshakeAnswer(server.LocalPort(), "Origin: throw\r\n"));
    EXPECT_EQ(unjudged.status, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(unjudged.body, "The server cannot judge the handshake: No judge today.");

    // A refusal is the judge's decision, no failure of the connection.
    EXPECT_EQ(server.opened, 0);
    EXPECT_EQ(server.messages, 0);
    EXPECT_EQ(server.failed, 0);
    EXPECT_TRUE(server.Errors().empty());
    EXPECT_EQ(server.ConnectionCount(), 0U);

    // The server serves on: a handshake let in opens and is echoed.
    WebSocketTestClient client(server.LocalPort(), "127.0.0.1", {{"Origin", welcome}});
    client.SendText("hello");
    EXPECT_EQ(client.NextText(), "hello");
    WebSocketTestClient native(server.LocalPort());
    native.SendText("native");
    EXPECT_EQ(native.NextText(), "native");
    // Only the two clients that were echoed count here; the two refused handshakes added nothing.
    EXPECT_EQ(server.opened, 2);
}

TEST(HandshakeJudge, TheJudgeSeesThePeerAndTheOriginAsSent) {
    struct Case {
        const char* name;
        std::string headerLines;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        {"no origin", "", std::nullopt},
        {"an origin", "Origin: http://evil.example\r\n", "http://evil.example"},
        {"field name in any case", "oRiGiN: http://evil.example\r\n", "http://evil.example"},
        {"an empty origin is one", "Origin:\r\n", ""},
        {"a repeated field", "Origin: http://a.example\r\nOrigin: null\r\n", "http://a.example, null"},
        {"the drafts' field name", "Sec-WebSocket-Origin: http://old.example\r\n", "http://old.example"},
    };
    JudgingServer server;
    server.Run(0);
    for (const Case& c : cases) {
        // None of the origins in the table is the welcome one, so those handshakes are answered
        // with a refusal. The case without an origin is let in and needs a client that completes
        // the handshake.
        if (c.origin) {
            RefusedHandshakeAnswer(server.LocalPort(), c.headerLines);
        } else {
            RawWebSocket opened(server.LocalPort());
        }
        const auto judged = server.Judged();
        ASSERT_FALSE(judged.empty()) << c.name;
        EXPECT_EQ(judged.back().origin, c.origin) << c.name;
        // The IPv4 loopback address appears in its IPv6-mapped form, and the system picks the
        // client's port, so any digits are accepted.
        EXPECT_TRUE(std::regex_match(judged.back().peer, std::regex(R"(\[::ffff:127\.0\.0\.1\]:[0-9]+)")))
            << c.name << ": " << judged.back().peer;
    }
    // One judgement for each case: the repeated field is judged once with its values joined, not
    // once per line.
    EXPECT_EQ(server.Judged().size(), std::size(cases));
}

TEST(HandshakeJudge, WithoutAJudgeEveryOriginOpens) {
    // JudgeHandshake is not overridden, so this origin, which the judging server refuses, meets
    // the base class's own verdict.
    struct Plain : Kor::WebSocket::Server {
        void OnMessage(Kor::WebSocket::ConnectionHandle connection, Kor::WebSocket::MessagePointer message) override {
            Send(connection, message->get_payload());
        }
    } server;
    server.Run(0);
    WebSocketTestClient client(server.LocalPort(), "127.0.0.1", {{"Origin", "http://evil.example"}});
    client.SendText("hello");
    EXPECT_EQ(client.NextText(), "hello");
}

} // namespace
