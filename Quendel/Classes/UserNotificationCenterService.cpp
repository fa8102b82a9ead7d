/*
 * Keeps desktop notifications in step with to-do alerts and hands cloud pushes to the application
 * delegate. The notification centre is built on first need by start(), which the installing and
 * removing calls run before they touch it. Installing the delegate also installs the alert hooks
 * and begins watching saves, from which changed alerts are told to update themselves. Push
 * registration is a separate path with its own container and receiver, and it works only on the
 * main thread.
 */
#include "Classes/UserNotificationCenterService.h"

#include "AppDelegate.h"
#include "Classes/ToDoAlertNotifications.h"
#include "Mac/Shell/InAppNotifier.h"

#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/Entities/ToDo.h"
#include "QuendelKit/Entities/ToDoAlert.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/core/Dispatch.h"
#include "platform/core/StandardPaths.h"
#include "platform/notify/FreedesktopNotifier.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreNotifications.h"

#include <QDBusConnection>
#include <QDir>

using platform::store::ManagedObject;
using platform::store::ManagedObjectContext;

namespace {

// A change to one of these keys refreshes the notifications of a to-do's alerts even when the
// alerts themselves are unchanged. A change to the note alone does not.
const QStringList AlertKeysOfToDo = {QStringLiteral("todoStartDate"), QStringLiteral("todotitle"),
                                     QStringLiteral("todoRepeatInterval"), QStringLiteral("person")};

} // namespace

UserNotificationCenterService::UserNotificationCenterService(const QString &storePath,
                                                             std::shared_ptr<platform::notify::DesktopNotifier> notifier)
    : m_storePath(storePath), m_notifier(std::move(notifier))
{
}

UserNotificationCenterService::~UserNotificationCenterService()
{
    // The hooks were given a plain pointer to the centre, so they are uninstalled before the
    // centre is destroyed, and only if this object installed them.
    if (m_installed)
        ToDoAlert_Mac::install(nullptr);
    // The container outlives the application's services; its watch stops with them.
    m_pushReceiver.reset();
    // Off the main thread the container's watch is left as it is; with the receiver already gone,
    // its signal no longer reaches the delegate from here.
    if (m_pushContainer && platform::core::isMainThread())
        m_pushContainer->setPushesEnabled(false);
}

void UserNotificationCenterService::start()
{
    // The centre doubles as the started flag, so callers may run start() in any order and as often
    // as they like.
    if (m_center)
        return;
    QString path = m_storePath;
    if (path.isEmpty())
        path = QDir(platform::core::StandardPaths::dataFolderPath()).filePath(StoreFileName);
    m_center = std::make_unique<platform::notify::NotificationCenter>(path);
    // A notifier passed to the constructor wins. Otherwise the session bus is asked once, and the
    // choice stays for the life of this object even if a service appears later.
    if (!m_notifier) {
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (platform::notify::FreedesktopNotifier::isServiceAvailable(bus))
            m_notifier = std::make_shared<platform::notify::FreedesktopNotifier>(bus, ApplicationName);
        else
            m_notifier = std::make_shared<InAppNotifier>();
    }
    m_center->setNotifier(m_notifier);
    // The delegate is looked up at the moment of the click, so a click without one is dropped.
    m_center->setActivationHandler([](const platform::notify::ScheduledNotification &notification) {
        if (AppDelegate *delegate = AppDelegate::instance())
            delegate->userNotificationCenterDidActivateNotification(notification.userInfo);
    });
    QString problem;
    // A failed load is only logged. The hooks are still made and start() counts as done, so the
    // load is not tried again.
    if (!m_center->load(&problem))
        QDLogError(problem);
    m_hooks = std::make_shared<ToDoAlertNotifications>(m_center.get());
}

void UserNotificationCenterService::setDelegateInstalled(bool installed)
{
    // Installing is one-way: false does nothing, and a second true does not add another observer.
    if (!installed || m_installed)
        return;
    // Must come first, because m_hooks is null until start() has run.
    start();
    ToDoAlert_Mac::install(m_hooks);
    m_installed = true;
    // The null sender means that saves of any context arrive here; contextWillSave picks out the
    // main one.
    m_willSaveObserver = platform::core::ScopedObserver(
        platform::store::ManagedObjectContextWillSaveNotification, nullptr,
        [this](const platform::core::Notification &notification) { contextWillSave(notification); });
}

