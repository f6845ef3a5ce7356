/*
 * Checks which requests I2CDevice sends and which exceptions it throws, without any hardware. The
 * fixture offers a placeholder file to open and a RecordingAdapter; while an I2CBusDouble exists,
 * requests land in that adapter, which copies them and answers with the result the test chose. A
 * double has to exist before Open, because opening already sends requests. One test does without a
 * double, so that the kernel itself rejects the requests on a regular file.
 */
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <gtest/gtest.h>

#include "I2CBusDouble.h"
#include "Kor/Core/Exception.h"
#include "Kor/Device/I2CDevice.h"

namespace {

using Kor::Device::I2CDevice;
using Kor::Device::I2CException;
using Kor::Testing::I2CBusDouble;
using Kor::Testing::PlaceholderBus;

// The message of the I2CException the action throws; anything else fails the test.
template <typename Action>
std::string I2CMessage(Action&& action) {
    try {
        action();
    } catch (const I2CException& error) {
        return error.Message();
    } catch (const std::exception& error) {
        // The prefix keeps an exception of another type from matching an expected message, even
        // when the wording is the same.
        return std::string("other exception: ") + error.what();
    }
    return "no exception";
}

struct Message {
    uint16_t address;
    uint16_t flags;
    // A copy, since the buffers of a transfer belong to the caller and may be gone when the test
    // looks at them.
    std::vector<uint8_t> bytes;
};

// Records each request as the adapter would see it and answers with a chosen result.
struct RecordingAdapter {
    std::vector<std::pair<unsigned long, unsigned long>> settings; // request, value
    std::vector<std::vector<Message>> transfers;
    int transferResult = 0; // < 0: fail with EIO; else returned as is
    // The errno for a refused address claim; 0 grants the claim.
    int claimError = 0;

