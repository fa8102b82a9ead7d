/*
 * Tests sharing a record zone between accounts: on the embedded file backing, where share calls
 * are refused; on a Share turned into a Record and back; and on a PostgreSQL server with three
 * accounts. The server tests run on one fixture, which opens a service per account, fills two
 * zones of alice's and keeps an administrator's connection. They mostly follow one path: alice
 * saves a share and is answered with invitation codes, a member trades a code for metadata and
 * accepts it, and then both work on the same zone, she through the private database and the member
 * through the shared one. What the service answers is then checked against statements sent
 * straight to the server, either with an account's own login or as the administrator.
 */
#include "PostgresTestCluster.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudSchema.h"
#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"
#include "platform/cloud/PostgresConnection.h"
#include "platform/cloud/SqlCloudService.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <functional>

#include <gtest/gtest.h>

using namespace platform::cloud;
using platform::core::QDError;

namespace quendel::test {
namespace {

// Every share call, as a name and what it answers.
struct ShareCall
{
    // Shown by SCOPED_TRACE when an expectation fails, so a failure inside the loop tells which
    // call it came from.
    const char *name;
    // Hands back only the error part of the answer, which lets calls with different result types
    // sit in one list.
    std::function<QDError(CloudService &)> call;
};

// Builds the arguments once and binds them into the calls. The lambdas that use them capture by
// value, because they run after this function has returned and its locals are gone; capturing by
// reference would leave them dangling. The share, the person and the code are made up, which is
// enough for calls that are expected to be refused.
QList<ShareCall> everyShareCall(const RecordZoneID &zone)
{
    const RecordID root(QStringLiteral("Team.1"), zone);
    Share share;
    share.recordID = RecordID(QStringLiteral("Share.1"), zone);
    share.title = QStringLiteral("Share Quendel");
    ShareParticipant bob;
    bob.identity.accountName = QStringLiteral("bob");
    bob.identity.userRecordID = RecordID(QStringLiteral("_00000000000000000000000000000000"));
    share.participants = {bob};
    ShareMetadata metadata;
    metadata.share = share;
    metadata.invitationCode = QStringLiteral("0123456789abcdef0123456789abcdef");
    return {
        {"saveShare",
         [=](CloudService &s) { return s.saveShare(share, Record(QStringLiteral("TeamRecord"), root)).error; }},
        {"queryShares private", [](CloudService &s) { return s.queryShares(DatabaseScope::Private).error; }},
        {"queryShares shared", [](CloudService &s) { return s.queryShares(DatabaseScope::Shared).error; }},
        {"fetchShareMetadata", [=](CloudService &s) { return s.fetchShareMetadata(metadata.invitationCode).error; }},
        {"acceptShare", [=](CloudService &s) { return s.acceptShare(metadata).error; }},
        {"addShareParticipant",
         [=](CloudService &s) {
             return s.addShareParticipant(share.recordID, bob.identity, ShareParticipant::Permission::ReadWrite).error;
         }},
        {"removeShareParticipant",
         [=](CloudService &s) { return s.removeShareParticipant(share.recordID, bob.identity.userRecordID).error; }},
        {"lookUpAccount", [](CloudService &s) { return s.lookUpAccount(QStringLiteral("bob")).error; }},
    };
}

// The embedded file is one person's: an account there is only a name its client states, so nothing in it
// could keep one account's zone from another. Every share call says so, directly and through the fault
// injector, and leaves the file as it was.
TEST(EmbeddedFileShares, EveryShareCallIsRefusedAsNotSupported)
{
    QTemporaryDir dir;
    QDError error;
    SqlCloudService::Options options;
    options.assetCacheFolder = dir.filePath(QStringLiteral("cache"));
    const QString url = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("cloud.sqlite")) +
                        QStringLiteral("?account=alice");
    std::shared_ptr<CloudService> service = CloudServiceFactory::openBacking(url, options, &error);
    ASSERT_TRUE(service) << error.toString().toStdString();
    const RecordZoneID zone(QStringLiteral("QDCloudKitSharedZoneName"));
    // The zone exists before the calls are made, so a refusal cannot be put down to a missing
    // zone.
    ASSERT_TRUE(service->saveZones(DatabaseScope::Private, {zone}).error.isNull());
    auto injector = std::make_shared<FaultInjectingCloudService>(service);

