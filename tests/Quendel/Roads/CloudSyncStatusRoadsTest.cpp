// CloudSync as the user follows it: the toolbar tells what the sync does, the Sync tab's options menu (its
// button, or Alt+click on the sync button) shows the outgoing changes and mails the diagnostic files to
// support, and a first upload that never finished is offered again at the next start, where a cloud that
// cannot be cleaned out is said so and nothing is uploaded over it.
#include "ComputersFixture.h"

#include "Mac/CloudSync/MacPreferencesOutgoingCloudKitController.h"
#include "Mac/Shell/ActivityToolbarView.h"
#include "Mac/Shell/QDProgressWindowController.h"

#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/Settings/SettingsFormat.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"
#include "platform/core/UserDefaults.h"
#include "platform/mail/MailHandoff.h"
#include "platform/ui/Sheet.h"
#include "support/WindowStillness.h"

#include <QAccessible>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

using namespace roads;

namespace {

// Searches the presenter's record of alerts already shown, not the open ones, so an alert that has
// been answered still counts. A test that reuses a message has to clear that record first, or an
// old showing would match.
bool shown(const QString &message)
{
    for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts())
        if (alert.spec.messageText == message)
            return true;
    return false;
}

// The cloud is a SQLite file in a temporary directory, installed as the program's default
// container. Tests keep the same container object in hand, so they can add records, inject faults
// and read the result without going through the user interface.
class CloudSyncStatusRoadTest : public RoadTest
{
protected:
    // The container is installed here, before a test body calls start(), so the program finds it
    // from its first look at the cloud. A failed assertion in this method keeps the test body from
    // running, but TearDown still runs.
    void SetUp() override
    {
        RoadTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        platform::core::QDError error;
        container = platform::cloud::CloudServiceFactory::open(QStringLiteral("sqlite:") + dir.filePath("cloud.sqlite"),
                                                               {}, &error);
        ASSERT_TRUE(container) << error.toString().toStdString();
        QDCloudKitDatabaseInformation::setDefaultContainer(container);
    }

