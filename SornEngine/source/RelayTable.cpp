/*
 * Keeps, under one mutex, which connection holds each task index, how far its task has come and
 * where frames under that index go. Take claims an index, Dispatch starts the task, and Decide
 * routes what the scanner says of it. When the engine answers a task first, the entry stays as
 * Owed until a final report or Expire removes it. Ends are remembered for a while, so that late
 * reports are dropped instead of relayed as unknown. One upload slot is shared by all connections,
 * and bytes announced for a stopped upload are counted off per sender.
 */
#include "RelayTable.h"

#include <algorithm>

#include "Kor/WebSocket/Connection.h"
#include "ScannerFrames.h"

namespace Kor::Sorn {

namespace {

using WebSocket::SameConnection;

// The match is exact; any other state, an empty one too, counts as progress and keeps the task
// going.
bool IsFinal(const std::string& state) {
    return state == "Completed" || state == "Failed" || state == "Cancelled";
}

std::string Named(std::int64_t index, const std::string& type) {
    return std::to_string(index) + " (" + type + ")";
}

} // namespace

// Both functions are called with m_mutex held, so neither may call back into the table: the mutex
// is not recursive.
RelayTable::RelayTable(std::function<Clock::duration()> silence, std::function<Clock::time_point()> now)
    : m_silence(std::move(silence)), m_now(std::move(now)) {}

RelayTable::Claim RelayTable::Take(const Connection& sender, std::int64_t index, const std::string& type, Kind kind,
                                   bool calibration) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
        return Claim::Closed;
    }
    if (m_tasks.count(index) != 0) {
        return Claim::InUse;
    }
    Task task;
    task.index = index;
    task.type = type;
    task.sender = sender;
    task.kind = kind;
    task.calibration = calibration;
    // A streamed scan keeps its deadline at the maximum here, as Expire does not watch a running
    // scan; its handler has to end it through FinishStream.
    if (kind == Kind::StreamedScan) {
        task.stage = Stage::Running;
        task.held = true;
    }
    m_tasks.emplace(index, std::move(task));
    // What the scanner says under the index from now on is the new task's; the end's place in
    // the order stays, and forgets nothing.
    m_ended.erase({index, type});
    return Claim::Taken;
}

// Expects the caller to hold m_mutex, as the other private helpers do. An index held by another
// connection looks the same as a free one, and the pointer is valid only until the entry is
// erased.
RelayTable::Task* RelayTable::Find(std::int64_t index, const Connection& sender) {
    const auto entry = m_tasks.find(index);
    return entry == m_tasks.end() || !SameConnection(entry->second.sender, sender) ? nullptr : &entry->second;
}

// True only for the step from Queued to Running, so a task is sent at most once. The deadline
// starts here, which means that time spent in the queue does not count as the scanner's silence.
bool RelayTable::Dispatch(std::int64_t index, const Connection& sender) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto* task = Find(index, sender);
    if (task == nullptr) {
        return false;
    }
    if (task->stage != Stage::Queued) {
        // Answered before the scanner heard of it: the scanner owes nothing.
        if (task->stage == Stage::Owed && task->kind == Kind::Relayed) {
            Remove(m_tasks.find(index));
        }
        return false;
    }
    task->stage = Stage::Running;
    task->deadline = Deadline();
    return true;
}

bool RelayTable::Release(std::int64_t index, const Connection& sender) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto* task = Find(index, sender);
    if (task == nullptr) {
        return false;
    }
    // Read before Remove, which destroys the task that the pointer refers to.
    const bool waiting = task->stage == Stage::Queued || task->stage == Stage::Running;
    Remove(m_tasks.find(index));
    return waiting;
}

// Remembers no end: a caller that expects late reports calls RememberEnd first, while the task's
// type still exists.
void RelayTable::Remove(std::map<std::int64_t, Task>::iterator entry) {
    StopUpload(entry->first);
    m_tasks.erase(entry);
}

