// One setting on its own, one row per kind of value: what its bare JSON form reads and writes,
// which kinds it refuses with which text, and what its descriptor holds.

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Descriptors/Settings/Scanner.h"
#include "Support/PayloadConversions.h"

namespace Kor::Sorn::Descriptors::Settings {
namespace {

using ::Kor::Testing::Attempt;
using ::Kor::Testing::Outcome;
using ::Kor::Testing::SameJson;

// Reads the input into a default setting and writes its bare value back.
template <typename Setting>
json ReadThenWrite(const json& input) {
    // The setting starts at its default, for example 8 for Turntable::Scans, so a read that stored
    // nothing would write that default back and fail a row such as 2.9 giving 2.
    Setting setting;
    // If this throws, nothing is written and the exception goes straight to the caller, which is
    // how the refusing rows get their text.
    from_json(input, setting);
    json written;
    to_json(written, setting);
    return written;
}

// One row of the table. The std::function hides which setting type is read, so a single
// parameterised test can run all the kinds. Of output and error, one is filled in and the other is
// empty.
struct LeafCase {
    const char* kind;
    std::function<json(const json&)> readThenWrite;
    // JSON text, so a string value carries its own quotes inside the raw literal: R"("8")" is a
    // JSON string, while "30" is a number.
    const char* input;
    // The bare value written back, or empty when reading fails with the error.
    const char* output;
    // Compared in full, not searched for as a fragment, so a row must hold the exact text of the
    // exception.
    const char* error;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of LeafCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const LeafCase& leafCase, std::ostream* stream) {
    *stream << leafCase.kind << " " << leafCase.input;
}

class LeafSettingTest : public ::testing::TestWithParam<LeafCase> {};

TEST_P(LeafSettingTest, ReadsTheBareValueAndWritesItBack) {
    const LeafCase& leafCase = GetParam();
    const Outcome outcome = Attempt([&] { return leafCase.readThenWrite(json::parse(leafCase.input)); });
    // Looks at the first character only. An expected empty list is the two characters "[]" and so
    // still counts as a successful read.
    if (*leafCase.output) {
        // Stops the test when the read failed, since there is then no output to compare, and shows
        // the error instead.
        ASSERT_EQ(outcome.kind, "ok") << outcome.text;
        const json expected = json::parse(leafCase.output);
        // The JSON library's own == takes 1 and 1.0 as equal. SameJson tells them apart, and rows
        // such as the float 1 written back as 1.0 rely on that.
        EXPECT_TRUE(SameJson(outcome.output, expected)) << outcome.output.dump() << " != " << expected.dump();
    } else {
        // The dump shows what came out when a read that should have been refused went through.
        EXPECT_EQ(outcome.text, leafCase.error) << "gave " << outcome.output.dump();
    }
}

const std::string typeError = "[json.exception.type_error.302] type must be ";

// Each constant points to one instantiation, with one setting standing for its kind. Scans ranges
// from 1 to 24, so the rows that give 30, 0 and -2 show values on both sides of the range being
// kept.
const auto integer = ReadThenWrite<Turntable::Scans>;
const auto floating = ReadThenWrite<Projector::Brightness>;
// Stored as a double, so 0.1 comes back as 0.1, where a float would give 0.10000000149011612. That
// value is also below the setting's minimum of 1.0 and is still kept.
const auto doubleLeaf = ReadThenWrite<Advanced::Turntable::PointClippingRadius>;
const auto boolean = ReadThenWrite<Capture::Texture>;
const auto quality = ReadThenWrite<Capture::Quality>;
const auto language = ReadThenWrite<I18n::Language>;
const auto theme = ReadThenWrite<Style::Theme>;
const auto samplingType = ReadThenWrite<Advanced::AdaptiveSampling::Type>;
const auto integerList = ReadThenWrite<Camera::Focus::Value>;
const auto stringList = ReadThenWrite<Tutorials::Viewed::Pages>;
// A missing height is an error rather than a zero, and a height of 4.5 is stored as 4 because the
// sides are integers.
const auto rectangleList = ReadThenWrite<Camera::Focus::Box>;

// The limits are tested from just outside or far beyond: 2147483648 is one more than the largest
// 32-bit signed integer, and 1e300 fits a double but not a float, whose largest value is about
// 3.4e38.
const LeafCase leafCases[] = {
    // Integers truncate toward zero, take booleans as 1 and 0 and are never clamped to the range.
    {"integer", integer, "2.9", "2", ""},
    {"integer", integer, "-2.9", "-2", ""},
    {"integer", integer, "true", "1", ""},
    {"integer", integer, "false", "0", ""},
    {"integer", integer, "30", "30", ""},
    {"integer", integer, "null", "", "[json.exception.type_error.302] type must be number, but is null"},
    {"integer", integer, R"("8")", "", "[json.exception.type_error.302] type must be number, but is string"},
    {"integer", integer, "[8]", "", "[json.exception.type_error.302] type must be number, but is array"},
    // A number that does not fit 32 bits is refused rather than wrapped into another setting.
    {"integer", integer, "1e20", "",
     "[json.exception.out_of_range.406] number 1e+20 is outside the range of a 32-bit signed integer"},
    {"integer", integer, "2147483648", "",
     "[json.exception.out_of_range.406] number 2147483648 is outside the range of a 32-bit signed integer"},
    // Floats are stored as floats and written as the double of that float, always with a fraction.
    {"float", floating, "0.8", "0.800000011920929", ""},
    {"float", floating, "1", "1.0", ""},
    {"float", floating, "true", "1.0", ""},
    {"float", floating, "1.5", "1.5", ""},
    {"float", floating, R"("0.5")", "", "[json.exception.type_error.302] type must be number, but is string"},
    {"float", floating, "{}", "", "[json.exception.type_error.302] type must be number, but is object"},
    {"float", floating, "1e300", "",
     "[json.exception.out_of_range.406] number 1e+300 is outside the range of a 32-bit float"},
    // Doubles keep every digit and refuse booleans.
    {"double", doubleLeaf, "200", "200.0", ""},
    {"double", doubleLeaf, "0.1", "0.1", ""},
    {"double", doubleLeaf, "true", "", "[json.exception.type_error.302] type must be number, but is boolean"},
    // Booleans take booleans only.
    {"boolean", boolean, "false", "false", ""},
    {"boolean", boolean, "1", "", "[json.exception.type_error.302] type must be boolean, but is number"},
    {"boolean", boolean, R"("false")", "", "[json.exception.type_error.302] type must be boolean, but is string"},
    {"boolean", boolean, "null", "", "[json.exception.type_error.302] type must be boolean, but is null"},
    // Enumerations take exactly one of their strings: case counts and numbers are no positions.
    {"quality", quality, R"("High")", R"("High")", ""},
    {"quality", quality, R"("medium")", "", R"(Invalid enum value: "medium")"},
    {"quality", quality, "1", "", "Invalid enum value: 1"},
    {"language", language, R"("ja")", R"("ja")", ""},
    {"language", language, R"("FR")", "", R"(Invalid enum value: "FR")"},
    {"language", language, R"("es")", "", R"(Invalid enum value: "es")"},
    {"language", language, "null", "", "Invalid enum value: null"},
    {"theme", theme, R"("Light")", R"("Light")", ""},
    {"theme", theme, R"("light")", "", R"(Invalid enum value: "light")"},
    {"sampling type", samplingType, R"("RANDOM")", R"("RANDOM")", ""},
    {"sampling type", samplingType, R"("regular")", "", R"(Invalid enum value: "regular")"},
    // Lists take the length of the array and convert each element by the element's rules.
    {"integer list", integerList, "[1, 2, 5]", "[1, 2, 5]", ""},
    {"integer list", integerList, "[]", "[]", ""},
    {"integer list", integerList, "[1, true, 2.9, -2.9]", "[1, 1, 2, -2]", ""},
    {"integer list", integerList, "350", "", "[json.exception.type_error.302] type must be array, but is number"},
    {"integer list", integerList, R"([1, "2"])", "", "[json.exception.type_error.302] type must be number, but is string"},
    {"string list", stringList, R"(["b", "a", "b"])", R"(["b", "a", "b"])", ""},
    {"string list", stringList, R"("x")", "", "[json.exception.type_error.302] type must be array, but is string"},
    {"string list", stringList, R"(["x", 1])", "", "[json.exception.type_error.302] type must be string, but is number"},
    {"rectangle list", rectangleList, R"([{"x": 1, "y": 2, "width": 3, "height": 4.5}])",
     R"([{"x": 1, "y": 2, "width": 3, "height": 4}])", ""},
    {"rectangle list", rectangleList, R"([{"x": 1, "y": 2, "width": 3}])", "",
     "[json.exception.out_of_range.403] key 'height' not found"},
    {"rectangle list", rectangleList, "[5]", "", "[json.exception.type_error.304] cannot use at() with number"},
};

// Makes one test out of each row, so a new row in the table runs without any other change.
INSTANTIATE_TEST_SUITE_P(Kinds, LeafSettingTest, ::testing::ValuesIn(leafCases));

// Both refused lists have good entries before the bad one, so a read that filled the stored list
// entry by entry would leave 1, 2 or "x" behind and be caught.
TEST(LeafSetting, AFailedReadKeepsThePreviousValue) {
    Camera::Focus::Value focus;
    // Differs from the default of 350, 350, so a fall back to the default would be noticed as well
    // as a partial read.
    focus.value = {7, 8};
    EXPECT_ANY_THROW(from_json(json::parse(R"([1, 2, "3"])"), focus));
    EXPECT_EQ(focus.value, (std::vector<std::int32_t>{7, 8}));

    Tutorials::Viewed::Pages pages;
    pages.value = {"seen"};
    EXPECT_ANY_THROW(from_json(json::parse(R"(["x", 1])"), pages));
    EXPECT_EQ(pages.value, std::vector<std::string>{"seen"});

    Capture::Quality quality;
    // High is not the default, which is Medium, so keeping the old value and resetting it give
    // different results here.
    quality.value = ::Kor::Sorn::Settings::High;
    EXPECT_ANY_THROW(from_json(json::parse(R"("Highest")"), quality));
    EXPECT_EQ(quality.value, ::Kor::Sorn::Settings::High);
}

TEST(LeafSetting, DescriptorHoldsTheRangeOnlyForNumbers) {
    Camera::Focus::Value focus;
    focus.value = {1, 2, 3};
    // The default keeps its two entries while the value has three: the lengths are independent.
    // The bounds are single numbers that stand for the whole list.
    EXPECT_TRUE(SameJson(focus.Descriptor(), json::parse(R"({"value": [1, 2, 3], "default": [350, 350],
                                                              "min": 0, "max": 1024})")));
    EXPECT_TRUE(SameJson(Camera::Focus::Box().Descriptor(),
                         json::parse(R"({"value": [{"x": 224, "y": 158, "width": 64, "height": 64},
                                                   {"x": 224, "y": 158, "width": 64, "height": 64}],
                                         "default": [{"x": 224, "y": 158, "width": 64, "height": 64},
                                                     {"x": 224, "y": 158, "width": 64, "height": 64}]})")));
    Capture::BlendCount blendCount;
    blendCount.value = 40;
    // The value 40 is above the maximum of 31 and is reported unclamped beside it.
    EXPECT_TRUE(SameJson(blendCount.Descriptor(), json::parse(R"({"value": 40, "default": 0, "min": 0, "max": 31})")));
    Projector::Brightness brightness;
    brightness.value = 1.0f;
    EXPECT_TRUE(SameJson(brightness.Descriptor(),
                         json::parse(R"({"value": 1.0, "default": 0.5, "min": 0.0, "max": 1.0})")));
    EXPECT_TRUE(SameJson(Projector::On().Descriptor(), json::parse(R"({"value": false, "default": false})")));
    EXPECT_TRUE(SameJson(Capture::Quality().Descriptor(), json::parse(R"({"value": "Medium", "default": "Medium"})")));
}

TEST(LeafSetting, AnEnumerationOutsideItsTableCannotBeWrittenOrDescribed) {
    Capture::Quality quality;
    // The cast is needed because from_json accepts only the strings of the table and so cannot
    // produce such a value.
    quality.value = static_cast<::Kor::Sorn::Settings::Quality>(5);
    json written;
    // No string belongs to the value, so the message shows its number, where a failed read shows
    // the JSON input.
    EXPECT_EQ(Attempt([&] { to_json(written, quality); return written; }).text, "Invalid enum value: 5");
    // The descriptor holds the enumeration as a string too, so it fails in the same way instead of
    // reporting the number.
    EXPECT_EQ(Attempt([&] { return quality.Descriptor(); }).text, "Invalid enum value: 5");
}

TEST(LeafSetting, EqualityComparesTheValuesAsTheirKindDoes) {
    Viewer::TextureOpacity nan;
    nan.value = std::numeric_limits<float>::quiet_NaN();
    // Calls == directly, because that operator is what is tested. A setting holding NaN is unequal
    // even to itself, and so also to its default.
    EXPECT_FALSE(nan == nan);
    Viewer::TextureOpacity zero, negativeZero;
    zero.value = 0.0f;
    negativeZero.value = -0.0f;
    // The two zeros have different bits but equal values, so comparing the bytes of the settings
    // would be wrong.
    EXPECT_TRUE(zero == negativeZero);

    Tutorials::Viewed::Pages ab, ba;
    ab.value = {"a", "b"};
    ba.value = {"b", "a"};
    EXPECT_FALSE(ab == ba);

    Camera::Focus::Box shifted;
    // One field of the second rectangle, 65 instead of 64, is enough to make the lists differ. The
    // change stays in this object: the next Box() still has the defaults.
    shifted.value[1].height = 65;
    EXPECT_FALSE(shifted == Camera::Focus::Box());
    EXPECT_TRUE(Camera::Focus::Box() == Camera::Focus::Box());
}

TEST(LeafSetting, AFloatReadFromItsDecimalEqualsTheConstant) {
    // The default 1.1 reaches JSON as the double of the float; reading either text gives the
    // same float, so the setting still counts as unchanged.
    for (const char* text : {"1.1", "1.100000023841858"}) {
        Advanced::Remesh::Scale scale;
        // The text 1.1 is parsed as a double and narrowed to the nearest float, 1.100000023841858.
        // Comparing as doubles would call the setting changed for the first text and unchanged for
        // the second.
        from_json(json::parse(text), scale);
        EXPECT_TRUE(scale == Advanced::Remesh::Scale()) << text;
        // The keys come out sorted, not in the order value, default, min, max, because the JSON
        // object keeps its keys in order.
        EXPECT_EQ(scale.Descriptor().dump(), R"({"default":1.100000023841858,"max":2.0,"min":0.0,"value":1.100000023841858})");
    }
}

} // namespace
} // namespace Kor::Sorn::Descriptors::Settings
