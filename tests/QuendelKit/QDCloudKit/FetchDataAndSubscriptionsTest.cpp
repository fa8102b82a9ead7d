/*
 * Runs the record fetch and the subscription set-up and removal against the fixture's cloud
 * container, with fault rules making chosen service calls fail. The fetch test lets one operation
 * per case end and then compares what its blocks were told. The subscription tests take operations
 * from the notifications manager, run them, and compare two states that can differ: the
 * identifiers registered on this device and the subscriptions the cloud holds. Registration
 * decides whether a later set-up yields an operation at all, so the order of the steps in those
 * tests matters.
 */
#include "CloudSyncFixture.h"

#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordsOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifySubscriptionsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitFetchDataOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitNotificationsManager.h"

#include "platform/cloud/CloudError.h"

using platform::cloud::CloudOperationKind;
using platform::cloud::DatabaseScope;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::QDError;

namespace {

class FetchDataAndSubscriptionsTest : public quendel::test::CloudSyncFixture
{
protected:
    // Asks the container itself, not the local list, so a test can tell what was sent from what
    // was merely registered.
    QStringList subscriptionsInCloud()
    {
        QStringList ids;
        for (const auto &each : container->fetchAllSubscriptions(DatabaseScope::Private).subscriptions)
            ids.append(each.subscriptionID);
        return ids;
    }

    static void runAll(const std::vector<std::shared_ptr<platform::core::Operation>> &operations)
    {
        // Callers check the outcome right after this returns, so they rely on the operations
        // having ended by then.
        platform::core::OperationQueue queue;
        queue.addOperations(operations, true);
    }
};

} // namespace

TEST_F(FetchDataAndSubscriptionsTest, AFetchEndsOnlyAfterItsAnswerAndReportsEachRecordAndTheTranslatedError)
{
    platform::cloud::ModifyRecordsRequest request;
    request.recordsToSave = {Record(QStringLiteral("FileAttachments"), RecordID("f1", privateZone()))};
    ASSERT_TRUE(container->modifyRecords(request).error.isNull());

    struct Case
    {
        const char *name;
        qint64 injected;
        qint64 expected; // 0: no error reaches the completion
        int expectedFound;
    };
    // In the first case no call is made to fail, but one record of two is absent: that must not
    // reach the completion as an error. In the second the whole fetch fails, and the service's
    // code must arrive translated, with no records.
    const Case cases[] = {
        {"one found, one missing (partial failure)", 0, 0, 1},
        {"network failure", platform::cloud::NetworkFailure, QDCloudKitErrors::NetworkError, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        container->clearRules();
        if (c.injected) {
            platform::cloud::FaultRule rule;
            rule.operation = CloudOperationKind::FetchRecords;
            rule.code = c.injected;
            container->addRule(rule);
        }
        auto operation = std::make_shared<QDCloudKitFetchDataOperation>(
            context, privateContextOn(context), databaseInfo,
            QList<RecordID>{RecordID("f1", privateZone()), RecordID("missing", privateZone())});
        QList<qint64> perRecord;
        // -1 means no answer yet; 0 would not do, since the network case rightly answers with 0
        // records.
        int found = -1;
        QDError completion(QStringLiteral("unset"), -1);
        operation->perRecordCompletionBlock = [&](const Record &, const QDError &error) {
            perRecord.append(error.isNull() ? 0 : error.code());
        };
        operation->fetchedRecordsCompletionBlock = [&](const QHash<RecordID, Record> &records, const QDError &error) {
            found = records.size();
            completion = error;
        };
        bool answeredBeforeEnd = false;
        // Runs when the operation ends; found has left -1 only if the records block ran earlier.
        operation->setCompletionBlock([&] { answeredBeforeEnd = found >= 0; });
        platform::core::OperationQueue queue;
        queue.addOperation(operation);
        operation->waitUntilFinished();
        EXPECT_TRUE(answeredBeforeEnd);
        // Both identifiers are reported, also when the whole fetch fails.
        EXPECT_EQ(perRecord.size(), 2);
        EXPECT_EQ(found, c.expectedFound);
        EXPECT_EQ(completion.isNull() ? 0 : completion.code(), c.expected);
    }
}

TEST_F(FetchDataAndSubscriptionsTest, TheSubscriptionIsMadeOnceAndRegisteredOnlyWhenSaved)
{
    QDCloudKitNotificationsManager manager(context);
    const auto failing = manager.operationsToSetupSubscriptionsForDatabase(databaseInfo);
    ASSERT_TRUE(failing);
    platform::cloud::FaultRule rule;
    rule.operation = CloudOperationKind::ModifySubscriptions;
    rule.code = platform::cloud::NetworkFailure;
    container->addRule(rule);
    runAll({failing});
    // A failed save must leave nothing registered, or the next set-up would yield no operation and
    // the device would stay without a subscription.
    EXPECT_TRUE(QDCloudKitNotificationsManager::registeredSubscriptionIDs().isEmpty());

    // The rule is not cleared, so this second attempt counts on the failing one having used it up.
    const auto setup = manager.operationsToSetupSubscriptionsForDatabase(databaseInfo);
    ASSERT_TRUE(setup);
    const QList<platform::cloud::Subscription> asked = setup->subscriptionsToSave();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.first().zoneID, privateZone());
    EXPECT_TRUE(asked.first().alertBody.isEmpty());
    EXPECT_TRUE(asked.first().shouldSendContentAvailable);
    runAll({setup});
    EXPECT_EQ(QDCloudKitNotificationsManager::registeredSubscriptionIDs(),
              QStringList{QDCloudKitNotificationsManager::PrivateZoneSubscriptionID});
    EXPECT_EQ(subscriptionsInCloud(), QStringList{QDCloudKitNotificationsManager::PrivateZoneSubscriptionID});

    // Registered: no second one.
    EXPECT_FALSE(manager.operationsToSetupSubscriptionsForDatabase(databaseInfo));

    // Forgetting locally sends nothing.
    manager.forceRemoveAllExistingSubscriptionsFromDatabase(databaseInfo);
    EXPECT_TRUE(QDCloudKitNotificationsManager::registeredSubscriptionIDs().isEmpty());
    EXPECT_EQ(subscriptionsInCloud(), QStringList{QDCloudKitNotificationsManager::PrivateZoneSubscriptionID});
}

