/*
 * Passes cloud calls on to an inner service and makes chosen ones fail, lose their answer, wait or
 * stay unfinished. The usual path of a call is to be described as a Call (kind, database, zones,
 * names, types), tested by switchError against the standing switches, counted by fire, which picks
 * at most one armed rule, and then handed to the inner service if nothing stopped it. A call that
 * a switch refuses is not counted and uses up no rule. Switches, rules, counters and held
 * operations share m_mutex, which is released before signals, delays and callbacks.
 */
#include "platform/cloud/FaultInjector.h"

#include "platform/cloud/CloudError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QThread>
#include <QUuid>

namespace platform::cloud {

using platform::core::QDError;
using platform::core::setError;

namespace {

// An identifier without a zone counts as being in the default zone, so zone rules, the
// deleted-zone switch and the atomic-zone logic of modifyRecords treat both spellings alike.
QString zoneNameOf(const RecordID &id)
{
    return id.hasZone() ? id.zoneID().zoneName() : DefaultZoneName;
}

// Every file the records carry becomes one that is not on disk, as when the download of the files failed.
void loseFiles(QList<Record> &records)
{
    for (Record &record : records) {
        // Noted before the loop, because setValue below can mark fields as changed.
        const QStringList changed = record.changedKeys();
        // The loop runs over a copy of the field list, since setValue writes to the record while
        // the loop is still going.
        for (const Record::Field &field : QList<Record::Field>(record.fields())) {
            if (field.second.kind() != FieldValue::Kind::Asset)
                continue;
            // A fresh UUID in the name makes it practically certain that no file is there, and
            // gives each lost field a path of its own.
            const QString gone = QDir::temp().filePath(QStringLiteral("missing-file-%1")
                                                            .arg(QUuid::createUuid().toString(QUuid::WithoutBraces)));
            record.setValue(field.first, Asset(QUrl::fromLocalFile(gone)));
        }
        // A record that arrived without local changes must leave without them, or the replaced
        // fields would look like edits to be saved. A record that already had changed keys keeps
        // them.
        if (changed.isEmpty())
            record.clearChangedKeys();
    }
}

} // namespace

// Signals of the inner service are re-emitted as the switches allow. The connections use m_inner
// because the parameter has been moved from by then.
FaultInjectingCloudService::FaultInjectingCloudService(std::shared_ptr<CloudService> inner, QObject *parent)
    : CloudService(parent), m_inner(std::move(inner))
{
    connect(m_inner.get(), &CloudService::notificationReceived, this, [this](const CloudNotification &notification) {
        bool drop = false;
        {
            // The switches are read under the lock but the signal goes out after it, so a slot may
            // call back into this object. A dropped push is gone: nothing queues it for later.
            QMutexLocker lock(&m_mutex);
            drop = m_dropPushes || m_unreachableCode != 0 || m_signedOut;
        }
        if (!drop)
            emit notificationReceived(notification);
    });
    // The inner value is ignored and the combined state sent instead. If the inner service comes
    // back while the unreachable switch is on, listeners are told false.
    connect(m_inner.get(), &CloudService::reachabilityChanged, this, [this](bool) { emit reachabilityChanged(isReachable()); });
    connect(m_inner.get(), &CloudService::accountChanged, this, &CloudService::accountChanged);
}

void FaultInjectingCloudService::addRule(const FaultRule &rule)
{
    QMutexLocker lock(&m_mutex);
    // The counters of a rule start with its arming, so calls made earlier do not count towards its
    // nth. Rules are tried in the order they were added.
    m_rules.append(ArmedRule{rule});
}

void FaultInjectingCloudService::clearRules()
{
    QMutexLocker lock(&m_mutex);
    // Drops the match and fire counters along with the rules; the call counts in m_calls stay.
    m_rules.clear();
}

int FaultInjectingCloudService::callCount(CloudOperationKind kind) const
{
    QMutexLocker lock(&m_mutex);
    // A kind that was not called yet gives 0. Asking for Any gives the total, because fire counts
    // each call under its own kind and under Any.
    return m_calls.value(int(kind));
}

void FaultInjectingCloudService::setSignedOut(bool signedOut)
{
    {
        QMutexLocker lock(&m_mutex);
        // Setting the value it already has is no account change, so no signal is sent.
        if (m_signedOut == signedOut)
            return;
        m_signedOut = signedOut;
    }
    emit accountChanged();
}

// Only the identifier from currentUserRecordID changes with this switch; zones and records still
// come from the same inner service. The accountChanged signal tells listeners to ask again.
void FaultInjectingCloudService::setOtherAccount(bool other)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_otherAccount == other)
            return;
        m_otherAccount = other;
    }
    emit accountChanged();
}

