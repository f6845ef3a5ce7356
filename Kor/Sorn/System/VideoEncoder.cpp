/*
 * Fills video-frame buffers from the second image of camera frames, either by copying its bytes or
 * by compressing an area of it. Each call checks its frames first, then writes header and bytes,
 * and advances the frame number last, so a call that throws leaves its number to the next one. The
 * form for two frames gives both the same number and keeps one work image for each, which lets
 * their JPEG encodings run side by side.
 */
#include "Kor/Sorn/System/VideoEncoder.h"

#include <exception>

#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Thread.h"
#include "Kor/Device/LibCamera/PixelFormat.h"
#include "Kor/Sorn/Descriptors/PixelPayload.h"

namespace Kor::Sorn {
namespace {

using Device::LibCamera::Frame;
using Device::LibCamera::Image;
using Settings::Video;

// The header of a RAW frame, after checking that the image's bytes hold the rows it announces: a
// client reads exactly what the header describes.
Descriptors::VideoFrame RawHeader(const Frame& frame, std::uint64_t number) {
    const Image& image = frame.images.at(1);
    if (image.format != Device::LibCamera::formatYU12) {
        KOR_THROW("Pixel format not supported.");
    }
    Descriptors::VideoFrame header;
    header.codec = Video::RAW;
    header.format = Video::YUV420;
    header.width = image.width;
    header.height = image.height;
    header.step = image.stride;
    header.number = static_cast<std::int64_t>(number);
    header.timestamp = frame.timestamp;
    header.duration = frame.duration;
    Descriptors::CheckPayload(header, image.size);
    return header;
}

// Every member but the detected card, which stays as the buffer had it.
void SetHeader(Descriptors::VideoFrame& target, const Descriptors::VideoFrame& header) {
    // The assignment below overwrites the whole header, so the card is moved aside first and then
    // put back.
    auto card = std::move(target.calibrationCard);
    target = header;
    target.calibrationCard = std::move(card);
}

void CopyRaw(VideoFrameBuffer& out, const Frame& frame, const Descriptors::VideoFrame& header) {
    SetHeader(out.descriptor, header);
    const Image& image = frame.images[1];
    // The vector's memory is reused when it is large enough. All bytes of the image are copied,
    // including any beyond its last row.
    out.buffer.assign(image.data, image.data + image.size);
}

Descriptors::VideoFrame JpegHeader(const VideoSettings& settings, const Frame& frame, std::uint64_t number) {
    Descriptors::VideoFrame header;
    header.codec = Video::JPEG;
    header.format = Video::BGR888;
    header.width = settings.width;
    header.height = settings.height;
    header.step = 0;
    header.number = static_cast<std::int64_t>(number);
    header.timestamp = frame.timestamp;
    header.duration = frame.duration;
    return header;
}

[[noreturn]] void RefuseCodec() {
    KOR_THROW("Video codec not supported");
}

} // namespace

void EncodeJpeg(std::vector<std::uint8_t>& jpeg, cv::Mat& bgr, const Image& image, const cv::Rect& area) {
    image.CopyBGR(bgr);
    cv::imencode(".jpg", bgr(area), jpeg);
}

VideoEncoder::VideoEncoder(const VideoSettings& settings) : settings(settings) {}

void VideoEncoder::Encode(VideoFrameBuffer& out, const Frame& frame) {
    // Checked before the switch, so that a short frame throws before the JPEG branch writes its
    // header, and the unchecked images[1] further on stays in range.
    static_cast<void>(frame.images.at(1));
    switch (settings.codec) {
    case Video::RAW:
        // RawHeader runs before CopyRaw is entered, so an image it refuses leaves the buffer as it
        // was.
        CopyRaw(out, frame, RawHeader(frame, count));
        break;
    case Video::JPEG:
        SetHeader(out.descriptor, JpegHeader(settings, frame, count));
        // The image is cropped, not scaled: settings of 1280 x 720 on a 1920 x 1080 image encode
        // columns 0 to 1279 and rows 0 to 719.
        EncodeJpeg(out.buffer, workFirst, frame.images[1], cv::Rect(0, 0, settings.width, settings.height));
        break;
    default:
        RefuseCodec();
    }
    ++count;
}

void VideoEncoder::Encode(VideoFrameBuffer& out1, VideoFrameBuffer& out2, const Frame& frame1, const Frame& frame2) {
    static_cast<void>(frame1.images.at(1));
    static_cast<void>(frame2.images.at(1));
    switch (settings.codec) {
    case Video::RAW: {
        // Both are checked before either buffer changes.
        const auto header1 = RawHeader(frame1, count);
        const auto header2 = RawHeader(frame2, count);
        CopyRaw(out1, frame1, header1);
        CopyRaw(out2, frame2, header2);
        break;
    }
    case Video::JPEG: {
        SetHeader(out1.descriptor, JpegHeader(settings, frame1, count));
        SetHeader(out2.descriptor, JpegHeader(settings, frame2, count));
        const cv::Rect area(0, 0, settings.width, settings.height);
        std::exception_ptr firstFailure;
        {
            // Joined when the block ends, also when the second encoding throws.
            Thread first([&] {
                // The exception is kept for the calling thread, which can rethrow it only once
                // this thread has ended. Each thread has its own output and work image, so the two
                // share no data they write.
                try {
                    EncodeJpeg(out1.buffer, workFirst, frame1.images[1], area);
                } catch (...) {
                    firstFailure = std::current_exception();
                }
            });
            EncodeJpeg(out2.buffer, workSecond, frame2.images[1], area);
        }
        // Read after the join, when the other thread no longer writes it. If the encoding on the
        // calling thread threw, control has already left, and that exception is the one reported.
        if (firstFailure) {
            std::rethrow_exception(firstFailure);
        }
        break;
    }
    default:
        RefuseCodec();
    }
    // Counts calls, not buffers: the first pair is numbered 0 and 0, the next 1 and 1.
    ++count;
}

} // namespace Kor::Sorn
