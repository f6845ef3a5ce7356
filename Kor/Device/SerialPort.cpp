/*
 * Opens a serial device, sets its line parameters through termios and moves bytes with plain read
 * and write calls. Open first closes the port held before, then opens the device and has Configure
 * adjust it, and it reports success only when both worked. The descriptor is the one sign of an
 * open port: -1 means none, and reading, writing and probing test it first. Moving an object hands
 * the descriptor over, so that only one object closes it.
 */
#include "Kor/Device/SerialPort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <glog/logging.h>

namespace Kor::Device {

namespace {

std::string ErrorText() { return std::strerror(errno); }

struct Speed {
    uint32_t rate;
    speed_t flag;
};

// Ascending; a request takes the largest speed not above it, and anything below 300 takes 110.
constexpr Speed speeds[] = {{110, B110},     {300, B300},     {600, B600},     {1200, B1200},
                            {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},
                            {38400, B38400}, {57600, B57600}, {115200, B115200}};

// Relies on the table's order, as the last match wins: 100000 gives 57600, 250000 gives 115200,
// and 50 matches nothing and keeps the initial 110.
Speed ChooseSpeed(uint32_t baudRate) {
    Speed chosen = speeds[0];
    for (const Speed& speed : speeds) {
        if (speed.rate <= baudRate) {
            chosen = speed;
        }
    }
    return chosen;
}

void ApplyStopBits(termios& settings, SerialPort::StopBits stopBits) {
    // A value that is neither of the two leaves the device's present setting alone.
    if (stopBits == SerialPort::StopBits::One) {
        settings.c_cflag &= ~CSTOPB;
    } else if (stopBits == SerialPort::StopBits::Two) {
        settings.c_cflag |= CSTOPB;
    }
}

void ApplyParity(termios& settings, SerialPort::Parity parity) {
    switch (parity) {
    case SerialPort::Parity::Odd:
        settings.c_cflag |= PARENB | PARODD;
        settings.c_iflag |= INPCK;
        return;
    case SerialPort::Parity::Even:
        settings.c_cflag |= PARENB;
        settings.c_cflag &= ~PARODD;
        settings.c_iflag |= INPCK;
        return;
    case SerialPort::Parity::Space:
        // Clearing CSTOPB means one stop bit, whatever ApplyStopBits chose before.
        settings.c_cflag &= ~(PARENB | CSTOPB);
        settings.c_iflag |= INPCK;
        return;
    case SerialPort::Parity::None:
        break;
    default:
        LOG(WARNING) << "The requested parity is invalid.  Using no parity instead.";
        break;
    }
    // Both None and an invalid parity, such as 3 cast to the enum, end here.
    settings.c_cflag &= ~PARENB;
    settings.c_iflag &= ~INPCK;
}

void ApplyReadTimeout(termios& settings, int32_t timeoutMs) {
    if (timeoutMs < 0) {
        // VMIN 1 with VTIME 0 makes a read block until a byte arrives, with no time limit.
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
    } else {
        settings.c_cc[VMIN] = 0;
        // VTIME counts tenths of a second and is one byte wide, hence the cap: 250 ms gives 2, and
        // 30000 ms would give 300 but becomes 255. Anything under 100 ms gives 0, and a read then
        // returns at once with what is there.
        settings.c_cc[VTIME] = static_cast<cc_t>(std::min(timeoutMs / 100, 255));
    }
}

} // namespace

int32_t GetValidDataBits(int32_t dataBits) {
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    case 8:
        return CS8;
    default:
        LOG(WARNING) << "The requested data bits " << dataBits << " is invalid.  Using 8 instead.";
        return CS8;
    }
}

// The source is left with -1, so its destructor has nothing to close.
SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd(std::exchange(other.fd, -1)), name(std::exchange(other.name, std::string())) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        // A failed close is logged by Close; on Linux the descriptor is released whatever close
        // reported, so it is given up here rather than closed again (a second close could hit a
        // descriptor another thread opened under the same number).
        Close();
        fd = std::exchange(other.fd, -1);
        name = std::exchange(other.name, std::string());
    }
    return *this;
}

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Open(const std::string& path, int32_t timeoutMs, uint32_t baudRate, int32_t dataBits,
                      StopBits stopBits, Parity parity) {
    if (!Close()) {
        return false;
    }
    // O_NOCTTY keeps the device from becoming the controlling terminal of the process, which could
    // otherwise receive signals from the line.
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC);
    if (fd < 0) {
        LOG(ERROR) << "open generated " << ErrorText() << ".";
        fd = -1;
    }
    // The order of the two tests matters, since Configure needs a valid descriptor.
    if (fd < 0 || !Configure(timeoutMs, baudRate, dataBits, stopBits, parity)) {
        LOG(ERROR) << "Cannot open serial port " << path;
        Close();
        return false;
    }
    // Stored only after everything worked, so a port that failed to open has no name.
    name = path;
    return true;
}

