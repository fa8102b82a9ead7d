/*
 * Orders blocks for serial and concurrent queues and runs them on shared workers or, for sync
 * calls, on the calling thread. DispatchQueue is a thin handle that forwards to a shared state
 * object and drains it on destruction. An async call stores an item and gets a worker started when
 * one is due; a sync call takes the queue at once if its turn is free, otherwise it queues a
 * placeholder and waits to be granted. Whoever finishes a block lets the next ones go. A
 * thread-local list of held queues lets nested sync calls run inline instead of waiting for
 * themselves.
 */
#include "platform/core/DispatchQueue.h"

#include "platform/core/Dispatch.h"
#include "platform/core/DispatchLending.h"

#include <QDebug>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace platform::core {

namespace detail {

// Must be owned by a shared_ptr: worker lambdas hold it through shared_from_this(), so it outlives
// its handle while blocks remain. m_mutex guards the private fields and is released while a block
// runs, so a block may queue further work here.
class DispatchQueueState : public std::enable_shared_from_this<DispatchQueueState>
{
public:
    // One place in the queue. A sync caller's item has an empty fn: it only marks the turn, and
    // the waiting thread runs its own block once granted is set.
    struct Item
    {
        std::function<void()> fn;
        bool barrier = false;
        bool isSync = false;
        bool granted = false;
    };

    DispatchQueueState(const QString &label, DispatchQueue::Kind kind) : label(label), kind(kind) {}

    void async(std::function<void()> fn, bool barrier);
    void sync(const std::function<void()> &fn, bool barrier);
    bool isHeldByThisThread() const;
    void waitUntilDrained();

