#pragma once

#include "QuendelKit/QDCloudKit/Operations/CloudDatabaseOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"

#include <QDateTime>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class CloudModifyRecordsOperation;
class CloudQueryOperation;

// Picks up, at launch, the long-lived cloud operations an earlier run left: every identifier this device kept
// and every one the container still holds is asked for; a modify is re-attached so its records are confirmed
// (one after the other), a query is handed on to a download, and identifiers of operations that are gone,
// failed or still run elsewhere are forgotten. Asynchronous: it finishes only when the re-attached work is done.
//
// The answers for the identifiers arrive on several threads; they are collected under a lock, and the re-attach
// runs once every identifier has answered.
class QDCloudKitFetchLongLivedOperations : public QDCloudKitOperationsBase
{
public:
    static inline const QString OperationQueueName = QStringLiteral("QDCKFetchLongLivedOpsQueue");
    static inline const QString BlockCompletionOperationName =
        QStringLiteral("modifyRecordLongLivedBlockCompletionOperation");

    using FinishedBlock =
        std::function<void(const std::optional<QList<std::shared_ptr<CloudModifyRecordsOperation>>> &operations)>;
    using DownloadFilesUpdateHandler = std::function<void(const platform::core::QDError &error)>;
    // Makes the engine's modify operation around a re-attached cloud modify: it must call `completionSave` once
    // it has saved what the records' confirmation changed (`taken`: the kept result was read, so the service
    // may forget it). Without a maker the cloud operation runs on its own.
    using ModifyOperationMaker = std::function<std::shared_ptr<platform::core::Operation>(
        const std::shared_ptr<CloudModifyRecordsOperation> &recordOperation, const QDateTime &creationDate,
        std::function<void(bool taken)> completionSave)>;
    // Makes the download that goes on with a re-attached query; none leaves the query alone.
    using QueryOperationMaker = std::function<std::shared_ptr<platform::core::Operation>(
        const std::shared_ptr<CloudQueryOperation> &queryOperation, const DownloadFilesUpdateHandler &handler)>;

    QDCloudKitFetchLongLivedOperations(platform::store::ContextPtr mainContext,
                                       platform::store::ContextPtr privateContext,
                                       std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo,
                                       FinishedBlock finishedBlock);
    ~QDCloudKitFetchLongLivedOperations() override;

    bool isAsynchronous() const override { return true; }

    DownloadFilesUpdateHandler downloadFilesUpdateHandler() const;
    void setDownloadFilesUpdateHandler(DownloadFilesUpdateHandler handler);
    FinishedBlock operationFinishedBlock() const;
    void setOperationFinishedBlock(FinishedBlock block);
    void setModifyOperationMaker(ModifyOperationMaker maker);
    void setQueryOperationMaker(QueryOperationMaker maker);
    platform::core::OperationQueue *operationQueue() const { return m_operationQueue.get(); }

    // Re-attaches the modifies one after the other, waits for them, and finishes the operation.
    void completeOperationWithLongLivedOperations(
        const std::optional<QList<std::shared_ptr<CloudModifyRecordsOperation>>> &operations);

protected:
    void main() override;

private:
    void findOperations(const QStringList &serviceIDs);
    void answered(const QString &operationID, const platform::cloud::LongLivedOperation &kept,
                  const std::shared_ptr<CloudDatabaseOperation> &operation, const platform::core::QDError &error);
    void forget(const QString &operationID);

    mutable std::mutex m_mutex;
    FinishedBlock m_finishedBlock;
    DownloadFilesUpdateHandler m_downloadFilesUpdateHandler;
    ModifyOperationMaker m_modifyMaker;
    QueryOperationMaker m_queryMaker;
    std::unique_ptr<platform::core::OperationQueue> m_operationQueue;
    std::unique_ptr<platform::core::OperationQueue> m_requestQueue;
    // One round of answers.
    QStringList m_remaining;
    QStringList m_kept;
    QList<std::shared_ptr<CloudModifyRecordsOperation>> m_modifyOperations;
};
