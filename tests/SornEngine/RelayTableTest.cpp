#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "RelayTable.h"

namespace {

using Kor::Sorn::RelayTable;
using Claim = RelayTable::Claim;
using Kind = RelayTable::Kind;
using Route = RelayTable::Route;
using Upload = RelayTable::Upload;

// A table whose watch waits as long as the test says, on a clock that the test moves, and two
// user interfaces.
struct Relays {
    Relays() : table([this] { return silence; }, [this] { return now; }) {}

    // A relayed task on the scanner.
    void Run(const std::shared_ptr<int>& sender, std::int64_t index, const std::string& type,
             bool calibration = false) {
        ASSERT_EQ(table.Take(sender, index, type, Kind::Relayed, calibration), Claim::Taken);
        ASSERT_TRUE(table.Dispatch(index, sender));
    }
    Route Report(std::int64_t index, const std::string& type, const std::string& state) {
        return table.Report(index, &type, state).route;
    }

    std::chrono::milliseconds silence{600000};
    RelayTable::Clock::time_point now = RelayTable::Clock::now();
    RelayTable table;
    std::shared_ptr<int> first = std::make_shared<int>(1);
    std::shared_ptr<int> second = std::make_shared<int>(2);
};

// Whatever ended a task's hold on its index for its sender, the index stays with it until the
// scanner's own final report of it: until then no task of either interface may take it, and
// what the scanner says under it reaches nobody.
TEST(RelayTableTest, AnIndexStaysHeldUntilTheScannersFinalReport) {
    const struct {
        const char* name;
        const char* type;
        void (*end)(Relays&, std::int64_t);
    } cases[] = {
        {"RunningOnTheScanner", "Slow", [](Relays&, std::int64_t) {}},
        {"GivenUpByTheEngine", "Slow",
         [](Relays& relays, std::int64_t index) {
             ASSERT_TRUE(relays.table.GiveUp(index, relays.first, Kind::Relayed));
         }},
        {"SenderLeft", "Slow",
         [](Relays& relays, std::int64_t index) { ASSERT_EQ(relays.table.Leave(relays.first).at(0).index, index); }},
        {"StreamedScanCancelledByItsInterface", "NewScan",
         [](Relays& relays, std::int64_t index) {
             ASSERT_TRUE(relays.table.GiveUp(index, relays.first, Kind::StreamedScan));
             ASSERT_EQ(relays.table.FinishStream(index, relays.first)->stage, RelayTable::Stage::Owed);
         }},
        {"StreamedScanEndedHereWhileTheScannerRuns", "NewScan",
         [](Relays& relays, std::int64_t index) {
             ASSERT_EQ(relays.table.FinishStream(index, relays.first)->stage, RelayTable::Stage::Running);
         }},
    };
    for (const auto& row : cases) {
        Relays relays;
        const std::string type = row.type;
        if (type == "NewScan") {
            ASSERT_EQ(relays.table.Take(relays.first, 7, type, Kind::StreamedScan), Claim::Taken) << row.name;
        } else {
            relays.Run(relays.first, 7, type);
        }
        row.end(relays, 7);
        for (const auto& sender : {relays.first, relays.second}) {
            EXPECT_EQ(relays.table.Take(sender, 7, "CalibrateCameras", Kind::Relayed), Claim::InUse) << row.name;
            EXPECT_EQ(relays.table.Take(sender, 7, "NewScan", Kind::StreamedScan), Claim::InUse) << row.name;
        }
        const bool answered = std::string(row.name) != "RunningOnTheScanner";
        // Another task's report under the index is never this task's end.
        EXPECT_EQ(relays.Report(7, "CalibrateCameras", "Completed"), Route::Drop) << row.name;
        EXPECT_EQ(relays.Report(7, type, "Started"), answered ? Route::Drop : Route::Relay) << row.name;
        EXPECT_EQ(relays.Report(7, type, "Cancelled"), answered ? Route::Drop : Route::Relay) << row.name;
        EXPECT_EQ(relays.table.Size(), 0U) << row.name;
        EXPECT_EQ(relays.table.Take(relays.second, 7, "CalibrateCameras", Kind::Relayed), Claim::Taken) << row.name;
    }
}

// A final report is taken once, by the task it belongs to: a second one, or one of the same task
// after its index was taken again by another type, goes nowhere; one of a task never held here
// passes as the scanner sent it.
TEST(RelayTableTest, AFinalReportEndsItsOwnTaskOnce) {
    Relays relays;
    relays.Run(relays.first, 3, "CalibrateCameras", true);
    const std::string calibration = "CalibrateCameras";
    const auto ended = relays.table.Report(3, &calibration, "Completed");
    ASSERT_EQ(ended.route, Route::Relay);
    ASSERT_TRUE(ended.ended);
    EXPECT_TRUE(ended.ended->calibration);
    EXPECT_EQ(ended.ended->sender.lock(), relays.first);
    EXPECT_EQ(relays.Report(3, calibration, "Completed"), Route::Drop);
    EXPECT_EQ(relays.Report(3, calibration, "Progress"), Route::Drop);

    // Taken again by another type: the old task's late word still goes nowhere, the new one's passes.
    relays.Run(relays.second, 3, "Slow");
    EXPECT_EQ(relays.Report(3, calibration, "Completed"), Route::Drop);
    EXPECT_EQ(relays.Report(3, "Slow", "Completed"), Route::Relay);

    EXPECT_EQ(relays.Report(11, "SetExposure", "Completed"), Route::Relay);
    EXPECT_EQ(relays.table.Report(12, nullptr, "Completed").route, Route::Relay);
}

// The end of a task is remembered for as long as the scanner may still answer it, however many
// tasks end meanwhile: a late final report of it goes nowhere, and is no other task's. An end
// taken again by a new task under the index and remembered anew keeps the later remembering.
TEST(RelayTableTest, AnEndIsRememberedForTheSilenceWhateverEndsSince) {
    Relays relays;
    relays.silence = std::chrono::minutes(10);
    const auto start = relays.now;
    relays.Run(relays.first, 7, "Slow");
    ASSERT_EQ(relays.Report(7, "Slow", "Completed"), Route::Relay);
    for (std::int64_t index = 100; index < 1300; ++index) {
        relays.Run(relays.second, index, "SystemInfo");
        ASSERT_EQ(relays.Report(index, "SystemInfo", "Completed"), Route::Relay);
    }
    relays.now = start + std::chrono::minutes(9);
    const std::string slow = "Slow";
    const auto late = relays.table.Report(7, &slow, "Completed");
    EXPECT_EQ(late.route, Route::Drop);
    EXPECT_EQ(late.dropped, "Dropping the Completed report of task 7 (Slow) after its end");
    EXPECT_EQ(relays.table.Report(7, nullptr, "Completed").route, Route::Drop) << "A report that names no type.";

    // Taken and ended again: the first remembering runs out, the second holds.
    relays.Run(relays.first, 7, "Slow");
    ASSERT_EQ(relays.Report(7, "Slow", "Completed"), Route::Relay);
    relays.now = start + std::chrono::minutes(12);
    (void)relays.table.Expire(relays.now);
    EXPECT_EQ(relays.Report(7, "Slow", "Completed"), Route::Drop);
    EXPECT_EQ(relays.Report(100, "SystemInfo", "Completed"), Route::Relay) << "Past the silence: forgotten.";

    relays.now = start + std::chrono::minutes(20);
    EXPECT_EQ(relays.Report(7, "Slow", "Completed"), Route::Relay);
}

// Ends cost memory by their types, which their senders choose: past the bound the oldest are
// forgotten first.
TEST(RelayTableTest, RememberedEndsStayWithinTheirBound) {
    Relays relays;
    const std::string huge(1 << 20, 'T');
    const auto count = RelayTable::rememberedEndBytes / huge.size() + 4;
    for (std::size_t index = 0; index < count; ++index) {
        relays.Run(relays.first, static_cast<std::int64_t>(index), huge);
        ASSERT_EQ(relays.Report(static_cast<std::int64_t>(index), huge, "Completed"), Route::Relay);
    }
    EXPECT_EQ(relays.Report(0, huge, "Completed"), Route::Relay);
    EXPECT_EQ(relays.Report(static_cast<std::int64_t>(count - 1), huge, "Completed"), Route::Drop);
}

// What the scanner says of a held task names that task's sender, and an interface's cancellation
// finds its own tasks that it still waits for, and no other.
TEST(RelayTableTest, AReportNamesItsSenderAndACancellationFindsOwnTasksOnly) {
    Relays relays;
    relays.Run(relays.first, 1, "Slow");
    ASSERT_EQ(relays.table.Take(relays.first, 2, "CalibrateCameras", Kind::Relayed, true), Claim::Taken);
    relays.Run(relays.second, 3, "Slow");
    ASSERT_TRUE(relays.table.GiveUp(3, relays.second, Kind::Relayed));
    ASSERT_EQ(relays.table.Take(relays.first, 4, "NewScan", Kind::StreamedScan), Claim::Taken);

    const std::string slow = "Slow";
    EXPECT_EQ(relays.table.Report(1, &slow, "Started").sender.lock(), relays.first);
    EXPECT_TRUE(relays.table.Report(9, &slow, "Started").sender.expired()) << "No task holds 9.";

    EXPECT_EQ(relays.table.Own(1, relays.first)->stage, RelayTable::Stage::Running);
    EXPECT_EQ(relays.table.Own(2, relays.first)->stage, RelayTable::Stage::Queued);
    EXPECT_EQ(relays.table.Own(4, relays.first)->kind, Kind::StreamedScan);
    EXPECT_FALSE(relays.table.Own(1, relays.second)) << "Another interface's task.";
    EXPECT_FALSE(relays.table.Own(3, relays.second)) << "Answered already: the scanner only owes its end.";
    EXPECT_FALSE(relays.table.Own(5, relays.first));
}

// The streamed scan's frames go to its handler until its end; whatever the scanner sends after
// it goes nowhere, until the handler lets go and after. An end the scanner reports unasked is
// kept for the handler, which reports it.
TEST(RelayTableTest, AStreamedScanTakesOneEnd) {
    for (const std::string state : {"Completed", "Failed", "Cancelled"}) {
        Relays relays;
        ASSERT_EQ(relays.table.Take(relays.first, 5, "NewScan", Kind::StreamedScan), Claim::Taken);
        EXPECT_EQ(relays.Report(5, "NewScan", "Started"), Route::Stream) << state;
        EXPECT_EQ(relays.table.Buffer(5, nullptr).route, Route::Stream) << state;
        EXPECT_EQ(relays.Report(5, "NewScan", state), Route::Stream) << state;
        EXPECT_EQ(relays.Report(5, "NewScan", "Completed"), Route::Drop) << state;
        EXPECT_EQ(relays.table.Buffer(5, nullptr).route, Route::Drop) << state;
        EXPECT_EQ(relays.table.Take(relays.second, 5, "Slow", Kind::Relayed), Claim::InUse) << state;
        const auto scan = relays.table.FinishStream(5, relays.first);
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->stage, RelayTable::Stage::Ended) << state;
        EXPECT_EQ(scan->final, state);
        EXPECT_EQ(relays.Report(5, "NewScan", state), Route::Drop) << state;
        EXPECT_EQ(relays.table.Size(), 0U) << state;
    }
}

