// The Dropbox menu, its commands and what the application shows for each step of a Dropbox save or fetch.
#include "AppDelegate.h"

#include "Classes/Backups/DBFileRestore.h"
#include "Classes/Backups/QDAutomaticBackupController.h"
#include "Classes/Dropbox/DropBoxListener.h"
#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Preferences/PreferencesControllerWindowController.h"
#include "Mac/Shell/MacEnterPasswordController.h"
#include "Mac/Shell/MainMenuCommands.h"
#include "Mac/Shell/MainWindow.h"
#include "Mac/Shell/QDProgressWindowController.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Infra/QDFileLogger.h"
#include "QuendelKit/Settings/DataPlistValues.h"

#include "platform/core/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

using platform::core::UserDefaults;
using platform::ui::AlertPresenter;
using platform::ui::AlertSpec;

namespace {

const QString FirstTimeFetchWarningKey = QStringLiteral("firstTimeDropBoxFetchWarning");
const QString HideUploadSuccessKey = QStringLiteral("hideDropboxUploadSuccessMessage");

void dropboxActivity(const QString &action)
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("AppDelegate-DropboxActivity"),
                                                           {{QStringLiteral("Action"), action}});
}

// An application-modal alert with one button. It does not wait for its answer: the transfer that raised it
// goes on, and a PIN sheet under it stays usable once it is dismissed.
void showAlert(const QString &title, const QString &message)
{
    AlertPresenter::shared().runModal(QDAlertDisplayMac::alertSpec(title, message));
}

// The title with its Alt+letter marked, as each top-level title of the bar has one.
QString dropboxMenuText()
{
    return QStringLiteral("&") + AppDelegate::DropboxMenuTitle;
}

void showTransferInProgressAlert()
{
    showAlert(QStringLiteral("Error"), QStringLiteral("Upload or Download in progress. Please try when operation is complete"));
}

} // namespace

QMenu *AppDelegate::dropboxMenu() const
{
    if (!m_window)
        return nullptr;
    // The menu sits third from the end; anything else there is someone else's and is left alone.
    const QList<QAction *> items = m_window->menuBar()->actions();
    if (items.size() < 3)
        return nullptr;
    QAction *item = items.at(items.size() - 3);
    if (item->text() != dropboxMenuText() || !item->menu())
        return nullptr;
    return item->menu();
}

void AppDelegate::addDropboxMenuItems()
{
    recordStep(QStringLiteral("addDropboxMenuItems"));
    if (!m_window || dropboxMenu())
        return;
    QMenuBar *bar = m_window->menuBar();
    auto *menu = new QMenu(dropboxMenuText(), bar);
    menu->setObjectName(QStringLiteral("DropboxMenu"));
    QAction *save = menu->addAction(MainMenuCommands::SaveToDropboxTitle);
    save->setObjectName(QStringLiteral("saveToDropboxMenuSelected"));
    save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    save->setShortcutContext(Qt::WindowShortcut);
    connect(save, &QAction::triggered, this, [this] { saveToDropboxMenuSelected(); });
    QAction *fetch = menu->addAction(MainMenuCommands::FetchFromDropboxTitle);
    fetch->setObjectName(QStringLiteral("fetchFromDropboxMenuSelected"));
    fetch->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    fetch->setShortcutContext(Qt::WindowShortcut);
    connect(fetch, &QAction::triggered, this, [this] { fetchFromDropboxMenuSelected(); });

    const QList<QAction *> items = bar->actions();
    const int index = qMax(0, int(items.size()) - 2);
    bar->insertMenu(items.value(index), menu);
    m_dropboxMenu = menu;
    m_dropboxSaveItem = save;
    m_dropboxFetchItem = fetch;
    if (m_menuCommands) {
        m_menuCommands->addCommand(save);
        m_menuCommands->addCommand(fetch);
        connect(menu, &QMenu::aboutToShow, m_menuCommands.get(), &MainMenuCommands::updateMenuStates);
    }
    // The counter's titles reach the first command from the manager.
    if (m_dropBoxManager) {
        QPointer<QAction> target = save;
        m_dropBoxManager->setSaveMenuTitleHandler([target](const QString &title) {
            if (target)
                target->setText(title);
        });
    }
    m_window->activateWindow();
    m_window->raise();
    m_dropboxMenuEnable = true;
    if (m_menuCommands) {
        m_menuCommands->setDropboxSyncEnabled(true);
        m_menuCommands->setDropboxMenuEnable(true);
    }
}

void AppDelegate::removeDropboxMenuItems()
{
    if (m_dropBoxManager && m_dropBoxManager->isDropBoxSyncEnabled())
        m_dropBoxManager->unlinkDropBoxAccount();
}

