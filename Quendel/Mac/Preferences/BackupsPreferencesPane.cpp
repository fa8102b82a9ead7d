/*
 * Builds the backups pane and runs its two long jobs, a backup made on request and a restore from
 * a file. A backup registers an observer, starts the service, waits for the notification, then
 * offers a save sheet and copies the archive on a worker. A restore picks a file, asks for a
 * passcode if there is one, prepares the archive in the background and swaps it in. Both jobs
 * switch the buttons and the progress bar through setWorking, so each way out of a job has to
 * reach setWorking(false). The constructor reads no stored values; setupBackupOptions must be
 * called to show them.
 */
#include "Mac/Preferences/BackupsPreferencesPane.h"
#include "Classes/FileViewer.h"

#include "AppDelegate.h"
#include "Classes/Backups/BackupFile.h"
#include "Classes/Backups/DBFileRestore.h"
#include "Classes/Backups/QDAutomaticBackupController.h"
#include "Mac/Preferences/PreferencesControllerWindowController.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SettingsFormat.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/DateComponents.h"
#include "platform/core/DiskSync.h"
#include "platform/core/Dispatch.h"
#include "platform/core/KeyedArchive.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/FilePanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

using platform::core::DateComponents;
using platform::core::QDError;
using platform::ui::AlertPresenter;
using platform::ui::AlertResult;
using platform::ui::AlertSpec;
using platform::ui::FilePanelAnswer;
using platform::ui::FilePanelPresenter;
using platform::ui::FilePanelSpec;

namespace {

// Entry i belongs to row i of m_maximumBackupsBox. setupBackupOptions searches this table to turn
// a stored limit into a row, while maximumBackupsChanged parses the row's title, so a new choice
// has to be added here, in the combo box items and in the loop's bound of 3.
const qint64 MaximumChoices[] = {5, 10, 20};

// Keeps one event name for the pane's buttons and passes the button as a parameter.
void logPreferencesAction(const QString &action)
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("PreferencesAction"),
                                                           {{QStringLiteral("Action"), action}});
}

} // namespace

// Creates and connects the widgets only. The pane is a child of the window, but m_window is a
// QPointer, so later code can tell when the window has gone.
BackupsPreferencesPane::BackupsPreferencesPane(PreferencesControllerWindowController *window)
    : QWidget(window), m_window(window)
{
    setAccessibleName(QStringLiteral("Backups"));
    auto *column = new QVBoxLayout(this);

    auto *backups = new QGroupBox(QStringLiteral("Back up and restore"), this);
    auto *backupsForm = new QFormLayout(backups);
    // A flat button looks like a label but can be clicked and reached from the keyboard.
    m_lastBackupMadeLabel = new QPushButton(NoneText, backups);
    m_lastBackupMadeLabel->setFlat(true);
    m_lastBackupMadeLabel->setAccessibleName(QStringLiteral("Last backup"));
    m_lastBackupMadeLabel->setToolTip(QStringLiteral("Show the backups folder"));
    connect(m_lastBackupMadeLabel, &QPushButton::clicked, this, [this] { backupLabelPressed(); });
    backupsForm->addRow(QStringLiteral("Last backup:"), m_lastBackupMadeLabel);

    auto *buttons = new QHBoxLayout;
    m_backupDataButton = new QPushButton(QStringLiteral("Back Up Now"), backups);
    m_backupDataButton->setAccessibleName(QStringLiteral("Back Up Now"));
    connect(m_backupDataButton, &QPushButton::clicked, this, [this] { backupDataButtonSelected(); });
    m_restoreDataButton = new QPushButton(QStringLiteral("Restore from Backup…"), backups);
    m_restoreDataButton->setAccessibleName(m_restoreDataButton->text());
    connect(m_restoreDataButton, &QPushButton::clicked, this, [this] { restoreDataButtonSelected(); });
    buttons->addWidget(m_backupDataButton);
    buttons->addWidget(m_restoreDataButton);
    buttons->addStretch();
    backupsForm->addRow(buttons);

    m_backupProgressIndicator = new QProgressBar(backups);
    // A range of 0 to 0 makes Qt draw a busy bar without a percentage, since neither job reports
    // how far it has got.
    m_backupProgressIndicator->setRange(0, 0);
    m_backupProgressIndicator->setTextVisible(false);
    m_backupProgressIndicator->setAccessibleName(QStringLiteral("Backup progress"));
    m_backupProgressIndicator->setVisible(false);
    backupsForm->addRow(m_backupProgressIndicator);
    column->addWidget(backups);

    auto *automatic = new QGroupBox(QStringLiteral("Automatic backups"), this);
    auto *automaticForm = new QFormLayout(automatic);
    m_enableAutoBackupsCheckbox = new QCheckBox(QStringLiteral("Back up automatically"), automatic);
    m_enableAutoBackupsCheckbox->setAccessibleName(QStringLiteral("Back up automatically"));
    // Qt emits clicked for the user's action and not for setChecked, so setupBackupOptions can
    // load the box without writing the setting back.
    connect(m_enableAutoBackupsCheckbox, &QCheckBox::clicked, this, [this] { enableAutoBackupsChanged(); });
    automaticForm->addRow(m_enableAutoBackupsCheckbox);
    m_backupIntervalBox = new QComboBox(automatic);
    // The order is a contract: backupFrequencyChanged and setupBackupOptions both take row 0 as an
    // hour, 1 as a day and 2 as a week.
    m_backupIntervalBox->addItems({QStringLiteral("Hourly"), QStringLiteral("Daily"), QStringLiteral("Weekly")});
    m_backupIntervalBox->setAccessibleName(QStringLiteral("Backup interval"));
    // activated is emitted for a choice by the user, not for setCurrentIndex, so loading the pane
    // saves nothing.
    connect(m_backupIntervalBox, &QComboBox::activated, this, [this](int index) { backupFrequencyChanged(index); });
    automaticForm->addRow(QStringLiteral("How often:"), m_backupIntervalBox);
    m_maximumBackupsBox = new QComboBox(automatic);
    // Each title must start with its number followed by a space, because maximumBackupsChanged
    // reads the limit out of the text.
    m_maximumBackupsBox->addItems({QStringLiteral("5 backups"), QStringLiteral("10 backups"), QStringLiteral("20 backups")});
    m_maximumBackupsBox->setAccessibleName(QStringLiteral("Backups to keep"));
    connect(m_maximumBackupsBox, &QComboBox::activated, this, [this](int index) { maximumBackupsChanged(index); });
    automaticForm->addRow(QStringLiteral("Keep:"), m_maximumBackupsBox);
    column->addWidget(automatic);
    column->addStretch();
}