    void TearDown() override
    {
        // A test that stopped at a failed assertion can leave an alert open; rejecting it and
        // settling lets its handler finish before the base class tears down.
        for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts())
            dialog->reject();
        settle();
        RoadTest::TearDown();
        // The default container is process-wide state. Without this reset the next test could
        // still reach a cloud file whose temporary directory is gone.
        QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
        QDCloudKitDatabaseInformation::forgetOpenedContainer();
        // Harmless for tests that never touched PATH, because m_savedPath is filled when the
        // fixture is constructed.
        qputenv("PATH", m_savedPath);
    }

    // Saves the private zone straight into the container. Tests that begin with a used cloud need
    // it before they save records there or start the program.
    void makeZone()
    {
        ASSERT_TRUE(container->saveZones(platform::cloud::DatabaseScope::Private, {privateZone()}).error.isNull());
    }
    static platform::cloud::RecordZoneID privateZone()
    {
        return platform::cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName);
    }

    // The first names of the contacts the cloud holds.
    QStringList cloudFirstNames()
    {
        // A default-constructed change token carries no earlier position, so the answer covers the
        // zone's whole present content rather than a difference.
        const auto changes = container->fetchZoneChanges(platform::cloud::DatabaseScope::Private, privateZone(),
                                                         platform::cloud::ChangeToken());
        QStringList names;
        // Other record types, such as those for logs, are passed over. The sort below makes the
        // comparison independent of the order in which the service returns records.
        for (const platform::cloud::Record &record : changes.changedRecords)
            if (record.recordType() == QStringLiteral("Person"))
                names << record.value(QStringLiteral("firstName")).toString();
        names.sort();
        return names;
    }

    // Leaves a journal holding Ada Lovelace on disk and the program closed, so the caller can
    // change defaults and call start() a second time. Call it before setting
    // CloudKitStartedUploadKey, otherwise this first start would already meet the upload offer.
    void journalOfAnEarlierStart()
    {
        start();
        addContactThroughTheSheet(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        quitThroughTheMenu();
    }

    // The contact's Logs tab: a note added through the log editor.
    void addLog(const QString &contact, const QString &note)
    {
        // The log goes to the selected contact, so the row has to be chosen before the button is
        // pressed.
        clickRow(contactsList(), contact);
        click(widgetNamed<QPushButton>(QStringLiteral("Add to Logs")));
        platform::ui::Sheet *editor = sheetOver(window());
        ASSERT_NE(editor, nullptr);
        // Both lookups in the sheet pass the editor as their root, so a widget of the same name in
        // the main window cannot be taken by mistake.
        typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), note, false);
        click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
        settle();
    }

    // The desktop's e-mail command stands in as a script that writes its arguments, one a line.
    void recordMailHandOff()
    {
        m_savedPath = qgetenv("PATH");
        // The private directory goes first because the search takes the first match; the old PATH
        // stays behind it so the script still finds its shell tools.
        qputenv("PATH", m_bin.path().toLocal8Bit() + ':' + m_savedPath);
        QFile script(m_bin.filePath(QStringLiteral("xdg-email")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // QString::arg replaces the %1 marker with the output path and leaves the %s for printf
        // alone. Arguments "--attach" and "/tmp/a b.txt" come out as two lines, since the quoted
        // "$@" keeps spaces inside one argument.
        script.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"%1\"\nexit 0\n")
                         .arg(m_bin.filePath(QStringLiteral("args.txt")))
                         .toUtf8());
        // Closed before anything can run it: Linux refuses to execute a file that is still open
        // for writing, and buffered text might not be on disk yet.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        platform::mail::MailHandoff::shared().setCommandName(platform::mail::MailHandoff::defaultCommandName());
    }
    // Waits for the script's output and splits it back into one entry per argument. It uses EXPECT
    // because a fatal assertion cannot be used in a function that returns a value; if the file
    // never appears, the failed open gives an empty list.
    QStringList handedArguments()
    {
        const QString path = m_bin.filePath(QStringLiteral("args.txt"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(path); }, 10000));
        // The shell creates the file when it opens the redirection, before the loop has written
        // anything, so existence alone does not mean the arguments are complete.
        QTest::qWait(100);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // The text ends with a newline, so "a\nb\n" splits into "a", "b" and an empty entry. Just
        // that last one is dropped; an empty argument in the middle is kept.
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    // Declared before the container on purpose: members are destroyed in reverse order, so the
    // fixture lets go of the cloud before its directory is removed.
    QTemporaryDir dir;
    QTemporaryDir m_bin;
    QByteArray m_savedPath = qgetenv("PATH");
    std::shared_ptr<platform::cloud::FaultInjectingCloudService> container;
};

} // namespace

