/*
 * Runs operations on worker threads or the main event loop, subject to dependencies, cancellation,
 * suspension and a concurrency limit. A queue takes an operation in, and schedule() claims what is
 * ready and hands it to run(), which calls execute() and through it main(). markFinished() then
 * runs the completion callback, takes the operation off its queue, wakes waiters and schedules
 * again, here and on the queues of its dependents. The queue's mutex guards the queue's state and
 * the operation's mutex its own; where both are held, the queue's is taken first.
 */
#include "platform/core/OperationQueue.h"

#include "platform/core/Dispatch.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace platform::core {

// Held by shared_ptr apart from OperationQueue, so that tasks already handed to a thread can still
// reach it after the queue object is gone.
class OperationQueuePrivate : public std::enable_shared_from_this<OperationQueuePrivate>
{
public:
    OperationQueuePrivate(OperationQueue *q, const QString &name, bool isMain) : q(q), name(name), isMain(isMain) {}

    void schedule();
    // Marks a pending operation as this queue's; false (and a warning) when it is queued or started already.
    bool takeIn(const std::shared_ptr<Operation> &op);
    void operationFinished(Operation *op);
    void run(const std::shared_ptr<Operation> &op);

    // Atomic because the queue's destructor clears it while operations on other threads may read
    // it through Operation::queue().
    std::atomic<OperationQueue *> q;
    mutable std::mutex mutex;
    std::condition_variable cond;
    QString name;
    const bool isMain;
    int maxConcurrent = OperationQueue::DefaultMaxConcurrentOperationCount;
    bool suspended = false;
    int cancellingAll = 0; // while set, only cancelled operations are let go
    // Slots taken, counted from the claim in schedule() and not from the start of main(), so a
    // second schedule() before a worker gets going cannot exceed the limit.
    int executing = 0;
    // Waiting and running operations in the order added; one leaves only in operationFinished(),
    // so an empty list means nothing is outstanding.
    std::vector<std::shared_ptr<Operation>> ops;
};

namespace {
thread_local OperationQueuePrivate *t_currentQueue = nullptr;
} // namespace

// Waits on the main thread for work of the main queue, letting the event loop run it meanwhile.
static void serveMainQueueUntil(const std::function<bool()> &done)
{
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // processEvents() returns at once when nothing is pending, so the short sleep keeps this
        // from spinning. Checking again first avoids a needless sleep when the events just served
        // did the work.
        if (!done())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- Operation ----

Operation::Operation() = default;
Operation::~Operation() = default;

QString Operation::name() const
{
    std::lock_guard lock(m_mutex);
    return m_name;
}

void Operation::setName(const QString &name)
{
    std::lock_guard lock(m_mutex);
    m_name = name;
}

bool Operation::isCancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

bool Operation::isExecuting() const
{
    std::lock_guard lock(m_mutex);
    return m_state == State::Executing;
}

bool Operation::isFinished() const
{
    std::lock_guard lock(m_mutex);
    return m_state == State::Finished;
}

// Turns true later than isFinished(): the state is already Finished while the completion callback
// runs, and this flag follows only after it.
bool Operation::isDoneForOthers() const
{
    std::lock_guard lock(m_mutex);
    return m_completionDone;
}

bool Operation::isReady() const
{
    std::vector<std::shared_ptr<Operation>> deps;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::Pending || m_claimed)
            return false;
        // Cancelled work has nothing to wait for, so it is ready whatever its dependencies are
        // doing; execute() then finishes it without calling main().
        if (m_cancelled)
            return true;
        // Copied so that this mutex is released before the dependencies are locked. Holding two
        // operation mutexes at once could deadlock when two threads take them in opposite orders.
        deps = m_dependencies;
    }
    // A dependency counts as done once its completion callback has run, so that callback can still
    // prepare what the dependent reads.
    return std::all_of(deps.begin(), deps.end(), [](const auto &dep) { return dep->isDoneForOthers(); });
}

