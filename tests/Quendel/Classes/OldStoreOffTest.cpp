// Leaving the older shared store and repairing it: the turn-off with the journal and its files copied back,
// every way the copy can fail (nothing of the user's changes then), the files' moves at the switch-on, and
// the repairs of the "iCloud Options" menus.
#include "StoreControllerFixture.h"

#include "Classes/CloudConfigurationFileManager.h"

#include "QuendelKit/QuendelModel.h"
#include "QuendelKit/Settings/SettingsServices.h"

#include "platform/core/Dispatch.h"
#include "platform/core/DiskSync.h"
#include "platform/core/NotificationCenter.h"
#include "platform/store/UbiquitousContentWatcher.h"
#include "platform/store/UbiquitousStore.h"
#include "platform/store/UbiquityOptions.h"
#include "platform/zip/ZipArchive.h"
#include "support/AnotherDisk.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sqlite3.h>

#include <atomic>
#include <mutex>


using namespace store_controller_test;
using platform::core::QDError;
using platform::store::ContextPtr;
using platform::store::ManagedObjectContext;

namespace {

// Reads the first names through a read-only context of its own, so the file can be looked at
// without the controller that may have it open. The names are sorted because the fetch sets no
// order and the tests compare whole lists. A store that cannot be opened gives one entry,
// "<unreadable>", which no list of real names equals, so it is never mistaken for an empty
// journal.
QStringList peopleIn(const QString &path)
{
    const ContextPtr context = readOnlyStore(path);
    if (!context)
        return {QStringLiteral("<unreadable>")};
    QStringList people;
    // The block fills a local list by reference, so the fetch has to be over before the function
    // goes on. performAndWait sees to that.
    context->performAndWait([&] {
        for (platform::store::ManagedObject *person : context->executeFetchRequest(platform::store::FetchRequest(QStringLiteral("Person"))))
            people << person->value(QStringLiteral("firstName")).toString();
    });
    people.sort();
    return people;
}

// The tables of the shared mode's bookkeeping in a store file.
QStringList sharedModeTables(const QString &path)
{
    // Asks SQLite directly instead of the store layer, since the question is which tables the file
    // holds and not which entities the model knows. Opened read-only and without the create flag,
    // a missing file is not made by looking at it. It yields "<unreadable>", which differs from
    // the empty list the turn-off test expects.
    QStringList tables;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '%Ubiquity%'", -1,
                               &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW)
                tables << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        }
        // When the prepare fails the statement is still null, and finalizing null does nothing, so
        // both ways lead through here.
        sqlite3_finalize(statement);
    } else {
        tables << QStringLiteral("<unreadable>");
    }
    // Closed after a failed open too, because SQLite can hand out a handle together with the
    // error, and that handle still has to be released.
    sqlite3_close(db);
    return tables;
}

// Name and content of every plain file in a folder.
QMap<QString, QByteArray> filesIn(const QString &folder)
{
    // Comparing two of these maps compares the set of names and each file's bytes at once. Hidden
    // files count, so a leftover dot file makes the maps differ. Subfolders are not entered, a
    // missing folder gives an empty map, and a file that cannot be opened is left out.
    QMap<QString, QByteArray> files;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        QFile file(QDir(folder).filePath(name));
        if (file.open(QIODevice::ReadOnly))
            files.insert(name, file.readAll());
    }
    return files;
}

// Makes the missing parent folders first, so a test can name a deep path straight away, and
// replaces a file already there. The ASSERT returns from this helper only: a failure is recorded,
// but the calling test runs on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Stands in for the window and says yes to both questions the controller can ask at the switch-on:
// with no shared data it starts the first sync, with existing data it fetches it. It answers
// within the question's own call, so no test has to click. The pointer is not owned, and the
// controller must outlive the questions.
class Agreeing : public CoreDataControllerViewDelegate
{
public:
    explicit Agreeing(CoreDataControllerShared *controller) : m_controller(controller) {}
    void askSyncWithNoData() override { m_controller->syncToiCloudFirstTime(); }
    void askSyncWithExistingData() override { m_controller->fetchExistingDataFromiCloud(); }

private:
    CoreDataControllerShared *m_controller;
};

// What a completion was called with, once it is.
struct Outcome
{
    bool called = false;
    // Counted apart from the flag, since a flag set twice looks the same as one set once.
    int calls = 0;
    QDError error;
    // The returned function writes into this object through its address, so the Outcome has to
    // stay in place until the completion has come. The tests keep it as a local and wait on it
    // before leaving the scope.
    CoreDataControllerShared::OldStoreCompletion completion()
    {
        return [this](const QDError &e) {
            called = true;
            ++calls;
            error = e;
        };
    }
    // qWaitFor keeps the event loop running while it polls, so a completion delivered through the
    // main thread's events can still arrive. It gives up with false after 30 seconds unless told
    // otherwise.
    bool wait(int ms = 30000) { return QTest::qWaitFor([&] { return called; }, ms); }
};

// Gives each test a container folder with an identity file, empty local folders and a data folder
// without stores or backups of an earlier run. The helpers then build a journal, switch the shared
// store on and read back what the user was told. SetUp must bear being run again within one test,
// as the loop over the failing copies does.
class OldStoreOffTest : public StoreControllerTest
{
protected:
    void SetUp() override
    {
        StoreControllerTest::SetUp();
        ASSERT_TRUE(container.isValid());
        SharedSettingController::sharedSettings().initAttachmentsDirectory();
        const QDir folder(dataFolder());
        for (const QString &name : folder.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
            const QString path = folder.filePath(name);
            // Prefixes are used so that side files and staged copies go along with the stores:
            // "Quendel" takes "QuendelTurnOff.sqlite-journal" as well as the local store. Folders
            // may bear such names too, hence the choice between the recursive removal and the
            // plain one.
            if (name.startsWith(QStringLiteral("BackupBeforeCloud")) || name.startsWith(QStringLiteral("iCloudDatabase")) ||
                name.startsWith(QStringLiteral("Quendel")) || name == CoreDataControllerShared::AttachmentsBackupZipFileName ||
                name == CoreDataControllerShared::UbiquitySupportFolderName)
                QFileInfo(path).isDir() ? (void)QDir(path).removeRecursively() : (void)QFile::remove(path);
        }
        // These values tell of an earlier switch-on. Left behind, they would point the next
        // controller at a store, a backup or a container that has just been removed.
        for (const QString &key : {CoreDataControllerShared::StartedUbiquityKey,
                                   CoreDataControllerShared::BackupBeforeCloudSwitchIDKey,
                                   CoreDataControllerShared::CloudContentNameKeyToUseKey,
                                   CoreDataControllerShared::CloudStoreFilepathKey,
                                   CoreDataControllerShared::CloudStorageURLKey})
            dataPlistValues().remove(key);
        for (const QString &local : {attachmentsFolder(), picturesFolder()}) {
            // Has to come before the removal: an empty path makes QDir stand for the current
            // folder, and the next line would then empty whatever folder the tests were started
            // in.
            ASSERT_TRUE(QFileInfo(local).isAbsolute()) << "no local folder";
            QDir(local).removeRecursively();
            QDir().mkpath(local);
        }
        // The temporary folder keeps its path for the fixture's whole life, so a second SetUp
        // clears and remakes the same folder. The identity file goes in last, since the removal
        // would take it away.
        QDir(container.path()).removeRecursively();
        QDir().mkpath(container.path());
        SettingsEnvironment::setUbiquityContainerFolder(container.path());
        ASSERT_TRUE(platform::store::UbiquitousStore::createIdentityFile(container.path()));
    }
    void TearDown() override
    {
        SettingsEnvironment::setUbiquityContainerFolder(QString());
        // SetUp's list of removed values does not hold this one, so it is taken out here, and a
        // test that ends with the shared store on does not hand that state to the next.
        dataPlistValues().remove(QStringLiteral("use_icloud"));
        StoreControllerTest::TearDown();
    }