TEST_F(CloudSyncStatusRoadTest, TheToolbarFollowsTheSyncAndTheOutgoingViewerListsTheLogsSent)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    auto *status = widgetNamed<QLabel>(ActivityToolbarView::AccessibleTextName);
    ASSERT_NE(status, nullptr);
    // What the activity view shows, each change of it in turn; pictures of the first upload as it runs.
    QStringList texts;
    // The queued connection runs this after the emitting code has returned to the event loop, so
    // the label is read once it has been updated. Two quick changes may therefore record the later
    // text twice, which the order check below tolerates. The label is the context object, so the
    // connection ends with it.
    QObject::connect(app.get(), &AppDelegate::activityTextChanged, status, [&, status](const QString &) {
        texts << status->text();
        if (status->text() == QStringLiteral("Uploading Data")) {
            screenshot(widgetNamed<QWidget>(ActivityToolbarView::AccessibleViewName), QStringLiteral("toolbar-uploading"));
            screenshot(widgetNamed<QWidget>(QDProgressWindowController::AccessibleName), QStringLiteral("progress-window"));
        }
    }, Qt::QueuedConnection);

    QWidget *preferences = openPreferencesPane(QStringLiteral("Sync"));
    ASSERT_NE(preferences, nullptr);
    click(syncModeButton(preferences));
    platform::ui::AlertDialog *choice = alertOnShow(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"));
    ASSERT_NE(choice, nullptr) << windowsOnShow();
    click(alertButton(choice, QStringLiteral("CloudSync (new)")));
    platform::ui::AlertDialog *question = alertOnShow(QStringLiteral("First Time CloudSync Upload"));
    ASSERT_NE(question, nullptr) << windowsOnShow();
    click(alertButton(question, QStringLiteral("Yes")));
    platform::ui::AlertDialog *finished = alertOnShow(QStringLiteral("Finished Uploading Data to CloudSync"));
    ASSERT_NE(finished, nullptr) << windowsOnShow();
    click(finished->button(0));
    settle();
    // The progress sheet came and went with the upload.
    EXPECT_TRUE(widgetsNamed(QDProgressWindowController::AccessibleName).isEmpty());

    // The contact itself went up with the first upload; these notes are the changes made
    // afterwards, which the outgoing viewer is checked for at the end.
    for (const QString &note : {QStringLiteral("First call"), QStringLiteral("Second call"), QStringLiteral("Third call")})
        addLog(QStringLiteral("Ada Lovelace"), note);
    // Each save goes up on its own, quietly: a sync that shows nothing stays silent.
    settle();

    // Another computer adds a contact; "Refresh Data" in the options menu (the button beside "CloudSync")
    // brings it, and the view tells of the sync.
    platform::cloud::ModifyRecordsRequest elsewhere;
    // Written directly to the container, so the program learns of Grace by fetching, just as it
    // would with a change from a second machine.
    platform::cloud::Record grace(QStringLiteral("Person"),
                                  platform::cloud::RecordID(QStringLiteral("grace-from-elsewhere"), privateZone()));
    grace.setValue(QStringLiteral("firstName"), QStringLiteral("Grace"));
    grace.setValue(QStringLiteral("lastName"), QStringLiteral("Hopper"));
    elsewhere.recordsToSave = {grace};
    elsewhere.savePolicy = platform::cloud::SavePolicy::AllKeys;
    ASSERT_TRUE(container->modifyRecords(elsewhere).error.isNull());
    // Marks where the refresh begins in the list. Without it, the "Finished Sync" left by the
    // first upload would satisfy the wait below at once.
    const qsizetype before = texts.size();
    // A last sync long ago, as the pane shows it when opened.
    const QDateTime longAgo(QDate(2020, 1, 2), QTime(3, 4, 5));
    // Stored before the pane opens, because the pane reads it then. A date years back also
    // guarantees that the label's text changes once a sync stores the present time.
    platform::core::UserDefaults::standardUserDefaults()->setObject(longAgo, QStringLiteral("CloudKitLastDataSyncDate"));
    preferences = openPreferencesPane(QStringLiteral("Sync"));
    ASSERT_NE(preferences, nullptr);
    ASSERT_EQ(syncModeButton(preferences)->text(), QStringLiteral("CloudSync"));
    auto *lastSync = widgetNamed<QLabel>(QStringLiteral("Last sync"), preferences);
    ASSERT_NE(lastSync, nullptr);
    const QString shownBefore = lastSync->text();
    EXPECT_EQ(shownBefore, settingsFormatDate(longAgo, SettingsDateStyle::Medium));
    click(widgetNamed<QPushButton>(QStringLiteral("Sync options"), preferences));
    EXPECT_EQ(menuTitles(poppedUpMenu()), (QStringList{"Refresh Data", "View Incoming Data", "View Outgoing Data",
                                                       "Email Diagnostic Data", "Delete CloudSync Data…"}));
    choosePoppedUpItem(QStringLiteral("Refresh Data"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return texts.mid(before).contains(QStringLiteral("Finished Sync")); }, 30000))
        << texts.join(QLatin1String(" | ")).toStdString();
    // The pane, still open, shows the sync it just made.
    EXPECT_TRUE(QTest::qWaitFor([&] { return lastSync->text() != shownBefore; }, 10000)) << lastSync->text().toStdString();
    // Compared with the stored date rather than the current time, so a minute passing between the
    // sync and this check does not matter.
    EXPECT_EQ(lastSync->text(),
              settingsFormatDate(platform::core::UserDefaults::standardUserDefaults()->dateForKey(
                                     QStringLiteral("CloudKitLastDataSyncDate")),
                                 SettingsDateStyle::Medium));
    // Screen readers get the date through the accessible description, which has to follow the
    // label when its text changes.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(lastSync)->text(QAccessible::Description), lastSync->text());
    const QStringList refresh = texts.mid(before);
    ASSERT_TRUE(refresh.contains(QStringLiteral("Syncing Data"))) << refresh.join(QLatin1String(" | ")).toStdString();
    EXPECT_LT(refresh.indexOf(QStringLiteral("Syncing Data")), refresh.indexOf(QStringLiteral("Finished Sync")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().isEmpty(); }, 10000)) << status->text().toStdString();

    // The sequence the view showed, in order: the first upload and its end, the refresh and its end.
    const QStringList expected = {QStringLiteral("Uploading Data"), QStringLiteral("Finished Sync"),
                                  QStringLiteral("Syncing Data"), QStringLiteral("Finished Sync")};
    // Looks for the expected texts as an ordered subsequence. If the list is Uploading Data,
    // Finished Sync, an empty text, Syncing Data, Finished Sync, the matches fall at 0, 1, 3 and
    // 4. Stepping past each match keeps the first "Finished Sync" from being counted as the
    // second.
    qsizetype at = 0;
    for (const QString &text : expected) {
        at = texts.indexOf(text, at);
        ASSERT_GE(at, 0) << text.toStdString() << " missing or out of order in: "
                         << texts.join(QLatin1String(" | ")).toStdString();
        ++at;
    }
    preferences->close();
    settle();

    // A sync the program starts by itself shows on the open pane too: back after a long while, the
    // activation's poll fetches, and the pane's last sync follows without being opened again.
    platform::core::UserDefaults::standardUserDefaults()->setObject(longAgo, QStringLiteral("CloudKitLastDataSyncDate"));
    preferences = openPreferencesPane(QStringLiteral("Sync"));
    ASSERT_NE(preferences, nullptr);
    lastSync = widgetNamed<QLabel>(QStringLiteral("Last sync"), preferences);
    ASSERT_NE(lastSync, nullptr);
    ASSERT_EQ(lastSync->text(), shownBefore);
    // Emitting the signals by hand stands in for the user switching away and back. The settle
    // between them lets the inactive state be handled before the active one arrives.
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    settle();
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(QTest::qWaitFor([&] { return lastSync->text() != shownBefore; }, LongWaitMs)) << lastSync->text().toStdString();
    EXPECT_EQ(lastSync->text(),
              settingsFormatDate(platform::core::UserDefaults::standardUserDefaults()->dateForKey(
                                     QStringLiteral("CloudKitLastDataSyncDate")),
                                 SettingsDateStyle::Medium));
    preferences->close();
    settle();

    // "View Outgoing Data" lists the three logs sent, each "Finished".
    preferences = openPreferencesPane(QStringLiteral("Sync"));
    ASSERT_NE(preferences, nullptr);
    click(widgetNamed<QPushButton>(QStringLiteral("Sync options"), preferences));
    choosePoppedUpItem(QStringLiteral("View Outgoing Data"));
    platform::ui::Sheet *viewer = sheetOver(preferences);
    ASSERT_NE(viewer, nullptr) << windowsOnShow();
    auto *table = widgetNamed<QTableWidget>(MacPreferencesOutgoingCloudKitController::TableAccessibleName, viewer);
    ASSERT_NE(table, nullptr);
    screenshot(viewer, QStringLiteral("outgoing-viewer"));
    QStringList changes, states;
    for (int row = 0; row < table->rowCount(); ++row) {
        // Column 1 holds the description of the change and column 2 its state.
        changes << table->item(row, 1)->text();
        states << table->item(row, 2)->text();
    }
    // Exactly three: Ada belongs to the first upload and Grace was fetched, so neither may appear
    // here as an outgoing insert.
    EXPECT_EQ(changes.filter(QStringLiteral(" - Insert")).size(), 3) << changes.join(QLatin1String(" | ")).toStdString();
    // Collapsing the states into a set checks all rows at once: one differing state adds a second
    // member, and a table without rows gives an empty set, which fails too.
    EXPECT_EQ(QSet<QString>(states.begin(), states.end()), QSet<QString>{QStringLiteral("Finished")}) << states.join(QLatin1String(" | ")).toStdString();
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), viewer));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheetOver(preferences) == nullptr; }, 5000));
}