void FaultInjectingCloudService::setZoneDeletedByUser(const QString &zoneName, bool deleted)
{
    // The set holds bare zone names, so a zone marked here counts as deleted in whichever database
    // a call names it. The inner service keeps the zone and its records.
    QMutexLocker lock(&m_mutex);
    if (deleted)
        m_userDeletedZones.insert(zoneName);
    else
        m_userDeletedZones.remove(zoneName);
}

void FaultInjectingCloudService::setTokensExpired(bool expired)
{
    QMutexLocker lock(&m_mutex);
    // Read by fetchZoneChanges alone, and only for calls that bring a token.
    m_tokensExpired = expired;
}

void FaultInjectingCloudService::setQuotaExceeded(bool exceeded)
{
    QMutexLocker lock(&m_mutex);
    // Affects modifyRecords requests that save something; requests that only delete still pass.
    m_quotaExceeded = exceeded;
}

void FaultInjectingCloudService::setUnreachable(bool unreachable, qint64 code)
{
    // The combined state is compared before and after, so listeners hear only real changes. If the
    // inner service is itself unreachable, turning the switch on sends nothing; changing from one
    // error code to another stores the new code silently as well.
    const bool before = isReachable();
    {
        QMutexLocker lock(&m_mutex);
        // The stored code doubles as the switch: 0 means reachable, and any other value is the
        // error switchError and accountStatus report.
        m_unreachableCode = unreachable ? code : 0;
    }
    if (before != isReachable())
        emit reachabilityChanged(isReachable());
}

bool FaultInjectingCloudService::isSetUnreachable() const
{
    // Tells the switch alone, whereas isReachable also takes in the state of the inner service.
    QMutexLocker lock(&m_mutex);
    return m_unreachableCode != 0;
}

void FaultInjectingCloudService::setDropPushes(bool drop)
{
    QMutexLocker lock(&m_mutex);
    m_dropPushes = drop;
}

bool FaultInjectingCloudService::isReachable() const
{
    QMutexLocker lock(&m_mutex);
    return m_unreachableCode == 0 && m_inner->isReachable();
}

// Counts the call and returns a copy of the first armed rule that is due, or nullopt. Being a
// copy, it stays usable when clearRules runs during the delay or the inner call.
std::optional<FaultRule> FaultInjectingCloudService::fire(const Call &call)
{
    std::optional<FaultRule> chosen;
    {
        QMutexLocker lock(&m_mutex);
        m_calls[int(call.kind)] += 1;
        m_calls[int(CloudOperationKind::Any)] += 1;
        for (ArmedRule &armed : m_rules) {
            const FaultRule &rule = armed.rule;
            // An unset condition matches any call, a set one needs the call to carry the value. A
            // rule with a zone name thus passes by calls that name no zone, and a rule with a
            // database passes by calls made without one. For a batch, one matching record is
            // enough for each condition.
            const bool matches = (rule.operation == CloudOperationKind::Any || rule.operation == call.kind) &&
                                 (!rule.database || rule.database == call.database) &&
                                 (rule.zoneName.isEmpty() || call.zones.contains(rule.zoneName)) &&
                                 (rule.recordName.isEmpty() || call.names.contains(rule.recordName)) &&
                                 (rule.recordType.isEmpty() || call.types.contains(rule.recordType));
            if (!matches)
                continue;
            // Counted even when an earlier rule was already chosen, so the nth of each rule refers
            // to the calls it matches and not to the ones left over by others.
            armed.matched += 1;
            // The rule fires from its nth match on, count times, or without end when count is
            // negative. With nth 3 and count 2 and no earlier rule in the way, matches 1 and 2
            // pass, 3 and 4 fire, and at match 5 fired is 2, so it passes again.
            if (!chosen && armed.matched >= rule.nth && (rule.count < 0 || armed.fired < rule.count)) {
                armed.fired += 1;
                chosen = rule;
            }
        }
    }
    // The calling thread sleeps after the lock is released, so other threads can go on making
    // calls and changing switches meanwhile.
    if (chosen && chosen->delayMilliseconds > 0)
        QThread::msleep(ulong(chosen->delayMilliseconds));
    return chosen;
}

// Gives the error of the first switch that applies, or a null error: unreachable comes before
// signed out, and that before a deleted zone. It takes m_mutex itself, so it is called without the
// lock.
QDError FaultInjectingCloudService::switchError(const Call &call) const
{
    QMutexLocker lock(&m_mutex);
    if (m_unreachableCode != 0)
        return CloudErrors::make(m_unreachableCode);
    if (m_signedOut)
        return CloudErrors::make(NotAuthenticated);
    // Zone calls are let through, since a client has to be able to see that a zone is gone and to
    // save it again. fetchZones reports deleted zones itself, and saveZones clears the mark.
    if (call.kind != CloudOperationKind::FetchZones && call.kind != CloudOperationKind::ModifyZones) {
        for (const QString &zone : call.zones) {
            if (m_userDeletedZones.contains(zone))
                return CloudErrors::make(UserDeletedZone);
        }
    }
    return QDError();
}

