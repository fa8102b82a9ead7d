// The first upload: a device turns CloudSync on and its whole journal goes into an empty cloud zone. The
// store is walked entity by entity and sent in requests of 300; the state turns 1 only when everything
// reached the cloud, and a failed request leaves the state 0 with the offer to retry.
#include "CloudSyncFixture.h"

#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDCloudKitUploadDatabaseOperation.h"

#include "platform/cloud/CloudError.h"
#include "platform/kvstore/KeyValueStore.h"

#include <QSet>

using platform::cloud::ChangeToken;
using platform::cloud::DatabaseScope;
using platform::cloud::Record;
using platform::cloud::Reference;
using platform::core::QDError;
using platform::core::UserDefaults;

namespace {

class CountingDelegate : public QDCloudKitSyncManagerDelegate
{
public:
    void dataSyncIssueWithSwitchOffCloudKitError(const QDError &) override { calls << "switchOff"; }
    void dataSyncIssueWithDisplayError(const QDError &) override { calls << "display"; }
    void updateUIWithStartSyncForUpload() override { calls << "startUpload"; }
    void updateUIWithTotalFilesUploadCount(quint64, quint64, double) override {}
    void updateUIWithStartSyncForDownload() override {}
    void updateUIWithTotalFilesDownloadCount(quint64, quint64) override {}
    void updateUIWithQDFailure(qint64) override {}
    void updateUIForDataSyncStartWithFilesCount(quint64) override {}
    void updateUIForDataSyncComplete() override { calls << "dataSyncComplete"; }
    void updateUIForDataDownloadCompleteWithFilesToDownload(quint64) override {}
    void updateUIForIncompleteUploadOperationWithMessage(const QString &) override { calls << "incomplete"; }
    QStringList calls;
};

class FirstUploadTest : public quendel::test::CloudSyncFixture
{
protected:
    void SetUp() override
    {
        CloudSyncFixture::SetUp();
        platform::kvstore::KeyValueStore::setDefaultFolder(dir.filePath(QStringLiteral("kvs")));
        platform::kvstore::KeyValueStore::resetDefaultStore();
        // An empty cloud: the upload makes the zone itself.
        ASSERT_TRUE(container->deleteZones(DatabaseScope::Private, {privateZone()}).error.isNull());
    }

    void TearDown() override
    {
        if (manager)
            manager->operationQueue().waitUntilAllOperationsAreFinished();
        drainMainQueue();
        manager.reset();
        platform::kvstore::KeyValueStore::resetDefaultStore();
        CloudSyncFixture::TearDown();
    }

    // Two contacts with a log entry each, a to-do of the first, and a third contact that shares the first
    // one's cloud identity (as a copied record may): it must still reach the cloud as a record of its own.
    void journal()
    {
        for (const QString &name : {QStringLiteral("Ada"), QStringLiteral("Grace")}) {
            auto *person = insert<Person>();
            person->setFirstName(name);
            auto *log = insert<Log>();
            log->setPerson(person);
        }
        save(context);
        auto *todo = insert<ToDo>();
        todo->setTodoNote(QStringLiteral("Call back"));
        todo->setPerson(all<Person>(context).first());
        auto *copy = insert<Person>();
        copy->setFirstName(QStringLiteral("Copy"));
        save(context);
        copy->setCloudKitID(all<Person>(context).first()->cloudKitID());
        save(context);
    }

    QDError upload(quint64 state = 1)
    {
        manager = QDCloudKitSyncManager::initWithMainContext(context, 0);
        manager->setDelegate(&delegate);
        auto answer = std::make_shared<std::optional<QDError>>();
        manager->uploadDataForCloudKitUserState(state, [answer](const QDError &error) { *answer = error; });
        drainMainQueue([&] { return answer->has_value() && completions.named(Manager::UploadCompleteNotification).size() > 0; });
        EXPECT_TRUE(answer->has_value()) << "the upload never completed";
        return answer->value_or(QDError(QStringLiteral("never"), -1));
    }

    // Every record of the private zone, by name.
    void makeZone() { ASSERT_TRUE(container->saveZones(DatabaseScope::Private, {privateZone()}).error.isNull()); }

