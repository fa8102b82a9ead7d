/*
 * Builds the cloud operations that create or delete push subscriptions and keeps the list of
 * registered identifiers in the user defaults in step with their answers. Nothing is queued here:
 * the caller runs the returned operations, and the stored list changes when their completion
 * blocks run, or at once in the local reset. That list also gates setup, so it has to be emptied,
 * by a deletion or by the reset, before a new subscription can be built. The completion blocks use
 * static functions and capture no manager, so they do not depend on its lifetime.
 */
#include "QuendelKit/QDCloudKit/QDCloudKitNotificationsManager.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/LabelAdditions.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchSubscriptionsOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifySubscriptionsOperation.h"

#include "platform/core/UserDefaults.h"

using platform::cloud::Subscription;
using platform::core::QDError;

namespace {

// Without info the operation keeps its own container and database, and with info but no chosen
// database only the container is set. The quality of service and the label are applied in either
// case.
void configure(CloudDatabaseOperation &operation, const std::shared_ptr<QDCloudKitDatabaseInformation> &info,
               const QString &label)
{
    if (info) {
        operation.setContainer(info->defaultQDCloudKitContainer());
        if (info->userCloudDatabase())
            operation.setDatabase(*info->userCloudDatabase());
    }
    operation.configuration().qualityOfService = platform::cloud::QualityOfService::UserInitiated;
    LabelAdditions::applyLabelToOperation(operation.configuration(), label);
}

} // namespace

QDCloudKitNotificationsManager::QDCloudKitNotificationsManager(platform::store::ContextPtr mainContext)
    : m_mainContext(std::move(mainContext))
{}

QStringList QDCloudKitNotificationsManager::registeredSubscriptionIDs()
{
    QStringList ids;
    for (const QVariant &id :
         platform::core::UserDefaults::standardUserDefaults()->arrayForKey(RegisteredSubscriptionIDsKey))
        ids.append(id.toString());
    return ids;
}

// Replaces the whole list, so a caller that drops single identifiers must read the list, change it
// and pass the rest back.
void QDCloudKitNotificationsManager::setRegisteredSubscriptionIDs(const QStringList &ids)
{
    QVariantList stored;
    for (const QString &id : ids)
        stored.append(id);
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    defaults->setObject(stored, RegisteredSubscriptionIDsKey);
    defaults->synchronize();
}

std::shared_ptr<CloudModifySubscriptionsOperation>
QDCloudKitNotificationsManager::operationsToSetupSubscriptionsForDatabase(
    const std::shared_ptr<QDCloudKitDatabaseInformation> &info)
{
    // One stored identifier is enough to stop here, whichever database it belongs to: with the
    // private zone's identifier stored, a call for the shared database also gets null.
    if (!registeredSubscriptionIDs().isEmpty())
        return nullptr;
    Subscription subscription;
    // Tested first, so a shared database gets a subscription to the whole database even if a
    // private zone is set. An unset database compares unequal and falls through to the zone case.
    if (info && info->userCloudDatabase() == platform::cloud::DatabaseScope::Shared) {
        subscription.subscriptionID = SharedZoneSubscriptionID;
        subscription.kind = Subscription::Kind::Database;
    } else if (info && info->privateRecordZone()) {
        subscription.subscriptionID = PrivateZoneSubscriptionID;
        subscription.kind = Subscription::Kind::RecordZone;
        subscription.zoneID = info->privateRecordZone()->zoneID;
    } else {
        QDLogError(QStringLiteral("🚨🚨 QDCloudKitNotifications: UNABLE TO REGISTER SUBSCRIPTION 🚨🚨"));
        return nullptr;
    }
    // Silent: no alert, only "content available".
    subscription.alertBody = QString::fromLatin1("");
    subscription.shouldSendContentAvailable = true;

    auto operation =
        std::make_shared<CloudModifySubscriptionsOperation>(QList<Subscription>{subscription}, QStringList{});
    configure(*operation, info, LabelAdditions::SubscriptionCreateInitialOperation);
    operation->modifySubscriptionsCompletionBlock = [](const QList<Subscription> &saved, const QStringList &,
                                                       const QDError &) {
        QDLogInfo(QStringLiteral("QDCloudNotificationsManager: modifySubscriptionsCompletionBlock called - saved "
                                 "subscriptions = %1")
                      .arg(saved.size()));
        // Only what was reported as saved is stored. If nothing was saved, the list stays empty
        // and the next setup call builds the operation again.
        QStringList ids;
        for (const Subscription &each : saved)
            ids.append(each.subscriptionID);
        setRegisteredSubscriptionIDs(ids);
    };
    return operation;
}

