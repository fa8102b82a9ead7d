// E-mails, calls and messages as a user sends them: a template written in the Preferences, the e-mail draft
// sheet of a contact, the Call button, and the report sent by e-mail. The desktop's mail program is a
// stand-in command on PATH that writes down what it was given.

#include "RoadsFixture.h"

#include "QuendelKit/Infra/QDFileLogger.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/UserDefaults.h"
#include "platform/mail/MailHandoff.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolButton>

using namespace roads;

namespace {

// Drives the main window with clicks and keys, then looks at what leaves the program at two exits:
// a script put first on PATH, which writes its arguments to args.txt, and a URL opener that
// records each link in m_opened. The script's exit code and m_acceptUrls decide whether a handoff
// succeeds, so a test can follow both outcomes through to the alerts and the contact's Logs. The
// existence of args.txt is the signal that a mail was handed over, so a test that sends again has
// to remove the file first. The script and the opener are in place before a test calls start().
class MailRoadsTest : public RoadTest
{
protected:
    void SetUp() override
    {
        RoadTest::SetUp();
        m_savedPath = qgetenv("PATH");
        // The script's folder goes in front so that it is found before an installed command of the
        // same name; the rest of PATH stays usable.
        qputenv("PATH", m_bin.path().toLocal8Bit() + ':' + m_savedPath);
        writeMailCommand(0);
        // MailHandoff is shared, so a command name set elsewhere would carry over into this test.
        // The script is written as xdg-email, and the tests count on the default name leading to
        // it.
        platform::mail::MailHandoff::shared().setCommandName(platform::mail::MailHandoff::defaultCommandName());
        // The answer is read from m_acceptUrls at the time of each call, so a test can switch
        // between refusal and success halfway through.
        platform::mail::setUrlOpener([this](const QUrl &url) {
            m_opened << url;
            return m_acceptUrls;
        });
    }

    void TearDown() override
    {
        // The opener set in SetUp captures this fixture, so it must be taken out before the
        // fixture is destroyed.
        platform::mail::setUrlOpener({});
        qputenv("PATH", m_savedPath);
        // An answer that was queued but not used up would otherwise reply to an alert in a later
        // test.
        platform::ui::AlertPresenter::shared().clearAnswers();
        RoadTest::TearDown();
    }

