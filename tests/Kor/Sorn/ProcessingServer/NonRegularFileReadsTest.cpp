#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/LogCapture.h"
#include "TaskScenario.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using nlohmann::json;

// What may stand in place of a file that a task reads, and the words that name it.
struct Stranger {
    const char* name;
    mode_t kind;
    const char* words;
};

const Stranger strangers[] = {
    {"named pipe", S_IFIFO, "a named pipe"},
    {"socket", S_IFSOCK, "a socket"},
    {"device", S_IFCHR, "a device"},
};

// Puts the pipe, socket or device in the file's place. A socket is bound at a short name first and renamed
// into place: the path of a socket is limited to a hundred-odd bytes.
void PutInPlace(const std::string& path, const Stranger& stranger, const std::string& root) {
    fs::remove(path);
    if (stranger.kind == S_IFIFO) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    } else if (stranger.kind == S_IFSOCK) {
        const std::string bound = root + "/socket";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(bound.size(), sizeof address.sun_path) << bound;
        std::strcpy(address.sun_path, bound.c_str());
        const UniqueDescriptor socket(::socket(AF_UNIX, SOCK_STREAM, 0));
        ASSERT_TRUE(socket.IsOpen()) << std::strerror(errno);
        ASSERT_EQ(bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        fs::rename(bound, path);
    } else {
        // The null device's numbers: only a process that may make devices can, as the test
        // machines' root may.
        ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0)
            << "Cannot make a device at " << path << ": " << std::strerror(errno)
            << ". The test needs a process that may make devices (root).";
    }
}

std::string ScanMesh(const std::string& root) {
    return Sorn::Workspace(root).ScanFilename(1, 1);
}

// The record of the vertices that the last cut removed, in the project's temporary area.
std::string CutRecord(const std::string& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().rfind("RemovedElements-", 0) == 0) {
            return entry.path().string();
        }
    }
    ADD_FAILURE() << "The cut left no record of the removed vertices below " << root;
    return root + "/RemovedElements-1";
}

// Scan 1's mesh, once no merge is left that the merge could take up again without reading it.
std::string ScanMeshUnmerged(const std::string& root) {
    fs::remove_all(Sorn::Workspace(root).ProjectMergeDirectory(1));
    return ScanMesh(root);
}

// The textured merge's mesh, which MergeData names by its step.
std::string MergeMesh(const std::string& root) {
    const Sorn::Workspace workspace(root);
    return Sorn::Merge(workspace, 1).MeshFilename(Sorn::Merge::textured);
}

const Request cutScans{"RemoveVertices", {{"scans", {1, 2}}}, {VertexPayload({0}), VertexPayload({0})}};

// A task that reads the file, with the setup that gives it the file to read and the step that
// tells which file that is (and clears what would spare the task reading it).
struct Reader {
    const char* name;
    std::vector<Request> setup;
    Request request;
    std::function<std::string(const std::string& root)> file;
    // A scan that cannot be read is logged and passed over, and the task completes with the rest.
    bool passesOver = false;
};

const Reader readers[] = {
    {"Smooth", {}, {"Smooth", {{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 1}}}}, {}}, ScanMesh},
    {"RemoveVertices", {}, cutScans, ScanMesh, true},
    {"Export", {}, {"Export", {{"format", "ply"}, {"texture", false}}, {}}, ScanMesh},
    {"Merge", {}, {"Merge", {{"selection", {{"mode", "all"}}}}, {}}, ScanMeshUnmerged},
    {"BoundingBox", {}, {"BoundingBox", {{"selection", {{"mode", "all"}}}, {"axisAligned", true}}, {}}, ScanMesh},
    {"ScanData", {}, {"ScanData", {{"index", 1}, {"buffers", {"Position"}}}, {}}, ScanMesh},
    {"DownloadProject", {}, {"DownloadProject", 1, {}}, ScanMesh},
    {"UndoProjectActions", {cutScans}, {"UndoProjectActions", 1, {}}, CutRecord},
    {"MergeData",
     {},
     {"MergeData", {{"index", 0}, {"mergeStep", "Textured"}, {"buffers", {"Position"}}}, {}},
     MergeMesh},
};

// A named pipe, a socket or a device in place of a file that a task reads is named as what it is,
// and the task fails at once: it never waits on a named pipe for a writer, which would leave
// every other client unanswered and the engine deaf to anything but SIGKILL, nor leaves the file
// out in silence. Another client is answered while the task runs.
TEST(NonRegularFileReadsTest, ATaskNamesAPipeSocketOrDeviceInPlaceOfAFileItReads) {
    for (const Reader& reader : readers) {
        for (const Stranger& stranger : strangers) {
            SCOPED_TRACE(std::string(reader.name) + " with a " + stranger.name + " in place of the file");
            const LogCapture log;
            auto scenario = std::make_unique<Scenario>(reader.setup);
            const std::string file = reader.file(scenario->Root());
            ASSERT_NO_FATAL_FAILURE(PutInPlace(file, stranger, scenario->Root()));
            json report;
            try {
                scenario->Dispatch(reader.request);
                WebSocketTestClient other(scenario->Port());
                other.SendText(json{{"Task", {{"Index", 1}, {"Type", "ListProjects"}}}}.dump());
                EXPECT_EQ(ReportsUntilFinal(other).back().at("State"), "Completed");
                report = scenario->Await();
            } catch (const std::exception& error) {
                ADD_FAILURE() << "No final report came in time, or data came in its place: " << error.what();
                // The engine hangs in the task; its server cannot be stopped, so it is left to
                // the end of the process rather than wait for it for ever.
                static_cast<void>(scenario.release());
                continue;
            }
            const std::string naming = file + ": it is " + stranger.words + ", not a file.";
            if (reader.passesOver) {
                EXPECT_EQ(report.at("State"), "Completed") << report;
                EXPECT_TRUE(log.Contains(google::GLOG_ERROR, naming)) << "expected the log to name " << naming;
            } else {
                EXPECT_EQ(report.at("State"), "Failed") << report;
                EXPECT_NE(report.value("Error", "").find(naming), std::string::npos)
                    << report << "\nexpected it to name " << naming;
            }
        }
    }
}

} // namespace
} // namespace Kor::Testing
