/*
 * Opens, reads, writes and closes a device through one owned descriptor, where -1 stands for none.
 * Failures are turned into exceptions by Fail, which picks the type from the path; the destructor
 * logs instead. Open must succeed before Read or Write can work, and the stored path serves their
 * messages.
 */
#include "Kor/Device/FileDescriptor.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"

namespace Kor::Device {

namespace {

// "/dev/i2c-1" matches, "/dev/i2c" is too short.
bool IsI2CPath(const std::string& path) {
    static const std::string prefix = "/dev/i2c-";
    return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

std::string ErrorText(int error) { return std::strerror(error); }

} // namespace

void FileDescriptor::Fail(const std::string& path, const std::string& message, const char* file, int line) {
    if (IsI2CPath(path)) {
        throw I2CException(message, file, line);
    }
    throw Exception(message, file, line);
}

// A macro, so that the exception carries the line of the failing call rather than one inside a
// helper. It works only within the class, as it calls Fail unqualified.
#define KOR_DEVICE_FAIL(path, message) Fail((path), (message), __FILE__, __LINE__)

// The source is left with -1, so its destructor has nothing to close.
FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd(std::exchange(other.fd, -1)), name(std::exchange(other.name, std::string())) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) {
    // Without this test, self-assignment would close the descriptor and then take over -1.
    if (this != &other) {
        Close();
        fd = std::exchange(other.fd, -1);
        name = std::exchange(other.name, std::string());
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd < 0) {
        return;
    }
    // The descriptor is gone on Linux even when close reports an error; retrying could close a
    // descriptor that another thread has opened under the same number meanwhile.
    if (::close(fd) != 0) {
        LOG(ERROR) << "Cannot close device " << name << ": " << ErrorText(errno) << ".";
    }
}

void FileDescriptor::Open(const std::string& path, int32_t flags) {
    Close();
    fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        // errno is saved at once, as building the message may change it.
        const int error = errno;
        fd = -1;
        KOR_DEVICE_FAIL(path, "Cannot open device " + path + ": " + ErrorText(error) + ".");
    }
    // Set only after success; until then the message must use the path argument, because Close has
    // cleared the name.
    name = path;
}

void FileDescriptor::Close() {
    if (fd < 0) {
        return;
    }
    if (::close(fd) != 0) {
        KOR_DEVICE_FAIL(name, "Cannot close device " + name + ": " + ErrorText(errno) + ".");
    }
    fd = -1;
    name.clear();
}

void FileDescriptor::Read(void* buffer, uint64_t size) {
    ssize_t count;
    // The library installs signal handlers, so a blocking read may be interrupted before any
    // byte arrived; that is no device fault.
    do {
        count = ::read(fd, buffer, size);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        KOR_DEVICE_FAIL(name, "Cannot read from device " + name + ": " + ErrorText(errno) + ".");
    }
    // The negative case is already gone, so the cast cannot turn -1 into a huge count. End of file
    // gives 0 and throws, unless 0 bytes were asked for.
    if (static_cast<uint64_t>(count) != size) {
        KOR_DEVICE_FAIL(name, "Cannot read complete data from device " + name + ".  Attempted to read " +
                                  std::to_string(size) + " bytes.  Only read " + std::to_string(count) + " bytes.");
    }
}

void FileDescriptor::Write(const void* data, uint64_t size) {
    ssize_t count;
    do {
        count = ::write(fd, data, size);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        KOR_DEVICE_FAIL(name, "Cannot write to device " + name + ": " + ErrorText(errno) + ".");
    }
    // A partial write is reported rather than continued: on an I2C device a further call for the
    // rest would begin a new message.
    if (static_cast<uint64_t>(count) != size) {
        KOR_DEVICE_FAIL(name, "Cannot write complete data to device " + name + ".  Attempted to write " +
                                  std::to_string(size) + " bytes.  Only wrote " + std::to_string(count) + " bytes.");
    }
}

} // namespace Kor::Device