    for (const ShareCall &entry : everyShareCall(zone)) {
        // The cast gives both pointers the same type, which the braced list needs to be deduced.
        // The injector wraps this same service, so the second round checks that the refusal comes
        // through the wrapper unchanged.
        for (CloudService *target : {service.get(), static_cast<CloudService *>(injector.get())}) {
            SCOPED_TRACE(entry.name);
            const QDError answer = entry.call(*target);
            // Both the code and the text are checked: the code alone could stand for another kind
            // of rejection.
            EXPECT_TRUE(CloudErrors::isCloudError(answer, ServerRejectedRequest)) << answer.toString().toStdString();
            EXPECT_TRUE(answer.localizedDescription().contains(QStringLiteral("not supported on this cloud")))
                << answer.localizedDescription().toStdString();
        }
    }
    // The root record the refused save carried was not saved either.
    const FetchRecordsResult fetched =
        service->fetchRecords(DatabaseScope::Private, {RecordID(QStringLiteral("Team.1"), zone)});
    EXPECT_TRUE(fetched.records.isEmpty());
    // The call was made twice, but only the one that went through the injector is counted; the
    // direct one on the service passes it by. Hence 1 and not 2.
    EXPECT_EQ(injector->callCount(CloudOperationKind::SaveShare), 1);
    EXPECT_EQ(injector->callCount(CloudOperationKind::LookUpAccount), 1);
}


// A share read back from its record is the share that was written; a record that is not a share, or whose
// people do not add up, is refused with a reason, never read half.
TEST(ShareRecord, ReadsBackWhatItWroteAndRefusesADamagedOne)
{
    // The zone's owner name is the same string as the owner's user record name below, the way a
    // member would name the zone.
    const RecordZoneID zone(QStringLiteral("QDCloudKitSharedZoneName"), QStringLiteral("_0123"));
    Share share;
    share.recordID = RecordID(QStringLiteral("Share-1"), zone);
    share.rootRecordID = RecordID(QStringLiteral("Team.1"), zone);
    share.recordChangeTag = QStringLiteral("3-abc");
    share.title = QStringLiteral("Share Quendel");
    share.type = QStringLiteral("com.quendel.cloudkitshare");
    share.thumbnail = QByteArray("png bytes");
    ShareParticipant owner;
    owner.identity = UserIdentity{QStringLiteral("alice"), RecordID(QStringLiteral("_0123"))};
    owner.role = ShareParticipant::Role::Owner;
    owner.permission = ShareParticipant::Permission::ReadWrite;
    owner.status = ShareParticipant::Status::Accepted;
    // Role and permission are left at their defaults, so the round trip also covers a participant
    // whose fields were not all set by hand.
    ShareParticipant member;
    member.identity = UserIdentity{QStringLiteral("bob"), RecordID(QStringLiteral("_4567"))};
    member.status = ShareParticipant::Status::Removed;
    share.participants = {owner, member};

    const Record record = share.toRecord();
    EXPECT_EQ(record.recordType(), ShareRecordType);
    QDError error;
    const std::optional<Share> read = Share::fromRecord(record, &error);
    ASSERT_TRUE(read) << error.toString().toStdString();
    EXPECT_EQ(read->recordID, share.recordID);
    EXPECT_EQ(read->rootRecordID, share.rootRecordID);
    EXPECT_EQ(read->recordChangeTag, share.recordChangeTag);
    EXPECT_EQ(read->title, share.title);
    EXPECT_EQ(read->type, share.type);
    EXPECT_EQ(read->thumbnail, share.thumbnail);
    EXPECT_EQ(read->participants, share.participants);
    EXPECT_EQ(read->owner().identity.accountName, QStringLiteral("alice"));
    // Asserted before the next line dereferences the result: a lookup that finds nobody tests as
    // false, as the last expectation of this block shows for an unknown name.
    ASSERT_TRUE(read->participant(RecordID(QStringLiteral("_4567"))));
    EXPECT_EQ(read->participant(RecordID(QStringLiteral("_4567")))->status, ShareParticipant::Status::Removed);
    EXPECT_FALSE(read->participant(RecordID(QStringLiteral("_89ab"))));

    // The people are stored as parallel lists, one entry per participant in the share's order, so
    // the record above has two entries in each. A status list of {2} leaves the second participant
    // without one, and {2, 7} gives that participant a status the reader does not know. A reader
    // that took the lists at their own lengths would pair up the wrong values or drop a person.
    const QList<std::pair<const char *, std::function<void(Record &)>>> damages{
        {"another type", [](Record &r) { r = Record(QStringLiteral("TeamRecord"), r.recordID()); }},
        {"a list cut short",
         [](Record &r) { r.setValue(ShareRecordKeys::ParticipantStatuses, QList<qint64>{2}); }},
        {"an unknown status",
         [](Record &r) { r.setValue(ShareRecordKeys::ParticipantStatuses, QList<qint64>{2, 7}); }},
        {"an unknown permission",
         [](Record &r) { r.setValue(ShareRecordKeys::ParticipantPermissions, QList<qint64>{3, 0}); }},
        {"an unknown role", [](Record &r) { r.setValue(ShareRecordKeys::ParticipantRoles, QList<qint64>{1, 2}); }},
        {"a participant without a user record",
         [](Record &r) {
             r.setValue(ShareRecordKeys::ParticipantUserRecordNames, QStringList{QStringLiteral("_0123"), QString()});
         }},
    };
    for (const auto &[what, damage] : damages) {
        SCOPED_TRACE(what);
        // A fresh copy for each case, so the damages do not add up and each refusal has a single
        // cause.
        Record damaged = record;
        damage(damaged);
        QDError refusal;
        // The refusal has two halves: no share comes back, and the error says InvalidArguments. A
        // caller that looks at the returned optional alone still cannot take a damaged share for a
        // real one.
        EXPECT_FALSE(Share::fromRecord(damaged, &refusal));
        EXPECT_TRUE(CloudErrors::isCloudError(refusal, InvalidArguments)) << refusal.toString().toStdString();
    }
}

// Three accounts on the throwaway server: alice owns a team zone (with a root record and a person) and a
// zone she keeps to herself; bob and carol are other accounts of the same server.
class PostgresShares : public ::testing::Test
{
protected:
    // Opens the three accounts in a fixed order, then the administrator's connection, then writes
    // alice's data. The order matters: her record name is needed by sharedZone(), and her zones
    // must exist before records are saved in them. A failed ASSERT here ends the set-up, and
    // GoogleTest then does not run the test body, so the tests can use the members without
    // checking them.
    void SetUp() override
    {
        QUENDEL_TAKE_POSTGRES_CLUSTER(m_cluster);
        // Counts the set-ups in this process, so each test works with accounts of its own: the
        // first gets share_alice_1, the second share_alice_2. Counts over an account's rows are
        // then not disturbed by what an earlier test left on the server.
        static int round = 0;
        ++round;
        for (const char *who : {"alice", "bob", "carol"}) {
            const QString name = QStringLiteral("share_%1_%2").arg(QLatin1String(who)).arg(round);
            m_names.append(name);
            SqlCloudService::Options options;
            // A cache folder per account: when bob reads a file of alice's, he cannot simply have
            // found it in her cache.
            options.assetCacheFolder = m_dir.filePath(name + QStringLiteral("-cache"));
            QDError error;
            // The password is the account name with "-pw" added. rawCount() builds the same one to
            // log in for itself, so the two must be changed together.
            auto service = CloudServiceFactory::openBacking(m_cluster->accountURL(name, name + QStringLiteral("-pw")),
                                                            options, &error);
            ASSERT_TRUE(service) << error.toString().toStdString();
            m_services.append(service);
        }
        QDError error;
        m_admin = PostgresConnection::open(m_cluster->adminURL(), &error);
        ASSERT_TRUE(m_admin) << error.toString().toStdString();
        m_aliceRecordName = alice().currentUserRecordID(&error).recordName();
        ASSERT_FALSE(m_aliceRecordName.isEmpty()) << error.toString().toStdString();
        // Person.A goes into the zone that will be shared and Person.Hidden into the one that will
        // not. Later counts build on this: once shared, the team zone holds three records, namely
        // Person.A, the root record Team.1 and the share's own record.
        ASSERT_TRUE(alice().saveZones(DatabaseScope::Private, {TeamZone, OwnZone}).error.isNull());
        Record person(QStringLiteral("Person"), RecordID(QStringLiteral("Person.A"), TeamZone));
        person.setValue(QStringLiteral("name"), QStringLiteral("Ada"));
        Record hidden(QStringLiteral("Person"), RecordID(QStringLiteral("Person.Hidden"), OwnZone));
        hidden.setValue(QStringLiteral("name"), QStringLiteral("alice only"));
        ASSERT_TRUE(save(alice(), DatabaseScope::Private, {person, hidden}).error.isNull());
    }

    // The accessors go by position and rely on the order of the names in SetUp; a new account
    // there belongs at the end of the list.
    SqlCloudService &alice() { return *m_services[0]; }
    SqlCloudService &bob() { return *m_services[1]; }
    SqlCloudService &carol() { return *m_services[2]; }
    const QString &aliceName() const { return m_names[0]; }
    const QString &bobName() const { return m_names[1]; }
    const QString &carolName() const { return m_names[2]; }

    // The team zone as the accounts it is shared with name it.
    RecordZoneID sharedZone() const { return RecordZoneID(TeamZone.zoneName(), m_aliceRecordName); }

    // With the default policy a record that already exists is saved only if it carries the
    // server's current change tag. Tests that change a record therefore start from a fetched copy,
    // and a new record goes without a tag.
    static ModifyRecordsResult save(CloudService &service, DatabaseScope database, const QList<Record> &records,
                                    SavePolicy policy = SavePolicy::IfServerRecordUnchanged)
    {
        ModifyRecordsRequest request;
        request.database = database;
        request.recordsToSave = records;
        request.savePolicy = policy;
        return service.modifyRecords(request);
    }

    // Sorts the names, so a comparison does not depend on the order in which changes are
    // delivered. Expected lists must be written in sorted order too; those that include the share
    // rely on its record name sorting between "Person." and "Team.1".
    static QStringList namesIn(const ZoneChangesResult &changes)
    {
        QStringList names;
        for (const Record &record : changes.changedRecords)
            names.append(record.recordID().recordName());
        names.sort();
        return names;
    }

    // alice shares the team zone with the named accounts; the share as she is answered, codes included.
    Share shareWith(const QList<std::pair<QString, ShareParticipant::Permission>> &people)
    {
        // Only the invited people are listed here, with no record ID and no owner. The answer has
        // both, so inviting one person gives a share of two participants. Tests must go on with
        // the returned share, not with one they build themselves.
        Share share;
        share.title = QStringLiteral("Share Quendel");
        share.type = QStringLiteral("com.quendel.cloudkitshare");
        // The first byte lies outside ASCII, so a thumbnail treated as text somewhere on the way
        // would come back changed. The hex escape ends at the P, which is not a hex digit.
        share.thumbnail = QByteArray("\x89PNG thumbnail");
        for (const auto &[name, permission] : people) {
            const UserIdentityResult found = alice().lookUpAccount(name);
            // EXPECT and not ASSERT, because GoogleTest's fatal assertions can only be used in
            // functions that return void. After a failed lookup the helper carries on, and the
            // save reports its own failure.
            EXPECT_TRUE(found.error.isNull()) << found.error.toString().toStdString();
            ShareParticipant participant;
            participant.identity = found.identity;
            participant.permission = permission;
            share.participants.append(participant);
        }
        Record team(QStringLiteral("TeamRecord"), RecordID(QStringLiteral("Team.1"), TeamZone));
        team.setValue(QStringLiteral("teamName"), QStringLiteral("TestingShareTeam"));
        const ShareResult saved = alice().saveShare(share, team);
        EXPECT_TRUE(saved.error.isNull()) << saved.error.toString().toStdString();
        EXPECT_EQ(saved.rootRecord.recordID().recordName(), QStringLiteral("Team.1"));
        return saved.share;
    }

