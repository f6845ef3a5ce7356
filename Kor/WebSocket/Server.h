#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Thread.h"
#include "Kor/WebSocket/Connection.h"
#include "Kor/WebSocket/Protocol.h"

namespace Kor::WebSocket {

// The failure of a send to a connection that the send queue's bound has dropped (see
// Server::maximumConnectionQueue), or that such a send drops; the drop was logged once already.
class DroppedConnection : public Exception {
public:
    using Exception::Exception;
    ~DroppedConnection() override = default;
};

// The failure of a send to a connection that is closing or closed: its peer is leaving, or has
// left, and reads nothing more.
class ClosedConnection : public Exception {
public:
    using Exception::Exception;
    ~ClosedConnection() override = default;
};

// The listening end of the WebSocket transport: a plain WebSocket server on one TCP port with
// its own I/O thread. It keeps the set of open connections, sends frames, closes connections,
// lets other threads wait for changes of the connection set, records connection failures and
// hands every event and every received frame to the overridable handlers, on the I/O thread.
// A derived server may judge each opening handshake before its connection opens (JudgeHandshake).
//
// Close, Disconnect, Stop, the waits and the destructor wait for events that only the I/O thread
// delivers: never call them from a handler.
class Server {
public:
    // The largest binary frame Send accepts (and the largest message the endpoint accepts).
    static constexpr std::size_t maximumSendSize = 32000000;
    // Failures of connections that never opened are kept up to this count, the newest ones.
    static constexpr std::size_t maximumErrorCount = Protocol::maximumErrorCount;
    // Bytes that may wait in one connection's send queue. A peer that stops reading would
    // otherwise make the server hold every frame meant for it; a send that would go beyond this
    // drops the connection as a lost one instead, with one warning naming it. Downloads wait
    // for their reader well below it (see TaskServer), so a reading peer stays below it.
    static constexpr std::size_t maximumConnectionQueue = 256000000;
    // What the server holds for each queued frame beside its payload and header (the library's
    // message, its place in the queues, the bookkeeping below), counted against the bound, so
    // that a flood of small frames is held to it as closely as a few large ones.
    static constexpr std::size_t queuedFrameOverhead = 512;
    // How long a close waits for the peer's answer to the closing handshake (the library's own
    // time); Disconnect waits this long once for all connections together.
    static constexpr int closeHandshakeMilliseconds = 5000;

    Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    virtual ~Server();

    // Listens on the address ("::" is every IPv6 and IPv4 interface) and the port (0 lets the
    // system choose, see LocalPort) and starts the I/O thread. Listening errors are the
    // WebSocket library's exceptions.
    void Run(int port, const std::string& address = "::");
    void Wait();
    bool IsRunning() const;
    // The port the server listens on, 0 before Run.
    int LocalPort() const;

    void Stop(std::uint16_t code, const std::string& reason);
    // Closes every connection, all at once, and returns when they are gone: those whose peers
    // have not answered within closeHandshakeMilliseconds are dropped then. A close that cannot
    // start is thrown once the others are gone.
    void Disconnect(std::uint16_t code, const std::string& reason);
    void Close(ConnectionHandle connection, std::uint16_t code, const std::string& reason);

    void Send(ConnectionHandle connection, const std::string& text, Opcode opcode = Opcode::Text);
    void Send(ConnectionHandle connection, const void* bytes, std::size_t count, Opcode opcode = Opcode::Binary);
    // Takes the payload over instead of copying it, so that relaying a large frame holds it once:
    // a binary frame goes onto the wire from this very string. The payload is gone afterwards,
    // also when the send fails. The returned handle expires once the frame has been written and
    // let go (at once for a frame the library copied), which ConnectionBufferSize cannot tell: it
    // drops to 0 when the last frame leaves the queue, while it is still being written.
    std::weak_ptr<const void> Send(ConnectionHandle connection, std::string&& payload, Opcode opcode);
    // Queues one frame of a SharedPayload as it is, shared with every other send of it (to a peer
    // of the legacy framing, the library frames a copy).
    void Send(ConnectionHandle connection, const MessagePointer& frame);

    ConnectionSet Connections() const;
    std::size_t ConnectionCount() const;
    std::string ConnectionName(ConnectionHandle connection) const;
    std::size_t ConnectionBufferSize(ConnectionHandle connection) const;
    // What the connection's frames hold from their send until the library has written them and
    // let go (the frames being written included, which ConnectionBufferSize leaves out), with
    // queuedFrameOverhead for each; what the bound is held against.
    std::size_t QueuedBytes(ConnectionHandle connection) const;

    void WaitForConnectionUpdate(ConnectionSet& current, const ConnectionSet& previous);
    bool WaitForConnectionUpdate(ConnectionSet& current, const ConnectionSet& previous, int timeoutMilliseconds);
    void WaitForNewConnections(ConnectionSet& added, ConnectionSet& current, const ConnectionSet& previous);
    bool WaitForNewConnections(ConnectionSet& added, ConnectionSet& current, const ConnectionSet& previous,
                               int timeoutMilliseconds);
    void WaitForDisconnections(ConnectionSet& removed, ConnectionSet& current, const ConnectionSet& previous);
    bool WaitForDisconnections(ConnectionSet& removed, ConnectionSet& current, const ConnectionSet& previous,
                               int timeoutMilliseconds);

