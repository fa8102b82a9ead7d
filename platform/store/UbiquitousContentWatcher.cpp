#include "platform/store/UbiquitousContentWatcher.h"

#include "platform/core/Dispatch.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/Timer.h"
#include "platform/store/StoreCoordinator.h"
#include "platform/store/UbiquitousStore.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::store {

// What the looks and the watching share; held by every queued look, so the watcher itself may go while a look
// still waits for the folder.
struct UbiquitousContentWatcher::Looker
{
    std::weak_ptr<StoreCoordinator> coordinator;
    std::shared_ptr<platform::core::DispatchQueue> queue =
        platform::core::DispatchQueue::serial(QStringLiteral("store.ubiquity.look"));
    std::atomic<bool> lookQueued{false};
    // A look holds the store while it runs: the watcher's owner takes the store down once the watcher is gone, so
    // the watcher waits for a running look when it goes, and looks queued after that do nothing.
    std::mutex mutex;
    std::condition_variable lookEnded;
    bool looking = false;
    bool closed = false;
    // The file system notices come through the thread that asked for them: a thread of their own, since asking
    // reads the folder too.
    QThread *thread = new QThread;
    QFileSystemWatcher *watcher = new QFileSystemWatcher;

    ~Looker()
    {
        thread->quit();
        // A share that does not answer may hold the thread in a request to watch it: it is left to end on its
        // own (and its watcher with it) rather than waited for.
        if (thread->wait(QDeadlineTimer(2000)))
            delete thread;
    }

    void queueLook(const std::shared_ptr<Looker> &self, bool lookAtContainer)
    {
        if (lookAtContainer && lookQueued.exchange(true))
            return; // a look is queued and has not begun: it sees this change too
        queue->async([self, lookAtContainer] {
            if (lookAtContainer)
                self->lookQueued = false;
            self->look(lookAtContainer);
        });
    }

    // On the look queue.
    void look(bool lookAtContainer)
    {
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
            looking = true;
        }
        const auto ended = qScopeGuard([this] {
            std::lock_guard lock(mutex);
            looking = false;
            lookEnded.notify_all();
        });
        const auto store = coordinator.lock();
        UbiquitousStore *ubiquity = store ? store->ubiquitousStore() : nullptr;
        if (!ubiquity)
            return;
        if (lookAtContainer) {
            ubiquity->checkContainer();
            ubiquity->importAsync();
        }
        const UbiquityOptions &options = ubiquity->options();
        QStringList wanted{options.containerPath, options.containerPath + QLatin1Char('/') + UbiquityIdentityFileName,
                           options.containerPath + QLatin1Char('/') + UbiquitousContentFolderName,
                           ubiquity->contentPath()};
        const QDir content(ubiquity->contentPath());
        for (const QString &device : content.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (device != options.deviceID)
                wanted << content.filePath(device);
        // While the folder itself is away, the folder above it tells when it is back.
        const QString above = QFileInfo(options.containerPath).absolutePath();
        const bool containerThere = QFileInfo(options.containerPath).isDir();
        if (!containerThere)
            wanted << above;
        QStringList present;
        for (const QString &path : std::as_const(wanted))
            if (QFileInfo::exists(path))
                present << path;
        QMetaObject::invokeMethod(
            watcher,
            [w = watcher, present, above, containerThere] {
                if (containerThere && w->directories().contains(above))
                    w->removePath(above);
                const QStringList watched = w->files() + w->directories();
                QStringList missing;
                for (const QString &path : present)
                    if (!watched.contains(path))
                        missing << path;
                if (!missing.isEmpty())
                    w->addPaths(missing);
            },
            Qt::QueuedConnection);
    }
};

UbiquitousContentWatcher::UbiquitousContentWatcher(const std::shared_ptr<StoreCoordinator> &coordinator,
                                                   qint64 pollIntervalMs)
    : m_looker(std::make_shared<Looker>())
{
    m_looker->coordinator = coordinator;
    m_looker->watcher->moveToThread(m_looker->thread);
    QObject::connect(m_looker->thread, &QThread::finished, m_looker->watcher, &QObject::deleteLater);
    m_looker->thread->setObjectName(QStringLiteral("store.ubiquity.watch"));
    m_looker->thread->start();
    // The notices arrive on the watching thread; the settle timer is the owner's.
    std::weak_ptr<int> alive = m_alive;
    auto changed = [this, alive] {
        platform::core::dispatchAsyncMain([this, alive] {
            if (alive.lock())
                somethingChanged();
        });
    };
    QObject::connect(m_looker->watcher, &QFileSystemWatcher::directoryChanged, m_looker->watcher, changed);
    QObject::connect(m_looker->watcher, &QFileSystemWatcher::fileChanged, m_looker->watcher, changed);
    m_poll = platform::core::Timer::scheduledTimer(pollIntervalMs, true, alive, [this](platform::core::Timer &) { checkNow(); });
    m_looker->queueLook(m_looker, false);
}

UbiquitousContentWatcher::~UbiquitousContentWatcher()
{
    m_poll->invalidate();
    if (m_settle)
        m_settle->invalidate();
    m_alive.reset();
    // A look that a share holds up for longer than this is let go of: the window is never held for good.
    std::unique_lock lock(m_looker->mutex);
    m_looker->closed = true;
    m_looker->lookEnded.wait_for(lock, std::chrono::seconds(5), [this] { return !m_looker->looking; });
}

void UbiquitousContentWatcher::somethingChanged()
{
    if (m_settle && m_settle->isValid())
        return;
    std::weak_ptr<int> alive = m_alive;
    m_settle = platform::core::Timer::scheduledTimer(SettleDelayMs, false, alive, [this](platform::core::Timer &) { checkNow(); });
}

void UbiquitousContentWatcher::checkNow()
{
    m_looker->queueLook(m_looker, true);
}

void UbiquitousContentWatcher::waitForLooks()
{
    m_looker->queue->sync([] {});
}

} // namespace platform::store
