/*
 * Sends record saves and deletions to the cloud service as one request, or asks for the result of
 * an earlier long-lived one. runRequest picks the path by whether m_resumeID is set, and both
 * paths end in deliver, which reports record by record and then as a whole. failWithoutRequest
 * makes the same reports when nothing was sent. m_mutex guards only m_operationID; the record
 * lists and the save policy have to be set before the operation runs.
 */
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"

#include "platform/cloud/CloudError.h"

using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::QDError;

CloudModifyRecordsOperation::CloudModifyRecordsOperation(QList<Record> recordsToSave, QList<RecordID> recordIDsToDelete)
    : m_recordsToSave(std::move(recordsToSave)), m_recordIDsToDelete(std::move(recordIDsToDelete))
{
}

std::shared_ptr<CloudModifyRecordsOperation> CloudModifyRecordsOperation::resuming(const QString &operationID)
{
    auto operation = std::make_shared<CloudModifyRecordsOperation>(QList<Record>{}, QList<RecordID>{});
    operation->m_resumeID = operationID;
    operation->m_operationID = operationID;
    // A resumed run passes only the identifier to the service, so this flag describes the
    // operation and is not sent with a request.
    operation->configuration().longLived = true;
    return operation;
}

void CloudModifyRecordsOperation::setOperationID(const QString &operationID)
{
    std::lock_guard lock(m_mutex);
    m_operationID = operationID;
}

QString CloudModifyRecordsOperation::operationID() const
{
    std::lock_guard lock(m_mutex);
    return m_operationID;
}

void CloudModifyRecordsOperation::runRequest(platform::cloud::CloudService &service)
{
    if (!m_resumeID.isEmpty()) {
        deliver(service.resumeModifyRecords(m_resumeID));
        return;
    }
    platform::cloud::ModifyRecordsRequest request;
    request.database = database();
    request.recordsToSave = m_recordsToSave;
    request.recordIDsToDelete = m_recordIDsToDelete;
    request.savePolicy = m_savePolicy;
    request.configuration = configuration();
    if (configuration().longLived) {
        {
            // The lock ends with this block because the persisted callback below takes the same
            // non-recursive mutex, possibly while modifyRecords is still running.
            std::lock_guard lock(m_mutex);
            request.operationID = m_operationID.isEmpty() ? newLongLivedOperationID() : m_operationID;
        }
        request.persisted = [this](const QString &operationID) {
            {
                // Released before the block is called, so the block may itself call operationID().
                std::lock_guard lock(m_mutex);
                m_operationID = operationID;
            }
            if (longLivedOperationWasPersistedBlock)
                longLivedOperationWasPersistedBlock(operationID);
        };
    }
    deliver(service.modifyRecords(request));
}

void CloudModifyRecordsOperation::deliver(const platform::cloud::ModifyRecordsResult &result)
{
    if (!result.operationID.isEmpty()) {
        std::lock_guard lock(m_mutex);
        m_operationID = result.operationID;
    }
    if (perRecordCompletionBlock) {
        QHash<RecordID, Record> saved;
        for (const Record &record : result.savedRecords)
            saved.insert(record.recordID(), record);
        // Example: A, B and C were sent, A was saved and B has an item error. A is reported as the
        // server's copy with a null error, B as sent with its own error, and C as sent with the
        // request's error.
        const platform::cloud::RecordErrors itemErrors = platform::cloud::CloudErrors::recordErrors(result.error);
        // A resumed operation knows its records only from the service's answer.
        const QList<Record> &asked = m_resumeID.isEmpty() ? m_recordsToSave : result.savedRecords;
        for (const Record &record : asked) {
            if (const auto found = saved.constFind(record.recordID()); found != saved.constEnd())
                perRecordCompletionBlock(*found, QDError());
            else if (const auto failed = itemErrors.constFind(record.recordID()); failed != itemErrors.constEnd())
                perRecordCompletionBlock(record, *failed);
            else
                perRecordCompletionBlock(record, result.error);
        }
    }
    if (modifyRecordsCompletionBlock)
        modifyRecordsCompletionBlock(result.savedRecords, result.deletedRecordIDs, result.error);
}

void CloudModifyRecordsOperation::failWithoutRequest(const QDError &error)
{
    // Only saves are reported singly; identifiers to delete have no per-record report.
    if (perRecordCompletionBlock) {
        for (const Record &record : m_recordsToSave)
            perRecordCompletionBlock(record, error);
    }
    if (modifyRecordsCompletionBlock)
        modifyRecordsCompletionBlock({}, {}, error);
}