// The code of the rule wins over the fallback. When both are 0 the error is null, which callers
// take as a rule that does not fail the call, such as one that only delays it.
QDError FaultInjectingCloudService::ruleError(const FaultRule &rule, qint64 fallback) const
{
    const qint64 code = rule.code != 0 ? rule.code : fallback;
    if (code == 0)
        return QDError();
    return rule.retryAfter ? CloudErrors::withRetryAfter(code, *rule.retryAfter) : CloudErrors::make(code);
}

// The common path of calls that need no special handling. The parameter early is the result
// returned whenever the call is stopped, so fields filled in beforehand, such as an operation ID,
// survive; fired, if given, receives the chosen rule and stays untouched when a switch or before()
// refuses the call.
template <typename Result, typename Inner>
Result FaultInjectingCloudService::guardedCall(const Call &call, Inner inner, bool answerCanBeLost,
                                               const std::function<QDError()> &before, Result early,
                                               std::optional<FaultRule> *fired)
{
    if (early.error = switchError(call); !early.error.isNull())
        return early;
    // Runs ahead of fire, so a call refused here is neither counted nor matched against rules.
    if (before) {
        if (early.error = before(); !early.error.isNull())
            return early;
    }
    const auto rule = fire(call);
    if (fired)
        *fired = rule;
    // The inner call really takes effect and only its result is thrown away, so a caller that
    // retries meets its own earlier change. Without a code in the rule the error is
    // NetworkFailure. Where answerCanBeLost is false, the rule acts through its other settings.
    if (answerCanBeLost && rule && rule->lostAnswer) {
        inner();
        early.error = ruleError(*rule, NetworkFailure);
        return early;
    }
    // The comma expression stores the error and then tests it; a null error leaves early clean of
    // errors and the call goes on.
    if (rule && (early.error = ruleError(*rule), !early.error.isNull()))
        return early;
    // The callback runs between the work of the service and the return to the caller, so whatever
    // it changes is newer than the answer about to be delivered.
    if (rule && rule->whileAnswerIsOnItsWay) {
        Result answer = inner();
        rule->whileAnswerIsOnItsWay();
        return answer;
    }
    return inner();
}

// Shared by both resume calls. The operation ID is put into the early result, so a refused resume
// still says which operation it was about.
template <typename Result, typename Inner>
Result FaultInjectingCloudService::guardedResume(const QString &operationID, Inner inner)
{
    const Call call{CloudOperationKind::LongLivedOperations, {}, {}, {}, {}};
    Result early;
    early.operationID = operationID;
    return guardedCall<Result>(
        call,
        [&] {
            {
                QMutexLocker lock(&m_mutex);
                // A held operation stands for one that another client is running, so resuming it
                // is refused as busy with a retry delay of 60. The lock ends before inner() runs,
                // because a push the inner service sends during the call is handled by a slot that
                // takes the same mutex.
                if (m_held.contains(operationID)) {
                    Result busy = early;
                    busy.error =
                        CloudErrors::withRetryAfter(ZoneBusy, 60, QStringLiteral("Another client runs this operation."));
                    return busy;
                }
            }
            return inner();
        },
        false, {}, early);
}

// Does not use switchError, because being signed out is a valid answer here and not a failure: it
// gives NoAccount with a null error, where other calls get NotAuthenticated.
AccountStatus FaultInjectingCloudService::accountStatus(QDError *error)
{
    const Call call{CloudOperationKind::AccountStatus, {}, {}, {}, {}};
    {
        QMutexLocker lock(&m_mutex);
        if (m_unreachableCode != 0) {
            setError(error, CloudErrors::make(m_unreachableCode));
            return AccountStatus::CouldNotDetermine;
        }
        if (m_signedOut) {
            if (error)
                *error = QDError();
            return AccountStatus::NoAccount;
        }
    }
    // Only a rule with a code changes the answer; a rule without one can still delay the call.
    if (const auto rule = fire(call); rule && rule->code != 0) {
        setError(error, ruleError(*rule));
        return AccountStatus::CouldNotDetermine;
    }
    return m_inner->accountStatus(error);
}

