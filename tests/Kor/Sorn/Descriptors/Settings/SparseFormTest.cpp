// The sparse form of the settings file: what changed settings write, what a stored document reads
// as, and how writing and reading treat targets, failures and numbers the file cannot hold.

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Descriptors/Settings/Scanner.h"
#include "Support/LogCapture.h"
#include "Support/PayloadConversions.h"

namespace Kor::Sorn::Descriptors::Settings {
namespace {

using ::Kor::Testing::Attempt;
using ::Kor::Testing::Outcome;
using ::Kor::Testing::SameJson;
namespace Payload = ::Kor::Sorn::Settings;

// Starts from a null document on each call, because to_json adds to its target without clearing
// it. Settings that are all at their defaults leave it null.
json Sparse(const Scanner& settings) {
    json written;
    to_json(written, settings);
    return written;
}

// Reads onto a new Scanner, so a setting that the document does not name has its default in the
// result.
Scanner Read(const json& document) {
    Scanner settings;
    from_json(document, settings);
    return settings;
}

// One change to default settings, made by apply, and the JSON text that it must produce. The
// change label is only for the test output.
struct WriteCase {
    const char* change;
    std::function<void(Scanner&)> apply;
    const char* sparse;
};

// Must be in the namespace of WriteCase for GoogleTest to find it. It lets a failure name the
// change instead of showing the bytes of the row.
void PrintTo(const WriteCase& writeCase, std::ostream* stream) {
    *stream << writeCase.change;
}

class SparseWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SparseWriteTest, WritesExactlyThePathToEachChangeAndReadsBackEqual) {
    Scanner settings;
    GetParam().apply(settings);
    const json written = Sparse(settings);
    const json expected = json::parse(GetParam().sparse);
    // Checks for too much as well as too little: an unchanged neighbour or an empty group in the
    // output makes the documents differ.
    EXPECT_TRUE(SameJson(written, expected)) << written.dump() << " != " << expected.dump();
    // Goes through text and back, as a stored file does, so it also shows that the printed digits
    // suffice. For example, 0.3f is written as 0.30000001192092896 and read as the same float.
    EXPECT_TRUE(Read(json::parse(written.dump())) == settings);
    // Guards the table itself: a row whose change equals the default would write nothing and test
    // nothing.
    EXPECT_FALSE(settings == Scanner());
}

// Several rows use values outside the range, such as a ramp angle of 50 with a maximum of 20 or a
// sweep of 720 with a maximum of 360. They are written as they are, since the sparse form leaves
// out defaults but does not check ranges.
const WriteCase writeCases[] = {
    // Advanced groups: only the changed leaf, under its group, under "advanced".
    {"remesh depth", [](Scanner& s) { s.advanced.remesh.depth.value = 10; },
     R"({"advanced": {"remesh": {"depth": 10}}})"},
    {"sampling switch", [](Scanner& s) { s.advanced.sampling.use.value = true; },
     R"({"advanced": {"sampling": {"use": true}}})"},
    {"sampling type", [](Scanner& s) { s.advanced.adaptiveSampling.type.value = Payload::Scan::Processing::AdaptiveSampling::REGULAR; },
     R"({"advanced": {"adaptiveSampling": {"type": "REGULAR"}}})"},
    {"neighbour count switch off", [](Scanner& s) { s.advanced.normalEstimation.useMaximumNeighbourCount.value = false; },
     R"({"advanced": {"normalEstimation": {"useMaximumNeighbourCount": false}}})"},
    {"shorter horizontal frequencies", [](Scanner& s) { s.advanced.capture.horizontalFrequencies.value = {0, 3, 5}; },
     R"({"advanced": {"capture": {"horizontalFrequencies": [0, 3, 5]}}})"},
    {"vertical frequency above its range", [](Scanner& s) { s.advanced.capture.verticalFrequencies.value = {0, 3, 5, 7}; },
     R"({"advanced": {"capture": {"verticalFrequencies": [0, 3, 5, 7]}}})"},
    {"ramp angle out of range", [](Scanner& s) { s.advanced.turntable.rampAngle.value = 50; },
     R"({"advanced": {"turntable": {"rampAngle": 50}}})"},
    {"clipping radius", [](Scanner& s) { s.advanced.turntable.pointClippingRadius.value = 200.1; },
     R"({"advanced": {"turntable": {"pointClippingRadius": 200.1}}})"},
    {"continuous exposure", [](Scanner& s) { s.advanced.camera.useContinuousExposureValues.value = true; },
     R"({"advanced": {"camera": {"useContinuousExposureValues": true}}})"},
    {"two groups", [](Scanner& s) { s.advanced.phaseFilter.kernelRadius.value = 3; s.advanced.outlierRemoval.use.value = true; },
     R"({"advanced": {"phaseFilter": {"kernelRadius": 3}, "outlierRemoval": {"use": true}}})"},
    // Camera: a changed list is written whole, the other list of the focus group not at all.
    {"exposure", [](Scanner& s) { s.camera.exposure.value = 30000; }, R"({"camera": {"exposure": 30000}})"},
    {"analog gain", [](Scanner& s) { s.camera.analogGain.value = 512.0f; }, R"({"camera": {"analogGain": 512.0}})"},
    {"one focus value", [](Scanner& s) { s.camera.focus.value.value[1] = 400; },
     R"({"camera": {"focus": {"value": [350, 400]}}})"},
    {"no focus values", [](Scanner& s) { s.camera.focus.value.value.clear(); }, R"({"camera": {"focus": {"value": []}}})"},
    {"one focus box", [](Scanner& s) { s.camera.focus.box.value[0].x = 10; },
     R"({"camera": {"focus": {"box": [{"x": 10, "y": 158, "width": 64, "height": 64},
                                      {"x": 224, "y": 158, "width": 64, "height": 64}]}}})"},
    // Capture: both frequencies share one setting type but keep their own keys.
    {"quality", [](Scanner& s) { s.capture.quality.value = Payload::High; }, R"({"capture": {"quality": "High"}})"},
    {"texture off", [](Scanner& s) { s.capture.texture.value = false; }, R"({"capture": {"texture": false}})"},
    {"vertical blend frequency", [](Scanner& s) { s.capture.verticalBlendFrequency.value = 3; },
     R"({"capture": {"verticalBlendFrequency": 3}})"},
    {"both blend frequencies", [](Scanner& s) { s.capture.horizontalBlendFrequency.value = 3; s.capture.verticalBlendFrequency.value = 3; },
     R"({"capture": {"horizontalBlendFrequency": 3, "verticalBlendFrequency": 3}})"},
    // Projector and language.
    {"projector", [](Scanner& s) { s.projector.brightness.value = 0.75f; s.projector.on.value = true; },
     R"({"projector": {"brightness": 0.75, "on": true}})"},
    {"projector on", [](Scanner& s) { s.projector.on.value = true; }, R"({"projector": {"on": true}})"},
    {"language", [](Scanner& s) { s.i18n.language.value = Payload::I18n::fr; }, R"({"i18n": {"language": "fr"}})"},
    // Style, software, turntable, tutorials and viewer.
    {"theme and major updates", [](Scanner& s) { s.style.theme.value = Payload::Style::Light; s.software.updateMajor.value = false; },
     R"({"software": {"updateMajor": false}, "style": {"theme": "Light"}})"},
    {"turntable scans", [](Scanner& s) { s.turntable.scans.value = 12; }, R"({"turntable": {"scans": 12}})"},
    {"turntable scans and use", [](Scanner& s) { s.turntable.scans.value = 12; s.turntable.use.value = false; },
     R"({"turntable": {"scans": 12, "use": false}})"},
    {"sweep", [](Scanner& s) { s.turntable.sweep.value = 720; }, R"({"turntable": {"sweep": 720}})"},
    {"tutorials hidden", [](Scanner& s) { s.tutorials.show.value = false; }, R"({"tutorials": {"show": false}})"},
    {"viewed page", [](Scanner& s) { s.tutorials.viewed.pages.value = {"p"}; },
     R"({"tutorials": {"viewed": {"pages": ["p"]}}})"},
    {"texture opacity", [](Scanner& s) { s.viewer.textureOpacity.value = 0.3f; },
     R"({"viewer": {"textureOpacity": 0.30000001192092896}})"},
    {"texture opacity quarter", [](Scanner& s) { s.viewer.textureOpacity.value = 0.25f; },
     R"({"viewer": {"textureOpacity": 0.25}})"},
};

