/*
 * Asks the service for the subscriptions of the operation's database in one call and hands the
 * list and the error to the completion block, or an empty list when no request was made.
 */
#include "QuendelKit/QDCloudKit/Operations/CloudFetchSubscriptionsOperation.h"

void CloudFetchSubscriptionsOperation::runRequest(platform::cloud::CloudService &service)
{
    const platform::cloud::SubscriptionsResult result = service.fetchAllSubscriptions(database());
    if (fetchSubscriptionCompletionBlock)
        fetchSubscriptionCompletionBlock(result.subscriptions, result.error);
}

void CloudFetchSubscriptionsOperation::failWithoutRequest(const platform::core::QDError &error)
{
    if (fetchSubscriptionCompletionBlock)
        fetchSubscriptionCompletionBlock({}, error);
}
