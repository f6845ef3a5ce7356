#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Engine.h"

namespace Kor::Sorn {

bool Engine::HeldByAnother(std::int64_t index, const Connection& connection) const {
    if (ConsumesStreamedScan(index) && !WebSocket::SameConnection(_streamedScanConnection, connection)) {
        return true;
    }
    const auto entry = _forwardedTasks.find(index);
    return entry != _forwardedTasks.end() && !WebSocket::SameConnection(entry->second.connection, connection);
}

std::optional<std::string> Engine::CancellationForScanner(const Connection& connection, const nlohmann::json& cancelled,
                                                          const std::string& text) {
    // Read as the task servers read the list.
    auto list = cancelled;
    const auto tasks = WebSocket::Protocol::CancelList(list);
    auto kept = nlohmann::json::array();
    std::int64_t givenUpScan = -1;
    {
        std::lock_guard<std::mutex> lock(_forwardedMutex);
        const std::int64_t streamed = _streamedScanIndex;
        for (const auto& task : tasks) {
            const auto index = IndexOf(task);
            if (index && HeldByAnother(*index, connection)) {
                continue;
            }
            if (index && streamed >= 0 && *index == streamed && !_streamEnded) {
                givenUpScan = streamed;
            }
            kept.push_back(task);
        }
    }
    if (givenUpScan >= 0) {
        RememberGivenUp(givenUpScan);
    }
    if (kept.size() == tasks.size()) {
        return text;
    }
    if (kept.empty()) {
        return std::nullopt;
    }
    return nlohmann::json{{"CancelTasks", kept}}.dump();
}

} // namespace Kor::Sorn
