#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "Support/WebSocketTestClient.h"

namespace Kor::Testing {

// A new folder below the system's temporary folder, named from the prefix.
inline std::filesystem::path NewTemporaryFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot create a temporary folder.");
    }
    return pattern;
}

// Runs one task to its end; returns the bytes of the binary frames that came with it. Every
// report of the task that is not its last goes to update, when given; a task that does not
// complete throws, unless update is given, which then sees the last report too.
inline std::uint64_t RunTask(WebSocketTestClient& client, std::int64_t index, const std::string& type,
                             const nlohmann::json& input,
                             const std::function<void(const nlohmann::json&)>& update = {}) {
    nlohmann::json task{{"Index", index}, {"Type", type}};
    if (!input.is_null()) {
        task["Input"] = input;
    }
    client.SendText(nlohmann::json{{"Task", task}}.dump());
    std::uint64_t bytes = 0;
    for (;;) {
        auto frame = client.Next(600000);
        if (!frame.text) {
            bytes += frame.payload.size();
            continue;
        }
        const auto message = nlohmann::json::parse(frame.payload);
        const auto found = message.find("Task");
        if (found == message.end() || found->at("Index") != index) {
            continue;
        }
        const auto state = found->value("State", std::string());
        const bool last = state == "Completed" || state == "Failed" || state == "Cancelled";
        if (update) {
            update(*found);
        } else if (last && state != "Completed") {
            throw std::runtime_error("The task failed: " + found->dump());
        }
        if (last) {
            return bytes;
        }
    }
}

} // namespace Kor::Testing
