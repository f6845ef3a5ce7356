#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kor::Sorn {

// The tasks that the linked scanner runs for the user interfaces — relayed tasks and the streamed
// scan — from the frame that claims their index until the scanner's final report of them.
//
// The scanner tells tasks apart by their index alone. So an index is held by one task at a time,
// and it stays held after the engine has answered the task's sender itself (a task it gave up,
// refused or cancelled, or one whose sender left), until the scanner's own final report comes or
// the watch gives up waiting for it: anything the scanner says under that index meanwhile is that
// task's, and reaches nobody. A final report is taken only by the task of its index and type; one
// for a task that has ended, or that the engine has answered, is dropped.
//
// A task goes through these stages:
//   Queued   claimed; its frame waits behind a calibration's switch and is not on the scanner yet
//   Running  on the scanner; its sender waits for the scanner's final report
//   Owed     its sender was answered by the engine, or left; the scanner still owes the final report
//   Ended    a streamed scan whose final report came while its handler still runs
// and leaves the table when the scanner's final report comes (Running, Owed), when its relay
// fails (Queued), when the watch gives up waiting for an owed report, or, for a streamed scan,
// when its handler lets go after the end.
//
// The table only decides: the engine sends, answers and logs what it says. It is safe to call
// from every thread and calls nothing while it holds its lock.
class RelayTable {
public:
    using Connection = std::weak_ptr<void>;
    using Clock = std::chrono::steady_clock;

    enum class Kind { Relayed, StreamedScan };
    enum class Stage { Queued, Running, Owed, Ended };

    struct Task {
        std::int64_t index = 0;
        std::string type;
        Connection sender;
        Kind kind = Kind::Relayed;
        Stage stage = Stage::Queued;
        // Brackets the scanner's processing: the switch back follows its end.
        bool calibration = false;
        // A streamed scan whose handler still runs.
        bool held = false;
        // When the watch gives up waiting for the scanner, unless it says something first.
        Clock::time_point deadline = Clock::time_point::max();
        // A streamed scan: the final state that the scanner reported unasked.
        std::string final;
    };

    // How long the watch waits for a word of the scanner on a task; asked each time it is needed.
    // The clock is steady_clock's unless a test gives its own.
    explicit RelayTable(std::function<Clock::duration()> silence,
                        std::function<Clock::time_point()> now = [] { return Clock::now(); });

    enum class Claim {
        Taken,
        // Another task holds the index, or the scanner owes the report of one that held it.
        InUse,
        // The engine is shutting down.
        Closed,
    };
    // A relayed task is claimed Queued, a streamed scan Running: its frame leaves at once.
    Claim Take(const Connection& sender, std::int64_t index, const std::string& type, Kind kind,
               bool calibration = false);
    // The relay of a queued task is about to send it: false, with the task forgotten, when it was
    // answered meanwhile (its sender left, or the link went), and nothing is to be sent.
    bool Dispatch(std::int64_t index, const Connection& sender);
    // The task's frame never reached the scanner: it is forgotten. True when its sender still
    // waits for an answer.
    bool Release(std::int64_t index, const Connection& sender);

    enum class Route {
        Relay,
        // The running streamed scan's: its handler reads it.
        Stream,
        Drop,
    };
    struct Verdict {
        Route route = Route::Relay;
        // The relayed task that this final report ended, Running until then.
        std::optional<Task> ended;
        // Why it is dropped, for the log; it names types as the scanner wrote them.
        std::string dropped;
        // The sender of the held task that a relayed frame belongs to; empty for a frame of no
        // task held.
        Connection sender;
    };
    // A "Task" frame of the scanner; type is null when the frame names none, state empty when it
    // has none. A frame of no task held is relayed, unless it is a task's after the task ended.
    Verdict Report(std::int64_t index, const std::string* type, const std::string& state);
    // A buffer header of the scanner, as Report without a state.
    Verdict Buffer(std::int64_t index, const std::string* type);
    // The scanner said more about a task (bytes of a buffer): the watch waits anew.
    void Touch(std::int64_t index);

    // Whether the sender's relayed task still waits for its relay.
    bool Queued(std::int64_t index, const Connection& sender);
    // The engine answers the sender's task of that kind itself; the scanner still owes its report.
    // The task as it stood, when its sender was still waiting.
    std::optional<Task> GiveUp(std::int64_t index, const Connection& sender, Kind kind);
    // The streamed scan's handler lets go of its index. The task as it stood: Running means that
    // the scanner still runs it and is to be told to cancel it.
    std::optional<Task> FinishStream(std::int64_t index, const Connection& sender);
    // Whether another interface's task, or a report the scanner owes, holds the index.
    bool HeldByAnother(std::int64_t index, const Connection& sender) const;
    // The sender's task under the index whose sender still waits for it (Queued or Running), as
    // it stands: the one that the sender's cancellation reaches.
    std::optional<Task> Own(std::int64_t index, const Connection& sender) const;
    // The sender's relayed tasks that it waits for: those on the scanner, and those in line.
    std::vector<Task> WaitingOf(const Connection& sender) const;

