#include "ScannerFrames.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "Kor/Core/Exception.h"
#include "Kor/Core/JsonChecks.h"
#include "Kor/Core/String.h"
#include "Kor/WebSocket/Protocol.h"
#include "Kor/WebSocket/Task.h"

namespace Kor::Sorn {

namespace {

// Long enough to tell a frame by, short enough for a line.
constexpr std::size_t excerptLength = 200;

// Whether the text holds "password" in any case, read where it lies.
bool NamesPassword(const std::string& text) {
    static const std::string password = "password";
    return std::search(text.begin(), text.end(), password.begin(), password.end(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }) != text.end();
}

// The end of the JSON value that begins at from, read as far as the text allows: a text that is
// no JSON is masked as far as it can be told apart.
std::size_t ValueEnd(const std::string& text, std::size_t from) {
    if (from < text.size() && text[from] == '"') {
        for (auto at = from + 1; at < text.size(); ++at) {
            if (text[at] == '\\') {
                ++at;
            } else if (text[at] == '"') {
                return at + 1;
            }
        }
        return text.size();
    }
    int depth = 0;
    bool quoted = false;
    for (auto at = from; at < text.size(); ++at) {
        const char c = text[at];
        if (quoted) {
            if (c == '\\') {
                ++at;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']' || c == ',') {
            if (depth == 0) {
                return at;
            }
            if (c != ',') {
                --depth;
            }
        }
    }
    return text.size();
}

// The text with the value of every member whose name holds "password" masked, read as text: for
// frames that cannot be parsed.
std::string MaskedText(const std::string& text) {
    static const std::string password = "password";
    std::string masked;
    std::size_t copied = 0;
    auto lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (auto found = lower.find(password); found != std::string::npos; found = lower.find(password, found + 1)) {
        // The end of the name, then the colon that makes it a member's name.
        auto at = found + password.size();
        while (at < text.size() && text[at] != '"' && text[at] != ':' && text[at] != ',' && text[at] != '}') {
            at += text[at] == '\\' ? 2 : 1;
        }
        if (at < text.size() && text[at] == '"') {
            ++at;
        }
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        if (at >= text.size() || text[at] != ':' || at < copied) {
            continue;
        }
        ++at;
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        masked.append(text, copied, at - copied);
        masked += "\"********\"";
        copied = ValueEnd(text, at);
        found = copied == 0 ? found : copied - 1;
    }
    masked.append(text, std::min(copied, text.size()), std::string::npos);
    return masked;
}

void Mask(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (NamesPassword(member.key())) {
                member.value() = "********";
            } else {
                Mask(member.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) {
            Mask(element);
        }
    }
}

// The start of the text, cut before a character, with the whole text's size when it is cut.
std::string Excerpt(const std::string& text) {
    if (text.size() <= excerptLength) {
        return EscapedControls(text);
    }
    // Cut before a character, not inside one.
    std::size_t end = excerptLength;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    return EscapedControls(text.substr(0, end)) + "… (" + std::to_string(text.size()) + " bytes)";
}

} // namespace

std::int64_t FrameTaskIndex(const nlohmann::json& task) {
    const auto& index = task.at("Index");
    if (!index.is_number_integer() ||
        (index.is_number_unsigned() && index.get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
        throw nlohmann::json::type_error::create(302, "type must be an integer, but is " + std::string(index.type_name()),
                                                 &index);
    }
    return index.get<std::int64_t>();
}

std::int64_t InterfaceTaskIndex(const nlohmann::json& task) {
    const auto index = task.find("Index");
    if (index == task.end()) {
        KOR_THROW("the task has no \"Index\".");
    }
    if (!index->is_number()) {
        const std::string kind = index->type_name();
        KOR_THROW("the task's \"Index\" is " + (index->is_null() ? kind : (kind[0] == 'a' || kind[0] == 'o' ? "an " : "a ") + kind) +
                  ", not a number.");
    }
    try {
        return JsonChecks::ReadInteger<std::int64_t>(*index);
    } catch (const std::exception&) {
        KOR_THROW("the task's \"Index\" " + JsonChecks::CompactText(*index) + " is no 64-bit integer.");
    }
}

std::uint64_t FrameSize(const nlohmann::json& size) {
    if (!size.is_number_unsigned()) {
        throw nlohmann::json::type_error::create(302, "type must be a non-negative integer, but is " +
                                                          std::string(size.type_name()),
                                                 &size);
    }
    return size.get<std::uint64_t>();
}

bool CountDownFrame(std::uint64_t& due, std::uint64_t frameSize) {
    const bool last = frameSize >= due;
    due = last ? 0 : due - frameSize;
    return last;
}

std::string FrameState(const nlohmann::json& task) {
    const auto state = task.find("State");
    return state == task.end() ? std::string() : state->get<std::string>();
}

std::string MaskedFrameText(const nlohmann::json& frame, const std::string& text) {
    // Most frames name no password: their text is logged as it came, without a copy.
    std::string lower = text.size() > 4096 ? std::string() : text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text.size() <= 4096 && lower.find("password") == std::string::npos) {
        return WebSocket::Protocol::LogText(text);
    }
    return MaskedFrameText(frame);
}

std::string MaskedFrameText(const nlohmann::json& frame) {
    auto masked = frame;
    Mask(masked);
    return WebSocket::Protocol::LogText(masked.dump());
}

std::string FrameExcerpt(const std::string& text) {
    if (NamesPassword(text)) {
        return Excerpt(MaskedText(text));
    }
    return Excerpt(text);
}

std::string FrameExcerpt(const nlohmann::json& frame, const std::string& text) {
    if (!NamesPassword(text)) {
        return FrameExcerpt(text);
    }
    auto masked = frame;
    Mask(masked);
    return Excerpt(masked.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace Kor::Sorn
