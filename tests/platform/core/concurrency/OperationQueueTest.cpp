/*
 * Checks how operations move through a queue: waiting for dependencies, starting within the
 * queue's limit, and ending by running, by being cancelled or by saying so later from another
 * thread. A cancelled operation that never started still finishes, which frees whatever depends on
 * it. Completion blocks run after an operation is finished but before its waiters and dependents
 * go on. The helpers record order, overlap and runs from any thread. The tests on the main queue
 * need the main thread to turn its event loop or to wait through the operation calls, since
 * nothing else runs that work.
 */
#include "platform/core/OperationQueue.h"
#include "platform/core/Dispatch.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace platform::core;

namespace {

// Records the order in which things happen, from any thread.
class Journal
{
public:
    void add(const QString &entry)
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(entry);
    }
    // Returns a copy made under the lock, so a test can compare it while other threads are still
    // adding.
    std::vector<QString> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    // Gives the position of the first match, or -1 when the entry was never added.
    int indexOf(const QString &entry) const
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find(m_entries.begin(), m_entries.end(), entry);
        return it == m_entries.end() ? -1 : int(it - m_entries.begin());
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex m_mutex;
    std::vector<QString> m_entries;
};

// Counts how many operations run at once, holding each for a short moment.
struct Concurrency
{
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
    void enter()
    {
        const int n = ++now;
        int p = peak.load();
        // Raises the peak without a lock. A failed exchange loads the current peak into p, so the
        // loop ends once another thread has stored as much: with n = 3 and p = 2, a thread that
        // stores 3 first makes p 3 and there is nothing left to do.
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        // Stays counted for 5 ms so that operations allowed to run together really overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --now;
    }
};

// Counts the runs of main(), so a test can tell an operation that ran from one that finished by
// being cancelled, where the count stays 0.
class CountingOperation : public Operation
{
public:
    std::atomic<int> mainRuns{0};

protected:
    void main() override { ++mainRuns; }
};

// Finishes later, from another thread, like work handed to a service that answers asynchronously.
class LaterOperation : public Operation
{
public:
    // Keeps the operation executing after main() has returned, until finish() is called.
    bool isAsynchronous() const override { return true; }
    void complete() { finish(); }
    // Set inside main(), so it can be seen as true a moment before main() has actually returned.
    std::atomic<bool> mainReturned{false};

protected:
    void main() override { mainReturned = true; }
};

} // namespace

TEST(OperationQueue, OneAtATimeRunsInAddedOrder)
{
    OperationQueue queue(QStringLiteral("QDTestSerialQueue"));
    queue.setMaxConcurrentOperationCount(1);
    EXPECT_EQ(queue.maxConcurrentOperationCount(), 1);
    EXPECT_EQ(queue.name(), QStringLiteral("QDTestSerialQueue"));
    Journal journal;
    Concurrency concurrency;
    for (int i = 0; i < 20; ++i) {
        queue.addOperation([&, i] {
            concurrency.enter();
            journal.add(QString::number(i));
        });
    }
    // The blocks refer to locals of this test, and the results are complete only when the last of
    // them has ended.
    queue.waitUntilAllOperationsAreFinished();
    std::vector<QString> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back(QString::number(i));
    EXPECT_EQ(journal.entries(), expected);
    EXPECT_EQ(concurrency.peak.load(), 1);
    EXPECT_EQ(queue.operationCount(), 0);
}

TEST(OperationQueue, MaxConcurrencyIsHonouredAndUsed)
{
    for (int limit : {2, 3}) {
        OperationQueue queue(QStringLiteral("QDTestLimited"));
        queue.setMaxConcurrentOperationCount(limit);
        Concurrency concurrency;
        std::vector<std::shared_ptr<Operation>> ops;
        for (int i = 0; i < 12; ++i)
            ops.push_back(BlockOperation::create([&] { concurrency.enter(); }));
        // With true the call returns only after all twelve have finished, so the peak and the
        // finished flags can be checked right away.
        queue.addOperations(ops, true);
        EXPECT_LE(concurrency.peak.load(), limit);
        // The lower bound is 2 for a limit of 3 as well, because reaching the full limit depends
        // on how the threads are scheduled.
        EXPECT_GE(concurrency.peak.load(), 2) << "operations of a queue with room for several never overlapped";
        for (const auto &op : ops)
            EXPECT_TRUE(op->isFinished());
    }
}

