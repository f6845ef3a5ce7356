#include "OriginPolicy.h"

#include <cstdlib>
#include <sstream>

#include "Kor/WebSocket/Protocol.h"

namespace Kor::Sorn {

namespace {

std::string LowerCase(std::string text) {
    for (char& character : text) {
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
    }
    return text;
}

bool IsDigit(char character) {
    return character >= '0' && character <= '9';
}

// A decimal number of up to that many digits and up to largest, without a leading zero (0 itself
// aside), as browsers write a port and the parts of an IPv4 address.
bool IsCanonicalNumber(const std::string& text, std::size_t digits, long largest) {
    if (text.empty() || text.size() > digits || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    for (const char character : text) {
        if (!IsDigit(character)) {
            return false;
        }
    }
    return std::stol(text) <= largest;
}

bool IsLoopbackIPv4(const std::string& host) {
    std::istringstream parts(host);
    std::string part;
    int count = 0;
    while (std::getline(parts, part, '.')) {
        if (!IsCanonicalNumber(part, 3, 255) || (count == 0 && part != "127")) {
            return false;
        }
        ++count;
    }
    // getline drops an empty last part: "127.0.0.1." would read as four parts.
    return count == 4 && host.back() != '.';
}

bool IsLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "[::1]" || IsLoopbackIPv4(host);
}

// The host and port after the scheme: the host, then nothing or a colon and a port. The last
// colon outside the brackets of an IPv6 address starts the port.
bool IsLoopbackAuthority(const std::string& authority) {
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
        return IsLoopbackHost(authority);
    }
    return IsLoopbackHost(authority.substr(0, colon)) && authority.substr(colon + 1) != "0" &&
           IsCanonicalNumber(authority.substr(colon + 1), 5, 65535);
}

} // namespace

OriginPolicy::OriginPolicy(const std::optional<std::string>& allowed) {
    if (!allowed) {
        return;
    }
    std::istringstream names(*allowed);
    std::string name;
    while (names >> name) {
        if (name == "*") {
            _everyOrigin = true;
        }
        _named.insert(LowerCase(name));
    }
}

OriginPolicy OriginPolicy::FromEnvironment() {
    const char* value = std::getenv(variable);
    return OriginPolicy(value == nullptr ? std::nullopt : std::optional<std::string>(value));
}

bool OriginPolicy::IsLocal(const std::string& origin) {
    const auto lower = LowerCase(origin);
    if (lower == "file://") {
        return true;
    }
    static const std::string schemes[] = {"http://", "https://"};
    for (const auto& scheme : schemes) {
        if (lower.compare(0, scheme.size(), scheme) == 0) {
            return IsLoopbackAuthority(lower.substr(scheme.size()));
        }
    }
    return false;
}

std::optional<std::string> OriginPolicy::Refusal(const std::optional<std::string>& origin) const {
    if (!origin || _everyOrigin || IsLocal(*origin) || _named.count(LowerCase(*origin)) != 0) {
        return std::nullopt;
    }
    return "The engine serves only the user interfaces on this computer, so the web page of origin " +
           WebSocket::Protocol::LogText(*origin) + " may not connect; name its origin in the environment variable " +
           variable + " of the engine to let it in.";
}

} // namespace Kor::Sorn
