/*
 * Checks the helpers that need no GL context: names for GL codes, conversions between OpenCV and
 * GL image formats, image preparation for upload, and camera and projection matrices. Expected
 * values are written out by hand, or follow from a round trip or a projected point. Failure cases
 * compare the thrown text, so rewording a message breaks a test.
 */
#include <functional>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/Core/Exception.h"
#include "Support/ThrownMessage.h"
#include "Kor/GL/Utility.h"

namespace {

using namespace Kor::GL;

using Kor::Testing::ThrownMessage;

// The norm is the root of the summed squares of all nine differences, so one limit covers the
// whole matrix.
void ExpectNear(const cv::Matx33d& actual, const cv::Matx33d& expected) {
    EXPECT_LT(cv::norm(actual - expected), 1e-12) << cv::Mat(actual) << "\n" << cv::Mat(expected);
}

TEST(GLNames, ErrorsAndFramebufferStates) {
    EXPECT_EQ(GetErrorString(0), "GL_NO_ERROR");
    EXPECT_EQ(GetErrorString(0x0500), "GL_INVALID_ENUM");
    EXPECT_EQ(GetErrorString(0x0505), "GL_OUT_OF_MEMORY");
    // Error and framebuffer codes without a name come out in decimal: 0x0506 is 1286 and 0x8CD5 is
    // 36053. Shader types differ and give a fixed word.
    EXPECT_EQ(GetErrorString(0x0506), "1286");
    EXPECT_EQ(GetFramebufferError(0x8CD6), "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT");
    EXPECT_EQ(GetFramebufferError(0x8DA8), "GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS");
    EXPECT_EQ(GetFramebufferError(0x8CD5), "36053");
    EXPECT_EQ(GetShaderName(0x8B30), "GL_FRAGMENT_SHADER");
    EXPECT_EQ(GetShaderName(0x91B9), "GL_COMPUTE_SHADER");
    EXPECT_EQ(GetShaderName(0), "INVALID");
}

TEST(GLFormats, BetweenOpenCVAndGL) {
    // The channel count alone picks the format; the three accepted cases use different depths. Two
    // channels are refused.
    EXPECT_EQ(Format(cv::Mat(1, 1, CV_8UC1)), GLenum(GL_RED));
    EXPECT_EQ(Format(cv::Mat(1, 1, CV_16UC3)), GLenum(GL_BGR));
    EXPECT_EQ(Format(cv::Mat(1, 1, CV_32FC4)), GLenum(GL_BGRA));
    EXPECT_EQ(ThrownMessage([] { Format(cv::Mat(1, 1, CV_8UC2)); }),
              "Image channels not supported. Image channels must be 1, 3 or 4.");
    EXPECT_EQ(Type(cv::Mat(1, 1, CV_16SC1)), GLenum(GL_SHORT));
    EXPECT_EQ(Type(cv::Mat(1, 1, CV_32FC1)), GLenum(GL_FLOAT));
    EXPECT_EQ(ThrownMessage([] { Type(cv::Mat(1, 1, CV_64FC1)); }),
              "Image depth not supported. Image depth must be 8-bit, 16-bit, signed 32-bit or 32-bit float.");
    EXPECT_EQ(Channels(GL_RG_INTEGER), 2);
    EXPECT_EQ(Channels(GL_DEPTH_COMPONENT), 1);
    // Unknown codes are printed as eight hexadecimal digits here, unlike the decimal numbers of
    // the name lookups.
    EXPECT_EQ(ThrownMessage([] { Channels(0x1904); }), "Unhandled GL format 0x00001904");
    EXPECT_EQ(CvDepth(GL_UNSIGNED_SHORT), CV_16U);
    EXPECT_EQ(ThrownMessage([] { CvDepth(0x1405); }), "Unhandled GL type 0x00001405");
}

TEST(GLFormats, AlignedRowSize) {
    // Width times bytes per pixel, rounded up to a multiple of 4: 3 x 3 = 9 gives 12, 3 x 4 = 12
    // stays, 5 x 6 = 30 gives 32 and 5 x 3 = 15 gives 16.
    EXPECT_EQ(AlignedRowSize(3, GL_RGB, GL_UNSIGNED_BYTE), 12);
    EXPECT_EQ(AlignedRowSize(3, GL_RED, GL_FLOAT), 12);
    EXPECT_EQ(AlignedRowSize(5, GL_RGB, GL_UNSIGNED_SHORT), 32);
    EXPECT_EQ(AlignedRowSize(5, GL_RGB, GL_UNSIGNED_BYTE), 16);
    // Both codes are unknown, and the type is the one reported.
    EXPECT_EQ(ThrownMessage([] { AlignedRowSize(1, 0x1904, 0x1405); }), "Unhandled GL type 0x00001405");
}

TEST(PrepareImageForTexture, EightBitImagesBecomeBGRA) {
    const cv::Mat grey(2, 3, CV_8UC1, cv::Scalar(77));
    const cv::Mat prepared = PrepareImageForTexture(grey, false);
    ASSERT_EQ(prepared.type(), CV_8UC4);
    // Grey is copied into all three colours, and the added alpha is opaque.
    EXPECT_EQ(prepared.at<cv::Vec4b>(1, 2), cv::Vec4b(77, 77, 77, 255));

    const cv::Mat bgra(2, 3, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    // The result shares the caller's pixels in this case, so a change to one shows in the other.
    EXPECT_EQ(PrepareImageForTexture(bgra, false).data, bgra.data) << "a BGRA image needs no copy";
    EXPECT_EQ(ThrownMessage([] { PrepareImageForTexture(cv::Mat(2, 2, CV_8UC2), false); }),
              "Image format not supported. Image channels must be 1, 3 or 4.");
    EXPECT_EQ(ThrownMessage([] { PrepareImageForTexture(cv::Mat(), false); }), "Image is empty.");
}

TEST(PrepareImageForTexture, WidensRowsToFourBytesAndFlips) {
    cv::Mat image(2, 3, CV_16UC1);
    image.at<std::uint16_t>(0, 0) = 11;
    image.at<std::uint16_t>(1, 2) = 22;
    const cv::Mat prepared = PrepareImageForTexture(image, false);
    // Three 2-byte pixels take 6 bytes; a hidden fourth column makes the step 8 while the visible
    // width stays 3.
    EXPECT_EQ(prepared.cols, 3);
    EXPECT_EQ(prepared.step[0], 8u);
    EXPECT_EQ(cv::norm(prepared, image, cv::NORM_INF), 0);

    const cv::Mat flipped = PrepareImageForTexture(image, true);
    EXPECT_EQ(flipped.step[0] % 4, 0u);
    // The flip swaps rows only: the value from row 1, column 2 moves to row 0, column 2.
    EXPECT_EQ(flipped.at<std::uint16_t>(0, 2), 22);
    EXPECT_EQ(flipped.at<std::uint16_t>(1, 0), 11);

    // 6-byte pixels: no padding by whole columns gives 4-byte rows unless the row already is.
    EXPECT_EQ(PrepareImageForTexture(cv::Mat(2, 2, CV_16UC3), false).step[0], 12u);
    // A row of 18 bytes is refused. The check asks only that something is thrown, not for a
    // certain message.
    EXPECT_NE(ThrownMessage([] { PrepareImageForTexture(cv::Mat(2, 3, CV_16UC3), false); }), "no exception");
}

TEST(CameraConventions, ViewTransformsFlipYAndZ) {
    const Kor::RigidTransform view = ViewTransformFromOpenCV(Kor::RigidTransform());
    // OpenCV's camera has y down and z forward, GL's has y up and z backward, so the change of
    // axes is diag(1, -1, -1). It is its own inverse, which is why going back gives the identity.
    ExpectNear(view.rotation, cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1));
    EXPECT_EQ(view.translation, cv::Vec3d(0, 0, 0));
    const Kor::RigidTransform back = ViewTransformToOpenCV(view);
    ExpectNear(back.rotation, cv::Matx33d::eye());

    const Kor::RigidTransform pose(cv::Matx33d::eye(), cv::Vec3d(1, 2, 3));
    const Kor::RigidTransform converted = gl2cvCameraTransform(pose);
    ExpectNear(converted.rotation, gl2cvRotation);
    // Converting a camera pose turns its axes but leaves the camera where it stands.
    EXPECT_EQ(converted.translation, cv::Vec3d(1, 2, 3));
}

TEST(CameraConventions, LookAtAndYawPitchRoll) {
    // A GL camera looks along -z, so from (0, 0, 5) towards the origin with y up it needs no
    // rotation.
    ExpectNear(RotateLookAt({0, 0, 5}, {0, 0, 0}, {0, 1, 0}), cv::Matx33d::eye());
    ExpectNear(RotateLookAt({0, 0, 5}, {0, 0, 0}, 0.0, 0.0), cv::Matx33d::eye());
    // With eye and target in the same place there is no direction to look in. The overload with
    // angles then returns the identity, the one with an up vector a zero matrix, which is not a
    // rotation.
    ExpectNear(RotateLookAt({1, 1, 1}, {1, 1, 1}, 10.0, 20.0), cv::Matx33d::eye());
    ExpectNear(RotateLookAt({1, 1, 1}, {1, 1, 1}, {0, 1, 0}), cv::Matx33d::zeros());

    double yaw = 0;
    double pitch = 0;
    double roll = 0;
    // The round trip shows that the two functions agree on order and sign.
    GetYawPitchRoll(yaw, pitch, roll, RotateYawPitchRoll(30, -20, 10));
    EXPECT_NEAR(yaw, 30, 1e-9);
    EXPECT_NEAR(pitch, -20, 1e-9);
    EXPECT_NEAR(roll, 10, 1e-9);
}

TEST(Projection, PinholeAndOrthographic) {
    const cv::Matx44d projection = ProjectionMatrix(4, 2, 2, 2, 2, 1, 1, 3);
    // For width 4, height 2, focal lengths 2, near 1 and far 3: 2*2/4 = 1, 2*2/2 = 2, -(3+1)/(3-1)
    // = -2 and -2*3*1/(3-1) = -3. The principal point is the centre, so its terms vanish.
    EXPECT_EQ(projection, cv::Matx44d(1, 0, 0, 0, 0, 2, 0, 0, 0, 0, -2, -3, 0, 0, -1, 0));

    // A point seen at pixel (u, v) and depth Z lands at (2u/w - 1, 1 - 2v/h), depth -1 at near.
    const Kor::RigidTransform view = ViewTransformFromOpenCV(Kor::RigidTransform());
    const double u = 30, v = 10, depth = 100;
    // Undoes the pinhole projection: the pixel (30, 10) at depth 100 becomes (-4, -28, 100). It
    // should land at x = 60/64 - 1 = -0.0625 and y = 1 - 20/48, about 0.583.
    const cv::Vec3d cameraPoint((u - 32) * depth / 50, (v - 24) * depth / 50, depth);
    const cv::Vec3d eye = view.rotation * cameraPoint + view.translation;
    const cv::Vec4d clip = ProjectionMatrix(64, 48, 50, 50, 32, 24, 100, 1000) * cv::Vec4d(eye[0], eye[1], eye[2], 1);
    EXPECT_NEAR(clip[0] / clip[3], 2 * u / 64 - 1, 1e-12);
    EXPECT_NEAR(clip[1] / clip[3], 1 - 2 * v / 48, 1e-12);
    EXPECT_NEAR(clip[2] / clip[3], -1, 1e-12);

    const cv::Matx44d ortho = OrthographicProjectionMatrix(-1, 3, -2, 2, 1, 5);
    // The box is 4 wide, 4 high and 4 deep, so the scales are 2/4 with z negated. The offsets are
    // -(3-1)/4 = -0.5, 0 and -(5+1)/4 = -1.5.
    EXPECT_EQ(ortho, cv::Matx44d(0.5, 0, 0, -0.5, 0, 0.5, 0, 0, 0, 0, -0.5, -1.5, 0, 0, 0, 1));
}

TEST(Projection, ViewportKeepsTheImageAspect) {
    // The image is scaled to fit and centred: 200 x 100 in a square of 100 becomes 100 x 50, with
    // (100 - 50) / 2 = 25 left above and below.
    EXPECT_EQ(AdjustViewportForImageSize({0, 0, 100, 100}, {200, 100}), cv::Rect(0, 25, 100, 50));
    EXPECT_EQ(AdjustViewportForImageSize({0, 0, 100, 100}, {100, 200}), cv::Rect(25, 0, 50, 100));
    // An image without width has no aspect ratio, so the viewport comes back unchanged.
    EXPECT_EQ(AdjustViewportForImageSize({5, 5, 100, 100}, {0, 100}), cv::Rect(5, 5, 100, 100));
}

} // namespace
