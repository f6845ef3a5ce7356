/*
 * Runs one WebSocket connection on an I/O thread and makes its asynchronous events look blocking
 * to the caller. Connect and Disconnect start an operation, then sleep on m_connectionCondition
 * until a handler on the I/O thread changes m_connection, m_attemptFinished or m_errors under
 * m_connectionMutex. Failures travel the same way: RecordError stores them, and ThrowErrors raises
 * them on the waiting thread. An optional keepalive thread watches m_lastActivity, which incoming
 * messages and pongs refresh. StopLoop joins both threads and readies the endpoint for another
 * Connect.
 */
#include "Kor/WebSocket/Client.h"

#include <chrono>

#include <glog/logging.h>
#include <websocketpp/client.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/WebSocket/ClientConfig.h"

namespace Kor::WebSocket {

using WebSocketClient = websocketpp::client<ClientConfig>;

static_assert(std::is_same_v<WebSocketClient::message_ptr, MessagePointer>,
              "The message type of Connection.h must be the endpoint's.");
static_assert(ClientConfig::max_message_size == Client::maximumSendSize,
              "Peers with the library's defaults refuse larger messages.");

// Keeps the library's endpoint type out of the header, which only declares this struct.
struct Client::Endpoint {
    WebSocketClient client;
};

namespace {

constexpr const char* connectError = "WebSocket client cannot get connection: ";

// Raw ticks of the steady clock, not milliseconds; KeepaliveLoop turns differences back into a
// duration. Changes to the wall clock cannot cause a false timeout.
std::int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The host part of the address: an IPv6 literal goes in brackets, and text that would change
// the meaning of the address (a path, user information, a query) is refused.
std::string UriHost(const std::string& host) {
    if (host.empty() || host.find_first_of("/@?#\\ \t\r\n") != std::string::npos) {
        KOR_THROW(std::string(connectError) + "The host \"" + host + "\" is not a host name or address.");
    }
    // A colon marks an IPv6 literal, whose own colons would be confused with the port separator:
    // "::1" becomes "[::1]", while "[::1]" stays as it is.
    if (host.find(':') != std::string::npos && host.front() != '[') {
        return "[" + host + "]";
    }
    return host;
}

} // namespace

Client::Client() : m_endpoint(std::make_unique<Endpoint>()) {
    auto& client = m_endpoint->client;
    client.clear_access_channels(websocketpp::log::alevel::all);
    // The handlers capture this, so the client must stay at its address while the endpoint lives;
    // they run on the thread that runs the I/O loop.
    client.set_open_handler([this](ConnectionHandle connection) { OnOpenPrivate(std::move(connection)); });
    client.set_close_handler([this](ConnectionHandle connection) { OnClosePrivate(std::move(connection)); });
    client.set_fail_handler([this](ConnectionHandle connection) { OnFailPrivate(std::move(connection)); });
    client.set_interrupt_handler([this](ConnectionHandle connection) { OnInterruptPrivate(std::move(connection)); });
    client.set_message_handler([this](ConnectionHandle connection, MessagePointer message) {
        OnMessagePrivate(std::move(connection), std::move(message));
    });
    client.set_pong_handler([this](ConnectionHandle connection, std::string payload) {
        OnPong(std::move(connection), std::move(payload));
    });
    client.init_asio();
    // Tasks are small frames sent one after the other; without this the second one waits for
    // the peer's delayed acknowledgement of the first.
    client.set_tcp_post_init_handler([this](ConnectionHandle connection) {
        websocketpp::lib::error_code noConnection;
        // The lookup with an error code skips a connection that is already gone instead of
        // throwing. Failing to set the option only costs speed, so that error is dropped.
        if (const auto opened = m_endpoint->client.get_con_from_hdl(connection, noConnection)) {
            asio::error_code ignored;
            opened->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        }
    });
}

// A derived object's overrides are already gone here, so late events would reach only the empty
// base handlers. After an earlier Shutdown this call finds no connection and no thread left to
// join.
Client::~Client() { Shutdown(); }

void Client::Shutdown() noexcept {
    try {
        Disconnect(1000, "");
    } catch (const std::exception& exception) {
        LOG(WARNING) << "WebSocket client closed with an error: " << EscapedControls(exception.what());
    } catch (...) {
    }
    // In a block of its own, so the threads are joined even when Disconnect threw.
    try {
        StopLoop();
    } catch (...) {
    }
}

void Client::Connect(const std::string& host, int port) {
    // The old connection and its threads must be gone first: the endpoint is reused, and
    // m_ioThread is assigned again below.
    Disconnect(1000, "");
    StopLoop();
    const auto uri = "ws://" + UriHost(host) + ":" + std::to_string(port);
    auto& client = m_endpoint->client;
    websocketpp::lib::error_code error;
    const auto connection = client.get_connection(uri, error);
    if (error) {
        KOR_THROW(connectError + error.message());
    }
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        // Cleared before the attempt starts; a value left from an earlier connection would end the
        // wait below at once.
        m_attemptFinished = false;
    }
    // This only queues the work, and nothing moves until the loop runs. Queueing comes first
    // because a loop without work returns immediately.
    client.connect(connection);
    m_ioThread = Thread([this] { RunIoLoop(); });
    bool connected = false;
    {
        std::unique_lock<std::mutex> lock(m_connectionMutex);
        // Ends when the connection opened, failed, or opened and closed again. The connected state
        // is read under the same lock, so it belongs to the outcome that ended the wait.
        m_connectionCondition.wait(lock, [&] { return m_attemptFinished || !m_errors.empty(); });
        connected = !m_connection.expired();
    }
    ThrowErrors();
    // No failure was recorded, yet the handle is empty: the connection closed before this thread
    // woke up. ThrowErrors had nothing to throw, so the loop is stopped here.
    if (!connected) {
        StopLoop();
        KOR_THROW("WebSocket connection to " + uri + " was closed while it was being opened.");
    }
    StartKeepalive();
}