    QHash<QString, Record> cloudRecords()
    {
        QHash<QString, Record> records;
        const auto result = container->inner().fetchZoneChanges(DatabaseScope::Private, privateZone(), ChangeToken());
        EXPECT_TRUE(result.error.isNull()) << result.error.toString().toStdString();
        for (const Record &record : result.changedRecords) {
            EXPECT_FALSE(records.contains(record.recordID().recordName())) << "sent twice";
            records.insert(record.recordID().recordName(), record);
        }
        return records;
    }

    QStringList localCloudIDs()
    {
        QStringList ids;
        for (auto *person : all<Person>(context))
            ids << person->cloudKitID();
        for (auto *log : all<Log>(context))
            ids << log->cloudKitID();
        for (auto *todo : all<ToDo>(context))
            ids << todo->cloudKitID();
        return ids;
    }

    using Manager = QDCloudKitSyncManager;
    CountingDelegate delegate;
    quendel::test::NotificationRecorder completions{{QDCloudKitSyncManager::UploadCompleteNotification,
                                                     QDCloudKitSyncManager::UploadBeginningNotification}};
    std::shared_ptr<QDCloudKitSyncManager> manager;
};

} // namespace

TEST_F(FirstUploadTest, TheWholeJournalReachesTheCloudOnceWithItsReferencesAndSyncTurnsOn)
{
    journal();
    const QDError error = upload();
    ASSERT_TRUE(error.isNull()) << error.toString().toStdString();

    // Every contact, log entry and to-do is one record of the zone; the copy got an identity of its own.
    const QStringList ids = localCloudIDs();
    ASSERT_EQ(ids.size(), 6);
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), 6) << ids.join(QLatin1Char(' ')).toStdString();
    const QHash<QString, Record> records = cloudRecords();
    for (const QString &id : ids)
        EXPECT_TRUE(records.contains(id)) << id.toStdString();
    EXPECT_EQ(records.size(), ids.size());

    // Every reference a record holds names a record of the zone, and each log and to-do names its contact.
    int references = 0;
    for (const Record &record : records) {
        for (const QString &key : record.allKeys()) {
            const platform::cloud::FieldValue value = record.value(key);
            QList<Reference> named;
            if (value.kind() == platform::cloud::FieldValue::Kind::Reference)
                named << value.toReference();
            else if (value.kind() == platform::cloud::FieldValue::Kind::ReferenceList)
                named << value.toReferenceList();
            for (const Reference &reference : named) {
                ++references;
                EXPECT_TRUE(records.contains(reference.recordID().recordName()))
                    << record.recordID().recordName().toStdString() << " " << key.toStdString();
            }
        }
    }
    EXPECT_GE(references, 3);
    for (auto *log : all<Log>(context))
        EXPECT_EQ(records.value(log->cloudKitID()).value(QStringLiteral("person")).toReference().recordID().recordName(),
                  log->person()->cloudKitID());

    // Each object keeps the system fields of its saved record, so its next change is an update.
    for (auto *person : all<Person>(context))
        EXPECT_FALSE(person->cloudKitFields().isEmpty()) << person->firstName().toStdString();

    // Sync is on and the retry offer is gone.
    const auto defaults = UserDefaults::standardUserDefaults();
    EXPECT_EQ(manager->cloudKitUserState(), 1u);
    EXPECT_EQ(defaults->objectForKey(QStringLiteral("CloudKitUserState")).toLongLong(), 1);
    EXPECT_FALSE(defaults->objectForKey(Manager::CloudKitStartedUploadKey).isValid());
    EXPECT_TRUE(defaults->dateForKey(QDCloudKitUploadDatabaseOperation::LastSaveDateKey).isValid());
    EXPECT_TRUE(platform::kvstore::KeyValueStore::defaultStore()->object(Manager::UploadedCloudKitKVSKey).toBool());
    EXPECT_TRUE(manager->hasLaunchOperationsBeenCalled());
    EXPECT_EQ(completions.named(Manager::UploadBeginningNotification).size(), 1);
    EXPECT_EQ(completions.named(Manager::UploadCompleteNotification).size(), 1);
    EXPECT_TRUE(delegate.calls.contains(QStringLiteral("dataSyncComplete")));
}

