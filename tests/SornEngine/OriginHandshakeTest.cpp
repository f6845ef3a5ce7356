#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "LinkedEngine.h"
#include "OriginPolicy.h"
#include "Support/LogCapture.h"
#include "Support/RawWebSocket.h"
#include "Support/TemporaryDirectory.h"

namespace {

using Kor::Sorn::OriginPolicy;
using Kor::Testing::RawWebSocket;
using Kor::Testing::RefusedHandshakeAnswer;
using Kor::Testing::TestEngine;
using Kor::Testing::UserInterface;

// The allowed origins of the engines started while it lives; none when the value is none.
class AllowedOrigins {
public:
    explicit AllowedOrigins(const std::optional<std::string>& value) {
        if (value) {
            setenv(OriginPolicy::variable, value->c_str(), 1);
        } else {
            unsetenv(OriginPolicy::variable);
        }
    }
    ~AllowedOrigins() { unsetenv(OriginPolicy::variable); }
    AllowedOrigins(const AllowedOrigins&) = delete;
    AllowedOrigins& operator=(const AllowedOrigins&) = delete;
};

std::string NewProjectFrame(const std::string& name) {
    return nlohmann::json{{"Task", {{"Index", 1}, {"Type", "NewProject"}, {"Input", name}}}}.dump();
}

// A page of another site, in the user's browser, opens a WebSocket to the engine and sends its
// task at once: the handshake is refused before anything is read from it.
TEST(OriginHandshakeTest, ForeignPagesAreRefusedWith403AndMakeNothing) {
    struct Case {
        const char* name;
        std::string origin;
        // The origin as the sentence and the log line show it.
        std::string shown;
    };
    const Case cases[] = {
        {"a foreign site", "http://evil.example:9015", "http://evil.example:9015"},
        {"a foreign https site", "https://scans.attacker.example", "https://scans.attacker.example"},
        {"a sandboxed frame", "null", "null"},
        {"loopback as a user name", "http://127.0.0.1@evil.example", "http://127.0.0.1@evil.example"},
        {"localhost as a subdomain", "http://localhost.evil.example", "http://localhost.evil.example"},
        {"control characters", "http://evil.example\x1b[2J\x07", "http://evil.example\\x1b[2J\\x07"},
    };
    Kor::Testing::TemporaryDirectory directory;
    const AllowedOrigins unset(std::nullopt);
    TestEngine engine(directory / "Engine");
    // After the engine, which points the logs into its workspace anew.
    Kor::Testing::LogCapture log;
    for (const Case& c : cases) {
        const auto answer = RefusedHandshakeAnswer(engine.Port(), "Origin: " + c.origin + "\r\n",
                                                   RawWebSocket::TextFrame(NewProjectFrame(c.name)));
        const auto sentence =
            "The engine serves only the user interfaces on this computer, so the web page of origin " + c.shown +
            " may not connect; name its origin in the environment variable "
            "SORN_ENGINE_ALLOWED_ORIGINS of the engine to let it in.";
        EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0U) << c.name << ": " << answer;
        // The sentence is the whole rest: no frame of a WebSocket follows.
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), sentence) << c.name;
        EXPECT_EQ(log.Containing(google::GLOG_WARNING, "origin " + c.shown + " may not connect").size(), 1U) << c.name;
    }
    // A refusal is no failure of a connection.
    EXPECT_TRUE(log.Containing(google::GLOG_ERROR, "connection").empty());
    EXPECT_TRUE(std::filesystem::is_empty(engine.Workspace().ProjectsDirectory()));
    UserInterface native(engine.Port());
    EXPECT_EQ(native.Call(1, "ListProjects").at("Output"), nlohmann::json::array());
}

TEST(OriginHandshakeTest, ProgramsPagesOfThisMachineAndNamedOriginsAreServed) {
    struct Case {
        const char* name;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        {"a program that is no browser", std::nullopt},
        {"a page of localhost", "http://localhost:3000"},
        {"a page of the loopback address", "http://127.0.0.1:8080"},
        {"a page of the IPv6 loopback address", "https://[::1]:5173"},
        {"a page opened from a file", "file://"},
        {"a named web front end", "https://scans.example.com"},
        {"another named one", "http://lab.example:8000"},
    };
    Kor::Testing::TemporaryDirectory directory;
    const AllowedOrigins allowed("https://scans.example.com http://lab.example:8000");
    TestEngine engine(directory / "Engine");
    int index = 0;
    for (const Case& c : cases) {
        Kor::Testing::WebSocketTestClient::Headers headers;
        if (c.origin) {
            headers.emplace_back("Origin", *c.origin);
        }
        UserInterface ui(engine.Port(), headers);
        EXPECT_EQ(ui.Call(++index, "NewProject", c.name).at("State"), "Completed") << c.name;
    }
    UserInterface native(engine.Port());
    EXPECT_EQ(native.Call(++index, "ListProjects").at("Output").size(), std::size(cases));

    // Naming some origins lets in no other.
    const auto answer = RefusedHandshakeAnswer(engine.Port(), "Origin: https://scans.example.com.evil.example\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0U) << answer;
}

TEST(OriginHandshakeTest, AStarLetsEveryOriginIn) {
    Kor::Testing::TemporaryDirectory directory;
    const AllowedOrigins every("*");
    TestEngine engine(directory / "Engine");
    int index = 0;
    for (const char* origin : {"http://evil.example:9015", "null"}) {
        UserInterface ui(engine.Port(), {{"Origin", origin}});
        EXPECT_EQ(ui.Call(++index, "ListProjects").at("State"), "Completed") << origin;
    }
}

} // namespace
