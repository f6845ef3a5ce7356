/*
 * Drives the video encoder with synthetic camera frames and compares what it leaves in the output
 * buffers: a descriptor and the encoded bytes. RAW output is compared byte for byte, while JPEG
 * output is decoded and compared with the source by PSNR or mean colour, as the compression is
 * lossy. One encoder numbers its frames from 0 across calls, so the order of the calls within a
 * test matters, and a refused frame must not use up a number. Buffers are prefilled where a test
 * has to tell a refused call from one that wrote something.
 */
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/System.h"
#include "Kor/Device/LibCamera/PixelFormat.h"
#include "Kor/Sorn/Client/VideoTask.h"
#include "Kor/Sorn/System/VideoEncoder.h"
#include "Support/Patience.h"
#include "Support/SyntheticFrames.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Device::LibCamera::formatBG24;
using Kor::Device::LibCamera::formatRG24;
using Kor::Sorn::VideoEncoder;
using Kor::Sorn::VideoFrameBuffer;
using Kor::Sorn::VideoSettings;
using Kor::Testing::FrameOf;
using Kor::Testing::MakePacked;
using Kor::Testing::MakeYU12;
using Kor::Testing::ThrownMessage;
using Video = Kor::Sorn::Settings::Video;

VideoSettings Settings(Video::Codec codec, int width, int height) {
    VideoSettings settings;
    settings.codec = codec;
    // The tests expect YUV420 for RAW and BGR888 for JPEG, so a descriptor that took this value
    // over would fail them.
    settings.format = Video::RGB565; // not read: the codec decides
    settings.width = width;
    settings.height = height;
    return settings;
}

// A buffer holding something already, so that a refused frame shows whether it was touched.
VideoFrameBuffer Used() {
    VideoFrameBuffer out;
    // 99 is far from the numbers these tests reach, so a number that was written shows. The card
    // size is there for the opposite check: a successful Encode has to leave it in place.
    out.descriptor.number = 99;
    out.descriptor.calibrationCard.size = {11, 9};
    out.buffer = {1, 2, 3};
    return out;
}

void ExpectUntouched(const VideoFrameBuffer& out) {
    EXPECT_EQ(out.descriptor.number, 99);
    EXPECT_EQ(out.buffer, (std::vector<std::uint8_t>{1, 2, 3}));
}

// imdecode gives an empty image for bytes it cannot read, so callers assert the size before they
// compute a PSNR.
cv::Mat Decoded(const VideoFrameBuffer& out) {
    return cv::imdecode(out.buffer, cv::IMREAD_COLOR);
}

TEST(VideoEncoderRaw, CopiesTheRowsUnderTheImagesOwnSize) {
    // The settings' size differs from the camera's: the header tells what the bytes hold.
    VideoEncoder encoder(Settings(Video::RAW, 320, 240));
    const auto tight = MakeYU12(640, 480, 640);
    // A full luma plane and two quarter-size chroma planes: 640 * 480 * 3 / 2 = 460800.
    ASSERT_EQ(tight.image.size, 460800u);
    auto out = Used();
    encoder.Encode(out, FrameOf(tight, 3));
    EXPECT_EQ(out.descriptor.codec, Video::RAW);
    EXPECT_EQ(out.descriptor.format, Video::YUV420);
    EXPECT_EQ(out.descriptor.width, 640);
    EXPECT_EQ(out.descriptor.height, 480);
    EXPECT_EQ(out.descriptor.step, 640);
    EXPECT_EQ(out.descriptor.number, 0);
    // The second argument of FrameOf shows in the timestamp: 3 gives 1000003.
    EXPECT_EQ(out.descriptor.timestamp, 1000003u);
    EXPECT_EQ(out.descriptor.duration, 33333u);
    EXPECT_EQ(out.descriptor.calibrationCard.size, (std::vector<std::int32_t>{11, 9}));
    EXPECT_EQ(out.buffer, tight.bytes);

    // Padded rows travel with their step; bytes beyond the planes are copied as the image has them.
    auto padded = MakeYU12(64, 48, 80, 1);
    padded.bytes.resize(padded.bytes.size() + 17, 0x5A);
    // The resize may have moved the bytes, so the image has to be pointed at them again and told
    // the new size.
    padded.image.data = padded.bytes.data();
    padded.image.size = padded.bytes.size();
    encoder.Encode(out, FrameOf(padded));
    EXPECT_EQ(out.descriptor.number, 1);
    EXPECT_EQ(out.descriptor.step, 80);
    EXPECT_EQ(out.descriptor.width, 64);
    EXPECT_EQ(out.buffer, padded.bytes);
    EXPECT_EQ(encoder.Count(), 2u);
}

