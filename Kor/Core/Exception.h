#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

namespace Kor {

// The one error type of the system. Its what() text is what logs show and what a failed task
// carries back, so its form is part of the outward behaviour: "<file>:<line>: <message>".
class Exception : public std::exception {
public:
    Exception(const std::string& message, const std::string& file, int line)
        : m_message(message), m_file(StripFilename(file)), m_line(line),
          m_text(m_file + ":" + std::to_string(m_line) + ": " + m_message) {}
    ~Exception() override = default;

    const char* what() const noexcept override { return m_text.c_str(); }

    // The message as the throw site gave it, without file and line.
    const std::string& Message() const noexcept { return m_message; }
    const std::string& File() const noexcept { return m_file; }
    int Line() const noexcept { return m_line; }

    // Keeps the path below the first "/Tamble/" (the source root), else the file name alone.
    static std::string StripFilename(const std::string& path) {
        static const std::string root = "/Tamble/";
        const auto rootPosition = path.find(root);
        if (rootPosition != std::string::npos) {
            return path.substr(rootPosition + root.size());
        }
        const auto slash = path.rfind('/');
        if (slash != std::string::npos) {
            return path.substr(slash + 1);
        }
        return path;
    }

private:
    std::string m_message;
    std::string m_file;
    int m_line;
    std::string m_text;
};

namespace Device {
// Device faults of the I2C layer, told apart from other errors by their type.
class I2CException : public Exception {
public:
    using Exception::Exception;
    ~I2CException() override = default;
};
} // namespace Device

// "0x" and exactly 8 upper-case hexadecimal digits, as GL enumeration values are shown.
template <typename T>
std::string Hex(T value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned int>(static_cast<std::uint32_t>(value)));
    return text;
}

} // namespace Kor

#define KOR_THROW(message) throw ::Kor::Exception((message), __FILE__, __LINE__)

// Assertions are checked in every build; the message is the condition's source text.
#define KOR_ASSERT(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            throw ::Kor::Exception("Assertion failed: " #condition, __FILE__, __LINE__);       \
        }                                                                                      \
    } while (false)
