#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kor {

using json = nlohmann::json;

namespace Internal {
// Writes one key, turning a null value into an object first; any other kind throws the JSON
// library's type_error 305 and stays as it was.
inline void SetKey(json& target, const std::string& key, json value) {
    target[key] = std::move(value);
}

inline const json* FindKey(const json& source, const std::string& key) {
    if (!source.is_object()) {
        return nullptr;
    }
    const auto found = source.find(key);
    return found == source.end() ? nullptr : &*found;
}
} // namespace Internal

// Writes the key always.
template <typename T>
void ToJson(json& target, const std::string& key, const T& value) {
    Internal::SetKey(target, key, json(value));
}

// Writes the key only when the optional holds a value.
template <typename T>
void ToJson(json& target, const std::string& key, const std::optional<T>& value) {
    if (value) {
        Internal::SetKey(target, key, json(*value));
    }
}

// Writes the key only when the list is not empty: an empty member is absent, never [].
template <typename T>
void ToJson(json& target, const std::string& key, const std::vector<T>& value) {
    if (!value.empty()) {
        Internal::SetKey(target, key, json(value));
    }
}

// Writes the key only when the value differs from the default (a NaN always differs).
template <typename T>
void ToJsonOptional(json& target, const std::string& key, const T& value, const T& defaultValue) {
    if (!(value == defaultValue)) {
        Internal::SetKey(target, key, json(value));
    }
}

// Reads the key when present; the conversion completes before the target is touched.
template <typename T>
void FromJson(const json& source, const std::string& key, std::optional<T>& target) {
    if (const json* value = Internal::FindKey(source, key)) {
        target = value->get<T>();
    }
}

template <typename T>
void FromJson(const json& source, const std::string& key, std::vector<T>& target) {
    if (const json* value = Internal::FindKey(source, key)) {
        auto converted = value->get<std::vector<T>>();
        target = std::move(converted);
    }
}

template <typename T>
void FromJsonOptional(const json& source, const std::string& key, T& target) {
    if (const json* value = Internal::FindKey(source, key)) {
        target = value->get<T>();
    }
}

// Stores a document atomically: a temporary file beside the target is written, flushed and
// renamed over it, so a failure leaves the old file as it was. A document with a NaN or an
// infinite number is refused, because it would be written as null and not read back.
void WriteJson(const std::string& path, const json& document, int indent);

void ReadJson(const std::string& path, json& document);

} // namespace Kor
