#include "Kor/WebSocket/Server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>

#include <glog/logging.h>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>
#include <websocketpp/utf8_validator.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/WebSocket/SharedPayload.h"

namespace Kor::WebSocket {

using WebSocketServer = websocketpp::server<websocketpp::config::asio>;

static_assert(std::is_same_v<WebSocketServer::message_ptr, MessagePointer>,
              "The message type of Connection.h must be the endpoint's.");
static_assert(websocketpp::config::asio::max_message_size == Server::maximumSendSize,
              "Peers with the library's defaults refuse larger messages.");
static_assert(websocketpp::config::asio::timeout_close_handshake == Server::closeHandshakeMilliseconds,
              "Disconnect drops a connection when the library would give up its close itself.");

struct Server::Endpoint {
    WebSocketServer server;
    std::atomic<bool> running{false};
    std::atomic<int> port{0};
};

struct Server::SendQueue {
    std::atomic<std::size_t> bytes{0};
    // The largest frame sent to the connection so far.
    std::atomic<std::size_t> largestFrame{0};
    std::atomic<bool> dropped{false};
};

namespace {

websocketpp::frame::opcode::value ToLibrary(Opcode opcode) {
    return opcode == Opcode::Text ? websocketpp::frame::opcode::text : websocketpp::frame::opcode::binary;
}

// A message holding the payload itself, framed here for a peer with today's framing (versions
// 7, 8 and 13: unmasked from a server, no extensions here), so that it goes onto the wire as it is
// and the queue can count it until the library lets go of it; text is checked for UTF-8 as the
// library would. The legacy framing of version 0 is left to the library, which frames a copy.
bool TodaysFraming(WebSocketServer::connection_type& connection) {
    return websocketpp::processor::get_websocket_version(connection.get_request()) > 0;
}

WebSocketServer::message_ptr PreparedFrame(WebSocketServer::connection_type& connection, std::string&& payload,
                                           Opcode opcode) {
    auto message = connection.get_message(ToLibrary(opcode), 0);
    message->get_raw_payload() = std::move(payload);
    if (TodaysFraming(connection)) {
        if (opcode == Opcode::Text && !websocketpp::utf8_validator::validate(message->get_payload())) {
            KOR_THROW("Server cannot send data: " +
                      websocketpp::processor::error::make_error_code(websocketpp::processor::error::invalid_payload)
                          .message());
        }
        PrepareFrame(*message, opcode);
    }
    return message;
}

// The request's Origin field, or Sec-WebSocket-Origin as the protocol's drafts 7 and 8 call it.
std::optional<std::string> RequestOrigin(const WebSocketServer::connection_type::request_type& request) {
    const auto& fields = request.get_headers();
    for (const char* name : {"Origin", "Sec-WebSocket-Origin"}) {
        if (const auto field = fields.find(name); field != fields.end()) {
            return field->second;
        }
    }
    return std::nullopt;
}

// Holds a queued frame for the library and counts it in its connection's queue until the
// library lets go of it.
class CountedFrame {
public:
    CountedFrame(MessagePointer frame, std::shared_ptr<std::atomic<std::size_t>> queued, std::size_t charge)
        : m_frame(std::move(frame)), m_queued(std::move(queued)), m_charge(charge) {
        *m_queued += m_charge;
    }
    CountedFrame(const CountedFrame&) = delete;
    CountedFrame& operator=(const CountedFrame&) = delete;
    ~CountedFrame() { *m_queued -= m_charge; }