bool SerialPort::Configure(int32_t timeoutMs, uint32_t baudRate, int32_t dataBits, StopBits stopBits,
                           Parity parity) {
    termios settings{};
    // Starts from the device's present settings, because flags that are not touched below have to
    // keep their values.
    if (::tcgetattr(fd, &settings) != 0) {
        LOG(ERROR) << "tcgetattr generated " << ErrorText() << ".";
        return false;
    }
    const Speed speed = ChooseSpeed(baudRate);
    // An inexact rate is logged but does not fail the call, so the port may run slower than
    // requested.
    if (speed.rate != baudRate) {
        LOG(WARNING) << "The requested baud rate " << baudRate << " is invalid.  Using " << speed.rate << " instead.";
    }
    if (::cfsetospeed(&settings, speed.flag) != 0) {
        LOG(ERROR) << "cfsetospeed generated " << ErrorText() << ".";
        return false;
    }
    if (::cfsetispeed(&settings, speed.flag) != 0) {
        LOG(ERROR) << "cfsetispeed generated " << ErrorText() << ".";
        return false;
    }
    // The size is a field of several bits and has to be cleared first: or-ing CS7 onto CS8 would
    // leave CS8.
    settings.c_cflag = (settings.c_cflag & ~CSIZE) | static_cast<tcflag_t>(GetValidDataBits(dataBits));
    ApplyStopBits(settings, stopBits);
    // Has to follow ApplyStopBits, because Space parity overrides the stop bits.
    ApplyParity(settings, parity);
    ApplyReadTimeout(settings, timeoutMs);
    // With software flow control off, the XON and XOFF bytes (normally 0x11 and 0x13) arrive as
    // data instead of pausing the output.
    settings.c_iflag &= ~(IGNBRK | IXON | IXANY | IXOFF);
    // Turns off output processing, such as expanding a newline to carriage return and newline.
    settings.c_oflag = 0;
    // Turns off echo, signal characters and line-wise input. The read time-out depends on this,
    // since VMIN and VTIME take effect only outside canonical mode.
    settings.c_lflag = 0;
    // Reads stay enabled and nothing waits on modem lines, whatever the device had set.
    settings.c_cflag |= CREAD | CLOCAL;
    // TCSANOW applies the settings at once, without waiting for pending output.
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        LOG(ERROR) << "tcsetattr generated " << ErrorText() << ".";
        return false;
    }
    return true;
}

bool SerialPort::Close() {
    // Closing a closed port succeeds, so Open, the move assignment and the destructor can call
    // this without checking.
    if (fd == -1) {
        return true;
    }
    if (::close(fd) != 0) {
        LOG(ERROR) << "Cannot close serial port " << name << ".  close returned " << ErrorText() << ".";
        return false;
    }
    fd = -1;
    name.clear();
    return true;
}

int64_t SerialPort::Write(const void* data, uint64_t size) {
    if (fd == -1) {
        LOG(ERROR) << "Cannot write to port.  Port handle is invalid.";
        return notOpen;
    }
    // The system may accept fewer bytes than asked; the count is returned as it is, and sending
    // the rest is up to the caller.
    const ssize_t count = ::write(fd, data, size);
    if (count < 0) {
        LOG(ERROR) << "write returned " << ErrorText() << ".";
        return writeFailed;
    }
    return count;
}

// The text has to be non-null and end in a zero byte, which is not sent itself.
int64_t SerialPort::Write(const char* text) { return Write(text, std::strlen(text)); }

// Goes by the string's size, so zero bytes inside the text are sent too.
int64_t SerialPort::Write(const std::string& text) { return Write(text.data(), text.size()); }

int64_t SerialPort::Read(void* buffer, uint64_t size) {
    if (fd == -1) {
        LOG(ERROR) << "Cannot read from port.  Port handle is invalid.";
        return notOpen;
    }
    // Probes the device first, because a read of 0 bytes alone cannot tell a silent device from
    // one that is gone.
    if (!IsConnected()) {
        return notConnected;
    }
    // With a time-out of 0 or more, a count of 0 means that nothing arrived in time; it is not an
    // error.
    const ssize_t count = ::read(fd, buffer, size);
    if (count < 0) {
        LOG(ERROR) << "read returned " << ErrorText() << ".";
        return readFailed;
    }
    return count;
}

bool SerialPort::IsConnected() const {
    if (fd == -1) {
        return false;
    }
    termios settings{};
    // Only success matters here and the settings are dropped: the call serves as a probe that
    // transfers no data and fails once the terminal is gone.
    if (::tcgetattr(fd, &settings) != 0) {
        LOG(WARNING) << "The device connected to port " << name << " is unresponsive and may be disconnected.";
        return false;
    }
    return true;
}

} // namespace Kor::Device
