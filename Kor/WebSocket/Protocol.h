#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kor/WebSocket/Task.h"

// The frames that task clients and task servers exchange, shared by both ends.
namespace Kor::WebSocket::Protocol {

// The largest frame either end sends and the largest message a peer accepts.
constexpr std::size_t maximumFrameSize = 32000000;

// Deeper documents are refused on arrival: copying, serialising and comparing JSON recurse, so
// a deeply nested frame could otherwise overflow the stack of whoever handles it later.
constexpr int maximumJsonDepth = 256;

// {"Task":…} and {"Message":…} in the compact form; a string that is not valid UTF-8 makes
// them fail with the JSON library's type_error 316.
std::string TaskFrame(const nlohmann::json& task);
std::string MessageFrame(const nlohmann::json& message);

// The same bytes as TaskFrame for a task object whose "Input" is already serialised as
// inputText, so that a large input is not serialised again for every progress report.
std::string TaskFrame(const nlohmann::json& task, const std::string& inputText);

// Parses one text frame strictly (one JSON value, no comments) and refuses nesting deeper than
// maximumJsonDepth with Kor::Exception; parse errors are the JSON library's.
nlohmann::json ParseFrame(const std::string& text);

// The tasks named by the value of "CancelTasks", each moved out of it: the elements of an
// array, the member values of an object, a single other value as one task, nothing for null.
std::vector<Task> CancelList(nlohmann::json& value);

// A payload of n bytes travels in max(1, ceil(n / maximumFrameSize)) binary frames, all full
// but the last; calls send(offset, length) for each in order.
template <typename Send>
void ForEachPayloadFrame(std::uint64_t length, Send&& send) {
    std::uint64_t offset = 0;
    do {
        const std::uint64_t frame = std::min<std::uint64_t>(maximumFrameSize, length - offset);
        send(offset, frame);
        offset += frame;
    } while (offset < length);
}

// A frame's text as traffic log lines show it: long frames are cut, so that logging a 32 MB
// frame costs no more than logging a short one.
std::string LogText(const std::string& text);

} // namespace Kor::WebSocket::Protocol
