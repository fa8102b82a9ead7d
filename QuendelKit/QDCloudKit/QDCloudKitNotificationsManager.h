#pragma once

#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"

#include "platform/core/OperationQueue.h"
#include "platform/store/ManagedObjectContext.h"

#include <QStringList>

#include <memory>
#include <vector>

class CloudModifySubscriptionsOperation;

// This device's subscription to the cloud database, through which the silent push arrives that starts a sync
// on other devices' changes: made when this device has none registered, removed with every other
// subscription of the database, and remembered in the user defaults.
class QDCloudKitNotificationsManager
{
public:
    static inline const QString PrivateZoneSubscriptionID = QStringLiteral("QDCloudKitPrivateZoneSubscription");
    static inline const QString SharedZoneSubscriptionID = QStringLiteral("QDCloudKitSharedZoneSubscription");
    static inline const QString RegisteredSubscriptionIDsKey = QStringLiteral("RegisteredSubscriptionIDs");
    static inline const QString FetchToDeleteBlockName = QStringLiteral("BlockOperationFetchSubcriptionToDelete");
    static inline const QString SubscriptionsDeleteOperationLabel = QStringLiteral("SubscriptionsDeleteOperation");

    explicit QDCloudKitNotificationsManager(platform::store::ContextPtr mainContext);

    const platform::store::ContextPtr &mainContext() const { return m_mainContext; }

    // The operation that saves this device's subscription; null when one is registered already or none can be
    // made. (The predicate of the original interface is not used.)
    std::shared_ptr<CloudModifySubscriptionsOperation>
    operationsToSetupSubscriptionsForDatabase(const std::shared_ptr<QDCloudKitDatabaseInformation> &info);
    // Three operations to queue together, ordered by their dependencies: the fetch of every subscription, a
    // block that hands what was found to the deletion, and the deletion.
    std::vector<std::shared_ptr<platform::core::Operation>>
    operationsToRemoveAllExistingSubscriptionsFromDatabase(const std::shared_ptr<QDCloudKitDatabaseInformation> &info);
    // Forgets the registered subscriptions on this device only; nothing is sent.
    void forceRemoveAllExistingSubscriptionsFromDatabase(const std::shared_ptr<QDCloudKitDatabaseInformation> &info);

    static QStringList registeredSubscriptionIDs();

private:
    static void setRegisteredSubscriptionIDs(const QStringList &ids);

    platform::store::ContextPtr m_mainContext;
};
