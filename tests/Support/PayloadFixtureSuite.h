/*
 * Checks the conversions of payload and enumeration types, found by name, against hand-written
 * JSON. PayloadFixtureTest::SetUp fetches the codec and parses the three forms; the tests alter
 * copies of the full form through With and Without and hand them to the Expect helpers, which run
 * the round trip through Attempt and compare by SameJson, or compare two readings with operator==.
 * ValuesOfEveryMember passes lists to CheckList and plain values to CheckScalar, which pick their
 * rules from the JSON value alone, so a fixture must keep to the conventions in
 * PayloadConversions.h. EnumTableTest uses the enumeration codecs directly.
 */
#pragma once

// The fixture runner shared by the payload tables of each test binary. Include it in exactly one
// source file of a binary and instantiate the two suites there:
//     INSTANTIATE_TEST_SUITE_P(Name, PayloadFixtureTest, ::testing::ValuesIn(fixtures), ...);
//     INSTANTIATE_TEST_SUITE_P(Name, EnumTableTest, ::testing::ValuesIn(EnumTables()), ...);
//
// Every fixture runs through the conversions: the full and the minimal form round trip exactly,
// and mutations derived from the full form (a key dropped, a value of the wrong kind, a number
// out of range, a value changed) give the protocol's errors or the expected reading. Every
// enumeration string maps to its position and back, and nothing else does.

#include <cctype>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Support/PayloadConversions.h"

namespace Kor::Testing {
namespace {

// Gives the whole what() text, number included, because ExpectError compares texts in full.
std::string TypeError(int id, const std::string& text) {
    return "[json.exception.type_error." + std::to_string(id) + "] " + text;
}

// Relies on parsed numbers: the parser stores 0 and above as unsigned and negatives as signed, so
// each branch needs just one limit. 2147483647 fits, 2147483648 and -2147483649 do not. A positive
// value built from a signed integer would skip the upper limit.
bool FitsInt32(const json& value) {
    return value.is_number_unsigned() ? value.get<std::uint64_t>() <= 2147483647u
                                      : value.get<std::int64_t>() >= -2147483648LL;
}

// Looks through the strings of all the binary's enumerations, not those of one type. A plain
// string member whose fixture value happens to equal one of them would be checked as an
// enumeration. The set is built once, at the first call.
inline bool IsEnumString(const std::string& text) {
    static const std::set<std::string> strings = [] {
        std::set<std::string> all;
        for (const auto& table : EnumTables()) {
            all.insert(table.strings.begin(), table.strings.end());
        }
        return all;
    }();
    return strings.count(text) > 0;
}

// 0.5 survives the trip through float; 0.1 comes back as 0.10000000149011612 and so counts as a
// double.
bool IsFloatRepresentable(double value) {
    return static_cast<double>(static_cast<float>(value)) == value;
}

// The object is taken by value, so the caller's form stays as it was and each check starts from
// the same full form. An absent key is added.
json With(json object, const std::string& key, json value) {
    object[key] = std::move(value);
    return object;
}

json Without(json object, const std::string& key) {
    object.erase(key);
    return object;
}

class PayloadFixtureTest : public ::testing::TestWithParam<PayloadFixture> {
protected:
    void SetUp() override {
        // Only the address is kept, so Payload must return a reference to something that outlives
        // the test.
        codec = &Payload(GetParam().type);
        full = json::parse(GetParam().full);
        minimal = json::parse(GetParam().minimal);
        // Must be an object, {} when nothing is defaulted: update() in the minimal-form test
        // throws for other kinds.
        defaults = json::parse(GetParam().defaults);
    }

    Outcome RoundTrip(const json& input) const {
        return Attempt([&] { return codec->roundTrip(input); });
    }

    bool ReadEqual(const json& left, const json& right) const { return codec->readEqual(left, right); }

    void ExpectRead(const json& input, const json& expected) const {
        SCOPED_TRACE("input " + input.dump());
        const Outcome outcome = RoundTrip(input);
        // A failed ASSERT leaves only this helper; the calling test goes on with its next input.
        ASSERT_EQ(outcome.kind, "ok") << outcome.text;
        // A payload that writes nothing leaves the fresh target null.
        const json wanted = expected.is_object() && expected.empty() ? json() : expected;
        EXPECT_TRUE(SameJson(outcome.output, wanted)) << outcome.output.dump() << " != " << wanted.dump();
    }

    void ExpectError(const json& input, const std::string& kind, const std::string& text) const {
        const Outcome outcome = RoundTrip(input);
        EXPECT_EQ(outcome.kind, kind) << "input " << input.dump() << " gave " << outcome.output.dump();
        EXPECT_EQ(outcome.text, text) << "input " << input.dump();
    }

