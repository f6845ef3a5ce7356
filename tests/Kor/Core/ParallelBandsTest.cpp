#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/ParallelBands.h"
#include "Support/Patience.h"

namespace Kor {
namespace {

using Band = std::pair<std::uint64_t, std::uint64_t>;

struct Run {
    std::vector<Band> bands;  // in the order the bands ran
    std::vector<std::thread::id> threads;
};

Run Record(std::uint64_t count, unsigned bandCount) {
    Run run;
    std::mutex mutex;
    ParallelBands(
        count,
        [&](std::uint64_t begin, std::uint64_t end) {
            std::lock_guard<std::mutex> lock(mutex);
            run.bands.emplace_back(begin, end);
            run.threads.push_back(std::this_thread::get_id());
        },
        bandCount);
    std::sort(run.bands.begin(), run.bands.end());
    return run;
}

TEST(ParallelBands, EveryItemIsInExactlyOneBand) {
    const struct {
        const char* name;
        std::uint64_t count;
        unsigned bands;
        std::vector<Band> expected;
    } cases[] = {
        {"even split", 8, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},
        {"remainder to the caller's last band", 10, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 10}}},
        {"fewer items than bands: the caller alone", 3, 4, {{0, 3}}},
        {"one band", 5, 1, {{0, 5}}},
        {"no items", 0, 4, {{0, 0}}},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(Record(row.count, row.bands).bands, row.expected) << row.name;
    }
}

TEST(ParallelBands, NoHardwareThreadCountMeansTheCallerWorksAlone) {
    EXPECT_EQ(BandCount(0), 1u);
    EXPECT_EQ(BandCount(1), 1u);
    EXPECT_EQ(BandCount(12), 12u);
    const auto run = Record(100, BandCount(0));
    EXPECT_EQ(run.bands, (std::vector<Band>{{0, 100}}));
    EXPECT_EQ(run.threads, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(Record(100, 0).bands, (std::vector<Band>{{0, 100}})) << "zero bands count as one";
}

// The failing band throws at once; the others only end after they have seen it fail and then
// still work a while. A caller that got the failure before they ended could free their data.
TEST(ParallelBands, AFailureReachesTheCallerOnlyAfterEveryBandEnded) {
    constexpr unsigned bands = 4;
    for (const std::uint64_t failing : {std::uint64_t{0}, std::uint64_t{bands - 1}}) {
        std::atomic<bool> failed{false};
        std::atomic<unsigned> ended{0};
        const auto band = [&](std::uint64_t begin, std::uint64_t) {
            if (begin == failing) {
                failed = true;
                throw std::runtime_error("band " + std::to_string(begin));
            }
            while (!failed) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 1000; ++i) {
                std::this_thread::yield();
            }
            ++ended;
        };
        try {
            ParallelBands(bands, band, bands);
            ADD_FAILURE() << "no failure reached the caller";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), "band " + std::to_string(failing));
            EXPECT_EQ(ended.load(), bands - 1) << "failing band " << failing;
        }
    }
}

TEST(ParallelBands, TheFirstFailingBandIsReported) {
    std::atomic<unsigned> ran{0};
    try {
        ParallelBands(
            6,
            [&](std::uint64_t begin, std::uint64_t) {
                ++ran;
                if (begin >= 2) {
                    throw std::runtime_error("band " + std::to_string(begin));
                }
            },
            3);
        ADD_FAILURE() << "no failure reached the caller";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "band 2");
    }
    EXPECT_EQ(ran.load(), 3u);
}

// A pass run many times over (a decoder's passes, a scan's captures) must not start threads each
// time: the workers of one call run the bands of the next, with what they keep per thread.
TEST(ParallelBands, LaterCallsRunOnTheThreadsOfEarlierOnes) {
    constexpr unsigned bands = 4;
    thread_local bool ranBefore = false;
    std::atomic<unsigned> onNewThreads{0};
    const auto pass = [&] {
        // The bands wait for each other, so that each ran on a thread of its own.
        std::atomic<unsigned> started{0};
        ParallelBands(
            bands,
            [&](std::uint64_t, std::uint64_t) {
                if (!ranBefore) {
                    ranBefore = true;
                    ++onNewThreads;
                }
                ++started;
                while (started < bands) {
                    std::this_thread::yield();
                }
            },
            bands);
    };
    pass();
    onNewThreads = 0;
    for (int i = 0; i < 5; ++i) {
        pass();
    }
    EXPECT_EQ(onNewThreads.load(), 0u);
}

// Bands that split their own work again must all get under way, however many there are at once.
TEST(ParallelBands, BandsMaySplitTheirWorkAgain) {
    std::atomic<std::uint64_t> items{0};
    ParallelBands(
        6,
        [&](std::uint64_t begin, std::uint64_t end) {
            ParallelBands((end - begin) * 10, [&](std::uint64_t from, std::uint64_t to) { items += to - from; }, 5);
        },
        6);
    EXPECT_EQ(items.load(), 60u);
}

