#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Kor::WebSocket {

// What a receiver keeps of one completed binary transfer: the sender's descriptor of the
// payload (null when it gave none) and the payload bytes.
struct Buffer {
    nlohmann::json descriptor;
    std::string data;

    // The header sent as one text frame before the payload:
    // {"Buffer":{"Descriptor":…,"Index":index,"Size":size,"Task":task}}, "Descriptor" only in
    // the second form.
    static nlohmann::json Message(const nlohmann::json& task, int index, std::uint64_t size);

    template <typename T>
    static nlohmann::json Message(const nlohmann::json& task, int index, std::uint64_t size, const T& descriptor) {
        auto header = Message(task, index, size);
        header["Buffer"]["Descriptor"] = nlohmann::json(descriptor);
        return header;
    }

    // Checks the inner header (the value of "Buffer") and throws Kor::Exception naming every
    // problem at once.
    static void CheckMessage(const nlohmann::json& header);
};

} // namespace Kor::WebSocket
