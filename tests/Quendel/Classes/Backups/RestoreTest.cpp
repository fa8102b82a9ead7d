/*
 * Restores archives over a home that holds other data, and checks that the right side is there
 * afterwards, down to the names of the attachments. Typically prepare() makes an archive of the
 * "New" contacts, makeOldData() fills the emptied home, restore() runs the swap, and
 * expectOldData() or expectNewData() tells which side won. Because prepare() empties the home, it
 * has to run before the test's own StoreOwner exists. Step hooks and unpack limits are shared by
 * the whole process, so a test that sets them must put them back. The crash tests run this
 * executable again as a child that kills itself at a named step, and the parent then recovers the
 * child's home.
 */
#include "BackupFixture.h"

#include "Classes/Backups/DBFileRestore.h"

#include "QuendelKit/Infra/QDSSKeychain.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QuendelModel.h"

#include "platform/core/UserDefaults.h"
#include "platform/store/Model.h"
#include "platform/store/StoreCoordinator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace backup_test;

namespace {

// Where archives made for a test wait while the home is emptied (inside the process's home, beside the
// folders that emptying clears).
struct Shelf
{
    // Makes the folder on each call, which does nothing when it is there already, so a caller can
    // write to the returned path at once.
    QString path() const
    {
        const QString folder = quendel::test::processHome().path() + QStringLiteral("/shelf");
        QDir().mkpath(folder);
        return folder;
    }
    QString filePath(const QString &name) const { return QDir(path()).filePath(name); }
};

Shelf archiveShelf()
{
    return {};
}

// A home holding "New One" and "New Two" with an attachment and a picture, backed up and then emptied: the
// archive is kept outside the home. Then the home gets the "Old" data the restore is to replace.
QString prepare(const QString &password = QString())
{
    quendel::test::startWithEmptyHome();
    // The backup below is given no password; the one in the keychain is what encrypts the archive,
    // so it has to be stored first.
    if (!password.isEmpty())
        QDSSKeychain::setPassword(password, QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount);
    QString archive;
    {
        // The owner lives only in this scope, so it is gone before the home it works on is
        // emptied.
        StoreOwner owner;
        owner.addContact(QStringLiteral("New"), QStringLiteral("One"), QStringLiteral("new.pdf"), QStringLiteral("new-one.jpg"));
        owner.addContact(QStringLiteral("New"), QStringLiteral("Two"));
        BackupFile backup;
        backup.createBackupForBackupType(BackupTypeFull,
                                         SharedAppGlobals::sharedAppGlobals().persistentCoordinatorForDatabaseUpdate(),
                                         [&](const QString &path, qint64, qint64) { archive = path; });
    }
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a string.
    EXPECT_FALSE(archive.isEmpty());
    const QString kept = archiveShelf().filePath(QFileInfo(archive).fileName());
    // QFile::rename does not overwrite, so an archive of the same name from an earlier test has to
    // go first.
    QFile::remove(kept);
    EXPECT_TRUE(QFile::rename(archive, kept));
    // Only empties the home. The "Old" data is made by the caller, with a StoreOwner created after
    // this point.
    quendel::test::startWithEmptyHome();
    return kept;
}

// Hidden files count too, so a stray one fails a comparison, and sorting makes that comparison
// independent of the order on disk. A folder that does not exist gives an empty list.
QStringList filesIn(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

QString dataFile(const QString &name)
{
    return QDir(platform::core::StandardPaths::dataFolder()).filePath(name);
}

class RestoreTest : public BackupTest
{
protected:
    // The file names differ from those in the archive, so each file found after a restore shows
    // which side it came from.
    void makeOldData(StoreOwner &owner)
    {
        owner.addContact(QStringLiteral("Old"), QStringLiteral("Timer"), QStringLiteral("old.pdf"), QStringLiteral("old.jpg"));
    }

    // Runs a whole restore through the owner's controller and returns its result code. The owner's
    // context is let go of before the store is swapped and fetched again afterwards, on failure as
    // well, so that callers can read the contacts straight away. A context taken before the call
    // must not be used after it.
    int restore(StoreOwner &owner, const QString &archive, const QString &password = QString(), int type = RestoreTypeFile,
                bool *turnedCloudSyncOff = nullptr)
    {
        owner.context.reset();
        DBFileRestore restore;
        restore.setStoreController(owner.controller);
        // Tests for null, not for empty: the default argument leaves the password unset, while an
        // empty string that is not null would be passed on.
        if (!password.isNull())
            restore.setPword(password);
        const int result = restore.restore_db_file(archive, type);
        if (turnedCloudSyncOff)
            *turnedCloudSyncOff = restore.turnedCloudSyncOff();
        owner.context = owner.controller->managedObjectContext();
        return result;
    }

    // The old data, whole: store, attachments and pictures.
    void expectOldData(StoreOwner &owner)
    {
        // Whole lists are compared, so a new file that slipped in fails the check just as a
        // missing old one does.
        EXPECT_EQ(owner.contactNames(), QStringList{QStringLiteral("Old Timer")});
        EXPECT_EQ(filesIn(attachmentsFolder()), QStringList{QStringLiteral("old.pdf")});
        EXPECT_EQ(filesIn(picturesFolder()), QStringList{QStringLiteral("old.jpg")});
    }

    void expectNewData(StoreOwner &owner)
    {
        EXPECT_EQ(owner.contactNames(), (QStringList{QStringLiteral("New One"), QStringLiteral("New Two")}));
        EXPECT_EQ(filesIn(attachmentsFolder()), QStringList{QStringLiteral("new.pdf")});
        EXPECT_EQ(filesIn(picturesFolder()), QStringList{QStringLiteral("new-one.jpg")});
        // The name alone would not show an attachment that arrived empty or with other bytes.
        EXPECT_EQ(readFile(QDir(attachmentsFolder()).filePath(QStringLiteral("new.pdf"))), QByteArray("attachment new.pdf"));
    }

    // Call it once the store has been opened again: the replaced store, Quendel.sqlite.backup, is
    // kept until then after a swap. The last two checks are for folders that sit beside the
    // attachments folder, not inside it.
    void expectNoWorkFiles()
    {
        for (const QString &name : {QStringLiteral("extract"), QStringLiteral("Quendel.sqlite.tmp"),
                                    QStringLiteral("Quendel.sqlite.backup"), QStringLiteral("RestoreJournal.plist")})
            EXPECT_FALSE(QFileInfo::exists(dataFile(name))) << name.toStdString();
        EXPECT_FALSE(QFileInfo::exists(attachmentsFolder() + QStringLiteral(".restore")));
        EXPECT_FALSE(QFileInfo::exists(attachmentsFolder() + QStringLiteral(".previous")));
    }
};

TEST_F(RestoreTest, AFileRestoreReplacesTheStoreTheAttachmentsAndThePictures)
{
    const QString archive = prepare();
    StoreOwner owner;
    makeOldData(owner);
    // Stale files of an earlier failed restore must not come back as attachments.
    writeFile(dataFile(QStringLiteral("extract/stale.txt")), "stale");

    EXPECT_EQ(restore(owner, archive), RestoreResultSuccess);
    // Attachments are compared as a complete list, so stale.txt carried over from the extract
    // folder would fail here.
    expectNewData(owner);
    expectNoWorkFiles();
    EXPECT_TRUE(dataPlistValues().boolValue(DBFileRestore::RestoredKey));
}

// A restore unpacked and checked on a worker holds the unpacked archive until its swap: another restore
// meanwhile fails and changes nothing, and one let go of before its swap leaves nothing behind.
TEST_F(RestoreTest, ARestoreInTwoHalvesOwnsWhatItUnpackedUntilItsSwap)
{
    const QString archive = prepare();
    StoreOwner owner;
    makeOldData(owner);
    // This test calls the two halves itself instead of using restore(), so it also has to let go
    // of the context before the swap and fetch it again afterwards.
    owner.context.reset();

    auto first = std::make_shared<DBFileRestore>();
    first->setStoreController(owner.controller);
    // Stands for "not called back yet"; the wait below ends on any other value.
    int prepared = -1;
    DBFileRestore::prepareInBackground(first, archive, RestoreTypeFile,
                                       [&](int result, const platform::core::QDError &) { prepared = result; });
    // Waits up to 60 seconds while running the event loop, so a callback posted to this thread can
    // arrive. The callback writes to a local variable, which is why the test must not go on before
    // it has run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return prepared != -1; }, 60000));
    ASSERT_EQ(prepared, RestoreResultSuccess);
    // The first half is done: the checked store lies beside the current one, which has not been
    // replaced.
    EXPECT_TRUE(QFileInfo::exists(dataFile(QStringLiteral("Quendel.sqlite.tmp"))));

    {
        DBFileRestore second;
        second.setStoreController(owner.controller);
        platform::core::QDError error;
        EXPECT_EQ(second.restore_db_file(archive, RestoreTypeFile, &error), RestoreResultFailed);
        EXPECT_TRUE(error.localizedDescription().startsWith(QStringLiteral("Another restore is running.")))
            << error.localizedDescription().toStdString();
    }
    // Checked after the second restore has been destroyed, so this covers its cleaning up as well
    // as its refusal to run.
    EXPECT_TRUE(QFileInfo::exists(dataFile(QStringLiteral("Quendel.sqlite.tmp")))) << "the other took what it unpacked";
    owner.context = owner.controller->managedObjectContext();
    expectOldData(owner);
    // The context was needed to read the contacts; it goes again before the second half swaps the
    // store.
    owner.context.reset();

    EXPECT_EQ(first->finishRestore(), RestoreResultSuccess);
    // Destroyed before the checks, so that they see the folder as it is when the restore object is
    // gone.
    first.reset();
    owner.context = owner.controller->managedObjectContext();
    expectNewData(owner);
    expectNoWorkFiles();

    // Unpacked, then let go of: the current data stays, nothing unpacked is left, and the next restore runs.
    owner.context.reset();
    {
        DBFileRestore abandoned;
        abandoned.setStoreController(owner.controller);
        // Prepared but never finished, so its destructor has to remove the unpacked files and give
        // up the hold on them. The full restore further down would be refused if the hold were
        // still there.
        ASSERT_EQ(abandoned.prepareRestore(archive, RestoreTypeFile), RestoreResultSuccess);
    }
    expectNoWorkFiles();
    EXPECT_EQ(restore(owner, archive), RestoreResultSuccess);
    expectNewData(owner);
}

// The restored data is not the data in CloudSync: a restore turns CloudSync off, keeping the token it leaves as
// such. A restore that ends with the previous data in place leaves CloudSync as it was, token and all.
TEST_F(RestoreTest, ARestoreTurnsCloudSyncOffUnlessItEndsWithThePreviousData)
{
    const QString archive = prepare();
    StoreOwner owner;
    makeOldData(owner);
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    const platform::cloud::ChangeToken before(QByteArray("token of the journal in use"));
    defaults->setInteger(1, QDCloudKitSyncManager::CloudKitUserStateKey);
    QDCloudKitDataSyncOperation::setPrivateZoneChangeToken(before);
    // With no such token at the start, finding none after the failed restore shows that the
    // restore did not record one.
    defaults->removeObjectForKey(QDCloudKitDataSyncOperation::LeftCloudChangeTokenKey);

    // The restored store turns out not to load (the disk spoilt it after its check): the previous data comes back.
    DBFileRestore::setStepHook([](const QString &step) {
        // This step comes after storeChecked, so the store has already passed its check and the
        // damage can show only when it is loaded.
        if (step == QLatin1String("storeSwapped"))
            writeFile(dataFile(CoreDataControllerShared::LocalStoreFileName), QByteArray(4096, 'x'));
    });
    // Starts as true, so that the false expected below must have been written by the restore.
    bool turnedOff = true;
    EXPECT_EQ(restore(owner, archive, QString(), RestoreTypeFile, &turnedOff), RestoreResultFailed);
    EXPECT_FALSE(turnedOff);
    // The hook is static and would spoil the next restore's store too, so it goes before that one
    // runs.
    DBFileRestore::setStepHook({});
    expectOldData(owner);
    EXPECT_EQ(defaults->integerForKey(QDCloudKitSyncManager::CloudKitUserStateKey), 1);
    EXPECT_EQ(QDCloudKitDataSyncOperation::privateZoneChangeToken().data(), before.data());
    EXPECT_TRUE(QDCloudKitDataSyncOperation::tokenWhenLeftCloud().isNull());

    EXPECT_EQ(restore(owner, archive, QString(), RestoreTypeFile, &turnedOff), RestoreResultSuccess);
    EXPECT_TRUE(turnedOff);
    expectNewData(owner);
    EXPECT_FALSE(SharedSettingController::sharedSettings().isCloudKitEnabled());
    // The token has moved: none is in use any more, and the one that was in use is now found as
    // the token at leaving.
    EXPECT_TRUE(QDCloudKitDataSyncOperation::privateZoneChangeToken().isNull());
    EXPECT_EQ(QDCloudKitDataSyncOperation::tokenWhenLeftCloud().data(), before.data());

    // With CloudSync off there is nothing to turn off.
    EXPECT_EQ(restore(owner, archive, QString(), RestoreTypeFile, &turnedOff), RestoreResultSuccess);
    EXPECT_FALSE(turnedOff);
}

TEST_F(RestoreTest, ADropboxRestoreReplacesOnlyTheStore)
{
    const QString archive = prepare();
    StoreOwner owner;
    makeOldData(owner);
    EXPECT_EQ(restore(owner, archive, QString(), RestoreTypeDropbox), RestoreResultSuccess);
    EXPECT_EQ(owner.contactNames(), (QStringList{QStringLiteral("New One"), QStringLiteral("New Two")}));
    // The archive holds new.pdf as well, so finding old.pdf alone shows that the restore type
    // decides what is replaced, not the content of the archive.
    EXPECT_EQ(filesIn(attachmentsFolder()), QStringList{QStringLiteral("old.pdf")});
}

TEST_F(RestoreTest, EncryptedArchivesNeedTheirPasscode)
{
    const QString archive = prepare(QStringLiteral("1357"));
    // prepare() had put the passcode in the keychain. Without it there, the outcome depends only
    // on what each call below passes.
    QDSSKeychain::deletePasswordForService(QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount);
    StoreOwner owner;
    makeOldData(owner);
    EXPECT_TRUE(DBFileRestore::doesFileHavePassword(archive));

    // No passcode and a wrong one give the same code and leave the old data in place. All three
    // attempts share one owner, so a failed attempt must not stand in the way of the next.
    EXPECT_EQ(restore(owner, archive), RestoreResultWrongPassword);
    expectOldData(owner);
    EXPECT_EQ(restore(owner, archive, QStringLiteral("0000")), RestoreResultWrongPassword);
    expectOldData(owner);
    EXPECT_EQ(restore(owner, archive, QStringLiteral("1357")), RestoreResultSuccess);
    expectNewData(owner);
}

TEST_F(RestoreTest, ArchivesOfTheZipToolRestore)
{
    const QString ours = prepare();
    // Unpacked and packed again by the standard tool, with a password.
    const QString unpacked = archiveShelf().filePath(QStringLiteral("unpacked"));
    // unzip asks before it overwrites a file, so the folder must not hold anything from an earlier
    // run.
    QDir(unpacked).removeRecursively();
    ASSERT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-q"), ours, QStringLiteral("-d"), unpacked}).code, 0);
    const QString theirs = archiveShelf().filePath(QStringLiteral("theirs.zip"));
    // zip adds to an archive that exists already, which would mix in members from an earlier run.
    QFile::remove(theirs);
    QProcess zip;
    // Packing "." from inside the folder gives member names relative to it, so data.db stays at
    // the top level of the archive.
    zip.setWorkingDirectory(unpacked);
    zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-P"), QStringLiteral("pw"), QStringLiteral("-r"),
                                      theirs, QStringLiteral(".")});
    ASSERT_TRUE(zip.waitForFinished());
    ASSERT_EQ(zip.exitCode(), 0);