RecordID FaultInjectingCloudService::currentUserRecordID(QDError *error)
{
    const Call call{CloudOperationKind::FetchUserRecord, {}, {}, {}, {}};
    if (const QDError e = switchError(call); !e.isNull()) {
        setError(error, e);
        return RecordID();
    }
    if (const auto rule = fire(call); rule && rule->code != 0) {
        setError(error, ruleError(*rule));
        return RecordID();
    }
    const RecordID real = m_inner->currentUserRecordID(error);
    // Locked only after the inner call has returned, so the service is not called with the mutex
    // held.
    QMutexLocker lock(&m_mutex);
    if (!m_otherAccount || real.isNull())
        return real;
    // Hashing the real name with a suffix gives an identifier that differs from the real one yet
    // is the same at each call. The 16 bytes of MD5 make 32 hex digits, which fits the form of
    // user record names, "_" and 32 hex digits.
    const QByteArray other = QCryptographicHash::hash(real.recordName().toUtf8() + "/other", QCryptographicHash::Md5);
    return RecordID(QLatin1Char('_') + QString::fromLatin1(other.toHex()), real.zoneID());
}

ZonesResult FaultInjectingCloudService::saveZones(DatabaseScope database, const QList<RecordZoneID> &zones)
{
    Call call{CloudOperationKind::ModifyZones, database, {}, {}, {}};
    for (const RecordZoneID &zone : zones)
        call.zones.insert(zone.zoneName());
    return guardedCall<ZonesResult>(
        call,
        [&] {
            {
                // Saving a zone makes it anew, as the service does for a zone the user deleted.
                QMutexLocker lock(&m_mutex);
                // Done inside the inner call, so a save stopped by a switch or by the error of a
                // rule leaves the zone marked as deleted. A save whose answer is lost does clear
                // the mark.
                for (const RecordZoneID &zone : zones)
                    m_userDeletedZones.remove(zone.zoneName());
            }
            return m_inner->saveZones(database, zones);
        },
        true);
}

ZonesResult FaultInjectingCloudService::deleteZones(DatabaseScope database, const QList<RecordZoneID> &zones)
{
    Call call{CloudOperationKind::ModifyZones, database, {}, {}, {}};
    for (const RecordZoneID &zone : zones)
        call.zones.insert(zone.zoneName());
    return guardedCall<ZonesResult>(call, [&] { return m_inner->deleteZones(database, zones); }, true);
}

// Checks switches and rules itself rather than through guardedCall, because the answer of the
// service has to be edited: zones marked as deleted by the user still exist there and are taken
// out here.
ZonesResult FaultInjectingCloudService::fetchZones(DatabaseScope database, const QList<RecordZoneID> &zones)
{
    Call call{CloudOperationKind::FetchZones, database, {}, {}, {}};
    for (const RecordZoneID &zone : zones)
        call.zones.insert(zone.zoneName());
    ZonesResult result;
    if (result.error = switchError(call); !result.error.isNull())
        return result;
    if (const auto rule = fire(call); rule && (result.error = ruleError(*rule), !result.error.isNull()))
        return result;
    // A copy, so the inner call and the filtering run without the lock. A switch changed meanwhile
    // takes effect with the next fetch.
    QSet<QString> userDeleted;
    {
        QMutexLocker lock(&m_mutex);
        userDeleted = m_userDeletedZones;
    }
    result = m_inner->fetchZones(database, zones);
    // With a whole-request error there is no zone list to filter. A partial failure goes on, as
    // its zones may include marked ones.
    if (userDeleted.isEmpty() || (!result.error.isNull() && !CloudErrors::isCloudError(result.error, PartialFailure)))
        return result;
    // Starts from the errors the service gave for single zones, so the rebuilt partial failure
    // keeps them. If A and B are asked for and B is marked, the result is zone A and a partial
    // failure with UserDeletedZone for B.
    ZoneErrors failures = CloudErrors::zoneErrors(result.error);
    QList<RecordZone> kept;
    for (const RecordZone &zone : std::as_const(result.zones)) {
        if (userDeleted.contains(zone.zoneID.zoneName())) {
            // Asked for by name: a zone the user deleted is reported; in a list of all zones it is just absent.
            if (!zones.isEmpty())
                failures.insert(zone.zoneID, CloudErrors::make(UserDeletedZone));
        } else {
            kept.append(zone);
        }
    }
    result.zones = kept;
    if (!failures.isEmpty())
        result.error = CloudErrors::partialZones(failures);
    return result;
}