std::vector<std::shared_ptr<platform::core::Operation>>
QDCloudKitNotificationsManager::operationsToRemoveAllExistingSubscriptionsFromDatabase(
    const std::shared_ptr<QDCloudKitDatabaseInformation> &info)
{
    // Shared by the fetch's completion and the hand-over block, which both run after this function
    // has returned.
    auto found = std::make_shared<QStringList>();
    auto fetch = std::make_shared<CloudFetchSubscriptionsOperation>();
    configure(*fetch, info, LabelAdditions::SubscriptionsFetchToDeleteOperation);
    fetch->fetchSubscriptionCompletionBlock = [found](const QList<Subscription> &subscriptions, const QDError &) {
        QDLogInfo(QStringLiteral("QDCloudNotificationsManager: FetchSubscriptionCompletionBlock called - %1")
                      .arg(subscriptions.size()));
        for (const Subscription &each : subscriptions)
            found->append(each.subscriptionID);
    };

    // Starts with nothing to delete, because the identifiers are known only once the fetch has
    // answered.
    auto deletion = std::make_shared<CloudModifySubscriptionsOperation>(QList<Subscription>{}, QStringList{});
    configure(*deletion, info, SubscriptionsDeleteOperationLabel);
    deletion->modifySubscriptionsCompletionBlock = [](const QList<Subscription> &, const QStringList &deletedIDs,
                                                      const QDError &error) {
        QDLogInfo(
            QStringLiteral("QDCloudNotificationsManager: ModifySubscriptionsCompletionBlock called - %1 to delete")
                .arg(deletedIDs.size()));
        if (!error.isNull())
            QDLogError(
                QStringLiteral("🚨🚨 CKModifySubscriptions deleting - operationError = %1 🚨🚨").arg(error.toString()));
        // Identifiers not reported as deleted stay registered and keep blocking setup. With A
        // registered and A and B deleted, the list ends up empty; B was not in it and changes
        // nothing.
        QStringList registered = registeredSubscriptionIDs();
        for (const QString &id : deletedIDs)
            registered.removeAll(id);
        setRegisteredSubscriptionIDs(registered);
    };

    // Held weakly because the deletion depends on the block: a block owning the deletion in turn
    // could keep both alive for good.
    std::weak_ptr<CloudModifySubscriptionsOperation> weakDeletion = deletion;
    auto handOver = platform::core::BlockOperation::create([found, weakDeletion] {
        if (const auto target = weakDeletion.lock())
            target->setSubscriptionIDsToDelete(*found);
    });
    handOver->setName(FetchToDeleteBlockName);
    // Both links are needed: without the first the block could copy the list before it is filled,
    // and without the second the deletion could start with no identifiers.
    handOver->addDependency(fetch);
    deletion->addDependency(handOver);
    return {fetch, handOver, deletion};
}

void QDCloudKitNotificationsManager::forceRemoveAllExistingSubscriptionsFromDatabase(
    const std::shared_ptr<QDCloudKitDatabaseInformation> &info)
{
    Q_UNUSED(info);
    // With the list empty, the next setup call passes its first check and can build a subscription
    // again, even while the cloud still holds the earlier one.
    setRegisteredSubscriptionIDs({});
}
