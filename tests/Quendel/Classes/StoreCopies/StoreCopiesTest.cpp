/*
 * Tests the controller's ways of copying a store: as plain files or through the store itself, by
 * seeding another store record by record, and as a backup in a single file. The tests open real
 * SQLite stores in temporary folders, let the controller copy them and open the result again to
 * count records, follow links and read metadata. Failure cases remove or block files and check
 * that an error is given and nothing half-made stays. Progress reports arrive through the event
 * loop, so a test runs deliverMainQueue before it looks at them.
 */
#include "Quendel/FreshHome.h"

#include "Classes/CoreDataControllerShared.h"

#include "QuendelKit/QuendelModel.h"

#include "platform/core/StandardPaths.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace platform::store;
using platform::core::QDError;

namespace {

struct OpenStore
{
    std::shared_ptr<StoreCoordinator> coordinator;
    std::shared_ptr<PersistentStore> store;
    ContextPtr context;
};

// The store stays open as long as the returned struct lives. Several tests depend on that: an open
// store has its log file beside it, and a closed one does not.
OpenStore open(const std::shared_ptr<const ManagedObjectModel> &model, const QString &path, StoreOptions options = {})
{
    OpenStore s;
    s.coordinator = std::make_shared<StoreCoordinator>(model);
    QDError error;
    s.store = s.coordinator->addPersistentStore(StoreType::SQLite, path, options, &error);
    EXPECT_TRUE(s.store) << error.toString().toStdString();
    s.context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
    s.context->setPersistentStoreCoordinator(s.coordinator);
    return s;
}

// Creates the file or replaces its contents; the folder must exist. The ASSERT ends this helper
// alone, not the test that called it.
void touch(const QString &path, const QByteArray &bytes = "x")
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A file that cannot be opened reads as empty, the same as a file without content.
QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A contact with an attachment linked to it, and one item of the outgoing cloud queue.
void addContactWithAttachmentAndQueueItem(const OpenStore &s, const QString &name, const QString &attachment)
{
    ManagedObject *person = s.context->insertNewObject(QStringLiteral("Person"));
    person->setValue(QStringLiteral("displayName"), name);
    ManagedObject *file = s.context->insertNewObject(QStringLiteral("FileAttachments"));
    file->setValue(QStringLiteral("fileName"), attachment);
    file->setRelatedObject(QStringLiteral("person"), person);
    ManagedObject *item = s.context->insertNewObject(CoreDataControllerShared::CloudProcessItemEntityName);
    item->setValue(QStringLiteral("objectTableName"), QStringLiteral("Person"));
    QDError error;
    ASSERT_TRUE(s.context->save(&error)) << error.toString().toStdString();
}

qint64 countOf(const OpenStore &s, const QString &entity)
{
    return s.context->countForFetchRequest(FetchRequest(entity));
}

// Keeps the values in the order they arrive, so a test can check how many reports there were and
// that they rise.
class ProgressRecorder : public CoreDataControllerViewDelegate
{
public:
    bool implementsUpdateProgressBarWithValue() const override { return true; }
    void updateProgressBarWithValue(double value) override { values << value; }
    QList<double> values;
};

// Reports reach the window through the main queue.
void deliverMainQueue()
{
    // Handling one event can post another, so several rounds are run to let short chains of
    // reports finish.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

} // namespace

TEST(StoreCopies, TheKindOfCopyFollowsTheFilesBesideTheStore)
{
    // The first name in files is the store that is asked about; the others just lie beside it.
    // storeCopy is true where the copy must go through the store instead of copying the file.
    struct Case
    {
        const char *what;
        QStringList files;
        bool storeCopy;
    };
    // A plain file copy is accepted only for a store named Quendel.sqlite with no log beside it. A
    // log may hold saves that the main file lacks, so copying the file alone would lose them.
    const QList<Case> cases = {
        {"the store file alone", {QStringLiteral("Quendel.sqlite")}, false},
        {"with its log", {QStringLiteral("Quendel.sqlite"), QStringLiteral("Quendel.sqlite-wal")}, true},
        {"with its log and index",
         {QStringLiteral("Quendel.sqlite"), QStringLiteral("Quendel.sqlite-wal"), QStringLiteral("Quendel.sqlite-shm")},
         true},
        {"another store name", {QStringLiteral("other.sqlite")}, true},
        {"other files only beside it", {QStringLiteral("Quendel.sqlite"), QStringLiteral("data.plist")}, false},
    };
    for (const Case &c : cases) {
        QTemporaryDir dir;
        for (const QString &name : c.files)
            touch(dir.filePath(name));
        EXPECT_EQ(CoreDataControllerShared::isDatabaseWithWALOptions(dir.filePath(c.files.first())), c.storeCopy)
            << c.what;
    }
    QTemporaryDir dir;
    // With no folder to look in, the absence of a log cannot be established, and the answer is the
    // copy through the store.
    EXPECT_TRUE(CoreDataControllerShared::isDatabaseWithWALOptions(dir.filePath(QStringLiteral("gone/Quendel.sqlite"))));
}

TEST(StoreCopies, AnOpenStoreIsCopiedWithWhatItsLogHoldsAndAClosedOneFileForFile)
{
    QTemporaryDir dir;
    const auto model = QuendelModel::create();
    // The name matters: under another one the store would be copied through the store even when
    // closed, and the file copy at the end of this test would not be reached.
    const QString source = dir.filePath(QStringLiteral("Quendel.sqlite"));
    const QString destination = dir.filePath(QStringLiteral("copies/tempdata.db"));
    QDir().mkpath(dir.filePath(QStringLiteral("copies")));
    // A log left by an earlier copy must not be applied to the new one.
    touch(destination + QStringLiteral("-wal"), QByteArray(4096, 'z'));
    {
        OpenStore s = open(model, source);
        addContactWithAttachmentAndQueueItem(s, QStringLiteral("Ann Lee"), QStringLiteral("a.pdf"));
        // Makes sure that the first copy really starts with a log present; otherwise it would take
        // the plain file route and prove nothing about the log.
        ASSERT_TRUE(QFileInfo::exists(source + QStringLiteral("-wal")));
        QDError error;
        ASSERT_TRUE(CoreDataControllerShared::backupDatabaseAtURL(source, destination, &error))
            << error.toString().toStdString();
        // Checked before the copy is opened, because opening a store can create a new log beside
        // it.
        EXPECT_FALSE(QFileInfo::exists(destination + QStringLiteral("-wal")));
        OpenStore copy = open(model, destination);
        EXPECT_EQ(countOf(copy, QStringLiteral("Person")), 1);
        // A scratch copy (never flushed, for an archive) holds the same.
        const QString scratch = dir.filePath(QStringLiteral("copies/scratch.db"));
        ASSERT_TRUE(CoreDataControllerShared::backupDatabaseAtURL(source, scratch, &error, false))
            << error.toString().toStdString();
        EXPECT_FALSE(QFileInfo::exists(scratch + QStringLiteral("-wal")));
        OpenStore scratchCopy = open(model, scratch);
        EXPECT_EQ(countOf(scratchCopy, QStringLiteral("Person")), 1);
    }
    // Closed, the store is one file, copied as it is.
    ASSERT_FALSE(QFileInfo::exists(source + QStringLiteral("-wal")));
    QDError error;
    ASSERT_TRUE(CoreDataControllerShared::backupDatabaseAtURL(source, destination, &error)) << error.toString().toStdString();
    // Identical bytes can be expected from the plain file copy; a copy made through the store is
    // compared by its records instead, as above.
    EXPECT_EQ(bytesOf(destination), bytesOf(source));
}

TEST(StoreCopies, TheStoresOwnCopyFailsWithoutASourceOrWhenTheOldDestinationStays)
{
    QTemporaryDir dir;
    const auto model = QuendelModel::create();
    // The store is opened and closed again at once, which leaves a valid source file, so the
    // second failure below can only come from the destination.
    const QString source = dir.filePath(QStringLiteral("Quendel.sqlite"));
    { OpenStore s = open(model, source); }
    auto coordinator = std::make_shared<StoreCoordinator>(model);
    QDError error;
    EXPECT_FALSE(CoreDataControllerShared::backupWALDatabaseAtURL(QString(), dir.filePath(QStringLiteral("copy.sqlite")),
                                                                  coordinator, &error));
    EXPECT_FALSE(error.isNull());
    // The coordinator is lent to the copy, so a failed call must not leave a store added to it; it
    // is used again below.
    EXPECT_TRUE(coordinator->persistentStores().isEmpty());

    // Something in the destination's place that cannot be removed: the copy fails and leaves it as it was.
    const QString destination = dir.filePath(QStringLiteral("copy.sqlite"));
    // A folder with a file in it stands where the copy should go, and removing a file does not
    // remove that.
    QDir().mkpath(destination);
    touch(QDir(destination).filePath(QStringLiteral("kept.txt")), "kept");
    // Cleared so that the check after the next call cannot pass on the error of the first one.
    error = QDError();
    EXPECT_FALSE(CoreDataControllerShared::backupWALDatabaseAtURL(source, destination, coordinator, &error));
    EXPECT_FALSE(error.isNull());
    EXPECT_EQ(bytesOf(QDir(destination).filePath(QStringLiteral("kept.txt"))), QByteArray("kept"));
}

TEST(StoreCopies, SeedingCopiesEverythingButTheCloudQueueAndLinksTheCopies)
{
    QTemporaryDir dir;
    const auto model = QuendelModel::create();
    const QString seedPath = dir.filePath(QStringLiteral("seed.sqlite"));
    const QString targetPath = dir.filePath(QStringLiteral("target.sqlite"));
    OpenStore seed = open(model, seedPath);
    addContactWithAttachmentAndQueueItem(seed, QStringLiteral("Ann Lee"), QStringLiteral("a.pdf"));
    addContactWithAttachmentAndQueueItem(seed, QStringLiteral("Bo Sun"), QStringLiteral("b.pdf"));
    // One key is in both stores with different values and one in the seed alone, so the checks
    // below can tell a kept value from one taken over.
    ASSERT_TRUE(seed.coordinator->setMetadata({{QStringLiteral("AddFormFieldTypeValues"), 1},
                                               {QStringLiteral("OneTime_MigratePrivateImages"), 1}},
                                              seed.store));
    OpenStore target = open(model, targetPath);
    ASSERT_TRUE(target.coordinator->setMetadata({{QStringLiteral("AddFormFieldTypeValues"), 5}}, target.store));
    const QString targetUUID = target.store->identifier();

    CoreDataControllerShared controller;
    auto progress = std::make_shared<ProgressRecorder>();
    controller.setViewDelegate(progress);
    QDError error;
    ASSERT_TRUE(controller.seedStoreWithMCPersistenStore(target.coordinator, target.store, seed.store, &error))
        << error.toString().toStdString();
    // The controller lets go of its migrator once the seeding is over, so that none is left from a
    // finished copy.
    EXPECT_FALSE(controller.migrator());

    // A second coordinator on the same file shows what was saved, not what the target's own
    // context may hold in memory.
    OpenStore copy = open(model, dir.filePath(QStringLiteral("target.sqlite")));
    EXPECT_EQ(countOf(copy, QStringLiteral("Person")), 2);
    EXPECT_EQ(countOf(copy, CoreDataControllerShared::CloudProcessItemEntityName), 0);
    QStringList links;
    for (ManagedObject *file : copy.context->executeFetchRequest(FetchRequest(QStringLiteral("FileAttachments")))) {
        ManagedObject *person = file->relatedObject(QStringLiteral("person"));
        // Stops the test before the contact's name is read through a null pointer.
        ASSERT_NE(person, nullptr);
        links << file->value(QStringLiteral("fileName")).toString() + QStringLiteral(" of ") +
                     person->value(QStringLiteral("displayName")).toString();
    }
    // The fetch asks for no order, so the links are sorted before they are compared.
    links.sort();
    EXPECT_EQ(links, (QStringList{QStringLiteral("a.pdf of Ann Lee"), QStringLiteral("b.pdf of Bo Sun")}));
    const QVariantMap metadata = copy.coordinator->metadataForPersistentStore(copy.store);
    EXPECT_EQ(metadata.value(QStringLiteral("AddFormFieldTypeValues")).toInt(), 5);
    EXPECT_EQ(metadata.value(QStringLiteral("OneTime_MigratePrivateImages")).toInt(), 1);
    EXPECT_EQ(copy.store->identifier(), targetUUID);
    // The seed is as it was.
    EXPECT_EQ(countOf(seed, CoreDataControllerShared::CloudProcessItemEntityName), 2);

    // 0.1 at the start, then one step after every entity copied, rising and short of 1.
    deliverMainQueue();
    // One entity, the cloud queue, is not copied and brings no report. A model of 30 entities
    // would give 29 steps and, with the 0.1 at the start, 30 values.
    const qsizetype copied = qsizetype(model->entities().size()) - 1;
    ASSERT_EQ(progress->values.size(), copied + 1);
    EXPECT_DOUBLE_EQ(progress->values.first(), 0.1);
    for (qsizetype i = 1; i < progress->values.size(); ++i)
        EXPECT_GE(progress->values[i], progress->values[i - 1]);
    EXPECT_LT(progress->values.last(), 1.0);
}

TEST(StoreCopies, SeedingAOneEntityModelReportsItsEndWithoutDividingByZero)
{
    QTemporaryDir dir;
    // This model has one entity and no cloud queue. The number of entities less one, which is the
    // number of steps in the test above, is 0 here and cannot serve as a divisor.
    auto model = std::make_shared<ManagedObjectModel>(QStringLiteral("Notes"), 1);
    EntityDescription note(QStringLiteral("Note"));
    note.addAttribute({QStringLiteral("text")});
    model->addEntity(std::move(note));
    OpenStore seed = open(model, dir.filePath(QStringLiteral("seed.sqlite")));
    seed.context->insertNewObject(QStringLiteral("Note"))->setValue(QStringLiteral("text"), QStringLiteral("kept"));
    ASSERT_TRUE(seed.context->save());
    OpenStore target = open(model, dir.filePath(QStringLiteral("target.sqlite")));

    CoreDataControllerShared controller;
    auto progress = std::make_shared<ProgressRecorder>();
    controller.setViewDelegate(progress);
    ASSERT_TRUE(controller.seedStoreWithMCPersistenStore(target.coordinator, target.store, seed.store));
    deliverMainQueue();
    // The lists are compared exactly, so a third report, or a last value that is merely close,
    // fails the test.
    EXPECT_EQ(progress->values, (QList<double>{0.1, 0.9999999761581421}));
    EXPECT_EQ(countOf(open(model, dir.filePath(QStringLiteral("target.sqlite"))), QStringLiteral("Note")), 1);
}

TEST(StoreCopies, ASeedThatCannotBeReadIsReportedNotTakenForACopy)
{
    QTemporaryDir dir;
    const auto model = QuendelModel::create();
    const QString seedPath = dir.filePath(QStringLiteral("seed.sqlite"));
    OpenStore seed = open(model, seedPath);
    addContactWithAttachmentAndQueueItem(seed, QStringLiteral("Ann Lee"), QStringLiteral("a.pdf"));
    // The file goes while its store is still added: nothing can open it any more.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(seedPath + suffix);
    OpenStore target = open(model, dir.filePath(QStringLiteral("target.sqlite")));

    CoreDataControllerShared controller;
    QDError error;
    EXPECT_FALSE(controller.seedStoreWithMCPersistenStore(target.coordinator, target.store, seed.store, &error));
    EXPECT_FALSE(error.isNull());
    // The migrator has to be released on the failure path too, not just after a successful copy.
    EXPECT_FALSE(controller.migrator());
}

class RecordCopyTest : public ::testing::Test
{
protected:
    // The backup works in the program's data folder and not in a path the test passes in, so that
    // folder has to be empty before each test.
    void SetUp() override
    {
        qunsetenv("isUITest");
        quendel::test::startWithEmptyHome();
    }
    QString dataFile(const QString &name) const
    {
        // The folder is asked for at each call, so the path follows the home that SetUp has just
        // put in place.
        return QDir(platform::core::StandardPaths::dataFolder()).filePath(name);
    }
};

TEST_F(RecordCopyTest, TheBackupCopyIsMadeRecordByRecordIntoOneFileAndLeavesNoWorkFiles)
{
    const auto model = QuendelModel::create();
    const QString storePath = dataFile(QStringLiteral("Quendel.sqlite"));
    OpenStore live = open(model, storePath);
    addContactWithAttachmentAndQueueItem(live, QStringLiteral("Ann Lee"), QStringLiteral("a.pdf"));
    // A work store left by a backup that stopped half-way is replaced.
    touch(dataFile(QStringLiteral("QuendelAutoBackup.sqlite")), "left over");

    // The backup reads through a second, read-only coordinator while the live store stays open
    // with its log, so the copy must also contain what is still in the log.
    StoreOptions readOnly;
    readOnly.readOnly = true;
    readOnly.migrateAutomatically = false;
    OpenStore backup = open(model, storePath, readOnly);
    CoreDataControllerShared controller;
    QDError error;
    const QString copy = controller.makeiCloudBackupWithObjectCopyWithPSC(backup.coordinator, &error);
    ASSERT_EQ(copy, dataFile(QStringLiteral("QuendelCopy.sqlite"))) << error.toString().toStdString();
    // These checks come before the copy is opened further down, since opening it may bring back
    // the log and index files.
    for (const QString &name : {QStringLiteral("QuendelAutoBackup.sqlite"), QStringLiteral("QuendelAutoBackup.sqlite-wal"),
                                QStringLiteral("QuendelCopy.sqlite-wal"), QStringLiteral("QuendelCopy.sqlite-shm")})
        EXPECT_FALSE(QFileInfo::exists(dataFile(name))) << name.toStdString();
    // The given coordinator still holds the store it was given.
    ASSERT_EQ(backup.coordinator->persistentStores().size(), 1);
    EXPECT_EQ(backup.coordinator->persistentStores().first(), backup.store);

    OpenStore copied = open(model, copy);
    EXPECT_EQ(countOf(copied, QStringLiteral("Person")), 1);
    EXPECT_EQ(countOf(copied, QStringLiteral("FileAttachments")), 1);
    EXPECT_EQ(countOf(copied, CoreDataControllerShared::CloudProcessItemEntityName), 0);
    // A different identifier shows that the copy is a store of its own, filled with records, and
    // not a duplicate of the file.
    EXPECT_NE(copied.store->identifier(), live.store->identifier());
}

TEST_F(RecordCopyTest, ABackupCopyThatCannotBeMadeLeavesNothingBehind)
{
    const auto model = QuendelModel::create();
    CoreDataControllerShared controller;
    QDError error;
    // Failure is told by a null string, which is stricter than an empty one, together with a
    // filled error.
    EXPECT_TRUE(controller.makeiCloudBackupWithObjectCopyWithPSC(nullptr, &error).isNull());
    EXPECT_FALSE(error.isNull());

    const QString storePath = dataFile(QStringLiteral("Quendel.sqlite"));
    OpenStore live = open(model, storePath);
    addContactWithAttachmentAndQueueItem(live, QStringLiteral("Ann Lee"), QStringLiteral("a.pdf"));
    // The live coordinator still lists its store, but the files are gone, so the failure comes
    // while the backup is being made and not from its arguments.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(storePath + suffix);
    error = QDError();
    EXPECT_TRUE(controller.makeiCloudBackupWithObjectCopyWithPSC(live.coordinator, &error).isNull());
    EXPECT_FALSE(error.isNull());
    // Neither the work store nor the finished copy may remain, or a later step could take an
    // incomplete file for a backup.
    for (const QString &name : {QStringLiteral("QuendelAutoBackup.sqlite"), QStringLiteral("QuendelCopy.sqlite")})
        EXPECT_FALSE(QFileInfo::exists(dataFile(name))) << name.toStdString();
}
