#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/FileFaults.h"
#include "Support/MergeResult.h"
#include "Support/OpenWatch.h"
#include "Support/SwapSweep.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::Merge;
using Sorn::Workspace;

const std::string linkSentence = " is a symbolic link, which is never followed.";

// A camera 3 units in front of the merge's unit square (WriteMergeResult), looking at it.
Camera FacingTheSquare() {
    Camera camera;
    camera.resolution = {32, 24};
    camera.focalLength = {30, 30};
    camera.principalPoint = {16, 12};
    camera.translation = {0.5, 0.5, -3};
    return camera;
}

// A photo whose pixels tell it from another one: a ramp in one channel.
void WritePhoto(const std::string& path, int channel) {
    cv::Mat photo(24, 32, CV_8UC3, cv::Scalar::all(40));
    for (int row = 0; row < photo.rows; ++row) {
        for (int column = 0; column < photo.cols; ++column) {
            photo.at<cv::Vec3b>(row, column)[channel] = static_cast<std::uint8_t>(60 + 5 * column + 2 * row);
        }
    }
    cv::imwrite(path, photo);
}

// The places of project 1's one photo, below the root: the scan folder, its Textures folder and
// the photo itself.
const std::string scanFolder = "Projects/Project-1/Scans/Scan-1";
const std::string textureFolder = scanFolder + "/Textures";
const std::string photo = textureFolder + "/Texture-0.png";

// A workspace whose project 1 has one scan with one photo and a combined merge mesh of the square
// to texture ("Mine"), and beside it the user's folder laid out as the scan folder, with a photo of
// another colour ("Theirs"). Each run works on a fresh copy of both, with a link beside the
// workspace that leads to the user's copy of the place that the run exchanges it with.
class TexturePhotoLinksTest : public ::testing::Test {
protected:
    TexturePhotoLinksTest() {
        // Made where the runs work, as the merge's settings name the photo by its path there.
        const Workspace workspace(root);
        fs::create_directories(workspace.ScanTextureDirectory(1, 1));
        Geometry::AnyMesh square;
        square.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        square.triangles = {{0, 1, 2}};
        Geometry::Asset::WritePLY(workspace.ScanFilename(1, 1), square);
        WritePhoto(workspace.ScanTextureFilename(1, 1, 0), 1);
        Merge::Scan scan{workspace.ScanFilename(1, 1), {0, 0, 0}, {0, 0, 0}, {}};
        scan.textures.push_back({FacingTheSquare(), workspace.ScanTextureFilename(1, 1, 0)});
        WriteMergeResult(workspace.ProjectMergeDirectory(1), {scan}, Merge::combined);
        fs::rename(root, mine);
        fs::create_directories(theirs + "/" + textureFolder);
        fs::copy_file(mine + "/" + scanFolder + "/Scan-1.ply", theirs + "/" + scanFolder + "/Scan-1.ply");
        WritePhoto(theirs + "/" + photo, 2);
        Fresh();
        reference = Texturized();
    }

    void Fresh() {
        fs::remove_all(work);
        fs::create_directories(work);
        fs::copy(mine, root, fs::copy_options::recursive);
        fs::copy(theirs, outside, fs::copy_options::recursive);
    }

    // The link to the user's copy of the place, beside the workspace.
    void LinkTo(const std::string& place) { fs::create_symlink(outside + "/" + place, link); }

    // Runs the texture step of a merge of project 1; the texture it made, or nothing.
    std::optional<cv::Mat> Texturize(std::string& message) {
        const Workspace workspace(root);
        message = ThrownMessage([&] {
            Merge merge(workspace, 1);
            merge.maximumAtlasSize = 64;
            merge.Texturize([](const std::string&) {});
        });
        if (message != "no exception") {
            return std::nullopt;
        }
        return cv::imread(Merge(workspace.ProjectMergeDirectory(1)).TextureFilename(), cv::IMREAD_UNCHANGED);
    }

    cv::Mat Texturized() {
        std::string message;
        const auto texture = Texturize(message);
        EXPECT_EQ(message, "no exception");
        return texture.value_or(cv::Mat());
    }

    // "" when the run made the texture of the workspace's own photo, or refused naming the link
    // at the place, else what is wrong.
    std::string Judge(const std::optional<cv::Mat>& texture, const std::string& message, const std::string& place) {
        if (!texture) {
            const std::string ending = root + "/" + place + linkSentence;
            const bool named = message.rfind("Cannot use " + root + "/", 0) == 0 && message.size() > ending.size() &&
                               message.compare(message.size() - ending.size(), ending.size(), ending) == 0;
            return named ? "" : "failed without naming the link: " + message;
        }
        if (texture->size() != reference.size() || texture->type() != reference.type() ||
            cv::norm(*texture, reference, cv::NORM_INF) != 0) {
            return "made another texture than that of the workspace's photo";
        }
        return "";
    }

