#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Settings/CopyProject.h"
#include "Kor/Sorn/Settings/Project.h"
#include "Kor/Sorn/Workspace/RequestLimits.h"

namespace Kor::Sorn {

void ProcessingServer::ListProjects(Connection&, Task& task) {
    auto projects = json::array();
    for (const auto& brief : _workspace.ListProjects()) {
        projects.push_back(brief);
    }
    task.SetOutput(projects);
}

void ProcessingServer::SetProject(Connection& connection, Task& task, const Settings::Project& request) {
    if (!request.index) {
        _openProjects.Get(connection).Set(task, request);
        return;
    }
    auto& projects = OpenProjects();
    const auto open = projects.FindProject(*request.index);
    if (open != projects.end()) {
        open->second->Set(task, request);
        return;
    }
    // The name is judged before the project is read, as a copy's is.
    if (request.name) {
        CheckName(*request.name, "project");
    }
    auto project = _workspace.RecoveredProject(*request.index);
    if (Sorn::SetProject(project, request)) {
        _workspace.SaveProject(project);
    }
    task.SetOutput(project.Descriptor());
}

void ProcessingServer::NewProject(Connection& connection, Task& task, const std::string& name) {
    // The connection's project is closed first, as for opening another: a create that fails
    // leaves the connection with no project open rather than with the one it asked to leave.
    _openProjects.erase(connection);
    auto project = std::make_unique<Sorn::OpenProject>(name, _workspace, maximumUndoActions);
    task.SetOutput(project->project.Descriptor());
    _openProjects[connection] = std::move(project);
}

void ProcessingServer::OpenProject(Connection& connection, Task& task, const Settings::ProjectIndex& requested) {
    const auto index = requested.value;
    auto& projects = OpenProjects();
    const auto open = projects.FindProject(index);
    if (open == projects.end()) {
        projects.erase(connection);
        if (index < 1) {
            // Fails as for any missing project: an open project numbered 0 would be an empty one
            // whose edits can never be saved.
            _workspace.OpenProject(index);
        }
        auto project = std::make_unique<Sorn::OpenProject>(index, _workspace, maximumUndoActions);
        task.SetOutput(project->project.Descriptor());
        projects[connection] = std::move(project);
        return;
    }
    if (!WebSocket::SameConnection(open->first, connection)) {
        KOR_THROW("projectOpenByAnotherUser");
    }
    task.SetOutput(open->second->project.Descriptor());
}

void ProcessingServer::CloseProject(Connection& connection, Task&) { _openProjects.erase(connection); }

void ProcessingServer::CopyProject(Connection& connection, Task& task, const Settings::CopyProject& request) {
    _workspace.CopyProject(request.index, request.copyName.value_or(""));
    ListProjects(connection, task);
}

void ProcessingServer::RemoveProjects(Connection& connection, Task& task, const Settings::ProjectIndexes& indexes) {
    const std::set<std::int32_t> requested(indexes.values.begin(), indexes.values.end());
    auto& projects = OpenProjects();
    const auto open = projects.Indexes();
    const auto own = projects.find(connection);
    const bool hasOwn = own != projects.end() && own->second;
    // Every check comes before any change, so a refusal removes nothing.
    for (const auto index : requested) {
        if (open.count(index) != 0 && (!hasOwn || own->second->project.index != index)) {
            KOR_THROW("projectOpenByAnotherUser");
        }
    }
    // The files go first, all or none: a removal that fails leaves every project as it was,
    // the connection's own open one with its history included.
    _workspace.RemoveProjects({requested.begin(), requested.end()});
    if (hasOwn && requested.count(own->second->project.index) != 0) {
        projects.erase(own);
    }
    ListProjects(connection, task);
}

void ProcessingServer::ListScans(Connection& connection, Task& task) {
    auto scans = json::array();
    for (const auto& group : _openProjects.Get(connection).project.ListScans({0}, false)) {
        scans.push_back(group);
    }
    task.SetOutput(scans);
}

void ProcessingServer::ListGroups(Connection& connection, Task& task) {
    task.SetOutput(_openProjects.Get(connection).project.groups);
}

void ProcessingServer::ClearProjectActions(Connection& connection, Task&) {
    _openProjects.Get(connection).actions.Clear();
}

OpenProjectList& ProcessingServer::OpenProjects() {
    CloseProjectsOfClosedConnections();
    return _openProjects;
}

void ProcessingServer::CloseProjectsOfClosedConnections() {
    std::vector<Connection> closed;
    {
        std::lock_guard<std::mutex> lock(_closedConnectionsMutex);
        closed.swap(_closedConnections);
    }
    for (auto& connection : closed) {
        Task task;
        CloseProject(connection, task);
    }
}

} // namespace Kor::Sorn