    static QString attachmentsFolder()
    {
        return SharedSettingController::sharedSettings().localFileAttachmentsDirectoryURL().toLocalFile();
    }
    static QString picturesFolder()
    {
        return SharedSettingController::sharedSettings().localPersonImagesDirectoryURL().toLocalFile();
    }
    QString cloudAttachments() const { return QDir(container.path()).filePath(QStringLiteral("FileAttachmentsCloud")); }
    QString cloudPictures() const { return QDir(container.path()).filePath(QStringLiteral("PersonImageReferencesCloud")); }

    // A journal with two people, two attachments and a picture, their files in the local folders.
    std::unique_ptr<TestController> launchWithJournal()
    {
        // The records saved below carry exactly these file names, so each file belongs to a record
        // and the later tests can follow it into the container and back. The files are on disk
        // before the controller exists.
        writeFile(QDir(attachmentsFolder()).filePath(QStringLiteral("plan-1.bin")), QByteArray("plan of the garden"));
        writeFile(QDir(attachmentsFolder()).filePath(QStringLiteral("letter-2.txt")), QByteArray("dear Ada"));
        // Two bytes from the escapes and seven letters make the 9. Bytes that are not text show
        // that pictures are carried over unchanged.
        writeFile(QDir(picturesFolder()).filePath(QStringLiteral("ada-3.jpg")), QByteArray("\xff\xd8picture", 9));
        auto controller = std::make_unique<TestController>([] {});
        const ContextPtr context = controller->managedObjectContext();
        context->performAndWait([&] {
            for (const char *name : {"Ada", "Grace"})
                context->insertNewObject(QStringLiteral("Person"))->setValue(QStringLiteral("firstName"), QString::fromLatin1(name));
            for (const char *name : {"plan-1.bin", "letter-2.txt"})
                context->insertNewObject(QStringLiteral("FileAttachments"))->setValue(QStringLiteral("fileName"), QString::fromLatin1(name));
            context->insertNewObject(QStringLiteral("Images"))->setValue(QStringLiteral("fullImageFileName"), QStringLiteral("ada-3.jpg"));
            // An ASSERT inside the lambda leaves the lambda only, so a failed save is reported
            // while the controller is still returned.
            ASSERT_TRUE(context->save());
        });
        return controller;
    }

    // Runs the whole switch-on and returns when it is over, with the Agreeing delegate giving the
    // answers. As its ASSERTs end only this helper, a caller continues even after a failure here.
    void switchOn(TestController *controller)
    {
        auto window = std::make_shared<Agreeing>(controller);
        controller->setViewDelegate(window);
        controller->turnOnCloudInAppForEventChange(false);
        // The alert with this title is the sign that the switch-on has ended; checking the setting
        // earlier could catch it half way. On a timeout the alerts that did appear are printed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(CoreDataControllerShared::CloudSyncTitle); }, 20000)) << shown();
        ASSERT_TRUE(iCloudEnabledInApp());
        // Cleared so that what a test later finds in the list comes from its own steps and not
        // from the switch-on.
        alert->alerts.clear();
    }

    QString sharedStorePath() const { return QDir(dataFolder()).filePath(CoreDataControllerShared::UbiquitousStoreFileName); }

    // Joins all alerts into one line for the failure messages, so that a timeout also tells what
    // the user would have seen.
    std::string shown() const
    {
        QStringList texts;
        for (const auto &[title, message] : alert->alerts)
            texts << title + QStringLiteral(": ") + message;
        return texts.join(QStringLiteral(" | ")).toStdString();
    }
    bool alertShown(const QString &title) const
    {
        for (const auto &[shownTitle, message] : alert->alerts) {
            if (shownTitle == title)
                return true;
        }
        return false;
    }
    // Returns the first alert's message with this title, or an empty string when there was none,
    // so comparing it with a real message also checks that the alert was shown.
    QString alertText(const QString &title) const
    {
        for (const auto &[shownTitle, message] : alert->alerts) {
            if (shownTitle == title)
                return message;
        }
        return QString();
    }
    // Looks in the two places where unfinished work could remain. Beside each local folder it
    // looks for hidden siblings named after it: for a folder "Files" the pattern is ".Files-*". In
    // the data folder it looks for staged store copies and for replaced files set aside. It is
    // checked after successes and failures alike.
    bool noWorkFoldersLeft() const
    {
        for (const QString &folder : {attachmentsFolder(), picturesFolder()}) {
            const QFileInfo info(folder);
            const QDir parent(info.absolutePath());
            if (!parent.entryList({QLatin1Char('.') + info.fileName() + QStringLiteral("-*")}, QDir::AllEntries | QDir::Hidden).isEmpty())
                return false;
        }
        return QDir(dataFolder()).entryList({QStringLiteral("QuendelTurnOff*"), QStringLiteral("QuendelRecovery*"),
                                             QStringLiteral("*.replaced*")}, QDir::Files).isEmpty();
    }

    QTemporaryDir container;
};

} // namespace

