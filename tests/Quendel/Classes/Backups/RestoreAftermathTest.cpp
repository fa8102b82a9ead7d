// What a successful restore leaves behind it: the store it replaced (kept when the program could not open
// it) and the notes that make the address book follow the restored journal.

#include "BackupFixture.h"

#include "Classes/Backups/DBFileRestore.h"
#include "Classes/StoreFileCompanions.h"
#include "Classes/Sync/ContactsSyncController.h"
#include "Mac/Contacts/ContactsListDisplaySource.h"

#include "QuendelKit/Settings/QDAlertDisplay.h"

using namespace backup_test;

namespace {

// The desktop controller with the program's exit replaced, so a store it cannot open leaves the test running.
class NoQuitController : public CoreDataControllerMac
{
public:
    using CoreDataControllerMac::CoreDataControllerMac;

protected:
    void quitAfterUnopenableStore() override {}
};

QString dataFile(const QString &name)
{
    return QDir(platform::core::StandardPaths::dataFolder()).filePath(name);
}

// Matches on the prefix alone, since the rest of the name is checked by the tests. The result
// holds bare names, not paths, and is empty when nothing was set aside.
QStringList setAsideFiles()
{
    return QDir(platform::core::StandardPaths::dataFolder())
        .entryList({StoreFileCompanions::SetAsidePrefix + QStringLiteral("*")}, QDir::Files);
}

// Keeps the alerts a store that cannot be opened would show.
class QuietAlert : public QDAlertDisplay
{
public:
    void showCoreDataError(const QString &, const platform::core::QDError &) override {}
    void showAlertWithTitle(const QString &, const QString &) override {}
};

class RestoreAftermathTest : public BackupTest
{
protected:
    void SetUp() override
    {
        BackupTest::SetUp();
        QDAlertDisplay::setSharedAlert(std::make_shared<QuietAlert>());
    }
    void TearDown() override { QDAlertDisplay::setSharedAlert(nullptr); }

    // An archive of a store holding "Ann Lee", kept outside the data folder.
    QString archiveOfAnn()
    {
        QString archive;
        {
            StoreOwner owner;
            owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
            BackupFile backup;
            // The callback writes into the local archive, which is read right after this scope; a
            // backup that reports no path leaves it empty and fails the check below.
            backup.createBackupForBackupType(BackupTypeFull,
                                             SharedAppGlobals::sharedAppGlobals().persistentCoordinatorForDatabaseUpdate(),
                                             [&](const QString &path, qint64, qint64) { archive = path; });
        }
        EXPECT_FALSE(archive.isEmpty());
        const QString kept = QDir(documents()).filePath(QStringLiteral("ann.zip"));
        QFile::remove(kept);
        EXPECT_TRUE(QFile::rename(archive, kept));
        // The empty suffix is the store itself, the other two are SQLite's write-ahead log and
        // shared-memory file. A log left behind could be taken for part of the next store written
        // under the same name.
        for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(dataFile(QStringLiteral("Quendel.sqlite")) + suffix);
        return kept;
    }
};

} // namespace

TEST_F(RestoreAftermathTest, AStoreThatCouldNotBeOpenedIsKeptAsideUnderItsOwnNameAndAnOpenOneIsNot)
{
    // Bytes without a SQLite header, so the file cannot be opened as a database. The same bytes
    // are compared at the end to show that the kept file was not altered.
    const QByteArray damaged(16384, 'x');
    const struct
    {
        const char *name;
        bool unopenable;
    } rows[] = {
        {"the store in use is replaced", false},
        {"a store that could not be opened is kept", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty home, otherwise a file set aside in one row would be
        // counted in the next.
        quendel::test::startWithEmptyHome();
        const QString archive = archiveOfAnn();
        if (row.unopenable) {
            writeFile(dataFile(QStringLiteral("Quendel.sqlite")), damaged);
        } else {
            // This owner ends with the branch, before the controller under test opens the same
            // store.
            StoreOwner owner;
            owner.addContact(QStringLiteral("Bo"), QStringLiteral("Sun"));
        }
        auto controller = std::make_shared<NoQuitController>([] {});
        // Asked for only to have the store loaded; the coordinator looked at next shows whether
        // that worked.
        controller->managedObjectContext();
        const auto coordinator = controller->loadedPersistentStoreCoordinator();
        // No coordinator and a coordinator without stores both count as not opened. The rest of
        // the row means nothing from the wrong starting state, hence the assertion.
        ASSERT_EQ(coordinator && !coordinator->persistentStores().isEmpty(), !row.unopenable);

        DBFileRestore restore;
        restore.setStoreController(controller);
        ASSERT_EQ(restore.restore_db_file(archive, RestoreTypeFile), RestoreResultSuccess);
        EXPECT_FALSE(QFileInfo::exists(dataFile(DBFileRestore::PreviousStoreName)));
        if (row.unopenable) {
            // Stops here unless there is exactly one file, because first() below needs a list that
            // is not empty.
            ASSERT_EQ(setAsideFiles().size(), 1);
            EXPECT_EQ(QFileInfo(restore.keptAsidePath()).fileName(), setAsideFiles().first());
            EXPECT_TRUE(setAsideFiles().first().endsWith(QStringLiteral("-Quendel.sqlite")));
            EXPECT_EQ(readFile(restore.keptAsidePath()), damaged);
        } else {
            EXPECT_TRUE(setAsideFiles().isEmpty());
            EXPECT_TRUE(restore.keptAsidePath().isEmpty());
        }
    }
}

TEST_F(RestoreAftermathTest, ARestoreHasTheCardsFollowTheRestoredContactsAndOffersNoCardItFoundAsNew)
{
    const QString archive = archiveOfAnn();
    StoreOwner owner;
    // Both values start out so that only the restore can make the checks pass: the key is absent
    // and the time is three days old.
    dataPlistValues().remove(ContactsSyncController::CardsRewriteAfterRestoreKey);
    dataPlistValues().setValue(ContactsListDisplaySource::LastCheckedForNewContactsTimeKey,
                               QDateTime::currentDateTimeUtc().addDays(-3));
    // The second of slack covers a date stored without its fraction: a restore at 12:00:05.700
    // saved as 12:00:05 is still later than 12:00:04.700.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);

    DBFileRestore restore;
    restore.setStoreController(owner.controller);
    ASSERT_EQ(restore.restore_db_file(archive, RestoreTypeFile), RestoreResultSuccess);
    EXPECT_TRUE(dataPlistValues().boolValue(ContactsSyncController::CardsRewriteAfterRestoreKey));
    EXPECT_GE(dataPlistValues().dateValue(ContactsListDisplaySource::LastCheckedForNewContactsTimeKey), before);

    // Also in the file, for a program stopped before the next pass.
    quendel::test::forgetSettingsInMemory();
    EXPECT_TRUE(dataPlistValues().boolValue(ContactsSyncController::CardsRewriteAfterRestoreKey));
}
