/*
 * Keeps two records in the cloud's public database current, one for the account's membership and
 * one for this device, whenever a sync-related activity happens. With both records in the user
 * defaults, an update changes those copies and returns a single save operation. Otherwise it
 * returns a chain: find the user, work out the record names, fetch the records, change or create
 * them, save. The chain's steps hand their results on through one locked PublicRecordSteps, and
 * their dependencies set the order. A save that succeeds writes the saved records back into the
 * user defaults, which lets the next update take the short way. Nothing is started here; the
 * caller has to run the returned operations.
 */
#include "QuendelKit/QDCloudKit/QDCloudKitMembershipPublicRecord.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Infra/QDSSKeychain.h"
#include "QuendelKit/QDCloudKit/LabelAdditions.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/RecordCodec.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/StandardPaths.h"
#include "platform/core/UserDefaults.h"
#include "platform/keychain/Keychain.h"

namespace CloudErrors = platform::cloud::CloudErrors;
using platform::cloud::DatabaseScope;
using platform::cloud::FieldValue;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::Reference;
using platform::core::BlockOperation;
using platform::core::Clock;
using platform::core::QDError;
using platform::core::UserDefaults;

namespace {

// archiveRecord writes and unarchiveRecord reads under these two names, so changing one makes the
// caches already on disk lose that part.
const QString SystemFieldsEntry = QStringLiteral("systemFields");
const QString FieldsEntry = QStringLiteral("fields");

// The whole record: its system fields and its field values, in one archive.
QByteArray archiveRecord(const Record &record)
{
    QDError error;
    const QByteArray fields =
        platform::cloud::RecordCodec::encodeFields(record, platform::cloud::RecordCodec::urlAssetEncoder, &error);
    // The empty result tells writeCache that archiving failed, and it then leaves the earlier
    // cache entry in place.
    if (!error.isNull())
        return QByteArray();
    return platform::core::KeyedArchive::archive(
        QVariantMap{{SystemFieldsEntry, record.encodeSystemFields()}, {FieldsEntry, fields}});
}

// The cache lives in the user defaults, where anything may have written: damage is said and read as no cache,
// so the next update reads the records from the cloud again.
Record unarchiveRecord(const QByteArray &data, const QString &key, const QString &recordType)
{
    // Nothing cached is an ordinary state, not damage, so it gives a null record without the error
    // log below.
    if (data.isEmpty())
        return Record();
    QDError error;
    const std::optional<QVariant> root = platform::core::KeyedArchive::unarchive(data, &error);
    Record record;
    // The system fields come first because they make the record that the field values are then
    // decoded into. If the second half fails, the half-filled record is dropped, so no update
    // starts from a record with fields missing.
    if (root && root->typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = root->toMap();
        record = Record::fromEncodedSystemFields(map.value(SystemFieldsEntry).toByteArray(), &error);
        if (!record.isNull() &&
            !platform::cloud::RecordCodec::decodeFields(map.value(FieldsEntry).toByteArray(), record,
                                                        platform::cloud::RecordCodec::urlAssetDecoder, {}, &error))
            record = Record();
    }
    // A readable archive of the wrong type is treated like damage: a device record under the
    // membership key would otherwise be updated and saved with membership fields.
    if (!record.isNull() && record.recordType() != recordType) {
        error = QDError::withDescription(QuendelCloudKitErrorDomain, Record::SystemFieldsMalformedError,
                                         QStringLiteral("a record of type %1").arg(record.recordType()));
        record = Record();
    }
    if (record.isNull()) {
        QDLogError(QStringLiteral("🚨🚨 QDCloudKitMembershipPublicRecord - the cached %1 cannot be read (%2); it is "
                                  "read from the cloud again 🚨🚨")
                       .arg(key, error.toString()));
        return Record();
    }
    // What was just decoded is the state already saved, not a change. With the marks cleared, a
    // save under the ChangedKeys policy sends only what the following update sets.
    record.clearChangedKeys();
    return record;
}

void writeCache(const Record &record, const QString &key, const std::shared_ptr<UserDefaults> &defaults)
{
    if (!defaults)
        return;
    // Caching a null record means forgetting the entry, and the next update then goes through the
    // cloud fetch.
    if (record.isNull()) {
        defaults->removeObjectForKey(key);
        return;
    }
    const QByteArray data = archiveRecord(record);
    if (data.isEmpty()) {
        QDLogError(QStringLiteral("🚨🚨 QDCloudKitMembershipPublicRecord - %1 cannot be archived 🚨🚨").arg(key));
        return;
    }
    defaults->setObject(data, key);
}

// Sets the field only when its value differs, so a save of changed keys sends what changed.
void setIfChanged(Record &record, const QString &key, const FieldValue &value)
{
    // The second test covers a null value for a field the record holds: it is set whatever the
    // comparison says.
    if (record.value(key) != value || (value.isNull() && record.hasField(key)))
        record.setValue(key, value);
}

// Gives the record's fields in the dictionary form the settings work with; writeDeviceEntries is
// the way back.
QVariantMap deviceEntries(const Record &record)
{
    QVariantMap info;
    for (const Record::Field &field : record.fields())
        info.insert(field.first, field.second.toVariant());
    return info;
}

// Writes the dictionary's entries into the record; entries the clean-up removed leave the record too.
void writeDeviceEntries(Record &record, const QVariantMap &info)
{
    // UserKey and RandomIDKey are not part of the device dictionary, and the launch update takes
    // them out of it. Without the exemption every launch would strip the member reference and the
    // random identifier from the record.
    for (const QString &key : record.allKeys()) {
        if (!info.contains(key) && key != QDCloudKitMembershipPublicRecord::UserKey &&
            key != QDCloudKitMembershipPublicRecord::RandomIDKey)
            record.removeValue(key);
    }
    for (auto it = info.cbegin(); it != info.cend(); ++it) {
        const std::optional<FieldValue> value = FieldValue::fromVariant(it.value());
        // An entry that cannot be converted is skipped alone. Its key is still in the dictionary,
        // so the loop above has not removed the field, and the record keeps its earlier value.
        if (!value) {
            QDLogError(
                QStringLiteral("QDCloudKitMembershipPublicRecord - device entry %1 has no record form").arg(it.key()));
            continue;
        }
        setIfChanged(record, it.key(), *value);
    }
}

// The item errors of a fetch that are more than records not being there.
bool isRealFetchError(const QDError &error)
{
    if (error.isNull())
        return false;
    // Only a partial failure carries errors for single records; an error of another kind counts as
    // real as a whole.
    if (!CloudErrors::isCloudError(error, platform::cloud::PartialFailure))
        return true;
    // Example: UnknownItem for the device and BatchRequestFailed for the member give false, so the
    // missing records may be created. One further item with a different code gives true, and the
    // build step then creates nothing.
    const platform::cloud::RecordErrors items = CloudErrors::recordErrors(error);
    for (const QDError &item : items) {
        if (item.code() != platform::cloud::UnknownItem && item.code() != platform::cloud::BatchRequestFailed)
            return true;
    }
    return false;
}

} // namespace

