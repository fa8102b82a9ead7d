// Deleting the cloud data: the data zone goes with every record in it, a shared team's record is marked so
// that the other devices switch off, and the caller hears exactly once whether the data is really gone, so
// that it never uploads over data still in the cloud.
#include "CloudSyncFixture.h"

#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "platform/cloud/CloudError.h"

#include <atomic>

using platform::cloud::CloudOperationKind;
using platform::cloud::DatabaseScope;
using platform::cloud::FaultRule;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::QDError;

namespace {

class DeleteCloudDataTest : public quendel::test::CloudSyncFixture
{
protected:
    // The manager is built on the fixture's context, so the base set-up has to come first.
    void SetUp() override
    {
        CloudSyncFixture::SetUp();
        manager = QDCloudKitSyncManager::initWithMainContext(context, 0);
    }

    // The order matters: operations finish first, then whatever they posted to the main queue
    // runs, and only then are the manager and the fixture beneath it taken down. The null check
    // covers a set-up that ended before the manager was made.
    void TearDown() override
    {
        if (manager)
            manager->operationQueue().waitUntilAllOperationsAreFinished();
        drainMainQueue();
        manager.reset();
        CloudSyncFixture::TearDown();
    }

    // Stores a person and a team record in the private zone. The team's upload field starts as
    // YES, so a later change to Delete is visible. A failed assertion here only returns from this
    // helper; the calling test carries on.
    void putRecords()
    {
        platform::cloud::ModifyRecordsRequest request;
        Record person(QStringLiteral("Person"), RecordID(QStringLiteral("person-1"), privateZone()));
        person.setValue(QStringLiteral("firstName"), QStringLiteral("Ada"));
        Record team(QDCloudKitDatabaseInformation::TeamRecordType, RecordID(QStringLiteral("team-1"), privateZone()));
        team.setValue(QDCloudKitDataSyncOperation::UploadStartedField, QStringLiteral("YES"));
        request.recordsToSave = {person, team};
        request.savePolicy = platform::cloud::SavePolicy::AllKeys;
        ASSERT_TRUE(container->modifyRecords(request).error.isNull());
    }

    // A fetch error and an empty result both read as false.
    bool zoneExists()
    {
        const auto zones = container->fetchZones(DatabaseScope::Private, {privateZone()});
        return zones.error.isNull() && !zones.zones.isEmpty();
    }

    // Runs the deletion to its end; the errors the handler got, one per call.
    QList<QDError> deleteAndWait()
    {
        // The handler shares ownership of the list, so a late call would still write to live
        // memory after this function has returned. The mutex allows for a call from another
        // thread, and a list rather than a flag makes a second call show up as size 2.
        auto calls = std::make_shared<std::pair<std::mutex, QList<QDError>>>();
        manager->deleteCloudKitContainerWithCompletionHandler([calls](const QDError &error) {
            std::lock_guard lock(calls->first);
            calls->second.append(error);
        });
        // Waiting for the queue alone is not enough, because a completion may still be pending on
        // the main queue; it is drained before the calls are counted.
        manager->operationQueue().waitUntilAllOperationsAreFinished();
        drainMainQueue();
        std::lock_guard lock(calls->first);
        return calls->second;
    }

    std::shared_ptr<QDCloudKitSyncManager> manager;
};

} // namespace

TEST_F(DeleteCloudDataTest, TheDataZoneGoesWithEveryRecordAndTheCallerHearsOnceWithoutError)
{
    putRecords();
    const QList<QDError> calls = deleteAndWait();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_TRUE(calls.first().isNull()) << calls.first().toString().toStdString();
    EXPECT_FALSE(zoneExists());
    // The sync state and the local data are the application's to decide.
    EXPECT_EQ(manager->cloudKitUserState(), 0u);
}