BackupsPreferencesPane::~BackupsPreferencesPane() = default;

// Picks the widget that sheets attach to: the preferences window while it exists, otherwise
// whatever top-level widget holds the pane.
QWidget *BackupsPreferencesPane::alertWindow() const
{
    return m_window ? static_cast<QWidget *>(m_window.data()) : window();
}

// Marks the start or end of a job. Both buttons are disabled during one, which keeps a backup and
// a restore started here from overlapping.
void BackupsPreferencesPane::setWorking(bool working)
{
    m_working = working;
    m_backupProgressIndicator->setVisible(working);
    m_backupDataButton->setEnabled(!working);
    // The end of a job does not by itself bring this button back: with iCloud on, restoring stays
    // disabled, the same rule setupBackupOptions applies.
    m_restoreDataButton->setEnabled(!working && !iCloudEnabledInApp());
}

// Can be called again at any time to refresh the pane, even while a job runs, because it respects
// m_working when it sets the restore button.
void BackupsPreferencesPane::setupBackupOptions()
{
    const DataPlistValues &plist = dataPlistValues();
    const bool enabled = plist.boolValue(QDAutomaticBackupController::EnabledKey);
    m_enableAutoBackupsCheckbox->setChecked(enabled);
    m_backupIntervalBox->setEnabled(enabled);
    m_maximumBackupsBox->setEnabled(enabled);

    if (plist.contains(BackupFile::LastBackupDateKey))
        updateBackupLabelString();
    else
        m_lastBackupMadeLabel->setText(NoneText);

    const DateComponents interval = QDAutomaticBackupController::storedInterval();
    // A unit counts as chosen only when it is defined and not zero, since backupFrequencyChanged
    // stores 0 for the units that were not picked. A daily interval holds hour 0, day 1, week 0:
    // the hour test fails, the day test passes and row 1 is selected. If several units were set,
    // the shortest would win.
    auto set = [](qint64 value) { return value != DateComponents::Undefined && value != 0; };
    if (set(interval.hour()))
        m_backupIntervalBox->setCurrentIndex(0);
    else if (set(interval.day()))
        m_backupIntervalBox->setCurrentIndex(1);
    else if (set(interval.weekOfYear()))
        m_backupIntervalBox->setCurrentIndex(2);

    // A stored 10 equals entry 1 and selects the second row. A limit that is not in the table,
    // such as 7, matches nothing and leaves the box on its current row.
    const qint64 limit = plist.integerValue(QDAutomaticBackupController::MaximumLimitKey);
    for (int i = 0; i < 3; ++i) {
        if (MaximumChoices[i] == limit)
            m_maximumBackupsBox->setCurrentIndex(i);
    }

    const bool restoreAllowed = !iCloudEnabledInApp();
    // m_working is checked here too, otherwise reloading the settings during a job would enable
    // the button early.
    m_restoreDataButton->setEnabled(restoreAllowed && !m_working);
    m_restoreDataButton->setToolTip(restoreAllowed ? RestoreEnabledTooltip : RestoreDisabledTooltip);
}

