/*
 * Checks how a TurntableResult is turned into JSON, written to a file and read back by
 * ReadTurntableCalibration. Result builds the sample from CameraAt, Errors and the poses and
 * angles a test passes in, and each test then converts, stores or damages it. Round trips are
 * compared value by value and byte by byte. The remaining tests cover merging into an existing
 * document, poses that are not finite, and documents that must be refused.
 */
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Calibration/TurntableResult.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::json;
using Kor::Pose;
using Kor::Calibration::Camera;
using Kor::Calibration::ReprojectionErrors;
using Kor::Calibration::TurntableAngle;
using Kor::Sorn::ReadTurntableCalibration;
using Kor::Sorn::Calibration::TurntableResult;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::WriteFileBytes;

Camera CameraAt(double baseline) {
    Camera camera;
    camera.resolution = {1280, 960};
    camera.translation = {baseline, 0, 0};
    Kor::Calibration::FocusParameters parameters;
    parameters.focalLength = {1500, 1501};
    parameters.principalPoint = {640, 480};
    camera.focusParameters.emplace(20, parameters);
    return camera;
}

ReprojectionErrors Errors() {
    ReprojectionErrors errors;
    errors.allCameras.count = 10;
    errors.allCameras.rmse = errors.allCameras.median = errors.allCameras.mean = 0.3;
    errors.allCameras.stddev = errors.allCameras.min = errors.allCameras.max = 0.1;
    // One entry for each of the two cameras that Result puts in.
    errors.perCamera = {errors.allCameras, errors.allCameras};
    return errors;
}

Pose MakePose(cv::Vec3d rotation, cv::Vec3d translation) {
    Pose pose;
    pose.rotation = rotation;
    pose.translation = translation;
    return pose;
}

// Two cameras are needed for the result to be read back: the reader refuses any document with one,
// as the "one camera" row below shows.
TurntableResult Result(const Pose& turntable, const Pose& board, std::vector<TurntableAngle> angles) {
    return TurntableResult(turntable, board, angles, {CameraAt(0), CameraAt(-160)}, Errors());
}

// Poses are written sparsely and read back to the same value; the file is the same bytes each
// time and again after a round trip.
TEST(TurntableResultTest, PosesAndAnglesRoundTripByteExactly) {
    struct Case {
        const char* name;
        Pose turntable;
        Pose board;
        std::vector<TurntableAngle> angles;
        json turntableJson;
        json boardJson;
    };
    // A part of a pose that is zero is left out, and a pose with both parts zero becomes null. The
    // second row's board has a rotation of -0.0, which equals 0 and so must also give null, not a
    // rotation key.
    const std::vector<Case> cases = {
        {"zero poses are null", Pose(), Pose(), {}, nullptr, nullptr},
        {"translation only", MakePose({0, 0, 0}, {1, 2, 300}), MakePose({-0.0, 0, 0}, {0, 0, 0}),
         {{0, true}, {51.5, true}, {0, false}},
         {{"translation", {1.0, 2.0, 300.0}}}, nullptr},
        {"full poses", MakePose({0.1, -0.2, 1.5}, {1, 2, 300}), MakePose({1.2, 0, 0}, {-10, 0, 5}),
         {{0, true}, {359.75, true}},
         {{"rotation", {0.1, -0.2, 1.5}}, {"translation", {1.0, 2.0, 300.0}}},
         {{"rotation", {1.2, 0.0, 0.0}}, {"translation", {-10.0, 0.0, 5.0}}}},
    };
    TemporaryDirectory directory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TurntableResult result = Result(c.turntable, c.board, c.angles);
        const json document = result;
        EXPECT_EQ(document.at("turntable"), c.turntableJson);
        EXPECT_EQ(document.at("board"), c.boardJson);
        EXPECT_EQ(document.at("angles").size(), c.angles.size());

        Kor::WriteJson(directory / "Turntable.json", document, 4);
        const std::string bytes = ReadFileBytes(directory / "Turntable.json");
        // Converts the result a second time instead of reusing the document, so that the
        // conversion as well as the writing has to repeat exactly.
        Kor::WriteJson(directory / "Again.json", json(result), 4);
        EXPECT_EQ(ReadFileBytes(directory / "Again.json"), bytes);

        const TurntableResult read = ReadTurntableCalibration(directory / "Turntable.json");
        // Values are compared without a tolerance, so the text must hold enough digits to restore
        // each number. A -0.0 that comes back as 0 still passes, since the two compare equal.
        EXPECT_EQ(read.turntable.rotation, c.turntable.rotation);
        EXPECT_EQ(read.turntable.translation, c.turntable.translation);
        EXPECT_EQ(read.board.rotation, c.board.rotation);
        EXPECT_EQ(read.board.translation, c.board.translation);
        // Must stop the test on a mismatch, because the loop below indexes both lists.
        ASSERT_EQ(read.angles.size(), c.angles.size());
        for (std::size_t i = 0; i < c.angles.size(); ++i) {
            EXPECT_EQ(read.angles[i].angle, c.angles[i].angle);
            EXPECT_EQ(read.angles[i].found, c.angles[i].found);
        }
        EXPECT_EQ(read.cameras.size(), 2u);
        EXPECT_EQ(read.reprojectionErrors.allCameras.count, 10);
        // Writing what was read closes the circle: anything lost or altered in reading would show
        // as different bytes, even in fields that are not compared above.
        Kor::WriteJson(directory / "Read.json", json(read), 4);
        EXPECT_EQ(ReadFileBytes(directory / "Read.json"), bytes);
    }
}

