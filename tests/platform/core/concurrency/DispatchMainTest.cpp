/*
 * Checks the calls that bring work to the main thread or spread it over workers. The tests run on
 * the main thread themselves, so a block sent there asynchronously runs only once the test turns
 * the event loop with qWaitFor() or processEvents(). Blocks sent synchronously are also served
 * while the main thread waits inside the library's own waiting calls. Delayed blocks follow the
 * installed clock, which lets one test move time by hand.
 */
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/DispatchQueue.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace platform::core;

TEST(Dispatch, KnowsTheMainThread)
{
    EXPECT_TRUE(isMainThread());
    // Starts as true so that the check fails if the thread never writes its answer.
    bool onWorker = true;
    std::thread([&] { onWorker = isMainThread(); }).join();
    EXPECT_FALSE(onWorker);
}

TEST(Dispatch, AsyncMainRunsLaterOnMainInQueueOrder)
{
    std::vector<int> order;
    dispatchAsyncMain([&] { order.push_back(1); });
    // Queued from a worker between two main-thread posts: lands between them.
    std::thread([&] { dispatchAsyncMain([&] { order.push_back(2); }); }).join();
    dispatchAsyncMain([&] { order.push_back(3); });
    EXPECT_TRUE(order.empty()) << "an async block never runs inside the call";
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 3; }, 5000));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Dispatch, SyncMainFromAWorkerBlocksUntilRunOnMain)
{
    std::atomic<bool> workerDone{false};
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> blockFinishedBeforeReturn{false};
    std::atomic<bool> blockRan{false};
    std::thread worker([&] {
        dispatchSyncMain([&] {
            ranOnMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            blockRan = true;
        });
        // Read on the worker straight after the call, so it is true only if the block had run
        // before dispatchSyncMain() returned.
        blockFinishedBeforeReturn = blockRan.load();
        workerDone = true;
    });
    // The loop has to turn before the join: the worker is blocked until the main thread runs its
    // block, and a main thread stuck in join() never would.
    ASSERT_TRUE(QTest::qWaitFor([&] { return workerDone.load(); }, 5000));
    worker.join();
    EXPECT_TRUE(ranOnMain.load());
    EXPECT_TRUE(blockFinishedBeforeReturn.load());
}

TEST(Dispatch, SyncMainOnMainRunsInline)
{
    int value = 0;
    dispatchSyncMain([&] { value = 5; });
    EXPECT_EQ(value, 5);
}

TEST(Dispatch, MainWaitingForAWorkerThatNeedsMainDoesNotDeadlock)
{
    DispatchQueue queue(QStringLiteral("test.needsMain"));
    bool ranOnMain = false;
    // The main thread blocks in sync() while the queue's block waits for the main thread.
    queue.async([&] { dispatchSyncMain([&] { ranOnMain = isMainThread(); }); });
    // This waits for the block above, which itself waits for the main thread, so sync() has to run
    // main-thread blocks while it waits.
    queue.sync([] {});
    EXPECT_TRUE(ranOnMain);
}

TEST(Dispatch, AfterWaitsOnTheManualClock)
{
    auto clock = std::make_shared<ManualClock>();
    ScopedClock installed(clock);
    std::vector<int> fired;
    dispatchAfter(3000, [&] { fired.push_back(3); });
    dispatchAfter(1000, [&] { fired.push_back(1); });
    // Asked for last and from a worker, but due second: the blocks fire by due time, not in the
    // order of the calls.
    std::thread([&] { dispatchAfter(2000, [&] { fired.push_back(2); }); }).join();
    // At 1500 only the block due at 1000 may fire. The next step reaches 3500 and releases those
    // due at 2000 and 3000, in that order.
    clock->advance(1500);
    QCoreApplication::processEvents();
    EXPECT_EQ(fired, (std::vector<int>{1}));
    clock->advance(2000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired.size() == 3; }, 5000));
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(Dispatch, AfterOnTheSystemClockFires)
{
    bool fired = false;
    dispatchAfter(10, [&] { fired = isMainThread(); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired; }, 5000));
}

// The end of a run waits for the workers, including one that needs the main thread to finish, and gives up
// on one that never ends.
TEST(Dispatch, WaitingForBackgroundWorkServesTheMainThreadAndHasADeadline)
{
    std::atomic<bool> finished{false};
    platform::core::detail::runOnWorker([&] {
        // The pause gives the main thread time to be inside waitForBackgroundWork() when the
        // worker asks for it.
        QThread::msleep(50);
        platform::core::dispatchSyncMain([] {});
        finished = true;
    });
    EXPECT_TRUE(platform::core::waitForBackgroundWork(5000));
    EXPECT_TRUE(finished);

    std::atomic<bool> release{false};
    platform::core::detail::runOnWorker([&] {
        while (!release)
            QThread::msleep(5);
    });
    // The worker loops until release is set, so the 100 ms run out and the wait reports false.
    EXPECT_FALSE(platform::core::waitForBackgroundWork(100));
    release = true;
    // The worker reads release from this stack frame, so it must have ended before the test
    // returns.
    EXPECT_TRUE(platform::core::waitForBackgroundWork(5000));
}

// Every index once, on no more threads than asked (the caller's among them), all done before it returns;
// nothing to do, or no thread to spare, is no hang.
TEST(Dispatch, SideBySideCallsEachIndexOnceOnAtMostTheThreadsAskedFor)
{
    struct Case
    {
        size_t count;
        size_t threads;
    };
    // No items, fewer items than threads, no threads asked for, a single thread, and far more
    // items than threads.
    for (const Case c : {Case{0, 4}, Case{1, 4}, Case{3, 0}, Case{7, 1}, Case{100, 4}}) {
        SCOPED_TRACE(testing::Message() << c.count << " on " << c.threads);
        std::vector<std::atomic<int>> calls(c.count);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        forEachSideBySide(c.count, c.threads, [&](size_t i) {
            ++calls[i];
            // The set is shared by all the threads and needs the lock; the counters are atomic and
            // do not.
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        for (size_t i = 0; i < c.count; ++i)
            EXPECT_EQ(calls[i].load(), 1) << i;
        // A limit of 0 counts as 1, since the calling thread still does the work.
        EXPECT_LE(threads.size(), std::max<size_t>(c.threads, 1));
        if (c.count > 0)
            EXPECT_TRUE(threads.count(std::this_thread::get_id()));
    }
}