TEST(OperationQueue, DependenciesHoldAcrossQueues)
{
    OperationQueue first(QStringLiteral("QDTestFirst"));
    OperationQueue second(QStringLiteral("QDTestSecond"));
    Journal journal;
    auto a = BlockOperation::create([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        journal.add(QStringLiteral("a"));
    });
    a->setCompletionBlock([&] { journal.add(QStringLiteral("a-done")); });
    auto b = BlockOperation::create([&] { journal.add(QStringLiteral("b")); });
    auto c = BlockOperation::create([&] { journal.add(QStringLiteral("c")); });
    b->addDependency(a);
    c->addDependency(a);
    // c needs both: b sits in the other queue and a behind c in the same one, so neither the order
    // of adding nor a single queue can give the expected result.
    c->addDependency(b);
    // Dependents are queued first so that only the dependencies can hold them back.
    second.addOperation(c);
    first.addOperation(b);
    second.addOperation(a);
    EXPECT_FALSE(c->isReady());
    // Waiting for c is enough, since it cannot start before a and b have finished.
    c->waitUntilFinished();
    // A dependency's completion callback has run before its dependents start.
    EXPECT_EQ(journal.entries(), (std::vector<QString>{"a", "a-done", "b", "c"}));
    EXPECT_EQ(c->dependencies().size(), 2u);
}

TEST(OperationQueue, CancelledBeforeStartFinishesWithoutRunning)
{
    OperationQueue queue(QStringLiteral("QDTestCancel"));
    // Nothing may start while the queue is suspended, so op is certain to be cancelled before it
    // could run.
    queue.setSuspended(true);
    auto op = std::make_shared<CountingOperation>();
    std::atomic<int> completions{0};
    op->setCompletionBlock([&] { ++completions; });
    auto blocker = std::make_shared<CountingOperation>();
    auto dependent = std::make_shared<CountingOperation>();
    dependent->addDependency(op);
    // op waits on an operation that never runs; cancelling it must still end it.
    op->addDependency(blocker);
    queue.addOperation(op);
    queue.addOperation(dependent);
    // Only op and dependent count; blocker is in no queue.
    EXPECT_EQ(queue.operationCount(), 2);
    // Ends op although its queue is suspended and its dependency is unfinished. The completion
    // block runs all the same, once.
    op->cancel();
    op->waitUntilFinished();
    EXPECT_TRUE(op->isCancelled());
    EXPECT_TRUE(op->isFinished());
    EXPECT_FALSE(op->isExecuting());
    EXPECT_EQ(op->mainRuns.load(), 0);
    EXPECT_EQ(completions.load(), 1);
    // The dependent treats the cancelled dependency as done and runs once the queue resumes.
    queue.setSuspended(false);
    dependent->waitUntilFinished();
    EXPECT_EQ(dependent->mainRuns.load(), 1);
    // An operation has already left its queue when its waiters wake, so the count can be read
    // without another wait.
    EXPECT_EQ(queue.operationCount(), 0);
}

TEST(OperationQueue, CancelAllEndsEveryWaitingOperation)
{
    OperationQueue queue(QStringLiteral("QDTestCancelAll"));
    queue.setMaxConcurrentOperationCount(1);
    std::mutex mutex;
    std::condition_variable cond;
    bool release = false, started = false;
    // Takes the queue's only place until release is set, so the five operations added after it
    // have to wait. The 5 s limit keeps a failed test from hanging here.
    auto running = BlockOperation::create([&] {
        std::unique_lock lock(mutex);
        started = true;
        cond.notify_all();
        cond.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
    });
    queue.addOperation(running);
    std::vector<std::shared_ptr<CountingOperation>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(std::make_shared<CountingOperation>());
        queue.addOperation(waiting.back());
    }
    {
        std::unique_lock lock(mutex);
        // Without this the cancel could come before the operation has started, and it would then
        // end without executing.
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(5), [&] { return started; }));
    }
    EXPECT_TRUE(running->isExecuting());
    queue.cancelAllOperations();
    EXPECT_TRUE(running->isCancelled());
    EXPECT_TRUE(running->isExecuting()) << "cancelling an executing operation only sets its flag";
    {
        std::lock_guard lock(mutex);
        release = true;
        cond.notify_all();
    }
    // The waiting operations were ended by the cancel, so this waits in effect for the one that
    // was released.
    queue.waitUntilAllOperationsAreFinished();
    for (const auto &op : waiting) {
        EXPECT_TRUE(op->isFinished());
        EXPECT_EQ(op->mainRuns.load(), 0);
    }
    EXPECT_TRUE(running->isFinished());
}

