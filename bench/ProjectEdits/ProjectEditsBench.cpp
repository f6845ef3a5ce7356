// The file work of the project edits that exchange or rewrite several scans: an undo of a
// smoothing of four scans (exchanges of scan files with their undo copies) and a removal of
// vertices from four scans (each scan read, cut, written and exchanged), called on the open
// project; and the undo as a user interface sees it, the "UndoProjectActions" task's round trip
// to sornengine over loopback. Scans of about 250,000 vertices with normals and colours, in a
// workspace on the disk of the system's temporary folder. Only the edit itself is timed; what
// puts the project back for the next round is not.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <open3d/geometry/TriangleMesh.h>

#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Server/TaskInput.h"
#include "Kor/Sorn/Settings/RemoveVertices.h"
#include "Kor/Sorn/Settings/Smooth.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/PortProgram.h"
#include "Support/WebSocketTestClient.h"

namespace {

namespace fs = std::filesystem;
using Kor::Sorn::OpenProject;
using Kor::WebSocket::Task;

constexpr std::int32_t scanCount = 4;
constexpr int sphereResolution = 350;

Task MakeTask(const std::string& type, const nlohmann::json& input) {
    Task task(1, type);
    task["Input"] = input;
    return task;
}

void Quietly(const std::string&, std::int32_t, std::int32_t) {}

// A workspace with one project of four sphere scans, open.
class Project {
public:
    Project() {
        std::string path = (fs::temp_directory_path() / "project-edits-XXXXXX").string();
        if (mkdtemp(path.data()) == nullptr) {
            throw std::runtime_error("Cannot make a folder for the benchmark's workspace.");
        }
        m_root = path;
        m_workspace = Kor::Sorn::Workspace(m_root);
        fs::create_directories(m_workspace.ProjectsDirectory());
        fs::create_directories(m_workspace.TemporaryDirectory());
        m_open = std::make_unique<OpenProject>("Bench", m_workspace, 1000);
        for (std::int32_t scan = 1; scan <= scanCount; ++scan) {
            Kor::Geometry::Mesh mesh(*open3d::geometry::TriangleMesh::CreateSphere(10.0 + scan, sphereResolution));
            mesh.ComputeVertexNormals();
            mesh.PaintUniformColor({0.5, 0.5, 0.5});
            const auto index = m_open->project.index;
            fs::create_directories(m_workspace.ScanDirectory(index, scan));
            mesh.Write(m_workspace.ScanFilename(index, scan), true, true, true, true);
            auto task = MakeTask("NewScan", nullptr);
            Kor::Sorn::ScanDescriptor descriptor;
            descriptor.index = scan;
            m_open->NewScan(task, {descriptor}, 0);
            m_vertexCounts.push_back(mesh.vertices_.size());
        }
    }
    ~Project() {
        Close();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    const std::string& Root() const { return m_root; }
    // Stores the project and closes it, for another process to open.
    void Close() { m_open.reset(); }

    void Smooth() {
        auto task = MakeTask("Smooth", {{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 1}}}});
        m_open->Smooth(task, Kor::Sorn::ReadInput<Kor::Sorn::TaskInput::Request<Kor::Sorn::Settings::Smooth>>(task),
                       Quietly);
    }

    // Cuts a tenth of the vertices out of every scan.
    void RemoveVertices() {
        std::vector<std::int32_t> scans;
        std::vector<std::string> payloads;
        for (std::int32_t scan = 1; scan <= scanCount; ++scan) {
            scans.push_back(scan);
            std::vector<std::uint32_t> vertices;
            for (std::uint32_t vertex = 0; vertex < m_vertexCounts[scan - 1]; vertex += 10) {
                vertices.push_back(vertex);
            }
            std::string bytes(4 * vertices.size(), '\0');
            std::memcpy(bytes.data(), vertices.data(), bytes.size());
            payloads.push_back(std::move(bytes));
        }
        auto task = MakeTask("RemoveVertices", {{"scans", scans}});
        m_open->RemoveVertices(
            task, Kor::Sorn::ReadInput<Kor::Sorn::TaskInput::Request<Kor::Sorn::Settings::RemoveVertices>>(task),
            [&](std::int32_t position) {
                Kor::WebSocket::Buffer buffer;
                buffer.data = payloads.at(static_cast<std::size_t>(position));
                return buffer;
            });
    }

    void Undo() {
        auto task = MakeTask("UndoProjectActions", 1);
        m_open->Undo(task, Kor::Sorn::ReadInput<std::optional<Kor::Sorn::Settings::ActionCount>>(task));
    }

    void Redo() {
        auto task = MakeTask("RedoProjectActions", 1);
        m_open->Redo(task, Kor::Sorn::ReadInput<std::optional<Kor::Sorn::Settings::ActionCount>>(task));
    }

private:
    std::string m_root;
    Kor::Sorn::Workspace m_workspace;
    std::unique_ptr<OpenProject> m_open;
    std::vector<std::size_t> m_vertexCounts;
};

void UndoOfASmoothingOfFourScans(benchmark::State& state) {
    Project project;
    project.Smooth();
    for (auto _ : state) {
        project.Undo();
        state.PauseTiming();
        project.Redo();
        state.ResumeTiming();
    }
}
BENCHMARK(UndoOfASmoothingOfFourScans)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void RemoveVerticesFromFourScans(benchmark::State& state) {
    Project project;
    for (auto _ : state) {
        project.RemoveVertices();
        state.PauseTiming();
        project.Undo();
        state.ResumeTiming();
    }
}
BENCHMARK(RemoveVerticesFromFourScans)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The final report of the task sent with that index.
void Call(Kor::Testing::WebSocketTestClient& client, std::int64_t index, const std::string& type,
          const nlohmann::json& input) {
    client.SendText(nlohmann::json{{"Task", {{"Index", index}, {"Type", type}, {"Input", input}}}}.dump());
    for (;;) {
        const auto task = nlohmann::json::parse(client.NextText()).value("Task", nlohmann::json::object());
        const auto state = task.value("State", "");
        const bool final = state == "Completed" || state == "Failed" || state == "Cancelled";
        if (task.value("Index", std::int64_t{0}) != index || !final) {
            continue;
        }
        if (state != "Completed") {
            throw std::runtime_error("The task " + type + " did not complete: " + task.dump());
        }
        return;
    }
}

void UndoTaskOfASmoothingOfFourScans(benchmark::State& state) {
    Project project;
    project.Close();
    Kor::Testing::PortProgram engine({KOR_SORNENGINE_PROGRAM, "--port", "0", "--workspace", project.Root()});
    Kor::Testing::WebSocketTestClient client(engine.Port());
    std::int64_t index = 0;
    Call(client, ++index, "OpenProject", 1);
    Call(client, ++index, "Smooth", {{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 1}}}});
    for (auto _ : state) {
        Call(client, ++index, "UndoProjectActions", 1);
        state.PauseTiming();
        Call(client, ++index, "RedoProjectActions", 1);
        state.ResumeTiming();
    }
}
BENCHMARK(UndoTaskOfASmoothingOfFourScans)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
