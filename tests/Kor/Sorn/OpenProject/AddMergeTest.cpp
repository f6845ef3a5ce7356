#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Scan/ScanParameters.h"
#include "OpenProjectFixture.h"
#include "Support/MergeResult.h"
#include "Support/PathFaults.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::Merge;
using Sorn::OpenProject;

class AddMergeTest : public OpenProjectFixture {
protected:
    AddMergeTest() {
        AddScans({1, 2, 5});
        // Two input scans with 1 and 2 photos, each photo of its own bytes and camera.
        for (std::size_t count : {1, 2}) {
            Merge::Scan scan;
            scan.filename = workspace.ScanFilename(index, static_cast<std::int32_t>(count));
            for (std::size_t t = 0; t < count; ++t) {
                Merge::Scan::Texture texture;
                texture.camera.resolution = {8, 6};
                texture.camera.focalLength = {10, 10};
                texture.camera.translation = {static_cast<double>(photos.size()), 0, 0};
                texture.filename = root / ("Photo" + std::to_string(photos.size()) + ".png");
                WriteFileBytes(texture.filename, "photo " + std::to_string(photos.size()));
                photos.push_back(texture);
                scan.textures.push_back(texture);
            }
            scans.push_back(scan);
        }
    }

    std::string MergeDirectory() const { return workspace.ProjectMergeDirectory(index); }
    std::string ScanDirectory(std::int32_t scan) const { return workspace.ScanDirectory(index, scan); }

    std::vector<Merge::Scan> scans;
    std::vector<Merge::Scan::Texture> photos;
};

// The textured result becomes the next scan: its mesh with its own texture image, the photos in
// the merge's order with their cameras, and a visible scan group under the root at the identity.
TEST_F(AddMergeTest, TheTexturedResultBecomesTheNextScanWithItsPhotosAndCameras) {
    WriteMergeResult(MergeDirectory(), scans, Merge::textured);
    const auto settings = ReadFileBytes(MergeDirectory() + "/Settings.json");
    const auto task = Run(&OpenProject::AddMerge, "AddMergeToProject");

    const auto directory = ScanDirectory(6);
    Geometry::AnyMesh mesh;
    Geometry::Asset::ReadPLY(workspace.ScanFilename(index, 6), mesh, true);
    EXPECT_EQ(mesh.triangles.size(), 2U);
    EXPECT_TRUE(mesh.HasFaceUVs());
    EXPECT_EQ(fs::path(mesh.texture), fs::path(directory) / "Scan-6.png");
    EXPECT_EQ(ReadFileBytes(mesh.texture), ReadFileBytes(MergeDirectory() + "/Textured.png"));
    for (std::size_t t = 0; t < photos.size(); ++t) {
        EXPECT_EQ(ReadFileBytes(workspace.ScanTextureFilename(index, 6, static_cast<std::int32_t>(t))),
                  "photo " + std::to_string(t));
    }
    json document;
    ReadJson(workspace.ScanParametersFilename(index, 6), document);
    const auto parameters = document.get<Sorn::ScanParameters>();
    ASSERT_EQ(parameters.cameras.size(), 3U);
    for (std::size_t t = 0; t < photos.size(); ++t) {
        EXPECT_EQ(parameters.cameras[t], photos[t].camera);
    }
    EXPECT_FALSE(parameters.settings || parameters.turntable);

    const auto& group = open->project.FindScan(6);
    EXPECT_EQ(group.name, "Scan-6");
    EXPECT_TRUE(group.visible);
    EXPECT_FALSE(group.collapsed);
    EXPECT_EQ(group.rotation, cv::Vec3d(0, 0, 0));
    EXPECT_EQ(group.translation, cv::Vec3d(0, 0, 0));
    EXPECT_EQ(open->project.FindParentGroup(group.index).first->index, 0);
    EXPECT_EQ(task.at("Output"), json(open->project.groups.Descriptor()));
    EXPECT_EQ(ReadFileBytes(MergeDirectory() + "/Settings.json"), settings);

    // A merge that selects the new scan takes one photo per camera from it.
    Sorn::Settings::ScanSelection selection;
    selection.groups = {group.index};
    const auto selected = Merge::SelectedScans(selection, open->project, workspace);
    ASSERT_EQ(selected.size(), 1U);
    EXPECT_EQ(selected[0].textures.size(), 3U);
}

// The same result twice gives two scans and two actions; undo takes the group away and keeps its
// directory, so redo brings it back whole.
TEST_F(AddMergeTest, EachAdditionIsAScanOfItsOwnThatUndoAndRedoStep) {
    WriteMergeResult(MergeDirectory(), scans, Merge::simplified);
    const auto actions = open->actions.UndoSize();
    Run(&OpenProject::AddMerge, "AddMergeToProject");
    Run(&OpenProject::AddMerge, "AddMergeToProject");
    EXPECT_EQ(open->actions.UndoSize(), actions + 2);
    for (const std::int32_t scan : {6, 7}) {
        Geometry::AnyMesh mesh;
        Geometry::Asset::ReadPLY(workspace.ScanFilename(index, scan), mesh, true);
        EXPECT_EQ(mesh.triangles.size(), 2U) << "the quad is split";
        EXPECT_TRUE(mesh.quads.empty());
        EXPECT_TRUE(mesh.texture.empty());
        EXPECT_FALSE(fs::exists(ScanDirectory(scan) + "/Scan-" + std::to_string(scan) + ".png"));
    }

    Run(&OpenProject::Undo, "UndoProjectActions", 1);
    EXPECT_THROW(open->project.FindScan(7), std::exception);
    EXPECT_TRUE(fs::exists(workspace.ScanFilename(index, 7)));
    Run(&OpenProject::Redo, "RedoProjectActions", 1);
    EXPECT_EQ(open->project.FindScan(7).name, "Scan-7");
    EXPECT_EQ(workspace.OpenProject(index).FindScan(7).name, "Scan-7");
}

