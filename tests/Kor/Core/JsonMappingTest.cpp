// The conversion machinery on its own: number ranges of every integer width, float narrowing,
// enumeration error texts, presences and explicit fields.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/JsonMapping.h"
#include "Support/LogCapture.h"

namespace Kor::JsonMapping::Testing {
namespace {

using ::Kor::json;

// Turns the outcome of a call into text, so that one comparison covers both whether it throws and
// what it says. A call that returns normally yields "no error", which matches none of the expected
// messages.
template <typename Call>
std::string ErrorText(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// The presence is deduced from the member's type alone. Enumerations are Defaulted, for which
// Presence serves as its own sample, while plain numbers and texts are Required unless a field
// says otherwise, as count in Reading does.
static_assert(PresenceOf<std::optional<float>>() == Presence::Optional);
static_assert(PresenceOf<std::vector<std::string>>() == Presence::List);
static_assert(PresenceOf<Presence>() == Presence::Defaulted);
static_assert(PresenceOf<std::string>() == Presence::Required);
static_assert(PresenceOf<std::int32_t>() == Presence::Required);

TEST(JsonMappingIntegers, RangeOfEachWidthIsEnforced) {
    EXPECT_EQ(ReadInteger<std::uint32_t>(json(4294967295ULL)), 4294967295u);
    // Fractions are dropped towards zero before the value is stored: -0.5 becomes 0 and fits,
    // while -1 does not.
    EXPECT_EQ(ReadInteger<std::uint32_t>(json(-0.5)), 0u);
    EXPECT_EQ(ErrorText([] { ReadInteger<std::uint32_t>(json(-1)); }),
              "[json.exception.out_of_range.406] number -1 is outside the range of a 32-bit unsigned integer");
    // The minimum is written as a subtraction because 9223372036854775808 without its sign does
    // not fit a long long.
    EXPECT_EQ(ReadInteger<std::int64_t>(json(-9223372036854775807LL - 1)), std::numeric_limits<std::int64_t>::min());
    // A floating number is held to the same range: -9.2e18 lies just above -2^63, about -9.223e18,
    // while 9.3e18 further down lies beyond the upper end.
    EXPECT_EQ(ReadInteger<std::int64_t>(json(-9.2e18)), static_cast<std::int64_t>(-9.2e18));
    EXPECT_EQ(ErrorText([] { ReadInteger<std::int64_t>(json(9223372036854775808ULL)); }),
              "[json.exception.out_of_range.406] number 9223372036854775808 is outside the range of a 64-bit "
              "signed integer");
    EXPECT_EQ(ErrorText([] { ReadInteger<std::int64_t>(json(9.3e18)); }).rfind("[json.exception.out_of_range.406]", 0),
              0u);
    EXPECT_EQ(ReadInteger<std::uint64_t>(json(18446744073709551615ULL)), 18446744073709551615ULL);
    // Booleans count as numbers for 32-bit members only.
    EXPECT_EQ(ReadInteger<std::uint32_t>(json(true)), 1u);
    EXPECT_EQ(ErrorText([] { ReadInteger<std::int64_t>(json(true)); }),
              "[json.exception.type_error.302] type must be number, but is boolean");
    // A NaN built in C++ is no integer either.
    EXPECT_EQ(ErrorText([] { ReadInteger<std::int32_t>(json(std::nan(""))); })
                  .rfind("[json.exception.out_of_range.406]", 0),
              0u);
}

// A peer's number named in the error, so that it knows which of its values was refused; lists
// are refused as a whole.
TEST(JsonMappingIntegers, ErrorsNameTheValueWhenAsked) {
    // The large integers are chosen so that plain truncation would go unnoticed: 4294967297 is
    // 2^32 + 1 and would turn into a believable index 1. Infinity appears as null in the message
    // because the JSON library writes numbers that are not finite that way.
    const struct {
        const char* name;
        std::function<void()> read;
        std::string error;
    } cases[] = {
        {"beyond 32 bits", [] { JsonChecks::ReadInteger<std::int32_t>(json(4294967297LL), "project index"); },
         "[json.exception.out_of_range.406] project index 4294967297 is outside the range of a 32-bit signed integer"},
        {"huge float", [] { JsonChecks::ReadInteger<int>(json(1e20), "count"); },
         "[json.exception.out_of_range.406] count 1e+20 is outside the range of a 32-bit signed integer"},
        {"one bad element",
         [] {
             // The first element is valid, but the bad second one must make the whole call throw;
             // the message names that element's value, not the list.
             JsonChecks::ReadIntegers<std::int32_t>(json{1, 4294967298LL}, "test scan index");
         },
         "[json.exception.out_of_range.406] test scan index 4294967298 is outside the range of a 32-bit signed "
         "integer"},
        {"no list", [] { JsonChecks::ReadIntegers<std::int32_t>(json(1)); },
         "[json.exception.type_error.302] type must be array, but is number"},
        {"infinite double", [] { JsonChecks::ReadDouble(json(std::numeric_limits<double>::infinity()), "rotation"); },
         "[json.exception.out_of_range.406] rotation null is outside the range of a finite double"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(ErrorText(row.read), row.error) << row.name;
    }
    // Without a name the list is read just the same, and 2.9 loses its fraction like a single
    // number would.
    EXPECT_EQ(JsonChecks::ReadIntegers<std::int32_t>(json{3, -1, 2.9}), (std::vector<std::int32_t>{3, -1, 2}));
}

// Peers match type errors by the JSON library's own text, so the name of the refused value goes
// to the log alone.
TEST(JsonMappingIntegers, TypeErrorsKeepTheLibraryTextAndLogTheName) {
    // The logged text is the name followed by the value as JSON, which is why the text 7 keeps its
    // quotes. For a bad list element only that element is logged, whereas a value that is no list
    // is logged whole.
    const struct {
        const char* name;
        std::function<void()> read;
        std::string error;
        std::string logged;
    } cases[] = {
        {"a text for an integer", [] { JsonChecks::ReadInteger<int>(json("7"), "count"); },
         "[json.exception.type_error.302] type must be number, but is string", "count \"7\""},
        {"an object for a list", [] { JsonChecks::ReadIntegers<std::int32_t>(json::object(), "project index"); },
         "[json.exception.type_error.302] type must be array, but is object", "project index {}"},
        {"a boolean in a list",
         [] {
             JsonChecks::ReadIntegers<std::int64_t>(json{1, true}, "test scan index");
         },
         "[json.exception.type_error.302] type must be number, but is boolean", "test scan index true"},
        {"null for a double", [] { JsonChecks::ReadDouble(json(), "rotation"); },
         "[json.exception.type_error.302] type must be number, but is null", "rotation null"},
    };
    for (const auto& row : cases) {
        ::Kor::Testing::LogCapture log;
        // The read has to run while this row's capture exists, since the warning is written during
        // the call.
        EXPECT_EQ(ErrorText(row.read), row.error) << row.name;
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, row.logged)) << row.name;
    }
}

// As a double, 3.4028235e38 is slightly larger than FLT_MAX, yet the nearest float is still
// FLT_MAX, so a plain comparison with FLT_MAX would refuse it wrongly. 3.41e38 would round to
// infinity and is refused. At the small end nothing is refused: 1e-50 is below the smallest float
// and becomes 0.
TEST(JsonMappingFloats, NarrowingRoundsToTheLargestFloatButNeverToInfinity) {
    EXPECT_EQ(ReadFloat(json(3.4028235e38)), FLT_MAX);
    EXPECT_EQ(ReadFloat(json(-3.4028235e38)), -FLT_MAX);
    EXPECT_EQ(ReadFloat(json(1e-50)), 0.0f);
    EXPECT_EQ(ErrorText([] { ReadFloat(json(3.41e38)); }),
              "[json.exception.out_of_range.406] number 3.41e+38 is outside the range of a 32-bit float");
    EXPECT_EQ(ErrorText([] { ReadFloat(json(std::numeric_limits<double>::quiet_NaN())); })
                  .rfind("[json.exception.out_of_range.406]", 0),
              0u);
    EXPECT_EQ(ErrorText([] { ReadDouble(json(std::numeric_limits<double>::infinity())); })
                  .rfind("[json.exception.out_of_range.406]", 0),
              0u);
    EXPECT_EQ(ReadDouble(json(1e300)), 1e300);
}

TEST(JsonMappingEnumerations, ErrorTextsAreCutAndSafe) {
    // A peer could send a value of any size, so the message must not grow with it: a million
    // elements are cut to MaximumEnumValueText characters, and the three added to the expected
    // size are the dots.
    const json huge = json(std::vector<int>(1000000, 7));
    const std::string text = ErrorText([&] { ThrowInvalidEnumValue(huge); });
    EXPECT_EQ(text.size(), std::string("Invalid enum value: ").size() + MaximumEnumValueText + 3);
    EXPECT_EQ(text.rfind("Invalid enum value: [7,7,7,", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 3), "...");
    // Invalid UTF-8 can only come from C++; it is replaced, not thrown from the error path.
    EXPECT_EQ(ErrorText([] { ThrowInvalidEnumValue(json("\xff")); }), "Invalid enum value: \"\xef\xbf\xbd\"");
    EXPECT_EQ(ErrorText([] { ThrowInvalidEnumValue(-5); }), "Invalid enum value: -5");
}

// A struct of another module with an explicit presence, as response descriptors may need.
struct Reading {
    enum Unit : std::int32_t { Volt, Ampere };

