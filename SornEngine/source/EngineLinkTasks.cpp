#include <exception>
#include <string>
#include <utility>

#include <glog/logging.h>
#include <websocketpp/frame.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include "Engine.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/SornTask.h"
#include "ScannerFrames.h"

namespace Kor::Sorn {

bool Engine::TakeLinkTask(Connection& connection, const WebSocket::MessagePointer& message) {
    if (message->get_opcode() != websocketpp::frame::opcode::text) {
        return false;
    }
    const auto& text = message->get_payload();
    const auto connect = SornTask::Name(SornTask::ConnectScanner);
    const auto disconnect = SornTask::Name(SornTask::DisconnectScanner);
    // Most frames are no link task; they are left to be parsed once, by whoever serves them. A
    // frame with escapes may spell a name in them, so only the parser can tell.
    if (text.find(connect) == std::string::npos && text.find(disconnect) == std::string::npos &&
        text.find('\\') == std::string::npos) {
        return false;
    }
    nlohmann::json frame;
    try {
        frame = WebSocket::Protocol::ParseFrame(text);
    } catch (const std::exception&) {
        // The task server refuses it as it refuses any broken frame.
        return false;
    }
    const auto task = frame.is_object() ? frame.find("Task") : frame.end();
    if (task == frame.end() || !task->is_object()) {
        return false;
    }
    const auto type = task->find("Type");
    if (type == task->end() || !type->is_string() || (*type != connect && *type != disconnect)) {
        return false;
    }
    try {
        (void)FrameTaskIndex(*task);
    } catch (const std::exception&) {
        return false;
    }
    // At arrival, not when its turn comes: a set-up still waiting for a silent scanner is given up
    // for the newer wish at once.
    const auto generation = EndReconnectSeries();
    _linkJobs.Post([this, connection, task = Task(std::move(*task)), generation]() mutable {
        RunLinkTask(std::move(connection), std::move(task), generation);
    });
    return true;
}

void Engine::RunLinkTask(Connection connection, Task task, std::int64_t generation) {
    try {
        ReportStarted(connection, task);
        if (task.Type() == SornTask::Name(SornTask::ConnectScanner)) {
            ConnectScannerAs(task, ReadInput<std::string>(task), generation);
        } else {
            DisconnectScannerAs(task);
        }
        ReportCompleted(connection, task);
    } catch (const Kor::Exception& error) {
        LOG(ERROR) << "Link task exception: " << EscapedControls(error.what());
        ReportFailed(connection, task, error.Message());
    } catch (const std::exception& error) {
        LOG(ERROR) << "Link task exception: " << EscapedControls(error.what());
        ReportFailed(connection, task, error.what());
    }
}

} // namespace Kor::Sorn
