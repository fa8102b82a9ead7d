/*
 * Exercises a cloud service that can be told to fail, checking that each injected fault comes back
 * in the shape a caller has to handle. Tests either add a FaultRule, which picks out calls by
 * kind, zone, record type or position, or flip a switch that puts the whole service into a
 * condition such as signed out. They then make ordinary calls and inspect the returned errors,
 * signals and records. Rules and switches live in the service and outlast the call that meets
 * them, so a test clears one before relying on the next. The fixture opens a new service for each
 * test, and the whole set runs once per storage backing.
 */
#include "CloudBackingTest.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace platform::cloud;
using platform::core::QDError;

namespace quendel::test {
namespace {

// A custom zone, which has to be saved before records can go into it; SetUp does that. Tests that
// need different behaviour pass the default zone to makeRecord instead.
const RecordZoneID DataZone(QStringLiteral("QDCloudKitPrivateZoneName"));

// The record has no change tag, so saving it is an insert, and saving it again under the same name
// is a conflict. Its firstName equals its record name, which lets a test recognise the copy that
// reached the server.
Record makeRecord(const QString &name, const RecordZoneID &zone = DataZone)
{
    Record record(QStringLiteral("Person"), RecordID(name, zone));
    record.setValue(QStringLiteral("firstName"), name);
    return record;
}

// Sets only the records to save. A test that needs more, such as a long-lived configuration, sets
// it on the returned request.
ModifyRecordsRequest saveRequest(const QList<Record> &records)
{
    ModifyRecordsRequest request;
    request.recordsToSave = records;
    return request;
}

// Google Test messages are streamed, and a std::string can go into them where a QString cannot.
std::string text(const QDError &error) { return error.toString().toStdString(); }

class FaultInjector : public CloudBackingTest
{
protected:
    void SetUp() override
    {
        CloudBackingTest::SetUp();
        // A skip or a fatal failure inside the base SetUp only returns from that function, so
        // without this check the lines below would run against a backing that is not there.
        if (IsSkipped() || HasFatalFailure())
            return;
        m_service = openInjected();
        ASSERT_TRUE(m_service);
        // Runs before a test adds its rules, so it cannot use up a firing or be counted as a
        // match.
        ASSERT_TRUE(m_service->saveZones(DatabaseScope::Private, {DataZone}).error.isNull());
    }

    // Every kind of call once, answering its whole-call error.
    QDError call(CloudOperationKind kind)
    {
        // Stays null unless one of the calls that report through an out parameter fills it. The
        // other calls carry their error in the result they return.
        QDError error;
        switch (kind) {
        case CloudOperationKind::ModifyRecords:
            // The name is fixed and the record has no tag, so once one call has saved it the next
            // one meets a conflict. Callers should therefore look for a particular code and not
            // for plain success.
            return m_service->modifyRecords(saveRequest({makeRecord(QStringLiteral("Person.Any"))})).error;
        case CloudOperationKind::FetchRecords:
            return m_service->fetchRecords(DatabaseScope::Private, {RecordID(QStringLiteral("Person.Any"), DataZone)}).error;
        case CloudOperationKind::FetchZoneChanges:
            // An empty token asks for the zone's changes from the beginning, so this call does not
            // depend on an earlier fetch.
            return m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, ChangeToken()).error;
        case CloudOperationKind::FetchZones:
            return m_service->fetchZones(DatabaseScope::Private, {DataZone}).error;
        case CloudOperationKind::ModifyZones:
            return m_service->saveZones(DatabaseScope::Private, {DataZone}).error;
        case CloudOperationKind::Query: {
            QueryRequest request;
            request.zoneID = DataZone;
            request.recordType = QStringLiteral("Person");
            return m_service->query(request).error;
        }
        case CloudOperationKind::FetchSubscriptions:
            return m_service->fetchAllSubscriptions(DatabaseScope::Private).error;
        case CloudOperationKind::ModifySubscriptions:
            // Nothing to save and one subscription ID to delete.
            return m_service->modifySubscriptions(DatabaseScope::Private, {}, {QStringLiteral("x")}).error;
        case CloudOperationKind::FetchUserRecord:
            m_service->currentUserRecordID(&error);
            return error;
        case CloudOperationKind::AccountStatus:
            m_service->accountStatus(&error);
            return error;
        case CloudOperationKind::LongLivedOperations:
            m_service->longLivedOperationIDs(&error);
            return error;
        case CloudOperationKind::SaveShare:
            // The share is empty and the root record was not saved first. That is enough for a
            // rule to answer; without a rule the call may well end in some error of its own.
            return m_service->saveShare(Share(), Record(QStringLiteral("TeamRecord"), RecordID(QStringLiteral("Team.Any"), DataZone)))
                .error;
        case CloudOperationKind::QueryShares:
            return m_service->queryShares(DatabaseScope::Private).error;
        case CloudOperationKind::FetchShareMetadata:
            return m_service->fetchShareMetadata(QString(32, QLatin1Char('0'))).error;
        case CloudOperationKind::AcceptShare:
            return m_service->acceptShare(ShareMetadata()).error;
        case CloudOperationKind::ModifyShareParticipants:
            return m_service
                ->removeShareParticipant(RecordID(QStringLiteral("Share.Any"), DataZone), RecordID(QStringLiteral("_0")))
                .error;
        case CloudOperationKind::LookUpAccount:
            return m_service->lookUpAccount(QStringLiteral("nobody")).error;
        // Names no single call, so nothing is sent and the null error is returned.
        case CloudOperationKind::Any:
            break;
        }
        return error;
    }

