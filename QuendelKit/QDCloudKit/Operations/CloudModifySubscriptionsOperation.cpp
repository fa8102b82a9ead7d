/*
 * Sends subscription saves and deletions as one request and reports the outcome through a single
 * completion block. Both lists sit behind m_mutex, so another operation's thread can fill them in
 * before this one starts. runRequest works on copies, so setters called after it has read the
 * lists do not alter the request.
 */
#include "QuendelKit/QDCloudKit/Operations/CloudModifySubscriptionsOperation.h"

using platform::cloud::Subscription;

CloudModifySubscriptionsOperation::CloudModifySubscriptionsOperation(QList<Subscription> subscriptionsToSave,
                                                                     QStringList subscriptionIDsToDelete)
    : m_save(std::move(subscriptionsToSave)), m_deleteIDs(std::move(subscriptionIDsToDelete))
{}

QList<Subscription> CloudModifySubscriptionsOperation::subscriptionsToSave() const
{
    std::lock_guard lock(m_mutex);
    return m_save;
}

void CloudModifySubscriptionsOperation::setSubscriptionsToSave(const QList<Subscription> &subscriptions)
{
    std::lock_guard lock(m_mutex);
    m_save = subscriptions;
}

QStringList CloudModifySubscriptionsOperation::subscriptionIDsToDelete() const
{
    std::lock_guard lock(m_mutex);
    return m_deleteIDs;
}

void CloudModifySubscriptionsOperation::setSubscriptionIDsToDelete(const QStringList &ids)
{
    std::lock_guard lock(m_mutex);
    m_deleteIDs = ids;
}

void CloudModifySubscriptionsOperation::runRequest(platform::cloud::CloudService &service)
{
    // The locking getters return copies, which leaves the mutex free during the request and in the
    // completion block, where the getters may be called again.
    const QList<Subscription> save = subscriptionsToSave();
    const QStringList deleteIDs = subscriptionIDsToDelete();
    platform::cloud::SubscriptionsResult result;
    // With nothing to save or delete, for instance after a fetch that found nothing, the service
    // is not called and the block gets the default, empty result.
    if (!save.isEmpty() || !deleteIDs.isEmpty())
        result = service.modifySubscriptions(database(), save, deleteIDs);
    if (modifySubscriptionsCompletionBlock)
        modifySubscriptionsCompletionBlock(result.subscriptions, result.deletedSubscriptionIDs, result.error);
}

void CloudModifySubscriptionsOperation::failWithoutRequest(const platform::core::QDError &error)
{
    if (modifySubscriptionsCompletionBlock)
        modifySubscriptionsCompletionBlock({}, {}, error);
}
