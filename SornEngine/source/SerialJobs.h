#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "Kor/Core/Thread.h"

namespace Kor::Sorn {

// Runs the jobs posted to it one at a time, in the order they came, on a thread of its own, so
// that work which may wait long for a peer never holds the thread that posts it.
class SerialJobs {
public:
    SerialJobs();
    SerialJobs(const SerialJobs&) = delete;
    SerialJobs& operator=(const SerialJobs&) = delete;
    ~SerialJobs();

    // Does nothing once stopped.
    void Post(std::function<void()> job);
    // Lets the running job finish and drops those still waiting; the owner makes the running job
    // end soon first.
    void Stop();

private:
    void Run();

    std::mutex _mutex;
    std::condition_variable _condition;
    std::deque<std::function<void()>> _jobs;
    bool _stopping = false;
    Thread _thread;
};

} // namespace Kor::Sorn
