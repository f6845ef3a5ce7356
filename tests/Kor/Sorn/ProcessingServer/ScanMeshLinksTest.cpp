#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <open3d/geometry/TriangleMesh.h>

#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "ProcessingServerFixture.h"
#include "Support/LogCapture.h"
#include "Support/OpenWatch.h"
#include "Support/SwapSweep.h"

namespace fs = std::filesystem;

namespace Kor::Testing::ScanMeshLinks {
namespace {

using nlohmann::json;

// The user's sphere lies this far from the project's: where a figure of it shows in an answer or
// a log line, the user's file was read. No timing or port is written with a decimal point.
constexpr double theirOffset = 9137.625;
const std::string theirMark = "9137.";

void WriteSphere(const std::string& path, const Eigen::Vector3d& offset) {
    auto sphere = open3d::geometry::TriangleMesh::CreateSphere(20, 30);
    sphere->ComputeVertexNormals();
    sphere->Translate(offset);
    Geometry::Mesh(*sphere).Write(path, true, true, true, true);
}

std::string Without(std::string text, const std::string& part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
        text.erase(at, part.size());
    }
    return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Project 1 served and open on the client's connection: scans 1 and 2 in the group "Pair" and
// scan 3 beside it, each a sphere. Beside the workspace, in a folder of its own, the user's folder
// holds a sphere far away under the name of scan 1's mesh.
class SphereProject {
public:
    SphereProject() {
        server->Start();
        client = std::make_unique<WebSocketTestClient>(server->LocalPort());
        auto& workspace = server->Workspace();
        Sorn::Project project(1, "Spheres");
        pair = project.NewGroup(0, "Pair", true, false, {}).index;
        for (const std::int32_t scan : {1, 2, 3}) {
            fs::create_directories(workspace.ScanDirectory(1, scan));
            WriteSphere(workspace.ScanFilename(1, scan),
                        scan == 3 ? Eigen::Vector3d(0.4, -0.2, 0.1) : Eigen::Vector3d::Zero());
            groups[scan] = project.NewScan(scan == 3 ? 0 : pair, scan, "", true, false, {}).index;
        }
        workspace.SaveProject(project);
        fs::create_directories(outside);
        WriteSphere(outside + "/Scan-1.ply", {theirOffset, 0, 0});
    }

    ~SphereProject() {
        // A server whose task waits for ever cannot be stopped; it is left to the end of the process.
        if (hung) {
            static_cast<void>(server.release());
            static_cast<void>(client.release());
        }
    }

    SphereProject(const SphereProject&) = delete;
    SphereProject& operator=(const SphereProject&) = delete;

    void Open() { ASSERT_EQ(Call(*client, ++index, "OpenProject", json(1)).at("State"), "Completed"); }

    std::string Mesh() const { return server->Workspace().ScanFilename(1, 1); }
    std::string Folder() const { return server->Workspace().ScanDirectory(1, 1); }
    // The text with the test's folders left out, so that no random letter of theirs reads as a figure.
    std::string Stripped(const std::string& text) const { return Without(text, directory.Path().string()); }

