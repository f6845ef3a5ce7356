/*
 * Pins down the JSON form of a calibration camera in both directions: the exact text written, the
 * defaults filled in on reading, and the errors raised for bad values. FullCamera supplies a
 * populated sample and ExpectEqual compares two cameras field by field, so a round trip is one
 * conversion each way followed by that comparison. Each test builds its own cameras and shares no
 * state with the others.
 */
#include <limits>

#include <gtest/gtest.h>

#include "Kor/Calibration/Camera.h"
#include "Kor/Core/Exception.h"

namespace {

using Kor::json;
using namespace Kor::Calibration;

// The fractions used are sums of powers of two, so they survive conversion to text and back
// exactly and can be compared with plain equality.
Camera FullCamera() {
    Camera camera;
    camera.flags = 4096;
    camera.resolution = {160, 120};
    camera.rotation = {0.5, -0.25, 0};
    camera.translation = {-60, 0.5, 2};
    camera.radialDistortion = {-0.5, 0.25, 0, 0, 0, 0};
    FocusParameters entry;
    entry.focalLength = {2.5, 2};
    entry.principalPoint = {80, 60};
    entry.tangentialDistortion = {0.5, -0.25};
    camera.focusParameters[420] = entry;
    // A default entry must still keep its key. It is added after 420, yet the expected text lists
    // 100 first and writes its value as null.
    camera.focusParameters[100] = FocusParameters();
    return camera;
}

void ExpectEqual(const Camera& a, const Camera& b) {
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.resolution, b.resolution);
    EXPECT_EQ(a.rotation, b.rotation);
    EXPECT_EQ(a.translation, b.translation);
    EXPECT_EQ(a.radialDistortion, b.radialDistortion);
    // A size mismatch returns from this helper at once. With equal sizes, finding each key of a in
    // b proves that both key sets match; a missing key makes at() throw, which also fails the
    // test.
    ASSERT_EQ(a.focusParameters.size(), b.focusParameters.size());
    for (const auto& [focus, entry] : a.focusParameters) {
        const FocusParameters& other = b.focusParameters.at(focus);
        EXPECT_EQ(entry.focalLength, other.focalLength);
        EXPECT_EQ(entry.principalPoint, other.principalPoint);
        EXPECT_EQ(entry.tangentialDistortion, other.tangentialDistortion);
        EXPECT_EQ(entry.flags, other.flags);
    }
}

TEST(CalibrationCameraJson, WritesOnlyWhatDiffersFromTheDefault) {
    EXPECT_TRUE(json(Camera()).is_null());

    Camera rotated;
    // One changed component is enough to write the whole vector, zeros included.
    rotated.rotation[0] = 1;
    EXPECT_EQ(json(rotated).dump(), R"({"rotation":[1.0,0.0,0.0]})");

    Camera tall;
    tall.resolution = {0, 480};
    EXPECT_EQ(json(tall).dump(), R"({"resolution":[0,480]})");

    // Focus keys are integers and JSON object keys must be strings, so the map is written as an
    // array of [focus, entry] pairs.
    EXPECT_EQ(json(FullCamera()).dump(),
              R"({"flags":4096,"focusParameters":[[100,null],[420,{"focalLength":[2.5,2.0],)"
              R"("principalPoint":[80.0,60.0],"tangentialDistortion":[0.5,-0.25]}]],)"
              R"("radialDistortion":[-0.5,0.25,0.0,0.0,0.0,0.0],"resolution":[160,120],)"
              R"("rotation":[0.5,-0.25,0.0],"translation":[-60.0,0.5,2.0]})");
}

TEST(CalibrationCameraJson, RoundTripsAndReadsMissingKeysAsDefaults) {
    ExpectEqual(json(FullCamera()).get<Camera>(), FullCamera());
    // Null and an array of numbers read as a default camera, just like an object without keys.
    for (const json& empty : {json::object(), json(), json::array({1, 2})}) {
        ExpectEqual(empty.get<Camera>(), Camera());
    }
    // Reading into a camera that already holds values must reset the absent fields, not leave the
    // old ones in place.
    Camera camera = FullCamera();
    from_json(json::object(), camera);
    ExpectEqual(camera, Camera());
}

TEST(CalibrationCameraJson, ReadsIntegersLenientlyAndKeepsTheFirstOfTwoEqualFocusKeys) {
    EXPECT_EQ(json::parse(R"({"flags": 40.5})").get<Camera>().flags, 40);
    EXPECT_EQ(json::parse(R"({"flags": true})").get<Camera>().flags, 1);
    // The key 400.9 is cut to 400 and collides with the first pair, whose focal length (1, 2)
    // stays, so three pairs give two entries. The null paired with 7 yields a default entry.
    const Camera camera = json::parse(
        R"({"focusParameters": [[400, {"focalLength": [1, 2]}], [400.9, {"focalLength": [3, 4]}], [7, null]]})")
                              .get<Camera>();
    ASSERT_EQ(camera.focusParameters.size(), 2u);
    EXPECT_EQ(camera.focusParameters.at(400).focalLength, cv::Vec2d(1, 2));
    EXPECT_EQ(camera.focusParameters.at(7).focalLength, cv::Vec2d(0, 0));
    EXPECT_TRUE(json::parse(R"({"focusParameters": []})").get<Camera>().focusParameters.empty());
}

TEST(CalibrationCameraJson, RefusesMalformedValuesWithTheJsonLibrarysErrors) {
    // Error 302 is a wrong type, 304 an element access on something that is not an array, and 401
    // an index past the end. So 5 as a rotation gives 304, while [1, 2] gives 401 for its absent
    // third element.
    const struct {
        const char* text;
        int id;
    } cases[] = {
        {R"({"rotation": 5})", 304},
        {R"({"rotation": [1, 2]})", 401},
        {R"({"translation": [1, true, 3]})", 302},
        {R"({"resolution": "big"})", 304},
        {R"({"flags": "x"})", 302},
        {R"({"focusParameters": {}})", 302},
        {R"({"focusParameters": [5]})", 302},
        {R"({"focusParameters": [[5]]})", 401},
        {R"({"focusParameters": [[5, {"principalPoint": [1, null]}]]})", 302},
    };
    for (const auto& c : cases) {
        try {
            json::parse(c.text).get<Camera>();
            ADD_FAILURE() << c.text;
        } catch (const json::exception& error) {
            EXPECT_EQ(error.id, c.id) << c.text << ": " << error.what();
        }
    }
    // An integer that does not fit is refused rather than wrapped or converted with undefined
    // behaviour.
    EXPECT_THROW(json::parse(R"({"resolution": [1e10, 1]})").get<Camera>(), json::out_of_range);
    // This is 2 to the power 32, which would wrap to 0 in a 32-bit int and look like the default
    // flags.
    EXPECT_THROW(json::parse(R"({"flags": 4294967296})").get<Camera>(), json::out_of_range);
}

TEST(CalibrationCameraJson, RefusesToWriteACameraThatCouldNotBeReadBack) {
    // JSON has no notation for NaN or infinity. The library would write null, which a read refuses
    // inside a vector.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Camera camera = FullCamera();
        camera.focusParameters[420].principalPoint[1] = bad;
        json target;
        EXPECT_THROW(to_json(target, camera), Kor::Exception);
        // The target is still null, so the failed conversion leaves no partial object behind.
        EXPECT_TRUE(target.is_null());
        camera = FullCamera();
        camera.radialDistortion[5] = bad;
        EXPECT_THROW(json{camera}, Kor::Exception);
    }
}

} // namespace