void UserNotificationCenterService::contextWillSave(const platform::core::Notification &notification)
{
    // The main context saves on the main thread; other contexts' saves reach it later as its own.
    if (!platform::core::isMainThread())
        return;
    // The sender arrives as an untyped pointer, and it is compared with the delegate's main
    // context before anything is read from it.
    auto *context = static_cast<ManagedObjectContext *>(const_cast<void *>(notification.object));
    AppDelegate *delegate = AppDelegate::instance();
    if (!context || !delegate || context != delegate->managedObjectContext().get())
        return;
    for (ManagedObject *object : context->insertedObjects())
        if (auto *alert = dynamic_cast<ToDoAlert *>(object))
            alert->handleContextSaveNotificationWithKey(ToDoAlert::InsertedObjectsKey);
    // Remembers the alerts already handled in this loop, so that a to-do met after them does not
    // refresh them again.
    QList<ToDoAlert *> touched;
    for (ManagedObject *object : context->updatedObjects()) {
        if (auto *alert = dynamic_cast<ToDoAlert *>(object)) {
            alert->handleContextSaveNotificationWithKey(ToDoAlert::UpdatedObjectsKey);
            touched.append(alert);
        } else if (auto *todo = dynamic_cast<ToDo *>(object)) {
            bool relevant = false;
            for (const QString &key : AlertKeysOfToDo)
                relevant = relevant || todo->hasChangedKey(key);
            // Completed to-dos are passed over, so editing the title of one does not touch its
            // alerts' notifications.
            if (!relevant || todo->todoStatus())
                continue;
            for (ToDoAlert *alert : todo->alert())
                if (!touched.contains(alert) && !alert->isInserted() && !alert->isDeleted())
                    alert->updateExistingLocalNotification();
        }
    }
    for (ManagedObject *object : context->deletedObjects())
        if (auto *alert = dynamic_cast<ToDoAlert *>(object))
            alert->handleContextSaveNotificationWithKey(ToDoAlert::DeletedObjectsKey);
}

void UserNotificationCenterService::removeAllDeliveredNotifications()
{
    // Loads the stored notifications first, so that those kept from an earlier run are removed
    // too.
    start();
    m_center->removeAllDeliveredNotifications();
}

void UserNotificationCenterService::removeAllScheduledNotifications()
{
    start();
    m_center->removeAllScheduledNotifications();
}

void UserNotificationCenterService::scheduleAllToDoAlertsWithContext(const platform::store::ContextPtr &context)
{
    ToDoAlert::scheduleAllNotificationsWithContext(context.get());
}

void UserNotificationCenterService::registerForRemoteNotifications()
{
    // The container's watch needs the main thread's event loop.
    if (!platform::core::isMainThread()) {
        QDLogError(QStringLiteral("UserNotificationCenterService: registerForRemoteNotifications off the main thread"));
        return;
    }
    platform::core::QDError error;
    const std::shared_ptr<platform::cloud::CloudService> container = QDCloudKitDatabaseInformation::openDefaultContainer(&error);
    if (!container) {
        QDLogError(QStringLiteral("UserNotificationCenterService: cannot register for pushes: %1").arg(error.toString()));
        if (AppDelegate *delegate = AppDelegate::instance())
            delegate->applicationDidFailToRegisterForRemoteNotificationsWithError(error);
        return;
    }
    // Registering again with the same container only repeats the success report. A second
    // connection would deliver each push twice.
    if (m_pushReceiver && m_pushContainer == container) {
        if (AppDelegate *delegate = AppDelegate::instance())
            delegate->applicationDidRegisterForRemoteNotifications();
        return;
    }
    // Reached on first registration or when the container has changed; in the second case the old
    // one is switched off before it is replaced.
    unregisterForRemoteNotifications();
    m_pushContainer = container;
    m_pushReceiver = std::make_unique<QObject>();
    // The receiver is the connection's context object, so destroying it disconnects the lambda,
    // and the lambda runs on the receiver's thread, which is the main thread.
    QObject::connect(container.get(), &platform::cloud::CloudService::notificationReceived, m_pushReceiver.get(),
                     [](const platform::cloud::CloudNotification &notification) {
                         if (AppDelegate *delegate = AppDelegate::instance())
                             delegate->applicationDidReceiveRemoteNotification(
                                 QDCloudKitSyncManager::payloadForNotification(notification));
                     });
    // Switched on only after connecting, so that no early notification is missed.
    container->setPushesEnabled(true);
    if (AppDelegate *delegate = AppDelegate::instance())
        delegate->applicationDidRegisterForRemoteNotifications();
}

void UserNotificationCenterService::unregisterForRemoteNotifications()
{
    if (!platform::core::isMainThread()) {
        QDLogError(QStringLiteral("UserNotificationCenterService: unregisterForRemoteNotifications off the main thread"));
        return;
    }
    // Dropping the receiver ends delivery and makes isRegisteredForRemoteNotifications false
    // before the container is switched off and released. When nothing is registered, these steps
    // do nothing.
    m_pushReceiver.reset();
    if (m_pushContainer)
        m_pushContainer->setPushesEnabled(false);
    m_pushContainer.reset();
}
