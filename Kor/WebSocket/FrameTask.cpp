#include "Kor/WebSocket/FrameTask.h"

#include <cctype>
#include <cstddef>
#include <optional>
#include <string_view>

#include "Kor/Core/JsonChecks.h"

namespace Kor::WebSocket::Protocol {

namespace {

// Walks the text of one JSON object without interpreting its values: it finds member names
// and skips values by their brackets and strings, so neither depth nor numbers can stop it.
class ObjectScanner {
public:
    explicit ObjectScanner(std::string_view text) : m_text(text) {}

    // Enters the object that starts at the current position.
    bool Open() { return Expect('{'); }

    // The name of the next member, positioned at its value; nullopt at the object's end or on
    // text that is not an object's member list.
    std::optional<std::string> NextName() {
        SkipBlanks();
        if (m_first) {
            m_first = false;
        } else if (!Expect(',')) {
            return std::nullopt;
        }
        SkipBlanks();
        const auto start = m_position;
        if (!SkipString()) {
            return std::nullopt;
        }
        const auto name = Parse(m_text.substr(start, m_position - start));
        if (!name.is_string() || !Expect(':')) {
            return std::nullopt;
        }
        SkipBlanks();
        return name.get<std::string>();
    }

    // The value at the current position when it is a string, a number or a literal.
    nlohmann::json ScalarValue() {
        const auto start = m_position;
        if (!SkipValue()) {
            return nullptr;
        }
        const auto token = m_text.substr(start, m_position - start);
        if (token.empty() || token.front() == '{' || token.front() == '[') {
            return nullptr;
        }
        return Parse(token);
    }

    // Skips the value at the current position; false on text that ends inside it.
    bool SkipValue() {
        SkipBlanks();
        if (m_position >= m_text.size()) {
            return false;
        }
        if (m_text[m_position] == '"') {
            return SkipString();
        }
        std::size_t depth = 0;
        for (; m_position < m_text.size(); ++m_position) {
            const char c = m_text[m_position];
            if (c == '"') {
                if (!SkipString()) {
                    return false;
                }
                --m_position;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) {
                    return true;
                }
                if (--depth == 0) {
                    ++m_position;
                    return true;
                }
            } else if (depth == 0 && (c == ',' || std::isspace(static_cast<unsigned char>(c)))) {
                return true;
            }
        }
        return depth == 0;
    }

    // A scanner for the object value at the current position.
    ObjectScanner Nested() const { return ObjectScanner(m_text.substr(m_position)); }

private:
    static nlohmann::json Parse(std::string_view token) {
        try {
            return nlohmann::json::parse(token);
        } catch (const nlohmann::json::exception&) {
            return nullptr;
        }
    }

    void SkipBlanks() {
        while (m_position < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_position]))) {
            ++m_position;
        }
    }

    bool Expect(char c) {
        SkipBlanks();
        if (m_position >= m_text.size() || m_text[m_position] != c) {
            return false;
        }
        ++m_position;
        return true;
    }

    // Skips a string starting at the current quote, escapes included.
    bool SkipString() {
        if (m_position >= m_text.size() || m_text[m_position] != '"') {
            return false;
        }
        for (++m_position; m_position < m_text.size(); ++m_position) {
            if (m_text[m_position] == '\\') {
                ++m_position;
            } else if (m_text[m_position] == '"') {
                ++m_position;
                return true;
            }
        }
        return false;
    }

    std::string_view m_text;
    std::size_t m_position = 0;
    bool m_first = true;
};

nlohmann::json TaskIdentity(ObjectScanner task) {
    if (!task.Open()) {
        return nullptr;
    }
    nlohmann::json identity = nlohmann::json::object();
    while (const auto name = task.NextName()) {
        if (*name == "Index" || *name == "Type") {
            identity[*name] = task.ScalarValue();
        } else if (!task.SkipValue()) {
            break;
        }
    }
    const auto index = identity.find("Index");
    if (index == identity.end() || !index->is_number_integer()) {
        return nullptr;
    }
    try {
        JsonChecks::ReadInteger<std::int64_t>(*index, "task index");
    } catch (const std::exception&) {
        return nullptr;
    }
    if (const auto type = identity.find("Type"); type != identity.end() && !type->is_string()) {
        identity.erase(type);
    }
    return identity;
}

} // namespace

nlohmann::json FrameTaskIdentity(const std::string& text) {
    ObjectScanner frame(text);
    if (!frame.Open()) {
        return nullptr;
    }
    while (const auto name = frame.NextName()) {
        if (*name == "Task") {
            return TaskIdentity(frame.Nested());
        }
        if (!frame.SkipValue()) {
            break;
        }
    }
    return nullptr;
}

} // namespace Kor::WebSocket::Protocol