void BackupsPreferencesPane::updateBackupLabelString()
{
    const QDateTime last = dataPlistValues().dateValue(BackupFile::LastBackupDateKey);
    // An invalid date shows the same text as no backup at all, so the button never ends up blank.
    m_lastBackupMadeLabel->setText(last.isValid() ? settingsFormatDate(last, SettingsDateStyle::Short) : NoneText);
}

void BackupsPreferencesPane::backupLabelPressed()
{
    const QString folder = BackupFile::backupFolder();
    // With a null folder there is nothing to open, and the click does nothing.
    if (!folder.isNull())
        FileViewer::openFolder(folder);
}

// Stores the switch and lets the two combo boxes follow it, matching the state setupBackupOptions
// would give them. Their own settings are left alone, so switching off and on again keeps the
// interval and the limit.
void BackupsPreferencesPane::enableAutoBackupsChanged()
{
    const bool on = m_enableAutoBackupsCheckbox->isChecked();
    dataPlistValues().setValue(QDAutomaticBackupController::EnabledKey, on);
    m_backupIntervalBox->setEnabled(on);
    m_maximumBackupsBox->setEnabled(on);
    SharedSettingController::sharedSettings().saveDataPlist();
}

// Exactly one unit becomes 1 and the others are written as an explicit 0. Row 2 gives hour 0, day
// 0, week 1, which setupBackupOptions reads back as row 2.
void BackupsPreferencesPane::backupFrequencyChanged(int index)
{
    DateComponents interval;
    interval.setHour(index == 0 ? 1 : 0);
    interval.setDay(index == 1 ? 1 : 0);
    interval.setWeekOfYear(index == 2 ? 1 : 0);
    dataPlistValues().setValue(QDAutomaticBackupController::IntervalKey,
                               platform::core::KeyedArchive::archive(interval.toVariant()));
    SharedSettingController::sharedSettings().saveDataPlist();
}

void BackupsPreferencesPane::maximumBackupsChanged(int index)
{
    // The item's title begins with its number.
    const QString title = m_maximumBackupsBox->itemText(index);
    // For "10 backups" the section before the first space is "10", so 10 is stored. A title that
    // did not begin with a number would convert to 0.
    const qint64 limit = title.section(QLatin1Char(' '), 0, 0).toLongLong();
    dataPlistValues().setValue(QDAutomaticBackupController::MaximumLimitKey, limit);
    SharedSettingController::sharedSettings().saveDataPlist();
}

// ---- Back up now ----

void BackupsPreferencesPane::backupDataButtonSelected()
{
    QDLogInfo(QStringLiteral("Preferences: backupDataButton selected"));
    QPointer<BackupsPreferencesPane> self(this);
    // The observer is in place before the backup starts, so even an answer posted at once is
    // received. It holds a QPointer instead of this, because the notification can arrive after the
    // pane is closed.
    m_backupObserver = platform::core::ScopedObserver(
        QDAutomaticBackupController::NewBackupAvailableNotification, nullptr,
        [self](const platform::core::Notification &notification) {
            if (self)
                self->newBackupFileAvailableNotification(notification);
        });
    logPreferencesAction(QStringLiteral("BackupSelected"));
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
        QStringLiteral("PreferencesAction-Backup"),
        {{QStringLiteral("iCloudEnabled"), iCloudEnabledInApp() ? QStringLiteral("Yes") : QStringLiteral("None")}});
    // Has to precede the start below: the answer switches the working state off, and setting it
    // afterwards could leave the pane busy for good.
    setWorking(true);
    // A missing window, a missing delegate and a missing service all end in the same null pointer
    // and take the one failure path below.
    AppDelegate *delegate = m_window ? m_window->appdelegate() : nullptr;
    const std::shared_ptr<AutomaticBackupService> backups = delegate ? delegate->backupController() : nullptr;
    if (!backups) {
        // No store is open to back up: the same answer as a backup that made nothing.
        platform::core::NotificationCenter::defaultCenter().postOnMain(
            QDAutomaticBackupController::NewBackupAvailableNotification, nullptr,
            {{QDAutomaticBackupController::PathKey, QString()}});
        // The posted notification finishes the job through the usual handler, which clears the
        // working state and shows the alert.
        return;
    }
    // False requests this as the user's own backup, as opposed to the automatic ones the handler
    // below ignores.
    backups->startAutomaticBackupProcessWithIsAutomatic(false);
}