    // Empty when the account is not in the share, and also when the participant is there but the
    // answer carries no code. Codes come with the answer that made the invitation, so the share
    // passed in must be that answer and not one listed later.
    static QString codeFor(const Share &share, const QString &account)
    {
        for (const ShareParticipant &participant : share.participants) {
            if (participant.identity.accountName == account)
                return participant.invitationCode;
        }
        return QString();
    }

    // Takes both steps of joining: the code is traded for the metadata, and the metadata is
    // accepted. An error in the first step is returned as the result and nothing is accepted, so a
    // caller has one error to check whichever step refused.
    static ShareResult join(CloudService &service, const QString &code)
    {
        const ShareMetadataResult metadata = service.fetchShareMetadata(code);
        if (!metadata.error.isNull())
            return ShareResult{Share(), Record(), metadata.error};
        return service.acceptShare(metadata.metadata);
    }

    // One statement of an account's own connection, as a hostile client would send it; -1 when refused.
    qint64 rawCount(const QString &account, const QString &sql, const QList<SqlValue> &params = {})
    {
        // Logs in anew on each call, apart from the connection the account's service holds, so
        // nothing the service checks in its own code stands between the statement and the server's
        // rules.
        QDError error;
        auto connection = PostgresConnection::open(m_cluster->accountURL(account, account + QStringLiteral("-pw")),
                                                   &error);
        EXPECT_TRUE(connection) << error.toString().toStdString();
        QList<SqlRow> rows;
        // The missing connection is tested again because the EXPECT above does not stop the
        // function. Returning -1 keeps a refused statement apart from one that ran and counted no
        // rows: 0 means the rows were hidden, -1 that the server would not run it.
        if (!connection || !connection->exec(sql, params, &rows, &error))
            return -1;
        // QList::value() gives a default-made row when the statement returned none, where indexing
        // an empty list would be out of range.
        return sqlInt(rows.value(0).value(0));
    }

    // Asks as the administrator, so a test can tell rows that are gone from rows that are merely
    // hidden from an account. A failed statement fails the test here, unlike in rawCount(), where
    // being refused is an answer tests expect.
    qint64 adminInt(const QString &sql, const QList<SqlValue> &params = {})
    {
        QList<SqlRow> rows;
        QDError error;
        EXPECT_TRUE(m_admin->exec(sql, params, &rows, &error)) << error.toString().toStdString();
        return sqlInt(rows.value(0).value(0), -1);
    }

    // The numeric key of alice's team zone, which the raw statements need because the tables refer
    // to zones by it. Asking as the administrator lets a test name the zone in carol's statements
    // although she cannot look it up herself.
    qint64 teamZoneRow()
    {
        return adminInt(QStringLiteral("SELECT zone_id FROM cloud_zones WHERE account = ? AND db = 2 AND zone_name = ?"),
                        {aliceName(), TeamZone.zoneName()});
    }

    // Named without an owner, as alice names her own zones in her private database. Members must
    // use sharedZone(), which is the same zone name with her user record name as owner; the two do
    // not compare equal.
    static inline const RecordZoneID TeamZone{QStringLiteral("QDCloudKitSharedZoneName")};
    static inline const RecordZoneID OwnZone{QStringLiteral("QDCloudKitPrivateZoneName")};

    // Holds the asset caches and the files the tests write. Declared first so that it is destroyed
    // last: members go in reverse order, and the folder is deleted only after the fixture has let
    // go of its services and connection.
    QTemporaryDir m_dir;
    // Set by the macro in SetUp and not deleted by the fixture.
    PostgresTestCluster *m_cluster = nullptr;
    QStringList m_names;
    // In step with m_names: entry i is the service logged in as name i.
    QList<std::shared_ptr<SqlCloudService>> m_services;
    std::unique_ptr<PostgresConnection> m_admin;
    QString m_aliceRecordName;
};

// bob, invited to write, accepts: from then on the team zone is in his shared database, named by alice's
// user record name, and he reads and writes it as she does; her other zone stays hers alone.
TEST_F(PostgresShares, AnAcceptedParticipantReadsAndWritesTheSharedZoneOnly)
{
    const Share share = shareWith({{bobName(), ShareParticipant::Permission::ReadWrite}});
    ASSERT_EQ(share.participants.size(), 2);
    EXPECT_EQ(share.owner().identity.accountName, aliceName());
    EXPECT_EQ(share.rootRecordID.recordName(), QStringLiteral("Team.1"));
    const QString code = codeFor(share, bobName());
    ASSERT_FALSE(code.isEmpty());

    // Invited is not yet admitted.
    EXPECT_TRUE(bob().fetchZones(DatabaseScope::Shared, {}).zones.isEmpty());
    // Until he accepts, the answer is that the zone does not exist, not that access is denied, the
    // same as an account that was not invited gets.
    EXPECT_TRUE(CloudErrors::isCloudError(bob().fetchZoneChanges(DatabaseScope::Shared, sharedZone(), {}).error,
                                          ZoneNotFound));

    // The code lets him see the share, its owner and his own standing before he joins. The status
    // is still Invited, so looking does not admit him.
    const ShareMetadataResult metadata = bob().fetchShareMetadata(code);
    ASSERT_TRUE(metadata.error.isNull()) << metadata.error.toString().toStdString();
    EXPECT_EQ(metadata.metadata.owner.accountName, aliceName());
    EXPECT_EQ(metadata.metadata.participantStatus, ShareParticipant::Status::Invited);
    EXPECT_EQ(metadata.metadata.participantPermission, ShareParticipant::Permission::ReadWrite);
    EXPECT_EQ(metadata.metadata.share.title, QStringLiteral("Share Quendel"));
    EXPECT_EQ(metadata.metadata.share.thumbnail, share.thumbnail);
    // IDs come back in the reader's terms: what alice calls Team.1 in TeamZone is Team.1 in
    // sharedZone() for bob. He can pass them on to later calls as they are.
    EXPECT_EQ(metadata.metadata.rootRecordID, RecordID(QStringLiteral("Team.1"), sharedZone()));

    const ShareResult accepted = bob().acceptShare(metadata.metadata);
    ASSERT_TRUE(accepted.error.isNull()) << accepted.error.toString().toStdString();
    EXPECT_EQ(accepted.share.recordID.zoneID(), sharedZone());
    ASSERT_TRUE(accepted.share.participant(bob().currentUserRecordID(nullptr)));
    EXPECT_EQ(accepted.share.participant(bob().currentUserRecordID(nullptr))->status,
              ShareParticipant::Status::Accepted);

    const ZonesResult zones = bob().fetchZones(DatabaseScope::Shared, {});
    ASSERT_TRUE(zones.error.isNull()) << zones.error.toString().toStdString();
    EXPECT_EQ(zones.zones, QList<RecordZone>{RecordZone{sharedZone()}});
    const ZoneChangesResult changes = bob().fetchZoneChanges(DatabaseScope::Shared, sharedZone(), {});
    ASSERT_TRUE(changes.error.isNull()) << changes.error.toString().toStdString();
    EXPECT_EQ(namesIn(changes), (QStringList{QStringLiteral("Person.A"), share.recordID.recordName(),
                                             QStringLiteral("Team.1")}));
    // The share and its root record, fetched as the member's first download does.
    const FetchRecordsResult fetched = bob().fetchRecords(
        DatabaseScope::Shared, {RecordID(share.recordID.recordName(), sharedZone()), accepted.share.rootRecordID});
    ASSERT_TRUE(fetched.error.isNull()) << fetched.error.toString().toStdString();
    ASSERT_EQ(fetched.records.size(), 2);
    // Goes by position: the share was asked for first and the root record second, and the records
    // are expected back in that order.
    const std::optional<Share> read = Share::fromRecord(fetched.records[0]);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->participants.size(), 2);
    EXPECT_EQ(fetched.records[1].value(QStringLiteral("teamName")).toString(), QStringLiteral("TestingShareTeam"));

