/*
 * Plays an I2C turntable by answering ioctl requests: a single message is a command frame, two
 * messages read a register. Handle holds the mutex for the whole request and passes it to Command
 * or Register. Motion has no clock; each read of register 0x02 moves the table one step, so a
 * caller sees it arrive only by polling.
 */
#include "TurntableSimulator.h"

#include <cerrno>
#include <cstdlib>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

namespace Kor::Testing {

// CRC-8 with polynomial 0x07, start value 0 and the highest bit first; the single byte 0x01 gives
// 0x07.
uint8_t SmbusCrc(const std::vector<uint8_t>& bytes) {
    unsigned crc = 0;
    for (uint8_t byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = ((crc >> 7) & 1U) != (((byte >> bit) & 1U) != 0);
            crc = ((crc << 1) & 0xFFU) ^ (top ? 0x07U : 0U);
        }
    }
    return static_cast<uint8_t>(crc);
}

int TurntableSimulator::Handle(unsigned long request, unsigned long argument) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (request != I2C_RDWR) {
        return 0;
    }
    // Comes before any dispatch, so a failed transfer records no frame and moves nothing.
    if (failTransfers) {
        errno = EIO;
        return -1;
    }
    const auto* data = reinterpret_cast<const i2c_rdwr_ioctl_data*>(argument);
    if (data->nmsgs == 1) {
        const i2c_msg& message = data->msgs[0];
        Command(std::vector<uint8_t>(message.buf, message.buf + message.len));
        return 1;
    }
    const i2c_msg& command = data->msgs[0];
    const i2c_msg& reply = data->msgs[1];
    const std::vector<uint8_t> bytes = Register(command.buf[0]);
    for (size_t i = 0; i < bytes.size() && i < reply.len; ++i) {
        reply.buf[i] = bytes[i];
    }
    return 2;
}

void TurntableSimulator::Command(const std::vector<uint8_t>& frame) {
    // Recorded before the check, so rejected frames show up in Frames() too.
    m_frames.push_back(frame);
    if (frame.size() < 2 || SmbusCrc(std::vector<uint8_t>(frame.begin(), frame.end() - 1)) != frame.back()) {
        errorBits |= 0x02;
        return;
    }
    // The low byte comes first: 0x0E, 0x01 is 270.
    const auto angle = [&] { return frame[1] | (frame[2] << 8); };
    switch (frame[0]) {
    case 0x00:
        moving = false;
        break;
    case 0x03:
        position = positionAfterSetPosition >= 0 ? positionAfterSetPosition : angle();
        break;
    case 0x04:
        target = angle();
        moving = !stallAlways;
        break;
    default:
        break;
    }
}

void TurntableSimulator::Advance() {
    if (!moving || neverArrives) {
        return;
    }
    // The remainder of a negative number is negative in C++, so 360 is added: target 0 and 5 short
    // gives 355.
    const int end = ((target - stopShortBy) % 360 + 360) % 360;
    int difference = ((end - position) % 360 + 360) % 360; // forward way
    // Takes the shorter way: from 10 to 350 the forward way is 340, which becomes -20. Exactly 180
    // stays forward.
    if (difference > 180) {
        difference -= 360;
    }
    if (std::abs(difference) <= stepPerPoll) {
        position = end;
        moving = false;
        return;
    }
    position = ((position + (difference > 0 ? stepPerPoll : -stepPerPoll)) % 360 + 360) % 360;
}

std::vector<uint8_t> TurntableSimulator::Register(uint8_t reg) {
    std::vector<uint8_t> bytes(3, 0);
    if (reg == 0x02) {
        ++m_statusReads;
        // Steps first, so this reply already shows the new position.
        Advance();
        const uint8_t errors = errorBits | (stallAlways ? 0x08 : 0);
        bytes = {static_cast<uint8_t>((booted ? 0x80 : 0) | (moving ? 0x40 : 0) | (errors != 0 ? 0x01 : 0)),
                 static_cast<uint8_t>(position & 0xFF), static_cast<uint8_t>(position >> 8)};
    } else if (reg == 0x0B) {
        bytes = {static_cast<uint8_t>(errorBits | (stallAlways ? 0x08 : 0)), 0, 0};
    }
    // The checksum runs over the bytes in the reverse of the order they are sent in.
    uint8_t crc = SmbusCrc({bytes[2], bytes[1], bytes[0]});
    // The count drops only on status reads, while badErrorCrc stays in force.
    if ((reg == 0x02 && badStatusCrcs > 0 && badStatusCrcs--) || (reg == 0x0B && badErrorCrc)) {
        crc = static_cast<uint8_t>(crc ^ 0x5A);
    }
    bytes.push_back(crc);
    return bytes;
}

void TurntableSimulator::Reset() {
    stepPerPoll = 30;
    booted = true;
    errorBits = 0;
    stallAlways = false;
    stopShortBy = 0;
    neverArrives = false;
    badStatusCrcs = 0;
    badErrorCrc = false;
    failTransfers = false;
    positionAfterSetPosition = -1;
    position = 0;
    target = 0;
    moving = false;
    ClearRecord();
}

std::vector<std::vector<uint8_t>> TurntableSimulator::Frames() const { return m_frames; }

// Leaves position, motion and fault settings as they are.
void TurntableSimulator::ClearRecord() {
    m_frames.clear();
    m_statusReads = 0;
}

int TurntableSimulator::StatusReads() const { return m_statusReads; }

} // namespace Kor::Testing