// Shows both halves of the switch-on: the files end up in the container and no longer in the local
// folders, while the zip in the data folder keeps a copy of the attachments as a way back.
TEST_F(OldStoreOffTest, SwitchingOnZipsTheAttachmentsAndMovesTheFilesIntoTheContainer)
{
    auto controller = launchWithJournal();
    switchOn(controller.get());
    EXPECT_TRUE(filesIn(attachmentsFolder()).isEmpty());
    EXPECT_TRUE(filesIn(picturesFolder()).isEmpty());
    EXPECT_EQ(filesIn(cloudAttachments()).value(QStringLiteral("plan-1.bin")), QByteArray("plan of the garden"));
    // Compares the whole list of names, so a stray extra file in the pictures folder fails as well
    // as a missing one.
    EXPECT_EQ(filesIn(cloudPictures()).keys(), QStringList{QStringLiteral("ada-3.jpg")});
    platform::zip::ZipArchive zip;
    ASSERT_TRUE(zip.UnzipOpenFile(QDir(dataFolder()).filePath(CoreDataControllerShared::AttachmentsBackupZipFileName)));
    QStringList members;
    for (const platform::zip::ZipEntry &entry : zip.UnzipEntries())
        members << entry.name;
    zip.UnzipCloseFile();
    // Sorted because the order of the zip's entries is not what is tested.
    members.sort();
    EXPECT_EQ(members, (QStringList{QStringLiteral("letter-2.txt"), QStringLiteral("plan-1.bin")})) << "bare names, no pictures";
}

// A shared folder on another disk than the journal: the switch-on copies each file over, and the local file
// goes only once its copy's bytes and name are on that disk, so that a power cut soon after never leaves an
// empty file in the folder and none here.
TEST_F(OldStoreOffTest, SwitchingOnIntoAFolderOnAnotherDiskLetsEachLocalFileGoOnlyOnceItsCopyIsOnTheDisk)
{
    // Made from the data folder, since what matters is a folder on a different file system than
    // the journal's. There a rename cannot move a file, and it has to be copied and then deleted.
    // Without a second file system the test is skipped, not failed.
    const quendel::test::FolderOnAnotherDisk elsewhere(dataFolder());
    if (!elsewhere.isValid())
        GTEST_SKIP() << "no second file system to put the shared folder on";
    // Replaces the container SetUp chose, for this test only. The fixture's cloudAttachments() and
    // cloudPictures() still lead to the old one, so the test builds its own paths, and the new
    // folder needs its own identity file.
    SettingsEnvironment::setUbiquityContainerFolder(elsewhere.path());
    ASSERT_TRUE(platform::store::UbiquitousStore::createIdentityFile(elsewhere.path()));
    const QString cloudFiles = QDir(elsewhere.path()).filePath(QStringLiteral("FileAttachmentsCloud"));
    const QString cloudPicturesThere = QDir(elsewhere.path()).filePath(QStringLiteral("PersonImageReferencesCloud"));

    auto controller = launchWithJournal();
    // Which copies reached the disk while their local file was still there.
    std::mutex mutex;
    QSet<QString> syncedWhileLocalKept;
    // Leads from each copy's final path to the local file it came from, which lets the watcher ask
    // at the moment of a sync whether the original is still there.
    const QMap<QString, QString> localOf{
        {QDir(cloudFiles).filePath(QStringLiteral("plan-1.bin")), QDir(attachmentsFolder()).filePath(QStringLiteral("plan-1.bin"))},
        {QDir(cloudFiles).filePath(QStringLiteral("letter-2.txt")), QDir(attachmentsFolder()).filePath(QStringLiteral("letter-2.txt"))},
        {QDir(cloudPicturesThere).filePath(QStringLiteral("ada-3.jpg")), QDir(picturesFolder()).filePath(QStringLiteral("ada-3.jpg"))},
    };
    // Records a name only if the copy is synced while its local file exists. Were the local file
    // deleted first, its name would be missing from the set and the comparison at the end would
    // fail. The mutex is there because syncs may be reported from another thread.
    platform::core::setDiskSyncWatcher([&](const QString &path) {
        std::lock_guard lock(mutex);
        if (localOf.contains(path) && QFileInfo::exists(localOf.value(path)))
            syncedWhileLocalKept.insert(QFileInfo(path).fileName());
    });
    switchOn(controller.get());
    // The watcher holds references to locals of this test, so it is taken out before they go.
    platform::core::setDiskSyncWatcher(nullptr);

    EXPECT_TRUE(filesIn(attachmentsFolder()).isEmpty());
    EXPECT_TRUE(filesIn(picturesFolder()).isEmpty());
    EXPECT_EQ(filesIn(cloudFiles).value(QStringLiteral("plan-1.bin")), QByteArray("plan of the garden"));
    EXPECT_EQ(filesIn(cloudPicturesThere).value(QStringLiteral("ada-3.jpg")), QByteArray("\xff\xd8picture", 9));
    std::lock_guard lock(mutex);
    QStringList synced(syncedWhileLocalKept.begin(), syncedWhileLocalKept.end());
    synced.sort();
    EXPECT_EQ(synced, (QStringList{QStringLiteral("ada-3.jpg"), QStringLiteral("letter-2.txt"), QStringLiteral("plan-1.bin")}));
}

// The zip is made while "old.txt" and ".hidden" exist. Then one file is deleted and another added,
// so the restore has something to bring back and something it must leave alone.
TEST_F(OldStoreOffTest, RestoringFromTheZipBringsItsFilesBackAndKeepsNewerOnes)
{
    writeFile(QDir(attachmentsFolder()).filePath(QStringLiteral("old.txt")), "old");
    writeFile(QDir(attachmentsFolder()).filePath(QStringLiteral(".hidden")), "hidden");
    CoreDataControllerShared helper;
    helper.copyLocalFilesFolderToBackup();
    QFile::remove(QDir(attachmentsFolder()).filePath(QStringLiteral("old.txt")));
    writeFile(QDir(attachmentsFolder()).filePath(QStringLiteral("added-since.txt")), "new");
    helper.moveBackupFilesFolderToLocal();
    // The zip is unpacked on a worker: a file's name is there before its bytes are, so the wait is for the bytes.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return filesIn(attachmentsFolder()).value(QStringLiteral("old.txt")) == QByteArray("old"); }, 10000));
    // This file was never in the zip, so it shows that the restore adds to the folder instead of
    // replacing it.
    EXPECT_EQ(filesIn(attachmentsFolder()).value(QStringLiteral("added-since.txt")), QByteArray("new"));
    EXPECT_EQ(filesIn(attachmentsFolder()).value(QStringLiteral("old.txt")), QByteArray("old"));

    // Without a zip, or without the folder, nothing happens.
    QFile::remove(QDir(dataFolder()).filePath(CoreDataControllerShared::AttachmentsBackupZipFileName));
    helper.moveBackupFilesFolderToLocal();
    // Three files: ".hidden", which was never deleted, "old.txt" from the zip and
    // "added-since.txt". The second call, with no zip to read, leaves that number as it was.
    EXPECT_EQ(filesIn(attachmentsFolder()).size(), 3);
}

