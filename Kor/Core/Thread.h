#pragma once

#include <thread>
#include <utility>

namespace Kor {

// A std::thread that joins on destruction and before being replaced, instead of terminating
// the process. Its owner makes the thread's function return first.
class Thread {
public:
    Thread() noexcept = default;

    template <typename Function, typename... Arguments>
    explicit Thread(Function&& function, Arguments&&... arguments)
        : m_thread(std::forward<Function>(function), std::forward<Arguments>(arguments)...) {}

    Thread(Thread&& other) noexcept = default;

    Thread& operator=(Thread&& other) noexcept {
        if (this != &other) {
            JoinIfRunning();
            m_thread = std::move(other.m_thread);
        }
        return *this;
    }

    ~Thread() { JoinIfRunning(); }

    bool joinable() const noexcept { return m_thread.joinable(); }
    void join() { m_thread.join(); }
    void detach() { m_thread.detach(); }
    std::thread::id get_id() const noexcept { return m_thread.get_id(); }

private:
    void JoinIfRunning() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    std::thread m_thread;
};

} // namespace Kor
