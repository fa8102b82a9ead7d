#include "RoadsFixture.h"

#include "Classes/Backups/BackupFile.h"
#include "Classes/Backups/DBFileRestore.h"
#include "Classes/Backups/QDAutomaticBackupController.h"

#include "platform/core/DiskSync.h"
#include "platform/core/Dispatch.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/StandardPaths.h"
#include "platform/ui/FilePanel.h"
#include "support/AnotherDisk.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolButton>

#include <atomic>
#include <mutex>

using namespace roads;
using platform::ui::FilePanelAnswer;
using platform::ui::FilePanelPresenter;

namespace {

class BackupRoadsTest : public RoadTest
{
protected:
    void SetUp() override
    {
        RoadTest::SetUp();
        FilePanelPresenter::shared().clearAnswers();
        FilePanelPresenter::shared().clearShownPanels();
        FilePanelPresenter::shared().setBlockingForbidden(true);
    }


    bool listShows(const QString &text)
    {
        return QTest::qWaitFor([&] { return rowWithText(contactsList(), text).isValid(); }, 5000);
    }

    void addContact(const QString &first, const QString &last, const QString &phone = {})
    {
        QList<SheetField> more;
        if (!phone.isEmpty())
            more << SheetField{QStringLiteral("Phones new"), phone};
        addContactThroughTheSheet(first, last, more);
    }

    // The numbers shown on the Info page of the contact in that row.
    QStringList phonesOf(const QString &row)
    {
        clickRow(contactsList(), row);
        click(widgetNamed<QPushButton>(QStringLiteral("Info")));
        settle();
        QStringList numbers;
        QStringList seen;
        for (const QString &name : namesStartingWith(QStringLiteral("Phones "), window())) {
            if (name == QLatin1String("Phones new") || name.endsWith(QLatin1String(" label")) || seen.contains(name))
                continue;
            seen << name;
            if (auto *field = widgetNamed<QLineEdit>(name))
                numbers << field->text();
        }
        return numbers;
    }

    // Preferences… in the File menu; the window with its Backups pane.
    // The backups sit in the Manage Data pane.
    QWidget *openPreferences() { return openPreferencesPane(QStringLiteral("Manage Data")); }

    // The titles of the alerts shown, in order, for a failure message.
    QString alertsShown()
    {
        QStringList titles;
        for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts())
            titles << alert.spec.messageText;
        return titles.join(QStringLiteral(" | "));
    }

    bool alertShown(const QString &title)
    {
        for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts()) {
            if (alert.spec.messageText == title)
                return true;
        }
        return false;
    }
};

