/*
 * Makes backup archives and examines them largely from outside, with unzip, zipinfo and sqlite3,
 * so the code that wrote an archive does not vouch for itself. The usual path is a StoreOwner with
 * contacts and files, then makeFullBackup, whose result holds the path the completion block
 * received; a null path means failure. Three hooks reach into a running backup: the step hook, the
 * progress delegate and the disk sync watcher. The step hook and the watcher are global and
 * capture a test's locals, so each is cleared right after the backup it observes.
 */
#include "BackupFixture.h"

#include "QuendelKit/Infra/QDSSKeychain.h"

#include "Classes/Backups/QDAutomaticBackupController.h"

#include "platform/core/Clock.h"
#include "platform/core/DiskSync.h"
#include "platform/core/UserDefaults.h"
#include "platform/keychain/Keychain.h"


using namespace backup_test;

namespace {

// Keeps all kinds of calls in one list, so a test can compare their order and not just their
// number.
class RecordingDelegate : public BackupFileDelegate
{
public:
    void backupFileStartWithTotalFiles(quint64 total) override { calls << QStringLiteral("start %1").arg(total); }
    void backupFileAddedMainDB() override { calls << QStringLiteral("mainDB"); }
    void backupFileUpdateStatusWithLocalFiles(quint64 handled) override { calls << QStringLiteral("local %1").arg(handled); }
    QStringList calls;
};

struct Made
{
    QString path;
    // Counted because the completion block has to run exactly once, on success and on failure
    // alike.
    int blockCalls = 0;
};

// Relies on the block having run before createBackupForBackupType returns: the block writes into a
// local by reference, and the result is handed back right after the call.
Made makeFullBackup(const std::shared_ptr<BackupFileDelegate> &delegate = nullptr)
{
    Made made;
    BackupFile backup;
    backup.setDelegate(delegate);
    backup.createBackupForBackupType(BackupTypeFull, SharedAppGlobals::sharedAppGlobals().persistentCoordinatorForDatabaseUpdate(),
                                     [&](const QString &path, qint64 downloaded, qint64 failed) {
                                         ++made.blockCalls;
                                         made.path = path;
                                         // Neither count applies to these local backups, so both
                                         // stay 0 in success and failure.
                                         EXPECT_EQ(downloaded, 0);
                                         EXPECT_EQ(failed, 0);
                                     });
    return made;
}

using BackupFileTest = BackupTest;

TEST_F(BackupFileTest, AFullArchiveHoldsTheStoreTheFilesInStoreOrderAndTheDescriptionLast)
{
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("contract.pdf"), QStringLiteral("ann.jpg"));
    owner.addContact(QStringLiteral("Bo"), QStringLiteral("Sun"), QStringLiteral("Zoë notes.txt"));
    // A record whose file is gone, and one whose stored name would lead out of the folder.
    owner.addContact(QStringLiteral("Cy"), QStringLiteral("Fox"), QStringLiteral("missing.doc"), {}, false);
    // A stored name is data and may hold "..", which must not end up as a member name in the
    // archive.
    owner.addContact(QStringLiteral("Di"), QStringLiteral("Ray"), QStringLiteral("../../escape.txt"), {}, false);

    // Five records are expected in the calls: four attachments and one photo. Only three of the
    // files go into the archive, yet the count still runs to 5, so a progress display reaches its
    // end.
    auto delegate = std::make_shared<RecordingDelegate>();
    const Made made = makeFullBackup(delegate);
    ASSERT_EQ(made.blockCalls, 1);
    ASSERT_FALSE(made.path.isEmpty());
    EXPECT_EQ(QFileInfo(made.path).absolutePath(), QDir(documents()).absolutePath());
    EXPECT_TRUE(BackupFile::isFullArchiveName(QFileInfo(made.path).fileName())) << made.path.toStdString();

