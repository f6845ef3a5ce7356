// A scanner on the network as the engine's tests need it: our own processing server on a
// scanner's workspace, with the scanner's own tasks that the tests use and tasks that misbehave
// on purpose. It serves port 8081 (or the one given) on loopback, so tests run it in a private
// network namespace, prints "PORT=" and the port once it listens, and serves until SIGTERM.
//
//   KorTestScannerProgram <workspace> [--port <port>] [--address <address>] [--no-streaming]
//                         [--refuse-scanner-processing] [--calibration-rig] [--share-port]
//
// --address serves another loopback address than 127.0.0.1 (127.0.0.2, say), so that a second
// scanner can serve the same port beside the first.
//
// --refuse-scanner-processing makes "SetProcessingDevices" [true, false] fail.
// --calibration-rig serves the calibrations on images of known rigs (TestScanner/CalibrationFlows.h)
// in place of the "CalibrateCameras" below.
// --share-port lets another scanner given this option listen on the same port at the same time
// (TestScanner/SharedPort.h): a test starts the scanner that comes back before it kills the first.
//
// Tasks besides the processing server's:
//   "GetProtocolInfo"  version 1, with the capability "scanCaptureStreaming" unless --no-streaming
//   "SystemInfo"       Output {"diskSpace": ...}
//   the software and system tasks of TestScanner/SystemTasks.h
//   "SetExposure"      Output = Input, after a "Message" {"Exposure": Input} to the sender
//   "CalibrateCameras" fails when Input is "fail" or an object with "fail": true, completes otherwise
//   "FailWithoutError" fails with no "Error"
//   "Cancel"           ends "Cancelled"
//   "Slow"             completes after Input milliseconds (or Input "milliseconds"), unless
//                      cancelled first
//   "TakeUpload"       takes the task's buffer 0 and completes with Output {"size": its bytes,
//                      "fnv1a": their Support/Checksum.h hash}, or fails when the upload stays
//                      silent for 3 s; with Input {"drop": true} it fails instead once the upload
//                      has begun (or after 3 s without it), as a scanner that drops an unfinished
//                      upload
//   "Progress"         Input {"every": n, "for": m}: reports progress every n milliseconds and
//                      completes after m milliseconds, unless cancelled first
//   "Frames"           sends each text of Input (an array) as one frame to the sender, with
//                      "$INDEX" replaced by the task's index; an object {"binary": n} sends n
//                      bytes as one binary frame, {"text": n} n bytes as one text frame that is
//                      no JSON, {"repeat": text, "times": n} the text n times, as a flood of
//                      frames; then completes
//   "Journal"          Output: [type, input] of every task received before, in order
//   "FrameSizes"       Output: the sizes of the binary frames received before, in order
//   "Arrivals"         Output: the "tag" of the object Input of every task frame received before,
//                      in order of arrival, whatever its type and index, and whether or not it is
//                      served
//   "ScriptNext"       Input {"type": T, "frames": [...]}: the next task of type T is not served
//                      but answered as "Frames" answers, with these frames; there an object
//                      {"file": path} sends the bytes of that file as one binary frame
//   "DelayNext"        Input {"type": T, "milliseconds": n}: the next task of type T is served
//                      only after n milliseconds, unless cancelled first
//   "IgnoreNext"       Input {"type": T, "input": I}: the next task of type T (and Input I, when
//                      given) enters the journal and is never answered, as by a scanner that
//                      stopped answering; served at once, beside
//                      the task running meanwhile, and not journaled
//   "Links"            Output: what each peer's link brought, frame by frame, and whether it has
//                      closed (TestScanner/LinkRecords.h); served at once, beside the task running
//                      meanwhile, and not journaled
//   the device tasks of TestScanner/ScannerDevices.h
//   "NewScan", "ScriptScan"  a streamed scan (see TestScanner/StreamedScan.h); "CancelTasks"
//                      frames enter the journal as ["CancelTasks", their list]
//   "Release"          ends the wait of the scan's "release" step; served at once, beside the
//                      task running meanwhile, and not journaled
//   "RawStream"        the images of the last large streamed scan as bare binary frames
//   "DropLink"         closes every other connection, as a scanner whose network went away
//                      would; served beside the task lane once they are closed, and not journaled
//   "Misbehave"        Input "silent": from now on every task but "Journal" and "Arrivals" enters the journal
//                      and is never answered; "garbage": each is answered with frames that are
//                      no answer (text that is not JSON, frames of the wrong shape, a stray
//                      binary frame); "answer": tasks are served again
//
// Any task whose Input is an object may carry, besides what its type reads:
//   "delay": n         it is served only after n milliseconds, unless cancelled first
//   "scanner": "twice" its final report is sent twice
//   "again": n         its final report is sent again once n more tasks of the lane have been
//                      served: a late duplicate, after however many other tasks have ended
//   "scanner": "late", "never" or "hold"   it is taken beside the task lane and answered late,
//                      never, or once cancelled (TestScanner/AsideTasks.h); it enters the journal
//                      when it arrives

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/frame.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include "Kor/Core/Termination.h"
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Support/Checksum.h"
#include "Support/Eventually.h"
#include "Support/TemporaryDirectory.h"
#include "TestScanner/AsideTasks.h"
#include "TestScanner/CalibrationFlows.h"
#include "TestScanner/LinkRecords.h"
#include "TestScanner/ScannerDevices.h"
#include "TestScanner/SharedPort.h"
#include "TestScanner/StreamedScan.h"
#include "TestScanner/SystemTasks.h"

