#pragma once

#include "QuendelKit/QDCloudKit/Operations/CloudFetchUserRecordOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"

#include "platform/cloud/CloudService.h"
#include "platform/cloud/Record.h"
#include "platform/core/OperationQueue.h"

#include <QVariantMap>

#include <memory>
#include <mutex>
#include <vector>

// The two small records the engine keeps in the public database: one membership record per cloud user
// (when the user first uploaded, joined from another device, switched the sync off or deleted the cloud data,
// and how many devices take part) and one record per device (what it is and how it is used). This object
// builds the operations that fetch, create or update them and caches the saved records in the user defaults,
// so later updates start from the cache without reading the cloud. The public rows of an account are readable
// by that account only; nothing reads another account's records.
class QDCloudKitMembershipPublicRecord : public std::enable_shared_from_this<QDCloudKitMembershipPublicRecord>
{
public:
    // What happened on this device.
    enum Activity : quint64 {
        NewDevice = 0,        // only inside this class, when a device record is made
        FirstUpload = 1,      // the whole store went up
        DownloadExisting = 2, // the cloud data came down to this device
        SwitchedOff = 3,      // the cloud sync was switched off
        DeletedCloudData = 4, // the cloud data was deleted
        Launch = 5,
    };

    static inline const QString MembershipRecordType = QStringLiteral("MembershipRecord");
    static inline const QString DeviceInformationRecordType = QStringLiteral("DeviceInformationRecord");
    static inline const QString MemberIDPrefix = QStringLiteral("MemberID-");
    // User defaults holding the last saved records.
    static inline const QString RecordDataKey = QStringLiteral("RecordData");
    static inline const QString DeviceDataKey = QStringLiteral("DeviceData");

    // Fields of the membership record.
    static inline const QString ActiveDateKey = QStringLiteral("ActiveDate");
    static inline const QString LastDeviceSyncStatusKey = QStringLiteral("LastDeviceSyncStatus");
    static inline const QString DeviceCountKey = QStringLiteral("DeviceCount");
    static inline const QString TotalDeviceCountKey = QStringLiteral("TotalDeviceCount");
    static inline const QString RandomIDKey = QStringLiteral("RandomID");
    static inline const QString DateVeryFirstTimePrivateSyncKey = QStringLiteral("DateVeryFirstTimePrivateSync");
    static inline const QString IsPrivateSyncKey = QStringLiteral("IsPrivateSync");
    static inline const QString DateInitialPrivateSyncKey = QStringLiteral("DateInitialPrivateSync");
    static inline const QString DateLastDeviceSyncedToExistingKey = QStringLiteral("DateLastDeviceSyncedToExisting");
    static inline const QString DateLastSwitchedOffSyncKey = QStringLiteral("DateLastSwitchedOffSync");
    static inline const QString DateDeleteContainerKey = QStringLiteral("DateDeleteContainer");
    // Fields of the device record besides the entries of the device dictionary.
    static inline const QString SyncSettingKey = QStringLiteral("SyncSetting");
    static inline const QString SessionsCountKey = QStringLiteral("SessionsCount");
    static inline const QString ContactsCountKey = QStringLiteral("ContactsCount");
    static inline const QString CreatedDateKey = QStringLiteral("CreatedDate");
    static inline const QString UserKey = QStringLiteral("User");
    // User defaults the clean-up reads.
    static inline const QString LaunchCountKey = QStringLiteral("count_app_launch");
    static inline const QString NumberOfContactsKey = QStringLiteral("kNumberOfContacts");

    using ContainerPtr = std::shared_ptr<platform::cloud::CloudService>;
    using OperationPtr = std::shared_ptr<platform::core::Operation>;

    // On the container that is open (none when the cloud service was never opened: the operations then do
    // nothing). Every caller uses init(); initWithCloudUserID also knows the user's record already.
    static std::shared_ptr<QDCloudKitMembershipPublicRecord> init();
    static std::shared_ptr<QDCloudKitMembershipPublicRecord>
    initWithCloudUserID(const platform::cloud::Record &userRecord);
    // On the given container (tests, and callers that hold one).
    static std::shared_ptr<QDCloudKitMembershipPublicRecord> initWithContainer(ContainerPtr container);

    const ContainerPtr &container() const { return m_container; }

    // The operations that bring both records up to date, in the order they run (each depends on the one
    // before), not queued: the caller adds them to a queue and may make the first depend on its own work.
    std::vector<OperationPtr> operationsToUpdatePublicRecordWithActivity(quint64 activity);

    // A new membership record for the user, or a null record when the user's record has no name.
    platform::cloud::Record createFirstTimePublicMembershipRecord() const;
    // A new device record named by the identifier (the new-device activity applied), or a null record when the
    // identifier is empty.
    platform::cloud::Record createFirstTimeDeviceInfoRecordWithUUID(const QString &deviceUUID) const;
    // Change the record's fields as the activity asks.
    void updatePublicRecord(platform::cloud::Record &record, quint64 activity) const;
    void updateDeviceRecord(platform::cloud::Record &record, quint64 activity) const;
    // Makes a device dictionary fit for the public database: drops the device's name, turns a creation date
    // kept as seconds since 1970 into a date, and sets the activity date and the usage counts.
    static void sanitizeDeviceInfoDictionary(QVariantMap &info);
    // The values that are not null; the first puts the member identifier first, the second its first argument.
    static QList<platform::cloud::RecordID>
    safeArrayWithDeviceRecordID(const platform::cloud::RecordID &deviceRecordID,
                                const platform::cloud::RecordID &memberRecordID);
    static QList<platform::cloud::Record> safeArrayWithDeviceRecord(const platform::cloud::Record &first,
                                                                    const platform::cloud::Record &second);

    // The save of both records (either may be null); on success the saved records are cached.
    std::shared_ptr<CloudModifyRecordsOperation>
    modifyOperationForPublicMemberRecordWithPublicRecord(const platform::cloud::Record &publicRecord,
                                                         const platform::cloud::Record &deviceRecord);
    // The fetch of the current user's record; on success it becomes userRecord().
    std::shared_ptr<CloudFetchUserRecordOperation> fetchCurrentUserRecordOperation();
    // This device's identifier from the keychain, made and stored when there is none. Empty when the keychain
    // cannot be read or cannot keep a new one: a device record under an identifier that is not kept would
    // make this computer a new device at every launch.
    static QString getLocalUUIDFromKeychain();

    platform::cloud::Record userRecord() const;
    void setUserRecord(const platform::cloud::Record &record);
    // The cached records (null when none is cached, or the cache cannot be read).
    static platform::cloud::Record publicMemberRecord();
    static void setPublicMemberRecord(const platform::cloud::Record &record);
    static platform::cloud::Record deviceInfoRecord();
    static void setDeviceInfoRecord(const platform::cloud::Record &record);

    // "MemberID-" and the user's record name.
    static QString memberRecordName(const QString &userRecordName);

private:
    explicit QDCloudKitMembershipPublicRecord(ContainerPtr container);

    ContainerPtr m_container;
    mutable std::mutex m_mutex;
    platform::cloud::Record m_userRecord;
};
