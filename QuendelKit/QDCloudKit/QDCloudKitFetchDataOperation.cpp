/*
 * Runs one fetch of records by identifier on a queue of its own and waits for it. The constructor
 * builds the fetch, which leaves the creator time to adjust it and set the callbacks before main()
 * queues it. Records are passed on one by one as they arrive. At the end the error is translated,
 * the end callback runs, and the private context is saved last.
 */
#include "QuendelKit/QDCloudKit/QDCloudKitFetchDataOperation.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/LabelAdditions.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordsOperation.h"

using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::QDError;

QDCloudKitFetchDataOperation::QDCloudKitFetchDataOperation(platform::store::ContextPtr mainContext,
                                                           platform::store::ContextPtr privateContext,
                                                           std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo,
                                                           QList<RecordID> recordIDs)
    : QDCloudKitOperationsBase(std::move(mainContext), std::move(privateContext), std::move(databaseInfo)),
      m_recordIDs(std::move(recordIDs)), m_opQueue(std::make_unique<platform::core::OperationQueue>(OperationQueueName))
{
    createUnderlyingOperation();
}

QDCloudKitFetchDataOperation::~QDCloudKitFetchDataOperation() = default;

void QDCloudKitFetchDataOperation::createUnderlyingOperation()
{
    auto operation = std::make_shared<CloudFetchRecordsOperation>(m_recordIDs);
    // Without database information the fetch is still built, but no container or database is set
    // on it.
    if (const auto info = databaseInfo()) {
        operation->setContainer(info->defaultQDCloudKitContainer());
        if (info->userCloudDatabase())
            operation->setDatabase(*info->userCloudDatabase());
    }
    operation->configuration().qualityOfService = platform::cloud::QualityOfService::UserInitiated;
    LabelAdditions::applyLabelToOperation(operation->configuration(), LabelAdditions::FetchRecord);
    // The fetch runs only while this operation waits for it, so it may refer to it directly.
    operation->perRecordCompletionBlock = [this](const Record &record, const RecordID &, const QDError &error) {
        if (!error.isNull())
            QDLogError(
                QStringLiteral("🚨🚨 CKFetchRecords perRecordCompletionBlock - error = %1 🚨🚨").arg(error.toString()));
        // Looked up when a record arrives, since the creator sets the callback after the
        // constructor has already built this block.
        if (perRecordCompletionBlock)
            perRecordCompletionBlock(record, error);
    };
    operation->fetchRecordsCompletionBlock = [this](const QHash<RecordID, Record> &records, const QDError &error) {
        // Some errors translate to null, an unknown item for one, so a null error here does not
        // prove that all records came.
        const QDError translated = error.isNull() ? QDError() : processCloudKitError(error);
        if (fetchedRecordsCompletionBlock)
            fetchedRecordsCompletionBlock(records, translated);
        // Comes after the callback so that what it wrote into the private context is saved as
        // well.
        saveChangesToPrivateQueue();
    };
    m_fetchOperation = operation;
}

void QDCloudKitFetchDataOperation::main()
{
    m_opQueue->addOperation(m_fetchOperation);
    m_fetchOperation->waitUntilFinished();
}
