#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace Kor::WebSocket::Protocol {

// What names the task of a text frame that cannot be parsed whole (nested too deeply, or
// holding a number out of range): an object with the task's "Index", and its "Type" when that
// is a string, read without building the rest of the document. Null when the frame is no task
// frame or its "Index" cannot be read as an integer.
nlohmann::json FrameTaskIdentity(const std::string& text);

} // namespace Kor::WebSocket::Protocol
