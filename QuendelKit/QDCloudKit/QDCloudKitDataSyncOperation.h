#pragma once

#include "QuendelKit/QDCloudKit/QDCloudKeptCopies.h"
#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"

#include "platform/cloud/CloudTypes.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class CloudFetchRecordZoneChangesOperation;
class CloudFetchRecordsOperation;
class NSManagedObjectQDBase;
class QDCloudItemsProcessor;

// What the data sync asks of the sync manager.
class QDCloudKitDataSyncOperationDelegate
{
public:
    virtual ~QDCloudKitDataSyncOperationDelegate() = default;
    // Whether the cloud sync is still on.
    virtual bool isCloudKitLoggedIn() = 0;
    // The names of the records about to arrive, and how many new file attachments among them. Optional: the
    // default does nothing.
    virtual void preFetchDataSyncRecordNames(const QStringList &recordNames, qint64 filesToDownload)
    {
        Q_UNUSED(recordNames);
        Q_UNUSED(filesToDownload);
    }
    // Duplicate contact details were removed and their deletions queued for upload.
    virtual void notifyOfDuplicateRecordsToUpload() = 0;
};

// Brings the changes other devices made in the private zone into the local store: every change since the
// stored change token is fetched, each record is found by its cloud identity (or created) and filled in the
// operation's private context, deletions are marked, references are resolved once every record of the batch
// is there, and the save goes through the remote-change check of the base. The new token is stored only once
// the records it covers are saved. Type 6 only fetches a fresh token, for a store just uploaded or downloaded.
class QDCloudKitDataSyncOperation : public QDCloudKitOperationsBase
{
public:
    enum SyncType : quint64 {
        DataSyncPush = 2,
        // A shared team's member: a push, and the launch's or a manual sync; both read the team's zone through
        // the shared database, from the shared database's token (with any other database: nothing).
        DataSyncSharedPush = 3,
        DataSyncIncremental = 4,
        DataSyncSharedIncremental = 5,
        DataSyncInitialToken = 6,
    };

    static inline const QString PrivateContextName = QStringLiteral("QDCloudKitNotificationsManagerQueue");
    static inline const QString OperationQueueName = QStringLiteral("QDCKDataSyncOperationQueue");
    static inline const QString PrivateZoneChangeTokenKey = QStringLiteral("PrivateZoneNotificationChangeToken");
    static inline const QString SharedZoneChangeTokenKey = QStringLiteral("SharedZoneNotificationChangeToken");
    // The private zone's token as this computer last had it when it left CloudSync: what the cloud holds past
    // it was put there by other computers since.
    static inline const QString LeftCloudChangeTokenKey = QStringLiteral("PrivateZoneChangeTokenWhenLeft");
    static void keepTokenWhenLeavingCloud();
    static platform::cloud::ChangeToken tokenWhenLeftCloud();
    static inline const QString PublicChangeTokenKey = QStringLiteral("NotificationChangeToken");
    static inline const QString LastDataSyncDateKey = QStringLiteral("CloudKitLastDataSyncDate");
    static inline const QString LastUpdateKey = QStringLiteral("CloudKitLastUpdateKey");
    // The record type the service gives a share.
    static inline const QString ShareRecordType = QStringLiteral("cloudkit.share");
    static inline const QString UploadStartedField = QStringLiteral("uploadStarted");

    QDCloudKitDataSyncOperation(platform::store::ContextPtr mainContext,
                                std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo, quint64 syncType);
    static std::shared_ptr<QDCloudKitDataSyncOperation>
    initWithMainContext(platform::store::ContextPtr mainContext,
                        std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo, quint64 syncType);
    ~QDCloudKitDataSyncOperation() override;

    quint64 dataSyncType() const { return m_syncType; }
    QDCloudKitDataSyncOperationDelegate *delegate() const { return m_delegate; }
    void setDelegate(QDCloudKitDataSyncOperationDelegate *delegate) { m_delegate = delegate; }
    platform::core::OperationQueue *dataSyncOperationQueue() const { return m_queue.get(); }
    QString operationLabel() const;
    void setOperationLabel(const QString &label);
    void setSyncCompletionHandler(std::function<void(const platform::core::QDError &error)> handler);
    // For the initial token after a whole download: the change tags of the records that download has just
    // stored, by record name. A record the zone lists with the same tag is known to be here as it is in the
    // cloud, and is not looked up again.
    void setRecordTagsJustStored(QHash<QString, QString> tags);
    bool hasSyncCompletionHandler() const;