    // The stand-in for the desktop's e-mail command: one argument a line into args.txt, then `exitCode`.
    void writeMailCommand(int exitCode)
    {
        QFile script(m_bin.filePath(QStringLiteral("xdg-email")));
        // Truncate matters because a test may write the script a second time over the one from
        // SetUp. A failed ASSERT here leaves only this helper, not the test that called it.
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The redirection covers the whole loop, so each run starts args.txt afresh and creates it
        // even when there are no arguments. An argument that contains line breaks takes up several
        // lines, which shifts the positions of those after it. The %s is left alone by arg(),
        // which replaces only % followed by a digit.
        script.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"%1\"\nexit %2\n")
                         .arg(argsPath())
                         .arg(exitCode)
                         .toUtf8());
        // Closing flushes the buffered text, so the script is complete before anything runs it.
        script.close();
        // Without the execute permission the script could not be started as a command.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Output left from an earlier run would satisfy the wait in handedArguments() at once.
        QFile::remove(argsPath());
    }
    QString argsPath() const { return m_bin.filePath(QStringLiteral("args.txt")); }
    // Waits up to 10 seconds for args.txt and returns its lines, or an empty list if it can't be
    // opened. The checks are EXPECT rather than ASSERT because ASSERT can't be used in a function
    // that returns a value.
    QStringList handedArguments()
    {
        EXPECT_TRUE(QTest::qWaitFor([this] { return QFile::exists(argsPath()); }, 10000));
        // The shell creates the file before the loop has written to it, so its existence alone
        // does not mean that the arguments are all there.
        QTest::qWait(100);
        QFile file(argsPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        // The line break after the last argument yields one empty piece: "a\nb\n" splits into "a",
        // "b" and "". Only that one is dropped, so an empty last argument is still reported.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }


    // An empty email or phone adds no field to the sheet, so the contact is made without one.
    void addContact(const QString &first, const QString &last, const QString &email, const QString &phone)
    {
        QList<SheetField> more;
        if (!email.isEmpty())
            more << SheetField{QStringLiteral("Emails new"), email};
        if (!phone.isEmpty())
            more << SheetField{QStringLiteral("Phones new"), phone};
        addContactThroughTheSheet(first, last, more);
    }

    // Picks `title` from the pop-up menu on show.
    void chooseFromPopup(const QString &title)
    {
        // The menu may come up a little after the click that asked for it, so this polls for up to
        // 3 seconds.
        ASSERT_TRUE(QTest::qWaitFor([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); }, 3000));
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QAction *chosen = nullptr;
        QStringList titles;
        // Matches on part of the text and skips disabled entries. The loop does not stop at a
        // match, so with several the last one is chosen. The titles are gathered for the failure
        // message.
        for (QAction *action : menu->actions()) {
            titles << action->text();
            if (action->text().contains(title) && action->isEnabled())
                chosen = action;
        }
        ASSERT_NE(chosen, nullptr) << title.toStdString() << " not in " << titles.join(QLatin1Char('|')).toStdString();
        // Return triggers the active entry through the menu's own key handling, which also closes
        // the menu as it would for a user.
        menu->setActiveAction(chosen);
        QTest::keyClick(menu, Qt::Key_Return);
        settle();
    }

    // The button and the list have the same accessible label here, and the widget type tells them
    // apart. Calling this clicks the button each time, so it changes what the window shows as well
    // as reading it.
    QStringList logRows()
    {
        click(widgetNamed<QPushButton>(QStringLiteral("Logs")));
        auto *logs = widgetNamed<QAbstractItemView>(QStringLiteral("Logs"));
        QTest::qWait(50);
        settle();
        return rowTexts(logs);
    }

    // Compares the exact title against the alerts recorded so far, including those already
    // answered. It therefore tells that an alert was shown at some point, not that it is on show
    // now.
    bool alertShown(const QString &title)
    {
        for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts()) {
            if (alert.spec.messageText == title)
                return true;
        }
        return false;
    }

    // Holds both the script and args.txt, and is deleted along with the fixture.
    QTemporaryDir m_bin;
    QByteArray m_savedPath;
    // Links in the order they were opened, refused ones included. The list is not emptied during a
    // test, so the expected sizes keep growing.
    QList<QUrl> m_opened;
    bool m_acceptUrls = true;
};

