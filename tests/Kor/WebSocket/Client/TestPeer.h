#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "Support/Patience.h"

namespace Kor::Testing {

// A bare WebSocket server on loopback that plays the peer of a client: it sends whatever frames
// a test gives it (also malformed ones), records the frames it receives and how the client
// closed, and answers pings only when told to.
class TestPeer {
public:
    explicit TestPeer(bool answerPings = true) : m_answerPings(answerPings) {
        m_server.clear_access_channels(websocketpp::log::alevel::all);
        m_server.clear_error_channels(websocketpp::log::elevel::all);
        m_server.init_asio();
        m_server.set_reuse_addr(true);
        m_server.set_open_handler([this](websocketpp::connection_hdl connection) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connection = connection;
            ++m_opened;
            m_condition.notify_all();
            if (m_closeOnOpen) {
                m_server.close(connection, 1000, "");
            }
        });
        m_server.set_close_handler([this](websocketpp::connection_hdl connection) {
            const auto closed = m_server.get_con_from_hdl(connection);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closeCode = closed->get_remote_close_code();
            m_closeReason = closed->get_remote_close_reason();
            ++m_closed;
            m_condition.notify_all();
        });
        m_server.set_ping_handler([this](websocketpp::connection_hdl, std::string) {
            ++m_pings;
            return m_answerPings.load();
        });
        m_server.set_message_handler([this](websocketpp::connection_hdl, Server::message_ptr message) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.push_back(message->get_payload());
            m_condition.notify_all();
        });
        m_server.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        m_server.start_accept();
        asio::error_code ignored;
        m_port = m_server.get_local_endpoint(ignored).port();
        m_thread = std::thread([this] { m_server.run(); });
    }

    // The loop ends before the acceptor closes: closing it from this thread while the loop
    // starts the next accept would race on the acceptor.
    ~TestPeer() {
        m_server.stop();
        m_thread.join();
        websocketpp::lib::error_code ignored;
        m_server.stop_listening(ignored);
    }

    int Port() const { return m_port; }
    // Closes every connection as soon as it has opened.
    void CloseOnOpen() { m_closeOnOpen = true; }
    int Pings() const { return m_pings; }

    // Waits until count connections have opened.
    void WaitForOpen(int count = 1) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_condition.wait_for(lock, std::chrono::milliseconds(patientMilliseconds),
                                  [&] { return m_opened >= count; })) {
            throw std::runtime_error("The client did not connect.");
        }
    }

    // Sends to the newest connection.
    void SendText(const std::string& text) { Send(text, websocketpp::frame::opcode::text); }
    void SendBinary(const std::string& bytes) { Send(bytes, websocketpp::frame::opcode::binary); }

    void Close(std::uint16_t code = 1000) { m_server.close(Newest(), code, ""); }

    // The next text the client sent; throws when none arrives in time.
    std::string NextFrame(int timeoutMilliseconds = patientMilliseconds) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_condition.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [&] { return !m_frames.empty(); })) {
            throw std::runtime_error("The client sent nothing.");
        }
        auto frame = std::move(m_frames.front());
        m_frames.pop_front();
        return frame;
    }

    // Waits until a connection has closed; returns the client's close code and reason, or 0.
    std::pair<std::uint16_t, std::string> WaitForClose(int timeoutMilliseconds = patientMilliseconds) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [&] { return m_closed > 0; });
        return {m_closed > 0 ? m_closeCode : 0, m_closeReason};
    }

private:
    using Server = websocketpp::server<websocketpp::config::asio>;

    websocketpp::connection_hdl Newest() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connection;
    }

    void Send(const std::string& payload, websocketpp::frame::opcode::value opcode) {
        m_server.send(Newest(), payload, opcode);
    }

    Server m_server;
    std::atomic<bool> m_answerPings;
    std::atomic<bool> m_closeOnOpen{false};
    std::atomic<int> m_pings{0};
    std::mutex m_mutex;
    std::condition_variable m_condition;
    websocketpp::connection_hdl m_connection;
    int m_opened = 0;
    int m_closed = 0;
    std::uint16_t m_closeCode = 0;
    std::string m_closeReason;
    std::deque<std::string> m_frames;
    int m_port = 0;
    std::thread m_thread;
};

} // namespace Kor::Testing