TEST_F(DeleteCloudDataTest, NoDataZoneMeansNothingToDeleteAndIsNoFailure)
{
    // Removes the zone up front, so the deletion under test finds none to fetch and must still
    // report a null error.
    ASSERT_TRUE(container->deleteZones(DatabaseScope::Private, {privateZone()}).error.isNull());
    const QList<QDError> calls = deleteAndWait();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_TRUE(calls.first().isNull()) << calls.first().toString().toStdString();
}

TEST_F(DeleteCloudDataTest, AFailedFetchOrDeletionReachesTheCallerAndTheDataStays)
{
    struct Case
    {
        const char *what;
        CloudOperationKind operation;
        qint64 code;
    };
    const Case cases[] = {
        {"the zone fetch is refused", CloudOperationKind::FetchZones, platform::cloud::ServiceUnavailable},
        {"the zone fetch finds no network", CloudOperationKind::FetchZones, platform::cloud::NetworkUnavailable},
        {"the zone deletion is refused", CloudOperationKind::ModifyZones, platform::cloud::ServiceUnavailable},
        {"the zone deletion is not permitted", CloudOperationKind::ModifyZones, platform::cloud::PermissionFailure},
    };
    // Stored once for all cases, so the data has to survive each failed deletion for the next case
    // to pass.
    putRecords();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FaultRule rule;
        rule.operation = c.operation;
        rule.code = c.code;
        // The rule has to be spent by the deletion that follows. The third case expects the error
        // of the zone deletion, which could not be reached if a fetch rule from the first two
        // cases still applied.
        container->addRule(rule);
        const QList<QDError> calls = deleteAndWait();
        // Fatal, because first() on an empty list is undefined.
        ASSERT_EQ(calls.size(), 1);
        EXPECT_FALSE(calls.first().isNull());
        EXPECT_EQ(calls.first().code(), c.code) << calls.first().toString().toStdString();
        EXPECT_TRUE(zoneExists());
        const auto person = container->fetchRecords(DatabaseScope::Private,
                                                    {RecordID(QStringLiteral("person-1"), privateZone())});
        EXPECT_TRUE(person.error.isNull()) << person.error.toString().toStdString();
    }
}

TEST_F(DeleteCloudDataTest, TheTeamRecordIsMarkedDeleteBeforeTheZoneGoes)
{
    putRecords();
    // The zone deletion fails, so the marked team record can still be read.
    FaultRule rule;
    rule.operation = CloudOperationKind::ModifyZones;
    rule.code = platform::cloud::ServiceUnavailable;
    // Only zone modification fails, so the steps before it, including the marking of the team
    // record, still run.
    container->addRule(rule);
    ASSERT_EQ(deleteAndWait().size(), 1);
    const RecordID teamID(QStringLiteral("team-1"), privateZone());
    const auto team = container->fetchRecords(DatabaseScope::Private, {teamID});
    ASSERT_TRUE(team.error.isNull()) << team.error.toString().toStdString();
    ASSERT_EQ(team.records.size(), 1);
    // putRecords() wrote YES, so Delete can only come from the run above.
    EXPECT_EQ(team.records.first().value(QDCloudKitDataSyncOperation::UploadStartedField).toString(),
              QStringLiteral("Delete"));
}

TEST_F(DeleteCloudDataTest, WithoutATeamRecordTheMarkingSavesNothing)
{
    // Runs the marking operations on their own, without the zone deletion, against a zone into
    // which no records were put.
    const auto operations = manager->updateTeamRecordOperationsWithInitialDatabase(databaseInfo);
    ASSERT_EQ(operations.size(), 3u);
    // The zone is read straight afterwards, so the operations must have finished when this call
    // returns.
    manager->operationQueue().addOperations(operations, true);
    // An empty change token asks for changes from the beginning, so a record saved by the marking
    // would be listed here.
    const auto found = container->fetchZoneChanges(DatabaseScope::Private, privateZone(), platform::cloud::ChangeToken());
    ASSERT_TRUE(found.error.isNull());
    EXPECT_TRUE(found.changedRecords.isEmpty());
}