// Follows one template all the way: written with tags, filled in for a contact, sent, logged, and
// the log itself sent on.
TEST_F(MailRoadsTest, ATemplateWithATagTheContactLacksIsSentWithoutItAndLogged)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("ann@example.org"), QString());

    // The template: subject and body with tags, one of them (the company) missing for Ann.
    QWidget *preferences = openPreferencesPane(QStringLiteral("Templates"));
    ASSERT_NE(preferences, nullptr);
    click(widgetNamed<QPushButton>(QStringLiteral("Add Template"), preferences));
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Template name"), preferences), QStringLiteral("Welcome"), false);
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Template subject"), preferences), QStringLiteral("Hello "), false);
    // The same button serves subject and body. The test expects the tag to land in the field that
    // was typed into last, the subject here and the body further down.
    click(widgetNamed<QPushButton>(QStringLiteral("Add Tag"), preferences));
    chooseFromPopup(QStringLiteral("First Name"));
    auto *body = widgetNamed<QPlainTextEdit>(QStringLiteral("Template text"), preferences);
    typeInto(body, QStringLiteral("Dear "), false);
    click(widgetNamed<QPushButton>(QStringLiteral("Add Tag"), preferences));
    chooseFromPopup(QStringLiteral("Company Name"));
    // Typed straight into the body so that the text continues after the tag just inserted.
    QTest::keyClicks(body, QStringLiteral(" team"));
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), preferences));
    auto *templates = widgetNamed<QListWidget>(QStringLiteral("Email templates list"), preferences);
    ASSERT_NE(templates, nullptr);
    ASSERT_EQ(templates->count(), 1);
    EXPECT_EQ(templates->item(0)->text(), QStringLiteral("Welcome"));
    preferences->close();
    settle();

    // The draft for Ann: the template, and the missing company taken out.
    clickRow(contactsList(), QStringLiteral("Ann"));
    click(widgetNamed<QToolButton>(QStringLiteral("Email")));
    platform::ui::Sheet *draft = sheetOver(window());
    ASSERT_NE(draft, nullptr);
    EXPECT_EQ(widgetNamed<QLineEdit>(QStringLiteral("Email to"), draft)->text(), QStringLiteral("ann@example.org"));
    click(widgetNamed<QPushButton>(QStringLiteral("Templates"), draft));
    auto *picker = widgetNamed<QListWidget>(QStringLiteral("Templates"));
    ASSERT_NE(picker, nullptr);
    ASSERT_EQ(picker->count(), 1);
    // Queued before the click, because picking the template is what brings up the question. With
    // this answer the draft is filled and the missing tag left out.
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(1));
    activateWindowOf(picker);
    // An item view takes its mouse input on the viewport, and visualItemRect() gives the item's
    // place in the viewport's coordinates.
    QTest::mouseClick(picker->viewport(), Qt::LeftButton, {}, picker->visualItemRect(picker->item(0)).center());
    settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(QStringLiteral("Missing Tags")); }, 3000));
    QTest::qWait(50);
    settle();
    EXPECT_EQ(widgetNamed<QLineEdit>(QStringLiteral("Email subject"), draft)->text(), QStringLiteral("Hello Ann"));
    // Two spaces remain: "Dear " and " team" each keep their own when the company between them is
    // taken out.
    EXPECT_EQ(widgetNamed<QPlainTextEdit>(QStringLiteral("Email text"), draft)->toPlainText(), QStringLiteral("Dear  team"));

    // Send: the mail program gets it all; the contact's Logs show it.
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), draft));
    const QStringList args = handedArguments();
    // Checks the full order once. The other tests rely on it when they read the subject at
    // position 2, after --utf8 and --subject.
    EXPECT_EQ(args, (QStringList{QStringLiteral("--utf8"), QStringLiteral("--subject"), QStringLiteral("Hello Ann"),
                                 QStringLiteral("--body"), QStringLiteral("Dear  team"),
                                 QStringLiteral("mailto:ann@example.org")}));
    // The entry may appear only after the script has written its file, so the Logs are read again
    // until it does. The row is recognised by the template's name, which is in neither the subject
    // nor the body.
    ASSERT_TRUE(QTest::qWaitFor([&] { return logRows().join(QLatin1Char('|')).contains(QStringLiteral("Welcome")); }, 5000))
        << logRows().join(QLatin1Char('|')).toStdString();

    // That log goes out by e-mail from its context menu, as text.
    QFile::remove(argsPath());
    auto *logs = widgetNamed<QAbstractItemView>(QStringLiteral("Logs"));
    const QModelIndex row = rowWithText(logs, QStringLiteral("Welcome"));
    ASSERT_TRUE(row.isValid());
    const QPoint at = logs->visualRect(row).center();
    // QTest's mouse clicks do not produce a context menu event, so one is sent directly. It needs
    // the point both in the viewport and on the screen.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, logs->viewport()->mapToGlobal(at));
    QApplication::sendEvent(logs->viewport(), &event);
    chooseFromPopup(QStringLiteral("Email"));
    const QStringList logArgs = handedArguments();
    // value() gives an empty string when the list is too short, so a missing subject fails the
    // check instead of stopping the run.
    EXPECT_EQ(logArgs.value(2), QStringLiteral("Quendel Log - Ann Lee"));
    EXPECT_TRUE(logArgs.join(QLatin1Char('\n')).contains(QStringLiteral(" team")));
    EXPECT_FALSE(logArgs.join(QLatin1Char('\n')).contains(QStringLiteral("<br>")));
    // No address is filled in for a log; the bare "mailto:" leaves the recipient open.
    EXPECT_EQ(logArgs.last(), QStringLiteral("mailto:"));
}