// Runs the test once for each row. The prefix is used again for the read cases below, which is
// allowed because the suites differ.
INSTANTIATE_TEST_SUITE_P(Families, SparseWriteTest, ::testing::ValuesIn(writeCases));

// One stored document and what it reads as. The result is given in its sparse form, so a row lists
// only what ended up different from the defaults.
struct ReadCase {
    const char* document;
    // The sparse form of what was read onto the defaults, or empty when reading fails with error.
    const char* sparse;
    // The full text of the exception, or empty in the rows that read successfully.
    const char* error;
};

void PrintTo(const ReadCase& readCase, std::ostream* stream) {
    *stream << readCase.document;
}

class SparseReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SparseReadTest, ReadsAStoredDocumentOntoTheDefaults) {
    // Parses, reads and writes again in one attempt, so a failure in any of the three steps ends
    // up in the outcome.
    const Outcome outcome = Attempt([&] { return Sparse(Read(json::parse(GetParam().document))); });
    // The text "null" is not empty: it expects a successful read that leaves the settings at their
    // defaults. Only "" expects a failure.
    if (*GetParam().sparse) {
        ASSERT_EQ(outcome.kind, "ok") << outcome.text;
        const json expected = json::parse(GetParam().sparse);
        EXPECT_TRUE(SameJson(outcome.output, expected)) << outcome.output.dump() << " != " << expected.dump();
    } else {
        // Also prints what was produced, for the case that a document which should be refused was
        // read.
        EXPECT_EQ(outcome.text, GetParam().error) << "gave " << outcome.output.dump();
    }
}