void Operation::cancel()
{
    std::shared_ptr<OperationQueuePrivate> queue;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Finished || m_cancelled)
            return;
        m_cancelled = true;
        // An operation already executing only gets the flag; its main() has to look at
        // isCancelled() itself to stop early.
        if (m_state == State::Pending)
            queue = m_queue.lock();
    }
    // A waiting operation that is cancelled finishes at once, without waiting for its dependencies.
    if (queue)
        queue->schedule();
}

void Operation::addDependency(const std::shared_ptr<Operation> &op)
{
    if (!op || op.get() == this)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (std::find(m_dependencies.begin(), m_dependencies.end(), op) != m_dependencies.end())
            return;
        if (m_state != State::Pending)
            qWarning() << "Operation" << m_name << ": dependency added after it started";
        m_dependencies.push_back(op);
    }
    std::lock_guard lock(op->m_mutex);
    // The back link lets markFinished() find the queues to schedule. It is weak because the
    // dependent already owns this operation through m_dependencies, and two owning links would
    // keep both alive.
    op->m_dependents.push_back(weak_from_this());
}

void Operation::removeDependency(const std::shared_ptr<Operation> &op)
{
    if (!op)
        return;
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_dependencies, op);
    }
    {
        std::lock_guard lock(op->m_mutex);
        std::erase_if(op->m_dependents, [this](const std::weak_ptr<Operation> &w) {
            // Entries whose dependent no longer exists are dropped on the same pass.
            auto s = w.lock();
            return !s || s.get() == this;
        });
    }
    // Losing its last unfinished dependency can make the operation ready, so its queue has to look
    // again. The lambda releases m_mutex before schedule(), which takes the queue's mutex and then
    // this one.
    if (auto queue = [this] {
            std::lock_guard lock(m_mutex);
            return m_queue.lock();
        }())
        queue->schedule();
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const
{
    std::lock_guard lock(m_mutex);
    return m_dependencies;
}

void Operation::setCompletionBlock(std::function<void()> block)
{
    std::lock_guard lock(m_mutex);
    // Must be set before the operation finishes: markFinished() takes the block out once and does
    // not look again.
    m_completion = std::move(block);
}

bool Operation::hasCompletionBlock() const
{
    std::lock_guard lock(m_mutex);
    return bool(m_completion);
}

void Operation::waitUntilFinished()
{
    std::unique_lock lock(m_mutex);
    if (m_completionDone)
        return;
    auto queue = m_queue.lock();
    if (isMainThread() && queue && queue->isMain) {
        // The main queue runs its operations from the event loop this thread would block, so keep it going.
        if (m_state == State::Executing && t_currentQueue == queue.get()) {
            qWarning() << "Operation" << m_name << ": a main-queue operation cannot wait for itself";
            return;
        }
        lock.unlock();
        serveMainQueueUntil([this] { return isDoneForOthers(); });
        return;
    }
    // Waits for m_completionDone and not for the Finished state, so the completion callback has
    // returned by the time the caller goes on.
    detail::waitBlocking(lock, m_cond, [this] { return m_completionDone; });
}

void Operation::start()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::Pending || m_claimed)
            return;
        // The same flag schedule() sets, so whichever comes first runs the operation and the other
        // leaves it alone. No slot is taken here, and m_usesSlot stays false to record that.
        m_claimed = true;
    }
    execute();
}

void Operation::execute()
{
    bool cancelled;
    {
        std::lock_guard lock(m_mutex);
        // Read again after the claim, so a cancel that arrives while the operation waits for a
        // thread still prevents main(). Such an operation goes from Pending straight to Finished.
        cancelled = m_cancelled;
        if (!cancelled)
            m_state = State::Executing;
    }
    if (cancelled) {
        markFinished();
        return;
    }
    main();
    // An asynchronous operation may return from main() with its work still going on. It stays
    // Executing, and keeps its slot, until finish() is called.
    if (!isAsynchronous())
        markFinished();
}

void Operation::finish()
{
    // execute() finishes a synchronous operation when main() returns; a call from within main()
    // must not do so early.
    if (!isAsynchronous())
        return;
    markFinished();
}