    TemporaryDirectory directory;
    const std::string mine = directory / "Mine";
    const std::string theirs = directory / "Theirs";
    const std::string work = directory / "Work";
    const std::string root = work + "/Workspace";
    const std::string outside = work + "/Outside";
    const std::string link = work + "/Link";
    cv::Mat reference;
};

// A folder on the way to the photo, or the photo itself, that is a link fails the step with the
// link's sentence before anything of the user's is opened, and leaves no texture.
TEST_F(TexturePhotoLinksTest, ALinkInThePhotosPlaceFailsTheStepWithTheLinksSentence) {
    for (const std::string& place : {scanFolder, textureFolder, photo}) {
        SCOPED_TRACE(place);
        Fresh();
        fs::remove_all(root + "/" + place);
        fs::create_symlink(outside + "/" + place, root + "/" + place);
        OpenWatch watch(outside);
        std::string message;
        EXPECT_FALSE(Texturize(message));
        EXPECT_EQ(message, "Cannot use " + root + "/" + photo + ": " + root + "/" + place + linkSentence);
        EXPECT_EQ(watch.Taken(), "");
        EXPECT_FALSE(fs::exists(root + "/Temporary/Project-1/Merge/Textured.ply"));
    }
}

// A process exchanges a folder on the way to the photo, or the photo, with a link to the user's
// copy just before one call of the step that resolves a path, each in turn: once for good, and
// once for a single call, as a process that swaps them in a tight loop puts them back too. The
// step reads the photo only through the folders that it walked from the root without following a
// link: it makes the texture of the workspace's own photo or refuses naming the link, and opens
// nothing of the user's.
TEST_F(TexturePhotoLinksTest, APhotoSwappedForALinkWhileTheStepRunsIsNeverRead) {
    for (const std::int64_t lasting : {0, 1}) {
        // The Textures folder is reached as the scan folder is.
        for (const std::string& place : {scanFolder, photo}) {
            SCOPED_TRACE(place + (lasting > 0 ? " exchanged for one call" : " exchanged for good"));
            WorkspaceState outsideBefore;
            std::optional<OpenWatch> watch;
            std::optional<cv::Mat> texture;
            std::string message;
            std::int64_t refusals = 0;
            SweepSwaps(root + "/" + place, link, lasting,
                       {[&] {
                            Fresh();
                            LinkTo(place);
                            outsideBefore = ReadWorkspaceState(outside, {});
                            watch.emplace(outside);
                        },
                        [&] { texture = Texturize(message); },
                        [&](const SwapReport&) -> std::string {
                            const std::string read = watch->Taken();
                            refusals += texture ? 0 : 1;
                            const std::string changed = StateDifference(ReadWorkspaceState(outside, {}), outsideBefore);
                            if (!changed.empty()) {
                                return "changed outside:" + changed;
                            }
                            if (!read.empty()) {
                                return "read outside the workspace:" + read;
                            }
                            return Judge(texture, message, place);
                        }});
            EXPECT_GT(refusals, 0) << "the link was never met";
        }
    }
}

// What no photo of the workspace's scans is: the step fails naming it, and reads nothing of it.
TEST_F(TexturePhotoLinksTest, WhatIsNoPhotoOfTheWorkspaceIsNamed) {
    const std::string picture = outside + "/" + photo;
    const std::string mergeFolder = root + "/Temporary/Project-1/Merge";
    {
        SCOPED_TRACE("a named pipe in the photo's place, which would never end the reading");
        Fresh();
        fs::remove(root + "/" + photo);
        ASSERT_EQ(mkfifo((root + "/" + photo).c_str(), 0600), 0);
        std::string message;
        EXPECT_FALSE(Texturize(message));
        EXPECT_EQ(message, "Cannot read from " + root + "/" + photo + ": it is a named pipe, not a file.");
    }
    {
        SCOPED_TRACE("the atlas folder a link");
        Fresh();
        fs::create_directories(outside + "/Atlas");
        fs::create_directory_symlink(outside + "/Atlas", mergeFolder + "/Atlas");
        OpenWatch watch(outside);
        std::string message;
        EXPECT_FALSE(Texturize(message));
        EXPECT_EQ(message, "Cannot use " + mergeFolder + "/Atlas: " + mergeFolder + "/Atlas" + linkSentence);
        EXPECT_EQ(watch.Taken(), "");
    }
    {
        SCOPED_TRACE("merge settings that name a picture outside the workspace");
        Fresh();
        const Workspace workspace(root);
        Merge merge(workspace, 1);
        merge.scans[0].textures[0].filename = picture;
        merge.SaveSettings();
        OpenWatch watch(outside);
        std::string message;
        EXPECT_FALSE(Texturize(message));
        EXPECT_EQ(message, "Cannot read from " + picture + ": it is not in the workspace.");
        EXPECT_EQ(watch.Taken(), "");
    }
}

} // namespace
} // namespace Kor::Testing