// Starts a new period even for an end already remembered: the map keeps the latest one, while the
// queue gets a further entry whose cost counts until it is popped. The second ForgetEnds enforces
// the byte bound with the new end included.
void RelayTable::RememberEnd(std::int64_t index, const std::string& type) {
    const auto now = m_now();
    ForgetEnds(now);
    const End end{{index, type}, now + m_silence(), ++m_endSerial};
    m_ended[end.key] = end;
    m_endOrder.push_back(end);
    m_endBytes += type.size() + rememberedEndCost;
    ForgetEnds(now);
}

// Pops from the front until the bytes fit and the front end is not yet due. With types of 4
// characters an end costs 164 bytes, so 102300 of them fit into 16777216 bytes and the next one
// pushes out the oldest.
void RelayTable::ForgetEnds(Clock::time_point now) {
    while (!m_endOrder.empty() && (m_endBytes > rememberedEndBytes || m_endOrder.front().until <= now)) {
        const auto& oldest = m_endOrder.front();
        // Only the latest remembering of an end forgets it.
        const auto entry = m_ended.find(oldest.key);
        // If an end was remembered with serial 1 and again with serial 2, popping the entry of
        // serial 1 must leave the map alone, or the newer end would be lost early.
        if (entry != m_ended.end() && entry->second.serial == oldest.serial) {
            m_ended.erase(entry);
        }
        m_endBytes -= oldest.key.second.size() + rememberedEndCost;
        m_endOrder.pop_front();
    }
}

// Checks the time itself, because ends past theirs stay in the map until RememberEnd or Expire
// next clears them out.
bool RelayTable::EndedBefore(std::int64_t index, const std::string* type) const {
    const auto now = m_now();
    if (type != nullptr) {
        const auto entry = m_ended.find({index, *type});
        return entry != m_ended.end() && entry->second.until > now;
    }
    // Keys sort by index and then by type, so the ends of one index lie side by side. Without a
    // type, one of them still in its time is enough.
    for (auto entry = m_ended.lower_bound({index, std::string()}); entry != m_ended.end() && entry->first.first == index;
         ++entry) {
        if (entry->second.until > now) {
            return true;
        }
    }
    return false;
}

RelayTable::Verdict RelayTable::Report(std::int64_t index, const std::string* type, const std::string& state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Decide(index, type, &state);
}

RelayTable::Verdict RelayTable::Buffer(std::int64_t index, const std::string* type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Decide(index, type, nullptr);
}

// The common path of Report and Buffer. A null state marks a buffer header, which can never end a
// task; a null type matches whatever task holds the index.
RelayTable::Verdict RelayTable::Decide(std::int64_t index, const std::string* type, const std::string* state) {
    const bool final = state != nullptr && IsFinal(*state);
    const auto what = final ? "the " + *state + " report" : std::string(state != nullptr ? "a report" : "a buffer");
    Verdict verdict;
    const auto entry = m_tasks.find(index);
    // Three outcomes: a remembered end drops the frame as late, a task of another type under the
    // index drops it as not its own, and otherwise the default route relays it with no sender.
    if (entry == m_tasks.end() || (type != nullptr && *type != entry->second.type)) {
        if (EndedBefore(index, type)) {
            verdict.route = Route::Drop;
            verdict.dropped =
                "Dropping " + what + " of task " + Named(index, type ? *type : "no type") + " after its end";
        } else if (entry != m_tasks.end()) {
            verdict.route = Route::Drop;
            verdict.dropped = "Dropping " + what + " of " + *type + " under task index " + std::to_string(index) +
                              ", which " + entry->second.type + " holds";
        }
        return verdict;
    }
    auto& task = entry->second;
    verdict.sender = task.sender;
    switch (task.stage) {
    case Stage::Queued:
        verdict.route = Route::Drop;
        verdict.dropped = "Dropping " + what + " of task " + Named(index, task.type) + " before it was relayed";
        return verdict;
    case Stage::Running:
        verdict.route = task.kind == Kind::StreamedScan ? Route::Stream : Route::Relay;
        if (!final) {
            task.deadline = Deadline();
        } else if (task.kind == Kind::StreamedScan) {
            // The entry stays, with the final state in it, because the handler still runs;
            // FinishStream removes it.
            task.stage = Stage::Ended;
            task.final = *state;
        } else {
            // The copy and the remembered end both need the task, so Remove comes last.
            verdict.ended = task;
            RememberEnd(index, task.type);
            Remove(entry);
        }
        return verdict;
    case Stage::Owed:
        verdict.route = Route::Drop;
        verdict.dropped = "Dropping " + what + " of task " + Named(index, task.type) + ", which the engine gave up";
        // A report that is not final leaves the deadline of an owed task as it is, so mere
        // progress cannot hold the index for longer.
        if (final) {
            RememberEnd(index, task.type);
            if (task.held) {
                task.stage = Stage::Ended;
            } else {
                Remove(entry);
            }
        }
        return verdict;
    case Stage::Ended:
        verdict.route = Route::Drop;
        verdict.dropped = "Dropping " + what + " of task " + Named(index, task.type) + " after its end";
        return verdict;
    }
    return verdict;
}

