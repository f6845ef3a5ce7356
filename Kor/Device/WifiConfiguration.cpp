// The scanner's own hotspot, read from its access-point configuration file.

#include <cerrno>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Device/Wifi.h"

namespace Kor::Device::Wifi {

namespace {

std::string ReadWholeFile(const std::string& path) {
    const UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen()) {
        KOR_THROW("Cannot open " + path + ": " + std::strerror(errno) + ".");
    }
    std::string content;
    char block[4096];
    for (;;) {
        const ssize_t count = read(file.Get(), block, sizeof block);
        if (count > 0) {
            content.append(block, static_cast<std::size_t>(count));
        } else if (count == 0) {
            return content;
        } else if (errno != EINTR) {
            KOR_THROW("Cannot read " + path + ": " + std::strerror(errno) + ".");
        }
    }
}

// The value of the first line that sets the key ("key=" after optional blanks). Keys are matched
// at the start of a line only: "ssid=" must not be read out of "ignore_broadcast_ssid=" nor out of
// a commented-out line, and a file saved with CRLF ends must not put a CR into the name.
std::string Value(const std::string& content, const std::string& key) {
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        if (line.compare(start, key.size(), key) == 0) {
            return line.substr(start + key.size());
        }
    }
    KOR_THROW("Cannot find substring: " + key);
}

} // namespace

Network ReadConfiguration(const std::string& path) {
    const std::string content = ReadWholeFile(path);
    Network network;
    network.ssid = Value(content, "ssid=");
    network.isPublic = Value(content, "wpa=") == "0";
    if (!network.isPublic) {
        network.password = Value(content, "wpa_passphrase=");
    }
    return network;
}

} // namespace Kor::Device::Wifi
