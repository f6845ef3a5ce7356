#include "ScannerFrames.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "Kor/WebSocket/Protocol.h"

namespace Kor::Sorn {

namespace {

bool IsPasswordKey(std::string key) {
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return key.find("password") != std::string::npos;
}

void Mask(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (IsPasswordKey(member.key())) {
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

} // namespace Kor::Sorn
