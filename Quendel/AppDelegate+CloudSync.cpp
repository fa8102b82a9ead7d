// What the application shows for the cloud sync engine: its status texts, its progress sheet and the alerts
// of its errors, and the switch-off the engine or the user asks for.
#include "AppDelegate.h"

#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Journal/MacAllFilesViewController.h"
#include "Mac/Preferences/PreferencesControllerWindowController.h"
#include "Mac/Shell/QDProgressWindowController.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Dispatch.h"
#include "platform/ui/AlertPresenter.h"

#include <QLocale>
#include <QPointer>

using platform::core::QDError;
using platform::ui::AlertPresenter;

namespace {

void showCloudAlert(const QString &title, const QString &message)
{
    AlertPresenter::shared().runModal(QDAlertDisplayMac::alertSpec(title, message));
}

// The engine calls from its own threads; everything the user sees changes on the main thread.
void onMain(AppDelegate *app, std::function<void(AppDelegate *)> work)
{
    // The work runs later, when the application object may already be gone. A QPointer turns null
    // in that case, where a raw pointer would dangle, and the work is then dropped.
    QPointer<AppDelegate> self(app);
    platform::core::dispatchAsyncMain([self, work = std::move(work)] {
        if (self)
            work(self);
    });
}

QString percentText(double fraction)
{
    return QLocale().toString(fraction * 100.0, 'f', 0) + QLatin1Char('%');
}

} // namespace

// Builds one line from the text, the error's code and the underlying error's code. An error with
// code 4, the description "Quota exceeded" and no underlying code gives "Quota exceeded - code =
// 4, (null)".
QString AppDelegate::cloudSyncIssueText(const QDError &error)
{
    // The error's own description only: a made-up "could not be completed" says nothing the code does not.
    const QString description = error.userInfo().value(QDError::LocalizedDescriptionKey).toString();
    // A missing description and an empty one both end up here as an empty string, because an
    // absent key yields an invalid QVariant. Both get the general text with the report address.
    const QString shown = description.isEmpty()
                              ? QStringLiteral("Unexpected error with iCloud - please report to developer at ") +
                                    ProblemReportAddress + QStringLiteral(" with a screenshot")
                              : description;
    const QVariant realCode = error.userInfo().value(QDCloudKitErrors::RealErrorCodeKey);
    return QStringLiteral("%1 - code = %2, %3")
        .arg(shown)
        .arg(error.code())
        .arg(realCode.isValid() ? realCode.toString() : QStringLiteral("(null)"));
}

void AppDelegate::dataSyncIssueWithSwitchOffCloudKitError(const QDError &error)
{
    QDLogError(QStringLiteral("AppDelegate: dataSyncIssueWithSwitchOffCloudKitError - %1").arg(error.toString()));
    // The error goes along because it decides two things there: a non-null error forces the
    // disable and supplies the alert's message. If CloudSync is already off, the log line above is
    // the only trace of it.
    cloudKitSwitchOffSelectedWithError(error);
}

void AppDelegate::dataSyncIssueWithDisplayError(const QDError &error)
{
    QDLogError(QStringLiteral("AppDelegate: dataSyncIssueWithDisplayError - %1").arg(error.toString()));
    // The error is captured by value, since the caller's reference need not live until the main
    // thread gets to this work. The indicator and the status text are reset once the alert call
    // has returned.
    onMain(this, [error](AppDelegate *self) {
        showCloudAlert(QStringLiteral("iCloud Sync Issue"), cloudSyncIssueText(error));
        self->setActivityIndicatorAnimating(false);
        self->setActivityText(QString(""));
    });
}

