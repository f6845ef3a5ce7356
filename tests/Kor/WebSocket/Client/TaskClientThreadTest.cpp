/*
 * Uses one TaskClient from several threads at once, against a TestTaskServer. The tests cover
 * sending and waiting in parallel, taking a task while others wait on it, and sending buffers side
 * by side. Worker threads record what they see in atomics or in slots of their own, and the main
 * thread checks the totals after joining them. The joins also keep the client and the server alive
 * for as long as a thread uses them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Kor/Core/Exception.h"
#include "Kor/WebSocket/TaskClient.h"
#include "Support/Patience.h"
#include "Support/TestTaskServer.h"

namespace {

using Kor::Testing::TestTaskServer;
using Kor::WebSocket::Task;
using Kor::WebSocket::TaskClient;
using Kor::WebSocket::TaskState;
using nlohmann::json;

// Threads create tasks by name, send them and wait for their results at once, while another
// thread lists the tracked tasks: every task gets its own index and its own output back.
TEST(TaskClientThreads, SendAndWaitAtOnce) {
    TestTaskServer server;
    TaskClient client;
    client.Connect("127.0.0.1", server.LocalPort());
    constexpr int threadCount = 6;
    constexpr int tasksPerThread = 40;
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed.
    std::vector<std::vector<std::int64_t>> indexes(threadCount);
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::thread lister([&] {
        while (!done) {
            for (const auto& task : client.Tasks()) {
                if (!task.contains("Index")) {
                    ++failures;
                }
            }
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < tasksPerThread; ++i) {
                auto task = client.SendTask("Echo");
                indexes[t].push_back(task.Index());
                auto finished = client.GetCompletedTask(task, Kor::Testing::patientMilliseconds);
                // An "Echo" without input must come back with a null Output.
                if (finished.State() != TaskState::Completed || !finished.at("Output").is_null()) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Set only after the workers have ended, so the lister reads the task list during the whole
    // run.
    done = true;
    lister.join();
    EXPECT_EQ(failures, 0);
    std::set<std::int64_t> unique;
    for (const auto& list : indexes) {
        unique.insert(list.begin(), list.end());
    }
    EXPECT_EQ(unique.size(), std::size_t(threadCount * tasksPerThread));
    // 6 threads with 40 tasks each give 240 different indexes. With 239 as the highest, the
    // numbers run from 0 without a gap.
    EXPECT_EQ(*unique.rbegin(), threadCount * tasksPerThread - 1);
    EXPECT_TRUE(client.Tasks().empty());
}

// Several threads wait on one task while another takes it away: each waiter either sees it
// finished or learns that it is gone, never reads a removed entry.
TEST(TaskClientThreads, WaitersOfATaskTakenByAnotherThread) {
    TestTaskServer server;
    TaskClient client;
    client.Connect("127.0.0.1", server.LocalPort());
    for (int round = 0; round < 20; ++round) {
        const auto task = client.SendTask("Echo");
        std::atomic<int> outcomes{0};
        std::vector<std::thread> waiters;
        for (int w = 0; w < 4; ++w) {
            waiters.emplace_back([&] {
                try {
                    // Each waiter needs its own copy, because WaitForUpdate writes the new state
                    // into it.
                    Task copy = task;
                    while (copy.State() <= TaskState::Started && client.WaitForUpdate(copy, 10000)) {
                    }
                    ++outcomes;
                } catch (const Kor::Exception& exception) {
                    // Only the error for a task that is gone counts as a proper outcome. With any
                    // other message the total stays below 4 and the round fails.
                    if (exception.Message() == "Task index " + std::to_string(task.Index()) + " does not exist.") {
                        ++outcomes;
                    }
                }
            });
        }
        // Takes the task while the waiters may still be in their loops, so they can find it
        // finished or already removed.
        EXPECT_EQ(client.GetFinishedTask(task, Kor::Testing::patientMilliseconds).State(), TaskState::Completed);
        for (auto& waiter : waiters) {
            waiter.join();
        }
        EXPECT_EQ(outcomes, 4);
    }
}

// Buffers sent from several threads at once stay whole: each header is followed by its own bytes.
TEST(TaskClientThreads, BuffersSentFromSeveralThreads) {
    TestTaskServer server;
    TaskClient client;
    client.Connect("127.0.0.1", server.LocalPort());
    constexpr int threadCount = 4;
    std::vector<Task> tasks;
    for (int t = 0; t < threadCount; ++t) {
        tasks.push_back(client.SendTask("EchoBuffer"));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            // Length and letter differ per thread, from 100000 times 'a' to 100003 times 'd', so a
            // header paired with another thread's bytes shows up in the comparison below.
            const std::string bytes(100000 + t, static_cast<char>('a' + t));
            client.SendBuffer(Kor::WebSocket::Buffer::Message(tasks[t], 0, bytes.size()), bytes.data(), bytes.size());
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < threadCount; ++t) {
        EXPECT_EQ(client.GetCompletedTask(tasks[t], Kor::Testing::patientMilliseconds).State(), TaskState::Completed);
        EXPECT_EQ(client.GetBuffer(tasks[t], 0, Kor::Testing::patientMilliseconds).data,
                  std::string(100000 + t, static_cast<char>('a' + t)));
    }
}

} // namespace