// The records travel from step to step of one update.
struct PublicRecordSteps
{
    // Guards the fields below, which the completion blocks and the block operations read and
    // write.
    std::mutex mutex;
    // Set by a failure of either the user fetch or the record fetch and not cleared again; the
    // build step checks it before it makes anything.
    bool fetchFailed = false;
    Record member;
    Record device;
    // Filled by the identifiers step and used later to recognise the fetched records. It stays
    // null when the user is unknown, and the build step relies on that to tell why deviceUUID is
    // empty.
    RecordID memberID;
    QString deviceUUID;
};

QDCloudKitMembershipPublicRecord::QDCloudKitMembershipPublicRecord(ContainerPtr container)
    : m_container(std::move(container))
{}

std::shared_ptr<QDCloudKitMembershipPublicRecord> QDCloudKitMembershipPublicRecord::init()
{
    // The public records never open the service: a device that does not use CloudSync only records itself on
    // a service it already has open, and never makes one (a cloud file, a server connection) for that.
    return initWithContainer(QDCloudKitDatabaseInformation::containerIfOpen());
}

// The user record given here serves until a user fetch succeeds; the chain runs that fetch anyway
// and replaces the record with its answer.
std::shared_ptr<QDCloudKitMembershipPublicRecord>
QDCloudKitMembershipPublicRecord::initWithCloudUserID(const Record &userRecord)
{
    auto object = init();
    object->setUserRecord(userRecord);
    return object;
}