TEST_F(CloudSyncStatusRoadTest, AltClickOffersTheMenuAndTheDiagnosticMailCarriesTheFilesThatExist)
{
    makeZone();
    // With the zone and this default in place before start(), the program comes up already syncing
    // and the first-upload questions are skipped. The button's text below confirms it.
    platform::core::UserDefaults::standardUserDefaults()->setInteger(1, QStringLiteral("CloudKitUserState"));
    recordMailHandOff();
    start();
    addContactThroughTheSheet(QStringLiteral("Grace"), QStringLiteral("Hopper"));
    QWidget *preferences = openPreferencesPane(QStringLiteral("Sync"));
    ASSERT_NE(preferences, nullptr);
    auto *sync = syncModeButton(preferences);
    ASSERT_EQ(sync->text(), QStringLiteral("CloudSync"));
    activateWindowOf(sync);
    // Sent through QTest directly because the Alt modifier has to travel with the click; a plain
    // click on this button takes the ordinary path.
    QTest::mouseClick(sync, Qt::LeftButton, Qt::AltModifier);
    QMenu *menu = poppedUpMenu();
    ASSERT_NE(menu, nullptr) << windowsOnShow();
    EXPECT_EQ(menu->accessibleName(), QStringLiteral("CloudSync Options"));
    // The turn-off question is not asked on top of the menu.
    EXPECT_TRUE(platform::ui::AlertPresenter::shared().openAlerts().isEmpty());
    choosePoppedUpItem(QStringLiteral("Email Diagnostic Data"));

    const QStringList args = handedArguments();
    EXPECT_TRUE(args.contains(QStringLiteral("Quendel Mac - CloudSync Logs"))) << args.join('|').toStdString();
    EXPECT_TRUE(args.contains(QStringLiteral("mailto:") + AppDelegate::ProblemReportAddress)) << args.join('|').toStdString();
    QStringList attached;
    // Each "--attach" is followed by its file, so "--attach", "a", "--attach", "b" gives "a" and
    // "b". The i + 1 bound keeps a trailing "--attach" from reading past the end.
    for (qsizetype i = 0; i + 1 < args.size(); ++i)
        if (args.at(i) == QStringLiteral("--attach"))
            attached << args.at(i + 1);
    // The outgoing queue's dump is always there; every file handed on exists.
    ASSERT_FALSE(attached.filter(QStringLiteral("OutgoingQueue.txt")).isEmpty()) << args.join('|').toStdString();
    // An attachment may be handed on as a file URL or as a plain path; both are turned into a
    // local path before the check.
    for (const QString &file : attached)
        EXPECT_TRUE(QFileInfo(file.startsWith(QLatin1String("file:")) ? QUrl(file).toLocalFile() : file).isFile())
            << file.toStdString();
    const QString dump = attached.filter(QStringLiteral("OutgoingQueue.txt")).first();
    // Grace was added while syncing was on, so the dump must hold at least one insert.
    EXPECT_TRUE(readFile(dump.startsWith(QLatin1String("file:")) ? QUrl(dump).toLocalFile() : dump).contains(" - Insert"));
}