// An operation whose cancel takes a while, as one that has a request to call off does.
class SlowToCancelOperation : public Operation
{
public:
    void cancel() override
    {
        // The sleep comes before the flag is set, so a loop that cancels one operation after
        // another is held here with the later ones still uncancelled.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Operation::cancel();
    }
};

// An error inside a running operation cancels the whole queue. The operation after the next must not
// start while the loop is still on its way to it, although the next one, cancelled first, has finished.
TEST(OperationQueue, CancelAllFromARunningOperationStartsNoneOfItsDependents)
{
    OperationQueue queue(QStringLiteral("QDTestCancelChain"));
    // Shared by next and later; neither may add to it, since both have to be cancelled before they
    // run.
    std::atomic<int> laterRuns{0};
    auto later = BlockOperation::create([&] { ++laterRuns; });
    auto next = BlockOperation::create([&] { ++laterRuns; });
    auto slow = std::make_shared<SlowToCancelOperation>();
    // Cancels the queue from inside one of its own operations, so the call must not wait for that
    // operation to end.
    auto failing = BlockOperation::create([&] { queue.cancelAllOperations(); });
    next->addDependency(failing);
    slow->addDependency(failing);
    later->addDependency(next);
    // All four in place before the first starts, as a graph added at once is.
    queue.setSuspended(true);
    // The order matters: the cancel ends next, then spends 100 ms on slow before it reaches later.
    // In that time later has its only dependency finished and a free queue, so it would start if
    // the queue did not hold it back.
    queue.addOperations({failing, next, slow, later}, false);
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(laterRuns.load(), 0);
    EXPECT_TRUE(later->isCancelled());
}

// Operations added together enter the queue together: the first may start at once, and when it cancels the
// queue (an upload that failed), the others added with it are cancelled too. Were they let in one by one, one
// that waits for a step never queued (a step queued only on success) would come in after the cancel and wait
// for ever, and with it whatever is chained after it.
TEST(OperationQueue, OperationsAddedTogetherAreAllInBeforeTheFirstStarts)
{
    // The order of events depends on timing, so a single round could pass by luck; many rounds
    // make a wrong start likely to show.
    for (int round = 0; round < 500; ++round) {
        OperationQueue queue(QStringLiteral("QDTestAddedTogether"));
        auto onSuccess = BlockOperation::create([] {}); // never queued: the failure below never lets it in
        auto end = BlockOperation::create([] {});
        end->addDependency(onSuccess);
        std::atomic<bool> endWasIn{false};
        auto failing = BlockOperation::create([&] {
            // Looks at the queue from inside the first operation, before the cancel: end must
            // already be among those held.
            const auto held = queue.operations();
            endWasIn = std::find(held.begin(), held.end(), end) != held.end();
            queue.cancelAllOperations();
        });
        queue.addOperations({failing, end}, false);
        // Waits for the first operation only. If end had missed the cancel, waiting for the whole
        // queue would never return.
        ASSERT_TRUE(QTest::qWaitFor([&] { return failing->isFinished(); }, 5000));
        // Kept before the clean-up below, which cancels end itself and would hide the result.
        const bool cancelled = end->isCancelled();
        if (!cancelled)
            end->cancel(); // so that the queue can end
        queue.waitUntilAllOperationsAreFinished();
        ASSERT_TRUE(endWasIn.load()) << "round " << round << ": the first started before the second was in";
        ASSERT_TRUE(cancelled) << "round " << round << ": the second came in after the cancel and would wait for ever";
    }
}

