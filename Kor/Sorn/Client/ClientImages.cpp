/*
 * Brings the scanner's pictures to the client: video frame pairs decoded into matrices, captured
 * images written to files, and a depth map with its texture saved as PNG. Each reply pairs a JSON
 * descriptor with a block of bytes, and raw pixel bytes are checked against their descriptor
 * before a matrix is laid over them. Video frames come from the running video task and pass
 * through the pairing member, which keeps its state between calls. Captures and depth maps send a
 * task of their own and wait for it to complete. Errors are thrown, but the video wait turns them
 * into a false result.
 */
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Device/LibCamera/Image.h"
#include "Kor/Device/LibCamera/PixelFormat.h"
#include "Kor/Sorn/Client/Client.h"
#include "Kor/Sorn/Descriptors/PixelPayload.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/Buffer.h"

namespace Kor::Sorn {

namespace {

constexpr int captureMilliseconds = 5000;
constexpr int depthMapMilliseconds = 60000;
constexpr std::size_t cameraMatrixSize = 9;
// Depths in millimetres fit the 8-bit picture up to half a metre.
constexpr double depthScale = 0.51;

using Video = Settings::Video;

// The payload's bytes as pixel rows; the caller has checked them against the header. The matrix
// views the buffer and lives no longer than it.
cv::Mat View(int rows, int columns, int type, std::size_t step, const std::string& payload) {
    // The step is the distance between row starts in bytes, so rows with padding are read
    // correctly. The cast is needed because cv::Mat takes a mutable pointer; the matrices made
    // here are only read.
    return cv::Mat(rows, columns, type, const_cast<char*>(payload.data()), step);
}

// Both frames of a pair are decoded by the codec of the first.
void Decode(cv::Mat& image, Video::Codec codec, const Descriptors::VideoFrame& frame, const std::string& payload,
            bool grayscale) {
    switch (codec) {
    case Video::JPEG: {
        // The decoder wants the compressed bytes as a matrix, so they are wrapped as a single row
        // without copying them.
        const cv::Mat encoded(1, static_cast<int>(payload.size()), CV_8U, const_cast<char*>(payload.data()));
        image = cv::imdecode(encoded, grayscale ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
        // OpenCV reports undecodable data with an empty matrix, so without this test the caller
        // would get a blank picture as a success.
        if (image.empty()) {
            KOR_THROW("A JPEG video frame cannot be decoded.");
        }
        return;
    }
    case Video::RAW: {
        // The codec comes from the pair's first frame and may differ from this frame's own field,
        // so the check gets a copy of the header that names the codec really used here.
        auto header = frame;
        header.codec = Video::RAW;
        Descriptors::CheckPayload(header, payload.size());
        Device::LibCamera::Image raw;
        raw.width = frame.width;
        raw.height = frame.height;
        raw.stride = frame.step;
        if (frame.format == Video::BGR888) {
            raw.format = Device::LibCamera::formatRG24;
        } else if (frame.format == Video::YUV420) {
            raw.format = Device::LibCamera::formatYU12;
        } else {
            KOR_THROW("A raw video frame has a pixel format that cannot be shown.");
        }
        raw.size = payload.size();
        // The raw image borrows the payload's bytes, so it must not be used after the payload is
        // gone; here it ends with the case.
        raw.data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(payload.data()));
        if (grayscale) {
            raw.CopyGray(image);
        } else {
            raw.CopyBGR(image);
        }
        return;
    }
    default:
        KOR_THROW("A video frame has a codec that cannot be decoded.");
    }
}

// Raw pixels have no file format of their own and are saved as PNG, hence the shared extension. An
// unknown codec throws, which CaptureImage also uses as a check.
const char* Extension(Settings::CaptureImage::Codec codec) {
    switch (codec) {
    case Settings::CaptureImage::jpg:
        return ".jpg";
    case Settings::CaptureImage::png:
    case Settings::CaptureImage::raw:
        return ".png";
    case Settings::CaptureImage::bmp:
        return ".bmp";
    }
    KOR_THROW("Unhandled image codec.");
}

// The path's extension decides the format OpenCV encodes to. It can report failure by returning
// false, which is turned into an exception here.
void WriteImage(const std::string& path, const cv::Mat& image) {
    if (!cv::imwrite(path, image)) {
        KOR_THROW("Cannot write the image '" + path + "'.");
    }
}

// The image of a depth-map buffer, checked against the bytes that came.
cv::Mat DepthMapImage(const WebSocket::Buffer& buffer) {
    // The check must come before the view, which trusts the header's sizes. The result points into
    // the buffer, so the buffer has to outlive it.
    const auto header = buffer.descriptor.get<Descriptors::Image>();
    Descriptors::CheckPayload(header, buffer.data.size());
    return View(header.height, header.width, header.type, static_cast<std::size_t>(header.step), buffer.data);
}

} // namespace

// Empties both cameras' queues into the pairing with a timeout of 0, so it takes what has already
// arrived and leaves the waiting to WaitForVideoFrame.
void Client::CollectVideoFrames() {
    for (const int camera : {0, 1}) {
        while (WaitForBuffer(videoTask, camera, 0)) {
            _videoPairing.Add(camera, GetBuffer(videoTask, camera, 0));
        }
    }
}

// Gives true only when both frames were paired and decoded; a timeout or a standard exception
// gives false. The outputs are filled one after another, so after false they may be partly changed
// and must not be used.
bool Client::WaitForVideoFrame(cv::Mat& image0, cv::Mat& image1, Descriptors::VideoFrame& frame0,
                               Descriptors::VideoFrame& frame1, bool grayscale, int timeoutMilliseconds) {
    try {
        // The cameras' frames arrive one by one, and a newer frame of a camera replaces one not
        // taken yet: only their numbers tell which belong together.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        std::optional<VideoPairing::Pair> pair;
        // Collecting comes before the time check, so frames already queued can form a pair even
        // with a timeout of 0. With 100 ms allowed and one camera's frame arriving after 40 ms,
        // the next wait gets the remaining 60 ms.
        for (;;) {
            CollectVideoFrames();
            pair = _videoPairing.TakeNewest();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (pair || left.count() <= 0) {
                break;
            }
            // The result can be ignored: the next round collects again and decides by the pair and
            // the time left.
            WaitForAnyBuffer(videoTask, {0, 1}, static_cast<int>(left.count()));
        }
        if (!pair) {
            return false;
        }
        const auto& buffer0 = (*pair)[0];
        const auto& buffer1 = (*pair)[1];
        frame0 = buffer0.descriptor.get<Descriptors::VideoFrame>();
        frame1 = buffer1.descriptor.get<Descriptors::VideoFrame>();
        Decode(image0, frame0.codec, frame0, buffer0.data, grayscale);
        Decode(image1, frame0.codec, frame1, buffer1.data, grayscale);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void Client::CaptureImage(const Settings::CaptureImage& capture, const std::string& directory) {
    // Made by another meanwhile, the directory is there all the same: no call failed.
    if (!std::filesystem::exists(directory) && !std::filesystem::create_directories(directory) &&
        !std::filesystem::is_directory(directory)) {
        KOR_THROW("Cannot create capture image directory '" + directory + "': " + std::strerror(errno) + ".");
    }
    const auto task = SendCompleted(SornTask::CaptureImage, nlohmann::json(capture), captureMilliseconds);
    const auto images = task.Output<std::vector<Descriptors::CaptureImage>>();
    // Every image is fetched and checked before the first file is written: a reply that does not
    // hold what it announces leaves the directory as it was.
    std::vector<WebSocket::Buffer> buffers;
    // An image's position in the reply is also the number of its buffer, so both loops use one
    // index for the two lists.
    for (std::size_t index = 0; index < images.size(); ++index) {
        buffers.push_back(GetBuffer(task, static_cast<int>(index), Scaled(captureMilliseconds)));
        // The name is dropped; the call is made so that an unknown codec throws before a file is
        // written.
        Extension(images[index].codec);
        Descriptors::CheckPayload(images[index], buffers.back().data.size());
    }
    for (std::size_t index = 0; index < images.size(); ++index) {
        const auto& image = images[index];
        const auto& payload = buffers[index].data;
        const auto path = directory + "/image-" + std::to_string(image.camera) + Extension(image.codec);
        // Raw pixels must be encoded first, while payloads of the other codecs are written
        // unchanged as the file's contents.
        if (image.codec == Settings::CaptureImage::raw) {
            const int type = CV_8UC(Descriptors::RawChannels(image));
            WriteImage(path, View(image.height, image.width, type, static_cast<std::size_t>(image.step), payload));
        } else {
            WriteBinary(path, payload);
        }
    }
}

void Client::DepthMap() {
    const auto task = SendCompleted(SornTask::DepthMap, std::nullopt, depthMapMilliseconds);
    const auto matrix = task.Output<std::vector<double>>();
    // A longer matrix is accepted and its first nine elements are printed; a shorter one would
    // make the copy below read past the end.
    if (matrix.size() < cameraMatrixSize) {
        KOR_THROW("The depth map's camera matrix has " + std::to_string(matrix.size()) + " elements instead of " +
                  std::to_string(cameraMatrixSize) + ".");
    }
    std::cout << "Camera Matrix:\n"
              << nlohmann::json(std::vector<double>(matrix.begin(), matrix.begin() + cameraMatrixSize)).dump()
              << std::endl;
    // The task has already completed, so no further waiting time is given. The buffers stay in
    // this variable because both matrices below point into them.
    const auto buffers = GetBuffers(task, {0, 1}, 0);
    const cv::Mat depth = DepthMapImage(buffers.at(0));
    const cv::Mat texture = DepthMapImage(buffers.at(1));
    cv::Mat picture;
    // The conversion rounds and saturates: 100 becomes 51, 500 becomes 255, and 600 would give 306
    // but is held at 255.
    depth.convertTo(picture, CV_8U, depthScale, 0);
    // The names are relative, so both files land in the current working directory.
    WriteImage("depthMap.png", picture);
    WriteImage("texture.png", texture);
}

} // namespace Kor::Sorn