TEST_F(CloudSyncStatusRoadTest, AnUnfinishedFirstUploadIsOfferedAgainAndACloudThatCannotBeCleanedGetsNothing)
{
    makeZone();
    // Someone else's data the deletion cannot remove: the service refuses to delete zones.
    platform::cloud::ModifyRecordsRequest earlier;
    platform::cloud::Record stale(QStringLiteral("Person"), platform::cloud::RecordID(QStringLiteral("stale"), privateZone()));
    stale.setValue(QStringLiteral("firstName"), QStringLiteral("Stale"));
    earlier.recordsToSave = {stale};
    earlier.savePolicy = platform::cloud::SavePolicy::AllKeys;
    ASSERT_TRUE(container->modifyRecords(earlier).error.isNull());
    platform::cloud::FaultRule rule;
    rule.operation = platform::cloud::CloudOperationKind::ModifyZones;
    rule.code = platform::cloud::ServiceUnavailable;
    rule.count = -1;
    // Added after the zone and the stale record are saved, so the setup itself cannot run into the
    // rule.
    container->addRule(rule);
    // The journal of an earlier start; the last start was killed in the middle of the first upload.
    journalOfAnEarlierStart();
    auto &alerts = platform::ui::AlertPresenter::shared();
    // Forgets the alerts of the first start, so the later check that no success was announced
    // looks at the second start alone.
    alerts.clearShownAlerts();

    // Imitates the killed upload: the flag is set while the program is closed, and the next start
    // reads it.
    platform::core::UserDefaults::standardUserDefaults()->setBool(true, QDCloudKitSyncManager::CloudKitStartedUploadKey);
    start();
    platform::ui::AlertDialog *offer = alertOnShow(QDCloudKitSyncManager::IncompleteUploadMessage);
    ASSERT_NE(offer, nullptr) << windowsOnShow();
    EXPECT_EQ(offer->spec().informativeText, QStringLiteral("Do you want to try uploading your data again?"));
    screenshot(offer, QStringLiteral("incomplete-upload-offer"));
    click(alertButton(offer, QStringLiteral("Yes")));

    platform::ui::AlertDialog *failed = alertOnShow(QStringLiteral("Could not delete CloudSync Data"));
    ASSERT_NE(failed, nullptr) << windowsOnShow();
    EXPECT_TRUE(failed->spec().informativeText.contains(QStringLiteral("Nothing was uploaded")));
    click(failed->button(0));
    settle();
    EXPECT_FALSE(shown(QStringLiteral("Done Uploading to iCloud")));
    // Proves two things: the stale record survived the refused deletion, and Ada was not uploaded
    // beside it.
    EXPECT_EQ(cloudFirstNames(), QStringList{QStringLiteral("Stale")});
    EXPECT_TRUE(widgetNamed<QLabel>(ActivityToolbarView::AccessibleTextName)->text().isEmpty());
    // Sync must not count as switched on after the failure. A key that was never written converts
    // to 0 and passes as well.
    EXPECT_NE(platform::core::UserDefaults::standardUserDefaults()->objectForKey(QStringLiteral("CloudKitUserState")).toLongLong(), 1);
    // The next start offers it again.
    EXPECT_TRUE(platform::core::UserDefaults::standardUserDefaults()->boolForKey(QDCloudKitSyncManager::CloudKitStartedUploadKey));
}