    Message* Frame() const { return m_frame.get(); }

private:
    MessagePointer m_frame;
    std::shared_ptr<std::atomic<std::size_t>> m_queued;
    std::size_t m_charge;
};

std::size_t Charge(const Message& frame) {
    return frame.get_header().size() + frame.get_payload().size() + Server::queuedFrameOverhead;
}

ConnectionSet Difference(const ConnectionSet& from, const ConnectionSet& without) {
    ConnectionSet difference;
    std::set_difference(from.begin(), from.end(), without.begin(), without.end(),
                        std::inserter(difference, difference.end()), std::owner_less<ConnectionHandle>());
    return difference;
}

} // namespace

bool SameConnections(const ConnectionSet& first, const ConnectionSet& second) {
    const std::owner_less<ConnectionHandle> less;
    return std::equal(first.begin(), first.end(), second.begin(), second.end(),
                      [&](const ConnectionHandle& a, const ConnectionHandle& b) { return !less(a, b) && !less(b, a); });
}

Server::Server() : m_endpoint(std::make_unique<Endpoint>()) {
    auto& server = m_endpoint->server;
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.set_validate_handler(
        [this](ConnectionHandle connection) { return OnValidatePrivate(std::move(connection)); });
    server.set_open_handler([this](ConnectionHandle connection) { OnOpenPrivate(std::move(connection)); });
    server.set_close_handler([this](ConnectionHandle connection) { OnClosePrivate(std::move(connection)); });
    server.set_fail_handler([this](ConnectionHandle connection) { OnFailPrivate(std::move(connection)); });
    server.set_interrupt_handler([this](ConnectionHandle connection) { OnInterruptPrivate(std::move(connection)); });
    server.set_message_handler([this](ConnectionHandle connection, MessagePointer message) {
        OnMessagePrivate(std::move(connection), std::move(message));
    });
    server.set_reuse_addr(true);
    server.init_asio();
    // A task's reports are small frames written one after the other; without this the second
    // one waits for the peer's delayed acknowledgement of the first.
    server.set_tcp_post_init_handler([this](ConnectionHandle connection) {
        websocketpp::lib::error_code noConnection;
        if (const auto accepted = m_endpoint->server.get_con_from_hdl(connection, noConnection)) {
            asio::error_code ignored;
            accepted->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        }
    });
}

Server::~Server() { Shutdown(); }

void Server::Shutdown() noexcept {
    try {
        Stop(1000, "");
    } catch (...) {
        // A connection that cannot be closed must not keep the I/O thread alive beyond us.
        try {
            StopLoop();
        } catch (...) {
        }
    }
}

void Server::Run(int port, const std::string& address) {
    Stop(1000, "");
    if (port < 0 || port > 65535) {
        KOR_THROW("Server cannot listen on port " + std::to_string(port) + ".  A port is a number from 0 to 65535.");
    }
    asio::error_code addressError;
    const auto listenAddress = asio::ip::make_address(address, addressError);
    if (addressError) {
        KOR_THROW("Server cannot listen on address \"" + address + "\" : " + addressError.message());
    }
    auto& server = m_endpoint->server;
    server.listen(asio::ip::tcp::endpoint(listenAddress, static_cast<std::uint16_t>(port)));
    server.start_accept();
    asio::error_code portError;
    m_endpoint->port = server.get_local_endpoint(portError).port();
    m_ioThread = Thread([this] { RunIoLoop(); });
    m_endpoint->running = true;
}

void Server::RunIoLoop() {
    // Whatever escapes the loop is recorded and the loop goes on: an exception leaving this
    // thread would end the whole process.
    for (;;) {
        try {
            m_endpoint->server.run();
            return;
        } catch (const std::exception& exception) {
            RecordError(std::string("Server I/O loop failed: ") + exception.what());
        } catch (...) {
            RecordError("Server I/O loop failed: Unknown exception.");
        }
    }
}

void Server::Wait() {
    if (m_ioThread.joinable()) {
        m_ioThread.join();
        m_endpoint->running = false;
    }
}

bool Server::IsRunning() const { return m_endpoint->running; }

int Server::LocalPort() const { return m_endpoint->port; }

void Server::Stop(std::uint16_t code, const std::string& reason) {
    Disconnect(code, reason);
    StopLoop();
}

void Server::StopLoop() {
    m_endpoint->server.stop();
    Wait();
    m_endpoint->server.reset();
}

void Server::Disconnect(std::uint16_t code, const std::string& reason) {
    // A peer that never answers the closing handshake holds its close for the whole handshake
    // time: closed one after the other, every silent peer would add that time to the shutdown.
    // So every close starts at once and one deadline ends all of them; a connection still open
    // then, or opened meanwhile, is dropped without a handshake.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(closeHandshakeMilliseconds);
    ConnectionSet started;
    bool dropping = false;
    std::string failure;
    std::unique_lock<std::mutex> lock(m_connectionMutex);
    while (!m_connections.empty()) {
        const auto waiting = Difference(m_connections, started);
        if (waiting.empty()) {
            if (dropping) {
                m_connectionCondition.wait(lock);
            } else if (m_connectionCondition.wait_until(lock, deadline) == std::cv_status::timeout) {
                dropping = true;
                started.clear();
            }
            continue;
        }
        lock.unlock();
        for (const auto& connection : waiting) {
            if (dropping) {
                DropConnection(connection);
            } else if (auto error = StartClose(connection, code, reason); !error.empty() && failure.empty()) {
                failure = std::move(error);
            }
        }
        lock.lock();
        started.insert(waiting.begin(), waiting.end());
    }
    lock.unlock();
    if (!failure.empty()) {
        KOR_THROW(failure);
    }
}

std::string Server::StartClose(const ConnectionHandle& connection, std::uint16_t code, const std::string& reason) {
    websocketpp::lib::error_code error;
    m_endpoint->server.close(connection, code, reason, error);
    if (!error) {
        return "";
    }
    std::string name;
    try {
        name = ConnectionName(connection);
    } catch (const std::exception&) {
        // Gone meanwhile: the sentence still says what failed.
    }
    return "Cannot close connection " + name + " : " + error.message();
}

void Server::Close(ConnectionHandle connection, std::uint16_t code, const std::string& reason) {
    if (auto error = StartClose(connection, code, reason); !error.empty()) {
        KOR_THROW(error);
    }
    std::unique_lock<std::mutex> lock(m_connectionMutex);
    m_connectionCondition.wait(lock, [&] { return m_connections.count(connection) == 0; });
}

void Server::Send(ConnectionHandle connection, const std::string& text, Opcode opcode) {
    // A peer refuses a larger message by closing the connection, which would take every task
    // of that connection with it; refusing here fails only the one send.
    SendFrame(std::move(connection), text.data(), text.size(), opcode);
}

void Server::Send(ConnectionHandle connection, const void* bytes, std::size_t count, Opcode opcode) {
    SendFrame(std::move(connection), bytes, count, opcode);
}

std::weak_ptr<const void> Server::Send(ConnectionHandle connection, std::string&& payload, Opcode opcode) {
    std::string bytes = std::move(payload);
    CheckSendSize(bytes.size());
    websocketpp::lib::error_code error;
    const auto target = m_endpoint->server.get_con_from_hdl(connection, error);
    if (error) {
        throw ClosedConnection("Server cannot send data: " + error.message(), __FILE__, __LINE__);
    }
    return QueueFrame(connection, *target, PreparedFrame(*target, std::move(bytes), opcode));
}

void Server::Send(ConnectionHandle connection, const MessagePointer& frame) {
    const std::string& payload = frame->get_payload();
    CheckSendSize(payload.size());
    websocketpp::lib::error_code error;
    const auto target = m_endpoint->server.get_con_from_hdl(connection, error);
    if (error) {
        throw ClosedConnection("Server cannot send data: " + error.message(), __FILE__, __LINE__);
    }
    // The frame is prepared for today's framing; the legacy one gets a copy that the library frames.
    QueueFrame(connection, *target,
               TodaysFraming(*target) ? frame : PreparedFrame(*target, std::string(payload), Opcode::Binary));
}

void Server::SendFrame(ConnectionHandle connection, const void* bytes, std::size_t count, Opcode opcode) {
    CheckSendSize(count);
    websocketpp::lib::error_code error;
    const auto target = m_endpoint->server.get_con_from_hdl(connection, error);
    if (error) {
        throw ClosedConnection("Server cannot send data: " + error.message(), __FILE__, __LINE__);
    }
    QueueFrame(connection, *target,
               PreparedFrame(*target, std::string(static_cast<const char*>(bytes), count), opcode));
}

template <typename Connection>
std::weak_ptr<const void> Server::QueueFrame(const ConnectionHandle& handle, Connection& connection,
                                             const MessagePointer& frame) {
    const auto queue = QueueOf(handle);
    MessagePointer queued = frame;
    if (frame->get_prepared()) {
        const auto charge = Charge(*frame);
        CheckQueue(handle, connection, *queue, charge);
        // Shares the frame's ownership: the count falls when the library lets go of the frame.
        const auto counted = std::make_shared<CountedFrame>(
            frame, std::shared_ptr<std::atomic<std::size_t>>(queue, &queue->bytes), charge);
        queued = MessagePointer(counted, counted->Frame());
    } else {
        // The library's copy is counted by its own buffered amount.
        CheckQueue(handle, connection, *queue, frame->get_payload().size());
    }
    if (const auto error = connection.send(queued)) {
        // The library refuses frames once the closing handshake has begun.
        if (error == websocketpp::error::make_error_code(websocketpp::error::invalid_state)) {
            throw ClosedConnection("Server cannot send data: " + error.message(), __FILE__, __LINE__);
        }
        KOR_THROW("Server cannot send data: " + error.message());
    }
    return queued;
}

template <typename Connection>
void Server::CheckQueue(const ConnectionHandle& handle, const Connection& connection, SendQueue& queue,
                        std::size_t charge) {
    if (queue.dropped) {
        throw DroppedConnection(
            "Server cannot send data: The connection was dropped, as its peer did not read what was sent to it.",
            __FILE__, __LINE__);
    }
    const std::size_t queued = std::max<std::size_t>(queue.bytes, connection.get_buffered_amount());
    // The bound holds what waits behind the frame being written, which may be as large as the
    // largest the connection has been sent: a peer that reads as fast as large frames come has one
    // being written while the next waits, and one that stops reading is still dropped by what
    // piles up behind that frame. Floods of small frames are held to the bound itself.
    auto largest = queue.largestFrame.load();
    while (charge > largest && !queue.largestFrame.compare_exchange_weak(largest, charge)) {
    }
    const std::size_t bound = connectionQueueLimit + std::max(largest, charge);
    if (queued + charge <= bound) {
        return;
    }
    if (!queue.dropped.exchange(true)) {
        LOG(WARNING) << "Dropping connection " << ConnectionAddress(handle) << " (" << connection.get_remote_endpoint()
                     << "): " << queued << " bytes wait for its peer to read them, and " << charge
                     << " more would pass the bound of " << bound << " bytes.";
        DropConnection(handle);
    }
    throw DroppedConnection("Server cannot send data: " + std::to_string(queued) +
                                " bytes are waiting for the peer to read them.  The connection is closed as lost.",
                            __FILE__, __LINE__);
}

std::shared_ptr<Server::SendQueue> Server::QueueOf(const ConnectionHandle& connection) const {
    std::lock_guard<std::mutex> lock(m_sendQueueMutex);
    const auto found = m_sendQueues.find(connection);
    // A connection not open (any more) has nothing queued; the library refuses the send.
    return found != m_sendQueues.end() ? found->second : std::make_shared<SendQueue>();
}

void Server::DropConnection(const ConnectionHandle& connection) {
    // The library's connections are handled on the I/O thread only.
    asio::post(m_endpoint->server.get_io_service(), [this, connection] {
        websocketpp::lib::error_code gone;
        if (const auto lost = m_endpoint->server.get_con_from_hdl(connection, gone); !gone) {
            lost->terminate(websocketpp::error::make_error_code(websocketpp::error::general));
        }
    });
}

void Server::CheckSendSize(std::size_t count) {
    if (count > maximumSendSize) {
        KOR_THROW("Server cannot send data of size " + std::to_string(count) + " bytes. The maximum size is " +
                  std::to_string(maximumSendSize) + " bytes.");
    }
}

ConnectionSet Server::Connections() const {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    return m_connections;
}

std::size_t Server::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    return m_connections.size();
}