TEST(TurntableResultTest, KeysAreSortedAndOtherKeysKept) {
    // One key is foreign to the result and one belongs to it: zeta has to survive the conversion,
    // while the old angles have to be replaced.
    json target = {{"zeta", 1}, {"angles", "old"}};
    Kor::Sorn::Calibration::to_json(target, Result(Pose(), Pose(), {{10, false}}));
    EXPECT_EQ(target.at("zeta"), 1);
    EXPECT_EQ(target.at("angles"), json::parse(R"([{"angle": 10.0, "found": false}])"));
    const std::string text = target.dump();
    // The positions in the dumped text show the order of the keys, which sorts by name and not by
    // when they were added.
    EXPECT_LT(text.find("\"angles\""), text.find("\"board\""));
    EXPECT_LT(text.find("\"board\""), text.find("\"cameras\""));
    EXPECT_LT(text.find("\"reprojectionError\""), text.find("\"turntable\""));

    json array = json::array();
    // An array has no keys to set, so the conversion throws, and the check after it shows that
    // nothing was appended before the throw.
    EXPECT_THROW(Kor::Sorn::Calibration::to_json(array, Result(Pose(), Pose(), {})), json::type_error);
    EXPECT_EQ(array, json::array());
}

// A pose with a NaN would be written as null and could not be read back: it is never stored.
TEST(TurntableResultTest, NonFinitePoseIsNotStored) {
    TemporaryDirectory directory;
    // The conversion accepts the NaN, since a JSON value can hold it as a number; it is the
    // writing that refuses.
    const json document = Result(MakePose({std::nan(""), 0, 0}, {0, 0, 0}), Pose(), {});
    EXPECT_THROW(Kor::WriteJson(directory / "Turntable.json", document, 4), std::exception);
    // Refusing is not enough: no file may be left, not even an empty or partial one.
    EXPECT_FALSE(std::filesystem::exists(directory / "Turntable.json"));
}

TEST(TurntableResultTest, UnusableDocumentsDoNotRead) {
    const json valid = Result(MakePose({0.1, 0, 0}, {0, 0, 300}), Pose(), {{0, true}, {90, true}});
    // Each edit is applied to its own copy of the valid document, so a row has exactly one defect
    // and rows do not affect each other.
    const auto edited = [&](const std::function<void(json&)>& edit) {
        json document = valid;
        edit(document);
        return document.dump();
    };
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // a Kor::Exception's text, or empty for any other error
    };
    // A missing board differs from an empty one: the valid document has a null board, which reads
    // as a zero pose, while erasing the key is an error. Likewise found must be a boolean, and 1
    // does not pass for true.
    const std::vector<Case> cases = {
        {"camera document", edited([](json& d) { d.erase("turntable"); }), ""},
        {"no board", edited([](json& d) { d.erase("board"); }), ""},
        {"no angles", edited([](json& d) { d.erase("angles"); }), ""},
        {"angles not an array", edited([](json& d) { d["angles"] = json::object(); }), ""},
        {"angle without found", edited([](json& d) { d["angles"][1].erase("found"); }), ""},
        {"found as a number", edited([](json& d) { d["angles"][1]["found"] = 1; }), ""},
        {"angle null", edited([](json& d) { d["angles"][0]["angle"] = nullptr; }), ""},
        {"rotation null", edited([](json& d) { d["turntable"]["rotation"][0] = nullptr; }), ""},
        {"no allCameras", edited([](json& d) { d["reprojectionError"].erase("allCameras"); }), ""},
        {"reprojection errors an array", edited([](json& d) { d["reprojectionError"] = json::array(); }), ""},
        {"one camera", edited([](json& d) { d["cameras"].erase(1); }), "Expected 2 cameras, got 1."},
        {"camera 0 without resolution", edited([](json& d) { d["cameras"][0].erase("resolution"); }),
         "Camera 0 is not valid."},
    };
    TemporaryDirectory directory;
    const std::string path = directory / "Turntable.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the same file, so the reader sees only the current text.
        WriteFileBytes(path, c.text);
        if (c.message.empty()) {
            EXPECT_THROW(ReadTurntableCalibration(path), std::exception);
        } else {
            EXPECT_EQ(Kor::Testing::ThrownMessage([&] { ReadTurntableCalibration(path); }), c.message);
        }
    }
    // A path with no file gets a message of its own that names the path, separate from the errors
    // for unusable content.
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { ReadTurntableCalibration(directory / "missing.json"); }),
              "The turntable calibration file " + (directory / "missing.json") + " does not exist.");
}

} // namespace
