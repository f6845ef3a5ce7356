/*
 * Builds small projects in a temporary workspace and checks the records that Merge::SelectedScans
 * makes of them. A scan exists in two places here: as a group in the in-memory project, and as a
 * parameters file and texture images on disk. AddScan fills both, then SelectAll reads them
 * together, so scans must be added before the selection runs. One test covers texture counts, file
 * names and camera poses, the other the parameters files that make the selection throw.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Core/Rotation.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Scan/ScanParameters.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::Merge;

// Only the x position differs between cameras, so a pose check can tell them apart; the turn of
// 0.5 about y makes the order of composed rotations matter.
Camera TestCamera(double x) {
    Camera camera;
    camera.resolution = {8, 6};
    camera.focalLength = {10, 10};
    camera.translation = {x, 0, 0};
    camera.rotation = {0, 0.5, 0};
    return camera;
}

class SelectedScansTest : public ::testing::Test {
protected:
    SelectedScansTest() : workspace(root.Path().string()), project(3, "Test") {}

    // A scan group under the parent with its parameters file (when given) and texture images.
    void AddScan(std::int32_t parent, std::int32_t scan, const std::optional<Sorn::ScanParameters>& parameters,
                 std::initializer_list<std::int32_t> textures) {
        project.NewScan(parent, scan, "", true, false, {});
        fs::create_directories(workspace.ScanTextureDirectory(project.index, scan));
        // Without parameters no file is written, which is a case of its own: scan 5 below has an
        // image but no parameters.
        if (parameters) {
            WriteJson(workspace.ScanParametersFilename(project.index, scan), *parameters, 4);
        }
        for (const auto texture : textures) {
            WriteFileBytes(workspace.ScanTextureFilename(project.index, scan, texture), "png");
        }
    }

    std::vector<Merge::Scan> SelectAll() const {
        Sorn::Settings::ScanSelection selection;
        selection.mode = Sorn::Settings::ScanSelection::all;
        return Merge::SelectedScans(selection, project, workspace);
    }

    // The order of these members matters: the constructor builds the workspace from the path of
    // root, so root must be initialised first.
    TemporaryDirectory root;
    Sorn::Workspace workspace;
    Sorn::Project project;
};

// Which texture images a scan offers follows from its parameters file, and each camera is
// posed in world coordinates through the scan group's transform.
TEST_F(SelectedScansTest, TexturesFollowTheParametersAndCamerasArePosedInTheWorld) {
    auto& parent = project.NewGroup(0, "Moved", true, false, {});
    parent.rotation = {0, 0, 0.3};
    parent.translation = {10, 20, 30};
    const auto parentIndex = parent.index;

    Sorn::ScanParameters merged;  // no settings: one texture per camera
    merged.cameras = {TestCamera(1), TestCamera(2)};
    Sorn::ScanParameters noColour;
    noColour.cameras = {TestCamera(1)};
    noColour.settings.emplace().capture.emplace().texture = false;
    Sorn::ScanParameters scanned;  // settings without a texture flag: the one colour image
    scanned.cameras = {TestCamera(1), TestCamera(2)};
    scanned.settings.emplace();
    Sorn::ScanParameters oneCamera;
    oneCamera.cameras = {TestCamera(4)};

    AddScan(parentIndex, 2, merged, {0, 1});
    AddScan(0, 1, noColour, {0});
    AddScan(0, 4, scanned, {1});
    AddScan(0, 5, std::nullopt, {0});
    AddScan(0, 7, oneCamera, {0, 1});
    AddScan(0, 8, scanned, {0, 1});

    const auto records = SelectAll();
    ASSERT_EQ(records.size(), 6U);
    // Records are expected by scan number, although scan 2 was added before scan 1. Scan 4 has
    // settings and only image 1, so it offers none, while scan 8 has images 0 and 1 and offers
    // just image 0. Scan 7 has two images but one camera, which gives one texture.
    const std::vector<std::int32_t> scans{1, 2, 4, 5, 7, 8};
    const std::vector<std::size_t> textureCounts{0, 2, 0, 0, 1, 1};
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(scans[i]);
        EXPECT_EQ(records[i].filename, workspace.ScanFilename(project.index, scans[i]));
        EXPECT_EQ(records[i].textures.size(), textureCounts[i]);
    }

    const auto& moved = records[1];
    // AddScan sets no pose on the scan group, so the parent's pose alone is the expected
    // transform, applied on top of each camera's own pose.
    const RigidTransform toWorld(parent.rotation, parent.translation);
    EXPECT_NEAR(moved.rotation[2], 0.3, 1e-12);
    EXPECT_EQ(moved.translation, (std::array<double, 3>{10, 20, 30}));
    for (std::size_t t = 0; t < 2; ++t) {
        const auto& texture = moved.textures[t];
        EXPECT_EQ(texture.filename, workspace.ScanTextureFilename(project.index, 2, static_cast<std::int32_t>(t)));
        const auto expected = toWorld.Apply(merged.cameras[t].CameraToWorld());
        EXPECT_LT(cv::norm(texture.camera.translation - expected.translation), 1e-9);
        EXPECT_LT(cv::norm(texture.camera.CameraToWorld().rotation - expected.rotation), 1e-9);
        EXPECT_EQ(texture.camera.resolution, merged.cameras[t].resolution);
        EXPECT_EQ(texture.camera.focalLength, merged.cameras[t].focalLength);
    }
    EXPECT_EQ(records[4].textures[0].camera.resolution, oneCamera.cameras[0].resolution);
    EXPECT_EQ(records[5].textures[0].filename, workspace.ScanTextureFilename(project.index, 8, 0));
}

TEST_F(SelectedScansTest, BrokenParametersFilesFail) {
    // Settings are present but the camera list is empty, so the colour image has no camera to go
    // with it.
    Sorn::ScanParameters noCameras;
    noCameras.settings.emplace();
    AddScan(0, 1, noCameras, {0});
    EXPECT_THROW(SelectAll(), std::out_of_range);

    // A fresh project drops scan 1, whose files stay on disk, so the next throw can only come from
    // scan 2.
    project = Sorn::Project(3, "Test");
    AddScan(0, 2, std::nullopt, {});
    // The JSON is cut off before its closing brace, and cameras is a number instead of a list.
    WriteFileBytes(workspace.ScanParametersFilename(project.index, 2), "{\"cameras\": 5");
    EXPECT_THROW(SelectAll(), std::exception);
}

} // namespace
} // namespace Kor::Testing
