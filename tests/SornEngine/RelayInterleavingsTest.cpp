#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "LinkedEngine.h"
#include "OddFrames.h"
#include "RelayChecks.h"
#include "SilentClient.h"
#include "Support/Checksum.h"
#include "Support/Eventually.h"
#include "Support/ScannerFiles.h"
#include "Support/SyntheticScanner/RenderedCaptures.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WebSocketTestClient.h"

// The engine linked to the test scanner, driven through random interleavings of what it relays
// between several user interfaces and the scanner: calibrations, uploads and other relayed tasks,
// streamed scans, cancellations, interfaces that leave and come, a scanner that answers late,
// twice, never, drops an upload or the link; then the engine is terminated. Afterwards every task
// must have had one final report of its own, and what reached the scanner must show calibrations in
// the right processing mode and no task left running for an interface that is gone.
//
// Besides, interfaces send frames whose fields are drawn from every JSON type (indexes that are
// strings, floats, negative, 2^63 or missing; types that are unknown or no string; cancellations
// and buffer headers that name no task of theirs); they drop the link or replace it, to the same
// scanner or a second one, after which the old link must have wound down before it closed (its
// running tasks cancelled, the scanner's processing switched back) and every waiting interface
// been answered; a sender stops mid upload; the scanner leaves a calibration's switch unanswered;
// more tasks end than the engine once remembered, before the scanner repeats the first one's
// final report; and in one of the two runs an interface that reads nothing sits beside a flood
// of the scanner's buffers and progress reports. Throughout, every task must be answered within
// a bound: since it was sent, its upload's last frame, or its cancellation. Some orders that
// chance meets rarely are played at least twice a phase: an interface that leaves while the
// scanner runs a task of its that ends only once cancelled, a second interface's upload while the
// first one's frames still come, and scans whose scanner reports more after their end. Under an
// index whose scanner answer is still owed, a task of the same type follows at once, so that an
// engine that let the index go would hand it that answer.
//
// The interfaces number their tasks from one small pool of indexes, so that they collide; each
// sends a task under an index only once its own earlier task there has ended. Whether a gone
// interface's task was left running can only be told of tasks that end only when cancelled (held
// ones, scans that wait): any other may have ended by itself meanwhile.
//
// The run is drawn from a seed, printed at the start: KOR_RELAY_SEED=<seed> draws the same steps
// again, though the engine's timing may make a replay differ. On failure the steps and the
// frames that reached the scanner are printed; KOR_RELAY_SHOW_STEPS prints them after any run.
//
// Some steps met faults that the engine once had (exposures below); KOR_RELAY_SPARE lists those to
// leave out (names separated by commas, or "all"), to tell a new fault from the return of one.
// The program's memory is read from /proc/self/status, as the engine runs on one of its threads.

namespace Kor::Testing::RelayInterleavings {
namespace {

using nlohmann::json;
using RelayChecks::Kind;
using RelayChecks::TaskRecord;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Steps that met a fault the engine once had, and the fault.
struct Exposure {
    const char* name;
    const char* fault;
};

const Exposure exposures[] = {
    {"ReusedOwedIndexes",
     "a task sent under an index whose scanner answer is still owed (a cancelled scan's, a given-up task's) "
     "takes that answer"},
    {"OverlappingUploads", "the uploads of two interfaces interleave, and the first does not reach the scanner whole"},
    {"LeavingWithHeldTasks", "the relayed tasks of an interface that closed are left running on the scanner"},
    {"TerminatingMidTask",
     "at its end the engine tells the scanner nothing: running tasks are neither cancelled nor answered, and a "
     "running calibration is not switched back"},
    {"DoubledFinals", "a final report that the scanner sends twice reaches the interfaces twice"},
    {"OddFrames",
     "a frame whose fields do not read as a task's gets no answer, or reaches the scanner (a cancellation naming "
     "a string, a reserved index or no index)"},
    {"LinkChanges",
     "DisconnectScanner or ConnectScanner from an interface closes the old link without cancelling its tasks "
     "there or switching the scanner's processing back"},
    {"SilentReaders",
     "an interface that reads nothing while the scanner floods the interfaces holds every other interface's "
     "tasks and the link"},
    {"LateDuplicates",
     "past 1,024 ended tasks, the scanner's second final report of an early one reaches the interfaces as a "
     "final"},
    {"StalledUploads", "an upload whose sender stops sending holds the upload slot, and the task is not answered"},
    {"UnansweredSwitches",
     "a cancellation waits behind a calibration's switch that the scanner does not answer, and so does every "
     "other relayed task"},
    {"UploadsAcrossLinkChanges",
     "an upload that waits in line behind a calibration's unanswered switch when the link is replaced reaches the "
     "new link, where the next upload task under its index takes it for its own"},
    {"ScansOvertakingCancellations",
     "a cancellation that waits behind a calibration's switch to the scanner's processing reaches the scanner "
     "after a scan that the engine sent there meanwhile under the same index, and cancels it"},
};

class Spared {
public:
    explicit Spared(const char* list) {
        std::stringstream names(list == nullptr ? "" : list);
        for (std::string name; std::getline(names, name, ',');) {
            if (name == "all") {
                for (const auto& exposure : exposures) {
                    m_names.insert(exposure.name);
                }
            } else if (!name.empty()) {
                m_names.insert(name);
            }
        }
    }
    bool Exposed(const std::string& name) const { return m_names.count(name) == 0; }
    std::string List() const {
        std::string list;
        for (const auto& name : m_names) {
            list += (list.empty() ? "" : ",") + name;
        }
        return list;
    }

private:
    std::set<std::string> m_names;
};

const json desktopProcessing = {false, true};
// Refused by the engine on the thread that reads the interfaces' frames: its answer shows that
// every frame the interface sent before has been handled.
constexpr std::int64_t firstBarrierIndex = Sorn::Engine::firstRequestIndex;
// Indexes of the engine's own requests that frames drawn from the whole input space name, far
// above those that the engine uses.
constexpr std::int64_t firstOddReserved = Sorn::Engine::firstRequestIndex + 500000000;
constexpr std::size_t initialInterfaces = 3;
constexpr std::size_t mostInterfaces = 4;
constexpr int mostLinkDrops = 2;
// Bounds that keep the scanner's one task lane short enough that no relayed task waits in it for
// as long as the engine waits for a word from the scanner (6 s at the hasty divisor).
constexpr int mostLaneMilliseconds = 1200;
constexpr int mostOpenCalibrations = 2;
constexpr int mostOpenScans = 2;
// An upload's frames, and its completion, follow within moments unless the interface leaves.
constexpr Milliseconds uploadFrameGap{250};
// Twice the longest that the engine may take to answer everything at rest: its wait for a word
// from the scanner, 6 s here, after which it gives a task up.
constexpr Milliseconds restBound{12000};
// For what the engine sends the scanner at once (cancellations, switches back), which waits at
// most behind the short tasks in the scanner's lane.
constexpr Milliseconds scannerBound{5000};
// For a task behind 20 MB that the scanner sends the interfaces, one of which reads nothing.
constexpr Milliseconds floodBound{5000};
// How long any task may wait for its final report, during the phases as at rest: as long as the
// engine may take to answer everything at rest, since it was sent, since its upload's last frame,
// or for one that ends only once cancelled, since its cancellation.
constexpr Milliseconds liveBound = restBound;
// For the engine's answer to a link change, which winds the old link down first (2 s at most),
// and for the final reports that the interfaces then wait for.
constexpr Milliseconds linkChangeBound{8000};
// The relayed tasks that end before the scanner sends the first one's final report again: more
// than the engine once remembered (1,024), few enough to end well within the time that the engine
// remembers ends for (the relay silence, 6 s here).
constexpr int endsBeforeDuplicate = 1100;
constexpr Milliseconds endWindowBound{8000};
// For the orders that a phase's steps left no moment for, run after them.
constexpr Milliseconds leftoverScenariosBound{10000};
constexpr int mostLinkChanges = 6;
// A link change's target when it is a DisconnectScanner.
constexpr int unlinked = -1;

bool StartsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

// What the engine may hold more at the end than at the start, its floods and uploads long gone.
constexpr std::int64_t mostGrowth = 256000000;

// The resident memory of this program, which runs the engine on a thread of its own.
std::int64_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (StartsWith(line, "VmRSS:")) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return 0;
}

struct Interface {
    int number = 0;
    std::unique_ptr<WebSocketTestClient> client;
    bool projectReady = false;
    // The upload being sent: its bytes, where its frames end and how many went.
    struct Upload {
        std::string bytes;
        std::vector<std::size_t> ends;
        std::size_t sent = 0;
        Clock::time_point last;
        int task = 0;
        // Its sender sends no more of it, and no other upload either until it is answered: the
        // scanner would take that upload's bytes for this one's.
        bool stalled = false;
    };
    std::optional<Upload> upload;
};

// A test scanner and the test's own connection to it, for its records and to drop the engine's link.
struct Scanner {
    std::string host;
    std::unique_ptr<TestScannerProcess> process;
    std::unique_ptr<UserInterface> client;
};

// A task to send under the index of an answered one whose scanner answer is still owed, by the
// interface that sent that one or another.
struct Pounce {
    std::int64_t index = 0;
    std::string type;
    int ui = 0;
};

class RelayRun {
public:
    RelayRun(std::uint64_t seed, const Spared& spared) : m_random(seed), m_spared(spared), m_start(Clock::now()) {}

    // One phase of random steps, maybe beside an interface that reads nothing, then a rest and
    // the engine's end.
    void Go(bool silentReader) {
        SetUp();
        if (silentReader && m_spared.Exposed("SilentReaders")) {
            // A handshake, then no reads: what the engine sends it piles up in the socket.
            m_silent = std::make_unique<SilentClient>(m_engine->Port());
            Log("a silent interface connects, which reads nothing");
        }
        Phase(200, std::chrono::seconds(14));
        Rest();
        m_silent.reset();
        CheckMemory();
        Terminate();
    }

    void Problem(const std::string& text) { m_problems.push_back("[step " + std::to_string(m_step) + "] " + text); }
    const std::vector<std::string>& Problems() const { return m_problems; }
    const std::vector<std::string>& Steps() const { return m_steps; }
    // What reached the scanner on its links, as last read.
    const json& LastJournal() const { return m_journal; }
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - m_start).count(); }

