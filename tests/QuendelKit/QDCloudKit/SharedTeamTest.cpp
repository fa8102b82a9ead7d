// A shared team: its records, the public team's user records, and a member's syncs, which read the team's zone
// through the shared database and send the member's edits there.

#include "CloudSyncFixture.h"

#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDCloudKitUploadDatabaseOperation.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "platform/cloud/CloudError.h"

#include <QElapsedTimer>
#include <QUuid>

#include <mutex>

using platform::cloud::DatabaseScope;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordZoneID;
using platform::core::QDError;
using platform::core::UserDefaults;
using Manager = QDCloudKitSyncManager;
using Info = QDCloudKitDatabaseInformation;
using Upload = QDCloudKitUploadDatabaseOperation;

namespace {

// Holds the manager and listener that most tests need. Both stay null until a test calls
// startManager, so tests of records and static functions run without them. The user state, the
// team reference and the administrator flag live in the standard user defaults, which the tests
// set and read directly.
class SharedTeamTest : public quendel::test::CloudSyncFixture
{
protected:
    void TearDown() override
    {
        // Null in a test that never called startManager. Otherwise the manager is told it is
        // replaced, and both queues run dry while it and the listener still exist.
        if (manager) {
            manager->managerReplaced();
            manager->operationQueue().waitUntilAllOperationsAreFinished();
            manager->publicOperationQueue().waitUntilAllOperationsAreFinished();
        }
        // Comes after the queues are waited for, so that blocks their operations left on the main
        // queue run before the two objects are released.
        drainMainQueue();
        listener.reset();
        manager.reset();
        CloudSyncFixture::TearDown();
    }

    // Brings up a device in the given state. The state goes both into the defaults and to the
    // manager, so the two agree from the start. In these tests 1 is an account on its own zone and
    // 2 a member of another account's team.
    void startManager(quint64 state)
    {
        UserDefaults::standardUserDefaults()->setInteger(state, Manager::CloudKitUserStateKey);
        listener = QDNSManagedObjectContextListener::initWithContext(context);
        manager = Manager::initWithMainContext(context, state);
        // Links the two: the listener watches the context's saves and hands them to the manager.
        // Without this line a save in a test would start no upload.
        listener->setModificationsDelegate(manager);
        // Stands in for a finished launch. While the flag is false, a save is left to the launch's
        // operations and waits in the outgoing queue instead of going up by itself.
        manager->setHasLaunchOperationsBeenCalled(true);
        drainMainQueue();
    }

    // Waits until the sync work has come to rest. A finished operation can leave background work
    // or posted events that queue further operations, so one wait on the queues is not enough and
    // the whole round is repeated. Running out of time is not reported here; the test's own checks
    // then show what is missing.
    void settle()
    {
        QElapsedTimer patience;
        patience.start();
        for (int round = 0; patience.elapsed() < 30000; ++round) {
            manager->operationQueue().waitUntilAllOperationsAreFinished();
            manager->publicOperationQueue().waitUntilAllOperationsAreFinished();
            const bool idle = platform::core::waitForBackgroundWork(100);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            // An empty operation queue is needed in any case. Idle background work ends the wait
            // at once; if it never reports idle, rounds 0, 1 and 2 go on and round 3 may return.
            if (manager->operationQueue().operationCount() == 0 && (idle || round >= 3))
                return;
        }
    }

    // Answers a null Record when the server does not hold the ID, so callers check isNull or a
    // field. A fetch error marks the test as failed but does not stop it.
    Record fetchOne(DatabaseScope database, const RecordID &recordID)
    {
        const auto found = container->fetchRecords(database, {recordID});
        EXPECT_TRUE(found.error.isNull()) << found.error.toString().toStdString();
        for (const Record &record : found.records)
            if (record.recordID() == recordID)
                return record;
        return Record();
    }

    // Runs one operation to its end on a queue of its own, outside the manager's queues. It does
    // not run what the operation leaves for the main queue; a caller that depends on that drains
    // it afterwards.
    static void run(const std::shared_ptr<platform::core::Operation> &operation)
    {
        platform::core::OperationQueue queue(QStringLiteral("SharedTeamTestQueue"));
        queue.addOperation(operation);
        queue.waitUntilAllOperationsAreFinished();
    }

    static QString newName() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

