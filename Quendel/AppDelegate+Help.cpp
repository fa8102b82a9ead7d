// The Help menu: the support pages, problem reports and suggestions by e-mail, the review page and the
// recommendation to friends.
#include "AppDelegate.h"

#include "Classes/EmailHandoff.h"
#include "Mac/Shell/MainMenuCommands.h"
#include "Mac/Shell/MainWindow.h"
#include "Mac/Preferences/PreferencesControllerWindowController.h"
#include "Mac/Shell/WhatsNewPanel.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Infra/QDFileLogger.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/mail/MailHandoff.h"
#include "platform/ui/AlertPresenter.h"

#include <QAction>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QUrl>

namespace {

// Files a Help command under one shared event name, with the command itself in the Action value.
// Handlers call it before they open anything, so a page or mail that fails to open is still
// counted. The review command does not use it and logs an event of its own.
void menuEvent(const QString &action)
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("AppDelegate-Menu"),
                                                           {{QStringLiteral("Action"), action}});
}

// Records a yes/no fact as the number 1 under the key and writes the settings out straight away.
// The value has to be set before the save, or that save would go out without it.
void setDataPlistFlag(const QString &key)
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    dataPlistValues().setValue(key, 1);
    settings.saveDataPlist();
}

} // namespace

// Appends the menu at the right end of the bar, so its place depends on when this runs.
// dropboxMenu() looks for its menu third from the end: with N titles, addDropboxMenuItems()
// inserts at N - 2, which is third from the end of N + 1. A Help menu appended after that would
// push the Dropbox menu to fourth, and dropboxMenu() would return null.
void AppDelegate::buildHelpMenu()
{
    if (!m_window)
        return;
    QMenu *help = m_window->menuBar()->addMenu(QStringLiteral("&Help"));
    // Builds one item, connects it and registers it for enabling. Registration needs
    // m_menuCommands to exist already; an item added without it is not registered later by this
    // method. The lambda captures locals by reference and is used only during this call, while the
    // connected callbacks capture just the delegate.
    const auto add = [&](const QString &title, const QString &name, std::function<void()> run) {
        QAction *action = help->addAction(title);
        action->setObjectName(name);
        connect(action, &QAction::triggered, this, std::move(run));
        // Behind the lock only Quit works: the Help items would hand out the activity log or open windows.
        if (m_menuCommands)
            m_menuCommands->addCommand(action);
        return action;
    };
    add(QStringLiteral("Quendel Help"), QStringLiteral("helpButtonPressed"), [this] { helpButtonPressed(); });
    add(QStringLiteral("Keyboard Shortcuts"), QStringLiteral("keyboardShortcutsPressed"),
        [this] { keyboardShortcutsPressed(); });
    add(WhatsNewMenuTitle, QStringLiteral("whatsNewPressed"), [this] { learnMoreAboutUpdatePressed(); });
    help->addSeparator();
    add(QStringLiteral("Report a Problem…"), QStringLiteral("reportProblemPressed"), [this] { reportProblemPressed(); });
    add(QStringLiteral("Send Suggestions…"), QStringLiteral("sendSuggestionsPressed"),
        [this] { sendSuggestionsPressed(); });
    help->addSeparator();
    add(QStringLiteral("Write a Review"), QStringLiteral("reviewInAppStorePressed"),
        [this] { reviewInAppStorePressed(true); });
    add(QStringLiteral("Recommend to Friends…"), QStringLiteral("referFriendsPressed"), [this] { referFriendsPressed(); });
}

void AppDelegate::helpButtonPressed()
{
    menuEvent(QStringLiteral("HelpButtonPressed"));
    platform::mail::openUrl(QUrl(SupportPageURL));
}

void AppDelegate::keyboardShortcutsPressed()
{
    menuEvent(QStringLiteral("KeyboardShortcutsPressed"));
    platform::mail::openUrl(QUrl(KeyboardShortcutsPageURL));
}

// Asks about the log first and writes the mail in the sheet's callback. Either answer leads to the
// mail; the answer decides only whether the log goes with it.
void AppDelegate::reportProblemPressed()
{
    // Stands in addition to the menu registration, so a call that does not come through the menu
    // is held back too, before an event is logged or a sheet shown.
    if (m_showingPasswordScreen)
        return;
    menuEvent(QStringLiteral("ReportProblemPressed"));
    platform::ui::AlertSpec spec;
    spec.messageText = QStringLiteral("Attach Logs");
    spec.informativeText = QStringLiteral(
        "Would you like to attach user activity logs to the email? The activity logs contain only diagnostic "
        "information, and not any private information, and will help us figure out the problem more quickly");
    spec.buttonTitles = {QStringLiteral("Yes"), QStringLiteral("No")};
    platform::ui::AlertPresenter::shared().beginSheet(spec, m_window, [](const platform::ui::AlertResult &result) {
        SharedSettingController &settings = SharedSettingController::sharedSettings();
        QList<QUrl> attachments;
        // Index 0 is "Yes", the first title in buttonTitles.
        if (result.buttonIndex == 0) {
            const std::shared_ptr<QDFileLogger> logger = settings.qdFileLogger();
            const QString path = logger ? logger->currentLogFilePath() : QString();
            // With no logger, an empty path or no file at that path, the list stays empty and the
            // report still goes out without an attachment.
            if (!path.isEmpty() && QFileInfo(path).isFile())
                attachments << QUrl::fromLocalFile(path);
        }
        EmailHandoff::sendEmail(QStringLiteral("Bug Report - Quendel for Mac"), settings.signatureForSupportEmail(),
                                attachments, {ProblemReportAddress}, false, false);
    });
}

