/*
 * Supplies the launch with its service objects and implements the services that do no work. The
 * factory's entries are closures that build a service when the launch calls them, mostly around
 * the context passed in. The placeholder classes still honour the callbacks of their interfaces:
 * some answer on a serial queue of their own, some on a later turn of the main thread, and the
 * sync manager's upload answers inside the call.
 */
#include "Classes/LaunchServices.h"
#include "Classes/Sync/ContactsSyncController.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "Classes/Map/CLGeocoderRequestQueue.h"
#include "Classes/CalendarEventsSyncController.h"
#include "Classes/UserNotificationCenterService.h"

#include "Classes/Backups/QDAutomaticBackupController.h"
#include "Classes/Dropbox/DropboxNewManager.h"
#include "Mac/Shell/MacDatabaseUpdateBackupWindowController.h"
#include "Mac/Shell/MacEnterPasswordController.h"

#include "platform/core/Dispatch.h"
#include "platform/core/NotificationCenter.h"

using platform::core::BlockOperation;
using platform::core::Operation;

CloudSaveListener::CloudSaveListener(const platform::store::ContextPtr &context)
    : m_listener(QDNSManagedObjectContextListener::initWithContext(context))
{
}

void CloudSaveListener::setDelegate(QDNSManagedObjectContextListenerDelegate *delegate)
{
    // A plain pointer is kept here and handed on, so the delegate has to outlive this object.
    m_delegate = delegate;
    m_listener->setDelegate(delegate);
}

void CloudSaveListener::setModificationsDelegate(std::weak_ptr<CloudSyncService> syncManager)
{
    m_modificationsDelegate = syncManager;
    // The cast gives null when the manager is already gone or doesn't implement the local-change
    // interface; the engine's listener then gets null, while modificationsDelegate() still returns
    // any living manager.
    const auto manager = std::dynamic_pointer_cast<QDLocalModificationChangeDelegate>(syncManager.lock());
    m_listener->setModificationsDelegate(manager);
}

LaunchServiceFactory LaunchServiceFactory::placeholders()
{
    LaunchServiceFactory factory;
    factory.makeSaveListener = [](const ContextPtr &context) { return std::make_shared<CloudSaveListener>(context); };
    factory.makeCalendarWatcher = [](const ContextPtr &context) {
        return std::make_shared<CalendarEventsSyncController>(context);
    };
    factory.makeContactsRefresh = [](const ContextPtr &context) { return ContactsSyncController::makeForLaunch(context); };
    factory.makeGeocoderQueue = [](const ContextPtr &context) -> std::shared_ptr<GeocoderRequestQueue> {
        return CLGeocoderRequestQueue::make(context);
    };
    factory.makeBackupController = [](const ContextPtr &context) { return QDAutomaticBackupController::create(context); };
    // A negative state becomes 0 before the unsigned conversion: -1 would otherwise turn into
    // 18446744073709551615, while 3 stays 3.
    factory.makeSyncManager = [](const ContextPtr &context, qint64 state) -> std::shared_ptr<CloudSyncService> {
        return QDCloudKitSyncManager::initWithMainContext(context, quint64(std::max<qint64>(state, 0)));
    };
    factory.makeDropboxManager = [](const ContextPtr &context) -> std::shared_ptr<DropboxService> {
        return DropboxNewManager::create(context);
    };
    factory.makePasscodeSheet = []() -> std::shared_ptr<PasscodeSheetService> {
        return std::make_shared<MacEnterPasswordController>();
    };
    factory.makeDatabaseUpdateSheet = [](quint32 type) {
        return std::make_shared<MacDatabaseUpdateBackupWindowController>(type);
    };
    // Unlike the other entries this is an object and not a closure: it is made right here, and
    // copies of the factory share it.
    factory.userNotifications = std::make_shared<UserNotificationCenterService>();
    return factory;
}

// Fails at once, on the caller's thread and before returning, so a caller that waits for the
// handler goes on but can't take the data as uploaded.
void PlaceholderSyncManager::uploadDataForCloudKitUserState(quint64,
                                                            std::function<void(const platform::core::QDError &)> handler)
{
    if (handler)
        handler(QDCloudKitErrors::makeQDErrorWithError(platform::core::QDError(), QDCloudKitErrors::UploadFailedError));
}

