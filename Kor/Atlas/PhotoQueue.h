#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Atlas {

// One image file as the decoder reads it: the path that it opens, the name that messages give the
// file, and the descriptor that holds the file open while it is decoded, for a path that resolves
// through that descriptor ("/proc/self/fd/N"), so that nothing is looked up anew by its name. An
// empty path reads as a file that cannot be read.
struct PhotoFile {
    std::string path;
    std::string name;
    UniqueDescriptor held;
};

// Opens the image file of that name, on the thread that builds the atlas. It may throw; the
// failure then comes with the photo, in its turn.
using PhotoOpener = std::function<PhotoFile(const std::string& imageFile)>;

// The file at its path, opened by the decoder itself.
PhotoFile PhotoByPath(const std::string& imageFile);

// Decodes the atlas photos on worker threads a few files ahead of the one being used, so that
// decoding runs on several cores beside the GPU work while only a few photos are held at once.
// Photos come out in file order as CV_8UC4 (a 3-channel file gains alpha 255); a file that
// fails to decode fails the Next call that reaches it, with the message a direct read gives.
class PhotoQueue {
public:
    // maximumSize: the largest side a GL texture may have; a larger photo is refused before its
    // pixels are decoded. ahead: how many files are decoded at once, at least 1. The opener opens
    // each file before it is decoded.
    // Destruction waits for the decodes still running (their futures do) and drops their results.
    PhotoQueue(const std::vector<std::string>& files, int maximumSize, std::size_t ahead,
               PhotoOpener open = PhotoByPath);
    PhotoQueue(const PhotoQueue&) = delete;
    PhotoQueue& operator=(const PhotoQueue&) = delete;

    // The next photo in file order; no call past the last file.
    cv::Mat Next();

private:
    void StartNext();

    const std::vector<std::string>& _files;
    int _maximumSize;
    PhotoOpener _open;
    std::size_t _started = 0;
    std::deque<std::future<cv::Mat>> _pending;
};

// Reads one photo as PhotoQueue hands it out.
cv::Mat ReadPhoto(const std::string& path, int maximumSize);
cv::Mat ReadPhoto(const PhotoFile& photo, int maximumSize);

} // namespace Kor::Atlas
