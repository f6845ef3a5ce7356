// Merges, heat maps, bounding boxes and transforms: the box's matrix, counts beyond int32 and
// the statistics a faulty producer could send.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Descriptors/BoundingBox.h"
#include "Kor/Sorn/Descriptors/HeatMap.h"
#include "Kor/Sorn/Descriptors/Merge.h"
#include "Kor/Sorn/Descriptors/Transform.h"
#include "Support/PayloadConversions.h"

namespace Kor::Sorn::Descriptors {
namespace {

using ::Kor::Testing::Attempt;

TEST(GeometryDescriptor, AxisAlignedBoxTransform) {
    BoundingBox box;
    box.center = {1, 2, 3};
    box.size = {2, 4, 6};
    box.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    box.transform = BoxTransform(box);
    EXPECT_EQ(box.transform, (std::vector<double>{1, 0, 0, 1, 0, 2, 0, 2, 0, 0, 3, 3, 0, 0, 0, 1}));
    EXPECT_TRUE(json::parse(json(box).dump()).get<BoundingBox>() == box);
}

TEST(GeometryDescriptor, OrientedBoxTransformScalesTheRotationsColumns) {
    BoundingBox box;
    box.center = {0.5, -1, 2};
    box.size = {2, 4, 8};
    // A quarter turn about z: the box's x axis points along world y.
    box.rotation = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(BoxTransform(box), (std::vector<double>{0, -2, 0, 0.5, 1, 0, 0, -1, 0, 0, 4, 2, 0, 0, 0, 1}));
    box.rotation.pop_back();
    EXPECT_THROW(BoxTransform(box), Kor::Exception);
}

TEST(GeometryDescriptor, BoxesAndTransformsWriteOnlyTheirFilledMembers) {
    BoundingBox box;
    box.center = {1, 2, 3};
    EXPECT_EQ(json(box).dump(), R"({"center":[1.0,2.0,3.0]})");
    EXPECT_TRUE(json::object().get<BoundingBox>() == BoundingBox{});
    EXPECT_EQ(Attempt([] { return json(json::parse(R"({"rotation": [true]})").get<Transform>()); }).text,
              "[json.exception.type_error.302] type must be number, but is boolean");
}

TEST(GeometryDescriptor, MergesWithoutFinishedStepsAndStoredMeshes) {
    Merge merge{3, 2, 0, {}};
    EXPECT_EQ(json(merge).dump(), R"({"maxSimplifyCount":0,"scans":3,"textures":2})");
    EXPECT_TRUE(json(merge).get<Merge>().meshes.empty());
    // A stored step without its size is unreadable rather than taken as 0.
    EXPECT_EQ(Attempt([] {
                  return json(json::parse(R"({"name": "Combined", "triangles": 1, "quads": 0, "positions": 3,
                                               "normals": 3, "uvs": 0})")
                                  .get<Merge::Mesh>());
              }).text,
              "[json.exception.out_of_range.403] key 'size' not found");
}

TEST(GeometryDescriptor, HeatMapCountsAndBrokenStatistics) {
    json map = json::parse(R"({"count": -1, "min": 0, "max": 1, "median": 0.5, "mean": 0.5, "stddev": 0.1,
                               "outlierDistance": 0})");
    EXPECT_EQ(map.get<HeatMap>().count, 4294967295u);
    map["count"] = true;
    EXPECT_EQ(map.get<HeatMap>().count, 1u);
    // A NaN statistic of a faulty producer arrives as null and is refused, not read as 0.
    map["min"] = nullptr;
    EXPECT_EQ(Attempt([&] { return json(map.get<HeatMap>()); }).text,
              "[json.exception.type_error.302] type must be number, but is null");
}

} // namespace
} // namespace Kor::Sorn::Descriptors