    std::shared_ptr<Manager> manager;
    std::shared_ptr<QDNSManagedObjectContextListener> listener;
};

TEST_F(SharedTeamTest, TheTeamsRecordsCarryTheirFields)
{
    auto owner = Info::initWithShareOwner();
    auto upload = Upload::initWithMainContext(context, owner);

    const Record team = upload->createTeamRecordForRootWithName(QStringLiteral("Family"));
    EXPECT_EQ(team.recordType(), QStringLiteral("TeamRecord"));
    EXPECT_EQ(team.recordID().zoneID(), RecordZoneID(Info::SharedZoneName));
    // fromString gives a null QUuid for text it cannot parse, so this proves that the record name
    // is a UUID.
    EXPECT_FALSE(QUuid::fromString(team.recordID().recordName()).isNull());
    EXPECT_EQ(team.value(QStringLiteral("teamUDID")).toString(), team.recordID().recordName());
    EXPECT_EQ(team.value(QStringLiteral("teamName")).toString(), QStringLiteral("Family"));
    // The mark is the text YES, not a boolean. It stays on the record until the upload is
    // complete, when the field is removed.
    EXPECT_EQ(team.value(QStringLiteral("uploadStarted")).toString(), QStringLiteral("YES"));

    const Record membership = upload->createZoneMembershipRecord();
    EXPECT_EQ(membership.recordType(), QStringLiteral("MembershipRecord"));
    EXPECT_EQ(membership.recordID().zoneID(), RecordZoneID(Info::MembershipZoneName));
    EXPECT_FALSE(QUuid::fromString(membership.recordID().recordName()).isNull());
    EXPECT_FALSE(membership.value(QStringLiteral("teamUDID")).toString().isEmpty());
    EXPECT_EQ(membership.value(QStringLiteral("uploadStarted")).toString(), QStringLiteral("YES"));
    // The same name asked for twice gives two record IDs, so the name does not identify a team.
    EXPECT_NE(upload->createTeamRecordForRootWithName(QStringLiteral("Family")).recordID(), team.recordID());
}

TEST_F(SharedTeamTest, TheSavedTeamRecordBecomesTheTeamAndIsMarkedCompleteOnTheServer)
{
    const RecordZoneID zone(Info::SharedZoneName);
    // The zone has to exist before a record can be saved into it.
    ASSERT_TRUE(container->saveZones(DatabaseScope::Private, {zone}).error.isNull());
    auto owner = Info::initWithShareOwner();
    auto upload = Upload::initWithMainContext(context, owner);
    const Record team = upload->createTeamRecordForRootWithName(Manager::SharedTeamDefaultName);

    run(upload->createUploadTeamRootRecordOperationWithRootRecord(team));
    // The record kept after the save is the server's answer: same ID as the one sent, but now with
    // a change tag, which a record made locally does not have.
    ASSERT_EQ(upload->teamRecordSaved().recordID(), team.recordID());
    EXPECT_FALSE(upload->teamRecordSaved().recordChangeTag().isEmpty());
    EXPECT_EQ(owner->teamRecordReference().recordID(), team.recordID());
    // Kept for the next information object as well.
    EXPECT_EQ(Info::initWithShareParticipant()->teamRecordReference().recordID(), team.recordID());

    auto mark = upload->updateTeamRecordOperationWithUploadComplete();
    // With ChangedKeys only the altered fields are sent, so the marking leaves the rest of the
    // team record on the server as it is.
    EXPECT_EQ(mark->savePolicy(), platform::cloud::SavePolicy::ChangedKeys);
    run(mark);
    EXPECT_TRUE(upload->errorList().isEmpty());
    const Record server = fetchOne(DatabaseScope::Private, team.recordID());
    ASSERT_FALSE(server.isNull());
    // Completion is shown by the absence of the field, not by another value in it. The name
    // checked below shows that the other fields survived.
    EXPECT_FALSE(server.hasField(QStringLiteral("uploadStarted")));
    EXPECT_EQ(server.value(QStringLiteral("teamName")).toString(), Manager::SharedTeamDefaultName);
}

TEST_F(SharedTeamTest, AFailedMarkingIsAnUploadError)
{
    // The team record was never saved: its change cannot be written over anything.
    auto owner = Info::initWithShareOwner();
    auto upload = Upload::initWithMainContext(context, owner);
    // Puts a local record where the saved one belongs, so the marking has a record to work on and
    // fails only at the server. The failure is then read from errorList, as run itself reports
    // nothing.
    upload->setTeamRecordSaved(upload->createTeamRecordForRootWithName(QStringLiteral("Gone")));
    run(upload->updateTeamRecordOperationWithUploadComplete());
    EXPECT_EQ(upload->errorList().size(), 1);
}

TEST_F(SharedTeamTest, AUserJoinsOnlyWithATeamAndAnActiveStatus)
{
    struct Case
    {
        const char *what;
        QString teamUDID;
        std::optional<qint64> status;
        bool joins;
    };
    // Each false case spoils one of the two conditions, so neither can be dropped unnoticed. A
    // null QString leaves the team field off the record, while an empty one sets it to empty text;
    // both must refuse.
    const Case cases[] = {
        {"team and status 1", QStringLiteral("T1"), 1, true},
        {"no team", QString(), 1, false},
        {"empty team", QStringLiteral(""), 1, false},
        {"status 0", QStringLiteral("T1"), 0, false},
        {"no status", QStringLiteral("T1"), std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Record user(QStringLiteral("Users"), RecordID(QStringLiteral("_someone")));
        if (!c.teamUDID.isNull())
            user.setValue(Manager::TeamUDIDField, c.teamUDID);
        if (c.status)
            user.setValue(Manager::AccountStatusField, *c.status);
        EXPECT_EQ(Manager::verifyUserCanJoinGroupWithRecord(user), c.joins);
    }
    // A null record has neither field and is refused like a user without a team.
    EXPECT_FALSE(Manager::verifyUserCanJoinGroupWithRecord(Record()));
}

TEST_F(SharedTeamTest, JoiningAGroupKeepsTheAdministratorFlag)
{
    startManager(1);
    // The order matters: the pass with 1 stores true, so the pass with 0 proves that the flag is
    // also cleared, not merely left unset.
    for (qint64 administrator : {1, 0}) {
        Record user(QStringLiteral("Users"), RecordID(QStringLiteral("_someone")));
        user.setValue(Manager::IsTeamAdministratorField, administrator);
        int calls = 0;
        // Starts as a real error, so a null answer afterwards can only have come from the
        // callback.
        QDError answer(QStringLiteral("x"), 1);
        manager->userJoinGroupWithRecord(user, [&](const QDError &error) {
            ++calls;
            answer = error;
        });
        // Checked without settling first: the completion has to run before userJoinGroupWithRecord
        // returns.
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(answer.isNull());
        EXPECT_EQ(UserDefaults::standardUserDefaults()->boolForKey(Manager::IsPublicTeamAdministratorKey),
                  administrator == 1);
    }
}

TEST_F(SharedTeamTest, OnlyThePublicTeamsAdministratorAddsAUserAndHearsWhyNot)
{
    startManager(1);
    const RecordID user(QStringLiteral("_colleague"));
    // The team ID is in place from the start, so the administrator flag is the only thing that
    // differs between the two attempts.
    UserDefaults::standardUserDefaults()->setObject(newName(), Manager::PublicTeamIDKey);

    // Not the administrator: nothing happens.
    int calls = 0;
    manager->addUserToTeamWithUserDiscoveredIdentity(user, [&](const QDError &) { ++calls; });
    settle();
    // The completion is not called at all, not even with an error, so a caller without the flag
    // must not wait for it.
    EXPECT_EQ(calls, 0);

    UserDefaults::standardUserDefaults()->setBool(true, Manager::IsPublicTeamAdministratorKey);
    std::mutex mutex;
    QList<QDError> answers;
    // Records the public database does not show this account: the failure reaches the caller.
    manager->addUserToTeamWithUserDiscoveredIdentity(user, [&](const QDError &error) {
        std::lock_guard lock(mutex);
        answers << error;
    });
    // Settles before taking the lock. Holding the mutex while waiting would block a callback that
    // needs it to add its answer.
    settle();
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_FALSE(answers.first().isNull());
}

// A member of another account's team: the launch's, a manual and a push's sync read the team's zone through the
// shared database, and the member's own saves go up into that zone.
TEST_F(SharedTeamTest, AMembersSyncsReadTheTeamsZoneAndItsEditsGoThere)
{
    // A zone seen through the shared database carries its owner's name as well as the zone name.
    // The same zone name without an owner would be a different zone ID.
    const RecordZoneID teamZone(Info::SharedZoneName, QStringLiteral("_0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(container->saveZones(DatabaseScope::Shared, {teamZone}).error.isNull());
    Record team(Info::TeamRecordType, RecordID(newName(), teamZone));
    team.setValue(QStringLiteral("teamName"), QStringLiteral("Family"));
    // The stored reference is how the manager learns of the team's zone, as startManager passes
    // only the state. It is therefore written before the manager is made.
    Info::initWithShareParticipant()->setTeamRecordReferenceWithRecord(team);
    startManager(2);
    ASSERT_TRUE(manager->databaseInfo()->privateRecordZone().has_value());
    EXPECT_EQ(manager->databaseInfo()->privateRecordZone()->zoneID, teamZone);

    // The owner's device adds a contact to the team's zone.
    const auto ownerWrites = [&](Person *person) {
        save(other);
        platform::cloud::ModifyRecordsRequest request;
        request.database = DatabaseScope::Shared;
        request.recordsToSave = {NSManagedObjectQDBaseCloudRecord::recordToInsert(person, teamZone)};
        request.savePolicy = platform::cloud::SavePolicy::AllKeys;
        const auto result = container->modifyRecords(request);
        ASSERT_TRUE(result.error.isNull()) << result.error.toString().toStdString();
    };
    auto *ada = insert<Person>(other);
    ada->setFirstName(QStringLiteral("Ada"));
    ownerWrites(ada);

    manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
    settle();
    auto *copy = dynamic_cast<Person *>(ManagedObjectContextCloudKit::objectWithCloudID(context.get(), ada->cloudKitID()));
    ASSERT_NE(copy, nullptr) << "the manual sync of a member did not read the team's zone";
    EXPECT_EQ(copy->firstName(), QStringLiteral("Ada"));
    // A kept shared token shows that the sync finished its read, and gives the push sync below its
    // starting point.
    EXPECT_FALSE(QDCloudKitDataSyncOperation::sharedZoneChangeToken().data().isEmpty());

    // A push's sync, from the token the manual one kept.
    auto *grace = insert<Person>(other);
    grace->setFirstName(QStringLiteral("Grace"));
    ownerWrites(grace);
    // Built and run directly, so the result cannot come from another kind of sync that the manager
    // might have started.
    auto push = QDCloudKitDataSyncOperation::initWithMainContext(context, manager->databaseInfo(),
                                                                 QDCloudKitDataSyncOperation::DataSyncSharedPush);
    run(push);
    drainMainQueue();
    EXPECT_NE(ManagedObjectContextCloudKit::objectWithCloudID(context.get(), grace->cloudKitID()), nullptr)
        << "the push's sync of a member did not read the team's zone";

    // The member's own edit reaches the team's zone.
    copy->setFirstName(QStringLiteral("Augusta Ada"));
    // No sync is asked for here: the listener hears the save and the manager sends it up.
    save(context);
    settle();
    const Record sent = fetchOne(DatabaseScope::Shared, RecordID(ada->cloudKitID(), teamZone));
    EXPECT_EQ(sent.value(QStringLiteral("firstName")).toString(), QStringLiteral("Augusta Ada"));
    // An empty change token asks for everything in the zone since its beginning. No records at all
    // means that neither the edit nor the downloaded contacts went to the member's private zone.
    EXPECT_TRUE(container->fetchZoneChanges(DatabaseScope::Private, privateZone(), platform::cloud::ChangeToken())
                    .changedRecords.isEmpty());
}

// A cloud that cannot share: each share operation hands the service's refusal to its caller, once, and switches
// nothing off and changes no state.
TEST_F(SharedTeamTest, OnACloudWithoutSharesEachShareOperationAnswersTheServicesRefusal)
{
    startManager(1);
    const QDError refusal = platform::cloud::CloudErrors::sharingNotSupported();
    struct Case
    {
        const char *what;
        // The three calls have different completion types. Each case wraps its own and passes on
        // just the error, so one loop can check them all. The wrapper copies done, because the
        // answer may come after start has returned.
        std::function<void(std::function<void(const QDError &)>)> start;
    };
    platform::cloud::ShareMetadata metadata;
    metadata.invitationCode = QStringLiteral("handed-over");
    metadata.participantStatus = platform::cloud::ShareParticipant::Status::Invited;
    const Case cases[] = {
        {"lookupExistingSharedTeams",
         [&](auto done) {
             manager->lookupExistingSharedTeamsWithCompletion(
                 [done](const QList<platform::cloud::Share> &, const QDError &error) { done(error); });
         }},
        {"createNewSharedTeam",
         [&](auto done) {
             manager->createNewSharedTeamWithCompletion(
                 [done](const platform::cloud::Share &, const QDError &error) { done(error); });
         }},
        {"acceptShareRequest",
         [&](auto done) {
             manager->acceptShareRequestWithMetadata(
                 metadata, [done](const platform::cloud::Share &, const QDError &error) { done(error); });
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex mutex;
        QList<QDError> answers;
        c.start([&](const QDError &error) {
            std::lock_guard lock(mutex);
            answers << error;
        });
        // Has to finish before the iteration ends, because the callback writes to the mutex and
        // list declared inside it. It also gives a second, unwanted answer time to arrive and
        // break the count of 1.
        settle();
        drainMainQueue();
        std::lock_guard lock(mutex);
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers.first().domain(), refusal.domain());
        EXPECT_EQ(answers.first().code(), refusal.code());
        EXPECT_EQ(answers.first().localizedDescription(), refusal.localizedDescription());
    }
    // A team made would have moved the state to 3 and a share accepted to 2. Still 1, in the
    // manager and in the defaults, means that the refusals left no trace.
    EXPECT_EQ(manager->cloudKitUserState(), 1u);
    EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey(Manager::CloudKitUserStateKey), 1);
}

// Two stores in one process (an owner's and a member's journal): the replacement of one store by a download
// leaves the other store's manager and listener as they are.
TEST_F(SharedTeamTest, AnotherStoresReplacementLeavesThisStoresManagerAndListenerAlone)
{
    startManager(1);
    auto &center = platform::core::NotificationCenter::defaultCenter();
    // The posted object names the store being replaced. Both notifications carry the other
    // context, so this manager and listener must ignore them.
    center.post(Manager::RestoreDBPreparationNotification, other.get());
    center.post(Manager::RestoreDBNotification, other.get());
    drainMainQueue();
    EXPECT_FALSE(manager->isReplaced());
    EXPECT_EQ(listener->moc(), context);

    auto *person = insert<Person>(context);
    // Goes beyond the flags above: a real save must still pass from the listener through the
    // manager to the private zone.
    person->setFirstName(QStringLiteral("Still Heard"));
    save(context);
    settle();
    EXPECT_FALSE(fetchOne(DatabaseScope::Private, RecordID(person->cloudKitID(), privateZone())).isNull())
        << "the save of this store no longer went up";

    // Its own store's replacement still stops it.
    center.post(Manager::RestoreDBPreparationNotification, context.get());
    drainMainQueue();
    EXPECT_TRUE(manager->isReplaced());
}

// Joining a team replaces the journal by the team's zone, read through the shared database; the token that
// confirms the download is the shared database's, and the device is a member afterwards.
TEST_F(SharedTeamTest, AMembersFirstDownloadReadsTheTeamsZoneAndEndsInTheMemberState)
{
    const RecordZoneID teamZone(Info::SharedZoneName, QStringLiteral("_0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(container->saveZones(DatabaseScope::Shared, {teamZone}).error.isNull());
    auto *ada = insert<Person>(other);
    ada->setFirstName(QStringLiteral("Ada"));
    save(other);
    Record team(Info::TeamRecordType, RecordID(newName(), teamZone));
    team.setValue(QStringLiteral("teamName"), QStringLiteral("Family"));
    platform::cloud::ModifyRecordsRequest request;
    request.database = DatabaseScope::Shared;
    request.recordsToSave = {team, NSManagedObjectQDBaseCloudRecord::recordToInsert(ada, teamZone)};
    request.savePolicy = platform::cloud::SavePolicy::AllKeys;
    ASSERT_TRUE(container->modifyRecords(request).error.isNull());
    // A contact that exists only in this store. It is saved before startManager, so no listener
    // hears it and it is not uploaded.
    auto *mine = insert<Person>(context);
    mine->setFirstName(QStringLiteral("Before Joining"));
    save(context);

    startManager(0);
    const Record share(platform::cloud::ShareRecordType, RecordID(QStringLiteral("share-1"), teamZone));
    // Describes the team from the share and the team record, whose IDs both lie in the owner's
    // zone. The manager, started in state 0, knows of that zone only through this object.
    auto member = Info::initWithShareParticipantWithShare(share, team);
    ASSERT_TRUE(member->privateRecordZone().has_value());
    std::optional<QDError> answer;
    // The 2 is the state to end in, not the present one.
    manager->downloadDataForCloudKitUserState(2, member, [&](const QDError &error) { answer = error; });
    // Keeps the main queue running until the answer is there; settle then lets the work that
    // follows the answer finish before the state is read.
    drainMainQueue([&] { return answer.has_value(); });
    settle();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->isNull()) << answer->toString().toStdString();
    EXPECT_EQ(manager->cloudKitUserState(), 2u);
    EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey(Manager::CloudKitUserStateKey), 2);
    EXPECT_NE(ManagedObjectContextCloudKit::objectWithCloudID(context.get(), ada->cloudKitID()), nullptr);
    // The store held Before Joining and the zone holds Ada. One person in the end means the
    // journal was replaced; a merge would leave two.
    EXPECT_EQ(all<Person>(context).size(), 1);
    EXPECT_FALSE(QDCloudKitDataSyncOperation::sharedZoneChangeToken().data().isEmpty());
    EXPECT_EQ(manager->databaseInfo()->privateRecordZone()->zoneID, teamZone);
}

} // namespace
