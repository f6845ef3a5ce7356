/*
 * Checks a queue that hands move-only entries from producer threads to consumer threads. Push adds
 * an entry, Pop waits until there is one, and TryPop waits for at most the given milliseconds and
 * reports whether it got one. The tests cover order, time-outs, waking of waiting consumers and
 * several producers at once. Results written by a consumer thread are read only after that thread
 * has been joined.
 */
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/ThreadSafeQueue.h"
#include "Support/Patience.h"

namespace Kor {
namespace {

using Queue = ThreadSafeQueue<std::unique_ptr<int>>;

TEST(ThreadSafeQueueTest, HandsOverEntriesInOrderWithoutCopying) {
    Queue queue;
    auto first = std::make_unique<int>(1);
    const int* address = first.get();
    queue.Push(std::move(first));
    queue.Push(nullptr);
    queue.Push(std::make_unique<int>(3));

    std::unique_ptr<int> entry;
    ASSERT_TRUE(queue.TryPop(entry, 0));
    EXPECT_EQ(entry.get(), address) << "the entry itself travels, not a copy";
    ASSERT_TRUE(queue.TryPop(entry, 0));
    EXPECT_EQ(entry, nullptr) << "a null entry is an entry like any other";
    EXPECT_EQ(*queue.Pop(), 3);
}

TEST(ThreadSafeQueueTest, AnEmptyQueueTimesOutAndLeavesTheEntryAlone) {
    Queue queue;
    auto entry = std::make_unique<int>(7);
    const auto start = std::chrono::steady_clock::now();
    // The entry passed in already holds a value, which shows that a time-out does not clear it.
    EXPECT_FALSE(queue.TryPop(entry, 50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(*entry, 7);
    EXPECT_FALSE(queue.TryPop(entry, 0));
}

// A consumer already waiting wakes for the push: the generous time-outs only bound a hang.
TEST(ThreadSafeQueueTest, AWaitingConsumerWakesForAPush) {
    Queue queue;
    std::unique_ptr<int> popped;
    bool got = false;
    std::thread consumer([&] { got = queue.TryPop(popped, Kor::Testing::patientMilliseconds); });
    std::unique_ptr<int> fromPop;
    std::thread blockingConsumer([&] { fromPop = queue.Pop(); });
    queue.Push(std::make_unique<int>(1));
    queue.Push(std::make_unique<int>(2));
    consumer.join();
    blockingConsumer.join();
    ASSERT_TRUE(got);
    ASSERT_NE(popped, nullptr);
    ASSERT_NE(fromPop, nullptr);
    // Either consumer may get either entry, so only the sum is certain: 1 + 2 = 3 in both cases.
    EXPECT_EQ(*popped + *fromPop, 3);
}

// Several producers against one consumer: nothing is lost or duplicated, and each producer's
// entries keep their order.
TEST(ThreadSafeQueueTest, KeepsEveryProducersOrder) {
    constexpr int producers = 4;
    constexpr int perProducer = 2000;
    ThreadSafeQueue<std::unique_ptr<std::pair<int, int>>> queue;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&queue, p] {
            for (int i = 0; i < perProducer; ++i) {
                queue.Push(std::make_unique<std::pair<int, int>>(p, i));
            }
        });
    }
    // Holds the number expected next from each producer. Entries of different producers may
    // interleave freely, but a lost, repeated or swapped entry breaks the count of its own
    // producer.
    std::vector<int> next(producers, 0);
    for (int received = 0; received < producers * perProducer; ++received) {
        const auto entry = queue.Pop();
        ASSERT_EQ(entry->second, next[entry->first]) << "producer " << entry->first;
        ++next[entry->first];
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::unique_ptr<std::pair<int, int>> extra;
    // After 4 * 2000 = 8000 entries and with all producers joined, the queue must be empty, so no
    // waiting time is needed.
    EXPECT_FALSE(queue.TryPop(extra, 0));
}

} // namespace
} // namespace Kor