// An interface that leaves: its tasks on the scanner are to be cancelled there, a task still in
// line is never sent, and its streamed scan stays with the scan's handler.
TEST(RelayTableTest, AnInterfaceThatLeavesHasItsTasksOnTheScannerCancelled) {
    Relays relays;
    relays.Run(relays.first, 1, "CalibrateCameras", true);
    ASSERT_EQ(relays.table.Take(relays.first, 2, "CalibrateCameras", Kind::Relayed, true), Claim::Taken);
    ASSERT_EQ(relays.table.Take(relays.first, 3, "NewScan", Kind::StreamedScan), Claim::Taken);
    relays.Run(relays.second, 4, "Slow");

    const auto left = relays.table.Leave(relays.first);
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0].index, 1);
    EXPECT_TRUE(left[0].calibration);
    EXPECT_FALSE(relays.table.Queued(2, relays.first));
    EXPECT_FALSE(relays.table.Dispatch(2, relays.first));
    EXPECT_EQ(relays.table.Take(relays.second, 2, "Slow", Kind::Relayed), Claim::Taken)
        << "A task never sent owes nothing.";
    EXPECT_EQ(relays.Report(3, "NewScan", "Started"), Route::Stream);
    EXPECT_EQ(relays.table.WaitingOf(relays.second).size(), 2U) << "Its task on the scanner and the one in line.";
    EXPECT_EQ(relays.Report(1, "CalibrateCameras", "Cancelled"), Route::Drop);
    EXPECT_EQ(relays.table.Take(relays.second, 1, "Slow", Kind::Relayed), Claim::Taken);
}

