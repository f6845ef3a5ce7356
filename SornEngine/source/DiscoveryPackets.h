#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Kor/Sorn/Descriptors/ScannerList.h"

// The multicast DNS side of scanner discovery, apart from the socket: the queries it sends and
// the reading of the answers, so that both can be checked on bytes alone.
namespace Kor::Sorn::Discovery {

// The service type that scanners announce and the host name that a scanner has until its owner
// renames it.
inline constexpr const char* serviceType = "_dromi._tcp.local";
inline constexpr const char* defaultHost = "dromi.local";
inline constexpr std::uint16_t serviceQueryIdentifier = 0x3301;
inline constexpr std::uint16_t defaultHostQueryIdentifier = 0x3302;
inline constexpr std::uint16_t typeA = 1;
inline constexpr std::uint16_t typePTR = 12;
inline constexpr std::uint16_t typeSRV = 33;

// A datagram is untrusted: a responder could otherwise name instances until memory runs out.
inline constexpr std::size_t maximumCandidates = 256;

// One service instance seen in the answers.
struct Candidate {
    std::string name;  // the instance's first label
    std::string host;  // target of its service record
    std::string ip;
    std::int32_t port = 0;  // 0 until a service record is seen
};

// What the answers of one listening time said, gathered over all datagrams.
struct Answers {
    std::map<std::string, Candidate> candidates;  // by the instance's full name
    std::map<std::string, std::string> addresses;  // host name to dotted-decimal IPv4
};

// The question datagram for name and type, as multicast DNS expects it.
std::vector<std::uint8_t> BuildQuery(const std::string& name, std::uint16_t type, std::uint16_t identifier);

// Adds what one received datagram says to answers. Anything may arrive on the group: a datagram
// that is not a response is ignored, and one that stops making sense is read up to that point.
void ReadResponse(const std::uint8_t* data, std::size_t size, Answers& answers);

// One record per scanner, in the order of the instances' names, then the record of a scanner
// that only answered under the default host name.
std::vector<Descriptors::ScannerList::Scanner> Scanners(Answers answers);

} // namespace Kor::Sorn::Discovery