void AppDelegate::sendSuggestionsPressed()
{
    menuEvent(QStringLiteral("SendSuggestionsPressed"));
    EmailHandoff::sendEmail(QStringLiteral("Suggestions - Quendel for Mac"),
                            SharedSettingController::sharedSettings().signatureForSupportEmail(), {},
                            {SuggestionsAddress}, false, false);
}

// The argument changes only the logged Type: true gives "MenuItem", false gives "Prompted". The
// flag and the page are the same for both.
void AppDelegate::reviewInAppStorePressed(bool fromMenu)
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
        QStringLiteral("AppDelegate-ReviewInAppStorePressed"),
        {{QStringLiteral("Type"), fromMenu ? QStringLiteral("MenuItem") : QStringLiteral("Prompted")}});
    // Set on the press itself, before the page is opened, so it does not tell whether a review was
    // written.
    setDataPlistFlag(QStringLiteral("already_pressed_review_in_itunes_on_launch"));
    platform::mail::openUrl(QUrl(ReviewPageURL));
}

// Passes no attachments and no recipient, unlike the two support mails, which carry a fixed
// address.
void AppDelegate::referFriendsPressed()
{
    menuEvent(QStringLiteral("ReferFriendsPressed"));
    // The hand-off carries plain text, so the store page goes as its address.
    const QString body =
        QStringLiteral("<p>Quendel is a powerful tool that will transform your business and personal relationships: "
                       "save notes of important meetings, set follow ups, create custom fields, and attach important "
                       "documents, to each of your contacts. Carry your relationship history with you, wherever you "
                       "go! Check it out: ")
        + StorePageURL;
    EmailHandoff::sendEmail(QStringLiteral("Check out \"Quendel\" on the Mac App Store"), body, {}, {}, true, false);
}

// Exports nothing itself; it logs the command and opens the preferences window on the export tab.
void AppDelegate::exportDataPressed()
{
    menuEvent(QStringLiteral("ExportDataPressed"));
    showPreferencesWindowOnTab(PreferencesControllerWindowController::ExportTabIndex);
}

void AppDelegate::managedDataPressed()
{
    menuEvent(QStringLiteral("ManageDataPressed"));
    showPreferencesWindowOnTab(PreferencesControllerWindowController::ManageDataTabIndex);
}

// Does not look at the flag it sets, so deciding whether the message is still due is up to the
// caller.
void AppDelegate::showWhatsNewMessage()
{
    recordStep(QStringLiteral("showWhatsNewMessage"));
    // Marked as shown before it is on show: the message comes once, however it is answered.
    setDataPlistFlag(WhatsNew410Key);
    platform::ui::AlertSpec spec;
    spec.messageText = WhatsNewMessageTitle;
    spec.informativeText = QStringLiteral(
        "Thanks for updating Quendel. This is an important update, with a brand-new CloudSync syncing system now "
        "available to replace the existing iCloud sync. Would you like to know more details?");
    spec.buttonTitles = {QStringLiteral("Learn More"), QStringLiteral("Not now")};
    spec.style = platform::ui::AlertStyle::Informational;
    // The answer arrives after this method has returned, so the callback checks that the delegate
    // still exists before using it.
    QPointer<AppDelegate> self(this);
    platform::ui::AlertPresenter::shared().beginSheet(spec, m_window, [self](const platform::ui::AlertResult &result) {
        if (self && result.buttonIndex == 0)
            self->learnMoreAboutUpdatePressed();
    });
}

// Reached from the Help menu and from the "Learn More" button. m_showWhatsNewPage goes up here and
// comes down when the panel finishes or is destroyed.
void AppDelegate::learnMoreAboutUpdatePressed()
{
    m_showWhatsNewPage = true;
    // An existing panel is reused, so its signals are connected once per panel and not again at
    // each opening.
    if (!m_whatsNewPanel) {
        auto *panel = new WhatsNewPanel(m_window);
        // The window ends as the panel's control does: closed, it is no longer on show.
        connect(panel, &QDialog::finished, this, [this] { m_showWhatsNewPage = false; });
        // Covers a panel that is deleted without having finished, which would otherwise leave the
        // flag set.
        connect(panel, &QObject::destroyed, this, [this] { m_showWhatsNewPage = false; });
        m_whatsNewPanel = panel;
    }
    m_whatsNewPanel->show();
    // For a panel already on screen show() changes nothing; raising and activating bring it out
    // from behind other windows.
    m_whatsNewPanel->raise();
    m_whatsNewPanel->activateWindow();
}