    StoreOwner owner;
    makeOldData(owner);
    EXPECT_TRUE(DBFileRestore::doesFileHavePassword(theirs));
    EXPECT_EQ(restore(owner, theirs, QStringLiteral("pw")), RestoreResultSuccess);
    expectNewData(owner);
}

TEST_F(RestoreTest, FailuresLeaveTheCurrentDataWhole)
{
    const QString archive = prepare();
    const QString shelf = archiveShelf().path();

    // Archives that must fail, each with its code.
    const QString notZip = shelf + QStringLiteral("/notzip.zip");
    writeFile(notZip, "this is no archive");
    const QString noStore = shelf + QStringLiteral("/nostore.zip");
    const QString badStore = shelf + QStringLiteral("/badstore.zip");
    const QString hostile = shelf + QStringLiteral("/hostile.zip");
    {
        writeFile(shelf + QStringLiteral("/src/readme.txt"), "no store here");
        // The member has the right name and opens with the words of a SQLite header, yet it is no
        // database. It gets past the search for a store and has to fail when the store is checked.
        writeFile(shelf + QStringLiteral("/bad/data.db"), "SQLite format 3 but not really a store at all");
        QFile::remove(noStore);
        QFile::remove(badStore);
        QProcess zip;
        zip.setWorkingDirectory(shelf + QStringLiteral("/src"));
        zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), noStore, QStringLiteral("readme.txt")});
        ASSERT_TRUE(zip.waitForFinished());
        zip.setWorkingDirectory(shelf + QStringLiteral("/bad"));
        zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), badStore, QStringLiteral("data.db")});
        ASSERT_TRUE(zip.waitForFinished());
        // A member whose name climbs out of the extract folder, beside a good store.
        const QString unpacked = shelf + QStringLiteral("/good");
        QDir(unpacked).removeRecursively();
        ASSERT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-q"), archive, QStringLiteral("-d"), unpacked}).code, 0);
        // Python's zipfile writes the member name as it is given, with both of its steps upwards.
        ASSERT_EQ(run(QStringLiteral("python3"), {QStringLiteral("-c"),
                                                  QStringLiteral("import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                                                                 "z.write(sys.argv[2],'data.db'); z.writestr('../../escaped.txt','x'); z.close()"),
                                                  hostile, unpacked + QStringLiteral("/data.db")})
                      .code,
                  0);
    }
    struct Case
    {
        QString archive;
        QString password;
        int result;
    };
    // The same file that is no archive gives two codes: a plain failure without a password, and a
    // wrong password when one was given. An archive without data.db has a code of its own, while
    // one with an unusable data.db is a plain failure. missing.zip is never created.
    const QList<Case> cases = {
        {notZip, QString(), RestoreResultFailed},
        {notZip, QStringLiteral("pw"), RestoreResultWrongPassword},
        {noStore, QString(), RestoreResultNoDatabase},
        {badStore, QString(), RestoreResultFailed},
        {hostile, QString(), RestoreResultFailed},
        {shelf + QStringLiteral("/missing.zip"), QString(), RestoreResultFailed},
    };
    // One owner serves all the cases, so the data must survive each failure in turn and the
    // controller must stay usable.
    StoreOwner owner;
    makeOldData(owner);
    for (const Case &c : cases) {
        SCOPED_TRACE(QFileInfo(c.archive).fileName().toStdString());
        // Stale work files of an earlier run are cleared, never used.
        writeFile(dataFile(QStringLiteral("Quendel.sqlite.tmp")), "stale");
        EXPECT_EQ(restore(owner, c.archive, c.password), c.result);
        expectOldData(owner);
        EXPECT_FALSE(QFileInfo::exists(dataFile(QStringLiteral("RestoreJournal.plist"))));
        EXPECT_FALSE(QFileInfo::exists(dataFile(QStringLiteral("escaped.txt"))));
        // Where the member would land: from the extract folder, one ".." leads to the data folder
        // and the second to its parent.
        EXPECT_FALSE(QFileInfo::exists(QDir(platform::core::StandardPaths::dataFolder()).filePath(QStringLiteral("../escaped.txt"))));
    }
}

