#include "Kor/Sorn/Server/ProcessingServer.h"

#include <utility>

#include <glog/logging.h>

#include "Kor/Core/System.h"
#include "Kor/Sorn/Descriptors/ProtocolInfo.h"
#include "Kor/Sorn/Server/CalibrationCardsInput.h"
#include "Kor/Sorn/Server/Serve.h"
#include "Kor/Sorn/Server/TaskTable.h"
#include "Kor/Sorn/Settings/Align.h"
#include "Kor/Sorn/Settings/BoundingBox.h"
#include "Kor/Sorn/Settings/CopyGroups.h"
#include "Kor/Sorn/Settings/CopyProject.h"
#include "Kor/Sorn/Settings/Export.h"
#include "Kor/Sorn/Settings/Group.h"
#include "Kor/Sorn/Settings/HeatMap.h"
#include "Kor/Sorn/Settings/Import.h"
#include "Kor/Sorn/Settings/Merge.h"
#include "Kor/Sorn/Settings/NewGroup.h"
#include "Kor/Sorn/Settings/Project.h"
#include "Kor/Sorn/Settings/RemoveVertices.h"
#include "Kor/Sorn/Settings/Scanner.h"
#include "Kor/Sorn/Settings/Smooth.h"
#include "Kor/Sorn/SornTask.h"

namespace Kor::Sorn {

ProcessingServer::ProcessingServer() = default;

ProcessingServer::~ProcessingServer() {
    // The I/O thread calls the hooks of this class; it must end before the members go.
    Shutdown();
}

WebSocket::TaskServer::TaskFunctions ProcessingServer::ProcessingTaskFunctions() {
    TaskFunctions functions;
#define KOR_SORN_SERVE_Processing(name, handler)                                                                       \
    functions[SornTask::Name(SornTask::name)] = Serve(*this, &ProcessingServer::handler);
#define KOR_SORN_SERVE_OpenProject(name, handler)                                                                      \
    functions[SornTask::Name(SornTask::name)] = ServeOpenProject(&Sorn::OpenProject::handler);
#define KOR_SORN_SERVE_Engine(name, handler)
#define KOR_SORN_SERVE_Scanner(name, handler)
#define KOR_SORN_SERVE(name, owner, handler, route, memory) KOR_SORN_SERVE_##owner(name, handler)
    KOR_SORN_TASK_TABLE(KOR_SORN_SERVE)
#undef KOR_SORN_SERVE
#undef KOR_SORN_SERVE_Scanner
#undef KOR_SORN_SERVE_Engine
#undef KOR_SORN_SERVE_OpenProject
#undef KOR_SORN_SERVE_Processing
    return functions;
}

ProcessingServer::ProcessingDevices ProcessingServer::GetProcessingDevices(const Connection& connection) const {
    std::lock_guard<std::mutex> lock(_processingDevicesMutex);
    const auto found = _processingDevices.find(connection);
    return found == _processingDevices.end() ? ProcessingDevices{} : found->second;
}

void ProcessingServer::RemoveProcessingDevices(const Connection& connection) {
    std::lock_guard<std::mutex> lock(_processingDevicesMutex);
    _processingDevices.erase(connection);
}

void ProcessingServer::ClearProcessingDevices() {
    std::lock_guard<std::mutex> lock(_processingDevicesMutex);
    _processingDevices.clear();
}

// Both are read before the handler stores anything, so a bad request changes nothing.
void from_json(const nlohmann::json& input, ProcessingServer::ProcessingDevices& devices) {
    devices.server = input.at(0).get<bool>();
    devices.client = input.at(1).get<bool>();
}

void ProcessingServer::SetProcessingDevices(Connection& connection, Task&, const ProcessingDevices& devices) {
    {
        std::lock_guard<std::mutex> lock(_processingDevicesMutex);
        _processingDevices[connection] = devices;
    }
    _processingDevicesSet = true;
}

void ProcessingServer::GetProtocolInfo(Connection&, Task& task) {
    Descriptors::ProtocolInfo info;
    info.version = 1;
    info.capabilities = {Descriptors::scanCaptureStreamingCapability};
    task.SetOutput(info);
}

void ProcessingServer::OnClose(WebSocket::ConnectionHandle connection) {
    TaskServer::OnClose(connection);
    RemoveProcessingDevices(connection);
    std::lock_guard<std::mutex> lock(_closedConnectionsMutex);
    if (_handlersMayRun) {
        // The loop closes the project once the running handler, which may be using it, has ended.
        _closedConnections.push_back(connection);
        return;
    }
    // No handler runs and none starts before this is done: close it now, whether or not
    // another client ever comes.
    _openProjects.erase(connection);
}

void ProcessingServer::ProcessStart() {
    std::lock_guard<std::mutex> lock(_closedConnectionsMutex);
    _handlersMayRun = true;
}

void ProcessingServer::ProcessStop() {
    // From here on the close handler closes projects itself, so that a connection that closes
    // while the loop ends does not leave its project open until the next run.
    std::lock_guard<std::mutex> lock(_closedConnectionsMutex);
    _handlersMayRun = false;
    for (const auto& connection : _closedConnections) {
        _openProjects.erase(connection);
    }
    _closedConnections.clear();
}

void ProcessingServer::ProcessIdle() {
    CloseProjectsOfClosedConnections();
    SaveScannerSettings();
    google::FlushLogFiles(google::GLOG_INFO);
}

void ProcessingServer::ProcessTaskDone(const Task& task) {
    CloseProjectsOfClosedConnections();
    const bool keepMemory = std::exchange(_keepMemoryAfterTask, false);
    const auto type = task.find("Type");
    const auto* row = type != task.end() && type->is_string() ? TaskTable::Find(type->get<std::string>()) : nullptr;
    if (!keepMemory && row != nullptr && row->memory == TaskTable::Memory::Release) {
        if (*type != SornTask::Name(SornTask::HeatMap)) {
            _heatMapBuffers.Clear();
        }
        ReleaseMemory();
    }
}

} // namespace Kor::Sorn
