/*
 * Answers the service's sharing calls with one and the same error,
 * CloudErrors::sharingNotSupported(), without reading their arguments or touching the database.
 * The methods share a helper that sets this error in whichever result type the call returns.
 */
#include "platform/cloud/CloudError.h"
#include "platform/cloud/SqlCloudService.h"

namespace platform::cloud {

using platform::core::QDError;

namespace {
// Result needs a default constructor and an error field; whatever else it holds stays at its
// defaults.
template <typename Result> Result notSupported()
{
    Result result;
    result.error = CloudErrors::sharingNotSupported();
    return result;
}
} // namespace

ShareResult SqlCloudService::saveShare(const Share &, const Record &, SavePolicy)
{
    return notSupported<ShareResult>();
}

SharesResult SqlCloudService::queryShares(DatabaseScope)
{
    return notSupported<SharesResult>();
}

ShareMetadataResult SqlCloudService::fetchShareMetadata(const QString &)
{
    return notSupported<ShareMetadataResult>();
}

ShareResult SqlCloudService::acceptShare(const ShareMetadata &)
{
    return notSupported<ShareResult>();
}

ShareResult SqlCloudService::addShareParticipant(const RecordID &, const UserIdentity &, ShareParticipant::Permission)
{
    return notSupported<ShareResult>();
}

ShareResult SqlCloudService::removeShareParticipant(const RecordID &, const RecordID &)
{
    return notSupported<ShareResult>();
}

UserIdentityResult SqlCloudService::lookUpAccount(const QString &)
{
    return notSupported<UserIdentityResult>();
}

} // namespace platform::cloud
