#include "Kor/Sorn/Scan/ImageWriter.h"

#include <cstdint>
#include <exception>
#include <utility>

#include <glog/logging.h>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/String.h"

namespace Kor::Sorn {

namespace {

// Images waiting per thread: enough that no thread idles while the caller hands the next one.
constexpr std::size_t queuedPerThread = 2;

} // namespace

// The encoder's own settings are its fastest (a sub filter and run-length compression), which
// keeps up with images arriving from the cameras; the files live only until the scan is
// processed, and a crash loses the scan in capture whether or not they reached the disk.
void WritePng(const cv::Mat& image, const FileSystem::FolderHandle& folder, const std::string& name,
              const std::string& path, const std::string& failure) {
    std::vector<std::uint8_t> bytes;
    try {
        if (!cv::imencode(".png", image, bytes)) {
            KOR_THROW("The PNG encoder refused the image.");
        }
        FileSystem::AtomicFile file(folder, name);
        file.Write(bytes.data(), bytes.size());
        file.Commit(false);
    } catch (const std::exception& error) {
        LOG(ERROR) << failure << EscapedControls(path) << ": " << EscapedControls(error.what());
        KOR_THROW(failure + path);
    }
}

ImageWriter::ImageWriter(unsigned threads)
    : _threadCount(threads > 0 ? threads : 1), _capacity(queuedPerThread * _threadCount) {}

ImageWriter::~ImageWriter() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
        _queue.clear();
    }
    _changed.notify_all();
    _threads.clear();
}

void ImageWriter::Write(const cv::Mat& image, std::shared_ptr<const FileSystem::FolderHandle> folder,
                        const std::string& name, const std::string& path, const std::string& failure) {
    std::unique_lock<std::mutex> lock(_mutex);
    ThrowFailure(lock);
    if (_threads.empty()) {
        for (unsigned k = 0; k < _threadCount; ++k) {
            _threads.emplace_back([this] { Work(); });
        }
    }
    _changed.wait(lock, [&] { return _failure || (_queue.size() < _capacity && _pendingPaths.count(path) == 0); });
    ThrowFailure(lock);
    _queue.push_back({image, std::move(folder), name, path, failure});
    _pendingPaths.insert(path);
    _changed.notify_all();
}

void ImageWriter::Wait() {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [&] { return _pendingPaths.empty(); });
    ThrowFailure(lock);
}

void ImageWriter::ThrowFailure(std::unique_lock<std::mutex>& lock) {
    if (!_failure) {
        return;
    }
    const std::exception_ptr failure = std::exchange(_failure, nullptr);
    lock.unlock();
    std::rethrow_exception(failure);
}

void ImageWriter::Work() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _changed.wait(lock, [&] { return _stopping || !_queue.empty(); });
        if (_stopping) {
            return;
        }
        Job job = std::move(_queue.front());
        _queue.pop_front();
        _changed.notify_all();
        lock.unlock();
        std::exception_ptr failure;
        try {
            WritePng(job.image, *job.folder, job.name, job.path, job.failure);
        } catch (...) {
            failure = std::current_exception();
        }
        job.image.release();
        lock.lock();
        if (failure && !_failure) {
            _failure = failure;
        }
        _pendingPaths.erase(_pendingPaths.find(job.path));
        _changed.notify_all();
    }
}

} // namespace Kor::Sorn