TEST(VideoEncoderRaw, FramesThatCannotBeDescribedAreRefusedBeforeAnythingIsWritten) {
    VideoEncoder encoder(Settings(Video::RAW, 64, 48));
    const auto rg24 = MakePacked(formatRG24, 64, 48, 192);
    auto shortImage = MakeYU12(64, 48, 64);
    // The planes of 64 x 48 need 64 * 48 * 3 / 2 = 4608 bytes, and the image now claims 4607.
    shortImage.image.size -= 1;
    Kor::Device::LibCamera::Frame single;
    single.images = {MakeYU12(64, 48, 64).image};

    auto out = Used();
    EXPECT_EQ(ThrownMessage([&] { encoder.Encode(out, FrameOf(rg24)); }), "Pixel format not supported.");
    ExpectUntouched(out);
    EXPECT_THROW(encoder.Encode(out, FrameOf(shortImage)), Kor::Exception);
    ExpectUntouched(out);
    EXPECT_THROW(encoder.Encode(out, single), std::out_of_range);
    ExpectUntouched(out);

    // In a pair, the second frame's fault keeps the first buffer as it was too.
    const auto good = MakeYU12(64, 48, 64);
    auto out2 = Used();
    // The first frame is good here, so both have to be checked before either buffer is written.
    EXPECT_EQ(ThrownMessage([&] { encoder.Encode(out, out2, FrameOf(good), FrameOf(rg24)); }),
              "Pixel format not supported.");
    ExpectUntouched(out);
    ExpectUntouched(out2);
    EXPECT_THROW(encoder.Encode(out, out2, FrameOf(good), single), std::out_of_range);
    ExpectUntouched(out);
    EXPECT_EQ(encoder.Count(), 0u);
}

TEST(VideoEncoderJpeg, EncodesTheTopLeftAreaOfTheSettingsSize) {
    VideoEncoder encoder(Settings(Video::JPEG, 64, 48));
    for (const auto format : {formatRG24, formatBG24}) {
        // Rows of 128 pixels take 384 bytes, so a step of 400 leaves 16 bytes of padding that must
        // not leak into the picture.
        const auto image = MakePacked(format, 128, 96, 400);
        auto out = Used();
        encoder.Encode(out, FrameOf(image));
        EXPECT_EQ(out.descriptor.codec, Video::JPEG);
        EXPECT_EQ(out.descriptor.format, Video::BGR888);
        EXPECT_EQ(out.descriptor.width, 64);
        EXPECT_EQ(out.descriptor.height, 48);
        EXPECT_EQ(out.descriptor.step, 0);
        EXPECT_EQ(out.descriptor.calibrationCard.size, (std::vector<std::int32_t>{11, 9}));
        cv::Mat bgr;
        // The reference is in BGR order, as imdecode returns it, so an encoder that mixed up red
        // and blue for one of the two formats would lose the PSNR.
        image.image.CopyBGR(bgr);
        const cv::Mat decoded = Decoded(out);
        ASSERT_EQ(decoded.size(), cv::Size(64, 48));
        EXPECT_GT(cv::PSNR(decoded, bgr(cv::Rect(0, 0, 64, 48))), 30);
    }
    EXPECT_EQ(encoder.Count(), 2u);
}