    // bob writes: a change of alice's person and a person of his own, in her zone.
    Record changed = changes.changedRecords[0];
    // The list of changes is in the service's order, not in the sorted order of namesIn(), so this
    // makes sure the first one really is the person before it is edited. The copy keeps the change
    // tag it was fetched with, which is what lets the save below go through.
    ASSERT_EQ(changed.recordID().recordName(), QStringLiteral("Person.A"));
    changed.setValue(QStringLiteral("name"), QStringLiteral("Ada, by bob"));
    Record added(QStringLiteral("Person"), RecordID(QStringLiteral("Person.B"), sharedZone()));
    added.setValue(QStringLiteral("name"), QStringLiteral("Bea"));
    const ModifyRecordsResult written = save(bob(), DatabaseScope::Shared, {changed, added});
    ASSERT_TRUE(written.error.isNull()) << written.error.toString().toStdString();
    const ZoneChangesResult seen = alice().fetchZoneChanges(DatabaseScope::Private, TeamZone, {});
    ASSERT_TRUE(seen.error.isNull());
    EXPECT_EQ(namesIn(seen), (QStringList{QStringLiteral("Person.A"), QStringLiteral("Person.B"),
                                          share.recordID.recordName(), QStringLiteral("Team.1")}));
    // Two writers meet by the change tag, as two computers of one account do: alice's copy from before
    // bob's change is a conflict that carries his version.
    Record stale(QStringLiteral("Person"), RecordID(QStringLiteral("Person.A"), TeamZone));
    // The tag comes from bob's fetch before he wrote, so it is one version behind by now. A record
    // without a tag would test something else: an attempt to create what already exists.
    stale.setRecordChangeTag(changes.changedRecords[0].recordChangeTag());
    stale.setValue(QStringLiteral("name"), QStringLiteral("stale"));
    const ModifyRecordsResult conflict = save(alice(), DatabaseScope::Private, {stale});
    // The error of the whole request carries an error per record, keyed by the ID the caller used.
    // Here that is alice's name for the record, without an owner in the zone.
    const QDError item = CloudErrors::recordErrors(conflict.error).value(stale.recordID());
    EXPECT_TRUE(CloudErrors::isCloudError(item, ServerRecordChanged)) << conflict.error.toString().toStdString();
    EXPECT_EQ(CloudErrors::serverRecord(item).value(QStringLiteral("name")).toString(), QStringLiteral("Ada, by bob"));

    // Her other zone is out of his reach, through the service and through statements of his own.
    const RecordZoneID hers(OwnZone.zoneName(), m_aliceRecordName);
    // The zone is named correctly, with alice's record name as its owner, so the refusal comes
    // from his lack of access and not from a wrong name.
    EXPECT_TRUE(CloudErrors::isCloudError(bob().fetchZoneChanges(DatabaseScope::Shared, hers, {}).error, ZoneNotFound));
    EXPECT_EQ(rawCount(bobName(), QStringLiteral("SELECT COUNT(*) FROM cloud_records WHERE account = ?"), {aliceName()}),
              4); // the team zone's four rows, and not Person.Hidden
    // SetUp saved two zones for alice; the statement asks for all of hers and is shown only the
    // shared one.
    EXPECT_EQ(rawCount(bobName(), QStringLiteral("SELECT COUNT(*) FROM cloud_zones WHERE account = ?"), {aliceName()}),
              1);

    // Both see the share in their own database.
    const SharesResult owned = alice().queryShares(DatabaseScope::Private);
    ASSERT_TRUE(owned.error.isNull()) << owned.error.toString().toStdString();
    ASSERT_EQ(owned.shares.size(), 1);
    EXPECT_EQ(owned.shares[0].recordID, share.recordID);
    const SharesResult joined = bob().queryShares(DatabaseScope::Shared);
    ASSERT_TRUE(joined.error.isNull()) << joined.error.toString().toStdString();
    ASSERT_EQ(joined.shares.size(), 1);
    // The same share record under the same name, but its zone carries alice's record name as owner
    // when bob lists it, and none when she does.
    EXPECT_EQ(joined.shares[0].recordID, RecordID(share.recordID.recordName(), sharedZone()));
    EXPECT_TRUE(bob().queryShares(DatabaseScope::Private).shares.isEmpty());
}

// Read-only is read-only: the service says so, and the server refuses the rows a client writes itself.
TEST_F(PostgresShares, AReadOnlyParticipantCannotWrite)
{
    const Share share = shareWith({{bobName(), ShareParticipant::Permission::ReadOnly}});
    ASSERT_TRUE(join(bob(), codeFor(share, bobName())).error.isNull());
    const ZoneChangesResult changes = bob().fetchZoneChanges(DatabaseScope::Shared, sharedZone(), {});
    ASSERT_TRUE(changes.error.isNull()) << changes.error.toString().toStdString();
    // Person.A, the root record and the share's own record: reading is as full for a read-only
    // member as for one who may write.
    EXPECT_EQ(changes.changedRecords.size(), 3);

    Record added(QStringLiteral("Person"), RecordID(QStringLiteral("Person.B"), sharedZone()));
    const ModifyRecordsResult refused = save(bob(), DatabaseScope::Shared, {added});
    ASSERT_FALSE(refused.error.isNull());
    // The refusal is reported against the record, so it is looked up under the ID that was saved.
    EXPECT_TRUE(CloudErrors::isCloudError(CloudErrors::recordErrors(refused.error).value(added.recordID()),
                                          PermissionFailure))
        << refused.error.toString().toStdString();
    ModifyRecordsRequest removal;
    removal.database = DatabaseScope::Shared;
    removal.recordIDsToDelete = {RecordID(QStringLiteral("Person.A"), sharedZone())};
    EXPECT_FALSE(bob().modifyRecords(removal).error.isNull());

    // His own statements: a row of his in her zone, a deletion of hers, her zone's sequence moved on.
    const qint64 zone = teamZoneRow();
    // Each statement is put together so that it would return 1 if it went through. The insert
    // takes its sequence number from the zone's own row, and the last one passes the current
    // next_seq, so they are not turned down merely for a wrong number. The parameters follow the
    // order of the question marks, which is why the zone appears twice in the first and the third.
    const QList<std::pair<QString, QList<SqlValue>>> attempts{
        {QStringLiteral("INSERT INTO cloud_records (zone_id, record_name, account, creator, record_type, fields, "
                        "change_tag, change_seq, created_ms, modified_ms, size_bytes, deleted) SELECT ?::bigint, "
                        "'Person.X', ?::text, current_user, 'Person', NULL, 'x', z.next_seq, 0, 0, 0, 0 FROM "
                        "cloud_zones z WHERE z.zone_id = ?::bigint RETURNING 1"),
         {zone, aliceName(), zone}},
        {QStringLiteral("UPDATE cloud_records SET creator = current_user, deleted = 1, fields = NULL, size_bytes = 0 "
                        "WHERE zone_id = ?::bigint AND account = ?::text RETURNING 1"),
         {zone, aliceName()}},
        {QStringLiteral("SELECT 1 FROM (SELECT cloud_zone_advance(?::bigint, (SELECT next_seq FROM cloud_zones WHERE "
                        "zone_id = ?::bigint), 999)) moved"),
         {zone, zone}},
    };
    for (const auto &[sql, params] : attempts) {
        SCOPED_TRACE(sql.toStdString());
        // At most 0 covers both ways to be kept out: -1 when the server refuses the statement, and
        // no returned row when the statement runs but finds nothing it may change.
        EXPECT_LE(rawCount(bobName(), sql, params), 0);
    }
    // 999 is the number passed to cloud_zone_advance above, far beyond what a handful of saves
    // reaches, so a smaller next_seq shows that the call had no effect.
    EXPECT_EQ(adminInt(QStringLiteral("SELECT next_seq FROM cloud_zones WHERE zone_id = ?"), {zone}) < 999, true);
    // Read as the administrator, because the refusals alone do not show that the rows are
    // untouched. The insert would have made a fourth row, and the update would have marked rows as
    // deleted and brought the count below three.
    EXPECT_EQ(adminInt(QStringLiteral("SELECT COUNT(*) FROM cloud_records WHERE zone_id = ? AND deleted = 0"), {zone}),
              3);
}