void RelayTable::Touch(std::int64_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_tasks.find(index);
    if (entry != m_tasks.end() && entry->second.stage == Stage::Running && entry->second.kind == Kind::Relayed) {
        entry->second.deadline = Deadline();
    }
}

bool RelayTable::Queued(std::int64_t index, const Connection& sender) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto* task = Find(index, sender);
    return task != nullptr && task->stage == Stage::Queued;
}

std::optional<RelayTable::Task> RelayTable::GiveUp(std::int64_t index, const Connection& sender, Kind kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto* task = Find(index, sender);
    if (task == nullptr || task->kind != kind) {
        return std::nullopt;
    }
    return GiveUp(task, index);
}

// Does nothing for a task already Owed or Ended, so a second call returns none and its sender is
// not answered twice.
std::optional<RelayTable::Task> RelayTable::GiveUp(Task* task, std::int64_t index) {
    if (task->stage != Stage::Queued && task->stage != Stage::Running) {
        return std::nullopt;
    }
    auto before = *task;
    task->stage = Stage::Owed;
    // Expire passes over a held scan, so it gets a real deadline only when FinishStream lets go of
    // it.
    task->deadline = task->held ? Clock::time_point::max() : Deadline();
    StopUpload(index);
    return before;
}

// If the scanner has reported the end, the index becomes free at once; otherwise the scan is owed
// and, no longer held, comes under the watch of Expire.
std::optional<RelayTable::Task> RelayTable::FinishStream(std::int64_t index, const Connection& sender) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto* task = Find(index, sender);
    if (task == nullptr || task->kind != Kind::StreamedScan) {
        return std::nullopt;
    }
    auto before = *task;
    task->held = false;
    if (task->stage == Stage::Ended) {
        RememberEnd(index, task->type);
        Remove(m_tasks.find(index));
    } else {
        // The scanner still owes the scan's report: the index stays held until it comes.
        task->stage = Stage::Owed;
        task->deadline = Deadline();
    }
    return before;
}

// An owed task counts even when it is the sender's own, since its index cannot be used again yet.
bool RelayTable::HeldByAnother(std::int64_t index, const Connection& sender) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_tasks.find(index);
    return entry != m_tasks.end() &&
           (!SameConnection(entry->second.sender, sender) || entry->second.stage == Stage::Owed);
}

std::optional<RelayTable::Task> RelayTable::Own(std::int64_t index, const Connection& sender) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_tasks.find(index);
    if (entry == m_tasks.end() || !SameConnection(entry->second.sender, sender) ||
        (entry->second.stage != Stage::Queued && entry->second.stage != Stage::Running)) {
        return std::nullopt;
    }
    return entry->second;
}