// Serves both kinds of switch-off. A null error is a plain request: the disable is not forced and
// the closing alert has a title only. A non-null error forces the disable and is explained in that
// alert.
void AppDelegate::cloudKitSwitchOffSelectedWithError(const QDError &error)
{
    // With CloudSync off or no manager there is nothing to turn off, so a repeated call ends here
    // without an alert and without starting an indicator that no completion would stop.
    if (!SharedSettingController::sharedSettings().isCloudKitEnabled() || !m_cloudKitSyncManager)
        return;
    showNetworkActivityIndicator();
    QPointer<AppDelegate> self(this);
    // The completion needs the very manager that was turned off. The shared pointer keeps it alive
    // until then, even if the member is reset or given another manager in the meantime.
    const std::shared_ptr<CloudSyncService> manager = m_cloudKitSyncManager;
    m_cloudKitSyncManager->turnOffCloudKitSyncWithForcedDisable(!error.isNull(), [self, error, manager] {
        platform::core::dispatchAsyncMain([self, error, manager] {
            // This comes before the check of self on purpose: the manager has to stop its
            // notifications even when the application object no longer exists.
            manager->setNotificationEnabled(false);
            if (!self)
                return;
            self->unregisterForRemoteNotifications();
            self->stopActivityIndicator();
            if (self->m_preferencesWindowController)
                self->m_preferencesWindowController->cloudKitSwitchOffFinished();
            self->stopSpinner();
            QString message;
            if (!error.isNull()) {
                // An error without a description still gets a sentence, so that a switch-off the
                // user did not ask for is never shown without a reason.
                message = error.localizedDescription();
                if (message.isEmpty())
                    message = QStringLiteral("Unexpected Error; turning off iCloud Sync");
            }
            showCloudAlert(QStringLiteral("Turned Off iCloud Sync"), message);
        });
    });
}

// The counterpart for a CloudSync that has already been disabled: it turns nothing off itself, but
// brings the manager, the push registration and the preferences window in line with the setting,
// without an alert.
void AppDelegate::cloudKitSwitchedOffByDeletion()
{
    // While the setting is still on, this must change nothing, or a running sync would lose its
    // pushes.
    if (SharedSettingController::sharedSettings().isCloudKitEnabled())
        return;
    if (m_cloudKitSyncManager)
        m_cloudKitSyncManager->setNotificationEnabled(false);
    unregisterForRemoteNotifications();
    if (m_preferencesWindowController)
        m_preferencesWindowController->cloudKitSwitchOffFinished();
}

void AppDelegate::updateUIWithStartSyncForUpload()
{
    onMain(this, [](AppDelegate *self) {
        self->showProgressWindowWithText(QStringLiteral("Uploading Data to CloudSync"));
        self->setActivityIndicatorAnimating(true);
        self->setActivityText(QStringLiteral("Uploading Data"));
    });
}

// The counts decide between running and finished, while the fraction only feeds the percentage.
// With 10 files, 3 of them uploaded and a fraction of 0.34, the text is "Uploading 10 Files (34%
// done)". A total of 0 counts as finished at once, because 0 is not less than 0.
void AppDelegate::updateUIWithTotalFilesUploadCount(quint64 total, quint64 uploaded, double filesProgress)
{
    onMain(this, [total, uploaded, filesProgress](AppDelegate *self) {
        if (uploaded < total) {
            // The percentage is left out until a file is done or the fraction reaches 0.001, so
            // the first report reads just "Uploading 10 Files".
            if (uploaded == 0 && filesProgress < 0.001)
                self->setActivityText(QStringLiteral("Uploading %1 Files").arg(total));
            else
                self->setActivityText(QStringLiteral("Uploading %1 Files (%2 done)").arg(total).arg(percentText(filesProgress)));
            return;
        }
        self->setActivityText(QStringLiteral("Finished Uploading Files"));
        QPointer<AppDelegate> weak(self);
        platform::core::dispatchAfter(1000, [weak] {
            // An empty text means that the status was cleared during the delay. Writing "Finishing
            // up" then would bring back a status that nothing may clear again.
            if (weak && !weak->activityText().isEmpty())
                weak->setActivityText(QStringLiteral("Finishing up"));
        });
    });
}

void AppDelegate::updateUIWithStartSyncForDownload()
{
    onMain(this, [](AppDelegate *self) {
        self->showProgressWindowWithText(QStringLiteral("Downloading Data from CloudSync"));
        self->startSpinner();
        self->setActivityText(QStringLiteral("Downloading Data"));
    });
}

void AppDelegate::updateUIWithTotalFilesDownloadCount(quint64 total, quint64 downloaded)
{
    onMain(this, [total, downloaded](AppDelegate *self) {
        // This test also protects the unsigned subtraction below from wrapping around. With 10
        // files and 3 downloaded the text says "7 left"; at 10 of 10, or with a total of 0, the
        // spinner started with the download stops.
        if (downloaded < total) {
            if (downloaded == 0)
                self->setActivityText(QStringLiteral("Downloading %1 Documents and Images").arg(total));
            else
                self->setActivityText(QStringLiteral("Downloading Files and Images - %1 left").arg(total - downloaded));
        } else {
            self->stopSpinner();
        }
        // The files that came show in the all-files section as they arrive, the last one included.
        if (MacAllFilesViewController *files = self->filesViewController())
            files->updateCollectionView();
    });
}