    // Attachments come first in record order and photos follow, so ann.jpg stands after Bo's file
    // although Ann was added first. missing.doc and ../../escape.txt are left out without failing
    // the backup.
    EXPECT_EQ(membersOf(made.path), (QStringList{QStringLiteral("data.db"), QStringLiteral("contract.pdf"),
                                                 QStringLiteral("Zoë notes.txt"), QStringLiteral("ann.jpg"),
                                                 QStringLiteral("BackupInfo.xml")}));
    // Every record is counted as handled, also those whose file was left out.
    EXPECT_EQ(delegate->calls, (QStringList{QStringLiteral("start 5"), QStringLiteral("mainDB"), QStringLiteral("local 1"),
                                            QStringLiteral("local 2"), QStringLiteral("local 3"),
                                            QStringLiteral("local 4"), QStringLiteral("local 5")}));
    // The standard tool unpacks it, and data.db is a whole store with the contacts.
    const QString out = QDir(documents()).filePath(QStringLiteral("check"));
    ASSERT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-q"), made.path, QStringLiteral("-d"), out}).code, 0);
    EXPECT_EQ(readFile(out + QStringLiteral("/contract.pdf")), QByteArray("attachment contract.pdf"));
    // "ok" is the integrity check's answer and 4 counts Ann, Bo, Cy and Di: a contact stays in the
    // store even when its file could not be packed. The archive carries data.db alone, so rows
    // still waiting in a write-ahead log would be missing from this count.
    EXPECT_EQ(run(QStringLiteral("sqlite3"), {out + QStringLiteral("/data.db"), QStringLiteral("PRAGMA integrity_check; SELECT count(*) FROM Person;")}).out,
              QStringLiteral("ok\n4\n"));
    EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/data.db-wal")));
    // No work file stays behind, and the date of the backup is noted.
    EXPECT_FALSE(QFileInfo::exists(QDir(platform::core::StandardPaths::dataFolder()).filePath(QStringLiteral("QuendelCopy.sqlite"))));
    EXPECT_TRUE(dataPlistValues().contains(BackupFile::LastBackupDateKey));
}

TEST_F(BackupFileTest, TheArchivedStoreIsACopyOfTheRecordsWithTheirLinksButNotOfTheCloudQueue)
{
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("contract.pdf"));
    owner.addContact(QStringLiteral("Bo"), QStringLiteral("Sun"), QStringLiteral("notes.txt"));
    // Puts one saved entry into the cloud queue, so that the count of 0 in the archived store
    // means it was left out and not that there was none.
    owner.context->performAndWait([&] {
        platform::store::ManagedObject *item = owner.context->insertNewObject(QStringLiteral("QDCloudProcessItem"));
        item->setValue(QStringLiteral("objectTableName"), QStringLiteral("Person"));
        ASSERT_TRUE(owner.context->save());
    });

    const Made made = makeFullBackup();
    ASSERT_FALSE(made.path.isEmpty());
    const QString out = QDir(documents()).filePath(QStringLiteral("check"));
    ASSERT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-q"), made.path, QStringLiteral("data.db"), QStringLiteral("-d"), out}).code, 0);
    const QString data = out + QStringLiteral("/data.db");
    // The join compares names rather than keys, so the copy may number its rows anew as long as
    // each file still belongs to its person.
    EXPECT_EQ(run(QStringLiteral("sqlite3"),
                  {data, QStringLiteral("SELECT f.fileName || ' of ' || p.displayName FROM FileAttachments f "
                                        "JOIN Person p ON f.person_pk = p.pk ORDER BY 1; "
                                        "SELECT count(*) FROM QDCloudProcessItem;")})
                  .out,
              QStringLiteral("contract.pdf of Ann Lee\nnotes.txt of Bo Sun\n0\n"));
    // A store of its own, not the live file's twin, and the work store is gone.
    const QString live = QDir(platform::core::StandardPaths::dataFolder()).filePath(QStringLiteral("Quendel.sqlite"));
    // The identifier lies in the store itself, so a plain copy of the file would carry the same
    // one. A different one shows that the records were copied into a new store.
    EXPECT_NE(platform::store::StoreCoordinator::metadataForPersistentStoreOfType(platform::store::StoreType::SQLite, data)
                  .value(platform::store::StoreUUIDKey),
              platform::store::StoreCoordinator::metadataForPersistentStoreOfType(platform::store::StoreType::SQLite, live)
                  .value(platform::store::StoreUUIDKey));
    EXPECT_FALSE(QFileInfo::exists(QDir(platform::core::StandardPaths::dataFolder()).filePath(QStringLiteral("QuendelAutoBackup.sqlite"))));
}

