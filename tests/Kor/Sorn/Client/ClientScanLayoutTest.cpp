/*
 * Feeds the client hand-built replies and checks how it turns descriptors and binary payloads into
 * a mesh, or refuses them. A test scripts a descriptor with its list of layouts and the payloads
 * in the same order, then calls ScanData or MergeData and looks at the mesh, the printed
 * descriptor, the exception or the request the server received. The script has to be set before
 * the call it answers, and one script can answer several calls. For float data, sizes, offsets and
 * strides count values and not bytes.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "EngineProcess.h"
#include "Kor/Geometry/Mesh.h"
#include "ScriptedMeshServer.h"
#include "Support/ThrownMessage.h"

namespace Kor::Testing {
namespace {

using nlohmann::json;

// Layouts and buffers that no honest server sends: interleaved records, and every shape that the
// client must refuse before it reads a byte of the payload.
class ClientScanLayoutTest : public ::testing::Test {
protected:
    // The server is a member and therefore already constructed when SetUp asks for its port.
    void SetUp() override { client.Connect("127.0.0.1", server.Port()); }

    // Describes one kind of value within a record. An offset of 3 places it behind the three
    // floats of a position.
    static json Component(const std::string& type, int size, int offset) {
        return {{"type", type}, {"size", size}, {"offset", offset}, {"normalized", false}};
    }
    // Vectors rather than JSON initialiser lists, which read one element as a copy, not an array.
    static json Layout(const std::vector<json>& components, int stride) {
        return {{"components", components}, {"stride", stride}};
    }
    // The index and the name are fixed, since the tests vary only the buffers. An empty list
    // describes a mesh without any data.
    static json Descriptor(const std::vector<json>& layouts) {
        return {{"index", 1}, {"name", "Scripted"}, {"buffers", layouts}};
    }

    // Three corners of one triangle as nine floats, x, y and z in turn. Rows that are refused for
    // their layout also use them as filler for other kinds of data.
    static const std::vector<float>& Corners() {
        static const std::vector<float> corners{0, 0, 0, 1, 0, 0, 0, 1, 0};
        return corners;
    }

    // Declared before the client, so the client is destroyed first and the server is still there
    // when it goes.
    ScriptedMeshServer server;
    // The client's own waits: a reply that must come gets them whole, however loaded the machine,
    // and the one row that must time out waits its 5 s.
    TestClient client;
};

TEST_F(ClientScanLayoutTest, InterleavedPositionsAndNormalsFillBothListsFromOnePayload) {
    // One line is one record: a position, then its normal.
    const std::vector<float> records{0, 0, 0, 0, 0, 1,  //
                                     1, 0, 0, 0, 1, 0,  //
                                     0, 1, 0, 1, 0, 0};
    // Six floats per record, with the normal starting at the fourth, hence offset 3 and stride 6.
    const json interleaved = Layout({Component("Position", 3, 0), Component("Normal", 3, 3)}, 6);
    // A triangle counts as one element, so size and stride are 1 although each takes three 32-bit
    // indices in the payload.
    const json triangles = Layout({Component("Triangle", 1, 0)}, 1);
    server.Script({Descriptor({interleaved, triangles}), {Bytes(records), Bytes(std::vector<std::int32_t>{0, 1, 2})}});

    StreamCapture output(std::cout);
    const auto mesh = client.ScanData(1);
    const auto printed = output.Text();
    // The JSON library sorts the keys of an object, so "buffers" comes first whatever the order in
    // Descriptor. The line break and the two spaces fix the indented form of the output.
    ASSERT_EQ(printed.rfind("Scan descriptor:\n{\n  \"buffers\": [", 0), 0U) << printed;
    // The text is cut at the first line break, and the parser skips that as white space.
    EXPECT_EQ(json::parse(printed.substr(printed.find('\n'))).at("name"), "Scripted");
    ASSERT_EQ(mesh.vertices_.size(), 3U);
    ASSERT_EQ(mesh.vertex_normals_.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        // Record i starts at float 6 * i. For i = 1 the position is floats 6 to 8, (1, 0, 0), and
        // the normal floats 9 to 11, (0, 1, 0).
        EXPECT_EQ(mesh.vertices_[i], Eigen::Vector3d(records[6 * i], records[6 * i + 1], records[6 * i + 2]));
        EXPECT_EQ(mesh.vertex_normals_[i], Eigen::Vector3d(records[6 * i + 3], records[6 * i + 4], records[6 * i + 5]));
    }
    ASSERT_EQ(mesh.triangles_.size(), 1U);
    EXPECT_EQ(mesh.triangles_[0], Eigen::Vector3i(0, 1, 2));
    // A scan is requested with all its buffers and a fixed list of metadata, which the request for
    // a merge does not carry.
    EXPECT_EQ(server.LastInput(), json::parse(R"({"index": 1, "buffers": ["All"],
                                                  "metadata": ["Mean", "StdDev", "AxisAlignedBoundingBox"]})"));
}

// Two position buffers append; a second triangle buffer replaces the first.
TEST_F(ClientScanLayoutTest, PositionsAppendAndTrianglesReplace) {
    const json positions = Layout({Component("Position", 3, 0)}, 3);
    const json triangles = Layout({Component("Triangle", 1, 0)}, 1);
    // The last buffer uses the indices 3 to 5, which exist only if the second positions were added
    // behind the first three.
    server.Script({Descriptor({positions, triangles, positions, triangles}),
                   {Bytes(Corners()), Bytes(std::vector<std::int32_t>{0, 1, 2}), Bytes(Corners()),
                    Bytes(std::vector<std::int32_t>{3, 4, 5, 0, 4, 2})}});
    const auto mesh = client.ScanData(1);
    EXPECT_EQ(mesh.vertices_.size(), 6U);
    // Two triangles and not three: the one from the first triangle buffer is gone.
    ASSERT_EQ(mesh.triangles_.size(), 2U);
    EXPECT_EQ(mesh.triangles_[0], Eigen::Vector3i(3, 4, 5));

    // A reply without buffers is not an error; it gives an empty mesh.
    server.Script({Descriptor({}), {}});
    const auto empty = client.MergeData(0);
    EXPECT_TRUE(empty.IsEmpty());
}

TEST_F(ClientScanLayoutTest, MergeDataNamesOnlyTheStepsThatExist) {
    // One script serves all rows, because only the request matters here and not the mesh.
    server.Script({Descriptor({}), {}});
    struct Row {
        int step;
        json expected;
    };
    // Null stands for a step without a name. Both 7, beyond the known steps, and -1 must then send
    // no "mergeStep" at all, rather than a null or a number.
    const std::vector<Row> rows{{0, "Combined"}, {3, "Textured"}, {7, nullptr}, {-1, nullptr}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        client.MergeData(row.step);
        json expected{{"index", 0}, {"buffers", {"All"}}};
        if (!row.expected.is_null()) {
            expected["mergeStep"] = row.expected;
        }
        EXPECT_EQ(server.LastInput(), expected);
    }
}

TEST_F(ClientScanLayoutTest, MergeDataReadsUVsAndAFourChannelTexture) {
    std::vector<std::uint8_t> png;
    // Two rows and three columns, so the texture must come out 3 wide and 2 high. Unequal sides
    // show up a mix-up of the two.
    cv::imencode(".png", cv::Mat(2, 3, CV_8UC4, cv::Scalar(10, 20, 30, 255)), png);
    // One pair for each corner of the single triangle, not for each vertex.
    const std::vector<float> uvs{0, 0, 1, 0, 0, 1};
    // The texture's layout has size and stride 0, as its payload is a whole PNG file and not a run
    // of records.
    server.Script({Descriptor({Layout({Component("Position", 3, 0)}, 3), Layout({Component("UV", 2, 0)}, 2),
                               Layout({Component("Triangle", 1, 0)}, 1), Layout({Component("Texture", 0, 0)}, 0)}),
                   {Bytes(Corners()), Bytes(uvs), Bytes(std::vector<std::int32_t>{0, 1, 2}), Bytes(png)}});
    StreamCapture output(std::cout);
    const auto mesh = client.MergeData(3);
    EXPECT_EQ(output.Text().rfind("Merge descriptor:\n", 0), 0U);
    ASSERT_EQ(mesh.triangle_uvs_.size(), 3U);
    // Entry 1 is the second pair, floats 2 and 3.
    EXPECT_EQ(mesh.triangle_uvs_[1], Eigen::Vector2d(1, 0));
    ASSERT_EQ(mesh.textures_.size(), 1U);
    EXPECT_EQ(mesh.textures_[0].width_, 3);
    EXPECT_EQ(mesh.textures_[0].height_, 2);
}

// Every refusal, each a Kor::Exception with its message before a byte outside the payload is
// read. The last rows are replies that pass each layout's own rule but do not make one mesh.
TEST_F(ClientScanLayoutTest, EveryRefusedLayoutThrowsItsMessage) {
    std::vector<std::uint8_t> threeChannels;
    // A valid picture that lacks only the fourth channel, so the row for it fails on the type and
    // not on the decoding.
    cv::imencode(".png", cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)), threeChannels);
    // Three indices of 4 bytes each; the row that keeps the first 8 bytes is left with two of the
    // three.
    const std::string triangle = Bytes(std::vector<std::int32_t>{0, 1, 2});
    const json position = Layout({Component("Position", 3, 0)}, 3);
    const json triangles = Layout({Component("Triangle", 1, 0)}, 1);
    struct Row {
        const char* name;
        // Chooses MergeData over ScanData. The two accept different kinds of data: texture
        // coordinates and textures are refused in a scan only.
        bool merge;
        std::vector<json> layouts;
        // One entry per layout, in the same order.
        std::vector<std::string> payloads;
        // The full text is compared, so a row also fixes which check comes first when a reply
        // breaks several rules. Indices are printed as unsigned numbers, so -1 appears as
        // 4294967295.
        std::string message;
    };
    // For a component beyond its record, take the row with 12 floats, stride 6 and a normal at
    // offset 4. That makes two records, and the last value would lie at (2 - 1) * 6 + 4 + 2 = 12,
    // while the last float is number 11, so the check fails. The row with a negative index sends
    // its triangles before the positions and still expects "3 vertices" in the message: indices
    // can be checked only when all buffers have been read.
    const std::vector<Row> rows{
        {"no components", false, {Layout({}, 3)}, {Bytes(Corners())},
         "Assertion failed: components.size() > 0"},
        {"no components in a merge", true, {Layout({}, 3)}, {Bytes(Corners())},
         "Assertion failed: components.size() > 0"},
        {"positions of stride 4", false, {Layout({Component("Position", 3, 0)}, 4)}, {Bytes(Corners())},
         "Assertion failed: descriptor.stride == 3"},
        {"normals of size 2", false, {Layout({Component("Normal", 2, 0)}, 3)}, {Bytes(Corners())},
         "Assertion failed: component.size == 3"},
        {"colours at offset 1", true, {Layout({Component("Color", 3, 1)}, 3)}, {Bytes(Corners())},
         "Assertion failed: component.offset == 0"},
        {"triangles of stride 3", false, {Layout({Component("Triangle", 1, 0)}, 3)}, {triangle},
         "Assertion failed: descriptor.stride == 1"},
        {"triangles of size 3", true, {Layout({Component("Triangle", 3, 0)}, 1)}, {triangle},
         "Assertion failed: component.size == 1"},
        {"triangles at offset 1", false, {Layout({Component("Triangle", 1, 1)}, 1)}, {triangle},
         "Assertion failed: component.offset == 0"},
        {"two thirds of a triangle", false, {triangles}, {triangle.substr(0, 8)},
         "Assertion failed: buffer.payload.size() == triangleCount * 3 * sizeof(int32_t)"},
        {"texture coordinates of a scan", false, {Layout({Component("UV", 2, 0)}, 2)}, {Bytes(Corners())},
         "Unhandled scan buffer type."},
        {"a texture of a scan", false, {Layout({Component("Texture", 0, 0)}, 0)}, {Bytes(threeChannels)},
         "Unhandled scan buffer type."},
        {"qualities of a merge", true, {Layout({Component("Quality", 1, 0)}, 1)}, {Bytes(Corners())},
         "Unhandled scan buffer type."},
        {"interleaved triangles after positions", false,
         {Layout({Component("Position", 3, 0), Component("Triangle", 3, 3)}, 6)}, {Bytes(std::vector<float>(6))},
         "Triangle indices cannot be interleaved."},
        {"interleaved normals of size 2", false, {Layout({Component("Position", 3, 0), Component("Normal", 2, 3)}, 5)},
         {Bytes(std::vector<float>(5))}, "Assertion failed: component.size == 3"},
        {"interleaved texture coordinates", false,
         {Layout({Component("Position", 3, 0), Component("UV", 2, 3)}, 5)}, {Bytes(std::vector<float>(5))},
         "Unhandled scan buffer type."},
        {"an empty position buffer", false, {position}, {""},
         "Assertion failed: (dstSize - 1) * stride + offset + 2 < srcSize"},
        {"a position buffer of 10 bytes", false, {position}, {std::string(10, '\x7f')},
         "Assertion failed: dstSize * stride * sizeof(float) == payload.size()"},
        {"an interleaved component beyond its record", false,
         {Layout({Component("Position", 3, 0), Component("Normal", 3, 4)}, 6)}, {Bytes(std::vector<float>(12))},
         "Assertion failed: (dstSize - 1) * stride + offset + 2 < srcSize"},
        {"an interleaved stride of 0", false, {Layout({Component("Position", 3, 0), Component("Normal", 3, 3)}, 0)},
         {Bytes(std::vector<float>(6))}, "Assertion failed: stride > 0 && offset >= 0"},
        {"an interleaved offset before the record", false,
         {Layout({Component("Position", 3, 0), Component("Normal", 3, -1)}, 6)}, {Bytes(std::vector<float>(6))},
         "Assertion failed: stride > 0 && offset >= 0"},
        {"texture coordinates of stride 3", true, {Layout({Component("UV", 2, 0)}, 3)}, {Bytes(Corners())},
         "Assertion failed: descriptor.stride == 2"},
        {"texture coordinates first of two components", true,
         {Layout({Component("UV", 2, 0), Component("Position", 3, 2)}, 5)}, {Bytes(std::vector<float>(5))},
         "Assertion failed: descriptor.stride == 2"},
        {"texture coordinates of size 3", true, {Layout({Component("UV", 3, 0)}, 2)}, {Bytes(Corners())},
         "Assertion failed: component.size == 2"},
        {"texture coordinates at offset 1", true, {Layout({Component("UV", 2, 1)}, 2)}, {Bytes(Corners())},
         "Assertion failed: component.offset == 0"},
        {"half a texture coordinate", true, {Layout({Component("UV", 2, 0)}, 2)}, {Bytes(std::vector<float>(3))},
         "Assertion failed: dstSize * stride * sizeof(float) == payload.size()"},
        {"no texture coordinates", true, {Layout({Component("UV", 2, 0)}, 2)}, {""},
         "Assertion failed: (dstSize - 1) * stride + offset + 1 < srcSize"},
        {"a texture of three channels", true, {Layout({Component("Texture", 0, 0)}, 0)}, {Bytes(threeChannels)},
         "Assertion failed: texture.type() == CV_8UC4"},
        {"a texture that is no image", true, {Layout({Component("Texture", 0, 0)}, 0)}, {"not an image"},
         "Assertion failed: texture.type() == CV_8UC4"},
        {"a triangle index beyond the vertices", false, {position, triangles},
         {Bytes(Corners()), Bytes(std::vector<std::int32_t>{0, 1, 3})},
         "The triangle index 3 names no vertex of a mesh with 3 vertices."},
        {"a negative triangle index", true, {triangles, position},
         {Bytes(std::vector<std::int32_t>{0, -1, 2}), Bytes(Corners())},
         "The triangle index 4294967295 names no vertex of a mesh with 3 vertices."},
        {"triangles without vertices", true, {triangles}, {triangle},
         "The triangle index 0 names no vertex of a mesh with 0 vertices."},
        {"fewer normals than vertices", false, {position, Layout({Component("Normal", 3, 0)}, 3)},
         {Bytes(Corners()), Bytes(std::vector<float>{0, 0, 1})}, "The server sent 1 normals for 3 vertices."},
        {"texture coordinates for other triangles", true,
         {position, triangles, Layout({Component("UV", 2, 0)}, 2)},
         {Bytes(Corners()), triangle, Bytes(std::vector<float>{0, 0, 1, 1})},
         "The server sent 2 texture coordinates for 3 triangle corners."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one connection, so a refused reply must not disturb the call that follows
        // it.
        server.Script({Descriptor(row.layouts), row.payloads});
        // The capture keeps whatever the calls print out of the test log.
        StreamCapture output(std::cout);
        // The numbers passed are arbitrary, since the server answers with the script.
        EXPECT_EQ(ThrownMessage([&] { row.merge ? client.MergeData(0) : client.ScanData(1); }), row.message);
    }
}

TEST_F(ClientScanLayoutTest, ALayoutWithoutItsBufferTimesOut) {
    // Two layouts but only one payload: the positions arrive, and the wait for the triangles runs
    // out.
    server.Script({Descriptor({Layout({Component("Position", 3, 0)}, 3), Layout({Component("Triangle", 1, 0)}, 1)}),
                   {Bytes(Corners())}});
    StreamCapture output(std::cout);
    try {
        client.ScanData(1);
        // Reached only if ScanData returns. It records a failure without throwing, so the handler
        // below does not run.
        ADD_FAILURE() << "no exception";
    } catch (const Kor::Exception& error) {
        // Buffers are counted from 0, so the missing second one is "Buffer 1". Only the start of
        // the message is compared, which leaves the text after the colon open.
        EXPECT_EQ(error.Message().rfind("Buffer 1 timed out : ", 0), 0U) << error.Message();
    }
}

} // namespace
} // namespace Kor::Testing