    std::int32_t count = 0;
    Unit unit = Volt;
    // An unset label is left out when writing, while an empty text counts as present.
    std::optional<std::string> label;
};

// count needs its explicit Defaulted because a std::int32_t would be deduced as Required, and
// reading "{}" would then fail. unit and label keep the presence deduced from their types.
KOR_JSON_DECLARE_ENUM(Reading::Unit)
KOR_JSON_DECLARE_STRUCT(Reading)
KOR_JSON_DEFINE_ENUM(Reading::Unit, ReadingUnitEnumMap, Volt, Ampere)
KOR_JSON_DEFINE_STRUCT_FIELDS(Reading, MakeField<Presence::Defaulted>("count", &Reading::count),
                              KOR_JSON_FIELD(Reading, unit), KOR_JSON_FIELD(Reading, label))

TEST(JsonMappingFields, ExplicitPresenceAndDeducedOnesTogether) {
    // Each text is read into a fresh Reading, so members absent from it show their initial values:
    // 0, Volt and no label.
    const auto read = [](const char* text) {
        Reading reading;
        from_json(json::parse(text), reading);
        return reading;
    };
    // count is read only when present, yet always written.
    EXPECT_EQ(json(read("{}")), json::parse(R"({"count": 0, "unit": "Volt"})"));
    EXPECT_EQ(json(read(R"({"count": 3, "unit": "Ampere", "label": "probe"})")),
              json::parse(R"({"count": 3, "unit": "Ampere", "label": "probe"})"));
    // 3.5 is cut to 3 and the missing unit falls back to Volt, so both texts give equal readings.
    EXPECT_TRUE(read(R"({"count": 3})") == read(R"({"count": 3.5, "unit": "Volt"})"));
    EXPECT_FALSE(read(R"({"label": ""})") == read("{}"));
    // The JSON library's own conversions find the functions.
    EXPECT_EQ(json::parse(R"({"unit": "Ampere"})").get<Reading>().unit, Reading::Ampere);
    EXPECT_EQ(json(std::vector<Reading::Unit>{Reading::Ampere}), json::parse(R"(["Ampere"])"));
}


// ReadValue differs here from ReadInteger, which refuses -1 for the same type. A negative integer
// wraps modulo 2^32 or 2^64: -1 becomes 4294967295, and -2147483648, the lowest value that fits
// the signed type, becomes 2147483648.
TEST(JsonMappingIntegers, UnsignedMembersReadNegativeIntegersModuloTheirWidth) {
    EXPECT_EQ(ReadValue<std::uint32_t>(json(-1)), 4294967295u);
    EXPECT_EQ(ReadValue<std::uint32_t>(json(-2147483648LL)), 2147483648u);
    EXPECT_EQ(ReadValue<std::uint64_t>(json(-1)), 18446744073709551615ULL);
    EXPECT_EQ(ReadValue<std::uint32_t>(json(2.5)), 2u);
    // Only integers that fit the signed type of the same width wrap; floating numbers never do.
    EXPECT_EQ(ErrorText([] { ReadValue<std::uint32_t>(json(-2147483649LL)); }),
              "[json.exception.out_of_range.406] number -2147483649 is outside the range of a 32-bit unsigned integer");
    // Cut to an integer this would be -1, which wraps when sent as an integer; as a floating
    // number it is out of range. By contrast, -0.5 would be cut to 0.
    EXPECT_EQ(ErrorText([] { ReadValue<std::uint32_t>(json(-1.5)); }),
              "[json.exception.out_of_range.406] number -1.5 is outside the range of a 32-bit unsigned integer");
    EXPECT_EQ(ErrorText([] { ReadValue<std::uint64_t>(json(true)); }),
              "[json.exception.type_error.302] type must be number, but is boolean");
    // Signed members keep refusing what does not fit.
    EXPECT_EQ(ErrorText([] { ReadValue<std::int32_t>(json(4294967295ULL)); }).rfind("[json.exception.out_of_range.406]", 0),
              0u);
}

// A sparsely written header: only members that differ from a reference travel.
struct Capture {
    std::int32_t rows = 0;
    // The initial value is not zero, so a phase of 0 counts as a change and is written.
    std::int32_t phase = -1;
    double angle = 0.0;
    std::vector<std::int32_t> sizes;
};

// Compares each field with a default Capture, built once, and adds those that differ to the
// target. Fields equal to the reference are skipped, not erased, so what an earlier call wrote
// stays.
void WriteSparse(json& target, const Capture& capture) {
    static const Capture reference;
    WriteChangedFields(target, capture, reference, KOR_JSON_FIELD(Capture, rows), KOR_JSON_FIELD(Capture, phase),
                       KOR_JSON_FIELD(Capture, angle), KOR_JSON_FIELD(Capture, sizes));
}

TEST(JsonMappingFields, ChangedFieldsOnlyAndNothingCleared) {
    json target;
    WriteSparse(target, Capture{});
    // With nothing to write the target stays null and does not become an empty object.
    EXPECT_TRUE(target.is_null());
    // rows equals the reference and is left out; phase 0 differs from -1 and angle 1.5 from 0. The
    // library's objects sort their keys, hence angle before phase in the text.
    WriteSparse(target, Capture{0, 0, 1.5, {}});
    EXPECT_EQ(target.dump(), R"({"angle":1.5,"phase":0})");
    // phase is back at -1 and -0.0 equals 0.0, so neither is written and the earlier 0 and 1.5
    // remain; only rows and sizes are added.
    WriteSparse(target, Capture{3, -1, -0.0, {2}});
    EXPECT_EQ(target.dump(), R"({"angle":1.5,"phase":0,"rows":3,"sizes":[2]})");
    json fresh;
    // NaN is unequal to every number, so a plain comparison would report a change; it must
    // nevertheless not be written, as JSON has no number for it.
    WriteSparse(fresh, Capture{0, -1, std::nan(""), {}});
    EXPECT_TRUE(fresh.is_null());
}

} // namespace
} // namespace Kor::JsonMapping::Testing