TEST_F(BackupFileTest, WithAPasscodeTheArchiveIsEncryptedWithIt)
{
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("contract.pdf"));
    ASSERT_TRUE(QDSSKeychain::setPassword(QStringLiteral("2468"), QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount));

    const Made locked = makeFullBackup();
    ASSERT_FALSE(locked.path.isEmpty());
    // The -t option makes unzip read and check the members, so a wrong password shows in its exit
    // code.
    EXPECT_NE(run(QStringLiteral("unzip"), {QStringLiteral("-P"), QStringLiteral("0000"), QStringLiteral("-t"), locked.path}).code, 0);
    const ToolRun right = run(QStringLiteral("unzip"), {QStringLiteral("-P"), QStringLiteral("2468"), QStringLiteral("-t"), locked.path});
    EXPECT_EQ(right.code, 0) << right.out.toStdString();
    // The text must match zipinfo's own layout, spaces included. It appears once for each
    // encrypted member: data.db, contract.pdf and BackupInfo.xml, so the description is locked as
    // well.
    EXPECT_EQ(run(QStringLiteral("zipinfo"), {QStringLiteral("-v"), locked.path})
                  .out.count(QStringLiteral("file security status:                           encrypted")),
              3);
    QFile::remove(locked.path);

    // The user turned encryption of archives off.
    platform::core::UserDefaults::standardUserDefaults()->setBool(false, BackupFile::PinEnabledDefaultKey);
    const Made open = makeFullBackup();
    ASSERT_FALSE(open.path.isEmpty());
    // No password is given here, so success shows that the members are readable without one
    // although the keychain still holds the passcode.
    EXPECT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-t"), open.path}).code, 0);
    // The passcode stays in the keychain until this call; left there, it could lock the archives
    // of a later test.
    QDSSKeychain::deletePasswordForService(QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount);
}

TEST_F(BackupFileTest, NoStoreOrAFailingMemberMeansNoArchiveAndAReportedFailure)
{
    // No store file at all: the block runs once with no path.
    {
        // Uses a BackupFile of its own instead of makeFullBackup, because the error is read from
        // the object afterwards.
        BackupFile backup;
        int calls = 0;
        // A start value that is not null, so a block that hands over null can be told from one
        // that does not run.
        QString got = QStringLiteral("unset");
        backup.createBackupForBackupType(BackupTypeFull, nullptr, [&](const QString &path, qint64, qint64) {
            ++calls;
            got = path;
        });
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(got.isNull());
        EXPECT_FALSE(backup.lastError().isNull());
    }
    // An attachment that goes away before the archive is written: no half archive appears.
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("vanishing.pdf"));
    const QString vanishing = QDir(attachmentsFolder()).filePath(QStringLiteral("vanishing.pdf"));
    // Files are only registered when they are added and are read when the archive is closed.
    // Removing the file between the two steps makes the closing fail, the latest point at which a
    // member can go missing.
    BackupFile::setStepHook([&](const QString &step) {
        if (step == QLatin1String("membersAdded"))
            QFile::remove(vanishing);
    });
    const Made made = makeFullBackup();
    // The hook outlives this test unless cleared, and it holds a reference to a local path.
    BackupFile::setStepHook({});
    EXPECT_EQ(made.blockCalls, 1);
    EXPECT_TRUE(made.path.isNull());
    const QStringList archives = QDir(documents()).entryList({QStringLiteral("*.zip")}, QDir::Files);
    EXPECT_TRUE(archives.isEmpty()) << archives.join(QLatin1Char(',')).toStdString();
    // The work copy of the store has to go on the failing path too, not only after a finished
    // backup.
    EXPECT_FALSE(QFileInfo::exists(QDir(platform::core::StandardPaths::dataFolder()).filePath(QStringLiteral("QuendelCopy.sqlite"))));
}

TEST_F(BackupFileTest, TheDropboxArchiveHoldsTheStoreAndTheDescription)
{
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("contract.pdf"));
    BackupFile backup;
    // This variant returns the path directly instead of calling a block.
    const QString path = backup.createBackup(BackupTypeDropbox);
    // The name is fixed and carries no date, so there is one such archive at a time in the folder.
    ASSERT_EQ(path, QDir(documents()).filePath(QStringLiteral("Quendel_Mac_Dropbox.zip")));
    // contract.pdf is absent although the contact has it: this kind of archive holds no
    // attachments.
    EXPECT_EQ(membersOf(path), (QStringList{QStringLiteral("data.db"), QStringLiteral("BackupInfo.xml")}));
    EXPECT_FALSE(QFileInfo::exists(QDir(documents()).filePath(QStringLiteral("tempdata.db"))));
}