void Client::RunIoLoop() {
    // Whatever escapes the loop is recorded and the loop goes on: an exception leaving this
    // thread would end the whole process.
    for (;;) {
        try {
            m_endpoint->client.run();
            // Reached when StopLoop stops the endpoint or no work remains.
            return;
        } catch (const std::exception& exception) {
            RecordError(std::string("Client I/O loop failed: ") + exception.what());
        } catch (...) {
            RecordError("Client I/O loop failed: Unknown exception.");
        }
    }
}

void Client::Disconnect(std::uint16_t code, const std::string& reason) {
    const auto connection = CurrentConnection();
    // Without a connection no close event would come, so waiting would never end. Only keepalive
    // stops here; callers that also need the I/O thread gone call StopLoop.
    if (connection.expired()) {
        StopKeepalive();
        return;
    }
    websocketpp::lib::error_code error;
    // Starts the closing handshake and returns; OnClosePrivate reports its end by emptying
    // m_connection.
    m_endpoint->client.close(connection, code, reason, error);
    if (error) {
        // Never on standard output: a program's output may carry lines that others read.
        LOG(WARNING) << "Error code:  " << error.message();
    }
    {
        // The lock is dropped before StopLoop, which joins the I/O thread: a handler on that
        // thread may need this mutex to finish.
        std::unique_lock<std::mutex> lock(m_connectionMutex);
        m_connectionCondition.wait(lock, [&] { return m_connection.expired() || !m_errors.empty(); });
    }
    StopLoop();
    ThrowErrors();
}

void Client::Stop() {
    // Without an I/O loop an open connection could never finish its close.
    if (IsConnected()) {
        Disconnect(1000, "");
    }
    // Also ends a loop that has no open connection. After Disconnect it finds the threads already
    // joined.
    StopLoop();
}