// Writes a zip with Python's zipfile from a small script; `members` is Python code that fills the archive `z`.
void pythonZip(const QString &archive, const QString &members, const QStringList &arguments = {})
{
    QFile::remove(archive);
    // With -c, sys.argv[1] is the archive and the extra arguments start at sys.argv[2]. The
    // members code runs at the top level of the script, so its lines must not be indented.
    const ToolRun made = run(QStringLiteral("python3"),
                             QStringList{QStringLiteral("-c"),
                                         QStringLiteral("import zipfile, sys\n"
                                                        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n")
                                             + members + QStringLiteral("\nz.close()\n"),
                                         archive}
                                 + arguments);
    // In a helper, ASSERT returns only from the helper: the calling test is marked as failed but
    // goes on.
    ASSERT_EQ(made.code, 0) << made.out.toStdString();
}

TEST_F(RestoreTest, AFailedRestoreSaysWhatFailed)
{
    const QString archive = prepare();
    const QString shelf = archiveShelf().path();
    const QString unpacked = shelf + QStringLiteral("/good");
    QDir(unpacked).removeRecursively();
    ASSERT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-q"), archive, QStringLiteral("-d"), unpacked}).code, 0);
    const QString store = unpacked + QStringLiteral("/data.db");

    const QString truncated = shelf + QStringLiteral("/truncated.zip");
    // A zip keeps its directory at the end, so the first half still begins like an archive but has
    // lost its list of members. That sets it apart from the file that is no zip at all.
    writeFile(truncated, readFile(archive).left(int(QFileInfo(archive).size() / 2)));
    const QString damaged = shelf + QStringLiteral("/damaged.zip");
    {
        // Stored members, so that one changed byte of the store's data fails its checksum.
        pythonZip(damaged, QStringLiteral("z.write(sys.argv[2], 'data.db', zipfile.ZIP_STORED)"), {store});
        QByteArray bytes = readFile(damaged);
        // Byte 2000 lies within the store's data: the header before it takes 30 bytes plus 7 for
        // the name data.db, so the data starts at byte 37. XOR with a value other than zero always
        // changes the byte.
        bytes[2000] = char(bytes[2000] ^ 0x5a);
        writeFile(damaged, bytes);
    }
    const QString link = shelf + QStringLiteral("/link.zip");
    // The upper 16 bits of external_attr hold the Unix mode, here that of a symbolic link, and the
    // member's data is the link's target. The member after it, linkdir/x, would be written through
    // that link if the link were ever made.
    pythonZip(link, QStringLiteral("z.write(sys.argv[2], 'data.db')\n"
                                   "i = zipfile.ZipInfo('linkdir'); i.external_attr = (0o120777 << 16); i.create_system = 3\n"
                                   "z.writestr(i, '/etc')\n"
                                   "z.writestr('linkdir/x', 'x')"),
              {store});
    // 48 MB of zeros beside a good store: a few hundred kilobytes of archive.
    const QString bomb = shelf + QStringLiteral("/bomb.zip");
    // The loop writes 48 times 1,048,576 bytes, 50,331,648 in all, which pack down to very little.
    // This case runs with the default limits, so it is the proportion of unpacked to packed size
    // that the expected message is about.
    pythonZip(bomb, QStringLiteral("z.write(sys.argv[2], 'data.db')\n"
                                   "w = z.open('bomb.bin', 'w', force_zip64=True)\n"
                                   "for i in range(48): w.write(bytes(1 << 20))\n"
                                   "w.close()"),
              {store});
    const QString slip = shelf + QStringLiteral("/slip.zip");
    pythonZip(slip, QStringLiteral("z.write(sys.argv[2], 'data.db')\nz.writestr('../../escaped.txt', 'x')"), {store});
    const QString newer = shelf + QStringLiteral("/newer.zip");
    {
        const QString newerStore = shelf + QStringLiteral("/newer/data.db");
        QDir(shelf + QStringLiteral("/newer")).removeRecursively();
        QDir().mkpath(shelf + QStringLiteral("/newer"));
        {
            // One version above the program's own. The store is written by the real coordinator
            // and is a proper store file, so the version is what the restore has to object to.
            auto model = std::make_shared<platform::store::ManagedObjectModel>(QuendelModel::ModelName,
                                                                              QuendelModel::ModelVersion + 1);
            model->addEntity(platform::store::EntityDescription(QStringLiteral("Person")));
            // The coordinator ends with this scope, before the store file is packed.
            platform::store::StoreCoordinator coordinator(model);
            platform::core::QDError error;
            ASSERT_TRUE(coordinator.addPersistentStore(platform::store::StoreType::SQLite, newerStore, {}, &error))
                << error.toString().toStdString();
        }
        pythonZip(newer, QStringLiteral("z.write(sys.argv[2], 'data.db')"), {newerStore});
    }
    const QString foreign = shelf + QStringLiteral("/foreign.zip");
    {
        const QString foreignStore = shelf + QStringLiteral("/foreign.db");
        QFile::remove(foreignStore);
        // A sound SQLite database with a table the program does not know, so it is refused for not
        // being a store of this program and not for damage.
        ASSERT_EQ(run(QStringLiteral("sqlite3"), {foreignStore, QStringLiteral("CREATE TABLE foo(x); INSERT INTO foo VALUES (1);")}).code, 0);
        pythonZip(foreign, QStringLiteral("z.write(sys.argv[2], 'data.db')"), {foreignStore});
    }

    // Two ways to make the good archive fail: a limit of 1000 bytes in total, less than its store
    // alone takes, and a disk that reports 1,048,576 free bytes for any path, so no real disk has
    // to be filled.
    platform::zip::UnpackLimits small;
    small.maxTotal = 1000;
    platform::zip::UnpackLimits fullDisk;
    fullDisk.freeBytes = [](const QString &) { return qint64(1) << 20; };
    struct Case
    {
        const char *name;
        QString archive;
        std::optional<platform::zip::UnpackLimits> limits;
        QString says;
    };
    // Empty limits reach the restore as nullopt, the value that also brings the defaults back
    // after each case. Each text is only the telling part of the message, which is searched for
    // and not compared whole.
    const QList<Case> cases = {
        {"not a zip", shelf + QStringLiteral("/notzip.zip"), {}, QStringLiteral("not a zip archive")},
        {"cut in half", truncated, {}, QStringLiteral("incomplete or damaged")},
        {"a damaged member", damaged, {}, QStringLiteral("The backup is damaged: \u201cdata.db\u201d cannot be unpacked")},
        {"a link member", link, {}, QStringLiteral("holds a link (\u201clinkdir\u201d)")},
        {"a bomb", bomb, {}, QStringLiteral("far more than archived data ever takes")},
        {"members outside the folder", slip, {}, QStringLiteral("outside Quendel\u2019s data folder")},
        {"a store of a newer version", newer, {}, QStringLiteral("made by a newer version of Quendel")},
        {"a store of another program", foreign, {}, QStringLiteral("cannot be opened")},
        {"more than a backup may hold", archive, small, QStringLiteral("the most a backup may hold")},
        {"a disk without room", archive, fullDisk, QStringLiteral("not enough free disk space")},
    };
    // Written again here, so that this test does not depend on another one having run before it.
    writeFile(shelf + QStringLiteral("/notzip.zip"), "this is no archive");
    StoreOwner owner;
    makeOldData(owner);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DBFileRestore::setUnpackLimitsForTesting(c.limits);
        owner.context.reset();
        // Done by hand and not with restore(), because the error and the failure message are
        // needed as well as the code.
        DBFileRestore restore;
        restore.setStoreController(owner.controller);
        platform::core::QDError error;
        const int result = restore.restore_db_file(c.archive, RestoreTypeFile, &error);
        owner.context = owner.controller->managedObjectContext();
        // The limits are static, so they are put back before the checks and before the next case
        // runs.
        DBFileRestore::setUnpackLimitsForTesting(std::nullopt);
        EXPECT_EQ(result, RestoreResultFailed);
        EXPECT_TRUE(error.localizedDescription().contains(c.says)) << error.localizedDescription().toStdString();
        EXPECT_EQ(restore.failureMessage(), error.localizedDescription());
        // The message makes a promise to the user, and expectOldData() below holds the restore to
        // it.
        EXPECT_TRUE(error.localizedDescription().endsWith(QStringLiteral("Your current data is unchanged.")));
        expectOldData(owner);
        expectNoWorkFiles();
        EXPECT_FALSE(QFileInfo::exists(QDir(attachmentsFolder()).filePath(QStringLiteral("bomb.bin"))));
    }
    // The good archive under the default limits: the limits never stand in the way of a real backup.
    EXPECT_EQ(restore(owner, archive), RestoreResultSuccess);
    expectNewData(owner);
}