void AppDelegate::dropboxUnlinkFinished()
{
    QMenu *menu = dropboxMenu();
    if (!menu)
        return;
    if (m_dropBoxManager)
        m_dropBoxManager->setSaveMenuTitleHandler({});
    m_window->menuBar()->removeAction(menu->menuAction());
    menu->deleteLater();
    m_dropboxMenu = nullptr;
    if (m_menuCommands)
        m_menuCommands->setDropboxSyncEnabled(false);
}

void AppDelegate::showFetchDropboxMessage(const QString &text)
{
    if (QMenu *menu = dropboxMenu()) {
        if (QAction *item = menu->actions().value(1))
            item->setText(text);
    }
}

void AppDelegate::saveToDropboxMenuSelected()
{
    if (!m_dropBoxManager)
        return;
    if (m_dropBoxManager->dropboxUploadDownloadInProgress()) {
        showTransferInProgressAlert();
        return;
    }
    dropboxActivity(QStringLiteral("SaveToDropbox"));
    // The folder that a file-sync client keeps in step stands for the service: not there means offline.
    if (!m_dropBoxManager->isDropboxReachable()) {
        showAlert(QStringLiteral("No Internet Connectivity"), QStringLiteral("Internet connection is required for Save to Dropbox"));
        return;
    }
    m_dropBoxManager->saveChangesToDropBox();
}

void AppDelegate::fetchFromDropboxMenuSelected()
{
    if (!m_dropBoxManager)
        return;
    if (m_dropBoxManager->dropboxUploadDownloadInProgress()) {
        showTransferInProgressAlert();
        return;
    }
    dropboxActivity(QStringLiteral("FetchFromDropbox"));
    const auto defaults = UserDefaults::standardUserDefaults();
    // Changes this computer has not saved to Dropbox would be replaced too: the question says so, and the
    // journal is backed up before the fetch.
    const qint64 unsaved = DropBoxListener::unsavedCount();
    AlertSpec spec;
    spec.messageText = QStringLiteral("Fetch From Dropbox");
    if (unsaved > 0) {
        spec.informativeText =
            (unsaved == 1 ? QStringLiteral("This computer has 1 change that was not saved to Dropbox.")
                          : QStringLiteral("This computer has %1 changes that were not saved to Dropbox.").arg(unsaved)) +
            QStringLiteral(" Fetching replaces them with the data saved on Dropbox. A backup of this computer's data "
                           "is made first.");
    } else {
        spec.informativeText = defaults->boolForKey(FirstTimeFetchWarningKey)
                                   ? QStringLiteral("Fetch and replace data from Dropbox?")
                                   : QStringLiteral("This will replace your local data with the data saved on Dropbox. Do you want to continue?");
    }
    spec.buttonTitles = {QStringLiteral("Fetch"), QStringLiteral("Cancel")};
    QPointer<AppDelegate> self(this);
    AlertPresenter::shared().beginSheet(spec, m_window, [self, unsaved](const platform::ui::AlertResult &result) {
        if (!self || result.buttonIndex != 0 || !self->m_dropBoxManager)
            return;
        if (unsaved > 0) {
            self->fetchFromDropboxAfterBackup();
            return;
        }
        self->fetchFromDropboxNow();
    });
}

void AppDelegate::fetchFromDropboxAfterBackup()
{
    // The backup sheet records the time of every backup it made; a fetch goes on only after one was made.
    const QDateTime before = dataPlistValues().dateValue(QDAutomaticBackupController::LastBackupTimestampKey);
    QPointer<AppDelegate> self(this);
    presentDatabaseUpdateScreenForType(1, [self, before] {
        if (!self)
            return;
        const QDateTime after = dataPlistValues().dateValue(QDAutomaticBackupController::LastBackupTimestampKey);
        if (!after.isValid() || after == before) {
            showAlert(QStringLiteral("Fetch from Dropbox Failed"),
                      QStringLiteral("This computer's data was not backed up, so nothing was fetched and its changes "
                                     "were kept."));
            return;
        }
        self->fetchFromDropboxNow();
    });
}

void AppDelegate::fetchFromDropboxNow()
{
    if (!m_dropBoxManager)
        return;
    if (!m_dropBoxManager->isDropboxReachable()) {
        showAlert(QStringLiteral("No Internet Connectivity"), QStringLiteral("Internet connection is required for Fetch from Dropbox"));
        return;
    }
    // Asked again at the moment of the fetch: a save may have started while the sheet was up.
    if (m_dropBoxManager->dropboxUploadDownloadInProgress()) {
        showTransferInProgressAlert();
        return;
    }
    m_dropBoxManager->fetchChangesFromDropBox();
    UserDefaults::standardUserDefaults()->setBool(true, FirstTimeFetchWarningKey);
}

