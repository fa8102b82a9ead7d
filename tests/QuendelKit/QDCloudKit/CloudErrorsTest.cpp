/*
 * Checks how errors of the cloud service become errors of the sync engine, whose details say
 * whether to show the error, switch sync off or replay the operation. processCloudKitError chooses
 * the new code from the service's code alone and returns a null error for codes that need no
 * report. makeQDErrorWithError instead builds an error with a code the caller has chosen. The last
 * test goes one step further back, from the state of a PostgreSQL connection through the service
 * error to the engine's error.
 */
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/PostgresConnection.h"

#include <gtest/gtest.h>

#include <optional>

using platform::core::QDError;
using E = QDCloudKitErrors;
namespace cloud = platform::cloud;

namespace {

// What a translated error must carry: its code, each flag (nullopt = absent) and its text.
struct Expected
{
    qint64 code;
    // Optional, because a flag that is absent and one that is false are different results here,
    // although E::flag() reads both as no.
    std::optional<bool> showError;
    std::optional<bool> switchOff;
    // Tells whether the service's own code must be kept under RealErrorCodeKey.
    bool realCode;
    QString description; // null: the service's own text stays
};

// An invalid QVariant means that the key is missing. Calling toBool() straight away would turn
// that into false and hide the difference.
std::optional<bool> flagValue(const QDError &error, const QString &key)
{
    const QVariant value = error.userInfo().value(key);
    return value.isValid() ? std::optional<bool>(value.toBool()) : std::nullopt;
}

const QString ServiceText = QStringLiteral("the service's own text");

} // namespace

TEST(CloudErrorTranslation, EveryServiceCodeByTheTable)
{
    // The only expected result without the service's own code, and it leaves the switch-off flag
    // absent instead of setting it to false.
    const Expected notSignedIn{E::NotAuthenticatedError, true, std::nullopt, false, QString()};
    const Expected unrecoverable{E::UnrecoverableError, true, true, true, QString()};
    const Expected network{E::NetworkError, std::nullopt, false, true, E::NetworkErrorText};
    const Expected quota{E::QuotaExceededError, true, false, true, QString()};
    const Expected gone{E::CloudDataDeletedError, true, true, true, E::CloudDataDeletedText};
    // An empty second value means that the translation must return a null error. That also holds
    // for the codes 13, 0 and -1, which are written as plain numbers. A code that changes its
    // group has to be moved here as well.
    const std::pair<qint64, std::optional<Expected>> table[] = {
        {cloud::InternalError, unrecoverable},
        {cloud::PartialFailure, std::nullopt},
        {cloud::NetworkUnavailable, network},
        {cloud::NetworkFailure, network},
        {cloud::BadContainer, std::nullopt},
        {cloud::ServiceUnavailable, network},
        {cloud::RequestRateLimited, std::nullopt},
        {cloud::MissingEntitlement, unrecoverable},
        {cloud::NotAuthenticated, notSignedIn},
        {cloud::PermissionFailure, unrecoverable},
        {cloud::UnknownItem, std::nullopt},
        {cloud::InvalidArguments, unrecoverable},
        {13, std::nullopt},
        {cloud::ServerRecordChanged, std::nullopt},
        {cloud::ServerRejectedRequest, unrecoverable},
        {cloud::AssetFileNotFound, std::nullopt},
        {cloud::AssetFileModified, std::nullopt},
        {cloud::IncompatibleVersion, unrecoverable},
        {cloud::ConstraintViolation, unrecoverable},
        {cloud::OperationCancelled, std::nullopt},
        {cloud::ChangeTokenExpired, gone},
        {cloud::BatchRequestFailed, std::nullopt},
        {cloud::ZoneBusy, network},
        {cloud::BadDatabase, unrecoverable},
        {cloud::QuotaExceeded, quota},
        {cloud::ZoneNotFound, gone},
        {cloud::LimitExceeded, std::nullopt},
        {cloud::UserDeletedZone, gone},
        {cloud::ReferenceViolation, std::nullopt},
        {0, std::nullopt},
        {-1, std::nullopt},
    };
    for (const auto &[code, expected] : table) {
        SCOPED_TRACE(code);
        // The extra entry shows that unrelated details survive the translation, and the service's
        // text shows where the translation puts its own text in its place.
        QVariantMap details{{QStringLiteral("kept"), 7}, {QDError::LocalizedDescriptionKey, ServiceText}};
        const QDError translated = E::processCloudKitError(QDError(cloud::CloudErrorDomain, code, details));
        // Nothing further can be checked on a null error, so the loop goes on to the next code.
        if (!expected) {
            EXPECT_TRUE(translated.isNull()) << translated.toString().toStdString();
            continue;
        }
        ASSERT_FALSE(translated.isNull());
        EXPECT_EQ(translated.domain(), QStringLiteral("com.quendel.cloudkiterrordomain"));
        EXPECT_EQ(translated.code(), expected->code);
        EXPECT_EQ(flagValue(translated, E::ShouldShowErrorKey), expected->showError);
        EXPECT_EQ(flagValue(translated, E::ShouldSwitchOffKey), expected->switchOff);
        EXPECT_EQ(translated.userInfo().contains(E::RealErrorCodeKey), expected->realCode);
        // Compared only when the key is expected, because a missing value would read as 0 and fail
        // against the code.
        if (expected->realCode) {
            EXPECT_EQ(translated.userInfo().value(E::RealErrorCodeKey).toLongLong(), code);
        }
        EXPECT_EQ(translated.localizedDescription(), expected->description.isNull() ? ServiceText : expected->description);
        EXPECT_EQ(translated.userInfo().value(QStringLiteral("kept")).toInt(), 7) << "the service's details travel along";
        EXPECT_FALSE(translated.userInfo().contains(E::ShouldReplayOperationKey)) << "no retry-after value was given";
    }
}