// Tries, in this order, the switches, the quota, holding a long-lived operation, a lost answer, an
// error for the whole request and errors for single items. The first that applies decides the
// result.
ModifyRecordsResult FaultInjectingCloudService::modifyRecords(const ModifyRecordsRequest &request)
{
    Call call{CloudOperationKind::ModifyRecords, request.database, {}, {}, {}};
    for (const Record &record : request.recordsToSave) {
        call.zones.insert(zoneNameOf(record.recordID()));
        call.names.insert(record.recordID().recordName());
        call.types.insert(record.recordType());
    }
    for (const RecordID &id : request.recordIDsToDelete) {
        call.zones.insert(zoneNameOf(id));
        call.names.insert(id.recordName());
    }
    ModifyRecordsResult result;
    result.operationID = request.operationID;
    if (result.error = switchError(call); !result.error.isNull())
        return result;
    {
        QMutexLocker lock(&m_mutex);
        // Tested before fire, so a save refused for quota is not counted and uses up no rule.
        if (m_quotaExceeded && !request.recordsToSave.isEmpty()) {
            result.error = CloudErrors::make(QuotaExceeded);
            return result;
        }
    }
    const auto rule = fire(call);
    if (!rule)
        return m_inner->modifyRecords(request);

    // The operation is recorded in m_held and not given to the inner service, so none of its
    // records are written. It then looks like one another client is executing: it is listed, and
    // resuming it is refused, until removeLongLivedOperation takes it out. A request that is not
    // long-lived falls through to the other settings of the rule.
    if (rule->holdLongLived && request.configuration.longLived) {
        LongLivedOperation held;
        held.operationID =
            request.operationID.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : request.operationID;
        held.kind = LongLivedOperation::Kind::ModifyRecords;
        held.state = LongLivedOperation::State::Executing;
        held.creationDate = QDateTime::currentDateTimeUtc();
        held.modifyRequest = request;
        held.modifyRequest.operationID = held.operationID;
        // longLivedOperation hands this request out to later callers, so the callback of the first
        // client is not kept in it.
        held.modifyRequest.persisted = nullptr;
        {
            QMutexLocker lock(&m_mutex);
            m_held.insert(held.operationID, held);
        }
        // Called after the operation is in m_held and the lock is released, so the callback can
        // already look the operation up by its ID.
        if (request.persisted)
            request.persisted(held.operationID);
        result.operationID = held.operationID;
        result.error = ruleError(*rule, NetworkFailure);
        return result;
    }
    if (rule->lostAnswer) {
        // The request reaches the service and is carried out there. The caller gets the error
        // without the saved records, and so without their new change tags.
        result = m_inner->modifyRecords(request);
        result.savedRecords.clear();
        result.deletedRecordIDs.clear();
        result.error = ruleError(*rule, NetworkFailure);
        if (rule->whileAnswerIsOnItsWay)
            rule->whileAnswerIsOnItsWay();
        return result;
    }
    // Without item codes the rule treats the request as a whole: it fails it before the service
    // sees it, or lets it through and runs the callback before the answer is returned.
    if (rule->itemCodes.isEmpty()) {
        result.error = ruleError(*rule);
        if (!result.error.isNull())
            return result;
        result = m_inner->modifyRecords(request);
        if (rule->whileAnswerIsOnItsWay)
            rule->whileAnswerIsOnItsWay();
        return result;
    }

    // Per-item faults: the named items fail; in a custom zone their neighbours fail with them (22); the rest
    // reach the service.
    RecordErrors failures;
    QSet<QString> failedZones;
    const auto itemError = [&](const RecordID &id, const Record &client) {
        const qint64 code = rule->itemCodes.value(id.recordName());
        Record server;
        // Asks the inner service directly, so this extra fetch is not counted and cannot set off a
        // rule. If the record does not exist there, server stays null.
        if (rule->withServerRecord) {
            const FetchRecordsResult fetched = m_inner->fetchRecords(request.database, {id});
            if (!fetched.records.isEmpty())
                server = fetched.records.first();
        }
        // ServerRecordChanged carries both the record of the server and that of the client; other
        // codes get the server record added below, when one was found. For a deletion the client
        // record is null.
        QDError error = code == ServerRecordChanged ? CloudErrors::serverRecordChanged(server, client)
                                                    : CloudErrors::make(code);
        if (code != ServerRecordChanged && !server.isNull())
            error.setUserInfoValue(CloudErrorKeys::ServerRecord, QVariant::fromValue(server));
        failures.insert(id, error);
        // The default zone is left out because it takes records one by one, so a failure there
        // does not touch its neighbours.
        if (zoneNameOf(id) != DefaultZoneName)
            failedZones.insert(zoneNameOf(id));
    };
    // All named items are gathered, from saves and deletions, before the request is split. A
    // failure at the end of the list also has to stop items of the same zone that come before it.
    for (const Record &record : request.recordsToSave) {
        if (rule->itemCodes.contains(record.recordID().recordName()))
            itemError(record.recordID(), record);
    }
    for (const RecordID &id : request.recordIDsToDelete) {
        if (rule->itemCodes.contains(id.recordName()))
            itemError(id, Record());
    }
    ModifyRecordsRequest rest = request;
    rest.recordsToSave.clear();
    rest.recordIDsToDelete.clear();
    // With A and B in one custom zone, C in the default zone and a code for B, B has failed with
    // its own code, A now fails with BatchRequestFailed, and only C stays in rest.
    for (const Record &record : request.recordsToSave) {
        if (failures.contains(record.recordID()))
            continue;
        if (failedZones.contains(zoneNameOf(record.recordID())))
            failures.insert(record.recordID(), CloudErrors::make(BatchRequestFailed));
        else
            rest.recordsToSave.append(record);
    }
    for (const RecordID &id : request.recordIDsToDelete) {
        if (failures.contains(id))
            continue;
        if (failedZones.contains(zoneNameOf(id)))
            failures.insert(id, CloudErrors::make(BatchRequestFailed));
        else
            rest.recordIDsToDelete.append(id);
    }
    if (!rest.recordsToSave.isEmpty() || !rest.recordIDsToDelete.isEmpty()) {
        result = m_inner->modifyRecords(rest);
        // An error for the whole remaining request is returned as it is, in place of the per-item
        // failures. Only a partial failure can be merged with them.
        if (!result.error.isNull() && !CloudErrors::isCloudError(result.error, PartialFailure))
            return result;
        const RecordErrors innerFailures = CloudErrors::recordErrors(result.error);
        for (auto it = innerFailures.constBegin(); it != innerFailures.constEnd(); ++it)
            failures.insert(it.key(), it.value());
    }
    result.error = CloudErrors::partial(failures);
    return result;
}