TEST_F(MailRoadsTest, AnEmailTheMailProgramRefusedIsNotLogged)
{
    // Replaces the script from SetUp with one that still writes down its arguments but exits with
    // 3, a failure.
    writeMailCommand(3);
    start();
    addContact(QStringLiteral("Bo"), QStringLiteral("Ek"), QStringLiteral("bo@example.org"), QString());
    clickRow(contactsList(), QStringLiteral("Bo"));
    // Taken before the attempt and compared as a whole afterwards, so an added row of any kind
    // would be noticed.
    const QStringList before = logRows();
    click(widgetNamed<QToolButton>(QStringLiteral("Email")));
    platform::ui::Sheet *draft = sheetOver(window());
    ASSERT_NE(draft, nullptr);
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Email subject"), draft), QStringLiteral("Lost?"), false);
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), draft));
    // The arguments are not needed; the call is there to wait until the script has run.
    handedArguments();
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(QStringLiteral("Cannot send email")); }, 5000));
    EXPECT_EQ(logRows(), before);
}

TEST_F(MailRoadsTest, CallHandsTheTelUrlToTheDesktopAndLogsTheCall)
{
    // Stored before start(), so the program comes up with this way of dialing already chosen; the
    // tool tip below confirms it.
    platform::core::UserDefaults::standardUserDefaults()->setObject(QStringLiteral("settings_phone_use_phone_url"),
                                                                    QStringLiteral("settings_dialing_options"));
    start();
    addContact(QStringLiteral("Cy"), QStringLiteral("Fox"), QString(), QStringLiteral("+1 555 0100"));
    clickRow(contactsList(), QStringLiteral("Cy"));
    auto *call = widgetNamed<QToolButton>(QStringLiteral("Call"));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->toolTip(), QStringLiteral("Call Contact using iPhone over WiFi; you can change this in Preferences"));

    // No program for tel: the user is told, nothing is logged.
    m_acceptUrls = false;
    click(call);
    chooseFromPopup(QStringLiteral("+1 555 0100"));
    // The opener records a link before it refuses it, so the failed call counts too.
    ASSERT_EQ(m_opened.size(), 1);
    // The number is passed on as written, with its spaces encoded as %20 and the plus sign kept.
    EXPECT_EQ(m_opened.first().toString(QUrl::FullyEncoded), QStringLiteral("tel:+1%20555%200100"));
    EXPECT_TRUE(alertShown(QStringLiteral("Could not dial with iPhone")));
    EXPECT_FALSE(logRows().join(QLatin1Char('|')).contains(QStringLiteral("Auto-Add from Phone")));

    m_acceptUrls = true;
    click(widgetNamed<QToolButton>(QStringLiteral("Call")));
    chooseFromPopup(QStringLiteral("+1 555 0100"));
    ASSERT_EQ(m_opened.size(), 2);
    EXPECT_EQ(m_opened.last().toString(QUrl::FullyEncoded), QStringLiteral("tel:+1%20555%200100"));
    EXPECT_TRUE(logRows().join(QLatin1Char('|')).contains(QStringLiteral("Auto-Add from Phone")))
        << logRows().join(QLatin1Char('|')).toStdString();

    // Message: the contact's one number goes to the desktop's text messages, and the message is logged.
    click(widgetNamed<QToolButton>(QStringLiteral("Message")));
    // No menu is answered in between: with a single number the message goes straight out, unlike
    // the call, which asks for the number even then.
    ASSERT_EQ(m_opened.size(), 3);
    EXPECT_EQ(m_opened.last().toString(QUrl::FullyEncoded), QStringLiteral("sms:+1%20555%200100"));
    EXPECT_TRUE(logRows().join(QLatin1Char('|')).contains(QStringLiteral("Auto-Add from Message")))
        << logRows().join(QLatin1Char('|')).toStdString();
    // The defaults are shared by the whole process, so the setting is removed to keep it from
    // reaching later tests.
    platform::core::UserDefaults::standardUserDefaults()->removeObjectForKey(QStringLiteral("settings_dialing_options"));
}

