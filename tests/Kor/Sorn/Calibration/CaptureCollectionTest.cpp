/*
 * Exercises the collection that gathers calibration images, from construction through repeated Add
 * calls to Reset. Each accepted image is listed in captures, and corners of the chosen card go
 * into observations, so the tests compare both lists before and after a call. The first image that
 * shows a card settles which card counts from then on. The remaining checks cover refused input
 * and the files written to the capture and detection directories.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CalibratorFixture.h"
#include "Kor/Sorn/Calibration/CaptureCollection.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Support/ThrownMessage.h"

namespace {

namespace fs = std::filesystem;
using Kor::Sorn::Calibration::Capture;
using Kor::Testing::CardViews;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::ThrownMessage;

TEST(CaptureCollectionTest, RefusedImagesRecordNothing) {
    CardViews views;
    Capture collection(views.cards, {}, "", "");
    collection.Add(views.Card(0, 1), 300, 0, 0);
    // One good image goes in first, so the refused ones are measured against a collection that
    // already holds data and a camera size of 640 x 480.
    const auto observations = collection.observations.size();
    ASSERT_GT(observations, 0u);
    struct Case {
        const char* name;
        cv::Mat image;
        int focus, camera, pose;
        std::string message;
    };
    // Each row spoils a single argument and keeps the others usable, so the message shows which
    // condition refused it.
    const std::vector<Case> cases = {
        {"empty image", cv::Mat(), 300, 0, 1, "Assertion failed: !image.empty()"},
        {"negative camera", views.Grey(), 300, -1, 1, "Assertion failed: cameraIndex >= 0"},
        {"negative pose", views.Grey(), 300, 0, -1, "Assertion failed: poseIndex >= 0"},
        {"negative focus", views.Grey(), -1, 0, 1, "Assertion failed: focusValue >= 0"},
        {"other size", cv::Mat(240, 320, CV_8UC3), 300, 0, 1,
         "Expected image size 640 x 480 for camera 0, got 320 x 240."},
        {"16-bit", cv::Mat(480, 640, CV_16UC1, cv::Scalar(1)), 300, 0, 1,
         Kor::Sorn::Calibration::CalibratorMessages::UnsupportedImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ThrownMessage([&] { collection.Add(c.image, c.focus, c.camera, c.pose); }), c.message);
        EXPECT_EQ(collection.captures.size(), 1u);
        EXPECT_EQ(collection.observations.size(), observations);
    }
    // A default-constructed collection has no cards, so even a usable image is refused.
    EXPECT_EQ(ThrownMessage([&] { Capture().Add(views.Grey(), 300, 0, 0); }), Capture::CardsNotSpecified);
    collection.Reset();
    EXPECT_FALSE(collection.IsValid());
    EXPECT_TRUE(collection.captures.empty());
    EXPECT_EQ(ThrownMessage([&] { collection.DetectedCard(); }), "Calibration card not detected");
}

// The card is chosen by the first image that shows one, cameras get their own sizes, images
// without a card are still listed, and the directories are prepared and filled as asked.
TEST(CaptureCollectionTest, CollectsCapturesOfTheChosenCard) {
    TemporaryDirectory root;
    const std::string captures = root / "Captures";
    const std::string detections = root / "Detections";
    Kor::Sorn::WriteBinary(captures + "/old.jpg", std::string("old"));
    Kor::Sorn::WriteBinary(detections + "/kept.jpg", std::string("kept"));
    CardViews views;
    Capture collection(views.cards, {}, captures, detections);
    EXPECT_FALSE(fs::exists(captures + "/old.jpg"));
    EXPECT_TRUE(fs::exists(detections + "/kept.jpg"));

    // Add takes focus, camera, pose. Naming camera 3 first grows cameras to four entries, and
    // camera 0 keeps width 0 until it gets an image.
    collection.Add(views.Grey(), 300, 3, 0);
    EXPECT_EQ(collection.cameras.size(), 4u);
    EXPECT_EQ(collection.cameras[0].resolution.width, 0);
    EXPECT_EQ(collection.chosenCard, -1);
    collection.Add(views.Card(1, 2), 300, 0, 1);
    EXPECT_EQ(collection.chosenCard, 1);
    const auto corners = collection.observations.size();
    // This view shows card 0 after card 1 was chosen, so it adds no observations, yet it is still
    // listed.
    collection.Add(views.Card(0, 3), 350, 0, 2);
    EXPECT_EQ(collection.observations.size(), corners);
    collection.Add(cv::Mat(240, 320, CV_8UC1, cv::Scalar(128)), 350, 1, 2);
    EXPECT_EQ(collection.cameras[1].resolution, cv::Size(320, 240));
    // Entries are ordered camera, focus, pose, unlike the arguments of Add: the first call, with
    // 300, 3, 0, is stored as 3, 300, 0.
    EXPECT_EQ(collection.captures,
              (std::vector<std::array<int, 3>>{{3, 300, 0}, {0, 300, 1}, {0, 350, 2}, {1, 350, 2}}));
    for (const auto& capture : collection.captures) {
        EXPECT_TRUE(fs::exists(Capture::Filename(captures, capture[0], capture[1], capture[2], ".jpg")));
        EXPECT_TRUE(fs::exists(Capture::Filename(detections, capture[0], capture[1], capture[2], ".jpg")));
    }
    EXPECT_EQ(Capture::Filename("/d", 0, 300, 5, ".jpg"), "/d/camera-0-focus-300-pose-5.jpg");
}

TEST(CaptureCollectionTest, WithoutDirectoriesNothingIsWritten) {
    TemporaryDirectory root;
    CardViews views;
    const auto before = fs::current_path();
    // Working from an empty directory makes a file written under a relative path show up there.
    // The old path is restored before the checks.
    fs::current_path(root.Path());
    Capture collection(views.cards, {}, "", "");
    collection.Add(views.Card(0, 4), 300, 0, 0);
    fs::current_path(before);
    EXPECT_TRUE(fs::is_empty(root.Path()));
    EXPECT_EQ(collection.DetectedCard().Size(), views.cards[0].Size());
}

} // namespace