void AppDelegate::handleDropboxRedirectURL(const QUrl &url)
{
    if (!m_dropBoxManager || !m_dropBoxManager->handleOpenURL(url))
        return;
    m_dropBoxManager->dropBoxLinkedSuccess();
    addDropboxMenuItems();
    if (m_preferencesWindowController)
        m_preferencesWindowController->updateSyncButtonTitle();
}

void AppDelegate::startSpinner()
{
    setActivityIndicatorAnimating(true);
    m_dropboxMenuEnable = false;
    if (m_menuCommands)
        m_menuCommands->setDropboxMenuEnable(false);
}

void AppDelegate::stopSpinner()
{
    setActivityIndicatorAnimating(false);
    setActivityText(QString(""));
    m_dropboxMenuEnable = true;
    if (m_menuCommands)
        m_menuCommands->setDropboxMenuEnable(true);
}

void AppDelegate::showProgressWindowWithText(const QString &text)
{
    // A sheet still shown by the previous activity is left to whoever ends that activity.
    auto controller = std::make_unique<QDProgressWindowController>();
    controller->setLabelText(text);
    controller->beginSheet(m_window);
    if (m_progressWindowController && m_progressWindowController->isProgressShowing()) {
        // Keep the earlier one alive until it is closed: its activity still owns it.
        QDProgressWindowController *earlier = m_progressWindowController.release();
        if (platform::ui::Sheet *sheet = earlier->sheet())
            connect(sheet, &platform::ui::Sheet::sheetEnded, this, [earlier] { delete earlier; });
        else
            delete earlier;
    }
    m_progressWindowController = std::move(controller);
}

// ---- What the manager reports ----

void AppDelegate::dropboxDownloadRequiresPassword(DBFileRestore *restore)
{
    dropboxActivity(QStringLiteral("DropboxRequiresPassword"));
    auto controller = std::make_shared<MacEnterPasswordController>();
    controller->setShowCancelButton(true);
    controller->setIsFileRestore(true);
    std::weak_ptr<MacEnterPasswordController> weakController = controller;
    QPointer<AppDelegate> self(this);
    // Set once a PIN opened the archive: the sheet then closes on a fetch that goes on (its files still
    // download, its pictures still have to move), which must not be taken for a Cancel.
    auto restored = std::make_shared<bool>(false);
    controller->setRestoreBlock([self, weakController, restored](const QString &typed) {
        if (!self || !self->m_dropBoxManager)
            return;
        DBFileRestore *current = self->m_dropBoxManager->fileUpdate();
        if (current)
            current->setPword(typed);
        // The archive is opened with the PIN off the window's thread; the sheet waits for the answer, its
        // buttons off, and stays for another try after a wrong PIN.
        if (auto sheet = weakController.lock())
            sheet->setChecking(true);
        self->m_dropBoxManager->restoreDatabaseWithRestoreObject(current, [weakController, restored](unsigned code) {
            auto sheet = weakController.lock();
            if (code == 0)
                *restored = true;
            if (!sheet)
                return;
            sheet->setChecking(false);
            if (code == 0)
                sheet->closePasswordWindow();
        });
    });
    m_dropboxPasswordController = controller;
    controller->beginSheet(m_window, [self, weakController, restored] {
        if (!self)
            return;
        auto sheet = weakController.lock();
        // Cancel before a PIN worked: the fetch is over and its transfer lock must not outlive the sheet.
        if (!*restored && self->m_dropBoxManager && self->m_dropBoxManager->fileUpdate())
            self->m_dropBoxManager->cancelPasswordRestore();
        if (self->m_progressWindowController)
            self->m_progressWindowController->closeProgressWindow();
        if (sheet && self->m_dropboxPasswordController == sheet)
            self->m_dropboxPasswordController.reset();
    });
}

void AppDelegate::dropboxMainDatabaseFileRestored(unsigned code, bool)
{
    if (m_progressWindowController)
        m_progressWindowController->closeProgressWindow();
    switch (code) {
    case 0: {
        AlertSpec spec;
        spec.messageText = QStringLiteral("Fetch from Dropbox successful");
        spec.informativeText = QString("");
        AlertPresenter::shared().beginSheet(spec, m_window);
        break;
    }
    case 2:
        showAlert(QStringLiteral("PIN Failed"),
                  QStringLiteral("Please enter the correct PIN. It should be the same as the PIN number of the device you created the backup file on"));
        break;
    case 3:
        showAlert(QStringLiteral("Restore Failed"),
                  QStringLiteral("The zip file you copied does not contain the correct data. Please make sure you upload the same file you downloaded through Quendel"));
        break;
    case 4:
        break;
    case 6:
        showAlert(QStringLiteral("Restore Failed"),
                  QStringLiteral("Problem downloading the Dropbox file. Please contact ") + ProblemReportAddress + QStringLiteral(" for help"));
        break;
    default: {
        // The restore says in words why it refused the archive (not an archive, incomplete or damaged, not
        // one of ours, made to do harm, no room); only a failure it could not name falls back to the general text.
        const DBFileRestore *restore = m_dropBoxManager ? m_dropBoxManager->fileUpdate() : nullptr;
        QString why = restore ? restore->failureMessage() : QString();
        if (why.isEmpty())
            why = DBFileRestore::lastFailureMessage();
        showAlert(QStringLiteral("Restore Failed"), why.isEmpty() ? QStringLiteral("Internal Error. Please contact support") : why);
        break;
    }
    }
}

