#include "platform/store/UbiquitousContentWatcher.h"

#include "platform/core/Timer.h"
#include "platform/store/StoreCoordinator.h"
#include "platform/store/UbiquitousStore.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>

namespace platform::store {

UbiquitousContentWatcher::UbiquitousContentWatcher(const std::shared_ptr<StoreCoordinator> &coordinator,
                                                   qint64 pollIntervalMs)
    : m_coordinator(coordinator)
    , m_watcher(std::make_unique<QFileSystemWatcher>())
{
    QObject::connect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, [this](const QString &) { somethingChanged(); });
    QObject::connect(m_watcher.get(), &QFileSystemWatcher::fileChanged, [this](const QString &) { somethingChanged(); });
    std::weak_ptr<int> alive = m_alive;
    m_poll = platform::core::Timer::scheduledTimer(pollIntervalMs, true, alive, [this](platform::core::Timer &) { checkNow(); });
    watchPaths();
}

UbiquitousContentWatcher::~UbiquitousContentWatcher()
{
    m_poll->invalidate();
    if (m_settle)
        m_settle->invalidate();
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
    auto coordinator = m_coordinator.lock();
    UbiquitousStore *ubiquity = coordinator ? coordinator->ubiquitousStore() : nullptr;
    if (!ubiquity)
        return;
    ubiquity->checkContainer();
    ubiquity->importAsync();
    watchPaths();
}

void UbiquitousContentWatcher::watchPaths()
{
    auto coordinator = m_coordinator.lock();
    UbiquitousStore *ubiquity = coordinator ? coordinator->ubiquitousStore() : nullptr;
    if (!ubiquity)
        return;
    const UbiquityOptions &options = ubiquity->options();
    QStringList wanted{options.containerPath, options.containerPath + QLatin1Char('/') + UbiquityIdentityFileName,
                       options.containerPath + QLatin1Char('/') + UbiquitousContentFolderName, ubiquity->contentPath()};
    const QDir content(ubiquity->contentPath());
    for (const QString &device : content.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (device != options.deviceID)
            wanted << content.filePath(device);
    // While the folder itself is away, the folder above it tells when it is back.
    const QString above = QFileInfo(options.containerPath).absolutePath();
    if (!QFileInfo(options.containerPath).isDir())
        wanted << above;
    else if (m_watcher->directories().contains(above))
        m_watcher->removePath(above);
    const QStringList watched = m_watcher->files() + m_watcher->directories();
    QStringList missing;
    for (const QString &path : wanted)
        if (!watched.contains(path) && QFileInfo::exists(path))
            missing << path;
    if (!missing.isEmpty())
        m_watcher->addPaths(missing);
}

} // namespace platform::store
