// The CloudSync repairs the application runs over the main window: wiping the cloud data and uploading the
// journal again (also offered after a first upload that never finished), and the record of the engine's
// internal database errors.
#include "AppDelegate.h"

#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Shell/MainWindow.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Dispatch.h"
#include "platform/core/OperationQueue.h"
#include "platform/core/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"

#include <QPointer>

using platform::core::QDError;
using platform::ui::AlertPresenter;

namespace {

void showStatusAlert(const QString &title, const QString &message)
{
    AlertPresenter::shared().runModal(QDAlertDisplayMac::alertSpec(title, message));
}

// Whether the cloud service answers with a signed-in account; nothing is deleted without one. Off the main
// thread: the service may take as long to answer as the network or the server keeps it waiting.
bool cloudAccountAvailable()
{
    // The order of the tests matters: a container that failed to open is not used, and the account
    // is asked for only when the service answers. A service that is reachable but has no available
    // account still gives false.
    QDError error;
    const auto container = QDCloudKitDatabaseInformation::openDefaultContainerOffMain(&error);
    return container && container->isReachable() &&
           container->accountStatus(&error) == platform::cloud::AccountStatus::Available;
}

} // namespace

// The message becomes the headline of the sheet, and the question below it is the same for every
// message. Nothing is deleted or uploaded unless the user agrees.
void AppDelegate::updateUIForIncompleteUploadOperationWithMessage(const QString &message)
{
    QDLogInfo(QStringLiteral("AppDelegate: updateUIForIncompleteUploadOperationWithMessage - %1").arg(message));
    // The engine asks from its launch step, off the main thread; the sheet belongs to the main window.
    QPointer<AppDelegate> self(this);
    platform::core::dispatchAsyncMain([self, message] {
        if (!self)
            return;
        platform::ui::AlertSpec spec;
        spec.messageText = message;
        spec.informativeText = QStringLiteral("Do you want to try uploading your data again?");
        spec.buttonTitles = {QStringLiteral("Yes"), QStringLiteral("Cancel")};
        // The first button, index 0, is "Yes". It starts the deletion without a further question,
        // so any other result has to leave the cloud as it is.
        AlertPresenter::shared().beginSheet(spec, self->window(), [self](const platform::ui::AlertResult &result) {
            if (self && result.buttonIndex == 0)
                self->nukeCloudKitContainerAndUploadDatabase();
        });
    });
}

// Only checks whether the wipe may start. The quick tests run at once, the account test runs on a
// queue, and the wipe itself begins in nukeCloudKitContainerOfAvailableAccount, back on the main
// thread.
void AppDelegate::nukeCloudKitContainerAndUploadDatabase()
{
    // One alert serves every refusal: CloudSync turned on, no suitable manager, or no available
    // account.
    const auto notLoggedIn = [] {
        showStatusAlert(QStringLiteral("Could not delete iCloud Data"), QStringLiteral("User might not be logged in"));
    };
    const auto manager = std::dynamic_pointer_cast<QDCloudKitSyncManager>(m_cloudKitSyncManager);
    // The wipe is meant for a CloudSync that is off. With it on, a running sync would have its
    // data deleted underneath it.
    if (SharedSettingController::sharedSettings().isCloudKitEnabled() || !manager) {
        notLoggedIn();
        return;
    }
    QPointer<AppDelegate> self(this);
    const std::weak_ptr<QDCloudKitSyncManager> weak = manager;
    // Static so that the queue outlives this call: the operation is still waiting for the service
    // when the function returns. Later calls share the same queue.
    static platform::core::OperationQueue checks(QStringLiteral("CloudAccountCheckQueue"));
    checks.addOperation([self, weak, notLoggedIn] {
        const bool available = cloudAccountAvailable();
        platform::core::dispatchAsyncMain([self, weak, notLoggedIn, available] {
            // The manager was held weakly during the wait, so it may be gone by now. If it is
            // still there, this strong pointer keeps it alive until the deletion has been started.
            const auto manager = weak.lock();
            if (!self)
                return;
            // CloudSync may have been turned on while the service was asked.
            if (!available || !manager || SharedSettingController::sharedSettings().isCloudKitEnabled()) {
                notLoggedIn();
                return;
            }
            self->nukeCloudKitContainerOfAvailableAccount(manager);
        });
    });
}

