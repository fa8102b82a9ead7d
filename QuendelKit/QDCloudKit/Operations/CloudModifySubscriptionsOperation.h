#pragma once

#include "QuendelKit/QDCloudKit/Operations/CloudDatabaseOperation.h"

#include <functional>
#include <mutex>

// Saves and deletes subscriptions in one request. The identifiers to delete may be set until the operation
// starts, so a block operation between a fetch and this one can hand over what the fetch found.
class CloudModifySubscriptionsOperation : public CloudDatabaseOperation
{
public:
    CloudModifySubscriptionsOperation(QList<platform::cloud::Subscription> subscriptionsToSave,
                                      QStringList subscriptionIDsToDelete);

    QList<platform::cloud::Subscription> subscriptionsToSave() const;
    void setSubscriptionsToSave(const QList<platform::cloud::Subscription> &subscriptions);
    QStringList subscriptionIDsToDelete() const;
    void setSubscriptionIDsToDelete(const QStringList &ids);

    std::function<void(const QList<platform::cloud::Subscription> &savedSubscriptions,
                       const QStringList &deletedSubscriptionIDs, const platform::core::QDError &error)>
        modifySubscriptionsCompletionBlock;

protected:
    void runRequest(platform::cloud::CloudService &service) override;
    void failWithoutRequest(const platform::core::QDError &error) override;

private:
    mutable std::mutex m_mutex;
    QList<platform::cloud::Subscription> m_save;
    QStringList m_deleteIDs;
};