// carol was never invited: she sees the zone nowhere, cannot use another's code, and the server's share
// tables and the team zone's rows are closed to her own statements.
TEST_F(PostgresShares, AThirdAccountSeesAndWritesNothing)
{
    const Share share = shareWith({{bobName(), ShareParticipant::Permission::ReadWrite}});
    const QString code = codeFor(share, bobName());
    // bob has not used the code yet, so the refusal is about who is asking and not about a code
    // already spent.
    EXPECT_TRUE(CloudErrors::isCloudError(carol().fetchShareMetadata(code).error, UnknownItem));
    // Metadata made by hand, skipping the fetch that was just refused: acceptShare() has to check
    // the code and the account itself and cannot rely on the metadata having come from
    // fetchShareMetadata().
    ShareMetadata stolen;
    stolen.invitationCode = code;
    EXPECT_TRUE(CloudErrors::isCloudError(carol().acceptShare(stolen).error, UnknownItem));
    // bob can still join with the same code, so carol's failed attempts did not use it up. The
    // checks that follow run while the share has an accepted member.
    ASSERT_TRUE(join(bob(), code).error.isNull());

    EXPECT_TRUE(carol().fetchZones(DatabaseScope::Shared, {}).zones.isEmpty());
    EXPECT_TRUE(carol().queryShares(DatabaseScope::Shared).shares.isEmpty());
    EXPECT_TRUE(
        CloudErrors::isCloudError(carol().fetchZoneChanges(DatabaseScope::Shared, sharedZone(), {}).error, ZoneNotFound));
    const FetchRecordsResult fetched =
        carol().fetchRecords(DatabaseScope::Shared, {RecordID(QStringLiteral("Person.A"), sharedZone())});
    EXPECT_TRUE(fetched.records.isEmpty());
    Record added(QStringLiteral("Person"), RecordID(QStringLiteral("Person.C"), sharedZone()));
    EXPECT_FALSE(save(carol(), DatabaseScope::Shared, {added}).error.isNull());
    // Changing the share is its owner's alone.
    EXPECT_TRUE(CloudErrors::isCloudError(
        carol().addShareParticipant(RecordID(share.recordID.recordName(), TeamZone),
                                    carol().lookUpAccount(carolName()).identity, ShareParticipant::Permission::ReadWrite)
            .error,
        ZoneNotFound));

    const qint64 zone = teamZoneRow();
    // These three may be queried by her and answer with no rows, whereas the two share tables
    // below may not be queried at all, hence 0 here and -1 there.
    EXPECT_EQ(rawCount(carolName(), QStringLiteral("SELECT COUNT(*) FROM cloud_records WHERE zone_id = ?"), {zone}), 0);
    EXPECT_EQ(rawCount(carolName(), QStringLiteral("SELECT COUNT(*) FROM cloud_zones WHERE zone_id = ?"), {zone}), 0);
    EXPECT_EQ(rawCount(carolName(), QStringLiteral("SELECT COUNT(*) FROM cloud_share_people(?)"), {zone}), 0);
    EXPECT_EQ(rawCount(carolName(), QStringLiteral("SELECT COUNT(*) FROM cloud_shares")), -1);
    EXPECT_EQ(rawCount(carolName(), QStringLiteral("SELECT COUNT(*) FROM cloud_share_participants")), -1);
    // She tries to invite herself. The 64 characters have the length of a SHA-256 hash in hex, the
    // form in which codes are stored, so the hash argument is at least of the right shape. A
    // result of 1 would mean the function had answered her with a value.
    EXPECT_LE(rawCount(carolName(), QStringLiteral("SELECT cloud_share_invite(?, ?, ?, '', 3, ?) IS NOT NULL"),
                       {zone, share.recordID.recordName(), carolName(), QString(64, QLatin1Char('a'))}),
              0);
    EXPECT_LE(rawCount(carolName(), QStringLiteral("SELECT cloud_zone_lock_shared(?) IS NOT NULL"), {zone}), 0);
    // Looking an account up tells its user record name and nothing more; an unknown name is unknown.
    const UserIdentityResult found = carol().lookUpAccount(aliceName());
    ASSERT_TRUE(found.error.isNull());
    EXPECT_EQ(found.identity.userRecordID.recordName(), m_aliceRecordName);
    EXPECT_TRUE(CloudErrors::isCloudError(carol().lookUpAccount(QStringLiteral("nobody_here")).error, UnknownItem));
}

// Taking bob off the share shuts him out on his very next call, on the connection he already has.
TEST_F(PostgresShares, ARemovedParticipantIsLockedOutAtOnce)
{
    const Share share = shareWith({{bobName(), ShareParticipant::Permission::ReadWrite}});
    ASSERT_TRUE(join(bob(), codeFor(share, bobName())).error.isNull());
    // Shows that he has access right before the removal, so the refusals below are its effect and
    // not a join that did not work.
    ASSERT_TRUE(bob().fetchZoneChanges(DatabaseScope::Shared, sharedZone(), {}).error.isNull());

    const ShareResult removed =
        alice().removeShareParticipant(share.recordID, alice().lookUpAccount(bobName()).identity.userRecordID);
    ASSERT_TRUE(removed.error.isNull()) << removed.error.toString().toStdString();
    // He stays in the list with the status Removed instead of vanishing from it, so code that goes
    // through participants must look at the status and not take presence for membership.
    ASSERT_TRUE(removed.share.participant(bob().currentUserRecordID(nullptr)));
    EXPECT_EQ(removed.share.participant(bob().currentUserRecordID(nullptr))->status, ShareParticipant::Status::Removed);

    EXPECT_TRUE(
        CloudErrors::isCloudError(bob().fetchZoneChanges(DatabaseScope::Shared, sharedZone(), {}).error, ZoneNotFound));
    EXPECT_TRUE(bob().fetchZones(DatabaseScope::Shared, {}).zones.isEmpty());
    EXPECT_TRUE(bob().queryShares(DatabaseScope::Shared).shares.isEmpty());
    Record added(QStringLiteral("Person"), RecordID(QStringLiteral("Person.B"), sharedZone()));
    EXPECT_FALSE(save(bob(), DatabaseScope::Shared, {added}).error.isNull());
    // rawCount() logs in afresh, so the lock-out is checked on a new connection as well as on the
    // one his service has kept open.
    EXPECT_EQ(rawCount(bobName(), QStringLiteral("SELECT COUNT(*) FROM cloud_records WHERE zone_id = ?"), {teamZoneRow()}),
              0);
    // Named again, he needs the new code: the old one stays used up.
    const ShareResult again = alice().addShareParticipant(share.recordID, alice().lookUpAccount(bobName()).identity,
                                                          ShareParticipant::Permission::ReadOnly);
    ASSERT_TRUE(again.error.isNull()) << again.error.toString().toStdString();
    // Taken from the new answer. The older share object still holds the first code, which the next
    // check uses to show that it stays refused even though bob is invited again.
    const QString newCode = codeFor(again.share, bobName());
    ASSERT_FALSE(newCode.isEmpty());
    EXPECT_TRUE(CloudErrors::isCloudError(bob().fetchShareMetadata(codeFor(share, bobName())).error, UnknownItem));
    ASSERT_TRUE(join(bob(), newCode).error.isNull());
    EXPECT_TRUE(bob().fetchZoneChanges(DatabaseScope::Shared, sharedZone(), {}).error.isNull());
}