TEST_F(MailRoadsTest, TheReportGoesOutByEmail)
{
    start();
    addContact(QStringLiteral("Di"), QStringLiteral("Gu"), QString(), QString());
    chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Export Report…"));
    QWidget *pane = widgetNamed(QStringLiteral("Export Report"));
    ASSERT_NE(pane, nullptr);
    auto *type = widgetNamed<QComboBox>(QStringLiteral("Export type"), pane);
    auto *format = widgetNamed<QComboBox>(QStringLiteral("Export format"), pane);
    ASSERT_NE(format, nullptr);
    ASSERT_NE(type, nullptr);
    // The user picks from the two pop-ups.
    type->setCurrentIndex(3);
    // findText() returns -1 for a missing entry, and setting that index would clear the choice, so
    // the entry is checked first.
    ASSERT_GE(format->findText(QStringLiteral("Email")), 0);
    format->setCurrentIndex(format->findText(QStringLiteral("Email")));
    click(widgetNamed<QPushButton>(QStringLiteral("Export"), pane));
    const QStringList args = handedArguments();
    // Guards the at() calls below, which must not go past the end; the highest position read is 3.
    ASSERT_GE(args.size(), 4);
    EXPECT_EQ(args.at(1), QStringLiteral("--subject"));
    // Only the fixed start of the subject is compared; what follows it is left open.
    EXPECT_TRUE(args.at(2).startsWith(QStringLiteral("Quendel - Exported Data on "))) << args.at(2).toStdString();
    EXPECT_EQ(args.at(3), QStringLiteral("--body"));
    // The mail program gets the text the report shows, not its markup.
    EXPECT_TRUE(args.join(QLatin1Char('\n')).contains(QStringLiteral("Di Gu"))) << args.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(args.join(QLatin1Char('\n')).contains(QStringLiteral("<h4>")));
    EXPECT_EQ(args.last(), QStringLiteral("mailto:"));
}

TEST_F(MailRoadsTest, SuggestionsAndProblemReportsGoToTheMakerByEmail)
{
    start();
    chooseMenuItem(window(), QStringLiteral("Help"), QStringLiteral("Send Suggestions…"));
    QStringList args = handedArguments();
    ASSERT_GE(args.size(), 3);
    EXPECT_EQ(args.at(2), QStringLiteral("Suggestions - Quendel for Mac"));
    EXPECT_EQ(args.last(), QStringLiteral("mailto:suggestions@quendel.app"));

    // "Yes" attaches the activity log.
    QFile::remove(argsPath());
    // Has to be queued before the menu item is chosen, since the question about the logs comes
    // before the mail is handed over.
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
    chooseMenuItem(window(), QStringLiteral("Help"), QStringLiteral("Report a Problem…"));
    args = handedArguments();
    ASSERT_GE(args.size(), 3);
    EXPECT_TRUE(alertShown(QStringLiteral("Attach Logs")));
    EXPECT_EQ(args.at(2), QStringLiteral("Bug Report - Quendel for Mac"));
    EXPECT_EQ(args.last(), QStringLiteral("mailto:support@quendel.app"));
    // The activity log goes along when there is one to send.
    const std::shared_ptr<QDFileLogger> logger = SharedSettingController::sharedSettings().qdFileLogger();
    // There may be no logger at all; the empty path then leads to the branch that expects no
    // attachment.
    const QString logFile = logger ? logger->currentLogFilePath() : QString();
    // indexOf() gives -1 when the option is absent, which is what the two branches below tell
    // apart.
    const qsizetype attach = args.indexOf(QStringLiteral("--attach"));
    if (!logFile.isEmpty() && QFileInfo(logFile).isFile()) {
        ASSERT_GE(attach, 0) << args.join(QLatin1Char('|')).toStdString();
        // The path is expected as the argument right after --attach, in absolute form.
        EXPECT_EQ(args.at(attach + 1), QFileInfo(logFile).absoluteFilePath());
    } else {
        EXPECT_LT(attach, 0);
    }

    // The help pages open in the browser.
    chooseMenuItem(window(), QStringLiteral("Help"), QStringLiteral("Quendel Help"));
    // The two mails above went through the command and not the opener, so the help page is the
    // first link recorded.
    ASSERT_EQ(m_opened.size(), 1);
    EXPECT_EQ(m_opened.first().scheme(), QStringLiteral("https"));
}

