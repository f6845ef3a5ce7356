/*
 * Sends the engine's own requests to the scanner and matches its answers to the threads that wait
 * for them. A request is entered in _pendingRequests under a fresh index before its frame goes.
 * Task reports, buffer frames and a lost link then fill in that entry and signal
 * _pendingCondition, and the waiter takes the entry out and turns it into a result or an
 * exception. Buffers are collected one at a time in the _buffer members, from header to last
 * payload frame, and go to a request or to the streamed scan. _pendingMutex guards the table and
 * is released before callbacks run.
 */
#include <algorithm>
#include <chrono>
#include <optional>

#include <glog/logging.h>

#include "Engine.h"
#include "ErrorText.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/JsonLimits.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/SornTask.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "ScannerFrames.h"
#include "ScannerLink.h"

namespace Kor::Sorn {

namespace {

// Frames of an upload to the scanner: small enough that the scanner's reader keeps up.
constexpr std::size_t uploadFrameSize = 16777216;

// The progress that a scanner's task update carries: the first entry of its "Progress" in key
// order.
std::optional<WebSocket::Progress> RelayedProgress(const nlohmann::json& update) {
    // A field of the wrong type, such as a text under "current", makes value() throw. That costs
    // one progress report and not the request it belongs to.
    try {
        const auto progress = update.find("Progress");
        if (progress == update.end() || !progress->is_object() || progress->empty()) {
            return std::nullopt;
        }
        const auto& entry = progress->begin().value();
        WebSocket::Progress result;
        result.current = entry.value("current", 0);
        result.total = entry.value("total", 0);
        result.step = entry.value("step", std::string());
        return result;
    } catch (const nlohmann::json::exception& error) {
        LOG(WARNING) << "Cannot relay scanner progress: " << EscapedControls(error.what());
        return std::nullopt;
    }
}

} // namespace

// The caller must pass the returned index to WaitForScannerRequest, which removes the entry; until
// then the entry stays in the table. The frame as sent is handed back in sent, because a buffer
// header has to repeat it as its task.
std::int64_t Engine::BeginScannerRequest(const std::string& name, const nlohmann::json& input,
                                         const ProgressCallback& progress, nlohmann::json& sent,
                                         const ScannerPayloadBound& bound) {
    const auto index = _nextRequestIndex.fetch_add(1);
    {
        // Entered before the frame is sent: an answer can arrive on another thread at once, and
        // OnScannerTask ignores an index it does not find.
        std::lock_guard<std::mutex> lock(_pendingMutex);
        auto& request = _pendingRequests[index];
        request.progress = progress;
        request.bound = bound;
    }
    sent = {{"Index", index}, {"Type", name}};
    if (!input.is_null()) {
        sent["Input"] = input;
    }
    try {
        SendToScanner(WebSocket::Protocol::TaskFrame(sent));
    } catch (...) {
        // Nobody will wait for a request that never left.
        std::lock_guard<std::mutex> lock(_pendingMutex);
        _pendingRequests.erase(index);
        throw;
    }
    return index;
}

// Blocks until the request is done, the link set-up is given up or the time is over, and removes
// the entry in each case, so a later answer finds nothing to fill in. An index can be waited for
// only once.
nlohmann::json Engine::WaitForScannerRequest(std::int64_t index, const std::string& name, int timeoutMilliseconds,
                                             std::string* payload, nlohmann::json* descriptor) {
    PendingRequest request;
    bool givenUp = false;
    {
        std::unique_lock<std::mutex> lock(_pendingMutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        // The deadline is a fixed point in time, so wake-ups for other requests do not extend the
        // wait. The condition is tested before sleeping too, which catches an answer that came
        // before this call.
        _pendingCondition.wait_until(lock, deadline, [&] { return _pendingRequests[index].done || SetUpGivenUp(); });
        request = std::move(_pendingRequests[index]);
        _pendingRequests.erase(index);
        // An answer that is already there wins over a set-up given up at the same moment.
        givenUp = !request.done && SetUpGivenUp();
    }
    if (givenUp) {
        throw ScannerUnanswered("Scanner request " + name +
                                    " was given up for a later ConnectScanner or DisconnectScanner.",
                                __FILE__, __LINE__);
    }
    if (!request.done) {
        throw ScannerUnanswered("Scanner request " + name + " timed out.", __FILE__, __LINE__);
    }
    // A refusal text supplied with the bound is thrown as it stands, without the request's name in
    // front, since it was worded for whoever reads the error.
    if (request.boundPassed && !request.bound.refusal.empty()) {
        KOR_THROW(request.error);
    }
    // A request ended by FailPendingRequests has its own exception type: the scanner may still
    // have carried it out. RelayTask relies on this to decide whether the scanner must be switched
    // back.
    if (request.failed && request.unanswered) {
        throw ScannerUnanswered("Scanner request " + name + " failed: " + request.error, __FILE__, __LINE__);
    }
    if (request.failed) {
        KOR_THROW("Scanner request " + name + " failed: " + request.error);
    }
    if (payload != nullptr) {
        *payload = std::move(request.payload);
    }
    if (descriptor != nullptr) {
        *descriptor = std::move(request.descriptor);
    }
    return std::move(request.task);
}

// Must not run on the thread that delivers the scanner's frames: the answer could then not be
// read, and the wait would last until its timeout.
nlohmann::json Engine::ScannerRequest(const std::string& name, const nlohmann::json& input, int timeoutMilliseconds,
                                      std::string* payload, nlohmann::json* descriptor,
                                      const ProgressCallback& progress, const ScannerPayloadBound& bound) {
    nlohmann::json sent;
    const auto index = BeginScannerRequest(name, input, progress, sent, bound);
    return WaitForScannerRequest(index, name, timeoutMilliseconds, payload, descriptor);
}

nlohmann::json Engine::ScannerRequestWithPayload(const std::string& name, const nlohmann::json& input,
                                                 std::shared_ptr<const std::vector<std::uint8_t>> payload,
                                                 int timeoutMilliseconds, const ProgressCallback& progress) {
    {
        // The mutex covers only the claim. The claim itself lasts until EndOwnUpload, so that no
        // interface's upload header can slip in between the frames queued below.
        const std::lock_guard<std::mutex> slot(_uploadMutex);
        if (!_relays.BeginOwnUpload()) {
            KOR_THROW("Cannot upload to the scanner for " + name +
                      " while a user interface's upload is on its way to it; send the task again once that upload "
                      "has passed.");
        }
    }
    // The slot is free again once every frame has its place in line: an interface's upload that
    // follows goes behind them.
    class SlotRelease {
    public:
        explicit SlotRelease(RelayTable& relays) : m_relays(relays) {}
        SlotRelease(const SlotRelease&) = delete;
        SlotRelease& operator=(const SlotRelease&) = delete;
        ~SlotRelease() { Now(); }
        // Releases at most once: after the explicit call below, the destructor finds m_held false
        // and does nothing. An exception on the way leaves the release to the destructor.
        void Now() {
            if (m_held) {
                m_held = false;
                m_relays.EndOwnUpload();
            }
        }

    private:
        RelayTable& m_relays;
        bool m_held = true;
    } release(_relays);
    nlohmann::json sent;
    const auto index = BeginScannerRequest(name, input, progress, sent);
    try {
        const nlohmann::json header{
            {"Buffer", {{"Index", 0}, {"Size", static_cast<std::uint64_t>(payload->size())}, {"Task", sent}}}};
        // In line behind the bytes of an interface's upload that are still waiting to be relayed.
        RelayInOrder(
            [this, text = header.dump()](const std::shared_ptr<ScannerLink>& link) { SendOnLink(link, text); });
        // A payload of 40000000 bytes goes as two frames of 16777216 bytes and one of 6445568. An
        // empty payload sends the header alone.
        for (std::size_t offset = 0; offset < payload->size(); offset += uploadFrameSize) {
            // Each queued frame holds its own reference to the payload, so the bytes live until
            // the last frame has gone, even if the caller has stopped waiting.
            RelayInOrder([this, payload, offset](const std::shared_ptr<ScannerLink>& link) {
                SendOnLink(link, payload->data() + offset, std::min(uploadFrameSize, payload->size() - offset));
            });
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        _pendingRequests.erase(index);
        throw;
    }
    // Released before the wait, or other uploads would be shut out for as long as the scanner
    // works on this task.
    release.Now();
    return WaitForScannerRequest(index, name, timeoutMilliseconds);
}

void Engine::OnScannerTask(const nlohmann::json& task, const std::string& text) {
    const auto index = FrameTaskIndex(task);
    // Indexes from firstRequestIndex up belong to the engine's own requests, and RelayTask refuses
    // interface tasks that use them. A lower index can only concern a streamed scan here.
    if (index < firstRequestIndex) {
        if (ConsumesStreamedScan(index)) {
            OnStreamedScanTask(task, text);
        }
        return;
    }
    const auto state = FrameState(task);
    if (state == "Completed" || state == "Failed") {
        {
            std::lock_guard<std::mutex> lock(_pendingMutex);
            const auto entry = _pendingRequests.find(index);
            // The first outcome stands: a "Completed" that follows a refused buffer or a lost link
            // does not turn the failure into a success.
            if (entry != _pendingRequests.end() && !entry->second.done) {
                auto& request = entry->second;
                request.task = task;
                request.done = true;
                request.failed = state == "Failed";
                if (request.failed) {
                    const auto error = task.find("Error");
                    request.error = error != task.end() && error->is_string() ? error->get<std::string>()
                                                                              : std::string("Task failed.");
                }
            }
        }
        // All waiters share one condition and each checks its own entry, so waking a single one
        // could wake the wrong one.
        _pendingCondition.notify_all();
        return;
    }
    // The callback is copied out and called without the lock. It may send to a connection or reach
    // code that takes _pendingMutex, which a thread cannot lock twice.
    ProgressCallback progress;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        const auto entry = _pendingRequests.find(index);
        if (entry != _pendingRequests.end()) {
            progress = entry->second.progress;
        }
    }
    if (progress) {
        progress(task);
    }
}

// Starts a new collection and drops what an earlier buffer left behind. The limit is fixed here
// for the whole buffer, so the payload frames need not look the request up again.
void Engine::OnScannerBufferHeader(const nlohmann::json& header) {
    _bufferTaskIndex = FrameTaskIndex(header.at("Task"));
    const auto descriptor = header.find("Descriptor");
    _bufferDescriptor = descriptor == header.end() ? nlohmann::json() : *descriptor;
    _bufferBytes.clear();
    const auto size = header.contains("Size") ? FrameSize(header.at("Size")) : 0;
    _bufferLimit = CollectedBufferLimit(_bufferTaskIndex);
    _bufferRefused = false;
    if (size > _bufferLimit) {
        RefuseCollectedBuffer("announced a buffer of " + std::to_string(size) + " bytes", size);
    }
    // No payload frame follows an empty buffer, so it is finished here; a header without "Size"
    // counts as empty.
    if (size == 0) {
        OnScannerBufferPayload(std::string(), true);
    }
}

// A request's own bound can lower the general maximum but never raise it. The maximum alone
// applies to an index without an entry, such as a streamed scan's or that of a request that timed
// out.
std::uint64_t Engine::CollectedBufferLimit(std::int64_t index) {
    std::lock_guard<std::mutex> lock(_pendingMutex);
    const auto entry = _pendingRequests.find(index);
    return entry == _pendingRequests.end() ? maximumCollectedBufferSize
                                           : std::min(entry->second.bound.limit, maximumCollectedBufferSize);
}

// Ends the request at once, so its waiter need not sit through the rest of the transfer. The
// frames still to come are discarded by OnScannerBufferPayload until the last one.
void Engine::RefuseCollectedBuffer(const std::string& what, std::uint64_t size) {
    _bufferRefused = true;
    // Assigning a new string gives the memory back, where clear() may keep it allocated.
    _bufferBytes = std::string();
    LOG(WARNING) << "The scanner " << what << " for request " << _bufferTaskIndex << "; at most " << _bufferLimit
                 << " bytes are accepted.";
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        const auto entry = _pendingRequests.find(_bufferTaskIndex);
        if (entry != _pendingRequests.end() && !entry->second.done) {
            auto& request = entry->second;
            request.done = true;
            request.failed = true;
            request.boundPassed = true;
            request.error = !request.bound.refusal.empty()
                                ? request.bound.refusal
                                : "The scanner sent a buffer of " + std::to_string(size) + " bytes, more than the " +
                                      std::to_string(_bufferLimit) + " bytes accepted.";
        }
    }
    _pendingCondition.notify_all();
    // Done after _pendingMutex is released. A streamed scan has no entry in the table, so its
    // capture has to be failed directly.
    if (ConsumesStreamedScan(_bufferTaskIndex)) {
        FailCapture("The scanner sent an image of " + std::to_string(size) + " bytes, more than the " +
                    std::to_string(_bufferLimit) + " bytes accepted.");
    }
}

void Engine::OnScannerBufferPayload(std::string&& bytes, bool last) {
    // A scanner may send more than it announced: the bound holds for the bytes that arrive.
    if (!_bufferRefused && bytes.size() > _bufferLimit - _bufferBytes.size()) {
        const std::uint64_t size = _bufferBytes.size() + bytes.size();
        RefuseCollectedBuffer("sent a buffer of at least " + std::to_string(size) + " bytes", size);
    }
    if (!_bufferRefused) {
        // The first frame is moved, so a buffer that arrives in one frame is never copied here.
        if (_bufferBytes.empty()) {
            _bufferBytes = std::move(bytes);
        } else {
            _bufferBytes += bytes;
        }
    }
    if (!last) {
        return;
    }
    if (!_bufferRefused && ConsumesStreamedScan(_bufferTaskIndex)) {
        OnStreamedImage(_bufferBytes, _bufferDescriptor);
    } else if (!_bufferRefused) {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        // Storing the payload does not finish the request; only its final task report does. The
        // payload must therefore be handled before that report, or the waiter has already taken
        // the entry and the bytes are dropped.
        const auto entry = _pendingRequests.find(_bufferTaskIndex);
        if (entry != _pendingRequests.end()) {
            entry->second.payload = std::move(_bufferBytes);
            entry->second.descriptor = std::move(_bufferDescriptor);
        }
    }
    // Reset after refused buffers too, so that the next one starts clean. The string may have been
    // moved from, so it is assigned anew.
    _bufferBytes = std::string();
    _bufferDescriptor = nullptr;
    _bufferTaskIndex = -1;
    _bufferRefused = false;
}

// The connection and task are captured by value because the callback is kept with the pending
// request and runs after this call has returned. Without a rescale the scanner's numbers pass
// unchanged.
Engine::ProgressCallback Engine::ProgressRelay(Connection& connection, Task& task, ProgressRescale rescale) {
    return [this, connection, task, rescale = std::move(rescale)](const nlohmann::json& update) mutable {
        if (const auto progress = RelayedProgress(update)) {
            SendProgress(connection, task, rescale ? rescale(*progress) : *progress);
        }
    };
}

void Engine::DownloadScannerFile(const std::string& localPath, const std::function<void(const std::string&)>& check) {
    // The slash keeps a sibling folder out: with the workspace /data/ws, /data/ws2/a.json is
    // refused, while /data/ws/cal/a.json is requested as cal/a.json.
    const auto workspace = _workspace.WorkspaceDirectory() + "/";
    if (localPath.compare(0, workspace.size(), workspace) != 0) {
        KOR_THROW("Assertion failed: StartsWith(localFilename, workspace)");
    }
    const auto relative = localPath.substr(workspace.size());
    std::string bytes;
    // Each file fetched is a JSON document that the system reads, and is held to the same bound
    // while it arrives: one that passes it is refused at once, and no more of it is kept.
    ScannerRequest(SornTask::Name(SornTask::DownloadFile), relative, Scaled(scannerRequestMilliseconds), &bytes,
                   nullptr, {}, {maximumJsonFileSize, JsonFileTooLarge(relative)});
    // Runs before the write, so a check that throws leaves the existing file as it was.
    if (check) {
        check(bytes);
    }
    // Written aside and renamed over the file, in its folder reached from the workspace root and
    // held: a failed write leaves the old file, and a link swapped in on the way is refused, never
    // written behind.
    _workspace.WriteFile(localPath, bytes);
    LOG(INFO) << "Downloaded " << relative << " from the scanner (" << bytes.size() << " bytes).";
}

// Only marks the entries; each waiter removes its own when it wakes. Requests already done keep
// their result, even if their waiter has not fetched it yet.
void Engine::FailPendingRequests(const std::string& error) {
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        for (auto& entry : _pendingRequests) {
            if (!entry.second.done) {
                entry.second.done = true;
                entry.second.failed = true;
                entry.second.unanswered = true;
                entry.second.error = error;
            }
        }
    }
    _pendingCondition.notify_all();
}

} // namespace Kor::Sorn
