/*
 * Runs a websocketpp client whose event loop has a thread of its own. Its handlers record frames,
 * opening, closing and failure under one mutex and signal one condition, on which the calling
 * thread waits for what it needs. The constructor returns only with an open connection, and the
 * destructor closes it, stops the loop and joins the thread.
 */
#include "WebSocketTestClient.h"

#include <chrono>
#include <stdexcept>

#include <websocketpp/client.hpp>

#include "Kor/WebSocket/ClientConfig.h"

namespace Kor::Testing {

using Client = websocketpp::client<WebSocket::ClientConfig>;

struct WebSocketTestClient::Endpoint {
    Client client;
    websocketpp::connection_hdl connection;
};

WebSocketTestClient::WebSocketTestClient(int port, const std::string& host, const Headers& headers)
    : m_endpoint(std::make_unique<Endpoint>()) {
    auto& client = m_endpoint->client;
    client.clear_access_channels(websocketpp::log::alevel::all);
    client.clear_error_channels(websocketpp::log::elevel::all);
    client.init_asio();
    // Without the no-delay option TCP may hold small frames back to merge them, which would
    // distort the timing of tests; an error in setting it does not matter.
    client.set_tcp_post_init_handler([this](websocketpp::connection_hdl connection) {
        asio::error_code ignored;
        m_endpoint->client.get_con_from_hdl(connection)->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    });
    client.set_open_handler([this](websocketpp::connection_hdl) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_condition.notify_all();
    });
    // Serves both a close and a failed connection attempt, so the constructor's wait ends at once
    // when the server refuses instead of running into its time-out.
    const auto finished = [this](websocketpp::connection_hdl connection) {
        const auto closed = m_endpoint->client.get_con_from_hdl(connection);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_closeCode = closed->get_remote_close_code();
        m_condition.notify_all();
    };
    client.set_close_handler(finished);
    client.set_fail_handler(finished);
    client.set_message_handler([this](websocketpp::connection_hdl, Client::message_ptr message) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Nobody reads the message after this handler: its bytes are taken over, not copied.
        m_frames.push_back(
            {message->get_opcode() == websocketpp::frame::opcode::text, std::move(message->get_raw_payload())});
        m_condition.notify_all();
    });
    websocketpp::lib::error_code error;
    const auto connection = client.get_connection("ws://" + host + ":" + std::to_string(port), error);
    if (error) {
        throw std::runtime_error("Test client cannot connect: " + error.message());
    }
    for (const auto& [name, value] : headers) {
        connection->append_header(name, value);
    }
    m_endpoint->connection = connection->get_handle();
    client.connect(connection);
    // The thread starts after connect has queued its work, because run returns as soon as the loop
    // has nothing to do.
    m_thread = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait_for(lock, std::chrono::milliseconds(patientMilliseconds), [&] { return m_open || m_closed; });
    if (!m_open) {
        // The failure text is copied while the mutex is still held, since the client's thread
        // writes it.
        const std::string failure = m_failure.empty() ? "" : " Its thread ended with " + m_failure + ".";
        // The handlers lock this mutex, so joining with it held could deadlock. The join itself is
        // needed because the destructor does not run after a constructor throws, and destroying a
        // joinable std::thread ends the program.
        lock.unlock();
        m_endpoint->client.stop();
        m_thread.join();
        throw std::runtime_error("Test client could not open the connection." + failure);
    }
}

WebSocketTestClient::~WebSocketTestClient() {
    try {
        Close();
        // Gives the closing handshake up to 5 seconds; after that the stop ends the loop
        // regardless, so that the join returns.
        WaitForClose(5000);
    } catch (const std::exception&) {
        // A close that cannot even be asked for (no memory left) leaves the connection to the
        // stop below, which drops it.
    }
    m_endpoint->client.stop();
    m_thread.join();
}

void WebSocketTestClient::Run() {
    try {
        m_endpoint->client.run();
    } catch (const std::exception& error) {
        Fail(error.what());
    } catch (...) {
        Fail("an exception of unknown type");
    }
}

// Also marks the connection as closed, so waits for opening or closing end too; the close code
// stays 0 unless a close came before.
void WebSocketTestClient::Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failure = what;
    m_closed = true;
    m_condition.notify_all();
}

void WebSocketTestClient::SendText(const std::string& text) {
    m_endpoint->client.send(m_endpoint->connection, text, websocketpp::frame::opcode::text);
}

void WebSocketTestClient::SendBinary(const std::string& bytes) {
    m_endpoint->client.send(m_endpoint->connection, bytes, websocketpp::frame::opcode::binary);
}

// Frames that arrived before a close or a failure are still handed out first, in order. Only with
// an empty queue does it throw, naming the thread's failure before the close code, and the close
// code before the time-out.
WebSocketTestClient::Frame WebSocketTestClient::Next(int timeoutMilliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A closed connection brings no more frames: waiting out the time would only hide why.
    m_condition.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                         [&] { return !m_frames.empty() || !m_failure.empty() || m_closed; });
    if (m_frames.empty()) {
        ThrowIfFailed("No frame arrived");
        if (m_closed) {
            throw std::runtime_error("No frame arrived: the connection was closed with code " +
                                     std::to_string(m_closeCode) + ".");
        }
        throw std::runtime_error("No frame arrived within " + std::to_string(timeoutMilliseconds) + " ms.");
    }
    auto frame = std::move(m_frames.front());
    m_frames.pop_front();
    return frame;
}

std::string WebSocketTestClient::NextText(int timeoutMilliseconds) {
    auto frame = Next(timeoutMilliseconds);
    if (!frame.text) {
        throw std::runtime_error("A binary frame of " + std::to_string(frame.payload.size()) +
                                 " bytes arrived where a text frame was expected.");
    }
    // A member of a local is not moved implicitly on return, so without std::move the payload
    // would be copied.
    return std::move(frame.payload);
}

// A close does not end this wait, so a connection that closes without sending a frame counts as
// silent once the time is up. A waiting frame gives false at once and stays queued for Next.
bool WebSocketTestClient::Silent(int milliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait_for(lock, std::chrono::milliseconds(milliseconds),
                         [&] { return !m_frames.empty() || !m_failure.empty(); });
    if (m_frames.empty()) {
        ThrowIfFailed("Silence cannot be told");
    }
    return m_frames.empty();
}

void WebSocketTestClient::ThrowIfFailed(const std::string& context) const {
    if (!m_failure.empty()) {
        throw std::runtime_error(context + ": the test client's thread ended with " + m_failure + ".");
    }
}

// The overload with an error code keeps a connection that is already closed from causing an
// exception; the result is ignored. It only starts the closing handshake, and WaitForClose waits
// for its end.
void WebSocketTestClient::Close() {
    websocketpp::lib::error_code error;
    m_endpoint->client.close(m_endpoint->connection, websocketpp::close::status::normal, "", error);
}

// Also returns 0 when the client's thread failed before any close was recorded.
std::uint16_t WebSocketTestClient::WaitForClose(int timeoutMilliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [&] { return m_closed; });
    return m_closed ? m_closeCode : 0;
}

} // namespace Kor::Testing