std::vector<RelayTable::Task> RelayTable::WaitingOf(const Connection& sender) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Task> waiting;
    for (const auto& [index, task] : m_tasks) {
        if (Waiting(task) && SameConnection(task.sender, sender)) {
            waiting.push_back(task);
        }
    }
    return waiting;
}

// Queued tasks become Owed instead of being erased, so that the Dispatch still to come finds them
// answered and removes them. Only tasks that were Running are returned, copied before their stage
// changes.
std::vector<RelayTable::Task> RelayTable::Leave(const Connection& sender) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Task> cancelled;
    for (auto& [index, task] : m_tasks) {
        if (task.kind != Kind::Relayed || !SameConnection(task.sender, sender)) {
            continue;
        }
        if (task.stage == Stage::Running) {
            cancelled.push_back(task);
        }
        if (task.stage == Stage::Queued || task.stage == Stage::Running) {
            task.stage = Stage::Owed;
            task.deadline = Deadline();
        }
    }
    if (m_upload && SameConnection(m_upload->sender, sender)) {
        m_upload.reset();
    }
    m_discards.erase(sender);
    return cancelled;
}

// Gives up in two steps. With a silence of 30 seconds, a task dispatched at 0 that hears nothing
// is given up at 30, forgotten at 60, and its late reports are dropped until 90. The returned next
// is the earliest deadline left, or the maximum when nothing is watched.
RelayTable::Expiry RelayTable::Expire(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ForgetEnds(now);
    Expiry expiry;
    for (auto entry = m_tasks.begin(); entry != m_tasks.end();) {
        auto& task = entry->second;
        // Queued tasks are left out, as the scanner has not been asked yet, and so are scans whose
        // handler still runs.
        const bool watched =
            task.stage == Stage::Running ? task.kind == Kind::Relayed : task.stage == Stage::Owed && !task.held;
        if (!watched) {
            ++entry;
            continue;
        }
        if (task.deadline > now) {
            expiry.next = std::min(expiry.next, task.deadline);
            ++entry;
            continue;
        }
        if (task.stage == Stage::Owed) {
            // Nothing came for as long again: whatever the scanner says of it later is a late report.
            RememberEnd(task.index, task.type);
            // A plain erase is enough: an owed task has no upload in the slot, as each step to
            // Owed stops it and BeginUpload starts none.
            entry = m_tasks.erase(entry);
            continue;
        }
        expiry.givenUp.push_back(task);
        task.stage = Stage::Owed;
        task.deadline = now + m_silence();
        expiry.next = std::min(expiry.next, task.deadline);
        StopUpload(task.index);
        ++entry;
    }
    return expiry;
}

// A held scan must keep its entry, since its handler will still call FinishStream; all other tasks
// are erased with their ends remembered.
std::vector<RelayTable::Task> RelayTable::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Task> all;
    for (auto entry = m_tasks.begin(); entry != m_tasks.end();) {
        auto& task = entry->second;
        all.push_back(task);
        if (task.kind == Kind::StreamedScan && task.held) {
            task.stage = Stage::Ended;
            ++entry;
            continue;
        }
        RememberEnd(task.index, task.type);
        entry = m_tasks.erase(entry);
    }
    m_upload.reset();
    m_discards.clear();
    return all;
}

std::vector<RelayTable::Task> RelayTable::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    std::vector<Task> all;
    for (auto& entry : m_tasks) {
        // The engine answers them itself: a report of the scanner's that comes after reaches nobody.
        RememberEnd(entry.first, entry.second.type);
        // The move comes after RememberEnd, which still needs the type.
        all.push_back(std::move(entry.second));
    }
    m_tasks.clear();
    m_upload.reset();
    m_discards.clear();
    return all;
}

