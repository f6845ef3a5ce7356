// Every stored setting that a request reaches: applied, clamped into its range and kept when the
// request leaves it out. The leaves are found by walking the settings' descriptor, so a setting
// added later is covered; the values come from one written-out request and its expected result.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Kor/Core/Json.h"
#include "Kor/Sorn/System/SettingsUpdate.h"

namespace {

using Kor::json;
namespace Stored = Kor::Sorn::Descriptors::Settings;
namespace Request = Kor::Sorn::Settings;

// Sets every member of every request section, each stored setting to a value other than its
// default and inside its range (floats exactly representable), and the members without a stored
// setting as well.
json FullRequest() {
    // Members without a stored counterpart carry values of their own, so a mix-up shows in the
    // result: the top-level turntable sends pointClippingRadius 9 while advanced.turntable sends
    // 200, and only the 200 may be stored. A setting added later needs a member here, or the first
    // test reports it as unchanged.
    return json::parse(R"({
        "advanced": {
            "capture": {"horizontalFrequencies": [1, 2], "verticalFrequencies": [4], "use": true},
            "sampling": {"projectorSampleRate": 2.5, "imageSampleRate": 0.5, "use": true},
            "edgeDetection": {"threshold": 2.5, "laplacianKernelRadius": 3, "gaussianBlurRadius": 4,
                              "gaussianBlurStdDev": 0.5, "maximumWidthForProcessing": 8, "use": true},
            "phaseFilter": {"kernelRadius": 5, "spatialWeightStdDev": 1.5, "use": true},
            "adaptiveSampling": {"type": "RANDOM", "rate": 0.25, "use": true},
            "normalEstimation": {"method": "NORMAL_OPEN3D", "maximumNeighbourCount": 50,
                                 "maximumNeighbourRadius": 2.5, "useMaximumNeighbourCount": false,
                                 "useMaximumNeighbourRadius": true, "use": true},
            "outlierRemoval": {"neighbourCount": 20, "neighbourRadius": 2.5, "use": true},
            "remesh": {"quality": "High", "voxelSize": 1.5, "depth": 10, "scale": 1.5,
                       "linearInterpolation": true, "use": true},
            "camera": {"useContinuousExposureValues": true},
            "turntable": {"rampAngle": 10, "pointClippingRadius": 200, "pointClippingMinHeight": 0,
                          "pointClippingMaxHeight": 800, "use": true}
        },
        "camera": {"autoExposure": true, "exposure": 10000},
        "capture": {"quality": "High", "texture": false, "calibrationCard": true, "horizontalFrequencies": [2],
                    "verticalFrequencies": [3], "blendCount": 5, "horizontalBlendFrequency": 3,
                    "verticalBlendFrequency": 4},
        "i18n": {"language": "de"},
        "projector": {"brightness": 0.25},
        "style": {"theme": "Light"},
        "turntable": {"use": false, "scans": 12, "sweep": 180, "pointClippingRadius": 9,
                      "pointClippingMinHeight": 2, "pointClippingMaxHeight": 3, "offsetAngle": 5},
        "tutorials": {"show": false, "viewed": {"pages": ["intro", "scan"]}},
        "viewer": {"textureOpacity": 0.25},
        "software": {"updateMajor": false, "updateNightly": true}
    })");
}

// The stored settings after the full request, in their sparse form: the members without a stored
// setting and the camera and projector sections are not applied.
json FullRequestResult() {
    // Compared as a whole, so a value that is stored by mistake fails the test as surely as one
    // that is missing. The comparison is by numeric value, which is why 200 in the request and
    // 200.0 here agree.
    return json::parse(R"({
        "advanced": {
            "capture": {"horizontalFrequencies": [1, 2], "verticalFrequencies": [4], "use": true},
            "sampling": {"projectorSampleRate": 2.5, "imageSampleRate": 0.5, "use": true},
            "edgeDetection": {"threshold": 2.5, "laplacianKernelRadius": 3, "gaussianBlurRadius": 4,
                              "gaussianBlurStdDev": 0.5, "maximumWidthForProcessing": 8, "use": true},
            "phaseFilter": {"kernelRadius": 5, "spatialWeightStdDev": 1.5, "use": true},
            "adaptiveSampling": {"type": "RANDOM", "rate": 0.25, "use": true},
            "normalEstimation": {"method": "NORMAL_OPEN3D", "maximumNeighbourCount": 50,
                                 "maximumNeighbourRadius": 2.5, "useMaximumNeighbourCount": false,
                                 "useMaximumNeighbourRadius": true, "use": true},
            "outlierRemoval": {"neighbourCount": 20, "neighbourRadius": 2.5, "use": true},
            "remesh": {"voxelSize": 1.5, "depth": 10, "scale": 1.5, "linearInterpolation": true, "use": true},
            "camera": {"useContinuousExposureValues": true},
            "turntable": {"rampAngle": 10, "pointClippingRadius": 200.0, "pointClippingMinHeight": 0.0,
                          "pointClippingMaxHeight": 800.0, "use": true}
        },
        "capture": {"quality": "High", "texture": false, "blendCount": 5, "horizontalBlendFrequency": 3,
                    "verticalBlendFrequency": 4},
        "i18n": {"language": "de"},
        "style": {"theme": "Light"},
        "turntable": {"use": false, "scans": 12, "sweep": 180},
        "tutorials": {"show": false, "viewed": {"pages": ["intro", "scan"]}},
        "viewer": {"textureOpacity": 0.25},
        "software": {"updateMajor": false}
    })");
}

