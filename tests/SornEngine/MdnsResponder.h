#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "MdnsDatagram.h"
#include "Support/Patience.h"

namespace Kor::Testing {

// Plays scanners on the multicast DNS group: answers each query it receives with the datagrams
// that answer gives for the query's identifier, sent from the multicast DNS port to the asker.
// Forged ones go from another port. Must be made inside a private network (PrivateNetwork.h).
class MdnsResponder {
public:
    struct Reply {
        std::vector<MdnsDatagram> genuine;
        std::vector<MdnsDatagram> forged;
    };
    using Answer = std::function<Reply(std::uint16_t identifier)>;

    // One query as it arrived.
    struct Query {
        std::vector<std::uint8_t> bytes;
        std::uint16_t senderPort = 0;
    };

    explicit MdnsResponder(Answer answer);
    ~MdnsResponder();
    MdnsResponder(const MdnsResponder&) = delete;
    MdnsResponder& operator=(const MdnsResponder&) = delete;

    // False when the socket could not be set up.
    bool Listening() const { return _socket >= 0; }
    // Waits until count queries arrived; returns those that did.
    std::vector<Query> WaitForQueries(std::size_t count, int timeoutMilliseconds = Kor::Testing::patientMilliseconds);

private:
    void Serve();

    Answer _answer;
    int _socket = -1;
    int _forger = -1;
    int _stop[2] = {-1, -1};
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<Query> _queries;
    std::thread _thread;
};

} // namespace Kor::Testing
