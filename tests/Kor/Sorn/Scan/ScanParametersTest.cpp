/*
 * Checks how scan parameters turn into JSON and back, in memory and through a file. Cameras,
 * settings and turntable may each be absent: an unset member is left out of the document, and a
 * missing one reads as unset. TurntableScanParameters fills all three, and the tests on odd input
 * use it as the old content of the object read into, so that anything surviving from_json shows
 * up. A null or array document reads as empty, while a malformed member throws and leaves the
 * object empty.
 */
#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Scan/ScanParameters.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Sorn {
namespace {

// Focal length and principal point differ between x and y, so swapped elements break equality, and
// different values of fx keep the two cameras apart.
Camera TestCamera(double fx) {
    Camera camera;
    camera.resolution = {1456, 1088};
    camera.focalLength = {fx, fx + 1};
    camera.principalPoint = {728.5, 544.25};
    camera.distortion = {0.1, -0.02, 0, 0, 0.001};
    camera.rotation = {0.01, -0.2, 0.03};
    camera.translation = {80, 0, -1.5};
    camera.focus = 3;
    return camera;
}

// Callers vary only the angle, including 0, which is a valid angle and must not be taken for
// unset.
ScanParameters TurntableScanParameters(double angle) {
    ScanParameters parameters;
    parameters.cameras = {TestCamera(2400), TestCamera(2410)};
    parameters.settings.emplace();
    parameters.settings->turntable.emplace();
    parameters.settings->turntable->scans = 8;
    parameters.settings->turntable->sweep = 360;
    parameters.settings->alignWithScanner = true;
    parameters.turntable = ScanParameters::Turntable{{0.5, -0.25, 1.0}, {10, -20.5, 300}, angle};
    return parameters;
}

// Compares member by member, so a failure tells which of the three differs.
void ExpectEqual(const ScanParameters& expected, const ScanParameters& actual) {
    EXPECT_EQ(expected.cameras, actual.cameras);
    EXPECT_EQ(expected.settings, actual.settings);
    EXPECT_EQ(expected.turntable, actual.turntable);
}

TEST(ScanParametersTest, WritesOnlyTheMembersThatAreSet) {
    struct Case {
        const char* name;
        ScanParameters parameters;
        json expected;
    };
    ScanParameters settingsOnly;
    settingsOnly.settings.emplace();
    // Presence decides, not value: settings that exist but hold nothing are written as null under
    // their key and read back as present, whereas with nothing set the whole document is null.
    const Case cases[] = {
        {"nothing set is null", ScanParameters{}, json()},
        {"settings without cameras or turntable", settingsOnly, json{{"settings", nullptr}}},
        {"a first turntable capture keeps its angle of 0", TurntableScanParameters(0),
         json{{"cameras", TurntableScanParameters(0).cameras},
              {"settings", *TurntableScanParameters(0).settings},
              {"turntable", {{"angle", 0.0}, {"rotation", {0.5, -0.25, 1.0}}, {"translation", {10, -20.5, 300}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json(c.parameters), c.expected);
        ExpectEqual(c.parameters, c.expected.get<ScanParameters>());
    }
}

TEST(ScanParametersTest, FileRoundTripIsExactAndRewritesByteForByte) {
    const Testing::TemporaryDirectory directory;
    const std::string first = directory / "first.json";
    const std::string second = directory / "second.json";
    // The cameras hold values such as 0.1 and -0.02 that have no exact binary form, so equality
    // after reading needs enough digits in the file to restore the same number.
    const ScanParameters written = TurntableScanParameters(22.5);

    WriteJson(first, written, 4);
    json document;
    ReadJson(first, document);
    const auto read = document.get<ScanParameters>();
    ExpectEqual(written, read);
    // Writes what was read, not the original, so a loss on the way in changes the second file.
    WriteJson(second, read, 4);

    EXPECT_EQ(Testing::ReadFileBytes(first), Testing::ReadFileBytes(second));
    // Sorted keys, indentation of 4: what readers of older files rely on.
    EXPECT_NE(Testing::ReadFileBytes(first).find("{\n    \"cameras\": [\n"), std::string::npos);
}

TEST(ScanParametersTest, ReadsLenientDocumentsAsEmptyOrTruncatedVectors) {
    struct Case {
        const char* name;
        json document;
        ScanParameters expected;
    };
    // Holds what should remain of the longer vectors: {1, 2, 3, 99} reads as {1, 2, 3}.
    ScanParameters fourElementVectors;
    fourElementVectors.turntable = ScanParameters::Turntable{{1, 2, 3}, {4, 5, 6}, 7};
    const Case cases[] = {
        {"empty object", json::object(), {}},
        {"null", json(), {}},
        {"an array is no document", json::array({1, 2}), {}},
        {"extra vector elements are ignored",
         json{{"turntable", {{"angle", 7}, {"rotation", {1, 2, 3, 99}}, {"translation", {4, 5, 6, 99}}}}},
         fourElementVectors},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanParameters read = TurntableScanParameters(45);
        // Called directly because get<ScanParameters>() would start from a fresh object; here the
        // cameras, settings and turntable already in place must be cleared or replaced.
        from_json(c.document, read);
        ExpectEqual(c.expected, read);
    }
}

TEST(ScanParametersTest, RefusesMalformedDocumentsAndLeavesNothingHalfRead) {
    // A valid turntable; each helper call changes one key in a copy, so a row's failure comes from
    // that key alone.
    const json turntable = {{"angle", 30}, {"rotation", {0, 0, 1}}, {"translation", {0, 0, 0}}};
    const auto without = [&](const char* key) {
        json changed = turntable;
        changed.erase(key);
        return changed;
    };
    const auto with = [&](const char* key, json value) {
        json changed = turntable;
        changed[key] = std::move(value);
        return changed;
    };
    struct Case {
        const char* name;
        json document;
    };
    // Types are not converted: the string "30" is refused as an angle. The last row checks that
    // cameras from the same document are not kept when the turntable after them fails.
    const Case cases[] = {
        {"turntable without angle", {{"turntable", without("angle")}}},
        {"turntable without rotation", {{"turntable", without("rotation")}}},
        {"turntable without translation", {{"turntable", without("translation")}}},
        {"rotation of two numbers", {{"turntable", with("rotation", {1, 2})}}},
        {"translation that is a number", {{"turntable", with("translation", 5)}}},
        {"angle that is a string", {{"turntable", with("angle", "30")}}},
        {"cameras that is an object", {{"cameras", json::object()}}},
        {"a camera that is a number", {{"cameras", json::array({json::object(), 3})}}},
        {"settings that is a string", {{"settings", "fine"}}},
        {"cameras read before a bad turntable", {{"cameras", {json::object()}}, {"turntable", without("angle")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanParameters read = TurntableScanParameters(45);
        EXPECT_THROW(from_json(c.document, read), json::exception);
        // Neither the earlier content nor a part of the refused document may remain after the
        // exception.
        ExpectEqual(ScanParameters{}, read);
    }
}

} // namespace
} // namespace Kor::Sorn
