// Two computers share one container folder for the older shared store ("iCloud (old)"), with files attached
// on both; the first then turns the shared store off from Preferences > Sync, or repairs it from the pane's
// menus. Each computer is this test program run again as a child with its own home, starting the application
// as main does and acting as a user. The parent starts the children in turn, damages the container or the
// data folder between runs as a failing sync client or a stray folder would, and compares what each computer
// keeps.

#include "ComputersFixture.h"

#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/QuendelModel.h"

#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QListView>

using namespace roads;

namespace {

const QByteArray PlanBytes = QByteArray("\x00\x01\x02\xff plan of the garden\n", 24).repeated(3000);
const QByteArray LetterBytes = QByteArray("Dear Ada, the engine works.\n").repeated(500);
const QString StopSyncingQuestion = QStringLiteral("Do you want to stop syncing with iCloud?");

TEST(OldStoreTurnOffChild, Run)
{
    const QByteArray role = childRole();
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the older shared store turn-off roads";
    const QString folder = childFolder();
    ChildProgram program;
    ASSERT_TRUE(program.start());
    MainWindow *window = program.window();

    if (role == "first-switches-on") {
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs));
        attachFile(QStringLiteral("Ada Lovelace"), QStringLiteral("plan.bin"), PlanBytes);
        switchOldStoreOnFirst(window, folder);
        say(QStringLiteral("switched on"));
    } else if (role == "second-joins-and-attaches") {
        addContactThroughTheSheet(window, QStringLiteral("Only"), QStringLiteral("Here"));
        joinOldStoreWithExistingData(window, folder);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        addContactThroughTheSheet(window, QStringLiteral("Charles"), QStringLiteral("Babbage"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Charles Babbage")); }, LongWaitMs));
        attachFile(QStringLiteral("Charles Babbage"), QStringLiteral("letter.txt"), LetterBytes);
        say(QStringLiteral("joined and attached"));
    } else if (role == "first-turn-off-fails" || role == "first-turns-off" || role == "second-turns-off") {
        // Both computers' contacts are here: on the first, the other computer's came in through the folder.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Charles Babbage")); }, LongWaitMs)) << contactsShown().toStdString();
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        QPushButton *sync = syncButton(preferences);
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(sync->text(), QStringLiteral("iCloud (old)"));
        click(sync);
        ASSERT_NE(alertOnShow(StopSyncingQuestion), nullptr) << windowsOnShow();
        screenshot(preferences, QStringLiteral("oldstore-turn-off-question"));
        answerAlert(StopSyncingQuestion, QStringLiteral("Yes"));
        if (role == "first-turn-off-fails") {
            const QString text = modalAlertText(CoreDataControllerShared::TurnOffProblemTitle);
            EXPECT_TRUE(text.contains(QStringLiteral("could not be copied: letter"))) << shownAlerts().toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("nothing on this computer was changed"))) << text.toStdString();
            waitForSyncTitle(preferences, QStringLiteral("iCloud (old)"));
            EXPECT_TRUE(shows(QStringLiteral("Charles Babbage")));
            say(QStringLiteral("told it could not turn off"));
        } else {
            EXPECT_EQ(modalAlertText(CoreDataControllerShared::CloudTurnedOffAlertTitle),
                      CoreDataControllerShared::CloudTurnedOffAlertMessage)
                << shownAlerts().toStdString();
            waitForSyncTitle(preferences, QStringLiteral("None"));
            screenshot(preferences, QStringLiteral("oldstore-turned-off"));
            preferences->close();
            settle();
            ASSERT_TRUE(QTest::qWaitFor(
                [] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Charles Babbage")); }, LongWaitMs))
                << contactsShown().toStdString();
            // The other computer's file opens from this computer's own folder now.
            EXPECT_TRUE(filesListed(QStringLiteral("Charles Babbage"), 1));
            screenshot(window, QStringLiteral("oldstore-turned-off-main-window"));
            say(QStringLiteral("turned off"));
        }
    } else if (role == "second-loses-a-contact-and-recovers") {
        // Back on this computer's own journal, the user deletes a contact by mistake.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Charles Babbage")); }, LongWaitMs))
            << contactsShown().toStdString();
        clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), QStringLiteral("Charles Babbage"));
        platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
        chooseMenuItem(window, QStringLiteral("Edit"), QStringLiteral("Delete"));
        ASSERT_TRUE(QTest::qWaitFor([] { return !shows(QStringLiteral("Charles Babbage")); }, LongWaitMs))
            << contactsShown().toStdString();
        // "Recover iCloud Data" in the pane's menu of "None" takes the journal back from this computer's copy
        // of the shared data, with the files from the shared folder.
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        ASSERT_EQ(syncTitle(preferences), QStringLiteral("None"));
        chooseSyncOption(preferences, QStringLiteral("Recover iCloud Data"));
        answerAlert(QStringLiteral("Recover iCloud Data"), QStringLiteral("Recover"));
        EXPECT_EQ(modalAlertText(CoreDataControllerShared::RecoveryDoneTitle), QStringLiteral("")) << shownAlerts().toStdString();
        waitForSyncTitle(preferences, QStringLiteral("None"));
        EXPECT_FALSE(shownAlerts().contains(CoreDataControllerShared::RecoveryProblemTitle)) << shownAlerts().toStdString();
        screenshot(preferences, QStringLiteral("oldstore-recovered"));
        preferences->close();
        settle();
        ASSERT_TRUE(QTest::qWaitFor(
            [] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Charles Babbage")); }, LongWaitMs))
            << contactsShown().toStdString();
        // Each contact's file opens again.
        for (const QString &contact : {QStringLiteral("Ada Lovelace"), QStringLiteral("Charles Babbage")})
            EXPECT_TRUE(filesListed(contact, 1)) << contact.toStdString();
        screenshot(window, QStringLiteral("oldstore-recovered-main-window"));
        say(QStringLiteral("recovered"));
    } else if (role == "first-reset-fails") {
        // "Reset iCloud Data" in the pane's menu of "iCloud (old)": the shared data made again from this computer's.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        ASSERT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));
        chooseSyncOption(preferences, QStringLiteral("Reset iCloud Data"));
        answerAlert(QStringLiteral("Reset iCloud"), QStringLiteral("Yes"));
        EXPECT_EQ(modalAlertText(CoreDataControllerShared::ResetSyncProblemTitle), CoreDataControllerShared::ResetSyncProblemMessage)
            << shownAlerts().toStdString();
        waitForSyncTitle(preferences, QStringLiteral("iCloud (old)"));
        screenshot(preferences, QStringLiteral("oldstore-reset-failed"));
        preferences->close();
        settle();
        // The journal and its file as they were, and still shared: what is added goes on as before.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        EXPECT_TRUE(filesListed(QStringLiteral("Ada Lovelace"), 1));
        addContactThroughTheSheet(window, QStringLiteral("Mary"), QStringLiteral("Somerville"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Mary Somerville")); }, LongWaitMs));
        say(QStringLiteral("told the reset failed"));
    } else if (role == "first-turns-off-and-goes-back") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Mary Somerville")); }, LongWaitMs))
            << contactsShown().toStdString();
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        ASSERT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));
        click(syncButton(preferences));
        answerAlert(StopSyncingQuestion, QStringLiteral("Yes"));
        EXPECT_EQ(modalAlertText(CoreDataControllerShared::CloudTurnedOffAlertTitle),
                  CoreDataControllerShared::CloudTurnedOffAlertMessage)
            << shownAlerts().toStdString();
        waitForSyncTitle(preferences, QStringLiteral("None"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Mary Somerville")); },
                                    LongWaitMs))
            << contactsShown().toStdString();
        // "Recover pre-iCloud Data" still leads back to the journal from before the switch-on.
        chooseSyncOption(preferences, QStringLiteral("Recover pre-iCloud Data"));
        answerAlert(QStringLiteral("Recover pre-iCloud Data"), QStringLiteral("Recover"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && !shows(QStringLiteral("Mary Somerville")); },
                                    LongWaitMs))
            << contactsShown().toStdString() << "; shown: " << shownAlerts().toStdString();
        waitForSyncTitle(preferences, QStringLiteral("None"));
        EXPECT_FALSE(shownAlerts().contains(CoreDataControllerShared::RecoveryProblemTitle)) << shownAlerts().toStdString();
        preferences->close();
        settle();
        say(QStringLiteral("back on the journal from before the switch-on"));
    }

    program.quit();
}