private:
    // Set-up --------------------------------------------------------------------------------

    void SetUp() {
        for (const std::string host : {"127.0.0.1", "127.0.0.2"}) {
            const auto workspace = m_directory / ("Scanner-" + host);
            WriteScannerFiles(workspace);
            m_scanners.push_back(
                {host, std::make_unique<TestScannerProcess>(workspace, std::vector<std::string>{"--address", host}),
                 nullptr});
        }
        m_engine = std::make_unique<TestEngine>(m_directory / "Engine", hastyTimeDivisor);
        m_engine->ConnectScanner(m_scanners.front().host, Sorn::Engine::scannerPort);
        for (auto& scanner : m_scanners) {
            scanner.client = std::make_unique<UserInterface>(Sorn::Engine::scannerPort, WebSocketTestClient::Headers{},
                                                             scanner.host);
            // Served once before any link of the engine's asks it something within a hasty wait.
            scanner.client->Call(1, "Journal");
        }
        m_startBytes = ResidentBytes();
        for (std::size_t ui = 0; ui < initialInterfaces; ++ui) {
            Join();
        }
    }

    // Random draws ------------------------------------------------------------------------------

    int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    bool Chance(double probability) { return std::bernoulli_distribution(probability)(m_random); }
    template <typename T>
    T& Pick(std::vector<T>& items) {
        return items.at(static_cast<std::size_t>(Uniform(0, static_cast<int>(items.size()) - 1)));
    }

    std::string RandomBytes(std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t at = 0; at < size; at += 8) {
            auto word = m_random();
            for (std::size_t byte = at; byte < std::min(size, at + 8); ++byte, word >>= 8) {
                bytes[byte] = static_cast<char>(word & 0xff);
            }
        }
        return bytes;
    }

    // Records -------------------------------------------------------------------------------

    void Log(const std::string& text) {
        char time[32];
        std::snprintf(time, sizeof time, "%4zu %7.3f s  ", m_step, Seconds());
        m_steps.push_back(time + text);
    }

    std::vector<Interface*> Connected() {
        std::vector<Interface*> connected;
        for (auto& ui : m_interfaces) {
            if (ui->client) {
                connected.push_back(ui.get());
            }
        }
        return connected;
    }

    // From now on the task's final report is due within liveBound, if it was not already.
    static void Owed(TaskRecord& task) {
        if (!task.owedSince) {
            task.owedSince = Clock::now();
        }
    }

    // No task waits for its final report for longer than the engine may make it wait.
    void CheckLiveness() {
        const auto now = Clock::now();
        for (auto* task : OpenTasks()) {
            if (task->owedSince && now - *task->owedSince > liveBound && m_overdue.insert(task->id).second) {
                Problem(task->Describe() + " was not answered within " + std::to_string(liveBound.count() / 1000) +
                        " s");
            }
        }
    }

    // The number that the next task sent will have.
    int NextTask() const { return static_cast<int>(m_tasks.size()); }

    Interface& InterfaceOf(const TaskRecord& task) { return *m_interfaces.at(static_cast<std::size_t>(task.ui)); }

    std::vector<TaskRecord*> OpenTasks(const Interface* ui = nullptr) {
        std::vector<TaskRecord*> open;
        for (auto& task : m_tasks) {
            if (task.Open() && (ui == nullptr || task.ui == ui->number)) {
                open.push_back(&task);
            }
        }
        return open;
    }

    static bool InLane(const TaskRecord& task) {
        return (task.kind == Kind::Relayed || task.kind == Kind::Upload) && task.behaviour != "late" &&
               task.behaviour != "never" && task.behaviour != "hold";
    }

    // What the scanner's task lane still has to do, roughly, in milliseconds.
    int LaneLoad() {
        int load = 0;
        for (const auto* task : OpenTasks()) {
            if (task->kind == Kind::Scan) {
                load += 300;
            } else if (InLane(*task) && !task->input.is_object()) {
                load += 50;
            } else if (InLane(*task)) {
                load += task->type == "Slow"       ? task->input.value("milliseconds", 0)
                        : task->type == "Progress" ? task->input.value("for", 0)
                                                   : task->input.value("delay", 0) + 50;
            }
        }
        return load;
    }

    int OpenOf(Kind kind, const std::string& type = "") {
        const auto open = OpenTasks();
        return static_cast<int>(std::count_if(open.begin(), open.end(), [&](const TaskRecord* task) {
            return task->kind == kind && (type.empty() || task->type == type);
        }));
    }

    // The indexes under which the interface may send a task of the type now: none of its own
    // running tasks holds them; no second final report of the type may still come there, which
    // nobody could tell from the new task's own, neither from a task that ended nor from a running
    // one that reports after its end (it may end while the new task is on its way, and the engine
    // then rightly takes the new task there); and, when owed answers are spared, no scanner
    // answer of an earlier task there is still owed, and no scan runs there, whose answer may be
    // owed any moment (the engine may have ended it before its interface hears of it).
    std::vector<std::int64_t> FreeIndexes(const Interface& ui, const std::string& type, bool ignoreOwed = false) {
        std::vector<std::int64_t> free;
        const auto own = OpenTasks(&ui);
        const auto open = OpenTasks();
        for (const auto index : m_pool) {
            if (std::any_of(own.begin(), own.end(), [&](const TaskRecord* task) { return task->index == index; })) {
                continue;
            }
            if (!ignoreOwed && !m_spared.Exposed("ReusedOwedIndexes") &&
                std::any_of(open.begin(), open.end(),
                            [&](const TaskRecord* task) { return task->kind == Kind::Scan && task->index == index; })) {
                continue;
            }
            const auto doubled = m_doubled.find({index, type});
            if (doubled != m_doubled.end() && m_completedLaneTask < doubled->second) {
                continue;
            }
            if (std::any_of(open.begin(), open.end(), [&](const TaskRecord* task) {
                    return task->index == index && task->ReportsAfterItsEnd() &&
                           (task->type == type || type == "TakeUpload");
                })) {
                continue;
            }
            // The scanner's server ends the uploads under an index when a handler there returns,
            // also one that reported its end before: an upload that came meanwhile would go too.
            if (type == "TakeUpload" && std::any_of(m_doubled.begin(), m_doubled.end(), [&](const auto& entry) {
                    return entry.first.first == index && m_completedLaneTask < entry.second;
                })) {
                continue;
            }
            const auto owed = m_owed.find(index);
            if (!ignoreOwed && owed != m_owed.end() && m_completedLaneTask < owed->second) {
                continue;
            }
            free.push_back(index);
        }
        return free;
    }

    // Mostly an index that no other interface's running task holds either, so that most tasks
    // reach the scanner; sometimes one that collides.
    std::optional<std::int64_t> ChooseIndex(const Interface& ui, const std::string& type) {
        auto free = FreeIndexes(ui, type);
        if (free.empty()) {
            return std::nullopt;
        }
        std::vector<std::int64_t> uncontested;
        const auto open = OpenTasks();
        std::copy_if(free.begin(), free.end(), std::back_inserter(uncontested), [&](std::int64_t index) {
            return std::none_of(open.begin(), open.end(), [&](const TaskRecord* task) { return task->index == index; });
        });
        return !uncontested.empty() && Chance(0.75) ? Pick(uncontested) : Pick(free);
    }

    // Sends a task and records it; an object input gets the task's tag. A frame given has the
    // task's fields as drawn, whatever the record says.
    TaskRecord& Send(Interface& ui, std::int64_t index, const std::string& type, json input, Kind kind,
                     const std::string& behaviour = "", json frame = nullptr) {
        TaskRecord task;
        task.id = static_cast<int>(m_tasks.size());
        task.ui = ui.number;
        task.index = index;
        task.type = type;
        task.kind = kind;
        task.behaviour = behaviour;
        task.sentStep = m_step;
        task.linkDropped = m_linkUnsettled;
        if (!task.EndsOnlyCancelled()) {
            task.owedSince = Clock::now();
        }
        if (input.is_object()) {
            task.tag = "t" + std::to_string(task.id);
            input["tag"] = task.tag;
            m_tagged[task.tag] = task.id;
        }
        task.input = input;
        if (frame.is_null()) {
            frame = {{"Index", index}, {"Type", type}};
        }
        if (!input.is_null()) {
            frame["Input"] = input;
        }
        m_tasks.push_back(std::move(task));
        ui.client->SendText(json{{"Task", frame}}.dump());
        std::string shown = kind == Kind::Odd ? frame.dump() : input.dump();
        if (shown.size() > 160) {
            shown = shown.substr(0, 157) + "...";
        }
        Log("interface " + std::to_string(ui.number) + " sends " + type + " #" + std::to_string(index) + " " + shown +
            (behaviour.empty() ? "" : " [" + behaviour + "]") + " as task " + std::to_string(m_tasks.back().id));
        return m_tasks.back();
    }

    void SendCancel(Interface& ui, const std::vector<TaskRecord*>& named, const std::string& why) {
        auto list = json::array();
        std::string shown;
        for (const auto* task : named) {
            list.push_back({{"Index", task->index}, {"Type", task->type}});
            shown += " " + task->type + " #" + std::to_string(task->index);
            // The engine and the scanner cancel by index: whatever of the sender's own runs under it.
            for (auto* own : OpenTasks(&ui)) {
                if (own->index == task->index) {
                    Owed(*own);
                    own->cancelRequested = true;
                }
            }
            m_cancelled[task->index] = NextTask();
        }
        ui.client->SendText(json{{"CancelTasks", list}}.dump());
        Log("interface " + std::to_string(ui.number) + " cancels" + shown + " (" + why + ")");
    }

    // Frames ------------------------------------------------------------------------------------

    // Takes every frame that has arrived; true when there was one.
    bool DrainAll() {
        bool any = false;
        for (auto* ui : Connected()) {
            while (!ui->client->Silent(0)) {
                Receive(*ui, ui->client->Next(0));
                any = true;
            }
        }
        return any;
    }

    template <typename Condition>
    bool PumpUntil(Condition&& condition, Clock::time_point end) {
        std::size_t turn = 0;
        for (;;) {
            DrainAll();
            if (condition()) {
                return true;
            }
            if (Clock::now() > end) {
                return false;
            }
            const auto connected = Connected();
            if (!connected.empty()) {
                connected[turn++ % connected.size()]->client->Silent(2);
            }
        }
    }

    void Receive(Interface& ui, const WebSocketTestClient::Frame& frame) {
        if (!frame.text) {
            return;
        }
        const auto document = json::parse(frame.payload, nullptr, false);
        if (!document.is_object()) {
            Problem("interface " + std::to_string(ui.number) +
                    " got a frame that is no JSON object: " + frame.payload.substr(0, 200));
            return;
        }
        if (document.contains("Message") && document.at("Message").is_object() &&
            document.at("Message").contains("ScannerStatus") &&
            document.at("Message").at("ScannerStatus").value("connected", false)) {
            m_linkUnsettled = false;
        }
        const auto task = document.find("Task");
        if (task == document.end() || !task->is_object()) {
            return;
        }
        const auto state = task->value("State", std::string());
        const bool final = state == "Completed" || state == "Failed" || state == "Cancelled";
        if (state == "Dropped" || state == "Disconnected") {
            const std::string outside = " ended a task in a state other than Completed, Failed or Cancelled: ";
            Problem("interface " + std::to_string(ui.number) + outside + task->dump());
        }
        if (!final && state != "Started") {
            return;
        }
        bool foreign = false;
        auto* owner = Owner(ui, *task, foreign);
        if (foreign) {
            if (final) {
                ForeignFinal(ui, *task);
            }
            return;
        }
        if (owner == nullptr) {
            if (final) {
                Problem("interface " + std::to_string(ui.number) +
                        " got a final report of no task of its own: " + task->dump());
            }
            return;
        }
        if (!final) {
            owner->started = true;
            return;
        }
        owner->finals.push_back(*task);
        owner->finalSteps.push_back(m_step);
        owner->finalsAtTermination.push_back(m_terminating);
        Log("  interface " + std::to_string(ui.number) + " gets " + state + " of task " + std::to_string(owner->id) +
            (task->contains("Error") ? ": " + task->value("Error", std::string()) : std::string()));
        if (owner->finals.size() == 1) {
            OnFirstFinal(ui, *owner, *task);
        }
    }

    // Another interface's task ended: the scanner's final report of a relayed task reaches every
    // interface once, and one of a streamed scan none, as the engine reports the scan's end itself.
    void ForeignFinal(const Interface& ui, const json& report) {
        const auto input = report.value("Input", json());
        if (!input.is_object()) {
            return;
        }
        const auto tag = input.at("tag").get<std::string>();
        const auto& task = m_tasks.at(static_cast<std::size_t>(m_tagged.at(tag)));
        if (task.kind == Kind::Scan) {
            Problem("interface " + std::to_string(ui.number) + " got the scanner's final report of " + task.Describe() +
                    ", a streamed scan: " + report.dump());
        } else if (++m_foreignFinals[{ui.number, tag}] == 2) {
            Problem("interface " + std::to_string(ui.number) + " got a second final report of " + task.Describe() +
                    ": " + report.dump());
        }
    }

    // The task of this interface that the report is of: by the tag that its Input carries, which
    // every report of the scanner's echoes; by index and type for the engine's own reports, which
    // go to the sender alone. Foreign: the report is of another interface's task.
    TaskRecord* Owner(const Interface& ui, const json& task, bool& foreign) {
        const auto input = task.find("Input");
        if (input != task.end() && input->is_object() && input->contains("tag") && input->at("tag").is_string()) {
            const auto tagged = m_tagged.find(input->at("tag").get<std::string>());
            if (tagged == m_tagged.end()) {
                return nullptr;
            }
            auto& owner = m_tasks.at(static_cast<std::size_t>(tagged->second));
            foreign = owner.ui != ui.number;
            return foreign ? nullptr : &owner;
        }
        const auto index = task.value("Index", json());
        const auto type = task.value("Type", json());
        for (auto owner = m_tasks.rbegin(); owner != m_tasks.rend(); ++owner) {
            if (owner->ui == ui.number && owner->index == index && owner->type == type) {
                return &*owner;
            }
        }
        // A relayed task whose Input can carry no tag, under an index that no other task uses.
        foreign = std::any_of(m_tasks.begin(), m_tasks.end(), [&](const TaskRecord& owner) {
            return owner.kind == Kind::Relayed && owner.input.is_array() && owner.index == index && owner.type == type;
        });
        return nullptr;
    }

    void OnFirstFinal(Interface& ui, TaskRecord& task, const json& final) {
        const auto state = final.value("State", std::string());
        const auto error = final.value("Error", std::string());
        if (task.type == "NewProject" && state == "Completed") {
            ui.projectReady = true;
        }
        // The scanner runs its lane in order: once it has completed a task, it has answered every
        // lane task that the engine sent before.
        if (InLane(task) && state == "Completed") {
            m_completedLaneTask = std::max(m_completedLaneTask, task.id);
        }
        // The engine answered the task itself while the scanner may still answer it.
        if (task.kind == Kind::Scan || StartsWith(error, "The scanner did not answer ") ||
            StartsWith(error, "Cannot relay the upload ")) {
            Owe(task, false);
        }
        if (task.behaviour == "late") {
            Owe(task, true);
        }
        if (m_mustTake.count(task.id) != 0 && StartsWith(error, "Cannot relay the upload ")) {
            Problem(task.Describe() + " was refused, though the upload slot was free when it began: " + final.dump());
        }
        if (task.ReportsAfterItsEnd()) {
            m_doubled[{task.index, task.type}] = NextTask();
        }
    }

    // A scanner answer may still come for the task's index: when that is spared, nobody sends
    // under it until a later lane task has been completed (or ever, when the answer comes at a
    // time of its own); otherwise another task of the same type, which could take that answer
    // for its own, is sent under it at once, mostly by the same interface.
    void Owe(const TaskRecord& task, bool ever) {
        const auto index = task.index;
        if (m_spared.Exposed("ReusedOwedIndexes")) {
            if (Chance(0.8)) {
                m_pounces.push_back({index, task.type, task.ui});
            }
            return;
        }
        if (!ever) {
            m_owed[index] = NextTask();
            return;
        }
        m_owed[index] = std::numeric_limits<int>::max();
        m_pool.erase(std::remove(m_pool.begin(), m_pool.end(), index), m_pool.end());
        m_pool.push_back(m_nextIndex++);
    }

    // Steps -------------------------------------------------------------------------------------

    void Phase(std::size_t steps, Clock::duration length) {
        const auto start = Clock::now();
        const auto end = start + length;
        const auto last = m_step + steps;
        // Orders that chance alone meets in few runs, each at least twice a phase where exposed.
        using Scenario = bool (RelayRun::*)();
        std::vector<std::pair<Clock::time_point, Scenario>> scenarios;
        const auto schedule = [&](Scenario scenario, int times = 2) {
            for (int time = 0; time < times; ++time) {
                scenarios.emplace_back(start + Milliseconds(Uniform(500, 11000)), scenario);
            }
        };
        if (m_spared.Exposed("LeavingWithHeldTasks")) {
            schedule(&RelayRun::LeaveHolding);
        }
        if (m_spared.Exposed("OverlappingUploads")) {
            schedule(&RelayRun::OverlapUploads, 3);
        }
        if (m_spared.Exposed("DoubledFinals")) {
            schedule(&RelayRun::ScanReportingAfterItsEnd);
        }
        if (m_silent) {
            schedule(&RelayRun::Flood);
        }
        if (m_spared.Exposed("LinkChanges")) {
            schedule(&RelayRun::ChangeLinkMidTasks);
        }
        if (m_spared.Exposed("StalledUploads")) {
            schedule(&RelayRun::StallUpload);
        }
        if (m_spared.Exposed("UnansweredSwitches")) {
            schedule(&RelayRun::IgnoreSwitch);
        }
        if (m_spared.Exposed("UploadsAcrossLinkChanges")) {
            schedule(&RelayRun::UploadAcrossLinkChange);
        }
        if (m_spared.Exposed("LateDuplicates") && !m_endWindowCrossed) {
            scenarios.emplace_back(start + Milliseconds(Uniform(300, 3000)), &RelayRun::CrossEndWindow);
        }
        std::sort(scenarios.begin(), scenarios.end(),
                  [](const auto& one, const auto& other) { return one.first < other.first; });
        while (m_step < last && Clock::now() < end) {
            DueSteps();
            if (!scenarios.empty() && Clock::now() >= scenarios.front().first) {
                const auto scenario = scenarios.front().second;
                scenarios.erase(scenarios.begin());
                if (m_unlinked || !(this->*scenario)()) {
                    // Not now: a little later.
                    scenarios.emplace_back(Clock::now() + Milliseconds(300), scenario);
                }
            }
            RandomStep();
            // Room for the engine and the scanner to answer, so that steps meet running tasks
            // rather than only queued ones.
            PumpUntil([] { return false; }, Clock::now() + Milliseconds(Uniform(0, 30)));
            CheckLiveness();
        }
        if (m_unlinked) {
            Relink();
        }
        // The orders are what the run is for: those that the phase's steps left no moment for
        // (its steps ran out first, or stalls and link changes held the lane) take one after it.
        const auto giveUp = Clock::now() + leftoverScenariosBound;
        while (!scenarios.empty() && Clock::now() < giveUp) {
            DueSteps();
            const auto scenario = scenarios.front().second;
            scenarios.erase(scenarios.begin());
            if (m_unlinked || !(this->*scenario)()) {
                scenarios.emplace_back(Clock::now(), scenario);
                PumpUntil([] { return false; }, Clock::now() + Milliseconds(300));
            }
            CheckLiveness();
        }
        if (m_unlinked) {
            Relink();
        }
    }

    // Steps that an earlier step promised: another task under an owed index, the next frame of
    // an upload, the cancellation of a task that waits for one.
    void DueSteps() {
        if (m_unlinked && Clock::now() >= m_relinkAt) {
            Relink();
        }
        if (m_unlinked) {
            return;
        }
        for (const auto& pounce : std::exchange(m_pounces, {})) {
            auto connected = Connected();
            std::shuffle(connected.begin(), connected.end(), m_random);
            const auto own = std::find_if(connected.begin(), connected.end(),
                                          [&](const Interface* ui) { return ui->number == pounce.ui; });
            if (own != connected.end() && Chance(0.6)) {
                std::iter_swap(connected.begin(), own);
            }
            for (auto* ui : connected) {
                const auto free = FreeIndexes(*ui, pounce.type, true);
                if (std::find(free.begin(), free.end(), pounce.index) != free.end() && SendPounce(*ui, pounce)) {
                    break;
                }
            }
        }
        AfterStalls();
        for (auto* ui : Connected()) {
            if (ui->upload && !ui->upload->stalled && Clock::now() - ui->upload->last > uploadFrameGap) {
                ++m_step;
                SendUploadFrame(*ui);
            }
        }
        for (auto due = m_cancelAt.begin(); due != m_cancelAt.end();) {
            auto& task = m_tasks.at(static_cast<std::size_t>(due->first));
            if (!task.Open() || task.cancelRequested) {
                due = m_cancelAt.erase(due);
            } else if (Clock::now() >= due->second) {
                ++m_step;
                SendCancel(InterfaceOf(task), {&task}, "due");
                due = m_cancelAt.erase(due);
            } else {
                ++due;
            }
        }
    }

    // A task of the pounce's type under its index, running long enough to meet the answer still
    // owed there; false when the interface cannot send one now.
    bool SendPounce(Interface& ui, const Pounce& pounce) {
        if (pounce.type == "NewScan") {
            if (!ui.projectReady || OpenOf(Kind::Scan) >= mostOpenScans || !OpenTasks(&ui).empty()) {
                return false;
            }
            ++m_step;
            SendScan(ui, pounce.index, "wait");
            return true;
        }
        if (pounce.type == "TakeUpload") {
            if (ui.upload) {
                return false;
            }
            ++m_step;
            StartUpload(ui, pounce.index, "");
            return true;
        }
        ++m_step;
        json input = json::object();
        if (pounce.type == "Slow") {
            input["milliseconds"] = 2500;
        } else if (pounce.type == "Progress") {
            input = {{"every", 100}, {"for", 2500}};
        } else {
            input["delay"] = 2500;
        }
        Send(ui, pounce.index, pounce.type, input, Kind::Relayed);
        return true;
    }

    void RandomStep() {
        using Step = bool (RelayRun::*)();
        const bool uploading = std::any_of(m_interfaces.begin(), m_interfaces.end(),
                                           [](const auto& ui) { return ui->client && ui->upload; });
        // Uploads that overlap, where they are exposed, more often than by chance alone.
        const double uploads = uploading && m_spared.Exposed("OverlappingUploads") ? 4 : 1.5;
        // Without a link the scanner's tasks are no tasks of the engine's.
        const double linked = m_unlinked ? 0 : 1;
        const double odd = m_spared.Exposed("OddFrames") ? linked : 0;
        const std::pair<double, Step> steps[] = {
            {6 * linked, &RelayRun::StepRelayed},
            {uploads * linked, &RelayRun::StepStartUpload},
            {uploading ? 4 : 0, &RelayRun::StepUploadFrame},
            {1.5 * linked, &RelayRun::StepScan},
            {2.5, &RelayRun::StepCancelOwn},
            {1, &RelayRun::StepCancelOther},
            {0.4, &RelayRun::StepCancelAll},
            {4, &RelayRun::StepPause},
            {0.8, &RelayRun::StepLocal},
            {0.25, &RelayRun::StepLeave},
            {0.5, &RelayRun::StepJoin},
            {0.12, &RelayRun::StepDropLink},
            {m_spared.Exposed("LinkChanges") ? 0.15 : 0, &RelayRun::StepLinkChange},
            {odd ? 1 : 0, &RelayRun::StepOddTask},
            {odd ? 0.4 : 0, &RelayRun::StepOddCancel},
            {odd ? 0.3 : 0, &RelayRun::StepOddHeader},
        };
        double total = 0;
        for (const auto& step : steps) {
            total += step.first;
        }
        double draw = std::uniform_real_distribution<double>(0, total)(m_random);
        for (const auto& step : steps) {
            if (draw < step.first) {
                ++m_step;
                if (!(this->*step.second)()) {
                    --m_step;
                }
                return;
            }
            draw -= step.first;
        }
    }

    Interface& AnyInterface() {
        auto connected = Connected();
        return *Pick(connected);
    }

    bool StepRelayed() {
        auto& ui = AnyInterface();
        const int kind = Uniform(0, 5);
        std::string type = kind < 2 ? "CalibrateCameras" : kind < 5 ? "Slow" : "Progress";
        if (type == "CalibrateCameras" && OpenOf(Kind::Relayed, type) >= mostOpenCalibrations) {
            type = "Slow";
        }
        const auto index = ChooseIndex(ui, type);
        if (!index) {
            return false;
        }
        const bool busy = LaneLoad() > mostLaneMilliseconds;
        std::string behaviour;
        const double roll = std::uniform_real_distribution<double>(0, 1)(m_random);
        if (roll < 0.12) {
            behaviour = "hold";
        } else if (roll < 0.16) {
            behaviour = "never";
        } else if (roll < 0.20) {
            behaviour = "late";
        } else if (roll < 0.27 && m_spared.Exposed("DoubledFinals")) {
            behaviour = "twice";
        } else if (type == "CalibrateCameras" && Chance(0.3)) {
            behaviour = "fail";
        }
        json input = json::object();
        if (type == "Slow") {
            input["milliseconds"] = busy ? 10 : Uniform(20, 400);
        } else if (type == "Progress") {
            input["every"] = Uniform(50, 150);
            input["for"] = busy ? 100 : Uniform(150, 800);
        } else if (behaviour == "fail") {
            input["fail"] = true;
        } else if (!busy && Chance(0.3)) {
            input["delay"] = Uniform(50, 500);
        }
        if (behaviour == "late") {
            input["after"] = Uniform(6500, 8000);
        }
        if (behaviour == "hold" || behaviour == "never" || behaviour == "late" || behaviour == "twice") {
            input["scanner"] = behaviour;
        }
        auto& task = Send(ui, *index, type, input, Kind::Relayed, behaviour);
        if (behaviour == "hold") {
            // Some for longer than the engine waits for a word from the scanner.
            m_cancelAt[task.id] = Clock::now() + Milliseconds(Chance(0.2) ? Uniform(6000, 9000) : Uniform(200, 3000));
        }
        return true;
    }

    bool StepStartUpload() {
        auto idle = Idle();
        // Spared overlaps: one upload at a time, each confirmed relayed before the next begins.
        const bool others = idle.size() != Connected().size();
        if (idle.empty() || (others && !m_spared.Exposed("OverlappingUploads")) || LaneLoad() > mostLaneMilliseconds) {
            return false;
        }
        auto& ui = *Pick(idle);
        const auto chosen = ChooseIndex(ui, "TakeUpload");
        if (!chosen) {
            return false;
        }
        StartUpload(ui, *chosen, Chance(0.15) ? "drop" : "");
        return true;
    }

    // Sends the task and the header of its upload; its frames follow.
    // Behaviour "drop" has the scanner drop it; "stall" is one whose sender will stop sending.
    void StartUpload(Interface& ui, std::int64_t index, const std::string& behaviour, int leastFrames = 1) {
        const auto size = static_cast<std::size_t>(Uniform(200000, 3000000));
        Interface::Upload upload;
        upload.bytes = RandomBytes(size);
        const int frames = Uniform(leastFrames, 4);
        for (int frame = 1; frame < frames; ++frame) {
            upload.ends.push_back(static_cast<std::size_t>(Uniform(1, static_cast<int>(size) - 1)));
        }
        upload.ends.push_back(size);
        std::sort(upload.ends.begin(), upload.ends.end());
        json input = json::object();
        if (behaviour == "drop") {
            input["drop"] = true;
        }
        auto& task = Send(ui, index, "TakeUpload", input, Kind::Upload, behaviour);
        upload.task = task.id;
        task.uploadSize = size;
        task.uploadHash = Fnv1aHex(upload.bytes);
        upload.last = Clock::now();
        ui.client->SendText(
            json{{"Buffer", {{"Index", 0}, {"Size", size}, {"Task", {{"Index", index}, {"Type", "TakeUpload"}}}}}}
                .dump());
        Log("interface " + std::to_string(ui.number) + " begins the upload of " + std::to_string(size) + " bytes in " +
            std::to_string(frames) + " frames, hashed " + task.uploadHash);
        ui.upload = std::move(upload);
    }

    bool StepUploadFrame() {
        std::vector<Interface*> uploading;
        for (auto* ui : Connected()) {
            if (ui->upload && !ui->upload->stalled) {
                uploading.push_back(ui);
            }
        }
        if (uploading.empty()) {
            return false;
        }
        SendUploadFrame(*Pick(uploading));
        return true;
    }

    void SendUploadFrame(Interface& ui) {
        auto& upload = *ui.upload;
        const auto begin = upload.sent == 0 ? 0 : upload.ends[upload.sent - 1];
        const auto end = upload.ends[upload.sent++];
        ui.client->SendBinary(upload.bytes.substr(begin, end - begin));
        upload.last = Clock::now();
        m_tasks.at(static_cast<std::size_t>(upload.task)).owedSince = upload.last;
        Log("interface " + std::to_string(ui.number) + " sends bytes " + std::to_string(begin) + " to " +
            std::to_string(end) + " of its upload");
        if (upload.sent == upload.ends.size()) {
            ui.upload.reset();
            if (!m_spared.Exposed("OverlappingUploads")) {
                Barrier(ui);
            }
        }
    }

    // Whether a scan under the index meets none of the spared faults: the engine sends a scan to
    // the scanner at once, ahead of the relays that wait in line, and a lane task relayed after a
    // cancellation is completed only after that has gone.
    bool ScanMayStart(std::int64_t index) {
        const auto cancelled = m_cancelled.find(index);
        return m_spared.Exposed("ScansOvertakingCancellations") || cancelled == m_cancelled.end() ||
               m_completedLaneTask >= cancelled->second;
    }

    // The interfaces with a project open and no scan running.
    std::vector<Interface*> ReadyToScan() {
        std::vector<Interface*> ready;
        for (auto* ui : Connected()) {
            const auto open = OpenTasks(ui);
            if (ui->projectReady && std::none_of(open.begin(), open.end(),
                                                 [](const TaskRecord* task) { return task->kind == Kind::Scan; })) {
                ready.push_back(ui);
            }
        }
        return ready;
    }

    bool StepScan() {
        auto ready = ReadyToScan();
        if (ready.empty() || OpenOf(Kind::Scan) >= mostOpenScans || LaneLoad() > mostLaneMilliseconds) {
            return false;
        }
        auto& ui = *Pick(ready);
        const auto chosen = ChooseIndex(ui, "NewScan");
        if (!chosen) {
            return false;
        }
        const auto index = *chosen;
        if (!ScanMayStart(index)) {
            return false;
        }
        const double roll = std::uniform_real_distribution<double>(0, 1)(m_random);
        const bool doubled = m_spared.Exposed("DoubledFinals");
        SendScan(ui, index,
                 roll < 0.1 && doubled   ? "doubled"
                 : roll < 0.2 && doubled ? "reportsAfterEnd"
                 : roll < 0.35           ? "fail"
                 : roll < 0.5            ? "cancel"
                 : roll < 0.6            ? "empty"
                                         : "wait");
        return true;
    }

    // None captures anything: what is checked is how the scan ends, not its images. Some send
    // more after their end, which reaches nobody.
    TaskRecord& SendScan(Interface& ui, std::int64_t index, const std::string& behaviour) {
        json script;
        if (behaviour == "doubled") {
            script = {{{"update", {{"State", "Completed"}}}}, {{"pause", 200}}};
        } else if (behaviour == "reportsAfterEnd") {
            script = {{{"update", {{"State", "Failed"}, {"Error", "The projector overheated."}}}},
                      {{"progress", "Cooling down"}},
                      {{"pause", 100}}};
        } else if (behaviour == "fail") {
            script = {{{"progress", "Capturing"}}, {{"fail", "The projector overheated."}}};
        } else if (behaviour == "cancel") {
            script = {{{"progress", "Capturing"}}, {{"cancel", true}}};
        } else if (behaviour == "empty") {
            script = json::array();
        } else {
            script = {{{"progress", "Waiting for the turntable"}}, {{"wait", "cancel"}, {"linger", Uniform(0, 400)}}};
        }
        json input = LowScanSettings(true);
        input["script"] = script;
        auto& task = Send(ui, index, "NewScan", input, Kind::Scan, behaviour);
        if (behaviour == "wait") {
            m_cancelAt[task.id] = Clock::now() + Milliseconds(Uniform(50, 1500));
        }
        return task;
    }

    bool StepCancelOwn() {
        auto& ui = AnyInterface();
        auto open = OpenTasks(&ui);
        open.erase(std::remove_if(
                       open.begin(), open.end(),
                       [](const TaskRecord* task) { return task->kind == Kind::Barrier || task->kind == Kind::Odd; }),
                   open.end());
        if (open.empty()) {
            return false;
        }
        std::vector<TaskRecord*> waiting;
        std::copy_if(open.begin(), open.end(), std::back_inserter(waiting),
                     [](const TaskRecord* task) { return task->EndsOnlyCancelled(); });
        SendCancel(ui, {!waiting.empty() && Chance(0.5) ? Pick(waiting) : Pick(open)}, "its own");
        return true;
    }

    bool StepCancelOther() {
        auto& ui = AnyInterface();
        std::vector<TaskRecord*> others;
        for (auto* task : OpenTasks()) {
            if (task->ui != ui.number && task->kind != Kind::Barrier && task->kind != Kind::Odd) {
                others.push_back(task);
            }
        }
        if (others.empty()) {
            return false;
        }
        auto* other = Pick(others);
        SendCancel(ui, {other}, "interface " + std::to_string(other->ui) + "'s index");
        return true;
    }

    bool StepCancelAll() {
        auto& ui = AnyInterface();
        const auto open = OpenTasks(&ui);
        if (open.empty()) {
            return false;
        }
        for (auto* task : open) {
            Owed(*task);
            m_cancelled[task->index] = NextTask();
        }
        // Also those that may or may not be answered, as odd frames may be.
        for (auto& task : m_tasks) {
            task.cancelRequested = task.cancelRequested || (task.ui == ui.number && task.finals.empty());
        }
        ui.client->SendText(R"({"CancelAllTasks":null})");
        Log("interface " + std::to_string(ui.number) + " cancels all its tasks");
        return true;
    }

    bool StepPause() {
        const int milliseconds = Uniform(20, 300);
        Log("pause of " + std::to_string(milliseconds) + " ms");
        PumpUntil([] { return false; }, Clock::now() + Milliseconds(milliseconds));
        return true;
    }

    // A task frame whose fields are drawn from every JSON type, under an index that no other task
    // uses; what the engine owes the sender depends on what it can read.
    bool StepOddTask() {
        using OddFrames::Type;
        auto& ui = AnyInterface();
        const auto fresh = m_nextFresh++;
        const auto index = OddFrames::DrawIndex(m_random, fresh, firstOddReserved + fresh);
        const auto type = OddFrames::DrawType(m_random);
        const bool integral = index.readable && index.value.is_number_integer();
        const bool reserved = index.readable && index.number >= Sorn::Engine::firstRequestIndex;
        auto& task = Send(ui, index.readable ? index.number : fresh,
                          type.value.is_string() ? type.value.get<std::string>() : type.value.dump(),
                          {{"milliseconds", 10}}, Kind::Odd, "", OddFrames::TaskFrame(index, type, nullptr));
        // While linked, what is not the engine's own goes to the scanner, if its fields read.
        task.relayable =
            index.readable && !reserved && (type.kind == Type::Kind::Relayed || type.kind == Type::Kind::Unknown);
        // A relayed type is answered, whatever its index; any other type when its index reads,
        // the engine's own as its task server reads them.
        task.awaited = type.kind == Type::Kind::Relayed || (type.kind == Type::Kind::Local ? integral : index.readable);
        return true;
    }

    // A cancellation whose entries name no task of the sender's: nothing of it may reach the
    // scanner, and no task is cancelled by it.
    bool StepOddCancel() {
        auto& ui = AnyInterface();
        json cancel;
        if (Chance(0.15)) {
            cancel = Pick(m_oddLists);
        } else {
            cancel = json::array();
            for (int entry = Uniform(1, 3); entry > 0; --entry) {
                const auto fresh = m_nextFresh++;
                cancel.push_back(OddFrames::DrawCancelEntry(m_random, fresh, firstOddReserved + fresh));
            }
        }
        ui.client->SendText(json{{"CancelTasks", cancel}}.dump());
        Log("interface " + std::to_string(ui.number) + " cancels " + cancel.dump());
        return true;
    }

    // A buffer header for no task of the sender's, with an odd size or task.
    bool StepOddHeader() {
        auto idle = Idle();
        if (idle.empty()) {
            return false;
        }
        auto& ui = *Pick(idle);
        const auto header = OddFrames::DrawBufferHeader(m_random, m_nextFresh++);
        ui.client->SendText(json{{"Buffer", header}}.dump());
        Log("interface " + std::to_string(ui.number) + " sends the buffer header " + header.dump());
        return true;
    }

    bool StepLocal() {
        auto& ui = AnyInterface();
        const auto index = ChooseIndex(ui, "ListProjects");
        if (!index) {
            return false;
        }
        Send(ui, *index, "ListProjects", nullptr, Kind::Local);
        return true;
    }

    bool StepJoin() {
        if (Connected().size() >= mostInterfaces) {
            return false;
        }
        Join();
        return true;
    }

    void Join() {
        auto ui = std::make_unique<Interface>();
        ui->number = static_cast<int>(m_interfaces.size());
        ui->client = std::make_unique<WebSocketTestClient>(m_engine->Port());
        m_interfaces.push_back(std::move(ui));
        auto& joined = *m_interfaces.back();
        Log("interface " + std::to_string(joined.number) + " connects");
        // Scans need a project open on the connection.
        auto indexes = FreeIndexes(joined, "NewProject", true);
        Send(joined, Pick(indexes), "NewProject", "Interface " + std::to_string(joined.number), Kind::Local);
    }

    // An interface leaves while the scanner runs a task of its that only ends once cancelled.
    bool LeaveHolding() {
        if (Connected().size() <= 2) {
            Join();
        }
        auto& ui = AnyInterface();
        const std::string type = OpenOf(Kind::Relayed, "CalibrateCameras") < mostOpenCalibrations && Chance(0.4)
                                     ? "CalibrateCameras"
                                 : Chance(0.5) ? "Slow"
                                               : "Progress";
        // An index of its own, which no collision keeps from the scanner.
        const auto index = m_nextFresh++;
        ++m_step;
        auto& task = Send(ui, index, type, HeldInput(type), Kind::Relayed, "hold");
        PumpUntil([&] { return task.started || !task.finals.empty(); }, Clock::now() + std::chrono::seconds(3));
        ++m_step;
        Leave(ui);
        if (Connected().size() < initialInterfaces) {
            ++m_step;
            Join();
        }
        return true;
    }

    // A second interface begins its upload while the first one's frames are still coming.
    bool OverlapUploads() {
        if (!m_stalled.empty()) {
            return false;
        }
        FinishUploads();
        auto connected = Connected();
        if (connected.size() < 2) {
            return false;
        }
        std::shuffle(connected.begin(), connected.end(), m_random);
        // Indexes of their own, which no collision keeps from the scanner.
        ++m_step;
        StartUpload(*connected[0], m_nextFresh++, "", 3);
        ++m_step;
        SendUploadFrame(*connected[0]);
        PumpUntil([] { return false; }, Clock::now() + Milliseconds(Uniform(0, 100)));
        ++m_step;
        StartUpload(*connected[1], m_nextFresh++, "");
        return true;
    }

    // The scanner sends every interface 20 MB of binary frames and about a thousand progress reports.
    bool Flood() {
        if (m_linkUnsettled || !ClearLane("before the flood")) {
            return false;
        }
        auto frames = json::array();
        for (int buffer = 0; buffer < 20; ++buffer) {
            frames.push_back(
                R"({"Buffer": {"Index": 0, "Size": 1000000, "Task": {"Index": $INDEX, "Type": "Frames"}}})");
            frames.push_back({{"binary", 1000000}});
        }
        ++m_step;
        Send(AnyInterface(), m_nextFresh++, "Frames", frames, Kind::Relayed);
        ++m_step;
        Send(AnyInterface(), m_nextFresh++, "Progress", {{"every", 1}, {"for", 1000}}, Kind::Relayed);
        // Behind the flood in the scanner's lane, which the engine reads at its own speed.
        ++m_step;
        auto& probe = Send(AnyInterface(), m_nextFresh++, "Slow", {{"milliseconds", 10}}, Kind::Relayed);
        if (!PumpUntil([&] { return !probe.Open(); }, Clock::now() + floodBound)) {
            Problem(probe.Describe() + " was not answered within " + std::to_string(floodBound.count() / 1000) +
                    " s of the flood, beside an interface that reads nothing");
        }
        return true;
    }

    // The engine's memory (the whole test program's, which holds it) after the flood.
    void CheckMemory() {
        const auto grown = ResidentBytes() - m_startBytes;
        Log("the test program holds " + std::to_string(grown / 1000000) + " MB more than at the start");
        if (grown > mostGrowth) {
            Problem("the test program, which runs the engine, holds " + std::to_string(grown / 1000000) +
                    " MB more than at the start; at most " + std::to_string(mostGrowth / 1000000) +
                    " MB were expected");
        }
    }

    // A scan whose scanner reports more after the scan's end.
    bool ScanReportingAfterItsEnd() {
        auto ready = ReadyToScan();
        if (ready.empty() || OpenOf(Kind::Scan) >= mostOpenScans) {
            return false;
        }
        ++m_step;
        SendScan(*Pick(ready), m_nextFresh++, Chance(0.5) ? "doubled" : "reportsAfterEnd");
        return true;
    }

    bool StepLeave() {
        std::vector<Interface*> idle;
        std::vector<Interface*> holding;
        for (auto* ui : Connected()) {
            const auto open = OpenTasks(ui);
            const bool holds = std::any_of(open.begin(), open.end(), [](const TaskRecord* task) {
                return task->behaviour == "hold" && !task->cancelRequested;
            });
            (holds ? holding : idle).push_back(ui);
        }
        if (!m_spared.Exposed("LeavingWithHeldTasks")) {
            holding.clear();
        }
        if (Connected().size() <= 2 || (idle.empty() && holding.empty())) {
            return false;
        }
        Leave(!holding.empty() && (idle.empty() || Chance(0.7)) ? *Pick(holding) : *Pick(idle));
        return true;
    }

    void Leave(Interface& ui) {
        DrainAll();
        std::string shown;
        for (auto* task : OpenTasks(&ui)) {
            task->senderLeft = true;
            shown += " " + std::to_string(task->id);
            if (task->EndsOnlyCancelled()) {
                m_leftRunning.push_back(task);
            }
            if (task->kind == Kind::Scan) {
                Owe(*task, false);
            }
            // Its final, and what the scanner sends after it, reach nobody now, so no first final
            // marks the index: until the scanner's lane has moved past it, a task of the type sent
            // there could take that for its own, which no engine can tell apart.
            if (task->ReportsAfterItsEnd()) {
                m_doubled[{task->index, task->type}] = NextTask();
            }
        }
        ui.upload.reset();
        ui.client.reset();
        Log("interface " + std::to_string(ui.number) + " closes its connection, leaving tasks" +
            (shown.empty() ? " none" : shown));
    }

    // Link changes ------------------------------------------------------------------------------

    UserInterface& LinkedScanner() { return *m_scanners.at(m_linked).client; }

    json Links(std::size_t scanner) {
        return m_scanners.at(scanner).client->Call(1, "Links").value("Output", json::array());
    }

    // Every frame of every link that reached the scanner linked now, or last (or the one given): a
    // link's first, "GetProtocolInfo", ends what the scanner ran for the link before.
    json LinkFrames() { return LinkFrames(m_linked); }
    json LinkFrames(std::size_t scanner) {
        auto frames = json::array();
        for (const auto& link : Links(scanner)) {
            frames.insert(frames.end(), link.at("frames").begin(), link.at("frames").end());
        }
        return frames;
    }

    // The link goes: every task that the scanner runs is answered from now on, and sending one on
    // may fail as the connection does.
    void LinkGoes() {
        m_linkUnsettled = true;
        for (auto* task : OpenTasks()) {
            task->linkDropped = true;
            if (task->kind != Kind::Local) {
                Owed(*task);
            }
        }
    }

    // The tasks that the scanner runs now and that cannot end on their own: they wait for their
    // cancellation, are never answered, or wait for the rest of an upload still being sent.
    std::vector<const TaskRecord*> RunningOnScanner() {
        std::vector<const TaskRecord*> running;
        for (const auto* task : OpenTasks()) {
            // The scanner gives an upload up after 3 s without a frame.
            const auto& upload = InterfaceOf(*task).upload;
            const bool uploading = upload && upload->task == task->id && task->behaviour != "drop" &&
                                   Clock::now() - upload->last < uploadFrameGap * 4;
            if (task->EndsOnlyCancelled() || task->behaviour == "never" || uploading) {
                running.push_back(task);
            }
        }
        return running;
    }

    bool StepLinkChange() {
        if (m_linkChanges >= mostLinkChanges || m_linkUnsettled || m_unlinked) {
            return false;
        }
        return ChangeLink(AnyInterface(), LinkTarget());
    }

    // Links the engine again after a user's DisconnectScanner, to either scanner.
    void Relink() {
        for (auto* ui : Connected()) {
            if (ChangeLink(*ui, Uniform(0, 1))) {
                return;
            }
        }
    }

    // The scanner of a link change, or none for a DisconnectScanner.
    int LinkTarget() { return Chance(0.3) ? unlinked : Uniform(0, 1); }

    // An interface's DisconnectScanner (to unlinked) or ConnectScanner to one of the scanners. The
    // old link must wind down before it closes: the tasks running there cancelled, the scanner's
    // processing switched back; and every interface waiting for the scanner must hear at once.
    bool ChangeLink(Interface& ui, int to) {
        const bool connecting = to != unlinked;
        const std::string type = connecting ? "ConnectScanner" : "DisconnectScanner";
        const auto index = ChooseIndex(ui, type);
        if (!index) {
            return false;
        }
        // A new link ends the held tasks of a gone interface as well, hiding whether the engine
        // cancelled them when it left.
        CheckLeftRunning("before a link change");
        ++m_linkChanges;
        const bool linked = !m_unlinked;
        const auto old = m_linked;
        const auto links = linked ? Links(old) : json::array();
        const auto running = RunningOnScanner();
        std::vector<TaskRecord*> waiting;
        for (auto* task : OpenTasks()) {
            if (task->kind != Kind::Local && task->kind != Kind::Barrier) {
                waiting.push_back(task);
            }
        }
        LinkGoes();
        ++m_step;
        auto& change = Send(ui, *index, type,
                            connecting ? json(m_scanners.at(static_cast<std::size_t>(to)).host) : json(), Kind::Local);
        if (!PumpUntil([&] { return !change.Open(); }, Clock::now() + linkChangeBound)) {
            Problem(change.Describe() + " was not answered within " + std::to_string(linkChangeBound.count() / 1000) +
                    " s");
        }
        // A link whose set-up fails, as one may when the scanner is slow to answer a hasty engine,
        // leaves the engine without one.
        m_unlinked = !connecting || change.finals.empty() || change.finals.front().value("State", "") != "Completed";
        m_linked = connecting ? static_cast<std::size_t>(to) : m_linked;
        m_relinkAt = Clock::now() + Milliseconds(Uniform(200, 1500));
        if (!linked) {
            return true;
        }
        const auto why =
            "before " + change.Describe() + " closed the link to the scanner at " + m_scanners.at(old).host;
        if (!PumpUntil(
                [&] {
                    return std::none_of(waiting.begin(), waiting.end(), [](const auto* task) { return task->Open(); });
                },
                Clock::now() + linkChangeBound)) {
            for (const auto* task : waiting) {
                if (task->Open()) {
                    Problem(task->Describe() + " was not answered within " +
                            std::to_string(linkChangeBound.count() / 1000) + " s of the link change");
                }
            }
        }
        if (links.empty() || links.back().value("closed", true)) {
            return true;
        }
        const auto link = links.size() - 1;
        json frames;
        const bool closed = Eventually(
            [&] {
                const auto now = Links(old).at(link);
                frames = now.at("frames");
                return now.at("closed").get<bool>();
            },
            static_cast<int>(scannerBound.count()));
        if (!closed) {
            Problem("the link to the scanner at " + m_scanners.at(old).host + " was still open " +
                    std::to_string(scannerBound.count() / 1000) + " s after " + change.Describe() + " was answered");
        }
        AddProblems(RelayChecks::CheckWoundDown(frames, running, why), "at a link change");
        return true;
    }

    // What a task that the scanner holds until it is cancelled reads besides its directive.
    static json HeldInput(const std::string& type) {
        json input = {{"scanner", "hold"}};
        if (type == "Slow") {
            input["milliseconds"] = 100;
        } else if (type == "Progress") {
            input["every"] = 100;
            input["for"] = 200;
        }
        return input;
    }

    // A link change while the scanner runs what ends only once cancelled: a calibration, another
    // task, maybe a scan that waits and an upload half sent, all under indexes of their own.
    bool ChangeLinkMidTasks() {
        auto connected = Connected();
        if (m_linkUnsettled || connected.size() < 2 ||
            OpenOf(Kind::Relayed, "CalibrateCameras") >= mostOpenCalibrations) {
            return false;
        }
        FinishUploads();
        std::shuffle(connected.begin(), connected.end(), m_random);
        std::vector<TaskRecord*> started;
        ++m_step;
        started.push_back(&Send(*connected[0], m_nextFresh++, "CalibrateCameras", HeldInput("CalibrateCameras"),
                                Kind::Relayed, "hold"));
        const std::string type = Chance(0.5) ? "Slow" : "Progress";
        ++m_step;
        started.push_back(&Send(*connected[1], m_nextFresh++, type, HeldInput(type), Kind::Relayed, "hold"));
        auto ready = ReadyToScan();
        if (!ready.empty() && OpenOf(Kind::Scan) < mostOpenScans && Chance(0.7)) {
            ++m_step;
            auto& scan = SendScan(*Pick(ready), m_nextFresh++, "wait");
            // It waits for the link change.
            m_cancelAt.erase(scan.id);
            started.push_back(&scan);
        }
        auto idle = Idle();
        if (!idle.empty() && Chance(0.7)) {
            auto& ui = *Pick(idle);
            ++m_step;
            StartUpload(ui, m_nextFresh++, "", 3);
            ++m_step;
            SendUploadFrame(ui);
        }
        PumpUntil(
            [&] {
                return std::all_of(started.begin(), started.end(),
                                   [](const TaskRecord* task) { return task->started || !task->finals.empty(); });
            },
            Clock::now() + std::chrono::seconds(3));
        const int to = LinkTarget();
        if (!ChangeLink(*Pick(connected), to)) {
            ChangeLink(*Pick(connected), to);
        }
        return true;
    }

    // Stalls and windows ------------------------------------------------------------------------

    // Nothing holds the scanner's lane while a scenario waits for what follows there, sending no
    // due frames and cancellations meanwhile: no upload waits there for its frames, no scan for
    // its cancellation, and no stalled upload is on its way. False when the lane stays busy.
    bool ClearLane(const std::string& why) {
        if (!m_stalled.empty()) {
            return false;
        }
        FinishUploads();
        for (auto* ui : Connected()) {
            std::vector<TaskRecord*> scans;
            for (auto* task : OpenTasks(ui)) {
                if (task->kind == Kind::Scan && !task->cancelRequested) {
                    scans.push_back(task);
                }
            }
            if (!scans.empty()) {
                ++m_step;
                SendCancel(*ui, scans, why);
            }
        }
        return PumpUntil([&] { return OpenOf(Kind::Scan) == 0 && LaneLoad() <= mostLaneMilliseconds; },
                         Clock::now() + std::chrono::seconds(3));
    }

    // The interfaces that send no upload now.
    std::vector<Interface*> Idle() {
        std::vector<Interface*> idle;
        for (auto* ui : Connected()) {
            if (!ui->upload) {
                idle.push_back(ui);
            }
        }
        return idle;
    }

    // Sends the rest of every upload on its way.
    void FinishUploads() {
        for (auto* ui : Connected()) {
            while (ui->upload && !ui->upload->stalled) {
                SendUploadFrame(*ui);
            }
        }
    }

    // A sender stops sending its upload midway and stays: the upload must end all the same, and
    // the next interface's upload is taken once it has.
    bool StallUpload() {
        // A stalled upload holds the scanner's lane for seconds, and the many tasks that end want
        // it free: they go first, or a phase may end before the lane is free for them.
        if (m_spared.Exposed("LateDuplicates") && !m_endWindowCrossed) {
            return false;
        }
        FinishUploads();
        auto idle = Idle();
        if (idle.empty() || Connected().size() < 2) {
            return false;
        }
        auto& sender = *Pick(idle);
        ++m_step;
        StartUpload(sender, m_nextFresh++, "stall", 2);
        ++m_step;
        SendUploadFrame(sender);
        m_stalled.push_back(sender.upload->task);
        sender.upload->stalled = true;
        Log("interface " + std::to_string(sender.number) + " stops sending its upload");
        return true;
    }

    // Once a stalled upload has been answered, and no other holds the upload slot, another
    // interface's upload must be taken.
    void AfterStalls() {
        for (auto stalled = m_stalled.begin(); stalled != m_stalled.end();) {
            const auto& task = m_tasks.at(static_cast<std::size_t>(*stalled));
            if (task.Open()) {
                ++stalled;
                continue;
            }
            stalled = m_stalled.erase(stalled);
            auto& sender = InterfaceOf(task);
            if (sender.upload && sender.upload->task == task.id) {
                sender.upload.reset();
            }
            auto others = Idle();
            others.erase(std::remove(others.begin(), others.end(), &sender), others.end());
            if (others.empty() || OpenOf(Kind::Upload) > 0) {
                continue;
            }
            auto& ui = *Pick(others);
            const auto index = ChooseIndex(ui, "TakeUpload");
            if (index) {
                ++m_step;
                StartUpload(ui, *index, "");
                m_mustTake.insert(ui.upload->task);
            }
        }
    }

    // The scanner does not answer a calibration's switch to its own processing; meanwhile another
    // interface cancels a task of its, which must reach the scanner all the same.
    // The interface sends a calibration whose switch of the scanner's processing the scanner leaves
    // unanswered, and the switch has reached the scanner: relays hold behind it from now on.
    void CalibrateBehindUnansweredSwitch(Interface& ui) {
        const auto switches = [this] {
            const auto links = Links(m_linked);
            const auto frames = links.empty() ? json::array() : links.back().at("frames");
            return std::count(frames.begin(), frames.end(), json{"SetProcessingDevices", {true, false}});
        };
        const auto before = switches();
        LinkedScanner().Call(1, "IgnoreNext", {{"type", "SetProcessingDevices"}, {"input", {true, false}}});
        Log("the scanner will leave the next switch of its processing unanswered");
        ++m_step;
        Send(ui, m_nextFresh++, "CalibrateCameras", json::object(), Kind::Relayed);
        Eventually([&] { return switches() > before; }, static_cast<int>(scannerBound.count()));
    }

    bool IgnoreSwitch() {
        auto connected = Connected();
        if (m_linkUnsettled || connected.size() < 2 || OpenOf(Kind::Relayed, "CalibrateCameras") > 0) {
            return false;
        }
        std::shuffle(connected.begin(), connected.end(), m_random);
        ++m_step;
        auto& held = Send(*connected[0], m_nextFresh++, "Slow", HeldInput("Slow"), Kind::Relayed, "hold");
        PumpUntil([&] { return held.started || !held.finals.empty(); }, Clock::now() + std::chrono::seconds(3));
        CalibrateBehindUnansweredSwitch(*connected[1]);
        ++m_step;
        SendCancel(*connected[0], {&held}, "beside an unanswered switch");
        const auto cancelled = [&] {
            const auto links = Links(m_linked);
            return !links.empty() &&
                   RelayChecks::CheckCancelledOnScanner(links.back().at("frames"), {&held}, "").empty();
        };
        if (!Eventually(cancelled, static_cast<int>(scannerBound.count()))) {
            Problem("the cancellation of " + held.Describe() + " did not reach the scanner within " +
                    std::to_string(scannerBound.count() / 1000) +
                    " s, beside a switch that the scanner did not answer");
        }
        return true;
    }

    // An upload whose frames wait in line behind a calibration's switch, which the scanner leaves
    // unanswered, when another interface links the engine to a scanner anew: the upload goes with
    // the old link, and the next upload under its index, on the new one, reaches the scanner whole.
    bool UploadAcrossLinkChange() {
        auto connected = Connected();
        if (m_linkUnsettled || connected.size() < 3 || OpenOf(Kind::Relayed, "CalibrateCameras") > 0 ||
            OpenOf(Kind::Upload) > 0) {
            return false;
        }
        std::shuffle(connected.begin(), connected.end(), m_random);
        auto& uploader = *connected[1];
        // One of the pool's, under which the next upload follows.
        const auto index = ChooseIndex(uploader, "TakeUpload");
        if (!index) {
            return false;
        }
        CalibrateBehindUnansweredSwitch(*connected[0]);
        ++m_step;
        StartUpload(uploader, *index, "");
        while (uploader.upload) {
            ++m_step;
            SendUploadFrame(uploader);
        }
        if (!ChangeLink(*connected[2], Uniform(0, 1))) {
            return true;
        }
        m_pounces.push_back({*index, "TakeUpload", uploader.number});
        return true;
    }

    // More relayed tasks end than the engine once remembered the ends of, and then the scanner
    // sends the final report of the first of them again, which must reach nobody.
    bool CrossEndWindow() {
        if (m_linkUnsettled || !ClearLane("before many tasks end")) {
            return false;
        }
        m_endWindowCrossed = true;
        ++m_step;
        auto& first = Send(AnyInterface(), m_nextFresh++, "Slow", {{"milliseconds", 0}, {"again", endsBeforeDuplicate}},
                           Kind::Relayed, "again");
        // The scanner counts the tasks that begin after this one's: one of the burst that overtook
        // it on another interface's connection would leave the count short, and the report again
        // would come late, past the time that the engine remembers ends for.
        if (!PumpUntil([&] { return !first.finals.empty(); }, Clock::now() + endWindowBound)) {
            Problem(first.Describe() + " was not answered within " + std::to_string(endWindowBound.count() / 1000) +
                    " s");
            return true;
        }
        const auto logged = m_steps.size();
        std::vector<const TaskRecord*> burst{&first};
        for (int task = 0; task <= endsBeforeDuplicate; ++task) {
            burst.push_back(&Send(AnyInterface(), m_nextFresh++, "Slow", {{"milliseconds", 0}}, Kind::Relayed));
        }
        m_steps.resize(logged);
        Log("the interfaces send " + std::to_string(burst.size() - 1) + " more tasks, tasks " +
            std::to_string(burst[1]->id) + " to " + std::to_string(burst.back()->id) +
            ", after which the scanner sends the final report of task " + std::to_string(first.id) + " again");
        const auto answered = [&] {
            return std::none_of(burst.begin(), burst.end(), [](const TaskRecord* task) { return task->Open(); });
        };
        if (!PumpUntil(answered, Clock::now() + endWindowBound)) {
            Problem("of the " + std::to_string(burst.size()) + " tasks from task " + std::to_string(first.id) + ", " +
                    std::to_string(std::count_if(burst.begin(), burst.end(),
                                                 [](const TaskRecord* task) { return task->Open(); })) +
                    " were not answered within " + std::to_string(endWindowBound.count() / 1000) + " s");
        }
        return true;
    }

    bool StepDropLink() {
        // A new link ends the held tasks of a gone interface as well, hiding whether the engine
        // cancelled them when it left.
        if (m_linkDrops >= mostLinkDrops || !m_engine->ScannerStatus().connected || !m_leftRunning.empty()) {
            return false;
        }
        ++m_linkDrops;
        LinkGoes();
        LinkedScanner().Call(1, "DropLink");
        Log("the scanner drops the engine's link");
        return true;
    }

    void Barrier(Interface& ui) {
        auto& task = Send(ui, firstBarrierIndex + m_barriers++, "Barrier", nullptr, Kind::Barrier);
        if (!PumpUntil([&] { return !task.finals.empty(); }, Clock::now() + Milliseconds(patientMilliseconds))) {
            Problem(task.Describe() + " was not answered");
        }
    }

    // Rest and end ----------------------------------------------------------------------------

    // What reached the scanner linked now, or last, frame by frame: recorded as the frames arrive,
    // it is read beside a task lane that a scan left running there may hold.
    json Journal() {
        m_journal = LinkFrames();
        return m_journal;
    }

    static json LastSwitch(const json& journal) {
        for (auto entry = journal.rbegin(); entry != journal.rend(); ++entry) {
            if (entry->at(0) == "SetProcessingDevices") {
                return entry->at(1);
            }
        }
        return nullptr;
    }

    void AddProblems(const std::vector<std::string>& problems, const std::string& when) {
        for (const auto& problem : problems) {
            if (m_reported.insert(problem).second) {
                Problem(when + ": " + problem);
            }
        }
    }

    // Everything that waits for a cancellation is cancelled, every upload finished; then each
    // task must end, and the scanner must be switched back and run nothing for interfaces gone.
    void Rest() {
        ++m_step;
        Log("rest");
        m_pounces.clear();
        FinishUploads();
        for (auto* ui : Connected()) {
            std::vector<TaskRecord*> waiting;
            for (auto* task : OpenTasks(ui)) {
                if (task->EndsOnlyCancelled() && !task->cancelRequested) {
                    waiting.push_back(task);
                }
            }
            if (!waiting.empty()) {
                SendCancel(*ui, waiting, "rest");
            }
        }
        if (!PumpUntil([&] { return OpenTasks().empty(); }, Clock::now() + restBound)) {
            std::string open;
            for (const auto* task : OpenTasks()) {
                open += "\n  " + task->Describe();
            }
            Problem("the engine did not come to rest within " + std::to_string(restBound.count() / 1000) +
                    " s; still open:" + open);
        }
        if (!Eventually([&] { return m_engine->ScannerStatus().connected; }, static_cast<int>(restBound.count()))) {
            Problem("the engine did not link to the scanner again");
        }
        json journal;
        Eventually(
            [&] {
                journal = Journal();
                return LastSwitch(journal) == desktopProcessing;
            },
            static_cast<int>(scannerBound.count()));
        AddProblems(RelayChecks::CheckProcessingSwitches(journal), "at rest");
        CheckLeftRunning("at rest");
        DrainAll();
    }

    // The tasks of interfaces that left, which only end once cancelled, were cancelled on the scanner.
    void CheckLeftRunning(const std::string& when) {
        std::vector<std::string> left;
        Eventually(
            [&] {
                left = RelayChecks::CheckCancelledOnScanner(LinkFrames(), m_leftRunning, "after its interface left");
                return left.empty();
            },
            static_cast<int>(scannerBound.count()));
        AddProblems(left, when);
        m_leftRunning.clear();
    }

    // The tasks it starts are still running when the engine ends: one calibration, which has the
    // scanner process on its own meanwhile, then on each interface a held task, maybe a scan that
    // waits for its cancellation and a slow task in the scanner's lane.
    void Burst() {
        std::vector<TaskRecord*> waiting;
        const auto start = [&](Interface& ui, const std::string& type, json input, Kind kind,
                               const std::string& behaviour) {
            const auto index = ChooseIndex(ui, type);
            if (index && (kind != Kind::Scan || ScanMayStart(*index))) {
                auto& task = Send(ui, *index, type, std::move(input), kind, behaviour);
                if (task.EndsOnlyCancelled()) {
                    waiting.push_back(&task);
                }
            }
        };
        const auto started = [&] {
            return std::all_of(waiting.begin(), waiting.end(),
                               [](const TaskRecord* task) { return task->started || !task->finals.empty(); });
        };
        // Before the slow tasks, which would hold its switch to the scanner's processing.
        start(AnyInterface(), "CalibrateCameras", {{"scanner", "hold"}}, Kind::Relayed, "hold");
        PumpUntil(started, Clock::now() + std::chrono::seconds(3));
        for (auto* ui : Connected()) {
            start(*ui, Chance(0.5) ? "Slow" : "Progress", {{"scanner", "hold"}}, Kind::Relayed, "hold");
            if (ui->projectReady && OpenOf(Kind::Scan) == 0 && Chance(0.5)) {
                json scan = LowScanSettings(true);
                scan["script"] = {{{"progress", "Waiting"}}, {{"wait", "cancel"}}};
                start(*ui, "NewScan", scan, Kind::Scan, "wait");
            }
            if (Chance(0.5)) {
                start(*ui, "Slow", {{"milliseconds", 3000}}, Kind::Relayed, "");
            }
        }
        // Running, as far as the engine lets them start.
        PumpUntil(started, Clock::now() + std::chrono::seconds(3));
    }

    void Terminate() {
        if (m_spared.Exposed("TerminatingMidTask")) {
            Burst();
        }
        for (auto* ui : Connected()) {
            Barrier(*ui);
        }
        std::vector<const TaskRecord*> running;
        for (const auto* task : OpenTasks()) {
            if (task->EndsOnlyCancelled()) {
                running.push_back(task);
            }
        }
        ++m_step;
        Log("SIGTERM");
        m_terminating = true;
        m_engine.reset();
        for (auto* ui : Connected()) {
            ui->client->WaitForClose(patientMilliseconds);
        }
        DrainAll();
        AddProblems(RelayChecks::CheckCancelledOnScanner(Journal(), running, "after the engine's exit"),
                    "after the engine's exit");
        AddProblems(RelayChecks::CheckFinals({m_tasks.begin(), m_tasks.end()}), "after the engine's exit");
        auto arrivals = json::array();
        auto journals = json::array();
        for (std::size_t scanner = 0; scanner < m_scanners.size(); ++scanner) {
            const auto frames = LinkFrames(scanner);
            if (frames.empty()) {
                // Never linked.
                continue;
            }
            AddProblems(RelayChecks::CheckProcessingSwitches(frames),
                        "after the engine's exit, at " + m_scanners.at(scanner).host);
            for (const auto& frame : frames) {
                const auto& input = frame.at(1);
                if (input.is_object() && input.contains("tag")) {
                    arrivals.push_back(input.at("tag"));
                }
            }
            journals.insert(journals.end(), frames.begin(), frames.end());
        }
        AddProblems(RelayChecks::CheckNeverRelayed(arrivals, journals, {m_tasks.begin(), m_tasks.end()}),
                    "after the engine's exit");
    }

    std::mt19937_64 m_random;
    Spared m_spared;
    Clock::time_point m_start;
    TemporaryDirectory m_directory;
    std::vector<Scanner> m_scanners;
    std::unique_ptr<TestEngine> m_engine;
    // The scanner that the engine is linked to, or was last; and whether a user's
    // DisconnectScanner has left the engine without a link, until when.
    std::size_t m_linked = 0;
    bool m_unlinked = false;
    Clock::time_point m_relinkAt;
    int m_linkChanges = 0;
    bool m_endWindowCrossed = false;
    // Tasks found waiting too long for their answer, each reported once.
    std::set<int> m_overdue;
    // Uploads that must be taken: the upload slot was free when they began.
    std::set<int> m_mustTake;
    // Uploads whose senders stopped sending them, until they are answered.
    std::vector<int> m_stalled;
    std::vector<std::unique_ptr<Interface>> m_interfaces;
    std::unique_ptr<SilentClient> m_silent;
    std::int64_t m_startBytes = 0;
    // Stable as it grows: reports point into it.
    std::deque<TaskRecord> m_tasks;
    std::map<std::string, int> m_tagged;
    // The final reports of other interfaces' tasks that each interface got, by interface and tag.
    std::map<std::pair<int, std::string>, int> m_foreignFinals;
    // The last lane task that the scanner completed: it has answered every lane task sent before.
    int m_completedLaneTask = -1;
    // Indexes whose scanner answer may still come, until the lane task of this number or a later
    // one is completed.
    std::map<std::int64_t, int> m_owed;
    // The same for a type under an index, where the scanner may still send a second final report.
    std::map<std::pair<std::int64_t, std::string>, int> m_doubled;
    // The same for an index that a cancellation named, which may still wait in the engine's line.
    std::map<std::int64_t, int> m_cancelled;
    std::vector<std::int64_t> m_pool{1, 2, 3, 4, 5, 6};
    // Indexes that no task has used, for frames drawn from the whole input space.
    std::int64_t m_nextFresh = 700000;
    // Cancellation lists that are no list.
    std::vector<json> m_oddLists{nullptr, 3, "3", json::object(), json{{"Index", 3}}};
    std::int64_t m_nextIndex = 7;
    std::vector<Pounce> m_pounces;
    std::map<int, Clock::time_point> m_cancelAt;
    // Tasks that only end when cancelled, of interfaces that left before their end.
    std::vector<const TaskRecord*> m_leftRunning;
    int m_linkDrops = 0;
    // From a dropped link until an interface hears that the engine is linked again.
    bool m_linkUnsettled = false;
    std::int64_t m_barriers = 0;
    bool m_terminating = false;
    std::size_t m_step = 0;
    std::vector<std::string> m_steps;
    std::vector<std::string> m_problems;
    json m_journal;
    std::set<std::string> m_reported;
};

