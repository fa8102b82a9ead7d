/*
 * Checks the account in two steps, the status first and then the user record identifier, and
 * reports both through one callback.
 */
#include "QuendelKit/QDCloudKit/Operations/CloudFetchUserRecordOperation.h"

#include "platform/cloud/CloudError.h"

void CloudFetchUserRecordOperation::runRequest(platform::cloud::CloudService &service)
{
    platform::core::QDError error;
    const platform::cloud::AccountStatus status = service.accountStatus(&error);
    // An error from the status call itself is kept; the signed-out error is made only when the
    // call succeeded with another status. Either one skips the identifier request below.
    if (error.isNull() && status != platform::cloud::AccountStatus::Available)
        error = platform::cloud::CloudErrors::make(platform::cloud::NotAuthenticated,
                                                   QStringLiteral("No cloud account is available"));
    platform::cloud::RecordID userRecordID;
    if (error.isNull())
        userRecordID = service.currentUserRecordID(&error);
    // On an error the callback gets an empty identifier, whatever the service returned.
    if (fetchUserRecordCompletionBlock)
        fetchUserRecordCompletionBlock(error.isNull() ? userRecordID : platform::cloud::RecordID(), error);
}

void CloudFetchUserRecordOperation::failWithoutRequest(const platform::core::QDError &error)
{
    if (fetchUserRecordCompletionBlock)
        fetchUserRecordCompletionBlock(platform::cloud::RecordID(), error);
}
