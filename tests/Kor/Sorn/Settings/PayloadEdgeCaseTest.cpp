// Behaviour at the edges that the derived fixture mutations do not reach: nested payloads that
// are set but empty, required keys inside nested payloads, lists of payloads, number and
// enumeration details.

#include <string>

#include <gtest/gtest.h>

#include "PayloadRegistry.h"

namespace Kor::Sorn::Settings::Testing {
namespace {

struct EdgeCase {
    const char* type;
    const char* input;
    // The JSON written back after reading, or empty when reading must fail with error.
    const char* output;
    const char* error;
};

void PrintTo(const EdgeCase& edgeCase, std::ostream* stream) {
    *stream << edgeCase.type << " " << edgeCase.input;
}

class PayloadEdgeCaseTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(PayloadEdgeCaseTest, ReadsAndWritesBack) {
    const EdgeCase& edgeCase = GetParam();
    const PayloadCodec& codec = Payload(edgeCase.type);
    const json input = json::parse(edgeCase.input);
    const Outcome outcome = Attempt([&] { return codec.roundTrip(input); });
    if (*edgeCase.output) {
        ASSERT_EQ(outcome.kind, "ok") << outcome.text;
        const json expected = json::parse(edgeCase.output);
        EXPECT_TRUE(SameJson(outcome.output, expected)) << outcome.output.dump() << " != " << expected.dump();
        // What was written reads back as the same value.
        EXPECT_TRUE(codec.readEqual(input, outcome.output));
    } else {
        EXPECT_EQ(outcome.text, edgeCase.error) << "gave " << outcome.output.dump();
    }
}

const EdgeCase edgeCases[] = {
    // Numbers in lists follow the element rules; a boolean counts as 1 for integers and floats.
    {"ScanSelection", R"({"groups": [2.7, true]})", R"({"mode": "selected", "groups": [2, 1]})", ""},
    {"Group", R"({"index": 1, "color": [1, 0.5, true]})", R"({"index": 1, "color": [1.0, 0.5, 1.0]})", ""},
    {"Group", R"({"index": 1, "rotation": [0, 0, true]})", "",
     "[json.exception.type_error.302] type must be number, but is boolean"},
    {"Align::Points", R"({"points": [1, true, 2]})", R"({"points": [1.0, 1.0, 2.0]})", ""},
    // Floats are written as their double widening; doubles exactly.
    {"Align::ICP", R"({"matchDistance": 0.1})", R"({"matchDistance": 0.10000000149011612})", ""},
    {"Export", R"({"scale": 0.1, "color": {"min": 0.1, "scale": true}})",
     R"({"scale": 0.1, "color": {"min": 0.10000000149011612, "scale": 1.0}})", ""},
    {"Viewer", R"({"textureOpacity": 0.3})", R"({"textureOpacity": 0.30000001192092896})", ""},
    {"HeatMap", R"({"outlierDistance": -1})", R"({"outlierDistance": -1.0})", ""},
    {"Advanced", R"({"edgeDetection": {"threshold": 0.1}})", R"({"edgeDetection": {"threshold": 0.10000000149011612}})",
     ""},
    // A nested selection that is not an object reads as the default selection.
    {"BoundingBox", R"({"selection": null, "axisAligned": true})",
     R"({"selection": {"mode": "selected"}, "axisAligned": true})", ""},
    {"Smooth", R"({"selection": 3})", R"({"selection": {"mode": "selected"}})", ""},
    // Required keys are looked up in order.
    {"BoundingBox", R"({"axisAligned": true})", "", "[json.exception.out_of_range.403] key 'selection' not found"},
    {"BoundingBox", R"({"selection": {}, "axisAligned": 1})", "",
     "[json.exception.type_error.302] type must be boolean, but is number"},
    {"Turntable", R"({"use": 1})", "", "[json.exception.type_error.302] type must be boolean, but is number"},
    {"Turntable", R"({"scans": 8})", "", "[json.exception.out_of_range.403] key 'sweep' not found"},
    {"Project", R"({"name": null})", "", "[json.exception.type_error.302] type must be string, but is null"},
    // A set nested payload that writes nothing is written as null and reads back as set.
    {"Align", R"({"source": 2, "target": 1, "rough": {}})", R"({"source": 2, "target": 1, "rough": {"method": "None"}})",
     ""},
    {"Align::Rough", R"({"ransac": {}})", R"({"method": "None", "ransac": null})", ""},
    {"Merge", R"({"remesh": {}, "texturize": false})", R"({"remesh": null, "texturize": false})", ""},
    {"Merge", R"({"remesh": null})", R"({"remesh": null})", ""},
    {"Smooth", R"({"taubin": {}})", R"({"taubin": null})", ""},
    {"Tutorials", R"({"viewed": {}})", R"({"viewed": null})", ""},
    {"Scanner", R"({"style": {}, "i18n": {"language": "fr"}, "other": 1})",
     R"({"style": null, "i18n": {"language": "fr"}})", ""},
    {"Advanced", R"({"camera": {}, "capture": {"horizontalFrequencies": []}})", R"({"camera": null, "capture": null})",
     ""},
    // Nested payloads with required keys fail inside the payload that holds them.
    {"Align::Fine", R"({"method": "ICP", "icp": {}})", "",
     "[json.exception.out_of_range.403] key 'matchDistance' not found"},
    {"Align::Fine", R"({"icp": null})", "", "[json.exception.type_error.304] cannot use at() with null"},
    {"Projector", R"({"pattern": 5})", "", "[json.exception.type_error.304] cannot use at() with number"},
    {"Projector",
     R"({"image": {"source": {"width": 1, "height": 1, "step": 3, "fixAspectRatio": false}}})", "",
     "[json.exception.out_of_range.403] key 'target' not found"},
    {"Scanner", R"({"turntable": {"use": true}})", "", "[json.exception.out_of_range.403] key 'scans' not found"},
    {"Scanner", R"({"turntable": null})", "", "[json.exception.type_error.304] cannot use at() with null"},
    {"Scanner", R"({"projector": {"image": {"target": {}}}})", "",
     "[json.exception.out_of_range.403] key 'source' not found"},
    {"Scan", R"({"processing": {"edgeDetection": {}}})", "",
     "[json.exception.out_of_range.403] key 'threshold' not found"},
    {"Scan", R"({"processing": {"adaptiveSampling": {"type": "REGULAR"}}})", "",
     "[json.exception.out_of_range.403] key 'rate' not found"},
    {"Scan", R"({"processing": {"adaptiveSampling": {"rate": 0.5}}})",
     R"({"processing": {"adaptiveSampling": {"rate": 0.5, "type": "NONE"}}})", ""},
    {"Advanced", R"({"adaptiveSampling": {}})", "", "[json.exception.out_of_range.403] key 'rate' not found"},
    {"Advanced", R"({"adaptiveSampling": null})", "", "[json.exception.type_error.304] cannot use at() with null"},
    {"Advanced", R"({"adaptiveSampling": {"rate": 2}})", R"({"adaptiveSampling": {"rate": 2.0}})", ""},
    {"Advanced", R"({"turntable": {"rampAngle": true}})", R"({"turntable": {"rampAngle": 1}})", ""},
    {"Advanced", R"({"turntable": {"pointClippingRadius": true}})", "",
     "[json.exception.type_error.302] type must be number, but is boolean"},
    {"AutoFocus", R"({"cameras": [{}], "applyAll": true})", "", "[json.exception.out_of_range.403] key 'index' not found"},
    {"AutoFocus", R"({"cameras": [{"index": 1, "box": null}], "applyAll": true})", "",
     "[json.exception.type_error.304] cannot use at() with null"},
    {"AutoFocus", R"({"cameras": [{"index": 1, "box": {"x": 0, "y": 0, "width": 1}}], "applyAll": true})", "",
     "[json.exception.out_of_range.403] key 'height' not found"},
    {"AutoFocus", R"({"cameras": [{"index": 1.9}, {"index": true}], "applyAll": false})",
     R"({"cameras": [{"index": 1}, {"index": 1}], "applyAll": false})", ""},
    // Lists of payloads: an element that is not an object reads as that payload's default.
    {"Scan::Processing", R"({"pointClipping": [5, null, {"type": "InsideSphere"}]})",
     R"({"pointClipping": [{"type": "OutsideCube"}, {"type": "OutsideCube"}, {"type": "InsideSphere"}]})", ""},
    {"Scan::Processing", R"({"pointClipping": [{"transform": [true]}]})", "",
     "[json.exception.type_error.302] type must be number, but is boolean"},
    // Enumerations inside nested payloads and lists use their own tables: the advanced remesh
    // quality is the five-step merge quality, not the three-step capture quality.
    {"Advanced", R"({"remesh": {"quality": "VeryHigh"}})", R"({"remesh": {"quality": "VeryHigh"}})", ""},
    {"Advanced", R"({"remesh": {"quality": "medium"}})", "", "Invalid enum value: \"medium\""},
    {"Capture", R"({"quality": "VeryHigh"})", "", "Invalid enum value: \"VeryHigh\""},
    {"ScanData", R"({"index": 1, "buffers": ["All", "all"]})", "", "Invalid enum value: \"all\""},
    {"ScanData", R"({"index": 1, "buffers": ["All", "All"]})", R"({"index": 1, "buffers": ["All", "All"]})", ""},
    {"ScanData", R"({"index": 1, "mergeStep": null})", "", "Invalid enum value: null"},
    {"Tutorials", R"({"viewed": {"pages": ["intro", 1]}})", "",
     "[json.exception.type_error.302] type must be string, but is number"},
    {"Tutorials", R"({"viewed": {"pages": "intro"}})", "",
     "[json.exception.type_error.302] type must be array, but is string"},
};

INSTANTIATE_TEST_SUITE_P(Parts, PayloadEdgeCaseTest, ::testing::ValuesIn(edgeCases));

} // namespace
} // namespace Kor::Sorn::Settings::Testing