    // Set in SetUp, and still null when the base fixture skipped or failed. Google Test builds a
    // new fixture object for each test, so rules, switches and call counts do not carry over.
    std::shared_ptr<FaultInjectingCloudService> m_service;
};

TEST_P(FaultInjector, EveryCallCanAnswerAnyCodeWithARetryAfterValue)
{
    struct Case
    {
        CloudOperationKind kind;
        qint64 code;
        // An empty value is a demand too: the error must then carry no retry time at all.
        std::optional<double> retryAfter;
    };
    // The codes the sync engine branches on, spread over the kinds of call that meet them.
    const QList<Case> cases{
        {CloudOperationKind::ModifyRecords, NetworkFailure, 30.0},
        {CloudOperationKind::ModifyRecords, ServiceUnavailable, 5.0},
        {CloudOperationKind::ModifyRecords, RequestRateLimited, 12.0},
        {CloudOperationKind::ModifyRecords, ZoneBusy, 1.5},
        {CloudOperationKind::ModifyRecords, InternalError, std::nullopt},
        {CloudOperationKind::ModifyRecords, ServerRejectedRequest, std::nullopt},
        {CloudOperationKind::FetchZoneChanges, NetworkUnavailable, std::nullopt},
        {CloudOperationKind::FetchZoneChanges, ChangeTokenExpired, std::nullopt},
        {CloudOperationKind::FetchZoneChanges, ZoneNotFound, std::nullopt},
        {CloudOperationKind::FetchZones, UserDeletedZone, std::nullopt},
        {CloudOperationKind::FetchRecords, InternalError, std::nullopt},
        {CloudOperationKind::Query, QuotaExceeded, std::nullopt},
        {CloudOperationKind::ModifyZones, PermissionFailure, std::nullopt},
        {CloudOperationKind::FetchSubscriptions, MissingEntitlement, std::nullopt},
        {CloudOperationKind::ModifySubscriptions, BadDatabase, std::nullopt},
        {CloudOperationKind::FetchUserRecord, NotAuthenticated, std::nullopt},
        {CloudOperationKind::AccountStatus, IncompatibleVersion, std::nullopt},
        {CloudOperationKind::LongLivedOperations, BadContainer, std::nullopt},
        {CloudOperationKind::SaveShare, NetworkFailure, 30.0},
        {CloudOperationKind::QueryShares, ServiceUnavailable, 5.0},
        {CloudOperationKind::FetchShareMetadata, NetworkUnavailable, std::nullopt},
        {CloudOperationKind::AcceptShare, ZoneBusy, 1.5},
        {CloudOperationKind::ModifyShareParticipants, LimitExceeded, std::nullopt},
        {CloudOperationKind::LookUpAccount, RequestRateLimited, 3.0},
    };
    // Each pass adds one rule, calls twice and clears. The rule keeps its default position and
    // count, so it answers the first call only. The second call is checked just for the absence of
    // the injected code, because repeated saves of the same untagged record can fail with a
    // conflict instead.
    for (const Case &c : cases) {
        FaultRule rule;
        rule.operation = c.kind;
        rule.code = c.code;
        rule.retryAfter = c.retryAfter;
        m_service->addRule(rule);
        const QDError error = call(c.kind);
        EXPECT_TRUE(CloudErrors::isCloudError(error, c.code)) << int(c.kind) << " " << c.code << " " << text(error);
        EXPECT_EQ(CloudErrors::retryAfter(error), c.retryAfter) << c.code;
        // Fired once: the same call now passes.
        EXPECT_FALSE(CloudErrors::isCloudError(call(c.kind), c.code)) << int(c.kind) << " " << c.code;
        m_service->clearRules();
    }
}

TEST_P(FaultInjector, RulesMatchTheNthCallOfTheirZoneRecordOrType)
{
    FaultRule rule;
    rule.operation = CloudOperationKind::ModifyRecords;
    rule.recordType = QStringLiteral("Person");
    rule.zoneName = DataZone.zoneName();
    // Positions count from 1 and only matching calls advance them. With nth 2 and count 2, the
    // five saves below give success, failure, failure, success, success; a null error reads as
    // code 0.
    rule.nth = 2;
    rule.count = 2;
    rule.code = NetworkFailure;
    m_service->addRule(rule);
    QList<qint64> codes;
    for (int i = 0; i < 5; ++i)
        codes.append(m_service->modifyRecords(saveRequest({makeRecord(QStringLiteral("Person.N%1").arg(i))})).error.code());
    EXPECT_EQ(codes, (QList<qint64>{0, NetworkFailure, NetworkFailure, 0, 0}));
    // Another zone does not match.
    m_service->clearRules();
    // The rule is now due at the first match. Operation and record type both fit the next save, so
    // its success comes from the zone name alone.
    rule.nth = 1;
    rule.count = -1;
    m_service->addRule(rule);
    EXPECT_TRUE(m_service->modifyRecords(saveRequest({makeRecord(QStringLiteral("Person.D"), RecordZoneID(DefaultZoneName))}))
                    .error.isNull());
    // Five saves in the loop and one in the default zone. Calls answered by a rule are counted as
    // well, and clearing the rules does not reset the count.
    EXPECT_EQ(m_service->callCount(CloudOperationKind::ModifyRecords), 6);
}

TEST_P(FaultInjector, PerItemFaultsFailTheirNeighboursInACustomZone)
{
    // Saved first so that the server holds a copy with a change tag. If the save failed, value(0)
    // gives a null record and the assertion stops the test.
    const Record existing =
        m_service->modifyRecords(saveRequest({makeRecord(QStringLiteral("Person.A"))})).savedRecords.value(0);
    ASSERT_FALSE(existing.isNull());
    FaultRule rule;
    rule.operation = CloudOperationKind::ModifyRecords;
    // Keyed by record name. The call as a whole then reports PartialFailure, with these codes
    // inside it under the record IDs.
    rule.itemCodes = {{QStringLiteral("Person.A"), ServerRecordChanged}, {QStringLiteral("Person.R"), ReferenceViolation}};
    m_service->addRule(rule);
    // The copy keeps the current change tag, so saving it would normally succeed. Since the failed
    // saves leave the server's copy alone, the same record serves for the later requests too, and
    // their errors come from the rule and not from a stale tag.
    Record a = existing;
    a.setValue(QStringLiteral("note"), QStringLiteral("mine"));
    const Record b = makeRecord(QStringLiteral("Person.B"));
    const Record r = makeRecord(QStringLiteral("Person.R"));
    const Record d = makeRecord(QStringLiteral("Person.InDefault"), RecordZoneID(DefaultZoneName));
    // A custom zone saves all or nothing. Records a and r get their own codes, b has no fault but
    // is turned back with BatchRequestFailed, and d is saved because it lies in the default zone,
    // where records stand alone.
    const ModifyRecordsResult result = m_service->modifyRecords(saveRequest({a, b, r, d}));
    ASSERT_TRUE(CloudErrors::isCloudError(result.error, PartialFailure)) << text(result.error);
    const RecordErrors items = CloudErrors::recordErrors(result.error);
    EXPECT_EQ(items.value(a.recordID()).code(), ServerRecordChanged);
    // The tag is still that of the first save, so the note did not reach the server. The attempted
    // value is found only in the client record.
    EXPECT_EQ(CloudErrors::serverRecord(items.value(a.recordID())).recordChangeTag(), existing.recordChangeTag());
    EXPECT_EQ(CloudErrors::clientRecord(items.value(a.recordID())).value(QStringLiteral("note")).toString(),
              QStringLiteral("mine"));
    EXPECT_EQ(items.value(r.recordID()).code(), ReferenceViolation);
    EXPECT_EQ(items.value(b.recordID()).code(), BatchRequestFailed);
    // A record that failed merely because of its neighbours has no conflict to settle, so no
    // server copy comes with it.
    EXPECT_TRUE(CloudErrors::serverRecord(items.value(b.recordID())).isNull());
    EXPECT_FALSE(items.contains(d.recordID()));
    ASSERT_EQ(result.savedRecords.size(), 1);
    EXPECT_EQ(result.savedRecords.first().recordID(), d.recordID());

    // 22 with the server's record, and a 14 without one.
    m_service->clearRules();
    // The same code that b received as a neighbour, but injected on the item itself, and this time
    // the server's record is attached.
    rule.itemCodes = {{QStringLiteral("Person.A"), BatchRequestFailed}};
    m_service->addRule(rule);
    EXPECT_FALSE(CloudErrors::serverRecord(
                     CloudErrors::recordErrors(m_service->modifyRecords(saveRequest({a})).error).value(a.recordID()))
                     .isNull());
    m_service->clearRules();
    rule.itemCodes = {{QStringLiteral("Person.A"), ServerRecordChanged}};
    // The earlier requests left this at its default, which attaches the server's copy. Turned off,
    // a conflict arrives with its code alone, so code that merges must cope with a null server
    // record.
    rule.withServerRecord = false;
    m_service->addRule(rule);
    const QDError bare = CloudErrors::recordErrors(m_service->modifyRecords(saveRequest({a})).error).value(a.recordID());
    EXPECT_EQ(bare.code(), ServerRecordChanged);
    EXPECT_TRUE(CloudErrors::serverRecord(bare).isNull());
}

// The save is carried out and only its answer is replaced, here by NetworkFailure although the
// rule names no code. A caller cannot tell this from a save that never arrived.
TEST_P(FaultInjector, ALostAnswerLeavesTheSaveOnTheServer)
{
    FaultRule rule;
    rule.operation = CloudOperationKind::ModifyRecords;
    rule.lostAnswer = true;
    m_service->addRule(rule);
    const Record record = makeRecord(QStringLiteral("Person.Lost"));
    const ModifyRecordsResult lost = m_service->modifyRecords(saveRequest({record}));
    EXPECT_TRUE(CloudErrors::isCloudError(lost.error, NetworkFailure));
    EXPECT_TRUE(lost.savedRecords.isEmpty());
    // Sent again without a tag, the insert meets its own earlier copy.
    const ModifyRecordsResult replay = m_service->modifyRecords(saveRequest({record}));
    // The rule has fired, so this conflict is the server's real answer. The attached copy holds
    // the values just sent, which is how a caller can recognise its own earlier save.
    const QDError item = CloudErrors::recordErrors(replay.error).value(record.recordID());
    EXPECT_EQ(item.code(), ServerRecordChanged);
    EXPECT_EQ(CloudErrors::serverRecord(item).value(QStringLiteral("firstName")).toString(), QStringLiteral("Person.Lost"));
}

// The records of a fetch come whole, but the files they carry are not there, once per firing; the next fetch
// brings them.
TEST_P(FaultInjector, FilesMissingLeavesTheRecordsButNotTheirFiles)
{
    // Deletes the directory when it goes out of scope, so it has to outlive the save that reads
    // the file.
    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());
    QFile file(files.filePath(QStringLiteral("plan.bin")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArrayLiteral("the plan's bytes"));
    // Flushes the buffered bytes to disk; the asset refers to the file by path and would otherwise
    // be read too early.
    file.close();
    Record record = makeRecord(QStringLiteral("Person.WithFile"));
    record.setValue(QStringLiteral("fileAsset"), Asset(QUrl::fromLocalFile(file.fileName())));
    ASSERT_TRUE(m_service->modifyRecords(saveRequest({record})).error.isNull());

    // Finds the record by name because a change fetch may return others as well. If it is absent,
    // the marker text turns up in the message printed when the file cannot be opened.
    const auto fileOf = [](const QList<Record> &records) {
        for (const Record &found : records)
            if (found.recordID().recordName() == QLatin1String("Person.WithFile"))
                return found.value(QStringLiteral("fileAsset")).toAsset().localFilePath();
        return QStringLiteral("(no record)");
    };
    for (const CloudOperationKind kind : {CloudOperationKind::FetchRecords, CloudOperationKind::FetchZoneChanges}) {
        SCOPED_TRACE(int(kind));
        FaultRule rule;
        rule.operation = kind;
        rule.filesMissing = true;
        m_service->addRule(rule);
        // Every use is a new call to the service. The change fetch starts from an empty token each
        // time, so the second one brings the unchanged record again.
        const auto fetch = [&] {
            if (kind == CloudOperationKind::FetchRecords)
                return m_service->fetchRecords(DatabaseScope::Private, {record.recordID()}).records;
            return m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, ChangeToken()).changedRecords;
        };
        // The asset still names a path, but no file is there. Testing the path for emptiness is
        // therefore not enough to know that a file was delivered.
        const QString missing = fileOf(fetch());
        EXPECT_FALSE(missing.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(missing)) << missing.toStdString();
        const QString delivered = fileOf(fetch());
        QFile copy(delivered);
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << delivered.toStdString();
        EXPECT_EQ(copy.readAll(), QByteArrayLiteral("the plan's bytes"));
        m_service->clearRules();
    }
}

