#include "Engine.h"

#include <glog/logging.h>

#include "Kor/Sorn/SornTask.h"
#include "ScannerLink.h"

namespace Kor::Sorn {

Engine::Engine(const std::string& workspaceDirectory) {
    _workspace.Create(workspaceDirectory);
    LoadScannerSettings();
    const auto functions = EngineTaskFunctions();
    for (const auto& entry : functions) {
        _localTasks.insert(entry.first);
    }
    for (const auto task : {SornTask::ListSettings, SornTask::PushSettings, SornTask::UpdateSettings,
                            SornTask::ClearSettings}) {
        _settingsTasks.insert(SornTask::Name(task));
    }
    for (const auto task : {SornTask::CalibrateCameras, SornTask::CalibrateTurntable,
                            SornTask::RestoreFactoryCalibration}) {
        _calibrationTasks.insert(SornTask::Name(task));
    }
    for (const auto task : {SornTask::ConnectScanner, SornTask::DisconnectScanner, SornTask::GetScannerStatus}) {
        _linkTasks.insert(SornTask::Name(task));
    }
    SetTaskFunctions(functions);
    _reconnectThread = Thread([this] { ReconnectLoop(); });
    _relayWatchThread = Thread([this] { WatchRelayedTasks(); });
}

Engine::TaskFunctions Engine::EngineTaskFunctions() {
    auto functions = ProcessingTaskFunctions();
    const auto add = [&](SornTask::Type type, void (Engine::*handler)(Connection&, Task&)) {
        functions[SornTask::Name(type)] = [this, handler](Connection& connection, Task& task) {
            (this->*handler)(connection, task);
        };
    };
    add(SornTask::ConnectScanner, &Engine::ConnectScannerTask);
    add(SornTask::DisconnectScanner, &Engine::DisconnectScannerTask);
    add(SornTask::GetScannerStatus, &Engine::GetScannerStatus);
    add(SornTask::DiscoverScanners, &Engine::DiscoverScannersTask);
    add(SornTask::ListScannerProjects, &Engine::ListScannerProjectsTask);
    add(SornTask::RemoveScannerProjects, &Engine::RemoveScannerProjectsTask);
    add(SornTask::StorageInfo, &Engine::StorageInfoTask);
    add(SornTask::DownloadScannerProject, &Engine::DownloadScannerProjectTask);
    add(SornTask::PullProject, &Engine::PullProjectTask);
    add(SornTask::PushProject, &Engine::PushProjectTask);
    add(SornTask::NewScan, &Engine::NewScan);
    return functions;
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
        std::lock_guard<std::mutex> lock(_forwardedMutex);
        _stopRelayWatch = true;
    }
    _forwardedCondition.notify_all();
    _relayWatchThread = Thread();
    // Requests of the restore threads end at once: the link goes before they are joined.
    std::shared_ptr<ScannerLink> link;
    {
        std::lock_guard<std::mutex> lock(_linkPointerMutex);
        link = std::move(_link);
    }
    _connected = false;
    StopLink(link);
    FailPendingRequests("The engine is shutting down.");
    std::list<Thread> restores;
    {
        std::lock_guard<std::mutex> lock(_restoreMutex);
        _stopping = true;
        restores = std::move(_restoreThreads);
    }
    restores.clear();
    // The I/O thread calls back into this object; it must end before the members go.
    Shutdown();
}

void Engine::Run(int port, const std::function<void(int)>& listening) {
    LOG(INFO) << "Sorn engine listening on port " << port << " with workspace " << _workspace.WorkspaceDirectory();
    TaskServer::Run(port, listenAddress, listening);
}

int Engine::Scaled(int milliseconds) const { return std::max(1, milliseconds / std::max(1, _timeDivisor)); }

} // namespace Kor::Sorn