// Follows modifyRecords for item codes, but without failing neighbours: each record is read on its
// own, so the others in the zone are still fetched.
FetchRecordsResult FaultInjectingCloudService::fetchRecords(DatabaseScope database, const QList<RecordID> &recordIDs,
                                                            const QStringList &desiredKeys)
{
    Call call{CloudOperationKind::FetchRecords, database, {}, {}, {}};
    for (const RecordID &id : recordIDs) {
        call.zones.insert(zoneNameOf(id));
        call.names.insert(id.recordName());
    }
    FetchRecordsResult result;
    if (result.error = switchError(call); !result.error.isNull())
        return result;
    const auto rule = fire(call);
    if (!rule)
        return m_inner->fetchRecords(database, recordIDs, desiredKeys);
    if (rule->itemCodes.isEmpty()) {
        result.error = ruleError(*rule);
        if (!result.error.isNull())
            return result;
        // The service is asked for real and only the files are lost afterwards, so the other
        // fields arrive intact.
        result = m_inner->fetchRecords(database, recordIDs, desiredKeys);
        if (rule->filesMissing)
            loseFiles(result.records);
        return result;
    }
    RecordErrors failures;
    QList<RecordID> rest;
    // Named items are answered here and not passed on; the rest keep the order they were asked
    // for, and with it the order of the records found.
    for (const RecordID &id : recordIDs) {
        if (rule->itemCodes.contains(id.recordName()))
            failures.insert(id, CloudErrors::make(rule->itemCodes.value(id.recordName())));
        else
            rest.append(id);
    }
    if (!rest.isEmpty()) {
        result = m_inner->fetchRecords(database, rest, desiredKeys);
        if (!result.error.isNull() && !CloudErrors::isCloudError(result.error, PartialFailure))
            return result;
        const RecordErrors innerFailures = CloudErrors::recordErrors(result.error);
        for (auto it = innerFailures.constBegin(); it != innerFailures.constEnd(); ++it)
            failures.insert(it.key(), it.value());
    }
    // One partial failure covers both the injected errors and those the service gave for items it
    // could not deliver.
    result.error = CloudErrors::partial(failures);
    return result;
}

ZoneChangesResult FaultInjectingCloudService::fetchZoneChanges(DatabaseScope database, const RecordZoneID &zone,
                                                               const ChangeToken &previous,
                                                               const QStringList &desiredKeys, int resultsLimit)
{
    // A null zone stands for the default zone, so rules and the deleted-zone switch can match it
    // by name.
    const Call call{CloudOperationKind::FetchZoneChanges, database,
                    {zone.isNull() ? DefaultZoneName : zone.zoneName()}, {}, {}};
    std::optional<FaultRule> fired;
    ZoneChangesResult result = guardedCall<ZoneChangesResult>(
        call, [&] { return m_inner->fetchZoneChanges(database, zone, previous, desiredKeys, resultsLimit); }, true,
        [&] {
            QMutexLocker lock(&m_mutex);
            // A null token reads from the start and cannot be out of date, so a client that drops
            // its token and begins again gets through while the switch is on.
            return m_tokensExpired && !previous.isNull() ? CloudErrors::make(ChangeTokenExpired) : QDError();
        },
        {}, &fired);
    // The rule comes back through fired, since the files are lost in the finished result. If the
    // call was refused by a switch, fired is still empty; if a rule failed it, there are no
    // records to change.
    if (fired && fired->filesMissing)
        loseFiles(result.changedRecords);
    return result;
}