// The watch gives a silent task up once, and later forgets its index if the scanner says nothing
// of it for as long again; a word from the scanner, or bytes of its upload, start the wait anew.
TEST(RelayTableTest, TheWatchGivesASilentTaskUpThenLetsItsIndexGo) {
    Relays relays;
    relays.silence = std::chrono::milliseconds(1000);
    const auto start = RelayTable::Clock::now();
    relays.Run(relays.first, 1, "Slow");
    relays.Run(relays.first, 2, "Slow");
    EXPECT_TRUE(relays.table.Expire(start).givenUp.empty());

    relays.silence = std::chrono::hours(1);
    relays.table.Touch(2);
    const auto expiry = relays.table.Expire(start + std::chrono::seconds(2));
    ASSERT_EQ(expiry.givenUp.size(), 1U);
    EXPECT_EQ(expiry.givenUp[0].index, 1);
    EXPECT_GT(expiry.next, start + std::chrono::minutes(59));
    EXPECT_TRUE(relays.table.Expire(start + std::chrono::minutes(30)).givenUp.empty());
    EXPECT_EQ(relays.table.Take(relays.second, 1, "Slow", Kind::Relayed), Claim::InUse);

    const auto later = relays.table.Expire(start + std::chrono::hours(2));
    ASSERT_EQ(later.givenUp.size(), 1U);
    EXPECT_EQ(later.givenUp[0].index, 2);
    relays.Run(relays.second, 1, "Slow");
    EXPECT_EQ(relays.table.Take(relays.second, 2, "Slow", Kind::Relayed), Claim::InUse);
    const std::string slow = "Slow";
    EXPECT_EQ(relays.table.Report(1, &slow, "Completed").route, Route::Relay) << "The new task's report.";
}

