/*
 * Builds a workspace on disk, serves it, sends it tasks over one client connection and turns what
 * the client and the disk show into two maps of text that can be compared. The constructor writes
 * project 1 before a task opens it, then runs the setup's tasks in order. After that, Send or the
 * pair Dispatch and Await exchange tasks, and Now takes the snapshot that StateDifference and
 * OutsideTemporary work on. Await takes the next final report on the connection without checking
 * whose it is, so a dispatched task has to be awaited before Send or Now is called.
 */
#include "TaskScenario.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <open3d/geometry/TriangleMesh.h>

#include "Kor/Core/Zip.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Support/MergeResult.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace Kor::Testing {

namespace {

// The names of a set of exchanges, and of the spare copy of the project file in a change's record,
// end with the sizes, times and numbers of the files that each scenario wrote anew: only the pair
// that they name, or that the name is a spare's, is the same in every run.
std::string WithoutMarks(const std::string& path) {
    const auto spare = path.find("/Change/Keeping~");
    if (spare != std::string::npos) {
        return path.substr(0, spare + std::string("/Change/Keeping~").size());
    }
    if (path.find("/Exchanges-") == std::string::npos) {
        return path;
    }
    // Only the last part of the path is searched, and it is cut at its second equals sign:
    // "P/Exchanges-3=4=77" becomes "P/Exchanges-3=4". With fewer than two signs the path stays
    // whole.
    const auto first = path.find('=', path.rfind('/'));
    const auto second = first == std::string::npos ? first : path.find('=', first + 1);
    return second == std::string::npos ? path : path.substr(0, second);
}

const std::string& ProjectArchive() {
    // Made on the first call and kept, so that later uploads send the same bytes. The scan's file
    // and the saved project must be on disk before ZipDirectory reads the project's directory.
    static const std::string bytes = [] {
        TemporaryDirectory directory;
        Sorn::Workspace workspace(directory / "Workspace");
        Sorn::Project project(1, "Uploaded");
        fs::create_directories(workspace.ScanDirectory(1, 1));
        WriteFileBytes(workspace.ScanFilename(1, 1), BoxFile());
        project.NewScan(0, 1, "", true, false, {0.5f, 0.25f, 1, 1});
        workspace.SaveProject(project);
        const auto archive = directory / "Uploaded.zip";
        ZipDirectory(archive, workspace.ProjectDirectory(1), [](unsigned long, const std::vector<std::string>&) {});
        return ReadFileBytes(archive);
    }();
    return bytes;
}

// Returns a reference either to a static string or to the argument itself, so the buffer must
// outlive the use of the result. Text equal to one of the two constants can't be sent literally.
const std::string& UploadBytes(const std::string& buffer) {
    if (buffer == boxUpload) {
        return BoxFile();
    }
    return buffer == projectUpload ? ProjectArchive() : buffer;
}

// 64-bit FNV-1a; the product wraps modulo 2^64 by design. Bytes are read as unsigned, because a
// negative char would be sign-extended and flip the upper bits too.
std::uint64_t Hash(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char byte : bytes) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    return hash;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, or it would be found
    // without end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

void StripRunDetails(json& value) {
    if (value.is_object()) {
        for (const char* key : {"color", "modified", "size"}) {
            value.erase(key);
        }
    }
    // Arrays are entered as well as objects, so the keys go at any depth, such as in a list of
    // groups. Erasing a key that an object lacks does nothing.
    if (value.is_structured()) {
        for (auto& item : value) {
            StripRunDetails(item);
        }
    }
}

// Stops the constructor with the full report, so that a broken setup is not mistaken for a
// difference made by the task under test.
void Require(const json& report) {
    if (report.at("State") != "Completed") {
        throw std::runtime_error("A task of the setup did not complete: " + report.dump());
    }
}

} // namespace

const std::string& BoxFile() {
    static const std::string bytes = [] {
        TemporaryDirectory directory;
        const auto path = directory / "Box.ply";
        Geometry::Mesh(*open3d::geometry::TriangleMesh::CreateBox(1, 1, 1)).Write(path, true, true, true, true);
        return ReadFileBytes(path);
    }();
    return bytes;
}

std::string VertexPayload(const std::vector<std::uint32_t>& vertices) {
    std::string bytes(4 * vertices.size(), '\0');
    // The indexes keep the host's byte order: 258 becomes 02 01 00 00 on a little-endian machine.
    std::memcpy(bytes.data(), vertices.data(), bytes.size());
    return bytes;
}

bool operator==(const State& a, const State& b) {
    return a.memory == b.memory && a.disk == b.disk;
}

std::ostream& operator<<(std::ostream& out, const State& state) {
    for (const auto& [name, value] : state.memory) {
        out << "\n  " << name << ": " << value;
    }
    for (const auto& [path, value] : state.disk) {
        out << "\n  " << path << " " << value;
    }
    return out;
}

