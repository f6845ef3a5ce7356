/*
 * Checks how remeshing parameters are read from and written to JSON. One table covers documents
 * that are accepted, including missing keys and converted numbers; a second covers documents that
 * are refused, with the library's error id. The last test checks the written keys and number kinds
 * and a full round trip. NonDefault serves throughout as a target whose old contents are easy to
 * recognise.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Kor/Geometry/Remesh/FieldAligned.h"

namespace {

using json = nlohmann::json;
using Kor::Geometry::FieldAligned::Parameters;

Parameters NonDefault() {
    Parameters p;
    p.rosy = 2;
    p.posy = 4;
    p.scale = 0.125f;
    p.faceCount = 5000;
    p.vertexCount = 7;
    p.creaseAngleThreshold = 30.5f;
    p.smoothIterations = 2;
    p.knnPoints = 12;
    p.extrinsicSmoothness = false;
    p.alignToBoundaries = true;
    p.pureQuad = true;
    p.deterministic = false;
    return p;
}

struct ReadCase {
    std::string name;
    json source;
    Parameters expected;
};

Parameters QuadsOnly() {
    Parameters p;
    p.posy = 4;
    p.pureQuad = true;
    return p;
}

// Expected result of the NumbersConvert row: 2 becomes 2.0, true becomes 1.0 and 3.9 becomes 3.
Parameters FloatsFromOtherNumbers() {
    Parameters p;
    p.scale = 2.0f;
    p.creaseAngleThreshold = 1.0f;
    p.faceCount = 3;
    return p;
}

class ParametersRead : public testing::TestWithParam<ReadCase> {};

// Reading starts from the defaults, whatever the target held before.
TEST_P(ParametersRead, GivesDefaultsAndPresentKeys) {
    // Filled with other values first, so a field that is left alone instead of being reset to its
    // default fails the comparison.
    Parameters target = NonDefault();
    Kor::Geometry::FieldAligned::from_json(GetParam().source, target);
    EXPECT_EQ(target, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ParametersRead,
    testing::Values(ReadCase{"EmptyObjectGivesDefaults", json::object(), Parameters{}},
                    ReadCase{"NotAnObjectGivesDefaults", json::array({1, 2}), Parameters{}},
                    ReadCase{"OnlyPresentKeysChange", json{{"posy", 4}, {"pureQuad", true}}, QuadsOnly()},
                    // Floats take integers and booleans; integers take a float by truncation.
                    ReadCase{"NumbersConvert", json{{"scale", 2}, {"creaseAngleThreshold", true}, {"faceCount", 3.9}},
                             FloatsFromOtherNumbers()},
                    ReadCase{"EveryKeyRead", json(NonDefault()), NonDefault()}),
    [](const auto& info) { return info.param.name; });

struct RefusedCase {
    std::string name;
    json source;
    int id;
};

class ParametersRefused : public testing::TestWithParam<RefusedCase> {};

// A refused document leaves the target exactly as it was.
TEST_P(ParametersRefused, LeavesTargetUnchanged) {
    Parameters target = NonDefault();
    try {
        Kor::Geometry::FieldAligned::from_json(GetParam().source, target);
        ADD_FAILURE() << "no exception";
    } catch (const json::exception& error) {
        EXPECT_EQ(error.id, GetParam().id) << error.what();
    }
    EXPECT_EQ(target, NonDefault());
}

// 4294967301 is 2^32 + 5, which would turn into a plausible 5 if cut to 32 bits, and its negative
// into -5. 1e300 is far above the largest float, about 3.4e38.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParametersRefused,
    testing::Values(RefusedCase{"RosyAsString", json{{"posy", 4}, {"rosy", "6"}}, 302},
                    RefusedCase{"BooleanAsNumber", json{{"deterministic", 1}}, 302},
                    RefusedCase{"FloatAsString", json{{"scale", "0.5"}}, 302},
                    RefusedCase{"CountBeyond32Bits", json{{"faceCount", 4294967301ULL}}, 406},
                    RefusedCase{"NegativeBeyond32Bits", json{{"smoothIterations", -4294967301LL}}, 406},
                    RefusedCase{"FloatThatWouldBeInfinite", json{{"scale", 1e300}}, 406}),
    [](const auto& info) { return info.param.name; });

TEST(ParametersWrite, WritesAllKeysWithTheirKinds) {
    // The old key must be gone afterwards, since the comparison below covers the whole object.
    json written = json{{"stale", 1}};
    Kor::Geometry::FieldAligned::to_json(written, Parameters{});
    const json expected = {{"rosy", 6},
                           {"posy", 3},
                           {"scale", 0.0},
                           {"faceCount", 0},
                           {"vertexCount", 0},
                           {"creaseAngleThreshold", -1.0},
                           {"smoothIterations", 0},
                           {"knnPoints", 10},
                           {"extrinsicSmoothness", true},
                           {"alignToBoundaries", false},
                           {"pureQuad", false},
                           {"deterministic", true}};
    // The library compares numbers by value, so 0 equals 0.0 here; the kinds need the separate
    // checks that follow.
    EXPECT_EQ(written, expected);
    // Floats stay floating-point numbers even when whole, so readers see their kind.
    EXPECT_TRUE(written["scale"].is_number_float());
    EXPECT_TRUE(written["creaseAngleThreshold"].is_number_float());
    EXPECT_TRUE(written["rosy"].is_number_integer());

    Parameters back;
    Kor::Geometry::FieldAligned::from_json(json(NonDefault()), back);
    EXPECT_EQ(back, NonDefault());

    // A string cannot take keys, so writing into it must raise the library's type error 305.
    json text = "not an object";
    try {
        Kor::Geometry::FieldAligned::to_json(text, Parameters{});
        ADD_FAILURE() << "no exception";
    } catch (const json::type_error& error) {
        EXPECT_EQ(error.id, 305);
    }
}

} // namespace