std::string Server::ConnectionName(ConnectionHandle connection) const {
    return m_endpoint->server.get_con_from_hdl(connection)->get_remote_endpoint();
}

std::size_t Server::ConnectionBufferSize(ConnectionHandle connection) const {
    return m_endpoint->server.get_con_from_hdl(connection)->get_buffered_amount();
}

std::size_t Server::QueuedBytes(ConnectionHandle connection) const {
    // The library's own count, for frames to a peer of the legacy framing.
    return std::max<std::size_t>(QueueOf(connection)->bytes, ConnectionBufferSize(connection));
}

template <typename Condition>
bool Server::WaitUntil(const char* notRunningMessage, int timeoutMilliseconds, Condition&& condition) {
    if (!IsRunning()) {
        KOR_THROW(notRunningMessage);
    }
    std::unique_lock<std::mutex> lock(m_connectionMutex);
    if (timeoutMilliseconds < 0) {
        m_connectionCondition.wait(lock, condition);
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    return m_connectionCondition.wait_until(lock, deadline, condition);
}

namespace {
constexpr const char* notRunningUpdates = "Cannot wait for connection updates.  The server is not running.";
constexpr const char* notRunningConnections = "Cannot wait for connections.  The server is not running.";
constexpr const char* notRunningDisconnections = "Cannot wait for disconnections.  The server is not running.";
constexpr int noTimeout = -1;
} // namespace

void Server::WaitForConnectionUpdate(ConnectionSet& current, const ConnectionSet& previous) {
    WaitForConnectionUpdate(current, previous, noTimeout);
}

bool Server::WaitForConnectionUpdate(ConnectionSet& current, const ConnectionSet& previous, int timeoutMilliseconds) {
    return WaitUntil(notRunningUpdates, timeoutMilliseconds, [&] {
        if (SameConnections(m_connections, previous)) {
            return false;
        }
        current = m_connections;
        return true;
    });
}

void Server::WaitForNewConnections(ConnectionSet& added, ConnectionSet& current, const ConnectionSet& previous) {
    WaitForNewConnections(added, current, previous, noTimeout);
}

bool Server::WaitForNewConnections(ConnectionSet& added, ConnectionSet& current, const ConnectionSet& previous,
                                   int timeoutMilliseconds) {
    return WaitForDifference(true, added, current, previous, timeoutMilliseconds);
}

void Server::WaitForDisconnections(ConnectionSet& removed, ConnectionSet& current, const ConnectionSet& previous) {
    WaitForDisconnections(removed, current, previous, noTimeout);
}

bool Server::WaitForDisconnections(ConnectionSet& removed, ConnectionSet& current, const ConnectionSet& previous,
                                   int timeoutMilliseconds) {
    return WaitForDifference(false, removed, current, previous, timeoutMilliseconds);
}

bool Server::WaitForDifference(bool added, ConnectionSet& changed, ConnectionSet& current, const ConnectionSet& previous,
                               int timeoutMilliseconds) {
    changed.clear();
    return WaitUntil(added ? notRunningConnections : notRunningDisconnections, timeoutMilliseconds, [&] {
        auto difference = added ? Difference(m_connections, previous) : Difference(previous, m_connections);
        if (difference.empty()) {
            return false;
        }
        changed = std::move(difference);
        current = m_connections;
        return true;
    });
}

std::vector<std::string> Server::Errors() const {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    return m_errors;
}

void Server::ThrowErrors() {
    std::string message;
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        if (m_errors.empty()) {
            return;
        }
        message = Protocol::CombinedErrors(m_errors);
        m_errors.clear();
    }
    Stop(1000, "");
    KOR_THROW(message);
}