// Takes the values it needs out of the notification, then finishes in a task on the main thread,
// where widgets may be touched. An ignored automatic backup leaves both the observer and the
// working state as they were, so the wait goes on.
void BackupsPreferencesPane::newBackupFileAvailableNotification(const platform::core::Notification &notification)
{
    const QString path = notification.userInfo.value(QDAutomaticBackupController::PathKey).toString();
    QDLogInfo(QStringLiteral("Preferences: newBackupFileAvailable - notification = %1").arg(path));
    // An automatic backup that ends while ours waits is not ours: its archive is never offered here (and
    // never deleted by a Cancel).
    if (notification.userInfo.value(QDAutomaticBackupController::AutomaticKey).toBool())
        return;
    const QString reason = notification.userInfo.value(QDAutomaticBackupController::ReasonKey).toString();
    QPointer<BackupsPreferencesPane> self(this);
    platform::core::dispatchAsyncMain([self, path, reason] {
        if (!self)
            return;
        // One answer ends the wait. The observer is released in this later task, not from within
        // its own callback.
        self->m_backupObserver.reset();
        self->setWorking(false);
        // An empty path is how a failed backup is reported, including the case where no service
        // was there to make one.
        if (!path.isEmpty()) {
            self->showSaveWindowWithFilepath(path);
        } else {
            AlertSpec spec;
            spec.messageText = CannotCreateBackupTitle;
            spec.informativeText =
                reason.isEmpty() ? CannotCreateBackupMessage : CannotCreateBackupMessage + QStringLiteral("\n\n") + reason;
            AlertPresenter::shared().runModal(spec);
        }
    });
}

// Decides what becomes of the finished archive at path: cancelling deletes it, accepting puts it
// at the chosen place.
void BackupsPreferencesPane::showSaveWindowWithFilepath(const QString &path)
{
    const QFileInfo archive(path);
    FilePanelSpec spec;
    spec.save = true;
    spec.title = SaveBackupTitle;
    spec.allowedExtensions = {QStringLiteral("zip")};
    // Only the last extension is dropped, so "Data 1.2.zip" is suggested as "Data 1.2".
    spec.nameFieldText = archive.completeBaseName();
    spec.directory = archive.absolutePath();
    QPointer<BackupsPreferencesPane> self(this);
    FilePanelPresenter::shared().beginSaveSheet(spec, alertWindow(), [self, path](const FilePanelAnswer &answer) {
        if (!answer.accepted) {
            // Needs only the path, so the unwanted archive is removed even if the pane has been
            // closed while the sheet was open.
            QFile::remove(path);
            return;
        }
        QString target = answer.path;
        // A typed name of "Home" becomes "Home.zip". restoreChosenFile accepts only the zip
        // extension, so a file saved without it could not be picked for a restore.
        if (QFileInfo(target).suffix() != QLatin1String("zip"))
            target += QStringLiteral(".zip");
        // The panel asked before replacing a file of that name. The archive may go to another disk and be
        // large: it is copied off the window's thread, and the file it replaces stays until the new one is
        // whole on that disk.
        if (self)
            self->setWorking(true);
        // The worker uses just the two paths. It carries self along for the main-thread task and
        // must not use it, since the pane lives on the window's thread.
        platform::core::detail::runOnWorker([self, path, target] {
            // Choosing the archive's present name and folder counts as success with no copying;
            // the comparison comes first so that a file is not replaced by itself.
            const bool moved = QFileInfo(target).absoluteFilePath() == QFileInfo(path).absoluteFilePath()
                               || platform::core::replaceFileDurably(path, target);
            platform::core::dispatchAsyncMain([self, path, target, moved] {
                // Done on the main thread and before the check of self, so the settings are saved
                // even when the pane is gone.
                SharedSettingController::sharedSettings().saveDataPlist();
                // Preferences may have been closed meanwhile: the user still hears where the backup is.
                if (self) {
                    self->setWorking(false);
                    // Reads the date of the last backup again, so the new one shows without
                    // reloading the pane.
                    self->updateBackupLabelString();
                }
                if (!moved) {
                    AlertSpec spec;
                    spec.messageText = QStringLiteral("The backup could not be saved there");
                    // Where it is: a disk that failed only the last step has it under the chosen name.
                    const QString kept = QFileInfo::exists(path) ? path : target;
                    spec.informativeText =
                        QStringLiteral("The backup is kept in \"%1\".").arg(QDir::toNativeSeparators(kept));
                    AlertPresenter::shared().runModal(spec);
                    // Leaves before the file is revealed, as target may not exist after a failure.
                    return;
                }
                FileViewer::revealFile(target);
            });
        });
    });
}

