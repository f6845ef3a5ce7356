#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kor/Core/Thread.h"
#include "Kor/WebSocket/Connection.h"
#include "Kor/WebSocket/Protocol.h"

namespace Kor::WebSocket {

// The connecting end of the WebSocket transport: one plain WebSocket connection to a server,
// with its own I/O thread. It connects and disconnects in a blocking way, sends frames,
// records connection failures and hands every event and every received frame to the
// overridable handlers, on the I/O thread. With keepalive enabled, a second thread pings the
// server after a period without incoming traffic and closes the connection (1001 "keepalive
// timeout") when the silence lasts too long.
//
// Connect, Disconnect, Stop and the destructor wait for events that only the I/O thread
// delivers: never call them from a handler.
class Client {
public:
    // The largest binary frame Send accepts (and the largest message the endpoint accepts).
    static constexpr std::size_t maximumSendSize = Protocol::maximumFrameSize;

    Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    virtual ~Client();

    // Connects to ws://host:port (an IPv6 literal host is bracketed) and waits until the
    // connection is open; a failed attempt throws its recorded failure after the client has
    // stopped. Ends an earlier connection first.
    void Connect(const std::string& host, int port);
    // Closes the connection and waits until it is gone; nothing happens without one.
    void Disconnect(std::uint16_t code, const std::string& reason);
    // Ends the I/O and keepalive threads; an open connection is closed first (code 1000).
    void Stop();

    void Send(const std::string& text, Opcode opcode = Opcode::Text);
    void Send(const void* bytes, std::size_t count, Opcode opcode = Opcode::Binary);

    bool IsConnected() const;
    std::string ConnectionName(ConnectionHandle connection) const;
    // The bytes queued on the connection and not yet written; the library's bad-connection
    // exception without a connection.
    std::size_t ConnectionBufferSize() const;

    // Takes effect at the next Connect; an interval of 0 or less leaves keepalive off.
    void EnableKeepalive(int intervalMilliseconds, int timeoutMilliseconds);
    void StartKeepalive();
    void StopKeepalive();
    // Records incoming traffic now.
    void TouchKeepalive();

    // Throws the recorded failures as one Kor::Exception after stopping the client.
    void ThrowErrors();

protected:
    // What the destructor does, for derived destructors that must end the I/O thread before
    // their own members go: Disconnect with close code 1000, never throwing.
    void Shutdown() noexcept;

    virtual void OnOpen(ConnectionHandle connection);
    virtual void OnClose(ConnectionHandle connection);
    virtual void OnFail(ConnectionHandle connection);
    virtual void OnInterrupt(ConnectionHandle connection);
    virtual void OnMessage(ConnectionHandle connection, MessagePointer message);
    void OnPong(ConnectionHandle connection, std::string payload);

private:
    struct Endpoint;

    void OnOpenPrivate(ConnectionHandle connection);
    void OnClosePrivate(ConnectionHandle connection);
    void OnFailPrivate(ConnectionHandle connection);
    void OnInterruptPrivate(ConnectionHandle connection);
    void OnMessagePrivate(ConnectionHandle connection, MessagePointer message);
    ConnectionHandle CurrentConnection() const;
    void SetConnection(const ConnectionHandle& connection);
    void RecordError(std::string error);
    void RunIoLoop();
    void StopLoop();
    void KeepaliveLoop();
    void SendFrame(const void* bytes, std::size_t count, Opcode opcode);

    std::unique_ptr<Endpoint> m_endpoint;
    ConnectionHandle m_connection;
    mutable std::mutex m_connectionMutex;
    std::condition_variable m_connectionCondition;
    std::vector<std::string> m_errors;
    // Set by the open, fail and close handlers of an attempt: a connection that opens and
    // closes again before Connect wakes up must end its wait too.
    bool m_attemptFinished = false;
    Thread m_ioThread;
    int m_keepaliveInterval = 0;
    int m_keepaliveTimeout = 0;
    std::atomic<std::int64_t> m_lastActivity{0};
    std::mutex m_keepaliveMutex;
    std::condition_variable m_keepaliveCondition;
    bool m_keepaliveStop = false;
    Thread m_keepaliveThread;
};

} // namespace Kor::WebSocket
