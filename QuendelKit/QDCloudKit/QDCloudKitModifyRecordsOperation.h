#pragma once

#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitModifyOperationsBase.h"

#include "platform/core/QDError.h"
#include "platform/store/ManagedObjectID.h"

#include <QHash>
#include <QSet>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform::store {
class ManagedObject;
}

// Sends queued local changes: one cloud record per insert or update row, one identifier per delete row, in
// long-lived requests of at most 400 rows; applies every answer to the rows and objects, settles conflicts
// with other devices' changes, and reports one result to its caller.
//
// The operation itself ends after its first batch; later batches, records sent again and merged conflict
// records run on its own queue afterwards, and the caller hears the end through the completion only.
class QDCloudKitModifyRecordsOperation : public QDCloudKitModifyOperationsBase
{
public:
    static constexpr qsizetype MaximumBatchSize = 400;
    static inline const QString OperationQueueName = QStringLiteral("QDCloudKitModifyRecordsOpsQueue");
    static inline const QString MergedUploadAgainKey = QStringLiteral("QuendelCKErrorServerChangedMergedUploadAgain");
    static inline const QString UploadAgainKey = QStringLiteral("QuendelCKErrorServerChangedUploadAgain");
    static inline const QString MarkUploadedKey = QStringLiteral("CKErrorServerChangedMarkUploaded");
    static inline const QString LastSaveDateKey = QStringLiteral("CloudKitLastSaveDateKey");
    // The same date for every device of the account: when the cloud's data last changed.
    static inline const QString LastSaveDateKVSKey = QStringLiteral("CloudKitLastSaveDateKey_KVS");

    using Completion = std::function<void(const platform::core::QDError &error)>;

    QDCloudKitModifyRecordsOperation(platform::store::ContextPtr mainContext,
                                     platform::store::ContextPtr privateContext,
                                     std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo,
                                     QList<platform::store::ManagedObjectID> processingList);
    ~QDCloudKitModifyRecordsOperation() override;

    // Called once, with the result (null for success), then forgotten.
    void setOperationCompletionSaveContextBlock(Completion completion);
    // Told per batch that carried files: 1.0 once the batch's files are up.
    std::function<void(double progress)> uploadTotalProgress;

    QList<platform::store::ManagedObjectID> processList() const;
    platform::core::OperationQueue *operationQueue() const { return m_operationQueue.get(); }
    std::shared_ptr<CloudModifyRecordsOperation> recordOperation() const;
    // Makes this an attached operation: it runs the given request instead of building batches.
    void setRecordOperation(std::shared_ptr<CloudModifyRecordsOperation> operation);
    std::shared_ptr<QDCloudKitModifyRecordsOperation> mergeModifyOperation() const;
    quint64 batchSize() const { return m_batchSize; }
    bool shouldRetry() const { return m_shouldRetry; }

    // Waits until every request this operation started, and its merged upload, has been answered.
    void waitUntilAllWorkIsFinished();

    // One batch of the rows (at most `limit` of them, 0 for all): fetch-then-update steps first, then the request.
    std::vector<std::shared_ptr<platform::core::Operation>>
    createUnderlyingCKModifyRecordsOperationWithProcessList(const QList<platform::store::ManagedObjectID> &items,
                                                            quint64 limit);
    std::shared_ptr<CloudModifyRecordsOperation>
    makeCKModificationOperation(const QList<platform::cloud::Record> &inserted,
                                const QList<platform::cloud::Record> &updated,
                                const QList<platform::cloud::RecordID> &deleted, const QString &label);
    void modifyRecordsCompletionBlockCalled(const QList<platform::cloud::Record> &savedRecords,
                                            const QList<platform::cloud::RecordID> &deletedRecordIDs,
                                            const platform::core::QDError &error, const QString &operationID);
    void saveChangesToPrivateQueueOnCompletion(bool complete);
    void checkUploadingItemsAgain();
    // Fetches the server's record, puts the object's local values of the keys back on top of it and sends it.
    std::vector<std::shared_ptr<platform::core::Operation>>
    fetchAndUpdateRecordWithOperation(const platform::store::ManagedObjectID &item,
                                      platform::store::ManagedObject *object, const QStringList &keys);
    platform::core::QDError processCloudKitError(const platform::core::QDError &error, bool ignoreChangeTag = false);
    void uploadMergedCKRecords(const QList<platform::cloud::Record> &records);

