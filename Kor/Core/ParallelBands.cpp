#include "Kor/Core/ParallelBands.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "Kor/Core/Thread.h"

namespace Kor {

namespace {

// Counts the bands handed to workers down to zero.
class Pending {
public:
    void Add() {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_count;
    }

    void Done() {
        // Notified under the lock: the waiter cannot return and destroy this before it is released.
        std::lock_guard<std::mutex> lock(_mutex);
        --_count;
        _zero.notify_all();
    }

    void Wait() {
        std::unique_lock<std::mutex> lock(_mutex);
        _zero.wait(lock, [&] { return _count == 0; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _zero;
    unsigned _count = 0;
};

// Threads that stay after their band for the next one, so that a pass split into bands starts
// no thread once enough exist. A band handed over finds an idle thread or gets a new one: every
// band still runs at once with the others, so bands may wait on each other and a band may split
// its own work into bands again without waiting for a thread that never comes.
class Workers {
public:
    static Workers& Instance() {
        static Workers workers;
        return workers;
    }

    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    ~Workers() {
        std::vector<std::unique_ptr<Worker>> all;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (const auto& worker : _all) {
                worker->stop = true;
                worker->wake.notify_one();
            }
            all.swap(_all);
        }
        // Each thread is joined as its worker is destroyed, outside the lock it needs to end.
    }

    // Runs the task on a thread of its own, then counts it done once the thread is idle again;
    // the task must not throw.
    void Run(std::function<void()> task, Pending& pending) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_idle.empty()) {
            Worker* worker = _idle.back();
            _idle.pop_back();
            worker->task = std::move(task);
            worker->pending = &pending;
            worker->wake.notify_one();
            return;
        }
        // Room for every worker to be idle at once is made here, on the caller's thread, where a
        // failure reaches the caller: a worker's own push onto the idle list then never allocates,
        // and so never throws where nothing would catch it.
        _idle.reserve(_all.size() + 1);
        auto worker = std::make_unique<Worker>();
        worker->task = std::move(task);
        worker->pending = &pending;
        Worker& started = *worker;
        _all.push_back(std::move(worker));
        try {
            started.thread = Thread(&Workers::Loop, this, std::ref(started));
        } catch (...) {
            _all.pop_back();
            throw;
        }
    }

private:
    struct Worker {
        std::function<void()> task;
        Pending* pending = nullptr;
        bool stop = false;
        std::condition_variable wake;
        Thread thread;
    };

    void Loop(Worker& worker) {
        std::unique_lock<std::mutex> lock(_mutex);
        while (true) {
            worker.wake.wait(lock, [&] { return worker.task || worker.stop; });
            if (!worker.task) {
                return;
            }
            std::function<void()> task = std::move(worker.task);
            worker.task = nullptr;
            lock.unlock();
            task();
            task = nullptr; // what the task holds goes before the thread counts as idle
            lock.lock();
            // Idle before done: a caller's next pass finds this thread again.
            _idle.push_back(&worker);
            Pending* pending = worker.pending;
            worker.pending = nullptr;
            lock.unlock();
            pending->Done();
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::vector<std::unique_ptr<Worker>> _all;
    std::vector<Worker*> _idle;
};

} // namespace

unsigned BandCount(unsigned cpus) {
    return std::max(1u, cpus);
}

void ParallelBands(std::uint64_t count, const std::function<void(std::uint64_t begin, std::uint64_t end)>& band,
                   unsigned bands) {
    bands = std::max(1u, bands);
    const std::uint64_t size = count / bands;
    const unsigned workers = size > 0 ? bands - 1 : 0;
    // One slot per band, the caller's last, written only by the band's own thread.
    std::vector<std::exception_ptr> failures(workers + 1);
    const auto run = [&](unsigned index, std::uint64_t begin, std::uint64_t end) {
        try {
            band(begin, end);
        } catch (...) {
            failures[index] = std::current_exception();
        }
    };
    Pending pending;
    try {
        for (unsigned i = 0; i < workers; ++i) {
            pending.Add();
            try {
                Workers::Instance().Run([&, i] { run(i, i * size, (i + 1) * size); }, pending);
            } catch (...) {
                pending.Done();
                throw;
            }
        }
        run(workers, workers * size, count);
    } catch (...) {
        failures[workers] = std::current_exception();
    }
    // Also when handing a band over failed: the bands already handed over use this frame.
    pending.Wait();
    for (const auto& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

void IndexedBands(std::uint64_t count, unsigned bands,
                  const std::function<void(unsigned index, std::uint64_t begin, std::uint64_t end)>& band) {
    bands = std::max(1u, bands);
    const std::uint64_t size = count / bands;
    ParallelBands(
        bands,
        [&](std::uint64_t first, std::uint64_t last) {
            for (auto index = static_cast<unsigned>(first); index < last; ++index) {
                band(index, index * size, index + 1 == bands ? count : (index + 1) * size);
            }
        },
        bands);
}

void ParallelPieces(std::uint64_t count, std::uint64_t pieceSize,
                    const std::function<void(std::uint64_t begin, std::uint64_t end)>& piece, unsigned bands) {
    pieceSize = std::max<std::uint64_t>(1, pieceSize);
    const std::uint64_t pieces = count / pieceSize + (count % pieceSize != 0 ? 1 : 0);
    const auto takers =
        static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(std::max(1u, bands), pieces)));
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::uint64_t failedPiece = std::numeric_limits<std::uint64_t>::max();
    std::exception_ptr failure;
    ParallelBands(
        takers,
        [&](std::uint64_t, std::uint64_t) {
            while (!failed.load(std::memory_order_relaxed)) {
                const std::uint64_t index = next.fetch_add(1, std::memory_order_relaxed);
                if (index >= pieces) {
                    return;
                }
                const std::uint64_t begin = index * pieceSize;
                try {
                    piece(begin, std::min(begin + pieceSize, count));
                } catch (...) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (index < failedPiece) {
                        failedPiece = index;
                        failure = std::current_exception();
                    }
                    failed = true;
                }
            }
        },
        takers);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void RunTogether(const std::vector<std::function<void()>>& tasks) {
    const auto count = static_cast<unsigned>(tasks.size());
    ParallelBands(
        count,
        [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t i = begin; i < end; ++i) {
                tasks[i]();
            }
        },
        count);
}

} // namespace Kor
