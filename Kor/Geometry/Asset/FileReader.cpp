/*
 * Reads a regular file through one buffer. The public constructors all end in the one that takes a
 * descriptor and an error number, which checks the file and sizes the buffer. From then on m_begin
 * and m_end bound the unread bytes, while m_position counts those handed out, and the two must
 * advance together. ReadLine and Read call Fill when the buffer runs empty; Refill calls it until
 * enough bytes lie in one piece for Peek.
 */
#include "Kor/Geometry/Asset/FileReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"

namespace Kor::Geometry::Asset {

namespace {

// The file at the path open for reading, or -1 with the error number. Never waiting: a named
// pipe swapped in after it was examined is opened at once, for the reader to refuse.
std::pair<int, int> OpenForReading(const std::string& path) {
    FileSystem::RefuseSpecialToReadFrom(path);
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return {descriptor, descriptor < 0 ? errno : 0};
}

} // namespace

FileReader::FileReader(const std::string& path) : FileReader(path, OpenForReading(path)) {}

// Takes the pair whole, so that descriptor and error number come from a single call of
// OpenForReading.
FileReader::FileReader(const std::string& path, std::pair<int, int> opened)
    : FileReader(path, opened.first, opened.second) {}

// A descriptor that is not open was refused before it reached the reader.
FileReader::FileReader(UniqueDescriptor file, const std::string& path) : FileReader(path, file.Release(), EBADF) {}

FileReader::FileReader(const std::string& path, int descriptor, int error) : m_path(path), m_descriptor(descriptor) {
    // Closed on every refusal: the destructor of a reader never made does not run.
    UniqueDescriptor owned(m_descriptor);
    struct stat status {};
    if (m_descriptor >= 0) {
        // An open descriptor overrides the error handed in, so the EBADF from the constructor
        // above counts only without one. Asking the descriptor and not the path makes sure that
        // the file examined is the file read.
        error = fstat(m_descriptor, &status) == 0 ? 0 : errno;
    } else if (error == 0) {
        error = EBADF;
    }
    if (error != 0) {
        KOR_THROW("Cannot read from " + path + ": " + std::strerror(error) + ".");
    }
    if (!S_ISREG(status.st_mode)) {
        KOR_THROW(FileSystem::NotAFileToReadFrom(path, status.st_mode));
    }
    m_size = static_cast<std::uint64_t>(status.st_size);
    // A small file needs no more room than its size: every request fits into it all the same.
    m_capacity = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(BufferSize, m_size)));
    m_buffer.reset(new char[m_capacity]);
    // Given up only after the allocation, the last step that can throw; from here on the
    // destructor closes the descriptor.
    owned.Release();
}

FileReader::~FileReader() {
    close(m_descriptor);
}

// Returns after the first read that yields bytes, even if there is room for more, so callers have
// to loop. False also comes back when the buffer is already full of unread bytes.
bool FileReader::Fill() {
    if (m_begin > 0) {
        std::memmove(m_buffer.get(), m_buffer.get() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    while (m_end < m_capacity) {
        const ssize_t count = read(m_descriptor, m_buffer.get() + m_end, m_capacity - m_end);
        // A signal interrupted the call before it read anything, so repeating it loses no bytes.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            KOR_THROW("Cannot read from " + m_path + ": " + std::strerror(errno) + ".");
        }
        if (count == 0) {
            break;
        }
        m_end += static_cast<std::size_t>(count);
        return true;
    }
    return false;
}

bool FileReader::ReadLine(std::string& line, std::size_t maximumLength) {
    line.clear();
    bool readSomething = false;
    while (true) {
        if (m_begin == m_end && !Fill()) {
            // A last line without a line feed still counts: "a\nb" gives "a", then "b", then
            // false.
            return readSomething;
        }
        readSomething = true;
        const char* start = m_buffer.get() + m_begin;
        const std::size_t available = m_end - m_begin;
        const char* feed = static_cast<const char*>(std::memchr(start, '\n', available));
        const std::size_t length = feed ? static_cast<std::size_t>(feed - start) : available;
        // With a maximum of 5, the line "abcdefghi" yields "abcdef", and the next call goes on at
        // "g".
        const std::size_t wanted = std::min(length, maximumLength + 1 - line.size());
        line.append(start, wanted);
        if (line.size() > maximumLength) {
            m_begin += wanted;
            m_position += wanted;
            return true;
        }
        const std::size_t consumed = feed ? length + 1 : length;
        m_begin += consumed;
        m_position += consumed;
        if (feed) {
            return true;
        }
    }
}

void FileReader::Read(void* data, std::uint64_t size, const std::string& failure) {
    // Refuses before any byte is copied. The check in the loop still matters for a file that
    // became shorter after it was opened.
    if (size > Remaining()) {
        KOR_THROW(failure);
    }
    char* target = static_cast<char*>(data);
    while (size > 0) {
        if (m_begin == m_end && !Fill()) {
            KOR_THROW(failure);
        }
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_end - m_begin));
        std::memcpy(target, m_buffer.get() + m_begin, count);
        target += count;
        size -= count;
        m_begin += count;
        m_position += count;
    }
}

void FileReader::Refill(std::size_t size, const std::string& failure) {
    KOR_ASSERT(size <= BufferSize);
    while (m_end - m_begin < size) {
        // A request beyond the capacity chosen for a small file ends here as well: Fill reports
        // false once the buffer is full.
        if (!Fill()) {
            KOR_THROW(failure);
        }
    }
}

} // namespace Kor::Geometry::Asset
