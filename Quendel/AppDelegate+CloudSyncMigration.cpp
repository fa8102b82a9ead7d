// The move from the older shared store ("iCloud (old)") to CloudSync. On the computer where the user starts
// it, the journal is backed up, the older store is turned off with its data moved into the local store, and
// that journal is uploaded to CloudSync. The CloudSync zone it leaves in the cloud is what the other computers
// find at their next start (the daily migration check): they are asked to make the same move, and joining
// replaces their journal by the one in CloudSync.
#include "AppDelegate.h"

#include "Classes/CloudSyncMoveNote.h"
#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Preferences/CloudAccountDialog.h"
#include "Mac/Preferences/PreferencesControllerWindowController.h"
#include "Mac/Shell/CoreDataControllerMac.h"
#include "Mac/Shell/MainWindow.h"
#include "Mac/Shell/QDProgressWindowController.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDCloudServiceAccount.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/core/Clock.h"

#include "platform/core/Dispatch.h"
#include "platform/ui/AlertPresenter.h"

#include <QFileInfo>
#include <QSysInfo>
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
    // The error is only there for the call to fill. A container that cannot be opened counts as
    // not reachable, and the caller shows its own text for both.
    QDError error;
    const auto container = QDCloudKitDatabaseInformation::openDefaultContainer(&error);
    return container && container->isReachable();
}

// Prefers the failure reason, and falls back to the general description when the reason is missing
// or empty.
QString failureText(const QDError &error)
{
    const QString failure = error.userInfo().value(QDCloudKitErrors::LocalizedFailureReasonKey).toString();
    return failure.isEmpty() ? error.localizedDescription() : failure;
}

} // namespace