// ---- Restore ----

void BackupsPreferencesPane::restoreDataButtonSelected()
{
    QDLogInfo(QStringLiteral("Preferences: restoreDataButtonSelected selected"));
    logPreferencesAction(QStringLiteral("RestoreSelected"));
    FilePanelSpec spec;
    spec.prompt = QStringLiteral("Restore");
    spec.title = QStringLiteral("Restore from Backup");
    spec.directory = BackupFile::backupFolder();
    QPointer<BackupsPreferencesPane> self(this);
    // The panel gets no parent window, unlike the save sheet. The pane may be gone when it
    // answers, hence the check of self.
    FilePanelPresenter::shared().runOpenPanel(spec, nullptr, [self](const FilePanelAnswer &answer) {
        if (self && answer.accepted)
            self->restoreChosenFile(answer.path);
    });
}

// Turns away files by extension before any state changes, so a refused file leaves the pane idle.
void BackupsPreferencesPane::restoreChosenFile(const QString &path)
{
    if (QFileInfo(path).suffix() != QLatin1String("zip")) {
        AlertSpec spec;
        spec.messageText = CannotAcceptFileTitle;
        spec.informativeText = CannotAcceptFileMessage;
        AlertPresenter::shared().runModal(spec);
        return;
    }
    // Each chosen file gets a new restore object. restoreInBackground compares against this
    // member, so replacing it also makes a late result of an earlier restore count for nothing.
    m_fileRestore = std::make_shared<DBFileRestore>();
    setWorking(true);
    QPointer<BackupsPreferencesPane> self(this);
    // The indicator is on show a moment before the restore begins.
    QTimer::singleShot(1000, this, [self, path] {
        if (!self)
            return;
        // Decides whether the passcode sheet comes first; without a password the restore goes
        // straight to the background.
        if (!DBFileRestore::doesFileHavePassword(path)) {
            self->restoreInBackground(path);
        } else {
            self->askForPasscode(path);
        }
    });
}

// Reached for the first try and again after a wrong passcode. The pane stays in its working state
// while the sheet is open.
void BackupsPreferencesPane::askForPasscode(const QString &path)
{
    AlertSpec spec;
    spec.messageText = PasscodeTitle;
    spec.informativeText = PasscodeMessage;
    spec.buttonTitles = {QStringLiteral("Restore"), QStringLiteral("Cancel")};
    spec.hasAccessoryTextField = true;
    spec.accessoryIsSecure = true;
    spec.accessoryPlaceholder = QStringLiteral("Passcode");
    QPointer<BackupsPreferencesPane> self(this);
    AlertPresenter::shared().beginSheet(spec, alertWindow(), [self, path](const AlertResult &answer) {
        if (!self)
            return;
        // Index 0 is Restore, the first of buttonTitles. Any other answer ends the job here, so
        // the working state has to be cleared.
        if (answer.buttonIndex != 0) {
            self->setWorking(false);
            return;
        }
        QDLogInfo(QStringLiteral("Preferences: Restore with passcode: run success block"));
        // Must come before restoreInBackground, which hands this same object to the preparation.
        self->m_fileRestore->setPword(answer.accessoryText);
        self->restoreInBackground(path);
    });
}

