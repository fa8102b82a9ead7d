/*
 * Starts a full backup when the stored interval since the last one has run out, or when a caller
 * asks for one, and thins out old archives afterwards. A repeating timer runs the due test; the
 * archive is then written on a queue that runs one operation at a time, and the outcome returns to
 * the main thread, where the state is cleared, the timestamp saved and a notification posted. Two
 * restore notifications bracket the replacement of the store: the first drops the context and the
 * timer, the second takes the new context and sets the timer again.
 */
#include "Classes/Backups/QDAutomaticBackupController.h"

#include "Classes/CoreDataControllerShared.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Infra/QDReachability.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/UserDefaults.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

using platform::core::Clock;
using platform::core::DateComponents;
using platform::core::Notification;
using platform::core::NotificationCenter;
using platform::core::ScopedObserver;
using platform::core::UserDefaults;

// The timer and the observers capture weak_from_this(), which yields a usable pointer only once a
// shared_ptr owns the object. They are therefore set up here and not in the constructor.
std::shared_ptr<QDAutomaticBackupController> QDAutomaticBackupController::create(platform::store::ContextPtr context)
{
    std::shared_ptr<QDAutomaticBackupController> controller(new QDAutomaticBackupController(std::move(context)));
    controller->setupRepeatTimer();
    controller->startListeners();
    // What a backup stopped by the end of an earlier run left behind goes first.
    controller->m_queue.addOperation([] {
        // This is queued before the caller has the controller, and the queue runs one operation at
        // a time, so the clean-up is over before this controller's first backup writes files that
        // would look just as unfinished.
        BackupFile::removeUnfinishedArchives();
        BackupFile::removeUnfinishedStoreCopies();
    });
    return controller;
}

QDAutomaticBackupController::QDAutomaticBackupController(platform::store::ContextPtr context)
    : m_context(std::move(context)), m_queue(QueueName)
{
    QDLogInfo(QStringLiteral("QDAutomaticBackupController - initWithContext called"));
    m_queue.setMaxConcurrentOperationCount(1);
}

QDAutomaticBackupController::~QDAutomaticBackupController()
{
    stopListeners();
    if (m_repeatTimer)
        m_repeatTimer->invalidate();
}

void QDAutomaticBackupController::setupRepeatTimer()
{
    // A restore leads here a second time. Stopping a timer that still runs keeps it to one check
    // per interval.
    if (m_repeatTimer)
        m_repeatTimer->invalidate();
    std::weak_ptr<QDAutomaticBackupController> weak = weak_from_this();
    // The timer holds a weak pointer, so it does not keep the controller alive and a late tick
    // does nothing.
    m_repeatTimer = platform::core::Timer::scheduledTimer(CheckIntervalMs, true, [weak](platform::core::Timer &) {
        if (auto self = weak.lock())
            self->checkForAutomaticBackupTime();
    });
}

void QDAutomaticBackupController::startListeners()
{
    std::weak_ptr<QDAutomaticBackupController> weak = weak_from_this();
    m_restoreObserver = ScopedObserver(CoreDataControllerShared::RestoreDBNotification, nullptr, [weak](const Notification &n) {
        if (auto self = weak.lock())
            self->restored_local_database(n);
    });
    m_preparationObserver =
        ScopedObserver(CoreDataControllerShared::RestoreDBPreparationNotification, nullptr, [weak](const Notification &n) {
            if (auto self = weak.lock())
                self->prepareForDBRestore(n);
        });
}

void QDAutomaticBackupController::stopListeners()
{
    m_restoreObserver.reset();
    m_preparationObserver.reset();
}

void QDAutomaticBackupController::prepareForDBRestore(const Notification &)
{
    // Gives up this object's share in the old context before its store is replaced. Until the
    // second notification arrives there is no timer, so no due test runs from here.
    m_context.reset();
    if (m_repeatTimer)
        m_repeatTimer->invalidate();
    m_repeatTimer.reset();
}

void QDAutomaticBackupController::restored_local_database(const Notification &notification)
{
    // The notification carries the new context as a bare pointer. shared_from_this() turns it into
    // a shared owner, which requires that a shared_ptr already owns the context. Without an object
    // the context stays empty, and the timer starts all the same.
    auto *context = static_cast<platform::store::ManagedObjectContext *>(const_cast<void *>(notification.object));
    m_context = context ? context->shared_from_this() : nullptr;
    setupRepeatTimer();
}