// What bob writes into alice's zone is hers: it counts against her quota, not his, and her limit holds.
TEST_F(PostgresShares, WritesOfAParticipantAreChargedToTheOwner)
{
    const Share share = shareWith({{bobName(), ShareParticipant::Permission::ReadWrite}});
    ASSERT_TRUE(join(bob(), codeFor(share, bobName())).error.isNull());
    QDError error;
    // Measured after the join, so the root record, the share and the invitation are already
    // included and the difference below comes from the one record bob adds.
    const qint64 aliceBefore = alice().usedBytes(&error);
    const qint64 bobBefore = bob().usedBytes(&error);
    Record added(QStringLiteral("Person"), RecordID(QStringLiteral("Person.B"), sharedZone()));
    added.setValue(QStringLiteral("note"), QString(2000, QLatin1Char('b')));
    ASSERT_TRUE(save(bob(), DatabaseScope::Shared, {added}).error.isNull());
    // The note alone is 2000 characters of one byte each, and the record's other data comes on
    // top, so the growth must be more than 2000.
    EXPECT_GT(alice().usedBytes(&error), aliceBefore + 2000);
    EXPECT_EQ(bob().usedBytes(&error), bobBefore);
    // The owner's sequence numbered it: her token from before sees it.
    const ZoneChangesResult seen = alice().fetchZoneChanges(DatabaseScope::Private, TeamZone, {});
    EXPECT_TRUE(namesIn(seen).contains(QStringLiteral("Person.B")));

    // Set from her usage at this moment, so 1000 bytes are left whatever the records before took.
    // The 5000-character note below cannot fit, while bob's own usage plays no part in the
    // decision.
    ASSERT_TRUE(PostgresCloudAdmin::setQuota(m_cluster->adminURL(), aliceName(), alice().usedBytes(&error) + 1000,
                                             &error))
        << error.toString().toStdString();
    Record big(QStringLiteral("Person"), RecordID(QStringLiteral("Person.Big"), sharedZone()));
    big.setValue(QStringLiteral("note"), QString(5000, QLatin1Char('x')));
    const ModifyRecordsResult refused = save(bob(), DatabaseScope::Shared, {big});
    // Unlike a missing permission, which is reported per record, the quota shows in the error of
    // the whole request.
    EXPECT_TRUE(CloudErrors::isCloudError(refused.error, QuotaExceeded)) << refused.error.toString().toStdString();
    // bob's own space is his own: the same record in his private database is saved.
    const RecordZoneID his(QStringLiteral("Mine"));
    ASSERT_TRUE(bob().saveZones(DatabaseScope::Private, {his}).error.isNull());
    // A new record with the same name and the same 5000-character note, this time in a zone bob
    // owns. That it is saved shows that it was alice's limit and not the record's size that
    // stopped it.
    big = Record(QStringLiteral("Person"), RecordID(QStringLiteral("Person.Big"), his));
    big.setValue(QStringLiteral("note"), QString(5000, QLatin1Char('x')));
    EXPECT_TRUE(save(bob(), DatabaseScope::Private, {big}).error.isNull());
}