TEST(OperationQueue, CompletionRunsOnceAfterFinishAndBeforeWaitersWake)
{
    OperationQueue queue(QStringLiteral("QDTestCompletion"));
    std::atomic<int> calls{0};
    std::atomic<bool> finishedSeenInCompletion{false};
    auto op = BlockOperation::create([] {});
    op->setCompletionBlock([&] {
        // The operation already reports itself finished while its completion block is running.
        finishedSeenInCompletion = op->isFinished();
        // Gives a waiter woken too early the time to read a count of 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++calls;
    });
    EXPECT_TRUE(op->hasCompletionBlock());
    queue.addOperation(op);
    op->waitUntilFinished();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(finishedSeenInCompletion.load());
    op->start(); // a finished operation does not run again
    EXPECT_EQ(calls.load(), 1);
}

TEST(OperationQueue, SubclassAndBlockOperationsAndDirectStart)
{
    auto counting = std::make_shared<CountingOperation>();
    // Needs no queue: main() has run and the operation is finished when start() returns.
    counting->start();
    EXPECT_EQ(counting->mainRuns.load(), 1);
    EXPECT_TRUE(counting->isFinished());

    Journal journal;
    auto blocks = BlockOperation::create([&] { journal.add("1"); });
    // Both blocks belong to one operation, which finishes only after the second; here they run in
    // the order they were added.
    blocks->addExecutionBlock([&] { journal.add("2"); });
    blocks->setName(QStringLiteral("PostLoginOperation"));
    OperationQueue queue;
    queue.addOperation(blocks);
    blocks->waitUntilFinished();
    EXPECT_EQ(journal.entries(), (std::vector<QString>{"1", "2"}));
    EXPECT_EQ(blocks->name(), QStringLiteral("PostLoginOperation"));
    // An operation belongs to one queue, once.
    queue.addOperation(blocks);
    EXPECT_EQ(queue.operationCount(), 0);
}

TEST(OperationQueue, AsynchronousOperationFinishesWhenItSaysSo)
{
    OperationQueue queue(QStringLiteral("QDCKFetchLongLivedOpsQueue"));
    queue.setMaxConcurrentOperationCount(1);
    auto later = std::make_shared<LaterOperation>();
    auto after = std::make_shared<CountingOperation>();
    after->addDependency(later);
    queue.addOperation(later);
    queue.addOperation(after);
    ASSERT_TRUE(QTest::qWaitFor([&] { return later->mainReturned.load(); }, 5000));
    // Gives the queue time to start the second operation by mistake. The first must still be
    // executing although its main() is over.
    QTest::qWait(20);
    EXPECT_TRUE(later->isExecuting());
    EXPECT_FALSE(later->isFinished());
    EXPECT_EQ(after->mainRuns.load(), 0);
    // The first operation still counts, and still holds the only place, until it is told to
    // finish.
    EXPECT_EQ(queue.operationCount(), 2);
    // Ends the operation from a thread that never ran it; this is what lets the dependent start.
    std::thread([&] { later->complete(); }).join();
    after->waitUntilFinished();
    EXPECT_TRUE(later->isFinished());
    EXPECT_EQ(after->mainRuns.load(), 1);
    later->complete(); // a second finish changes nothing
    EXPECT_TRUE(later->isFinished());
}

TEST(OperationQueue, SuspendedQueueStartsNothingUntilResumed)
{
    OperationQueue queue(QStringLiteral("QDTestSuspended"));
    queue.setSuspended(true);
    EXPECT_TRUE(queue.isSuspended());
    auto op = std::make_shared<CountingOperation>();
    queue.addOperation(op);
    // Allows time for a start that should not happen; without the pause the check could pass
    // merely by being early.
    QTest::qWait(20);
    EXPECT_EQ(op->mainRuns.load(), 0);
    EXPECT_EQ(queue.operations().size(), 1u);
    EXPECT_EQ(queue.operations().front(), op);
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(op->mainRuns.load(), 1);
}