    const QString label;
    const DispatchQueue::Kind kind;

private:
    void runHeld(const std::function<void()> &fn);
    // Runs a queued block and lets go of it while this thread still holds the queue: the block may own the
    // last reference to the queue's owner, whose destructor then must not wait for this very block.
    void runHeldAndRelease(std::function<void()> &fn);
    // Serial queues.
    void drainSerial();
    void passOnSerial(std::unique_lock<std::mutex> &lock);
    // Concurrent queues.
    void scheduleConcurrent(std::unique_lock<std::mutex> &lock);
    void completeConcurrent(bool barrier);
    void startOnWorker(const std::shared_ptr<Item> &item);

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::shared_ptr<Item>> m_items;
    int m_outstanding = 0; // queued or running blocks, for draining
    bool m_owned = false;  // serial: some thread runs (or is about to run) the queue's blocks
    int m_running = 0;     // concurrent: ordinary blocks running
    bool m_barrierRunning = false;
};

namespace {
// The queues whose blocks the current thread is running, innermost last.
thread_local std::vector<const DispatchQueueState *> t_heldQueues;
} // namespace

// The entry must be on the list while fn runs, since sync() and waitUntilDrained() look there to
// avoid waiting for themselves. Nested sync calls add the same queue again, and each removes its
// own entry.
void DispatchQueueState::runHeld(const std::function<void()> &fn)
{
    t_heldQueues.push_back(this);
    fn();
    t_heldQueues.pop_back();
}

void DispatchQueueState::runHeldAndRelease(std::function<void()> &fn)
{
    t_heldQueues.push_back(this);
    fn();
    fn = nullptr;
    t_heldQueues.pop_back();
}

bool DispatchQueueState::isHeldByThisThread() const
{
    return std::find(t_heldQueues.begin(), t_heldQueues.end(), this) != t_heldQueues.end();
}

void DispatchQueueState::async(std::function<void()> fn, bool barrier)
{
    auto item = std::make_shared<Item>();
    item->fn = std::move(fn);
    item->barrier = barrier && kind == DispatchQueue::Kind::Concurrent;
    std::unique_lock lock(m_mutex);
    m_items.push_back(item);
    ++m_outstanding;
    if (kind == DispatchQueue::Kind::Serial) {
        // A queue that is owned needs no new worker: its owner looks at m_items again when its
        // block is done. Setting m_owned before unlocking keeps a second caller from starting
        // another worker.
        if (!m_owned) {
            m_owned = true;
            lock.unlock();
            detail::runOnWorker([self = shared_from_this()] { self->drainSerial(); });
        }
        return;
    }
    scheduleConcurrent(lock);
}

void DispatchQueueState::sync(const std::function<void()> &fn, bool barrier)
{
    if (isHeldByThisThread()) {
        // Waiting for our own turn would wait forever: the caller already runs inside this queue.
        if (barrier && kind == DispatchQueue::Kind::Concurrent)
            qWarning() << "DispatchQueue" << label << ": syncBarrier from inside the queue runs without exclusivity";
        runHeld(fn);
        return;
    }
    const bool isBarrier = barrier && kind == DispatchQueue::Kind::Concurrent;
    std::unique_lock lock(m_mutex);
    ++m_outstanding;
    bool mine = false;
    // The shortcut needs an empty queue, so a sync call cannot overtake blocks queued earlier.
    if (m_items.empty()) {
        if (kind == DispatchQueue::Kind::Serial && !m_owned) {
            m_owned = mine = true;
        } else if (kind == DispatchQueue::Kind::Concurrent && !m_barrierRunning && (!isBarrier || m_running == 0)) {
            if (isBarrier)
                m_barrierRunning = true;
            else
                ++m_running;
            mine = true;
        }
    }
    // With three ordinary blocks running, a syncBarrier call lands here: its item stays at the
    // front until the third completion brings m_running to 0, and scheduleConcurrent() then grants
    // it.
    if (!mine) {
        auto item = std::make_shared<Item>();
        item->barrier = isBarrier;
        item->isSync = true;
        m_items.push_back(item);
        if (kind == DispatchQueue::Kind::Concurrent)
            scheduleConcurrent(lock);
        detail::waitBlocking(lock, m_cond, [&] { return item->granted; });
    }
    // The turn is already reserved through m_owned, m_running or m_barrierRunning, so no other
    // thread can claim it between the unlock and the block.
    lock.unlock();
    runHeld(fn);
    if (kind == DispatchQueue::Kind::Serial) {
        lock.lock();
        --m_outstanding;
        m_cond.notify_all();
        passOnSerial(lock);
    } else {
        completeConcurrent(isBarrier);
    }
}

void DispatchQueueState::drainSerial()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_items.empty()) {
            m_owned = false;
            return;
        }
        // A worker cannot run a sync caller's block, so it hands over ownership and ends; that
        // caller passes the queue on afterwards.
        if (m_items.front()->isSync) {
            passOnSerial(lock);
            return;
        }
        std::shared_ptr<Item> item = std::move(m_items.front());
        m_items.pop_front();
        lock.unlock();
        runHeldAndRelease(item->fn);
        item.reset();
        lock.lock();
        // Counted down only after the block has run and been destroyed, so a drained queue has no
        // block left alive. Sync callers and drainers wait on the same condition, hence
        // notify_all.
        --m_outstanding;
        m_cond.notify_all();
    }
}

// The thread that owned the serial queue is done with it: hand it to a waiting sync caller, to a worker
// for the queued blocks, or release it.
void DispatchQueueState::passOnSerial(std::unique_lock<std::mutex> &lock)
{
    // Called with the lock held by the thread that owns the queue. m_owned drops to false only
    // when nothing is queued; in both other cases it stays true, so ownership moves on without a
    // gap another caller could take.
    if (m_items.empty()) {
        m_owned = false;
        return;
    }
    if (m_items.front()->isSync) {
        std::shared_ptr<Item> item = m_items.front();
        m_items.pop_front();
        item->granted = true;
        m_cond.notify_all();
        return;
    }
    lock.unlock();
    detail::runOnWorker([self = shared_from_this()] { self->drainSerial(); });
    lock.lock();
}