TEST_F(BackupFileTest, OnlyOurDatedNamesCountAsFullArchives)
{
    const QDateTime when(QDate(2026, 3, 5), QTime(14, 7), Qt::UTC);
    const QString ours = BackupFile::generateBackupFileNameWithIsDropbox(false, when);
    EXPECT_TRUE(ours.startsWith(QStringLiteral("Quendel_Mac_v100_"))) << ours.toStdString();
    // Blanks, commas and colons are what a date written out in words and clock time would bring
    // along, and a colon is not allowed in file names everywhere.
    EXPECT_FALSE(ours.contains(QLatin1Char(' ')));
    EXPECT_FALSE(ours.contains(QLatin1Char(',')));
    EXPECT_FALSE(ours.contains(QLatin1Char(':')));
    EXPECT_EQ(BackupFile::generateBackupFileNameWithIsDropbox(true), QStringLiteral("Quendel_Mac_Dropbox.zip"));

    // Accepted are dates in words or digits, with or without an added counter such as _2 or _XX3.
    // Rejected are a plain space, another prefix, a small first letter, and whatever follows
    // ".zip", since such a file is not a finished archive.
    const QList<std::pair<QString, bool>> cases = {
        {ours, true},
        {QStringLiteral("Quendel_Mac_v410_Mar_5_2026_207_PM.zip"), true},
        {QStringLiteral("Quendel_Mac_v410_Mar_5_2026_207_PM_XX3.zip"), true},
        {QStringLiteral("Quendel_Mac_Dropbox.zip"), false},
        {QStringLiteral("Quendel_taxes.zip"), false},
        {QStringLiteral("Quendel_Mac_v410_Mar 5.zip"), false},
        {QStringLiteral("Quendel_Mac_v410_Mar_5.zip.part"), false},
        {QStringLiteral("Quendel_Mac_v100_20260305_140700_2.zip"), true},
        {QStringLiteral("Quendel_Mac_v100_20260305_140700_XX2.zip"), true},
        {QStringLiteral("Quendel_Mac_v100_20260305_140700.zip.part"), false},
        {QStringLiteral("Quendel_Mac_v100_20260305_140700.zip.Ab12Cd"), false},
        {QStringLiteral("quendel_Mac_v410_Mar_5.zip"), false},
        {QStringLiteral("Other_Mac_v410_Mar_5.zip"), false},
    };
    for (const auto &[name, expected] : cases)
        EXPECT_EQ(BackupFile::isFullArchiveName(name), expected) << name.toStdString();
}

TEST_F(BackupFileTest, ArchiveNamesAreKnownAsOursInEveryLanguage)
{
    // A time with an afternoon mark, where some languages write "p. m." with a no-break space or marks.
    const QDateTime when = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9), Qt::LocalTime);
    // The parts are year, month and day, then hour, minute and second: 5 March 2026, 14:07:09
    // gives 20260305_140709.
    const QString expected = QStringLiteral("Quendel_Mac_v100_20260305_140709.zip");
    // Several of these languages have digits of their own, so one expected name for all of them
    // shows that the language has no say in it.
    for (const QString &language : {QStringLiteral("es_US"), QStringLiteral("hi_IN"), QStringLiteral("de_DE"),
                                    QStringLiteral("th_TH"), QStringLiteral("ar_EG"), QStringLiteral("bn_BD"),
                                    QStringLiteral("my_MM"), QStringLiteral("en_US")}) {
        SCOPED_TRACE(language.toStdString());
        ScopedLanguage scoped(language);
        const QString name = BackupFile::generateBackupFileNameWithIsDropbox(false, when);
        EXPECT_EQ(name, expected);
        EXPECT_TRUE(BackupFile::isFullArchiveName(name));
    }

    // Names that earlier versions wrote in the words of the language stay ours, so they are still pruned.
    const QStringList worded = {
        QStringLiteral("Quendel_Mac_v100_5_de_mar_de_2026_207_P\u00A0M.zip"),
        QStringLiteral("Quendel_Mac_v100_5_\u092E\u093E\u0930\u094D\u091A_2026_207_PM.zip"),
        QStringLiteral("Quendel_Mac_v100_5_\u0E21\u0E35\u0E04_2026_1407.zip"),
        QStringLiteral("Quendel_Mac_v100_05032026_1407.zip"),
        QStringLiteral("Quendel_Mac_v100_5_Mar_2026_207\u202FPM.zip"),
    };
    // These hold no-break spaces, combining marks and letters outside ASCII, so a check limited to
    // ASCII letters and digits would reject them and the old archives would pile up. An ordinary
    // space still disqualifies a name, as the cases of the test above show.
    for (const QString &name : worded)
        EXPECT_TRUE(BackupFile::isFullArchiveName(name)) << name.toStdString();
}