// Uploads reach the scanner's one connection one at a time and whole: another interface's is
// refused while bytes of one are due, and nothing of a refused or cut upload goes anywhere.
TEST(RelayTableTest, UploadsReachTheScannerOneAtATimeAndWhole) {
    Relays relays;
    relays.Run(relays.first, 1, "UploadCalibrationResult");
    relays.Run(relays.second, 2, "UploadCalibrationResult");
    EXPECT_EQ(relays.table.BeginUpload(relays.first, 9, 4), Upload::Local) << "A local task's upload.";
    EXPECT_EQ(relays.table.BeginUpload(relays.second, 1, 4), Upload::Local) << "Another interface's task.";

    ASSERT_EQ(relays.table.BeginUpload(relays.first, 1, 10), Upload::Relay);
    EXPECT_EQ(relays.table.BeginUpload(relays.second, 2, 5), Upload::Refuse);
    EXPECT_EQ(relays.table.UploadFrame(relays.first, 4), Upload::Relay);
    EXPECT_EQ(relays.table.UploadFrame(relays.second, 3), Upload::Discard);
    EXPECT_EQ(relays.table.UploadFrame(relays.second, 2), Upload::Discard);
    EXPECT_EQ(relays.table.UploadFrame(relays.second, 2), Upload::Local) << "The refused upload is over.";
    EXPECT_EQ(relays.table.UploadFrame(relays.first, 6), Upload::Relay);
    EXPECT_EQ(relays.table.UploadFrame(relays.first, 1), Upload::Local) << "The upload is whole.";

    // The scanner ends the task before its upload is whole: the rest goes nowhere, and the
    // other interface may upload.
    ASSERT_TRUE(relays.table.GiveUp(2, relays.second, Kind::Relayed));
    relays.Run(relays.second, 3, "UploadCalibrationResult");
    ASSERT_EQ(relays.table.BeginUpload(relays.first, 1, 10), Upload::Relay);
    EXPECT_EQ(relays.Report(1, "UploadCalibrationResult", "Failed"), Route::Relay);
    EXPECT_EQ(relays.table.UploadFrame(relays.first, 10), Upload::Discard);
    EXPECT_EQ(relays.table.BeginUpload(relays.second, 3, 1), Upload::Relay);
    EXPECT_EQ(relays.table.BeginUpload(relays.second, 2, 1), Upload::Discard) << "Its task was answered.";
}