// Starts everything at the front that may run now. With A, B, barrier C and D queued, A and B
// start and C stops the loop; when both are done C starts alone, and D follows once C completes.
void DispatchQueueState::scheduleConcurrent(std::unique_lock<std::mutex> &lock)
{
    std::vector<std::shared_ptr<Item>> toStart;
    while (!m_items.empty() && !m_barrierRunning) {
        const std::shared_ptr<Item> &front = m_items.front();
        if (front->barrier) {
            if (m_running > 0)
                break;
            m_barrierRunning = true;
        } else {
            ++m_running;
        }
        // front refers to the slot inside the deque, so the pointer is copied before pop_front()
        // destroys that slot.
        std::shared_ptr<Item> item = front;
        m_items.pop_front();
        if (item->isSync) {
            item->granted = true;
            m_cond.notify_all();
        } else {
            toStart.push_back(std::move(item));
        }
    }
    if (toStart.empty())
        return;
    // Workers are started with the mutex released. The lock is taken again because sync() goes on
    // to wait with it, so callers must expect the queue to have changed meanwhile.
    lock.unlock();
    for (const auto &item : toStart)
        startOnWorker(item);
    lock.lock();
}

void DispatchQueueState::startOnWorker(const std::shared_ptr<Item> &item)
{
    detail::runOnWorker([self = shared_from_this(), item] {
        self->runHeldAndRelease(item->fn);
        self->completeConcurrent(item->barrier);
    });
}

// barrier must match how the block was started, since it selects which of the two reservations is
// given back.
void DispatchQueueState::completeConcurrent(bool barrier)
{
    std::unique_lock lock(m_mutex);
    if (barrier)
        m_barrierRunning = false;
    else
        --m_running;
    --m_outstanding;
    m_cond.notify_all();
    scheduleConcurrent(lock);
}

HeldQueues heldQueuesOfThisThread()
{
    return t_heldQueues;
}

// Appends the lent queues to this thread's list. With 2 entries held and 3 lent the list has 5,
// and the destructor cuts it back to 2. The object must therefore end on the thread that made it,
// in nested order.
LentQueues::LentQueues(const HeldQueues &queues) : m_count(queues.size())
{
    t_heldQueues.insert(t_heldQueues.end(), queues.begin(), queues.end());
}

LentQueues::~LentQueues()
{
    t_heldQueues.resize(t_heldQueues.size() - m_count);
}

void asyncOnQueueState(const std::shared_ptr<DispatchQueueState> &state, std::function<void()> fn)
{
    if (state && fn)
        state->async(std::move(fn), false);
}

void DispatchQueueState::waitUntilDrained()
{
    // Inside one of the queue's own blocks the count cannot reach 0, as that block is itself
    // counted.
    if (isHeldByThisThread())
        return;
    std::unique_lock lock(m_mutex);
    detail::waitBlocking(lock, m_cond, [this] { return m_outstanding == 0; });
}

} // namespace detail

DispatchQueue::DispatchQueue(const QString &label, Kind kind)
    : m_state(std::make_shared<detail::DispatchQueueState>(label, kind))
{}

DispatchQueue::~DispatchQueue()
{
    m_state->waitUntilDrained();
}

std::shared_ptr<DispatchQueue> DispatchQueue::serial(const QString &label)
{
    return std::make_shared<DispatchQueue>(label, Kind::Serial);
}

std::shared_ptr<DispatchQueue> DispatchQueue::concurrent(const QString &label)
{
    return std::make_shared<DispatchQueue>(label, Kind::Concurrent);
}

QString DispatchQueue::label() const
{
    return m_state->label;
}

DispatchQueue::Kind DispatchQueue::kind() const
{
    return m_state->kind;
}

void DispatchQueue::async(std::function<void()> fn)
{
    if (fn)
        m_state->async(std::move(fn), false);
}

void DispatchQueue::sync(const std::function<void()> &fn)
{
    if (fn)
        m_state->sync(fn, false);
}

void DispatchQueue::asyncBarrier(std::function<void()> fn)
{
    if (fn)
        m_state->async(std::move(fn), true);
}

void DispatchQueue::syncBarrier(const std::function<void()> &fn)
{
    if (fn)
        m_state->sync(fn, true);
}

// Also true for a queue lent to this thread through LentQueues.
bool DispatchQueue::isCurrent() const
{
    return m_state->isHeldByThisThread();
}

QString DispatchQueue::currentLabel()
{
    return detail::t_heldQueues.empty() ? QString() : detail::t_heldQueues.back()->label;
}

} // namespace platform::core
