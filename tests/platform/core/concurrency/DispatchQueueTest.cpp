/*
 * Checks the order, exclusion and lifetime rules of serial and concurrent dispatch queues. A
 * serial queue runs one block at a time; a concurrent one runs blocks side by side, except for
 * barriers, which run alone between the blocks queued before and after them. Many tests end with
 * an empty sync() or syncBarrier(), which returns only when the earlier blocks are done, so that
 * results can be read without a lock. The last tests destroy queues with work still pending, even
 * from inside their own blocks. Gates and short sleeps hold blocks back so that a broken rule has
 * time to show.
 */
#include "platform/core/DispatchQueue.h"

#include "tests/support/Gate.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace platform::core;
using quendel::test::Gate;

TEST(DispatchQueue, SerialRunsBlocksOneAtATimeInOrder)
{
    DispatchQueue queue(QStringLiteral("test.serial"));
    std::vector<int> seen;
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            // fetch_add() gives the value from before the addition, so anything but 0 means
            // another block was between its two counter steps.
            if (running.fetch_add(1) != 0)
                ++overlap;
            seen.push_back(i);
            running.fetch_sub(1);
        });
    }
    // Queued behind the 200 blocks, so they have all run when it returns. The vector needs no lock
    // because the blocks never overlap.
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_EQ(overlap.load(), 0);
}

TEST(DispatchQueue, SyncRunsOnCallerAfterEarlierBlocksAndReturnsAfterRunning)
{
    DispatchQueue queue(QStringLiteral("test.sync"));
    Gate gate;
    std::vector<int> order;
    // Held at the gate for about 20 ms, so that the sync() below arrives while this block is
    // unfinished. A sync() that did not wait its turn would record 2 before 1.
    queue.async([&] {
        gate.wait();
        order.push_back(1);
    });
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.open();
    });
    Qt::HANDLE caller = QThread::currentThreadId();
    Qt::HANDLE ranOn = nullptr;
    queue.sync([&] {
        order.push_back(2);
        ranOn = QThread::currentThreadId();
    });
    opener.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ranOn, caller);
    EXPECT_EQ(queue.syncResult([] { return 42; }), 42);
}

// A nested sync() that queued itself behind the block it is called from would wait for ever, so it
// has to run at once on both kinds of queue.
TEST(DispatchQueue, SyncFromInsideItsOwnQueueRunsInline)
{
    for (auto kind : {DispatchQueue::Kind::Serial, DispatchQueue::Kind::Concurrent}) {
        DispatchQueue queue(QStringLiteral("test.reentrant"), kind);
        std::atomic<int> ran{0};
        queue.sync([&] {
            EXPECT_TRUE(queue.isCurrent());
            EXPECT_EQ(DispatchQueue::currentLabel(), QStringLiteral("test.reentrant"));
            queue.sync([&] { ++ran; });
        });
        EXPECT_EQ(ran.load(), 1);
        EXPECT_FALSE(queue.isCurrent());
        // Outside a block there is no current queue, and the label is null.
        EXPECT_TRUE(DispatchQueue::currentLabel().isNull());
    }
}

TEST(DispatchQueue, ConcurrentQueueRunsBlocksTogether)
{
    DispatchQueue queue(QStringLiteral("test.concurrent"), DispatchQueue::Kind::Concurrent);
    constexpr int Blocks = 4;
    std::mutex mutex;
    std::condition_variable cond;
    int arrived = 0;
    std::atomic<int> allMet{0};
    // Each block waits until all of them have started: only possible when they run side by side.
    for (int i = 0; i < Blocks; ++i) {
        queue.async([&] {
            std::unique_lock lock(mutex);
            ++arrived;
            cond.notify_all();
            // Waiting releases the mutex, so the other blocks can arrive. If they ran one after
            // another, the first would give up after 5 s and the test would fail instead of
            // hanging.
            if (cond.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == Blocks; }))
                ++allMet;
        });
    }
    // Runs only after the four blocks have ended, so the count is final and the locals they refer
    // to are no longer in use.
    queue.syncBarrier([] {});
    EXPECT_EQ(allMet.load(), Blocks);
}

TEST(DispatchQueue, BarrierRunsAloneBetweenReadersQueuedBeforeAndAfter)
{
    DispatchQueue queue(QStringLiteral("test.rw"), DispatchQueue::Kind::Concurrent);
    std::atomic<int> readers{0};
    std::atomic<bool> writing{false};
    std::atomic<int> violations{0};
    std::atomic<int> readsBefore{0}, readsAfter{0};
    // The -1 tells a barrier that never ran from one that saw no finished reads.
    std::atomic<int> barrierSawReadsBefore{-1};
    // Builds a reader that counts itself in while it runs and reports a violation if the barrier
    // is writing. The counter passed in belongs to the test, so the returned block may refer to it
    // after read() has returned.
    auto read = [&](std::atomic<int> &counter) {
        return [&] {
            ++readers;
            if (writing)
                ++violations;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++counter;
            --readers;
        };
    };
    for (int i = 0; i < 8; ++i)
        queue.async(read(readsBefore));
    queue.asyncBarrier([&] {
        // Set for the whole barrier so that a reader starting meanwhile notices it. The barrier
        // also looks for readers at both ends of its 10 ms: the first look finds one that had not
        // finished, the second one that came in too early.
        writing = true;
        if (readers != 0)
            ++violations;
        // All 8 earlier reads must be complete here, not merely started.
        barrierSawReadsBefore = readsBefore.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (readers != 0)
            ++violations;
        writing = false;
    });
    for (int i = 0; i < 8; ++i)
        queue.async(read(readsAfter));
    // A synchronous barrier waits for everything before it and is itself exclusive.
    queue.syncBarrier([&] {
        if (readers != 0)
            ++violations;
    });
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(barrierSawReadsBefore.load(), 8);
    EXPECT_EQ(readsAfter.load(), 8);
}

