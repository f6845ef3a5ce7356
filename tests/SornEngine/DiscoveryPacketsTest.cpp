/*
 * Checks discovery's packet code without a network: the bytes of the queries it builds, and the
 * scanners it derives from hand-built responses. Datagrams go one after another through
 * ReadResponse into a shared Answers object, and Scanners then turns what was gathered into the
 * list. One parameterized test serves both well-formed and malformed input. The last test floods
 * the same object to check its limits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DiscoveryPackets.h"
#include "MdnsDatagram.h"

namespace {

using Kor::Sorn::Descriptors::ScannerList;
using Kor::Testing::MdnsDatagram;
namespace Discovery = Kor::Sorn::Discovery;

const std::string service = "_dromi._tcp.local";
const std::string first = "Bench A._dromi._tcp.local";
const std::string second = "Bench B._dromi._tcp.local";
// Labels are bytes: these are no UTF-8.
const std::string notUtf8 = "Bench \xff\xfe._dromi._tcp.local";
// 0xC3 opens a two-byte UTF-8 sequence, but the label ends right after it, so the second byte is
// absent.
const std::string cutSequence = "Bench \xc3._dromi._tcp.local";

ScannerList::Scanner Record(const std::string& name, const std::string& host, const std::string& ip, int port) {
    return {name, host, ip, port, ""};
}

// One Answers object collects from the whole row, so a pointer record in one datagram can be
// completed by a service and address record in the next.
std::vector<ScannerList::Scanner> ScannersFrom(const std::vector<MdnsDatagram>& datagrams) {
    Discovery::Answers answers;
    for (const auto& datagram : datagrams) {
        // An exact copy on the heap, so that the sanitizers see any read past its end.
        const std::vector<std::uint8_t> bytes = datagram.Data();
        Discovery::ReadResponse(bytes.data(), bytes.size(), answers);
    }
    return Discovery::Scanners(answers);
}

TEST(DiscoveryPacketsTest, QueriesHaveTheExactBytesRespondersExpect) {
    // The length adds up as 12 bytes of header, 7 + 5 + 6 for the three labels with their length
    // bytes, 1 for the closing zero and 4 for type and class: 35.
    const std::vector<std::uint8_t> serviceQuery = {
        0x33, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,                 // header
        6, '_', 'd', 'r', 'o', 'm', 'i', 4, '_', 't', 'c', 'p',   // labels
        5, 'l', 'o', 'c', 'a', 'l', 0,                            //
        0, 12, 0, 1};                                             // PTR, IN
    EXPECT_EQ(Discovery::BuildQuery("_dromi._tcp.local", Discovery::typePTR, 0x3301), serviceQuery);
    EXPECT_EQ(serviceQuery.size(), 35U);
    const std::vector<std::uint8_t> hostQuery = {0x33, 0x02, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                            5, 'd', 'r', 'o', 'm', 'i', 5, 'l', 'o', 'c', 'a', 'l', 0,
                                            0, 1, 0, 1};
    EXPECT_EQ(Discovery::BuildQuery(Discovery::defaultHost, Discovery::typeA, 0x3302), hostQuery);
}

struct AnswerCase {
    const char* name;
    std::vector<MdnsDatagram> datagrams;
    std::vector<ScannerList::Scanner> expected;
};

class DiscoveryAnswersTest : public testing::TestWithParam<AnswerCase> {};

// Both suites below run this body. Vectors are compared in order, so each row also fixes the
// sequence of the scanners.
TEST_P(DiscoveryAnswersTest, GivesTheScannersTheAnswersName) {
    EXPECT_EQ(ScannersFrom(GetParam().datagrams), GetParam().expected);
}

// The compressed form a responder sends: the instance name points at the service name of the
// PTR record, the service record's owner at the instance, the host at "local" and the address
// record's owner at the host.
MdnsDatagram Compressed() {
    // The three announced answers are the pointer, service and address records written below.
    // Offsets are taken from the datagram's size just before a name is written, so the order of
    // the calls matters.
    auto datagram = MdnsDatagram::Response(0, 3);
    const auto serviceOffset = static_cast<std::uint16_t>(datagram.Size());
    // Skips "_dromi" (6 letters and a length byte) and "_tcp" (4 and one) to land on the "local"
    // label. With the service name at offset 12, that is 24.
    const auto localOffset = static_cast<std::uint16_t>(serviceOffset + 7 + 5);
    // The data length has to be known before the data is written: 8 bytes for the label "Bench C"
    // with its length byte, and 2 for the pointer that finishes the name.
    datagram.Name(service).Fixed(12, 8 + 2);
    const auto instanceOffset = static_cast<std::uint16_t>(datagram.Size());
    datagram.Bytes({7, 'B', 'e', 'n', 'c', 'h', ' ', 'C'}).Pointer(serviceOffset);
    // 12 bytes of data: three 16-bit numbers (priority 0, weight 0, port 9000), then 4 for the
    // label "cee" and 2 for the pointer to "local".
    datagram.Pointer(instanceOffset).Fixed(33, 6 + 4 + 2).Number(0).Number(0).Number(9000);
    const auto hostOffset = static_cast<std::uint16_t>(datagram.Size());
    datagram.Bytes({3, 'c', 'e', 'e'}).Pointer(localOffset);
    datagram.Pointer(hostOffset).Fixed(1, 4).Bytes({10, 0, 0, 3});
    return datagram;
}

// A service record is enough to list a scanner, even without a pointer or an address; a pointer
// record alone is not. When two instances share a host, the single address goes to the first by
// name and the other is listed with an empty one, although its record was read first. A name or
// host that is not UTF-8 drops its own entry and leaves the rest.
INSTANTIATE_TEST_SUITE_P(
    Sound, DiscoveryAnswersTest,
    testing::Values(
        AnswerCase{
            "InstanceServiceAndAddress",
            {MdnsDatagram::Response(0, 3).Ptr(service, first).Srv(first, 8081, "a.local").A("a.local", {10, 0, 0, 1})},
            {Record("Bench A", "a.local", "10.0.0.1", 8081)}},
        AnswerCase{"AnswersSpreadOverDatagramsAndSections",
                   {MdnsDatagram::Response(1, 1).Question(service, 12).Ptr(service, first),
                    MdnsDatagram::Response(0, 0, 1, 1).Srv(first, 8081, "a.local").A("a.local", {10, 0, 0, 1})},
                   {Record("Bench A", "a.local", "10.0.0.1", 8081)}},
        AnswerCase{"CompressedNames", {Compressed()}, {Record("Bench C", "cee.local", "10.0.0.3", 9000)}},
        AnswerCase{"HostWithoutAddress",
                   {MdnsDatagram::Response(0, 2).Ptr(service, first).Srv(first, 8081, "a.local")},
                   {Record("Bench A", "a.local", "", 8081)}},
        AnswerCase{"InstanceWithoutService", {MdnsDatagram::Response(0, 1).Ptr(service, first)}, {}},
        AnswerCase{"PointerOfAnotherService",
                   {MdnsDatagram::Response(0, 2).Ptr("_other._tcp.local", first).A("x.local", {1, 2, 3, 4})},
                   {}},
        AnswerCase{"TwoInstancesOnOneHost",
                   {MdnsDatagram::Response(0, 3)
                        .Srv(second, 8082, "a.local")
                        .Srv(first, 8081, "a.local")
                        .A("a.local", {10, 0, 0, 1})},
                   {Record("Bench A", "a.local", "10.0.0.1", 8081), Record("Bench B", "a.local", "", 8082)}},
        AnswerCase{"OnlyTheDefaultHost",
                   {MdnsDatagram::Response(0, 1).A("dromi.local", {10, 0, 0, 9})},
                   {Record("DROMI", "dromi.local", "10.0.0.9", 8081)}},
        AnswerCase{"InstanceNameNotUtf8SkippedOthersListed",
                   {MdnsDatagram::Response(0, 5)
                        .Ptr(service, notUtf8)
                        .Srv(notUtf8, 8083, "x.local")
                        .Ptr(service, first)
                        .Srv(first, 8081, "a.local")
                        .A("a.local", {10, 0, 0, 1})},
                   {Record("Bench A", "a.local", "10.0.0.1", 8081)}},
        AnswerCase{"CutSequenceSkipped",
                   {MdnsDatagram::Response(0, 2).Srv(cutSequence, 8083, "x.local").Srv(second, 8082, "b.local")},
                   {Record("Bench B", "b.local", "", 8082)}},
        AnswerCase{"HostNotUtf8Skipped",
                   {MdnsDatagram::Response(0, 2).Srv(first, 8081, "\xff.local").Srv(second, 8082, "b.local")},
                   {Record("Bench B", "b.local", "", 8082)}},
        AnswerCase{"DefaultHostAlsoListed",
                   {MdnsDatagram::Response(0, 3)
                        .Ptr(service, first)
                        .Srv(first, 8081, "dromi.local")
                        .A("dromi.local", {10, 0, 0, 9})},
                   {Record("Bench A", "dromi.local", "10.0.0.9", 8081)}}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// The default host's address, then something broken: what was read before the break stays and
// nothing after it is read.
MdnsDatagram AfterDefaultHost(std::uint16_t records) {
    // The count includes the address record added here, so 2 announces one more record for the
    // caller to append. Nothing checks it against what follows, which lets a row claim 65535
    // records and supply one.
    return MdnsDatagram::Response(0, records).A("dromi.local", {10, 0, 0, 9});
}
// The expected list for rows whose break comes right after the default host's address.
const std::vector<ScannerList::Scanner> defaultOnly = {Record("DROMI", "dromi.local", "10.0.0.9", 8081)};

MdnsDatagram PointerLoop() {
    auto datagram = AfterDefaultHost(2);
    // Taken before the pointer is written, so the owner name points at itself. A reader that
    // followed pointers without a limit would never finish.
    const auto here = static_cast<std::uint16_t>(datagram.Size());
    datagram.Pointer(here).Fixed(1, 4).Bytes({1, 1, 1, 1});
    return datagram;
}

// Most breaks are a length that promises more than is there: 11 bytes for a 12-byte header, a
// label of 191 with two letters, 0xC0 as the first half of a two-byte pointer. An empty service
// record is different, because its length of 0 still shows where the next record starts; reading
// goes on and Bench A is found, listed ahead of the default host. An address of 3 or 16 bytes is
// ignored, since an IPv4 address has 4.
INSTANTIATE_TEST_SUITE_P(
    Malformed, DiscoveryAnswersTest,
    testing::Values(
        AnswerCase{"ShorterThanAHeader", {MdnsDatagram().Bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0})}, {}},
        AnswerCase{"NotAResponse",
                   {MdnsDatagram::Response(0, 1, 0, 0, 0x0000).A("dromi.local", {10, 0, 0, 9})},
                   {}},
        AnswerCase{"CountsWithNoData", {MdnsDatagram::Response(65535, 65535, 65535, 65535)}, {}},
        AnswerCase{"RecordCountsBeyondTheData", {AfterDefaultHost(65535)}, defaultOnly},
        AnswerCase{"PointerLoop", {PointerLoop()}, defaultOnly},
        AnswerCase{"PointerPastTheEnd", {AfterDefaultHost(2).Pointer(0x3FFF).Fixed(1, 4).Bytes({1, 1, 1, 1})}, defaultOnly},
        AnswerCase{"PointerCutByTheEnd",
                   {AfterDefaultHost(2).Name(first).Fixed(33, 7).Bytes({0, 0, 0, 0, 0x1F, 0x90, 0xC0})},
                   defaultOnly},
        AnswerCase{"LabelPastTheEnd", {AfterDefaultHost(2).Bytes({191, 'a', 'b'}).Fixed(1, 4)}, defaultOnly},
        AnswerCase{"NameWithoutEnd",
                   {AfterDefaultHost(2).Bytes({3, 'a', 'b', 'c', 3, 'd', 'e', 'f', 2, 'g', 'h'})},
                   defaultOnly},
        AnswerCase{"DataPastTheEnd", {AfterDefaultHost(2).Name("x.local").Fixed(1, 200).Bytes({1, 2, 3, 4})}, defaultOnly},
        AnswerCase{"FixedPartCutShort", {AfterDefaultHost(2).Name("x.local").Number(1).Number(1)}, defaultOnly},
        AnswerCase{"ServiceWithoutData",
                   {AfterDefaultHost(4).Name(first).Fixed(33, 0).Ptr(service, first).Srv(first, 8081, "a.local")},
                   {Record("Bench A", "a.local", "", 8081), defaultOnly.front()}},
        // The last record: a service record read as the unchecked layout says would take its
        // port and host from past the datagram.
        AnswerCase{"ServiceDataShorterThanItsLayout",
                   {AfterDefaultHost(2).Name(first).Fixed(33, 5).Bytes({0, 0, 0, 0, 0x1F})},
                   defaultOnly},
        AnswerCase{"ServiceHostPastItsData",
                   {AfterDefaultHost(2).Name(first).Fixed(33, 7).Bytes({0, 0, 0, 0, 0x1F, 0x90, 60})},
                   defaultOnly},
        AnswerCase{"AddressOfThreeBytes",
                   {MdnsDatagram::Response(0, 1).Name("dromi.local").Fixed(1, 3).Bytes({10, 0, 0})},
                   {}},
        AnswerCase{"AddressOfSixteenBytes",
                   {MdnsDatagram::Response(0, 1).Name("dromi.local").Fixed(1, 16).Bytes(std::vector<std::uint8_t>(16, 7))},
                   {}}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// Sends 100 rounds of 100 service records and 100 address records, 10,000 different names of each
// kind. The address hosts start with "a" and the service hosts with "h", so no address belongs to
// a candidate and the two tables fill independently.
TEST(DiscoveryPacketsTest, AFloodOfInstanceNamesIsCapped) {
    Discovery::Answers answers;
    for (int datagram = 0; datagram < 100; ++datagram) {
        auto flood = MdnsDatagram::Response(0, 100);
        for (int instance = 0; instance < 100; ++instance) {
            // Numbers run on across datagrams, as in round 3, instance 7 giving S307. Repeated
            // names would not show whether the table is capped.
            const auto name = "S" + std::to_string(datagram * 100 + instance) + "._dromi._tcp.local";
            flood.Srv(name, 8081, "h" + std::to_string(instance) + ".local");
        }
        Discovery::ReadResponse(flood.Data().data(), flood.Size(), answers);
        auto addresses = MdnsDatagram::Response(0, 100);
        for (int host = 0; host < 100; ++host) {
            addresses.A("a" + std::to_string(datagram * 100 + host) + ".local", {10, 0, 0, 1});
        }
        Discovery::ReadResponse(addresses.Data().data(), addresses.Size(), answers);
    }
    // Equality shows that the table really filled up and then stopped. For the addresses it is
    // enough that the limit is not exceeded.
    EXPECT_EQ(answers.candidates.size(), Discovery::maximumCandidates);
    EXPECT_LE(answers.addresses.size(), Discovery::maximumCandidates);

    // The scanner's own host still finds room in a full address table.
    const auto fallback = MdnsDatagram::Response(0, 1).A("dromi.local", {10, 0, 0, 9});
    Discovery::ReadResponse(fallback.Data().data(), fallback.Size(), answers);
    const auto scanners = Discovery::Scanners(answers);
    // The extra entry is the default host: no candidate names dromi.local, so it is added after
    // the full set of candidates, which are listed although they have no address.
    EXPECT_EQ(scanners.size(), Discovery::maximumCandidates + 1);
    EXPECT_EQ(scanners.back(), Record("DROMI", "dromi.local", "10.0.0.9", 8081));
}

} // namespace
