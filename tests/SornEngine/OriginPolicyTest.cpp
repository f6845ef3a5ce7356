#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "OriginPolicy.h"

namespace {

using Kor::Sorn::OriginPolicy;

TEST(OriginPolicyTest, LetsInThePagesOfThisMachineOnly) {
    struct Case {
        const char* name;
        std::string origin;
        bool local;
    };
    const Case cases[] = {
        {"localhost", "http://localhost", true},
        {"localhost with a port", "http://localhost:3000", true},
        {"https", "https://localhost:8443", true},
        {"IPv4 loopback", "http://127.0.0.1:9015", true},
        {"anywhere in 127/8", "http://127.255.0.9", true},
        {"IPv6 loopback", "http://[::1]:8080", true},
        {"IPv6 loopback without a port", "https://[::1]", true},
        {"upper case, as no browser sends it", "HTTP://LocalHost:3000", true},
        {"largest port", "http://localhost:65535", true},
        {"a page opened from a file", "file://", true},
        {"file in upper case", "FILE://", true},

        {"a foreign site", "http://evil.example:9015", false},
        {"a foreign https site", "https://scans.attacker.example", false},
        {"sandboxed frame", "null", false},
        {"empty", "", false},
        {"localhost as a subdomain", "http://localhost.evil.example", false},
        {"loopback address as a subdomain", "http://127.0.0.1.evil.example", false},
        {"loopback address as the user name", "http://127.0.0.1@evil.example", false},
        {"localhost as the user name", "http://localhost@evil.example", false},
        {"user name and password before localhost", "http://user:secret@localhost", false},
        {"port before another host", "http://localhost:80@evil.example", false},
        {"IPv6 loopback as the user name", "http://[::1]@evil.example", false},
        {"trailing dot on localhost", "http://localhost.", false},
        {"trailing dot on the address", "http://127.0.0.1.", false},
        {"trailing dot before the port", "http://localhost.:3000", false},
        {"missing scheme", "localhost:3000", false},
        {"missing scheme slashes", "http:localhost", false},
        {"another scheme", "ws://localhost", false},
        {"scheme only", "http://", false},
        {"empty port", "http://localhost:", false},
        {"port 0", "http://localhost:0", false},
        {"port beyond 65535", "http://localhost:65536", false},
        {"port with a leading zero", "http://localhost:03000", false},
        {"port that is no number", "http://localhost:80a", false},
        {"a path", "http://localhost/", false},
        {"a query", "http://localhost?x=1", false},
        {"a subdomain of localhost", "http://app.localhost", false},
        {"outside 127/8", "http://128.0.0.1", false},
        {"three parts", "http://127.0.0", false},
        {"five parts", "http://127.0.0.1.1", false},
        {"a part beyond 255", "http://127.0.0.256", false},
        {"a part with a leading zero", "http://127.0.0.01", false},
        {"an empty part", "http://127..0.1", false},
        {"the short form browsers never send", "http://127.1", false},
        {"the hex form browsers never send", "http://0x7f.0.0.1", false},
        {"IPv6 written out", "http://[0:0:0:0:0:0:0:1]", false},
        {"IPv6 without brackets", "http://::1", false},
        {"IPv4-mapped IPv6", "http://[::ffff:127.0.0.1]", false},
        {"a file URL with a host", "file://evil.example", false},
        {"two origins in one field", "http://localhost, http://evil.example", false},
        {"blank after the origin", "http://localhost ", false},
        {"control character in the host", std::string("http://local\0host", 17), false},
    };
    const OriginPolicy policy;
    for (const Case& c : cases) {
        EXPECT_EQ(OriginPolicy::IsLocal(c.origin), c.local) << c.name;
        EXPECT_EQ(policy.Refusal(c.origin).has_value(), !c.local) << c.name;
    }
}

TEST(OriginPolicyTest, TheVariableNamesFurtherOrigins) {
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        std::optional<std::string> origin;
        bool allowed;
    };
    const Case cases[] = {
        {"no origin, no variable", std::nullopt, std::nullopt, true},
        {"no origin beside a variable", "https://scans.example.com", std::nullopt, true},
        {"unset", std::nullopt, "https://scans.example.com", false},
        {"empty", "", "https://scans.example.com", false},
        {"blanks only", " \t ", "https://scans.example.com", false},
        {"named", "https://scans.example.com", "https://scans.example.com", true},
        {"named in other case", "https://Scans.Example.com", "https://scans.example.com", true},
        {"named among others", "http://a.example  https://scans.example.com\thttp://b.example",
         "https://scans.example.com", true},
        {"another port", "https://scans.example.com", "https://scans.example.com:8443", false},
        {"another scheme", "https://scans.example.com", "http://scans.example.com", false},
        {"named with a path", "https://scans.example.com/", "https://scans.example.com", false},
        {"a part of a name", "https://scans.example.com", "https://scans.example", false},
        {"null named", "null", "null", true},
        {"null not named", "https://scans.example.com", "null", false},
        {"every origin", "*", "http://evil.example:9015", true},
        {"every origin, null too", "*", "null", true},
        {"every origin among names", "http://a.example *", "http://evil.example:9015", true},
        {"a star inside a name", "http://*.example", "http://evil.example", false},
        {"loopback stays allowed beside names", "https://scans.example.com", "http://localhost:3000", true},
    };
    for (const Case& c : cases) {
        const OriginPolicy policy(c.variable);
        EXPECT_EQ(!policy.Refusal(c.origin).has_value(), c.allowed) << c.name;
    }
}

TEST(OriginPolicyTest, TheRefusalNamesTheOriginEscapedAndTheVariable) {
    const OriginPolicy policy;
    EXPECT_EQ(policy.Refusal(std::string("http://evil.example:9015")),
              "The engine serves only the user interfaces on this computer, so the web page of origin "
              "http://evil.example:9015 may not connect; name its origin in the environment variable "
              "SORN_ENGINE_ALLOWED_ORIGINS of the engine to let it in.");
    const auto forged = policy.Refusal(std::string("http://evil.example\n[INFO] forged\x1b[2J"));
    ASSERT_TRUE(forged.has_value());
    EXPECT_NE(forged->find("origin http://evil.example\\n[INFO] forged\\x1b[2J may not"), std::string::npos) << *forged;
    EXPECT_EQ(forged->find('\n'), std::string::npos);
}

} // namespace
