/*
 * Sorts the cloud service's error codes into the engine's own errors and marks in their details
 * what the receiver should do. The general translation tests one group of codes after another and
 * returns at the first match; a code in no group yields a null error. The form for file downloads
 * picks out a single case and passes the rest on to the general one. Flags are inserted over a
 * copy of the service's details, and flag() reads them back. Nothing is kept between calls.
 */
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"

#include "QuendelKit/Infra/QDLog.h"

#include "platform/cloud/CloudError.h"

using platform::core::QDError;
namespace cloud = platform::cloud;

namespace {

bool isOneOf(qint64 code, std::initializer_list<qint64> codes)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

void logAlert(const QString &text)
{
    QDLogError(QStringLiteral("🚨🚨 %1 🚨🚨").arg(text));
}

} // namespace

QDError QDCloudKitErrors::processCloudKitError(const QDError &error)
{
    const qint64 code = error.code();
    logAlert(QStringLiteral("CKOperationBase error; code = %1, domain = %2").arg(code).arg(error.domain()));
    QVariantMap details = error.userInfo();
    // Holds details by reference, so the error carries whatever was inserted before the call; a
    // flag added afterwards would be lost.
    const auto result = [&details](qint64 engineCode) {
        return QDError(QuendelCloudKitErrorDomain, engineCode, details);
    };

    // Asks for the error to be shown but sets no switch-off flag, unlike makeQDErrorWithError(),
    // which sets both for the same engine code.
    if (code == cloud::NotAuthenticated) {
        details.insert(ShouldShowErrorKey, true);
        logAlert(QStringLiteral("CKOperationBase: CKErrorNotAuthenticated detected"));
        return result(NotAuthenticatedError);
    }
    // Eight service codes become one engine code here, so the original is kept under
    // RealErrorCodeKey for a receiver that has to tell them apart.
    if (isOneOf(code, {cloud::InternalError, cloud::MissingEntitlement, cloud::PermissionFailure,
                       cloud::InvalidArguments, cloud::ServerRejectedRequest, cloud::IncompatibleVersion,
                       cloud::ConstraintViolation, cloud::BadDatabase})) {
        details.insert(ShouldShowErrorKey, true);
        details.insert(ShouldSwitchOffKey, true);
        details.insert(RealErrorCodeKey, code);
        logAlert(QStringLiteral("CKOperationBase: CKErrorInternalError / entitlement - switch off CloudKit"));
        return result(UnrecoverableError);
    }
    if (isOneOf(code, {cloud::NetworkUnavailable, cloud::NetworkFailure, cloud::ServiceUnavailable, cloud::ZoneBusy})) {
        details.insert(ShouldSwitchOffKey, false);
        details.insert(RealErrorCodeKey, code);
        const QVariant retryAfter = error.userInfo().value(cloud::CloudErrorKeys::RetryAfter);
        // A replay is asked for just when the service names a waiting time. A RetryAfter of 30
        // gives the replay flag and an interval of 30; without it the error is still a
        // NetworkError, but with no replay flag added.
        if (retryAfter.isValid() && !retryAfter.isNull()) {
            details.insert(ShouldReplayOperationKey, true);
            details.insert(RetryAfterTimeIntervalKey, retryAfter);
        }
        // Has to come before the network text is inserted below, which would overwrite the
        // service's own description.
        if (error.userInfo().value(cloud::CloudErrorKeys::MendedByUser).toBool()) {
            // Not the network: the user must hear of it, in the service's words, and can mend it.
            details.insert(ShouldShowErrorKey, true);
            logAlert(QStringLiteral("CKOperationBase: the cloud database cannot be written - show and retry"));
            return result(NetworkError);
        }
        details.insert(QDError::LocalizedDescriptionKey, NetworkErrorText);
        logAlert(QStringLiteral("CKOperationBase: CKErrorNetworkUnavailable / failure / busy - set to retry"));
        return result(NetworkError);
    }
    // The sync stays on and the service's description is left in place, as no text of the engine
    // replaces it.
    if (code == cloud::QuotaExceeded) {
        details.insert(ShouldShowErrorKey, true);
        details.insert(ShouldSwitchOffKey, false);
        details.insert(RealErrorCodeKey, code);
        logAlert(QStringLiteral("CKOperationBase: CKErrorQuotaExceeded / show error"));
        return result(QuotaExceededError);
    }
    if (isOneOf(code, {cloud::ChangeTokenExpired, cloud::ZoneNotFound, cloud::UserDeletedZone})) {
        details.insert(ShouldShowErrorKey, true);
        details.insert(ShouldSwitchOffKey, true);
        details.insert(RealErrorCodeKey, code);
        details.insert(QDError::LocalizedDescriptionKey, CloudDataDeletedText);
        logAlert(QStringLiteral("CKErrorChangeTokenExpired / ZoneNotFound or was deleted error"));
        return result(CloudDataDeletedError);
    }
    // These codes are logged and then fall through to the null error, so a caller that looks at
    // the result alone sees no failure.
    if (code == cloud::BatchRequestFailed)
        logAlert(QStringLiteral("CKErrorBatchRequestFailed"));
    else if (isOneOf(code, {cloud::UnknownItem, cloud::OperationCancelled}))
        logAlert(QStringLiteral("CKErrorUnknownItem"));
    return QDError();
}

QDError QDCloudKitErrors::processCloudKitError(const QDError &error, bool isAsset)
{
    // The same InternalError takes two ways: for a file it becomes AssetDownloadError with the
    // switch-off flag false, otherwise UnrecoverableError with the flag true.
    if (!isAsset || error.code() != cloud::InternalError)
        return processCloudKitError(error);
    logAlert(QStringLiteral("QDCloudKitDownloadDatabaseOperation: InternalError with file download"));
    QVariantMap details = error.userInfo();
    details.insert(ShouldShowErrorKey, true);
    details.insert(ShouldSwitchOffKey, false);
    details.insert(RealErrorCodeKey, error.code());
    details.insert(QDError::LocalizedDescriptionKey, AssetDownloadText);
    return QDError(QuendelCloudKitErrorDomain, AssetDownloadError, details);
}

QDError QDCloudKitErrors::makeQDErrorWithError(const QDError &error, qint64 type)
{
    QVariantMap details = error.userInfo();
    if (type == NotAuthenticatedError) {
        details.insert(ShouldShowErrorKey, true);
        details.insert(ShouldSwitchOffKey, true);
        // A null error is allowed, as when the account change is found without a service error;
        // the real code is then 0.
        details.insert(RealErrorCodeKey, error ? error.code() : qint64(0));
        details.insert(QDError::LocalizedDescriptionKey, AccountChangedText);
    }
    return QDError(QuendelCloudKitErrorDomain, type, details);
}

bool QDCloudKitErrors::flag(const QDError &error, const QString &key)
{
    const QVariant value = error.userInfo().value(key);
    return value.isValid() && value.toBool();
}

bool QDCloudKitErrors::answerMayBeKept(const QDError &error)
{
    // An error outside this list, such as a full quota, counts as an answer received. The
    // reattached modify relies on that to decide whether its identifier can be let go.
    for (qint64 code : {cloud::NetworkUnavailable, cloud::NetworkFailure, cloud::ServiceUnavailable, cloud::ZoneBusy,
                        cloud::RequestRateLimited})
        if (cloud::CloudErrors::isCloudError(error, code))
            return true;
    return false;
}