DateComponents QDAutomaticBackupController::storedInterval()
{
    const QVariant stored = dataPlistValues().value(IntervalKey);
    // The interval is stored as an archived object. A missing, unreadable or differently typed
    // value falls through to the daily default below.
    if (const auto value = platform::core::KeyedArchive::unarchive(stored.toByteArray())) {
        if (DateComponents::isDateComponents(*value))
            return value->value<DateComponents>();
    }
    DateComponents daily;
    daily.setHour(0);
    daily.setDay(1);
    daily.setWeekOfYear(0);
    return daily;
}

QDateTime QDAutomaticBackupController::dueDate(const QDateTime &last, const DateComponents &interval)
{
    // Calendar arithmetic in local time: a daily backup stays at the same hour across a change of clocks.
    QDateTime due = last.toLocalTime();
    // An unset field counts as zero. A last backup on 1 June at 09:00 with one day and two weeks
    // is due after 1 + 7 * 2 = 15 days, on 16 June at 09:00; an hour field of 6 moves that to
    // 15:00.
    auto field = [&](qint64 value) { return value == DateComponents::Undefined ? 0 : value; };
    due = due.addDays(field(interval.day()) + 7 * field(interval.weekOfYear()));
    due = due.addSecs(3600 * field(interval.hour()));
    return due.toUTC();
}

void QDAutomaticBackupController::checkForAutomaticBackupTime()
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    // With a cloud service in use the check waits for the network and is repeated at the next
    // tick. When no reachability object exists, the backup is not held up.
    if (iCloudEnabledInApp() || settings.isDropboxEnabled()) {
        const auto reachability = settings.reachabilityStatus();
        if (reachability && reachability->currentReachabilityStatus() == NotReachable)
            return;
    }
    const DataPlistValues &plist = dataPlistValues();
    if (!plist.boolValue(EnabledKey) || UserDefaults::standardUserDefaults()->boolForKey(TemporaryDisableKey)
        || m_startedBackup)
        return;

    // Before the first backup the interval counts from the other stored date. If neither date is
    // valid, the due test below is skipped and a backup starts at once.
    QDateTime last = plist.dateValue(LastBackupTimestampKey);
    if (!last.isValid())
        last = plist.dateValue(FirstTimeDownloadDateKey);
    // The 1 stands for a count that is not known: without a context the test for an empty database
    // passes.
    qint64 contacts = 1;
    if (m_context) {
        contacts = Person::countForAllPersonsWithContext(m_context.get());
    }
    if (contacts == 0)
        return;
    if (last.isValid()) {
        const QDateTime due = dueDate(last, storedInterval());
        // Compared in whole seconds, and the due second itself is still too early: a backup due at
        // 10:00:00 can start from 10:00:01.
        if (!(due.toSecsSinceEpoch() < Clock::now().toSecsSinceEpoch()))
            return;
    }
    startAutomaticBackupProcessWithIsAutomatic(true);
}