// No rules here: a switch holds until it is turned off, whatever the number of calls. Each
// condition is ended before the next begins, as one left on could answer in place of the one under
// test.
TEST_P(FaultInjector, SwitchesTurnWholeConditionsOn)
{
    const Record saved = m_service->modifyRecords(saveRequest({makeRecord(QStringLiteral("Person.S"))})).savedRecords.value(0);
    // A real token, taken while all is well, for the expiry check further down. The empty token
    // would not do, because it keeps working there.
    const ChangeToken token = m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, ChangeToken()).changeToken;
    QDError error;

    // Must exist before the switch is flipped, as a spy records only signals sent after its
    // construction.
    QSignalSpy account(m_service.get(), &CloudService::accountChanged);
    m_service->setSignedOut(true);
    EXPECT_EQ(account.size(), 1);
    EXPECT_EQ(m_service->accountStatus(&error), AccountStatus::NoAccount);
    EXPECT_TRUE(CloudErrors::isCloudError(call(CloudOperationKind::ModifyRecords), NotAuthenticated));
    EXPECT_TRUE(CloudErrors::isCloudError(call(CloudOperationKind::FetchZoneChanges), NotAuthenticated));
    m_service->setSignedOut(false);

    const RecordID user = m_service->currentUserRecordID(&error);
    m_service->setOtherAccount(true);
    const RecordID other = m_service->currentUserRecordID(&error);
    EXPECT_NE(other, user);
    EXPECT_EQ(other.recordName().size(), 33);
    m_service->setOtherAccount(false);
    EXPECT_EQ(m_service->currentUserRecordID(&error), user);

    m_service->setZoneDeletedByUser(DataZone.zoneName(), true);
    EXPECT_TRUE(CloudErrors::isCloudError(call(CloudOperationKind::ModifyRecords), UserDeletedZone));
    EXPECT_TRUE(CloudErrors::isCloudError(call(CloudOperationKind::FetchZoneChanges), UserDeletedZone));
    // Fetching zones reports the deletion per zone, so the code is looked up under the zone ID.
    // The record calls above report it for the whole call.
    EXPECT_EQ(CloudErrors::zoneErrors(call(CloudOperationKind::FetchZones)).value(DataZone).code(), UserDeletedZone);
    m_service->saveZones(DatabaseScope::Private, {DataZone}); // saving the zone again clears it
    EXPECT_TRUE(call(CloudOperationKind::FetchZones).isNull());

    m_service->setTokensExpired(true);
    // Only a fetch with an existing token is refused. Starting over with an empty one succeeds,
    // which is the way a caller recovers.
    EXPECT_TRUE(CloudErrors::isCloudError(m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, token).error,
                                          ChangeTokenExpired));
    EXPECT_TRUE(m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, ChangeToken()).error.isNull());
    m_service->setTokensExpired(false);

    m_service->setQuotaExceeded(true);
    EXPECT_TRUE(CloudErrors::isCloudError(call(CloudOperationKind::ModifyRecords), QuotaExceeded));
    m_service->setQuotaExceeded(false);

    // Two records against a limit of 1, so the whole request is refused.
    m_service->setRequestLimit(1);
    EXPECT_TRUE(CloudErrors::isCloudError(
        m_service->modifyRecords(saveRequest({makeRecord(QStringLiteral("Person.1")), makeRecord(QStringLiteral("Person.2"))}))
            .error,
        LimitExceeded));
    m_service->setRequestLimit(400);

    QSignalSpy reachability(m_service.get(), &CloudService::reachabilityChanged);
    for (const qint64 code : {qint64(NetworkUnavailable), qint64(NetworkFailure)}) {
        m_service->setUnreachable(true, code);
        EXPECT_FALSE(m_service->isReachable());
        EXPECT_TRUE(CloudErrors::isCloudError(call(CloudOperationKind::FetchZoneChanges), code));
        EXPECT_TRUE(CloudErrors::isCloudError(call(CloudOperationKind::AccountStatus), code));
        m_service->setUnreachable(false);
        EXPECT_TRUE(m_service->isReachable());
    }
    // Two codes, each switched on and off, make four signals. The first carries false, for the
    // loss of the connection.
    EXPECT_EQ(reachability.size(), 4);
    EXPECT_FALSE(reachability.first().first().toBool());
    // With the switches back off, the record saved at the start can still be fetched.
    const FetchRecordsResult back = m_service->fetchRecords(DatabaseScope::Private, {saved.recordID()});
    EXPECT_TRUE(back.error.isNull()) << text(back.error);
}