// Follows a successful turn-off from end to end. The journal gets a person, a late file and an
// unsafe name after the switch-on, so the result can be told apart from the local store as it was
// before: only a real copy of the shared store holds Hedy.
TEST_F(OldStoreOffTest, TurningOffCopiesTheJournalAndItsFilesBackAndSaysSo)
{
    auto controller = launchWithJournal();
    switchOn(controller.get());
    // Another computer's file arrives a little later than the turn-off starts.
    controller->setCloudFileWaitLimitMs(10000);
    const ContextPtr context = controller->managedObjectContext();
    context->performAndWait([&] {
        context->insertNewObject(QStringLiteral("Person"))->setValue(QStringLiteral("firstName"), QStringLiteral("Hedy"));
        context->insertNewObject(QStringLiteral("FileAttachments"))->setValue(QStringLiteral("fileName"), QStringLiteral("late-4.pdf"));
        // A name that would lead out of the folder is never followed.
        context->insertNewObject(QStringLiteral("FileAttachments"))->setValue(QStringLiteral("fileName"), QStringLiteral("../escape"));
        ASSERT_TRUE(context->save());
    });
    // "../escape", read from the container's attachments folder, leads to exactly this file. With
    // a real file there, following the name would succeed and put a copy beside the local
    // attachments folder, which is looked for further down.
    writeFile(QDir(container.path()).filePath(QStringLiteral("escape")), "outside");
    // As a file-sync client puts a file in place: written under another name, then renamed, so that it is
    // never seen half written.
    QTimer::singleShot(600, [&] {
        const QString arriving = QDir(cloudAttachments()).filePath(QStringLiteral(".late-4.pdf.arriving"));
        // The hidden name stands in the same folder as the final one, so the rename swaps a
        // complete file into place in one step. The turn-off, which has up to 10 seconds to wait,
        // sees either nothing or the whole file.
        writeFile(arriving, "%PDF late");
        QFile::rename(arriving, QDir(cloudAttachments()).filePath(QStringLiteral("late-4.pdf")));
    });
    int turnedOff = 0;
    // Starts as some address that is not null, so finding null later proves that the notification
    // came and carried no object. Starting with null would prove nothing.
    const void *turnedOffObject = &turnedOff;
    platform::core::ScopedObserver observer(CoreDataControllerShared::TurnedOffCloudNotification, nullptr,
                                            [&](const platform::core::Notification &n) {
                                                ++turnedOff;
                                                turnedOffObject = n.object;
                                            });
    // Read before the turn-off, so the local store is compared with what the shared one held at
    // that time.
    const QStringList shared = peopleIn(sharedStorePath());
    Outcome outcome;
    controller->turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(false, outcome.completion());
    ASSERT_TRUE(outcome.wait()) << shown();
    EXPECT_TRUE(outcome.error.isNull()) << outcome.error.toString().toStdString();
    EXPECT_EQ(alertText(CoreDataControllerShared::CloudTurnedOffAlertTitle), CoreDataControllerShared::CloudTurnedOffAlertMessage) << shown();
    EXPECT_EQ(turnedOff, 1);
    EXPECT_EQ(turnedOffObject, nullptr);
    EXPECT_FALSE(iCloudEnabledInApp());
    EXPECT_FALSE(controller->isTurningOffCloud());
    // The local store is the shared journal, and it is the store in use.
    EXPECT_EQ(peopleIn(storePath()), shared);
    EXPECT_TRUE(shared.contains(QStringLiteral("Hedy")));
    const auto stores = controller->loadedPersistentStoreCoordinator()->persistentStores();
    ASSERT_EQ(stores.size(), 1);
    EXPECT_EQ(stores.first()->path(), storePath());
    // Ada and Grace from the launch and Hedy from after the switch-on, read through the
    // controller's new context and not from the file.
    EXPECT_EQ(countOf(controller->managedObjectContext(), QStringLiteral("Person")), 3);
    EXPECT_EQ(sharedModeTables(storePath()), QStringList()) << "the copy carries nothing of the shared mode";
    // Every file, as in the container.
    EXPECT_EQ(filesIn(attachmentsFolder()), filesIn(cloudAttachments()));
    // "plan-1.bin", "letter-2.txt" and the late "late-4.pdf". The record with the unsafe name adds
    // no file.
    EXPECT_EQ(filesIn(attachmentsFolder()).size(), 3);
    EXPECT_EQ(filesIn(picturesFolder()), filesIn(cloudPictures()));
    EXPECT_FALSE(QFileInfo::exists(QDir(QFileInfo(attachmentsFolder()).absolutePath()).filePath(QStringLiteral("escape"))));
    EXPECT_TRUE(noWorkFoldersLeft());
    // This computer left the shared configuration.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        // Reads the configuration file afresh at each poll, because this computer's entry may go
        // only after the completion has been called. An empty list means that no device is left in
        // it, this one having been the only one.
        CloudConfigurationFileManager configuration(container.path());
        return configuration.readConfiguration().value(CloudConfigurationFileManager::DevicesListKey).toList().isEmpty();
    }, 10000));
}

// With true as its first argument, the turn-off moves the data just the same but shows no success
// alert, and its notification carries a pointer to a true flag where the plain turn-off carries
// null.
TEST_F(OldStoreOffTest, TheTurnOffBeforeCloudSyncTellsNobodyAndMarksItsNotification)
{
    auto controller = launchWithJournal();
    switchOn(controller.get());
    const void *object = nullptr;
    platform::core::ScopedObserver observer(CoreDataControllerShared::TurnedOffCloudNotification, nullptr,
                                            [&](const platform::core::Notification &n) { object = n.object; });
    Outcome outcome;
    controller->turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(true, outcome.completion());
    ASSERT_TRUE(outcome.wait()) << shown();
    EXPECT_TRUE(outcome.error.isNull());
    // An ASSERT and not an EXPECT, because the next line reads through the pointer. That read
    // comes after the notification has been delivered, so the flag must live longer than the
    // posting.
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(*static_cast<const bool *>(object));
    EXPECT_FALSE(alertShown(CoreDataControllerShared::CloudTurnedOffAlertTitle)) << shown();
    EXPECT_EQ(countOf(controller->managedObjectContext(), QStringLiteral("Person")), 2);
}

