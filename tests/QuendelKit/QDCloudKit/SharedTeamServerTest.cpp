// A shared team on a PostgreSQL server with three accounts, through the real engines: the owner makes the team
// of its journal and uploads it, a member accepts the share and downloads it, changes go both ways (a push
// brings the owner's), a third account reads and writes nothing of it, and a member taken off the share reads
// nothing more.

#include "TeamDevicesFixture.h"

#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "platform/cloud/CloudError.h"

#include "tests/platform/cloud/PostgresTestCluster.h"

#include <QElapsedTimer>
#include <QUuid>

#include <atomic>
#include <mutex>

using platform::cloud::DatabaseScope;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordZoneID;
using platform::cloud::Share;
using platform::cloud::ShareParticipant;
using platform::core::QDError;
using platform::core::UserDefaults;
using Manager = QDCloudKitSyncManager;
using Info = QDCloudKitDatabaseInformation;

namespace {

class SharedTeamServerTest : public quendel::test::TeamDevicesFixture
{
protected:
    void TearDown() override
    {
        tearDownDevices({&owner, &member});
        CloudSyncFixture::TearDown();
    }

    quendel::test::PostgresTestCluster *postgres()
    {
        QString why;
        auto *cluster = quendel::test::PostgresTestCluster::shared(&why);
        if (!cluster && quendel::test::PostgresTestCluster::required())
            ADD_FAILURE() << "PostgreSQL required but not available: " << why.toStdString();
        return cluster;
    }

    std::shared_ptr<platform::cloud::CloudService> open(quendel::test::PostgresTestCluster *cluster, const QString &account)
    {
        QDError error;
        auto service = platform::cloud::CloudServiceFactory::open(cluster->accountURL(account), {}, &error);
        EXPECT_TRUE(service) << error.toString().toStdString();
        return service;
    }

    Person *copyOn(const Device &device, const QString &cloudKitID)
    {
        drainMainQueue();
        auto *found = dynamic_cast<Person *>(ManagedObjectContextCloudKit::objectWithCloudID(device.context.get(), cloudKitID));
        if (found)
            device.context->refreshObject(found, false);
        return found;
    }

    // The owner makes the team of its journal; the member is invited and accepts with the code the owner
    // handed over. Answers the share as the member sees it.
    Share makeTeamAndJoin(Person **ownersContact)
    {
        auto *ada = insert<Person>(owner.context);
        ada->setFirstName(QStringLiteral("Ada"));
        saveOn(owner);
        *ownersContact = ada;

        activate(owner);
        std::mutex mutex;
        std::optional<std::pair<Share, QDError>> created;
        owner.manager->createNewSharedTeamWithCompletion([&](const Share &share, const QDError &error) {
            std::lock_guard lock(mutex);
            created = {share, error};
        });
        EXPECT_TRUE(waitFor([&] {
            std::lock_guard lock(mutex);
            return created.has_value();
        }, 60000));
        settle(owner);
        if (!created || !created->second.isNull()) {
            ADD_FAILURE() << "the team was not made: " << (created ? created->second.toString().toStdString() : "no answer");
            return Share();
        }
        EXPECT_EQ(owner.manager->cloudKitUserState(), 3u);
        EXPECT_EQ(owner.defaults->integerForKey(Manager::CloudKitUserStateKey), 3);
        EXPECT_EQ(created->first.title, QStringLiteral("Share Quendel"));
        EXPECT_EQ(created->first.type, QStringLiteral("com.quendel.cloudkitshare"));

        const auto identity = owner.service->lookUpAccount(member.account);
        EXPECT_TRUE(identity.error.isNull()) << identity.error.toString().toStdString();
        const auto invited = owner.service->addShareParticipant(created->first.recordID, identity.identity,
                                                                ShareParticipant::Permission::ReadWrite);
        EXPECT_TRUE(invited.error.isNull()) << invited.error.toString().toStdString();
        const auto entry = invited.share.participant(identity.identity.userRecordID);
        if (!entry || entry->invitationCode.isEmpty()) {
            ADD_FAILURE() << "no invitation code for the member";
            return Share();
        }

        activate(member);
        const auto metadata = member.service->fetchShareMetadata(entry->invitationCode);
        EXPECT_TRUE(metadata.error.isNull()) << metadata.error.toString().toStdString();
        std::optional<std::pair<Share, QDError>> joined;
        member.manager->acceptShareRequestWithMetadata(metadata.metadata, [&](const Share &share, const QDError &error) {
            std::lock_guard lock(mutex);
            joined = {share, error};
        });
        EXPECT_TRUE(waitFor([&] {
            std::lock_guard lock(mutex);
            return joined.has_value();
        }, 60000));
        settle(member);
        if (!joined || !joined->second.isNull()) {
            ADD_FAILURE() << "the member did not join: " << (joined ? joined->second.toString().toStdString() : "no answer");
            return Share();
        }
        EXPECT_EQ(member.manager->cloudKitUserState(), 2u);
        EXPECT_EQ(member.defaults->integerForKey(Manager::CloudKitUserStateKey), 2);
        return joined->first;
    }

