#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Support/ChildProcess.h"
#include "Support/CrashSweep.h"
#include "Support/FileFaults.h"
#include "Support/SphereScans.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::Merge;

struct Request {
    std::vector<Merge::Scan> scans;
    float voxelSize;
    std::int32_t faceCount;
};

// One merge request with every step, run as the processing server runs it.
void RunRequest(const std::string& directory, const Request& request) {
    Merge merge(directory);
    merge.maximumAtlasSize = 128;
    Sorn::Settings::Merge::Remesh remesh;
    remesh.voxelSize = request.voxelSize;
    Sorn::Settings::Merge::Simplify simplify;
    simplify.faceCount = request.faceCount;
    merge.CombineProgressTotal(request.scans);
    merge.RemeshProgressTotal(Sorn::Settings::Merge::Medium);
    merge.SimplifyProgressTotal(simplify);
    merge.TexturizeProgressTotal();
    const auto quietly = [](const std::string&, std::int32_t, std::int32_t) {};
    merge.Combine(request.scans, [](const std::string&) {});
    merge.Remesh(remesh, quietly);
    merge.Simplify(simplify, quietly);
    merge.Texturize([](const std::string&) {});
}

// The GL work of the texture step runs in forked children only, so that none inherits a context:
// a child of a process whose GL driver has started its worker threads waits for them forever.
// That is also why this test has a binary of its own, where no test runs GL in the parent
// whatever the order.
int RunInChild(const std::string& directory, const Request& request) {
    return Testing::RunInChild([&] { RunRequest(directory, request); });
}

json StoredMeshes(const std::string& directory) {
    json settings;
    ReadJson(directory + "/Settings.json", settings);
    return settings.at("meshes");
}

// A request killed at each of its file commits in turn, from the first to the last, over the
// results of another request: every mesh left on disk reads whole, and the earlier request run
// again afterwards gives its own results, never a mesh that the killed one wrote. The killed
// request changes the scans, or only the later steps' settings, so that the settings file holds
// those of the earlier request when a new mesh lands.
TEST(MergeCrashTest, AKilledMergeLeavesNoMeshThatALaterMergeMisuses) {
    const TemporaryDirectory root;
    const auto scans = SphereScans(root.Path().string());
    const Request first{scans, 2.0f, 100};
    const std::string reference = root / "Reference";
    ASSERT_EQ(RunInChild(reference, first), 0);
    const json expected = StoredMeshes(reference);
    ASSERT_EQ(expected.size(), 4U);

    const std::string directory = root / "Merge";
    for (const Request& second : {Request{{scans[0], scans[1]}, 1.0f, 300}, Request{scans, 1.0f, 300}}) {
        KillSweep sweep;
        sweep.what = "the merge of " + std::to_string(second.scans.size()) + " scans";
        sweep.limit = 500;
        sweep.fresh = [&] {
            fs::remove_all(directory);
            fs::copy(reference, directory, fs::copy_options::recursive);
        };
        sweep.runKilledAt = [&](std::int64_t commit) {
            return Testing::RunInChild([&] {
                FileFaults::Arm(commit, FileFaults::Fault::Kill);
                RunRequest(directory, second);
            });
        };
        sweep.check = [&](std::int64_t, bool completed) {
            if (completed) {
                return;
            }
            for (const auto& entry : fs::directory_iterator(directory)) {
                if (entry.path().extension() == ".ply") {
                    Geometry::AnyMesh mesh;
                    EXPECT_NO_THROW(Geometry::Asset::ReadPLY(entry.path().string(), mesh, true)) << entry.path();
                }
            }
            ASSERT_EQ(RunInChild(directory, first), 0);
            EXPECT_EQ(StoredMeshes(directory), expected);
            for (std::int32_t step = 0; step <= 3; ++step) {
                Geometry::AnyMesh mesh;
                Geometry::Asset::ReadPLY(directory + "/" + Sorn::MeshName(step) + ".ply", mesh, true);
                EXPECT_EQ(mesh.TriangleCount(), expected[step][1].at("triangles").get<std::size_t>());
            }
        };
        std::int64_t kills = 0;
        ASSERT_NO_FATAL_FAILURE(kills = SweepKills(sweep));
        // Every step that runs commits its mesh and the settings at least.
        EXPECT_GE(kills, 6);
    }
}

} // namespace
} // namespace Kor::Testing
