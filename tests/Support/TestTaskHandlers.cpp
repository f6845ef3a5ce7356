/*
 * Supplies a task server with named handlers that provoke its behaviours: output, failure,
 * progress, cancellation and buffer transfer. The handlers that send, receive or check for
 * cancelling hold the server by reference, so it must outlive the returned map. The others touch
 * only their task or throw.
 */
#include "TestTaskHandlers.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "Kor/Core/Exception.h"
#include "Support/Patience.h"

namespace Kor::Testing {

using WebSocket::Buffer;
using WebSocket::Progress;
using WebSocket::Task;
using nlohmann::json;

std::string PatternBytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        // The bytes run 3, 10, 17 and so on, and repeat after 256. No value occurs twice within
        // such a run, so a test can notice misplaced bytes.
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    }
    return bytes;
}

WebSocket::TaskServer::TaskFunctions TestTaskHandlers(WebSocket::TaskServer& server) {
    WebSocket::TaskServer::TaskFunctions handlers;
    handlers["Echo"] = [](std::weak_ptr<void>&, Task& task) { task.SetOutput(task.InputOr(json())); };
    handlers["Fail"] = [](std::weak_ptr<void>&, Task&) { KOR_THROW("The handler failed on purpose."); };
    handlers["FailPlain"] = [](std::weak_ptr<void>&, Task&) { throw std::runtime_error("A plain failure."); };
    // An int is no std::exception, so only a handler for int or a catch-all catches it.
    handlers["FailOdd"] = [](std::weak_ptr<void>&, Task&) { throw 42; };
    handlers["Progress"] = [&server](std::weak_ptr<void>& connection, Task& task) {
        server.SendProgress(connection, task, Progress{1, 2, "first"});
        server.SendProgress(connection, task, "Other", Progress{1, 1, "other"});
        server.SendProgress(connection, task, Progress{2, 2, "second"});
        task.SetOutput("done");
    };
    handlers["ProgressEdit"] = [&server](std::weak_ptr<void>& connection, Task& task) {
        server.SendProgress(connection, task, Progress{1, 2, "before"});
        // Editing the task between two progress messages lets a test compare what is sent before
        // and after the change.
        task["Input"]["edited"] = true;
        server.SendProgress(connection, task, Progress{2, 2, "after"});
    };
    handlers["Wait"] = [&server](std::weak_ptr<void>&, Task& task) {
        // Only an exception from CheckForCancel can end the loop early. The limit of 300 seconds
        // lets a task that is never cancelled finish with an output that says so.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (std::chrono::steady_clock::now() < end) {
            server.CheckForCancel();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        task.SetOutput("not cancelled");
    };
    handlers["EchoBuffer"] = [&server](std::weak_ptr<void>& connection, Task& task) {
        // The empty object stands in for a missing input, so that the timeout can still fall back
        // to its default.
        const int timeout = task.InputOr(json::object()).value("timeout", patientMilliseconds);
        auto buffer = server.GetBuffer(connection, task, 0, timeout);
        // A descriptor goes into the reply only when one arrived, so the echo does not add a null
        // one.
        const auto header = buffer.descriptor.is_null()
                                ? Buffer::Message(task, 0, buffer.data.size())
                                : Buffer::Message(task, 0, buffer.data.size(), buffer.descriptor);
        server.SendBuffer(connection, header, buffer.data.data(), buffer.data.size());
        task.SetOutput(json{{"size", buffer.data.size()}});
    };
    handlers["Download"] = [&server](std::weak_ptr<void>& connection, Task& task) {
        const auto bytes = PatternBytes(task.Input<std::size_t>());
        server.SendBuffer(connection, Buffer::Message(task, 0, bytes.size()), bytes.data(), bytes.size());
    };
    handlers["Message"] = [&server](std::weak_ptr<void>& connection, Task& task) {
        server.SendMessage(connection, task.Input<json>());
    };
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 cannot continue it. The string is
    // therefore invalid UTF-8, which the JSON library by default refuses to serialise.
    handlers["BadOutput"] = [](std::weak_ptr<void>&, Task& task) { task.SetOutput(std::string("\xC3\x28")); };
    handlers["Repeat"] = [](std::weak_ptr<void>&, Task& task) {
        task.SetOutput(std::string(task.Input<std::size_t>(), 'x'));
    };
    return handlers;
}

} // namespace Kor::Testing
