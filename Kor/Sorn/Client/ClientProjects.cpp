#include <algorithm>
#include <iostream>

#include "Kor/Sorn/Client/Client.h"
#include "Kor/Sorn/Settings/NewGroup.h"

namespace Kor::Sorn {

namespace {

constexpr int projectMilliseconds = 5000;
constexpr int undoMilliseconds = 60000;

void PrintActions(const char* title, const nlohmann::json& output) {
    std::cout << title;
    for (const auto& action : output.get<std::vector<Descriptors::ProjectAction>>()) {
        std::cout << nlohmann::json(action).dump(4) << '\n';
    }
    std::cout << std::flush;
}

std::vector<int> GroupIndexes(const Project::Children& groups) {
    std::vector<int> indexes;
    for (const auto& group : groups) {
        indexes.push_back(group.index);
    }
    return indexes;
}

} // namespace

// Replies are read into fresh values first: a reply that cannot be read leaves the mirror as it
// was instead of half overwritten.

const Project& Client::SetProject(const Settings::Project& project) {
    const auto task = SendCompleted(SornTask::SetProject, nlohmann::json(project), projectMilliseconds);
    _project = task.Output<Project>();
    return _project;
}

const Project& Client::NewProject(const std::string& name) {
    const auto task = SendCompleted(SornTask::NewProject, nlohmann::json(name), projectMilliseconds);
    _project = task.Output<Project>();
    return _project;
}

const Project& Client::OpenProject(int index) {
    const auto task = SendCompleted(SornTask::OpenProject, nlohmann::json(index), projectMilliseconds);
    _project = task.Output<Project>();
    return _project;
}

void Client::CloseProject() {
    SendCompleted(SornTask::CloseProject, std::nullopt, projectMilliseconds);
    _project = Project();
}

std::vector<Descriptors::Project::Brief> Client::ListProjects() {
    const auto task = SendCompleted(SornTask::ListProjects, std::nullopt, projectMilliseconds);
    return task.Output<std::vector<Descriptors::Project::Brief>>();
}

std::vector<Descriptors::Project::Brief> Client::RemoveProjects(const std::vector<int>& indexes) {
    // The server closes the open project before it removes it, and tells nothing of it when it
    // then refuses the rest: the mirror forgets the project before asking.
    if (std::find(indexes.begin(), indexes.end(), _project.index) != indexes.end()) {
        _project = Project();
    }
    const auto task = SendCompleted(SornTask::RemoveProjects, nlohmann::json(indexes), projectMilliseconds);
    return task.Output<std::vector<Descriptors::Project::Brief>>();
}

std::vector<Descriptors::Project::Brief> Client::ClearProjects() {
    std::vector<int> indexes;
    for (const auto& brief : ListProjects()) {
        indexes.push_back(brief.index);
    }
    return RemoveProjects(indexes);
}

void Client::ListProjectActions() {
    // The history is printed whatever state the task ended in, as far as the reply has one.
    const auto task = SendFinished(SornTask::ListProjectActions, std::nullopt, projectMilliseconds);
    const auto actions = task.Output<Descriptors::ProjectActions>();
    std::cout << "List project actions:\n" << nlohmann::json(actions).dump(4) << std::endl;
}

void Client::UndoProjectActions() {
    const auto task = SendCompleted(SornTask::UndoProjectActions, std::nullopt, undoMilliseconds);
    PrintActions("Undo Project:\n", task.Output<nlohmann::json>());
}

void Client::RedoProjectActions() {
    const auto task = SendCompleted(SornTask::RedoProjectActions, std::nullopt, undoMilliseconds);
    PrintActions("Redo Project:\n", task.Output<nlohmann::json>());
}

std::vector<Project::Group> Client::ListScans() {
    const auto task = SendCompleted(SornTask::ListScans, std::nullopt, projectMilliseconds);
    return task.Output<std::vector<Project::Group>>();
}

Project::Group Client::ListGroups() {
    const auto task = SendCompleted(SornTask::ListGroups, std::nullopt, projectMilliseconds);
    return task.Output<Project::Group>();
}

const Project::Group& Client::SetGroup(const Settings::Group& group) {
    const auto task = SendCompleted(SornTask::SetGroup, nlohmann::json(group), projectMilliseconds);
    _project.groups = task.Output<Project::Group>();
    return _project.groups;
}

const Project::Group& Client::NewGroup(int parentIndex, const std::string& name) {
    // The server reads the request as an object; a bare [parent, name] array would be taken as an
    // empty request and add a default-named group under the root.
    Settings::NewGroup request;
    request.parentIndex = parentIndex;
    request.baseName = name;
    const auto task = SendCompleted(SornTask::NewGroup, nlohmann::json(request), projectMilliseconds);
    _project.groups = task.Output<Project::Group>();
    return _project.groups;
}

const Project::Group& Client::MoveGroup(int groupIndex, int parentIndex) {
    const auto task =
        SendCompleted(SornTask::MoveGroup, nlohmann::json::array({groupIndex, parentIndex}), projectMilliseconds);
    _project.groups = task.Output<Project::Group>();
    return _project.groups;
}

const Project::Group& Client::RemoveGroups(const std::vector<int>& indexes) {
    const auto task = SendCompleted(SornTask::RemoveGroups, nlohmann::json(indexes), projectMilliseconds);
    _project.groups = task.Output<Project::Group>();
    return _project.groups;
}

const Project::Group& Client::ClearGroups() { return RemoveGroups(GroupIndexes(ListGroups().groups)); }

} // namespace Kor::Sorn
