/*
 * Decodes photos in the background and hands them out in file order. The constructor starts a
 * limited number of decodes, and each Next takes the oldest and starts one more while files
 * remain, so the number pending stays bounded. Opening a file runs on the calling thread, decoding
 * it on a thread of its own.
 */
#include "Kor/Atlas/PhotoQueue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Atlas/PhotoHeader.h"
#include "Kor/Core/Exception.h"

namespace Kor::Atlas {

PhotoFile PhotoByPath(const std::string& imageFile) {
    return {imageFile, imageFile, {}};
}

cv::Mat ReadPhoto(const std::string& path, int maximumSize) {
    return ReadPhoto(PhotoByPath(path), maximumSize);
}

cv::Mat ReadPhoto(const PhotoFile& photo, int maximumSize) {
    const cv::Size declared = photo.path.empty() ? cv::Size() : DeclaredImageSize(photo.path);
    // Tested on the header before decoding, so an oversized image costs no pixel memory; an
    // unknown size of (0, 0) passes.
    if (maximumSize > 0 && (declared.width > maximumSize || declared.height > maximumSize)) {
        KOR_THROW("Cannot create texture atlas.  The image " + photo.name + " of " + std::to_string(declared.width) +
                  " x " + std::to_string(declared.height) + " pixels exceeds the maximum texture size of " +
                  std::to_string(maximumSize) + ".");
    }
    cv::Mat texture = photo.path.empty() ? cv::Mat() : cv::imread(photo.path, cv::IMREAD_UNCHANGED);
    // A file that breaks off while it is decoded comes back empty but with its header's type.
    if (texture.empty()) {
        texture = cv::Mat();
    }
    if (texture.type() == CV_8UC3) {
        cv::cvtColor(texture, texture, cv::COLOR_BGR2BGRA);
    }
    // An empty Mat has type CV_8UC1, so a photo that could not be decoded fails here, as do
    // greyscale and 16-bit images.
    KOR_ASSERT((texture.type() == CV_8UC3) || (texture.type() == CV_8UC4));
    return texture;
}

PhotoQueue::PhotoQueue(const std::vector<std::string>& files, int maximumSize, std::size_t ahead, PhotoOpener open)
    : _files(files), _maximumSize(maximumSize), _open(std::move(open)) {
    for (std::size_t i = 0; i < std::min(std::max<std::size_t>(ahead, 1), files.size()); ++i) {
        StartNext();
    }
}

void PhotoQueue::StartNext() {
    const std::string& name = _files.at(_started++);
    PhotoFile photo;
    try {
        photo = _open(name);
    } catch (...) {
        // A failure to open takes its place in the queue as a failed future, so Next throws it at
        // that photo's turn.
        std::promise<cv::Mat> failed;
        failed.set_exception(std::current_exception());
        _pending.push_back(failed.get_future());
        return;
    }
    _pending.push_back(std::async(std::launch::async, [photo = std::move(photo), maximumSize = _maximumSize]() mutable {
        // The file is let go of as soon as it is decoded.
        const PhotoFile held = std::move(photo);
        return ReadPhoto(held, maximumSize);
    }));
}

cv::Mat PhotoQueue::Next() {
    KOR_ASSERT(!_pending.empty());
    std::future<cv::Mat> next = std::move(_pending.front());
    _pending.pop_front();
    // The replacement starts before the wait below, so its decoding can overlap the time the
    // caller is blocked.
    if (_started < _files.size()) {
        StartNext();
    }
    return next.get();
}

} // namespace Kor::Atlas