void Server::RecordError(std::string error) {
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        Protocol::RecordCapped(m_errors, std::move(error));
    }
    m_connectionCondition.notify_all();
}

bool Server::OnValidatePrivate(ConnectionHandle connection) {
    // Whatever fails here refuses: a handshake that could not be judged must not open.
    bool opens = false;
    DropExceptions([&] {
        const auto pending = m_endpoint->server.get_con_from_hdl(connection);
        std::optional<std::string> refusal;
        auto status = websocketpp::http::status_code::forbidden;
        try {
            refusal = JudgeHandshake({pending->get_remote_endpoint(), RequestOrigin(pending->get_request())});
        } catch (const std::exception& error) {
            refusal = std::string("The server cannot judge the handshake: ") + error.what();
            status = websocketpp::http::status_code::internal_server_error;
        }
        if (!refusal) {
            opens = true;
            return;
        }
        pending->set_status(status);
        pending->replace_header("Content-Type", "text/plain; charset=utf-8");
        pending->set_body(*refusal);
    });
    return opens;
}

void Server::OnOpenPrivate(ConnectionHandle connection) {
    DropExceptions([&] {
        UpdateConnections(connection, true);
        OnOpen(std::move(connection));
    });
}

void Server::OnClosePrivate(ConnectionHandle connection) {
    DropExceptions([&] {
        UpdateConnections(connection, false);
        OnClose(std::move(connection));
    });
}