    // The sender left: its relayed tasks on the scanner, now owed, which the scanner is to cancel.
    // Its queued ones are not sent; its upload and what was still to come of it are let go. Its
    // streamed scan is its handler's.
    std::vector<Task> Leave(const Connection& sender);

    struct Expiry {
        // Relayed tasks the scanner said nothing about for too long, now owed.
        std::vector<Task> givenUp;
        Clock::time_point next = Clock::time_point::max();
    };
    Expiry Expire(Clock::time_point now);

    // The link goes: every task as it stood; nothing is owed any more. A streamed scan ends, and
    // stays its handler's.
    std::vector<Task> Clear();
    // The engine shuts down: every task, as it stood; no index is taken any more.
    std::vector<Task> Close();

    enum class Upload {
        // Its bytes go to the scanner.
        Relay,
        // Another interface's upload is on its way: it is refused and its bytes are let go.
        Refuse,
        // For a task already answered: its bytes go nowhere.
        Discard,
        // Not a relayed task's: the engine's own task server takes it.
        Local,
    };
    // A buffer header of the sender for buffer `buffer` of the task under index; size as
    // announced. It ends whatever the sender's earlier header left to come.
    Upload BeginUpload(const Connection& sender, std::int64_t index, std::uint64_t size, int buffer = 0);
    // A binary frame of the sender.
    Upload UploadFrame(const Connection& sender, std::uint64_t size);

    // The upload on its way to the scanner, from its header on.
    struct Transfer {
        Connection sender;
        std::int64_t index = 0;
        int buffer = 0;
        std::uint64_t remaining = 0;
        std::uint64_t received = 0;
        Clock::time_point started;
        // The engine's own, of no user interface.
        bool own = false;
    };
    // The user interfaces' upload on its way, none while the engine's own holds the slot.
    std::optional<Transfer> CurrentUpload() const;
    // The engine's own upload to the scanner takes the slot: false while another upload is on
    // its way. Until it ends, the interfaces' uploads are refused.
    bool BeginOwnUpload();
    void EndOwnUpload();
    // The upload, still the one on its way, goes no further: its task is given up as GiveUp does,
    // and the slot is free. The task as it stood, when its sender was still waiting.
    std::optional<Task> GiveUpUpload(const Transfer& upload);

    std::size_t Size() const;

    // A relayed task whose sender waits for the scanner's final report.
    static bool Waiting(const Task& task) {
        return task.kind == Kind::Relayed && (task.stage == Stage::Queued || task.stage == Stage::Running);
    }

    // Reports of tasks that ended are told from those of tasks never held for as long as the
    // scanner may still answer (the silence), in at most this many bytes: a flood of ends, each
    // with a type of its sender's choice, cannot grow the engine further, and only then is an
    // end forgotten early.
    static constexpr std::size_t rememberedEndBytes = 16 << 20;
    // What an end costs besides its type's characters.
    static constexpr std::size_t rememberedEndCost = 160;

private:
    using Discards = std::map<Connection, std::uint64_t, std::owner_less<Connection>>;

    using EndKey = std::pair<std::int64_t, std::string>;
    struct End {
        EndKey key;
        // Until then a report of it is a late one.
        Clock::time_point until;
        // Tells one remembering of the end from another.
        std::uint64_t serial = 0;
    };

    Verdict Decide(std::int64_t index, const std::string* type, const std::string* state);
    Task* Find(std::int64_t index, const Connection& sender);
    std::optional<Task> GiveUp(Task* task, std::int64_t index);
    void Remove(std::map<std::int64_t, Task>::iterator entry);
    void RememberEnd(std::int64_t index, const std::string& type);
    // Forgets the ends that the scanner may no longer answer, and the oldest past the bound.
    void ForgetEnds(Clock::time_point now);
    bool EndedBefore(std::int64_t index, const std::string* type) const;
    // The upload of the task goes no further: its bytes still to come are let go.
    void StopUpload(std::int64_t index);
    Clock::time_point Deadline() const { return m_now() + m_silence(); }

    const std::function<Clock::duration()> m_silence;
    const std::function<Clock::time_point()> m_now;
    mutable std::mutex m_mutex;
    std::map<std::int64_t, Task> m_tasks;
    // Each end remembered, with when it may be forgotten; and the ends in the order they were
    // remembered, one entry per remembering (an end taken again leaves a stale entry, which
    // forgets nothing), with the bytes that they cost.
    std::map<EndKey, End> m_ended;
    std::deque<End> m_endOrder;
    std::size_t m_endBytes = 0;
    std::uint64_t m_endSerial = 0;
    std::optional<Transfer> m_upload;
    Discards m_discards;
    bool m_closed = false;
};

} // namespace Kor::Sorn