// A row may give null although its key was read. A remesh depth of 9.7 is truncated to 9, which is
// the default, so nothing is left to write. A scans value of -2.5 becomes -2, which differs from 8
// and is kept despite the minimum of 1.
const ReadCase readCases[] = {
    // Documents and groups that are not objects, and keys that name nothing, are ignored.
    {"null", "null", ""},
    {"{}", "null", ""},
    {"[]", "null", ""},
    {R"("settings")", "null", ""},
    {R"({"camera": 3, "capture": null, "unknown": {"texture": false}})", "null", ""},
    {R"({"advanced": {"camera": {"use": true}}})", "null", ""},
    {R"({"tutorials": {"viewed": 5}})", "null", ""},
    {R"({"tutorials": {"viewed": {}}})", "null", ""},
    // Values are kept as read: out of range, truncated, booleans as numbers.
    {R"({"capture": {"blendCount": 40}})", R"({"capture": {"blendCount": 40}})", ""},
    {R"({"capture": {"horizontalBlendFrequency": 7.9}})", R"({"capture": {"horizontalBlendFrequency": 7}})", ""},
    {R"({"capture": {"blendCount": true}})", R"({"capture": {"blendCount": 1}})", ""},
    {R"({"turntable": {"scans": -2.5, "sweep": true}})", R"({"turntable": {"scans": -2, "sweep": 1}})", ""},
    {R"({"advanced": {"remesh": {"depth": 9.7}}})", "null", ""},
    {R"({"advanced": {"turntable": {"pointClippingRadius": 200}}})",
     R"({"advanced": {"turntable": {"pointClippingRadius": 200.0}}})", ""},
    {R"({"projector": {"brightness": 0.8}})", R"({"projector": {"brightness": 0.800000011920929}})", ""},
    {R"({"viewer": {"textureOpacity": 0.1}})", R"({"viewer": {"textureOpacity": 0.10000000149011612}})", ""},
    {R"({"viewer": {"textureOpacity": 2}})", R"({"viewer": {"textureOpacity": 2.0}})", ""},
    {R"({"camera": {"exposure": 123456, "focus": {"value": [1, 2, 5]}}})",
     R"({"camera": {"exposure": 123456, "focus": {"value": [1, 2, 5]}}})", ""},
    {R"({"style": {"theme": "Dark"}, "i18n": {"language": "en"}})", "null", ""},
    // A value of the wrong kind fails the whole document.
    {R"({"advanced": {"sampling": {"use": true}}, "capture": {"texture": 5}})", "",
     "[json.exception.type_error.302] type must be boolean, but is number"},
    {R"({"capture": {"texture": false, "blendCount": "8"}})", "",
     "[json.exception.type_error.302] type must be number, but is string"},
    {R"({"i18n": {"language": "es"}})", "", R"(Invalid enum value: "es")"},
    {R"({"capture": {"quality": 1}})", "", "Invalid enum value: 1"},
    {R"({"advanced": {"normalEstimation": {"method": "normal_lls"}}})", "", R"(Invalid enum value: "normal_lls")"},
    {R"({"advanced": {"turntable": {"pointClippingMinHeight": true}}})", "",
     "[json.exception.type_error.302] type must be number, but is boolean"},
    {R"({"turntable": {"scans": null}})", "", "[json.exception.type_error.302] type must be number, but is null"},
    {R"({"software": {"updateMajor": 0}})", "", "[json.exception.type_error.302] type must be boolean, but is number"},
    {R"({"tutorials": {"viewed": {"pages": "x"}}})", "", "[json.exception.type_error.302] type must be array, but is string"},
    {R"({"tutorials": {"viewed": {"pages": ["x", 1]}}})", "",
     "[json.exception.type_error.302] type must be string, but is number"},
    {R"({"camera": {"focus": {"box": [{"x": 1, "y": 2, "width": 3}]}}})", "",
     "[json.exception.out_of_range.403] key 'height' not found"},
    {R"({"advanced": {"remesh": {"depth": 1e20}}})", "",
     "[json.exception.out_of_range.406] number 1e+20 is outside the range of a 32-bit signed integer"},
};