TEST_F(RestoreTest, WhatAStoppedRestoreLeftIsClearedAndTheReplacedStoreGoesOnceTheStoreOpens)
{
    StoreOwner owner;
    makeOldData(owner);
    owner.context.reset();
    // Lets go of the store before the leftovers are laid out, so that the next owner opens it
    // afresh as a new start of the program would.
    owner.controller.reset();
    writeFile(dataFile(QStringLiteral("extract/new.pdf")), "unpacked");
    writeFile(dataFile(QStringLiteral("Quendel.sqlite.tmp")), "on its way in");
    writeFile(dataFile(QStringLiteral("Quendel.sqlite.tmp-wal")), "its log");
    // Both settings leftovers have six characters after ".plist.", while notes.plist.old further
    // down has three and must stay.
    writeFile(dataFile(QStringLiteral("data.plist.Ab12Cd")), "half a settings file");
    writeFile(dataFile(QStringLiteral("ContactsReferenceIdentifiers.plist.x7Yz9Q")), "half a list");
    ASSERT_TRUE(QFile::copy(dataFile(QStringLiteral("Quendel.sqlite")), dataFile(QStringLiteral("Quendel.sqlite.backup"))));
    // Not ours to remove: a settings file of another name pattern.
    writeFile(dataFile(QStringLiteral("notes.plist.old")), "keep");

    // The next start: the leftovers go before the store opens, the replaced store once it has opened.
    StoreOwner next;
    for (const QString &name : {QStringLiteral("extract"), QStringLiteral("Quendel.sqlite.tmp"),
                                QStringLiteral("Quendel.sqlite.tmp-wal"), QStringLiteral("data.plist.Ab12Cd"),
                                QStringLiteral("ContactsReferenceIdentifiers.plist.x7Yz9Q"),
                                QStringLiteral("Quendel.sqlite.backup")})
        EXPECT_FALSE(QFileInfo::exists(dataFile(name))) << name.toStdString();
    EXPECT_TRUE(QFileInfo::exists(dataFile(QStringLiteral("notes.plist.old"))));
    expectOldData(next);

    // With a swap still recorded, the replaced store stays until that store has opened.
    writeFile(dataFile(QStringLiteral("RestoreJournal.plist")), "pending");
    writeFile(dataFile(QStringLiteral("Quendel.sqlite.backup")), "the way back");
    // The first call finds the journal and leaves the replaced store alone; the second, with the
    // journal gone, removes it. Removing it earlier would take away the way back from a swap that
    // is not finished.
    DBFileRestore::restoredStoreOpened();
    EXPECT_TRUE(QFileInfo::exists(dataFile(QStringLiteral("Quendel.sqlite.backup"))));
    QFile::remove(dataFile(QStringLiteral("RestoreJournal.plist")));
    DBFileRestore::restoredStoreOpened();
    EXPECT_FALSE(QFileInfo::exists(dataFile(QStringLiteral("Quendel.sqlite.backup"))));
}

