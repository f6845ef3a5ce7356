#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kor/WebSocket/Connection.h"
#include "Kor/WebSocket/Task.h"

// The frames that task clients and task servers exchange, shared by both ends.
namespace Kor::WebSocket::Protocol {

// The largest frame either end sends and the largest message a peer accepts.
constexpr std::size_t maximumFrameSize = 32000000;

// Buffers declaring more bytes are refused at their header, before anything is allocated.
constexpr std::uint64_t maximumBufferSize = std::uint64_t(16) << 30;
// Completed buffers that nobody has taken yet; a receiver refuses further headers beyond it.
constexpr std::size_t maximumStoredBuffers = 1024;
// A sender waits before each further payload frame while more than this is queued on its
// connection, so that it does not copy the whole payload into the send queue at once.
constexpr std::size_t maximumQueuedBytes = 64000000;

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

// A text frame received on the connection: parsed as ParseFrame does, with its traffic line
// written (verbose level 1); a document that is not an object, which no frame kind is, comes
// back as null.
nlohmann::json ReceiveFrame(const ConnectionHandle& connection, const std::string& text);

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

// Adds one binary frame to the bytes of a buffer that announced size bytes; the buffer is
// complete once data holds at least size bytes (an excess is kept). A frame that brings a whole
// payload while nothing is pending is taken over without copying; otherwise it is appended, so
// bytes already received are never lost.
void AppendPayload(std::string& data, std::string& frame, std::uint64_t size);

// The failure texts of an endpoint as one message: the single text, or "[Error n] " before each.
std::string CombinedErrors(const std::vector<std::string>& errors);
// Appends a failure text, keeping only the newest maximumErrorCount: anyone can make a
// connection fail, so the list must not grow without bound.
constexpr std::size_t maximumErrorCount = 100;
void RecordCapped(std::vector<std::string>& errors, std::string error);

// A frame's text as traffic log lines show it: long frames are cut, so that logging a 32 MB
// frame costs no more than logging a short one, and control characters are escaped, so that a
// frame that is no JSON text forges no log line.
std::string LogText(const std::string& text);

} // namespace Kor::WebSocket::Protocol