void BackupsPreferencesPane::restoreInBackground(const QString &path)
{
    QPointer<BackupsPreferencesPane> self(this);
    // The callback holds the restore weakly, so it does not keep the object and what it unpacked
    // alive once the pane has let go of it.
    std::weak_ptr<DBFileRestore> restore = m_fileRestore;
    DBFileRestore::prepareInBackground(m_fileRestore, path, RestoreTypeFile, [self, restore, path](int prepared, const QDError &error) {
        // A pane closed meanwhile swaps nothing in: what was unpacked goes with the restore.
        const std::shared_ptr<DBFileRestore> current = restore.lock();
        // The result is dropped if the pane is closed, the restore is gone, or another file has
        // been chosen since and m_fileRestore is a different object.
        if (!self || !current || current != self->m_fileRestore)
            return;
        // handle_restore_return is called directly instead of finishRestore, because the job goes
        // on: the buttons stay disabled until the next try ends or is cancelled.
        if (prepared == RestoreResultWrongPassword) {
            // Another try, once the user has read why this one failed.
            self->handle_restore_return(prepared);
            // A zero timer lets this callback return to the event loop before the next sheet
            // opens.
            QTimer::singleShot(0, self, [self, path] {
                if (self)
                    self->askForPasscode(path);
            });
            return;
        }
        // A preparation that failed never reaches the swap below, so the current data is not
        // touched by it.
        if (prepared != RestoreResultSuccess) {
            self->finishRestore(prepared, error);
            return;
        }
        QDError finishError;
        // The swap gives its own result and error, which replace those of the preparation in the
        // report.
        const int result = current->finishRestore(&finishError);
        self->finishRestore(result, finishError);
    });
}

// Ends the job before reporting it, since the failure alerts are modal and the progress bar would
// otherwise keep running behind them.
void BackupsPreferencesPane::finishRestore(int result, const QDError &error)
{
    setWorking(false);
    handle_restore_return(result, error);
}

// Maps a result code to an analytics event and an alert. Success opens a sheet and returns at
// once; the failures fill in spec and share the modal alert at the end.
void BackupsPreferencesPane::handle_restore_return(int result, const QDError &error)
{
    auto event = [](const QString &value) {
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("RestoreWebServer"),
                                                               {{QStringLiteral("Result"), value}});
    };
    AlertSpec spec;
    switch (result) {
    case RestoreResultSuccess:
        event(QStringLiteral("Success"));
        spec.messageText = QStringLiteral("Restore Successful");
        // The pointer is tested because this method is public and can be called with no restore
        // ever started.
        if (m_fileRestore && m_fileRestore->turnedCloudSyncOff())
            spec.informativeText = DBFileRestore::CloudSyncTurnedOffText;
        AlertPresenter::shared().beginSheet(spec, alertWindow());
        return;
    case RestoreResultWrongPassword:
        event(QStringLiteral("PasswordIncorrect"));
        spec.messageText = QStringLiteral("PIN Failed");
        spec.informativeText = QStringLiteral("Please enter the correct PIN. It should be the same as the PIN number of "
                                              "the device you created the backup file on");
        break;
    case RestoreResultNoDatabase:
        event(QStringLiteral("DataDBNotFound"));
        spec.messageText = QStringLiteral("Restore Failed");
        spec.informativeText = QStringLiteral("The zip file you copied does not contain the correct data. Please make "
                                              "sure you upload the same file you downloaded through Quendel");
        break;
    case 4:
        // Returns before the shared alert, so this result shows nothing and logs no event.
        return;
    case RestoreResultCloudStore:
        event(QStringLiteral("iCloudBackup"));
        spec.messageText = QStringLiteral("Restore Issues");
        spec.informativeText = QStringLiteral(
            "You restored using a backup containing iCloud data. You can use this data in Read-Only mode, or you can "
            "sync this data with iCloud with the same iCloud account that this was created with, after having cleaned "
            "out any previous iCloud data");
        break;
    // Catches each code without a case of its own. The error's description is preferred, with a
    // general text when it is empty.
    default:
        event(QStringLiteral("InternalError"));
        spec.messageText = QStringLiteral("Restore Failed");
        // What failed, when the restore could tell: a damaged, foreign, too large or unsafe archive, a full
        // disk, a store of a newer version.
        spec.informativeText =
            error.localizedDescription().isEmpty() ? QStringLiteral("Internal Error. Please contact support")
                                                   : error.localizedDescription();
        break;
    }
    AlertPresenter::shared().runModal(spec);
}