TEST_F(BackupFileTest, EachBackupHasAFileOfItsOwnEvenWithinOneSecond)
{
    // The clock stands still, so all three backups ask for the same dated name and something
    // besides the time has to keep them apart.
    auto clock = std::make_shared<platform::core::ManualClock>(QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9), Qt::UTC));
    platform::core::ScopedClock scoped(clock);
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));

    const Made first = makeFullBackup();
    const Made second = makeFullBackup();
    const Made third = makeFullBackup();
    ASSERT_FALSE(first.path.isEmpty());
    ASSERT_FALSE(second.path.isEmpty());
    ASSERT_FALSE(third.path.isEmpty());
    // removeDuplicates returns how many entries it dropped, so 0 means three different paths.
    EXPECT_EQ(QStringList({first.path, second.path, third.path}).removeDuplicates(), 0);
    for (const QString &path : {first.path, second.path, third.path}) {
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
        EXPECT_TRUE(BackupFile::isFullArchiveName(QFileInfo(path).fileName())) << path.toStdString();
        // Reading each archive again at the end shows that a later backup did not overwrite an
        // earlier one.
        EXPECT_EQ(membersOf(path).first(), QStringLiteral("data.db"));
    }
}

// Reports the archive's writing to a callback, which runs while the archive exists only as a partial file.
class WritingDelegate : public BackupFileDelegate
{
public:
    explicit WritingDelegate(std::function<void()> whileWriting) : m_whileWriting(std::move(whileWriting)) {}
    void backupFileWritingProgress(double) override
    {
        // Progress can be reported many times during one backup; the callback runs at the first
        // report and is then dropped, so what it records describes one moment.
        if (m_whileWriting) {
            m_whileWriting();
            m_whileWriting = nullptr;
        }
    }

private:
    // Empty once it has run.
    std::function<void()> m_whileWriting;
};

TEST_F(BackupFileTest, AnArchiveGetsItsNameOnlyWholeAndWhatStoppedBackupsLeftGoes)
{
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("contract.pdf"));
    const QString folder = documents();
    // The start of a zip archive whose first member is data.db. The fixed part of the header is 4
    // + 22 + 4 = 30 bytes; its last four give a name length of 7 and an extra field of 0, so the
    // seven letters of "data.db" follow directly. The rest is filler.
    const QByteArray ourHead = QByteArray("PK\x03\x04", 4) + QByteArray(22, '\0') + QByteArray("\x07\x00\x00\x00", 4)
                               + QByteArray("data.db") + QByteArray(300, 'x');
    // What a stopped process leaves: our partial archives (also cut inside the first header), and the
    // library's temporary file of earlier versions beside the archive's name.
    const QStringList leftovers = {QStringLiteral("Quendel_Mac_v100_20260305_140709.zip.part"),
                                   QStringLiteral("Quendel_Mac_v100_20260305_140709_2.zip.part.Ab12Cd"),
                                   QStringLiteral("Quendel_Mac_v100_Mar_5_2026_207_PM.zip.x7Yz9Q"),
                                   QStringLiteral("Quendel_Mac_Dropbox.zip.part")};
    for (const QString &name : leftovers)
        writeFile(QDir(folder).filePath(name), ourHead);
    // Two bytes hold no member name to look at, so for this file the name alone must be enough to
    // call it ours.
    writeFile(QDir(folder).filePath(QStringLiteral("Quendel_Mac_v100_20260305_140710.zip.part")), "PK");
    // Files of the user's own that look alike but are not ours.
    const QStringList kept = {QStringLiteral("Quendel_Mac_v100_Mar_5_2026_207_PM.zip.backup"),
                              QStringLiteral("holiday.zip.part"), QStringLiteral("Quendel_Mac_v100_notes.txt.part"),
                              QStringLiteral("Quendel_Mac_v100_20260101_090000.zip")};
    // "backup" has six letters, just like a random ending such as x7Yz9Q, so the name cannot
    // settle it and the content must. The next two are the reverse, our content under names that
    // are not ours, and the last is a finished archive.
    writeFile(QDir(folder).filePath(kept[0]), "my own copy, not a zip");
    writeFile(QDir(folder).filePath(kept[1]), ourHead);
    writeFile(QDir(folder).filePath(kept[2]), ourHead);
    writeFile(QDir(folder).filePath(kept[3]), ourHead);

    // While an archive is written it has no name of its own yet, and a clean-up then leaves it alone.
    QStringList duringWriting;
    QStringList removedWhileWriting;
    // Runs in the middle of the writing: first a look at the folder, then a clean-up that meets
    // the very file being written.
    const Made made = makeFullBackup(std::make_shared<WritingDelegate>([&] {
        duringWriting = QDir(folder).entryList(QDir::Files);
        removedWhileWriting = BackupFile::removeUnfinishedArchives(folder);
    }));
    ASSERT_FALSE(made.path.isEmpty());
    EXPECT_FALSE(duringWriting.contains(QFileInfo(made.path).fileName()));
    // Compared by its start only, since the partial name may carry more characters after the
    // suffix.
    EXPECT_TRUE(std::any_of(duringWriting.begin(), duringWriting.end(), [&](const QString &name) {
        return name.startsWith(QFileInfo(made.path).fileName() + BackupFile::PartialSuffix);
    })) << duringWriting.join(QLatin1Char(',')).toStdString();
    for (const QString &name : removedWhileWriting)
        EXPECT_FALSE(name.startsWith(QFileInfo(made.path).fileName())) << name.toStdString();
    // Checks that the archive came out whole although a clean-up ran while it was being written.
    EXPECT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-tq"), made.path}).code, 0);

    // The next start clears what the stopped ones left, and nothing else.
    auto controller = QDAutomaticBackupController::create(owner.context);
    // Creating the controller is enough to start the clean-up, which may still be running; the
    // folder is looked at only after it is idle.
    controller->waitUntilIdle();
    for (const QString &name : leftovers + QStringList{QStringLiteral("Quendel_Mac_v100_20260305_140710.zip.part")})
        EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(name))) << name.toStdString();
    for (const QString &name : kept)
        EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(name))) << name.toStdString();
    EXPECT_TRUE(QFileInfo::exists(made.path));
}