TEST_F(CloudSyncStatusRoadTest, AnUnfinishedFirstUploadOfferedAgainReplacesTheCloudData)
{
    makeZone();
    platform::cloud::ModifyRecordsRequest earlier;
    platform::cloud::Record stale(QStringLiteral("Person"), platform::cloud::RecordID(QStringLiteral("stale"), privateZone()));
    stale.setValue(QStringLiteral("firstName"), QStringLiteral("Stale"));
    earlier.recordsToSave = {stale};
    earlier.savePolicy = platform::cloud::SavePolicy::AllKeys;
    ASSERT_TRUE(container->modifyRecords(earlier).error.isNull());
    journalOfAnEarlierStart();

    platform::core::UserDefaults::standardUserDefaults()->setBool(true, QDCloudKitSyncManager::CloudKitStartedUploadKey);
    start();
    platform::ui::AlertDialog *offer = alertOnShow(QDCloudKitSyncManager::IncompleteUploadMessage);
    ASSERT_NE(offer, nullptr) << windowsOnShow();
    // The service is slow to say whether the account is there (a far server, a busy one): the window goes on
    // answering while it is asked.
    platform::cloud::FaultRule slowAccount;
    slowAccount.operation = platform::cloud::CloudOperationKind::AccountStatus;
    slowAccount.delayMilliseconds = 2500;
    slowAccount.count = -1;
    // Added while the offer is waiting, so the delay affects what follows the answer and not the
    // start itself.
    container->addRule(slowAccount);
    // Measuring begins before the click, so a standstill inside the click's own handler is
    // included.
    quendel::test::WindowStillness stillness;
    click(alertButton(offer, QStringLiteral("Yes")));
    platform::ui::AlertDialog *done = alertOnShow(QStringLiteral("Done Uploading to iCloud"));
    ASSERT_NE(done, nullptr) << windowsOnShow();
    // The account answer takes 2500 ms. Waiting for it on the window's thread would exceed the
    // 1000 ms limit, while waiting in the background stays under it.
    EXPECT_LT(stillness.stop(), 1000) << "the window stood still while the service was asked for the account";
    click(done->button(0));
    settle();
    // The stale data went with the old zone; the journal is what the cloud now holds.
    EXPECT_EQ(cloudFirstNames(), QStringList{QStringLiteral("Ada")});
    // The counterpart of the refused case: here the completed upload does leave sync switched on.
    EXPECT_EQ(platform::core::UserDefaults::standardUserDefaults()->objectForKey(QStringLiteral("CloudKitUserState")).toLongLong(), 1);
}

