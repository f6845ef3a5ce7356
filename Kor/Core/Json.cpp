#include "Kor/Core/Json.h"
#include "Kor/Core/JsonText.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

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

std::string ReadError(const std::string& path) {
    return "Cannot read from " + path + ": " + std::strerror(errno) + ".";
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

void ReadJson(const std::string& path, json& document) {
    std::ifstream stream(path);
    if (!stream.is_open()) {
        KOR_THROW(ReadError(path));
    }
    stream >> document;
    if (!stream.good()) {
        KOR_THROW(ReadError(path));
    }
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
            KOR_THROW(ReadError(path));
        }
        if (read == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(read));
    }
    std::istringstream stream(bytes);
    stream >> document;
    if (!stream.good()) {
        KOR_THROW(ReadError(path));
    }
}

} // namespace Kor
