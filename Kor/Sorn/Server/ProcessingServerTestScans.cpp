#include <algorithm>

#include "Kor/Core/JsonChecks.h"
#include "Kor/Sorn/Server/ProcessingServer.h"

namespace Kor::Sorn {

void ProcessingServer::SynchronizeTestScanIndex(Connection&, Task& task) {
    const auto requested = JsonChecks::ReadInteger<int>(task.at("Input"), "test scan index");
    const auto next = _workspace.NextTestScanIndex();
    _testScanIndex = std::max(requested, next);
    task["Output"] = json::array({next, _testScanIndex});
}

void ProcessingServer::TestScanIndexes(Connection&, Task& task) { task["Output"] = _workspace.TestScanIndexes(); }

void ProcessingServer::TestScanNames(Connection&, Task& task) {
    auto names = json::array();
    for (const auto& [index, name] : _workspace.TestScanNames()) {
        names.push_back(json::array({index, name}));
    }
    task["Output"] = names;
}

void ProcessingServer::RemoveTestScans(Connection& connection, Task& task) {
    _workspace.RemoveTestScans(JsonChecks::ReadIntegers<std::int32_t>(task.at("Input"), "test scan index"));
    TestScanIndexes(connection, task);
}

void ProcessingServer::ClearTestScans(Connection&, Task&) { _workspace.ClearTestScans(); }

} // namespace Kor::Sorn
