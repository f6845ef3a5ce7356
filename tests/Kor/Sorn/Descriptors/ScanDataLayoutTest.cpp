// Mesh buffer layouts: the layouts the server sends, a whole mesh's header as it travels, and
// the checks that keep a reader inside the bytes that arrived.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Descriptors/ScanDataLayout.h"
#include "Support/ThrownMessage.h"

namespace Kor::Sorn::Descriptors {
namespace {

using Component = ScanData::Buffer::Component;

using ::Kor::Testing::ThrownMessage;

// Returns the message thrown for a layout that must be refused. The record count is dropped, since
// these cases are about the error alone.
std::string CheckError(const ScanData::Buffer& layout, std::uint64_t payloadBytes) {
    return ThrownMessage([&] { CheckedRecordCount(layout, payloadBytes); });
}

TEST(ScanDataLayout, SingleComponentLayoutsOfEveryKind) {
    struct Row {
        Component::Type type;
        const char* json;
    };
    // Sizes and strides count values, not bytes. A texture has 0 for both because it is not made
    // of records, and a triangle record is a single index.
    const Row rows[] = {
        {Component::Position, R"({"components":[{"normalized":false,"offset":0,"size":3,"type":"Position"}],"stride":3})"},
        {Component::Normal, R"({"components":[{"normalized":false,"offset":0,"size":3,"type":"Normal"}],"stride":3})"},
        {Component::Color, R"({"components":[{"normalized":false,"offset":0,"size":3,"type":"Color"}],"stride":3})"},
        {Component::UV, R"({"components":[{"normalized":false,"offset":0,"size":2,"type":"UV"}],"stride":2})"},
        {Component::Quality, R"({"components":[{"normalized":false,"offset":0,"size":1,"type":"Quality"}],"stride":1})"},
        {Component::Texture, R"({"components":[{"normalized":false,"offset":0,"size":0,"type":"Texture"}],"stride":0})"},
        {Component::Triangle, R"({"components":[{"normalized":false,"offset":0,"size":1,"type":"Triangle"}],"stride":1})"},
    };
    // Each row is checked in both directions: the layout must write exactly this text, and the
    // text must read back as an equal layout.
    for (const Row& row : rows) {
        const ScanData::Buffer layout = SingleComponentLayout(row.type);
        EXPECT_EQ(json(layout).dump(), row.json);
        EXPECT_TRUE(json::parse(row.json).get<ScanData::Buffer>() == layout);
    }
    // A kind without a layout raises an exception instead of yielding an empty buffer description.
    EXPECT_THROW(SingleComponentLayout(static_cast<Component::Type>(7)), Kor::Exception);
}

TEST(ScanDataLayout, ThousandVertexMeshWithNormalsColoursAndTriangles) {
    // 1,000 vertices with normals and colours, 1,800 triangles, no texture, everything asked for.
    ScanData header;
    header.index = 2;
    header.name = "Scan-2";
    // The payload sizes follow the order of the buffers added below. A vertex takes 3 values of 4
    // bytes, so 1,000 vertices need 12,000 bytes; 1,800 triangles take 3 indices of 4 bytes each,
    // 21,600 in all.
    const std::uint64_t payloads[] = {12000, 12000, 12000, 21600};
    for (const Component::Type type : {Component::Position, Component::Normal, Component::Color, Component::Triangle}) {
        header.buffers.push_back(SingleComponentLayout(type));
    }
    // These numbers are exact in binary, so the comparison after the trip through text can ask for
    // equality.
    header.mean = {0.5f, 1.5f, 2.5f};
    header.stddev = {0.25f, 0.25f, 0.25f};
    header.axisAlignedBoundingBox = {0.0f, 1.0f, 2.0f, 1.0f, 2.0f, 3.0f};

    // Goes through text and not just a JSON value, as a header does when it travels. The six keys
    // are the members filled above.
    const json output = json::parse(json(header).dump());
    EXPECT_EQ(output.size(), 6u);
    const ScanData read = output.get<ScanData>();
    EXPECT_TRUE(read == header);
    ASSERT_EQ(read.buffers.size(), 4u);
    EXPECT_EQ(output["buffers"][3]["components"][0]["type"], "Triangle");
    // The three vertex buffers must agree on the number of vertices: 12000 / 12 = 1000 records in
    // each.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(CheckedRecordCount(read.buffers[i], payloads[i]), 1000u);
    }
    // Triangle indices travel one per record, three records per triangle.
    EXPECT_EQ(CheckedRecordCount(read.buffers[3], payloads[3]) / 3, 1800u);
}

TEST(ScanDataLayout, InterleavedRecordsAndTexturePayloads) {
    ScanData::Buffer interleaved;
    // Each component gives its type, size, offset and normalized flag. The normal starts at value
    // 3, right behind the position, and together they fill the stride of 6 values, or 24 bytes.
    interleaved.components = {{Component::Position, 3, 0, false}, {Component::Normal, 3, 3, false}};
    interleaved.stride = 6;
    // Vertex r's normal starts at value 6r + 3.
    EXPECT_EQ(CheckedRecordCount(interleaved, 24 * 10), 10u);
    // The smallest payload with content: 12 bytes hold exactly one position.
    EXPECT_EQ(CheckedRecordCount(SingleComponentLayout(Component::Position), 12), 1u);
    // A texture's payload is an image file of any length.
    EXPECT_EQ(CheckedRecordCount(SingleComponentLayout(Component::Texture), 12345), 0u);
}

TEST(ScanDataLayout, LayoutsThatWouldReadOutsideThePayloadAreRefused) {
    // Builds a buffer from any components and stride without checking them, so that each case
    // below can break one rule.
    const auto layout = [](std::vector<Component> components, std::int32_t stride) {
        ScanData::Buffer buffer;
        buffer.components = std::move(components);
        buffer.stride = stride;
        return buffer;
    };
    EXPECT_EQ(CheckError(layout({}, 3), 12), "A scan data buffer layout has no components.");
    // A stride of 0 would make records of no bytes, by which no payload can be divided. Only a
    // texture may have it.
    EXPECT_EQ(CheckError(layout({{Component::Position, 3, 0, false}}, 0), 12),
              "A scan data buffer layout has the stride 0; it must be at least 1.");
    // The component would end at value 2 + 3 = 5, beyond the 3 values of its record.
    EXPECT_EQ(CheckError(layout({{Component::Position, 3, 2, false}}, 3), 12),
              "A scan data buffer component of size 3 at offset 2 does not fit in records of 3 values.");
    // Here the end, -1 + 3 = 2, lies inside the record, so the negative offset has to be refused
    // on its own account.
    EXPECT_EQ(CheckError(layout({{Component::Position, 3, -1, false}}, 3), 12),
              "A scan data buffer component of size 3 at offset -1 does not fit in records of 3 values.");
    // Offset plus size is 4294967294, more than a 32-bit signed integer holds. A sum in that type
    // could not be relied on to exceed the stride, so this case must still be refused.
    EXPECT_EQ(CheckError(layout({{Component::Position, 2147483647, 2147483647, false}}, 3), 12),
              "A scan data buffer component of size 2147483647 at offset 2147483647 does not fit in records of 3 "
              "values.");
    // One 12-byte record fits and one byte is left over, which is an error and not ignored.
    EXPECT_EQ(CheckError(layout({{Component::Position, 3, 0, false}}, 3), 13),
              "A scan data buffer of 13 bytes is not a whole number of 12-byte records.");
    // The 16 bytes are 4 whole one-index records, so the size check passes. The count must also be
    // a multiple of 3.
    EXPECT_EQ(CheckError(layout({{Component::Triangle, 1, 0, false}}, 1), 16),
              "A triangle buffer of 4 indices does not hold whole triangles.");
    // A texture cannot share its buffer with vertex data, even when its own size, offset and
    // stride are all 0.
    EXPECT_EQ(CheckError(layout({{Component::Texture, 0, 0, false}, {Component::Position, 3, 0, false}}, 0), 12),
              "A texture buffer layout must hold its one component with size, offset and stride 0.");
    // The 16 bytes would be one whole record of 4 values, but a texture's payload is never divided
    // into records, so any size or stride other than 0 is refused.
    EXPECT_EQ(CheckError(layout({{Component::Texture, 4, 0, false}}, 4), 16),
              "A texture buffer layout must hold its one component with size, offset and stride 0.");
}

TEST(ScanDataLayout, TriangleIndicesMustNameVertices) {
    // The highest index is 3, which needs at least 4 vertices. With 3 vertices the valid indices
    // end at 2, so the count itself is already out of range.
    const std::vector<std::uint32_t> indices = {0, 1, 2, 2, 1, 3};
    EXPECT_NO_THROW(CheckTriangleIndices(indices.data(), indices.size(), 4));
    EXPECT_EQ(ThrownMessage([&] { CheckTriangleIndices(indices.data(), indices.size(), 3); }),
              "The triangle index 3 names no vertex of a mesh with 3 vertices.");
}

} // namespace
} // namespace Kor::Sorn::Descriptors