TEST(OperationQueue, MainQueueRunsOnTheMainThreadInOrder)
{
    OperationQueue *main = OperationQueue::mainQueue();
    ASSERT_NE(main, nullptr);
    // The limit of 1 is what keeps the order on the main queue.
    EXPECT_EQ(main->maxConcurrentOperationCount(), 1);
    Journal journal;
    std::atomic<bool> allOnMain{true};
    std::vector<std::shared_ptr<Operation>> ops;
    for (int i = 0; i < 5; ++i) {
        ops.push_back(BlockOperation::create([&, i] {
            if (!isMainThread())
                allOnMain = false;
            // Inside a block the current queue is the main queue; back in the test body, which no
            // operation runs, it is null.
            if (OperationQueue::currentQueue() != OperationQueue::mainQueue())
                allOnMain = false;
            journal.add(QString::number(i));
        }));
    }
    // Added from a worker and from main alike.
    std::thread([&] { main->addOperation(ops[0]); }).join();
    for (int i = 1; i < 5; ++i)
        main->addOperation(ops[i]);
    // Adding from the main thread must not run anything inside the call; the blocks wait for the
    // event loop.
    EXPECT_TRUE(journal.entries().empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return journal.entries().size() == 5; }, 5000));
    EXPECT_EQ(journal.entries(), (std::vector<QString>{"0", "1", "2", "3", "4"}));
    EXPECT_TRUE(allOnMain.load());
    EXPECT_EQ(OperationQueue::currentQueue(), nullptr);
}

TEST(OperationQueue, WorkerWaitingForAMainQueueOperation)
{
    auto op = BlockOperation::create([] {});
    std::atomic<bool> done{false};
    std::thread worker([&] {
        OperationQueue::mainQueue()->addOperation(op);
        op->waitUntilFinished();
        done = true;
    });
    // The loop turns before the join, because the worker waits for an operation that only this
    // thread can run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
    worker.join();
}

TEST(OperationQueue, MainThreadWaitingForMainQueueWorkDoesNotHang)
{
    OperationQueue background(QStringLiteral("QDTestBackground"));
    auto first = BlockOperation::create([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    auto onMain = BlockOperation::create([] {});
    // Ties main-queue work to an operation on another queue, so when the wait below begins there
    // may be nothing to run yet.
    onMain->addDependency(first);
    OperationQueue::mainQueue()->addOperation(onMain);
    background.addOperation(first);
    // Called on the very thread that has to run the operation, so the wait must itself run
    // main-queue work as it becomes ready. A plain block would never end.
    onMain->waitUntilFinished();
    EXPECT_TRUE(onMain->isFinished());
    OperationQueue::mainQueue()->addOperation([] {});
    // The same holds for waiting on the whole queue, not just on one operation.
    OperationQueue::mainQueue()->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(OperationQueue::mainQueue()->operationCount(), 0);
}

TEST(OperationQueue, DestructionCancelsWaitingAndWaitsForRunning)
{
    auto running = std::make_shared<CountingOperation>();
    auto slow = BlockOperation::create([] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    auto waiting = std::make_shared<CountingOperation>();
    std::atomic<int> completions{0};
    waiting->setCompletionBlock([&] { ++completions; });
    {
        OperationQueue queue(QStringLiteral("QDTestDestroyed"));
        // With one place, the second operation has to wait while the slow one sleeps.
        queue.setMaxConcurrentOperationCount(1);
        queue.addOperation(slow);
        queue.addOperation(waiting);
        // The slow operation must have begun, or the destructor would cancel it instead of waiting
        // for it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return slow->isExecuting() || slow->isFinished(); }, 5000));
        EXPECT_EQ(slow->queue(), &queue);
    }
    EXPECT_TRUE(slow->isFinished());
    EXPECT_TRUE(waiting->isFinished());
    EXPECT_TRUE(waiting->isCancelled());
    EXPECT_EQ(waiting->mainRuns.load(), 0);
    // Being cancelled by the destructor still runs the completion block, exactly once.
    EXPECT_EQ(completions.load(), 1);
    // Operations may outlive their queue, so the link back to it is cleared and does not point at
    // a destroyed object.
    EXPECT_EQ(slow->queue(), nullptr);
    (void)running;
}