    TemporaryDirectory directory;
    std::unique_ptr<TestProcessingServer> server = std::make_unique<TestProcessingServer>(directory / "Workspace");
    std::unique_ptr<WebSocketTestClient> client;
    std::int64_t index = 0;
    std::int32_t pair = 0;
    std::int32_t groups[4] = {};
    const std::string holder = directory / "User";
    const std::string outside = holder + "/Outside";
    bool hung = false;
};

// A task that reads scan 1's mesh.
struct Reading {
    std::string name;
    std::string type;
    std::function<json(const SphereProject&)> input;
};

json FineAlignment(std::int32_t source, std::int32_t target) {
    return {{"source", source}, {"target", target}, {"fine", {{"method", "ICP"}, {"icp", {{"matchDistance", 2}}}}}};
}

void PrintTo(const Reading& reading, std::ostream* out) {
    *out << reading.name;
}

const Reading readings[] = {
    {"BoundingBox", "BoundingBox",
     [](const SphereProject&) {
         return json{{"selection", {{"mode", "all"}}}, {"axisAligned", true}};
     }},
    {"AlignOfOneScan", "Align", [](const SphereProject& p) { return FineAlignment(p.groups[1], p.groups[3]); }},
    {"AlignOfSeveralScans", "Align", [](const SphereProject& p) { return FineAlignment(p.pair, p.groups[3]); }},
    {"ScanData", "ScanData",
     [](const SphereProject&) {
         return json{{"index", 1}, {"buffers", {"Position"}}};
     }},
};

// What stands in the way of scan 1's mesh, put there before the project is opened or while it is
// open (a link at the scan's folder before that fails the opening itself); it gives the place that
// the failure names and the words that end the failure.
struct Obstacle {
    std::string name;
    bool whileOpen;
    std::function<std::string(const SphereProject&)> put;
    std::function<std::string(const std::string& place)> ending;
};

std::string LinkTheMesh(const SphereProject& p) {
    fs::remove(p.Mesh());
    fs::create_symlink(p.outside + "/Scan-1.ply", p.Mesh());
    return p.Mesh();
}

std::string LinkTheFolder(const SphereProject& p) {
    fs::remove_all(p.Folder());
    fs::create_directory_symlink(p.outside, p.Folder());
    return p.Folder();
}

std::string PipeAtTheMesh(const SphereProject& p) {
    fs::remove(p.Mesh());
    EXPECT_EQ(mkfifo(p.Mesh().c_str(), 0600), 0) << std::strerror(errno);
    return p.Mesh();
}

std::string LinkEnding(const std::string& link) {
    return ": " + link + " is a symbolic link, which is never followed.";
}

std::string PipeEnding(const std::string& pipe) {
    return pipe + ": it is a named pipe, not a file.";
}

const Obstacle obstacles[] = {
    {"ALinkAtTheMesh", false, LinkTheMesh, LinkEnding},
    {"ALinkAtTheMeshPutInWhileOpen", true, LinkTheMesh, LinkEnding},
    {"ALinkAtTheScanFolderPutInWhileOpen", true, LinkTheFolder, LinkEnding},
    {"ANamedPipeAtTheMesh", true, PipeAtTheMesh, PipeEnding},
};

void PrintTo(const std::tuple<Reading, Obstacle>& row, std::ostream* out) {
    *out << std::get<0>(row).name << " with " << std::get<1>(row).name;
}

class ScanMeshLinksTest : public ::testing::TestWithParam<std::tuple<Reading, Obstacle>> {};

// A link at scan 1's mesh or at its folder, to the user's sphere far away, whether it was there
// when the project was opened or came while it is open, fails the task with the link sentence, and
// a named pipe there with a sentence that names it: nothing of the user's sphere shows in the
// answer or in the log, and nothing in the user's folder is opened. A read by the mesh's path
// answered with the user's sphere.
TEST_P(ScanMeshLinksTest, TheTaskFailsNamingItAndReadsNothingBehindIt) {
    const auto& [reading, obstacle] = GetParam();
    SphereProject project;
    std::string place;
    if (!obstacle.whileOpen) {
        place = obstacle.put(project);
    }
    ASSERT_NO_FATAL_FAILURE(project.Open());
    if (obstacle.whileOpen) {
        place = obstacle.put(project);
    }
    OpenWatch watch(project.outside);
    const LogCapture log;

    const auto exchange = CallForBuffers(*project.client, ++project.index, reading.type, reading.input(project));

    const auto& report = exchange.report;
    EXPECT_EQ(report.at("State"), "Failed") << report;
    const std::string error = report.value("Error", "");
    EXPECT_EQ(error.rfind("Cannot ", 0), 0U) << error;
    EXPECT_TRUE(EndsWith(error, obstacle.ending(place)))
        << error << "\nexpected it to end with " << obstacle.ending(place);
    EXPECT_FALSE(report.contains("Output")) << report;
    EXPECT_TRUE(exchange.buffers.empty()) << exchange.buffers.size() << " buffers sent";
    EXPECT_EQ(project.Stripped(report.dump()).find(theirMark), std::string::npos) << report;
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(project.Stripped(line.text).find(theirMark), std::string::npos) << line.text;
    }
    EXPECT_EQ(watch.Taken(), "") << "opened in the user's folder";
}

INSTANTIATE_TEST_SUITE_P(Readings, ScanMeshLinksTest,
                         ::testing::Combine(::testing::ValuesIn(readings), ::testing::ValuesIn(obstacles)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

class PipeSwapTest : public ::testing::TestWithParam<Reading> {};

// The final report of the client's task, past the buffers that come before it.
json FinalReport(WebSocketTestClient& client) {
    for (;;) {
        const auto frame = client.Next();
        if (!frame.text) {
            continue;
        }
        const auto message = json::parse(frame.payload);
        if (message.contains("Task") && IsFinalReport(message.at("Task"))) {
            return message.at("Task");
        }
    }
}

// Opens the named pipe at either place for writing and closes it again, so that a reader that
// waits in opening it goes on and reads its end.
void ReleaseWaitingReaders(const std::vector<std::string>& places) {
    for (const auto& place : places) {
        const UniqueDescriptor writer(open(place.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        static_cast<void>(writer);
    }
}

// Another process exchanges scan 1's mesh with a named pipe just before one call of the task that
// resolves a path, each in turn, for good or for one call. The task never waits on the pipe: its
// answer comes, another client is answered meanwhile, and a task that met the pipe fails naming
// it. A mesh reader that examined the file by its path and then opened it by the path again waited
// for a writer that never comes, and with it every client of the engine.
TEST_P(PipeSwapTest, ThePipeIsNamedAndWaitedForByNothing) {
    const Reading& reading = GetParam();
    SphereProject project;
    ASSERT_NO_FATAL_FAILURE(project.Open());
    const std::string mesh = project.Mesh();
    const std::string pipe = project.directory / "Pipe";
    const json input = reading.input(project);
    for (const std::int64_t lasting : {0, 1}) {
        if (project.hung) {
            break;
        }
        SCOPED_TRACE(lasting > 0 ? "exchanged for one call" : "exchanged for good");
        json report;
        std::string unanswered;
        SweepSwaps(mesh, pipe, lasting,
                   {[&] {
                        fs::remove(mesh);
                        fs::remove(pipe);
                        WriteSphere(mesh, Eigen::Vector3d::Zero());
                        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
                    },
                    [&] {
                        // Once a task waited, the rest of the sweep asks nothing more.
                        if (project.hung) {
                            return;
                        }
                        unanswered.clear();
                        json task{{"Index", ++project.index}, {"Type", reading.type}, {"Input", input}};
                        project.client->SendText(json{{"Task", task}}.dump());
                        try {
                            WebSocketTestClient other(project.server->LocalPort());
                            const auto listed = Call(other, 1, "ListProjects");
                            if (listed.at("State") != "Completed") {
                                unanswered = "another client's listing failed: " + listed.dump();
                            }
                            report = FinalReport(*project.client);
                        } catch (const std::exception& error) {
                            unanswered = std::string("no answer came in time: ") + error.what();
                            project.hung = true;
                            ReleaseWaitingReaders({mesh, pipe});
                        }
                    },
                    [&](const SwapReport&) -> std::string {
                        if (!unanswered.empty() || project.hung) {
                            return std::exchange(unanswered, "");
                        }
                        if (report.value("State", "") == "Completed") {
                            return "";
                        }
                        const std::string error = report.value("Error", "");
                        return error.find(": it is a named pipe, not a file.") != std::string::npos
                                   ? ""
                                   : "failed without naming the pipe: " + report.dump();
                    }});
    }
}

INSTANTIATE_TEST_SUITE_P(Readings, PipeSwapTest, ::testing::ValuesIn(readings),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace Kor::Testing::ScanMeshLinks
