// Pushes from the cloud: the application asks for them while CloudSync is on (at launch, once a first upload
// has finished and once this device has joined the cloud's data), gives up on them when CloudSync is switched
// off, and hands every push it receives to the sync manager, which fetches the changes a moment after the last
// push of a burst.
#include "AppDelegate.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Dispatch.h"

#include <QPointer>

using platform::core::Notification;
using platform::core::QDError;

void AppDelegate::qdCloudKitUploadCompleteNotification(const Notification &)
{
    // Posted from the upload's thread, after a failed upload too: only CloudSync turned on asks for pushes.
    QPointer<AppDelegate> self(this);
    platform::core::dispatchAsyncMain([self] {
        if (self)
            self->registerForRemoteNotificationsWhenCloudSyncIsOn();
    });
}

void AppDelegate::registerForRemoteNotificationsWhenCloudSyncIsOn()
{
    if (!m_services.userNotifications || m_services.userNotifications->isRegisteredForRemoteNotifications() ||
        !SharedSettingController::sharedSettings().isCloudKitEnabled())
        return;
    QDLogInfo(QStringLiteral("AppDelegate: registering for pushes"));
    m_services.userNotifications->registerForRemoteNotifications();
}

void AppDelegate::applicationDidRegisterForRemoteNotifications()
{
    QDLogInfo(QStringLiteral("AppDelegate: didRegisterForRemoteNotifications"));
    if (m_cloudKitSyncManager)
        m_cloudKitSyncManager->setNotificationEnabled(true);
}

void AppDelegate::applicationDidFailToRegisterForRemoteNotificationsWithError(const QDError &error)
{
    QDLogError(QStringLiteral("AppDelegate: didFailToRegisterForRemoteNotificationsWithError - %1").arg(error.toString()));
    if (!m_cloudKitSyncManager)
        return;
    m_cloudKitSyncManager->setNotificationEnabled(false);
    m_cloudKitSyncManager->appWillEnterForeground();
}

void AppDelegate::applicationDidReceiveRemoteNotification(const QVariantMap &userInfo)
{
    if (m_cloudKitSyncManager)
        m_cloudKitSyncManager->handleRemoteNotificationWithInfo(userInfo);
}

void AppDelegate::unregisterForRemoteNotifications()
{
    if (m_services.userNotifications)
        m_services.userNotifications->unregisterForRemoteNotifications();
}