std::shared_ptr<QDCloudKitMembershipPublicRecord>
QDCloudKitMembershipPublicRecord::initWithContainer(ContainerPtr container)
{
    // The object has to be owned by a shared_ptr from the start, because the operations take it
    // through shared_from_this and weak_from_this.
    return std::shared_ptr<QDCloudKitMembershipPublicRecord>(
        new QDCloudKitMembershipPublicRecord(std::move(container)));
}

// The name follows from the account alone, so all devices of one account reach the same membership
// record.
QString QDCloudKitMembershipPublicRecord::memberRecordName(const QString &userRecordName)
{
    return MemberIDPrefix + userRecordName;
}

Record QDCloudKitMembershipPublicRecord::userRecord() const
{
    // The completion block of the user fetch may store the record while another step reads it, so
    // access goes through the lock and callers get a copy.
    std::lock_guard lock(m_mutex);
    return m_userRecord;
}

void QDCloudKitMembershipPublicRecord::setUserRecord(const Record &record)
{
    std::lock_guard lock(m_mutex);
    m_userRecord = record;
}

// Null stands for no entry, a damaged entry and an entry of another type alike; the caller treats
// all three as not cached.
Record QDCloudKitMembershipPublicRecord::publicMemberRecord()
{
    return unarchiveRecord(UserDefaults::standardUserDefaults()->dataForKey(RecordDataKey), RecordDataKey,
                           MembershipRecordType);
}

void QDCloudKitMembershipPublicRecord::setPublicMemberRecord(const Record &record)
{
    writeCache(record, RecordDataKey, UserDefaults::standardUserDefaults());
}

Record QDCloudKitMembershipPublicRecord::deviceInfoRecord()
{
    return unarchiveRecord(UserDefaults::standardUserDefaults()->dataForKey(DeviceDataKey), DeviceDataKey,
                           DeviceInformationRecordType);
}

// Unlike the membership setter this one also synchronizes the defaults, and the caller waits for
// it. The save's completion block calls writeCache directly to avoid that wait.
void QDCloudKitMembershipPublicRecord::setDeviceInfoRecord(const Record &record)
{
    auto defaults = UserDefaults::standardUserDefaults();
    writeCache(record, DeviceDataKey, defaults);
    defaults->synchronize();
}

// ---- Building the records ----

Record QDCloudKitMembershipPublicRecord::createFirstTimePublicMembershipRecord() const
{
    // Without a known user there is no name for the record, so the result is null and the save
    // leaves the membership out.
    const Record user = userRecord();
    if (user.recordID().recordName().isEmpty())
        return Record();
    Record record(MembershipRecordType, RecordID(memberRecordName(user.recordID().recordName())));
    auto &settings = SharedSettingController::sharedSettings();
    record.setValue(ActiveDateKey, Clock::now());
    record.setValue(LastDeviceSyncStatusKey, settings.syncSettingString());
    // DeviceCountKey is about devices that sync, so it is written only when sync is on here.
    // TotalDeviceCountKey is about devices of either kind and starts at 1 regardless.
    if (settings.isCloudKitEnabled())
        record.setValue(DeviceCountKey, qint64(1));
    record.setValue(TotalDeviceCountKey, qint64(1));
    record.setValue(RandomIDKey, platform::core::StandardPaths::uuidString());
    return record;
}

