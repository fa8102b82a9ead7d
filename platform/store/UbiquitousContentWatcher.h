#pragma once

#include <QtGlobal>

#include <memory>

class QFileSystemWatcher;

namespace platform::core {
class Timer;
}

namespace platform::store {

class StoreCoordinator;

// Keeps a shared store in step with its container: when the container, its identity file or a device's
// logs folder changes, it looks at the container (store-change notices) and queues an import on the
// importer's queue, so the thread that owns the watcher (the main thread) never waits for one. File-sync
// clients do not always make the file system notify, so a slow poll does the same.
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

    // Looks at the container now and queues an import.
    void checkNow();

private:
    void watchPaths();
    void somethingChanged();

    std::weak_ptr<StoreCoordinator> m_coordinator;
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    std::shared_ptr<platform::core::Timer> m_poll;
    std::shared_ptr<platform::core::Timer> m_settle;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace platform::store