// The caller sees a network failure while the operation lives on at the server under its ID. That
// ID is the only handle for asking about it, resuming it or removing it.
TEST_P(FaultInjector, AHeldLongLivedOperationStaysExecuting)
{
    FaultRule rule;
    rule.operation = CloudOperationKind::ModifyRecords;
    rule.holdLongLived = true;
    m_service->addRule(rule);
    ModifyRecordsRequest request = saveRequest({makeRecord(QStringLiteral("Person.H"))});
    request.configuration.longLived = true;
    QString persisted;
    // Hands over the ID during the call, before the failure is returned. It writes to a local by
    // reference, so that local has to outlive the request.
    request.persisted = [&](const QString &id) { persisted = id; };
    const ModifyRecordsResult result = m_service->modifyRecords(request);
    EXPECT_TRUE(CloudErrors::isCloudError(result.error, NetworkFailure));
    ASSERT_FALSE(persisted.isEmpty());
    QDError error;
    EXPECT_TRUE(m_service->longLivedOperationIDs(&error).contains(persisted));
    EXPECT_EQ(m_service->longLivedOperation(persisted, &error).state, LongLivedOperation::State::Executing);
    // Resuming does not release the hold: the answer is ZoneBusy with a retry time, and the
    // operation stays listed until it is removed.
    const ModifyRecordsResult resumed = m_service->resumeModifyRecords(persisted);
    EXPECT_TRUE(CloudErrors::isCloudError(resumed.error, ZoneBusy));
    EXPECT_TRUE(CloudErrors::retryAfter(resumed.error).has_value());
    EXPECT_TRUE(m_service->removeLongLivedOperation(persisted, &error));
    EXPECT_FALSE(m_service->longLivedOperationIDs(&error).contains(persisted));
}