TEST(CloudErrorTranslation, ARetryAfterValueMakesANetworkErrorReplayable)
{
    // ZoneBusy is one of the codes that become a network error; the retry-after value is what adds
    // the replay flag to it.
    const QDError busy = cloud::CloudErrors::withRetryAfter(cloud::ZoneBusy, 30);
    const QDError translated = E::processCloudKitError(busy);
    EXPECT_EQ(translated.code(), E::NetworkError);
    EXPECT_TRUE(E::flag(translated, E::ShouldReplayOperationKey));
    EXPECT_EQ(translated.userInfo().value(E::RetryAfterTimeIntervalKey).toDouble(), 30.0);
    // The value is present twice: under the engine's key, checked above, and still under the
    // service's own key.
    EXPECT_EQ(translated.userInfo().value(cloud::CloudErrorKeys::RetryAfter).toDouble(), 30.0);
    EXPECT_FALSE(E::flag(translated, E::ShouldSwitchOffKey));

    // A retry-after value on an error that is not a network error changes nothing.
    EXPECT_TRUE(E::processCloudKitError(cloud::CloudErrors::withRetryAfter(cloud::RequestRateLimited, 5)).isNull());
}

TEST(CloudErrorTranslation, OnlyTheCodeDecidesWhateverTheDomain)
{
    // Code 25 means an exceeded quota under a foreign domain, the app's own domain and an empty
    // one. A caller must therefore pass only errors of the service, as the same number from
    // another source would be translated just the same.
    for (const QString &domain : {QStringLiteral("SomeOtherDomain"), QuendelErrorDomain, QString()}) {
        const QDError translated = E::processCloudKitError(QDError(domain, 25));
        EXPECT_EQ(translated.code(), E::QuotaExceededError) << domain.toStdString();
    }
}

TEST(CloudErrorTranslation, AnInternalErrorOfAFileDownloadCanBeTriedAgain)
{
    // The second argument marks a file download. It turns an internal error, otherwise
    // unrecoverable, into one that leaves sync switched on.
    const QDError asset = E::processCloudKitError(cloud::CloudErrors::make(cloud::InternalError), true);
    EXPECT_EQ(asset.code(), E::AssetDownloadError);
    EXPECT_TRUE(E::flag(asset, E::ShouldShowErrorKey));
    EXPECT_EQ(flagValue(asset, E::ShouldSwitchOffKey), std::optional<bool>(false));
    EXPECT_EQ(asset.localizedDescription(), E::AssetDownloadText);
    EXPECT_EQ(E::processCloudKitError(cloud::CloudErrors::make(cloud::InternalError), false).code(), E::UnrecoverableError);
    // The download argument does not touch other codes: a network failure stays a network error.
    EXPECT_EQ(E::processCloudKitError(cloud::CloudErrors::make(cloud::NetworkFailure), true).code(), E::NetworkError);
}

