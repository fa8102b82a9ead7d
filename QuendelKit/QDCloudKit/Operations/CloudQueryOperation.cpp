/*
 * Fetches one page of query results, either with a new request or by re-attaching to a long-lived
 * query. runRequest hands over the records one by one and then the cursor and error, so the
 * completion block comes last. The operation does not follow the cursor itself; the next page
 * takes a new operation built from it.
 */
#include "QuendelKit/QDCloudKit/Operations/CloudQueryOperation.h"

CloudQueryOperation::CloudQueryOperation(const QString &recordType, platform::cloud::RecordZoneID zoneID)
{
    m_request.recordType = recordType;
    m_request.zoneID = std::move(zoneID);
}

CloudQueryOperation::CloudQueryOperation(platform::cloud::QueryCursor cursor, const QString &recordType,
                                         platform::cloud::RecordZoneID zoneID)
    : CloudQueryOperation(recordType, std::move(zoneID))
{
    m_request.cursor = std::move(cursor);
}

std::shared_ptr<CloudQueryOperation> CloudQueryOperation::resuming(const QString &operationID)
{
    // Type and zone start empty; the caller sets them if it wants to follow the resumed query's
    // cursor.
    auto operation = std::make_shared<CloudQueryOperation>(QString(), platform::cloud::RecordZoneID());
    operation->m_resumeID = operationID;
    operation->m_operationID = operationID;
    operation->configuration().longLived = true;
    return operation;
}

QString CloudQueryOperation::operationID() const
{
    std::lock_guard lock(m_mutex);
    return m_operationID;
}

void CloudQueryOperation::runRequest(platform::cloud::CloudService &service)
{
    platform::cloud::QueryResult result;
    if (!m_resumeID.isEmpty()) {
        result = service.resumeQuery(m_resumeID);
    } else {
        // A copy is completed, so request() keeps showing what the caller set, without the
        // database, configuration or new identifier.
        platform::cloud::QueryRequest request = m_request;
        request.database = database();
        request.configuration = configuration();
        if (configuration().longLived)
            request.operationID = newLongLivedOperationID();
        result = service.query(request);
    }
    // The identifier becomes visible here, once the service has answered; the lock is dropped
    // before the blocks run.
    if (!result.operationID.isEmpty()) {
        std::lock_guard lock(m_mutex);
        m_operationID = result.operationID;
    }
    if (recordFetchedBlock) {
        for (const platform::cloud::Record &record : result.records)
            recordFetchedBlock(record);
    }
    // A failed query reports a null cursor even if the service returned one.
    if (queryCompletionBlock)
        queryCompletionBlock(result.error.isNull() ? result.cursor : platform::cloud::QueryCursor(), result.error);
}

void CloudQueryOperation::failWithoutRequest(const platform::core::QDError &error)
{
    if (queryCompletionBlock)
        queryCompletionBlock(platform::cloud::QueryCursor(), error);
}
