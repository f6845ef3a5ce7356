#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Support/Patience.h"

namespace Kor::Testing {

// A plain WebSocket client on the library's client endpoint that records every frame it
// receives, in order, so that tests can compare them byte for byte.
class WebSocketTestClient {
public:
    struct Frame {
        bool text = true;
        std::string payload;
    };

    // Header fields that the opening handshake carries besides the protocol's own, by name.
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // Connects to ws://host:port and waits until the connection is open; throws when it fails.
    explicit WebSocketTestClient(int port, const std::string& host = "127.0.0.1", const Headers& headers = {});
    ~WebSocketTestClient();
    WebSocketTestClient(const WebSocketTestClient&) = delete;
    WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

    void SendText(const std::string& text);
    void SendBinary(const std::string& bytes);

    // The next received frame; throws when none arrives within the time-out or the client's thread
    // has failed. The default is long because a task's answer may take seconds on a loaded
    // two-core machine; a test that expects silence asks Silent() instead.
    Frame Next(int timeoutMilliseconds = patientMilliseconds);
    // The next frame, which must be a text frame.
    std::string NextText(int timeoutMilliseconds = patientMilliseconds);
    // True when no frame arrives within the time; throws when the client's thread has failed.
    bool Silent(int milliseconds);

    void Close();
    // Waits until the server has closed the connection; returns the close code, or 0 on time-out.
    std::uint16_t WaitForClose(int timeoutMilliseconds = patientMilliseconds);

private:
    struct Endpoint;
    // The body of the client's thread and its record of an exception that ended it.
    void Run();
    void Fail(const std::string& what);
    // Throws when the client's thread has failed; called with the mutex held.
    void ThrowIfFailed(const std::string& context) const;

    std::unique_ptr<Endpoint> m_endpoint;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<Frame> m_frames;
    bool m_open = false;
    bool m_closed = false;
    std::uint16_t m_closeCode = 0;
    // Why the thread that runs the connection ended early (out of memory in a handler, say); the
    // waits throw it to the test instead of the thread ending the program.
    std::string m_failure;
    std::thread m_thread;
};

} // namespace Kor::Testing