TEST(DispatchQueue, SyncReadsWaitForAQueuedBarrier)
{
    DispatchQueue queue(QStringLiteral("test.cache"), DispatchQueue::Kind::Concurrent);
    int value = 0;
    Gate gate;
    queue.asyncBarrier([&] {
        gate.wait();
        value = 7;
    });
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.open();
    });
    // Asked for while the barrier is held at the gate. A read let past it would return 0; the
    // plain int is protected by nothing but the queue's order.
    const int read = queue.syncResult([&] { return value; });
    opener.join();
    EXPECT_EQ(read, 7);
}

TEST(DispatchQueue, DestructionRunsEveryQueuedBlockFirst)
{
    std::atomic<int> ran{0};
    {
        // The blocks need about 10 ms in total, far longer than queuing them takes, so the
        // destructor at the end of this scope finds most of them still waiting.
        DispatchQueue queue(QStringLiteral("test.drain"));
        for (int i = 0; i < 50; ++i) {
            queue.async([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(DispatchQueue, HandleReleasedFromItsOwnBlockDoesNotDeadlock)
{
    auto queue = DispatchQueue::serial(QStringLiteral("test.self"));
    std::atomic<bool> later{false};
    // The handle is moved into the block below, so the queue is reached through this pointer, both
    // for that call and inside the block.
    auto *raw = queue.get();
    Gate done;
    raw->async([&, q = std::move(queue)]() mutable {
        // Queued before the handle is dropped, so it must still run although the queue's last
        // owner is gone by then.
        raw->async([&] {
            later = true;
            done.open();
        });
        q.reset(); // the last handle goes away inside the queue
    });
    EXPECT_TRUE(done.wait());
    EXPECT_TRUE(later.load());
}

TEST(DispatchQueue, ABlockHoldingTheLastHandleIsLetGoWithoutDeadlock)
{
    // The block only captures the queue's owner: the queue itself drops the last reference once the block
    // ran, as when a context's last owner is a block queued on the context's own queue.
    struct Owner
    {
        // The destructor releases this before it sets the flag. With the last reference, the flag
        // therefore turns true only after the queue's own destructor has returned.
        std::shared_ptr<DispatchQueue> queue;
        std::atomic<bool> *gone = nullptr;
        ~Owner()
        {
            queue.reset();
            *gone = true;
        }
    };
    // Both kinds are tried, through a pointer to the function that creates them.
    for (const auto make : {&DispatchQueue::serial, &DispatchQueue::concurrent}) {
        std::atomic<bool> gone{false};
        auto owner = std::make_shared<Owner>();
        owner->queue = make(QStringLiteral("test.last-handle"));
        owner->gone = &gone;
        DispatchQueue *raw = owner->queue.get();
        // From here the empty block is the only owner. Once it is let go the queue may be gone, so
        // raw is not used again.
        raw->async([owner = std::move(owner)] {});
        QElapsedTimer patience;
        patience.start();
        // Polls with a limit, so a deadlock shows as a failed check rather than a test that never
        // ends.
        while (!gone && patience.elapsed() < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(gone) << "the queue's destructor waits for the very block that let it go";
    }
}

TEST(DispatchQueue, ManyQueuesWaitingOnEachOtherDoNotStarveThePool)
{
    // More blocked blocks than cores: the pool must grow instead of deadlocking.
    constexpr int Count = 32;
    DispatchQueue gateQueue(QStringLiteral("test.gate"), DispatchQueue::Kind::Concurrent);
    Gate gate;
    std::atomic<int> done{0};
    std::vector<std::unique_ptr<DispatchQueue>> queues;
    for (int i = 0; i < Count; ++i) {
        queues.push_back(std::make_unique<DispatchQueue>(QStringLiteral("test.q%1").arg(i)));
        // Each block keeps a thread busy until the gate opens, 32 in all.
        queues.back()->async([&] {
            if (gate.wait())
                ++done;
        });
    }
    // The gate is opened by one more queued block, which needs a thread of its own while the
    // others are all blocked.
    gateQueue.async([&] { gate.open(); });
    // Destroying the queues waits for their blocks, so the count is final when it is read.
    queues.clear();
    EXPECT_EQ(done.load(), Count);
}
