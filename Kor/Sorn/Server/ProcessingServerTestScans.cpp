/*
 * Answers the tasks that number, list and remove test scans by handing them to the workspace, and
 * keeps the test scan index in _testScanIndex.
 */
#include <algorithm>

#include "Kor/Sorn/Server/ProcessingServer.h"

namespace Kor::Sorn {

void ProcessingServer::SynchronizeTestScanIndex(Connection&, Task& task, const Settings::TestScanIndex& requested) {
    const auto next = _workspace.NextTestScanIndex();
    // The index never falls below the workspace's next one: with next at 4, a request for 7
    // answers [4, 7] and a request for 2 answers [4, 4].
    _testScanIndex = std::max(requested.value, next);
    task.SetOutput(json::array({next, _testScanIndex}));
}

void ProcessingServer::TestScanIndexes(Connection&, Task& task) {
    task.SetOutput(_workspace.TestScanIndexes());
}

void ProcessingServer::TestScanNames(Connection&, Task& task) {
    auto names = json::array();
    for (const auto& [index, name] : _workspace.TestScanNames()) {
        names.push_back(json::array({index, name}));
    }
    task.SetOutput(names);
}

void ProcessingServer::RemoveTestScans(Connection&, Task& task, const Settings::TestScanIndexes& indexes) {
    // The answer lists the folder that the test scans were removed from.
    const auto testScans = _workspace.TestScansFolder();
    Workspace::RemoveTestScans(testScans, indexes.values);
    task.SetOutput(Workspace::TestScanIndexes(testScans));
}

void ProcessingServer::ClearTestScans(Connection&, Task&) { _workspace.ClearTestScans(); }

} // namespace Kor::Sorn