// A file that cannot be copied, never arrives, or whose copy the disk refuses to write back (a disk that
// filled up only says so then): "Quendel.sqlite", the local folders and the shared store stay exactly as
// they were, and the user learns which file held it up.
TEST_F(OldStoreOffTest, ACopyThatCannotBeMadeWholeChangesNothingAndSaysWhy)
{
    struct Case
    {
        const char *what;
        bool failCopy;
        bool removeFromContainer;
        bool folderInItsPlace;
        const char *expected;
        // Stands last with a default, so the first three cases can leave it out.
        bool failSync = false;
    };
    const Case cases[] = {
        {"a copy fails", true, false, false, "could not be copied: letter-2.txt"},
        {"a file never arrives", false, true, false, "have not arrived on this computer yet: letter-2.txt"},
        {"a folder stands in its place", false, true, true, "could not be copied: letter-2.txt"},
        {"the disk refuses a copy's write-back", false, false, false, "could not be copied: letter-2.txt", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a clean container and data folder, because the one before ended
        // with a finished turn-off. The framework has already called SetUp once, so the first case
        // merely repeats it.
        SetUp();
        auto controller = launchWithJournal();
        switchOn(controller.get());
        // What this computer holds before the turn-off.
        writeFile(QDir(attachmentsFolder()).filePath(QStringLiteral("kept.txt")), "kept");
        // Taken after the switch-on and after "kept.txt" was added, so the comparisons below cover
        // the journal as well as a file the container knows nothing of.
        const QByteArray localStore = fileDigest(storePath());
        const auto localFiles = filesIn(attachmentsFolder());
        const auto localPictures = filesIn(picturesFolder());
        const QString letter = QDir(cloudAttachments()).filePath(QStringLiteral("letter-2.txt"));
        if (c.failCopy) {
            // Returning false makes the copy of this one file fail. The other files are copied as
            // usual, so the failure comes in the middle of the work and there may be something to
            // clear away.
            controller->cloudFileCopyHook = [](const QString &source, const QString &) {
                return !source.endsWith(QStringLiteral("letter-2.txt"));
            };
        }
        if (c.failSync) {
            // Here the copy itself succeeds and only its write-back is refused. The hook is given
            // the target's path, not the source's, but the file's name is at the end of both.
            controller->cloudFileSyncHook = [](const QString &target) {
                return !target.endsWith(QStringLiteral("letter-2.txt"));
            };
        }
        if (c.removeFromContainer)
            QFile::remove(letter);
        // Must follow the removal, since a folder cannot be made where a file of that name stands.
        // The case is told as a failed copy and not as a file that has yet to arrive.
        if (c.folderInItsPlace)
            QDir().mkpath(letter);
        // Keeps the case of the missing file short: the turn-off gives up waiting after 300 ms.
        controller->setCloudFileWaitLimitMs(300);
        Outcome outcome;
        controller->turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(false, outcome.completion());
        ASSERT_TRUE(outcome.wait()) << shown();
        EXPECT_FALSE(outcome.error.isNull());
        EXPECT_TRUE(outcome.error.localizedDescription().contains(QString::fromLatin1(c.expected)))
            << outcome.error.localizedDescription().toStdString();
        EXPECT_TRUE(alertText(CoreDataControllerShared::TurnOffProblemTitle).contains(QString::fromLatin1(c.expected))) << shown();
        EXPECT_FALSE(alertShown(CoreDataControllerShared::CloudTurnedOffAlertTitle));
        EXPECT_TRUE(iCloudEnabledInApp());
        // A digest of the file's bytes is stricter than comparing the people in it: even a rewrite
        // with the same content could show up.
        EXPECT_EQ(fileDigest(storePath()), localStore);
        EXPECT_EQ(filesIn(attachmentsFolder()), localFiles);
        EXPECT_EQ(filesIn(picturesFolder()), localPictures);
        EXPECT_TRUE(noWorkFoldersLeft());
        // Still on the shared store, and a later turn-off can go through.
        EXPECT_EQ(QFileInfo(controller->loadedPersistentStoreCoordinator()->persistentStores().value(0)->path()).fileName(),
                  CoreDataControllerShared::UbiquitousStoreFileName);
        EXPECT_EQ(countOf(controller->managedObjectContext(), QStringLiteral("Person")), 2);
        // The same controller tries again with the cause removed, which shows that the failed
        // attempt left no state that blocks the next one.
        controller->cloudFileCopyHook = nullptr;
        controller->cloudFileSyncHook = nullptr;
        // Takes away the folder of the third case. Where a plain file or nothing stands there,
        // this does nothing, and writeFile then replaces or creates the letter.
        QDir(letter).removeRecursively();
        writeFile(letter, "dear Ada");
        Outcome again;
        controller->turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(false, again.completion());
        ASSERT_TRUE(again.wait()) << shown();
        EXPECT_TRUE(again.error.isNull()) << again.error.toString().toStdString();
        // "kept.txt" was put in the local folder alone, yet the two folders are equal now. A
        // successful turn-off thus leaves the container's set of files there, not a mixture with
        // what the folder held before.
        EXPECT_EQ(filesIn(attachmentsFolder()), filesIn(cloudAttachments()));
    }
}

// Calls three repairs that cannot be done in this state, as the shared store was never switched on
// and there is no copy from before it. Each must still report an error through its completion and
// leave the journal usable.
TEST_F(OldStoreOffTest, EveryRepairCallsItsCompletionOnceAndLeavesAStoreLoaded)
{
    // Turn-off while off, recovery of pre-iCloud data without a copy, rebuild while off.
    auto controller = launchWithJournal();
    Outcome off;
    controller->turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(false, off.completion());
    ASSERT_TRUE(off.wait());
    EXPECT_FALSE(off.error.isNull());
    alert->alerts.clear();
    Outcome recover;
    controller->recoverCloudDataWithBlock(recover.completion());
    ASSERT_TRUE(recover.wait());
    EXPECT_FALSE(recover.error.isNull());
    EXPECT_TRUE(alertShown(CoreDataControllerShared::RecoveryProblemTitle)) << shown();
    // Nothing was moved, so nothing is said to have been.
    EXPECT_FALSE(alertShown(CoreDataControllerShared::CloudTurnedOffAlertTitle)) << shown();
    EXPECT_EQ(countOf(controller->managedObjectContext(), QStringLiteral("Person")), 2);
    Outcome rebuild;
    controller->rebuildDatabaseFromCloudWithBlock(rebuild.completion());
    ASSERT_TRUE(rebuild.wait());
    EXPECT_FALSE(rebuild.error.isNull());
    // Gives a wrongly repeated completion time to arrive before the calls are counted.
    QTest::qWait(50);
    // Each of the three has been waited for and so counts at least one. A sum of 3 is therefore
    // only possible with exactly one call each.
    EXPECT_EQ(off.calls + recover.calls + rebuild.calls, 3);
    EXPECT_FALSE(controller->isTurningOffCloud());
    EXPECT_EQ(countOf(controller->managedObjectContext(), QStringLiteral("Person")), 2);
}

// Both repairs throw something away and build it again, in opposite directions: the rebuild makes
// this computer's store from the shared logs, the reset makes the shared logs from this computer's
// store. The two people have to come through both.
TEST_F(OldStoreOffTest, RebuildAndResetKeepTheSharedJournal)
{
    auto controller = launchWithJournal();
    switchOn(controller.get());
    // The rebuild replays every log: off the window's thread, which its end is told on.
    std::atomic<int> importsEnded{0}, onTheWindowsThread{0};
    // The notification is posted for several kinds of change, so only the end of an initial import
    // is counted. The counters are atomic because the observer may run on the importing thread,
    // which is just what it is meant to find out.
    platform::core::ScopedObserver imported(
        platform::store::StoreCoordinatorStoresDidChangeNotification, nullptr, [&](const platform::core::Notification &n) {
            if (n.userInfo.value(platform::store::UbiquitousTransitionTypeKey).toInt()
                != platform::store::UbiquitousTransitionInitialImportCompleted)
                return;
            ++importsEnded;
            onTheWindowsThread += platform::core::isMainThread() ? 1 : 0;
        });
    Outcome rebuild;
    controller->rebuildDatabaseFromCloudWithBlock(rebuild.completion());
    ASSERT_TRUE(rebuild.wait()) << shown();
    EXPECT_TRUE(rebuild.error.isNull()) << rebuild.error.toString().toStdString();
    // Needed for the next check to mean anything: with no import seen at all, the count on the
    // window's thread would be 0 as well.
    EXPECT_GE(importsEnded.load(), 1);
    EXPECT_EQ(onTheWindowsThread.load(), 0) << "the logs were replayed on the window's thread";
    EXPECT_FALSE(controller->isTurningOffCloud());
    EXPECT_TRUE(iCloudEnabledInApp());
    EXPECT_EQ(countOf(controller->managedObjectContext(), QStringLiteral("Person")), 2);

    // The reset: the shared content is made again from this computer's data.
    const QString logs = QDir(container.path()).filePath(QStringLiteral("QuendelLogs"));
    // A marker for the old shared content. It can only vanish if the reset clears the logs of all
    // computers, not just this one's.
    writeFile(QDir(logs).filePath(QStringLiteral("iCloudData/another-computer/1.log")), "a log of another computer");
    Outcome reset;
    controller->resetCloudDatabaseFromCloudOptionsWithBlock(reset.completion());
    ASSERT_TRUE(reset.wait()) << shown();
    EXPECT_TRUE(reset.error.isNull()) << reset.error.toString().toStdString();
    // The completion may come before the sharing is under way again, so the test waits for the
    // alert that also ends a switch-on. The checks below hold for the state after that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(CoreDataControllerShared::CloudSyncTitle); }, 20000)) << shown();
    EXPECT_FALSE(QFileInfo::exists(QDir(logs).filePath(QStringLiteral("iCloudData/another-computer/1.log"))));
    EXPECT_TRUE(iCloudEnabledInApp());
    EXPECT_FALSE(dataPlistValues().contains(CoreDataControllerShared::StartedUbiquityKey));
    EXPECT_FALSE(controller->isTurningOffCloud());
    EXPECT_EQ(countOf(controller->managedObjectContext(), QStringLiteral("Person")), 2);
    EXPECT_EQ(peopleIn(storePath()), (QStringList{QStringLiteral("Ada"), QStringLiteral("Grace")}));
}

// A reset that cannot make its copy of the shared journal (a folder stands where the copy goes) is told and
// changes nothing: the shared journal stays on, and the copy taken before the switch-on is still the one the
// way back leads to, so "Recover pre-iCloud Data" brings back the journal from before the switch-on.
TEST_F(OldStoreOffTest, AResetThatCannotCopyKeepsTheWayBackToTheJournalFromBeforeTheSwitchOn)
{
    auto controller = launchWithJournal();
    switchOn(controller.get());
    // Mary is added after the switch-on, so the two journals can be told apart: the shared one has
    // three people, the copy from before the switch-on has two.
    const ContextPtr context = controller->managedObjectContext();
    context->performAndWait([&] {
        context->insertNewObject(QStringLiteral("Person"))->setValue(QStringLiteral("firstName"), QStringLiteral("Mary"));
        ASSERT_TRUE(context->save());
    });
    const QString obstacle = QDir(dataFolder()).filePath(QStringLiteral("QuendelReset.sqlite"));
    // A folder of this name cannot be opened or overwritten as a file, so the reset fails at its
    // first copy, before the shared content is touched.
    ASSERT_TRUE(QDir().mkpath(obstacle));

    Outcome reset;
    controller->resetCloudDatabaseFromCloudOptionsWithBlock(reset.completion());
    ASSERT_TRUE(reset.wait()) << shown();
    EXPECT_FALSE(reset.error.isNull());
    EXPECT_EQ(alertText(CoreDataControllerShared::ResetSyncProblemTitle), CoreDataControllerShared::ResetSyncProblemMessage)
        << shown();
    EXPECT_TRUE(iCloudEnabledInApp());
    EXPECT_FALSE(controller->isTurningOffCloud());
    EXPECT_FALSE(dataPlistValues().contains(CoreDataControllerShared::StartedUbiquityKey));
    // Three people mean that the shared journal, with Mary, is still the one in use after the
    // failed reset.
    EXPECT_EQ(countOf(controller->managedObjectContext(), QStringLiteral("Person")), 3);
    // Removed so that the recovery below meets the data folder without the obstacle.
    ASSERT_TRUE(QDir(obstacle).removeRecursively());

    Outcome recover;
    controller->recoverCloudDataWithBlock(recover.completion());
    ASSERT_TRUE(recover.wait()) << shown();
    EXPECT_TRUE(recover.error.isNull()) << recover.error.toString().toStdString();
    // Mary is missing, as she should be: the recovery used the copy taken before the switch-on.
    // Had the failed reset put a newer copy in its place, she would be here.
    EXPECT_EQ(peopleIn(storePath()), (QStringList{QStringLiteral("Ada"), QStringLiteral("Grace")}));
}

// Runs four states of the support folder against one controller: no folder, no file of the
// searched name, a damaged largest copy and a good one. In the first three the local journal must
// stay as it is; only the last may replace it.
TEST_F(OldStoreOffTest, DeepRecoveryTakesTheLargestCopyAndReplacesTheLocalStoreOnlyWithOneThatOpens)
{
    auto controller = launchWithJournal();
    const QStringList before = peopleIn(storePath());
    ASSERT_EQ(before, (QStringList{QStringLiteral("Ada"), QStringLiteral("Grace")}));
    const QString support = QDir(dataFolder()).filePath(CoreDataControllerShared::UbiquitySupportFolderName);

    struct Case
    {
        const char *what;
        std::function<void()> prepare;
        QString title;
        bool replaced;
    };
    // Builds a real store file with the app's model and the given names, through a coordinator
    // that has nothing to do with the controller's. The checkpoint and the removal of the stores
    // at the end leave the file complete and closed before the recovery measures and opens it.
    const auto goodCopy = [&](const QString &path, const QStringList &names) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        auto c = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
        ASSERT_TRUE(c->addPersistentStore(platform::store::StoreType::SQLite, path));
        ContextPtr context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue);
        context->setPersistentStoreCoordinator(c);
        context->performAndWait([&] {
            for (const QString &name : names)
                context->insertNewObject(QStringLiteral("Person"))->setValue(QStringLiteral("firstName"), name);
            ASSERT_TRUE(context->save());
        });
        c->checkpoint();
        for (const auto &s : c->persistentStores())
            c->removePersistentStore(s);
    };
    // The order matters. The cases share one controller and its local store, and the replacing
    // case comes last because the others compare with the two people from the start.
    std::vector<Case> cases;
    cases.push_back({"no support folder", [&] { QDir(support).removeRecursively(); },
                     CoreDataControllerShared::RecoveryNoContainerTitle, false});
    // The folder exists here and holds a SQLite file name, but not the searched one, so the
    // message differs from that of the missing folder.
    cases.push_back({"no copy of the searched name", [&] {
                         QDir(support).removeRecursively();
                         writeFile(QDir(support).filePath(QStringLiteral("a/other.sqlite")), "x");
                     },
                     CoreDataControllerShared::RecoveryNoBackupTitle, false});
    // The damaged file has 1 << 20 bytes, that is 1,048,576, against a store with a single person.
    // Size alone decides which copy is tried, and when it does not open the recovery reports a
    // problem instead of falling back to the small one.
    cases.push_back({"the largest copy is damaged", [&] {
                         QDir(support).removeRecursively();
                         goodCopy(QDir(support).filePath(QStringLiteral("a/iCloudDatabase.sqlite")), {QStringLiteral("Small")});
                         writeFile(QDir(support).filePath(QStringLiteral("b/iCloudDatabase.sqlite")), QByteArray(1 << 20, 'x'));
                     },
                     CoreDataControllerShared::RecoveryProblemTitle, false});
    // Three hundred people against one make the second copy the larger. It also lies one folder
    // deeper, so the search has to go down more than one level to find it.
    cases.push_back({"the largest copy opens", [&] {
                         QDir(support).removeRecursively();
                         goodCopy(QDir(support).filePath(QStringLiteral("a/iCloudDatabase.sqlite")), {QStringLiteral("Small")});
                         QStringList many;
                         for (int i = 0; i < 300; ++i)
                             many << QStringLiteral("Person %1").arg(i);
                         goodCopy(QDir(support).filePath(QStringLiteral("b/c/iCloudDatabase.sqlite")), many);
                     },
                     CoreDataControllerShared::RecoveryDoneTitle, true});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        alert->alerts.clear();
        // Run after the alerts are cleared and just before the recovery, since each case rebuilds
        // the support folder from nothing.
        c.prepare();
        Outcome outcome;
        controller->attemptDeepRecoveryWithOption(0, outcome.completion());
        ASSERT_TRUE(outcome.wait()) << shown();
        EXPECT_TRUE(alertShown(c.title)) << shown();
        // The error and the replacement go together: no error exactly when the local store was
        // replaced.
        EXPECT_EQ(outcome.error.isNull(), c.replaced) << outcome.error.toString().toStdString();
        EXPECT_TRUE(noWorkFoldersLeft());
        ASSERT_NE(controller->managedObjectContext(), nullptr);
        if (c.replaced) {
            EXPECT_EQ(countOf(controller->managedObjectContext(), QStringLiteral("Person")), 300);
        } else {
            EXPECT_EQ(peopleIn(storePath()), before) << "the local store is untouched";
            EXPECT_EQ(countOf(controller->managedObjectContext(), QStringLiteral("Person")), 2);
        }
    }
}

