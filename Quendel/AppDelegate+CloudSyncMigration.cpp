// The move from the older shared store ("iCloud (old)") to CloudSync. On the computer where the user starts
// it, the journal is backed up, the older store is turned off with its data moved into the local store, and
// that journal is uploaded to CloudSync. The CloudSync zone it leaves in the cloud is what the other computers
// find at their next start (the daily migration check): they are asked to make the same move, and joining
// replaces their journal by the one in CloudSync.
#include "AppDelegate.h"

#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Preferences/PreferencesControllerWindowController.h"
#include "Mac/Shell/CoreDataControllerMac.h"
#include "Mac/Shell/MainWindow.h"
#include "Mac/Shell/QDProgressWindowController.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "platform/core/Dispatch.h"
#include "platform/ui/AlertPresenter.h"

#include <QFileInfo>
#include <QPointer>

using platform::core::QDError;
using platform::ui::AlertPresenter;

namespace {

void showMigrationAlert(const QString &title, const QString &message)
{
    AlertPresenter::shared().runModal(QDAlertDisplayMac::alertSpec(title, message));
}

// CloudSync's service answers: the data is going there.
bool cloudSyncReachable()
{
    QDError error;
    const auto container = QDCloudKitDatabaseInformation::openDefaultContainer(&error);
    return container && container->isReachable();
}

QString failureText(const QDError &error)
{
    const QString failure = error.userInfo().value(QDCloudKitErrors::LocalizedFailureReasonKey).toString();
    return failure.isEmpty() ? error.localizedDescription() : failure;
}

} // namespace

void AppDelegate::startCloudKitMigration()
{
    QDLogInfo(QStringLiteral("AppDelegate: startCloudKitMigration"));
    m_ignoreAlertAfterDBBackup = true;
    QPointer<AppDelegate> self(this);
    presentDatabaseUpdateScreenForType(2, [self] {
        if (!self || !self->m_coreDataController)
            return;
        QString container = self->m_coreDataController->baseiCloudURL();
        if (container.isEmpty())
            container = CoreDataControllerShared::chosenContainerPath();
        if (container.isEmpty() || !QFileInfo(container).isDir()) {
            QDLogError(QStringLiteral("🚨🚨 AppDelegate: startCloudKitMigration - no container 🚨🚨"));
            if (PreferencesControllerWindowController *preferences = self->preferencesWindowController())
                preferences->updateUIForMigrationCloudKitFinished();
            showMigrationAlert(QStringLiteral("Error in turning off iCloud"), QStringLiteral("Base URL not accessible"));
            return;
        }
        self->logEventWithString(QStringLiteral("AppDelegate - TransferCloudKit"),
                                 {{QStringLiteral("State"), QStringLiteral("Started")}});
        if (PreferencesControllerWindowController *preferences = self->preferencesWindowController())
            preferences->updateUIForMigrationCloudKitStart();
        self->showProgressWindowWithText(QStringLiteral("Turning off iCloud sync"));
        self->setActivityText(QStringLiteral("Turning off iCloud sync"));
        self->showNetworkActivityIndicator();

        self->m_coreDataController->turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(
            true, [self](const QDError &turnOffError) {
                if (!self)
                    return;
                if (self->m_progressWindowController)
                    self->m_progressWindowController->closeProgressWindow();
                self->setActivityText(QString(""));
                auto finished = [self] {
                    self->stopActivityIndicator();
                    if (PreferencesControllerWindowController *preferences = self->preferencesWindowController())
                        preferences->updateUIForMigrationCloudKitFinished();
                };
                if (!turnOffError.isNull()) {
                    // The store controller told the user; nothing goes to CloudSync without the journal moved.
                    QDLogError(QStringLiteral("🚨🚨 AppDelegate: startCloudKitMigration - turn-off failed = %1 🚨🚨")
                                   .arg(turnOffError.toString()));
                    finished();
                    return;
                }
                // The turn-off loaded the local store again, and with it a new sync manager.
                const auto manager = std::dynamic_pointer_cast<QDCloudKitSyncManager>(self->m_cloudKitSyncManager);
                if (!manager) {
                    finished();
                    showMigrationAlert(QStringLiteral("Error in Enabling iCloud"),
                                       QStringLiteral("Please check if you have enabled an iCloud account in the "
                                                      "Settings app"));
                    return;
                }
                manager->setDelegate(self);
                const std::weak_ptr<QDCloudKitSyncManager> weak = manager;
                manager->checkCloudKitUploadWithState(1, [self, weak, finished](bool exists, const QDError &checkError) {
                    platform::core::dispatchAsyncMain([self, weak, finished, exists, checkError] {
                        if (!self)
                            return;
                        const auto manager = weak.lock();
                        if (!checkError.isNull() || !manager) {
                            finished();
                            showMigrationAlert(QStringLiteral("Error in Enabling iCloud"),
                                               QStringLiteral("Please check if you have enabled an iCloud account in "
                                                              "the Settings app"));
                            return;
                        }
                        if (exists) {
                            // Another device moved first: this one joins its data.
                            finished();
                            self->showPreferencesWindow();
                            if (PreferencesControllerWindowController *preferences = self->preferencesWindowController())
                                preferences->askSyncWithExistingCloudKit();
                            return;
                        }
                        manager->uploadDataForCloudKitUserState(1, [self, finished](const QDError &uploadError) {
                            platform::core::dispatchAsyncMain([self, finished, uploadError] {
                                if (!self)
                                    return;
                                finished();
                                if (!uploadError.isNull()) {
                                    showMigrationAlert(QStringLiteral("Error in uploading to CloudSync"),
                                                       failureText(uploadError));
                                    self->logEventWithString(QStringLiteral("MoreOptions - TransferCloudKit"),
                                                             {{QStringLiteral("State"), QStringLiteral("ErrorUpload")}});
                                    return;
                                }
                                showMigrationAlert(QStringLiteral("Done Migrating to CloudSync"),
                                                   QStringLiteral("Please turn off existing CloudSync on Quendel running "
                                                                  "on your other devices as well, and sync them to the "
                                                                  "new CloudSync"));
                                self->logEventWithString(QStringLiteral("MoreOptions - TransferCloudKit"),
                                                         {{QStringLiteral("State"), QStringLiteral("Finished")}});
                            });
                        });
                    });
                });
            });
    });
}

