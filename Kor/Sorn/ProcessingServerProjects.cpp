/*
 * Answers project requests by putting the workspace's project list into the task's output.
 */
#include "Kor/Sorn/ProcessingServer.h"
#include "Kor/Sorn/Settings/CopyProject.h"

namespace Kor::Sorn {

void ProcessingServer::ListProjects(Connection&, Task& task) {
    auto projects = json::array();
    for (const auto& brief : _workspace.ListProjects()) {
        projects.push_back(brief);
    }
    task["Output"] = projects;
}

void ProcessingServer::CopyProject(Connection& connection, Task& task) {
    const auto request = task.at("Input").get<Settings::CopyProject>();
    _workspace.CopyProject(request.index, request.copyName.value_or(""));
    // Listed after the copying, so the answer reflects it; a failed copy throws before this.
    ListProjects(connection, task);
}

} // namespace Kor::Sorn
