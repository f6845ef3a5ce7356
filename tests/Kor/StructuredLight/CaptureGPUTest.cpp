/*
 * Exercises the GPU path of Capture, whose programs and image textures live in sharedGL and serve
 * all captures of one thread. A capture enters createdObjectCount with its first successful
 * AddImages, not on construction, and leaves it when destroyed; at zero the shared objects are
 * gone. The tests compare this count with exact numbers, so each capture must be released before
 * the next test starts, which the scoped pointers ensure. Further tests cover refused input, image
 * views and calls from a second thread.
 */
#include <array>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/Core/Exception.h"
#include "Support/ThrownMessage.h"
#include "Kor/StructuredLight/Capture.h"
#include "Kor/StructuredLight/SharedGL.h"
#include "Support/SyntheticScanner/SyntheticScanner.h"

namespace {

using Kor::StructuredLight::Capture;
using Kor::StructuredLight::createdObjectCount;
using Kor::StructuredLight::sharedGL;
using Kor::Testing::Rig;
using Kor::Testing::Scene;
using Kor::Testing::SyntheticScanner;

using Kor::Testing::ThrownMessage;

// Returns the capture through a pointer so that a test can destroy it at a chosen moment with
// reset().
std::unique_ptr<Capture> GPUCapture() { return std::make_unique<Capture>(0.0f, 0.996f, 0.01f, false); }

// Adds one set of uniform images, the first at 200 and the other two at 50. They carry no fringes,
// which is enough for tests that look at sizes, shared objects or threads and not at decoded
// values.
void AddFlat(Capture& capture, int width, int height, int orientation = 0, int frequency = 0) {
    const cv::Mat a(height, width, CV_8UC1, cv::Scalar(200));
    const cv::Mat b(height, width, CV_8UC1, cv::Scalar(50));
    capture.AddImages(a, b, b, orientation, frequency);
}

TEST(CaptureGPU, CapturesOfOneThreadShareTheirPrograms) {
    auto first = GPUCapture();
    auto second = GPUCapture();
    AddFlat(*first, 16, 4);
    const GLuint program = sharedGL.phaseProgram.program.Get();
    EXPECT_NE(program, 0u);
    AddFlat(*second, 16, 4);
    EXPECT_EQ(createdObjectCount, 2);
    EXPECT_EQ(sharedGL.phaseProgram.program.Get(), program) << "the second capture reuses the programs";

    // Destroying one of two captures must leave the shared objects alone, because the second still
    // uses them.
    first.reset();
    EXPECT_EQ(createdObjectCount, 1);
    EXPECT_EQ(sharedGL.phaseProgram.program.Get(), program);
    EXPECT_NE(sharedGL.imageTexture1.Get(), 0u);
    // The last capture takes the shared objects with it. Zero is the GL name for no object, so the
    // handles must read 0 afterwards.
    second.reset();
    EXPECT_EQ(createdObjectCount, 0);
    EXPECT_EQ(sharedGL.phaseProgram.program.Get(), 0u);
    EXPECT_EQ(sharedGL.imageTexture1.Get(), 0u);
    EXPECT_EQ(sharedGL.maskScratch.Exists(), false);

    auto third = GPUCapture();
    AddFlat(*third, 16, 4);
    EXPECT_NE(sharedGL.phaseProgram.program.Get(), 0u) << "a later capture builds them again";
    EXPECT_EQ(createdObjectCount, 1);
}

TEST(CaptureGPU, RefusesWidthsThatAreNoMultipleOfFour) {
    auto capture = GPUCapture();
    // 642 leaves a remainder of 2 when divided by 4. The refused call must leave the capture
    // without a size and uncounted.
    EXPECT_EQ(ThrownMessage([&] { AddFlat(*capture, 642, 2); }),
              "Cannot create structured light capture.  The image width must be a multiple of 4.");
    EXPECT_EQ(capture->Width(), 0);
    EXPECT_EQ(createdObjectCount, 0);
}

// Captures of one thread share the image textures: sizing a second capture differently stops
// the first from adding images, but its own results stay intact.
TEST(CaptureGPU, ACaptureOfAnotherSizeTakesOverTheSharedTextures) {
    const SyntheticScanner scanner(Rig::Default({64, 48}, {128, 80}), Scene::Ball());
    auto first = GPUCapture();
    Kor::Testing::AddFringeImages(*first, scanner, 0, {0, 1, 2, 3});
    auto other = GPUCapture();
    // Resizes the shared textures to 32 by 8, so the next 64 by 48 set for the first capture no
    // longer fits, although that is the first capture's own size.
    AddFlat(*other, 32, 8);
    EXPECT_EQ(ThrownMessage([&] { AddFlat(*first, 64, 48, 0, 3); }),
              "Cannot add phase images.  The image size does not match the GL texture size.");

    first->Finalize(-1, -1);
    // A CPU capture uses none of the shared textures, so it can tell whether the first capture's
    // results survived the resizing.
    Capture reference(0.0f, 0.996f, 0.01f, true);
    Kor::Testing::AddFringeImages(reference, scanner, 0, {0, 1, 2, 3});
    reference.Finalize(-1, -1);
    ASSERT_EQ(first->Mask().size(), cv::Size(64, 48));
    // Guards against two empty masks agreeing with each other. The image has 64 * 48 = 3072
    // pixels, so about a tenth must be valid.
    EXPECT_GT(cv::countNonZero(reference.Mask()), 300);
    EXPECT_EQ(cv::countNonZero(first->Mask() != reference.Mask()), 0);
}

TEST(CaptureGPU, AcceptsImagesThatAreViewsIntoLargerOnes) {
    const SyntheticScanner scanner(Rig::Default({64, 48}, {128, 80}), Scene::TiltedPlane());
    auto whole = GPUCapture();
    auto views = GPUCapture();
    for (int orientation = 0; orientation < 2; ++orientation) {
        for (int f = 0; f <= 3; ++f) {
            std::array<cv::Mat, 3> images;
            std::array<cv::Mat, 3> padded;
            for (int phase = 0; phase < 3; ++phase) {
                images[phase] = scanner.Render(0, orientation, f, phase);
                // The view covers columns 3 to 66 and rows 1 to 48 of a 70 by 50 image. Its rows
                // therefore start 70 bytes apart, not 64, and reading them as one continuous block
                // would shift each row against the one before.
                padded[phase] = cv::Mat(50, 70, CV_8UC1, cv::Scalar(0));
                // The view already has the size and type of the source, so copyTo writes into the
                // padded image's own memory instead of allocating a new one.
                images[phase].copyTo(padded[phase](cv::Rect(3, 1, 64, 48)));
            }
            whole->AddImages(images[0], images[1], images[2], orientation, f);
            views->AddImages(padded[0](cv::Rect(3, 1, 64, 48)), padded[1](cv::Rect(3, 1, 64, 48)),
                             padded[2](cv::Rect(3, 1, 64, 48)), orientation, f);
        }
    }
    whole->Finalize(-1, -1);
    views->Finalize(-1, -1);
    EXPECT_GT(cv::countNonZero(whole->Mask()), 500);
    EXPECT_EQ(cv::countNonZero(whole->Mask() != views->Mask()), 0);
}

TEST(CaptureGPU, RefusesCallsFromAnotherThread) {
    auto capture = GPUCapture();
    AddFlat(*capture, 8, 2);
    // Adds a set for the second orientation too, so that Finalize is called with images for both.
    AddFlat(*capture, 8, 2, 1);
    std::string message;
    // The exception has to be caught inside the thread, since one leaving a thread's function ends
    // the program. ThrownMessage turns it into text, and join() makes that text ready to read
    // here.
    std::thread other([&] { message = ThrownMessage([&] { capture->Finalize(-1, -1); }); });
    other.join();
    EXPECT_EQ(message, "Cannot make offscreen GL context current.  It was created in a different thread than the "
                       "thread calling MakeCurrent().");
}

} // namespace