    Device owner;
    Device member;
};

TEST_F(SharedTeamServerTest, TheTeamCrossesBothWaysAndOnlyItsMembersSeeIt)
{
    auto *cluster = postgres();
    if (!cluster)
        GTEST_SKIP() << "PostgreSQL not available";
    owner = makeDevice(cluster, QStringLiteral("team_owner"), context, true);
    member = makeDevice(cluster, QStringLiteral("team_member"), other, true);
    auto stranger = open(cluster, QStringLiteral("team_stranger"));
    ASSERT_TRUE(owner.service && member.service && stranger);

    Person *ada = nullptr;
    const Share share = makeTeamAndJoin(&ada);
    ASSERT_FALSE(share.isNull());
    const RecordZoneID teamZone = share.recordID.zoneID();
    EXPECT_EQ(teamZone.zoneName(), Info::SharedZoneName);

    // Each finds the team among its shares; the owner reads its share with the member on it, accepted.
    for (Device *device : {&owner, &member}) {
        activate(*device);
        std::mutex mutex;
        std::optional<QList<Share>> found;
        device->manager->lookupExistingSharedTeamsWithCompletion([&](const QList<Share> &shares, const QDError &error) {
            EXPECT_TRUE(error.isNull()) << error.toString().toStdString();
            std::lock_guard lock(mutex);
            found = shares;
        });
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(mutex);
            return found.has_value();
        }));
        ASSERT_EQ(found->size(), 1) << device->account.toStdString();
        EXPECT_EQ(found->first().recordID.recordName(), share.recordID.recordName());
    }
    activate(owner);
    std::mutex mutex;
    std::optional<Share> readShare;
    owner.manager->addTeamMemberToShareWithCompletionHandler([&](const Share &current, const QDError &error) {
        EXPECT_TRUE(error.isNull()) << error.toString().toStdString();
        std::lock_guard lock(mutex);
        readShare = current;
    });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return readShare.has_value();
    }));
    const auto onShare = readShare->participant(member.service->currentUserRecordID(nullptr));
    ASSERT_TRUE(onShare.has_value());
    EXPECT_EQ(onShare->status, ShareParticipant::Status::Accepted);
    EXPECT_EQ(onShare->permission, ShareParticipant::Permission::ReadWrite);
    settle(owner);

    // The member downloaded the owner's journal.
    Person *copy = copyOn(member, ada->cloudKitID());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->firstName(), QStringLiteral("Ada"));

    // The member's edit reaches the owner.
    const auto syncBoth = [&] {
        for (int round = 0; round < 2; ++round) {
            manualSync(member);
            manualSync(owner);
        }
    };
    copy->setFirstName(QStringLiteral("Augusta Ada"));
    saveOn(member);
    syncBoth();
    ASSERT_NE(copyOn(owner, ada->cloudKitID()), nullptr);
    EXPECT_EQ(copyOn(owner, ada->cloudKitID())->firstName(), QStringLiteral("Augusta Ada"));

    // The owner's new contact comes to the member with a push.
    activate(member);
    const int pushesBefore = member.pushes->load();
    auto *grace = insert<Person>(owner.context);
    grace->setFirstName(QStringLiteral("Grace"));
    saveOn(owner);
    activate(member);
    EXPECT_TRUE(waitFor([&] { return member.pushes->load() > pushesBefore; })) << "no push reached the member";
    member.manager->handleRemoteNotificationForUser();
    settle(member);
    ASSERT_NE(copyOn(member, grace->cloudKitID()), nullptr) << "the member's push sync did not bring the change";

    // Two people editing one contact meet as two computers of one person do: different fields both stay, one
    // field ends with one value everywhere.
    syncBoth();
    copyOn(owner, ada->cloudKitID())->setCompanyName(QStringLiteral("Analytical"));
    saveOn(owner);
    copyOn(member, ada->cloudKitID())->setLastName(QStringLiteral("Lovelace"));
    saveOn(member);
    syncBoth();
    for (Device *device : {&owner, &member}) {
        Person *both = copyOn(*device, ada->cloudKitID());
        ASSERT_NE(both, nullptr);
        EXPECT_EQ(both->companyName(), QStringLiteral("Analytical")) << device->account.toStdString();
        EXPECT_EQ(both->lastName(), QStringLiteral("Lovelace")) << device->account.toStdString();
    }
    copyOn(owner, ada->cloudKitID())->setFirstName(QStringLiteral("Augusta"));
    saveOn(owner);
    copyOn(member, ada->cloudKitID())->setFirstName(QStringLiteral("Countess"));
    saveOn(member);
    syncBoth();
    const QString first = copyOn(owner, ada->cloudKitID())->firstName();
    EXPECT_EQ(copyOn(member, ada->cloudKitID())->firstName(), first);
    EXPECT_TRUE(first == QStringLiteral("Augusta") || first == QStringLiteral("Countess")) << first.toStdString();

    // A third account sees no share, reads nothing and writes nothing of the zone.
    const auto shares = stranger->queryShares(DatabaseScope::Shared);
    EXPECT_TRUE(shares.shares.isEmpty());
    const auto read = stranger->fetchZoneChanges(DatabaseScope::Shared, teamZone, platform::cloud::ChangeToken());
    EXPECT_TRUE(read.changedRecords.isEmpty());
    EXPECT_TRUE(stranger->fetchRecords(DatabaseScope::Shared, {RecordID(ada->cloudKitID(), teamZone)}).records.isEmpty());
    platform::cloud::ModifyRecordsRequest write;
    write.database = DatabaseScope::Shared;
    Record intruder(QStringLiteral("Person"), RecordID(QStringLiteral("intruder"), teamZone));
    intruder.setValue(QStringLiteral("firstName"), QStringLiteral("Mallory"));
    write.recordsToSave = {intruder};
    write.savePolicy = platform::cloud::SavePolicy::AllKeys;
    EXPECT_FALSE(stranger->modifyRecords(write).error.isNull());
    EXPECT_TRUE(owner.service->fetchRecords(DatabaseScope::Private, {RecordID(QStringLiteral("intruder"),
                                                                              RecordZoneID(Info::SharedZoneName))})
                    .records.isEmpty());

    // Taken off the share, the member reads nothing more: not the owner's next change.
    activate(owner);
    // The owner names the share as its private database holds it.
    const RecordID ownersShareID(share.recordID.recordName(), RecordZoneID(Info::SharedZoneName));
    const auto removed = owner.service->removeShareParticipant(ownersShareID, member.service->currentUserRecordID(nullptr));
    ASSERT_TRUE(removed.error.isNull()) << removed.error.toString().toStdString();
    EXPECT_TRUE(member.service->fetchZoneChanges(DatabaseScope::Shared, teamZone, platform::cloud::ChangeToken())
                    .changedRecords.isEmpty());
    auto *later = insert<Person>(owner.context);
    later->setFirstName(QStringLiteral("Later"));
    saveOn(owner);
    manualSync(member);
    EXPECT_EQ(copyOn(member, later->cloudKitID()), nullptr);
}

} // namespace

