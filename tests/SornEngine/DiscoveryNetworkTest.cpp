#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Discovery.h"
#include "DiscoveryPackets.h"
#include "MdnsResponder.h"
#include "Support/PrivateNetwork.h"

namespace {

using Kor::Sorn::Descriptors::ScannerList;
using Kor::Testing::MdnsDatagram;
using Kor::Testing::MdnsResponder;
namespace Discovery = Kor::Sorn::Discovery;

// Long enough that answers on loopback arrive well within it on a loaded machine.
constexpr int listeningMilliseconds = 1500;

const std::string service = "_dromi._tcp.local";

MdnsDatagram Announcement(const std::string& instance, std::uint16_t port, const std::string& host,
                          std::initializer_list<std::uint8_t> address) {
    return MdnsDatagram::Response(0, 1, 0, 2).Ptr(service, instance).Srv(instance, port, host).A(host, address);
}

// An address record alone, with no service record to give a name or port. The expected entry then
// takes the name DROMI and port 8081.
MdnsDatagram DefaultHost() { return MdnsDatagram::Response(0, 1).A("dromi.local", {127, 0, 0, 9}); }

struct NetworkCase {
    const char* name;
    // A reply holds two lists: datagrams sent from the multicast DNS port, then datagrams sent
    // from another port.
    MdnsResponder::Reply serviceReply;  // to the service-type query
    MdnsResponder::Reply hostReply;     // to the default-host query
    std::vector<ScannerList::Scanner> expected;
};

class DiscoveryNetworkTest : public testing::TestWithParam<NetworkCase> {};

TEST_P(DiscoveryNetworkTest, FindsTheScannersThatAnswer) {
    const auto& row = GetParam();
    const auto failure = Kor::Testing::RunInPrivateNetwork([&] {
        // Any identifier other than that of the service query gets the host reply. The callback
        // refers to the row, which outlives the responder.
        MdnsResponder responder([&](std::uint16_t identifier) {
            return identifier == Discovery::serviceQueryIdentifier ? row.serviceReply : row.hostReply;
        });
        ASSERT_TRUE(responder.Listening()) << "The stand-in responder cannot join the multicast group.";

        // The steady clock does not jump when the system time is set, so the measured interval can
        // be held against a strict lower limit.
        const auto start = std::chrono::steady_clock::now();
        const auto scanners = Kor::Sorn::DiscoverScanners(listeningMilliseconds);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Compares whole vectors, so the order of the scanners counts too.
        EXPECT_EQ(scanners, row.expected);
        EXPECT_GE(elapsed, std::chrono::milliseconds(listeningMilliseconds));

        // The two queries, in order, from a socket that took no port of its own.
        const auto queries = responder.WaitForQueries(2);
        // Has to be an assertion that returns, since the lines below index both entries.
        ASSERT_EQ(queries.size(), 2U);
        // The identifiers are written out as numbers here, so a change to the program's own
        // constants shows up as a difference in the bytes.
        EXPECT_EQ(queries[0].bytes, Discovery::BuildQuery(service, Discovery::typePTR, 0x3301));
        EXPECT_EQ(queries[1].bytes, Discovery::BuildQuery("dromi.local", Discovery::typeA, 0x3302));
        // 5353 is the multicast DNS port, which a responder on the same machine may already hold.
        EXPECT_NE(queries[0].senderPort, 5353);
    });
    EXPECT_EQ(failure, "");
}

// When a listed scanner already names dromi.local as its host, the default host's answer adds no
// second entry. In the last row two datagrams come from the wrong port, a forged scanner and the
// default host's address, and neither may reach the list.
INSTANTIATE_TEST_SUITE_P(
    Responders, DiscoveryNetworkTest,
    testing::Values(
        NetworkCase{"NobodyAnswers", {}, {}, {}},
        NetworkCase{"TwoScanners",
                    {{Announcement("Bench B._dromi._tcp.local", 8082, "b.local", {127, 0, 0, 3}),
                      Announcement("Bench A._dromi._tcp.local", 8081, "a.local", {127, 0, 0, 2})},
                     {}},
                    {},
                    {{"Bench A", "a.local", "127.0.0.2", 8081, ""}, {"Bench B", "b.local", "127.0.0.3", 8082, ""}}},
        NetworkCase{"OnlyTheDefaultHost", {}, {{DefaultHost()}, {}}, {{"DROMI", "dromi.local", "127.0.0.9", 8081, ""}}},
        NetworkCase{"DefaultHostAlsoListed",
                    {{Announcement("Bench A._dromi._tcp.local", 8081, "dromi.local", {127, 0, 0, 9})}, {}},
                    {{DefaultHost()}, {}},
                    {{"Bench A", "dromi.local", "127.0.0.9", 8081, ""}}},
        // Answers come from the multicast DNS port; another local program could send anything
        // to ours.
        NetworkCase{"ForgedFromAnotherPort",
                    {{Announcement("Bench A._dromi._tcp.local", 8081, "a.local", {127, 0, 0, 2})},
                     {Announcement("Forged._dromi._tcp.local", 8081, "f.local", {127, 0, 0, 66})}},
                    {{}, {DefaultHost()}},
                    {{"Bench A", "a.local", "127.0.0.2", 8081, ""}}}),
    [](const testing::TestParamInfo<NetworkCase>& info) { return std::string(info.param.name); });

} // namespace