Record QDCloudKitMembershipPublicRecord::createFirstTimeDeviceInfoRecordWithUUID(const QString &deviceUUID) const
{
    if (deviceUUID.isEmpty()) {
        QDLogError(QStringLiteral("QDCloudKitMembershipPublicRecord - deviceUUID is nil"));
        return Record();
    }
    // The device identifier is the record's name, which is how a later fetch finds this same
    // record again. An empty identifier gives a null record above, as it could not be found a
    // second time.
    Record record(DeviceInformationRecordType, RecordID(deviceUUID));
    updateDeviceRecord(record, NewDevice);
    // Written only when the record is created; later updates leave it as it is.
    record.setValue(RandomIDKey, platform::core::StandardPaths::uuidString());
    return record;
}

// Changes the record in place and saves nothing. An activity without a case leaves the record
// untouched, NewDevice among them, which concerns the device record only.
void QDCloudKitMembershipPublicRecord::updatePublicRecord(Record &record, quint64 activity) const
{
    const QDateTime now = Clock::now();
    switch (activity) {
    case FirstUpload:
        record.setValue(LastDeviceSyncStatusKey, QStringLiteral("CloudSync"));
        record.setValue(DateVeryFirstTimePrivateSyncKey, now);
        record.setValue(IsPrivateSyncKey, QStringLiteral("YES"));
        record.setValue(DateInitialPrivateSyncKey, now);
        break;
    case DownloadExisting:
        // The count is read from the record passed in and raised by one: a record with 2 leaves
        // here with 3, and a later SwitchedOff brings it back to 2.
        record.setValue(LastDeviceSyncStatusKey, QStringLiteral("CloudSync"));
        record.setValue(DeviceCountKey, record.value(DeviceCountKey).toInteger() + 1);
        record.setValue(DateLastDeviceSyncedToExistingKey, now);
        break;
    case SwitchedOff:
        record.setValue(LastDeviceSyncStatusKey, QStringLiteral("None"));
        // A count that other devices overwrote may already be 0: it never goes below.
        record.setValue(DeviceCountKey, std::max<qint64>(record.value(DeviceCountKey).toInteger() - 1, 0));
        record.setValue(DateLastSwitchedOffSyncKey, now);
        break;
    // The count and the three dates describe a synced state that no longer exists, so they are
    // reset or removed. DateVeryFirstTimePrivateSyncKey is left alone and still tells when syncing
    // first began.
    case DeletedCloudData:
        record.setValue(DeviceCountKey, qint64(0));
        record.setValue(DateDeleteContainerKey, now);
        record.removeValue(DateInitialPrivateSyncKey);
        record.removeValue(DateLastDeviceSyncedToExistingKey);
        record.removeValue(DateLastSwitchedOffSyncKey);
        break;
    // Launches repeat, so this case touches no count; it only refreshes the date and the sync
    // status.
    case Launch:
        record.setValue(ActiveDateKey, now);
        record.setValue(LastDeviceSyncStatusKey, SharedSettingController::sharedSettings().syncSettingString());
        break;
    default:
        break;
    }
}