INSTANTIATE_TEST_SUITE_P(Families, SparseReadTest, ::testing::ValuesIn(readCases));

// Reading a whole Scanner replaces it, while reading a single group overlays it, as the test after
// this one shows. Code that wants to merge a partial document into current settings cannot use the
// whole read for it.
TEST(ScannerDocument, ReadingStartsFromTheDefaultsAndIsAllOrNothing) {
    Scanner current;
    // Both settings are away from their defaults, 360 and off, so that it shows whether the read
    // resets them.
    current.turntable.sweep.value = 90;
    current.projector.on.value = true;

    // An absent key means the default, not the value held before.
    from_json(json::parse(R"({"turntable": {"scans": 12}})"), current);
    Scanner expected;
    expected.turntable.scans.value = 12;
    // Equal only if the sweep is back at 360 and the projector is off again, with the 12 scans as
    // the single change.
    EXPECT_TRUE(current == expected);

    // A failing document leaves everything as it was, the groups read before the failure included.
    const Scanner before = current;
    // The sampling switch is valid and the texture is not, so a read that stored each group
    // directly would leave sampling switched on.
    EXPECT_ANY_THROW(from_json(json::parse(R"({"advanced": {"sampling": {"use": true}}, "capture": {"texture": 5}})"),
                               current));
    EXPECT_TRUE(current == before);
}

// A group read has neither of the two guarantees of the whole document: it does not start from the
// defaults, and it is not undone on failure. A caller that needs either has to read into a copy.
TEST(ScannerDocument, AGroupReadAloneOverlaysItsCurrentValues) {
    Turntable turntable;
    turntable.sweep.value = 90;
    from_json(json::parse(R"({"scans": 12})"), turntable);
    EXPECT_EQ(turntable.scans.value, 12);
    // The document does not name the sweep, so it stays at 90 instead of going back to 360.
    EXPECT_EQ(turntable.sweep.value, 90);

    // Within a group, members are read in their own order, whatever the order of the keys, and
    // those read before a failure keep their new values.
    Capture capture;
    // Not named in the document below and not the default, so it shows that a failing group read
    // leaves absent settings alone as well.
    capture.quality.value = Payload::High;
    EXPECT_ANY_THROW(
        from_json(json::parse(R"({"verticalBlendFrequency": 3, "blendCount": "8", "texture": false})"), capture));
    // Texture comes before blendCount among the members, so its new value was stored before the
    // string "8" was refused, although its key is last in the document.
    EXPECT_FALSE(capture.texture.value);
    EXPECT_EQ(capture.blendCount.value, 0);
    // Its value of 3 is valid and its key comes first, but the member is read after blendCount, so
    // the exception came before its turn.
    EXPECT_EQ(capture.verticalBlendFrequency.value, 0);
    EXPECT_EQ(capture.quality.value, Payload::High);
}

