/*
 * Sends the scanner's system and test-scan tasks and converts their replies. Calls that need an
 * answer wait for the task to complete, while reboot and shutdown also accept an end without one.
 * The software update and the clearing of test scans are sent without a reply being read. Removing
 * test scans changes the local workspace first and the server second.
 */
#include <map>
#include <string>
#include <vector>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Client/Client.h"

namespace Kor::Sorn {

namespace {

constexpr int systemMilliseconds = 5000;
constexpr int testScanMilliseconds = 5000;

} // namespace

Descriptors::Software Client::ListSoftware() {
    const auto task = SendCompleted(SornTask::ListSoftware, std::nullopt, systemMilliseconds);
    return task.Output<Descriptors::Software>();
}

void Client::UpdateSoftware() { SendNewTask(SornTask::UpdateSoftware); }

Descriptors::System Client::SystemInfo() {
    const auto task = SendCompleted(SornTask::SystemInfo, std::nullopt, systemMilliseconds);
    return task.Output<Descriptors::System>();
}

void Client::FactoryReset() { SendCompleted(SornTask::FactoryReset, std::nullopt, systemMilliseconds); }

void Client::Reboot() { EndSystemTask(SornTask::Reboot); }

void Client::Shutdown() { EndSystemTask(SornTask::Shutdown); }

void Client::EndSystemTask(SornTask::Type type) {
    // The scanner may go before it answers; a dropped connection ends the task as Disconnected.
    const auto task = SendFinished(type, std::nullopt, systemMilliseconds);
    // Only a reported failure is thrown, with the task's own error text; a lost connection counts
    // as the expected end.
    if (task.State() == WebSocket::TaskState::Failed) {
        KOR_THROW(task.Error());
    }
}

void Client::SynchronizeTestScanIndex() {
    const auto task =
        SendCompleted(SornTask::SynchronizeTestScanIndex, nlohmann::json(_workspace.NextTestScanIndex()),
                      testScanMilliseconds);
    const auto output = task.Output<nlohmann::json>();
    if (!output.is_array()) {
        // The library's own type error, as for every other reply of the wrong shape.
        output.get<std::vector<int>>();
    }
    // The first element is read only to prove that it is an integer. The member is assigned last,
    // so a malformed reply keeps the old index; a reply of [4, 7] stores 7.
    output.at(0).get<int>();
    _testScanIndex = output.at(1).get<int>();
}

std::vector<int> Client::TestScanIndexes() {
    const auto task = SendCompleted(SornTask::TestScanIndexes, std::nullopt, testScanMilliseconds);
    return task.Output<std::vector<int>>();
}

std::map<int, std::string> Client::TestScanNames() {
    const auto task = SendCompleted(SornTask::TestScanNames, std::nullopt, testScanMilliseconds);
    std::map<int, std::string> names;
    for (const auto& pair : task.Output<std::vector<nlohmann::json>>()) {
        const auto values = pair.get<std::vector<nlohmann::json>>();
        // Each entry is an array of index and name, so [3, "cup"] maps 3 to "cup". If an index
        // comes twice, emplace keeps the first name.
        names.emplace(values.at(0).get<int>(), values.at(1).get<std::string>());
    }
    return names;
}

std::vector<int> Client::RemoveTestScans(const std::vector<int>& indexes) {
    // The local removal is not undone if the server's task then fails. The returned indexes are
    // the server's reply.
    _workspace.RemoveTestScans(std::vector<std::int32_t>(indexes.begin(), indexes.end()));
    const auto task = SendCompleted(SornTask::RemoveTestScans, nlohmann::json(indexes), testScanMilliseconds);
    return task.Output<std::vector<int>>();
}

void Client::ClearTestScans() {
    _workspace.ClearTestScans();
    SendNewTask(SornTask::ClearTestScans);
}

} // namespace Kor::Sorn
