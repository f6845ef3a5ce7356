/*
 * Checks the printed text, the matrix views and the colour conversions of camera images. The
 * helpers give each test image both its byte buffer and the description that points into it, so a
 * view can be compared with the buffer's own addresses and a copy told from a view. Reference
 * pixels come from OpenCV conversions of the same planes, or from written colour values where the
 * channel order itself is in question. Padded rows are used beside tight ones, since code that
 * takes the width for the stride passes on tight images alone.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Device/LibCamera/Configuration.h"
#include "Kor/Device/LibCamera/Frame.h"
#include "Kor/Device/LibCamera/PixelFormat.h"
#include "Support/SyntheticFrames.h"
#include "Support/ThrownMessage.h"

namespace {

using namespace Kor::Device::LibCamera;
using Kor::Testing::MakePacked;
using Kor::Testing::MakeRandomYU12;
using Kor::Testing::MakeYU12;
using Kor::Testing::ThrownMessage;

// Goes through operator<<, so it is the stream operators that the tests compare with the expected
// text.
template <typename T>
std::string Printed(const T& value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// The parameter is a const void*, which a stream prints as an address. A const std::uint8_t* would
// be taken for a character string and read up to a zero byte.
std::string Address(const void* data) {
    std::ostringstream text;
    text << data;
    return text.str();
}

TEST(CameraFrameText, FormatAndColourSpaceNames) {
    // The names do not follow the letters of the code: RG24 prints as BGR888 and BG24 as RGB888,
    // which is the byte order in memory. NV12 prints as its own four characters.
    const std::pair<std::uint32_t, const char*> formats[] = {
        {0, "DefaultFormat"},    {formatYU12, "YUV420"}, {formatRG24, "BGR888"},
        {formatBG24, "RGB888"},  {formatRG10, "RG10"},   {Fourcc('N', 'V', '1', '2'), "NV12"},
        {0x34324752u, "BGR888"},
    };
    for (const auto& [code, name] : formats) {
        EXPECT_EQ(FormatString(code), name) << code;
    }
    // The first character sits in the lowest byte: 0x52 is 'R', 0x47 'G', 0x32 '2' and 0x34 '4'.
    // The written number fixes that order without relying on Fourcc().
    EXPECT_EQ(FourccString(0x34324752u), "RG24");
    EXPECT_EQ(FourccString(formatYU12), "YU12");
    // Code 0 gives four zero characters and not an empty string. The length has to be given,
    // because a plain literal would end at the first of them.
    EXPECT_EQ(FourccString(0), std::string(4, '\0'));

    // 7 and -1 lie just outside the named range of 0 to 6, so both of its ends are tried.
    const std::pair<std::int32_t, const char*> spaces[] = {
        {0, "DefaultColorSpace"},  {1, "Raw"},    {2, "Jpeg"},    {3, "Srgb"},
        {4, "Smpte170m"},          {5, "Rec709"}, {6, "Rec2020"}, {7, "InvalidColorSpace"},
        {-1, "InvalidColorSpace"},
    };
    for (const auto& [value, name] : spaces) {
        EXPECT_EQ(ColorSpaceString(static_cast<ColorSpace>(value)), name) << value;
        EXPECT_EQ(Printed(static_cast<ColorSpace>(value)), name) << value;
    }
}

TEST(CameraFrameText, StreamsAndConfigurations) {
    // Takes the role as a number so that the table can hold 7, which has no name: it prints as
    // nothing and leaves the leading blank of the last row.
    const auto stream = [](std::int32_t role, std::int32_t width, std::int32_t height, std::uint32_t format) {
        return Stream{static_cast<Stream::Role>(role), width, height, format};
    };
    // A width or height of zero or less counts as not chosen, so -5 prints as the default width.
    // When both are missing, one "<default size>" replaces the whole pair.
    const std::pair<Stream, const char*> streams[] = {
        {stream(0, 1456, 1088, formatYU12), "Raw 1456x1088-YUV420"},
        {stream(1, 640, 0, formatYU12), "StillCapture 640x<default height>-YUV420"},
        {stream(2, -5, 480, formatRG24), "VideoRecording <default width>x480-BGR888"},
        {stream(3, 0, 0, 0), "Viewfinder <default size>-DefaultFormat"},
        {stream(7, 0, 0, formatBG24), " <default size>-RGB888"},
    };
    for (const auto& [value, text] : streams) {
        EXPECT_EQ(Printed(value), text);
    }
    Configuration configuration;
    configuration.bufferCount = 4;
    configuration.colorSpace = ColorSpace::Rec709;
    configuration.streams = {stream(2, 640, 480, formatYU12), stream(0, 0, 0, formatRG10)};
    // Two blanks follow each stream, the last one included, so the expected text ends in blanks.
    // With no streams only the padded label remains.
    EXPECT_EQ(Printed(configuration), "Buffer count:   4\n"
                                      "Color space:    Rec709\n"
                                      "Streams:        [VideoRecording 640x480-YUV420]  [Raw <default size>-RG10]  ");
    EXPECT_EQ(Printed(Configuration{}), "Buffer count:   0\nColor space:    DefaultColorSpace\nStreams:        ");
}

TEST(CameraFrameText, ImagesAndFrames) {
    const auto yu12 = MakeYU12(64, 48, 80);
    const auto rg24 = MakePacked(formatRG24, 8, 6, 24);
    Frame frame;
    frame.index = 7;
    frame.sequence = 1234;
    frame.bufferId = 2;
    // The largest 64-bit unsigned value, 2^64 - 1, which would print as -1 if it passed through a
    // signed type.
    frame.timestamp = 18446744073709551615u;
    frame.duration = 33333;
    frame.images = {yu12.image, rg24.image};
    // After the size come the stride in bytes, 80 for 64 pixels here, the format name and the
    // address of the first byte.
    EXPECT_EQ(Printed(yu12.image), "64 x 48 80 YUV420 " + Address(yu12.bytes.data()));
    EXPECT_EQ(Printed(frame), "Frame 7:\n"
                              "  Sequence:   1234\n"
                              "  Buffer ID:  2\n"
                              "  Timestamp:  18446744073709551615\n"
                              "  Duration:   33333\n"
                              "  Images:     [64 x 48 80 YUV420 " +
                                  Address(yu12.bytes.data()) + "]  [8 x 6 24 BGR888 " + Address(rg24.bytes.data()) +
                                  "]  ");
}

// Compares the data pointer and the row step besides the shape, so a matrix holding equal pixels
// in memory of its own fails. step[0] is the distance in bytes from one row to the next.
void ExpectView(const cv::Mat& view, int rows, int columns, int type, const std::uint8_t* data, std::size_t step) {
    EXPECT_EQ(view.rows, rows);
    EXPECT_EQ(view.cols, columns);
    EXPECT_EQ(view.type(), type);
    EXPECT_EQ(view.data, data);
    EXPECT_EQ(view.step[0], step);
}

TEST(CameraFrameViews, PointIntoTheImagesOwnMemory) {
    // Planes of a tightly packed image and of one with padded rows.
    for (const int stride : {640, 704}) {
        const auto image = MakeYU12(640, 480, stride);
        const std::uint8_t* data = image.bytes.data();
        // The planes follow one another, and a chroma row takes half the luma stride. With stride
        // 704, U starts at 704 * 480 = 337920 and V another 240 * 352 = 84480 bytes on, at 422400.
        const std::size_t u = static_cast<std::size_t>(stride) * 480;
        const std::size_t v = u + 240 * static_cast<std::size_t>(stride / 2);
        ExpectView(image.image.cvMat(), 480, 640, CV_8UC1, data, stride);
        ExpectView(image.image.Y(), 480, 640, CV_8UC1, data, stride);
        ExpectView(image.image.U(), 240, 320, CV_8UC1, data + u, stride / 2);
        ExpectView(image.image.V(), 240, 320, CV_8UC1, data + v, stride / 2);
    }
    const auto tight = MakeYU12(640, 480, 640);
    // Written offsets, so that the check does not rest on the formula above alone: 640 * 480 =
    // 307200, and 240 * 320 = 76800 more for V.
    EXPECT_EQ(tight.image.U().data - tight.bytes.data(), 307200);
    EXPECT_EQ(tight.image.V().data - tight.bytes.data(), 384000);

    const auto rg24 = MakePacked(formatRG24, 10, 4, 32);
    // Ten pixels fill 30 of the 32 bytes in a row, so the step must come from the stride. The BG24
    // image below has rows of exactly 30.
    ExpectView(rg24.image.cvMat(), 4, 10, CV_8UC3, rg24.bytes.data(), 32);
    ExpectView(rg24.image.BGR(), 4, 10, CV_8UC3, rg24.bytes.data(), 32);
    const auto bg24 = MakePacked(formatBG24, 10, 4, 30);
    ExpectView(bg24.image.RGB(), 4, 10, CV_8UC3, bg24.bytes.data(), 30);
    // One byte per pixel of a row of 12 bytes.
    auto raw = MakePacked(formatRG24, 4, 4, 12);
    // Only the description changes, the buffer stays as it is: ten one-byte columns fit in the 4 *
    // 3 = 12 bytes of each row.
    raw.image.format = formatRG10;
    raw.image.width = 10;
    ExpectView(raw.image.cvMat(), 4, 10, CV_8UC1, raw.bytes.data(), 12);
}

TEST(CameraFrameViews, OtherFormatsAreRefused) {
    const auto yu12 = MakeYU12(16, 8, 16);
    const auto rg24 = MakePacked(formatRG24, 4, 4, 12);
    const auto bg24 = MakePacked(formatBG24, 4, 4, 12);
    auto nv12 = MakeYU12(16, 8, 16);
    // The planes stay those of a good YU12 image, so a refusal can only come from the format code.
    nv12.image.format = Fourcc('N', 'V', '1', '2');
    cv::Mat out;
    const struct {
        const char* name;
        // Held as a callable so that the call runs inside ThrownMessage, where its exception
        // becomes text to compare instead of ending the test.
        std::function<void()> action;
        const char* message;
    } cases[] = {
        {"BGR of BG24", [&] { bg24.image.BGR(); }, "Cannot get BGR image.  The image format is not BGR888."},
        {"RGB of RG24", [&] { rg24.image.RGB(); }, "Cannot get RGB image.  The image format is not RGB888."},
        {"BGR of YU12", [&] { yu12.image.BGR(); }, "Cannot get BGR image.  The image format is not BGR888."},
        {"Y of RG24", [&] { rg24.image.Y(); }, "Cannot get Y plane.  The image format is not YUV420p."},
        {"U of BG24", [&] { bg24.image.U(); }, "Cannot get U plane.  The image format is not YUV420p."},
        {"V of RG24", [&] { rg24.image.V(); }, "Cannot get V plane.  The image format is not YUV420p."},
        {"view of NV12", [&] { nv12.image.cvMat(); }, "Pixel format not supported."},
        {"grey of NV12", [&] { nv12.image.CopyGray(out); }, "Pixel format not supported."},
        {"colour of NV12", [&] { nv12.image.CopyBGR(out); }, "Pixel format not supported."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThrownMessage(c.action), c.message) << c.name;
    }
}

// The planes of a YU12 image back to back, as OpenCV's I420 conversions take them.
cv::Mat PackedPlanes(const Image& image) {
    // Luma takes height rows and the two chroma planes together half as many: a 96 x 64 image
    // gives 96 rows of 96 bytes. This needs an even width and height.
    cv::Mat packed(image.height * 3 / 2, image.width, CV_8UC1);
    // This is a header over the memory of packed. copyTo writes into it in place because size and
    // type already match; with a mismatch it would allocate new memory and leave packed unfilled.
    cv::Mat y = packed.rowRange(0, image.height);
    image.Y().copyTo(y);
    // A second header over the same memory, starting below the luma rows and half as wide. For 96
    // x 64 it has 64 rows of 48 bytes, which are the last 32 full rows: U takes the first 32 half
    // rows and V the rest. It works because a newly created matrix has no gaps between rows, and
    // it must not outlive packed.
    cv::Mat chroma(image.height, image.width / 2, CV_8UC1, packed.ptr(image.height));
    image.U().copyTo(chroma.rowRange(0, image.height / 2));
    image.V().copyTo(chroma.rowRange(image.height / 2, image.height));
    return packed;
}

TEST(CameraFrameConversions, MatchOpenCVsWithAndWithoutRowPadding) {
    for (const int stride : {96, 128}) {
        const auto yu12 = MakeRandomYU12(96, 64, stride, static_cast<unsigned>(stride));
        cv::Mat expected;
        cv::cvtColor(PackedPlanes(yu12.image), expected, cv::COLOR_YUV2BGR_I420);
        cv::Mat bgr;
        yu12.image.CopyBGR(bgr);
        // norm needs matrices of equal type and size, so a wrong type stops the test here with a
        // clear message.
        ASSERT_EQ(bgr.type(), CV_8UC3);
        EXPECT_EQ(cv::norm(bgr, expected, cv::NORM_INF), 0) << "stride " << stride;
        cv::Mat gray;
        yu12.image.CopyGray(gray);
        // The grey picture of a YU12 image is its luma plane unchanged, so no conversion is needed
        // for the reference.
        EXPECT_EQ(cv::norm(gray, yu12.image.Y(), cv::NORM_INF), 0) << "stride " << stride;

        // 96 pixels need 288 bytes. A stride of 96 * 3 = 288 leaves no padding, and 128 * 3 = 384
        // leaves 96 bytes in each row.
        const auto rg24 = MakePacked(formatRG24, 96, 64, stride * 3, stride);
        // bgr and gray still hold the pixels of the YU12 image, so the copies must also replace
        // the contents of a matrix that is already filled.
        rg24.image.CopyBGR(bgr);
        EXPECT_EQ(cv::norm(bgr, rg24.image.cvMat(), cv::NORM_INF), 0);
        rg24.image.CopyGray(gray);
        cv::cvtColor(rg24.image.cvMat(), expected, cv::COLOR_BGR2GRAY);
        EXPECT_EQ(cv::norm(gray, expected, cv::NORM_INF), 0);

        const auto bg24 = MakePacked(formatBG24, 96, 64, stride * 3, stride);
        bg24.image.CopyBGR(bgr);
        // BG24 keeps red first, so the BGR copy has to swap the outer channels, and the grey copy
        // below has to weight them in that order.
        cv::cvtColor(bg24.image.cvMat(), expected, cv::COLOR_RGB2BGR);
        EXPECT_EQ(cv::norm(bgr, expected, cv::NORM_INF), 0);
        bg24.image.CopyGray(gray);
        cv::cvtColor(bg24.image.cvMat(), expected, cv::COLOR_RGB2GRAY);
        EXPECT_EQ(cv::norm(gray, expected, cv::NORM_INF), 0);
    }
}

TEST(CameraFrameConversions, ColoursLandInTheirChannels) {
    // Studio-range BT.601 values of pure red, green and blue.
    const struct {
        const char* name;
        // One triple fills a whole image, so the expected channels are known without a second
        // conversion. Swapped chroma planes would turn red into something near blue.
        std::uint8_t y, u, v;
        cv::Vec3b bgr;
    } colours[] = {
        {"red", 81, 90, 240, {0, 0, 255}},
        {"green", 145, 54, 34, {0, 255, 0}},
        {"blue", 41, 240, 110, {255, 0, 0}},
    };
    for (const auto& c : colours) {
        // The stride of 10 gives chroma rows of 5 bytes with 4 in use. The plane views write
        // straight into the image's memory, which CopyBGR then reads.
        auto image = MakeYU12(8, 4, 10);
        image.image.Y().setTo(c.y);
        image.image.U().setTo(c.u);
        image.image.V().setTo(c.v);
        cv::Mat bgr;
        image.image.CopyBGR(bgr);
        for (int channel = 0; channel < 3; ++channel) {
            // The YUV values are rounded to whole numbers, so a channel may miss 0 or 255 by a
            // little; 3 allows for that.
            EXPECT_NEAR(bgr.at<cv::Vec3b>(2, 5)[channel], c.bgr[channel], 3) << c.name << " channel " << channel;
        }
    }
}

TEST(CameraFrameConversions, CopiesOwnTheirPixelsAndOddSizesFailCleanly) {
    auto image = MakeYU12(32, 16, 40);
    cv::Mat gray;
    cv::Mat bgr;
    image.image.CopyGray(gray);
    image.image.CopyBGR(bgr);
    // clone() gives the pixels memory of their own. A plain assignment would share them with gray,
    // and the comparison below could not fail.
    const cv::Mat grayBefore = gray.clone();
    const cv::Mat bgrBefore = bgr.clone();
    // Overwrites the source. Copies that still pointed into it would be overwritten too, while the
    // clones keep the old pixels.
    std::fill(image.bytes.begin(), image.bytes.end(), 0);
    EXPECT_EQ(cv::norm(gray, grayBefore, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(bgr, bgrBefore, cv::NORM_INF), 0);

    // The rows are an odd width, an odd height, both odd, and an odd height with padded rows.
    // Chroma is halved both ways, so none of these can be converted to colour.
    for (const auto& [width, height, stride] : {std::tuple{5, 4, 5}, {4, 5, 4}, {7, 7, 8}, {6, 3, 8}}) {
        const auto odd = MakeYU12(width, height, stride);
        EXPECT_THROW(odd.image.CopyBGR(bgr), cv::Exception) << width << " x " << height << " stride " << stride;
        // Grey needs only the luma plane, so the same odd sizes still succeed.
        odd.image.CopyGray(gray);
        EXPECT_EQ(gray.rows, height);
    }
}

} // namespace
