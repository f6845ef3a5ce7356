/*
 * Drives the turntable controller over I2C with CRC-protected commands and status reads. Open
 * claims the table for the process, defines the current angle as 0 and reads it back as a check.
 * RotateTo starts a move and records its target, start and retry counters; WaitRotate then works
 * on these, so it must come after. It polls State and resends the move after a stall or an early
 * stop. The mutex guards the process-wide open flag, while the motion commands themselves take no
 * lock.
 */
#include "Kor/Device/Turntable.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"

namespace Kor::Device {

namespace {

constexpr uint16_t tableAddress = 0x45;
constexpr uint8_t statusRegister = 0x02;
constexpr uint8_t errorRegister = 0x0B;
constexpr int32_t statusAttempts = 80;
// WaitRotate counts its polls as timeoutMs / 100, so that figure must change together with this
// one.
constexpr auto pollInterval = std::chrono::milliseconds(100);
constexpr int32_t resendLimit = 3;

constexpr uint8_t commandStop = 0x00;
constexpr uint8_t commandSetPosition = 0x03;
constexpr uint8_t commandRotateTo = 0x04;
constexpr uint8_t commandSetRamp = 0x08;

constexpr uint8_t statusBooted = 0x80;
constexpr uint8_t statusRotating = 0x40;
constexpr uint8_t statusErrorPending = 0x01;
// Not listed in errorTexts, so State returns a stall to its caller instead of throwing, and
// RotateTo and WaitRotate can resend.
constexpr uint8_t errorStall = 0x08;

struct ErrorText {
    uint8_t bit;
    const char* text;
};
constexpr ErrorText errorTexts[] = {
    {0x01, "Invalid number of command parameters; "},
    {0x02, "Communication error. Data may have been corrupted; "},
    {0x04, "Unrecognized Command received; "},
    {0x10, "Rotation direction is wrong. Possibly bad wiring; "},
};

std::mutex turntableMutex;
bool turntableIsOpen = false;

// CRC-8 with polynomial 0x07, initial value 0, no reflection and no final XOR.
uint8_t Crc8(const uint8_t* bytes, size_t count) {
    uint8_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The top bit is tested before the shift pushes it out, and the cast drops it. The
            // single byte 0x01 ends as 0x07: seven plain shifts give 0x80, the eighth applies the
            // polynomial.
            crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    return crc;
}

int32_t Normalise(int32_t angle) {
    // The remainder takes the sign of the angle: -90 % 360 is -90, which becomes 270.
    const int32_t remainder = angle % 360;
    return remainder < 0 ? remainder + 360 : remainder;
}

// Along the shorter way; positions come from the device, so they are normalised first.
int32_t Distance(int32_t from, int32_t to) {
    const int32_t difference = std::abs(Normalise(from) - Normalise(to));
    // From 350 to 10 the difference is 340, so the distance is 20.
    return difference > 180 ? 360 - difference : difference;
}

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t PollIntervalNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(pollInterval).count(); }

} // namespace

Turntable::~Turntable() {
    try {
        Close();
    } catch (const std::exception& error) {
        LOG(ERROR) << "Turntable destructor exception: " << error.what();
    }
    if (fd >= 0) {
        // The stop failed (the table may be unplugged): the table is released all the same, so
        // that a later Open is not refused for the rest of the process.
        ReleaseDescriptor();
        // Close gave up its lock when it threw, so locking the mutex again does not deadlock.
        std::lock_guard<std::mutex> lock(turntableMutex);
        turntableIsOpen = false;
    }
}

// Leaves turntableIsOpen alone: a caller that had claimed the table must clear the flag itself.
void Turntable::ReleaseDescriptor() noexcept {
    try {
        FileDescriptor::Close();
    } catch (const std::exception& error) {
        LOG(ERROR) << error.what();
        // The descriptor is gone after close on Linux whatever close reported.
        fd = -1;
        name.clear();
    }
}