TEST_F(RestoreTest, AStoreOfTheOlderSharedCloudStoreRestoresWithAWarning)
{
    const QString archive = prepare();
    const QString unpacked = archiveShelf().filePath(QStringLiteral("cloud"));
    QDir(unpacked).removeRecursively();
    ASSERT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-q"), archive, QStringLiteral("-d"), unpacked}).code, 0);
    // The metadata is read, given one more entry and written back whole, so that the entries the
    // store already had are kept.
    QVariantMap metadata = platform::store::StoreCoordinator::metadataForPersistentStoreOfType(
        platform::store::StoreType::SQLite, unpacked + QStringLiteral("/data.db"));
    metadata.insert(QStringLiteral("com.apple.coredata.ubiquity.token"), QStringLiteral("token"));
    ASSERT_TRUE(platform::store::StoreCoordinator::setMetadataForPersistentStoreOfType(
        metadata, platform::store::StoreType::SQLite, unpacked + QStringLiteral("/data.db")));
    const QString cloud = archiveShelf().filePath(QStringLiteral("cloud.zip"));
    QFile::remove(cloud);
    QProcess zip;
    zip.setWorkingDirectory(unpacked);
    zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), cloud, QStringLiteral(".")});
    ASSERT_TRUE(zip.waitForFinished());

    StoreOwner owner;
    makeOldData(owner);
    // This code is not a failure: the new data is in place. A caller must not treat every result
    // other than RestoreResultSuccess as "nothing was changed".
    EXPECT_EQ(restore(owner, cloud), RestoreResultCloudStore);
    expectNewData(owner);
}

