#pragma once

#include <cstdint>
#include <string>

namespace Kor::Device {

// The character size flags of termios for 5 to 8 data bits; other counts give 8 with a warning.
int32_t GetValidDataBits(int32_t dataBits);

// A serial line in raw mode. It never throws for device faults: each one is logged and reported
// by a false result or a negative count, so that a program polling a device keeps running when
// the device goes away.
class SerialPort {
public:
    enum class StopBits : int32_t { One = 0, Two = 1 };
    enum class Parity : int32_t { None = 0, Odd = 1, Even = 2, Space = 4 };

    // Results of Read and Write below zero.
    static constexpr int64_t writeFailed = -5;
    static constexpr int64_t readFailed = -6;
    static constexpr int64_t notConnected = -7;
    static constexpr int64_t notOpen = -8;

    SerialPort() noexcept = default;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    SerialPort(SerialPort&& other) noexcept;
    // Closes the port this object still holds first (a failure is logged), so nothing leaks.
    SerialPort& operator=(SerialPort&& other) noexcept;
    ~SerialPort();

    // timeoutMs < 0: a read waits for at least one byte; else it returns what arrived within
    // that time (in tenths of a second, at most 25.5 s).
    bool Open(const std::string& path, int32_t timeoutMs, uint32_t baudRate, int32_t dataBits, StopBits stopBits,
              Parity parity);
    bool Close();

    int64_t Write(const void* data, uint64_t size);
    int64_t Write(const char* text);
    int64_t Write(const std::string& text);
    int64_t Read(void* buffer, uint64_t size);

    bool IsValid() const noexcept { return fd != -1; }
    bool IsConnected() const;
    std::string Name() const { return name; }
    int32_t Fd() const noexcept { return fd; }

private:
    bool Configure(int32_t timeoutMs, uint32_t baudRate, int32_t dataBits, StopBits stopBits, Parity parity);

    int32_t fd = -1;
    std::string name;
};

} // namespace Kor::Device