void Client::StopLoop() {
    // Keepalive goes first because its thread uses the endpoint. The reset comes last: a stopped
    // loop must be reset before it can run again, and not while a thread is still inside it.
    StopKeepalive();
    m_endpoint->client.stop();
    if (m_ioThread.joinable()) {
        m_ioThread.join();
    }
    m_endpoint->client.reset();
}

ConnectionHandle Client::CurrentConnection() const {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    // The copy is a weak handle: it does not keep the connection alive, so it can expire right
    // after the lock is released.
    return m_connection;
}

void Client::Send(const std::string& text, Opcode opcode) {
    // A peer refuses a larger message by closing the connection, which would take every task
    // of that connection with it; refusing here fails only the one send.
    SendFrame(text.data(), text.size(), opcode);
}

void Client::Send(const void* bytes, std::size_t count, Opcode opcode) { SendFrame(bytes, count, opcode); }

void Client::SendFrame(const void* bytes, std::size_t count, Opcode opcode) {
    if (count > maximumSendSize) {
        KOR_THROW("Client cannot send data of size " + std::to_string(count) + " bytes. The maximum size is " +
                  std::to_string(maximumSendSize) + " bytes.");
    }
    websocketpp::lib::error_code error;
    // Queues the frame for the I/O thread. Without a connection the empty handle yields an error,
    // which is thrown below.
    m_endpoint->client.send(CurrentConnection(), bytes, count,
                            opcode == Opcode::Text ? websocketpp::frame::opcode::text
                                                   : websocketpp::frame::opcode::binary,
                            error);
    if (error) {
        KOR_THROW("Client cannot send data: " + error.message());
    }
}

// A connection still going through its closing handshake counts as connected until the close
// handler has run.
bool Client::IsConnected() const { return !CurrentConnection().expired(); }

std::string Client::ConnectionName(ConnectionHandle connection) const {
    return m_endpoint->client.get_con_from_hdl(connection)->get_remote_endpoint();
}

std::size_t Client::ConnectionBufferSize() const {
    return m_endpoint->client.get_con_from_hdl(CurrentConnection())->get_buffered_amount();
}

void Client::EnableKeepalive(int intervalMilliseconds, int timeoutMilliseconds) {
    m_keepaliveInterval = intervalMilliseconds;
    m_keepaliveTimeout = timeoutMilliseconds;
}

void Client::StartKeepalive() {
    if (m_keepaliveInterval <= 0) {
        return;
    }
    // Starts the silence at zero; an old or initial timestamp could make the first check time out
    // at once.
    TouchKeepalive();
    {
        std::lock_guard<std::mutex> lock(m_keepaliveMutex);
        m_keepaliveStop = false;
    }
    m_keepaliveThread = Thread([this] { KeepaliveLoop(); });
}

void Client::StopKeepalive() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the loop's test
        // and its sleep. The join follows outside the lock, since the loop needs the mutex to wake
        // and leave.
        std::lock_guard<std::mutex> lock(m_keepaliveMutex);
        m_keepaliveStop = true;
    }
    m_keepaliveCondition.notify_all();
    if (m_keepaliveThread.joinable()) {
        m_keepaliveThread.join();
    }
}

void Client::TouchKeepalive() { m_lastActivity.exchange(Now()); }

