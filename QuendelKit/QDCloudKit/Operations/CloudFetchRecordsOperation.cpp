/*
 * Fetches records in one service call, then answers in two stages: one callback for each requested
 * identifier, in request order, and a closing callback with the found records and the service's
 * error. The records are first indexed by identifier, so the answer does not depend on the order
 * in which the service returned them.
 */
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordsOperation.h"

#include "platform/cloud/CloudError.h"

using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::QDError;

CloudFetchRecordsOperation::CloudFetchRecordsOperation(QList<RecordID> recordIDs) : m_recordIDs(std::move(recordIDs)) {}

void CloudFetchRecordsOperation::runRequest(platform::cloud::CloudService &service)
{
    const platform::cloud::FetchRecordsResult result = service.fetchRecords(database(), m_recordIDs, m_desiredKeys);
    QHash<RecordID, Record> found;
    for (const Record &record : result.records)
        found.insert(record.recordID(), record);
    if (perRecordCompletionBlock) {
        const platform::cloud::RecordErrors itemErrors = platform::cloud::CloudErrors::recordErrors(result.error);
        for (const RecordID &recordID : m_recordIDs) {
            // The order of the cases matters: a found record wins, then the identifier's own
            // error, then an error of the whole request. If A, B and C are asked for and a partial
            // failure returns A and an error for B, then A gets its record, B its error and C
            // unknown item. The partial failure itself is not passed on for C, as it describes the
            // request and not that record.
            if (const auto record = found.constFind(recordID); record != found.constEnd())
                perRecordCompletionBlock(*record, recordID, QDError());
            else if (const auto failed = itemErrors.constFind(recordID); failed != itemErrors.constEnd())
                perRecordCompletionBlock(Record(), recordID, *failed);
            else if (!result.error.isNull() &&
                     !platform::cloud::CloudErrors::isCloudError(result.error, platform::cloud::PartialFailure))
                perRecordCompletionBlock(Record(), recordID, result.error);
            else
                perRecordCompletionBlock(Record(), recordID,
                                         platform::cloud::CloudErrors::make(platform::cloud::UnknownItem,
                                                                            QStringLiteral("Record not found")));
        }
    }
    if (fetchRecordsCompletionBlock)
        fetchRecordsCompletionBlock(found, result.error);
}

void CloudFetchRecordsOperation::failWithoutRequest(const QDError &error)
{
    if (perRecordCompletionBlock) {
        for (const RecordID &recordID : m_recordIDs)
            perRecordCompletionBlock(Record(), recordID, error);
    }
    if (fetchRecordsCompletionBlock)
        fetchRecordsCompletionBlock({}, error);
}
