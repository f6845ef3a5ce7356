#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/GridMesh.h"
#include "Support/LogCapture.h"
#include "Support/NonRegularFiles.h"
#include "Support/PathFaults.h"
#include "Support/ScanPhotos.h"
#include "TaskScenario.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using nlohmann::json;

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

// Scans 1 and 2 each with a photo and the parameters of the camera that took it, for a merge that
// textures them.
void GivePhotos(const std::string& root) {
    const Sorn::Workspace workspace(root);
    for (const std::int32_t scan : {1, 2}) {
        WriteScanPhoto(workspace, 1, scan);
    }
}

std::string MergePhoto(const std::string& root) {
    GivePhotos(root);
    return Sorn::Workspace(root).ScanTextureFilename(1, 1, 0);
}

std::string MergeParameters(const std::string& root) {
    GivePhotos(root);
    return Sorn::Workspace(root).ScanParametersFilename(1, 1);
}

// Scan 1's texture, once scans 1 and 2 are meshes with texture coordinates that name their photos,
// as a textured scan is kept.
std::string ScanTexture(const std::string& root) {
    const Sorn::Workspace workspace(root);
    for (const std::int32_t scan : {1, 2}) {
        Geometry::AnyMesh mesh = GridMesh(3, 3, 1.0f, [](int, int) { return 0.0f; });
        mesh.texture = workspace.ScanTextureFilename(1, scan, 0);
        fs::create_directories(workspace.ScanTextureDirectory(1, scan));
        cv::imwrite(mesh.texture, cv::Mat(4, 4, CV_8UC3, cv::Scalar(20, 40, 60)));
        Geometry::Asset::WritePLY(workspace.ScanFilename(1, scan), mesh);
    }
    return workspace.ScanTextureFilename(1, 1, 0);
}

// The textured merge's image, which the merge's mesh names.
std::string MergeTexture(const std::string& root) {
    const Sorn::Workspace workspace(root);
    return Sorn::Merge(workspace, 1).TextureFilename();
}

std::string ScanParameters(const std::string& root) {
    return Sorn::Workspace(root).ScanParametersFilename(1, 1);
}

std::string CameraCalibration(const std::string& root) {
    const Sorn::Workspace workspace(root);
    fs::create_directories(fs::path(workspace.CameraCalibrationFilename()).parent_path());
    return workspace.CameraCalibrationFilename();
}

std::string CalibrationCards(const std::string& root) {
    const Sorn::Workspace workspace(root);
    fs::create_directories(fs::path(workspace.CalibrationCardFilename()).parent_path());
    return workspace.CalibrationCardFilename();
}

const Request cutOneVertexEach{"RemoveVertices", {{"scans", {1, 2}}}, {VertexPayload({0}), VertexPayload({0})}};

// A task that reads the file, with the setup that gives it the file to read and the step that
// tells which file that is (and clears what would spare the task reading it).
struct Reader {
    const char* name;
    std::vector<Request> setup;
    Request request;
    std::function<std::string(const std::string& root)> file;
    // A scan that cannot be read is logged and passed over, and the task completes with the rest;
    // cards that cannot be used give way to the default cards, and scan parameters that cannot be
    // brought up to date stay as they are, each with a warning.
    bool passesOver = false;
    google::LogSeverity logged = google::GLOG_ERROR;
};

const Request texturingMerge{"Merge", {{"selection", {{"mode", "all"}}}, {"texturize", true}}, {}};

const Reader readers[] = {
    {"Smooth", {}, {"Smooth", {{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 1}}}}, {}}, ScanMesh},
    {"RemoveVertices", {}, cutOneVertexEach, ScanMesh, true},
    {"Export", {}, {"Export", {{"format", "ply"}, {"texture", false}}, {}}, ScanMesh},
    {"Merge", {}, {"Merge", {{"selection", {{"mode", "all"}}}}, {}}, ScanMeshUnmerged},
    {"BoundingBox", {}, {"BoundingBox", {{"selection", {{"mode", "all"}}}, {"axisAligned", true}}, {}}, ScanMesh},
    {"ScanData", {}, {"ScanData", {{"index", 1}, {"buffers", {"Position"}}}, {}}, ScanMesh},
    {"DownloadProject", {}, {"DownloadProject", 1, {}}, ScanMesh},
    {"UndoProjectActions", {cutOneVertexEach}, {"UndoProjectActions", 1, {}}, CutRecord},
    {"MergeData",
     {},
     {"MergeData", {{"index", 0}, {"mergeStep", "Textured"}, {"buffers", {"Position"}}}, {}},
     MergeMesh},
    {"Merge's photo", {}, texturingMerge, MergePhoto},
    {"Merge's scan parameters", {}, texturingMerge, MergeParameters},
    {"Export's texture", {}, {"Export", {{"format", "ply"}, {"texture", true}}, {}}, ScanTexture},
    {"ExportMerge's texture", {}, {"ExportMerge", {{"format", "ply"}, {"texture", true}}, {}}, MergeTexture},
    {"SetCalibrationCards",
     {},
     {"SetCalibrationCards", json::array(), {}},
     CalibrationCards,
     true,
     google::GLOG_WARNING},
    {"ExportLogs", {}, {"ExportLogs", {}, {}}, CameraCalibration},
    {"OpenProject's repair",
     {{"CloseProject", {}, {}}},
     {"OpenProject", 1, {}},
     ScanParameters,
     true,
     google::GLOG_WARNING},
};

// A named pipe, a socket or a device in place of a file that a task reads is named as what it is,
// and the task fails at once: it never waits on a named pipe for a writer, which would leave
// every other client unanswered and the engine deaf to anything but SIGKILL, nor leaves the file
// out in silence (an export without the scan's or the merge's texture, a merge's texture without a
// scan's photos). It never opens it either: opening a device may act on it. Another client is
// answered while the task runs.
TEST(NonRegularFileReadsTest, ATaskNamesAPipeSocketOrDeviceInPlaceOfAFileItReads) {
    for (const Reader& reader : readers) {
        for (const NonRegularFile& stranger : nonRegularFiles) {
            SCOPED_TRACE(std::string(reader.name) + " with a " + stranger.name + " in place of the file");
            const LogCapture log;
            const PathFaultsScope faults;
            auto scenario = std::make_unique<Scenario>(reader.setup);
            const std::string file = reader.file(scenario->Root());
            ASSERT_NO_FATAL_FAILURE(PutNonRegularFile(file, stranger, scenario->Root()));
            PathFaults::RecordSpecialOpenings(scenario->Root());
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
                EXPECT_TRUE(log.Contains(reader.logged, naming)) << "expected the log to name " << naming;
            } else {
                EXPECT_EQ(report.at("State"), "Failed") << report;
                EXPECT_NE(report.value("Error", "").find(naming), std::string::npos)
                    << report << "\nexpected it to name " << naming;
            }
            // Closing the project on the way out reads the project's files again.
            scenario.reset();
            EXPECT_EQ(PathFaults::TakeSpecialOpenings(), "") << "opened before it was named";
        }
    }
}

} // namespace
} // namespace Kor::Testing