// Checks the silence once per interval. With an interval of 1000 ms and a timeout of 3500 ms, a
// silent server is pinged at about 1000, 2000 and 3000 ms and the connection is closed at about
// 4000 ms, the first check past the timeout.
void Client::KeepaliveLoop() {
    const auto interval = std::chrono::milliseconds(m_keepaliveInterval);
    const int timeout = m_keepaliveTimeout;
    std::unique_lock<std::mutex> lock(m_keepaliveMutex);
    while (!m_keepaliveStop) {
        // The wait releases m_keepaliveMutex while it sleeps. True means a stop was requested;
        // false means the interval passed and a check is due.
        if (m_keepaliveCondition.wait_until(lock, std::chrono::steady_clock::now() + interval,
                                            [&] { return m_keepaliveStop; })) {
            return;
        }
        ConnectionHandle connection;
        {
            // Never blocks on the connection mutex: whoever holds it may be waiting for us.
            std::unique_lock<std::mutex> connectionLock(m_connectionMutex, std::try_to_lock);
            if (!connectionLock.owns_lock()) {
                // Skips this check; the next one comes an interval later.
                continue;
            }
            connection = m_connection;
        }
        if (connection.expired()) {
            continue;
        }
        const auto elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::duration(Now() - m_lastActivity.load()))
                                                  .count());
        websocketpp::lib::error_code ignored;
        // Tested before the ping, so a timeout no longer than the interval closes a silent
        // connection without pinging it first.
        if (elapsed >= timeout) {
            LOG(WARNING) << "Connection keepalive timed out (" << elapsed
                         << " ms without traffic).  Closing the connection.";
            m_endpoint->client.close(connection, websocketpp::close::status::going_away, "keepalive timeout", ignored);
        } else if (elapsed >= interval.count()) {
            m_endpoint->client.ping(connection, "", ignored);
        }
    }
}

// The answer to a ping counts as traffic, so an idle but responding server keeps its connection.
void Client::OnPong(ConnectionHandle, std::string) { TouchKeepalive(); }

void Client::ThrowErrors() {
    std::string message;
    {
        // Taking the errors out under the lock reports each one once. The lock must be free again
        // before StopLoop joins the I/O thread, whose handlers take it too.
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        if (m_errors.empty()) {
            return;
        }
        message = Protocol::CombinedErrors(m_errors);
        m_errors.clear();
    }
    StopLoop();
    KOR_THROW(message);
}

void Client::RecordError(std::string error) {
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        Protocol::RecordCapped(m_errors, std::move(error));
        // Ends Connect's wait even when no connection ever opened.
        m_attemptFinished = true;
    }
    m_connectionCondition.notify_all();
}

void Client::OnOpenPrivate(ConnectionHandle connection) {
    DropExceptions([&] {
        // The handle is stored before OnOpen runs, so an override can already send.
        SetConnection(connection);
        OnOpen(std::move(connection));
    });
}

void Client::OnClosePrivate(ConnectionHandle connection) {
    DropExceptions([&] {
        // Cleared first, so IsConnected is false inside OnClose. This may wake Disconnect while
        // OnClose still runs, but the join in StopLoop waits for the handler to return.
        SetConnection(ConnectionHandle());
        OnClose(std::move(connection));
    });
}

// Both ends of an attempt: the connection opened (the handle) or is gone (an empty handle).
void Client::SetConnection(const ConnectionHandle& connection) {
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        m_connection = connection;
        m_attemptFinished = true;
    }
    m_connectionCondition.notify_all();
}

void Client::OnFailPrivate(ConnectionHandle connection) {
    DropExceptions([&] {
        const auto failed = m_endpoint->client.get_con_from_hdl(connection);
        // The failure is recorded before OnFail runs, so Connect learns of it whatever the
        // override does.
        RecordError("WebSocket connection " + failed->get_remote_endpoint() + " failed: " + failed->get_ec().message() +
                    ".");
        OnFail(std::move(connection));
    });
}

void Client::OnInterruptPrivate(ConnectionHandle connection) {
    DropExceptions([&] {
        OnInterrupt(std::move(connection));
    });
}

void Client::OnMessagePrivate(ConnectionHandle connection, MessagePointer message) {
    DropExceptions([&] {
        // Refreshed on arrival, before the override spends time on the message.
        TouchKeepalive();
        OnMessage(std::move(connection), std::move(message));
    });
}

// Empty defaults: a derived class overrides only the events it needs.
void Client::OnOpen(ConnectionHandle) {}
void Client::OnClose(ConnectionHandle) {}
void Client::OnFail(ConnectionHandle) {}
void Client::OnInterrupt(ConnectionHandle) {}
void Client::OnMessage(ConnectionHandle, MessagePointer) {}

} // namespace Kor::WebSocket