void QDCloudKitMembershipPublicRecord::updateDeviceRecord(Record &record, quint64 activity) const
{
    auto &settings = SharedSettingController::sharedSettings();
    switch (activity) {
    // If the settings give no dictionary the map starts empty, and the clean-up still adds the
    // active date and the session count, so the record is never without those.
    case NewDevice: {
        QVariantMap info = settings.makeDeviceInfoDictionary().value_or(QVariantMap());
        sanitizeDeviceInfoDictionary(info);
        writeDeviceEntries(record, info);
        break;
    }
    // The record goes through the dictionary form and back: the settings update the entries, the
    // clean-up adjusts them, and writeDeviceEntries sets only the fields that differ. A launch
    // with few changes thus sends few fields.
    case Launch: {
        QVariantMap info = deviceEntries(record);
        // These two are taken out so the settings see only device entries; writeDeviceEntries does
        // not delete them from the record.
        info.remove(UserKey);
        info.remove(RandomIDKey);
        settings.checkDictionaryInfoUpdate(info);
        sanitizeDeviceInfoDictionary(info);
        writeDeviceEntries(record, info);
        break;
    }
    // These activities change only the date and the sync state, so the device dictionary is not
    // built again.
    case FirstUpload:
    case DownloadExisting:
        record.setValue(ActiveDateKey, Clock::now());
        record.setValue(SyncSettingKey, QStringLiteral("CloudSync"));
        break;
    case SwitchedOff:
        record.setValue(ActiveDateKey, Clock::now());
        record.setValue(SyncSettingKey, QStringLiteral("None"));
        break;
    // Deleting the cloud data records the activity only; SyncSettingKey keeps its value.
    case DeletedCloudData:
        record.setValue(ActiveDateKey, Clock::now());
        break;
    default:
        break;
    }
}

// Runs before every writeDeviceEntries call. What it removes from the dictionary is thereby also
// removed from a record that already had it.
void QDCloudKitMembershipPublicRecord::sanitizeDeviceInfoDictionary(QVariantMap &info)
{
    info.remove(QStringLiteral("Name"));
    info.remove(QStringLiteral("CreatedDateString"));
    // A creation date that is not yet a date is taken as seconds since 1970 in UTC: 1700000000.5
    // becomes 1700000000500 milliseconds. A real date passes unchanged, so running this again on a
    // converted entry does no harm.
    if (info.contains(CreatedDateKey) && info.value(CreatedDateKey).typeId() != QMetaType::QDateTime) {
        const double seconds = info.value(CreatedDateKey).toDouble();
        info.insert(CreatedDateKey, QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000.0), Qt::UTC));
    }
    info.insert(ActiveDateKey, Clock::now());
    auto defaults = UserDefaults::standardUserDefaults();
    info.insert(SessionsCountKey, defaults->integerForKey(LaunchCountKey));
    // A stored count of 0, which is also what a missing setting reads as, adds nothing; a count
    // already in the dictionary stays.
    if (const qint64 contacts = defaults->integerForKey(NumberOfContactsKey); contacts != 0)
        info.insert(ContactsCountKey, contacts);
}

// The member comes first in the list although it is the second parameter. Null identifiers are
// left out, so the list has zero to two entries.
QList<RecordID> QDCloudKitMembershipPublicRecord::safeArrayWithDeviceRecordID(const RecordID &deviceRecordID,
                                                                              const RecordID &memberRecordID)
{
    QList<RecordID> list;
    if (!memberRecordID.isNull())
        list.append(memberRecordID);
    if (!deviceRecordID.isNull())
        list.append(deviceRecordID);
    return list;
}

// Here the order follows the parameters, and null records are skipped so that a save never gets an
// empty one.
QList<Record> QDCloudKitMembershipPublicRecord::safeArrayWithDeviceRecord(const Record &first, const Record &second)
{
    QList<Record> list;
    if (!first.isNull())
        list.append(first);
    if (!second.isNull())
        list.append(second);
    return list;
}

// Returns the kept identifier, or makes and keeps one on first use. An empty result means there is
// no identifier to rely on, and callers then make no device record.
QString QDCloudKitMembershipPublicRecord::getLocalUUIDFromKeychain()
{
    QDError error;
    QString identifier =
        QDSSKeychain::passwordForService(QDSSKeychain::DeviceIdentifierService, QDSSKeychain::ItemAccount, &error);
    if (!identifier.isEmpty())
        return identifier;
    if (!error.isNull()) {
        QDLogError(QStringLiteral("keychain UUID error = %1").arg(error.toString()));
        // A keychain that cannot be read may still hold the identifier on a line that cannot be read: a new
        // one written now would take its place for good.
        if (error.code() != platform::keychain::ItemNotFound)
            return QString();
    }
    identifier = platform::core::StandardPaths::uuidString();
    QDError saveError;
    // An identifier that could not be kept is not used: the next run would make another one, and
    // with it a second record for the same device.
    if (!QDSSKeychain::setPassword(identifier, QDSSKeychain::DeviceIdentifierService, QDSSKeychain::ItemAccount,
                                   &saveError)) {
        QDLogError(QStringLiteral("keychain UUID error = %1").arg(saveError.toString()));
        return QString();
    }
    return identifier;
}

