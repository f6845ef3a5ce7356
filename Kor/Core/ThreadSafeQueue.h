#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace Kor {

// A first-in first-out hand-off from producer threads to a consumer. Entries are moved in and
// out, never copied, so large payloads such as camera images travel by ownership. There is no
// size limit: a producer never blocks, and a slow consumer lets the queue grow.
template <typename T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    void Push(T&& entry) {
        std::lock_guard<std::mutex> lock(_mutex);
        _entries.push_back(std::move(entry));
        _condition.notify_one();
    }

    // Moves the oldest entry into entry when one arrives within the time; false, with entry
    // untouched, otherwise. The deadline is on the steady clock, so changes of the wall clock
    // neither stretch nor cut the wait.
    bool TryPop(T& entry, int timeoutMilliseconds) {
        std::unique_lock<std::mutex> lock(_mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        if (!_condition.wait_until(lock, deadline, [this] { return !_entries.empty(); })) {
            return false;
        }
        entry = std::move(_entries.front());
        _entries.pop_front();
        return true;
    }

    // Waits as long as it takes for an entry.
    T Pop() {
        std::unique_lock<std::mutex> lock(_mutex);
        _condition.wait(lock, [this] { return !_entries.empty(); });
        T entry = std::move(_entries.front());
        _entries.pop_front();
        return entry;
    }

    // The entries waiting now.
    std::size_t Size() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _entries.size();
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _condition;
    std::deque<T> _entries;
};

} // namespace Kor
