// Feeds arbitrary bytes to the reader of multicast DNS answers, as one datagram and again split
// in two. Whatever arrives, the reading stays inside the bytes and the lists stay bounded.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "DiscoveryPackets.h"

namespace Discovery = Kor::Sorn::Discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Discovery::Answers answers;
    Discovery::ReadResponse(data, size, answers);
    Discovery::ReadResponse(data, size / 2, answers);
    Discovery::ReadResponse(data + size / 2, size - size / 2, answers);
    const auto scanners = Discovery::Scanners(answers);
    if (answers.candidates.size() > Discovery::maximumCandidates ||
        answers.addresses.size() > Discovery::maximumCandidates + 1 ||
        scanners.size() > Discovery::maximumCandidates + 1) {
        std::fprintf(stderr, "The discovery lists grew past their bounds.\n");
        std::abort();
    }
    return 0;
}
