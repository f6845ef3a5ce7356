/*
 * Runs the engine program under a Python script in a private network and checks the scanner list
 * it prints as JSON. The announcements come either from the raw responder in the test process or
 * from the script's own zeroconf, and both routes must give the same list. The responder has to be
 * listening before the script starts, and the script's output is carried out of the network
 * callback to be parsed afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Discovery.h"
#include "DiscoveryPackets.h"
#include "Kor/Core/System.h"
#include "MdnsResponder.h"
#include "Support/PrivateNetwork.h"

namespace {

using Kor::Testing::MdnsDatagram;
using Kor::Testing::MdnsResponder;
namespace Discovery = Kor::Sorn::Discovery;

// The counts stand for questions, answers, authority and additional records: the pointer is the
// one answer, the service and address records are the two additional ones. They must agree with
// the records chained below.
MdnsDatagram Announcement(const std::string& instance, std::uint16_t port, const std::string& host,
                          std::initializer_list<std::uint8_t> address) {
    return MdnsDatagram::Response(0, 1, 0, 2)
        .Ptr(Discovery::serviceType, instance)
        .Srv(instance, port, host)
        .A(host, address);
}

struct TaskCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold only
    // letters, digits or underscores.
    const char* name;
    std::vector<MdnsDatagram> announcements;  // the raw responder's answers to the service query
    bool zeroconf;                            // python3-zeroconf announces the two bench scanners
    const char* scanners;                     // the expected list as JSON
};

// Bench A stands first although the raw rows announce Bench B first. JSON arrays compare in order,
// so a list in order of arrival would fail.
const char* const benchScanners =
    R"([{"name": "Bench A", "host": "a.local", "ip": "127.0.0.2", "port": 8081, "version": ""},
        {"name": "Bench B", "host": "b.local", "ip": "127.0.0.3", "port": 8082, "version": ""}])";

class DiscoverScannersTaskTest : public testing::TestWithParam<TaskCase> {};

// The real program in a private network, asked by a user interface's script.
TEST_P(DiscoverScannersTaskTest, ProgramListsTheScannersAfterItsListeningTime) {
    const auto& row = GetParam();
    // Declared outside the callback so that the output is still there for the checks after the
    // network is gone.
    Kor::CommandResult result;
    const auto failure = Kor::Testing::RunInPrivateNetwork([&] {
        // Queries with another identifier get an empty reply, so the default host never adds an
        // entry to these lists.
        MdnsResponder responder([&](std::uint16_t identifier) {
            return MdnsResponder::Reply{
                identifier == Discovery::serviceQueryIdentifier ? row.announcements : std::vector<MdnsDatagram>{},
                {}};
        });
        // A failed assertion here leaves only the callback, so the test body still has to check
        // the outcome below.
        ASSERT_TRUE(responder.Listening()) << "The stand-in responder cannot join the multicast group.";
        std::vector<std::string> command = {"/usr/bin/python3", KOR_TEST_SOURCE_DIR "/SornEngine/Data/discovery_client.py",
                                            KOR_SORNENGINE_PROGRAM};
        if (row.zeroconf) {
            command.emplace_back("--announce");
        }
        result = Kor::RunCommand(command);
    });
    ASSERT_EQ(failure, "");
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    const auto line = result.output.find("DISCOVERY=");
    // Must stop the test when the marker is absent: npos + 10 wraps round to 9, and the parser
    // would start in the middle of unrelated output.
    ASSERT_NE(line, std::string::npos) << result.output;
    // The marker is 10 characters long. The rest of the output is parsed as one JSON value, so
    // text after it would make the parser throw.
    const auto report = nlohmann::json::parse(result.output.substr(line + 10));
    EXPECT_EQ(report["output"], nlohmann::json::parse(std::string(R"({"scanners": )") + row.scanners + "}"));
    // Holds for the row without answers as well as for those answered at once: an early answer
    // must not end the listening. There is no upper limit, which keeps a slow machine from failing
    // the test.
    EXPECT_GE(report["seconds"].get<double>(), 2.5);
}

INSTANTIATE_TEST_SUITE_P(
    Responders, DiscoverScannersTaskTest,
    testing::Values(TaskCase{"NobodyAnswers", {}, false, "[]"},
                    TaskCase{"RawResponderAnnouncesTwo",
                             {Announcement("Bench B._dromi._tcp.local", 8082, "b.local", {127, 0, 0, 3}),
                              Announcement("Bench A._dromi._tcp.local", 8081, "a.local", {127, 0, 0, 2})},
                             false,
                             benchScanners},
                    TaskCase{"ZeroconfAnnouncesTwo", {}, true, benchScanners},
                    // One responder's name that is no UTF-8 costs only its own entry.
                    TaskCase{"OneNameNotUtf8",
                             {Announcement("Bench B._dromi._tcp.local", 8082, "b.local", {127, 0, 0, 3}),
                              Announcement("Bench \xff\xfe._dromi._tcp.local", 8083, "c.local", {127, 0, 0, 4}),
                              Announcement("Bench A._dromi._tcp.local", 8081, "a.local", {127, 0, 0, 2})},
                             false,
                             benchScanners}),
    [](const testing::TestParamInfo<TaskCase>& info) { return std::string(info.param.name); });

} // namespace