void Turntable::Open(int32_t bus) {
    std::lock_guard<std::mutex> lock(turntableMutex);
    const std::string path = "/dev/i2c-" + std::to_string(bus);
    // Opening the same bus again keeps the session if State succeeds, without resetting angle or
    // ramp; otherwise the table is released and opened afresh below.
    if (fd >= 0 && name == path) {
        try {
            State();
            return;
        } catch (const std::exception&) {
            ReleaseDescriptor();
            turntableIsOpen = false;
        }
    }
    if (turntableIsOpen) {
        KOR_THROW("Turntable hardware resources already in use.");
    }
    try {
        I2CDevice::Open(path, O_RDWR);
        TakeControl(tableAddress);
        target = 0;
        SetPosition(0);
        SetRampAngle(15);
        if (Position() != target) {
            KOR_THROW("Cannot initialize turntable position.");
        }
        // Set last, so a failed initialisation never claims the table and the handlers have only
        // the descriptor to release.
        turntableIsOpen = true;
    } catch (const Kor::Exception& error) {
        ReleaseDescriptor();
        throw Kor::Exception(error);
    } catch (const std::exception& error) {
        ReleaseDescriptor();
        KOR_THROW(std::string("Cannot open turntable: ") + error.what());
    }
}

bool Turntable::IsOpen() {
    std::lock_guard<std::mutex> lock(turntableMutex);
    if (fd < 0) {
        return false;
    }
    try {
        // This is a real bus read. State also throws for a reported firmware error, so that
        // releases the table too.
        State();
        return true;
    } catch (const std::exception&) {
        ReleaseDescriptor();
        turntableIsOpen = false;
        return false;
    }
}

void Turntable::Close() {
    std::lock_guard<std::mutex> lock(turntableMutex);
    if (fd < 0) {
        return;
    }
    // The stop needs the open descriptor. If it throws, descriptor and flag stay as they are, and
    // the destructor sees from fd that it must still release the table.
    StopRotate();
    FileDescriptor::Close();
    turntableIsOpen = false;
}

bool Turntable::ReadWithCRC(std::array<uint8_t, 4>& reply, uint8_t reg, int32_t attempts) {
    for (int32_t attempt = 0; attempt < attempts; ++attempt) {
        ReadI2C(reply.data(), reply.size(), tableAddress, &reg, 1);
        // The CRC covers the three data bytes in reverse order of arrival; the fourth byte is the
        // CRC itself.
        const uint8_t checked[3] = {reply[2], reply[1], reply[0]};
        if (Crc8(checked, 3) == reply[3]) {
            return true;
        }
    }
    return false;
}

TurntableState Turntable::State() {
    std::array<uint8_t, 4> reply{};
    if (!ReadWithCRC(reply, statusRegister, statusAttempts)) {
        KOR_THROW("CRC check failed when reading from the turntable.");
    }
    TurntableState state;
    state.status = reply[0];
    // Low byte first: 0x2C and 0x01 give 300.
    state.position = static_cast<uint16_t>(reply[1] | (reply[2] << 8));
    std::string message;
    if ((state.status & statusBooted) == 0) {
        message += "Turntable did not boot. This is likely a hardware failure.; ";
    }
    if ((state.status & statusErrorPending) != 0) {
        std::array<uint8_t, 4> errors{};
        // One attempt only: a garbled error register is not worth failing the status for.
        if (ReadWithCRC(errors, errorRegister, 1)) {
            state.errors = errors[0];
            for (const auto& error : errorTexts) {
                if ((state.errors & error.bit) != 0) {
                    message += error.text;
                }
            }
        }
    }
    if (!message.empty()) {
        KOR_THROW("Turntable firmware error: " + message);
    }
    return state;
}

int32_t Turntable::Position() { return State().position; }

bool Turntable::IsRotating() { return (State().status & statusRotating) != 0; }

void Turntable::Write(std::vector<uint8_t> bytes) {
    bytes.push_back(Crc8(bytes.data(), bytes.size()));
    WriteI2C(tableAddress, bytes.data(), bytes.size());
}

void Turntable::SetPosition(int32_t angle) {
    target = Normalise(angle);
    Write({commandSetPosition, static_cast<uint8_t>(target & 0xFF), static_cast<uint8_t>(target >> 8)});
}

void Turntable::UpdateRampAngle(int32_t angle) {
    // The upper limit fits the single byte sent. savedRampAngle is not touched, so Resend can
    // change the ramp for one move and RestoreRampAngle can undo it.
    rampAngle = std::clamp(angle, 5, 255);
    Write({commandSetRamp, static_cast<uint8_t>(rampAngle)});
}

