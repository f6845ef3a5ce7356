#include "Kor/Core/Json.h"
#include "Kor/Core/JsonText.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"

namespace Kor {
namespace {

// Finds the first non-finite number, giving its place as "key/key/index" (empty if none).
bool FindNonFinite(const json& value, const std::string& place, std::string& found) {
    if (value.is_number_float()) {
        if (!std::isfinite(value.get<double>())) {
            found = place;
            return true;
        }
        return false;
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (FindNonFinite(member, place.empty() ? key : place + "/" + key, found)) {
                return true;
            }
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            const std::string index = std::to_string(i);
            if (FindNonFinite(value[i], place.empty() ? index : place + "/" + index, found)) {
                return true;
            }
        }
    }
    return false;
}

std::string ReadError(const std::string& path, const std::error_code& cause) {
    if (cause == std::errc::is_a_directory) {
        return "Cannot read " + path + ": it is a folder, not a file.";
    }
    return "Cannot read from " + path + ": " + cause.message() + ".";
}

// Reads the first value of the stream; the text after it is not read. A value that only the end of
// the file ends, a bare number with nothing after it, fails: the parser read past the end of the
// file to find where it stops.
void ReadFirstValue(const std::string& path, std::istream& stream, json& document) {
    // The parser reads the stream's buffer itself: a read that fails (a folder opens, but cannot
    // be read) comes as the buffer's exception with the system's error, never as the stream's
    // state, which holds no more than whether the parser met the end of the file.
    try {
        stream >> document;
    } catch (const std::ios_base::failure& failure) {
        KOR_THROW(ReadError(path, failure.code()));
    }
    if (stream.eof()) {
        KOR_THROW("Cannot read from " + path + ": The file ends in a bare number with nothing after it.");
    }
}

} // namespace

std::string JsonText(const std::string& path, const json& document, int indent) {
    std::string nonFinite;
    if (FindNonFinite(document, "", nonFinite)) {
        KOR_THROW("Cannot write to " + path + ": the value of \"" + nonFinite +
                  "\" is not a finite number.");
    }
    return indent > 0 ? document.dump(indent) : document.dump();
}

void WriteJson(const std::string& path, const json& document, int indent) {
    // Serialise first: a string that is not valid UTF-8 fails here, before any file is touched.
    FileSystem::WriteFileAtomically(path, JsonText(path, document, indent));
}

std::string JsonErrorCause(const json::exception& error) {
    std::string text = error.what();
    static const std::string kind = "[json.exception.";
    const auto kindEnd = text.find("] ");
    if (text.compare(0, kind.size(), kind) == 0 && kindEnd != std::string::npos) {
        text.erase(0, kindEnd + 2);
    }
    // "parse error at line 2, column 5: <what was found>"; the place is absent where the parser
    // knows none.
    static const std::string parseError = "parse error";
    const auto found = text.find(": ");
    if (text.compare(0, parseError.size(), parseError) == 0 && found != std::string::npos) {
        text = text.substr(found + 2) + text.substr(parseError.size(), found - parseError.size());
    }
    return text;
}

void ReadJson(const std::string& path, json& document) {
    std::ifstream stream(path);
    if (!stream.is_open()) {
        KOR_THROW(ReadError(path, std::error_code(errno, std::generic_category())));
    }
    ReadFirstValue(path, stream, document);
}

void ReadJson(const std::string& path, int descriptor, json& document) {
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t read = ::read(descriptor, buffer, sizeof buffer);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            KOR_THROW(ReadError(path, std::error_code(errno, std::generic_category())));
        }
        if (read == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(read));
    }
    ReadJsonText(path, bytes, document);
}

void ReadJsonText(const std::string& name, const std::string& text, json& document) {
    std::istringstream stream(text);
    ReadFirstValue(name, stream, document);
}

} // namespace Kor