// Every person's first name in a store file, sorted.
QStringList peopleIn(const QString &path)
{
    auto coordinator = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
    platform::store::StoreOptions options;
    options.readOnly = true;
    options.migrateAutomatically = false;
    if (!coordinator->addPersistentStore(platform::store::StoreType::SQLite, path, options))
        return {QStringLiteral("<unreadable>")};
    auto context = platform::store::ManagedObjectContext::create(platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
    context->setPersistentStoreCoordinator(coordinator);
    QStringList people;
    context->performAndWait([&] {
        for (platform::store::ManagedObject *person :
             context->executeFetchRequest(platform::store::FetchRequest(QStringLiteral("Person"))))
            people << person->value(QStringLiteral("firstName")).toString();
    });
    people.sort();
    return people;
}

// Name and content digest of every plain file in a folder.
QMap<QString, QByteArray> filesIn(const QString &folder)
{
    QMap<QString, QByteArray> files;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        QFile file(QDir(folder).filePath(name));
        if (file.open(QIODevice::ReadOnly))
            files.insert(name, QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256));
    }
    return files;
}

QByteArray digest(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256) : QByteArray();
}

// Relative path and content digest of every file under a folder, at every depth.
QMap<QString, QByteArray> treeIn(const QString &folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), digest(path));
    }
    return files;
}