    // For refusals of numbers where only the start of the message is pinned, not the way the
    // number is printed or the range is worded.
    void ExpectErrorPrefix(const json& input, const std::string& kind, const std::string& prefix) const {
        const Outcome outcome = RoundTrip(input);
        EXPECT_EQ(outcome.kind, kind) << "input " << input.dump() << " gave " << outcome.output.dump();
        // With start 0, rfind tries no later position, so it gives 0 exactly when the text begins
        // with the prefix.
        EXPECT_EQ(outcome.text.rfind(prefix, 0), 0u) << outcome.text;
    }

    // A changed value must make the payload compare unequal: operator== looks at that member.
    void ExpectNoticed(const std::string& key, const json& changed) const {
        EXPECT_FALSE(ReadEqual(full, With(full, key, changed))) << key << " changed to " << changed.dump();
    }

    void CheckScalar(const std::string& key, const json& value);
    void CheckWideInteger(const std::string& key, const json& value);
    void CheckList(const std::string& key, const json& value);

    const PayloadCodec* codec = nullptr;
    json full;
    json minimal;
    json defaults;
};

TEST_P(PayloadFixtureTest, FullFormRoundTripsExactly) {
    ExpectRead(full, full);
    EXPECT_TRUE(ReadEqual(full, codec->roundTrip(full)));
    EXPECT_TRUE(SameJson(codec->roundTrip(codec->roundTrip(full)), full));
    // Keys outside the payload are ignored, whatever they hold.
    ExpectRead(With(With(full, "unknownKey", json::parse("[[{}]]")), "Index", 7), full);
}

TEST_P(PayloadFixtureTest, MinimalFormGainsOnlyTheDefaultedKeys) {
    json expected = minimal;
    // Other optional keys must stay unwritten: with minimal {"id":1} and defaults {"mode":"a"},
    // the output is {"id":1,"mode":"a"} and nothing more.
    expected.update(defaults);
    ExpectRead(minimal, expected);
    EXPECT_TRUE(ReadEqual(minimal, expected));
}

TEST_P(PayloadFixtureTest, DroppedKeysFailWhenRequiredAndFallBackOtherwise) {
    for (const auto& [key, value] : full.items()) {
        SCOPED_TRACE("without " + key);
        const json input = Without(full, key);
        // The minimal form doubles as the list of required keys, so a key missing there by mistake
        // would be expected to be optional.
        if (minimal.contains(key)) {
            ExpectError(input, "out_of_range", "[json.exception.out_of_range.403] key '" + key + "' not found");
            continue;
        }
        json expected = input;
        // A dropped enumeration with a default comes back in the output holding that default;
        // another optional key stays away.
        if (defaults.contains(key)) {
            expected[key] = defaults[key];
        }
        ExpectRead(input, expected);
        // This holds only because the full form sets every member to something other than its
        // default; a default value there would read the same with or without the key.
        EXPECT_FALSE(ReadEqual(full, input)) << "operator== ignores " << key;
    }
}

TEST_P(PayloadFixtureTest, InputsThatAreNotObjects) {
    json expected = defaults.empty() ? json() : defaults;
    for (const json& input : {json(), json(5), json::parse("[1]"), json("x"), json(true)}) {
        // With no required key nothing calls at(), so a number or a list reads like an empty
        // object. Otherwise the first required key fails with the input's kind in the text, such
        // as "number" for 5.
        if (minimal.empty()) {
            ExpectRead(input, expected);
        } else {
            ExpectError(input, "type_error", TypeError(304, std::string("cannot use at() with ") + input.type_name()));
        }
    }
}

TEST_P(PayloadFixtureTest, WritingClearsTheTargetAndKeepsItsKind) {
    json stale = {{"stale", 1}};
    codec->writeInto(full, stale);
    EXPECT_TRUE(SameJson(stale, full));

    json array = json::array({1, 2});
    // Clearing an array leaves an empty array, and the first key written to it then throws. The
    // full form therefore needs at least one key; without a throw the text would be empty and the
    // comparison below would fail.
    const Outcome outcome = Attempt([&] {
        codec->writeInto(full, array);
        return array;
    });
    EXPECT_EQ(outcome.text, TypeError(305, "cannot use operator[] with a string argument with array"));

    if (minimal.empty() && defaults.empty()) {
        // Nothing to write: a null target stays null, any other is only cleared.
        json null;
        codec->writeInto(json::object(), null);
        EXPECT_TRUE(null.is_null());
        json text = "text";
        codec->writeInto(json::object(), text);
        EXPECT_EQ(text, "");
    }
}

TEST_P(PayloadFixtureTest, ValuesOfEveryMember) {
    for (const auto& [key, value] : full.items()) {
        SCOPED_TRACE(key + " = " + value.dump());
        // Nested objects are passed over here; their contents are covered only as part of the
        // whole form.
        if (value.is_array()) {
            CheckList(key, value);
        } else if (!value.is_object()) {
            CheckScalar(key, value);
        }
    }
}

// The order of the branches matters: wide integers must leave before the int32 rules, float values
// before the double rules, and enumeration strings before the plain string rules, since each later
// test would also accept them.
void PayloadFixtureTest::CheckScalar(const std::string& key, const json& value) {
    const std::string numberError = TypeError(302, "type must be number, but is ");
    const std::string outOfRange = "[json.exception.out_of_range.406] number ";
    if (value.is_number_integer() && !FitsInt32(value)) {
        CheckWideInteger(key, value);
    } else if (value.is_number_integer()) {
        ExpectError(With(full, key, "7"), "type_error", numberError + "string");
        ExpectError(With(full, key, nullptr), "type_error", numberError + "null");
        ExpectRead(With(full, key, true), With(full, key, 1));
        // Fractions are cut toward zero, not rounded: 2.9 gives 2 and -2.9 gives -2.
        ExpectRead(With(full, key, 2.9), With(full, key, 2));
        ExpectRead(With(full, key, -2.9), With(full, key, -2));
        ExpectRead(With(full, key, 2147483647), With(full, key, 2147483647));
        ExpectRead(With(full, key, -2147483648LL), With(full, key, -2147483648LL));
        // 4294967301 is 2^32 + 5, so a plain cast to 32 bits would quietly give 5. Likewise
        // -2147483649 below would turn into 2147483647.
        ExpectError(With(full, key, 4294967301ULL), "out_of_range",
                    outOfRange + "4294967301 is outside the range of a 32-bit signed integer");
        ExpectError(With(full, key, -2147483649LL), "out_of_range",
                    outOfRange + "-2147483649 is outside the range of a 32-bit signed integer");
        ExpectErrorPrefix(With(full, key, 2147483648.0), "out_of_range", outOfRange);
        ExpectErrorPrefix(With(full, key, -1e300), "out_of_range", outOfRange);
        // The raised value must still be readable, so the full form has to hold less than
        // 2147483647. Reading here goes past Attempt, and a refusal would end the test with an
        // exception.
        ExpectNoticed(key, value.get<long long>() + 1);
    } else if (value.is_number_float() && IsFloatRepresentable(value.get<double>())) {
        ExpectError(With(full, key, "7"), "type_error", numberError + "string");
        // Float members accept a boolean, while the double members below refuse it.
        ExpectRead(With(full, key, true), With(full, key, 1.0));
        ExpectRead(With(full, key, 2), With(full, key, 2.0));
        // 3.4e38 is within float range but not itself a float, so what is written back is the
        // nearest float widened to double.
        ExpectRead(With(full, key, 3.4e38), With(full, key, static_cast<double>(3.4e38f)));
        ExpectError(With(full, key, 1e39), "out_of_range", outOfRange + "1e+39 is outside the range of a 32-bit float");
        // The fixture's number must be small enough for the added 1 to survive narrowing: 0.5
        // becomes 1.5, but 16777216 plus 1 rounds back to 16777216 as a float and would seem
        // ignored.
        ExpectNoticed(key, value.get<double>() + 1);
    } else if (value.is_number_float()) {
        ExpectError(With(full, key, true), "type_error", numberError + "boolean");
        ExpectError(With(full, key, "7"), "type_error", numberError + "string");
        ExpectRead(With(full, key, 2), With(full, key, 2.0));
        // Passes only if the value is held as a double throughout, since 1e39 is beyond float.
        ExpectRead(With(full, key, 1e39), With(full, key, 1e39));
        ExpectNoticed(key, value.get<double>() + 1);
    } else if (value.is_boolean()) {
        ExpectError(With(full, key, 1), "type_error", TypeError(302, "type must be boolean, but is number"));
        ExpectError(With(full, key, nullptr), "type_error", TypeError(302, "type must be boolean, but is null"));
        ExpectNoticed(key, !value.get<bool>());
    } else if (value.is_string() && IsEnumString(value.get<std::string>())) {
        std::string otherCase = value.get<std::string>();
        // The string must begin with a letter, "fine" giving "Fine". A leading digit has no other
        // case, so the string would stay valid and the expected error would not come.
        otherCase[0] = std::isupper(otherCase[0]) ? std::tolower(otherCase[0]) : std::toupper(otherCase[0]);
        for (const json& wrong : {json(1), json(nullptr), json(otherCase), json(value.get<std::string>() + " ")}) {
            // Any wrong kind gives the same runtime_error, not a type_error; dump() puts strings
            // in quotes within the message.
            ExpectError(With(full, key, wrong), "runtime_error", "Invalid enum value: " + wrong.dump());
        }
    } else if (value.is_string()) {
        ExpectError(With(full, key, 5), "type_error", TypeError(302, "type must be string, but is number"));
        ExpectNoticed(key, value.get<std::string>() + "x");
    } else {
        // Of parsed values only null gets this far, as the caller keeps lists and objects away.
        FAIL() << "No rule for this kind of value.";
    }
}

// Integers beyond int32 mark the member's kind (see PayloadConversions.h): uint32 members take a
// negative integer modulo 2^32, 64-bit members refuse booleans, and floating numbers outside the
// range are refused rather than wrapped.
void PayloadFixtureTest::CheckWideInteger(const std::string& key, const json& value) {
    const std::string outOfRange = "[json.exception.out_of_range.406] number ";
    const bool isUnsigned = value.is_number_unsigned();
    // 3000000000 is taken for uint32, 5000000000 for uint64 and -3000000000 for int64. A negative
    // number sent here is already below the int32 range, so it needs no further test.
    const bool is64 = isUnsigned ? value.get<std::uint64_t>() > 4294967295u : true;
    const std::string kind = std::string(is64 ? "64" : "32") + "-bit " + (isUnsigned ? "unsigned" : "signed");
    ExpectError(With(full, key, "7"), "type_error", TypeError(302, "type must be number, but is string"));
    ExpectError(With(full, key, nullptr), "type_error", TypeError(302, "type must be number, but is null"));
    if (is64) {
        ExpectError(With(full, key, true), "type_error", TypeError(302, "type must be number, but is boolean"));
    } else {
        ExpectRead(With(full, key, true), With(full, key, 1));
    }
    ExpectRead(With(full, key, 2.9), With(full, key, 2));
    if (isUnsigned && is64) {
        ExpectRead(With(full, key, -1), With(full, key, 18446744073709551615ULL));
        ExpectRead(With(full, key, 18446744073709551615ULL), With(full, key, 18446744073709551615ULL));
        // 1.9e19 lies just above 2^64, about 1.845e19.
        ExpectErrorPrefix(With(full, key, 1.9e19), "out_of_range", outOfRange);
    } else if (isUnsigned) {
        ExpectRead(With(full, key, -1), With(full, key, 4294967295ULL));
        ExpectRead(With(full, key, 4294967295ULL), With(full, key, 4294967295ULL));
        ExpectError(With(full, key, 4294967296ULL), "out_of_range",
                    outOfRange + "4294967296 is outside the range of a " + kind + " integer");
        // The modular reading of negatives ends at the int32 minimum: -1 gives 4294967295, but one
        // below -2147483648 is refused.
        ExpectError(With(full, key, -2147483649LL), "out_of_range",
                    outOfRange + "-2147483649 is outside the range of a " + kind + " integer");
        ExpectErrorPrefix(With(full, key, 4294967296.0), "out_of_range", outOfRange);
    } else {
        // Written as a subtraction because 9223372036854775808 alone does not fit a long long
        // literal.
        ExpectRead(With(full, key, -9223372036854775807LL - 1), With(full, key, -9223372036854775807LL - 1));
        // This is 2^63, one above the int64 maximum; a wrapping cast would give the minimum
        // instead.
        ExpectError(With(full, key, 9223372036854775808ULL), "out_of_range",
                    outOfRange + "9223372036854775808 is outside the range of a " + kind + " integer");
    }
    if (isUnsigned) {
        // Below zero a floating number has no modular reading.
        ExpectError(With(full, key, -2.5), "out_of_range", outOfRange + "-2.5 is outside the range of a " + kind + " integer");
    }
    ExpectErrorPrefix(With(full, key, -1e300), "out_of_range", outOfRange);
    // Adding in the value's own signedness keeps numbers from 2^63 up intact. The fixture must
    // stay below its type's maximum, or the raised value would be refused for uint32 and wrap to 0
    // for uint64.
    ExpectNoticed(key, isUnsigned ? json(value.get<std::uint64_t>() + 1) : json(value.get<std::int64_t>() + 1));
}

// The list in the full form must hold at least one element: the last is erased and the first is
// read below.
void PayloadFixtureTest::CheckList(const std::string& key, const json& value) {
    const std::string arrayError = TypeError(302, "type must be array, but is ");
    ExpectError(With(full, key, json::object()), "type_error", arrayError + "object");
    ExpectError(With(full, key, "x"), "type_error", arrayError + "string");
    // An absent list is fine, but an explicit null is not read as an empty one.
    ExpectError(With(full, key, nullptr), "type_error", arrayError + "null");
    // An empty list is not written back.
    ExpectRead(With(full, key, json::array()), Without(full, key));
    json shorter = value;
    shorter.erase(shorter.size() - 1);
    ExpectNoticed(key, shorter);

    // The first element given other kinds: the element rules are those of the scalar members.
    const json& first = value.front();
    // Replaces the first element only, so the rest of the list must still read and be written back
    // unchanged.
    const auto withFirst = [&](json element) {
        json list = value;
        list[0] = std::move(element);
        return With(full, key, list);
    };
    const std::string numberError = TypeError(302, "type must be number, but is ");
    // Integer elements are held to the 32-bit rules: a 64-bit element would refuse true and accept
    // 4294967301. Elements of kinds without a branch here, such as objects, get just the
    // whole-list checks above.
    if (first.is_number_integer()) {
        ExpectError(withFirst("7"), "type_error", numberError + "string");
        ExpectRead(withFirst(true), withFirst(1));
        ExpectRead(withFirst(2.9), withFirst(2));
        ExpectErrorPrefix(withFirst(4294967301ULL), "out_of_range", "[json.exception.out_of_range.406] ");
    } else if (first.is_number_float() && IsFloatRepresentable(first.get<double>())) {
        ExpectError(withFirst("7"), "type_error", numberError + "string");
        ExpectRead(withFirst(true), withFirst(1.0));
        ExpectErrorPrefix(withFirst(1e39), "out_of_range", "[json.exception.out_of_range.406] ");
    } else if (first.is_number_float()) {
        ExpectError(withFirst(true), "type_error", numberError + "boolean");
        ExpectRead(withFirst(2), withFirst(2.0));
    } else if (first.is_string() && IsEnumString(first.get<std::string>())) {
        ExpectError(withFirst(5), "runtime_error", "Invalid enum value: 5");
        // Requires that no enumeration used in a list has the string "all".
        ExpectError(withFirst("all"), "runtime_error", "Invalid enum value: \"all\"");
    } else if (first.is_string()) {
        ExpectError(withFirst(5), "type_error", TypeError(302, "type must be string, but is number"));
    }
}

class EnumTableTest : public ::testing::TestWithParam<EnumTable> {};

TEST_P(EnumTableTest, EveryStringMapsToItsPositionAndBack) {
    const EnumCodec& codec = Enumeration(GetParam().type);
    const auto& strings = GetParam().strings;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        SCOPED_TRACE(strings[i]);
        // The position stands for the enumerator's number, so the enumerators must run from 0
        // without gaps, in the order of the table.
        EXPECT_EQ(codec.read(json(strings[i])), static_cast<long long>(i));
        EXPECT_EQ(codec.write(static_cast<long long>(i)), json(strings[i]));
    }
}

TEST_P(EnumTableTest, ValuesOutsideTheTableFailBothWays) {
    const EnumCodec& codec = Enumeration(GetParam().type);
    const auto count = static_cast<long long>(GetParam().strings.size());
    // The nearest numbers outside the table: with three strings, 3 and -1.
    for (const long long number : {count, -1LL}) {
        const Outcome outcome = Attempt([&] { return codec.write(number); });
        EXPECT_EQ(outcome.kind, "runtime_error");
        EXPECT_EQ(outcome.text, "Invalid enum value: " + std::to_string(number));
    }

    const std::string first = GetParam().strings.front();
    std::string otherCase = first;
    for (char& c : otherCase) {
        // Flips every letter, "Fine" giving "fINE", so the first string needs at least one letter
        // to become a different one.
        c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
    }
    // Numbers are never taken as positions; strings match exactly, case and blanks included.
    for (const json& wrong : {json(0), json(1), json(nullptr), json(otherCase), json(" " + first),
                              json::array({first}), json::object()}) {
        // Attempt takes calls that return JSON, hence the wrapping of the number read; it would be
        // reported only if a wrong value were accepted.
        const Outcome outcome = Attempt([&] { return json(codec.read(wrong)); });
        EXPECT_EQ(outcome.kind, "runtime_error") << wrong.dump();
        EXPECT_EQ(outcome.text, "Invalid enum value: " + wrong.dump());
    }
}

} // namespace
} // namespace Kor::Testing
