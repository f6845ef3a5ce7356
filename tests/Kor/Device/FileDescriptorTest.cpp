/*
 * Exercises FileDescriptor against real kernel objects: regular files and a FIFO in a temporary
 * directory, /dev/null, and paths that do not exist. The tests open an object, transfer bytes or
 * move it, and compare exact exception texts through ThrownMessage, which yields "no exception"
 * when nothing was thrown. Release is checked from outside, by asking the kernel about a
 * descriptor number noted earlier, because the object itself then reports only -1. The last test
 * interrupts a blocked read with a real signal and depends on a strict order: reader asleep,
 * signal handled, data written.
 */
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <typeinfo>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/Device/FileDescriptor.h"
#include "Support/Eventually.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Device::FileDescriptor;
using Kor::Testing::ThrownMessage;

// F_GETFD only reads the descriptor's flags, so the probe changes nothing and fails once the
// number is closed. The kernel hands out closed numbers again, so probe before opening anything
// else.
bool IsOpenDescriptor(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1; }

class FileDescriptorTest : public ::testing::Test {
protected:
    std::string WriteFile(const std::string& fileName, const std::string& content) {
        const std::string path = directory / fileName;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is used.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string MakeFifo() {
        // The name is fixed, so a second call in the same test would fail in mkfifo because the
        // path exists.
        const std::string path = directory / "fifo";
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }

    Kor::Testing::TemporaryDirectory directory;
};

// Which exception type a failure throws depends on the path alone.
TEST_F(FileDescriptorTest, FailedOpenThrowsTheTypeThePathCallsForAndStaysClosed) {
    struct Case {
        const char* name;
        std::string path;
        bool i2c;
    };
    // Only the first path starts with the whole prefix "/dev/i2c-". The third lacks the dash and
    // the fourth has the prefix further in, so both must give the general exception.
    const Case cases[] = {
        {"I2C bus", "/dev/i2c-253", true},
        {"serial line", "/dev/ttyS-missing", false},
        {"I2C prefix without dash", "/dev/i2c", false},
        {"I2C name elsewhere", "/tmp/dev/i2c-1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileDescriptor device;
        try {
            device.Open(c.path, O_RDWR);
            ADD_FAILURE() << "no exception";
        } catch (const Kor::Exception& error) {
            // The handler catches the base type, so the cast tells the two apart; comparing with
            // c.i2c also fails when a plain path throws the I2C type.
            EXPECT_EQ(dynamic_cast<const Kor::Device::I2CException*>(&error) != nullptr, c.i2c);
            EXPECT_EQ(error.Message(), "Cannot open device " + c.path + ": No such file or directory.");
        }
        EXPECT_EQ(device.Fd(), -1);
        EXPECT_EQ(device.Name(), "");
    }
}

TEST_F(FileDescriptorTest, OpenOnAnOpenObjectReleasesTheOldDescriptorEvenWhenTheNewOpenFails) {
    const std::string path = WriteFile("data", "abc");
    FileDescriptor device;
    device.Open(path, O_RDONLY);
    // Noted now because the object forgets the number when it is opened again.
    const int old = device.Fd();
    EXPECT_EQ(device.Name(), path);
    EXPECT_NE(ThrownMessage([&] { device.Open(directory / "missing", O_RDONLY); }), "no exception");
    // The failed open obtained no descriptor, so the old number was not reissued by it and the
    // probe is conclusive.
    EXPECT_FALSE(IsOpenDescriptor(old));
    EXPECT_EQ(device.Fd(), -1);
    EXPECT_EQ(device.Name(), "");
    // Closing an object that holds nothing must do no harm.
    EXPECT_NO_THROW(device.Close());
}

// A read or write is one call: fewer bytes than asked is a failure, with what did arrive kept.
TEST_F(FileDescriptorTest, ShortTransfersThrowWithBothCounts) {
    const std::string file = WriteFile("data", "abc");
    const std::string fifo = MakeFifo();

    FileDescriptor regular;
    regular.Open(file, O_RDONLY);
    char buffer[8] = {};
    EXPECT_EQ(ThrownMessage([&] { regular.Read(buffer, 8); }),
              "Cannot read complete data from device " + file + ".  Attempted to read 8 bytes.  Only read 3 bytes.");
    EXPECT_EQ(std::string(buffer, 3), "abc");

    FileDescriptor pipe;
    // On Linux a FIFO opened O_RDWR does not wait for a partner, and the same descriptor can write
    // bytes and read them back.
    pipe.Open(fifo, O_RDWR);
    pipe.Write("hello", 5);
    char piped[5] = {};
    pipe.Read(piped, 5);
    EXPECT_EQ(std::string(piped, 5), "hello");
    // A pipe read returns what is there instead of waiting for the full count, so asking for 5
    // with 2 queued yields 2.
    pipe.Write("xy", 2);
    EXPECT_EQ(ThrownMessage([&] { pipe.Read(piped, 5); }),
              "Cannot read complete data from device " + fifo + ".  Attempted to read 5 bytes.  Only read 2 bytes.");

    FileDescriptor null;
    // /dev/null takes all bytes written and reports end of file on reading, so the write is
    // complete while the read is short with 0 bytes and no system error.
    null.Open("/dev/null", O_RDWR);
    EXPECT_NO_THROW(null.Write("abcd", 4));
    EXPECT_EQ(ThrownMessage([&] { null.Read(buffer, 4); }),
              "Cannot read complete data from device /dev/null.  Attempted to read 4 bytes.  Only read 0 bytes.");
}

TEST_F(FileDescriptorTest, FailedCallsNameTheDeviceAndTheSystemError) {
    const std::string file = WriteFile("data", "abc");
    FileDescriptor readOnly;
    readOnly.Open(file, O_RDONLY);
    // The kernel checks the access mode on each call and answers EBADF although the descriptor is
    // open.
    EXPECT_EQ(ThrownMessage([&] { readOnly.Write("x", 1); }),
              "Cannot write to device " + file + ": Bad file descriptor.");
    FileDescriptor writeOnly;
    writeOnly.Open(file, O_WRONLY);
    char byte;
    EXPECT_EQ(ThrownMessage([&] { writeOnly.Read(&byte, 1); }),
              "Cannot read from device " + file + ": Bad file descriptor.");
}

TEST_F(FileDescriptorTest, MovesHandTheDescriptorOverAndAssignmentReleasesTheOldOne) {
    const std::string first = WriteFile("first", "1");
    const std::string second = WriteFile("second", "2");
    FileDescriptor source;
    source.Open(first, O_RDONLY);
    const int firstDescriptor = source.Fd();

    FileDescriptor moved(std::move(source));
    // Reading the source after the move is intended: it must look like an object that was never
    // opened.
    EXPECT_EQ(source.Fd(), -1);
    EXPECT_EQ(source.Name(), "");
    EXPECT_EQ(moved.Fd(), firstDescriptor);
    EXPECT_EQ(moved.Name(), first);

    FileDescriptor other;
    other.Open(second, O_RDONLY);
    const int secondDescriptor = other.Fd();
    // The target is open here, so its first descriptor has to be closed before the number is
    // overwritten, or it would leak.
    moved = std::move(other);
    EXPECT_FALSE(IsOpenDescriptor(firstDescriptor));
    EXPECT_EQ(other.Fd(), -1);
    EXPECT_EQ(moved.Name(), second);
    char byte = 0;
    moved.Read(&byte, 1);
    // The content '2' proves that the descriptor itself moved, not just the name.
    EXPECT_EQ(byte, '2');

    {
        FileDescriptor scoped(std::move(moved));
    }
    EXPECT_FALSE(IsOpenDescriptor(secondDescriptor));
}

// Atomic because the handler adds to it in the reader thread while the main thread polls it.
std::atomic<int> signalsSeen{0};
void CountSignal(int) { ++signalsSeen; }

char ThreadState(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread's name stands in parentheses before the state and may itself hold spaces or ')',
    // so the last ')' counts: "12 (a) b) S 1" gives 'S'. An unreadable file or a short line gives
    // '?'.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// The library installs signal handlers, so a signal may interrupt a read that waits for a device.
TEST_F(FileDescriptorTest, ASignalDuringABlockingReadDoesNotFailIt) {
    struct sigaction action {};
    action.sa_handler = CountSignal; // no SA_RESTART: the read sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    signalsSeen = 0;

    const std::string fifo = MakeFifo();
    FileDescriptor device;
    device.Open(fifo, O_RDWR);
    std::atomic<pid_t> readerId{0};
    std::string outcome;
    char buffer[4] = {};
    std::thread reader([&] {
        // The directories under /proc/self/task are named by kernel thread id, which is not the
        // pthread handle.
        readerId = static_cast<pid_t>(::syscall(SYS_gettid));
        outcome = ThrownMessage([&] { device.Read(buffer, 4); });
    });
    // 'S' is an interruptible sleep, the state of a read waiting on an empty FIFO. Without this
    // wait the signal could arrive before the read has begun and interrupt nothing.
    ASSERT_TRUE(Kor::Testing::Eventually([&] { return readerId != 0 && ThreadState(readerId) == 'S'; }));
    // Aimed at the reader, since a signal sent to the process could be handled by another thread.
    ASSERT_EQ(::pthread_kill(reader.native_handle(), SIGUSR1), 0);
    ASSERT_TRUE(Kor::Testing::Eventually([&] { return signalsSeen > 0; }));
    // Sent only after the handler ran, as earlier data could end the read without an interruption.
    ASSERT_EQ(::write(device.Fd(), "data", 4), 4);
    // The reader fills outcome and buffer without a lock, so they may be examined only after the
    // join.
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(outcome, "no exception");
    EXPECT_EQ(std::string(buffer, 4), "data");
}

} // namespace