// A chain of callbacks in which each step starts only after the one before it succeeded: backup
// screen, turning off the older store, looking for existing CloudSync data, upload, note for the
// other computers. A failure ends the chain where it stands, so nothing is uploaded unless the
// journal was moved, and nothing is noted unless it was uploaded.
void AppDelegate::startCloudKitMigration()
{
    QDLogInfo(QStringLiteral("AppDelegate: startCloudKitMigration"));
    // Set before the backup screen is opened, so that it already holds while the backup runs.
    m_ignoreAlertAfterDBBackup = true;
    QPointer<AppDelegate> self(this);
    presentDatabaseUpdateScreenForType(2, [self] {
        if (!self || !self->m_coreDataController)
            return;
        // The folder is determined before the older store is turned off and is carried through all
        // the callbacks, because the note about the move is written into it at the very end.
        QString container = self->m_coreDataController->baseiCloudURL();
        if (container.isEmpty())
            container = CoreDataControllerShared::chosenContainerPath();
        // This is the last point at which the move can stop with the older store untouched. The
        // preferences window is told that the move is finished so that it does not keep waiting
        // for it.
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
        // From here on an indicator is running and the preferences window shows a move in
        // progress. Every way out below therefore has to call finished, except when the
        // application object itself is gone.
        self->showNetworkActivityIndicator();

        self->m_coreDataController->turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(
            true, [self, container](const QDError &turnOffError) {
                if (!self)
                    return;
                // The window and the text belong to the turn-off alone, so they go away before its
                // result is looked at, on success as on failure.
                if (self->m_progressWindowController)
                    self->m_progressWindowController->closeProgressWindow();
                self->setActivityText(QString(""));
                // Uses self without checking it, so it may be called only where self has just been
                // checked on the main thread. Each call below follows such a check.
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
                // The cast also gives null when the current sync service is of another kind. By
                // now the older store is off and the data is local, so the move just stops before
                // the upload.
                if (!manager) {
                    finished();
                    showMigrationAlert(QStringLiteral("Error in Enabling iCloud"),
                                       QStringLiteral("Please check if you have enabled an iCloud account in the "
                                                      "Settings app"));
                    return;
                }
                // The delegate has to be set on this manager before its first task, since one set
                // on an earlier manager does not carry over.
                manager->setDelegate(self);
                // The callback holds the manager weakly: a strong pointer in a callback that the
                // manager itself keeps would stop it from ever being released. It also shows later
                // whether the manager was dropped meanwhile.
                const std::weak_ptr<QDCloudKitSyncManager> weak = manager;
                manager->checkCloudKitUploadWithState(1, [self, weak, finished, container](bool exists, const QDError &checkError) {
                    platform::core::dispatchAsyncMain([self, weak, finished, exists, checkError, container] {
                        if (!self)
                            return;
                        const auto manager = weak.lock();
                        // A failed check leaves open whether the cloud holds data already. It is
                        // treated like a lost manager and nothing is uploaded, as the upload could
                        // meet another device's data.
                        if (!checkError.isNull() || !manager) {
                            finished();
                            showMigrationAlert(QStringLiteral("Error in Enabling iCloud"),
                                               QStringLiteral("Please check if you have enabled an iCloud account in "
                                                              "the Settings app"));
                            return;
                        }
                        // If computer A has finished its move and B then starts one, B arrives
                        // here with exists true. B uploads nothing and writes no note; the user is
                        // asked about joining instead.
                        if (exists) {
                            // Another device moved first: this one joins its data.
                            finished();
                            // The window is opened first because its controller is the one that
                            // asks the question.
                            self->showPreferencesWindow();
                            if (PreferencesControllerWindowController *preferences = self->preferencesWindowController())
                                preferences->askSyncWithExistingCloudKit();
                            return;
                        }
                        manager->uploadDataForCloudKitUserState(1, [self, finished, container](const QDError &uploadError) {
                            platform::core::dispatchAsyncMain([self, finished, uploadError, container] {
                                if (!self)
                                    return;
                                // Called before the result is examined, so that the indicator has
                                // stopped and the preferences window is up to date by the time
                                // either alert appears.
                                finished();
                                // An upload that failed leaves no note behind, so the other
                                // computers are not sent to a cloud that may hold only part of the
                                // journal.
                                if (!uploadError.isNull()) {
                                    showMigrationAlert(QStringLiteral("Error in uploading to CloudSync"),
                                                       failureText(uploadError));
                                    self->logEventWithString(QStringLiteral("MoreOptions - TransferCloudKit"),
                                                             {{QStringLiteral("State"), QStringLiteral("ErrorUpload")}});
                                    return;
                                }
                                self->noteCloudSyncMoveInSharedFolder(container);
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

// The question for a move that was found without an address: it names no service, and a Yes goes
// straight to the switch with the account already set here.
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
        // Index 0 is "Yes", the first of the button titles, so changing their order changes what
        // this test means. Any other answer leaves the older store on.
        if (self && result.buttonIndex == 0)
            self->switchFromOldStoreToCloudSync();
    });
}

// Looks in two places, one after the other. A note in the shared folder wins because it names the
// service the data went to; only without one is the sync manager asked whether CloudSync data
// exists.
void AppDelegate::lookForCloudSyncMoveOfAnotherComputer()
{
    // The path is worked out before the worker starts, so that the worker handles only its own
    // copy of a string and never touches the store controller.
    QString container = m_coreDataController ? m_coreDataController->baseiCloudURL() : QString();
    if (container.isEmpty())
        container = CoreDataControllerShared::chosenContainerPath();
    QPointer<AppDelegate> self(this);
    // The shared folder may be a slow disk or a network mount.
    platform::core::detail::runOnWorker([self, container] {
        const CloudSyncMoveNote note = CloudSyncMoveNote::read(container);
        platform::core::dispatchAsyncMain([self, note] {
            // Checked only after the folder has been read, because that can take a while and the
            // setting may have changed since. Without the check the user could be asked to leave a
            // store that is no longer in use.
            if (!self || !iCloudEnabledInApp())
                return;
            if (!note.isNull()) {
                QDLogInfo(QStringLiteral("AppDelegate: another computer moved to CloudSync at %1").arg(note.serviceURL));
                self->askCloudKitSwitchToService(note.serviceURL);
                return;
            }
            if (!self->m_cloudKitSyncManager)
                return;
            self->m_cloudKitSyncManager->checkForExistingCloudKitMigrationWithCompletionHandler([self](bool exists) {
                // The answer is brought to the main thread before the sheet is opened, and self is
                // tested again there because another wait has passed.
                platform::core::dispatchAsyncMain([self, exists] {
                    if (self && exists)
                        self->askCloudKitSwitch();
                });
            });
        });
    });
}

// A Yes leads to one of three paths. The same service is already set here: switch at once. Another
// one that can be used as it is: take over its address, then switch. One that lacks a password or
// whose file is not found: let the user complete the account first.
void AppDelegate::askCloudKitSwitchToService(const QString &serviceURL)
{
    recordStep(QStringLiteral("askCloudKitSwitchToService"));
    platform::ui::AlertSpec spec;
    spec.messageText = SwitchToCloudSyncTitle;
    spec.informativeText = QStringLiteral("You enabled CloudSync on another device. Would you like to turn off the old "
                                          "iCloud sync and switch to the new system?\n\nYour other computer moved "
                                          "your data to CloudSync at %1.")
                               .arg(serviceURL);
    spec.buttonTitles = {QStringLiteral("Yes"), QStringLiteral("No")};
    QPointer<AppDelegate> self(this);
    AlertPresenter::shared().beginSheet(spec, m_window, [self, serviceURL](const platform::ui::AlertResult &result) {
        if (!self || result.buttonIndex != 0)
            return;
        const QString current = platform::cloud::CloudServiceFactory::serviceURL(QDCloudServiceAccount::configuredURL());
        // This computer's address goes through shareableURL before the comparison, so that parts
        // which are not meant for the shared folder do not make the same service look like a
        // different one.
        if (CloudSyncMoveNote::shareableURL(current) == serviceURL) {
            self->switchFromOldStoreToCloudSync();
            return;
        }
        // A server's account needs its password, which no computer leaves in the shared folder, and a service
        // file the other computer named may be at another place here (or not mounted): the account sheet comes
        // filled in with the address, and the switch goes on once it is taken. A file is never made anew here.
        const bool file = serviceURL.startsWith(QLatin1String("sqlite:"));
        // Seven is the length of "sqlite:", and the part from the first question mark on is cut
        // off. From "sqlite:/data/cloud.db?x=1" this leaves "/data/cloud.db", which must be an
        // existing file. Any other address needs a stored password instead.
        const bool needsTheSheet = file ? !QFileInfo(serviceURL.mid(7).section(QLatin1Char('?'), 0, 0)).isFile()
                                        : QDCloudServiceAccount::passwordForURL(serviceURL).isEmpty();
        if (needsTheSheet) {
            self->showPreferencesWindow();
            PreferencesControllerWindowController *preferences = self->preferencesWindowController();
            if (!preferences)
                return;
            CloudAccountDialog::beginSheet(
                preferences,
                [self](bool taken) {
                    // If the sheet is closed without an account being taken, nothing further
                    // happens and the older store stays on.
                    if (self && taken)
                        self->switchFromOldStoreToCloudSync();
                },
                serviceURL);
            return;
        }
        // The address must be in place before the switch, which begins by testing whether the
        // service answers and ends by downloading from it.
        CloudAccountDialog::useAddress(serviceURL);
        self->switchFromOldStoreToCloudSync();
    });
}

// The joining side of the move: the older store is turned off, then the journal is replaced by the
// one in CloudSync. Unlike startCloudKitMigration it never uploads.
void AppDelegate::switchFromOldStoreToCloudSync()
{
    if (!m_coreDataController)
        return;
    // Tested before anything is changed: once the older store is off, an unreachable service would
    // leave this computer with neither kind of sync.
    if (!cloudSyncReachable()) {
        showMigrationAlert(QStringLiteral("Connectivity Issue"), QStringLiteral("You need to be connected to WiFi to sync your data"));
        return;
    }
    QDLogInfo(QStringLiteral("AppDelegate: askCloudKitSwitch - switching to CloudSync"));
    showNetworkActivityIndicator();
    QPointer<AppDelegate> self(this);
    m_coreDataController->turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(true, [self](const QDError &error) {
        if (!self)
            return;
        self->stopActivityIndicator();
        if (!error.isNull()) {
            // The store controller told the user; the older store stays as it was.
            QDLogError(QStringLiteral("🚨🚨 AppDelegate: askCloudKitSwitch - turn-off failed = %1 🚨🚨").arg(error.toString()));
            return;
        }
        // Joining comes only after a successful turn-off. The type 2 is the one
        // startCloudKitMigration gives to the same backup screen.
        self->handleSyncWithExistingCloudKitWithBackupType(2);
    });
}

void AppDelegate::noteCloudSyncMoveInSharedFolder(const QString &container)
{
    const QString configured = QDCloudServiceAccount::configuredURL();
    // This computer's own cloud file is no cloud the others can join: they are not sent there.
    if (configured.isEmpty() && qEnvironmentVariableIsEmpty(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable)) {
        QDLogInfo(QStringLiteral("AppDelegate: startCloudKitMigration - moved to this computer's own cloud file; nothing "
                                 "is noted for the other computers"));
        return;
    }
    CloudSyncMoveNote note;
    // The factory's answer is noted rather than the configured value, which is empty when the
    // address comes from the environment variable.
    note.serviceURL = platform::cloud::CloudServiceFactory::serviceURL(configured);
    note.movedAt = platform::core::Clock::now();
    note.deviceName = QSysInfo::machineHostName();
    QDError error;
    // The move itself is done; without the note the other computers still find it by their own daily look.
    if (!CloudSyncMoveNote::write(container, note, &error))
        QDLogError(QStringLiteral("🚨🚨 AppDelegate: startCloudKitMigration - %1 🚨🚨").arg(error.localizedDescription()));
}