// The target is extended, not replaced. For a document that holds the settings alone, pass a null
// one, as Sparse does.
TEST(ScannerDocument, WritingKeepsWhatTheTargetHeld) {
    Scanner settings;
    // A brace list of pairs that begin with a string becomes an object, here with the single key
    // "unrelated".
    json target = {{"unrelated", 1}};
    to_json(target, settings);
    // Default settings have nothing to add, so the target does not gain even an empty group.
    EXPECT_EQ(target.dump(), R"({"unrelated":1})");

    settings.turntable.scans.value = 12;
    to_json(target, settings);
    EXPECT_EQ(target.dump(), R"({"turntable":{"scans":12},"unrelated":1})");

    // A target that cannot hold keys is refused once there is something to write.
    json text = "text";
    // Passes without an error because no key is set when nothing has changed. The kind of the
    // target therefore only matters once some setting differs from its default.
    to_json(text, Scanner());
    EXPECT_EQ(text, "text");
    // With 12 scans to write, the first key is set on a string, which the JSON library refuses.
    EXPECT_EQ(Attempt([&] { to_json(text, settings); return text; }).text,
              "[json.exception.type_error.305] cannot use operator[] with a string argument with string");
}

// Whether a setting is written depends on comparing it with its default at that moment, not on
// whether it was ever assigned.
TEST(ScannerDocument, ChangingASettingBackRemovesItFromTheSparseForm) {
    Scanner settings;
    settings.advanced.remesh.depth.value = 10;
    settings.tutorials.viewed.pages.value = {"p"};
    // Back to the default depth of 9. The remesh group then has no change left, and neither has
    // advanced above it.
    settings.advanced.remesh.depth.value = 9;
    // An empty list is the default for the viewed pages, so clearing it is the same as never
    // having added one.
    settings.tutorials.viewed.pages.value.clear();
    EXPECT_TRUE(Sparse(settings).is_null());
    EXPECT_TRUE(settings == Scanner());
}

TEST(ScannerDocument, AFailedWriteLeavesTheKeyOfTheFailingSettingHoldingNull) {
    Capture capture;
    // The number 7 has no string in the table of qualities, so converting it throws during the
    // write.
    capture.quality.value = static_cast<Payload::Quality>(7);
    capture.texture.value = false;
    json target;
    EXPECT_EQ(Attempt([&] { to_json(target, capture); return target; }).text, "Invalid enum value: 7");
    // The key is created before its value is converted, which is why it is left holding null.
    // Quality comes before texture, so the texture change is missing. After a failed write the
    // target is incomplete and should be dropped: reading this one back would fail on the null
    // quality.
    EXPECT_EQ(target.dump(), R"({"quality":null})");
}

TEST(ScannerDocument, NumbersTheFileCannotHoldAreLeftOutWithAWarning) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Scanner settings;
    settings.projector.brightness.value = nan;
    // The second value is a double in a group two levels down, so both floating kinds and a nested
    // group are covered.
    settings.advanced.turntable.pointClippingRadius.value = std::numeric_limits<double>::infinity();
    {
        ::Kor::Testing::LogCapture log;
        // A group whose only changes cannot be stored leaves no key at all.
        EXPECT_TRUE(Sparse(settings).is_null());
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "\"brightness\" holds nan"));
        // The warning names the setting by its key and shows the number, which is the only trace
        // of the value, as the output has none.
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "\"pointClippingRadius\" holds inf"));
    }
    // Beside a storable change, only that change is written.
    settings.projector.on.value = true;
    // The brightness is still NaN and still left out, but the projector group now appears because
    // it has a change that can be stored.
    EXPECT_EQ(Sparse(settings).dump(), R"({"projector":{"on":true}})");
    // A NaN never equals the default, so the settings still count as changed.
    EXPECT_FALSE(settings.projector == Projector());
}

} // namespace
} // namespace Kor::Sorn::Descriptors::Settings