QueryResult FaultInjectingCloudService::query(const QueryRequest &request)
{
    const Call call{CloudOperationKind::Query, request.database,
                    {request.zoneID.isNull() ? DefaultZoneName : request.zoneID.zoneName()}, {}, {request.recordType}};
    QueryResult result;
    result.operationID = request.operationID;
    if (result.error = switchError(call); !result.error.isNull())
        return result;
    const auto rule = fire(call);
    // Holds the query as modifyRecords holds a save: it is not run, and its copy is stored under
    // the given ID or a new one. A query request has no persisted callback, so the caller learns
    // the ID from the result alone.
    if (rule && rule->holdLongLived && request.configuration.longLived) {
        LongLivedOperation held;
        held.operationID =
            request.operationID.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : request.operationID;
        held.kind = LongLivedOperation::Kind::Query;
        held.state = LongLivedOperation::State::Executing;
        held.creationDate = QDateTime::currentDateTimeUtc();
        held.queryRequest = request;
        held.queryRequest.operationID = held.operationID;
        QMutexLocker lock(&m_mutex);
        m_held.insert(held.operationID, held);
        result.operationID = held.operationID;
        result.error = ruleError(*rule, NetworkFailure);
        return result;
    }
    // The query runs at the service, but its records are withheld and its error is replaced by
    // that of the rule, or by NetworkFailure.
    if (rule && rule->lostAnswer) {
        result = m_inner->query(request);
        result.records.clear();
        result.error = ruleError(*rule, NetworkFailure);
        return result;
    }
    if (rule && (result.error = ruleError(*rule), !result.error.isNull()))
        return result;
    return m_inner->query(request);
}

SubscriptionsResult FaultInjectingCloudService::fetchAllSubscriptions(DatabaseScope database)
{
    const Call call{CloudOperationKind::FetchSubscriptions, database, {}, {}, {}};
    // A lost answer is not simulated for this call; such a rule acts through its code, delay or
    // callback.
    return guardedCall<SubscriptionsResult>(call, [&] { return m_inner->fetchAllSubscriptions(database); }, false);
}

SubscriptionsResult FaultInjectingCloudService::modifySubscriptions(DatabaseScope database,
                                                                    const QList<Subscription> &save,
                                                                    const QStringList &deleteIDs)
{
    Call call{CloudOperationKind::ModifySubscriptions, database, {}, {}, {}};
    // Deletions carry only subscription IDs, so a call that just deletes names no zone. Rules with
    // a zone name and the deleted-zone switch then do not apply to it.
    for (const Subscription &subscription : save)
        call.zones.insert(subscription.zoneID.zoneName());
    return guardedCall<SubscriptionsResult>(
        call, [&] { return m_inner->modifySubscriptions(database, save, deleteIDs); }, true);
}

QStringList FaultInjectingCloudService::longLivedOperationIDs(QDError *error)
{
    const Call call{CloudOperationKind::LongLivedOperations, {}, {}, {}, {}};
    if (const QDError e = switchError(call); !e.isNull()) {
        setError(error, e);
        return {};
    }
    if (const auto rule = fire(call); rule && rule->code != 0) {
        setError(error, ruleError(*rule));
        return {};
    }
    QStringList ids = m_inner->longLivedOperationIDs(error);
    QMutexLocker lock(&m_mutex);
    // Held operations are unknown to the inner service under this hold and are added here. The
    // check avoids a double entry when a caller chose an ID the service already lists.
    for (auto it = m_held.constBegin(); it != m_held.constEnd(); ++it) {
        if (!ids.contains(it.key()))
            ids.append(it.key());
    }
    return ids;
}

LongLivedOperation FaultInjectingCloudService::longLivedOperation(const QString &operationID, QDError *error)
{
    const Call call{CloudOperationKind::LongLivedOperations, {}, {}, {}, {}};
    if (const QDError e = switchError(call); !e.isNull()) {
        setError(error, e);
        return {};
    }
    if (const auto rule = fire(call); rule && rule->code != 0) {
        setError(error, ruleError(*rule));
        return {};
    }
    {
        QMutexLocker lock(&m_mutex);
        // Held operations are looked up first, so an ID that is held is reported as executing even
        // if the service knows it too. The error is cleared, as this counts as a success.
        if (m_held.contains(operationID)) {
            if (error)
                *error = QDError();
            return m_held.value(operationID);
        }
    }
    return m_inner->longLivedOperation(operationID, error);
}

ModifyRecordsResult FaultInjectingCloudService::resumeModifyRecords(const QString &operationID)
{
    return guardedResume<ModifyRecordsResult>(operationID, [&] { return m_inner->resumeModifyRecords(operationID); });
}

