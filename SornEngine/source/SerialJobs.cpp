/*
 * Posted jobs pass through a mutex-guarded queue to one worker thread, which sleeps until a job
 * arrives or stopping begins; stopping is final, and later posts are discarded.
 */
#include "SerialJobs.h"

#include <exception>
#include <utility>

#include <glog/logging.h>

#include "Kor/Core/String.h"

namespace Kor::Sorn {

// The thread member is declared last, so the mutex, queue and flag that Run uses exist before it
// starts.
SerialJobs::SerialJobs() : _thread([this] { Run(); }) {}

SerialJobs::~SerialJobs() {
    Stop();
}

void SerialJobs::Stop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
        _jobs.clear();
    }
    _condition.notify_all();
    // Must happen with the mutex released, because the worker needs it to see the flag and leave.
    _thread = Thread();
}

void SerialJobs::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopping) {
            return;
        }
        _jobs.push_back(std::move(job));
    }
    _condition.notify_all();
}

void SerialJobs::Run() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _condition.wait(lock, [this] { return _stopping || !_jobs.empty(); });
        if (_stopping) {
            return;
        }
        auto job = std::move(_jobs.front());
        _jobs.pop_front();
        // Released while the job runs, so Post and Stop are not held up by a long job.
        lock.unlock();
        try {
            job();
        } catch (const std::exception& error) {
            // A job reports its own failures; one that escapes must not end the process.
            LOG(ERROR) << "A background job failed: " << EscapedControls(error.what());
        }
        lock.lock();
    }
}

} // namespace Kor::Sorn
