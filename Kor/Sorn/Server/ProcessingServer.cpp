#include "Kor/Sorn/Server/ProcessingServer.h"

#include <set>
#include <utility>

#include <glog/logging.h>

#include "Kor/Core/System.h"
#include "Kor/Sorn/Descriptors/ProtocolInfo.h"
#include "Kor/Sorn/SornTask.h"

namespace Kor::Sorn {

ProcessingServer::ProcessingServer() = default;

ProcessingServer::~ProcessingServer() {
    // The I/O thread calls the hooks of this class; it must end before the members go.
    Shutdown();
}

WebSocket::TaskServer::TaskFunctions ProcessingServer::ProcessingTaskFunctions() {
    using Handler = void (ProcessingServer::*)(Connection&, Task&);
    TaskFunctions functions;
    const auto add = [&](SornTask::Type type, Handler handler) {
        functions[SornTask::Name(type)] = [this, handler](Connection& connection, Task& task) {
            (this->*handler)(connection, task);
        };
    };
    add(SornTask::SetProcessingDevices, &ProcessingServer::SetProcessingDevices);
    add(SornTask::SynchronizeTestScanIndex, &ProcessingServer::SynchronizeTestScanIndex);
    add(SornTask::TestScanIndexes, &ProcessingServer::TestScanIndexes);
    add(SornTask::TestScanNames, &ProcessingServer::TestScanNames);
    add(SornTask::RemoveTestScans, &ProcessingServer::RemoveTestScans);
    add(SornTask::ClearTestScans, &ProcessingServer::ClearTestScans);
    add(SornTask::ListSettings, &ProcessingServer::ListSettings);
    add(SornTask::PushSettings, &ProcessingServer::PushSettings);
    add(SornTask::UpdateSettings, &ProcessingServer::UpdateSettings);
    add(SornTask::ClearSettings, &ProcessingServer::ClearSettings);
    add(SornTask::ListProjects, &ProcessingServer::ListProjects);
    add(SornTask::SetProject, &ProcessingServer::SetProject);
    add(SornTask::NewProject, &ProcessingServer::NewProject);
    add(SornTask::OpenProject, &ProcessingServer::OpenProject);
    add(SornTask::CloseProject, &ProcessingServer::CloseProject);
    add(SornTask::CopyProject, &ProcessingServer::CopyProject);
    add(SornTask::RemoveProjects, &ProcessingServer::RemoveProjects);
    add(SornTask::ClearProjectActions, &ProcessingServer::ClearProjectActions);
    add(SornTask::ListScans, &ProcessingServer::ListScans);
    add(SornTask::ListGroups, &ProcessingServer::ListGroups);
    add(SornTask::ScanData, &ProcessingServer::ScanData);
    add(SornTask::TestScanData, &ProcessingServer::TestScanData);
    add(SornTask::MergeData, &ProcessingServer::MergeData);
    add(SornTask::ListExportFormats, &ProcessingServer::ListExportFormats);
    add(SornTask::Export, &ProcessingServer::Export);
    add(SornTask::ExportMerge, &ProcessingServer::ExportMerge);
    add(SornTask::HeatMap, &ProcessingServer::HeatMap);
    add(SornTask::ExportHeatMap, &ProcessingServer::ExportHeatMap);
    add(SornTask::DownloadFile, &ProcessingServer::DownloadFile);
    add(SornTask::UploadFile, &ProcessingServer::UploadFile);
    add(SornTask::DownloadProject, &ProcessingServer::DownloadProject);
    add(SornTask::UploadProject, &ProcessingServer::UploadProject);
    add(SornTask::ExportLogs, &ProcessingServer::ExportLogs);
    add(SornTask::SetCalibrationCards, &ProcessingServer::SetCalibrationCards);
    add(SornTask::Merge, &ProcessingServer::Merge);
    add(SornTask::Align, &ProcessingServer::Align);
    add(SornTask::BoundingBox, &ProcessingServer::BoundingBox);
    add(SornTask::Smooth, &ProcessingServer::Smooth);
    add(SornTask::CopyGroups, &ProcessingServer::CopyGroups);
    add(SornTask::RemoveVertices, &ProcessingServer::RemoveVertices);
    add(SornTask::Import, &ProcessingServer::Import);
    // Edits and history steps of the connection's open project, which reads the input and
    // writes the output itself.
    using Operation = void (Sorn::OpenProject::*)(Task&);
    const auto forward = [&](SornTask::Type type, Operation operation) {
        functions[SornTask::Name(type)] = [this, operation](Connection& connection, Task& task) {
            (_openProjects.Get(connection).*operation)(task);
        };
    };
    forward(SornTask::SetGroup, &Sorn::OpenProject::SetGroup);
    forward(SornTask::NewGroup, &Sorn::OpenProject::NewGroup);
    forward(SornTask::MoveGroup, &Sorn::OpenProject::MoveGroup);
    forward(SornTask::FlattenGroup, &Sorn::OpenProject::FlattenGroup);
    forward(SornTask::SplitGroup, &Sorn::OpenProject::SplitGroup);
    forward(SornTask::TransformGroup, &Sorn::OpenProject::TransformGroup);
    forward(SornTask::RemoveGroups, &Sorn::OpenProject::RemoveGroups);
    forward(SornTask::AddMergeToProject, &Sorn::OpenProject::AddMerge);
    forward(SornTask::UndoProjectActions, &Sorn::OpenProject::Undo);
    forward(SornTask::RedoProjectActions, &Sorn::OpenProject::Redo);
    functions[SornTask::Name(SornTask::ListProjectActions)] = [this](Connection& connection, Task& task) {
        _openProjects.Get(connection).ListActions(task);
    };
    add(SornTask::GetProtocolInfo, &ProcessingServer::GetProtocolInfo);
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

void ProcessingServer::SetProcessingDevices(Connection& connection, Task& task) {
    const auto& input = task.at("Input");
    // Both are read before anything is stored, so a bad request changes nothing.
    const ProcessingDevices devices{input.at(0).get<bool>(), input.at(1).get<bool>()};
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
    task["Output"] = info;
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
    static const std::set<std::string> heavyTasks{
        SornTask::Name(SornTask::Merge),         SornTask::Name(SornTask::MergeData),
        SornTask::Name(SornTask::AddMergeToProject), SornTask::Name(SornTask::Smooth),
        SornTask::Name(SornTask::Align),         SornTask::Name(SornTask::RemoveVertices),
        SornTask::Name(SornTask::Import),        SornTask::Name(SornTask::Export),
        SornTask::Name(SornTask::ExportMerge),   SornTask::Name(SornTask::ExportHeatMap),
        SornTask::Name(SornTask::HeatMap),       SornTask::Name(SornTask::NewScan),
        SornTask::Name(SornTask::CloseProject)};
    const bool keepMemory = std::exchange(_keepMemoryAfterTask, false);
    const auto type = task.find("Type");
    if (!keepMemory && type != task.end() && type->is_string() && heavyTasks.count(type->get<std::string>()) != 0) {
        ReleaseMemory();
    }
}

} // namespace Kor::Sorn
