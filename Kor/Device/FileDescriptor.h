#pragma once

#include <cstdint>
#include <string>

namespace Kor::Device {

// Owns one open POSIX descriptor together with the device path it came from, and closes it
// exactly once. Failures throw; a path below "/dev/i2c-" throws the I2C exception type, so that
// callers can tell bus faults from others.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept;
    // Closes what this object holds first; when that close throws, nothing is moved.
    FileDescriptor& operator=(FileDescriptor&& other);
    // A close failure is logged, never thrown.
    virtual ~FileDescriptor();

    // Opens an existing device file; files are never created, so no mode is passed.
    void Open(const std::string& path, int32_t flags);
    void Close();
    // One read (repeated only when a signal interrupted it); fewer bytes than asked throw, the
    // bytes that did arrive stay in the buffer.
    void Read(void* buffer, uint64_t size);
    void Write(const void* data, uint64_t size);

    int32_t Fd() const noexcept { return fd; }
    const std::string& Name() const noexcept { return name; }

protected:
    // Throws the exception type that the path calls for.
    [[noreturn]] static void Fail(const std::string& path, const std::string& message, const char* file, int line);

    int32_t fd = -1;
    std::string name;
};

} // namespace Kor::Device
