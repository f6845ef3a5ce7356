/*
 * Runs the serial port against pseudo-terminals, with the test playing the device on the master
 * end. Line settings are checked in three places: in the request recorded from tcsetattr, on the
 * line itself and in the report of stty. Further tests cover devices that stay silent, send too
 * much, hang up or vanish, and then failed opens, moves and a line pair made by socat. The port
 * answers failures with result codes and log lines, so a LogCapture is set up ahead of the calls
 * whose messages matter.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Device/SerialPort.h"
#include "LineSettingsRecord.h"
#include "PseudoTerminal.h"
#include "Support/ChildProcess.h"
#include "Support/Eventually.h"
#include "Support/LogCapture.h"
#include "Support/Patience.h"
#include "Support/TemporaryDirectory.h"

namespace {

using Kor::Device::SerialPort;
using Kor::Testing::LogCapture;
using Kor::Testing::PseudoTerminal;
using Parity = SerialPort::Parity;
using StopBits = SerialPort::StopBits;

// If the query fails the test is marked as failed, and the caller goes on with zeroed settings.
termios SettingsOf(int descriptor) {
    termios settings{};
    EXPECT_EQ(::tcgetattr(descriptor, &settings), 0);
    return settings;
}

// The line settings as a reader outside this process sees them.
std::string SttyReport(const std::string& device) {
    std::string output;
    // stty opens the device by itself, and timeout ends it should that block. The pointer closes
    // the stream with pclose, which also waits for the command to finish.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        ::popen(("timeout " + std::to_string(Kor::Testing::patientTime.count()) + " stty -a -F " + device).c_str(),
                "r"),
        ::pclose);
    // An empty report makes the search for each expected word fail, so the error still shows in
    // rows that list words.
    if (!pipe) {
        return output;
    }
    std::array<char, 256> chunk{};
    // fgets returns at a newline or after 255 characters. Appending the pieces puts longer lines
    // together again.
    while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) {
        output += chunk.data();
    }
    return output;
}

// One read may give fewer bytes than asked, so it goes on until size bytes are there. On a
// blocking descriptor it waits for missing bytes; an error or the end of input stops it, and the
// result is then shorter than size.
std::string ReadAll(int descriptor, size_t size) {
    std::string text(size, '\0');
    size_t done = 0;
    while (done < size) {
        const ssize_t count = ::read(descriptor, text.data() + done, size - done);
        if (count <= 0) {
            break;
        }
        done += static_cast<size_t>(count);
    }
    // Cuts off the zero bytes that were never filled, so a short read compares unequal by its
    // length as well.
    text.resize(done);
    return text;
}

TEST(SerialPortTest, OpenAppliesTheChosenLineSettingsInRawMode) {
    struct Case {
        const char* name;
        uint32_t baud;
        int dataBits;
        // Stop bits and parity are plain numbers, cast only at the call, so that a row can ask for
        // parity 3, which the port replaces with no parity.
        int32_t stopBits;
        int32_t parity;
        int timeoutMs;
        // From here on the fields hold what the request must turn into.
        speed_t speed;
        tcflag_t size;
        bool twoStopBits;
        tcflag_t parityFlags; // PARENB | PARODD as set
        bool parityCheck;
        // VTIME counts tenths of a second in a single byte: 1000 ms becomes 10, 99 ms becomes 0,
        // and 30000 ms would be 300 and is held at 255. VMIN is 0 for these, so a read may return
        // with nothing. A time-out of -1 gives VMIN 1 and VTIME 0, which waits for a byte however
        // long it takes.
        cc_t vmin;
        cc_t vtime;
        std::string warning; // "" when none is expected
        // As the outside reader prints them; a pseudo-terminal always shows cs8 and -parenb.
        std::vector<std::string> sttyWords;
    };
    const std::string noWarning;
    // An unsupported speed falls to the nearest supported one below it: 10000 to 9600, 200 to 110
    // and 250000 to 115200. Speed 0 has none below and is raised to 110. Space parity sets the
    // input check without a parity flag, and turns the two stop bits asked for into one.
    const Case cases[] = {
        {"supported speed", 9600, 8, 0, 0, 1000, B9600, CS8, false, 0, false, 0, 10, noWarning, {"speed 9600 baud;", "-cstopb"}},
        {"speed between two", 10000, 8, 0, 0, 1000, B9600, CS8, false, 0, false, 0, 10,
         "The requested baud rate 10000 is invalid.  Using 9600 instead.", {"speed 9600 baud;"}},
        {"speed too low", 200, 8, 0, 0, 1000, B110, CS8, false, 0, false, 0, 10,
         "The requested baud rate 200 is invalid.  Using 110 instead.", {"speed 110 baud;"}},
        {"speed zero", 0, 8, 0, 0, 1000, B110, CS8, false, 0, false, 0, 10,
         "The requested baud rate 0 is invalid.  Using 110 instead.", {"speed 110 baud;"}},
        {"speed too high", 250000, 8, 0, 0, 1000, B115200, CS8, false, 0, false, 0, 10,
         "The requested baud rate 250000 is invalid.  Using 115200 instead.", {"speed 115200 baud;"}},
        {"five data bits", 9600, 5, 0, 0, 1000, B9600, CS5, false, 0, false, 0, 10, noWarning, {}},
        {"nine data bits", 9600, 9, 0, 0, 1000, B9600, CS8, false, 0, false, 0, 10,
         "The requested data bits 9 is invalid.  Using 8 instead.", {}},
        {"odd parity, two stop bits", 19200, 7, 1, 1, 1000, B19200, CS7, true, PARENB | PARODD, true, 0, 10, noWarning,
         {"speed 19200 baud;", "cstopb", "parodd", "inpck"}},
        {"even parity", 9600, 7, 0, 2, 1000, B9600, CS7, false, PARENB, true, 0, 10, noWarning, {"-parodd", "inpck"}},
        {"space parity forces one stop bit", 9600, 8, 1, 4, 1000, B9600, CS8, false, 0, true, 0, 10, noWarning,
         {"-cstopb", "inpck"}},
        {"unknown parity", 9600, 8, 0, 3, 1000, B9600, CS8, false, 0, false, 0, 10,
         "The requested parity is invalid.  Using no parity instead.", {"-inpck"}},
        {"short time-out", 9600, 8, 0, 0, 99, B9600, CS8, false, 0, false, 0, 0, noWarning, {"min = 0;", "time = 0;"}},
        {"long time-out capped", 9600, 8, 0, 0, 30000, B9600, CS8, false, 0, false, 0, 255, noWarning, {"time = 255;"}},
        {"blocking read", 9600, 8, 0, 0, -1, B9600, CS8, false, 0, false, 1, 0, noWarning, {"min = 1;", "time = 0;"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each row, so no setting carries over from the row before.
        PseudoTerminal terminal;
        // Start from a line that is anything but raw, so that every raw setting shows.
        termios cooked = SettingsOf(terminal.Master());
        // These are the flags that the port has to clear. On Linux the master descriptor reads and
        // sets the line settings of the slave, so the port finds them when it opens.
        cooked.c_iflag |= IXON | IXOFF | IXANY | IGNBRK;
        cooked.c_lflag |= ICANON | ECHO;
        cooked.c_oflag |= OPOST;
        ASSERT_EQ(::tcsetattr(terminal.Master(), TCSANOW, &cooked), 0);

        LogCapture log;
        SerialPort port;
        // Has to follow the set-up above, whose own tcsetattr call is recorded too. A port that
        // set nothing would otherwise be judged by those settings.
        Kor::Testing::ForgetAppliedLineSettings();
        ASSERT_TRUE(port.Open(terminal.SlaveName(), c.timeoutMs, c.baud, c.dataBits, static_cast<StopBits>(c.stopBits),
                              static_cast<Parity>(c.parity)));
        EXPECT_EQ(port.Name(), terminal.SlaveName());
        const auto requested = Kor::Testing::LastAppliedLineSettings();
        // Stops the row when the port made no request at all, since the optional is read next.
        ASSERT_TRUE(requested.has_value());
        const termios& applied = *requested;
        // The line itself keeps what a pseudo-terminal can hold.
        const termios held = SettingsOf(port.Fd());
        EXPECT_EQ(::cfgetospeed(&held), c.speed);
        EXPECT_EQ(held.c_cc[VMIN], c.vmin);
        EXPECT_EQ(held.c_cc[VTIME], c.vtime);
        // No local flags means no line editing, no echo and no signal characters: bytes reach the
        // reader as they come.
        EXPECT_EQ(held.c_lflag, 0u);
        EXPECT_EQ((held.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ((held.c_iflag & INPCK) != 0, c.parityCheck);
        EXPECT_EQ(::cfgetospeed(&applied), c.speed);
        EXPECT_EQ(::cfgetispeed(&applied), c.speed);
        EXPECT_EQ(applied.c_cflag & CSIZE, c.size);
        EXPECT_EQ((applied.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ(applied.c_cflag & (PARENB | PARODD), c.parityFlags);
        EXPECT_EQ((applied.c_iflag & INPCK) != 0, c.parityCheck);
        EXPECT_EQ(applied.c_cc[VMIN], c.vmin);
        EXPECT_EQ(applied.c_cc[VTIME], c.vtime);
        EXPECT_EQ(applied.c_iflag & (IGNBRK | IXON | IXANY | IXOFF), 0u);
        EXPECT_EQ(applied.c_oflag, 0u);
        EXPECT_EQ(applied.c_lflag, 0u);
        // CREAD turns the receiver on, and CLOCAL ignores the modem lines, so the port does not
        // depend on a carrier signal. The comparison asks for both at once.
        EXPECT_EQ(applied.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));

        // With blanks at both ends and in place of newlines, each word can be searched with a
        // blank on either side. Without them "cstopb" would also be found inside "-cstopb".
        std::string report = " " + SttyReport(terminal.SlaveName()) + " ";
        std::replace(report.begin(), report.end(), '\n', ' ');
        for (const auto& word : c.sttyWords) {
            EXPECT_NE(report.find(" " + word + " "), std::string::npos) << word << " not in" << report;
        }

        // Counts the warnings besides looking for the text, so an additional one fails the row as
        // well.
        size_t warnings = 0;
        for (const auto& line : log.Lines()) {
            warnings += line.severity == google::GLOG_WARNING ? 1 : 0;
        }
        EXPECT_EQ(warnings, c.warning.empty() ? 0u : 1u);
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.Contains(google::GLOG_WARNING, c.warning));
        }
    }
}

// What a device sends, or fails to send, gives a count no larger than asked or a result code.
TEST(SerialPortTest, ReadsReportWhatTheDeviceDid) {
    {
        // 100 ms is one tenth of a second, the shortest wait that VTIME can express. A time-out
        // gives 0, which keeps it apart from the failure codes.
        SCOPED_TRACE("silent device");
        PseudoTerminal terminal;
        SerialPort port;
        ASSERT_TRUE(port.Open(terminal.SlaveName(), 100, 9600, 8, StopBits::One, Parity::None));
        char buffer[16];
        EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);
    }
    {
        SCOPED_TRACE("device sends more than asked");
        PseudoTerminal terminal;
        SerialPort port;
        ASSERT_TRUE(port.Open(terminal.SlaveName(), 1000, 9600, 8, StopBits::One, Parity::None));
        // The line may take less than all of it; more than asked is what matters.
        ASSERT_EQ(::fcntl(terminal.Master(), F_SETFL, O_NONBLOCK), 0);
        // Nobody reads the other end until this write returns, so on a blocking descriptor a flood
        // larger than the line's buffer would hang the test.
        const std::string flood(4096, 'x');
        // Asks for more than the 16 bytes of the buffer below, so the read has a surplus to leave
        // behind. A failed write gives -1 and stops here too.
        ASSERT_GT(::write(terminal.Master(), flood.data(), flood.size()), 16);
        char buffer[16];
        const int64_t count = port.Read(buffer, sizeof buffer);
        EXPECT_GT(count, 0);
        EXPECT_LE(count, 16);
    }
    {
        SCOPED_TRACE("device hung up");
        PseudoTerminal terminal;
        SerialPort port;
        ASSERT_TRUE(port.Open(terminal.SlaveName(), 100, 9600, 8, StopBits::One, Parity::None));
        // The port keeps its descriptor open, so the hang-up shows only when it next uses the
        // line.
        terminal.CloseMaster();
        LogCapture log;
        char buffer[16];
        const int64_t result = port.Read(buffer, sizeof buffer);
        // Depending on how the line reports the hang-up: not answering, a failed read, or the end.
        EXPECT_TRUE(result == SerialPort::notConnected || result == SerialPort::readFailed || result == 0) << result;
        if (result == SerialPort::notConnected) {
            EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "is unresponsive and may be disconnected."));
        }
        if (result == SerialPort::readFailed) {
            EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "read returned Input/output error."));
        }
    }
    {
        SCOPED_TRACE("device vanished");
        Kor::Testing::TemporaryDirectory directory;
        std::ofstream(directory / "plain") << "not a terminal";
        PseudoTerminal terminal;
        SerialPort port;
        ASSERT_TRUE(port.Open(terminal.SlaveName(), 100, 9600, 8, StopBits::One, Parity::None));
        // Opened for reading only, so that the write at the end of this block fails with "Bad file
        // descriptor" although the descriptor is open.
        const int plain = ::open((directory / "plain").c_str(), O_RDONLY);
        ASSERT_GE(plain, 0);
        // dup2 closes the terminal behind the port's descriptor and puts the plain file under the
        // same number. The port still believes that it is open, but what it holds no longer
        // answers as a terminal.
        ASSERT_EQ(::dup2(plain, port.Fd()), port.Fd());
        ::close(plain);
        LogCapture log;
        char buffer[16];
        EXPECT_EQ(port.Read(buffer, sizeof buffer), SerialPort::notConnected);
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "The device connected to port " + terminal.SlaveName() +
                                                           " is unresponsive and may be disconnected."));
        // Writing does not ask whether the device answers.
        EXPECT_EQ(port.Write("x"), SerialPort::writeFailed);
        EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "write returned Bad file descriptor."));
    }
}

TEST(SerialPortTest, FailuresAreLoggedAndReportedNeverThrown) {
    Kor::Testing::TemporaryDirectory directory;
    std::ofstream(directory / "plain") << "not a terminal";
    struct Case {
        const char* name;
        std::string path;
        std::string cause;
    };
    // The two rows fail at different steps: the missing path at open, while the plain file opens
    // and is turned down only when its terminal settings are read.
    const Case cases[] = {
        {"missing device", directory / "missing", "open generated No such file or directory."},
        {"not a terminal", directory / "plain", "tcgetattr generated Inappropriate ioctl for device."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        SerialPort port;
        EXPECT_FALSE(port.Open(c.path, 100, 9600, 8, StopBits::One, Parity::None));
        EXPECT_FALSE(port.IsValid());
        EXPECT_EQ(port.Name(), "");
        // The whole log is compared: the cause comes first, then the line naming the port, and
        // nothing else.
        const std::vector<std::string> expected = {c.cause, "Cannot open serial port " + c.path};
        EXPECT_EQ(log.Texts(), expected);
    }

    LogCapture log;
    // A port that was never opened answers with notOpen, a code of its own, and closing it counts
    // as success because there is nothing to close.
    SerialPort closed;
    char buffer[4];
    EXPECT_EQ(closed.Read(buffer, 4), SerialPort::notOpen);
    EXPECT_EQ(closed.Write(std::string("abc")), SerialPort::notOpen);
    EXPECT_FALSE(closed.IsConnected());
    EXPECT_TRUE(closed.Close());
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Cannot read from port.  Port handle is invalid."));
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Cannot write to port.  Port handle is invalid."));
}

TEST(SerialPortTest, BytesPassBothWaysAndMovesKeepTheLine) {
    PseudoTerminal terminal;
    SerialPort port;
    ASSERT_TRUE(port.Open(terminal.SlaveName(), 1000, 115200, 8, StopBits::One, Parity::None));
    // Writing nothing gives a count of 0 and is no failure.
    EXPECT_EQ(port.Write(""), 0);
    EXPECT_EQ(port.Write("hello"), 5);
    EXPECT_EQ(ReadAll(terminal.Master(), 5), "hello");

    SerialPort moved(std::move(port));
    // The moved-from port is used on purpose: it must have given up both the descriptor and the
    // name, or two ports would close the same line.
    EXPECT_FALSE(port.IsValid());
    EXPECT_EQ(port.Name(), "");
    // 0x03 is the usual interrupt character and no newline follows, so these bytes arrive
    // unchanged only on a raw line.
    ASSERT_EQ(::write(terminal.Master(), "\x01\x02\x03", 3), 3);
    char buffer[3] = {};
    EXPECT_EQ(moved.Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "\x01\x02\x03");

    // Assigning over an open port must not leak its descriptor.
    PseudoTerminal other;
    SerialPort target;
    ASSERT_TRUE(target.Open(other.SlaveName(), 1000, 9600, 8, StopBits::One, Parity::None));
    // Noted before the assignment, after which target.Fd() gives the descriptor taken over from
    // moved.
    const int replaced = target.Fd();
    target = std::move(moved);
    // F_GETFD fails on a number that is not open. Nothing is opened in between, so the number
    // cannot have been given out again.
    EXPECT_EQ(::fcntl(replaced, F_GETFD), -1);
    EXPECT_FALSE(moved.IsValid());
    EXPECT_EQ(target.Name(), terminal.SlaveName());
    // Writing through target and reading at the first terminal shows that the line itself came
    // along through both moves.
    EXPECT_EQ(target.Write(std::string("ok")), 2);
    EXPECT_EQ(ReadAll(terminal.Master(), 2), "ok");
}

} // namespace

namespace {

// Two ports talking over a line pair that another program made, as two devices on one cable.
TEST(SerialPortTest, TwoPortsTalkOverAnExternalLinePair) {
    Kor::Testing::TemporaryDirectory directory;
    const std::string first = directory / "first";
    const std::string second = directory / "second";
    // The function runs in the child, where exec replaces the test program with socat. raw and
    // echo=0 keep the lines from altering or returning bytes, and link= makes each end reachable
    // under a path chosen here.
    Kor::Testing::ChildProcess socat([&] {
        // Run directly, not under timeout(1): the child is killed with the test, and a killed
        // timeout(1) would leave socat behind.
        ::execlp("socat", "socat", ("pty,raw,echo=0,link=" + first).c_str(),
                 ("pty,raw,echo=0,link=" + second).c_str(), static_cast<char*>(nullptr));
        // Reached only when socat could not be started. _Exit skips the exit handlers and buffers
        // that the child inherited from the test program; 127 is the shell's status for a command
        // not found.
        std::_Exit(127);
    });
    // socat makes its links in its own time, so opening the ports at once could find no device.
    // Both paths must be there before going on.
    ASSERT_TRUE(Kor::Testing::Eventually([&] { return ::access(first.c_str(), F_OK) == 0 && ::access(second.c_str(), F_OK) == 0; }))
        << "socat (Debian package socat) did not make its line pair.";
    SerialPort sender;
    SerialPort receiver;
    ASSERT_TRUE(sender.Open(first, 1000, 57600, 8, StopBits::One, Parity::None));
    ASSERT_TRUE(receiver.Open(second, 2000, 57600, 8, StopBits::One, Parity::None));
    EXPECT_EQ(sender.Write(std::string("ping")), 4);
    std::string received;
    char buffer[8];
    // socat passes the bytes on when it gets its turn: reads that time out are tried again.
    const auto deadline = std::chrono::steady_clock::now() + Kor::Testing::patientTime;
    // The four bytes may come in pieces, so they are gathered until all are there. A negative
    // count ends the test at once, and a count of 0 is a time-out that is retried until the
    // deadline.
    while (received.size() < 4) {
        const int64_t count = receiver.Read(buffer, sizeof buffer);
        ASSERT_GE(count, 0) << "the read failed";
        ASSERT_TRUE(count > 0 || std::chrono::steady_clock::now() < deadline) << "nothing arrived";
        received.append(buffer, static_cast<size_t>(count));
    }
    // The buffer has room for more than four bytes, so surplus or repeated bytes that came with
    // the last read would show here.
    EXPECT_EQ(received, "ping");
}

} // namespace