void AppDelegate::dropboxActivityStartDownload()
{
    showProgressWindowWithText(QStringLiteral("Fetching from Dropbox"));
}

void AppDelegate::dropboxActivityStartUpload()
{
    showProgressWindowWithText(QStringLiteral("Saving to Dropbox"));
}

void AppDelegate::dropboxDownloadSuccess()
{
    // A PIN sheet may follow on the same window; the progress sheet must be out of its way.
    if (m_progressWindowController)
        m_progressWindowController->closeProgressWindow();
    showFetchDropboxMessage(MainMenuCommands::FetchFromDropboxTitle);
}

void AppDelegate::dropboxUploadSuccessWithMessage(const QString &message)
{
    if (m_progressWindowController)
        m_progressWindowController->closeProgressWindow();
    const auto defaults = UserDefaults::standardUserDefaults();
    if (!defaults->boolForKey(HideUploadSuccessKey)) {
        AlertSpec spec;
        spec.messageText = QStringLiteral("Upload Successful");
        spec.informativeText = message.isNull() ? QString("") : message;
        spec.showsSuppressionButton = true;
        AlertPresenter::shared().beginSheet(spec, m_window, [](const platform::ui::AlertResult &result) {
            if (result.suppressed)
                UserDefaults::standardUserDefaults()->setBool(true, HideUploadSuccessKey);
        });
    }
    stopSpinner();
}

void AppDelegate::dropboxActivityFailedWithTitle(const QString &title, const QString &message)
{
    if (m_progressWindowController)
        m_progressWindowController->closeProgressWindow();
    if (!title.isEmpty() && !message.isEmpty())
        showAlert(title, message);
}

void AppDelegate::dropboxUpdateUIAttachmentsUploadCount(quint64 filesLeft, const QString &errorMessage)
{
    if (filesLeft > 0) {
        startSpinner();
        setActivityText(QStringLiteral("Uploading %1 Documents").arg(filesLeft));
        return;
    }
    stopSpinner();
    if (!errorMessage.isEmpty())
        showAlert(QStringLiteral("Error uploading documents"), errorMessage);
}

void AppDelegate::dropboxUpdateUIAttachmentsDownloadCount(quint64 filesLeft, const QString &errorMessage)
{
    if (filesLeft > 0) {
        startSpinner();
        setActivityText(QStringLiteral("Downloading %1 Documents").arg(filesLeft));
        return;
    }
    stopSpinner();
    if (!errorMessage.isEmpty())
        showAlert(QStringLiteral("Error downloading documents"), errorMessage);
}

void AppDelegate::dropBoxNewDataIsAvailableWithRev(const QString &rev, bool)
{
    if (rev.isEmpty())
        return;
    showAlert(QStringLiteral("New data available on Dropbox"), QStringLiteral("Use \"Fetch from Dropbox\" to download new data"));
    showFetchDropboxMessage(QStringLiteral("Fetch from Dropbox (has changes)"));
}

void AppDelegate::dropboxWarnAboutConflict()
{
    dropboxActivity(QStringLiteral("WarnAboutConflict"));
    stopSpinner();
    if (m_progressWindowController && m_progressWindowController->isProgressShowing())
        m_progressWindowController->closeProgressWindow();
    AlertSpec spec;
    spec.messageText = QStringLiteral("Warning");
    spec.informativeText = QStringLiteral(
        "Dropbox contains updated data that you haven't fetched yet. This save will overwrite those changes. Do you wish to continue?");
    spec.buttonTitles = {QStringLiteral("Yes"), QStringLiteral("No")};
    // Overwriting another device's data must be chosen on purpose.
    spec.defaultButtonIndex = 1;
    QPointer<AppDelegate> self(this);
    AlertPresenter::shared().beginSheet(spec, m_window, [self](const platform::ui::AlertResult &result) {
        if (!self || result.buttonIndex != 0 || !self->m_dropBoxManager)
            return;
        if (self->m_dropBoxManager->dropboxUploadDownloadInProgress()) {
            showTransferInProgressAlert();
            return;
        }
        self->dropboxActivityStartUpload();
        self->m_dropBoxManager->saveChangesToDropBoxWithParentRev(QString());
    });
}

void AppDelegate::dropboxEnabledAfterTokenUpdate()
{
    addDropboxMenuItems();
}