// Copies the container to the documents folder twice, with a folder of the user's already bearing
// the container's own name. Each copy needs a new name, and what was there before must be left
// alone.
TEST_F(OldStoreOffTest, CopyingTheContainerNeverTouchesAFolderOfTheUsers)
{
    writeFile(QDir(cloudAttachments()).filePath(QStringLiteral("plan-1.bin")), "plan");
    writeFile(QDir(container.path()).filePath(QStringLiteral("QuendelLogs/iCloudData/dev/1.log")), "log");
    CoreDataControllerShared helper;
    // A folder of the user's named as the container is, and the copy's own name, both taken.
    const QString documents = platform::core::StandardPaths::documentsFolder();
    const QString users = QDir(documents).filePath(QFileInfo(container.path()).fileName());
    // The file to look for at the end. A copy that replaced this folder would take it away.
    writeFile(QDir(users).filePath(QStringLiteral("mine.txt")), "mine");
    QString first;
    QString second;
    // Both rounds use the same call and keep the folder each one reports, so the second meets the
    // first copy's name already taken.
    for (QString *target : {&first, &second}) {
        bool done = false;
        QDError error;
        helper.copyContainerToSandboxWithBlock([&](const QString &folder, const QDError &e) {
            *target = folder;
            error = e;
            done = true;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 20000));
        EXPECT_TRUE(error.isNull()) << error.toString().toStdString();
    }
    EXPECT_NE(first, second) << "a second copy never replaces the first";
    for (const QString &copy : {first, second}) {
        EXPECT_TRUE(QFileInfo(copy).fileName().startsWith(QDSettingsKeys::UbiquityContainerIdentifier + QLatin1Char(' ')));
        // The attachments, the logs deep in their subfolders and the identity file are each looked
        // for, so the copy is shown to hold the whole tree.
        EXPECT_EQ(filesIn(QDir(copy).filePath(QStringLiteral("FileAttachmentsCloud"))).value(QStringLiteral("plan-1.bin")), QByteArray("plan"));
        EXPECT_TRUE(QFileInfo::exists(QDir(copy).filePath(QStringLiteral("QuendelLogs/iCloudData/dev/1.log"))));
        EXPECT_TRUE(QFileInfo::exists(QDir(copy).filePath(platform::store::UbiquityIdentityFileName)));
        // The copies and the user's folder lie in the documents folder, outside the temporary
        // container, so the test has to remove them itself.
        QDir(copy).removeRecursively();
    }
    EXPECT_EQ(filesIn(users).value(QStringLiteral("mine.txt")), QByteArray("mine"));
    QDir(users).removeRecursively();
}