void Turntable::SetRampAngle(int32_t angle) {
    UpdateRampAngle(angle);
    savedRampAngle = rampAngle;
}

void Turntable::RestoreRampAngle() {
    if (savedRampAngle != rampAngle) {
        UpdateRampAngle(savedRampAngle);
    }
}

void Turntable::SendRotate() {
    Write({commandRotateTo, static_cast<uint8_t>(target & 0xFF), static_cast<uint8_t>(target >> 8)});
}

void Turntable::RotateTo(int32_t angle) {
    // An earlier move may have left a ramp that Resend changed.
    RestoreRampAngle();
    target = Normalise(angle);
    SendRotate();
    const TurntableState state = State();
    if ((state.errors & errorStall) != 0) {
        SendRotate();
    }
    start = state.position;
    faultRetries = 0;
    stopRetries = 0;
    nextPoll = Now() + PollIntervalNs();
}

// Only the end angle counts: from 350, 20 degrees gives target 10, and 360 degrees gives the
// present position.
void Turntable::Rotate(int32_t degrees) { RotateTo(Normalise(Position() + degrees)); }

void Turntable::StopRotate() { Write({commandStop}); }

void Turntable::StopQuietly() noexcept {
    try {
        StopRotate();
    } catch (const std::exception& error) {
        LOG(ERROR) << "Cannot stop the turntable: " << error.what();
    }
}

void Turntable::Resend(int32_t position, int32_t distanceToTarget) {
    // Near the start or the target of the move a long ramp would overshoot.
    const int32_t fromStart = Distance(position, start);
    // The smallest of 15 and both distances, but at least 5: 40 degrees to go and 8 from the start
    // give 8, while 2 from the start give 5.
    const int32_t ramp = std::max(5, std::min({15, distanceToTarget, fromStart}));
    if (ramp != rampAngle) {
        UpdateRampAngle(ramp);
    }
    SendRotate();
}

std::pair<bool, int32_t> Turntable::WaitRotate(int32_t timeoutMs) {
    // A schedule that has fallen behind restarts now, so polls missed between calls are not made
    // up in a burst.
    if (nextPoll < Now()) {
        nextPoll = Now();
    }
    // 250 ms gives 2 polls, and less than 100 ms still gives 1, so the returned position has been
    // read at least once.
    const int32_t polls = timeoutMs >= 100 ? timeoutMs / 100 : 1;
    TurntableState state;
    for (int32_t poll = 0; poll < polls; ++poll) {
        // sleep_until goes on after an interruption until the time has come.
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nextPoll)));
        state = State();
        const int32_t position = state.position;
        const int32_t distance = Distance(position, target);
        if ((state.errors & errorStall) != 0) {
            if (distance <= 1) {
                StopRotate();
                RestoreRampAngle();
                return {true, position};
            }
            // The counter lasts across calls until the next RotateTo, so waiting in short slices
            // does not renew the 3 resends.
            if (faultRetries >= resendLimit) {
                StopQuietly();
                KOR_THROW("Rotation timeout. Turntable may be jammed.");
            }
            ++faultRetries;
            Resend(position, distance);
        } else if ((state.status & statusRotating) == 0) {
            if (position == target) {
                RestoreRampAngle();
                return {true, position};
            }
            if (distance <= 1) {
                StopRotate();
                RestoreRampAngle();
                return {true, position};
            }
            // Unlike a stall, stopping short ends as finished after 3 resends; a caller that needs
            // the exact angle must compare the returned position.
            if (stopRetries >= resendLimit) {
                LOG(WARNING) << "Turntable stopped short of its target " << target << " at " << position << ".";
                RestoreRampAngle();
                return {true, position};
            }
            ++stopRetries;
            Resend(position, distance);
        }
        // Advancing from the planned time, not from now, keeps the time spent on the bus from
        // stretching the period.
        nextPoll += PollIntervalNs();
    }
    // The move is not stopped here, so the caller can wait again with the same counters and
    // schedule.
    return {false, state.position};
}

int32_t Turntable::WaitRotate() {
    const auto [finished, position] = WaitRotate(10000);
    if (!finished) {
        // The quiet form is used so that a failing stop cannot replace the timeout exception.
        StopQuietly();
        KOR_THROW("Rotation timeout.");
    }
    return position;
}

} // namespace Kor::Device