// An upload whose bytes its sender never finished sending leaves a count of bytes to let go:
// the sender's next header ends it, and the frames that follow are that header's, a local
// upload's too, however the earlier upload ended.
TEST(RelayTableTest, ASendersNextHeaderEndsWhatItsUnfinishedUploadLeft) {
    const struct {
        const char* name;
        void (*leave)(Relays&);
    } cases[] = {
        {"Refused",
         [](Relays& relays) {
             ASSERT_EQ(relays.table.BeginUpload(relays.first, 1, 10), Upload::Relay);
             ASSERT_EQ(relays.table.BeginUpload(relays.second, 2, 5), Upload::Refuse);
         }},
        {"ForATaskAnsweredBefore",
         [](Relays& relays) {
             ASSERT_TRUE(relays.table.GiveUp(2, relays.second, Kind::Relayed));
             ASSERT_EQ(relays.table.BeginUpload(relays.second, 2, 5), Upload::Discard);
         }},
        {"GivenUpOnItsWay",
         [](Relays& relays) {
             ASSERT_EQ(relays.table.BeginUpload(relays.second, 2, 5), Upload::Relay);
             const auto upload = relays.table.CurrentUpload();
             ASSERT_TRUE(upload);
             ASSERT_TRUE(relays.table.GiveUpUpload(*upload));
         }},
    };
    for (const auto& row : cases) {
        Relays relays;
        relays.Run(relays.first, 1, "UploadCalibrationResult");
        relays.Run(relays.second, 2, "UploadCalibrationResult");
        row.leave(relays);
        EXPECT_EQ(relays.table.UploadFrame(relays.second, 1), Upload::Discard) << row.name;
        EXPECT_EQ(relays.table.BeginUpload(relays.second, 9, 4), Upload::Local) << row.name;
        EXPECT_EQ(relays.table.UploadFrame(relays.second, 4), Upload::Local)
            << row.name << ": the local upload's bytes.";
    }
}

// The watch gives up the upload it saw, and only that one: once its sender has begun another, or
// the upload has passed, the slot and the task stay as they are.
TEST(RelayTableTest, AnUploadIsGivenUpOnlyWhileItIsTheOneOnItsWay) {
    Relays relays;
    relays.Run(relays.first, 1, "UploadCalibrationResult");
    relays.Run(relays.first, 2, "UploadCalibrationResult");
    ASSERT_EQ(relays.table.BeginUpload(relays.first, 1, 10, 3), Upload::Relay);
    ASSERT_EQ(relays.table.UploadFrame(relays.first, 4), Upload::Relay);
    const auto seen = relays.table.CurrentUpload();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->buffer, 3);
    EXPECT_EQ(seen->received, 4u);

    ASSERT_EQ(relays.table.BeginUpload(relays.first, 2, 10), Upload::Relay);
    EXPECT_FALSE(relays.table.GiveUpUpload(*seen)) << "Another upload of its sender.";
    ASSERT_EQ(relays.table.UploadFrame(relays.first, 10), Upload::Relay);
    const auto passed = relays.table.CurrentUpload();
    EXPECT_FALSE(passed) << "The upload is whole.";

    const auto given = relays.table.GiveUpUpload(*seen);
    EXPECT_FALSE(given);
    EXPECT_EQ(relays.table.WaitingOf(relays.first).size(), 2u);
}

// A lost link ends every task: those whose senders wait are to be answered, the streamed scan
// stays with its handler until it lets go; at the engine's end no index is taken any more.
TEST(RelayTableTest, ALostLinkAndTheEnginesEndLeaveNothingOwed) {
    Relays relays;
    relays.Run(relays.first, 1, "Slow");
    ASSERT_EQ(relays.table.Take(relays.first, 2, "CalibrateCameras", Kind::Relayed, true), Claim::Taken);
    relays.Run(relays.second, 3, "Slow");
    ASSERT_TRUE(relays.table.GiveUp(3, relays.second, Kind::Relayed));
    ASSERT_EQ(relays.table.Take(relays.second, 4, "NewScan", Kind::StreamedScan), Claim::Taken);

    const auto cleared = relays.table.Clear();
    EXPECT_EQ(cleared.size(), 4U) << "Every task as it stood.";
    std::vector<RelayTable::Task> waiting;
    std::copy_if(cleared.begin(), cleared.end(), std::back_inserter(waiting), RelayTable::Waiting);
    ASSERT_EQ(waiting.size(), 2U);
    EXPECT_EQ(waiting[0].index, 1);
    EXPECT_EQ(waiting[1].index, 2);
    EXPECT_EQ(relays.table.Take(relays.first, 3, "Slow", Kind::Relayed), Claim::Taken);
    EXPECT_EQ(relays.table.Take(relays.first, 4, "Slow", Kind::Relayed), Claim::InUse);
    EXPECT_EQ(relays.table.FinishStream(4, relays.second)->stage, RelayTable::Stage::Ended);

    EXPECT_EQ(relays.table.Close().size(), 1U);
    EXPECT_EQ(relays.table.Take(relays.second, 8, "Slow", Kind::Relayed), Claim::Closed);
}

} // namespace
