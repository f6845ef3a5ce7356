#include "Engine.h"

#include <glog/logging.h>

#include "Kor/Sorn/SornTask.h"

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
    SetTaskFunctions(functions);
}

Engine::TaskFunctions Engine::EngineTaskFunctions() {
    auto functions = ProcessingTaskFunctions();
    functions[SornTask::Name(SornTask::DiscoverScanners)] = [this](Connection& connection, Task& task) {
        DiscoverScannersTask(connection, task);
    };
    return functions;
}

Engine::~Engine() {
    // The I/O thread calls back into this object; it must end before the members go.
    Shutdown();
}

void Engine::Run(int port, const std::function<void(int)>& listening) {
    LOG(INFO) << "Sorn engine listening on port " << port << " with workspace " << _workspace.WorkspaceDirectory();
    TaskServer::Run(port, listenAddress, listening);
}

} // namespace Kor::Sorn