std::uint64_t Seed() {
    if (const char* given = std::getenv("KOR_RELAY_SEED"); given != nullptr && *given != '\0') {
        return std::stoull(given);
    }
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Runs the interleavings from a fresh seed, or the one given, and reports the broken promises.
void Interleave(bool silentReader) {
    const auto seed = Seed();
    const Spared spared(std::getenv("KOR_RELAY_SPARE"));
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    std::string replay = "KOR_RELAY_SEED=" + std::to_string(seed);
    if (!spared.List().empty()) {
        replay += " KOR_RELAY_SPARE=" + spared.List();
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    replay += std::string(" --gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::cerr << "Relay interleavings: " << replay << std::endl;
    InPrivateNetwork([&] {
        RelayRun run(seed, spared);
        try {
            run.Go(silentReader);
        } catch (const std::exception& error) {
            run.Problem(std::string("the run stopped: ") + error.what());
        }
        ::testing::Test::RecordProperty("seconds", std::to_string(run.Seconds()));
        if (run.Problems().empty() && std::getenv("KOR_RELAY_SHOW_STEPS") == nullptr) {
            return;
        }
        std::cerr << "Relay interleavings (" << replay << "), the steps taken:\n";
        for (const auto& step : run.Steps()) {
            std::cerr << step << "\n";
        }
        std::cerr << "What reached the scanner on its links, as last read:\n";
        for (std::size_t entry = 0; entry < run.LastJournal().size(); ++entry) {
            std::cerr << entry << " " << run.LastJournal().at(entry).dump() << "\n";
        }
        std::cerr << std::flush;
        if (run.Problems().empty()) {
            return;
        }
        std::string problems;
        for (const auto& problem : run.Problems()) {
            problems += "\n  " + problem;
        }
        std::string exposed;
        for (const auto& exposure : exposures) {
            if (spared.Exposed(exposure.name)) {
                exposed += "\n  " + std::string(exposure.name) + ": " + exposure.fault;
            }
        }
        ADD_FAILURE() << run.Problems().size() << " broken promises with " << replay
                      << " (steps on stderr):" << problems
                      << "\nSteps that met earlier faults of the engine (spare them with KOR_RELAY_SPARE):" << exposed;
    });
}

// Two runs of their own seeds, which CTest's shards of the test program run side by side.
TEST(RelayInterleavingsTest, EveryTaskIsAnsweredOnceAndNothingIsLeftRunning) {
    Interleave(false);
}

TEST(RelayInterleavingsTest, BesideAnInterfaceThatReadsNothing) {
    Interleave(true);
}

} // namespace
} // namespace Kor::Testing::RelayInterleavings
