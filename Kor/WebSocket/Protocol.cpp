/*
 * Builds the JSON text frames of the task protocol, parses the ones that arrive, gathers binary
 * payload frames into buffers and shapes failure and log texts. An arriving text passes the
 * bracket count first, then the JSON parser, then the traffic log, and reaches the caller as an
 * object or null. Nothing here keeps state between calls: buffers and error lists belong to the
 * caller, who also does any locking they need.
 */
#include "Kor/WebSocket/Protocol.h"

#include <algorithm>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"

namespace Kor::WebSocket::Protocol {

namespace {

constexpr std::size_t logTextLength = 4096;

// Counts brackets outside strings; the parser checks everything else afterwards.
void CheckDepth(const std::string& text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so that the quote in \" does not end the string and
                // expose brackets that are mere text.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Depth 256 still passes; the 257th open bracket throws.
            if (++depth > maximumJsonDepth) {
                KOR_THROW("The frame is nested more than " + std::to_string(maximumJsonDepth) + " levels deep.");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

} // namespace

std::string TaskFrame(const nlohmann::json& task) { return "{\"Task\":" + task.dump() + "}"; }

std::string TaskFrame(const nlohmann::json& task, const std::string& inputText) {
    // The serialiser's compact object form: members in key order, "key":value, no blanks.
    std::string frame = "{\"Task\":{";
    for (auto member = task.begin(); member != task.end(); ++member) {
        if (member != task.begin()) {
            frame += ',';
        }
        frame += nlohmann::json(member.key()).dump();
        frame += ':';
        // inputText goes in verbatim and unchecked, so it must be valid JSON itself; a task
        // without an "Input" member leaves it unused.
        frame += member.key() == "Input" ? inputText : member.value().dump();
    }
    frame += "}}";
    return frame;
}

std::string MessageFrame(const nlohmann::json& message) { return "{\"Message\":" + message.dump() + "}"; }

nlohmann::json ParseFrame(const std::string& text) {
    // Comes first, so that a text nested too deeply is refused before any document is built from
    // it.
    CheckDepth(text);
    return nlohmann::json::parse(text, nullptr, true, false);
}

nlohmann::json ReceiveFrame(const ConnectionHandle& connection, const std::string& text) {
    auto document = ParseFrame(text);
    // Written after parsing, so a frame that fails to parse throws without leaving a traffic line.
    VLOG(1) << ConnectionAddress(connection) << " --> " << LogText(text);
    return document.is_object() ? std::move(document) : nlohmann::json();
}

std::vector<Task> CancelList(nlohmann::json& value) {
    std::vector<Task> tasks;
    if (value.is_array() || value.is_object()) {
        tasks.reserve(value.size());
        for (auto& element : value) {
            tasks.emplace_back(std::move(element));
        }
    } else if (!value.is_null()) {
        tasks.emplace_back(std::move(value));
    }
    return tasks;
}

void AppendPayload(std::string& data, std::string& frame, std::uint64_t size) {
    if (data.empty() && frame.size() >= size) {
        data.swap(frame);
        return;
    }
    // Grow with what arrives, never by the size the peer declared alone: a header is not a
    // promise that the bytes will come. Once half of them are here, the rest is reserved at
    // once, so the final size costs one copy, not two.
    const std::uint64_t needed = data.size() + frame.size();
    if (needed > data.capacity()) {
        const bool halfArrived = needed >= size - size / 2;
        // For 100 MB in 32 MB frames, the first reserves 32 MB; the second makes 64 MB, past half,
        // and reserves all 100 MB, so later frames fit without another move.
        data.reserve(halfArrived ? std::max(needed, size) : std::max<std::uint64_t>(needed, 2 * data.capacity()));
    }
    data.append(frame);
}

std::string CombinedErrors(const std::vector<std::string>& errors) {
    if (errors.size() == 1) {
        return errors.front();
    }
    // Texts are joined without a separator, as in "[Error 1] a[Error 2] b"; an empty list gives an
    // empty string.
    std::string message;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        message += "[Error " + std::to_string(i + 1) + "] " + errors[i];
    }
    return message;
}

void RecordCapped(std::vector<std::string>& errors, std::string error) {
    if (errors.size() >= maximumErrorCount) {
        // Makes room for the new text: with 100 stored, 100 - 100 + 1 = 1 oldest entry goes.
        errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(errors.size() - maximumErrorCount + 1));
    }
    errors.push_back(std::move(error));
}

std::string LogText(const std::string& text) {
    if (text.size() <= logTextLength) {
        return EscapedControls(text);
    }
    // Cuts before escaping, so the work stays bounded; the byte count is that of the whole text.
    return EscapedControls(text.substr(0, logTextLength)) + "… (" + std::to_string(text.size()) + " bytes)";
}

} // namespace Kor::WebSocket::Protocol
