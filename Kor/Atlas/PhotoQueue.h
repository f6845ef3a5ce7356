#pragma once

#include <cstddef>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace Kor::Atlas {

// Decodes the atlas photos on worker threads a few files ahead of the one being used, so that
// decoding runs on several cores beside the GPU work while only a few photos are held at once.
// Photos come out in file order as CV_8UC4 (a 3-channel file gains alpha 255); a file that
// fails to decode fails the Next call that reaches it, with the message a direct read gives.
class PhotoQueue {
public:
    // maximumSize: the largest side a GL texture may have; a larger photo is refused before its
    // pixels are decoded. ahead: how many files are decoded at once, at least 1.
    // Destruction waits for the decodes still running (their futures do) and drops their results.
    PhotoQueue(const std::vector<std::string>& files, int maximumSize, std::size_t ahead);
    PhotoQueue(const PhotoQueue&) = delete;
    PhotoQueue& operator=(const PhotoQueue&) = delete;

    // The next photo in file order; no call past the last file.
    cv::Mat Next();

private:
    void StartNext();

    const std::vector<std::string>& _files;
    int _maximumSize;
    std::size_t _started = 0;
    std::deque<std::future<cv::Mat>> _pending;
};

// Reads one photo as PhotoQueue hands it out.
cv::Mat ReadPhoto(const std::string& path, int maximumSize);

} // namespace Kor::Atlas
