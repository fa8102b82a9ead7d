/*
 * Builds errors of the cloud domain and reads their details back. Each builder takes its error
 * from make(), which settles domain, code and text; those with more to tell add an entry to the
 * error's user info under a key of CloudErrorKeys. A reader looks up the same key and converts the
 * QVariant back, so builder and reader must agree on the key and on the stored type. Readers check
 * neither domain nor code: an absent entry gives an empty optional, hash or record.
 */
#include "platform/cloud/CloudError.h"

namespace platform::cloud::CloudErrors {

using platform::core::QDError;

QString codeName(qint64 code)
{
    switch (code) {
    case InternalError: return QStringLiteral("internal error");
    case PartialFailure: return QStringLiteral("partial failure");
    case NetworkUnavailable: return QStringLiteral("network unavailable");
    case NetworkFailure: return QStringLiteral("network failure");
    case BadContainer: return QStringLiteral("bad container");
    case ServiceUnavailable: return QStringLiteral("service unavailable");
    case RequestRateLimited: return QStringLiteral("request rate limited");
    case MissingEntitlement: return QStringLiteral("missing entitlement");
    case NotAuthenticated: return QStringLiteral("not authenticated");
    case PermissionFailure: return QStringLiteral("permission failure");
    case UnknownItem: return QStringLiteral("unknown item");
    case InvalidArguments: return QStringLiteral("invalid arguments");
    case ServerRecordChanged: return QStringLiteral("server record changed");
    case ServerRejectedRequest: return QStringLiteral("server rejected request");
    case AssetFileNotFound: return QStringLiteral("asset file not found");
    case AssetFileModified: return QStringLiteral("asset file modified");
    case IncompatibleVersion: return QStringLiteral("incompatible version");
    case ConstraintViolation: return QStringLiteral("constraint violation");
    case OperationCancelled: return QStringLiteral("operation cancelled");
    case ChangeTokenExpired: return QStringLiteral("change token expired");
    case BatchRequestFailed: return QStringLiteral("batch request failed");
    case ZoneBusy: return QStringLiteral("zone busy");
    case BadDatabase: return QStringLiteral("bad database");
    case QuotaExceeded: return QStringLiteral("quota exceeded");
    case ZoneNotFound: return QStringLiteral("zone not found");
    case LimitExceeded: return QStringLiteral("limit exceeded");
    case UserDeletedZone: return QStringLiteral("user deleted zone");
    case ReferenceViolation: return QStringLiteral("reference violation");
    // A number without a name of its own still gives a usable text: 13, which the enum skips,
    // becomes "error 13".
    default: return QStringLiteral("error %1").arg(code);
    }
}

QDError make(qint64 code, const QString &description)
{
    // An empty description is replaced by the code's name, so make(ZoneNotFound) reads "zone not
    // found".
    return QDError::withDescription(CloudErrorDomain, code, description.isEmpty() ? codeName(code) : description);
}

QDError withRetryAfter(qint64 code, double seconds, const QString &description)
{
    QDError error = make(code, description);
    error.setUserInfoValue(CloudErrorKeys::RetryAfter, seconds);
    return error;
}

QDError partial(const RecordErrors &items)
{
    // The outer error says just that something failed; what went wrong with each record is in the
    // map, which recordErrors() takes out again.
    QDError error = make(PartialFailure);
    error.setUserInfoValue(CloudErrorKeys::PartialErrors, QVariant::fromValue(items));
    return error;
}

QDError partialZones(const ZoneErrors &items)
{
    QDError error = make(PartialFailure);
    error.setUserInfoValue(CloudErrorKeys::PartialZoneErrors, QVariant::fromValue(items));
    return error;
}

QDError serverRecordChanged(const Record &serverRecord, const Record &clientRecord)
{
    QDError error = make(ServerRecordChanged);
    // A null record is left out of the details, so serverRecord() and clientRecord() find no entry
    // and answer with a null Record.
    if (!serverRecord.isNull())
        error.setUserInfoValue(CloudErrorKeys::ServerRecord, QVariant::fromValue(serverRecord));
    if (!clientRecord.isNull())
        error.setUserInfoValue(CloudErrorKeys::ClientRecord, QVariant::fromValue(clientRecord));
    // The service keeps no history, so it never knows the common ancestor of the two versions.
    return error;
}

QDError sharingNotSupported()
{
    // Stated plainly: a caller that shows it tells the user why, and it is never mistaken for a passing fault.
    return make(ServerRejectedRequest,
                QStringLiteral("Shares are not supported on this cloud: it has no accounts of its own to share "
                               "a zone with."));
}

bool isCloudError(const QDError &error, qint64 code)
{
    // The domain is compared as well, because another domain may use the same number for something
    // else.
    return !error.isNull() && error.domain() == CloudErrorDomain && error.code() == code;
}

std::optional<double> retryAfter(const QDError &error)
{
    const QVariant value = error.userInfo().value(CloudErrorKeys::RetryAfter);
    if (!value.isValid())
        return std::nullopt;
    return value.toDouble();
}

// An error without the entry gives an empty hash, so a caller can loop over the result without
// asking for PartialFailure first.
RecordErrors recordErrors(const QDError &error)
{
    return error.userInfo().value(CloudErrorKeys::PartialErrors).value<RecordErrors>();
}

ZoneErrors zoneErrors(const QDError &error)
{
    return error.userInfo().value(CloudErrorKeys::PartialZoneErrors).value<ZoneErrors>();
}

Record serverRecord(const QDError &error)
{
    return error.userInfo().value(CloudErrorKeys::ServerRecord).value<Record>();
}

Record clientRecord(const QDError &error)
{
    return error.userInfo().value(CloudErrorKeys::ClientRecord).value<Record>();
}

// serverRecordChanged() sets no AncestorRecord, so for its errors this answers with a null Record.
Record ancestorRecord(const QDError &error)
{
    return error.userInfo().value(CloudErrorKeys::AncestorRecord).value<Record>();
}

} // namespace platform::cloud::CloudErrors