// The sender does not know that its upload was stopped and goes on sending. If 600 bytes are still
// to come, they are noted under the sender, and UploadFrame discards them. The engine's own upload
// is spared, as its index is only the default 0 and may equal a task's.
void RelayTable::StopUpload(std::int64_t index) {
    if (m_upload && !m_upload->own && m_upload->index == index) {
        if (m_upload->remaining > 0) {
            m_discards[m_upload->sender] += m_upload->remaining;
        }
        m_upload.reset();
    }
}

RelayTable::Upload RelayTable::BeginUpload(const Connection& sender, std::int64_t index, std::uint64_t size,
                                           int buffer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The frames that follow are the new header's, also those of a local upload: nothing of a
    // refused or ended upload that its sender never finished is still to come.
    m_discards.erase(sender);
    const auto* task = Find(index, sender);
    if (task == nullptr || task->kind != Kind::Relayed) {
        return Upload::Local;
    }
    if (m_upload && SameConnection(m_upload->sender, sender)) {
        // The sender gave its unfinished upload up; the frames that follow are the new header's.
        m_upload.reset();
    }
    if (task->stage == Stage::Owed) {
        m_discards[sender] = size;
        return Upload::Discard;
    }
    if (m_upload && !SameConnection(m_upload->sender, sender)) {
        // Frames of two uploads would reach the scanner's one connection interleaved, and the
        // scanner takes the second header for the end of the first.
        m_discards[sender] = size;
        return Upload::Refuse;
    }
    // Started on the clock that the rule of uploads measures with, whatever clock the table keeps.
    m_upload = Transfer{sender, index, buffer, size, 0, Clock::now()};
    return Upload::Relay;
}

// Frames carry no index, so they are matched by sender alone. Bytes to discard are looked at
// first; a sender with neither these nor the slot is left to the local task server.
RelayTable::Upload RelayTable::UploadFrame(const Connection& sender, std::uint64_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const auto discard = m_discards.find(sender); discard != m_discards.end()) {
        if (CountDownFrame(discard->second, size)) {
            m_discards.erase(discard);
        }
        return Upload::Discard;
    }
    if (!m_upload || !SameConnection(m_upload->sender, sender)) {
        return Upload::Local;
    }
    // Copied because the last frame empties the slot, while the task's deadline is still to be
    // renewed.
    const auto index = m_upload->index;
    m_upload->received += size;
    if (CountDownFrame(m_upload->remaining, size)) {
        m_upload.reset();
    }
    const auto entry = m_tasks.find(index);
    if (entry != m_tasks.end() && entry->second.stage == Stage::Running) {
        entry->second.deadline = Deadline();
    }
    return Upload::Relay;
}

// Returns a snapshot; the slot may change once the lock is released, which is why GiveUpUpload
// compares before it acts.
std::optional<RelayTable::Transfer> RelayTable::CurrentUpload() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_upload && m_upload->own) {
        return std::nullopt;
    }
    return m_upload;
}

// Takes the same slot as the interfaces' uploads, so that only one upload at a time is on its way
// to the scanner. EndOwnUpload must follow, and leaves an upload that is not the engine's own
// alone.
bool RelayTable::BeginOwnUpload() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_upload) {
        return false;
    }
    m_upload = Transfer{};
    m_upload->own = true;
    return true;
}

void RelayTable::EndOwnUpload() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_upload && m_upload->own) {
        m_upload.reset();
    }
}

std::optional<RelayTable::Task> RelayTable::GiveUpUpload(const Transfer& upload) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The start time tells this upload from a later one of the same sender and index, which must
    // not be stopped in its place.
    if (!m_upload || m_upload->index != upload.index || !SameConnection(m_upload->sender, upload.sender) ||
        m_upload->started != upload.started) {
        return std::nullopt;
    }
    auto* task = Find(upload.index, upload.sender);
    if (task == nullptr) {
        StopUpload(upload.index);
        return std::nullopt;
    }
    return GiveUp(task, upload.index);
}

// Counts owed tasks and ended scans too, not only those whose sender waits.
std::size_t RelayTable::Size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size();
}

} // namespace Kor::Sorn