std::vector<Band> RecordPieces(std::uint64_t count, std::uint64_t pieceSize, unsigned bands) {
    std::vector<Band> pieces;
    std::mutex mutex;
    ParallelPieces(
        count, pieceSize,
        [&](std::uint64_t begin, std::uint64_t end) {
            std::lock_guard<std::mutex> lock(mutex);
            pieces.emplace_back(begin, end);
        },
        bands);
    std::sort(pieces.begin(), pieces.end());
    return pieces;
}

TEST(ParallelPieces, EveryItemIsInExactlyOnePiece) {
    const struct {
        const char* name;
        std::uint64_t count;
        std::uint64_t pieceSize;
        unsigned bands;
        std::vector<Band> expected;
    } cases[] = {
        {"even pieces", 6, 2, 2, {{0, 2}, {2, 4}, {4, 6}}},
        {"the last piece takes the rest", 7, 3, 4, {{0, 3}, {3, 6}, {6, 7}}},
        {"more bands than pieces", 4, 3, 8, {{0, 3}, {3, 4}}},
        {"one band takes every piece", 5, 2, 1, {{0, 2}, {2, 4}, {4, 5}}},
        {"a piece of no size counts as one item", 3, 0, 2, {{0, 1}, {1, 2}, {2, 3}}},
        {"no items: no piece", 0, 4, 4, {}},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(RecordPieces(row.count, row.pieceSize, row.bands), row.expected) << row.name;
    }
}

// The first piece is held until every other piece has run: with shares fixed beforehand, the
// band holding it would also hold the pieces after it, and the pass would never end. Free
// threads take them instead.
TEST(ParallelPieces, FreeThreadsTakeThePiecesASlowOneWouldHold) {
    constexpr std::uint64_t pieces = 12;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t others = 0;
    bool waitedInVain = false;
    ParallelPieces(
        pieces, 1,
        [&](std::uint64_t begin, std::uint64_t) {
            std::unique_lock<std::mutex> lock(mutex);
            if (begin == 0) {
                waitedInVain = !changed.wait_for(lock, Kor::Testing::patientTime, [&] { return others == pieces - 1; });
            } else {
                ++others;
                changed.notify_all();
            }
        },
        2);
    EXPECT_FALSE(waitedInVain);
    EXPECT_EQ(others, pieces - 1);
}

// After a failure no new piece starts, the caller gets the failure only once every band has
// ended, and of several failures the one of the lowest piece.
TEST(ParallelPieces, TheLowestFailingPieceIsReportedAfterEveryBandEnded) {
    constexpr unsigned bands = 3;
    std::atomic<unsigned> failures{0};
    std::atomic<unsigned> ended{0};
    std::atomic<unsigned> started{0};
    try {
        ParallelPieces(
            100, 1,
            [&](std::uint64_t begin, std::uint64_t) {
                ++started;
                // The first pieces of every band fail together, so that each band has failed.
                if (begin < bands) {
                    while (started < bands) {
                        std::this_thread::yield();
                    }
                    ++failures;
                    while (failures < bands) {
                        std::this_thread::yield();
                    }
                    for (int i = 0; i < 1000 * static_cast<int>(bands - begin); ++i) {
                        std::this_thread::yield();
                    }
                    ++ended;
                    throw std::runtime_error("piece " + std::to_string(begin));
                }
            },
            bands);
        ADD_FAILURE() << "no failure reached the caller";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "piece 0");
    }
    EXPECT_EQ(ended.load(), bands);
    EXPECT_EQ(started.load(), bands) << "pieces started after the failure";
}

// Tasks that wait on each other finish only when they run at once; the last runs on the caller.
TEST(RunTogether, RunsEveryTaskAtOnceTheLastOnTheCaller) {
    std::promise<void> firstStarted, secondStarted;
    std::thread::id lastThread;
    RunTogether({[&] {
                     firstStarted.set_value();
                     secondStarted.get_future().wait();
                 },
                 [&] {
                     secondStarted.set_value();
                     firstStarted.get_future().wait();
                 },
                 [&] { lastThread = std::this_thread::get_id(); }});
    EXPECT_EQ(lastThread, std::this_thread::get_id());
    RunTogether({}); // nothing to run
}

// The caller learns of a failure only once every task has ended, and of the first in list order.
TEST(RunTogether, TheFirstFailingTaskIsReportedAfterEveryTaskEnded) {
    std::promise<void> failedLast;
    std::future<void> lastFailure = failedLast.get_future();
    bool firstEnded = false;
    std::string message;
    try {
        RunTogether({[&] {
                         lastFailure.wait();
                         firstEnded = true;
                     },
                     [] { throw std::runtime_error("second"); },
                     [&] {
                         failedLast.set_value();
                         throw std::runtime_error("last");
                     }});
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "second");
    EXPECT_TRUE(firstEnded);
}

} // namespace
} // namespace Kor
