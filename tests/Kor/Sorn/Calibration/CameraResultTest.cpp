/*
 * Checks how a stereo camera calibration is turned into a JSON document, stored and read back.
 * Small builders make one valid result, which the tests write as it is or damage in a single place
 * before reading it. The writing tests pin down exact bytes, key order and number forms, while the
 * reading tests separate errors that carry a fixed message from those that merely have to throw.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Calibration/CameraResult.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::json;
using Kor::Calibration::Camera;
using Kor::Calibration::ReprojectionErrors;
using Kor::Sorn::ReadCameraCalibration;
using Kor::Sorn::Calibration::CameraResult;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::WriteFileBytes;

// Sets what a camera needs to be read back as valid, including a resolution and one focus entry.
// The rotation keeps its default. The text "1500.25" is searched for in a later test, so changing
// that number makes find return npos there and replace throw.
Camera ValidCamera(double baseline) {
    Camera camera;
    camera.resolution = {1280, 960};
    camera.translation = {baseline, 0, 0};
    camera.radialDistortion = {0.05, -0.1, 0, 0, 0, 0};
    Kor::Calibration::FocusParameters parameters;
    parameters.focalLength = {1500.25, 1500.75};
    parameters.principalPoint = {640.5, 480.5};
    camera.focusParameters.emplace(20, parameters);
    return camera;
}

// The minimum is exactly 0 so that a test can see how a zero is written.
ReprojectionErrors::Statistics Statistics(int count) {
    ReprojectionErrors::Statistics statistics;
    statistics.count = count;
    statistics.rmse = 0.25;
    statistics.median = 0.2;
    statistics.mean = 0.21;
    statistics.stddev = 0.1;
    statistics.min = 0;
    statistics.max = 0.9;
    return statistics;
}

// The total count of 7 is the sum of the two cameras' 3 and 4, and all three differ, so swapped
// entries would be noticed.
CameraResult StereoResult() {
    CameraResult result;
    result.cameras = {ValidCamera(0), ValidCamera(-160)};
    result.reprojectionErrors.allCameras = Statistics(7);
    result.reprojectionErrors.perCamera = {Statistics(3), Statistics(4)};
    return result;
}

// Returns the path of the written file, so that a call can be nested directly in a read.
std::string WriteResult(const TemporaryDirectory& directory, const std::string& name, const CameraResult& result) {
    Kor::WriteJson(directory / name, json(result), 4);
    return directory / name;
}

// The stored document is the same bytes for the same value, keeps its sorted keys and integral
// count, writes a zero statistic as a double and reads back to the same value.
TEST(CameraResultTest, DocumentIsByteStableAndReadsBack) {
    TemporaryDirectory directory;
    const CameraResult result = StereoResult();
    const std::string first = ReadFileBytes(WriteResult(directory, "first.json", result));
    const std::string second = ReadFileBytes(WriteResult(directory, "second.json", result));
    EXPECT_EQ(first, second);
    // Alphabetical order comes from the JSON library's default object type, which keeps its keys
    // sorted, and not from the order in which the fields are set.
    EXPECT_LT(first.find("\"cameras\""), first.find("\"reprojectionError\""));
    EXPECT_LT(first.find("\"allCameras\""), first.find("\"perCamera\""));
    // The comma right after the 7 rules out 7.0, so the count is stored as an integer. The minimum
    // beside it must keep its decimal point even though it is zero.
    EXPECT_NE(first.find("\"count\": 7,"), std::string::npos);
    EXPECT_NE(first.find("\"min\": 0.0,"), std::string::npos);
    EXPECT_NE(first.find("\n    \"cameras\": ["), std::string::npos) << "indent of 4";

    const CameraResult read = ReadCameraCalibration(directory / "first.json");
    ASSERT_EQ(read.cameras.size(), 2u);
    // This rotation was not set by the builder, so a default value has to survive the round trip
    // too.
    EXPECT_EQ(read.cameras[0].rotation, cv::Vec3d(0, 0, 0));
    EXPECT_EQ(read.cameras[1].translation, cv::Vec3d(-160, 0, 0));
    // Compared exactly, with no tolerance: storing a double must not lose any of its digits.
    EXPECT_EQ(read.cameras[1].focusParameters.at(20).focalLength, cv::Vec2d(1500.25, 1500.75));
    EXPECT_EQ(read.reprojectionErrors.allCameras.count, 7);
    EXPECT_EQ(read.reprojectionErrors.allCameras.rmse, 0.25);
    ASSERT_EQ(read.reprojectionErrors.perCamera.size(), 2u);
    EXPECT_EQ(read.reprojectionErrors.perCamera[1].count, 4);
    // Stored again, the document read back is the same file.
    EXPECT_EQ(ReadFileBytes(WriteResult(directory, "again.json", read)), first);
}

TEST(CameraResultTest, EmptyListsAreWrittenNotOmitted) {
    // Converting a default result must still produce both lists, because a reader that looks them
    // up by key would fail on a missing one.
    const json document = CameraResult();
    EXPECT_EQ(document.at("cameras"), json::array());
    EXPECT_EQ(document.at("reprojectionError").at("perCamera"), json::array());
}

TEST(CameraResultTest, ConversionKeepsOtherKeysAndRefusesNonObjects) {
    // The target already has an unrelated key and a "cameras" entry of the wrong type: the first
    // must survive and the second be replaced.
    json target = {{"note", 1}, {"cameras", 5}};
    Kor::Sorn::Calibration::to_json(target, StereoResult());
    EXPECT_EQ(target.at("note"), 1);
    EXPECT_EQ(target.at("cameras").size(), 2u);

    // An array cannot hold named members, so the conversion throws, and it must do so before
    // altering the array.
    json array = json::array();
    EXPECT_THROW(Kor::Sorn::Calibration::to_json(array, StereoResult()), json::type_error);
    EXPECT_EQ(array, json::array());
}

// A statistic that is not a number could not be read back, so the document is never stored.
TEST(CameraResultTest, NonFiniteStatisticIsNotStored) {
    TemporaryDirectory directory;
    CameraResult result = StereoResult();
    // JSON has no NaN, and the library writes one as null, which the read refuses for an rmse. The
    // write has to fail early enough that no file appears.
    result.reprojectionErrors.perCamera[1].rmse = std::nan("");
    EXPECT_THROW(WriteResult(directory, "Cameras.json", result), std::exception);
    EXPECT_FALSE(std::filesystem::exists(directory / "Cameras.json"));
}

// Every way a stored camera calibration can be unusable fails the read with a clean error.
TEST(CameraResultTest, UnusableDocumentsDoNotRead) {
    const json valid = StereoResult();
    // Removes the last part of the pointer from its parent. The pointer must name a key of an
    // object, since erasing by key throws on an array.
    const auto without = [&](const json::json_pointer& pointer) {
        json document = valid;
        document[pointer.parent_pointer()].erase(pointer.back());
        return document;
    };
    // Works on its own copy of the valid document, so the damage done for one case does not carry
    // over into the next.
    const auto with = [&](const json::json_pointer& pointer, const json& value) {
        json document = valid;
        document[pointer] = value;
        return document;
    };
    json oneCamera = valid;
    oneCamera["cameras"].erase(1);
    json threeCameras = valid;
    // The extra cameras are copies of a valid one, here and in the long list below, so the number
    // of cameras is the only thing wrong.
    threeCameras["cameras"].push_back(valid["cameras"][1]);
    json manyCameras = valid;
    manyCameras["cameras"] = json::array();
    for (int i = 0; i < 10000; ++i) {
        manyCameras["cameras"].push_back(valid["cameras"][1]);
    }

    struct Case {
        const char* name;
        std::string text;
        std::string message;  // a Kor::Exception's text, or empty for any other error
    };
    // A count of 4294967296, 2 to the power 32, would turn into 0 if narrowed to a 32-bit int
    // unchecked. With both resolutions missing, the message names camera 0, the first one found
    // invalid.
    const std::vector<Case> cases = {
        {"no reprojection errors", without(json::json_pointer("/reprojectionError")).dump(), ""},
        {"statistics without stddev", without(json::json_pointer("/reprojectionError/allCameras/stddev")).dump(), ""},
        {"per-camera statistics without stddev",
         without(json::json_pointer("/reprojectionError/perCamera/1/stddev")).dump(), ""},
        {"rmse null", with(json::json_pointer("/reprojectionError/allCameras/rmse"), nullptr).dump(), ""},
        {"reprojection errors not an object", with(json::json_pointer("/reprojectionError"), 3).dump(), ""},
        {"per-camera not an array", with(json::json_pointer("/reprojectionError/perCamera"), json::object()).dump(),
         ""},
        {"cameras not an array", with(json::json_pointer("/cameras"), json::object()).dump(), ""},
        {"count beyond int", with(json::json_pointer("/reprojectionError/allCameras/count"), 4294967296LL).dump(),
         ""},
        {"focal length beyond double",
         [&] {
             // Edited as text because 1e400 exceeds the largest double, about 1.8e308, and so
             // cannot be put into the document as a number.
             std::string text = valid.dump();
             text.replace(text.find("1500.25"), 7, "1e400");
             return text;
         }(),
         ""},
        {"one camera", oneCamera.dump(), "Expected 2 cameras, got 1."},
        {"three cameras", threeCameras.dump(), "Expected 2 cameras, got 3."},
        {"10000 cameras", manyCameras.dump(), "Expected 2 cameras, got 10000."},
        {"camera 1 without focus entries", with(json::json_pointer("/cameras/1/focusParameters"), json::array()).dump(),
         "Camera 1 is not valid."},
        {"both cameras without resolution",
         [&] {
             json document = valid;
             document["cameras"][0].erase("resolution");
             document["cameras"][1].erase("resolution");
             return document.dump();
         }(),
         "Camera 0 is not valid."},
        {"not JSON", "abc", ""},
    };
    TemporaryDirectory directory;
    const std::string path = directory / "Cameras.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the same file for each case, so nothing of the previous document remains.
        WriteFileBytes(path, c.text);
        if (c.message.empty()) {
            EXPECT_THROW(ReadCameraCalibration(path), std::exception);
        } else {
            EXPECT_EQ(Kor::Testing::ThrownMessage([&] { ReadCameraCalibration(path); }), c.message);
        }
    }
    // A missing file is reported with its path, not as a parse error.
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { ReadCameraCalibration(directory / "missing.json"); }),
              "The camera calibration file " + (directory / "missing.json") + " does not exist.");
}

// The statistics per camera are not matched against the cameras; a shorter list still reads.
TEST(CameraResultTest, ShorterPerCameraListReads) {
    TemporaryDirectory directory;
    CameraResult result = StereoResult();
    // Leaves one set of statistics for two cameras, so code that reads this list must not index it
    // by camera without checking its size.
    result.reprojectionErrors.perCamera.pop_back();
    EXPECT_EQ(ReadCameraCalibration(WriteResult(directory, "Cameras.json", result)).reprojectionErrors.perCamera.size(),
              1u);
}

} // namespace