QueryResult FaultInjectingCloudService::resumeQuery(const QString &operationID)
{
    return guardedResume<QueryResult>(operationID, [&] { return m_inner->resumeQuery(operationID); });
}

// Obeys the switches but does not go through fire, so a removal is not counted and rules do not
// act on it. Removing a held operation ends the hold, and later resumes of that ID reach the inner
// service.
bool FaultInjectingCloudService::removeLongLivedOperation(const QString &operationID, QDError *error)
{
    const Call call{CloudOperationKind::LongLivedOperations, {}, {}, {}, {}};
    if (const QDError e = switchError(call); !e.isNull())
        return setError(error, e);
    {
        QMutexLocker lock(&m_mutex);
        if (m_held.remove(operationID) > 0)
            return true;
    }
    return m_inner->removeLongLivedOperation(operationID, error);
}

ShareResult FaultInjectingCloudService::saveShare(const Share &share, const Record &rootRecord,
                                                  SavePolicy rootSavePolicy)
{
    // Both the share record and its root record are named, with both types, so a rule can single
    // out the save by either of them.
    const Call call{CloudOperationKind::SaveShare, DatabaseScope::Private,
                    {rootRecord.recordID().zoneID().zoneName()},
                    {share.recordID.recordName(), rootRecord.recordID().recordName()},
                    {ShareRecordType, rootRecord.recordType()}};
    return guardedCall<ShareResult>(call, [&] { return m_inner->saveShare(share, rootRecord, rootSavePolicy); },
                                    true);
}

SharesResult FaultInjectingCloudService::queryShares(DatabaseScope database)
{
    // The call spans the whole database and names no zone, so it can be matched by database and by
    // the share record type, but not by a zone.
    const Call call{CloudOperationKind::QueryShares, database, {}, {}, {ShareRecordType}};
    return guardedCall<SharesResult>(call, [&] { return m_inner->queryShares(database); }, false);
}

ShareMetadataResult FaultInjectingCloudService::fetchShareMetadata(const QString &invitationCode)
{
    // The invitation code is not part of the Call, and the zone is not known until the answer
    // arrives, so rules cannot tell one invitation from another.
    const Call call{CloudOperationKind::FetchShareMetadata, DatabaseScope::Shared, {}, {}, {ShareRecordType}};
    return guardedCall<ShareMetadataResult>(call, [&] { return m_inner->fetchShareMetadata(invitationCode); },
                                            false);
}

ShareResult FaultInjectingCloudService::acceptShare(const ShareMetadata &metadata)
{
    const Call call{CloudOperationKind::AcceptShare, DatabaseScope::Shared,
                    {metadata.share.recordID.zoneID().zoneName()},
                    {metadata.share.recordID.recordName()},
                    {ShareRecordType}};
    // When the answer is lost, the service has already handled the acceptance, so a retry comes
    // from an account that may have joined.
    return guardedCall<ShareResult>(call, [&] { return m_inner->acceptShare(metadata); }, true);
}

ShareResult FaultInjectingCloudService::addShareParticipant(const RecordID &shareRecordID,
                                                            const UserIdentity &participant,
                                                            ShareParticipant::Permission permission)
{
    const Call call{CloudOperationKind::ModifyShareParticipants, DatabaseScope::Private,
                    {shareRecordID.zoneID().zoneName()}, {shareRecordID.recordName()}, {ShareRecordType}};
    // Losing this answer also loses the invitation code, which only the answer to the inviting
    // call carries.
    return guardedCall<ShareResult>(
        call, [&] { return m_inner->addShareParticipant(shareRecordID, participant, permission); }, true);
}

ShareResult FaultInjectingCloudService::removeShareParticipant(const RecordID &shareRecordID,
                                                               const RecordID &userRecordID)
{
    // The Call has the same kind and names as for adding a participant, so a rule for
    // ModifyShareParticipants counts additions and removals together.
    const Call call{CloudOperationKind::ModifyShareParticipants, DatabaseScope::Private,
                    {shareRecordID.zoneID().zoneName()}, {shareRecordID.recordName()}, {ShareRecordType}};
    return guardedCall<ShareResult>(call, [&] { return m_inner->removeShareParticipant(shareRecordID, userRecordID); },
                                    true);
}

UserIdentityResult FaultInjectingCloudService::lookUpAccount(const QString &accountName)
{
    // An account belongs to no database, so a rule limited to one does not match. The account name
    // is not in the Call either, so rules cannot pick out a single account.
    const Call call{CloudOperationKind::LookUpAccount, std::nullopt, {}, {}, {}};
    return guardedCall<UserIdentityResult>(call, [&] { return m_inner->lookUpAccount(accountName); }, false);
}

} // namespace platform::cloud