// A backup exists for the day the computer fails: the archive's bytes are on the disk before it takes its name,
// and its name before the backup is reported made (after which the oldest automatic archive may go).
TEST_F(BackupFileTest, AnArchiveIsOnTheDiskBeforeItHasItsNameAndItsNameBeforeItIsReportedMade)
{
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("contract.pdf"));
    const QString folder = QDir(documents()).absolutePath();
    // Each sync in the backups folder, with whether a file of an archive's name was there then.
    QStringList syncs;
    // Called with the path of each file or folder that is synced. The watcher is global and refers
    // to locals of this test, so it is taken away as soon as the backup is done.
    platform::core::setDiskSyncWatcher([&](const QString &path) {
        // Syncs outside the backups folder, such as those of the store, say nothing about the
        // archive.
        if (!QFileInfo(path).absoluteFilePath().startsWith(folder))
            return;
        // Looks at the folder at the moment of the sync, which tells whether the renaming has
        // already happened.
        bool named = false;
        for (const QString &name : QDir(folder).entryList(QDir::Files))
            named = named || BackupFile::isFullArchiveName(name);
        syncs << QStringLiteral("%1 %2").arg(QFileInfo(path).absoluteFilePath() == folder ? QStringLiteral("folder")
                                                                                          : QStringLiteral("file"),
                                             named ? QStringLiteral("named") : QStringLiteral("unnamed"));
    });
    const Made made = makeFullBackup();
    platform::core::setDiskSyncWatcher(nullptr);
    ASSERT_FALSE(made.path.isEmpty());
    // First the partial file's bytes are synced, with no finished name in the folder. Then the
    // file is renamed, and the folder is synced so that the new name also lasts through a power
    // cut. Renaming first would put "named" into the first entry, and a backup that skipped the
    // folder would lack the second.
    EXPECT_EQ(syncs.join(QStringLiteral(", ")).toStdString(), "file unnamed, folder named");
}

// A backup stopped by the end of the process leaves its whole copies of the store in the data folder: the next
// start removes them, and nothing else there.
TEST_F(BackupFileTest, TheStoreCopiesOfAStoppedBackupAreRemovedAtTheNextStart)
{
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    const QDir data(platform::core::StandardPaths::dataFolder());
    // Both work copies, with the companion files SQLite can keep beside a database: -wal, -shm and
    // -journal.
    const QStringList leftovers = {QStringLiteral("QuendelCopy.sqlite"), QStringLiteral("QuendelCopy.sqlite-wal"),
                                   QStringLiteral("QuendelAutoBackup.sqlite"), QStringLiteral("QuendelAutoBackup.sqlite-shm"),
                                   QStringLiteral("QuendelAutoBackup.sqlite-journal")};
    for (const QString &name : leftovers)
        writeFile(data.filePath(name), QByteArray(4096, 'x'));
    // The second name begins like a work copy but has no ending of SQLite's, so a clean-up that
    // went by the beginning alone would delete it.
    const QStringList kept = {QStringLiteral("Quendel.sqlite"), QStringLiteral("QuendelCopy.sqlite.mine")};
    // Only this one is written; Quendel.sqlite is the live store that the owner above already has
    // open.
    writeFile(data.filePath(kept[1]), "the user's own");

    auto controller = QDAutomaticBackupController::create(owner.context);
    controller->waitUntilIdle();
    for (const QString &name : leftovers)
        EXPECT_FALSE(QFileInfo::exists(data.filePath(name))) << name.toStdString();
    for (const QString &name : kept)
        EXPECT_TRUE(QFileInfo::exists(data.filePath(name))) << name.toStdString();

    // A backup made afterwards works as ever and leaves none behind.
    const Made made = makeFullBackup();
    ASSERT_FALSE(made.path.isEmpty());
    // The backup uses some of these names for its own work, so they are checked once more after
    // it.
    for (const QString &name : leftovers)
        EXPECT_FALSE(QFileInfo::exists(data.filePath(name))) << name.toStdString();
}

