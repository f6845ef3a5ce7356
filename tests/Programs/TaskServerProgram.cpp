// A task server with the test handlers, for clients in other processes. It listens on the
// address given as the first argument (loopback by default) and a port the system chooses,
// prints "PORT=" and the port on its own line, and serves until SIGTERM or SIGINT.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "Kor/Core/Termination.h"
#include "Kor/WebSocket/TaskServer.h"
#include "Support/Eventually.h"
#include "Support/TestTaskHandlers.h"

namespace {

class ProgramServer : public Kor::WebSocket::TaskServer {
public:
    ProgramServer() { SetTaskFunctions(Kor::Testing::TestTaskHandlers(*this)); }
};

} // namespace

int main(int argc, char** argv) {
    const std::string address = argc > 1 ? argv[1] : "127.0.0.1";
    ProgramServer server;
    std::thread announce([&server] {
        Kor::Testing::Eventually([&server] { return server.LocalPort() != 0 || Kor::Termination::signal != 0; });
        std::cout << "PORT=" << server.LocalPort() << std::endl;
    });
    int status = 0;
    try {
        server.Run(0, address);
    } catch (const std::exception& exception) {
        std::cerr << exception.what() << std::endl;
        Kor::Termination::signal = 8;
        status = 1;
    }
    announce.join();
    return status;
}