void Server::UpdateConnections(const ConnectionHandle& connection, bool opened) {
    {
        std::lock_guard<std::mutex> lock(m_sendQueueMutex);
        if (opened) {
            m_sendQueues.emplace(connection, std::make_shared<SendQueue>());
        } else {
            m_sendQueues.erase(connection);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        if (opened) {
            m_connections.insert(connection);
        } else {
            m_connections.erase(connection);
        }
    }
    m_connectionCondition.notify_all();
}

void Server::OnFailPrivate(ConnectionHandle connection) {
    DropExceptions([&] {
        const auto failed = m_endpoint->server.get_con_from_hdl(connection);
        if (failed->get_ec() == websocketpp::error::make_error_code(websocketpp::error::rejected)) {
            // Refused by JudgeHandshake, whose server tells of it as it sees fit.
            return;
        }
        RecordError("Websocket connection " + failed->get_remote_endpoint() + " failed: " + failed->get_ec().message() +
                    ".");
        OnFail(std::move(connection));
    });
}

void Server::OnInterruptPrivate(ConnectionHandle connection) {
    DropExceptions([&] {
        OnInterrupt(std::move(connection));
    });
}

void Server::OnMessagePrivate(ConnectionHandle connection, MessagePointer message) {
    DropExceptions([&] {
        OnMessage(std::move(connection), std::move(message));
    });
}

std::optional<std::string> Server::JudgeHandshake(const Handshake&) {
    return std::nullopt;
}
void Server::OnOpen(ConnectionHandle) {}
void Server::OnClose(ConnectionHandle) {}
void Server::OnFail(ConnectionHandle) {}
void Server::OnInterrupt(ConnectionHandle) {}
void Server::OnMessage(ConnectionHandle, MessagePointer) {}

} // namespace Kor::WebSocket