// Sections of the stored settings that no request changes, and the request members that are
// always sent (a request without them is refused when it is read).
const std::set<std::string> unappliedSections{"/camera", "/projector"};
// When a member becomes required or optional in the request, this set has to follow: the leave-out
// test expects reading to throw for exactly these paths and to succeed for the other applied ones.
const std::set<std::string> requiredMembers{"/turntable/scans", "/turntable/sweep", "/advanced/adaptiveSampling/rate"};

bool IsLeafDescriptor(const json& node) {
    // A section may itself hold settings called "default" and "value". Its "value" is then a
    // descriptor with a "default" of its own, and the last condition keeps such a section from
    // being taken for a leaf. The contains checks come first because a const json must not be
    // indexed with a key it lacks.
    return node.is_object() && node.contains("default") && node.contains("value") &&
           !(node["value"].is_object() && node["value"].contains("default"));
}

// Walks depth first and appends to leaves the path of each descriptor it meets, with "at" as the
// path of the node in hand. It stops at a leaf, so the leaf's own keys, such as "min" and "max",
// are not taken for settings.
void CollectLeaves(const json& node, const json::json_pointer& at, std::vector<json::json_pointer>& leaves) {
    if (IsLeafDescriptor(node)) {
        leaves.push_back(at);
        return;
    }
    for (const auto& [key, child] : node.items()) {
        CollectLeaves(child, at / key, leaves);
    }
}

// Every stored setting that a request can change, as the path of its key in both forms.
std::vector<json::json_pointer> AppliedLeaves() {
    std::vector<json::json_pointer> leaves;
    CollectLeaves(Stored::Scanner().Descriptor(), json::json_pointer(), leaves);
    std::vector<json::json_pointer> applied;
    for (const auto& leaf : leaves) {
        auto section = leaf;
        // Climbs to the top-level section, whose parent is the root: /advanced/turntable/rampAngle
        // becomes /advanced/turntable and then /advanced. Comparing only that section keeps
        // /advanced/camera/useContinuousExposureValues among the applied leaves, although /camera
        // is excluded.
        while (section.parent_pointer() != json::json_pointer()) {
            section = section.parent_pointer();
        }
        if (unappliedSections.count(section.to_string()) == 0) {
            applied.push_back(leaf);
        }
    }
    return applied;
}

class SettingsUpdateTest : public ::testing::Test {
protected:
    // The language is set by a free function and not held in the settings object, so it would
    // outlast a test. The full request asks for "de"; going back to English after each test keeps
    // the tests independent of their order.
    ~SettingsUpdateTest() override { Kor::Sorn::SetLanguage(Request::I18n::en); }

    // The stored settings after the request, which must be readable.
    Stored::Scanner Updated(Stored::Scanner settings, const json& request) {
        // The settings come in by value, so the caller's object stays as it was and can serve as
        // the expected value afterwards. Reading the request throws when a required member is
        // missing, before anything is updated.
        Kor::Sorn::UpdateSettings(settings, request.get<Request::Scanner>(), runner);
        return settings;
    }

    static json Value(const Stored::Scanner& settings, const json::json_pointer& leaf) {
        return settings.Descriptor().at(leaf / "value");
    }

    // Stands in for running system commands: it starts nothing and reports 0 for whatever it is
    // given.
    Kor::Sorn::CommandRunner runner = [](const std::vector<std::string>&) { return 0; };
};

TEST_F(SettingsUpdateTest, AFullRequestChangesEveryAppliedSetting) {
    const auto settings = Updated({}, FullRequest());
    json sparse;
    to_json(sparse, settings);
    EXPECT_EQ(sparse, FullRequestResult());

    // The comparison above covers what is written out here; this walk covers what the descriptor
    // holds. A new setting that the request does not mention keeps its default and fails by its
    // path.
    const auto defaults = Stored::Scanner().Descriptor();
    const auto leaves = AppliedLeaves();
    // Without a lower bound, a walk that found no leaves would let the loop below pass without
    // checking anything.
    EXPECT_GE(leaves.size(), 50U) << "the descriptor walk found the settings";
    for (const auto& leaf : leaves) {
        EXPECT_NE(Value(settings, leaf), defaults.at(leaf / "value"))
            << leaf << ": a setting that the full request does not change";
    }
}

