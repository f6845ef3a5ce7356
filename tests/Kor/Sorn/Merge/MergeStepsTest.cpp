#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <open3d/geometry/TriangleMesh.h>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Support/LogCapture.h"
#include "Support/PathFaults.h"
#include "Support/SphereScans.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "Support/UnopenedMesh.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::Merge;
using Method = Sorn::Settings::Merge::Simplify::Method;

class MergeStepsTest : public ::testing::Test {
protected:
    MergeStepsTest() : scans(SphereScans(root.Path().string())) {}

    std::string File(std::int32_t step) const { return directory + "/" + Sorn::MeshName(step) + ".ply"; }
    fs::file_time_type Time(const std::string& path) const { return fs::last_write_time(path); }

    Merge Combined() {
        Merge merge(directory);
        merge.maximumAtlasSize = 256;
        merge.Combine(scans, [](const std::string&) {});
        return merge;
    }

    static void Quietly(const std::string&, std::int32_t, std::int32_t) {}

    TemporaryDirectory root;
    std::string directory = root / "Merge";
    std::vector<Merge::Scan> scans;
};

// The scans are joined in world coordinates with a report per scan; the same list again keeps
// Combined.ply and only moves the last step.
TEST_F(MergeStepsTest, CombineJoinsTheScansInTheWorldOnce) {
    std::vector<std::string> texts;
    Merge merge(directory);
    merge.Combine(scans, [&](const std::string& text) { texts.push_back(text); });
    EXPECT_EQ(texts, (std::vector<std::string>{"Combine scan 1 of 3", "Combine scan 2 of 3", "Combine scan 3 of 3",
                                               "Combine scans complete."}));
    const Geometry::Mesh sphere(scans[0].filename);
    const Geometry::Mesh combined(File(0));
    ASSERT_EQ(combined.vertices_.size(), 3 * sphere.vertices_.size());
    ASSERT_EQ(combined.triangles_.size(), 3 * sphere.triangles_.size());
    const RigidTransform third(cv::Vec3d(0, 0, 0.4), cv::Vec3d(0.2, 0, 0));
    for (std::size_t v = 0; v < sphere.vertices_.size(); v += 17) {
        const Eigen::Vector3d& p = sphere.vertices_[v];
        const cv::Vec3d expected = third.rotation * cv::Vec3d(p.x(), p.y(), p.z()) + third.translation;
        const Eigen::Vector3d& q = combined.vertices_[2 * sphere.vertices_.size() + v];
        EXPECT_LT(cv::norm(expected - cv::Vec3d(q.x(), q.y(), q.z())), 1e-5);
    }
    EXPECT_EQ(merge.lastStep, 0);
    EXPECT_EQ(merge.meshes.at(0).positions, combined.vertices_.size());
    EXPECT_EQ(merge.meshes.at(0).size, 12 * (combined.triangles_.size() + 2 * combined.vertices_.size()));

    const auto before = Time(File(0));
    Merge again(directory);
    again.lastStep = 2;
    texts.clear();
    again.Combine(scans, [&](const std::string& text) { texts.push_back(text); });
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(Time(File(0)), before);
    EXPECT_EQ(Merge(directory).lastStep, 0);
}

TEST_F(MergeStepsTest, StepsWithoutAnInputMeshFailWithTheirMessage) {
    Merge merge(directory);
    EXPECT_EQ(ThrownMessage([&] { merge.Remesh({}, Quietly); }), "Cannot remesh.  There is no input mesh.");
    EXPECT_EQ(ThrownMessage([&] { merge.Simplify({}, Quietly); }),
              "Cannot simplify the mesh.  There is no input mesh.");
    EXPECT_EQ(ThrownMessage([&] { merge.Texturize([](const std::string&) {}); }),
              "Cannot texturize the mesh.  There is no input mesh.");
    Merge::Scan missing;
    missing.filename = root / "Missing.ply";
    EXPECT_EQ(ThrownMessage([&] { merge.Combine({missing}, [](const std::string&) {}); }),
              "Cannot read from " + missing.filename + ": No such file or directory.");
    EXPECT_FALSE(fs::exists(directory));
}

