#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/Thread.h"

namespace Kor::Sorn {

// Writes the image as PNG to the file of that name in the folder held open, never through a link,
// whole or not at all, without waiting for the disk. The path names the file in sentences: a
// failure is logged with its cause and thrown as failure followed by the path.
void WritePng(const cv::Mat& image, const FileSystem::FolderHandle& folder, const std::string& name,
              const std::string& path, const std::string& failure);

// Encodes images as PNG and writes them on threads of its own, so that whoever receives images
// takes the next one while earlier ones are being compressed. Only a few images per thread wait,
// so a disk slower than the arriving images holds the caller up instead of filling the memory.
// Threads start with the first image.
class ImageWriter {
public:
    explicit ImageWriter(unsigned threads);
    // Writes of images still waiting are dropped; those under way end first.
    ~ImageWriter();
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    // Queues the image for the file of that name in the folder, at the path. Its pixels are shared, not copied: the
    // caller leaves them as they are. An image for a path that an earlier one is still queued for waits until that one
    // is written, so the file keeps the image queued last. A failed earlier write is thrown first, as WritePng words
    // it, and then forgotten.
    void Write(const cv::Mat& image, std::shared_ptr<const FileSystem::FolderHandle> folder, const std::string& name,
               const std::string& path, const std::string& failure);
    // Returns once every queued image is written; throws the first failure, as Write does.
    void Wait();

private:
    struct Job {
        cv::Mat image;
        std::shared_ptr<const FileSystem::FolderHandle> folder;
        std::string name;
        std::string path;
        std::string failure;
    };

    void Work();
    void ThrowFailure(std::unique_lock<std::mutex>& lock);

    const unsigned _threadCount;
    const std::size_t _capacity;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Job> _queue;
    std::multiset<std::string> _pendingPaths; // queued or being written
    std::exception_ptr _failure;
    bool _stopping = false;
    std::vector<Kor::Thread> _threads;
};

} // namespace Kor::Sorn