    int operator()(unsigned long request, unsigned long argument) {
        if (request == I2C_RDWR) {
            const auto* data = reinterpret_cast<const i2c_rdwr_ioctl_data*>(argument);
            std::vector<Message> messages;
            for (uint32_t i = 0; i < data->nmsgs; ++i) {
                const i2c_msg& m = data->msgs[i];
                if (m.flags & I2C_M_RD) {
                    for (uint16_t b = 0; b < m.len; ++b) {
                        // Fills a read message with a rising pattern, so 4 bytes become A0 A1 A2
                        // A3 and a shifted or partial reply would show. This happens whatever
                        // transferResult is, so the caller can tell a failure only from the
                        // returned value.
                        m.buf[b] = static_cast<uint8_t>(0xA0 + b);
                    }
                }
                messages.push_back({m.addr, m.flags, std::vector<uint8_t>(m.buf, m.buf + m.len)});
            }
            // Recorded before the result is chosen, so failed transfers can be inspected as well.
            transfers.push_back(messages);
            if (transferResult < 0) {
                errno = EIO;
                return -1;
            }
            return transferResult;
        }
        settings.emplace_back(request, argument);
        if (request == I2C_SLAVE_FORCE && claimError != 0) {
            errno = claimError;
            return -1;
        }
        // The adapter refuses the tuning requests: opening must not care.
        errno = EINVAL;
        // Only the address claim is granted; other settings fail with the EINVAL set above.
        return request == I2C_SLAVE_FORCE ? 0 : -1;
    }
};

class I2CDeviceTest : public ::testing::Test {
protected:
    PlaceholderBus bus;
    // Tests hand the double a lambda that calls this member. Passing the adapter itself would
    // store a copy in the handler, and the records here would stay empty.
    RecordingAdapter adapter;
};

TEST_F(I2CDeviceTest, OpenTunesTheAdapterAndIgnoresItsRefusal) {
    I2CBusDouble double_([this](unsigned long r, unsigned long a) { return adapter(r, a); });
    I2CDevice device;
    device.Open(bus.Path(), O_RDWR);
    EXPECT_EQ(device.Name(), bus.Path());
    // The order counts. I2C_TIMEOUT is in units of 10 ms, so 500 stands for five seconds.
    // Comparing the whole list also shows that opening claims no address.
    const std::vector<std::pair<unsigned long, unsigned long>> expected = {{I2C_TIMEOUT, 500}, {I2C_RETRIES, 250}};
    EXPECT_EQ(adapter.settings, expected);
}

TEST_F(I2CDeviceTest, TakingControlShowsTheAddressAsFourHexDigits) {
    struct Case {
        const char* name;
        uint16_t address;
        int error;
        std::string message;
    };
    // The address is padded to four upper-case digits, so 0x45 reads 0x0045 and 0x1AB reads
    // 0x01AB. The text behind it comes from the errno the adapter sets.
    const Case cases[] = {
        {"turntable address", 0x45, EBUSY, " at address 0x0045 : Device or resource busy."},
        {"ten-bit address", 0x1AB, ENXIO, " at address 0x01AB : No such device or address."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Affects the claim alone, so the Open below still succeeds.
        adapter.claimError = c.error;
        I2CBusDouble double_([this](unsigned long r, unsigned long a) { return adapter(r, a); });
        I2CDevice device;
        device.Open(bus.Path(), O_RDWR);
        EXPECT_EQ(I2CMessage([&] { device.TakeControl(c.address); }),
                  "Cannot take control of file " + bus.Path() + c.message);
        // Records pile up over both cases, and each Open adds its tuning requests first, so the
        // claim is the last entry.
        EXPECT_EQ(adapter.settings.back(), std::make_pair(static_cast<unsigned long>(I2C_SLAVE_FORCE),
                                                          static_cast<unsigned long>(c.address)));
    }
}

// Without an adapter behind the file every request fails, as on a bus that vanished.
TEST_F(I2CDeviceTest, RequestsOnAFileWithoutAdapterThrowI2CExceptions) {
    // No double here: the requests reach the kernel, which answers ENOTTY for a regular file.
    I2CDevice device;
    device.Open(bus.Path(), O_RDWR);
    const std::string reason = "Inappropriate ioctl for device.";
    uint8_t reply[4];
    const uint8_t command = 0x02;
    // Decimal 69 is 0x45, shown as 0x0045.
    EXPECT_EQ(I2CMessage([&] { device.TakeControl(69); }),
              "Cannot take control of file " + bus.Path() + " at address 0x0045 : " + reason);
    EXPECT_EQ(I2CMessage([&] { device.ReadI2C(reply, 4, 0x45, &command, 1); }),
              "Cannot read from I2C device " + bus.Path() + " : " + reason);
    EXPECT_EQ(I2CMessage([&] { device.WriteI2C(0x45, &command, 1); }),
              "Cannot write to I2C device " + bus.Path() + ": " + reason);
    // A plain file operation on the bus path is a bus fault as well.
    EXPECT_EQ(I2CMessage([&] { device.Read(reply, 4); }),
              "Cannot read complete data from device " + bus.Path() + ".  Attempted to read 4 bytes.  Only read 0 bytes.");
}

TEST_F(I2CDeviceTest, ReadIsOneCombinedTransferDoneOnlyWhenBothMessagesWent) {
    struct Case {
        const char* name;
        int result;
        bool done;
    };
    // I2C_RDWR returns the number of messages carried out. A read needs two, the command and the
    // reply, so 1 means that the command went out but no answer came, and must fail although the
    // call itself did not.
    const Case cases[] = {
        {"both messages", 2, true},
        {"only the command", 1, false},
        {"nothing", 0, false},
        {"failed", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The adapter outlives the loop round, so old transfers must go before the count of one
        // below can hold.
        adapter.transfers.clear();
        adapter.transferResult = c.result;
        I2CBusDouble double_([this](unsigned long r, unsigned long a) { return adapter(r, a); });
        I2CDevice device;
        device.Open(bus.Path(), O_RDWR);
        uint8_t reply[4] = {};
        const uint8_t command[2] = {0x0B, 0x01};
        const std::string message = I2CMessage([&] { device.ReadI2C(reply, 4, 0x45, command, 2); });
        EXPECT_EQ(message == "no exception", c.done) << message;
        // One transfer holding both messages keeps other traffic from getting between command and
        // reply. It also shows that a failed read is not repeated. The ASSERT guards the indexing
        // that follows.
        ASSERT_EQ(adapter.transfers.size(), 1u);
        const auto& sent = adapter.transfers[0];
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].address, 0x45);
        // No flags means a write; the second message carries I2C_M_RD and so fills the reply.
        EXPECT_EQ(sent[0].flags, 0);
        EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{0x0B, 0x01}));
        EXPECT_EQ(sent[1].address, 0x45);
        EXPECT_EQ(sent[1].flags, I2C_M_RD);
        EXPECT_EQ(sent[1].bytes.size(), 4u);
        if (c.done) {
            // First and last byte together show that the reply went straight into the caller's
            // buffer at full length. After a failure its content is left unchecked.
            EXPECT_EQ(reply[0], 0xA0);
            EXPECT_EQ(reply[3], 0xA3);
        }
    }
}

TEST_F(I2CDeviceTest, WriteIsOneMessageAndOnlyANegativeResultFails) {
    // Unlike a read, a write accepts a count of 0 as success; only a negative result throws.
    const std::pair<int, bool> cases[] = {{1, true}, {0, true}, {-1, false}};
    for (const auto& [result, done] : cases) {
        SCOPED_TRACE(result);
        adapter.transfers.clear();
        adapter.transferResult = result;
        I2CBusDouble double_([this](unsigned long r, unsigned long a) { return adapter(r, a); });
        I2CDevice device;
        device.Open(bus.Path(), O_RDWR);
        const uint8_t frame[3] = {0x08, 0x0F, 0x85};
        const std::string message = I2CMessage([&] { device.WriteI2C(0x45, frame, 3); });
        // The adapter sets EIO for negative results, which gives the text "Input/output error".
        EXPECT_EQ(message, done ? "no exception" : "Cannot write to I2C device " + bus.Path() + ": Input/output error.");
        // Holds for the failing case too: the frame is sent once and not repeated.
        ASSERT_EQ(adapter.transfers.size(), 1u);
        ASSERT_EQ(adapter.transfers[0].size(), 1u);
        EXPECT_EQ(adapter.transfers[0][0].flags, 0);
        EXPECT_EQ(adapter.transfers[0][0].bytes, (std::vector<uint8_t>{0x08, 0x0F, 0x85}));
    }
}

} // namespace