// A mesh file that is there but cannot be opened fails each step as the reader that the step
// reads it with fails: the scans of the combine and the input of the simplify step are read as
// meshes (the reader's refusal logged, then "Cannot read mesh from file <path>."), the remesh
// step's input as a point cloud and the texture step's as a PLY file, whose refusal is the failure.
TEST_F(MergeStepsTest, AFileThatCannotBeOpenedFailsEachStepAsItsReaderDoes) {
    const std::string combined = File(0);
    const std::string scan = scans[1].filename;
    const struct {
        const char* name;
        std::string unreadable;
        std::function<void(Merge&)> run;
        std::string failure;
        bool readAsMesh;
    } steps[] = {
        {"combine", scan, [&](Merge& merge) { merge.Combine(scans, [](const std::string&) {}); },
         "Cannot read mesh from file " + scan + ".", true},
        {"simplify", combined, [&](Merge& merge) { merge.Simplify({}, Quietly); },
         "Cannot read mesh from file " + combined + ".", true},
        {"remesh", combined, [&](Merge& merge) { merge.Remesh({}, Quietly); },
         "Cannot read from " + combined + ": Permission denied.", false},
        {"texturize", combined, [&](Merge& merge) { merge.Texturize([](const std::string&) {}); },
         "Cannot read from " + combined + ": Permission denied.", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        fs::remove_all(directory);
        Merge merge = step.unreadable == combined ? Combined() : Merge(directory);
        const PathFaultsScope faults;
        PathFaults::DenyReading(step.unreadable);
        const LogCapture log;
        EXPECT_EQ(ThrownMessage([&] { step.run(merge); }), step.failure);
        if (step.readAsMesh) {
            EXPECT_LT(UnopenedPlyWarning(log, step.unreadable, "Permission denied"), log.Lines().size());
        } else {
            EXPECT_FALSE(AnyPlyWarning(log));
        }
    }
}

// Requested sizes are kept within the ranges of the scanner settings before they reach the
// surface reconstruction, and a scale that would collapse it is refused.
TEST_F(MergeStepsTest, RemeshRequestsAreBoundedAndTheSameRequestKeepsTheResult) {
    auto merge = Combined();
    Sorn::Settings::Merge::Remesh settings;
    settings.scale = 0;
    EXPECT_EQ(ThrownMessage([&] { merge.Remesh(settings, Quietly); }),
              "Cannot remesh.  The scale must be greater than 0.");
    // Beyond the setting's range the reconstruction may never end.
    for (const float scale : {2.01f, 1e30f, INFINITY}) {
        settings.scale = scale;
        EXPECT_EQ(ThrownMessage([&] { merge.Remesh(settings, Quietly); }),
                  "Cannot remesh.  The scale must be at most 2.")
            << scale;
    }

    settings.scale = 1.1f;
    settings.voxelSize = 50;
    settings.depth = -3;
    std::vector<std::string> texts;
    merge.Remesh(settings, [&](const std::string& text, std::int32_t current, std::int32_t total) {
        texts.push_back(text);
        EXPECT_EQ(current, -1);
        EXPECT_EQ(total, -1);
    });
    EXPECT_EQ(texts, (std::vector<std::string>{"Remeshing the combined scan.", "Remeshing complete."}));
    EXPECT_EQ(merge.voxelSize, 2.0f);
    EXPECT_EQ(merge.lastStep, 1);
    const Geometry::Mesh remeshed(File(1));
    EXPECT_GT(remeshed.triangles_.size(), 100U);
    EXPECT_TRUE(remeshed.HasVertexNormals());
    EXPECT_FALSE(remeshed.HasVertexColors());

    const auto before = Time(File(1));
    const auto combinedBefore = Time(File(0));
    Merge again(directory);
    EXPECT_EQ(again.RemeshProgressTotal(Sorn::Settings::Merge::Medium), 0);
    again.lastStep = 0;
    again.Remesh(settings, Quietly);
    EXPECT_EQ(Time(File(1)), before);
    EXPECT_EQ(Time(File(0)), combinedBefore);
    EXPECT_EQ(Merge(directory).lastStep, 1);
}

// Each simplify request against the same input: what it writes, what it keeps and which step
// is last afterwards.
TEST_F(MergeStepsTest, SimplifyWritesOnlyWhatTheRequestNeeds) {
    auto merge = Combined();
    const auto inputTriangles = merge.meshes.at(0).triangles;
    struct Case {
        const char* name;
        std::optional<Method> method;
        std::optional<std::int32_t> faceCount;
        bool writes;
        std::int32_t lastStep;
    };
    const std::vector<Case> cases{
        {"decimation to at least the input's count needs no work", Method::QuadraticDecimation,
         static_cast<std::int32_t>(inputTriangles), false, 0},
        {"a negative count copies the input", std::nullopt, -1, true, 2},
        {"decimation to half", Method::QuadraticDecimation, static_cast<std::int32_t>(inputTriangles / 2), true, 2},
        {"field-aligned quads", Method::FlowQuads, 200, true, 2},
        {"field-aligned triangles", Method::FlowTriangles, std::nullopt, true, 2},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        Sorn::Settings::Merge::Simplify settings;
        settings.method = entry.method;
        settings.faceCount = entry.faceCount;
        Merge step(directory);
        step.Simplify(settings, Quietly);
        EXPECT_EQ(fs::exists(File(2)), entry.writes);
        EXPECT_EQ(step.lastStep, entry.lastStep);
        EXPECT_EQ(step.simplifyInputStep, 0);
        if (!entry.writes) {
            continue;
        }
        Geometry::AnyMesh result;
        Geometry::Asset::ReadPLY(File(2), result, true);
        const auto& description = step.meshes.at(2);
        EXPECT_EQ(description.triangles, result.triangles.size());
        EXPECT_EQ(description.quads, result.quads.size());
        if (entry.method == Method::FlowQuads) {
            EXPECT_GT(result.quads.size(), 0U);
            EXPECT_EQ(result.triangles.size(), 0U);
        } else if (entry.faceCount == -1) {
            EXPECT_EQ(result.triangles.size(), inputTriangles);
        } else if (entry.method == Method::QuadraticDecimation) {
            // Collapses are limited to short edges, so the target is an upper bound only.
            EXPECT_LT(result.triangles.size(), inputTriangles);
            EXPECT_GE(result.triangles.size(), inputTriangles / 2);
        }

        // The same request again keeps the file and the last step.
        const auto before = Time(File(2));
        Merge again(directory);
        EXPECT_EQ(again.SimplifyProgressTotal(settings), 0);
        again.Simplify(settings, Quietly);
        EXPECT_EQ(Time(File(2)), before);
        EXPECT_EQ(Merge(directory).lastStep, 2);
    }

    Sorn::Settings::Merge::Simplify unknown;
    unknown.method = static_cast<Method>(7);
    Merge step(directory);
    EXPECT_EQ(ThrownMessage([&] { step.Simplify(unknown, Quietly); }), "Not a field-aligned remesh type.");
}

// The texture step takes the newest mesh there is, whatever the last step says, writes the image
// before the mesh that names it and keeps its result for later requests.
TEST_F(MergeStepsTest, TexturizeTexturesTheNewestMeshOnce) {
    auto merge = Combined();
    Sorn::Settings::Merge::Simplify half;
    half.faceCount = static_cast<std::int32_t>(merge.meshes.at(0).triangles / 2);
    merge.Simplify(half, Quietly);
    merge.lastStep = 0;
    std::vector<std::string> texts;
    merge.Texturize([&](const std::string& text) { texts.push_back(text); });
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Texturizing complete");
    EXPECT_EQ(merge.lastStep, 3);

    Geometry::AnyMesh textured;
    Geometry::Asset::ReadPLY(File(3), textured, true);
    EXPECT_EQ(textured.triangles.size(), merge.meshes.at(2).triangles);
    EXPECT_TRUE(textured.HasFaceUVs());
    EXPECT_EQ(textured.texture, merge.TextureFilename());
    const cv::Mat image = cv::imread(merge.TextureFilename(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(image.size(), cv::Size(256, 256));
    EXPECT_EQ(merge.meshes.at(3).uvs, textured.faceUVs.size());

    const auto before = Time(File(3));
    Merge again(directory);
    EXPECT_EQ(again.TexturizeProgressTotal(), 0);
    again.Texturize([](const std::string&) { FAIL() << "a kept texture reports nothing"; });
    EXPECT_EQ(Time(File(3)), before);
    EXPECT_EQ(Merge(directory).Descriptor().meshes.size(), 3U);
}

TEST_F(MergeStepsTest, TexturizeRefusesACameraWithoutResolution) {
    scans[0].textures[1].camera.resolution = {0, 0};
    auto merge = Combined();
    EXPECT_EQ(merge.TexturizeProgressTotal(), 25);
    const auto message = ThrownMessage([&] { merge.Texturize([](const std::string&) {}); });
    EXPECT_NE(message.find("All cameras must be valid."), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(File(3)));
    EXPECT_FALSE(fs::exists(merge.TextureFilename()));
}

// The merge writes into the workspace, so its space checks ask the file system that holds the
// merge directory, not "/": with room on one of the two only, each step goes on exactly when the
// room is the workspace's.
TEST_F(MergeStepsTest, EachStepChecksTheSpaceOfTheFileSystemItWritesTo) {
    constexpr std::uint64_t reserve = 100 * 1048576;
    constexpr std::uint64_t plenty = std::uint64_t(1) << 40;
    Sorn::Settings::Merge::Remesh remesh;
    remesh.voxelSize = 2.0f;
    Sorn::Settings::Merge::Simplify simplify;
    simplify.faceCount = 100;
    const struct {
        const char* name;
        std::function<void(Merge&)> run;
    } steps[] = {
        {"combine", [&](Merge& merge) { merge.Combine(scans, [](const std::string&) {}); }},
        {"remesh", [&](Merge& merge) { merge.Remesh(remesh, Quietly); }},
        {"simplify", [&](Merge& merge) { merge.Simplify(simplify, Quietly); }},
        {"texturize", [&](Merge& merge) { merge.Texturize([](const std::string&) {}); }},
    };
    const auto runWith = [&](const std::function<void(Merge&)>& run, std::uint64_t system, std::uint64_t workspace) {
        PathFaults::Clear();
        PathFaults::SetAvailableSpace("/", system);
        PathFaults::SetAvailableSpace(root.Path().string(), workspace);
        Merge merge(directory);
        merge.maximumAtlasSize = 256;
        return ThrownMessage([&] { run(merge); });
    };
    PathFaultsScope faults;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_THAT(runWith(step.run, plenty, reserve),
                    testing::AllOf(testing::StartsWith("Not enough filesystem space. Required: "),
                                   testing::EndsWith("MB. Available: 0MB.")));
        EXPECT_EQ(runWith(step.run, 0, plenty), "no exception");
    }
}

// The remesh gives the surface through depth 1 and a width, so the width must set the detail.
TEST(PoissonWidthTest, TheWidthSetsTheDetailWhenTheDepthIsOne) {
    Geometry::Mesh sphere(*open3d::geometry::TriangleMesh::CreateSphere(10, 40));
    sphere.ComputeVertexNormals();
    Geometry::PointCloud cloud;
    cloud.points_ = sphere.vertices_;
    cloud.normals_ = sphere.vertex_normals_;
    const auto coarse = Geometry::Mesh::CreateWithPoisson(cloud, 1, 2.0f, 1.1f, false, 1);
    const auto fine = Geometry::Mesh::CreateWithPoisson(cloud, 1, 0.5f, 1.1f, false, 1);
    ASSERT_GT(coarse.triangles_.size(), 0U);
    // A quarter of the width gives about 16 times the triangles of the surface.
    const double ratio = static_cast<double>(fine.triangles_.size()) / static_cast<double>(coarse.triangles_.size());
    EXPECT_GT(ratio, 8.0);
    EXPECT_LT(ratio, 32.0);
}

} // namespace
} // namespace Kor::Testing
