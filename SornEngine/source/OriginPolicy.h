#pragma once

#include <optional>
#include <set>
#include <string>

namespace Kor::Sorn {

// Which web pages may drive the engine. A browser lets a page of any site open a WebSocket to the
// engine on loopback and names the page's origin in the handshake; the engine serves workspace
// files, so only pages of this machine may connect, and those the user names.
//
// A handshake without an origin comes from a program that is no browser (the user interface, the
// project's own client, a script): it is let in, as the engine serves this machine's user and
// listens on loopback only. A handshake with an origin is let in when that origin is
//   - http:// or https:// with the host localhost, an IPv4 address 127.a.b.c (each part a decimal
//     number from 0 to 255 as browsers write it, without leading zeros) or [::1], and no port or
//     a port from 1 to 65535; nothing else may follow (no user name, path or trailing dot);
//   - file:// (a page opened from a file, as some browsers name it; Chromium sends "null");
//   - named among the allowed origins, or the allowed origins hold "*".
// Origins are compared without regard to case, as their scheme and host are. Everything else is
// refused, "null" too (the origin of sandboxed frames and of pages whose origin is hidden). An
// origin that merely starts like a loopback one, such as http://localhost.evil.example,
// http://127.0.0.1.evil.example or http://127.0.0.1@evil.example, names another host.
class OriginPolicy {
public:
    // The allowed origins, separated by white space; "*" among them lets every origin in.
    static constexpr const char* variable = "SORN_ENGINE_ALLOWED_ORIGINS";

    // Allows the loopback origins and those named in the text, a value of the variable; none when
    // it is unset.
    explicit OriginPolicy(const std::optional<std::string>& allowed = std::nullopt);
    // The policy of the variable's value now.
    static OriginPolicy FromEnvironment();

    // None when a handshake with that origin (none: the request named no origin) may open; else
    // the sentence that refuses it, naming the origin with its control characters escaped.
    std::optional<std::string> Refusal(const std::optional<std::string>& origin) const;

    // Whether the origin is one of a page of this machine, by the rules above.
    static bool IsLocal(const std::string& origin);

private:
    bool _everyOrigin = false;
    // Lower case.
    std::set<std::string> _named;
};

} // namespace Kor::Sorn
