/*
 * Checks how a capture descriptor, received as JSON, becomes a record, an image over received
 * bytes and a stereo capture. The tests read descriptors with get<ScanCapture>() and then look at
 * the record's fields or hand it to WrapCaptureImage, NewStereoCapture or IsPartner. ReadError and
 * WrapError turn a refusal into its text, so that one comparison covers both the refusal and its
 * exact message, and "no exception" stands for acceptance.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "StreamedCaptures.h"

namespace {

using Kor::Sorn::Descriptors::ScanCapture;
using nlohmann::json;

// The JSON library's message of what reading the descriptor throws, or "no exception".
std::string ReadError(const json& descriptor) {
    try {
        (void)descriptor.get<ScanCapture>();
    } catch (const json::exception& error) {
        return error.what();
    }
    return "no exception";
}

// The message of what wrapping that many zero bytes throws. Only Kor::Exception is caught here: a
// descriptor that cannot even be read throws the JSON library's exception, which leaves this
// function and fails the test instead of passing for a refused geometry.
std::string WrapError(const json& descriptor, std::size_t bytes) {
    std::string payload(bytes, '\0');
    try {
        Kor::Sorn::WrapCaptureImage(descriptor.get<ScanCapture>(), payload);
    } catch (const Kor::Exception& error) {
        return error.Message();
    }
    return "no exception";
}

TEST(StreamedCapturesTest, DescriptorsReadOverTheDefaultRecord) {
    // A JSON null reads as a record without any key given, so this shows the values that missing
    // keys keep.
    const auto empty = json(nullptr).get<ScanCapture>();
    EXPECT_EQ(empty.orientation, -1);
    EXPECT_EQ(empty.frequency, -1);
    EXPECT_EQ(empty.phase, -1);
    EXPECT_EQ(empty.camera, 0) << "a descriptor without a camera is camera 0's";
    EXPECT_EQ(empty.step, 0);

    // The key "other" belongs to no field and must not make the reading fail.
    const auto read = json::parse(R"({"rows": 4, "cols": 6.9, "type": 16, "camera": true, "focus": 480,
                                      "index": 2, "phase": 1, "angle": 22.5, "texture": false, "other": "x"})")
                          .get<ScanCapture>();
    EXPECT_EQ(read.rows, 4);
    EXPECT_EQ(read.cols, 6) << "floating numbers are truncated";
    // 16 is CV_8UC3 in OpenCV's coding: depth 0 in the low three bits, plus (3 - 1) * 8 for three
    // channels.
    EXPECT_EQ(read.type, CV_8UC3);
    EXPECT_EQ(read.camera, 1) << "booleans are numbers";
    EXPECT_EQ(read.focus, 480);
    EXPECT_EQ(read.index, 2);
    EXPECT_EQ(read.orientation, -1);
    EXPECT_EQ(read.phase, 1);
    EXPECT_EQ(read.angle, 22.5);

    // Values that do not fit are refused rather than wrapped into another geometry.
    EXPECT_EQ(ReadError({{"rows", 4294967297.0}}),
              "[json.exception.out_of_range.406] number 4294967297.0 is outside the range of a 32-bit signed integer");
    // One below the smallest 32-bit integer, which would wrap to 2147483647, as the 4294967297
    // above would wrap to 1.
    EXPECT_EQ(ReadError({{"step", -2147483649}}),
              "[json.exception.out_of_range.406] number -2147483649 is outside the range of a 32-bit signed integer");
    // Digits in a string are not parsed, and below, 1 is no boolean, although true was taken as a
    // number above.
    EXPECT_EQ(ReadError({{"cols", "528"}}), "[json.exception.type_error.302] type must be number, but is string");
    EXPECT_EQ(ReadError({{"texture", 1}}), "[json.exception.type_error.302] type must be boolean, but is number");
}

// Geometries that would read past the received bytes, or that OpenCV cannot address, are refused
// before anything is wrapped.
TEST(StreamedCapturesTest, ImpossibleGeometriesAreRefused) {
    // Without a step, rows count as packed: 3 rows of 5 three-byte pixels need 3 * 15 = 45 bytes.
    // With one, the need is rows * step, so 3 * 16 = 48. Type 4095 is the largest: 512 channels of
    // 2 bytes, hence 5 * 1024 = 5120 bytes a row. A billion rows of 5 bytes pass 32 bits, so the
    // announced size must be computed in a wider type.
    const struct {
        const char* name;
        json descriptor;
        // Chosen to leave one reason for refusal where it can: in StepBetweenChannelValues, 2 rows
        // of 5 bytes fill the 10 exactly and the step covers the 4 bytes of a row, so only its odd
        // step is wrong.
        std::size_t bytes;
        std::string error;
    } cases[] = {
        {"PackedRows", {{"rows", 3}, {"cols", 5}, {"type", CV_8UC3}}, 45, "no exception"},
        {"PaddedRows", {{"rows", 3}, {"cols", 5}, {"step", 16}}, 48, "no exception"},
        {"ShortPayload", {{"rows", 3}, {"cols", 5}, {"step", 5}}, 14,
         "An image buffer holds 14 bytes, but its header announces 15."},
        {"NegativeRows", {{"rows", -1}, {"cols", 5}, {"step", 5}}, 15,
         "An image header has -1 rows, 5 columns and a step of 5 bytes; none may be negative."},
        {"BillionRows", {{"rows", 1e9}, {"cols", 5}, {"step", 5}}, 15,
         "An image buffer holds 15 bytes, but its header announces 5000000000."},
        {"WidestPixelType", {{"rows", 3}, {"cols", 5}, {"type", 4095}, {"step", 5}}, 15,
         "An image header's step of 5 bytes is shorter than its rows of 5120 bytes."},
        {"PackedWidestPixelType", {{"rows", 3}, {"cols", 5}, {"type", 4095}}, 15,
         "An image buffer holds 15 bytes, but its header announces 15360."},
        {"NoPixelType", {{"rows", 3}, {"cols", 5}, {"type", 4096}}, 15,
         "An image header names the pixel type 4096, which is no matrix type."},
        {"StepBelowColumns", {{"rows", 3}, {"cols", 5}, {"step", 4}}, 15,
         "An image header's step of 4 bytes is shorter than its rows of 5 bytes."},
        {"PackedRowsBeyondARow", {{"rows", 1}, {"cols", 2147483647}, {"type", CV_16UC1}}, 15,
         "An image header has rows of 4294967294 bytes, more than an image row holds."},
        {"StepBetweenChannelValues", {{"rows", 2}, {"cols", 2}, {"type", CV_16UC1}, {"step", 5}}, 10,
         "An image header's step of 5 bytes is no multiple of its channel size of 2 bytes."},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(WrapError(row.descriptor, row.bytes), row.error) << row.name;
    }
}

TEST(StreamedCapturesTest, WrappedImagesShowTheReceivedBytesInPlace) {
    // Two rows of 5 pixels, each followed by 3 bytes of padding. With the step of 8, pixel (1, 4)
    // lies at byte 8 + 4 = 12, the 'j'; an image that ignored the step would read byte 9, the 'g'.
    // The string must outlive the image, which points into it.
    std::string bytes = "abcdeXYZ" "fghijXYZ";
    const auto image = Kor::Sorn::WrapCaptureImage(json{{"rows", 2}, {"cols", 5}, {"step", 8}}.get<ScanCapture>(), bytes);
    // cv::Size takes the width first, so 2 rows of 5 columns are (5, 2). It is an ASSERT because
    // the pixel read below needs that size.
    ASSERT_EQ(image.size(), cv::Size(5, 2));
    EXPECT_EQ(image.data, reinterpret_cast<const uchar*>(bytes.data())) << "no copy yet";
    EXPECT_EQ(image.at<uchar>(1, 4), 'j');
}

TEST(StreamedCapturesTest, StereoCapturesTakeThePatternOfCameraZero) {
    const auto fringe = Kor::Sorn::NewStereoCapture(
        json{{"index", 3}, {"orientation", 1}, {"frequency", 4}, {"phase", 2}, {"angle", 45.0}}.get<ScanCapture>());
    EXPECT_EQ(fringe->index, 3);
    EXPECT_EQ(fringe->orientation, 1);
    EXPECT_EQ(fringe->frequency, 4);
    EXPECT_EQ(fringe->phase, 2);
    EXPECT_EQ(fringe->angle, 45.0);
    EXPECT_FALSE(fringe->texture);

    // A texture has no pattern, whatever its descriptor says.
    const auto texture = Kor::Sorn::NewStereoCapture(
        json{{"index", 3}, {"orientation", 1}, {"frequency", 4}, {"phase", 2}, {"angle", 45.0}, {"texture", true}}
            .get<ScanCapture>());
    EXPECT_EQ(texture->orientation, -1);
    EXPECT_EQ(texture->frequency, -1);
    EXPECT_EQ(texture->phase, -1);
    EXPECT_EQ(texture->angle, 0.0);
    EXPECT_TRUE(texture->texture);

    // The other camera's descriptor of the same pattern. It has no angle, while the fringe has
    // 45.0, and must match all the same.
    const json partner{{"camera", 1}, {"index", 3}, {"orientation", 1}, {"frequency", 4}, {"phase", 2}};
    EXPECT_TRUE(Kor::Sorn::IsPartner(*fringe, partner.get<ScanCapture>()));
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, json>>{
             {"index", 4}, {"orientation", 0}, {"frequency", 3}, {"phase", 1}, {"texture", true}}) {
        // A fresh copy for each key, so that exactly one value differs and each of them alone must
        // break the match.
        auto other = partner;
        other[key] = value;
        EXPECT_FALSE(Kor::Sorn::IsPartner(*fringe, other.get<ScanCapture>())) << key;
    }
    // Phase 0 differs from the -1 that the texture holds, yet they are partners: between textures,
    // the pattern does not count.
    EXPECT_TRUE(Kor::Sorn::IsPartner(*texture, json{{"index", 3}, {"phase", 0}, {"texture", true}}.get<ScanCapture>()));
}

} // namespace
