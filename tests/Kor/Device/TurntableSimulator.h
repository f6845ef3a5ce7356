#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace Kor::Testing {

// CRC-8/SMBUS, written bit by bit from its definition for the tests' own checks.
uint8_t SmbusCrc(const std::vector<uint8_t>& bytes);

// Plays the turntable's firmware behind the I2C double: the status and error registers, the
// stop, set-position, rotate-to and ramp commands, a table that moves a step per status poll,
// and the faults a real table shows.
class TurntableSimulator {
public:
    // Answers one I2C request as the adapter would.
    int Handle(unsigned long request, unsigned long argument);

    std::vector<std::vector<uint8_t>> Frames() const;
    void ClearRecord();
    int StatusReads() const;

    // Back to a booted, idle, healthy table at 0, with nothing recorded.
    void Reset();

    // Faults to show; set before the action under test.
    int stepPerPoll = 30;
    bool booted = true;
    uint8_t errorBits = 0;       // reported on every status read
    bool stallAlways = false;    // the table does not move and reports a stall
    int stopShortBy = 0;         // each move ends this many degrees before its target
    bool neverArrives = false;   // keeps turning without getting closer
    int badStatusCrcs = 0;       // status replies sent with a wrong CRC before good ones
    bool badErrorCrc = false;    // the error register's CRC is wrong
    bool failTransfers = false;  // the bus fails every transfer, as when unplugged
    int positionAfterSetPosition = -1; // >= 0: ignores set position and reports this

    int position = 0;
    int target = 0;
    bool moving = false;

private:
    void Command(const std::vector<uint8_t>& frame);
    void Advance();
    std::vector<uint8_t> Register(uint8_t reg);

    std::mutex m_mutex;
    std::vector<std::vector<uint8_t>> m_frames;
    int m_statusReads = 0;
};

} // namespace Kor::Testing
