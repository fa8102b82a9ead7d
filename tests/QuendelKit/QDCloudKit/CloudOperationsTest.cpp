/*
 * Puts the zone, change, query, record, subscription and long-lived operations through an
 * operation queue and checks the answers of their callbacks. Test data is mostly saved straight
 * into the service, so the operation being tested is the only one involved. Change tokens, query
 * cursors and operation identifiers from one answer are fed into the next operation, which is how
 * paging and resuming are checked. Faults are injected into the same container that the operations
 * use. The last test leaves the container out and expects an error from each operation without a
 * call to the service.
 */
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordZoneChangesOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordZonesOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordsOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchSubscriptionsOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudLongLivedOperations.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordZonesOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifySubscriptionsOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudQueryOperation.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"
#include "platform/core/OperationQueue.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "EmbeddedCloudTest.h"

using platform::cloud::ChangeToken;
using platform::cloud::CloudOperationKind;
using platform::cloud::DatabaseScope;
using platform::cloud::FaultRule;
using platform::cloud::QueryCursor;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordZone;
using platform::cloud::RecordZoneID;
using platform::cloud::Subscription;
using platform::core::QDError;

namespace {

class CloudOperationsTest : public EmbeddedCloudTest
{
protected:
    // The title repeats the name. The type can be varied because queries filter by it and
    // deletions report it.
    Record record(const QString &name, const QString &type = QStringLiteral("Log")) const
    {
        Record r(type, RecordID(name, zone));
        r.setValue(QStringLiteral("title"), name);
        return r;
    }

    // Saves the records as another client would.
    void saveRemotely(const QList<Record> &records, const QList<RecordID> &deletions = {})
    {
        platform::cloud::ModifyRecordsRequest request;
        request.recordsToSave = records;
        request.recordIDsToDelete = deletions;
        request.savePolicy = platform::cloud::SavePolicy::AllKeys;
        const auto result = container->modifyRecords(request);
        // ASSERT_TRUE needs a function that returns void. A failure leaves only this helper: the
        // calling test is marked as failed but goes on.
        ASSERT_TRUE(result.error.isNull()) << result.error.toString().toStdString();
    }

    // Returns once the queue is drained, so callbacks may capture the caller's locals by
    // reference. They must be set before this call. Pass false for withContainer when the
    // operation already has a container or is meant to keep the one it has.
    template <typename Op> void run(const std::shared_ptr<Op> &operation, bool withContainer = true)
    {
        if (withContainer)
            operation->setContainer(container);
        platform::core::OperationQueue queue;
        queue.addOperation(operation);
        queue.waitUntilAllOperationsAreFinished();
    }

    // Collects what one change fetch reports. The zone's own completion fills token, moreComing
    // and zoneError; the completion of the whole fetch fills error.
    struct Changes
    {
        QStringList changed;
        QStringList deleted; // "name:type"
        int tokenUpdates = 0;
        ChangeToken token;
        bool moreComing = false;
        QDError zoneError;
        QDError error;
        int completions = 0;
    };

    // Fetches the changes after the given token; a null token starts from the beginning. With all
    // set to false the fetch stops after one page. A limit of 0 sets no page size of the test's
    // own, and the few records used here then arrive in a single page.
    Changes fetchChanges(const ChangeToken &from, bool all = true, int limit = 0)
    {
        Changes changes;
        auto op = std::make_shared<CloudFetchRecordZoneChangesOperation>(zone, from);
        op->setFetchAllChanges(all);
        op->setResultsLimit(limit);
        op->recordChangedBlock = [&](const Record &r) { changes.changed.append(r.recordID().recordName()); };
        op->recordWithIDWasDeletedBlock = [&](const RecordID &id, const QString &type) {
            changes.deleted.append(id.recordName() + ':' + type);
        };
        // Only counts the updates, which come once per page reached. The token kept for later is
        // the one from the zone's completion.
        op->recordZoneChangeTokensUpdatedBlock = [&](const RecordZoneID &z, const ChangeToken &) {
            EXPECT_EQ(z, zone);
            ++changes.tokenUpdates;
        };
        op->recordZoneFetchCompletionBlock = [&](const RecordZoneID &, const ChangeToken &token, bool more,
                                                 const QDError &error) {
            changes.token = token;
            changes.moreComing = more;
            changes.zoneError = error;
            // Both completions raise the same counter, so a fetch that answers properly ends at 2:
            // one for the zone and one for the whole. A missing or repeated callback shows up as
            // another number.
            ++changes.completions;
        };
        op->fetchRecordZoneChangesCompletionBlock = [&](const QDError &error) {
            changes.error = error;
            ++changes.completions;
        };
        run(op);
        return changes;
    }

