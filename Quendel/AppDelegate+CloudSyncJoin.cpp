// Joining the CloudSync data another device uploaded: this device's journal is backed up and replaced by the
// cloud's. The engine keeps a copy of the store and puts it back should the download fail, so the alert of a
// failure says the previous data is still there. Once joined, the device asks for pushes.
#include "AppDelegate.h"

#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Preferences/PreferencesControllerWindowController.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "platform/core/Dispatch.h"
#include "platform/ui/AlertPresenter.h"

#include <QPointer>

using platform::core::QDError;

void AppDelegate::handleSyncWithExistingCloudKitWithBackupType(quint32 type)
{
    QDLogInfo(QStringLiteral("AppDelegate: handleSyncWithExistingCloudKitWithBackupType %1").arg(type));
    QPointer<AppDelegate> self(this);
    presentDatabaseUpdateScreenForType(type, [self] {
        if (!self)
            return;
        auto finished = [self](const QDError &error) {
            if (!self)
                return;
            // The sync button comes back and names the mode now on.
            if (PreferencesControllerWindowController *preferences = self->preferencesWindowController())
                preferences->cloudKitSwitchOffFinished();
            if (!error.isNull()) {
                const QString failure = error.userInfo().value(QDCloudKitErrors::LocalizedFailureReasonKey).toString();
                platform::ui::AlertPresenter::shared().runModal(QDAlertDisplayMac::alertSpec(
                    QStringLiteral("Error in downloading from CloudSync"),
                    failure.isEmpty() ? error.localizedDescription() : failure));
                return;
            }
            // CloudSync is on now: from here the other devices' changes arrive by push, as after a first upload.
            self->registerForRemoteNotificationsWhenCloudSyncIsOn();
            platform::ui::AlertPresenter::shared().runModal(
                QDAlertDisplayMac::alertSpec(QStringLiteral("Finished downloading data from CloudSync"), QString()));
        };
        const auto manager = std::dynamic_pointer_cast<QDCloudKitSyncManager>(self->m_cloudKitSyncManager);
        if (!manager) {
            QDError error(QuendelCloudKitErrorDomain, QDCloudKitErrors::UnrecoverableError);
            error.setUserInfoValue(QDError::LocalizedDescriptionKey,
                                   QStringLiteral("CloudSync is not available. Nothing was changed."));
            finished(error);
            return;
        }
        const auto info = QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase();
        manager->setDelegate(self);
        manager->downloadDataForCloudKitUserState(1, info, [self, finished](const QDError &error) {
            platform::core::dispatchAsyncMain([self, finished, error] {
                if (self)
                    finished(error);
            });
        });
    });
}