TEST_F(FirstUploadTest, AFailedBatchIsAFailedUploadThatLeavesSyncOffAndTheRetryOffer)
{
    journal();
    platform::cloud::FaultRule rule;
    rule.operation = platform::cloud::CloudOperationKind::ModifyRecords;
    rule.recordType = Log::EntityName;
    rule.code = platform::cloud::ServiceUnavailable;
    container->addRule(rule);

    const QDError error = upload();
    EXPECT_EQ(error.domain(), QuendelCloudKitErrorDomain);
    EXPECT_EQ(error.code(), QDCloudKitErrors::UploadFailedError);
    EXPECT_TRUE(QDCloudKitErrors::flag(error, QDCloudKitErrors::ShouldShowErrorKey));
    EXPECT_TRUE(QDCloudKitErrors::flag(error, QDCloudKitErrors::ShouldSwitchOffKey));
    EXPECT_EQ(error.userInfo().value(QDCloudKitErrors::RealErrorCodeKey).toLongLong(), 0);
    EXPECT_EQ(error.userInfo().value(QDCloudKitErrors::LocalizedFailureReasonKey).toString(),
              Manager::UploadUnsuccessfulText);

    const auto defaults = UserDefaults::standardUserDefaults();
    EXPECT_EQ(manager->cloudKitUserState(), 0u);
    EXPECT_FALSE(defaults->objectForKey(QStringLiteral("CloudKitUserState")).toLongLong() == 1);
    EXPECT_TRUE(defaults->objectForKey(Manager::CloudKitStartedUploadKey).isValid());
    EXPECT_EQ(completions.named(Manager::UploadCompleteNotification).size(), 1);
    // The next launch in state 0 offers to retry.
    auto next = QDCloudKitSyncManager::initWithMainContext(context, 0);
    next->setDelegate(&delegate);
    next->setupOperationsForAppLaunch();
    EXPECT_TRUE(delegate.calls.contains(QStringLiteral("incomplete")));
}

TEST_F(FirstUploadTest, AFetchThatFailsIsAFailedUploadNeverASilentlyMissingEntity)
{
    makeZone();
    journal();
    // The to-do table is gone from the file: its fetch fails while the other entities still go up.
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(dir.filePath(QStringLiteral("A.sqlite"))).constData(), &db,
                                  SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE \"ToDo\" RENAME TO \"ToDoGone\";", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    auto operation = QDCloudKitUploadDatabaseOperation::initWithMainContext(context, databaseInfo);
    auto outcome = std::make_shared<std::pair<bool, QList<QDError>>>(true, QList<QDError>());
    operation->setUploadOperationCompletionBlock(
        [outcome](bool completed, const QList<QDError> &errors) { *outcome = {completed, errors}; });
    platform::core::OperationQueue queue;
    queue.addOperation(operation);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(outcome->first);
    EXPECT_FALSE(outcome->second.isEmpty());
    // The other entities went up all the same.
    const QHash<QString, Record> records = cloudRecords();
    for (auto *person : all<Person>(context))
        EXPECT_TRUE(records.contains(person->cloudKitID()));
}

TEST_F(FirstUploadTest, AFirstUploadForAnotherStateEndsWithAnErrorAndSendsNothing)
{
    journal();
    const int zonesBefore = container->callCount(platform::cloud::CloudOperationKind::ModifyZones);
    const QDError error = upload(2);
    EXPECT_EQ(error.code(), QDCloudKitErrors::UploadFailedError);
    EXPECT_FALSE(error.localizedDescription().isEmpty());
    EXPECT_EQ(manager->cloudKitUserState(), 0u);
    EXPECT_EQ(container->callCount(platform::cloud::CloudOperationKind::ModifyRecords), 0);
    EXPECT_EQ(container->callCount(platform::cloud::CloudOperationKind::ModifyZones), zonesBefore);
}

