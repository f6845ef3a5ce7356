/*
 * Builds and checks the JSON header that announces a binary transfer and ties it to a task.
 * Message wraps the fields in an outer "Buffer" object, while CheckMessage expects the object
 * inside it. The check gathers its findings in a list and throws once at the end, so a sender
 * learns of several mistakes together.
 */
#include "Kor/WebSocket/Buffer.h"

#include <vector>

#include "Kor/Core/Exception.h"

namespace Kor::WebSocket {

nlohmann::json Buffer::Message(const nlohmann::json& task, int index, std::uint64_t size) {
    nlohmann::json inner = nlohmann::json::object();
    inner["Index"] = index;
    inner["Size"] = size;
    inner["Task"] = task;
    nlohmann::json header = nlohmann::json::object();
    header["Buffer"] = std::move(inner);
    return header;
}

void Buffer::CheckMessage(const nlohmann::json& header) {
    std::vector<std::string> errors;
    const bool isObject = header.is_object();

    // The lookups run only on an object; for other JSON values both required fields are reported
    // as missing.
    const auto index = isObject ? header.find("Index") : header.end();
    if (!isObject || index == header.end()) {
        errors.emplace_back("The buffer index is missing.");
    } else if (!index->is_number_integer()) {
        errors.emplace_back("The buffer index is not an integer.");
    }

    if (isObject) {
        const auto size = header.find("Size");
        // Size is optional: a header without it passes.
        if (size != header.end()) {
            if (!size->is_number_integer()) {
                errors.emplace_back("The buffer size is not an integer.");
            } else if (size->get<std::int64_t>() < 0) {
                errors.emplace_back("The buffer size is negative.");
            }
        }
    }

    const auto task = isObject ? header.find("Task") : header.end();
    if (!isObject || task == header.end()) {
        errors.emplace_back("The task is missing.");
    } else if (!task->is_object() || !task->contains("Index")) {
        // The task may carry other fields; only its integer Index is required here.
        errors.emplace_back("The task index is missing.");
    } else if (!task->at("Index").is_number_integer()) {
        errors.emplace_back("The task index is not an integer.");
    }

    if (errors.empty()) {
        return;
    }
    // An empty object gives "The buffer message is invalid:  The buffer index is missing.  The
    // task is missing."
    std::string message = "The buffer message is invalid:";
    for (const auto& error : errors) {
        message += "  " + error;
    }
    KOR_THROW(message);
}

} // namespace Kor::WebSocket