TEST(VideoEncoderJpeg, APairIsEncodedOnTwoThreadsUnderOneNumber) {
    VideoEncoder encoder(Settings(Video::JPEG, 96, 64));
    const auto left = MakeYU12(128, 96, 128, 0);
    // Another step and another last argument than on the left, so the two pictures differ in
    // layout and content.
    const auto right = MakeYU12(128, 96, 144, 40);
    VideoFrameBuffer out1;
    VideoFrameBuffer out2;
    // The buffers are reused without being cleared. Each call takes one number for both frames: 0,
    // 1, 2.
    for (std::int64_t number = 0; number < 3; ++number) {
        encoder.Encode(out1, out2, FrameOf(left, 1), FrameOf(right, 2));
        EXPECT_EQ(out1.descriptor.number, number);
        EXPECT_EQ(out2.descriptor.number, number);
    }
    EXPECT_EQ(out1.descriptor.timestamp, 1000001u);
    EXPECT_EQ(out2.descriptor.timestamp, 1000002u);
    const std::pair<const VideoFrameBuffer*, const Kor::Testing::SyntheticImage*> results[] = {{&out1, &left},
                                                                                               {&out2, &right}};
    for (const auto& [out, image] : results) {
        cv::Mat bgr;
        image->image.CopyBGR(bgr);
        const cv::Mat decoded = Decoded(*out);
        ASSERT_EQ(decoded.size(), cv::Size(96, 64));
        EXPECT_GT(cv::PSNR(decoded, bgr(cv::Rect(0, 0, 96, 64))), 30);
    }
    // Below the bound that each result passed against its own source, so swapped outputs could not
    // have gone unnoticed above.
    EXPECT_LT(cv::PSNR(Decoded(out1), Decoded(out2)), 30) << "the two frames differ";

    // A frame smaller than the area fails whichever thread encodes it; the number stays.
    const auto small = MakeYU12(64, 48, 64);
    // An area of 96 x 64 does not fit into 64 x 48. The exception has to arrive in the calling
    // thread, even when the other thread raised it.
    EXPECT_THROW(encoder.Encode(out1, out2, FrameOf(small), FrameOf(right)), cv::Exception);
    EXPECT_THROW(encoder.Encode(out1, out2, FrameOf(right), FrameOf(small)), cv::Exception);
    EXPECT_THROW(encoder.Encode(out1, FrameOf(small)), cv::Exception);
    EXPECT_EQ(encoder.Count(), 3u);
    // After three failed calls the encoder still works and goes on with number 3.
    encoder.Encode(out1, out2, FrameOf(left), FrameOf(right));
    EXPECT_EQ(out1.descriptor.number, 3);
}

TEST(VideoEncoderJpeg, FramesDecodeWithAnotherReader) {
    Kor::Testing::TemporaryDirectory directory;
    VideoEncoder encoder(Settings(Video::JPEG, 64, 48));
    const auto image = MakeYU12(96, 64, 96, 3);
    VideoFrameBuffer out;
    encoder.Encode(out, FrameOf(image));
    const std::string file = directory / "frame.jpg";
    Kor::Testing::WriteFileBytes(file, std::string(out.buffer.begin(), out.buffer.end()));
    cv::Mat bgr;
    image.image.CopyBGR(bgr);
    const cv::Scalar mean = cv::mean(bgr(cv::Rect(0, 0, 64, 48)));
    // The time limit keeps a hanging interpreter from blocking the test. With -c, the file name
    // becomes sys.argv[1]; shape lists rows first, so index 1 is the width.
    const auto result =
        Kor::RunCommand({"timeout", Kor::Testing::PatientTimeout(), "/usr/bin/python3", "-c",
                         "import sys, cv2\nimage = cv2.imread(sys.argv[1])\nprint(image.shape[1], image.shape[0], "
                         "*[round(float(m)) for m in cv2.mean(image)[:3]])",
                         file});
    ASSERT_EQ(result.exitStatus, 0) << "python3-opencv is needed";
    std::istringstream read(result.output);
    // If the output cannot be parsed, the zeros or a partial read remain and the size checks fail.
    int width = 0, height = 0, blue = 0, green = 0, red = 0;
    read >> width >> height >> blue >> green >> red;
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
    // cv2.mean lists blue, green, red, like the reference. The tolerance of 3 covers the rounding
    // to whole numbers and the JPEG loss.
    EXPECT_NEAR(blue, mean[0], 3);
    EXPECT_NEAR(green, mean[1], 3);
    EXPECT_NEAR(red, mean[2], 3);
}

TEST(VideoEncoder, OtherCodecsAreRefused) {
    const auto image = MakeYU12(64, 48, 64);
    for (const auto codec : {Video::NoCodec, Video::H264}) {
        // Construction lies outside the checks for the message: an unsupported codec is refused at
        // Encode, by the single and the paired form alike.
        VideoEncoder encoder(Settings(codec, 64, 48));
        auto out = Used();
        auto out2 = Used();
        EXPECT_EQ(ThrownMessage([&] { encoder.Encode(out, FrameOf(image)); }), "Video codec not supported");
        EXPECT_EQ(ThrownMessage([&] { encoder.Encode(out, out2, FrameOf(image), FrameOf(image)); }),
                  "Video codec not supported");
        ExpectUntouched(out);
        ExpectUntouched(out2);
        EXPECT_EQ(encoder.Count(), 0u);
    }
}

TEST(VideoTask, IsTheReservedRecord) {
    // The whole text is compared, so an added key or another value would fail too.
    EXPECT_EQ(Kor::Sorn::Reserved::VideoTask().dump(), R"({"Index":-1,"Type":"Video"})");
}

} // namespace