// An invitation code is handed out once, kept only as a hash, works once, for its own account only.
TEST_F(PostgresShares, AWrongOrUsedInvitationCodeIsRefused)
{
    const Share share = shareWith({{bobName(), ShareParticipant::Permission::ReadWrite},
                                   {carolName(), ShareParticipant::Permission::ReadOnly}});
    const QString code = codeFor(share, bobName());
    ASSERT_EQ(code.size(), 32);
    EXPECT_NE(code, codeFor(share, carolName()));
    // The code_hash column is searched for the code itself, which must not be found, and then for
    // the SHA-256 of its Latin-1 text in lower-case hex, which must be found exactly once. The
    // hash covers the code as it was handed out, so a change to its written form would make stored
    // hashes useless.
    EXPECT_EQ(adminInt(QStringLiteral("SELECT COUNT(*) FROM cloud_share_participants WHERE code_hash = ?"), {code}), 0);
    EXPECT_EQ(adminInt(QStringLiteral("SELECT COUNT(*) FROM cloud_share_participants WHERE code_hash = ?"),
                       {QString::fromLatin1(QCryptographicHash::hash(code.toLatin1(), QCryptographicHash::Sha256).toHex())}),
              1);
    // Fetching the share again tells no code.
    const SharesResult listed = alice().queryShares(DatabaseScope::Private);
    ASSERT_EQ(listed.shares.size(), 1);
    for (const ShareParticipant &participant : listed.shares[0].participants)
        EXPECT_TRUE(participant.invitationCode.isEmpty());

    QString wrong = code;
    // Changes one character while keeping the length: a leading 0 becomes 1 and anything else
    // becomes 0, so the result differs from the real code whatever that is.
    wrong[0] = wrong[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    // One character off, empty, not of the right form, and the right code with a character too
    // many, which makes 33. They get the same answer, so a caller cannot tell a near miss from
    // nonsense.
    for (const QString &bad : {wrong, QString(), QStringLiteral("not a code"), code + QLatin1Char('0')}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_TRUE(CloudErrors::isCloudError(bob().fetchShareMetadata(bad).error, UnknownItem));
        // Tried on acceptShare() directly as well, since the fetch before it was refused and gave
        // no metadata to pass on.
        ShareMetadata metadata;
        metadata.invitationCode = bad;
        EXPECT_TRUE(CloudErrors::isCloudError(bob().acceptShare(metadata).error, UnknownItem));
    }
    // Passed on in capitals and groups, it is the same code.
    ShareMetadataResult metadata = bob().fetchShareMetadata(code.toUpper().insert(16, QLatin1Char('-')));
    // The code went in as two groups of 16 capitals with a dash between them, so it must be
    // brought back to the handed-out form before it is hashed. It also shows that the wrong tries
    // above did not spend or block the real code.
    ASSERT_TRUE(metadata.error.isNull()) << metadata.error.toString().toStdString();
    ASSERT_TRUE(bob().acceptShare(metadata.metadata).error.isNull());
    // The metadata that was accepted a moment ago is now refused: accepting used up the code
    // inside it. Repeating the call is therefore an error and not a harmless second join.
    EXPECT_TRUE(CloudErrors::isCloudError(bob().acceptShare(metadata.metadata).error, UnknownItem));
    EXPECT_TRUE(CloudErrors::isCloudError(bob().fetchShareMetadata(code).error, UnknownItem));
    // carol's code is still hers to use.
    EXPECT_TRUE(join(carol(), codeFor(share, carolName())).error.isNull());
}

// A save by any of them reaches the others' computers as a push: alice's in her private database, the
// members' in their shared one, named as each names the zone.
TEST_F(PostgresShares, PushesReachEveryParticipant)
{
    const Share share = shareWith({{bobName(), ShareParticipant::Permission::ReadWrite},
                                   {carolName(), ShareParticipant::Permission::ReadOnly}});
    ASSERT_TRUE(join(bob(), codeFor(share, bobName())).error.isNull());
    ASSERT_TRUE(join(carol(), codeFor(share, carolName())).error.isNull());
    // alice watches a single zone, while bob and carol watch their shared database as a whole and
    // name no zone. Both kinds must be set off by a save in the team zone.
    const Subscription own{QStringLiteral("team-zone"), Subscription::Kind::RecordZone, TeamZone, QString(), true};
    ASSERT_TRUE(alice().modifySubscriptions(DatabaseScope::Private, {own}, {}).error.isNull());
    const Subscription shared{QStringLiteral("shared-db"), Subscription::Kind::Database, {}, QString(), true};
    ASSERT_TRUE(bob().modifySubscriptions(DatabaseScope::Shared, {shared}, {}).error.isNull());
    ASSERT_TRUE(carol().modifySubscriptions(DatabaseScope::Shared, {shared}, {}).error.isNull());
    for (auto &service : m_services)
        service->setPushesEnabled(true);
    // The spies must be in place before the first save below; a push that arrived earlier would be
    // missing from the counts.
    QSignalSpy aliceHeard(&alice(), &CloudService::notificationReceived);
    QSignalSpy bobHeard(&bob(), &CloudService::notificationReceived);
    QSignalSpy carolHeard(&carol(), &CloudService::notificationReceived);
    // Waits in slices of at most 200 ms, up to ten seconds in all, and lets the event loop run so
    // that signals arrive. The count is the total since the spy was made, not the number of new
    // signals, so waiting for carol's second push means asking for 2.
    const auto waitFor = [](QSignalSpy &spy, int count) {
        QDeadlineTimer deadline(10000);
        while (spy.size() < count && !deadline.hasExpired())
            spy.wait(200);
        return spy.size() >= count;
    };

    Record byAlice(QStringLiteral("Person"), RecordID(QStringLiteral("Person.New"), TeamZone));
    ASSERT_TRUE(save(alice(), DatabaseScope::Private, {byAlice}).error.isNull());
    ASSERT_TRUE(waitFor(bobHeard, 1));
    ASSERT_TRUE(waitFor(carolHeard, 1));
    for (QSignalSpy *spy : {&bobHeard, &carolHeard}) {
        // The first signal heard, and its first argument unpacked from the QVariant the spy stored
        // it in.
        const auto notification = spy->first().first().value<CloudNotification>();
        EXPECT_EQ(notification.database, DatabaseScope::Shared);
        EXPECT_EQ(notification.zoneID, sharedZone());
        EXPECT_EQ(notification.subscriptionID, QStringLiteral("shared-db"));
    }

    Record byBob(QStringLiteral("Person"), RecordID(QStringLiteral("Person.FromBob"), sharedZone()));
    ASSERT_TRUE(save(bob(), DatabaseScope::Shared, {byBob}).error.isNull());
    ASSERT_TRUE(waitFor(aliceHeard, 1));
    // carol has been told of two saves by now, alice's and bob's.
    ASSERT_TRUE(waitFor(carolHeard, 2));
    const auto toAlice = aliceHeard.first().first().value<CloudNotification>();
    EXPECT_EQ(toAlice.database, DatabaseScope::Private);
    EXPECT_EQ(toAlice.zoneID, TeamZone);
    EXPECT_EQ(toAlice.subscriptionID, QStringLiteral("team-zone"));
    // A computer does not hear its own save.
    QTest::qWait(300);
    EXPECT_EQ(bobHeard.size(), 1);
    EXPECT_EQ(aliceHeard.size(), 1);
}

// Files of the shared zone travel like its records: bob reads alice's, a file bob adds is kept for alice
// (on her quota), and carol reaches neither. Queries and the zone's listing work in the shared database, and
// the zone there is not bob's to delete.
TEST_F(PostgresShares, FilesAndQueriesOfTheSharedZoneReachItsParticipantsOnly)
{
    const Share share = shareWith({{bobName(), ShareParticipant::Permission::ReadWrite}});
    ASSERT_TRUE(join(bob(), codeFor(share, bobName())).error.isNull());
    // The asset only points to the file by its path. The QFile closes as the lambda returns, which
    // flushes the content to disk before a save reads it, and the file itself stays in m_dir until
    // the fixture is gone.
    const auto writeFile = [this](const QString &name, const QByteArray &content) {
        QFile file(m_dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return Asset(QUrl::fromLocalFile(file.fileName()));
    };
    // Different lengths and letters, so a mix-up of the two files would show in the content.
    const QByteArray hers(700, 'a');
    const QByteArray his(900, 'b');
    Record picture(QStringLiteral("Picture"), RecordID(QStringLiteral("Picture.A"), TeamZone));
    picture.setValue(QStringLiteral("file"), writeFile(QStringLiteral("hers.bin"), hers));
    ASSERT_TRUE(save(alice(), DatabaseScope::Private, {picture}).error.isNull());
    QDError error;
    // Taken after alice's own picture is stored, so the growth checked further down is bob's file
    // alone: at least its 900 bytes, with the record on top.
    const qint64 aliceBefore = alice().usedBytes(&error);

    QueryRequest query;
    query.database = DatabaseScope::Shared;
    query.zoneID = sharedZone();
    query.recordType = QStringLiteral("Picture");
    const QueryResult found = bob().query(query);
    ASSERT_TRUE(found.error.isNull()) << found.error.toString().toStdString();
    ASSERT_EQ(found.records.size(), 1);
    QFile fetched(found.records[0].value(QStringLiteral("file")).toAsset().localFilePath());
    ASSERT_TRUE(fetched.open(QIODevice::ReadOnly)) << fetched.fileName().toStdString();
    EXPECT_EQ(fetched.readAll(), hers);

    Record added(QStringLiteral("Picture"), RecordID(QStringLiteral("Picture.B"), sharedZone()));
    added.setValue(QStringLiteral("file"), writeFile(QStringLiteral("his.bin"), his));
    const ModifyRecordsResult saved = save(bob(), DatabaseScope::Shared, {added});
    ASSERT_TRUE(saved.error.isNull()) << saved.error.toString().toStdString();
    EXPECT_GE(alice().usedBytes(&error), aliceBefore + his.size());
    const FetchRecordsResult back =
        alice().fetchRecords(DatabaseScope::Private, {RecordID(QStringLiteral("Picture.B"), TeamZone)});
    ASSERT_EQ(back.records.size(), 1) << back.error.toString().toStdString();
    QFile arrived(back.records[0].value(QStringLiteral("file")).toAsset().localFilePath());
    ASSERT_TRUE(arrived.open(QIODevice::ReadOnly));
    EXPECT_EQ(arrived.readAll(), his);

    // The same statement for both accounts: carol is shown none of alice's files, bob the two in
    // the shared zone, hers.bin and the one he added.
    EXPECT_EQ(rawCount(carolName(), QStringLiteral("SELECT COUNT(*) FROM cloud_assets WHERE account = ?"), {aliceName()}),
              0);
    EXPECT_EQ(rawCount(bobName(), QStringLiteral("SELECT COUNT(*) FROM cloud_assets WHERE account = ?"), {aliceName()}),
              2);
    // The right zone name under another owner is not found, so a shared zone is identified by the
    // pair of name and owner.
    query.zoneID = RecordZoneID(TeamZone.zoneName(), QStringLiteral("_someone_else"));
    EXPECT_TRUE(CloudErrors::isCloudError(bob().query(query).error, ZoneNotFound));
    // Asking for a zone by its ID when it cannot be seen is an error, whereas listing with no IDs
    // simply leaves it out.
    EXPECT_TRUE(CloudErrors::isCloudError(carol().fetchZones(DatabaseScope::Shared, {sharedZone()}).error,
                                          PartialFailure));
    // The default zone named here has no owner and is not part of the shared database, so only the
    // team zone comes back.
    const ZonesResult listed = bob().fetchZones(DatabaseScope::Shared, {sharedZone(), RecordZoneID(DefaultZoneName)});
    EXPECT_EQ(listed.zones, QList<RecordZone>{RecordZone{sharedZone()}});
    const ZonesResult deleted = bob().deleteZones(DatabaseScope::Shared, {sharedZone()});
    // As with records, the refusal is kept under the item it concerns, here the zone ID as bob
    // gave it.
    EXPECT_TRUE(CloudErrors::isCloudError(CloudErrors::zoneErrors(deleted.error).value(sharedZone()), PermissionFailure));
    EXPECT_TRUE(alice().fetchZoneChanges(DatabaseScope::Private, TeamZone, {}).error.isNull());
}

// A long-lived save in the shared database is kept for the participant that made it and answered again
// from what it kept; the rows it wrote are the owner's.
TEST_F(PostgresShares, ALongLivedSaveInTheSharedDatabaseIsKeptAndResumed)
{
    const Share share = shareWith({{bobName(), ShareParticipant::Permission::ReadWrite}});
    ASSERT_TRUE(join(bob(), codeFor(share, bobName())).error.isNull());
    ModifyRecordsRequest request;
    request.database = DatabaseScope::Shared;
    request.recordsToSave = {Record(QStringLiteral("Person"), RecordID(QStringLiteral("Person.Long"), sharedZone()))};
    request.configuration.longLived = true;
    const ModifyRecordsResult saved = bob().modifyRecords(request);
    ASSERT_TRUE(saved.error.isNull()) << saved.error.toString().toStdString();
    // The operation ID in the answer is the handle for resuming; the result is asked for again
    // without sending the records a second time.
    const ModifyRecordsResult resumed = bob().resumeModifyRecords(saved.operationID);
    ASSERT_TRUE(resumed.error.isNull()) << resumed.error.toString().toStdString();
    ASSERT_EQ(resumed.savedRecords.size(), 1);
    EXPECT_EQ(resumed.savedRecords[0].recordID(), RecordID(QStringLiteral("Person.Long"), sharedZone()));
    QDError error;
    // The operation belongs to the account that made it, although the rows went into alice's zone,
    // so it must not turn up in her list.
    EXPECT_TRUE(alice().longLivedOperationIDs(&error).isEmpty());
    // The two columns answer different questions: account is the zone's owner, whose space the row
    // takes up, and creator is the login that wrote it.
    EXPECT_EQ(adminInt(QStringLiteral("SELECT COUNT(*) FROM cloud_records WHERE record_name = 'Person.Long' AND "
                                      "account = ? AND creator = ?"),
                       {aliceName(), bobName()}),
              1);
}

// Removing an account on the server takes its shares and its places in others' shares with it.
TEST_F(PostgresShares, ARemovedAccountTakesItsSharesAlong)
{
    const Share share = shareWith({{bobName(), ShareParticipant::Permission::ReadWrite},
                                   {carolName(), ShareParticipant::Permission::ReadOnly}});
    ASSERT_TRUE(join(bob(), codeFor(share, bobName())).error.isNull());
    ASSERT_TRUE(join(carol(), codeFor(share, carolName())).error.isNull());
    QDError error;
    // The member goes first and the owner second, so that each effect can be seen by itself:
    // losing carol must leave the share standing, with two of its three participants, while losing
    // alice ends it.
    ASSERT_TRUE(PostgresCloudAdmin::removeAccount(m_cluster->adminURL(), carolName(), &error))
        << error.toString().toStdString();
    const SharesResult left = alice().queryShares(DatabaseScope::Private);
    ASSERT_EQ(left.shares.size(), 1);
    EXPECT_EQ(left.shares[0].participants.size(), 2); // alice and bob
    ASSERT_TRUE(PostgresCloudAdmin::removeAccount(m_cluster->adminURL(), aliceName(), &error))
        << error.toString().toStdString();
    EXPECT_TRUE(bob().fetchZones(DatabaseScope::Shared, {}).zones.isEmpty());
    EXPECT_EQ(adminInt(QStringLiteral("SELECT COUNT(*) FROM cloud_shares WHERE owner = ?"), {aliceName()}), 0);
    // bob's account still exists, but his place in the share is gone with its owner. The
    // administrator's count shows that the row is deleted and not just hidden from him.
    EXPECT_EQ(adminInt(QStringLiteral("SELECT COUNT(*) FROM cloud_share_participants WHERE account IN (?, ?)"),
                       {bobName(), carolName()}),
              0);
}

// Rules of the share itself: one share per zone, kept by the service alone, gone with its zone.
TEST_F(PostgresShares, AShareIsTheServicesToWriteAndGoesWithItsZone)
{
    const Share share = shareWith({{bobName(), ShareParticipant::Permission::ReadWrite}});
    ASSERT_TRUE(join(bob(), codeFor(share, bobName())).error.isNull());
    // Saving it again (a new title) keeps bob as he is and hands out no new code.
    Share renamed = share;
    // The copy was taken before bob joined, so it still shows him as invited and carries his code.
    // The answer must go by what the server holds: taking the caller's list at its word would turn
    // him back into someone invited. It also shows that his joining did not make the owner's copy
    // stale.
    renamed.title = QStringLiteral("Renamed");
    const FetchRecordsResult root =
        alice().fetchRecords(DatabaseScope::Private, {RecordID(QStringLiteral("Team.1"), TeamZone)});
    ASSERT_EQ(root.records.size(), 1);
    const ShareResult again = alice().saveShare(renamed, root.records[0]);
    ASSERT_TRUE(again.error.isNull()) << again.error.toString().toStdString();
    EXPECT_EQ(again.share.title, QStringLiteral("Renamed"));
    ASSERT_EQ(again.share.participants.size(), 2);
    // Entry 0 is the owner and entry 1 the person invited.
    EXPECT_EQ(again.share.participants[1].status, ShareParticipant::Status::Accepted);
    EXPECT_TRUE(again.share.participants[1].invitationCode.isEmpty());
    // A stale copy of the share is a conflict.
    EXPECT_TRUE(CloudErrors::isCloudError(alice().saveShare(renamed, root.records[0]).error, ServerRecordChanged));
    // A second share of the zone is refused.
    Share second;
    Record otherRoot(QStringLiteral("TeamRecord"), RecordID(QStringLiteral("Team.2"), TeamZone));
    // ConstraintViolation and not a conflict: this share is new and has a root record of its own,
    // and what stands in its way is that the zone already has one.
    EXPECT_TRUE(CloudErrors::isCloudError(alice().saveShare(second, otherRoot).error, ConstraintViolation));
    // Shares are not plain records, and the default zone is not shared.
    EXPECT_FALSE(save(alice(), DatabaseScope::Private, {again.share.toRecord()}).error.isNull());
    EXPECT_TRUE(CloudErrors::isCloudError(
        alice().saveShare(Share(), Record(QStringLiteral("TeamRecord"), RecordID(QStringLiteral("T"), RecordZoneID(DefaultZoneName)))).error,
        InvalidArguments));
    // The zone deleted, the share is gone for everyone.
    ASSERT_TRUE(alice().deleteZones(DatabaseScope::Private, {TeamZone}).error.isNull());
    EXPECT_TRUE(alice().queryShares(DatabaseScope::Private).shares.isEmpty());
    EXPECT_TRUE(bob().fetchZones(DatabaseScope::Shared, {}).zones.isEmpty());
    // Counted as the administrator, so the participants' rows are known to be deleted along with
    // the zone, not merely out of bob's sight.
    EXPECT_EQ(adminInt(QStringLiteral("SELECT COUNT(*) FROM cloud_share_participants WHERE account = ?"), {bobName()}), 0);
}

// A server of the schema before shares is upgraded in place: its data stays and sharing works.
TEST_F(PostgresShares, AServerWithoutSharesIsUpgradedInPlace)
{
    QDError error;
    // Makes an older server by dropping the two share tables, with whatever depends on them, and
    // writing version 3 into the schema row. The services from SetUp were opened before this and
    // stay open; the server remains in this state until install() runs below.
    ASSERT_TRUE(m_admin->execScript(QStringLiteral("DROP TABLE cloud_share_participants, cloud_shares CASCADE; "
                                                   "UPDATE cloud_meta SET meta_value = '3' WHERE meta_key = 'schema'"),
                                    &error))
        << error.toString().toStdString();
    SqlCloudService::Options options;
    options.assetCacheFolder = m_dir.filePath(QStringLiteral("refused-cache"));
    // The lambda exists to turn an error handed out through a pointer into a value that can be
    // checked in place. A new connection must be refused while the schema is old, rather than open
    // and fail later on the missing tables.
    EXPECT_TRUE(CloudErrors::isCloudError(
        [&] {
            QDError refused;
            CloudServiceFactory::openBacking(m_cluster->accountURL(bobName(), bobName() + QStringLiteral("-pw")),
                                             options, &refused);
            return refused;
        }(),
        IncompatibleVersion));
    CloudSchema::InstallReport report;
    ASSERT_TRUE(PostgresCloudAdmin::install(m_cluster->adminURL(), &report, &error)) << error.toString().toStdString();
    // 3 is what the script above wrote, so the installer reads the version from the server and
    // reports it as it was before the upgrade.
    EXPECT_EQ(report.previousVersion, 3);
    EXPECT_EQ(report.version, CloudSchema::PostgresVersion);
    EXPECT_TRUE(report.sharesAdded);
    const ZoneChangesResult kept = alice().fetchZoneChanges(DatabaseScope::Private, TeamZone, {});
    ASSERT_TRUE(kept.error.isNull()) << kept.error.toString().toStdString();
    // Only Person.A, because no share has been made in this test yet: the root record and the
    // share's record come with shareWith() below.
    EXPECT_EQ(namesIn(kept), QStringList{QStringLiteral("Person.A")});
    // Uses the services opened before the downgrade, so the upgrade must also work for connections
    // that lived through it, without their being opened again.
    const Share share = shareWith({{bobName(), ShareParticipant::Permission::ReadOnly}});
    ASSERT_TRUE(join(bob(), codeFor(share, bobName())).error.isNull());
    EXPECT_TRUE(bob().fetchZoneChanges(DatabaseScope::Shared, sharedZone(), {}).error.isNull());
    // Installing again changes nothing more.
    ASSERT_TRUE(PostgresCloudAdmin::install(m_cluster->adminURL(), &report, &error));
    // The same report object is passed a second time, so the true left in it by the first run must
    // be overwritten for this to hold.
    EXPECT_FALSE(report.sharesAdded);
}

} // namespace
} // namespace quendel::test