    // The same object that run() hands to the operations, so rules and switches set here affect
    // them directly.
    platform::cloud::FaultInjectingCloudService &injector() { return *container; }
};

} // namespace

TEST_F(CloudOperationsTest, ZonesAreSavedFetchedAndDeletedAndAMissingZoneIsItsOwnError)
{
    const RecordZoneID other(QStringLiteral("Other"));
    auto save = std::make_shared<CloudModifyRecordZonesOperation>(QList<RecordZoneID>{other}, QList<RecordZoneID>{});
    QList<RecordZone> saved;
    // Starts as an error on purpose: the null check below can then pass only if the callback has
    // run and replaced it.
    QDError saveError(QStringLiteral("unset"), -1);
    save->modifyRecordZonesCompletionBlock = [&](const QList<RecordZone> &zones, const QList<RecordZoneID> &,
                                                 const QDError &error) {
        saved = zones;
        saveError = error;
    };
    run(save);
    EXPECT_TRUE(saveError.isNull()) << saveError.toString().toStdString();
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved.first().zoneID, other);

    auto fetchAll = CloudFetchRecordZonesOperation::fetchAllRecordZonesOperation();
    QList<RecordZoneID> all;
    fetchAll->fetchRecordZonesCompletionBlock = [&](const QList<RecordZone> &zones, const QDError &) {
        for (const RecordZone &z : zones)
            all.append(z.zoneID);
    };
    run(fetchAll);
    // Looks for the two zones instead of comparing the whole list, so further zones in the
    // container would not matter.
    EXPECT_TRUE(all.contains(zone));
    EXPECT_TRUE(all.contains(other));

    auto remove = std::make_shared<CloudModifyRecordZonesOperation>(QList<RecordZoneID>{}, QList<RecordZoneID>{other});
    QList<RecordZoneID> deleted;
    remove->modifyRecordZonesCompletionBlock = [&](const QList<RecordZone> &, const QList<RecordZoneID> &ids,
                                                   const QDError &) { deleted = ids; };
    run(remove);
    EXPECT_EQ(deleted, QList<RecordZoneID>{other});

    // Asks for one zone that exists and one that was just deleted. The existing zone must still be
    // delivered although the operation reports an error.
    auto fetch = std::make_shared<CloudFetchRecordZonesOperation>(QList<RecordZoneID>{zone, other});
    QList<RecordZone> found;
    QDError fetchError;
    fetch->fetchRecordZonesCompletionBlock = [&](const QList<RecordZone> &zones, const QDError &error) {
        found = zones;
        fetchError = error;
    };
    run(fetch);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first().zoneID, zone);
    // Splits the error of the whole into errors by zone, so the failure can be pinned on the
    // deleted zone.
    const auto zoneErrors = platform::cloud::CloudErrors::zoneErrors(fetchError);
    ASSERT_TRUE(zoneErrors.contains(other)) << fetchError.toString().toStdString();
    EXPECT_EQ(zoneErrors.value(other).code(), platform::cloud::ZoneNotFound);
}