// ---- Crash test: a child process restores (or backs up) and is stopped at one of its steps ----

TEST(RestoreCrash, Child)
{
    // In an ordinary run of the tests the variable is not set and this test skips itself; the
    // parent test sets it for its child.
    const QString step = qEnvironmentVariable("QUENDEL_RESTORE_CRASH_STEP");
    if (step.isEmpty())
        GTEST_SKIP() << "runs only as the child of RestoreCrash.StoppedAtAnyStepLeavesOldOrNewDataWhole";
    qunsetenv("isUITest");
    const QString archive = prepare();
    // Tell the parent where this child's home is before anything can stop it.
    {
        // The file is closed at the end of this scope, which writes out its buffer; SIGKILL would
        // lose anything still buffered. Without the path the parent could not find what the child
        // left.
        QFile report(qEnvironmentVariable("QUENDEL_RESTORE_CRASH_REPORT"));
        ASSERT_TRUE(report.open(QIODevice::WriteOnly));
        report.write(quendel::test::processHome().path().toUtf8());
    }
    // SIGKILL cannot be caught, so no destructor or exit handler runs and the files stay just as
    // they were at that step.
    auto stopAt = [step](const QString &name) {
        if (name == step)
            std::raise(SIGKILL);
    };
    // Set only after prepare(), which makes a backup of its own and would otherwise be stopped at
    // the first backup step, before there was an archive.
    DBFileRestore::setStepHook(stopAt);
    BackupFile::setStepHook(stopAt);
    StoreOwner owner;
    owner.addContact(QStringLiteral("Old"), QStringLiteral("Timer"), QStringLiteral("old.pdf"), QStringLiteral("old.jpg"));
    // These three steps belong to making a backup; all other names are steps of a restore.
    if (step == QLatin1String("storeCopied") || step == QLatin1String("membersAdded") ||
        step == QLatin1String("archiveWritten")) {
        BackupFile backup;
        backup.createBackupForBackupType(BackupTypeFull,
                                         SharedAppGlobals::sharedAppGlobals().persistentCoordinatorForDatabaseUpdate(),
                                         [](const QString &, qint64, qint64) {});
    } else {
        owner.context.reset();
        DBFileRestore restore;
        restore.setStoreController(owner.controller);
        restore.restore_db_file(archive, RestoreTypeFile);
    }
    // A child that gets this far ends by the same signal, before the owner's destructor runs. A
    // normal exit therefore means that it returned earlier, for example on a failed assertion.
    std::raise(SIGKILL);
}