TEST_F(SettingsUpdateTest, NumbersBeyondTheirRangeAreClampedToIt) {
    const auto defaults = Stored::Scanner().Descriptor();
    int clamped = 0;
    for (const auto& leaf : AppliedLeaves()) {
        const json& descriptor = defaults.at(leaf);
        // Settings without a range have nothing to clamp, and a list cannot be replaced by the
        // single number that the rows send.
        if (!descriptor.contains("min") || descriptor["value"].is_array()) {
            continue;
        }
        // One step past either end: scans, with a maximum of 24, is sent as 25 and must come back
        // as 24; sweep, with a minimum of 5, is sent as 4 and must come back as 5.
        const struct {
            const char* name;
            json sent;
            json expected;
        } rows[] = {{"above", descriptor["max"].get<double>() + 1, descriptor["max"]},
                    {"below", descriptor["min"].get<double>() - 1, descriptor["min"]}};
        for (const auto& row : rows) {
            SCOPED_TRACE(leaf.to_string() + " " + row.name);
            auto request = FullRequest();
            // The rows compute in double, so an integer setting is turned back into an integer and
            // sent as 25, not 25.0. The rest of the full request stays in place, which also
            // supplies the required members.
            request[leaf] = descriptor["value"].is_number_integer() ? json(row.sent.get<std::int64_t>()) : row.sent;
            EXPECT_EQ(Value(Updated({}, request), leaf), row.expected);
        }
        ++clamped;
    }
    EXPECT_GE(clamped, 27) << "the descriptor walk found the ranged numbers";
}

TEST_F(SettingsUpdateTest, ClampingMatchesTheWrittenRanges) {
    // The limits are written by hand because the test above takes both its input and its
    // expectation from the descriptor and would accept a wrong limit there. Both turntable rows
    // send scans and sweep, since neither may be missing. The voxel size is expected as 0.05f
    // because the comparison is exact and the double 0.05 is a different number.
    const struct {
        const char* name;
        const char* request;
        const char* leaf;
        json expected;
    } rows[] = {
        {"scans", R"({"turntable": {"scans": 100000, "sweep": 90}})", "/turntable/scans", 24},
        {"sweep", R"({"turntable": {"scans": 2, "sweep": -5}})", "/turntable/sweep", 5},
        {"voxel size", R"({"advanced": {"remesh": {"voxelSize": 0}}})", "/advanced/remesh/voxelSize", 0.05f},
        {"rate", R"({"advanced": {"adaptiveSampling": {"rate": 7}}})", "/advanced/adaptiveSampling/rate", 1.0},
        {"radius", R"({"advanced": {"turntable": {"pointClippingRadius": 0.5}}})",
         "/advanced/turntable/pointClippingRadius", 1.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Value(Updated({}, json::parse(row.request)), json::json_pointer(row.leaf)), row.expected);
    }
}

TEST_F(SettingsUpdateTest, SettingsThatARequestLeavesOutKeepTheirValues) {
    const auto defaults = Stored::Scanner();
    const auto full = Updated({}, FullRequest());
    const auto fullDescriptor = full.Descriptor();
    const auto leaves = AppliedLeaves();
    for (const auto& leaf : leaves) {
        SCOPED_TRACE(leaf.to_string());
        auto request = FullRequest();
        // A section left with no member is left out as a whole.
        for (auto at = leaf; !at.empty() && (at == leaf || request.at(at).empty()); at = at.parent_pointer()) {
            // For /i18n/language the first pass erases "language", the second erases the now empty
            // "i18n", and the root ends the loop. For /turntable/scans it ends after one pass,
            // because the section still has other members.
            request[at.parent_pointer()].erase(at.back());
        }
        if (requiredMembers.count(leaf.to_string()) != 0) {
            EXPECT_ANY_THROW(request.get<Request::Scanner>());
            continue;
        }
        // Every other member sends the value that is already stored, so any difference comes from
        // the omitted one. Starting from the full settings matters: their values differ from the
        // defaults, so a default written in place of the missing member shows up.
        EXPECT_TRUE(Updated(full, request) == full) << "a value other than the stored one came in";
        const auto fromDefaults = Updated(defaults, request).Descriptor();
        EXPECT_EQ(fromDefaults.at(leaf / "value"), Value(defaults, leaf));
        // Starting from the defaults shows the other side: leaving one member out must not stop
        // the remaining ones from being applied.
        for (const auto& other : leaves) {
            if (other != leaf) {
                EXPECT_EQ(fromDefaults.at(other / "value"), fullDescriptor.at(other / "value"))
                    << other << " was not applied";
            }
        }
    }
}

} // namespace