TEST_F(FetchDataAndSubscriptionsTest, RemovalDeletesEverySubscriptionAndForgetsOnlyWhatWasDeleted)
{
    QDCloudKitNotificationsManager manager(context);
    // Nothing in the cloud: nothing deleted, the registered list stays.
    platform::core::UserDefaults::standardUserDefaults()->setObject(
        QVariantList{QStringLiteral("elsewhere")}, QDCloudKitNotificationsManager::RegisteredSubscriptionIDsKey);
    auto none = manager.operationsToRemoveAllExistingSubscriptionsFromDatabase(databaseInfo);
    ASSERT_EQ(none.size(), 3u);
    runAll(none);
    EXPECT_EQ(QDCloudKitNotificationsManager::registeredSubscriptionIDs(), QStringList{"elsewhere"});

    // Drops "elsewhere", which no deletion in the cloud would remove, so that the list can be
    // empty at the end.
    manager.forceRemoveAllExistingSubscriptionsFromDatabase(databaseInfo);
    runAll({manager.operationsToSetupSubscriptionsForDatabase(databaseInfo)});
    // Saved straight into the container and never registered here: it goes only if the removal
    // works from what the cloud holds, not from the local list.
    platform::cloud::Subscription another;
    another.subscriptionID = QStringLiteral("another");
    another.zoneID = privateZone();
    ASSERT_TRUE(container->modifySubscriptions(DatabaseScope::Private, {another}, {}).error.isNull());

    runAll(manager.operationsToRemoveAllExistingSubscriptionsFromDatabase(databaseInfo));
    EXPECT_TRUE(subscriptionsInCloud().isEmpty());
    EXPECT_TRUE(QDCloudKitNotificationsManager::registeredSubscriptionIDs().isEmpty());
}