// The upload of the whole journal into the new team's zone fails (here the account's storage is full): the
// owner stays on its own zone, and an edit still waiting to go when the team was asked for must go there at the
// next sync, not be dropped with the team that was never made.
TEST_F(SharedTeamServerTest, AnEditStillWaitingWhenTheTeamsUploadFailsReachesTheCloudAfterAll)
{
    auto *cluster = postgres();
    if (!cluster)
        GTEST_SKIP() << "PostgreSQL not available";
    const QString account =
        QStringLiteral("team_failed_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8).toLower());
    std::shared_ptr<platform::cloud::FaultInjectingCloudService> faults;
    owner = makeDevice(cluster, account, context, false, 1, &faults);
    ASSERT_TRUE(faults);
    const RecordZoneID ownZone(Info::PrivateZoneName);
    ASSERT_TRUE(owner.service->saveZones(DatabaseScope::Private, {ownZone}).error.isNull());
    auto *ada = insert<Person>(owner.context);
    ada->setFirstName(QStringLiteral("Ada"));
    saveOn(owner);
    const RecordID adaID(ada->cloudKitID(), ownZone);
    ASSERT_FALSE(owner.service->fetchRecords(DatabaseScope::Private, {adaID}).records.isEmpty()) << "Ada never went up";

    // A save told while the launch's operations run is left to them: its row waits in the outgoing queue.
    owner.manager->setHasLaunchOperationsBeenCalled(false);
    ada->setLastName(QStringLiteral("Lovelace"));
    saveOn(owner);
    owner.manager->setHasLaunchOperationsBeenCalled(true);

    platform::cloud::FaultRule full;
    full.operation = platform::cloud::CloudOperationKind::ModifyRecords;
    full.zoneName = Info::SharedZoneName;
    full.code = platform::cloud::QuotaExceeded;
    full.count = -1;
    faults->addRule(full);
    activate(owner);
    std::mutex mutex;
    std::optional<QDError> made;
    owner.manager->createNewSharedTeamWithCompletion([&](const Share &, const QDError &error) {
        std::lock_guard lock(mutex);
        made = error;
    });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return made.has_value();
    }));
    settle(owner);
    faults->clearRules();
    ASSERT_FALSE(made->isNull()) << "the team's upload did not fail";
    EXPECT_EQ(owner.manager->cloudKitUserState(), 1u);

    manualSync(owner);
    const auto found = owner.service->fetchRecords(DatabaseScope::Private, {adaID});
    ASSERT_EQ(found.records.size(), 1);
    EXPECT_EQ(found.records.first().value(QStringLiteral("lastName")).toString(), QStringLiteral("Lovelace"))
        << "the edit waiting when the team was asked for never reached the cloud";
}
