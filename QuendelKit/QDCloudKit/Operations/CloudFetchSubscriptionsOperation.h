/*
 * Declares the operation that lists a database's subscriptions, with its factory and its
 * completion block.
 */
#pragma once

#include "QuendelKit/QDCloudKit/Operations/CloudDatabaseOperation.h"

#include <functional>

// Fetches every subscription of the database.
class CloudFetchSubscriptionsOperation : public CloudDatabaseOperation
{
public:
    CloudFetchSubscriptionsOperation() = default;
    static std::shared_ptr<CloudFetchSubscriptionsOperation> fetchAllSubscriptionsOperation()
    {
        return std::make_shared<CloudFetchSubscriptionsOperation>();
    }

    // Called once per run, and optional. Set it before the operation is queued, since it is called
    // from the queue's thread.
    std::function<void(const QList<platform::cloud::Subscription> &subscriptions, const platform::core::QDError &error)>
        fetchSubscriptionCompletionBlock;

protected:
    void runRequest(platform::cloud::CloudService &service) override;
    void failWithoutRequest(const platform::core::QDError &error) override;
};
