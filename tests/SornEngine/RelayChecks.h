#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// What a run of the relay interleavings test (RelayInterleavingsTest.cpp) recorded of each task,
// and the engine's promises checked against it and against the test scanner's journal. Each
// check returns the broken promises, one line each, empty when all were kept.

namespace Kor::Testing::RelayChecks {

enum class Kind {
    Relayed, // a task of the scanner's, relayed by the engine
    Upload,  // a relayed "TakeUpload" with its upload
    Scan,    // a streamed "NewScan", which the engine runs itself
    Local,   // another task of the engine's own
    Barrier, // a task under an index reserved for the engine, which it refuses at once
    Odd,     // a task frame whose fields were drawn from every JSON type; its record has them as read
};

struct TaskRecord {
    int id = 0;
    int ui = 0;
    std::int64_t index = 0;
    std::string type;
    nlohmann::json input;
    // Unique in the run and carried in its Input, so that the scanner's reports of it, which reach
    // every interface, and its journal entry can be told apart from those of other tasks.
    std::string tag;
    Kind kind = Kind::Relayed;
    // What the scanner does with it: "" (serves it), "late", "never", "hold", "twice", "drop"
    // (uploads), "fail" (calibrations); for scans the script: "fail", "cancel", "empty", "wait",
    // "doubled", "reportsAfterEnd" (a failure, then a progress report and a completion); "again"
    // (its final report sent again after a thousand other ends), "stall" (an upload whose sender
    // stops sending).
    std::string behaviour;
    std::size_t sentStep = 0;
    // Since when its sender may expect its final report: its sending, its upload's last frame, or
    // for a task that ends only once cancelled, its cancellation (none before).
    std::optional<std::chrono::steady_clock::time_point> owedSince;
    // Uploads: what was sent.
    std::uint64_t uploadSize = 0;
    std::string uploadHash;

    // Every final report its sender received of it, with the step it arrived at and whether the
    // engine was being terminated then.
    std::vector<nlohmann::json> finals;
    std::vector<std::size_t> finalSteps;
    std::vector<bool> finalsAtTermination;
    bool started = false;
    // Its sender asked for it to be cancelled before its first final report.
    bool cancelRequested = false;
    // Its sender closed its connection before the first final report.
    bool senderLeft = false;
    // It was sent, or running, while the scanner's link was down or going, so that sending it on
    // to the scanner may fail as the connection does.
    bool linkDropped = false;
    // Its sender is owed a final report (all but some odd ones).
    bool awaited = true;
    // It may reach the scanner (all but some odd ones).
    bool relayable = true;

    bool Open() const { return awaited && finals.empty() && !senderLeft; }
    // A task that only ends once cancelled: a held one, or a scan that waits for its cancellation.
    bool EndsOnlyCancelled() const { return behaviour == "hold" || (kind == Kind::Scan && behaviour == "wait"); }
    // A task whose scanner script sends more after its final report, or the final twice.
    bool ReportsAfterItsEnd() const {
        return behaviour == "twice" || behaviour == "doubled" || behaviour == "reportsAfterEnd";
    }
    std::string Describe() const;
};

// Each task got exactly one final report of its own while its sender stayed, and that report is
// one that its kind and behaviour allow: a cancellation has a cause, an upload that completed
// reached the scanner whole, and a failure has a reason that the engine's contract gives.
// A sender that stayed to the end got a report of every task that the engine had started.
std::vector<std::string> CheckFinals(const std::vector<TaskRecord>& tasks);

// No task that may not reach the scanner is among its arrivals (the tags of the task frames it
// received); every cancellation in the journal names tasks by an integer index below the
// engine's own.
std::vector<std::string> CheckNeverRelayed(const nlohmann::json& arrivals, const nlohmann::json& journal,
                                           const std::vector<TaskRecord>& tasks);

// Every calibration in the journal ran with the scanner processing on its own, after a switch to
// it of its own; and at the end the scanner was switched back.
std::vector<std::string> CheckProcessingSwitches(const nlohmann::json& journal);

// Each of the tasks that reached the scanner (the journal holds its type and input) was
// cancelled there ("CancelTasks" naming its index and type, later in the journal) or ended with
// the link it came by (a new link's "GetProtocolInfo" later in the journal); why names the
// occasion in the lines returned.
std::vector<std::string> CheckCancelledOnScanner(const nlohmann::json& journal,
                                                 const std::vector<const TaskRecord*>& tasks, const std::string& why);

// The frames that reached the scanner on a link before it closed (the test scanner's "Links")
// show the link wound down: each of the tasks that ran there is cancelled after its frame, and
// the last switch of the scanner's processing gives it back to the engine; why names the
// occasion in the lines returned.
std::vector<std::string> CheckWoundDown(const nlohmann::json& frames, const std::vector<const TaskRecord*>& tasks,
                                        const std::string& why);

} // namespace Kor::Testing::RelayChecks
