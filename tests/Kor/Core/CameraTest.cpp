/*
 * Pins down the camera model: which intrinsics count as valid, how they scale with the image,
 * which way its pose points, and how it is written as text and as JSON. Most tests start from one
 * valid camera, change what they are about and compare whole cameras, so they rely on the equality
 * that the last test checks member by member. The projection test uses OpenCV as an independent
 * reference.
 */
#include <cmath>
#include <sstream>

#include <opencv2/calib3d.hpp>
#include <gtest/gtest.h>

#include "Kor/Core/Camera.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/Rotation.h"

namespace {

using Kor::Camera;
using Kor::json;

// The values are nonzero throughout, and differ between x and y, so that a lost or swapped
// component shows. The distortion stays empty, which is valid too.
Camera ValidCamera() {
    Camera camera;
    camera.resolution = {1280, 960};
    camera.focalLength = {1000, 1010};
    camera.principalPoint = {640, 480};
    camera.rotation = {0.1, -0.2, 0.3};
    camera.translation = {10, 20, 30};
    camera.focus = 3;
    return camera;
}

TEST(Camera, ValidityNeedsPositiveIntrinsicsAndAnOpenCvDistortionCount) {
    // The range goes one past the largest accepted count, 14, so that a mere lower bound on the
    // count would fail at 15.
    for (std::size_t count = 0; count <= 15; ++count) {
        Camera camera = ValidCamera();
        camera.distortion.assign(count, 0.01);
        const bool expected = count == 0 || count == 4 || count == 5 || count == 8 || count == 12 || count == 14;
        EXPECT_EQ(camera.IsValid(), expected) << count << " coefficients";
    }
    EXPECT_FALSE(Camera().IsValid());
    Camera noCentre = ValidCamera();
    // One zero coordinate is enough to refuse the camera, even though the other is positive.
    noCentre.principalPoint = {0, 240};
    EXPECT_FALSE(noCentre.IsValid());
    Camera nanFocal = ValidCamera();
    // Every ordered comparison with NaN is false, so a check that only looks for values <= 0 would
    // let this camera through.
    nanFocal.focalLength[1] = std::nan("");
    EXPECT_FALSE(nanFocal.IsValid());
}

TEST(Camera, ResizeScalesIntrinsicsAndRefusesZeroSizes) {
    Camera camera = ValidCamera();
    camera.distortion = {0.1, 0.2, 0.3, 0.4};
    // Both factors are 0.5, so the focal lengths are simply halved. The principal point is scaled
    // from the image's edge: (640 + 0.5) * 0.5 - 0.5 = 319.75, and in the same way 239.75 from
    // 480.
    camera.Resize({640, 480});
    EXPECT_EQ(camera.resolution, cv::Size(640, 480));
    EXPECT_EQ(camera.focalLength, cv::Vec2d(500, 505));
    // The principal point follows the image's edges, pixel centres sitting at +0.5.
    EXPECT_EQ(camera.principalPoint, cv::Vec2d(319.75, 239.75));
    // The coefficients act on coordinates already divided by the focal length, so they do not
    // depend on the image size.
    EXPECT_EQ(camera.distortion, (std::vector<double>{0.1, 0.2, 0.3, 0.4}));

    // Kept to show that a refused resize leaves no member half changed.
    const Camera before = camera;
    try {
        camera.Resize({640, 0});
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Cannot resize camera.  The width and height must be positive.");
    }
    EXPECT_EQ(camera, before);

    // Scaling from no size would give infinite or NaN intrinsics.
    Camera sizeless = ValidCamera();
    // One zero side is enough: the width's factor would be 640 / 0.
    sizeless.resolution = {0, 960};
    const Camera sizelessBefore = sizeless;
    EXPECT_THROW(sizeless.Resize({640, 480}), Kor::Exception);
    EXPECT_EQ(sizeless, sizelessBefore);
}

TEST(Camera, TransformsAgreeWithOpenCvProjection) {
    Camera camera = ValidCamera();
    const cv::Vec3d world(5, -7, 200);
    const Kor::RigidTransform toCamera = camera.WorldToCamera();
    // The pose is applied by hand, rotation first and translation second, which fixes the meaning
    // of the two parts for callers.
    const cv::Vec3d inCamera = toCamera.rotation * world + toCamera.translation;
    const cv::Vec3d back = camera.CameraToWorld().rotation * inCamera + camera.CameraToWorld().translation;
    EXPECT_LT(cv::norm(back - world), 1e-9);

    // OpenCV projects with the world-to-camera pose; the camera stores camera to world.
    std::vector<cv::Point2d> projected;
    // projectPoints takes the rotation as a vector, not as a matrix.
    const cv::Vec3d rvec = Kor::RotationVector(toCamera.rotation);
    cv::projectPoints(std::vector<cv::Point3d>{cv::Point3d(world)}, rvec, toCamera.translation,
                      cv::Mat(camera.CameraMatrix()), cv::noArray(), projected);
    // Dividing by the depth puts the point on the plane z = 1, where the camera matrix gives
    // pixels directly. This matches the OpenCV call because no distortion is passed there.
    const cv::Vec3d pixel = camera.CameraMatrix() * (inCamera / inCamera[2]);
    EXPECT_NEAR(projected[0].x, pixel[0], 1e-9);
    EXPECT_NEAR(projected[0].y, pixel[1], 1e-9);
}

TEST(Camera, IntrinsicsFunctionsAreInverse) {
    // Half the width over the tangent of half the angle: 500 / tan(45°) = 500. The angle is in
    // degrees.
    EXPECT_NEAR(Kor::FocalLength(90, 1000), 500, 1e-9);
    EXPECT_NEAR(Kor::FieldOfView(500, 1000), 90, 1e-9);
    EXPECT_NEAR(Kor::FieldOfView(Kor::FocalLength(37.5, 2104), 2104), 37.5, 1e-9);
    EXPECT_EQ(Kor::CameraMatrix(1, 2, 3, 4), cv::Matx33d(1, 0, 3, 0, 2, 4, 0, 0, 1));
}

TEST(Camera, TextForm) {
    Camera camera = ValidCamera();
    // Two coefficients do not make a valid camera, yet they are printed: the text form shows
    // whatever is stored.
    camera.distortion = {0.5, -1};
    std::ostringstream text;
    text << camera;
    EXPECT_EQ(text.str(),
              "Resolution:       [1280 x 960]\n"
              "Focal Length:     [1000, 1010]\n"
              "Principal Point:  [640, 480]\n"
              "Distortion:       [0.5 -1]\n"
              "Rotation:         [0.1, -0.2, 0.3]\n"
              "Translation:      [10, 20, 30]\n"
              "Focus:            3");

    // In a list each camera gets a heading with its index and a blank line after it, while a
    // single camera ends without a line break.
    std::ostringstream list;
    list << std::vector<Camera>{Camera()};
    EXPECT_EQ(list.str(),
              "Camera 0:\n"
              "Resolution:       [0 x 0]\n"
              "Focal Length:     [0, 0]\n"
              "Principal Point:  [0, 0]\n"
              "Distortion:       []\n"
              "Rotation:         [0, 0, 0]\n"
              "Translation:      [0, 0, 0]\n"
              "Focus:            0\n\n");
    std::ostringstream none;
    none << std::vector<Camera>{};
    EXPECT_EQ(none.str(), "");
}

TEST(Camera, JsonWritesOnlyWhatDiffersFromTheDefault) {
    // A camera with nothing to write becomes null rather than an empty object.
    EXPECT_TRUE(json(Camera()).is_null());
    Camera focusOnly;
    focusOnly.focus = 3;
    EXPECT_EQ(json(focusOnly).dump(), R"({"focus":3})");
    Camera heightOnly;
    // A pair is written whole as soon as one half differs, so the zero width appears as well.
    heightOnly.resolution = {0, 480};
    EXPECT_EQ(json(heightOnly).dump(), R"({"resolution":[0,480]})");

    Camera camera = ValidCamera();
    camera.distortion = {0.1, 0.2, 0.3, 0.4, 0.5};
    const json document = camera;
    EXPECT_EQ(document, json::parse(R"({"resolution": [1280, 960], "focalLength": [1000.0, 1010.0],
        "principalPoint": [640.0, 480.0], "distortion": [0.1, 0.2, 0.3, 0.4, 0.5], "focus": 3,
        "rotation": [0.1, -0.2, 0.3], "translation": [10.0, 20.0, 30.0]})"));
    // Reading back gives an equal camera, so no member is lost on the way.
    EXPECT_EQ(document.get<Camera>(), camera);
}

TEST(Camera, JsonReading) {
    // Null, an empty object and even an array of numbers read as the default camera without an
    // error.
    EXPECT_EQ(json().get<Camera>(), Camera());
    EXPECT_EQ(json::object().get<Camera>(), Camera());
    EXPECT_EQ(json::array({1, 2}).get<Camera>(), Camera());

    // The numbers are converted leniently: 64.5 is cut to 64, and true counts as 1.
    const Camera read = json::parse(R"({"resolution": [64.5, 48], "focus": true})").get<Camera>();
    EXPECT_EQ(read.resolution, cv::Size(64, 48));
    EXPECT_EQ(read.focus, 1);

    // Reading resets first: fields absent from the document return to the default.
    Camera reused = ValidCamera();
    // Calls the reader directly, because get<Camera>() fills a new object and could not show what
    // happens to old values.
    Kor::from_json(json::parse(R"({"focus": 2})"), reused);
    Camera expected;
    expected.focus = 2;
    EXPECT_EQ(reused, expected);

    struct ErrorCase {
        const char* document;
        int id;
    };
    // The ids are those of the JSON library: 401 for a missing array index, 304 for indexing what
    // is no array, 302 for a wrong type and 406 for a number out of range. 4294967301 is 2^32 + 5,
    // which would turn into a harmless-looking 5 if it were cut to 32 bits.
    for (const ErrorCase& c : {ErrorCase{R"({"resolution": [640]})", 401},
                               ErrorCase{R"({"focalLength": 5})", 304},
                               ErrorCase{R"({"rotation": [1, "x", 3]})", 302},
                               ErrorCase{R"({"distortion": {"a": 1}})", 302},
                               ErrorCase{R"({"focus": 4294967301})", 406},
                               ErrorCase{R"({"resolution": [640, 1e12]})", 406}}) {
        try {
            json::parse(c.document).get<Camera>();
            // Records the failure without leaving the test, so the remaining documents are still
            // tried.
            ADD_FAILURE() << c.document;
        } catch (const json::exception& error) {
            EXPECT_EQ(error.id, c.id) << c.document;
        }
    }
}

TEST(Camera, EqualityComparesEveryMember) {
    const Camera base = ValidCamera();
    EXPECT_EQ(base, ValidCamera());
    // One variant per member, each with a single change. A new member needs a variant here and a
    // higher count, or a comparison that forgets it goes unnoticed.
    std::vector<Camera> variants(7, base);
    variants[0].rotation[2] = 0;
    variants[1].translation[0] = 0;
    variants[2].resolution.height = 1;
    variants[3].focalLength[1] = 1;
    variants[4].principalPoint[0] = 1;
    // Four zero coefficients bend nothing, just like none at all, but they are still a different
    // camera.
    variants[5].distortion = {0, 0, 0, 0};
    variants[6].focus = 4;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        EXPECT_NE(variants[i], base) << "member " << i;
    }
}

} // namespace