TEST_P(FaultInjector, ADelayHoldsTheAnswerAndDroppedPushesNeverArrive)
{
    FaultRule rule;
    rule.operation = CloudOperationKind::FetchZoneChanges;
    // With no code set the call is only slowed and still succeeds. The check accepts 240 ms, which
    // leaves 10 ms for timer rounding.
    rule.delayMilliseconds = 250;
    m_service->addRule(rule);
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(call(CloudOperationKind::FetchZoneChanges).isNull());
    EXPECT_GE(timer.elapsed(), 240);

    Subscription zone{QStringLiteral("zone-sub"), Subscription::Kind::RecordZone, DataZone, QStringLiteral(""), true};
    ASSERT_TRUE(m_service->modifySubscriptions(DatabaseScope::Private, {zone}, {}).error.isNull());
    // The saves go through a second service while the spy watches the first, so the notification
    // has to travel between them.
    auto writer = open();
    m_service->setPushesEnabled(true);
    QSignalSpy pushes(m_service.get(), &CloudService::notificationReceived);
    m_service->setDropPushes(true);
    writer->modifyRecords(saveRequest({makeRecord(QStringLiteral("Person.Quiet"))}));
    // False means that no signal came, so this line takes the full 600 ms when the test passes.
    EXPECT_FALSE(pushes.wait(600));
    m_service->setDropPushes(false);
    // The counterpart that gives the silence its meaning: the same kind of save now gets through,
    // so the subscription works and the drop switch was the cause. The wait ends at the first
    // signal, and 5000 ms is only the upper limit.
    writer->modifyRecords(saveRequest({makeRecord(QStringLiteral("Person.Loud"))}));
    EXPECT_TRUE(pushes.wait(5000));
}

// Each test above runs once for each backing, and backingName supplies the suffix that tells the
// runs apart.
INSTANTIATE_TEST_SUITE_P(Backings, FaultInjector, ::testing::Values(Backing::SQLite, Backing::PostgreSQL), backingName);

} // namespace
} // namespace quendel::test
