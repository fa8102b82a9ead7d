#pragma once

#include <QtGlobal>

#include <memory>

namespace platform::core {
class Timer;
}

namespace platform::store {

class StoreCoordinator;

// Keeps a shared store in step with its container: when the container, its identity file or a device's
// logs folder changes, it looks at the container (store-change notices) and queues an import on the
// importer's queue. File-sync clients do not always make the file system notify, so a slow poll does the same.
//
// The container may be a network share that answers slowly or not at all. The thread that owns the watcher (the
// main thread) only keeps the timers: every look at the folder runs on a queue of the watcher's own, and the
// folders are watched from a thread of their own, so a share that does not answer holds up neither the window
// nor the other queues.
class UbiquitousContentWatcher
{
public:
    static constexpr qint64 DefaultPollIntervalMs = 60'000;
    // Changes often come in bursts (a sync client writing many logs): one look after they settle.
    static constexpr qint64 SettleDelayMs = 500;

    explicit UbiquitousContentWatcher(const std::shared_ptr<StoreCoordinator> &coordinator,
                                      qint64 pollIntervalMs = DefaultPollIntervalMs);
    ~UbiquitousContentWatcher();
    UbiquitousContentWatcher(const UbiquitousContentWatcher &) = delete;
    UbiquitousContentWatcher &operator=(const UbiquitousContentWatcher &) = delete;

    // Queues a look at the container, which then queues an import; returns at once.
    void checkNow();
    // Waits until the looks queued so far have run (and queued their imports).
    void waitForLooks();

private:
    struct Looker;
    void somethingChanged();

    std::shared_ptr<Looker> m_looker;
    std::shared_ptr<platform::core::Timer> m_poll;
    std::shared_ptr<platform::core::Timer> m_settle;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace platform::store
