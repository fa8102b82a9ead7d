#pragma once

#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"

#include "platform/cloud/CloudTypes.h"

#include <QHash>

#include <functional>
#include <memory>

class CloudFetchRecordsOperation;

// Fetches given records by identifier from the user's cloud database and hands each record, and the end of
// the fetch, to its creator's callbacks; what those write into the private context is then saved and merged.
// The operation ends only once the fetch has answered, so operations that depend on it see its results.
class QDCloudKitFetchDataOperation : public QDCloudKitOperationsBase
{
public:
    static inline const QString OperationQueueName = QStringLiteral("QDCKFetchDataOperationQueue");

    QDCloudKitFetchDataOperation(platform::store::ContextPtr mainContext, platform::store::ContextPtr privateContext,
                                 std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo,
                                 QList<platform::cloud::RecordID> recordIDs);
    ~QDCloudKitFetchDataOperation() override;

    const QList<platform::cloud::RecordID> &recordIDs() const { return m_recordIDs; }
    // Made by the initialiser; its creator may narrow its desired keys before the operation starts.
    const std::shared_ptr<CloudFetchRecordsOperation> &fetchOperation() const { return m_fetchOperation; }
    platform::core::OperationQueue *opQueue() const { return m_opQueue.get(); }

    // Each record asked for: the record (null on an error) and its error.
    std::function<void(const platform::cloud::Record &record, const platform::core::QDError &error)>
        perRecordCompletionBlock;
    // The end: the records by identifier and the translated error (null when the translation gives none).
    std::function<void(const QHash<platform::cloud::RecordID, platform::cloud::Record> &records,
                       const platform::core::QDError &error)>
        fetchedRecordsCompletionBlock;

    void createUnderlyingOperation();

protected:
    void main() override;

private:
    QList<platform::cloud::RecordID> m_recordIDs;
    std::shared_ptr<CloudFetchRecordsOperation> m_fetchOperation;
    std::unique_ptr<platform::core::OperationQueue> m_opQueue;
};