namespace {

// The first pass finds new and changed entries, the second those only the reference has. A state
// of a=1, b=2 against b=3, c=4 gives "a is new: 1", "b is 2 instead of 3" and "c is gone: 4".
void AddDifferences(const std::map<std::string, std::string>& state,
                    const std::map<std::string, std::string>& reference, std::string& difference) {
    for (const auto& [name, value] : state) {
        const auto other = reference.find(name);
        if (other == reference.end()) {
            difference += "\n  " + name + " is new: " + value;
        } else if (other->second != value) {
            difference += "\n  " + name + " is " + value + " instead of " + other->second;
        }
    }
    for (const auto& [name, value] : reference) {
        if (state.count(name) == 0) {
            difference += "\n  " + name + " is gone: " + value;
        }
    }
}

} // namespace

std::string StateDifference(const State& state, const State& reference) {
    std::string difference;
    AddDifferences(state.memory, reference.memory, difference);
    AddDifferences(state.disk, reference.disk, difference);
    return difference;
}

State OutsideTemporary(State state) {
    for (auto entry = state.disk.begin(); entry != state.disk.end();) {
        // Matches only at the start of the path, so a folder of that name deeper down stays.
        // Erasing returns the next entry, as the erased iterator may not be advanced.
        entry = entry->first.rfind("Temporary", 0) == 0 ? state.disk.erase(entry) : std::next(entry);
    }
    return state;
}

Scenario::Scenario(const std::vector<Request>& setup) {
    server.Start();
    client = std::make_unique<WebSocketTestClient>(server.LocalPort());
    auto& workspace = server.Workspace();
    Sorn::Project project(1, "Sample");
    std::vector<Sorn::Merge::Scan> scans;
    for (const std::int32_t scan : {1, 2}) {
        fs::create_directories(workspace.ScanDirectory(1, scan));
        WriteFileBytes(workspace.ScanFilename(1, scan), BoxFile());
        project.NewScan(0, scan, "", true, false, {});
        scans.push_back({workspace.ScanFilename(1, scan), {0, 0, 0}, {0, 0, 0}, {}});
    }
    for (auto& group : project.groups.groups) {
        // Fixed colours let two scenarios compare even when strip is false and colours stay in the
        // text.
        group.color = {0.5f, 0.25f, 1, 1};
    }
    workspace.SaveProject(project);
    fs::create_directories(workspace.ProjectHeatMapDirectory(1));
    WriteFileBytes(workspace.ProjectHeatMapDirectory(1) + "/Source.ply", BoxFile());
    WriteFileBytes(workspace.ProjectHeatMapDirectory(1) + "/Distances.bin", std::string(32, '\7'));
    Require(Send({"OpenProject", 1, {}}));
    WriteMergeResult(workspace.ProjectMergeDirectory(1), scans, Sorn::Merge::textured);
    for (const auto& request : setup) {
        Require(Send(request));
    }
}

json Scenario::Send(const Request& request, std::int64_t taskIndex) {
    Dispatch(request, taskIndex);
    return Await();
}

void Scenario::Dispatch(const Request& request, std::int64_t taskIndex) {
    // A given index leaves the counter alone. With an empty setup, OpenProject took 1, so a task
    // sent with 100 goes out as 100 and the next one without an index as 2.
    json task{{"Index", taskIndex > 0 ? taskIndex : ++index}, {"Type", request.type}};
    if (!request.input.is_null()) {
        task["Input"] = request.input;
    }
    client->SendText(json{{"Task", task}}.dump());
    for (std::size_t i = 0; i < request.buffers.size(); ++i) {
        const auto& bytes = UploadBytes(request.buffers[i]);
        // Announces the binary message that follows it, with the size of the bytes really sent,
        // not of the constant that stood for them.
        client->SendText(json{{"Buffer", {{"Index", i}, {"Size", bytes.size()}, {"Task", task}}}}.dump());
        client->SendBinary(bytes);
    }
}

json Scenario::Await() {
    auto report = ReportsUntilFinal(*client).back();
    report.erase("Index");
    return report;
}

int Scenario::Port() const {
    return server.LocalPort();
}

std::string Scenario::Text(json value, bool strip) const {
    if (strip) {
        StripRunDetails(value);
    }
    std::string text = value.dump();
    // Replaced after the dump, so that the root is found inside any string of the value. The
    // workspace lies below it and reads as <root>/Workspace.
    Replace(text, directory.Path().string(), "<root>");
    return text;
}

State Scenario::Now(bool strip) {
    State state;
    // These three tasks run before the disk is read, so files they write are part of the snapshot.
    // They also advance the index counter and open project 1 again.
    state.memory["open"] = Text(Send({"OpenProject", 1, {}}), strip);
    state.memory["actions"] = Text(Send({"ListProjectActions", json(), {}}), strip);
    state.memory["projects"] = Text(Send({"ListProjects", json(), {}}), strip);
    const auto root = Root();
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto relative = fs::relative(entry.path(), root).string();
        const auto path = strip ? WithoutMarks(relative) : relative;
        if (!entry.is_regular_file()) {
            state.disk[path] = entry.is_directory() ? "folder" : "other";
            continue;
        }
        std::string bytes = ReadFileBytes(entry.path());
        if (strip && entry.path().extension() == ".json") {
            // Size and hash are then those of the stripped text, not of the file, since a date or
            // colour of another length would change both. A file that doesn't parse throws.
            bytes = Text(json::parse(bytes), true);
        }
        state.disk[path] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(Hash(bytes));
    }
    return state;
}

std::string Scenario::Root() {
    return server.Workspace().WorkspaceDirectory();
}

} // namespace Kor::Testing