class OldStoreTurnOffRoadsTest : public ::testing::Test, public ComputersHarness
{
protected:
    OldStoreTurnOffRoadsTest()
        : ComputersHarness(QStringLiteral("OldStoreTurnOffChild.Run"))
    {
        folder = sharedPath(QStringLiteral("Shared"));
        QDir().mkpath(folder);
    }

    QString dataFolder(const QString &home) const
    {
        return homePath(home + QStringLiteral("/data/com.quendel.QuendelMac"));
    }
    QString cloudFiles() const { return QDir(folder).filePath(QStringLiteral("FileAttachmentsCloud")); }
};

TEST_F(OldStoreTurnOffRoadsTest, TurningOffCopiesTheSharedJournalAndFilesAndAFailedCopyChangesNothing)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    // The file went into the shared folder with the journal.
    ASSERT_EQ(filesIn(cloudFiles()).size(), 1);
    ASSERT_TRUE(run("second-joins-and-attaches", QStringLiteral("second")).contains(QStringLiteral("joined and attached")));
    ASSERT_EQ(filesIn(cloudFiles()).size(), 2);

    // The sync client damages the other computer's file: a folder stands where it should be.
    QString letter;
    for (const QString &name : QDir(cloudFiles()).entryList(QDir::Files)) {
        if (name.startsWith(QStringLiteral("letter")))
            letter = QDir(cloudFiles()).filePath(name);
    }
    ASSERT_FALSE(letter.isEmpty());
    ASSERT_TRUE(QFile::remove(letter));
    ASSERT_TRUE(QDir().mkpath(letter));
    const QString first = dataFolder(QStringLiteral("first"));
    const QString localStore = QDir(first).filePath(QStringLiteral("Quendel.sqlite"));
    const QByteArray storeBefore = digest(localStore);
    ASSERT_FALSE(storeBefore.isEmpty());
    const auto attachmentsBefore = filesIn(QDir(first).filePath(QStringLiteral("FileAttachments")));
    const auto picturesBefore = filesIn(QDir(first).filePath(QStringLiteral("PersonImageReferences")));
    EXPECT_TRUE(run("first-turn-off-fails", QStringLiteral("first")).contains(QStringLiteral("told it could not turn off")));
    EXPECT_EQ(digest(localStore), storeBefore) << "\"Quendel.sqlite\" is untouched";
    EXPECT_EQ(filesIn(QDir(first).filePath(QStringLiteral("FileAttachments"))), attachmentsBefore);
    EXPECT_EQ(filesIn(QDir(first).filePath(QStringLiteral("PersonImageReferences"))), picturesBefore);

    // The file arrives whole; the turn-off goes through.
    ASSERT_TRUE(QDir(letter).removeRecursively());
    writeAsAnotherProgram(letter, LetterBytes);
    EXPECT_TRUE(run("first-turns-off", QStringLiteral("first")).contains(QStringLiteral("turned off")));
    const QStringList shared = peopleIn(QDir(dataFolder(QStringLiteral("second"))).filePath(QStringLiteral("iCloudDatabase.sqlite")));
    EXPECT_EQ(peopleIn(localStore), shared);
    EXPECT_EQ(shared, (QStringList{QStringLiteral("Ada"), QStringLiteral("Charles")}));
    EXPECT_EQ(filesIn(QDir(first).filePath(QStringLiteral("FileAttachments"))), filesIn(cloudFiles()));
    EXPECT_EQ(filesIn(QDir(first).filePath(QStringLiteral("PersonImageReferences"))),
              filesIn(QDir(folder).filePath(QStringLiteral("PersonImageReferencesCloud"))));
    // The shared folder keeps everything for the other computer.
    EXPECT_EQ(filesIn(cloudFiles()).size(), 2);
}

