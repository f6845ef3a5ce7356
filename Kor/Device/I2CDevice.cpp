/*
 * Drives a Linux I2C bus through ioctl calls on the descriptor that the base class holds, so Open
 * has to succeed before any transfer. ReadI2C and WriteI2C put the device address into each kernel
 * message and therefore work without TakeControl, which sets the address for plain reads and
 * writes on the descriptor. Lengths are checked before a request is issued, and a refused request
 * becomes an exception that carries the errno text.
 */
#include "Kor/Device/I2CDevice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include "Kor/Core/Exception.h"

namespace Kor::Device {

namespace {

constexpr unsigned long adapterTimeout = 500; // in units of 10 ms
constexpr unsigned long adapterRetries = 250;

std::string ErrorText() { return std::strerror(errno); }

std::string AddressText(uint16_t address) {
    // "0x", four hex digits and the terminator take 7 bytes, so every 16-bit address fits; 0x1A
    // gives "0x001A".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned int>(address));
    return text;
}

// One message carries a 16-bit length; a longer one cannot be sent as asked.
uint16_t MessageLength(uint64_t size, const std::string& name, const char* direction) {
    // Without this test the cast below would wrap: 65536 would become 0 and 65537 would become 1.
    // 65535 itself still passes.
    if (size > 0xFFFF) {
        throw I2CException("Cannot " + std::string(direction) + " I2C device " + name + ": message of " +
                               std::to_string(size) + " bytes exceeds 65535 bytes.",
                           __FILE__, __LINE__);
    }
    return static_cast<uint16_t>(size);
}

} // namespace

void I2CDevice::Open(const std::string& path, int32_t flags) {
    // The base class has to open the file first, because both ioctl calls below need its
    // descriptor.
    FileDescriptor::Open(path, flags);
    ::ioctl(fd, I2C_TIMEOUT, adapterTimeout);
    ::ioctl(fd, I2C_RETRIES, adapterRetries);
}

void I2CDevice::TakeControl(uint16_t address) {
    if (::ioctl(fd, I2C_SLAVE_FORCE, static_cast<unsigned long>(address)) < 0) {
        throw I2CException("Cannot take control of file " + name + " at address " + AddressText(address) + " : " +
                               ErrorText() + ".",
                           __FILE__, __LINE__);
    }
}

void I2CDevice::ReadI2C(void* buffer, uint64_t size, uint16_t address, const void* command, uint64_t commandSize) {
    i2c_msg messages[2];
    messages[0].addr = address;
    messages[0].flags = 0;
    messages[0].len = MessageLength(commandSize, name, "read from");
    // The message type has only a non-const pointer; the cast is harmless because the kernel just
    // reads the buffer of a message without I2C_M_RD.
    messages[0].buf = static_cast<__u8*>(const_cast<void*>(command));
    messages[1].addr = address;
    messages[1].flags = I2C_M_RD;
    messages[1].len = MessageLength(size, name, "read from");
    messages[1].buf = static_cast<__u8*>(buffer);
    i2c_rdwr_ioctl_data request{messages, 2};
    // I2C_RDWR returns the number of messages carried out, so anything but 2 means the command or
    // the reply did not go through.
    if (::ioctl(fd, I2C_RDWR, &request) != 2) {
        throw I2CException("Cannot read from I2C device " + name + " : " + ErrorText() + ".", __FILE__, __LINE__);
    }
}

void I2CDevice::WriteI2C(uint16_t address, const void* data, uint64_t size) {
    i2c_msg message;
    message.addr = address;
    message.flags = 0;
    message.len = MessageLength(size, name, "write to");
    message.buf = static_cast<__u8*>(const_cast<void*>(data));
    i2c_rdwr_ioctl_data request{&message, 1};
    if (::ioctl(fd, I2C_RDWR, &request) < 0) {
        throw I2CException("Cannot write to I2C device " + name + ": " + ErrorText() + ".", __FILE__, __LINE__);
    }
}

} // namespace Kor::Device