namespace {

using Kor::WebSocket::Task;
using Connection = std::weak_ptr<void>;

// How far a bare stream may run ahead of its reader: as far as a download's frames may.
constexpr std::size_t rawStreamAhead = Kor::WebSocket::Protocol::maximumQueuedBytes;

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class TestScanner : public Kor::Sorn::ProcessingServer {
public:
    TestScanner(const std::string& root, bool streaming, bool refuseScannerProcessing, bool calibrationRig) {
        pollInterval = std::chrono::milliseconds(20);
        _workspace = Kor::Sorn::Workspace(root);
        std::filesystem::create_directories(_workspace.SettingsDirectory());
        std::filesystem::create_directories(_workspace.ProjectsDirectory());
        std::filesystem::create_directories(_workspace.TestScansDirectory());
        LoadScannerSettings();
        auto functions = ProcessingTaskFunctions();
        _devices.Add(functions);
        functions["GetProtocolInfo"] = [streaming](Connection&, Task& task) {
            task["Output"] = {{"version", 1},
                              {"capabilities", streaming ? nlohmann::json::array({"scanCaptureStreaming"})
                                                         : nlohmann::json::array()}};
        };
        if (refuseScannerProcessing) {
            functions["SetProcessingDevices"] = [handler = functions["SetProcessingDevices"]](Connection& connection,
                                                                                                  Task& task) {
                if (task.at("Input") == nlohmann::json::array({true, false})) {
                    throw std::runtime_error("The scanner cannot process scans now.");
                }
                handler(connection, task);
            };
        }
        functions["SystemInfo"] = [](Connection&, Task& task) { task["Output"] = {{"diskSpace", 123456789}}; };
        Kor::Testing::AddSystemTasks(functions);
        functions["SetExposure"] = [this](Connection& connection, Task& task) {
            SendMessage(connection, {{"Exposure", task.at("Input")}});
            task["Output"] = task.at("Input");
        };
        functions["CalibrateCameras"] = [](Connection&, Task& task) {
            const auto input = task.value("Input", nlohmann::json());
            if (input == "fail" || (input.is_object() && input.value("fail", false))) {
                throw std::runtime_error("The cards were not found.");
            }
        };
        functions["FailWithoutError"] = [](Connection&, Task&) { throw std::runtime_error(""); };
        functions["Cancel"] = [](Connection&, Task&) { throw CancelException(); };
        functions["Slow"] = [this](Connection&, Task& task) {
            const auto& input = task.at("Input");
            Wait(input.is_object() ? input.at("milliseconds").get<int>() : input.get<int>());
        };
        functions["TakeUpload"] = [this](Connection& connection, Task& task) {
            if (Directives(task).value("drop", false)) {
                WaitForUploadStart(task.Index());
                throw std::runtime_error("The scanner dropped the upload.");
            }
            const auto buffer = GetBuffer(connection, task, 0, uploadSilenceMilliseconds);
            task["Output"] = {{"size", buffer.data.size()}, {"fnv1a", Kor::Testing::Fnv1aHex(buffer.data)}};
        };
        functions["Progress"] = [this](Connection& connection, Task& task) {
            const int every = std::max(1, task.at("Input").at("every").get<int>());
            const int total = task.at("Input").at("for").get<int>();
            for (int elapsed = 0; elapsed < total; elapsed += every) {
                SendProgress(connection, task, Kor::WebSocket::Progress{elapsed, total, "Working"});
                Wait(std::min(every, total - elapsed));
            }
        };
        functions["Frames"] = [this](Connection& connection, Task& task) {
            SendFrames(connection, task, task.at("Input"));
        };
        functions["NewScan"] = [this](Connection& connection, Task& task) { _streamedScan.Run(connection, task); };
        functions["ScriptScan"] = [this](Connection&, Task& task) { _streamedScan.Script(task.at("Input")); };
        functions["RawStream"] = [this](Connection& connection, Task&) {
            for (const auto& image : _streamedScan.LargeImages()) {
                // Kept as far ahead of its reader as a buffer's frames are, so that a reader slowed
                // for a moment (a loaded machine) is not dropped by the connection's send bound.
                while (QueuedBytes(connection) > rawStreamAhead) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                Send(connection, image.second->data(), image.second->size());
            }
        };
        functions["Journal"] = [this](Connection&, Task& task) {
            std::lock_guard<std::mutex> lock(_journalMutex);
            task["Output"] = _journal;
        };
        functions["FrameSizes"] = [this](Connection&, Task& task) {
            std::lock_guard<std::mutex> lock(_journalMutex);
            task["Output"] = _frameSizes;
        };
        functions["Arrivals"] = [this](Connection&, Task& task) {
            std::lock_guard<std::mutex> lock(_journalMutex);
            task["Output"] = _arrivals;
        };
        functions["ScriptNext"] = [this](Connection&, Task& task) {
            std::lock_guard<std::mutex> lock(_journalMutex);
            _scripts[task.at("Input").at("type").get<std::string>()] = task.at("Input").at("frames");
        };
        functions["Misbehave"] = [this](Connection&, Task& task) {
            std::lock_guard<std::mutex> lock(_journalMutex);
            _misbehaviour = task.at("Input").get<std::string>();
        };
        functions["DelayNext"] = [this](Connection&, Task& task) {
            std::lock_guard<std::mutex> lock(_journalMutex);
            _delays[task.at("Input").at("type").get<std::string>()] = task.at("Input").at("milliseconds").get<int>();
        };
        if (calibrationRig) {
            _calibrationFlows.Add(functions);
        }
        for (auto& entry : functions) {
            entry.second = [this, name = entry.first, handler = entry.second](Connection& connection, Task& task) {
                if (_resumedRun) {
                    handler(connection, task);
                    return;
                }
                SendDueDuplicates();
                if (const auto delay = TakeDelay(name)) {
                    Wait(*delay);
                }
                const auto directives = Directives(task);
                if (directives.contains("delay")) {
                    Wait(directives.at("delay").get<int>());
                }
                if (auto frames = TakeScript(name)) {
                    SendFrames(connection, task, *frames);
                } else {
                    handler(connection, task);
                }
                auto answer = task;
                answer["State"] = "Completed";
                if (directives.value("scanner", std::string()) == "twice") {
                    SendTask(connection, answer);
                }
                if (directives.contains("again")) {
                    _duplicates.push_back({connection, std::move(answer), directives.at("again").get<int>()});
                }
            };
        }
        for (auto& entry : functions) {
            entry.second = [this, name = entry.first, handler = entry.second](Connection& connection, Task& task) {
                // A task that waited outside the handler lane for its upload runs again from its
                // start: it is journaled, delayed and scripted on its first run only.
                const auto index = task.value("Index", nlohmann::json());
                _resumedRun = _waitingTasks.erase(index) != 0;
                if (name != "Journal" && !_resumedRun) {
                    std::lock_guard<std::mutex> lock(_journalMutex);
                    _journal.push_back({name, task.value("Input", nlohmann::json())});
                }
                try {
                    handler(connection, task);
                } catch (const UploadWait&) {
                    _waitingTasks.insert(index);
                    throw;
                }
            };
        }
        SetTaskFunctions(functions);
    }

    ~TestScanner() override {
        // Its thread sends and closes through the server, which must outlive it.
        _aside.Stop();
        Shutdown();
    }

protected:
    void OnMessage(Kor::WebSocket::ConnectionHandle connection, Kor::WebSocket::MessagePointer message) override {
        const auto& payload = message->get_payload();
        if (message->get_opcode() == websocketpp::frame::opcode::text) {
            _links.Note(connection, payload);
        }
        if (message->get_opcode() != websocketpp::frame::opcode::text) {
            std::lock_guard<std::mutex> lock(_journalMutex);
            _frameSizes.push_back(payload.size());
        } else if (payload.find("\"CancelTasks\"") != std::string::npos) {
            const auto frame = nlohmann::json::parse(payload, nullptr, false);
            if (frame.is_object() && frame.contains("CancelTasks")) {
                {
                    std::lock_guard<std::mutex> lock(_journalMutex);
                    _journal.push_back({"CancelTasks", frame.at("CancelTasks")});
                }
                _aside.Cancel(connection, frame.at("CancelTasks"));
            }
        } else if (payload.find("\"CancelAllTasks\"") != std::string::npos) {
            _aside.CancelAll(connection);
        } else {
            NoteUploadStart(payload);
            NoteArrival(payload);
        }
        if (!Misbehaves(connection, payload) && !Ignored(payload) && !Released(connection, payload) &&
            !ServedBesideTheLane(connection, payload) && !TakenAside(connection, payload) &&
            !DropsLink(connection, payload)) {
            ProcessingServer::OnMessage(connection, message);
        }
    }

    void OnClose(Kor::WebSocket::ConnectionHandle connection) override {
        _aside.Forget(connection);
        _links.Close(connection);
        ProcessingServer::OnClose(connection);
    }

private:
    // A task's Input when it is an object, which may carry directives besides what its type reads.
    static nlohmann::json Directives(const Task& task) {
        const auto input = task.value("Input", nlohmann::json());
        return input.is_object() ? input : nlohmann::json::object();
    }

    // Takes a task frame whose directive has it answered beside the task lane.
    bool TakenAside(Connection connection, const std::string& text) {
        if (text.find("\"scanner\"") == std::string::npos) {
            return false;
        }
        const auto frame = nlohmann::json::parse(text, nullptr, false);
        if (!frame.is_object() || !frame.contains("Task") || !frame.at("Task").is_object()) {
            return false;
        }
        const auto& task = frame.at("Task");
        if (!_aside.Take(connection, task)) {
            return false;
        }
        std::lock_guard<std::mutex> lock(_journalMutex);
        _journal.push_back({task.value("Type", std::string()), task.value("Input", nlohmann::json())});
        return true;
    }

    // Takes a "DropLink" task frame: the other connections are closed beside the I/O thread,
    // which the closes wait for, and the task is answered once they are gone.
    bool DropsLink(Connection connection, const std::string& text) {
        if (text.find("\"DropLink\"") == std::string::npos) {
            return false;
        }
        const auto frame = nlohmann::json::parse(text, nullptr, false);
        if (!frame.is_object() || !frame.contains("Task") || !frame.at("Task").is_object() ||
            frame.at("Task").value("Type", std::string()) != "DropLink") {
            return false;
        }
        _aside.Post([this, connection, answer = frame.at("Task")]() mutable {
            for (const auto& other : Connections()) {
                if (Kor::WebSocket::SameConnection(other, connection)) {
                    continue;
                }
                try {
                    Close(other, 1001, "The scanner dropped the link.");
                } catch (const std::exception& error) {
                    std::cerr << "Cannot drop a link: " << error.what() << std::endl;
                }
            }
            answer["State"] = "Completed";
            SendText(connection, nlohmann::json{{"Task", answer}}.dump());
        });
        return true;
    }

    // Notes the tag of a task frame's Input, before anything may refuse the frame.
    void NoteArrival(const std::string& text) {
        if (text.find("\"tag\"") == std::string::npos) {
            return;
        }
        const auto frame = nlohmann::json::parse(text, nullptr, false);
        if (!frame.is_object() || !frame.contains("Task") || !frame.at("Task").is_object()) {
            return;
        }
        const auto input = frame.at("Task").value("Input", nlohmann::json());
        if (input.is_object() && input.contains("tag")) {
            std::lock_guard<std::mutex> lock(_journalMutex);
            _arrivals.push_back(input.at("tag"));
        }
    }

    // Notes the buffer header of an upload, which a dropping "TakeUpload" waits for.
    void NoteUploadStart(const std::string& text) {
        if (text.find("\"Buffer\"") == std::string::npos) {
            if (text.find("\"TakeUpload\"") != std::string::npos) {
                // A new task under the index: only a header from now on is its upload's.
                const auto frame = nlohmann::json::parse(text, nullptr, false);
                if (frame.is_object() && frame.contains("Task") && frame.at("Task").is_object()) {
                    std::lock_guard<std::mutex> lock(_journalMutex);
                    _uploadsBegun.erase(frame.at("Task").value("Index", nlohmann::json()));
                }
            }
            return;
        }
        const auto frame = nlohmann::json::parse(text, nullptr, false);
        if (frame.is_object() && frame.contains("Buffer") && frame.at("Buffer").is_object() &&
            frame.at("Buffer").contains("Task") && frame.at("Buffer").at("Task").is_object()) {
            std::lock_guard<std::mutex> lock(_journalMutex);
            _uploadsBegun.insert(frame.at("Buffer").at("Task").value("Index", nlohmann::json()));
        }
    }

    // Waits until the upload of the task under that index has begun; a peer that never sends it
    // is not waited for long.
    void WaitForUploadStart(std::int64_t index) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(uploadSilenceMilliseconds);
        while (std::chrono::steady_clock::now() < end) {
            CheckForCancel();
            {
                std::lock_guard<std::mutex> lock(_journalMutex);
                if (_uploadsBegun.count(index) != 0) {
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Takes a task frame while the scanner plays silent or garbling: it is journaled, never served.
    bool Misbehaves(Connection connection, const std::string& text) {
        std::string misbehaviour;
        {
            std::lock_guard<std::mutex> lock(_journalMutex);
            misbehaviour = _misbehaviour;
        }
        if (misbehaviour == "answer") {
            return false;
        }
        const auto frame = nlohmann::json::parse(text, nullptr, false);
        if (!frame.is_object() || !frame.contains("Task") || !frame.at("Task").is_object()) {
            return false;
        }
        const auto& task = frame.at("Task");
        const auto type = task.value("Type", std::string());
        if (type == "Journal" || type == "Misbehave" || type == "Arrivals") {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(_journalMutex);
            _journal.push_back({type, task.value("Input", nlohmann::json())});
        }
        if (misbehaviour == "garbage") {
            const auto index = task.value("Index", nlohmann::json()).dump();
            for (const auto& garbage : {std::string("no frame at all"), std::string("[1, 2, 3]"),
                                        std::string(R"({"Task": 7})"), R"({"Task": {"Index": )" + index + "}}",
                                        R"({"Buffer": {"Index": 0, "Size": 4, "Task": {"Index": )" + index + "}}}"}) {
                SendText(connection, garbage);
            }
            Send(connection, "gar", 3);
        }
        return true;
    }

    // Takes a task frame of a type whose next task is to go unanswered: it is journaled, never served.
    bool Ignored(const std::string& text) {
        const auto frame = nlohmann::json::parse(text, nullptr, false);
        if (!frame.is_object() || !frame.contains("Task") || !frame.at("Task").is_object()) {
            return false;
        }
        const auto& task = frame.at("Task");
        const auto type = task.value("Type", nlohmann::json());
        const auto input = task.value("Input", nlohmann::json());
        std::lock_guard<std::mutex> lock(_journalMutex);
        const auto ignored = type.is_string() ? _ignored.find(type.get<std::string>()) : _ignored.end();
        if (ignored == _ignored.end() || (!ignored->second.is_null() && ignored->second != input)) {
            return false;
        }
        _ignored.erase(ignored);
        _journal.push_back({type, input});
        return true;
    }

    // Takes a "Links" or "IgnoreNext" task frame, which a test sends while the lane runs a task
    // that waits for what the test does next.
    bool ServedBesideTheLane(Connection connection, const std::string& text) {
        if (text.find("\"Links\"") == std::string::npos && text.find("\"IgnoreNext\"") == std::string::npos) {
            return false;
        }
        const auto frame = nlohmann::json::parse(text, nullptr, false);
        if (!frame.is_object() || !frame.contains("Task") || !frame.at("Task").is_object()) {
            return false;
        }
        auto answer = frame.at("Task");
        const auto type = answer.value("Type", nlohmann::json());
        if (type == "Links") {
            answer["Output"] = _links.Json();
        } else if (type == "IgnoreNext") {
            std::lock_guard<std::mutex> lock(_journalMutex);
            const auto& input = answer.at("Input");
            _ignored[input.at("type").get<std::string>()] = input.value("input", nlohmann::json());
        } else {
            return false;
        }
        answer["State"] = "Completed";
        SendText(connection, nlohmann::json{{"Task", answer}}.dump());
        return true;
    }

    // Counts the lane's tasks down for each duplicate final report still to send, and sends those due.
    void SendDueDuplicates() {
        for (auto duplicate = _duplicates.begin(); duplicate != _duplicates.end();) {
            if (duplicate->remaining-- > 0) {
                ++duplicate;
                continue;
            }
            try {
                SendTask(duplicate->connection, duplicate->answer);
            } catch (const std::exception&) {
                // The link is gone, and the task with it.
            }
            duplicate = _duplicates.erase(duplicate);
        }
    }

    // Takes a "Release" task frame, which the scan that waits for it in the handler lane cannot
    // wait behind.
    bool Released(Connection connection, const std::string& text) {
        if (text.find("\"Release\"") == std::string::npos) {
            return false;
        }
        const auto frame = nlohmann::json::parse(text, nullptr, false);
        if (!frame.is_object() || !frame.contains("Task") || !frame.at("Task").is_object() ||
            frame.at("Task").value("Type", std::string()) != "Release") {
            return false;
        }
        _streamedScan.Release();
        auto answer = frame.at("Task");
        answer["State"] = "Completed";
        SendText(connection, nlohmann::json{{"Task", answer}}.dump());
        return true;
    }

    void SendFrames(Connection& connection, const Task& task, const nlohmann::json& frames) {
        for (const auto& frame : frames) {
            if (frame.is_object() && frame.contains("repeat")) {
                const auto text =
                    Replaced(frame.at("repeat").get<std::string>(), "$INDEX", std::to_string(task.Index()));
                for (auto times = frame.at("times").get<std::int64_t>(); times > 0; --times) {
                    // As fast as the engine reads them, never so far ahead that the link is dropped.
                    while (QueuedBytes(connection) > maximumConnectionQueue / 4) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    SendText(connection, text);
                }
            } else if (frame.is_object() && frame.contains("text")) {
                SendText(connection, std::string(frame.at("text").get<std::size_t>(), 't'));
            } else if (frame.is_object()) {
                const auto bytes = frame.contains("file")
                                       ? Kor::Testing::ReadFileBytes(frame.at("file").get<std::string>())
                                       : std::string(frame.at("binary").get<std::size_t>(), 'b');
                Send(connection, bytes.data(), bytes.size());
            } else {
                SendText(connection, Replaced(frame.get<std::string>(), "$INDEX", std::to_string(task.Index())));
            }
        }
    }

    // Waits as a slow device would, ending early when the task is cancelled.
    void Wait(int milliseconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < end) {
            CheckForCancel();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::optional<int> TakeDelay(const std::string& type) {
        std::lock_guard<std::mutex> lock(_journalMutex);
        const auto delay = _delays.find(type);
        if (delay == _delays.end()) {
            return std::nullopt;
        }
        const int milliseconds = delay->second;
        _delays.erase(delay);
        return milliseconds;
    }

    std::optional<nlohmann::json> TakeScript(const std::string& type) {
        std::lock_guard<std::mutex> lock(_journalMutex);
        const auto script = _scripts.find(type);
        if (script == _scripts.end()) {
            return std::nullopt;
        }
        auto frames = std::move(script->second);
        _scripts.erase(script);
        return frames;
    }

    // How long an upload may stay silent before its "TakeUpload" fails: short, so that an upload
    // that never completes frees the task lane, which the link's later tasks wait for, long
    // before a peer gives those up.
    static constexpr int uploadSilenceMilliseconds = 3000;

    Kor::Testing::ScannerDevices _devices{*this};
    Kor::Testing::StreamedScan _streamedScan{*this, _workspace};
    Kor::Testing::CalibrationFlows _calibrationFlows{*this, _workspace, _factoryCalibrationLogsDirectory};
    std::mutex _journalMutex;
    // Indexes of tasks that wait for an upload outside the handler lane; seen by the handlers'
    // thread only.
    std::set<nlohmann::json> _waitingTasks;
    bool _resumedRun = false;
    std::map<std::string, nlohmann::json> _scripts;
    std::map<std::string, int> _delays;
    // The types of tasks to leave unanswered, with the Input they must have, when not null.
    std::map<std::string, nlohmann::json> _ignored;
    // Final reports to send again once this many more tasks of the lane have begun; seen by the
    // handlers' thread only.
    struct Duplicate {
        Connection connection;
        Task answer;
        int remaining = 0;
    };
    std::vector<Duplicate> _duplicates;
    Kor::Testing::LinkRecords _links;
    std::string _misbehaviour = "answer";
    // Task indexes whose upload header has come since their last "TakeUpload" frame.
    std::set<nlohmann::json> _uploadsBegun;
    nlohmann::json _journal = nlohmann::json::array();
    nlohmann::json _frameSizes = nlohmann::json::array();
    nlohmann::json _arrivals = nlohmann::json::array();
    Kor::Testing::AsideTasks _aside{
        [this](const Connection& connection, const std::string& text) { SendText(connection, text); }};
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "Usage: KorTestScannerProgram <workspace> [--port <port>] [--address <address>] [--no-streaming]"
                  << std::endl;
        return 1;
    }
    int port = 8081;
    std::string address = "127.0.0.1";
    bool streaming = true;
    bool refuseScannerProcessing = false;
    bool calibrationRig = false;
    for (int argument = 2; argument < argc; ++argument) {
        const std::string option = argv[argument];
        if (option == "--port" && argument + 1 < argc) {
            port = std::stoi(argv[++argument]);
        } else if (option == "--address" && argument + 1 < argc) {
            address = argv[++argument];
        } else if (option == "--no-streaming") {
            streaming = false;
        } else if (option == "--refuse-scanner-processing") {
            refuseScannerProcessing = true;
        } else if (option == "--calibration-rig") {
            calibrationRig = true;
        } else if (option == "--share-port") {
            Kor::Testing::SharePorts();
        }
    }
    TestScanner scanner(argv[1], streaming, refuseScannerProcessing, calibrationRig);
    int status = 0;
    try {
        scanner.Run(port, address, [](int listening) { std::cout << "PORT=" << listening << std::endl; });
    } catch (const std::exception& exception) {
        std::cerr << exception.what() << std::endl;
        status = 1;
    }
    return status;
}