    // Runs on the upload's context queue once a batch has read its rows and records from the store, before it
    // makes their cloud records: where another context's deletion can come between the two.
    static void setAfterRecordsReadHookForTesting(std::function<void()> hook);

protected:
    void main() override;

private:
    void completeWith(const platform::core::QDError &error);
    void completionStep();
    // The answer to one request. A batch that went well while more rows wait sends the next batch at once and
    // settles its own rows while the service works on that one; anything else is settled before going on.
    void answerArrived(const QList<platform::cloud::Record> &savedRecords,
                       const QList<platform::cloud::RecordID> &deletedRecordIDs, const platform::core::QDError &error,
                       const QString &operationID, bool batch);
    void reportUploadedFiles(quint64 files);

    // One batch: its operations, the rows it took and the records among them that carry a file.
    struct Batch
    {
        std::vector<std::shared_ptr<platform::core::Operation>> operations;
        QList<platform::store::ManagedObjectID> taken;
        quint64 files = 0;
    };
    // A batch built ahead (current false) leaves `recordOperation` to the request whose answer is awaited.
    Batch buildBatch(const QList<platform::store::ManagedObjectID> &items, quint64 limit, bool current = true);
    std::shared_ptr<CloudModifyRecordsOperation> makeRequest(const QList<platform::cloud::Record> &inserted,
                                                             const QList<platform::cloud::Record> &updated,
                                                             const QList<platform::cloud::RecordID> &deleted,
                                                             const QString &label, bool current);
    void prepareNextBatch();
    std::optional<Batch> takePreparedBatch();
    void withdrawPreparedBatch();
    void noteRecordsSaved();
    void storeLastSaveDate();
    // The rows of the list still waiting to be sent.
    QList<platform::store::ManagedObjectID> initialRows();
    platform::cloud::RecordZoneID recordZoneID() const;
    bool isOnline() const;
    void resendThroughFetch(const QList<platform::cloud::RecordID> &recordIDs);
    // The keys this device's waiting updates of the record name: what the user changed here after its insert
    // was queued.
    QStringList keysUpdatedHere(const QString &recordName);

    mutable std::mutex m_mutex;
    QList<platform::store::ManagedObjectID> m_processList;
    // The rows already put into one of this operation's batches.
    QSet<platform::store::ManagedObjectID> m_batched;
    std::unique_ptr<platform::core::OperationQueue> m_operationQueue;
    // Settles answered batches one after the other, beside the next batch's request.
    std::unique_ptr<platform::core::OperationQueue> m_settlingQueue;
    // Builds the next batch while the service works on the one before.
    std::unique_ptr<platform::core::OperationQueue> m_preparingQueue;
    std::optional<Batch> m_prepared;
    QDateTime m_lastSaveDate;
    // Held weakly: the request's callbacks hold this operation, and its queue holds the request until it is
    // answered. An attached request is held here only until main() has queued it.
    std::weak_ptr<CloudModifyRecordsOperation> m_recordOperation;
    std::shared_ptr<CloudModifyRecordsOperation> m_attachedOperation;
    std::shared_ptr<QDCloudKitModifyRecordsOperation> m_mergeModifyOperation;
    Completion m_completion;
    bool m_attached = false;
    // A merged upload: the records it saves hold values of another device that this one has not got yet, and
    // its own upload coming back is never fetched again, so the objects take the saved values here.
    bool m_takesSavedValues = false;
    std::atomic<quint64> m_batchSize{0};
    std::atomic<bool> m_shouldRetry{false};
    // An answer of this operation could not be stored: it sends nothing again itself.
    std::atomic<bool> m_answerNotStored{false};
    std::atomic<quint64> m_countAssetUpload{0};
};