TEST_F(MailRoadsTest, AToDoGoesOutByEmailFromItsContextMenu)
{
    start();
    addContact(QStringLiteral("Eve"), QStringLiteral("Ho"), QString(), QString());
    clickRow(contactsList(), QStringLiteral("Eve"));
    click(widgetNamed<QPushButton>(QStringLiteral("ToDos")));
    click(widgetNamed<QPushButton>(QStringLiteral("Add to ToDos")));
    platform::ui::Sheet *editor = sheetOver(window());
    ASSERT_NE(editor, nullptr);
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Send the offer"), false);
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    // The editor sheet has to be gone before the list behind it is used.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));

    // Runs the same steps on whichever list it is given. The ASSERTs leave only the lambda, so a
    // failure on the first list does not keep the second from being tried.
    const auto emailRow = [&](QAbstractItemView *list) {
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(list, QStringLiteral("Send the offer")).isValid(); }, 5000));
        const QPoint at = list->visualRect(rowWithText(list, QStringLiteral("Send the offer"))).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &event);
        chooseFromPopup(QStringLiteral("Email"));
        const QStringList args = handedArguments();
        EXPECT_EQ(args.value(2), QStringLiteral("Quendel ToDo - Eve Ho"));
        EXPECT_TRUE(args.join(QLatin1Char('\n')).contains(QStringLiteral("Send the offer")));
        EXPECT_EQ(args.last(), QStringLiteral("mailto:"));
        // Clears the way for the next call, which would otherwise read this mail's arguments
        // again.
        QFile::remove(argsPath());
    };
    // From the contact's ToDos tab, and from the ToDos section.
    emailRow(widgetNamed<QAbstractItemView>(QStringLiteral("ToDos")));
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("ToDos"));
    emailRow(widgetNamed<QAbstractItemView>(QStringLiteral("All ToDos")));
}

TEST_F(MailRoadsTest, ATemplateIsRenamedAndDeletedAndANamelessOneIsRefused)
{
    start();
    QWidget *preferences = openPreferencesPane(QStringLiteral("Templates"));
    ASSERT_NE(preferences, nullptr);
    auto *templates = widgetNamed<QListWidget>(QStringLiteral("Email templates list"), preferences);
    ASSERT_NE(templates, nullptr);
    // Nothing is selected yet, so there is nothing to edit.
    EXPECT_FALSE(widgetNamed<QPushButton>(QStringLiteral("Edit"), preferences)->isEnabled());

    // Without a name the editor stays open and says why.
    click(widgetNamed<QPushButton>(QStringLiteral("Add Template"), preferences));
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), preferences));
    EXPECT_TRUE(alertShown(QStringLiteral("No Name")));
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Template name"), preferences), QStringLiteral("Draft"), false);
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), preferences));
    // One row, not two: the refused attempt without a name left nothing behind in the list.
    ASSERT_EQ(templates->count(), 1);

    // Renamed through Edit.
    activateWindowOf(templates);
    QTest::mouseClick(templates->viewport(), Qt::LeftButton, {}, templates->visualItemRect(templates->item(0)).center());
    settle();
    click(widgetNamed<QPushButton>(QStringLiteral("Edit"), preferences));
    // The field already holds "Draft", so its text is replaced and not added to.
    replaceText(widgetNamed<QLineEdit>(QStringLiteral("Template name"), preferences), QStringLiteral("Final"));
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), preferences));
    // The count stays at 1, which shows that the edit changed the existing template and did not
    // add another.
    ASSERT_EQ(templates->count(), 1);
    EXPECT_EQ(templates->item(0)->text(), QStringLiteral("Final"));

    // Deleted after the question.
    QTest::mouseClick(templates->viewport(), Qt::LeftButton, {}, templates->visualItemRect(templates->item(0)).center());
    settle();
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
    click(widgetNamed<QPushButton>(QStringLiteral("Delete Template"), preferences));
    // The row may go a moment after the question is answered, so the count is polled.
    EXPECT_TRUE(QTest::qWaitFor([&] { return templates->count() == 0; }, 3000));
    EXPECT_TRUE(alertShown(QStringLiteral("Delete Template")));
}

} // namespace
