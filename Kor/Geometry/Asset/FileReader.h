#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Geometry::Asset {

// Buffered reading of a mesh file that may be damaged or hostile: every read is checked, and
// Remaining tells how many bytes are left before anything is sized from a count in the file.
class FileReader {
public:
    // Throws "Cannot read from <path>: <reason>." when the file cannot be opened or is no regular
    // file; it is opened without waiting, and a named pipe, socket or device is not opened at all.
    explicit FileReader(const std::string& path);
    // The file already open, which the reader takes over; the path names it in messages.
    FileReader(UniqueDescriptor file, const std::string& path);
    // The file open at the descriptor, which the reader owns from here on; for a descriptor of -1,
    // the error number tells why the file at the path could not be opened.
    FileReader(const std::string& path, int descriptor, int error);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    const std::string& Path() const { return m_path; }
    std::uint64_t Remaining() const { return m_size - m_position; }

    // Reads up to the next line feed, which is consumed but not kept. Stops collecting after
    // maximumLength + 1 characters, so a caller sees an over-long line by its length. Returns
    // false at the end of the file when nothing was read.
    bool ReadLine(std::string& line, std::size_t maximumLength);

    // Exactly size bytes into data; throws a Kor::Exception with the message when the file
    // ends first.
    void Read(void* data, std::uint64_t size, const std::string& failure);
    // A pointer to the next size bytes (at most BufferSize), valid until the next call.
    const char* Take(std::size_t size, const std::string& failure) {
        const char* data = Peek(size, failure);
        Skip(size);
        return data;
    }
    // Like Take, but the bytes stay unread until Skip.
    const char* Peek(std::size_t size, const std::string& failure) {
        if (m_end - m_begin < size) {
            Refill(size, failure);
        }
        return m_buffer.get() + m_begin;
    }
    // Passes over bytes that Peek made available.
    void Skip(std::size_t size) {
        m_begin += size;
        m_position += size;
    }

    static constexpr std::size_t BufferSize = 1 << 20;

private:
    // Moves the unread bytes to the front and fills the rest; false at the end of the file.
    bool Fill();
    void Refill(std::size_t size, const std::string& failure);

    // The descriptor and the error number of an opening by the path.
    FileReader(const std::string& path, std::pair<int, int> opened);

    std::string m_path;
    int m_descriptor = -1;
    std::uint64_t m_size = 0;
    std::uint64_t m_position = 0;  // bytes handed out so far
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_capacity = 0;
    std::size_t m_begin = 0;  // first unread byte in the buffer
    std::size_t m_end = 0;    // one past the last valid byte in the buffer
};

} // namespace Kor::Geometry::Asset
