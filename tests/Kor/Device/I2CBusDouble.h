#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Kor::Testing {

// Stands in for an I2C adapter: while one of these exists, every I2C request of the process
// (time-out, retries, address claim, combined transfer) goes to its handler instead of the
// kernel; all other ioctls reach the kernel unchanged.
class I2CBusDouble {
public:
    // Returns what ioctl returns; sets errno itself when it fails. The argument is the request's
    // third argument (a number or a pointer).
    using Handler = std::function<int(unsigned long request, unsigned long argument)>;

    explicit I2CBusDouble(Handler handler);
    ~I2CBusDouble();
    I2CBusDouble(const I2CBusDouble&) = delete;
    I2CBusDouble& operator=(const I2CBusDouble&) = delete;
};

// An unused /dev/i2c-<n> as a regular file, so that opening the bus succeeds without an adapter
// (the tests run as root). Removed again at the end.
class PlaceholderBus {
public:
    PlaceholderBus();
    ~PlaceholderBus();
    PlaceholderBus(const PlaceholderBus&) = delete;
    PlaceholderBus& operator=(const PlaceholderBus&) = delete;

    int Number() const { return m_number; }
    std::string Path() const { return "/dev/i2c-" + std::to_string(m_number); }

private:
    int m_number = -1;
};

} // namespace Kor::Testing
