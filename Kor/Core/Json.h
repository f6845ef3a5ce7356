#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kor/Core/JsonChecks.h"

namespace Kor {

using json = nlohmann::json;

namespace Internal {
// Writes one key, turning a null value into an object first; any other kind throws the JSON
// library's type_error 305 and stays as it was.
inline void SetKey(json& target, const std::string& key, json value) {
    target[key] = std::move(value);
}

// A number that does not fit its target is refused rather than keeping its low bits or becoming
// infinite; other values convert as the JSON library converts them.
template <typename T>
T Convert(const json& value) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        return JsonChecks::ReadInteger<T>(value);
    } else if constexpr (std::is_same_v<T, float>) {
        return JsonChecks::ReadFloat(value);
    } else if constexpr (std::is_same_v<T, double>) {
        return JsonChecks::ReadDouble(value);
    } else {
        return value.get<T>();
    }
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
        target = Internal::Convert<T>(*value);
    }
}

template <typename T>
void FromJson(const json& source, const std::string& key, std::vector<T>& target) {
    if (const json* value = Internal::FindKey(source, key)) {
        if (!value->is_array()) {
            JsonChecks::ThrowTypeError(*value, "array");
        }
        std::vector<T> converted;
        converted.reserve(value->size());
        for (const json& element : *value) {
            converted.push_back(Internal::Convert<T>(element));
        }
        target = std::move(converted);
    }
}

template <typename T>
void FromJsonOptional(const json& source, const std::string& key, T& target) {
    if (const json* value = Internal::FindKey(source, key)) {
        target = Internal::Convert<T>(*value);
    }
}

// Stores a document atomically: a temporary file beside the target is written, flushed and
// renamed over it, so a failure leaves the old file as it was. A document with a NaN or an
// infinite number is refused, because it would be written as null and not read back.
void WriteJson(const std::string& path, const json& document, int indent);

// Reads the first JSON value of the file; any text after it is not read, and the file is read a
// block at a time, so what follows that value costs neither time nor memory. A first value that
// does not end within maximumJsonFileSize bytes (JsonLimits.h) is refused when the parser asks
// for the byte past them ("Cannot read <path>: it is larger than 16777216 bytes, more than any
// file of its kind."), and running out of memory while parsing is named with the path ("Cannot
// read <path>: there is not enough memory to read it."). A file that cannot be opened or read
// throws a Kor::Exception naming the path, and so does what is no regular file ("Cannot read
// <path>: it is a folder, not a file.", "... it is a device, not a file.", a named pipe and a
// socket alike, each named before anything opens it; a named pipe is never waited for), and one
// that ends in a bare number ("Cannot read from <path>: ..."), whose end the parser looked for
// past the end of the file. One that holds no JSON throws the JSON library's parse_error, which
// the reader of the kind of document words (see JsonErrorCause).
void ReadJson(const std::string& path, json& document);
// The same for the file open at the descriptor, read from where it stands; the path names it in
// the errors.
void ReadJson(const std::string& path, int descriptor, json& document);
// The same for the bytes of a file already read (an archive's entry, say); the name names it in
// the errors.
void ReadJsonText(const std::string& name, const std::string& text, json& document);

// The JSON library's text of the error as part of a sentence: without its "[json.exception...]"
// prefix, and for a parse error what the parser found before the place it found it at:
// "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal
// at line 1, column 1".
std::string JsonErrorCause(const json::exception& error);

} // namespace Kor
