/*
 * Covers how a scan takes in images and textures and what it records about them. AddImage and
 * AddTexture write at once and throw at once; QueueImage and QueueTexture check their arguments in
 * the call but leave the writing to other threads, whose failures come out of WaitForImages.
 * Queued files must therefore not be read back before that wait. The angle given with an image is
 * kept per capture, and SaveParameters and AlignScans need one for every capture of a turntable
 * scan.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/Json.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Scan/ScanFixture.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace Kor::Sorn {
namespace {

using Kor::Testing::ScanWorkspace;
using Kor::Testing::ThrownMessage;
using Kor::Testing::TurntableRequest;

// Random pixels make the images differ, so a test can tell an old file from a new one. The upper
// bound of randu is exclusive, hence 256 to reach 255.
cv::Mat Grey() {
    cv::Mat image(6, 8, CV_8UC1);
    cv::randu(image, 0, 256);
    return image;
}

cv::Mat Colour() {
    cv::Mat image(6, 8, CV_8UC3);
    cv::randu(image, 0, 256);
    return image;
}

// Compares size and type first, because cv::norm throws on images that differ in either. A largest
// difference of 0 means that each pixel is the same.
bool SameImage(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

json ReadDocument(const std::string& path) {
    json document;
    ReadJson(path, document);
    return document;
}

TEST(ScanCaptureTest, ImagesAndTexturesAreStoredAsTheyArrive) {
    ScanWorkspace workspace;
    const auto scan = workspace.MakeScan(TurntableRequest(360, 2));
    Settings::Scan request = TurntableRequest(360, 2);
    // emplace puts default capture settings in place and discards any set before, so the texture
    // flag has to be set after it.
    request.capture.emplace();
    request.capture->texture = true;
    const auto textured = workspace.MakeScan(request);
    const cv::Mat grey = Grey(), colour = Colour();

    // After the image come camera 1, orientation 0, frequency 7, phase 2, capture 1 and the angle
    // 180; a texture takes just camera and capture.
    textured->AddImage(grey, 1, 0, 7, 2, 1, 180);
    textured->AddTexture(colour, 1, 1);
    // IMREAD_UNCHANGED returns the pixels as stored; the default would turn grey into three
    // channels. The exact match also requires a lossless file format.
    EXPECT_TRUE(SameImage(cv::imread(textured->CaptureImageFilename(1, 0, 7, 2, 1), cv::IMREAD_UNCHANGED), grey));
    EXPECT_TRUE(SameImage(cv::imread(textured->CaptureTextureFilename(1, 1), cv::IMREAD_UNCHANGED), colour));

    // A file written twice holds the second image.
    const cv::Mat second = Grey();
    textured->AddImage(second, 1, 0, 7, 2, 1, 180);
    EXPECT_TRUE(SameImage(cv::imread(textured->CaptureImageFilename(1, 0, 7, 2, 1), cv::IMREAD_UNCHANGED), second));
}

TEST(ScanCaptureTest, BadImagesAndIndexesWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(Scan&)> add;
        std::string message;  // empty: the standard library's out-of-range error
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const cv::Mat grey = Grey(), colour = Colour();
    // The valid captures of this scan are 0 and 1, so 2 is the first index past the end. An empty
    // cv::Mat has the type CV_8UC1, which is wrong for a texture, so the message expected for it
    // needs emptiness to be checked before the type. The queued rows expect their errors from the
    // queue call itself, not from the wait.
    const Case cases[] = {
        {"a colour pattern image", [&](Scan& s) { s.AddImage(colour, 0, 0, 0, 0, 0, 0); },
         "Cannot add scan image.  The image must be 8-bit grayscale."},
        {"a 16-bit pattern image", [](Scan& s) { s.AddImage(cv::Mat(6, 8, CV_16UC1, 300), 0, 0, 0, 0, 0, 0); },
         "Cannot add scan image.  The image must be 8-bit grayscale."},
        {"an empty pattern image", [](Scan& s) { s.AddImage(cv::Mat(), 0, 0, 0, 0, 0, 0); },
         "Cannot add scan image.  The image is empty."},
        {"camera 7", [&](Scan& s) { s.AddImage(grey, 7, 0, 0, 0, 0, 0); },
         "Cannot add scan image.  The camera index 7 is not 0 or 1."},
        {"camera -1", [&](Scan& s) { s.AddImage(grey, -1, 0, 0, 0, 0, 0); },
         "Cannot add scan image.  The camera index -1 is not 0 or 1."},
        {"orientation 2", [&](Scan& s) { s.AddImage(grey, 0, 2, 0, 0, 0, 0); },
         "Cannot add scan image.  The orientation 2 is not 0 or 1."},
        {"frequency -1", [&](Scan& s) { s.AddImage(grey, 0, 0, -1, 0, 0, 0); },
         "Cannot add scan image.  The frequency index -1 is not a pattern frequency."},
        {"phase 3", [&](Scan& s) { s.AddImage(grey, 0, 0, 0, 3, 0, 0); },
         "Cannot add scan image.  The phase 3 is not 0, 1 or 2."},
        {"a turntable angle that is not a number", [&](Scan& s) { s.AddImage(grey, 0, 0, 0, 0, 0, nan); },
         "Cannot add scan image.  The turntable angle is not a finite number."},
        {"capture -1", [&](Scan& s) { s.AddImage(grey, 0, 0, 0, 0, -1, 0); }, ""},
        {"capture 2 of 2", [&](Scan& s) { s.AddImage(grey, 0, 0, 0, 0, 2, 0); }, ""},
        {"a grey texture", [&](Scan& s) { s.AddTexture(grey, 0, 0); },
         "Cannot add scan texture.  The texture must be 24-bit RGB."},
        {"a texture with alpha", [](Scan& s) { s.AddTexture(cv::Mat(6, 8, CV_8UC4), 0, 0); },
         "Cannot add scan texture.  The texture must be 24-bit RGB."},
        {"an empty texture", [](Scan& s) { s.AddTexture(cv::Mat(), 0, 0); },
         "Cannot add scan texture.  The texture is empty."},
        {"a texture of camera 7", [&](Scan& s) { s.AddTexture(colour, 7, 0); },
         "Cannot add scan texture.  The camera index 7 is not 0 or 1."},
        {"a texture of capture 2 of 2", [&](Scan& s) { s.AddTexture(colour, 0, 2); }, ""},
        {"a queued colour pattern image", [&](Scan& s) { s.QueueImage(colour, 0, 0, 0, 0, 0, 0); },
         "Cannot add scan image.  The image must be 8-bit grayscale."},
        {"a queued image of phase 3", [&](Scan& s) { s.QueueImage(grey, 0, 0, 0, 3, 0, 0); },
         "Cannot add scan image.  The phase 3 is not 0, 1 or 2."},
        {"a queued image of capture 2 of 2", [&](Scan& s) { s.QueueImage(grey, 0, 0, 0, 0, 2, 0); }, ""},
        {"a queued grey texture", [&](Scan& s) { s.QueueTexture(grey, 0, 0); },
         "Cannot add scan texture.  The texture must be 24-bit RGB."},
        {"a queued texture of camera 2", [&](Scan& s) { s.QueueTexture(colour, 2, 0); },
         "Cannot add scan texture.  The camera index 2 is not 0 or 1."},
        {"a queued texture of capture 2 of 2", [&](Scan& s) { s.QueueTexture(colour, 0, 2); }, ""},
    };
    ScanWorkspace workspace;
    Settings::Scan request = TurntableRequest(360, 2);
    request.capture.emplace();
    request.capture->texture = true;
    const auto scan = workspace.MakeScan(request);
    // Taken after MakeScan, so whatever the set-up itself writes does not count.
    const std::vector<std::string> before = workspace.Files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message.empty()) {
            // Only the type is checked, as the wording of the standard library's error differs
            // between implementations.
            EXPECT_THROW(c.add(*scan), std::out_of_range);
        } else {
            EXPECT_EQ(ThrownMessage([&] { c.add(*scan); }), c.message);
        }
        // Lets the writer threads finish first; otherwise a wrongly accepted image could still
        // appear after the listing. The wait must not throw either: a refused image leaves no
        // failure behind.
        scan->WaitForImages();
        EXPECT_EQ(workspace.Files(), before);
    }
}

TEST(ScanCaptureTest, ImageThatCannotBeWrittenIsReportedAndTheScanStaysUsable) {
    ScanWorkspace workspace;
    const auto scan = workspace.MakeScan(TurntableRequest(360, 2));
    // Only capture 0 loses its folder, and AddImage does not create it again. Capture 1 keeps its
    // own, which is why the later AddImage succeeds.
    std::filesystem::remove_all(scan->CaptureImagesDirectory(0));
    const std::string path = scan->CaptureImageFilename(0, 0, 3, 1, 0);
    EXPECT_EQ(ThrownMessage([&] { scan->AddImage(Grey(), 0, 0, 3, 1, 0, 0); }), "Cannot write image " + path);
    EXPECT_FALSE(std::filesystem::exists(path));
    scan->AddImage(Grey(), 0, 0, 3, 1, 1, 180);
    EXPECT_TRUE(std::filesystem::exists(scan->CaptureImageFilename(0, 0, 3, 1, 1)));
}

// Queued images are written by other threads; once they are waited for, every file holds the
// image queued for it last, also when a path was queued many times over.
TEST(ScanCaptureTest, QueuedImagesAreStoredInTheOrderTheyArrive) {
    ScanWorkspace workspace;
    const auto scan = workspace.MakeScan(TurntableRequest(360, 2));
    std::vector<cv::Mat> images;
    // Camera k % 2 and phase k % 3 repeat together every 6 rounds, so the 40 images go to just 6
    // paths, each queued 6 or 7 times.
    for (int k = 0; k < 40; ++k) {
        // Each Grey() has its own pixels, so a later round cannot change an image that is still
        // queued.
        images.push_back(Grey());
        scan->QueueImage(images.back(), k % 2, 0, 5, k % 3, 1, 180);
    }
    scan->WaitForImages();

    // Rounds 34 to 39 are the last to reach each of the six paths: 34 is camera 0 with phase 1,
    // and 39 is camera 1 with phase 0. An earlier image found there would mean that two writes to
    // one path had changed places.
    for (int k = 34; k < 40; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(SameImage(cv::imread(scan->CaptureImageFilename(k % 2, 0, 5, k % 3, 1), cv::IMREAD_UNCHANGED),
                              images[static_cast<std::size_t>(k)]));
    }
}

// A queued image or texture that cannot be written fails the wait for it, once, with the words
// of the store that writes at once; what is queued after it is written as usual.
TEST(ScanCaptureTest, QueuedImageThatCannotBeWrittenIsReportedOnceAndTheScanStaysUsable) {
    const struct {
        const char* name;
        std::function<void(Scan&, int capture)> queue;
        std::function<std::string(const Scan&, int capture)> path;
        std::string failure;
    } cases[] = {
        {"a pattern image", [](Scan& s, int capture) { s.QueueImage(Grey(), 0, 0, 3, 1, capture, capture * 180); },
         [](const Scan& s, int capture) { return s.CaptureImageFilename(0, 0, 3, 1, capture); }, "Cannot write image "},
        {"a texture", [](Scan& s, int capture) { s.QueueTexture(Colour(), 0, capture); },
         [](const Scan& s, int capture) { return s.CaptureTextureFilename(0, capture); }, "Cannot write texture "},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ScanWorkspace workspace;
        Settings::Scan request = TurntableRequest(360, 2);
        request.capture.emplace();
        request.capture->texture = true;
        const auto scan = workspace.MakeScan(request);
        std::filesystem::remove_all(std::filesystem::path(row.path(*scan, 0)).parent_path());
        const std::string path = row.path(*scan, 0);
        // The queue call returns normally, since its arguments are valid; the failure shows up
        // only in the wait.
        row.queue(*scan, 0);
        EXPECT_EQ(ThrownMessage([&] { scan->WaitForImages(); }), row.failure + path);
        EXPECT_FALSE(std::filesystem::exists(path));
        // The first wait hands the failure over and clears it. If it stayed, the wait for capture
        // 1 below would throw as well.
        EXPECT_NO_THROW(scan->WaitForImages()) << "reported twice";

        row.queue(*scan, 1);
        scan->WaitForImages();
        EXPECT_TRUE(std::filesystem::exists(row.path(*scan, 1)));
    }
}

// Captures may arrive in any order; every capture keeps the angle its images came with, and the
// parameters file of each capture carries it.
TEST(ScanCaptureTest, CapturesArrivingOutOfOrderKeepTheirAngles) {
    ScanWorkspace workspace;
    const auto scan = workspace.MakeScan(TurntableRequest(360, 3));
    // The angles lie off the even steps of 0, 120 and 240, so a value computed from the request in
    // place of the recorded one would show.
    scan->AddImage(Grey(), 0, 0, 0, 0, 2, 241.5);
    scan->AddImage(Grey(), 0, 0, 0, 0, 0, 0.25);
    scan->QueueImage(Grey(), 1, 0, 0, 0, 1, 119);
    // No WaitForImages comes before this: the angle of the image queued for capture 1 has to be
    // known all the same.
    scan->SaveParameters();

    const Turntable turntable = ScanWorkspace::CalibratedTurntable();
    const double angles[] = {0.25, 119, 241.5};
    for (int capture = 0; capture < 3; ++capture) {
        SCOPED_TRACE(capture);
        const ScanParameters read = ReadDocument(scan->CaptureParametersFilename(capture)).get<ScanParameters>();
        // ASSERT ends the test here; with EXPECT the lines below would go on to dereference an
        // empty optional.
        ASSERT_TRUE(read.turntable.has_value());
        EXPECT_EQ(read.turntable->angle, angles[capture]);
        EXPECT_EQ(read.turntable->rotation, (std::array<double, 3>{turntable.rotation[0], 0, 0}));
        EXPECT_EQ(read.turntable->translation, (std::array<double, 3>{0, 80, 500}));
    }
}

TEST(ScanCaptureTest, TurntableCaptureWithoutImagesHasNoAngle) {
    ScanWorkspace workspace;
    const auto scan = workspace.MakeScan(TurntableRequest(360, 3));
    // Captures 0 and 1 get an angle, capture 2 gets none. Both calls below need all three, so they
    // throw instead of assuming 240.
    scan->AddImage(Grey(), 0, 0, 0, 0, 0, 0);
    scan->AddImage(Grey(), 0, 0, 0, 0, 1, 120);
    EXPECT_THROW(scan->SaveParameters(), std::out_of_range);
    EXPECT_THROW(scan->AlignScans([](const std::string&) {}), std::out_of_range);
}

// Every capture of a scan without a turntable gets the same document: the cameras at the scan's
// focus, the request, and no turntable; reading and writing it again gives the same bytes.
TEST(ScanCaptureTest, ParametersFileOfAScanWithoutTurntable) {
    ScanWorkspace workspace;
    Settings::Scan request = Kor::Testing::CaptureRequest(true, false);
    request.alignWithScanner = false;
    const auto scan = workspace.MakeScan(request);
    scan->SaveParameters();

    const std::string path = scan->CaptureParametersFilename(0);
    const json document = ReadDocument(path);
    EXPECT_FALSE(document.contains("turntable"));
    const ScanParameters read = document.get<ScanParameters>();
    ASSERT_EQ(read.cameras.size(), 2u);
    EXPECT_EQ(read.cameras[1].focus, ScanWorkspace::focus);
    EXPECT_EQ(read.cameras[1].translation, cv::Vec3d(-160, 0, 0));
    // The two focal lengths differ by 1, so swapped axes would show.
    EXPECT_EQ(read.cameras[0].focalLength, cv::Vec2d(1500, 1501));
    EXPECT_EQ(read.settings, request);

    // Equal bytes mean that nothing is lost or changed on the way through ScanParameters, and that
    // the scan writes its file with the same indent of 4.
    const std::string again = workspace.ScansDirectory() + "/Again.json";
    WriteJson(again, json(read), 4);
    EXPECT_EQ(Kor::Testing::ReadFileBytes(again), Kor::Testing::ReadFileBytes(path));
}

} // namespace
} // namespace Kor::Sorn