void QDAutomaticBackupController::startAutomaticBackupProcessWithIsAutomatic(bool isAutomatic)
{
    QDLogInfo(QStringLiteral("QDAutomaticBackupController - startAutomaticBackupProcess - isAutomatic = %1").arg(int(isAutomatic)));
    UserDefaults::standardUserDefaults()->setObject(QStringLiteral("startAutomaticBackupProcessWithIsAutomatic:"),
                                                    BackupStartedKey);
    SharedAppGlobals::sharedAppGlobals().showNetworkActivityIndicator();
    // Set before the work is queued, so a timer tick during a long backup finds it and does not
    // start another.
    m_startedBackup = true;
    auto backupFile = std::make_shared<BackupFile>();
    m_backupFile = backupFile;
    const auto coordinator = SharedAppGlobals::sharedAppGlobals().persistentCoordinatorForDatabaseUpdate();
    const qint64 limit = dataPlistValues().integerValue(MaximumLimitKey);

    std::shared_ptr<QDAutomaticBackupController> self = shared_from_this();
    m_queue.addOperation([self, backupFile, coordinator, limit, isAutomatic] {
        QDLogInfo(QStringLiteral("QDAutomaticBackupController - begin createBackup operation"));
        // Filled by the callback and read as soon as the call returns. It stays empty when no
        // archive was reported, and that is how failure is recognised from here on.
        QString made;
        backupFile->createBackupForBackupType(BackupTypeFull, coordinator,
                                              [&made](const QString &path, qint64, qint64) { made = path; });
        QDLogInfo(QStringLiteral("QDAutomaticBackupController - backup done - file = %1").arg(made));
        const QString reason = made.isEmpty() ? backupFile->lastError().localizedDescription() : QString();
        // Only once the new archive exists do older ones go; the folder keeps the limit and the new one.
        if (!made.isEmpty() && limit > 0)
            checkBackupFilesCountLimit(quint64(limit) + 1, QFileInfo(made).absolutePath());
        // Only a weak pointer goes to the main thread. If the controller is gone by then, the
        // listeners still get their notification.
        std::weak_ptr<QDAutomaticBackupController> weak = self;
        platform::core::dispatchAsyncMain([weak, made, isAutomatic, reason] {
            if (auto controller = weak.lock())
                controller->backupFinished(made, isAutomatic, reason);
            else
                NotificationCenter::defaultCenter().post(NewBackupAvailableNotification, nullptr,
                                                         {{PathKey, made}, {AutomaticKey, isAutomatic}, {ReasonKey, reason}});
        });
    });
}

void QDAutomaticBackupController::backupFinished(const QString &path, bool isAutomatic, const QString &reason)
{
    SharedAppGlobals::sharedAppGlobals().hideNetworkActivityIndicator();
    // Cleared before the notification is posted, so an observer already sees the backup as ended.
    m_startedBackup = false;
    m_backupFile.reset();
    // Only a made archive moves the timestamp. After a failure the old date stands, so the backup
    // is still due at the next check.
    if (!path.isEmpty()) {
        dataPlistValues().setValue(LastBackupTimestampKey, Clock::now());
        SharedSettingController::sharedSettings().saveDataPlist();
    }
    NotificationCenter::defaultCenter().post(NewBackupAvailableNotification, nullptr,
                                             {{PathKey, path}, {AutomaticKey, isAutomatic}, {ReasonKey, reason}});
    const auto defaults = UserDefaults::standardUserDefaults();
    defaults->removeObjectForKey(BackupStartedKey);
    defaults->setInteger(defaults->integerForKey(BackupCountKey) + 1, BackupCountKey);
}

QStringList QDAutomaticBackupController::checkBackupFilesCountLimit(quint64 keep, const QString &folder)
{
    QStringList removed;
    // QDir takes an empty path as the working directory, whose files must not be considered here.
    if (folder.isEmpty())
        return removed;
    QFileInfoList archives;
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
        // Links and files with other names are neither counted nor removed.
        if (!entry.isSymLink() && BackupFile::isFullArchiveName(entry.fileName()))
            archives << entry;
    }
    if (quint64(archives.size()) <= keep)
        return removed;
    // Some file systems report no creation time; the change time then takes its place.
    auto made = [](const QFileInfo &info) {
        const QDateTime birth = info.birthTime();
        return birth.isValid() ? birth : info.lastModified();
    };
    // File systems keep creation times coarsely: archives made within one tick are told apart by their change
    // time, so the one that goes is always the oldest, never a neighbour picked by directory order.
    std::stable_sort(archives.begin(), archives.end(), [&](const QFileInfo &a, const QFileInfo &b) {
        const QDateTime madeA = made(a), madeB = made(b);
        if (madeA != madeB)
            return madeA > madeB;
        return a.lastModified() > b.lastModified();
    });
    // The list runs from newest to oldest, so the last entry goes first: with 8 archives and keep
    // = 6 the two oldest are removed. An entry leaves the list even if its file cannot be deleted,
    // so the loop ends and no newer archive goes in its place.
    while (quint64(archives.size()) > keep) {
        const QFileInfo oldest = archives.takeLast();
        if (oldest.exists() && QFile::remove(oldest.absoluteFilePath()))
            removed << oldest.fileName();
    }
    return removed;
}
