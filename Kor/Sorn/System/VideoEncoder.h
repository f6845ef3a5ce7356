#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Device/LibCamera/Frame.h"
#include "Kor/Sorn/Descriptors/VideoFrame.h"
#include "Kor/Sorn/Settings/Video.h"

namespace Kor::Sorn {

// Codec and size of a video stream. The format is not read: it follows from the codec.
using VideoSettings = Settings::Video;

// One frame of the video stream as a client receives it: its header, then its bytes.
struct VideoFrameBuffer {
    Descriptors::VideoFrame descriptor;
    std::vector<std::uint8_t> buffer;
};

// Converts the image to blue, green, red into bgr and encodes the area of it (a view, no copy) as
// a JPEG file with the codec's default quality into jpeg. An area outside the image gives
// OpenCV's error.
void EncodeJpeg(std::vector<std::uint8_t>& jpeg, cv::Mat& bgr, const Device::LibCamera::Image& image,
                const cv::Rect& area);

// Turns the second image of camera frames into video-frame buffers, numbered from 0: RAW
// ("YU12" pixel rows as they are, in the image's own size) or JPEG (the top-left area of the
// settings' size). Buffers and work images keep their memory from frame to frame. Not safe for
// concurrent calls.
class VideoEncoder {
public:
    explicit VideoEncoder(const VideoSettings& settings);

    // Throws std::out_of_range for a frame of fewer than 2 images and Kor::Exception for a codec
    // other than RAW and JPEG, or a RAW image that is not "YU12" or holds fewer bytes than its
    // rows, before anything is written. The frame number advances only on success.
    void Encode(VideoFrameBuffer& out, const Device::LibCamera::Frame& frame);
    // Two frames taken together under one frame number; JPEG encodes them on two threads.
    void Encode(VideoFrameBuffer& out1, VideoFrameBuffer& out2, const Device::LibCamera::Frame& frame1,
                const Device::LibCamera::Frame& frame2);

    std::uint64_t Count() const { return count; }

private:
    VideoSettings settings;
    std::uint64_t count = 0;
    cv::Mat workFirst;
    cv::Mat workSecond;
};

} // namespace Kor::Sorn