TEST_F(BackupRoadsTest, BackUpNowSavesAnArchiveAndRestoreBringsItsDataBack)
{
    start();
    // A contact with a number: the backup copies records one by one and links them again, so the number
    // must come back with its contact.
    addContact(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("555-0100"));
    QWidget *preferences = openPreferences();
    ASSERT_NE(preferences, nullptr);
    auto *lastBackup = widgetNamed<QPushButton>(QStringLiteral("Last backup"), preferences);
    ASSERT_NE(lastBackup, nullptr);
    EXPECT_EQ(lastBackup->text(), QStringLiteral("None"));

    // Back Up Now; the save panel is answered with a name of the user's own.
    const QString saved = QDir(platform::core::StandardPaths::documentsFolder()).filePath(QStringLiteral("My journal.zip"));
    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(saved));
    click(widgetNamed<QPushButton>(QStringLiteral("Back Up Now"), preferences));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(saved); }, 60000));
    ASSERT_EQ(FilePanelPresenter::shared().shownPanels().size(), 1);
    EXPECT_EQ(FilePanelPresenter::shared().shownPanels().first().title, QStringLiteral("Save Quendel Backup"));
    EXPECT_TRUE(FilePanelPresenter::shared().shownPanels().first().nameFieldText.startsWith(QStringLiteral("Quendel_Mac_v")));
    // The archive takes its place off the window's thread; the pane says when it was made once it is there.
    EXPECT_TRUE(QTest::qWaitFor([&] { return lastBackup->text() != QLatin1String("None"); }, 10000));
    settle();
    // The dated archive was moved, not copied.
    for (const QString &name : QDir(platform::core::StandardPaths::documentsFolder()).entryList({QStringLiteral("*.zip")}))
        EXPECT_FALSE(BackupFile::isFullArchiveName(name)) << name.toStdString();
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), saved});
    ASSERT_TRUE(unzip.waitForFinished());
    EXPECT_EQ(QString::fromUtf8(unzip.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("data.db"), QStringLiteral("BackupInfo.xml")}));

    // Something new after the backup, then Restore from Backup with that archive.
    window()->activateWindow();
    addContact(QStringLiteral("Bo"), QStringLiteral("Sun"));
    preferences = openPreferences();
    ASSERT_NE(preferences, nullptr);
    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(saved));
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
    click(widgetNamed<QPushButton>(QStringLiteral("Restore from Backup\u2026"), preferences));
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(QStringLiteral("Restore Successful")); }, 30000));
    ASSERT_TRUE(listShows(QStringLiteral("Ann Lee")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rowWithText(contactsList(), QStringLiteral("Bo Sun")).isValid(); }, 5000));
    // The restore leaves no contact chosen: the page's header keeps its height at the top, it is not
    // spread over the page the tab's view has left.
    settle();
    auto *logsTab = widgetNamed<QPushButton>(QStringLiteral("Logs"), window());
    ASSERT_NE(logsTab, nullptr);
    EXPECT_LT(logsTab->mapTo(window(), QPoint()).y(), window()->height() / 3);

    // What was restored is what the next start finds.
    quitThroughTheMenu();
    start();
    ASSERT_TRUE(listShows(QStringLiteral("Ann Lee")));
    EXPECT_FALSE(rowWithText(contactsList(), QStringLiteral("Bo Sun")).isValid());
    EXPECT_EQ(phonesOf(QStringLiteral("Ann Lee")), QStringList{QStringLiteral("555-0100")});
}

// A backup made while a passcode is set asks for it at the restore: a wrong one is refused and asked for again,
// and the right one restores while the window keeps answering.
TEST_F(BackupRoadsTest, ABackupLockedWithThePasscodeRestoresWithItWhileTheWindowKeepsAnswering)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    setPasscodeInPreferences(window(), QStringLiteral("Owl&7"));
    QWidget *preferences = openPreferences();
    ASSERT_NE(preferences, nullptr);
    const QString saved = QDir(platform::core::StandardPaths::documentsFolder()).filePath(QStringLiteral("Locked.zip"));
    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(saved));
    click(widgetNamed<QPushButton>(QStringLiteral("Back Up Now"), preferences));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(saved); }, 60000));
    auto *lastBackup = widgetNamed<QPushButton>(QStringLiteral("Last backup"), preferences);
    ASSERT_NE(lastBackup, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastBackup->text() != QLatin1String("None"); }, 10000));
    ASSERT_TRUE(DBFileRestore::doesFileHavePassword(saved));

    window()->activateWindow();
    addContact(QStringLiteral("Bo"), QStringLiteral("Sun"));
    preferences = openPreferences();
    ASSERT_NE(preferences, nullptr);
    std::atomic<int> unpacked{0};
    std::atomic<bool> answered{false};
    DBFileRestore::setStepHook([&](const QString &step) {
        if (step == QLatin1String("extracted")) {
            ++unpacked;
            answered = theWindowTurns();
        }
    });
    const auto hook = qScopeGuard([] { DBFileRestore::setStepHook(nullptr); });
    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();
    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(saved));
    alerts.setNextAnswer(platform::ui::AlertAnswer::withText(0, QStringLiteral("owl&7")));
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(0));
    alerts.setNextAnswer(platform::ui::AlertAnswer::withText(0, QStringLiteral("Owl&7")));
    click(widgetNamed<QPushButton>(QStringLiteral("Restore from Backup\u2026"), preferences));
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(QStringLiteral("Restore Successful")); }, 30000))
        << alertsShown().toStdString();
    EXPECT_TRUE(alertShown(QStringLiteral("PIN Failed")));
    EXPECT_EQ(unpacked.load(), 1);
    EXPECT_TRUE(answered) << "the window stood still while the passcode opened the backup";
    ASSERT_TRUE(listShows(QStringLiteral("Ann Lee")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rowWithText(contactsList(), QStringLiteral("Bo Sun")).isValid(); }, 5000));
}

