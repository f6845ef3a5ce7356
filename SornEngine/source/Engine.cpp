#include "Engine.h"

#include <type_traits>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Server/Serve.h"
#include "Kor/Sorn/Server/TaskTable.h"
#include "Kor/Sorn/Settings/Scan.h"
#include "Kor/Sorn/SornTask.h"
#include "ScannerLink.h"

namespace Kor::Sorn {

Engine::Engine(const std::string& workspaceDirectory) {
    connectionQueueLimit = interfaceQueueBound;
    _workspace.Create(workspaceDirectory);
    LoadScannerSettings();
    SetTaskFunctions(EngineTaskFunctions());
    _reconnectThread = Thread([this] { ReconnectLoop(); });
    _relayWatchThread = Thread([this] { WatchRelayedTasks(); });
}

template <typename Parameter>
decltype(auto) Engine::Argument(Connection& connection, Task& task) {
    using Value = std::decay_t<Parameter>;
    if constexpr (std::is_same_v<Value, LinkedScanner> || std::is_same_v<Value, ScanningScanner>) {
        if (!_connected) {
            KOR_THROW(Value::missing);
        }
        return Value{};
    } else {
        return ProcessingServer::Argument<Parameter>(connection, task);
    }
}

Engine::TaskFunctions Engine::EngineTaskFunctions() {
    auto functions = ProcessingTaskFunctions();
#define KOR_SORN_SERVE_Engine(name, handler) functions[SornTask::Name(SornTask::name)] = Serve(*this, &Engine::handler);
#define KOR_SORN_SERVE_Processing(name, handler)
#define KOR_SORN_SERVE_OpenProject(name, handler)
#define KOR_SORN_SERVE_Scanner(name, handler)
#define KOR_SORN_SERVE(name, owner, handler, route, memory) KOR_SORN_SERVE_##owner(name, handler)
    KOR_SORN_TASK_TABLE(KOR_SORN_SERVE)
#undef KOR_SORN_SERVE
#undef KOR_SORN_SERVE_Scanner
#undef KOR_SORN_SERVE_OpenProject
#undef KOR_SORN_SERVE_Processing
#undef KOR_SORN_SERVE_Engine
    return functions;
}

std::set<std::string> Engine::LocalTasks() {
    return TaskTable::Names([](const TaskTable::Row& row) { return row.owner != TaskTable::Owner::Scanner; });
}

std::set<std::string> Engine::SettingsTasks() {
    return TaskTable::Names([](const TaskTable::Row& row) {
        return row.owner != TaskTable::Owner::Scanner && row.route == TaskTable::Route::Relayed;
    });
}

std::set<std::string> Engine::CalibrationTasks() {
    return TaskTable::Names([](const TaskTable::Row& row) { return row.route == TaskTable::Route::Calibration; });
}

Engine::~Engine() {
    // A link set-up in progress, on the link jobs' thread or the reconnect thread, ends at once.
    EndReconnectSeries();
    _linkJobs.Stop();
    {
        std::lock_guard<std::mutex> lock(_reconnectMutex);
        _stopReconnect = true;
    }
    _reconnectCondition.notify_all();
    _reconnectThread = Thread();
    {
        std::lock_guard<std::mutex> lock(_watchMutex);
        _stopRelayWatch = true;
    }
    _watchCondition.notify_all();
    _relayWatchThread = Thread();
    // While the scanner is still linked: the user interfaces have their answers and the scanner
    // stops what it runs for them.
    WindDownRelays();
    // A restore's requests end at once: the link goes before the restore line is stopped.
    std::shared_ptr<ScannerLink> link;
    {
        std::lock_guard<std::mutex> lock(_linkPointerMutex);
        link = std::move(_link);
    }
    _connected = false;
    StopLink(link);
    FailPendingRequests("The engine is shutting down.");
    // A calibration's switch has failed with the link; what waits behind it fails at once.
    _relayLine.Stop();
    _restoreLine.Stop();
    // The I/O thread calls back into this object; it must end before the members go.
    Shutdown();
}

void Engine::Run(int port, const std::function<void(int)>& listening) {
    // Logged once the port is bound: with port 0, or a port that was taken, the system chooses
    // the one served, and the log must name that one.
    TaskServer::Run(port, listenAddress, [&](int served) {
        LOG(INFO) << "Sorn engine listening on port " << served << " with workspace "
                  << EscapedControls(_workspace.WorkspaceDirectory());
        if (listening) {
            listening(served);
        }
    });
}

std::optional<std::string> Engine::JudgeHandshake(const Handshake& handshake) {
    auto refusal = _origins.Refusal(handshake.origin);
    if (refusal) {
        LOG(WARNING) << "Refused the WebSocket handshake of " << handshake.peer << ": " << *refusal;
    }
    return refusal;
}

int Engine::Scaled(int milliseconds) const { return std::max(1, milliseconds / std::max(1, _timeDivisor)); }

} // namespace Kor::Sorn