TEST(RestoreCrash, StoppedAtAnyStepLeavesOldOrNewDataWhole)
{
    // The order matters, as the checks below compare positions in this list. The first three are
    // backup steps, and the rest must stand in the order in which a restore passes them.
    const QStringList steps = {QStringLiteral("storeCopied"),      QStringLiteral("membersAdded"),
                               QStringLiteral("archiveWritten"),   QStringLiteral("extracted"),
                               QStringLiteral("storeChecked"),     QStringLiteral("staged"),
                               QStringLiteral("storeClosed"),      QStringLiteral("journalWritten"),
                               QStringLiteral("attachmentsSwapped"), QStringLiteral("picturesSwapped"),
                               QStringLiteral("storeSwapped"),     QStringLiteral("journalRemoved"),
                               QStringLiteral("reloaded")};
    QTemporaryDir reports;
    for (const QString &step : steps) {
        SCOPED_TRACE(step.toStdString());
        const QString report = reports.filePath(step);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUENDEL_RESTORE_CRASH_STEP"), step);
        env.insert(QStringLiteral("QUENDEL_RESTORE_CRASH_REPORT"), report);
        child.setProcessEnvironment(env);
        // Starts this same executable with a filter that lets only the child test run.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=RestoreCrash.Child")});
        ASSERT_TRUE(child.waitForStarted());
        ASSERT_TRUE(child.waitForFinished(120000));
        EXPECT_EQ(child.exitStatus(), QProcess::CrashExit) << child.readAll().toStdString();
        // An empty report means that the child ended before it had told where its home is, so
        // there is nothing to examine.
        const QString home = QString::fromUtf8(readFile(report));
        ASSERT_FALSE(home.isEmpty());

        // What the next start does before it opens the store, then the store as SQLite sees it.
        const QString data = home + QStringLiteral("/data/com.quendel.QuendelMac");
        // The folders are spelled out because the standard paths of this process lead to its own
        // home, not to the child's.
        DBFileRestore::Folders folders{data, data + QStringLiteral("/FileAttachments"),
                                       data + QStringLiteral("/PersonImageReferences")};
        // Guards against a wrong path: recovery in a folder that does not exist would find nothing
        // to do, and the checks for leftovers would pass without proving anything.
        ASSERT_TRUE(QFileInfo::exists(folders.attachments)) << folders.attachments.toStdString();
        EXPECT_TRUE(DBFileRestore::recoverInterruptedRestore(folders));
        // Nothing of the stopped work stays but the replaced store, the way back until the store has opened.
        for (const QString &name : {QStringLiteral("extract"), QStringLiteral("Quendel.sqlite.tmp"),
                                    QStringLiteral("RestoreJournal.plist")})
            EXPECT_FALSE(QFileInfo::exists(QDir(data).filePath(name))) << name.toStdString();
        EXPECT_TRUE(QDir(data).entryList({QStringLiteral("*.plist.??????")}, QDir::Files).isEmpty());
        // Called by hand, since the parent reads the store with the sqlite3 tool and no controller
        // opens it. The journal is gone by now, so the replaced store may go too.
        DBFileRestore::restoredStoreOpened(folders);
        EXPECT_FALSE(QFileInfo::exists(QDir(data).filePath(QStringLiteral("Quendel.sqlite.backup"))));
        const QString store = data + QStringLiteral("/Quendel.sqlite");
        // The first line of output is the result of the integrity check and the others are the
        // names in sorted order, for example "ok", "New One", "New Two".
        const ToolRun check = run(QStringLiteral("sqlite3"), {store, QStringLiteral("PRAGMA integrity_check; SELECT displayName FROM Person ORDER BY 1;")});
        const QStringList lines = check.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.first(), QStringLiteral("ok"));
        const QStringList names = lines.mid(1);
        const QStringList attachments = filesIn(folders.attachments);
        const QStringList pictures = filesIn(folders.pictures);
        // The names in the store decide which attachments and pictures are expected, so a store
        // from one side with files from the other fails.
        if (names == QStringList{QStringLiteral("Old Timer")}) {
            EXPECT_EQ(attachments, QStringList{QStringLiteral("old.pdf")});
            EXPECT_EQ(pictures, QStringList{QStringLiteral("old.jpg")});
        } else {
            EXPECT_EQ(names, (QStringList{QStringLiteral("New One"), QStringLiteral("New Two")}));
            EXPECT_EQ(attachments, QStringList{QStringLiteral("new.pdf")});
            EXPECT_EQ(pictures, QStringList{QStringLiteral("new-one.jpg")});
            // Past the journal the restored data is what the next start finds.
        }
        // Once the journal is written, recovery has to carry the swap through: a child stopped at
        // attachmentsSwapped still ends with the two new contacts.
        if (steps.indexOf(step) >= steps.indexOf(QStringLiteral("journalWritten"))) {
            EXPECT_EQ(names.size(), 2);
        }
        // Up to and including staged, the old contact must still be there. storeClosed falls under
        // neither condition, so either whole outcome is accepted for it.
        if (steps.indexOf(step) < steps.indexOf(QStringLiteral("storeClosed"))) {
            EXPECT_EQ(names.size(), 1);
        }
        // A stopped backup leaves no half archive under an archive's name.
        for (const QString &name : QDir(home + QStringLiteral("/Documents")).entryList({QStringLiteral("*.zip")}, QDir::Files)) {
            // Only names that count as full archives are tested; unzip -t reads each member and
            // checks its checksum.
            if (BackupFile::isFullArchiveName(name)) {
                EXPECT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-tq"), home + QStringLiteral("/Documents/") + name}).code, 0);
            }
        }
        // The killed child could not remove its home itself, so the parent does it.
        QDir(home).removeRecursively();
    }
}

} // namespace
