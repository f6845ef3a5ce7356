/*
 * Judges a finished or paused relay run by comparing what the senders recorded with what the
 * scanner received, and returns one text line per broken promise. Both inputs are plain data: task
 * records filled by the test's receive loop, and JSON arrays of frames in arrival order, each
 * frame an array of type and input. The checks keep no state between calls, so the test may run
 * them at rest, at a link change and after the engine's exit. Order within the journal carries the
 * meaning: a switch counts for the calibration after it, a cancellation for the task before it.
 */
#include "RelayChecks.h"

#include <algorithm>
#include <set>

namespace Kor::Testing::RelayChecks {

namespace {

using nlohmann::json;

// An array of two booleans, compared whole with the input of a SetProcessingDevices frame, so the
// order of the two values matters.
const json scannerProcessing = {true, false};
// The engine's own requests to the scanner are numbered from here.
constexpr std::int64_t firstRequestIndex = 1000000000;
const json desktopProcessing = {false, true};

// Searching backwards from position 0 can match only at the very start, so the rest of a long text
// is not searched.
bool StartsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

// The reasons that the engine gives for a task that it could not have the scanner serve, or
// whose answer it could not wait for: each is what the contract says of the occasion.
bool ExcusedFailure(const TaskRecord& task, const std::string& error) {
    // Some excuses hold only for tasks that are passed on to the scanner; the same error on a
    // local task or a scan stays a problem.
    const bool relayed = task.kind == Kind::Relayed || task.kind == Kind::Upload;
    // The index stands between the two fixed parts, so both are tested apart: "Task index 3 is in
    // use by another running task" passes for whatever number is there.
    return (StartsWith(error, "Task index ") &&
            error.find(" is in use by another running task") != std::string::npos) ||
           error == "The scanner connection was lost." || error == "The scanner connection was replaced." ||
           error == "The scanner connection was dropped." || error == "The scanner connection was closed." ||
           error == "The scanner connection was closed by the user's DisconnectScanner." ||
           error == "The scanner connection was replaced by the user's ConnectScanner." ||
           (relayed && StartsWith(error, "Cannot relay ")) ||
           // Without a link a relayed type is the engine's, which has no such task.
           (relayed && StartsWith(error, "Task type not found")) ||
           (relayed && StartsWith(error, "The scanner did not answer ")) ||
           (task.kind == Kind::Scan && error == "Cannot scan.  No scanner is connected.") ||
           error == "No scanner is connected." ||
           // A link that a hasty engine could not set up with a scanner slow to answer.
           (task.type == "ConnectScanner" && StartsWith(error, "Cannot reach a scanner at ")) ||
           // A scan that the engine sends itself, to a link that is closing.
           (task.linkDropped && StartsWith(error, "Client cannot send data: "));
}

// Why the task's first final report breaks the contract; empty when it does not.
std::string Unexplained(const TaskRecord& task, const json& final, bool atTermination) {
    // A field that the report lacks reads as an empty string, which matches no state and no
    // excused error below.
    const auto state = final.value("State", std::string());
    const auto error = final.value("Error", std::string());
    if (state == "Cancelled") {
        // Three causes excuse a cancellation: the sender asked before this report, the engine was
        // ending, or the scan's own script cancels it.
        if (task.cancelRequested || atTermination || (task.kind == Kind::Scan && task.behaviour == "cancel")) {
            return "";
        }
        return "cancelled, though neither its sender nor the scanner cancelled it and the engine was not ending";
    }
    if (state == "Failed" && ExcusedFailure(task, error)) {
        return "";
    }
    // Cancellations and excused failures have returned by now, so the cases see a completion or a
    // failure whose reason must fit the kind and behaviour.
    switch (task.kind) {
    case Kind::Relayed:
        if (state == "Completed") {
            if (task.behaviour == "never" || task.behaviour == "hold") {
                return "completed, though the scanner never completes it";
            }
            // Behaviours such as "late", "twice" and "again" may complete here, since a repeated
            // report is counted in CheckFinals instead.
            return task.behaviour == "fail" ? "completed, though the scanner fails it" : "";
        }
        if ((task.behaviour == "fail" && error == "The cards were not found.") ||
            (task.behaviour == "hold" && error == "The scanner held the task for too long.")) {
            return "";
        }
        return "failed";
    case Kind::Upload:
        if (state == "Completed") {
            const auto output = final.value("Output", json::object());
            if (task.behaviour == "stall") {
                return "completed, though its sender stopped sending its upload";
            }
            // Both the size and the hash must match what was sent. A report without a size reads
            // as 0 and so falls through to the problem below, as the test's uploads have at least
            // 200,000 bytes.
            if (output.value("size", std::uint64_t{0}) == task.uploadSize &&
                output.value("fnv1a", std::string()) == task.uploadHash) {
                return task.behaviour == "drop" ? "completed, though the scanner drops its upload" : "";
            }
            return "completed, but its upload did not reach the scanner whole (sent " +
                   std::to_string(task.uploadSize) + " bytes hashed " + task.uploadHash + ")";
        }
        // A dropped upload must fail with the scanner's own words, while for a stalled one it is
        // enough that some reason is given.
        if ((task.behaviour == "drop" && error == "The scanner dropped the upload.") ||
            (task.behaviour == "stall" && !error.empty())) {
            return "";
        }
        return "failed, though its upload was sent whole";
    case Kind::Scan:
        // The scripts capture nothing, so no scan may complete. Even "doubled", whose scanner
        // reports Completed, must reach its sender as a failure for want of captures.
        if (state == "Failed" && (((task.behaviour == "fail" || task.behaviour == "reportsAfterEnd") &&
                                   error == "The projector overheated.") ||
                                  ((task.behaviour == "empty" || task.behaviour == "doubled") &&
                                   error == "The scanner sent no scan captures."))) {
            return "";
        }
        return "ended otherwise than its scanner's script (" + task.behaviour + ") has it";
    case Kind::Local:
        return state == "Completed" ? "" : "did not complete";
    case Kind::Barrier:
        return state == "Failed" ? "" : "was not refused";
    // Whatever the first answer says is accepted; whether one was owed and whether the frame might
    // reach the scanner are judged through awaited and relayable.
    case Kind::Odd:
        return "";
    }
    return "";
}

// Index and type must both match, because interfaces share a small pool of indexes and one index
// may serve tasks of several types.
bool NamesTask(const json& cancelled, const TaskRecord& task) {
    if (!cancelled.is_array()) {
        return false;
    }
    return std::any_of(cancelled.begin(), cancelled.end(), [&](const json& entry) {
        return entry.is_object() && entry.value("Index", json()) == task.index &&
               entry.value("Type", json()) == task.type;
    });
}

} // namespace

// Gives, for example, "interface 2's Slow #5 (task 17, t17, hold, sent at step 40)"; an empty tag
// or behaviour is left out. The test drops repeated problems by their exact text, so the wording
// for an unchanged record must stay the same.
std::string TaskRecord::Describe() const {
    std::string text = "interface " + std::to_string(ui) + "'s " + type + " #" + std::to_string(index) + " (task " +
                       std::to_string(id);
    if (!tag.empty()) {
        text += ", " + tag;
    }
    if (!behaviour.empty()) {
        text += ", " + behaviour;
    }
    return text + ", sent at step " + std::to_string(sentStep) + ")";
}

std::vector<std::string> CheckFinals(const std::vector<TaskRecord>& tasks) {
    std::vector<std::string> problems;
    for (const auto& task : tasks) {
        // Surplus reports do not end the check: the first one is still judged below, so one task
        // can yield two lines.
        if (task.finals.size() > 1) {
            std::string reports;
            for (std::size_t final = 0; final < task.finals.size(); ++final) {
                // finals, finalSteps and finalsAtTermination are parallel, one entry per report,
                // and must be filled together.
                reports += " [step " + std::to_string(task.finalSteps[final]) + "] " + task.finals[final].dump();
            }
            problems.push_back(task.Describe() + " got " + std::to_string(task.finals.size()) +
                               " final reports:" + reports);
        }
        // This branch must leave the loop turn, as front() below needs at least one report. A
        // relayed task counts as unanswered even if it never started, a scan or local task only
        // once it did.
        if (task.finals.empty()) {
            // A local task that never started may end with its sender's connection at the
            // engine's end.
            if (!task.senderLeft && task.awaited &&
                (task.started || (task.kind != Kind::Scan && task.kind != Kind::Local))) {
                problems.push_back(task.Describe() + " got no final report");
            }
            continue;
        }
        const auto why = Unexplained(task, task.finals.front(), task.finalsAtTermination.front());
        if (!why.empty()) {
            problems.push_back(task.Describe() + " " + why + ": " + task.finals.front().dump());
        }
    }
    return problems;
}

std::vector<std::string> CheckNeverRelayed(const json& arrivals, const json& journal,
                                           const std::vector<TaskRecord>& tasks) {
    std::vector<std::string> problems;
    std::set<std::string> arrived;
    for (const auto& tag : arrivals) {
        if (tag.is_string()) {
            arrived.insert(tag.get<std::string>());
        }
    }
    for (const auto& task : tasks) {
        // Tasks are matched by tag, not by index, which other tasks may share.
        if (!task.relayable && arrived.count(task.tag) != 0) {
            problems.push_back(task.Describe() + " reached the scanner, though the engine cannot read it as a task");
        }
    }
    for (std::size_t entry = 0; entry < journal.size(); ++entry) {
        const auto& task = journal.at(entry);
        if (task.at(0) != "CancelTasks") {
            continue;
        }
        const auto& list = task.at(1);
        // An entry without an index reads as null and fails the integer test. An empty list
        // passes, since it names nothing wrong.
        const bool named = list.is_array() && std::all_of(list.begin(), list.end(), [](const json& cancelled) {
                               const auto index = cancelled.is_object() ? cancelled.value("Index", json()) : json();
                               return index.is_number_integer() && index.get<std::int64_t>() < firstRequestIndex;
                           });
        if (!named) {
            problems.push_back("journal entry " + std::to_string(entry) + ", " + task.dump() +
                               ", names what is no task of the user interfaces");
        }
    }
    return problems;
}

std::vector<std::string> CheckProcessingSwitches(const json& journal) {
    std::vector<std::string> problems;
    json mode;
    bool ownSwitch = false;
    for (std::size_t entry = 0; entry < journal.size(); ++entry) {
        const auto& task = journal.at(entry);
        if (task.at(0) == "SetProcessingDevices") {
            mode = task.at(1);
            // Remembers that a switch to the scanner came since the last calibration; a later
            // switch back is caught through mode instead.
            ownSwitch = ownSwitch || mode == scannerProcessing;
        } else if (task.at(0) == "CalibrateCameras") {
            if (mode != scannerProcessing) {
                problems.push_back("journal entry " + std::to_string(entry) + ", " + task.dump() +
                                   ", ran with the scanner's processing set to " + mode.dump());
            } else if (!ownSwitch) {
                problems.push_back("journal entry " + std::to_string(entry) + ", " + task.dump() +
                                   ", ran on the switch of the calibration before it");
            }
            // Each calibration uses up its switch. After one switch to the scanner and two
            // calibrations in a row, the first passes and the second is reported, though the mode
            // is still right.
            ownSwitch = false;
        }
    }
    // Without any switch in the journal mode is still null and is reported too, so callers should
    // pass only journals in which a switch back is expected.
    if (mode != desktopProcessing) {
        problems.push_back("the scanner was left with its processing set to " + mode.dump() + " (journal of " +
                           std::to_string(journal.size()) + " entries)");
    }
    return problems;
}

std::vector<std::string> CheckCancelledOnScanner(const json& journal, const std::vector<const TaskRecord*>& tasks,
                                                 const std::string& why) {
    std::vector<std::string> problems;
    for (const auto* task : tasks) {
        std::size_t entry = 0;
        // Finds the task's own frame by type and unique tag. The object test must come first,
        // because value() throws on any other JSON type.
        while (entry < journal.size() &&
               !(journal.at(entry).at(0) == task->type && journal.at(entry).at(1).is_object() &&
                 journal.at(entry).at(1).value("tag", std::string()) == task->tag)) {
            ++entry;
        }
        if (entry == journal.size()) {
            // It never reached the scanner, so there is nothing to cancel.
            continue;
        }
        bool ended = false;
        // Starts behind the task's own frame, so that a cancellation meant for an earlier task
        // under the same index and type does not count. With the task at entry 4, one at entry 2
        // is ignored and one at entry 6 ends it.
        for (++entry; entry < journal.size() && !ended; ++entry) {
            const auto& later = journal.at(entry);
            ended = (later.at(0) == "CancelTasks" && NamesTask(later.at(1), *task)) || later.at(0) == "GetProtocolInfo";
        }
        if (!ended) {
            problems.push_back(task->Describe() + " was left running on the scanner " + why);
        }
    }
    return problems;
}

std::vector<std::string> CheckWoundDown(const json& frames, const std::vector<const TaskRecord*>& tasks,
                                        const std::string& why) {
    // The frames have the journal's form, so the same search serves a single link.
    auto problems = CheckCancelledOnScanner(frames, tasks, why);
    json mode;
    for (const auto& frame : frames) {
        if (frame.at(0) == "SetProcessingDevices") {
            mode = frame.at(1);
        }
    }
    // Only the last switch counts, whatever came between; a link that shows none leaves mode null
    // and is reported.
    if (mode != desktopProcessing) {
        problems.push_back("the scanner's processing was last switched to " + mode.dump() + " " + why);
    }
    return problems;
}

} // namespace Kor::Testing::RelayChecks
