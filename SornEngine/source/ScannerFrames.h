#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Kor::Sorn {

// Readers of the envelope of frames that cross the engine; each throws the JSON library's error
// for a value of the wrong kind, so that the frame is dropped.

// A task's "Index": an integer.
std::int64_t FrameTaskIndex(const nlohmann::json& task);
// A user interface's task "Index" as a task is read everywhere: any number, a floating one
// truncated. Otherwise a Kor::Exception whose sentence says what is wrong with it, without the
// task's type, which the caller adds.
std::int64_t InterfaceTaskIndex(const nlohmann::json& task);
// A buffer header's "Size": a non-negative integer (a negative one is refused, never wrapped).
std::uint64_t FrameSize(const nlohmann::json& size);
// A task's "State" as its wire name; empty when it has none.
std::string FrameState(const nlohmann::json& task);

// Counts a binary frame of frameSize bytes off the bytes still due of a relayed or collected
// buffer; true when it is the buffer's last frame, which it is even when empty: a buffer of no
// bytes, or without a size, comes with one frame.
bool CountDownFrame(std::uint64_t& due, std::uint64_t frameSize);

// The frame's text for the logs, with the value of every "password" member masked.
std::string MaskedFrameText(const nlohmann::json& frame);
// The same for a frame received as text: a short text that holds no "password" is logged as it
// is, without serialising the frame again.
std::string MaskedFrameText(const nlohmann::json& frame, const std::string& text);

// The start of a frame's text for a log line about the frame, with its control characters
// escaped, the value of every "password" member masked (read as text: the frame may be no JSON)
// and, when it is cut, the frame's size: a frame of megabytes, or one that is no JSON text, costs
// a line like any other and forges none.
std::string FrameExcerpt(const std::string& text);
// The same for a parsed frame, with the value of every "password" member masked.
std::string FrameExcerpt(const nlohmann::json& frame, const std::string& text);

} // namespace Kor::Sorn