    std::vector<std::string> Errors() const;
    // Throws the recorded failures as one Kor::Exception after stopping the server.
    void ThrowErrors();

protected:
    // What the destructor does, for derived destructors that must stop the I/O thread before
    // their own members go: Stop with close code 1000, and the loop stopped even when closing
    // a connection fails.
    void Shutdown() noexcept;

    // The send-queue bound of each connection (see QueuedBytes), maximumConnectionQueue unless
    // the server or a test needs a smaller one; set before Run.
    std::size_t connectionQueueLimit = maximumConnectionQueue;

    // What a derived server is shown of an opening handshake to judge it.
    struct Handshake {
        // The peer's address and port, as ConnectionName gives them.
        std::string peer;
        // The page that the peer speaks for, as the request names it: its Origin field, or
        // Sec-WebSocket-Origin as the protocol's drafts 7 and 8 call it, the values of a repeated
        // field joined by ", ". None when the request has no such field, as from programs that
        // are no browser; a browser sends one with every handshake.
        std::optional<std::string> origin;
    };
    // Runs on the I/O thread once a handshake has been read, before its connection opens: none
    // lets it open; a sentence refuses it, which the peer gets as the body of an HTTP 403
    // (Forbidden) answer. A refused connection never opens and is no failure: it reaches
    // neither OnFail nor Errors. Whatever the judge throws refuses the handshake with HTTP 500.
    // Every handshake opens unless a derived server judges otherwise.
    virtual std::optional<std::string> JudgeHandshake(const Handshake& handshake);

    virtual void OnOpen(ConnectionHandle connection);
    virtual void OnClose(ConnectionHandle connection);
    virtual void OnFail(ConnectionHandle connection);
    virtual void OnInterrupt(ConnectionHandle connection);
    virtual void OnMessage(ConnectionHandle connection, MessagePointer message);

private:
    struct Endpoint;
    struct SendQueue;

    // Whether the handshake may go on to open its connection; JudgeHandshake decides.
    bool OnValidatePrivate(ConnectionHandle connection);
    void OnOpenPrivate(ConnectionHandle connection);
    void OnClosePrivate(ConnectionHandle connection);
    void OnFailPrivate(ConnectionHandle connection);
    void OnInterruptPrivate(ConnectionHandle connection);
    void OnMessagePrivate(ConnectionHandle connection, MessagePointer message);
    void UpdateConnections(const ConnectionHandle& connection, bool opened);
    void RunIoLoop();
    void RecordError(std::string error);
    void StopLoop();
    // Sends the closing handshake; the sentence of the failure, empty when it went out.
    std::string StartClose(const ConnectionHandle& connection, std::uint16_t code, const std::string& reason);
    void SendFrame(ConnectionHandle connection, const void* bytes, std::size_t count, Opcode opcode);
    // Queues the frame, prepared for the wire, on the connection, counted in its queue until the
    // library lets go of it; frames to a peer of the legacy framing go as the library frames them.
    template <typename Connection>
    std::weak_ptr<const void> QueueFrame(const ConnectionHandle& handle, Connection& connection,
                                         const MessagePointer& frame);
    static void CheckSendSize(std::size_t count);
    // Throws, and drops the connection as lost with a warning naming it, when the frame would
    // take its queue beyond connectionQueueLimit; throws for a connection dropped before.
    template <typename Connection>
    void CheckQueue(const ConnectionHandle& handle, const Connection& connection, SendQueue& queue, std::size_t charge);
    std::shared_ptr<SendQueue> QueueOf(const ConnectionHandle& connection) const;
    // Ends the connection without a closing handshake, which could only queue behind the frames
    // that its peer does not read; the close handler runs as for any other close.
    void DropConnection(const ConnectionHandle& connection);

    // Waits for connections that previous lacks (added) or that the set lost (not added).
    bool WaitForDifference(bool added, ConnectionSet& changed, ConnectionSet& current, const ConnectionSet& previous,
                           int timeoutMilliseconds);
    template <typename Condition>
    bool WaitUntil(const char* notRunningMessage, int timeoutMilliseconds, Condition&& condition);

    std::unique_ptr<Endpoint> m_endpoint;
    ConnectionSet m_connections;
    mutable std::mutex m_connectionMutex;
    std::condition_variable m_connectionCondition;
    std::vector<std::string> m_errors;
    // The send queue of each open connection.
    std::map<ConnectionHandle, std::shared_ptr<SendQueue>, std::owner_less<ConnectionHandle>> m_sendQueues;
    mutable std::mutex m_sendQueueMutex;
    Thread m_ioThread;
};

} // namespace Kor::WebSocket