// ---- Operations ----

std::shared_ptr<CloudFetchUserRecordOperation> QDCloudKitMembershipPublicRecord::fetchCurrentUserRecordOperation()
{
    auto operation = std::make_shared<CloudFetchUserRecordOperation>();
    operation->setContainer(m_container);
    operation->setDatabase(DatabaseScope::Public);
    operation->setName(LabelAdditions::MembershipFetchUserRecord);
    LabelAdditions::applyLabelToOperation(operation->configuration(), LabelAdditions::MembershipFetchUserRecord);
    // Held weakly so that an operation still waiting does not keep this object alive; if the
    // object is gone, the answer is only logged.
    const std::weak_ptr<QDCloudKitMembershipPublicRecord> weak = weak_from_this();
    operation->fetchUserRecordCompletionBlock = [weak](const RecordID &userRecordID, const QDError &error) {
        if (!error.isNull()) {
            QDLogError(
                QStringLiteral("🚨🚨 QDCloudKitMembershipPublicRecord - Error in fetchCurrentUserRecordOperation = %1 🚨🚨")
                    .arg(error.toString()));
            return;
        }
        QDLogInfo(QStringLiteral("fetchCurrentUserRecordOperation returned records = %1").arg(userRecordID.toString()));
        // This record carries just a type and an identifier, which is enough here because only the
        // record name is read from it. After an error the earlier user record stays.
        if (auto self = weak.lock(); self && !userRecordID.isNull())
            self->setUserRecord(Record(platform::cloud::UserRecordType, userRecordID));
    };
    return operation;
}

std::shared_ptr<CloudModifyRecordsOperation>
QDCloudKitMembershipPublicRecord::modifyOperationForPublicMemberRecordWithPublicRecord(const Record &publicRecord,
                                                                                       const Record &deviceRecord)
{
    auto operation = std::make_shared<CloudModifyRecordsOperation>(
        safeArrayWithDeviceRecord(publicRecord, deviceRecord), QList<RecordID>{});
    operation->setContainer(m_container);
    operation->setDatabase(DatabaseScope::Public);
    // Together with the cleared change marks from unarchiveRecord, this sends only the fields an
    // update touched and leaves the others on the server as they are.
    operation->setSavePolicy(platform::cloud::SavePolicy::ChangedKeys);
    operation->configuration().qualityOfService = platform::cloud::QualityOfService::Background;
    operation->setName(QStringLiteral("CKMembership - Save Records"));
    // The cache goes into the defaults the update was made with, even when others took their place before
    // the answer came.
    const std::shared_ptr<UserDefaults> defaults = UserDefaults::standardUserDefaults();
    // The block captures the defaults and not this object, so the cache is written even if the
    // object has gone by then.
    operation->modifyRecordsCompletionBlock = [defaults](const QList<Record> &saved, const QList<RecordID> &,
                                                         const QDError &error) {
        // On an error the cache stays as it was, and the next update starts from the last state
        // that was saved.
        if (!error.isNull())
            return;
        QDLogInfo(QStringLiteral("QDCloudKitMembershipPublicRecord - modify operation complete"));
        // Kept from the main queue, which the settings never make wait for the disk: they write it a moment
        // later on a worker (a sync here stood the window still for up to a second on a busy machine).
        platform::core::dispatchAsyncMain([saved, defaults] {
            // A save may return one record or both in either order, so the record type decides the
            // cache key.
            for (const Record &record : saved) {
                if (record.recordType() == MembershipRecordType)
                    writeCache(record, RecordDataKey, defaults);
                else if (record.recordType() == DeviceInformationRecordType)
                    writeCache(record, DeviceDataKey, defaults);
            }
        });
    };
    return operation;
}