TEST_F(BackupRoadsTest, AStoreThatCannotBeOpenedAtLaunchCanBeReplacedByABackup)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    QWidget *preferences = openPreferences();
    ASSERT_NE(preferences, nullptr);
    const QString saved = QDir(platform::core::StandardPaths::documentsFolder()).filePath(QStringLiteral("kept.zip"));
    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(saved));
    click(widgetNamed<QPushButton>(QStringLiteral("Back Up Now"), preferences));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(saved); }, 60000));
    settle();
    quitThroughTheMenu();

    // The store file is damaged while the program is not running.
    const QString store = QDir(platform::core::StandardPaths::dataFolder()).filePath(QStringLiteral("Quendel.sqlite"));
    for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(store + suffix);
    {
        QFile damaged(store);
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        damaged.write(QByteArray(16384, 'x'));
    }
    // The launch alert's second button, then the archive in the open panel.
    platform::ui::AlertPresenter::shared().clearShownAlerts();
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(1));
    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(saved));
    start();
    EXPECT_TRUE(exits.isEmpty());
    ASSERT_FALSE(platform::ui::AlertPresenter::shared().shownAlerts().isEmpty());
    EXPECT_EQ(platform::ui::AlertPresenter::shared().shownAlerts().first().spec.messageText,
              AppDelegate::StoreUnavailableTitle);
    ASSERT_TRUE(listShows(QStringLiteral("Ann Lee")));
}

TEST_F(BackupRoadsTest, AFileThatIsNoZipArchiveIsRefusedAndTheAutomaticOptionsAreKept)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    QWidget *preferences = openPreferences();
    ASSERT_NE(preferences, nullptr);

    const QString notes = QDir(platform::core::StandardPaths::documentsFolder()).filePath(QStringLiteral("notes.ZIP"));
    QFile file(notes);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(notes));
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
    click(widgetNamed<QPushButton>(QStringLiteral("Restore from Backup\u2026"), preferences));
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(QStringLiteral("Cannot accept file")); }, 5000));
    EXPECT_TRUE(listShows(QStringLiteral("Ann Lee")));

    // Weekly, keep 20, then automatic backups off: the choices stay after a quit and a start.
    auto *interval = widgetNamed<QComboBox>(QStringLiteral("Backup interval"), preferences);
    auto *keep = widgetNamed<QComboBox>(QStringLiteral("Backups to keep"), preferences);
    auto *automatic = widgetNamed<QCheckBox>(QStringLiteral("Back up automatically"), preferences);
    ASSERT_TRUE(interval && keep && automatic);
    EXPECT_TRUE(automatic->isChecked());
    EXPECT_EQ(interval->currentText(), QStringLiteral("Daily"));
    EXPECT_EQ(keep->currentText(), QStringLiteral("10 backups"));
    activateWindowOf(interval);
    interval->setFocus();
    QTest::keyClick(interval, Qt::Key_Down);
    keep->setFocus();
    QTest::keyClick(keep, Qt::Key_Down);
    // On the box itself (the row is wider than the box and its label).
    QTest::mouseClick(automatic, Qt::LeftButton, {}, QPoint(8, automatic->height() / 2));
    settle();
    EXPECT_FALSE(automatic->isChecked());
    EXPECT_FALSE(interval->isEnabled());
    EXPECT_FALSE(keep->isEnabled());
    preferences->close();

    quitThroughTheMenu();
    start();
    preferences = openPreferences();
    ASSERT_NE(preferences, nullptr);
    EXPECT_FALSE(widgetNamed<QCheckBox>(QStringLiteral("Back up automatically"), preferences)->isChecked());
    EXPECT_EQ(widgetNamed<QComboBox>(QStringLiteral("Backup interval"), preferences)->currentText(), QStringLiteral("Weekly"));
    EXPECT_EQ(widgetNamed<QComboBox>(QStringLiteral("Backups to keep"), preferences)->currentText(), QStringLiteral("20 backups"));
}

