#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "Kor/Device/I2CDevice.h"

namespace Kor::Device {

struct TurntableState {
    uint16_t position = 0; // degrees
    uint8_t errors = 0;    // error-register bits, read only when the status announced them
    uint8_t status = 0;
};

// The motorised turntable's controller on an I2C bus. Only one object of the process holds the
// table at a time; Open, Close and IsOpen are serialised across all objects.
class Turntable : public I2CDevice {
public:
    Turntable() = default;
    // Stops the table and releases it; failures are logged, and the table is free for a later
    // Open whatever happened.
    ~Turntable() override;

    // Opens /dev/i2c-<bus>, takes the table's address, defines the current angle as 0 and sets
    // the ramp to 15 degrees.
    void Open(int32_t bus);
    // False, with the table released, when the table no longer answers.
    bool IsOpen();
    // Stops the table, then releases it. A failing stop leaves it held and throws.
    void Close();

    // Reads a register until its CRC matches, at most `attempts` times.
    bool ReadWithCRC(std::array<uint8_t, 4>& reply, uint8_t reg, int32_t attempts);
    TurntableState State();
    int32_t Position();
    bool IsRotating();
    int32_t RampAngle() const noexcept { return rampAngle; }

    // Sends a command; its CRC is appended here.
    void Write(std::vector<uint8_t> bytes);
    void SetPosition(int32_t angle);
    void UpdateRampAngle(int32_t angle);
    void SetRampAngle(int32_t angle);
    void RestoreRampAngle();
    void RotateTo(int32_t angle);
    void Rotate(int32_t degrees);
    void StopRotate();
    // Polls every 100 ms for about timeoutMs; (finished, last position read).
    std::pair<bool, int32_t> WaitRotate(int32_t timeoutMs);
    // Waits up to 10 s; a table that does not arrive is stopped and the wait throws.
    int32_t WaitRotate();

private:
    void SendRotate();
    void Resend(int32_t position, int32_t distanceToTarget);
    // Best effort: a table that cannot be stopped must not hide the error being reported.
    void StopQuietly() noexcept;
    // Closes the descriptor; a close failure still leaves the object closed.
    void ReleaseDescriptor() noexcept;

    int64_t nextPoll = 0;
    int32_t target = 0;
    int32_t start = 0;
    int32_t rampAngle = 0;
    int32_t faultRetries = 0;
    int32_t stopRetries = 0;
    int32_t savedRampAngle = 0;
};

} // namespace Kor::Device