TEST_F(FirstUploadTest, BatchesHoldAtMostThreeHundredRecords)
{
    struct Case
    {
        int objects;
        int requests;
    };
    makeZone();
    for (const Case c : {Case{299, 1}, Case{300, 1}, Case{301, 2}, Case{600, 2}}) {
        SCOPED_TRACE(c.objects);
        for (auto *person : all<Person>(context))
            context->deleteObject(person);
        for (int i = 0; i < c.objects; ++i)
            insert<Person>()->setFirstName(QStringLiteral("P%1").arg(i));
        save(context);
        const int before = container->callCount(platform::cloud::CloudOperationKind::ModifyRecords);
        auto operation = QDCloudKitUploadDatabaseOperation::initWithMainContext(context, databaseInfo);
        bool completed = false;
        operation->setUploadOperationCompletionBlock([&](bool done, const QList<QDError> &) { completed = done; });
        platform::core::OperationQueue queue;
        queue.addOperation(operation);
        queue.waitUntilAllOperationsAreFinished();
        EXPECT_TRUE(completed);
        // The batches, and the one save of the public membership and device records that follows them.
        EXPECT_EQ(container->callCount(platform::cloud::CloudOperationKind::ModifyRecords) - before, c.requests + 1);
    }
}

TEST_F(FirstUploadTest, TheZoneCheckAnswersWhetherTheCloudHoldsData)
{
    manager = QDCloudKitSyncManager::initWithMainContext(context, 0);
    auto ask = [&] {
        auto answer = std::make_shared<std::optional<std::pair<bool, QDError>>>();
        manager->checkCloudKitUploadWithState(1, [answer](bool exists, const QDError &error) {
            *answer = std::make_pair(exists, error);
        });
        manager->operationQueue().waitUntilAllOperationsAreFinished();
        EXPECT_TRUE(answer->has_value());
        return answer->value_or(std::make_pair(true, QDError(QStringLiteral("never"), -1)));
    };
    auto [exists, error] = ask();
    EXPECT_FALSE(exists);
    EXPECT_TRUE(error.isNull()) << error.toString().toStdString();

    ASSERT_TRUE(container->saveZones(DatabaseScope::Private, {privateZone()}).error.isNull());
    std::tie(exists, error) = ask();
    EXPECT_TRUE(exists);
    EXPECT_TRUE(error.isNull());

    container->setUnreachable(true, platform::cloud::NetworkFailure);
    std::tie(exists, error) = ask();
    EXPECT_FALSE(exists);
    EXPECT_EQ(error.code(), platform::cloud::NetworkFailure);
}

TEST_F(FirstUploadTest, TheMigrationCheckAsksTheCloudAtMostOnceInItsInterval)
{
    auto clock = std::make_shared<platform::core::ManualClock>();
    platform::core::Clock::setCurrent(clock);
    manager = QDCloudKitSyncManager::initWithMainContext(context, 0);
    makeZone();
    auto answers = std::make_shared<QList<bool>>();
    auto check = [&] {
        manager->checkForExistingCloudKitMigrationWithCompletionHandler([answers](bool exists) { answers->append(exists); });
        manager->operationQueue().waitUntilAllOperationsAreFinished();
    };
    const int before = container->callCount(platform::cloud::CloudOperationKind::FetchZones);
    check();
    EXPECT_EQ(*answers, QList<bool>{true});
    EXPECT_TRUE(UserDefaults::standardUserDefaults()->objectForKey(Manager::CheckContainerConfirmExistsKey).toBool());

    // Within the interval nothing is asked and nothing answers.
    clock->advanceSeconds(Manager::MigrationCheckIntervalSeconds);
    check();
    EXPECT_EQ(answers->size(), 1);
    EXPECT_EQ(container->callCount(platform::cloud::CloudOperationKind::FetchZones) - before, 1);

    // Past it the cloud is asked again.
    clock->advanceSeconds(1);
    ASSERT_TRUE(container->deleteZones(DatabaseScope::Private, {privateZone()}).error.isNull());
    check();
    EXPECT_EQ(*answers, (QList<bool>{true, false}));
    EXPECT_EQ(container->callCount(platform::cloud::CloudOperationKind::FetchZones) - before, 2);
    EXPECT_FALSE(UserDefaults::standardUserDefaults()->objectForKey(Manager::CheckContainerConfirmExistsKey).toBool());

    // A check that fails answers no: its error is not passed on.
    makeZone();
    clock->advanceSeconds(Manager::MigrationCheckIntervalSeconds + 1);
    container->setUnreachable(true, platform::cloud::NetworkFailure);
    check();
    EXPECT_EQ(*answers, (QList<bool>{true, false, false}));
    platform::core::Clock::setCurrent(nullptr);
}