TEST_F(BackupRoadsTest, ARestoreThatFailsSaysWhatFailed)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    QWidget *preferences = openPreferences();
    ASSERT_NE(preferences, nullptr);

    const QDir folder(platform::core::StandardPaths::documentsFolder());
    auto python = [](const QString &archive, const QString &members) {
        QProcess process;
        process.start(QStringLiteral("python3"),
                      {QStringLiteral("-c"),
                       QStringLiteral("import zipfile, sys\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n")
                           + members + QStringLiteral("\nz.close()\n"),
                       archive});
        return process.waitForFinished() && process.exitCode() == 0;
    };
    // 48 MB of zeros in an archive of some fifty kilobytes, without a password.
    const QString bomb = folder.filePath(QStringLiteral("bomb.zip"));
    ASSERT_TRUE(python(bomb, QStringLiteral("z.writestr('data.db', 'SQLite format 3')\n"
                                            "w = z.open('bomb.bin', 'w', force_zip64=True)\n"
                                            "for i in range(48): w.write(bytes(1 << 20))\n"
                                            "w.close()")));
    // An archive without a password whose store fails its checksum.
    const QString damaged = folder.filePath(QStringLiteral("damaged.zip"));
    ASSERT_TRUE(python(damaged, QStringLiteral("z.writestr('data.db', 'SQLite format 3' * 400, zipfile.ZIP_STORED)")));
    {
        QFile file(damaged);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(1000);
        file.write("XX");
    }
    const QString notZip = folder.filePath(QStringLiteral("letter.zip"));
    {
        QFile file(notZip);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("Dear Ann, this is a letter, not a backup.");
    }

    const QList<std::pair<QString, QString>> cases = {
        {bomb, QStringLiteral("far more than archived data ever takes")},
        {damaged, QStringLiteral("The backup is damaged")},
        {notZip, QStringLiteral("not a zip archive")},
    };
    for (const auto &[archive, says] : cases) {
        SCOPED_TRACE(QFileInfo(archive).fileName().toStdString());
        platform::ui::AlertPresenter::shared().clearShownAlerts();
        FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(archive));
        platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
        click(widgetNamed<QPushButton>(QStringLiteral("Restore from Backup\u2026"), preferences));
        ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(QStringLiteral("Restore Failed")); }, 30000));
        EXPECT_FALSE(alertShown(QStringLiteral("PIN Failed")));
        EXPECT_FALSE(alertShown(QStringLiteral("Restore Successful")));
        for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts()) {
            if (alert.spec.messageText == QLatin1String("Restore Failed")) {
                EXPECT_TRUE(alert.spec.informativeText.contains(says)) << alert.spec.informativeText.toStdString();
                EXPECT_TRUE(alert.spec.informativeText.contains(QStringLiteral("Your current data is unchanged")));
            }
        }
        settle();
        EXPECT_TRUE(listShows(QStringLiteral("Ann Lee")));
    }
    const QString attachments = QDir(platform::core::StandardPaths::dataFolder()).filePath(QStringLiteral("FileAttachments"));
    EXPECT_FALSE(QFileInfo::exists(QDir(attachments).filePath(QStringLiteral("bomb.bin"))));
    EXPECT_FALSE(QFileInfo::exists(QDir(platform::core::StandardPaths::dataFolder()).filePath(QStringLiteral("extract"))));
}

TEST_F(BackupRoadsTest, BackUpNowWhileAnAutomaticBackupRunsOffersOnlyItsOwnArchive)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    QWidget *preferences = openPreferences();
    ASSERT_NE(preferences, nullptr);

    QString automaticArchive;
    platform::core::ScopedObserver observer(
        QDAutomaticBackupController::NewBackupAvailableNotification, nullptr, [&](const platform::core::Notification &n) {
            if (n.userInfo.value(QDAutomaticBackupController::AutomaticKey).toBool())
                automaticArchive = n.userInfo.value(QDAutomaticBackupController::PathKey).toString();
        });
    // The minute's check finds a backup due just as the user asks for one; the user then cancels the save.
    ASSERT_NE(app->backupController(), nullptr);
    app->backupController()->startAutomaticBackupProcessWithIsAutomatic(true);
    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::cancel());
    click(widgetNamed<QPushButton>(QStringLiteral("Back Up Now"), preferences));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !FilePanelPresenter::shared().shownPanels().isEmpty(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !automaticArchive.isEmpty(); }, 60000));
    settle();

    ASSERT_EQ(FilePanelPresenter::shared().shownPanels().size(), 1);
    const QString offered = FilePanelPresenter::shared().shownPanels().first().nameFieldText;
    EXPECT_NE(offered, QFileInfo(automaticArchive).completeBaseName());
    // The automatic archive stays; the one made for the user went with the Cancel.
    EXPECT_TRUE(QFileInfo::exists(automaticArchive));
    EXPECT_FALSE(QFileInfo::exists(QDir(QFileInfo(automaticArchive).absolutePath()).filePath(offered + QStringLiteral(".zip"))));
    EXPECT_TRUE(widgetNamed<QPushButton>(QStringLiteral("Back Up Now"), preferences)->isEnabled());
}