TEST_F(BackupFileTest, APasscodeSetInThisRunEncryptsTheVeryNextArchive)
{
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    // At launch there was no passcode: the settings' flag was off when the defaults took it as their fallback.
    dataPlistValues().setValue(BackupFile::PinEnabledDefaultKey, false);
    // The defaults now hold a copy with the flag off, and the change to the settings below does
    // not reach that copy. Code that asked the defaults alone would go on finding encryption off
    // until the next launch.
    platform::core::UserDefaults::standardUserDefaults()->registerDefaults(dataPlistValues().snapshot());

    // The user sets a passcode: the keychain holds it and the settings' flag follows.
    ASSERT_TRUE(QDSSKeychain::setPassword(QStringLiteral("4711"), QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount));
    dataPlistValues().setValue(BackupFile::PinEnabledDefaultKey, true);

    const Made made = makeFullBackup();
    ASSERT_FALSE(made.path.isEmpty());
    // The wrong passcode has to fail as well; the right one on its own would also succeed on an
    // archive that is not encrypted.
    EXPECT_NE(run(QStringLiteral("unzip"), {QStringLiteral("-P"), QStringLiteral("0000"), QStringLiteral("-tq"), made.path}).code, 0);
    EXPECT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-P"), QStringLiteral("4711"), QStringLiteral("-tq"), made.path}).code, 0);
    QDSSKeychain::deletePasswordForService(QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount);
}

