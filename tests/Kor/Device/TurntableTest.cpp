/*
 * Drives a Turntable against a simulated table and checks the exact frames it sends, the replies
 * it accepts and what it holds after a failure. The fixture passes I2C requests through the
 * adapter double to the simulator, which records frames, counts status reads and plays the faults
 * set on its public fields. A test usually opens the table, clears the record so that later
 * traffic stands alone, sets a fault, acts, and compares frames, reads and exception messages. One
 * object at a time can hold the table, so the scope of each Turntable matters as much as the calls
 * made on it.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "I2CBusDouble.h"
#include "Kor/Device/Turntable.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"
#include "TurntableSimulator.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kor::Device::Turntable;
using Kor::Testing::LogCapture;
using Kor::Testing::ThrownMessage;

// The second byte is also the CRC: CRC-8/SMBUS starts from 0, so a single zero byte gives 0.
const Bytes stopFrame = {0x00, 0x00};

// Test locals are destroyed before these members, so a Turntable that closes at the end of a test
// body still finds the adapter and the simulator alive.
class TurntableTest : public ::testing::Test {
protected:
    // Frames() returns a copy, so it is kept in a local: begin and end must come from the same
    // vector.
    size_t Count(const Bytes& frame) const {
        const auto frames = table.Frames();
        return static_cast<size_t>(std::count(frames.begin(), frames.end(), frame));
    }
    // Counts rotate-to commands whatever their angle. It reads the first byte unchecked, so a
    // recorded frame must not be empty.
    size_t CountRotates() const {
        const auto frames = table.Frames();
        return static_cast<size_t>(
            std::count_if(frames.begin(), frames.end(), [](const Bytes& frame) { return frame[0] == 0x04; }));
    }
    // Opens a table and forgets what the opening sent.
    void OpenTable(Turntable& turntable) {
        turntable.Open(bus.Number());
        table.ClearRecord();
    }

    Kor::Testing::PlaceholderBus bus;
    Kor::Testing::TurntableSimulator table;
    // Declared after the table its handler calls, so it is built after the table and destroyed
    // before it.
    Kor::Testing::I2CBusDouble adapter{[this](unsigned long r, unsigned long a) { return table.Handle(r, a); }};
};

// Several expected frames below are computed with SmbusCrc, so it is pinned here to the
// algorithm's standard check value for the digits 1 to 9.
TEST(TurntableCrcTest, TheTestsCrcIsCrc8Smbus) {
    EXPECT_EQ(Kor::Testing::SmbusCrc({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xF4);
    // A booted, idle table at 0 answers 80 00 00 89; the CRC runs over bytes 2, 1, 0.
    EXPECT_EQ(Kor::Testing::SmbusCrc({0x00, 0x00, 0x80}), 0x89);
}

TEST_F(TurntableTest, CommandsGoOutAsTheirFramesWithTheirCrc) {
    struct Case {
        const char* name;
        std::function<void(Turntable&)> action;
        Bytes frame;
    };
    // Angles are wrapped into 0 to 359 and sent low byte first: -90 + 360 = 270 = 0x010E goes out
    // as 0E 01. Ramps are clamped to 5 to 255, so 3 is sent as 05 and 300 as FF.
    const Case cases[] = {
        {"stop", [](Turntable& t) { t.StopRotate(); }, {0x00, 0x00}},
        {"set position 0", [](Turntable& t) { t.SetPosition(0); }, {0x03, 0x00, 0x00, 0xBD}},
        {"ramp 15", [](Turntable& t) { t.UpdateRampAngle(15); }, {0x08, 0x0F, 0x85}},
        {"rotate to 90", [](Turntable& t) { t.RotateTo(90); }, {0x04, 0x5A, 0x00, 0x25}},
        {"rotate to -90 is 270", [](Turntable& t) { t.RotateTo(-90); }, {0x04, 0x0E, 0x01, 0x7A}},
        {"rotate to 720 is 0", [](Turntable& t) { t.RotateTo(720); }, {0x04, 0x00, 0x00, Kor::Testing::SmbusCrc({0x04, 0, 0})}},
        {"ramp below 5", [](Turntable& t) { t.UpdateRampAngle(3); }, {0x08, 0x05, Kor::Testing::SmbusCrc({0x08, 5})}},
        {"ramp above 255", [](Turntable& t) { t.UpdateRampAngle(300); }, {0x08, 0xFF, Kor::Testing::SmbusCrc({0x08, 255})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row; the one before was destroyed at the end of its pass, which
        // freed the table for this open.
        Turntable turntable;
        OpenTable(turntable);
        c.action(turntable);
        // Exactly one frame means that no command sends anything extra. The assertion also ends
        // the test before an empty record is indexed.
        ASSERT_EQ(table.Frames().size(), 1u);
        EXPECT_EQ(table.Frames()[0], c.frame);
    }
}

TEST_F(TurntableTest, OpenDefinesZeroAndTheRampAndHoldsTheTableForOneObject) {
    // A position other than 0 shows that the zero read back below comes from the set-position
    // command.
    table.position = 123;
    Turntable first;
    first.Open(bus.Number());
    EXPECT_EQ(table.Frames(), (std::vector<Bytes>{{0x03, 0x00, 0x00, 0xBD}, {0x08, 0x0F, 0x85}}));
    EXPECT_EQ(first.Position(), 0);
    EXPECT_EQ(first.RampAngle(), 15);

    table.ClearRecord();
    first.Open(bus.Number()); // the table answers: nothing is sent again
    EXPECT_TRUE(table.Frames().empty());

    Turntable second;
    table.ClearRecord();
    // The refusal comes before any traffic: neither a status read nor a frame reaches a table that
    // another object is using.
    EXPECT_EQ(ThrownMessage([&] { second.Open(bus.Number()); }), "Turntable hardware resources already in use.");
    EXPECT_EQ(table.StatusReads(), 0);
    EXPECT_TRUE(table.Frames().empty());

    // Closing sends the stop and nothing else, then gives up the hold, which the open of the
    // second object confirms.
    first.Close();
    EXPECT_EQ(table.Frames(), std::vector<Bytes>{stopFrame});
    EXPECT_FALSE(first.IsOpen());
    EXPECT_NO_THROW(second.Open(bus.Number()));
}

TEST_F(TurntableTest, AFailedOpenLeavesTheTableFree) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::string message;
    };
    // The three faults end the open at different points: at the status check, when the position
    // read back is 7 instead of 0, and at a failed write.
    const Case cases[] = {
        {"not booted", [&] { table.booted = false; },
         "Turntable firmware error: Turntable did not boot. This is likely a hardware failure.; "},
        {"position not taken", [&] { table.positionAfterSetPosition = 7; }, "Cannot initialize turntable position."},
        {"bus fails", [&] { table.failTransfers = true; },
         "Cannot write to I2C device /dev/i2c-" + std::to_string(bus.Number()) + ": Input/output error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        table.Reset();
        c.fault();
        Turntable turntable;
        EXPECT_EQ(ThrownMessage([&] { turntable.Open(bus.Number()); }), c.message);
        EXPECT_EQ(turntable.Fd(), -1);
        // With the table healthy again, only a leftover hold could make the next open fail. The
        // failed object is still in scope, so the release cannot have come from its destructor.
        table.Reset();
        Turntable later;
        EXPECT_NO_THROW(later.Open(bus.Number()));
    }
}

// Replies from the table are not trusted: CRCs are checked, error bits become the firmware's texts.
TEST_F(TurntableTest, StatusRepliesAreCheckedBeforeUse) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::string message; // "no exception" when the state is read
        // Status reads spent by one State() call, retries included.
        int statusReads;
    };
    // A bad CRC is retried up to 80 reads in all, so 79 bad replies still succeed and the 80th
    // fails. Reported errors are not retried. 0x05 sets bits 0 and 2 and gives two texts; 0xFF
    // gives four besides the boot text, so bits without a text add nothing.
    const Case cases[] = {
        {"79 bad CRCs then a good one", [&] { table.badStatusCrcs = 79; }, "no exception", 80},
        {"80 bad CRCs", [&] { table.badStatusCrcs = 80; }, "CRC check failed when reading from the turntable.", 80},
        {"not booted", [&] { table.booted = false; },
         "Turntable firmware error: Turntable did not boot. This is likely a hardware failure.; ", 1},
        {"error bits 0x05", [&] { table.errorBits = 0x05; },
         "Turntable firmware error: Invalid number of command parameters; Unrecognized Command received; ", 1},
        {"every error bit",
         [&] {
             table.errorBits = 0xFF;
             table.booted = false;
         },
         "Turntable firmware error: Turntable did not boot. This is likely a hardware failure.; Invalid number of "
         "command parameters; Communication error. Data may have been corrupted; Unrecognized Command received; "
         "Rotation direction is wrong. Possibly bad wiring; ",
         1},
        {"garbled error register is ignored",
         [&] {
             // The same bits as in the earlier row that throws, so a missing exception shows that
             // the garbled value was dropped.
             table.errorBits = 0x05;
             table.badErrorCrc = true;
         },
         "no exception", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        table.Reset();
        Turntable turntable;
        OpenTable(turntable);
        c.fault();
        Kor::Device::TurntableState state;
        EXPECT_EQ(ThrownMessage([&] { state = turntable.State(); }), c.message);
        EXPECT_EQ(table.StatusReads(), c.statusReads);
        // The state is assigned only when State() returns, so its fields mean something only in
        // these rows.
        if (c.message == "no exception") {
            EXPECT_EQ(state.errors, 0);
            EXPECT_EQ(state.position, 0);
        }
    }
}

TEST_F(TurntableTest, RotationsArriveOrEndWithTheTableStopped) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        int timeoutMs;
        bool finished;
        int position;
        size_t stops;
        size_t rotates;
        bool warned;
    };
    // One degree short counts as arrived, with a stop sent. Ten degrees short is resent three
    // times, giving 1 + 3 = 4 rotate commands, then accepted at 80 with a warning. A timed wait
    // that runs out returns false and sends no stop.
    const Case cases[] = {
        {"arrives", [] {}, 1000, true, 90, 0, 1, false},
        {"stops a degree short", [&] { table.stopShortBy = 1; }, 1000, true, 89, 1, 1, false},
        {"keeps stopping short", [&] { table.stopShortBy = 10; }, 2000, true, 80, 0, 4, true},
        {"never arrives", [&] { table.neverArrives = true; }, 250, false, 0, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        table.Reset();
        Turntable turntable;
        OpenTable(turntable);
        c.fault();
        LogCapture log;
        turntable.RotateTo(90);
        // Taken after the rotate command, so the difference below covers the wait alone: 250 ms
        // allow two status reads.
        const int readsBefore = table.StatusReads();
        const auto [finished, position] = turntable.WaitRotate(c.timeoutMs);
        EXPECT_EQ(finished, c.finished);
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(Count(stopFrame), c.stops);
        EXPECT_EQ(CountRotates(), c.rotates);
        if (!finished) {
            EXPECT_EQ(table.StatusReads() - readsBefore, 2);
        }
        // Compared with the flag in each row, so an unexpected warning fails the test too.
        EXPECT_EQ(log.Contains(google::GLOG_WARNING, "Turntable stopped short of its target 90 at 80."), c.warned);
    }
}

// A short stop is resent with a ramp no longer than the way left, and the saved ramp comes back.
TEST_F(TurntableTest, ResendsNearTheTargetUseAShorterRamp) {
    Turntable turntable;
    OpenTable(turntable);
    table.stopShortBy = 10;
    turntable.RotateTo(90);
    turntable.WaitRotate(2000);
    const Bytes ramp10 = {0x08, 0x0A, Kor::Testing::SmbusCrc({0x08, 0x0A})};
    const Bytes ramp15 = {0x08, 0x0F, 0x85};
    // With 10 degrees left the ramp drops from 15 to 10. It is sent once, not once per resend, and
    // the last frame puts 15 back.
    EXPECT_EQ(Count(ramp10), 1u);
    EXPECT_EQ(table.Frames().back(), ramp15);
    EXPECT_EQ(turntable.RampAngle(), 15);
}

TEST_F(TurntableTest, AJammedTableIsStoppedBeforeTheWaitFails) {
    Turntable turntable;
    OpenTable(turntable);
    table.stallAlways = true;
    turntable.RotateTo(90);
    EXPECT_EQ(ThrownMessage([&] { turntable.WaitRotate(1000); }), "Rotation timeout. Turntable may be jammed.");
    // The rotate command, its resend on the first stall report, then three resends.
    EXPECT_EQ(CountRotates(), 5u);
    // The object is still open here, so this stop was sent by the wait before it threw, not by a
    // close.
    EXPECT_EQ(table.Frames().back(), stopFrame);
}

// The full wait lasts its ten seconds: the table must not be left driving after it.
TEST_F(TurntableTest, ATableThatNeverArrivesIsStoppedWhenTheFullWaitEnds) {
    Turntable turntable;
    OpenTable(turntable);
    table.neverArrives = true;
    turntable.Rotate(-90);
    // A relative turn of -90 from 0 becomes the absolute target 270, the same frame as
    // RotateTo(-90).
    EXPECT_EQ(table.Frames().front(), (Bytes{0x04, 0x0E, 0x01, 0x7A}));
    // Without a time limit from the caller, running out of time is an exception, where the timed
    // wait returns false.
    EXPECT_EQ(ThrownMessage([&] { turntable.WaitRotate(); }), "Rotation timeout.");
    EXPECT_EQ(table.Frames().back(), stopFrame);
}

TEST_F(TurntableTest, AnUnpluggedTableDoesNotStayHeld) {
    const std::string writeFailure =
        "Cannot write to I2C device /dev/i2c-" + std::to_string(bus.Number()) + ": Input/output error.";
    {
        SCOPED_TRACE("stop fails on close, then the object ends");
        // Declared outside the inner block so that it outlives the failing object and can try the
        // table before and after that object ends.
        Turntable other;
        LogCapture log;
        {
            Turntable turntable;
            turntable.Open(bus.Number());
            table.failTransfers = true;
            // A stop that cannot be sent makes Close throw and keep the hold.
            EXPECT_EQ(ThrownMessage([&] { turntable.Close(); }), writeFailure);
            // The object still holds the table.
            EXPECT_EQ(ThrownMessage([&] { other.Open(bus.Number()); }), "Turntable hardware resources already in use.");
        }
        // The destructor tries again while the bus still fails. It logs the error instead of
        // throwing, and releases the table all the same, as the open below shows.
        EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Turntable destructor exception: "));
        EXPECT_TRUE(log.Contains(google::GLOG_ERROR, writeFailure));
        table.Reset();
        EXPECT_NO_THROW(other.Open(bus.Number()));
    }
    {
        SCOPED_TRACE("table stops answering");
        table.Reset();
        Turntable turntable;
        turntable.Open(bus.Number());
        table.failTransfers = true;
        // Once transfers fail, IsOpen answers false and the descriptor is gone. The object stays
        // in scope while another opens, so the hold was given up without waiting for its
        // destructor.
        EXPECT_FALSE(turntable.IsOpen());
        EXPECT_EQ(turntable.Fd(), -1);
        table.Reset();
        Turntable other;
        EXPECT_NO_THROW(other.Open(bus.Number()));
    }
}

} // namespace
