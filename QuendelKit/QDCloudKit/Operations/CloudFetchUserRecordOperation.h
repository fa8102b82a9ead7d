#pragma once

#include "QuendelKit/QDCloudKit/Operations/CloudDatabaseOperation.h"

#include <functional>

// Asks for the account's status and its user record name: the user check every sync graph starts with. An
// account that is not available answers "not authenticated" (9), so callers route it like any signed-out error.
class CloudFetchUserRecordOperation : public CloudDatabaseOperation
{
public:
    CloudFetchUserRecordOperation() = default;

    std::function<void(const platform::cloud::RecordID &userRecordID, const platform::core::QDError &error)>
        fetchUserRecordCompletionBlock;

protected:
    void runRequest(platform::cloud::CloudService &service) override;
    void failWithoutRequest(const platform::core::QDError &error) override;
};
