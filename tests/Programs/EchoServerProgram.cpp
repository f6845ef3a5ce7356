// A plain WebSocket echo server on the library's server endpoint, the baseline that the task
// server is measured against. It listens on loopback and a port the system chooses, prints
// "PORT=" and the port on its own line, and serves until SIGTERM or SIGINT.

#include <chrono>
#include <iostream>
#include <thread>

#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include "Kor/Core/Termination.h"
#include "Kor/WebSocket/Server.h"

namespace {

class EchoServer : public Kor::WebSocket::Server {
protected:
    void OnMessage(Kor::WebSocket::ConnectionHandle connection, Kor::WebSocket::MessagePointer message) override {
        const auto& payload = message->get_payload();
        const bool text = message->get_opcode() == websocketpp::frame::opcode::text;
        Send(connection, payload.data(), payload.size(),
             text ? Kor::WebSocket::Opcode::Text : Kor::WebSocket::Opcode::Binary);
    }
};

} // namespace

int main() {
    EchoServer server;
    server.Run(0, "127.0.0.1");
    std::cout << "PORT=" << server.LocalPort() << std::endl;
    while (Kor::Termination::signal == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}