void AppDelegate::updateUIWithQDFailure(qint64 code)
{
    onMain(this, [code](AppDelegate *self) {
        self->setActivityText(code == QDCloudKitErrors::ModifyReplayError ? QStringLiteral("Upload error - no network")
                                                                           : QStringLiteral("Uploading Finished"));
        if (self->m_progressWindowController)
            self->m_progressWindowController->closeProgressWindow();
        // The progress window closes at once, but the status text and the indicator stay until the
        // delay has passed, so that the outcome can be read.
        QPointer<AppDelegate> weak(self);
        platform::core::dispatchAfter(5000, [weak] {
            if (!weak)
                return;
            weak->setActivityText(QString(""));
            weak->setActivityIndicatorAnimating(false);
        });
    });
}

void AppDelegate::updateUIForDataSyncStartWithFilesCount(quint64 count)
{
    onMain(this, [count](AppDelegate *self) {
        self->setActivityIndicatorAnimating(true);
        // A count of 0 gives a text without a number, and 1 is kept apart only for the singular
        // "file".
        if (count == 0)
            self->setActivityText(QStringLiteral("Syncing Data"));
        else if (count == 1)
            self->setActivityText(QStringLiteral("Syncing Data ... downloading %1 file").arg(count));
        else
            self->setActivityText(QStringLiteral("Syncing Data ... downloading %1 files").arg(count));
    });
}

// Touches the window directly without going through onMain, so it has to be called on the main
// thread. The callers in this file are already inside onMain work.
void AppDelegate::finishCloudStatusText()
{
    setActivityText(QStringLiteral("Finished Sync"));
    setActivityIndicatorAnimating(false);
    QPointer<AppDelegate> weak(this);
    platform::core::dispatchAfter(1500, [weak] {
        if (weak)
            weak->setActivityText(QString(""));
    });
}

void AppDelegate::updateUIForDataSyncComplete()
{
    onMain(this, [](AppDelegate *self) {
        // An empty text means that no status was being shown, so a sync that ran unnoticed does
        // not suddenly announce "Finished Sync". The window and the preferences are dealt with
        // either way.
        if (!self->activityText().isEmpty())
            self->finishCloudStatusText();
        if (self->m_progressWindowController)
            self->m_progressWindowController->closeProgressWindow();
        // A sync started in the background (a push, the poll at activation) moves the dates of an open Sync
        // pane as a Refresh Data does.
        if (self->m_preferencesWindowController)
            self->m_preferencesWindowController->syncEnded();
    });
}

void AppDelegate::updateUIForDataDownloadCompleteWithFilesToDownload(quint64 filesToDownload)
{
    onMain(this, [filesToDownload](AppDelegate *self) {
        if (!self->activityText().isEmpty()) {
            // The data is in, but files may still be on their way. With 5 left the status stays up
            // and the indicator is left alone; with 0 the closing text is shown and then cleared.
            if (filesToDownload > 0)
                self->setActivityText(QStringLiteral("Downloading Files"));
            else
                self->finishCloudStatusText();
        }
        if (self->m_progressWindowController)
            self->m_progressWindowController->closeProgressWindow();
    });
}

// Only queues the update, so the result is true before anything has changed on screen and says
// nothing about the progress. A value of 0.456 shows "46% done"; 1.0 or more shows the closing
// text.
bool AppDelegate::updateUIWithUploadProgress(double progress)
{
    onMain(this, [progress](AppDelegate *self) {
        if (progress < 1.0) {
            self->setActivityText(QStringLiteral("Uploading file ... %1 done").arg(percentText(progress)));
            return;
        }
        self->setActivityText(QStringLiteral("Uploading Finished"));
        QPointer<AppDelegate> weak(self);
        platform::core::dispatchAfter(2000, [weak] {
            if (weak)
                weak->setActivityText(QString(""));
        });
    });
    return true;
}