std::vector<QDCloudKitMembershipPublicRecord::OperationPtr>
QDCloudKitMembershipPublicRecord::operationsToUpdatePublicRecordWithActivity(quint64 activity)
{
    QDLogInfo(QStringLiteral("QDCloudKitMembershipPublicRecord: operationsToUpdatePublicRecord with type = %1")
                  .arg(activity));
    if (!m_container) {
        QDLogInfo(QStringLiteral("QDCloudKitMembershipPublicRecord: no cloud service is open; nothing to update"));
        return {};
    }

    Record cachedMember = publicMemberRecord();
    Record cachedDevice = deviceInfoRecord();
    // Both records must be cached, since one alone would still need the fetch. The changes are
    // made on local copies: if a SwitchedOff save fails with 3 cached, the cache still says 3, and
    // a retry computes 2 again and not 1.
    if (!cachedMember.isNull() && !cachedDevice.isNull()) {
        updatePublicRecord(cachedMember, activity);
        updateDeviceRecord(cachedDevice, activity);
        return {modifyOperationForPublicMemberRecordWithPublicRecord(cachedMember, cachedDevice)};
    }

    // The blocks below hold this pointer, so the object lives as long as the chain needs it.
    auto self = shared_from_this();
    auto steps = std::make_shared<PublicRecordSteps>();

    auto fetchUser = fetchCurrentUserRecordOperation();
    // The capture takes the old block before the assignment replaces it. The old block has to be
    // called, as it is the one that stores the user record the identifiers step reads.
    fetchUser->fetchUserRecordCompletionBlock = [steps, logged = fetchUser->fetchUserRecordCompletionBlock](
                                                    const RecordID &userRecordID, const QDError &error) {
        logged(userRecordID, error);
        // Signed out or out of reach: nothing is made that could overwrite what the cloud holds.
        if (!error.isNull()) {
            std::lock_guard lock(steps->mutex);
            steps->fetchFailed = true;
        }
    };

    // Created without identifiers because they depend on the user fetch; the next step fills them
    // in before this operation runs.
    auto fetchRecords = std::make_shared<CloudFetchRecordsOperation>(QList<RecordID>{});
    fetchRecords->setContainer(m_container);
    fetchRecords->setDatabase(DatabaseScope::Public);
    fetchRecords->configuration().qualityOfService = platform::cloud::QualityOfService::UserInitiated;
    fetchRecords->setName(QStringLiteral("CKMembership - Fetch Records"));

    // The fetch is held weakly because it depends on this block in turn, and a strong pointer
    // could close a cycle that keeps both alive.
    auto identifiers = BlockOperation::create([self, steps, weakFetch = std::weak_ptr(fetchRecords)] {
        const QString userName = self->userRecord().recordID().recordName();
        RecordID memberID;
        QString deviceUUID;
        // Without a user name both values stay empty and the fetch is given an empty list; the
        // keychain is not asked at this point.
        if (!userName.isEmpty()) {
            memberID = RecordID(memberRecordName(userName));
            deviceUUID = getLocalUUIDFromKeychain();
        }
        {
            std::lock_guard lock(steps->mutex);
            steps->memberID = memberID;
            steps->deviceUUID = deviceUUID;
        }
        if (auto fetch = weakFetch.lock())
            fetch->setRecordIDs(deviceUUID.isEmpty() ? safeArrayWithDeviceRecordID(RecordID(), memberID)
                                                     : safeArrayWithDeviceRecordID(RecordID(deviceUUID), memberID));
    });
    identifiers->setName(QStringLiteral("CKMembership - Record Identifiers"));
    identifiers->addDependency(fetchUser);

    fetchRecords->fetchRecordsCompletionBlock = [steps](const QHash<RecordID, Record> &records, const QDError &error) {
        const bool failed = isRealFetchError(error);
        if (failed)
            QDLogError(
                QStringLiteral(
                    "🚨🚨 QDCloudKitMembershipPublicRecord: operation error with public db - operationError = %1 🚨🚨")
                    .arg(error.toString()));
        // The flag is combined with its earlier value, so a fetch that succeeds cannot hide a
        // failed user fetch.
        std::lock_guard lock(steps->mutex);
        steps->fetchFailed = steps->fetchFailed || failed;
        // The service answers with the records in the public database's zone: they are told by name.
        for (const Record &record : records) {
            const QString name = record.recordID().recordName();
            if (!steps->memberID.isNull() && name == steps->memberID.recordName() &&
                record.recordType() == MembershipRecordType)
                steps->member = record;
            else if (!steps->deviceUUID.isEmpty() && name == steps->deviceUUID &&
                     record.recordType() == DeviceInformationRecordType)
                steps->device = record;
        }
    };
    fetchRecords->addDependency(identifiers);

    // Starts with nothing to save, so that it can be returned with the chain now; the build step
    // supplies the records later.
    auto save = modifyOperationForPublicMemberRecordWithPublicRecord(Record(), Record());

    auto build = BlockOperation::create([self, steps, activity, weakSave = std::weak_ptr(save)] {
        // The lock is held for the whole step. It is not recursive, so nothing called from here
        // may lock the steps again; userRecord uses the object's own mutex.
        std::lock_guard lock(steps->mutex);
        // Records that could not be read are not made anew: a new membership record would reset the counts
        // another device keeps in it, a new device record this device's identity.
        if (steps->fetchFailed)
            return;
        Record member = steps->member;
        Record device = steps->device;
        // Remembered before a new record may take the null one's place, because the total count
        // below depends on which of the two it is.
        bool memberFetched = !member.isNull();
        if (!self->userRecord().recordID().recordName().isEmpty()) {
            if (memberFetched) {
                self->updatePublicRecord(member, activity);
            } else {
                member = self->createFirstTimePublicMembershipRecord();
                // Records made by the event itself (a first upload on a device that never had the service
                // open before) tell of it too, not of the state before it.
                if (!member.isNull() && activity != Launch)
                    self->updatePublicRecord(member, activity);
            }
        }
        if (!device.isNull()) {
            self->updateDeviceRecord(device, activity);
        } else {
            QString uuid = steps->deviceUUID;
            // A null memberID means the identifiers step never asked the keychain, so it is asked
            // now. With memberID set, an empty identifier means the keychain already failed, and
            // no device record is made.
            if (uuid.isEmpty() && steps->memberID.isNull())
                uuid = getLocalUUIDFromKeychain();
            device = self->createFirstTimeDeviceInfoRecordWithUUID(uuid);
            if (!device.isNull() && activity != Launch)
                self->updateDeviceRecord(device, activity);
            if (!device.isNull() && !member.isNull()) {
                // Both live in the public database's one zone: the reference names the record alone.
                device.setValue(UserKey, Reference(RecordID(member.recordID().recordName()), Reference::Action::None));
                // Only a fetched membership record needs raising for a new device, say from 2 to
                // 3. One created a moment ago already starts at 1 for this device.
                if (memberFetched)
                    member.setValue(TotalDeviceCountKey, member.value(TotalDeviceCountKey).toInteger() + 1);
            }
        }
        // Null records drop out here, so a device without a known user can still save its own
        // record.
        if (auto operation = weakSave.lock())
            operation->setRecordsToSave(safeArrayWithDeviceRecord(member, device));
    });
    build->setName(QStringLiteral("CKMembership - Build Records"));
    // These links put the build between fetch and save; without them the save could run with its
    // empty list.
    build->addDependency(fetchRecords);
    save->addDependency(build);

    // All five have to be run, as each step works on what the one before it left.
    return {fetchUser, identifiers, fetchRecords, build, save};
}
