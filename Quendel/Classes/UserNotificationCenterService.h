#pragma once

#include "Classes/LaunchServices.h"

#include "platform/core/NotificationCenter.h"
#include "platform/notify/NotificationCenter.h"

#include <QPointer>

#include <memory>

class ToDoAlertNotifications;

namespace platform::cloud {
class CloudService;
}

// The user notifications of to-do alerts: our notification centre, shown through the desktop's notification
// service when the session bus has one, else in the program's own window. Once the application delegate is
// installed it receives the user's clicks, and the alert notifications follow every save of the main context
// (new, changed and deleted alerts, and to-dos whose start, title, repeat or contact changed).
class UserNotificationCenterService : public UserNotificationService
{
public:
    static inline const QString StoreFileName = QStringLiteral("Notifications.json");
    static inline const QString ApplicationName = QStringLiteral("Quendel");

    // `storePath` empty: kept in the data folder. `notifier` null: the desktop's service when there is one,
    // else the in-window fallback.
    explicit UserNotificationCenterService(const QString &storePath = {},
                                           std::shared_ptr<platform::notify::DesktopNotifier> notifier = {});
    ~UserNotificationCenterService() override;

    platform::notify::NotificationCenter *center() const { return m_center.get(); }

    void setDelegateInstalled(bool installed) override;
    void removeAllDeliveredNotifications() override;
    void removeAllScheduledNotifications() override;
    // Silent pushes are the cloud container's: it watches the service for other devices' changes and each
    // change reaches the application delegate as a push; the container is opened here when the launch did not.
    void registerForRemoteNotifications() override;
    void unregisterForRemoteNotifications() override;
    bool isRegisteredForRemoteNotifications() const override { return m_pushReceiver != nullptr; }
    void scheduleAllToDoAlertsWithContext(const platform::store::ContextPtr &context) override;

private:
    void start();
    void contextWillSave(const platform::core::Notification &notification);

    QString m_storePath;
    std::shared_ptr<platform::notify::DesktopNotifier> m_notifier;
    std::unique_ptr<platform::notify::NotificationCenter> m_center;
    std::shared_ptr<ToDoAlertNotifications> m_hooks;
    platform::core::ScopedObserver m_willSaveObserver;
    // The container whose pushes are on, and the receiver of its signal (gone = unregistered).
    std::shared_ptr<platform::cloud::CloudService> m_pushContainer;
    std::unique_ptr<QObject> m_pushReceiver;
    bool m_installed = false;
};