OperationQueue *Operation::queue() const
{
    std::lock_guard lock(m_mutex);
    auto queue = m_queue.lock();
    return queue ? queue->q.load() : nullptr;
}

void Operation::markFinished()
{
    std::function<void()> completion;
    {
        std::lock_guard lock(m_mutex);
        // Only the first call gets past here, so the completion callback runs at most once even if
        // finish() is called repeatedly.
        if (m_state == State::Finished)
            return;
        m_state = State::Finished;
        // Moved out so that it runs without the mutex and may call back into this operation.
        completion = std::move(m_completion);
        m_completion = nullptr;
    }
    // Keeps this operation alive through the notifications below even if its queue drops it.
    std::shared_ptr<Operation> self = weak_from_this().lock();
    if (completion)
        completion();
    // Destroys what the callback captured before dependents are released and waiters wake.
    completion = nullptr;

    std::vector<std::weak_ptr<Operation>> dependents;
    std::shared_ptr<OperationQueuePrivate> queue;
    {
        std::lock_guard lock(m_mutex);
        // Set before any schedule() below, because isReady() of the dependents reads it. Likewise
        // operationFinished() comes before schedule(), so that the freed slot can be used at once.
        m_completionDone = true;
        dependents = m_dependents;
        queue = m_queue.lock();
    }
    if (queue)
        queue->operationFinished(this);
    {
        std::lock_guard lock(m_mutex);
        m_cond.notify_all();
    }
    if (queue)
        queue->schedule();
    // Dependents may sit on other queues; each is looked at again there.
    std::vector<std::shared_ptr<OperationQueuePrivate>> others;
    // Collects each other queue once. With three dependents on this queue and two on another, the
    // other queue is scheduled once, and the call above has already covered the three.
    for (const auto &w : dependents) {
        if (auto dep = w.lock()) {
            std::lock_guard lock(dep->m_mutex);
            if (auto depQueue = dep->m_queue.lock();
                depQueue && depQueue != queue && std::find(others.begin(), others.end(), depQueue) == others.end())
                others.push_back(depQueue);
        }
    }
    for (const auto &other : others)
        other->schedule();
}

// ---- BlockOperation ----

BlockOperation::BlockOperation(std::function<void()> block)
{
    if (block)
        m_blocks.push_back(std::move(block));
}

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block)
{
    return std::make_shared<BlockOperation>(std::move(block));
}

void BlockOperation::addExecutionBlock(std::function<void()> block)
{
    if (!block)
        return;
    if (isExecuting() || isFinished()) {
        qWarning() << "BlockOperation" << name() << ": block added after it started is ignored";
        return;
    }
    std::lock_guard lock(m_blocksMutex);
    m_blocks.push_back(std::move(block));
}

void BlockOperation::main()
{
    std::vector<std::function<void()>> blocks;
    {
        std::lock_guard lock(m_blocksMutex);
        // Takes the blocks out so that they run without the mutex and are destroyed when main()
        // returns. They run one after another on this thread, in the order added.
        blocks.swap(m_blocks);
    }
    for (const auto &block : blocks)
        block();
}

// ---- OperationQueue ----

void OperationQueuePrivate::schedule()
{
    std::vector<std::shared_ptr<Operation>> toStart;
    {
        std::lock_guard lock(mutex);
        const int limit = isMain ? 1 : maxConcurrent;
        for (const auto &op : ops) {
            // isReady() locks the operation itself, so it has to be called before opLock is taken;
            // the mutex is not recursive.
            if (!op->isReady())
                continue;
            std::lock_guard opLock(op->m_mutex);
            // Checked again because start() on another thread may have claimed the operation since
            // isReady() returned.
            if (op->m_claimed || op->m_state != Operation::State::Pending)
                continue;
            if (op->m_cancelled) {
                // Finishing a cancelled operation takes no slot and happens even on a suspended queue.
                op->m_claimed = true;
                toStart.push_back(op);
                continue;
            }
            // A limit below 1 means no limit. With limit 2 and executing 1, the first ready
            // operation raises executing to 2 and the next one waits for a later schedule(). The
            // loop goes on instead of stopping, since a cancelled operation further down must
            // still be picked up.
            if (suspended || cancellingAll > 0 || (limit >= 1 && executing >= limit))
                continue;
            op->m_claimed = true;
            op->m_usesSlot = true;
            ++executing;
            toStart.push_back(op);
        }
    }
    // Handed over after the queue's mutex is released. The captured pointers keep the queue's
    // state and the operation alive until run() is done.
    for (const auto &op : toStart) {
        if (isMain)
            dispatchAsyncMain([self = shared_from_this(), op] { self->run(op); });
        else
            detail::runOnWorker([self = shared_from_this(), op] { self->run(op); });
    }
}

