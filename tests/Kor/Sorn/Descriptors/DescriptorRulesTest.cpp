// The writing and reading rules shared by every descriptor, on representative types: what a
// record that writes nothing leaves behind, that reading starts from the default record, number
// text and key order on the wire, equality of floats and optionals, and the bound on nesting.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Descriptors/Calibration.h"
#include "Kor/Sorn/Descriptors/HeatMap.h"
#include "Kor/Sorn/Descriptors/Import.h"
#include "Kor/Sorn/Descriptors/Project.h"
#include "Kor/Sorn/Descriptors/ProjectActions.h"
#include "Kor/Core/JsonMapping.h"
#include "Support/PayloadConversions.h"

namespace Kor::Sorn::Descriptors {
namespace {

using ::Kor::Testing::Attempt;
using ::Kor::Testing::Outcome;

TEST(DescriptorRules, RecordsWithNothingToWriteStayNullInFreshValues) {
    EXPECT_TRUE(json(ProjectActions{}).is_null());
    EXPECT_TRUE(json(Calibration::DetectedCard{}).is_null());
    // In a list, an array element and an object key alike.
    EXPECT_EQ(json(std::vector<ProjectActions>(2)).dump(), "[null,null]");

    json object = {{"other", 1}};
    to_json(object, ProjectActions{});
    EXPECT_EQ(object, json::object());

    // A target of another kind is cleared, and fails only when a key is to be written.
    json text = "text";
    to_json(text, ProjectActions{});
    EXPECT_EQ(text, "");
    for (json target : {json("text"), json(5), json::array({1}), json(true)}) {
        const json::value_t kind = target.type();
        const Outcome outcome = Attempt([&] {
            to_json(target, ProjectActions{{"u"}, {}});
            return target;
        });
        EXPECT_EQ(outcome.text, std::string("[json.exception.type_error.305] cannot use operator[] with a string "
                                            "argument with ") +
                                    json(kind).type_name());
        EXPECT_EQ(target.type(), kind);
        EXPECT_EQ(target, json(kind));  // cleared: "", 0, [] or false
    }
}

TEST(DescriptorRules, ReadingStartsFromTheDefaultRecord) {
    Project::Group group;
    group.color = {1.0f, 0.0f, 0.0f, 1.0f};
    group.scan = 7;
    group.groups.resize(2);
    from_json(json::parse(R"({"index": 3, "name": "A", "visible": true, "collapsed": false})"), group);
    EXPECT_TRUE(group.color.empty());
    EXPECT_FALSE(group.scan.has_value());
    EXPECT_TRUE(group.groups.empty());
    EXPECT_EQ(group.index, 3);

    Calibration::Camera camera{Calibration::Quality::Good, {2026}};
    from_json(json::object(), camera);
    EXPECT_EQ(camera.quality, Calibration::Quality::None);
    EXPECT_TRUE(camera.date.empty());
}

TEST(DescriptorRules, AFailedReadLeavesTheRecordAsItWas) {
    // The record is replaced only after every member was read, so a caller that catches the
    // error never keeps a half-read record.
    HeatMap map{5, 1.0f, 2.0f, 1.5f, 1.5f, 0.25f, 0.0f};
    const HeatMap before = map;
    EXPECT_THROW(from_json(json::parse(R"({"count": 1, "min": null})"), map), json::type_error);
    EXPECT_TRUE(map == before);
}

TEST(DescriptorRules, NumbersAndKeysOnTheWire) {
    HeatMap map;
    map.min = 0.1f;
    map.count = 4294967295u;
    const std::string text = json(map).dump();
    EXPECT_NE(text.find("\"min\":0.10000000149011612"), std::string::npos) << text;
    EXPECT_NE(text.find("\"count\":4294967295"), std::string::npos) << text;
    EXPECT_NE(text.find("\"max\":0.0"), std::string::npos) << text;

    Project::Group group;
    group.color = {0.5f};
    group.groups.resize(1);
    group.scan = 0;
    group.rotation = {0.5};
    group.translation = {0.5};
    EXPECT_EQ(json(group).dump(),
              R"({"collapsed":false,"color":[0.5],"groups":[{"collapsed":false,"index":0,"name":"","visible":false}],)"
              R"("index":0,"name":"","rotation":[0.5],"scan":0,"translation":[0.5],"visible":false})");
}

TEST(DescriptorRules, EqualityOfFloatsAndOptionals) {
    HeatMap left;
    HeatMap right;
    left.mean = right.mean = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(left == right);
    left.mean = 0.0f;
    right.mean = -0.0f;
    EXPECT_TRUE(left == right);

    Project::Group plain;
    Project::Group withScanZero;
    withScanZero.scan = 0;
    EXPECT_FALSE(plain == withScanZero);
    EXPECT_FALSE(withScanZero == plain);
}

TEST(DescriptorRules, EnumerationsWriteAndReadOnlyTheirTablesStrings) {
    Calibration::Quality quality = Calibration::Quality::None;
    from_json(json("Good"), quality);
    EXPECT_EQ(quality, Calibration::Quality::Good);
    const Outcome lowerCase = Attempt([&] {
        from_json(json("good"), quality);
        return json();
    });
    EXPECT_EQ(lowerCase.text, "Invalid enum value: \"good\"");
    EXPECT_EQ(quality, Calibration::Quality::Good);
    const Outcome outside = Attempt([] { return json(static_cast<Import::Error>(9)); });
    EXPECT_EQ(outside.kind, "runtime_error");
    EXPECT_EQ(outside.text, "Invalid enum value: 9");
    // An entry written with an error outside the table fails the whole write.
    Import::Ignored ignored{"a.ply", static_cast<Import::Error>(7)};
    // Written into an existing value: the JSON library's converting constructor would leak what
    // was written before the throw.
    json written;
    EXPECT_EQ(Attempt([&] {
                  to_json(written, ignored);
                  return written;
              }).text,
              "Invalid enum value: 7");
    EXPECT_EQ(written.dump(), R"({"file":"a.ply"})");
}

// A chain of groups nested deeper than any real tree, as a faulty or hostile peer could send.
json NestedGroups(int depth) {
    json root = {{"index", 0}, {"name", ""}, {"visible", true}, {"collapsed", false}};
    for (int level = 1; level < depth; ++level) {
        json parent = {{"index", level}, {"name", ""}, {"visible", true}, {"collapsed", false}};
        parent["groups"] = json::array();
        parent["groups"].push_back(std::move(root));
        root = std::move(parent);
    }
    return root;
}

TEST(DescriptorRules, DeeplyNestedGroupTreesAreRefusedBeforeTheStackRunsOut) {
    const int limit = JsonMapping::MaximumNestingDepth;
    Project::Group group;
    EXPECT_NO_THROW(from_json(NestedGroups(limit), group));
    const Outcome tooDeep = Attempt([&] {
        from_json(NestedGroups(limit + 1), group);
        return json();
    });
    EXPECT_EQ(tooDeep.text, "[json.exception.out_of_range.406] records are nested deeper than " +
                                std::to_string(limit) + " levels");
    // The same for a tree far deeper than any stack could read recursively, inside a project.
    Project project;
    json deep = {{"index", 1}, {"name", "P"}};
    deep["groups"] = NestedGroups(100000);
    EXPECT_THROW(from_json(deep, project), json::out_of_range);
    // The depth count is released on failure: a normal read still works afterwards.
    EXPECT_NO_THROW(from_json(NestedGroups(3), group));
    EXPECT_EQ(group.groups.at(0).groups.at(0).index, 0);
}

} // namespace
} // namespace Kor::Sorn::Descriptors