// After the turn-off the user deletes a contact by mistake; "Recover iCloud Data" in the menu of "None", once
// its question is answered, takes the journal back from this computer's copy of the shared data: whole, and
// with the files of the shared folder.
TEST_F(OldStoreTurnOffRoadsTest, RecoverICloudDataBringsTheSharedJournalBackWithItsFiles)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("second-joins-and-attaches", QStringLiteral("second")).contains(QStringLiteral("joined and attached")));
    ASSERT_TRUE(run("second-turns-off", QStringLiteral("second")).contains(QStringLiteral("turned off")));

    EXPECT_TRUE(run("second-loses-a-contact-and-recovers", QStringLiteral("second")).contains(QStringLiteral("recovered")));
    const QString second = dataFolder(QStringLiteral("second"));
    EXPECT_EQ(peopleIn(QDir(second).filePath(QStringLiteral("Quendel.sqlite"))),
              (QStringList{QStringLiteral("Ada"), QStringLiteral("Charles")}));
    EXPECT_EQ(filesIn(QDir(second).filePath(QStringLiteral("FileAttachments"))), filesIn(cloudFiles()));
    EXPECT_EQ(filesIn(cloudFiles()).size(), 2);
}

// "Reset iCloud Data" cannot make its copy of this computer's data (a folder stands where the copy goes): the
// user is told, and the journal, its files, the copy kept from before the switch-on and the shared folder are
// as they were; the journal stays shared. Turned off later, "Recover pre-iCloud Data" still brings back the
// journal from before the switch-on.
TEST_F(OldStoreTurnOffRoadsTest, AResetThatFailsIsToldAndLeavesTheJournalAndFilesAsTheyWere)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    const QString first = dataFolder(QStringLiteral("first"));
    const QString obstacle = QDir(first).filePath(QStringLiteral("QuendelReset.sqlite"));
    ASSERT_TRUE(QDir().mkpath(obstacle));
    const QStringList kept = {QStringLiteral("Quendel.sqlite"), QStringLiteral("BackupBeforeCloud.sqlite"),
                              QStringLiteral("BackupBeforeCloud.switch")};
    QMap<QString, QByteArray> keptBefore;
    for (const QString &name : kept)
        keptBefore.insert(name, digest(QDir(first).filePath(name)));
    ASSERT_FALSE(keptBefore.value(QStringLiteral("BackupBeforeCloud.sqlite")).isEmpty());
    const auto attachmentsBefore = treeIn(QDir(first).filePath(QStringLiteral("FileAttachments")));
    const auto picturesBefore = treeIn(QDir(first).filePath(QStringLiteral("PersonImageReferences")));
    const auto containerBefore = treeIn(folder);
    ASSERT_EQ(filesIn(cloudFiles()).size(), 1);

    EXPECT_TRUE(run("first-reset-fails", QStringLiteral("first")).contains(QStringLiteral("told the reset failed")));
    for (const QString &name : kept)
        EXPECT_EQ(digest(QDir(first).filePath(name)), keptBefore.value(name)) << name.toStdString() << " is untouched";
    EXPECT_EQ(treeIn(QDir(first).filePath(QStringLiteral("FileAttachments"))), attachmentsBefore);
    EXPECT_EQ(treeIn(QDir(first).filePath(QStringLiteral("PersonImageReferences"))), picturesBefore);
    // Every file of the shared folder is still there as it was: the logs, the configuration, the files.
    const auto containerAfter = treeIn(folder);
    for (auto it = containerBefore.begin(); it != containerBefore.end(); ++it)
        EXPECT_EQ(containerAfter.value(it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(peopleIn(QDir(first).filePath(QStringLiteral("iCloudDatabase.sqlite"))),
              (QStringList{QStringLiteral("Ada"), QStringLiteral("Mary")}));

    ASSERT_TRUE(QDir(obstacle).removeRecursively());
    EXPECT_TRUE(run("first-turns-off-and-goes-back", QStringLiteral("first"))
                    .contains(QStringLiteral("back on the journal from before the switch-on")));
    EXPECT_EQ(peopleIn(QDir(first).filePath(QStringLiteral("Quendel.sqlite"))), QStringList{QStringLiteral("Ada")});
}

} // namespace
