#pragma once

#include <cstdint>
#include <string>

#include "Kor/Device/FileDescriptor.h"

namespace Kor::Device {

// A Linux I2C character device (/dev/i2c-<n>). Every failure throws Kor::Device::I2CException.
class I2CDevice : public FileDescriptor {
public:
    // Opens the device and sets the adapter's time-out (5 s) and retries; the adapter may
    // refuse those two, which is not an error.
    void Open(const std::string& path, int32_t flags);
    // Claims the address even when a kernel driver is bound to it.
    void TakeControl(uint16_t address);
    // One combined transfer: the command is written, then after a repeated start the reply read.
    void ReadI2C(void* buffer, uint64_t size, uint16_t address, const void* command, uint64_t commandSize);
    void WriteI2C(uint16_t address, const void* data, uint64_t size);
};

} // namespace Kor::Device