TEST_F(CloudSyncStatusRoadTest, DeletingTheCloudDataFromTheMenuSaysSoOnlyWhenItIsGone)
{
    makeZone();
    platform::core::UserDefaults::standardUserDefaults()->setInteger(1, QStringLiteral("CloudKitUserState"));
    // The count keeps its default here, unlike in the tests above. The cases depend on that: the
    // first deletion meets the rule and the second goes through.
    platform::cloud::FaultRule rule;
    rule.operation = platform::cloud::CloudOperationKind::ModifyZones;
    rule.code = platform::cloud::ServiceUnavailable;
    container->addRule(rule);
    start();
    auto &alerts = platform::ui::AlertPresenter::shared();
    // Pairs the alert that must appear with the opposite one that must not, along with whether the
    // zone should still exist afterwards.
    struct Case
    {
        const char *what;
        QString told;
        QString notTold;
        bool zoneLeft;
    };
    // The order matters: the refusal has to come first, both because the rule is spent on it and
    // because the second case needs a zone that is still there to delete.
    const Case cases[] = {
        {"the service refuses", QStringLiteral("Could not delete CloudSync Data"), QStringLiteral("CloudSync Data Deleted"), true},
        {"the service deletes", QStringLiteral("CloudSync Data Deleted"), QStringLiteral("Could not delete CloudSync Data"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The second case forbids the very message the first one expects, so the record has to be
        // emptied between them.
        alerts.clearShownAlerts();
        QWidget *preferences = openPreferencesPane(QStringLiteral("Sync"));
        ASSERT_NE(preferences, nullptr);
        click(widgetNamed<QPushButton>(QStringLiteral("Sync options"), preferences));
        choosePoppedUpItem(QStringLiteral("Delete CloudSync Data…"));
        platform::ui::AlertDialog *confirm = alertOnShow(QStringLiteral("Delete CloudSync Data"));
        ASSERT_NE(confirm, nullptr) << windowsOnShow();
        click(alertButton(confirm, QStringLiteral("Delete")));
        platform::ui::AlertDialog *answer = alertOnShow(c.told);
        ASSERT_NE(answer, nullptr) << windowsOnShow();
        EXPECT_FALSE(shown(c.notTold));
        click(answer->button(0));
        settle();
        // The flag must be down after either outcome; a refused deletion may not leave it set.
        EXPECT_FALSE(platform::core::UserDefaults::standardUserDefaults()->boolForKey(QStringLiteral("TemporaryDisableBackupFlag")));
        const auto zones = container->fetchZones(platform::cloud::DatabaseScope::Private, {privateZone()});
        // A missing zone may be reported as an error or as an empty list, and both count as gone.
        // In the first case there is no error and one zone, giving true, which matches zoneLeft.
        EXPECT_EQ(zones.error.isNull() && !zones.zones.isEmpty(), c.zoneLeft);
        // Closed so that the next round opens the pane afresh and reads the state the deletion
        // left.
        preferences->close();
        settle();
    }
}