TEST_F(CloudOperationsTest, ZoneChangesArePagedUntilNoMoreIsComingUnlessToldToStopAfterOne)
{
    saveRemotely({record("a"), record("b"), record("c"), record("d"), record("e")});
    // "e" is gone before the first fetch, so a fetch from the start reports four changed records,
    // not five.
    saveRemotely({}, {RecordID("e", zone)});

    struct Case
    {
        const char *name;
        bool all;
        int limit;
        int expectedChanged;
        int expectedTokenUpdates;
        bool expectedMoreComing;
    };
    // Four records at two per page would need two pages; three token updates are expected because
    // the deletion of "e" is in the history as well. Stopping after the first page delivers two
    // records and must say that more is coming. Without a limit, one page holds all four, and
    // nothing more is coming even though all is false.
    const Case cases[] = {
        {"every page", true, 2, 4, 3, false},
        {"one page only", false, 2, 2, 1, true},
        {"one page holding all", false, 0, 4, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Changes changes = fetchChanges(ChangeToken(), c.all, c.limit);
        EXPECT_TRUE(changes.error.isNull()) << changes.error.toString().toStdString();
        EXPECT_EQ(changes.completions, 2);
        EXPECT_EQ(changes.changed.size(), c.expectedChanged) << changes.changed.join(',').toStdString();
        EXPECT_EQ(changes.tokenUpdates, c.expectedTokenUpdates);
        EXPECT_EQ(changes.moreComing, c.expectedMoreComing);
        // A token is expected even when the fetch stopped early, since a caller needs it to go on
        // from there.
        EXPECT_FALSE(changes.token.isNull());
    }

    // Going on from where every page ended: nothing new; a later change and deletion arrive with their type.
    const Changes first = fetchChanges(ChangeToken());
    // Uses the defaults, every page and no limit, so its token stands at the end of the history so
    // far.
    EXPECT_EQ(first.changed, (QStringList{"a", "b", "c", "d"}));
    EXPECT_TRUE(fetchChanges(first.token).changed.isEmpty());
    saveRemotely({record("f", QStringLiteral("Person"))}, {RecordID("a", zone)});
    const Changes later = fetchChanges(first.token);
    EXPECT_EQ(later.changed, QStringList{"f"});
    // The type is that of the deleted record, "Log", and not that of "f", the "Person" saved in
    // the same request.
    EXPECT_EQ(later.deleted, QStringList{"a:Log"});
}

TEST_F(CloudOperationsTest, AFailedPageEndsTheFetchWithTheLastTokenReachedAndTheError)
{
    saveRemotely({record("a"), record("b"), record("c"), record("d")});
    // Fails the second call for zone changes only. With two records per page, "a" and "b" arrive,
    // and the call for "c" and "d" ends in NetworkFailure. The later fetch is the third call, so
    // it gets through although the rule is still in place.
    FaultRule rule;
    rule.operation = CloudOperationKind::FetchZoneChanges;
    rule.nth = 2;
    rule.code = platform::cloud::NetworkFailure;
    injector().addRule(rule);

    const Changes changes = fetchChanges(ChangeToken(), true, 2);
    EXPECT_EQ(changes.changed, (QStringList{"a", "b"}));
    EXPECT_EQ(changes.zoneError.code(), platform::cloud::NetworkFailure);
    // The zone and the whole fetch report the same code; with a single zone the failure is not
    // wrapped in a partial one.
    EXPECT_EQ(changes.error.code(), platform::cloud::NetworkFailure);
    EXPECT_FALSE(changes.moreComing);
    ASSERT_FALSE(changes.token.isNull());

    // The token reached covers the first page only: going on from it delivers the rest.
    const Changes rest = fetchChanges(changes.token);
    EXPECT_EQ(rest.changed, (QStringList{"c", "d"}));

    // An expired token is the service's error, handed through.
    injector().setTokensExpired(true);
    // The service now refuses even a token it has just handed out.
    EXPECT_EQ(fetchChanges(rest.token).error.code(), platform::cloud::ChangeTokenExpired);
}

TEST_F(CloudOperationsTest, AQueryDeliversPagesWithACursorAndALongLivedOneCanBeResumed)
{
    // Three records match the type "Log" and one does not. At two per page this gives a full page
    // with a cursor and then a last page with one record.
    saveRemotely({record("a"), record("b"), record("c"), record("p", QStringLiteral("Person"))});

    QStringList names;
    // Appends to the shared list of names without clearing it, so that pages add up. The list has
    // to be cleared before an unrelated query.
    auto page = [&](const std::shared_ptr<CloudQueryOperation> &op) {
        std::pair<QueryCursor, QDError> answer;
        op->recordFetchedBlock = [&](const Record &r) { names.append(r.recordID().recordName()); };
        op->queryCompletionBlock = [&](const QueryCursor &cursor, const QDError &error) { answer = {cursor, error}; };
        run(op);
        return answer;
    };
    auto first = std::make_shared<CloudQueryOperation>(QStringLiteral("Log"), zone);
    first->setResultsLimit(2);
    const auto [cursor, error] = page(first);
    EXPECT_TRUE(error.isNull()) << error.toString().toStdString();
    ASSERT_FALSE(cursor.isNull());
    // Only the number is checked at this point, because the test does not rely on the order in
    // which a query delivers. The names are sorted before they are compared.
    EXPECT_EQ(names.size(), 2);

    auto second = std::make_shared<CloudQueryOperation>(cursor, QStringLiteral("Log"), zone);
    // The limit belongs to the operation and not to the cursor, so it is set again for the next
    // page.
    second->setResultsLimit(2);
    const auto [last, lastError] = page(second);
    EXPECT_TRUE(lastError.isNull());
    // A null cursor marks the last page.
    EXPECT_TRUE(last.isNull());
    names.sort();
    EXPECT_EQ(names, (QStringList{"a", "b", "c"}));

    // Long-lived: kept under an identifier; re-attaching answers the same page.
    names.clear();
    auto kept = std::make_shared<CloudQueryOperation>(QStringLiteral("Person"), zone);
    // Set before the operation runs, as the service has to keep this request from the start.
    kept->configuration().longLived = true;
    page(kept);
    ASSERT_FALSE(kept->operationID().isEmpty());
    EXPECT_EQ(names, QStringList{"p"});
    // Cleared so that finding "p" again proves a second delivery and not a leftover of the first.
    names.clear();
    const auto [resumedCursor, resumedError] = page(CloudQueryOperation::resuming(kept->operationID()));
    EXPECT_TRUE(resumedError.isNull()) << resumedError.toString().toStdString();
    EXPECT_EQ(names, QStringList{"p"});
}

TEST_F(CloudOperationsTest, FetchedRecordsAnswerEachIdentifierOnceWithItsRecordOrItsError)
{
    saveRemotely({record("a")});
    struct Case
    {
        const char *name;
        qint64 wholeCode; // injected error of the whole request
        qint64 expectedA;
        qint64 expectedMissing;
    };
    // "a" is stored and "x" is not. In the first case only "x" fails, with UnknownItem; in the
    // second the whole request fails, and both identifiers are answered with that same code.
    const Case cases[] = {
        {"found and unknown", 0, 0, platform::cloud::UnknownItem},
        {"network failure", platform::cloud::NetworkFailure, platform::cloud::NetworkFailure,
         platform::cloud::NetworkFailure},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The container outlives each round of the loop, so a rule from an earlier case would
        // otherwise still apply.
        injector().clearRules();
        if (c.wholeCode) {
            FaultRule rule;
            rule.operation = CloudOperationKind::FetchRecords;
            rule.code = c.wholeCode;
            injector().addRule(rule);
        }
        auto op =
            std::make_shared<CloudFetchRecordsOperation>(QList<RecordID>{RecordID("a", zone), RecordID("x", zone)});
        QHash<QString, qint64> perRecord;
        QHash<RecordID, Record> byID;
        QDError whole;
        op->perRecordCompletionBlock = [&](const Record &r, const RecordID &id, const QDError &error) {
            // Fails if an identifier is answered a second time.
            EXPECT_FALSE(perRecord.contains(id.recordName()));
            // Exactly one of the two is given: a record without an error, or an error with a null
            // record.
            EXPECT_EQ(r.isNull(), !error.isNull());
            perRecord.insert(id.recordName(), error.isNull() ? 0 : error.code());
        };
        op->fetchRecordsCompletionBlock = [&](const QHash<RecordID, Record> &records, const QDError &error) {
            byID = records;
            whole = error;
        };
        run(op);
        // The fallback of -1 differs from the 0 that stands for success, so an identifier that was
        // never answered fails the check.
        EXPECT_EQ(perRecord.value("a", -1), c.expectedA);
        EXPECT_EQ(perRecord.value("x", -1), c.expectedMissing);
        // The stored record is in the collected result unless the whole request failed.
        EXPECT_EQ(byID.contains(RecordID("a", zone)), c.wholeCode == 0);
        // Holds in both cases: a single unknown identifier is enough to give the whole request an
        // error.
        EXPECT_FALSE(whole.isNull());
    }
}

TEST_F(CloudOperationsTest, SubscriptionsAreSavedFetchedAndDeleted)
{
    Subscription subscription;
    subscription.subscriptionID = QStringLiteral("QDCloudKitPrivateZoneSubscription");
    subscription.zoneID = zone;
    auto save = std::make_shared<CloudModifySubscriptionsOperation>(QList<Subscription>{subscription}, QStringList{});
    QList<Subscription> saved;
    save->modifySubscriptionsCompletionBlock = [&](const QList<Subscription> &s, const QStringList &,
                                                   const QDError &e) {
        EXPECT_TRUE(e.isNull()) << e.toString().toStdString();
        saved = s;
    };
    run(save);
    // Also catches a callback that never ran, which the check inside the callback could not
    // notice.
    ASSERT_EQ(saved.size(), 1);

    auto fetch = CloudFetchSubscriptionsOperation::fetchAllSubscriptionsOperation();
    QStringList found;
    fetch->fetchSubscriptionCompletionBlock = [&](const QList<Subscription> &s, const QDError &) {
        for (const Subscription &each : s)
            found.append(each.subscriptionID);
    };
    run(fetch);
    // Compares the full list, so the subscription just saved must be the only one in the
    // container.
    EXPECT_EQ(found, QStringList{subscription.subscriptionID});

    // The identifiers to delete can be handed over after the operation was made.
    auto remove = std::make_shared<CloudModifySubscriptionsOperation>(QList<Subscription>{}, QStringList{});
    remove->setSubscriptionIDsToDelete(found);
    QStringList deleted;
    remove->modifySubscriptionsCompletionBlock = [&](const QList<Subscription> &, const QStringList &ids,
                                                     const QDError &) { deleted = ids; };
    run(remove);
    EXPECT_EQ(deleted, found);
    // Asks the service itself, so the result does not rest on what the operation reported.
    EXPECT_TRUE(container->fetchAllSubscriptions(DatabaseScope::Private).subscriptions.isEmpty());
}

TEST_F(CloudOperationsTest, KeptLongLivedOperationsAreListedAndReattachedAndAnUnknownOneIsAnError)
{
    auto upload = std::make_shared<CloudModifyRecordsOperation>(QList<Record>{record("a")}, QList<RecordID>{});
    upload->configuration().longLived = true;
    run(upload);
    const QString id = upload->operationID();
    ASSERT_FALSE(id.isEmpty());

    auto list = std::make_shared<CloudFetchLongLivedOperationIDsOperation>();
    QStringList ids;
    list->fetchLongLivedOperationIDsCompletionBlock = [&](const QStringList &answer, const QDError &) { ids = answer; };
    run(list);
    // The upload is the only long-lived request made in this test, so exactly one identifier is
    // expected.
    EXPECT_EQ(ids, QStringList{id});

    // Returns the description of the kept request, an operation ready to take it up again, and the
    // error.
    auto fetchOne = [&](const QString &operationID) {
        auto op = std::make_shared<CloudFetchLongLivedOperationOperation>(operationID);
        std::tuple<platform::cloud::LongLivedOperation, std::shared_ptr<CloudDatabaseOperation>, QDError> answer;
        op->fetchLongLivedOperationCompletionBlock = [&](const platform::cloud::LongLivedOperation &kept,
                                                         const std::shared_ptr<CloudDatabaseOperation> &resuming,
                                                         const QDError &error) {
            answer = {kept, resuming, error};
        };
        run(op);
        return answer;
    };
    const auto [kept, resuming, error] = fetchOne(id);
    EXPECT_TRUE(error.isNull()) << error.toString().toStdString();
    EXPECT_EQ(kept.kind, platform::cloud::LongLivedOperation::Kind::ModifyRecords);
    EXPECT_EQ(kept.state, platform::cloud::LongLivedOperation::State::Finished);
    // The operation comes as a pointer to the common base. The cast succeeds only if its real type
    // fits the reported kind, ModifyRecords.
    auto modify = std::dynamic_pointer_cast<CloudModifyRecordsOperation>(resuming);
    ASSERT_TRUE(modify);
    EXPECT_EQ(modify->operationID(), id);
    QList<Record> savedAgain;
    // The callback of the upload does not serve this new operation, so one is set before it runs.
    modify->modifyRecordsCompletionBlock = [&](const QList<Record> &s, const QList<RecordID> &, const QDError &) {
        savedAgain = s;
    };
    // False, because the operation arrives with its container already set. The record delivered
    // below shows that it can run as it came.
    run(modify, false);
    ASSERT_EQ(savedAgain.size(), 1);
    EXPECT_EQ(savedAgain.first().recordID().recordName(), QStringLiteral("a"));

    const auto [none, noOperation, unknown] = fetchOne(QStringLiteral("no-such-operation"));
    EXPECT_EQ(unknown.code(), platform::cloud::UnknownItem);
    // An unknown identifier gives no operation at all, so callers have to check the pointer before
    // they use it.
    EXPECT_FALSE(noOperation);
}

TEST_F(CloudOperationsTest, EveryOperationWithoutAContainerAnswersItsCallbacksWithTheError)
{
    std::vector<qint64> answers;
    // Shared by the nine callbacks below. Each one ignores its other arguments and adds only the
    // error code.
    auto note = [&](const QDError &error) { answers.push_back(error.code()); };
    auto zones = std::make_shared<CloudModifyRecordZonesOperation>(QList<RecordZoneID>{zone}, QList<RecordZoneID>{});
    zones->modifyRecordZonesCompletionBlock = [&](auto &&, auto &&, const QDError &e) { note(e); };
    auto fetchZones = std::make_shared<CloudFetchRecordZonesOperation>();
    fetchZones->fetchRecordZonesCompletionBlock = [&](auto &&, const QDError &e) { note(e); };
    auto changes = std::make_shared<CloudFetchRecordZoneChangesOperation>(zone, ChangeToken());
    changes->fetchRecordZoneChangesCompletionBlock = [&](const QDError &e) { note(e); };
    auto query = std::make_shared<CloudQueryOperation>(QStringLiteral("Log"), zone);
    query->queryCompletionBlock = [&](auto &&, const QDError &e) { note(e); };
    auto records = std::make_shared<CloudFetchRecordsOperation>(QList<RecordID>{RecordID("a", zone)});
    records->fetchRecordsCompletionBlock = [&](auto &&, const QDError &e) { note(e); };
    auto subscriptions = std::make_shared<CloudFetchSubscriptionsOperation>();
    subscriptions->fetchSubscriptionCompletionBlock = [&](auto &&, const QDError &e) { note(e); };
    auto modifySubscriptions =
        std::make_shared<CloudModifySubscriptionsOperation>(QList<Subscription>{}, QStringList{"x"});
    modifySubscriptions->modifySubscriptionsCompletionBlock = [&](auto &&, auto &&, const QDError &e) { note(e); };
    auto ids = std::make_shared<CloudFetchLongLivedOperationIDsOperation>();
    ids->fetchLongLivedOperationIDsCompletionBlock = [&](auto &&, const QDError &e) { note(e); };
    auto one = std::make_shared<CloudFetchLongLivedOperationOperation>(QStringLiteral("x"));
    one->fetchLongLivedOperationCompletionBlock = [&](auto &&, auto &&, const QDError &e) { note(e); };

    // Counts the calls of each kind before the run, as the fixture may already have called the
    // service itself. The loop depends on the kinds being numbered without gaps from AccountStatus
    // to LongLivedOperations; a kind outside that range would not be watched.
    std::vector<int> callsBefore;
    for (int kind = int(CloudOperationKind::AccountStatus); kind <= int(CloudOperationKind::LongLivedOperations);
         ++kind)
        callsBefore.push_back(injector().callCount(CloudOperationKind(kind)));
    platform::core::OperationQueue queue;
    // One operation at a time, because the callbacks append to a plain vector without a lock.
    queue.setMaxConcurrentOperationCount(1);
    for (const std::shared_ptr<platform::core::Operation> &op : std::vector<std::shared_ptr<platform::core::Operation>>{
             zones, fetchZones, changes, query, records, subscriptions, modifySubscriptions, ids, one})
        queue.addOperation(op);
    queue.waitUntilAllOperationsAreFinished();
    // Nine operations must give nine equal codes. A silent operation would make the list too
    // short, and one that answers twice would make it too long.
    EXPECT_EQ(answers, std::vector<qint64>(9, platform::cloud::BadContainer));
    std::vector<int> callsAfter;
    for (int kind = int(CloudOperationKind::AccountStatus); kind <= int(CloudOperationKind::LongLivedOperations);
         ++kind)
        callsAfter.push_back(injector().callCount(CloudOperationKind(kind)));
    // Equal counts show that the operations failed on their own, without a call to the service.
    EXPECT_EQ(callsAfter, callsBefore);
}