// Deleting goes through only once this computer has left the shared store. The test tries it first
// while syncing, where it must refuse and keep the files, and then again after a turn-off.
TEST_F(OldStoreOffTest, DeletingTheSharedContentEmptiesTheContainerAsListed)
{
    auto controller = launchWithJournal();
    switchOn(controller.get());
    // While this computer syncs with it, nothing is deleted.
    Outcome refused;
    controller->nukeCloudContainerWithBlock(refused.completion());
    ASSERT_TRUE(refused.wait());
    EXPECT_FALSE(refused.error.isNull());
    EXPECT_TRUE(alertShown(CoreDataControllerShared::DeleteContainerProblemTitle));
    EXPECT_FALSE(filesIn(cloudAttachments()).isEmpty());

    Outcome off;
    controller->turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(false, off.completion());
    ASSERT_TRUE(off.wait()) << shown();
    ASSERT_TRUE(off.error.isNull());
    // A hidden file is put in because a plain listing would miss it, and the folder would then not
    // be truly empty.
    writeFile(QDir(cloudAttachments()).filePath(QStringLiteral(".hidden")), "h");
    Outcome deleted;
    controller->nukeCloudContainerWithBlock(deleted.completion());
    ASSERT_TRUE(deleted.wait());
    EXPECT_TRUE(deleted.error.isNull()) << deleted.error.toString().toStdString();
    // The attachments folder itself stays, emptied, while the pictures folder, the logs and the
    // configuration file go entirely.
    EXPECT_TRUE(QFileInfo(cloudAttachments()).isDir());
    EXPECT_TRUE(QDir(cloudAttachments()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(cloudPictures()));
    EXPECT_FALSE(QFileInfo::exists(QDir(container.path()).filePath(QStringLiteral("QuendelLogs"))));
    EXPECT_FALSE(QFileInfo::exists(QDir(container.path()).filePath(CloudConfigurationFileManager::ConfigurationFileName)));
    EXPECT_TRUE(QFileInfo::exists(QDir(container.path()).filePath(platform::store::UbiquityIdentityFileName))) << "the account stays";
    // This computer's journal and files are its own now and stay.
    EXPECT_EQ(countOf(controller->managedObjectContext(), QStringLiteral("Person")), 2);
    // The two attachments the turn-off had copied back, which the deletion in the container must
    // not reach.
    EXPECT_EQ(filesIn(attachmentsFolder()).size(), 2);
}

// A turn-off killed while its copy was written leaves the copy and the copy's rollback journal in the data
// folder. The next turn-off makes its copy anew: the journal of the dead one must go with it, or it is taken
// for the new copy's and every later turn-off fails (or rolls foreign pages into the copy).
TEST_F(OldStoreOffTest, ATurnOffCutShortLeavesNothingThatStopsTheNext)
{
    auto controller = launchWithJournal();
    switchOn(controller.get());
    // The name the turn-off gives its copy in the data folder. SQLite looks for a rollback journal
    // under the database's name with "-journal" added, so a leftover one would be matched with a
    // new copy by name alone.
    const QString staged = QDir(dataFolder()).filePath(QStringLiteral("QuendelTurnOff.sqlite"));
    // The journal of a write transaction that never ended, as a kill leaves it: taken from a real one.
    QByteArray journal;
    {
        QTemporaryDir scratch;
        const QByteArray path = QFile::encodeName(scratch.filePath(QStringLiteral("j.sqlite")));
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.constData(), &db), SQLITE_OK);
        // The DELETE mode makes SQLite keep a "-journal" file. The table holds 60 rows of 3,000
        // bytes, about 180,000 in all, and the update changes every one of them with a cache of
        // only two pages, so pages have to be written out before any commit, and the journal with
        // them. The transaction is left open on purpose.
        ASSERT_EQ(sqlite3_exec(db,
                               "PRAGMA journal_mode=DELETE; PRAGMA cache_size=2; CREATE TABLE t(x);"
                               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 60) "
                               "INSERT INTO t SELECT randomblob(3000) FROM c;"
                               "BEGIN; UPDATE t SET x = randomblob(3000);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        QFile file(QString::fromUtf8(path) + QStringLiteral("-journal"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Has to be read before the ROLLBACK, which removes the journal file when it ends the
        // transaction.
        journal = file.readAll();
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // With an empty or nearly empty journal there would be nothing to roll back, and the test
    // would pass without having tried anything.
    ASSERT_GT(journal.size(), 512);
    // The shared store at rest, as a turn-off mostly finds it: its copy is then taken byte for byte.
    // (The watcher looks once the configuration file the switch-on wrote has settled, and imports.)
    QTest::qWait(int(platform::store::UbiquitousContentWatcher::SettleDelayMs) + 500);
    // Imports already begun have to finish first, or they could still be writing to the shared
    // store when it is copied.
    controller->loadedPersistentStoreCoordinator()->ubiquitousStore()->waitForImports();
    // Leaves what a killed turn-off would: a copy that is no usable database, and beside it the
    // journal of another file. Both bear the names the next turn-off is about to use.
    writeFile(staged, QByteArray(4096, '\x07'));
    writeFile(staged + QStringLiteral("-journal"), journal);
    const QStringList shared = peopleIn(sharedStorePath());
    Outcome outcome;
    controller->turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(false, outcome.completion());
    ASSERT_TRUE(outcome.wait()) << shown();
    EXPECT_TRUE(outcome.error.isNull()) << outcome.error.toString().toStdString() << shown();
    EXPECT_FALSE(iCloudEnabledInApp());
    // Equality with the shared list shows that no page of the foreign journal got into the copy,
    // which checking the error alone would not tell.
    EXPECT_EQ(peopleIn(storePath()), shared);
    EXPECT_FALSE(QFileInfo::exists(staged + QStringLiteral("-journal")));
    EXPECT_TRUE(noWorkFoldersLeft());
}