// Expects the checks of nukeCloudKitContainerAndUploadDatabase to have passed, and the main
// thread, as it changes the window directly. The upload is started from the deletion's callback,
// so the two never overlap.
void AppDelegate::nukeCloudKitContainerOfAvailableAccount(const std::shared_ptr<QDCloudKitSyncManager> &manager)
{
    QDLogInfo(QStringLiteral("AppDelegate: nukeCloudKitContainerAndUploadDatabase started"));
    showNetworkActivityIndicator();
    setActivityIndicatorAnimating(true);
    setActivityText(QStringLiteral("Deleting Data"));

    QPointer<AppDelegate> self(this);
    const std::weak_ptr<QDCloudKitSyncManager> weak = manager;
    manager->deleteCloudKitContainerWithCompletionHandler([self, weak](const QDError &deleteError) {
        platform::core::dispatchAsyncMain([self, weak, deleteError] {
            if (!self)
                return;
            const auto manager = weak.lock();
            // A manager that vanished during the deletion is handled like a failed deletion, since
            // there is nothing left to upload with. In that case deleteError may well be null.
            if (!deleteError.isNull() || !manager) {
                // The old data is still in the cloud: an upload now would mix it with this journal.
                QDLogError(QStringLiteral("🚨🚨 AppDelegate: nukeCloudKitContainerAndUploadDatabase - deletion failed = "
                                          "%1 🚨🚨").arg(deleteError.toString()));
                self->stopActivityIndicator();
                self->setActivityIndicatorAnimating(false);
                self->setActivityText(QString(""));
                // The unfinished upload stays unfinished: the next start offers it again.
                platform::core::UserDefaults::standardUserDefaults()->setBool(true,
                                                                             QDCloudKitSyncManager::CloudKitStartedUploadKey);
                // Can be empty, for example when only the manager was lost and there is no error
                // to describe. The alert then uses its general sentence, followed by the same
                // notice that nothing was uploaded.
                const QString reason = deleteError.localizedDescription();
                showStatusAlert(QStringLiteral("Could not delete CloudSync Data"),
                                (reason.isEmpty() ? QStringLiteral("The CloudSync data could not be deleted.") : reason) +
                                    QStringLiteral("\n\nNothing was uploaded. Quendel will offer to try again the next "
                                                   "time it starts."));
                return;
            }
            // Set before the upload starts, so that its progress can reach this window from the
            // first report on.
            manager->setDelegate(self);
            manager->uploadDataForCloudKitUserState(1, [self](const QDError &uploadError) {
                platform::core::dispatchAsyncMain([self, uploadError] {
                    if (!self)
                        return;
                    // The indicators stop before the result is looked at, so neither alert appears
                    // over a window that still seems busy.
                    self->stopActivityIndicator();
                    self->setActivityIndicatorAnimating(false);
                    // The earlier cloud data has already been deleted at this point, so a failure
                    // here, unlike one above, does not leave the old state in the cloud.
                    if (!uploadError.isNull()) {
                        showStatusAlert(QStringLiteral("Error in uploading to CloudSync"), QString());
                        self->logEventWithString(QStringLiteral("MoreOptions - TransferCloudKit"),
                                                {{QStringLiteral("State"), QStringLiteral("ErrorUpload")}});
                        return;
                    }
                    showStatusAlert(QStringLiteral("Done Uploading to iCloud"),
                                    QStringLiteral("Please turn off existing iCloud sync on Quendel running on your other "
                                                   "devices as well, and sync them to the new CloudSync"));
                    self->logEventWithString(QStringLiteral("MoreOptions - TransferCloudKit"),
                                            {{QStringLiteral("State"), QStringLiteral("Finished")}});
                });
            });
        });
    });
}

// Only records the error in the event log and shows nothing to the user.
void AppDelegate::cloudKitInternalErrorNotification(const platform::core::Notification &notification)
{
    // A missing code reads as 0, just like a real 0, and both are logged as "none"; a code of 11
    // is logged as "11".
    const qint64 code = notification.userInfo.value(QDCloudKitOperationsBase::InternalErrorCodeKey).toLongLong();
    QString text = notification.userInfo.value(QDError::LocalizedDescriptionKey).toString();
    // The readable description is preferred, and the engine's own error text is used only when
    // that is empty. If both are missing, the event is still logged with an empty string.
    if (text.isEmpty())
        text = notification.userInfo.value(QDCloudKitOperationsBase::InternalErrorTextKey).toString();
    logEventWithString(QStringLiteral("CloudKitInternalSaveError"),
                      {{QStringLiteral("ErrorCode"), code == 0 ? QStringLiteral("none") : QString::number(code)},
                       {QStringLiteral("ErrorString"), text}});
}