TEST_F(BackupFileTest, AKeychainThatCannotBeReadWhileTheLockIsOnMakesNoArchive)
{
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    const QString keychain = platform::keychain::Keychain::defaultFilePath();
    struct Case
    {
        const char *name;
        std::function<void()> damage;
        QVariant lockFlag; // invalid: not known
        bool archiveMade;
    };
    // A folder where the keychain file belongs: it cannot be read.
    const auto folder = [&] { QDir().mkpath(keychain); };
    // An unreadable keychain could hide a passcode. An open archive is therefore made only when
    // the lock is known to be off; a missing flag is treated like one that is on, because writing
    // the data unencrypted would be the worse mistake.
    const QList<Case> cases = {
        {"lock on", folder, true, false},
        {"lock not known", folder, QVariant(), false},
        {"lock off", folder, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The path can hold a file or the folder of the round before. QFile::remove deals with the
        // first and removeRecursively with the second, and whichever does not apply has no effect.
        QFile::remove(keychain);
        QDir(keychain).removeRecursively();
        c.damage();
        if (c.lockFlag.isValid())
            dataPlistValues().setValue(BackupFile::PinEnabledDefaultKey, c.lockFlag);
        else
            dataPlistValues().remove(BackupFile::PinEnabledDefaultKey);

        // Kept in the test's own hands so that the error can be read after the call.
        BackupFile backup;
        QString path = QStringLiteral("unset");
        backup.createBackupForBackupType(BackupTypeFull,
                                         SharedAppGlobals::sharedAppGlobals().persistentCoordinatorForDatabaseUpdate(),
                                         [&](const QString &made, qint64, qint64) { path = made; });
        if (c.archiveMade) {
            EXPECT_FALSE(path.isEmpty());
        } else {
            EXPECT_TRUE(path.isNull());
            // The message has to name the keychain, so that the cause is told apart from other
            // failures.
            EXPECT_TRUE(backup.lastError().localizedDescription().contains(QStringLiteral("keychain")))
                << backup.lastError().toString().toStdString();
            // The pattern ends in a star to catch partial files too: the refusal must leave no
            // piece of an archive.
            EXPECT_TRUE(QDir(documents()).entryList({QStringLiteral("*.zip*")}, QDir::Files).isEmpty());
        }
        // Empties the folder for the next round, so its check for no archive does not depend on
        // the order of the cases.
        for (const QString &name : QDir(documents()).entryList({QStringLiteral("*.zip*")}, QDir::Files))
            QFile::remove(QDir(documents()).filePath(name));
    }
    // Takes the folder away from the keychain's path, where it would keep later code from reading
    // or writing the keychain.
    QFile::remove(keychain);
    QDir(keychain).removeRecursively();
}

TEST_F(BackupFileTest, TheDescriptionFileHasItsExactBytesAndReadsTolerantly)
{
    // One setting present and one missing: in the bytes below, the first appears as 1 and the
    // second falls back to 0.
    dataPlistValues().setValue(QStringLiteral("display_setting_displayOrder"), qint64(1));
    dataPlistValues().remove(QStringLiteral("display_setting_sortOrder"));
    BackupInfo info = BackupInfo::initFromClient();
    info.setTotalContacts(QStringLiteral("12"));
    // Compared byte for byte, including the order of the elements, the missing indentation and the
    // single line break at the end.
    EXPECT_EQ(info.XMLData(), QByteArray("<?xml version=\"1.0\"?>\n<BackupData><SaveSourcesCount>0</SaveSourcesCount>"
                                         "<SaveClientVersion>1.0.0</SaveClientVersion><SaveClientOS>Mac</SaveClientOS>"
                                         "<SaveClientNameOrderFormat>1</SaveClientNameOrderFormat>"
                                         "<SaveClientSortOrderFormat>0</SaveClientSortOrderFormat>"
                                         "<SaveClientTotalContacts>12</SaveClientTotalContacts></BackupData>\n"));
    // Returns the path it wrote to, or null when writing fails.
    const QString written = info.write_to_xml_file();
    ASSERT_FALSE(written.isNull());
    EXPECT_EQ(written, SharedSettingController::sharedSettings().dataFilePath(QStringLiteral("BackupInfo.xml")));
    const BackupInfo back = BackupInfo::initFromXMLFile(written);
    EXPECT_EQ(back.nameOrderFormat(), QStringLiteral("1"));
    EXPECT_EQ(back.totalContacts(), QStringLiteral("12"));

    const QString path = QDir(documents()).filePath(QStringLiteral("info.xml"));
    struct Case
    {
        QByteArray bytes;
        // "?" means that the value is not compared; null means that the reader must find nothing.
        QString os;
        QString total;
    };
    // In the last case the reader may do as it likes with the external entity, as long as the
    // file's content does not appear. The built-in entities still have to be decoded, so &lt;b&gt;
    // becomes <b>.
    const QList<Case> cases = {
        // An element missing, an unknown one, another order.
        {"<?xml version=\"1.0\"?><BackupData><Extra>x</Extra><SaveClientOS>Mac</SaveClientOS>"
         "<SaveSourcesCount>0</SaveSourcesCount></BackupData>",
         QStringLiteral("Mac"), QString()},
        // Not XML, empty, entity tricks.
        {"PK\x03\x04 not xml", QString(), QString()},
        {"", QString(), QString()},
        {"<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
         "<BackupData><SaveClientOS>&e;</SaveClientOS><SaveClientTotalContacts>&lt;b&gt;</SaveClientTotalContacts></BackupData>",
         QStringLiteral("?"), QStringLiteral("<b>")},
    };
    for (const Case &c : cases) {
        writeFile(path, c.bytes);
        const BackupInfo read = BackupInfo::initFromXMLFile(path);
        // On Unix systems the file the entity points at normally has an entry for root, so that
        // word would show that it had been read.
        EXPECT_FALSE(read.OSVersion().contains(QStringLiteral("root"))) << c.bytes.constData();
        if (c.os != QLatin1String("?")) {
            EXPECT_EQ(read.OSVersion(), c.os) << c.bytes.constData();
            // QString treats null and empty as equal, so the comparison above cannot tell them
            // apart; a missing element has to give null.
            EXPECT_EQ(read.OSVersion().isNull(), c.os.isNull()) << c.bytes.constData();
        }
        EXPECT_EQ(read.totalContacts(), c.total);
        // None of the cases has a version element, so the field stays null even when the rest was
        // read.
        EXPECT_TRUE(read.clientVersion().isNull());
    }
    // No path and a path without a file both give an object with null fields, the same as
    // unreadable content.
    EXPECT_TRUE(BackupInfo::initFromXMLFile(QString()).OSVersion().isNull());
    EXPECT_TRUE(BackupInfo::initFromXMLFile(QDir(documents()).filePath(QStringLiteral("none.xml"))).OSVersion().isNull());
}

} // namespace