void OperationQueuePrivate::run(const std::shared_ptr<Operation> &op)
{
    // Saved and restored because runs can nest on the main thread: a cancelled operation needs no
    // slot, so an event loop inside another operation's main() can deliver it.
    OperationQueuePrivate *previous = t_currentQueue;
    t_currentQueue = this;
    op->execute();
    t_currentQueue = previous;
}

void OperationQueuePrivate::operationFinished(Operation *op)
{
    std::lock_guard lock(mutex);
    auto it = std::find_if(ops.begin(), ops.end(), [op](const auto &o) { return o.get() == op; });
    if (it == ops.end())
        return;
    bool usedSlot;
    {
        std::lock_guard opLock(op->m_mutex);
        usedSlot = op->m_usesSlot;
        op->m_usesSlot = false;
    }
    // Operations cancelled before being claimed, or run through start(), took no slot and must not
    // give one back.
    if (usedSlot)
        --executing;
    ops.erase(it);
    cond.notify_all();
}

OperationQueue::OperationQueue(const QString &name) : OperationQueue(name, false) {}

OperationQueue::OperationQueue(const QString &name, bool isMain)
    : d(std::make_shared<OperationQueuePrivate>(this, name, isMain))
{}

OperationQueue::~OperationQueue()
{
    d->q = nullptr;
    std::vector<std::shared_ptr<Operation>> pending;
    {
        std::lock_guard lock(d->mutex);
        for (const auto &op : d->ops) {
            std::lock_guard opLock(op->m_mutex);
            // Claimed operations are left to run to their end; only those still waiting are
            // cancelled.
            if (op->m_state == Operation::State::Pending && !op->m_claimed)
                pending.push_back(op);
        }
    }
    for (const auto &op : pending)
        op->cancel();
    d->schedule();
    if (t_currentQueue == d.get())
        return; // destroyed from inside one of its own operations: it cannot wait for itself
    // Blocks until running operations are done too, so an asynchronous one must call finish() or
    // the destructor does not return.
    std::unique_lock lock(d->mutex);
    detail::waitBlocking(lock, d->cond, [this] { return d->ops.empty(); });
}

OperationQueue *OperationQueue::mainQueue()
{
    // Never destroyed: operations may still be queued to it while the process exits.
    static OperationQueue *queue = new OperationQueue(QStringLiteral("main"), true);
    return queue;
}

OperationQueue *OperationQueue::currentQueue()
{
    return t_currentQueue ? t_currentQueue->q.load() : nullptr;
}

QString OperationQueue::name() const
{
    std::lock_guard lock(d->mutex);
    return d->name;
}

void OperationQueue::setName(const QString &name)
{
    std::lock_guard lock(d->mutex);
    d->name = name;
}

int OperationQueue::maxConcurrentOperationCount() const
{
    std::lock_guard lock(d->mutex);
    return d->isMain ? 1 : d->maxConcurrent;
}

void OperationQueue::setMaxConcurrentOperationCount(int count)
{
    {
        std::lock_guard lock(d->mutex);
        // Any count below 1 restores the default. Lowering the limit stops nothing: with 4
        // executing and a new limit of 2, no new operation starts until executing is down to 1.
        d->maxConcurrent = count < 1 ? DefaultMaxConcurrentOperationCount : count;
    }
    d->schedule();
}