void AppDelegate::askCloudKitSwitch()
{
    recordStep(QStringLiteral("askCloudKitSwitch"));
    platform::ui::AlertSpec spec;
    spec.messageText = SwitchToCloudSyncTitle;
    spec.informativeText = QStringLiteral("You enabled CloudSync on another device. Would you like to turn off the old "
                                          "iCloud sync and switch to the new system?");
    spec.buttonTitles = {QStringLiteral("Yes"), QStringLiteral("No")};
    QPointer<AppDelegate> self(this);
    AlertPresenter::shared().beginSheet(spec, m_window, [self](const platform::ui::AlertResult &result) {
        if (!self || result.buttonIndex != 0 || !self->m_coreDataController)
            return;
        if (!cloudSyncReachable()) {
            showMigrationAlert(QStringLiteral("Connectivity Issue"),
                               QStringLiteral("You need to be connected to WiFi to sync your data"));
            return;
        }
        QDLogInfo(QStringLiteral("AppDelegate: askCloudKitSwitch - switching to CloudSync"));
        self->showNetworkActivityIndicator();
        self->m_coreDataController->turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(
            true, [self](const QDError &error) {
                if (!self)
                    return;
                self->stopActivityIndicator();
                if (!error.isNull()) {
                    // The store controller told the user; the older store stays as it was.
                    QDLogError(QStringLiteral("🚨🚨 AppDelegate: askCloudKitSwitch - turn-off failed = %1 🚨🚨")
                                   .arg(error.toString()));
                    return;
                }
                self->handleSyncWithExistingCloudKitWithBackupType(2);
            });
    });
}
