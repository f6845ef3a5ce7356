#include "Kor/Core/Json.h"
#include "Kor/Core/JsonLimits.h"
#include "Kor/Core/JsonText.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <new>
#include <streambuf>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/UniqueDescriptor.h"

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

std::string ReadError(const std::string& path, int error) {
    return "Cannot read from " + path + ": " + std::strerror(error) + ".";
}

// Hands the parser its characters, as it asks for them, up to maximumJsonFileSize of them: asked
// for one more, it refuses the file, which is then read no further.
class BoundedBuffer : public std::streambuf {
public:
    explicit BoundedBuffer(const std::string& path) : m_path(path) {}

protected:
    // Makes the count characters from begin the next that the parser gets, as many of them as
    // the bound leaves; the end of the input when there are none.
    int_type Hand(char* begin, std::size_t count) {
        if (count == 0) {
            return traits_type::eof();
        }
        if (m_left == 0) {
            KOR_THROW(JsonFileTooLarge(m_path));
        }
        count = std::min(count, m_left);
        m_left -= count;
        setg(begin, begin, begin + count);
        return traits_type::to_int_type(*begin);
    }

    const std::string& Path() const { return m_path; }

private:
    const std::string& m_path;
    std::size_t m_left = maximumJsonFileSize;
};

// Hands the parser the file open at the descriptor one block at a time: the parser stops at the
// end of the first value, so what follows the block that holds that end is never read, however
// large the file.
class DescriptorBuffer : public BoundedBuffer {
public:
    DescriptorBuffer(int descriptor, const std::string& path) : BoundedBuffer(path), m_descriptor(descriptor) {}

protected:
    int_type underflow() override {
        for (;;) {
            const ssize_t got = ::read(m_descriptor, m_block.data(), m_block.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                KOR_THROW(ReadError(Path(), errno));
            }
            return Hand(m_block.data(), static_cast<std::size_t>(got));
        }
    }

private:
    int m_descriptor;
    std::vector<char> m_block = std::vector<char>(1 << 16);
};

// Hands the parser the text in place, as much of it as the bound lets through.
class TextBuffer : public BoundedBuffer {
public:
    TextBuffer(const std::string& text, const std::string& name) : BoundedBuffer(name), m_text(text) {}

protected:
    int_type underflow() override {
        // The stream only reads: the text is looked at through the buffer, never written.
        const int_type next = Hand(const_cast<char*>(m_text.data()) + m_handed, m_text.size() - m_handed);
        if (!traits_type::eq_int_type(next, traits_type::eof())) {
            m_handed += static_cast<std::size_t>(egptr() - eback());
        }
        return next;
    }

private:
    const std::string& m_text;
    std::size_t m_handed = 0;
};

// Takes the parser's report of each part of a value and keeps nothing: the parser then only looks
// for where the value ends. A value that holds no JSON ends the look at once; the parse that
// follows reports it.
class ValueEnd : public nlohmann::json_sax<json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Refuses, building nothing of it, a first value that does not end within the bound: what the
// parser builds of a value can reach thirty times its text.
void RequireEndWithinBound(std::streambuf& buffer) {
    std::istream stream(&buffer);
    ValueEnd end;
    json::sax_parse(stream, &end, json::input_format_t::json, false);
}

// Reads the first value of the stream; the text after it is not read. A value that only the end of
// the file ends, a bare number with nothing after it, fails: the parser read past the end of the
// file to find where it stops.
void ReadFirstValue(const std::string& path, std::streambuf& buffer, json& document) {
    std::istream stream(&buffer);
    try {
        // The parser takes its characters from the stream's buffer itself: a read that fails
        // throws from there, and the stream's state holds no more than whether the parser met the
        // end.
        stream >> document;
    } catch (...) {
        // What was built of the value goes with the failure, not when the caller's document does.
        document = json();
        throw;
    }
    if (stream.eof()) {
        KOR_THROW("Cannot read from " + path + ": The file ends in a bare number with nothing after it.");
    }
}

// Runs a step of reading the file; running out of memory in it is named with the file.
template <typename Step>
void NamingMemory(const std::string& path, const Step& step) {
    try {
        step();
    } catch (const std::bad_alloc&) {
        KOR_THROW("Cannot read " + path + ": there is not enough memory to read it.");
    }
}

} // namespace

std::string JsonFileTooLarge(const std::string& path) {
    return "Cannot read " + path + ": it is larger than " + std::to_string(maximumJsonFileSize) +
           " bytes, more than any file of its kind.";
}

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
    // Named before anything opens it: opening a device may act on it.
    if (const mode_t special = FileSystem::SpecialAt(path)) {
        KOR_THROW(FileSystem::NotAFile(path, special));
    }
    // Not blocking: a named pipe swapped in meanwhile is refused, not waited for.
    const UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.IsOpen()) {
        const int error = errno;
        // A socket cannot be opened at all; one swapped in meanwhile is named as what it is.
        struct stat status {};
        if (stat(path.c_str(), &status) == 0 && !FileSystem::NotAFile(path, status.st_mode).empty()) {
            KOR_THROW(FileSystem::NotAFile(path, status.st_mode));
        }
        KOR_THROW(ReadError(path, error));
    }
    ReadJson(path, file.Get(), document);
}

void ReadJson(const std::string& path, int descriptor, json& document) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        KOR_THROW(ReadError(path, errno));
    }
    if (const std::string refusal = FileSystem::NotAFile(path, status.st_mode); !refusal.empty()) {
        KOR_THROW(refusal);
    }
    NamingMemory(path, [&] {
        // Only a file larger than the bound may hold a value that does not end within it.
        if (static_cast<std::uint64_t>(status.st_size) > maximumJsonFileSize) {
            const off_t start = lseek(descriptor, 0, SEEK_CUR);
            if (start < 0) {
                KOR_THROW(ReadError(path, errno));
            }
            DescriptorBuffer look(descriptor, path);
            RequireEndWithinBound(look);
            if (lseek(descriptor, start, SEEK_SET) != start) {
                KOR_THROW(ReadError(path, errno));
            }
        }
        DescriptorBuffer buffer(descriptor, path);
        ReadFirstValue(path, buffer, document);
    });
}

void ReadJsonText(const std::string& name, const std::string& text, json& document) {
    NamingMemory(name, [&] {
        if (text.size() > maximumJsonFileSize) {
            TextBuffer look(text, name);
            RequireEndWithinBound(look);
        }
        TextBuffer buffer(text, name);
        ReadFirstValue(name, buffer, document);
    });
}

} // namespace Kor