TEST_F(AddMergeTest, AMergeWithoutPhotosHasNoCameras) {
    WriteMergeResult(MergeDirectory(), {Merge::Scan()}, Merge::combined);
    Run(&OpenProject::AddMerge, "AddMergeToProject");
    EXPECT_EQ(ReadFileBytes(workspace.ScanParametersFilename(index, 6)), "null");
    EXPECT_TRUE(fs::is_empty(workspace.ScanTextureDirectory(index, 6)));
}

// The new scan lands in the workspace, so the space check asks the file system that holds it, not
// "/": a full workspace disk stops the addition before anything is written, a full "/" does not.
TEST_F(AddMergeTest, TheSpaceCheckAsksTheFileSystemOfTheWorkspace) {
    WriteMergeResult(MergeDirectory(), scans, Merge::textured);
    const auto projectBytes = ProjectFileBytes();
    PathFaultsScope faults;
    PathFaults::SetAvailableSpace("/", std::uint64_t(1) << 40);
    PathFaults::SetAvailableSpace(root.Path().string(), 100 * 1048576);
    EXPECT_EQ(ThrownMessage([&] { Run(&OpenProject::AddMerge, "AddMergeToProject"); }),
              "Not enough filesystem space. Required: 0MB. Available: 0MB.");
    EXPECT_EQ(ProjectFileBytes(), projectBytes);
    EXPECT_FALSE(fs::exists(ScanDirectory(6)));

    PathFaults::Clear();
    PathFaults::SetAvailableSpace("/", 0);
    PathFaults::SetAvailableSpace(root.Path().string(), std::uint64_t(1) << 40);
    Run(&OpenProject::AddMerge, "AddMergeToProject");
    EXPECT_EQ(open->project.FindScan(6).name, "Scan-6");
}

// The room is asked of the Scans folder held open, where the new scan is written, and never by a
// path: a link swapped in on the path could make another file system answer, and the check pass
// for a write that then finds no room.
TEST_F(AddMergeTest, TheSpaceCheckAsksTheHeldScansFolderNotAPath) {
    WriteMergeResult(MergeDirectory(), scans, Merge::textured);
    PathFaultsScope faults;
    PathFaults::SetAvailableSpace(root.Path().string(), std::uint64_t(1) << 40);
    PathFaults::RecordSpaceLooks(root.Path().string());
    Run(&OpenProject::AddMerge, "AddMergeToProject");
    EXPECT_EQ(PathFaults::TakeSpaceLooks(), "fstatvfs " + workspace.ScansDirectory(index) + "\n");
    EXPECT_EQ(open->project.FindScan(6).name, "Scan-6");
}

// A mesh file in the merge directory that came from elsewhere may name any image as its texture:
// only an image beside it is the merge's own and goes into the project.
TEST_F(AddMergeTest, LeavesOutATextureNamedOutsideTheMergeDirectory) {
    WriteMergeResult(MergeDirectory(), scans, Merge::textured);
    const std::string picture = root / "Picture.png";
    WriteFileBytes(picture, "the user's picture");
    Geometry::AnyMesh mesh;
    Geometry::Asset::ReadPLY(MergeDirectory() + "/Textured.ply", mesh, true);
    mesh.texture = picture;
    Geometry::Asset::WritePLY(MergeDirectory() + "/Textured.ply", mesh);

    Run(&OpenProject::AddMerge, "AddMergeToProject");
    Geometry::AnyMesh added;
    Geometry::Asset::ReadPLY(workspace.ScanFilename(index, 6), added, true);
    EXPECT_EQ(added.triangles.size(), 2U);
    EXPECT_TRUE(added.texture.empty());
    EXPECT_FALSE(fs::exists(ScanDirectory(6) + "/Scan-6.png"));
}

// A failed addition leaves the project, its history and its scans directory as they were.
TEST_F(AddMergeTest, FailuresChangeNothing) {
    const auto projectBytes = ProjectFileBytes();
    const auto actions = open->actions.UndoSize();
    const auto unchanged = [&] {
        EXPECT_EQ(ProjectFileBytes(), projectBytes);
        EXPECT_EQ(open->actions.UndoSize(), actions);
        EXPECT_FALSE(fs::exists(ScanDirectory(6)));
    };

    EXPECT_EQ(ThrownMessage([&] { Run(&OpenProject::AddMerge, "AddMergeToProject"); }),
              "The merge mesh does not exist.");
    unchanged();

    auto missingPhoto = scans;
    missingPhoto[1].textures[1].filename = root / "Missing.png";
    WriteMergeResult(MergeDirectory(), missingPhoto, Merge::textured);
    EXPECT_EQ(ThrownMessage([&] { Run(&OpenProject::AddMerge, "AddMergeToProject"); }),
              "Cannot read from " + root / "Missing.png" + ": No such file or directory.");
    unchanged();

    WriteMergeResult(MergeDirectory(), scans, Merge::textured);
    WebSocket::Task untyped(7, "AddMergeToProject");
    untyped.erase("Type");
    EXPECT_THROW(open->AddMerge(untyped), json::exception);
    unchanged();

    WriteFileBytes(MergeDirectory() + "/Textured.ply", "ply\nformat ascii 1.0\nelement vertex 5\n");
    EXPECT_THROW(Run(&OpenProject::AddMerge, "AddMergeToProject"), std::exception);
    unchanged();
}

} // namespace
} // namespace Kor::Testing
