// Headers of image, capture and video buffers: the sparse scan-capture writer, the zeroing
// test-image reader, the detected card of a video frame, and the checks of a header against the
// bytes that arrived.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Descriptors/PixelPayload.h"
#include "Support/PayloadConversions.h"
#include "Support/ThrownMessage.h"

namespace Kor::Sorn::Descriptors {
namespace {

using ::Kor::Testing::Attempt;

// Returns the message CheckPayload throws for this header and byte count, or "no exception" when
// it accepts them, so one string comparison covers both outcomes.
template <typename Header>
std::string PayloadError(const Header& header, std::uint64_t payloadBytes) {
    return ::Kor::Testing::ThrownMessage([&] { CheckPayload(header, payloadBytes); });
}

TEST(BufferHeader, ScanCapturesWriteOnlyWhatDiffersFromTheDefault) {
    json fresh;
    to_json(fresh, ScanCapture{});
    EXPECT_TRUE(fresh.is_null());

    // The expected text is exact, so a field written needlessly fails the test just as a missing
    // one does.
    ScanCapture texture;
    texture.texture = true;
    json written;
    to_json(written, texture);
    EXPECT_EQ(written.dump(), R"({"texture":true})");

    ScanCapture pattern;
    // Zero is a real value for these three: they appear in the output below, so their defaults
    // must be something other than 0. A writer that skipped zeros would lose the first pattern of
    // a sequence.
    pattern.orientation = 0;
    pattern.frequency = 0;
    pattern.phase = 0;
    pattern.rows = 480;
    pattern.camera = 1;
    pattern.angle = 22.5;
    // The writer adds to its target, so without this reset the "texture" key from the previous
    // capture would still be there.
    written = nullptr;
    to_json(written, pattern);
    EXPECT_EQ(written.dump(), R"({"angle":22.5,"camera":1,"frequency":0,"orientation":0,"phase":0,"rows":480})");
}

TEST(BufferHeader, ScanCaptureAnglesThatAreZeroOrNotFiniteStayAbsent) {
    // A non-finite angle would travel as null, which the engine's reader refuses; -0.0 is 0.
    for (const double angle : {-0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        // The index is set as a witness: its key must still be written, which shows that the angle
        // alone was left out. NaN needs a check of its own in the writer, as it compares unequal
        // to every default.
        ScanCapture capture;
        capture.angle = angle;
        capture.index = 4;
        json written;
        to_json(written, capture);
        EXPECT_EQ(written.dump(), R"({"index":4})") << angle;
    }
}

TEST(BufferHeader, ScanCapturesDoNotClearTheirTarget) {
    // A default capture turns neither an existing object into null nor removes its keys; a caller
    // that reuses a target has to reset it first.
    json target = {{"rows", 5}};
    to_json(target, ScanCapture{});
    EXPECT_EQ(target.dump(), R"({"rows":5})");

    json text = "text";
    ScanCapture capture;
    to_json(text, capture);  // nothing differs, nothing written
    EXPECT_EQ(text, "text");
    // One differing field is enough to make the writer index the target by key, which a JSON
    // string refuses. The same call passed above because no key was written.
    capture.cols = 3;
    EXPECT_EQ(Attempt([&] {
                  to_json(text, capture);
                  return text;
              }).text,
              "[json.exception.type_error.305] cannot use operator[] with a string argument with string");
}

TEST(BufferHeader, TestImagesReadEveryKeyWhenPresent) {
    // Starts with nonzero fields so that the zero sum below proves the reader reset them; an array
    // holds none of the keys, and is not refused.
    TestImage image{1, 2, 3, 4, 5};
    from_json(json::array(), image);
    EXPECT_EQ(image.rows + image.cols + image.type + image.step + image.focus, 0);
    from_json(json::parse(R"({"rows": 480})"), image);
    EXPECT_EQ(image.rows, 480);
    EXPECT_EQ(image.cols, 0);
    // Numbers convert as in a C++ cast: 640.7 is cut to 640, not rounded to 641, and true becomes
    // 1. A string is not converted, even when it spells a number, as the last case shows.
    from_json(json::parse(R"({"rows": 480, "cols": 640.7, "type": 16, "step": true, "focus": 350})"), image);
    EXPECT_EQ(image.cols, 640);
    EXPECT_EQ(image.step, 1);
    EXPECT_EQ(image.focus, 350);
    EXPECT_EQ(Attempt([&] {
                  from_json(json::parse(R"({"rows": 480, "cols": "640"})"), image);
                  return json();
              }).text,
              "[json.exception.type_error.302] type must be number, but is string");
}

TEST(BufferHeader, VideoFramesAlwaysCarryTheirCard) {
    VideoFrame frame;
    frame.codec = ::Kor::Sorn::Settings::Video::JPEG;
    const json written = frame;
    // The key has to be present even without a card, and then holds null; the round trip must give
    // back an equal frame.
    ASSERT_TRUE(written.contains("calibrationCard"));
    EXPECT_TRUE(written["calibrationCard"].is_null());
    EXPECT_TRUE(written.get<VideoFrame>() == frame);

    VideoFrame withCard = frame;
    // A target with default values is not the same as no target: it is written as an object with
    // two zeros, and must survive the round trip as such.
    withCard.calibrationCard.target = Calibration::DetectedCard::Target{};
    EXPECT_FALSE(withCard == frame);
    EXPECT_EQ(json(withCard)["calibrationCard"].dump(), R"({"target":{"hold":0.0,"match":0.0}})");
    EXPECT_TRUE(json(withCard).get<VideoFrame>() == withCard);
}

TEST(BufferHeader, RawCaptureImagesHaveOneChannelWhenGrey) {
    // One byte per grey pixel: 480 rows of 640 bytes make 307200, and a payload one byte short is
    // refused.
    CaptureImage grey{0, ::Kor::Sorn::Settings::CaptureImage::raw, true, 640, 480, 640};
    EXPECT_EQ(RawChannels(grey), 1);
    EXPECT_EQ(PayloadError(grey, 640 * 480), "no exception");
    EXPECT_EQ(PayloadError(grey, 640 * 480 - 1), "An image buffer holds 307199 bytes, but its header announces 307200.");
    CaptureImage colour = grey;
    // Three channels need 640 * 3 = 1920 bytes a row, so the old step of 640 is refused even
    // though the payload has the right size for a colour image.
    colour.grayscale = false;
    EXPECT_EQ(RawChannels(colour), 3);
    EXPECT_EQ(PayloadError(colour, 640 * 480 * 3),
              "An image header's step of 640 bytes is shorter than its rows of 1920 bytes.");
    colour.step = 1920;
    EXPECT_EQ(PayloadError(colour, 640 * 480 * 3), "no exception");
    // An encoded image is a file: the decoder checks it.
    colour.codec = ::Kor::Sorn::Settings::CaptureImage::png;
    EXPECT_EQ(PayloadError(colour, 10), "no exception");
}

TEST(BufferHeader, MatrixHeadersAreCheckedAgainstTheirPayload) {
    // CV_8UC3 is 16, CV_32FC1 is 5, CV_16UC1 is 2.
    EXPECT_EQ(PixelBytes(16), 3u);
    EXPECT_EQ(PixelBytes(5), 4u);
    EXPECT_EQ(PixelBytes(2), 2u);
    EXPECT_EQ(PixelBytes(4095), 1024u);
    EXPECT_THROW(PixelBytes(4096), Kor::Exception);
    EXPECT_THROW(PixelBytes(-1), Kor::Exception);

    EXPECT_EQ(PayloadError(Image{640, 480, 2560, 5}, 2560 * 480), "no exception");
    // A row needs 640 * 4 = 2560 bytes; one less in the step would make rows overlap.
    EXPECT_EQ(PayloadError(Image{640, 480, 2559, 5}, 2560 * 480),
              "An image header's step of 2559 bytes is shorter than its rows of 2560 bytes.");
    EXPECT_EQ(PayloadError(Image{-640, 480, 2560, 5}, 2560 * 480),
              "An image header has 480 rows, -640 columns and a step of 2560 bytes; none may be negative.");
    ScanCapture capture;
    // The announced size is rows times step: 1000 * 4000 = 4000000.
    capture.rows = 1000;
    capture.cols = 1000;
    capture.step = 4000;
    EXPECT_EQ(PayloadError(capture, 10), "An image buffer holds 10 bytes, but its header announces 4000000.");
    // The largest header cannot overflow the arithmetic.
    capture.rows = capture.cols = capture.step = 2147483647;
    // A row would take 2147483647 * 1024 bytes, far beyond 32 bits. If that product wrapped, a
    // huge header could pass for a small one; which message comes out is left open.
    capture.type = 4095;
    EXPECT_NE(PayloadError(capture, 10), "no exception");
    TestImage image{480, 640, 0, 640, 350};
    EXPECT_EQ(PayloadError(image, 640 * 480), "no exception");
    image.type = 9999;
    EXPECT_EQ(PayloadError(image, 640 * 480), "An image header names the pixel type 9999, which is no matrix type.");
}

TEST(BufferHeader, RawVideoFramesAreCheckedByTheirFormat) {
    using Video = ::Kor::Sorn::Settings::Video;
    VideoFrame frame;
    frame.codec = Video::RAW;
    frame.width = 640;
    frame.height = 480;
    frame.step = 640;
    frame.format = Video::YUV420;
    // YUV420 adds two quarter-size colour planes to the brightness plane: 307200 * 3 / 2 = 460800
    // bytes. The brightness plane alone is refused next.
    EXPECT_EQ(PayloadError(frame, 640 * 480 * 3 / 2), "no exception");
    EXPECT_NE(PayloadError(frame, 640 * 480), "no exception");
    frame.format = Video::BGR888;
    // The byte count fits BGR888, but the step is still 640 where a row needs 1920, so the frame
    // is refused until the step is raised.
    EXPECT_NE(PayloadError(frame, 640 * 480 * 3), "no exception");
    frame.step = 1920;
    EXPECT_EQ(PayloadError(frame, 1920 * 480), "no exception");
    frame.format = Video::RGB565;
    // RGB565 takes two bytes a pixel, hence 640 * 2 = 1280 a row.
    frame.step = 1280;
    EXPECT_EQ(PayloadError(frame, 1280 * 480), "no exception");
    frame.format = Video::NoFormat;
    EXPECT_EQ(PayloadError(frame, 1280 * 480), "A raw video frame has no known pixel format.");
    // The format is still NoFormat here, so this also shows that neither format nor size is
    // checked for an encoded frame.
    frame.codec = Video::H264;
    EXPECT_EQ(PayloadError(frame, 10), "no exception");
}

} // namespace
} // namespace Kor::Sorn::Descriptors