// Two computers that switch CloudSync on at the same moment each upload their own journal: what the other one
// put into the cloud while this one uploaded is brought here before the first change token is kept, instead of
// being covered by that token and never fetched.
TEST_F(FirstUploadTest, WhatAnotherComputerUploadedMeanwhileIsTakenBeforeTheFirstTokenIsKept)
{
    auto *anna = insert<Person>();
    anna->setFirstName(QStringLiteral("Anna"));
    save(context);
    makeZone();
    auto *karl = insert<Person>(other);
    karl->setFirstName(QStringLiteral("Karl"));
    auto *note = insert<Log>(other);
    note->setLogNote(QStringLiteral("met Karl"));
    note->setPerson(karl);
    save(other);
    uploadFromOtherDevice({karl, note});

    const QDError error = upload();
    ASSERT_TRUE(error.isNull()) << error.toString().toStdString();
    drainMainQueue();

    QStringList names;
    for (auto *person : all<Person>(context))
        names << person->firstName();
    names.sort();
    EXPECT_EQ(names, (QStringList{"Anna", "Karl"}));
    const QList<Log *> logs = all<Log>(context);
    ASSERT_EQ(logs.size(), 1);
    ASSERT_TRUE(logs.first()->person());
    EXPECT_EQ(logs.first()->person()->cloudKitID(), karl->cloudKitID());
    EXPECT_FALSE(QDCloudKitDataSyncOperation::privateZoneChangeToken().isNull());

    // The next sync finds nothing new, and nothing comes twice.
    auto sync = QDCloudKitDataSyncOperation::initWithMainContext(context, databaseInfo,
                                                                 QDCloudKitDataSyncOperation::DataSyncIncremental);
    platform::core::OperationQueue queue;
    queue.addOperation(sync);
    sync->waitUntilFinished();
    sync->dataSyncOperationQueue()->waitUntilAllOperationsAreFinished();
    drainMainQueue();
    EXPECT_EQ(all<Person>(context).size(), 2);
    EXPECT_EQ(all<Log>(context).size(), 1);
}

// A computer that turns CloudSync off leaves its data in the cloud. Found there later, that data is no sign
// that another computer turned CloudSync on; a change another computer made since is.
TEST_F(FirstUploadTest, TheMigrationCheckTellsThisComputersOwnDataLeftBehindFromAnotherComputersChanges)
{
    auto clock = std::make_shared<platform::core::ManualClock>();
    platform::core::Clock::setCurrent(clock);
    manager = QDCloudKitSyncManager::initWithMainContext(context, 1);
    makeZone();
    auto put = [&](const QString &name) {
        platform::cloud::ModifyRecordsRequest request;
        request.recordsToSave = {Record(QStringLiteral("Person"), platform::cloud::RecordID(name, privateZone()))};
        request.savePolicy = platform::cloud::SavePolicy::AllKeys;
        ASSERT_TRUE(container->modifyRecords(request).error.isNull());
    };
    put(QStringLiteral("Person.mine"));
    // What this computer had seen of the cloud when it left.
    const auto seen = container->fetchZoneChanges(DatabaseScope::Private, privateZone(), ChangeToken());
    ASSERT_TRUE(seen.error.isNull());
    QDCloudKitDataSyncOperation::setPrivateZoneChangeToken(seen.changeToken);
    manager->turnOffCloudKitSyncWithForcedDisable(false, {});
    manager->operationQueue().waitUntilAllOperationsAreFinished();
    drainMainQueue();

    auto answers = std::make_shared<QList<bool>>();
    auto check = [&] {
        manager->checkForExistingCloudKitMigrationWithCompletionHandler([answers](bool exists) { answers->append(exists); });
        manager->operationQueue().waitUntilAllOperationsAreFinished();
    };
    check();
    EXPECT_EQ(*answers, QList<bool>{false});

    // Another computer uploads: the next look past the interval finds it.
    put(QStringLiteral("Person.theirs"));
    clock->advanceSeconds(Manager::MigrationCheckIntervalSeconds + 1);
    check();
    EXPECT_EQ(*answers, (QList<bool>{false, true}));
}