bool OperationQueue::isSuspended() const
{
    std::lock_guard lock(d->mutex);
    return d->suspended;
}

void OperationQueue::setSuspended(bool suspended)
{
    {
        std::lock_guard lock(d->mutex);
        // Holds back new starts only; operations already claimed carry on.
        d->suspended = suspended;
    }
    if (!suspended)
        d->schedule();
}

bool OperationQueuePrivate::takeIn(const std::shared_ptr<Operation> &op)
{
    if (!op)
        return false;
    std::lock_guard opLock(op->m_mutex);
    // m_queue is not cleared on finishing and the state does not return to Pending, so an
    // operation that has run cannot be queued again.
    if (!op->m_queue.expired() || op->m_state != Operation::State::Pending || op->m_claimed) {
        qWarning() << "OperationQueue" << name << ": operation" << op->m_name << "is already queued or started; not added";
        return false;
    }
    op->m_queue = shared_from_this();
    return true;
}

void OperationQueue::addOperation(const std::shared_ptr<Operation> &op)
{
    if (!d->takeIn(op))
        return;
    {
        std::lock_guard lock(d->mutex);
        d->ops.push_back(op);
    }
    d->schedule();
}

std::shared_ptr<BlockOperation> OperationQueue::addOperation(std::function<void()> block)
{
    auto op = BlockOperation::create(std::move(block));
    addOperation(op);
    return op;
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>> &ops, bool waitUntilFinished)
{
    // Added together, they enter together: none starts before the last is in. The first may run at once and
    // cancel the queue (a failed upload does); one let in after that cancel would not be cancelled, and would
    // wait for ever for a step that is queued only on success, with everything chained after it.
    std::vector<std::shared_ptr<Operation>> taken;
    taken.reserve(ops.size());
    // An operation listed twice goes in once, since the first takeIn() sets m_queue and the second
    // is refused.
    for (const auto &op : ops)
        if (d->takeIn(op))
            taken.push_back(op);
    {
        std::lock_guard lock(d->mutex);
        d->ops.insert(d->ops.end(), taken.begin(), taken.end());
    }
    d->schedule();
    if (waitUntilFinished) {
        // Goes over ops and not taken, so operations refused above because they were queued
        // earlier are waited for as well.
        for (const auto &op : ops) {
            if (op)
                op->waitUntilFinished();
        }
    }
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const
{
    std::lock_guard lock(d->mutex);
    return d->ops;
}

int OperationQueue::operationCount() const
{
    std::lock_guard lock(d->mutex);
    return int(d->ops.size());
}

void OperationQueue::cancelAllOperations()
{
    // Cancelled operations finish at once, and their dependents become ready: were new work let go in
    // between, a dependent the loop has not reached yet would start and run although it is cancelled a
    // moment later. Nothing starts until every operation is marked.
    {
        std::lock_guard lock(d->mutex);
        // A counter, so that overlapping calls work: with two in progress, the first to end lowers
        // it from 2 to 1 and new work stays held back until the second ends.
        ++d->cancellingAll;
    }
    // Works on a copy, because cancel() calls schedule(), which locks the queue's mutex, and
    // finishing operations leave the list meanwhile. Operations added after the copy are not
    // cancelled.
    for (const auto &op : operations())
        op->cancel();
    {
        std::lock_guard lock(d->mutex);
        --d->cancellingAll;
    }
    // Picks up work that was ready but held back while the counter was set.
    d->schedule();
}

void OperationQueue::waitUntilAllOperationsAreFinished()
{
    if (isMainThread() && d->isMain) {
        if (t_currentQueue == d.get()) {
            qWarning() << "OperationQueue: an operation of the main queue cannot wait for the whole main queue";
            return;
        }
        // The main queue's operations need this thread's event loop, so blocking on the condition
        // variable here would keep them from running.
        serveMainQueueUntil([this] { return operationCount() == 0; });
        return;
    }
    std::unique_lock lock(d->mutex);
    detail::waitBlocking(lock, d->cond, [this] { return d->ops.empty(); });
}

} // namespace platform::core