    bool confirmCloudKitValidity();

    void syncPrivateZoneChangesWithToken(const platform::cloud::ChangeToken &token);
    std::shared_ptr<CloudFetchRecordZoneChangesOperation>
    fetchPrivateZoneChangesWithToken(const platform::cloud::ChangeToken &token);
    std::shared_ptr<CloudFetchRecordZoneChangesOperation>
    fetchPrivateZoneRecordNamesOnlyWithToken(const platform::cloud::ChangeToken &token);
    std::shared_ptr<CloudFetchRecordZoneChangesOperation> fetchInitialPrivateZoneChangesOperation();
    std::shared_ptr<CloudFetchRecordZoneChangesOperation>
    createFetchRecordZoneOperationWithOptions(const platform::cloud::ChangeToken &token,
                                              const QStringList &desiredKeys);
    void syncSharedZoneChangesWithToken(const platform::cloud::ChangeToken &token);

    void zoneOperationRecordWasChanged(const platform::cloud::Record &record, bool tokenExists);
    void zoneOperationRecordIDWasDeleted(const platform::cloud::RecordID &recordID, const QString &recordType);
    // The deletions a listing of the whole zone names, of the records this device holds from the cloud.
    void takeDeletionsOfRecordsHeld(const QList<std::pair<platform::cloud::RecordID, QString>> &deleted);
    void teamRecordChangedWithRecord(const platform::cloud::Record &record);
    // The reference pass over the records created and updated by this fetch (by cloud identity), with the
    // fetched records by name.
    void zoneOperationUpdateLocalObjectsWithCreatedObjects(const QStringList &created, const QStringList &updated,
                                                           const QHash<QString, platform::cloud::Record> &records);
    // Saves the private context through the remote-change check; false (and error 2014) when the save failed.
    bool dataSyncOperationComplete(platform::core::QDError *error);
    // After the save: the records an upload of this device settled while this fetch's answer was on its way
    // are fetched again by name and taken whole, and saved. False (with the error) when that save fails.
    bool takeAgainRecordsSettledMeanwhile(platform::core::QDError *error);
    // After the save, before the change token moves on: the records this fetch found deleted in the cloud are
    // gone from the store. The save set their deletion going; what it could not delete (a full disk, a store
    // that refused the write) is deleted again now. False (with the error) when some still could not be.
    bool finishRemoteDeletions(platform::core::QDError *error);
    // A fetch of the named records of this device's zone, not yet queued.
    std::shared_ptr<CloudFetchRecordsOperation> fetchRecordsByNameOperation(const QStringList &names);

    static platform::cloud::ChangeToken privateZoneChangeToken();
    static void setPrivateZoneChangeToken(const platform::cloud::ChangeToken &token);
    static platform::cloud::ChangeToken sharedZoneChangeToken();
    static void setSharedZoneChangeToken(const platform::cloud::ChangeToken &token);
    void resetForStateChange();
    // Under the shared database's key for a member of a shared team, else under the private zone's.
    void storeChangeToken(const platform::cloud::ChangeToken &token);

    // The base translation, with a rate-limited request made a network error to replay later; then the
    // completion callback, when set, gets the result and is cleared.
    platform::core::QDError processCloudKitError(const platform::core::QDError &error) override;

protected:
    void main() override;
    // Also cancels the fetches this sync has queued: a cancelled sync asks the cloud nothing more and saves
    // nothing of what it fetched (its token stays, so a later sync fetches the same changes again).
    void cancel() override;

private:
    // What one fetch of the zone gathered; m_mutex is held.
    void forgetTheLastFetchLocked();
    void zoneCompletion(const platform::cloud::ChangeToken &token, bool moreComing,
                        const platform::core::QDError &error);
    void callSyncCompletion(const platform::core::QDError &error);
    static platform::cloud::ChangeToken readToken(const QString &key);
    static void writeToken(const platform::cloud::ChangeToken &token, const QString &key);
    NSManagedObjectQDBase *localRecord(const QString &cloudKitID);

