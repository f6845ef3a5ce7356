#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Engine.h"

namespace Kor::Sorn {

std::optional<std::string> Engine::CancellationForScanner(const Connection& connection, const nlohmann::json& cancelled,
                                                          const std::string& text) {
    // Read as the task servers read the list.
    auto list = cancelled;
    const auto tasks = WebSocket::Protocol::CancelList(list);
    auto kept = nlohmann::json::array();
    for (const auto& task : tasks) {
        const auto index = IndexOf(task);
        // Another interface's task, or one whose end the engine has reported already.
        if (index && _relays.HeldByAnother(*index, connection)) {
            continue;
        }
        // The interface's own streamed scan: the engine reports its end, the scanner's answer
        // reaches nobody.
        if (index) {
            _relays.GiveUp(*index, connection, RelayTable::Kind::StreamedScan);
        }
        kept.push_back(task);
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