TEST(CloudErrorTranslation, MakingAnErrorOfTheDomain)
{
    // With NotAuthenticatedError this function sets both flags and its own text. That differs from
    // the translation of the service's NotAuthenticated, which has the same code but no switch-off
    // flag and no real code.
    const QDError changed = E::makeQDErrorWithError(QDError(), E::NotAuthenticatedError);
    EXPECT_EQ(changed.domain(), QuendelCloudKitErrorDomain);
    EXPECT_EQ(changed.code(), 2001);
    EXPECT_TRUE(E::flag(changed, E::ShouldShowErrorKey));
    EXPECT_TRUE(E::flag(changed, E::ShouldSwitchOffKey));
    // There was no original error to take a code from, so the real code is 0.
    EXPECT_EQ(changed.userInfo().value(E::RealErrorCodeKey).toLongLong(), 0);
    EXPECT_EQ(changed.localizedDescription(), E::AccountChangedText);

    const QDError saveError(QuendelErrorDomain, 134030, {{QStringLiteral("reason"), QStringLiteral("disk full")}});
    const QDError wrapped = E::makeQDErrorWithError(saveError, E::PrivateContextSaveError);
    EXPECT_EQ(wrapped.code(), 2014);
    EXPECT_EQ(wrapped.userInfo(), saveError.userInfo()) << "other codes carry the details unchanged";
    // A null original has no details to hand on, so the new error has none either.
    EXPECT_TRUE(E::makeQDErrorWithError(QDError(), E::PrivateContextSaveError).userInfo().isEmpty());
    // Given a real original, NotAuthenticatedError records that error's code, here 134030.
    EXPECT_EQ(E::makeQDErrorWithError(saveError, E::NotAuthenticatedError).userInfo().value(E::RealErrorCodeKey).toLongLong(),
              134030);
}

TEST(CloudErrorTranslation, AbsentOrFalseFlagsCountAsNo)
{
    EXPECT_FALSE(E::flag(QDError(QuendelCloudKitErrorDomain, 2002), E::ShouldShowErrorKey));
    EXPECT_FALSE(E::flag(QDError(QuendelCloudKitErrorDomain, 2002, {{E::ShouldShowErrorKey, false}}), E::ShouldShowErrorKey));
    // The flag is read as a boolean, so a stored number 1 counts as yes.
    EXPECT_TRUE(E::flag(QDError(QuendelCloudKitErrorDomain, 2002, {{E::ShouldShowErrorKey, 1}}), E::ShouldShowErrorKey));
}

// A PostgreSQL connection that broke under a request (the server stopped or restarted while an upload ran)
// is the network's failure, to be tried again: never an internal error, which switches CloudSync off.
TEST(CloudErrorTranslation, ABrokenServerConnectionIsANetworkErrorNeverASwitchOff)
{
    struct Case
    {
        // Whether the connection is still reported as up. The cases need both values, because a
        // break can show in this state, in the SQLSTATE or only in an empty SQLSTATE.
        bool connected;
        QByteArray sqlState;
        const char *text;
    };
    // Any one sign of a break is enough. An empty SQLSTATE counts even while the connection is
    // reported as up, a lost connection outweighs XX000, and 08006, 57P01, 57P02 and 25P03 count
    // although the connection still looks open.
    const Case cases[] = {
        {true, "", "server closed the connection unexpectedly"},
        {false, "", "server closed the connection unexpectedly"},
        {false, "XX000", "no connection to the server"},
        {true, "08006", "connection failure"},
        {true, "57P01", "terminating connection due to administrator command"},
        {true, "57P02", "terminating connection due to immediate shutdown command"},
        // The server ended a transaction whose client had said nothing for too long (a link that went silent).
        {true, "25P03", "terminating connection due to idle-in-transaction timeout"},
    };
    for (const Case &c : cases) {
        const QDError service =
            cloud::PostgresConnection::errorFor(c.connected, c.sqlState, QString::fromLatin1(c.text));
        SCOPED_TRACE(c.text);
        EXPECT_EQ(service.code(), cloud::NetworkFailure) << service.toString().toStdString();
        // The second step matters as much as the first: the service error has to land in the
        // engine's network group, which does not switch sync off.
        const QDError engine = E::processCloudKitError(service);
        EXPECT_EQ(engine.code(), E::NetworkError);
        EXPECT_FALSE(E::flag(engine, E::ShouldSwitchOffKey));
    }
    // A failure the server itself names keeps its meaning.
    EXPECT_EQ(cloud::PostgresConnection::errorFor(true, "42501", QString()).code(), cloud::PermissionFailure);
    EXPECT_EQ(cloud::PostgresConnection::errorFor(true, "QD025", QString()).code(), cloud::QuotaExceeded);
    // The same XX000 as in the table above, but with the connection still up, so here it is a real
    // internal error. The connection state alone makes the difference.
    EXPECT_EQ(cloud::PostgresConnection::errorFor(true, "XX000", QString()).code(), cloud::InternalError);
}