// The user saves the backup onto another disk, over an older archive of the same name (the panel asked before
// replacing it). The copy is made off the window's thread, and the old archive keeps its name until the new
// one is whole on that disk: a power cut meanwhile leaves one of the two, never neither.
TEST_F(BackupRoadsTest, BackUpNowOntoAnotherDiskReplacesTheOldArchiveOnlyOnceTheNewOneIsOnThatDisk)
{
    const quendel::test::FolderOnAnotherDisk elsewhere(platform::core::StandardPaths::dataFolder());
    if (!elsewhere.isValid())
        GTEST_SKIP() << "no second file system to save the backup on";
    const QString saved = elsewhere.filePath(QStringLiteral("My journal.zip"));
    {
        QFile old(saved);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old archive");
    }
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    QWidget *preferences = openPreferences();
    ASSERT_NE(preferences, nullptr);

    // Each sync in the chosen folder, with whether the window's thread made it and what the chosen name held.
    std::mutex mutex;
    QStringList syncs;
    platform::core::setDiskSyncWatcher([&](const QString &path) {
        if (!path.startsWith(elsewhere.path()))
            return;
        QFile now(saved);
        const bool old = now.open(QIODevice::ReadOnly) && now.readAll() == "old archive";
        std::lock_guard lock(mutex);
        syncs << QStringLiteral("%1 %2").arg(platform::core::isMainThread() ? QStringLiteral("window") : QStringLiteral("worker"),
                                             old ? QStringLiteral("old") : QStringLiteral("new"));
    });
    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(saved));
    click(widgetNamed<QPushButton>(QStringLiteral("Back Up Now"), preferences));
    const auto isTheNewArchive = [&] {
        QFile now(saved);
        return now.open(QIODevice::ReadOnly) && now.read(2) == "PK";
    };
    // The button comes back once the copy has ended.
    auto *backUpNow = widgetNamed<QPushButton>(QStringLiteral("Back Up Now"), preferences);
    const bool replaced = QTest::qWaitFor([&] { return isTheNewArchive() && backUpNow->isEnabled(); }, 60000);
    platform::core::setDiskSyncWatcher(nullptr);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no copy is left beside it";
    std::lock_guard lock(mutex);
    EXPECT_EQ(syncs.join(QStringLiteral(", ")).toStdString(), "worker old, worker new")
        << "the new archive, then its name, reach that disk from a worker";
}

// A place the archive cannot go (a folder that is gone by then): the user is told, and the archive stays where
// it was made, whole.
TEST_F(BackupRoadsTest, BackUpNowIntoAPlaceItCannotGoSaysSoAndKeepsTheArchive)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    QWidget *preferences = openPreferences();
    ASSERT_NE(preferences, nullptr);
    const QString gone = QDir(platform::core::StandardPaths::documentsFolder()).filePath(QStringLiteral("gone/My journal.zip"));
    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(gone));
    click(widgetNamed<QPushButton>(QStringLiteral("Back Up Now"), preferences));
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(QStringLiteral("The backup could not be saved there")); }, 60000));
    EXPECT_FALSE(QFileInfo::exists(gone));
    QStringList kept;
    for (const QString &name : QDir(platform::core::StandardPaths::documentsFolder()).entryList({QStringLiteral("*.zip")}))
        if (BackupFile::isFullArchiveName(name))
            kept << name;
    ASSERT_EQ(kept.size(), 1);
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-tq"), QDir(platform::core::StandardPaths::documentsFolder()).filePath(kept.first())});
    ASSERT_TRUE(unzip.waitForFinished());
    EXPECT_EQ(unzip.exitCode(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return widgetNamed<QPushButton>(QStringLiteral("Back Up Now"), preferences)->isEnabled(); }, 5000));
}

} // namespace