PlaceholderCalendarWatcher::PlaceholderCalendarWatcher() : m_queue(QStringLiteral("CalendarEventsSyncQueue"))
{
    // One operation at a time, so passes finish in the order they were queued.
    m_queue.setMaxConcurrentOperationCount(1);
}

void PlaceholderCalendarWatcher::startOperationsToSyncAllEventsWithCalendarWithCompletionHandler(
    std::function<void()> handler)
{
    // The handler runs on this queue and not on the caller's thread, so it must move to the main
    // thread itself before touching anything bound to it.
    m_queue.addOperation([handler = std::move(handler)] {
        if (handler)
            handler();
    });
}

PlaceholderContactsRefresh::PlaceholderContactsRefresh() : m_queue(QStringLiteral("ContactsSyncQueue"))
{
    m_queue.setMaxConcurrentOperationCount(1);
}

void PlaceholderContactsRefresh::operationsForLoadingContactImagesAndLinksWithInitialDependentOperation(
    const std::shared_ptr<Operation> &dependency, std::function<void(bool)> completion)
{
    auto load = BlockOperation::create([completion = std::move(completion)] {
        if (completion)
            completion(false);
    });
    load->setName(QStringLiteral("LoadContactImagesAndLinks"));
    // The dependency has to be set before the operation is queued, since a queued operation
    // without one may start immediately.
    if (dependency)
        load->addDependency(dependency);
    m_queue.addOperation(load);
}

void PlaceholderPasscodeSheet::beginSheet(QWidget *, std::function<void()> ended)
{
    m_loaded = true;
    m_attached = true;
    m_ended = std::move(ended);
    // With ByUnlockOnly the sheet stays attached from here until unlock() or close() is called.
    if (m_unlocking != Unlocking::AtOnce)
        return;
    QDLogInfo(QStringLiteral("Passcode: no prompt to ask for the passcode; the data is opened"));
    // The queued block doesn't keep the sheet alive: if the sheet is destroyed first, nothing is
    // unlocked and the callback is dropped with it. This needs the sheet to be owned by a
    // shared_ptr.
    std::weak_ptr<PlaceholderPasscodeSheet> weak = weak_from_this();
    platform::core::dispatchAsyncMain([weak] {
        if (auto self = weak.lock())
            self->unlock();
    });
}

void PlaceholderPasscodeSheet::close()
{
    // Clearing the flag also disarms an unlock that beginSheet has already queued, because
    // unlock() returns early when nothing is attached.
    m_attached = false;
    m_ended = nullptr;
}

void PlaceholderPasscodeSheet::unlock()
{
    if (!m_attached)
        return;
    // State is reset before the callback runs, so the callback sees the sheet as ended and may
    // begin it again without its new callback being wiped afterwards. A second unlock() finds
    // nothing attached, which keeps the callback to one run.
    m_attached = false;
    std::function<void()> ended = std::move(m_ended);
    m_ended = nullptr;
    if (ended)
        ended();
}

// The backup callback is left unnamed and is never called.
void PlaceholderDatabaseUpdateSheet::beginSheet(QWidget *, std::function<void(quint32)>,
                                                std::function<void()> ended)
{
    m_attached = true;
    std::weak_ptr<PlaceholderDatabaseUpdateSheet> weak = weak_from_this();
    QDLogInfo(QStringLiteral("DatabaseUpdate: no backup was made before the update (type %1)").arg(m_type));
    // A real sheet ends from the event loop, never inside the call that shows it.
    platform::core::dispatchAsyncMain([weak, ended = std::move(ended)] {
        // The callback is captured apart from the weak pointer, so it runs even when the sheet is
        // gone and the launch isn't left waiting; if the sheet still exists, it already reads as
        // detached by then.
        if (auto self = weak.lock())
            self->m_attached = false;
        if (ended)
            ended();
    });
}

void PlaceholderBackupController::startAutomaticBackupProcessWithIsAutomatic(bool)
{
    // Posting from a later turn of the main thread lets the caller return before observers hear of
    // the result.
    platform::core::dispatchAsyncMain([] {
        platform::core::NotificationCenter::defaultCenter().post(
            QDAutomaticBackupController::NewBackupAvailableNotification, nullptr,
            {{QDAutomaticBackupController::PathKey, QString()}});
    });
}