    quint64 m_syncType;
    QDCloudKitDataSyncOperationDelegate *m_delegate = nullptr;
    std::unique_ptr<platform::core::OperationQueue> m_queue;
    mutable std::mutex m_mutex;
    QString m_operationLabel;
    std::function<void(const platform::core::QDError &error)> m_syncCompletionHandler;
    // One fetch's collections: the records created and updated locally, and the fetched records, by name.
    QStringList m_createdIDs;
    QStringList m_updatedIDs;
    QSet<QString> m_listedIDs;
    QHash<QString, platform::cloud::Record> m_fetchedRecords;
    QHash<QString, NSManagedObjectQDBase *> m_takenObjects;
    // The local records of the names the pre-fetch announced, looked up together before the records come
    // (null: looked up, not here), so that each record is not looked up by a fetch of its own among all
    // those this sync has inserted so far.
    QHash<QString, NSManagedObjectQDBase *> m_knownObjects;
    QHash<QString, QString> m_tagsJustStored; // under m_mutex
    // The keys of local changes not yet sent, by name, read once per fetch.
    std::optional<QHash<QString, QStringList>> m_pendingKeys;
    std::optional<QSet<QString>> m_pendingDeletions;
    // Type 6 after a first upload or download: whatever another device uploaded meanwhile is taken too.
    void syncInitialChanges();
    void lookUpKnownObjects(const QStringList &names);
    // Changed records are taken a page at a time on the context's queue.
    static constexpr qsizetype PageSize = 200;
    QList<platform::cloud::Record> m_page;
    void takeRecordInPage(const platform::cloud::Record &record);
    void flushPage();
    // Records that belong to a contact (or another owner that takes them along when it goes) and whose
    // owner is gone: their deletion is made here and queued for the cloud, so that every device ends
    // without them. Runs after the reference pass, before the save.
    void settleOrphans(const QStringList &changed, const QHash<QString, platform::cloud::Record> &fetched);
    // Queues, in one save of the outgoing queue, the cloud deletions of the records settleOrphans removed and the
    // insertions of the copies put back; before the sync's own save.
    void queueChangesMadeHere();
    // After a failed save: the files its received records wrote that no stored record names.
    void removeFilesOfUnsavedRecords();
    QHash<QString, NSManagedObjectQDBase *> m_remotelyDeleted;
    // The same records' store identifiers by entity: the objects may be gone from the context once deleted.
    QHash<QString, QList<platform::store::ManagedObjectID>> m_remotelyDeletedIDs;
    struct OrphanDeletion
    {
        QString entityName;
        platform::store::ManagedObjectID objectID;
        QString cloudKitID;
    };
    QList<OrphanDeletion> m_orphanDeletions;
    // Copies this device kept in place of equal ones it deleted, which arrive deleted before the cloud lists this
    // device's deletions: both deletions were made without knowing of the other, and the copy is put back.
    std::optional<QDCloudKeptCopies::Notes> m_keptCopies;
    // The noted deletions the cloud has listed (or that were never saved): their notes go once the token is kept.
    QSet<QString> m_settledKeptCopies;
    QHash<QString, NSManagedObjectQDBase *> m_putBack;
    // Reads the notes once per fetch, before its first record.
    void loadKeptCopies();
    // The cloud lists `name`, deleted or made again: a note of this device's deletion of it is settled.
    bool settleKeptCopyLocked(const QString &name);
    // Whether the deletion of `name` arriving now is one of a copy kept here, listed before the deletion this
    // device made in its favour; also settles the note of a noted deletion the cloud lists.
    bool deletionCrossesOneMadeHere(const QString &name);
    // Queues the copies put back as insertions of this device's own.
    void queuePutBackCopies(QDCloudItemsProcessor &processor);
    // Forgets the notes of the deletions this fetch saw listed.
    void settleKeptCopies();
    QStringList pendingKeysOf(const QString &cloudKitID);
    // Whether this device deleted the record and its deletion is still to reach the cloud.
    bool deletionPendingHere(const QString &cloudKitID);
};
