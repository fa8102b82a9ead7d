#pragma once

#include "QuendelKit/QDCloudKit/Operations/CloudDatabaseOperation.h"

#include <functional>
#include <mutex>

// One page of a query: every record of a type in a zone, or the page after a cursor. The completion carries
// the cursor to ask with next while pages remain (null after the last). With a long-lived configuration the
// service keeps the query under an operation identifier, and resuming() re-attaches to it after a restart.
class CloudQueryOperation : public CloudDatabaseOperation
{
public:
    CloudQueryOperation(const QString &recordType, platform::cloud::RecordZoneID zoneID);
    // The page after the cursor of an earlier page of the same query (type and zone).
    CloudQueryOperation(platform::cloud::QueryCursor cursor, const QString &recordType,
                        platform::cloud::RecordZoneID zoneID);
    // Re-attaches to the long-lived query the service keeps: sends nothing new, answers its page.
    static std::shared_ptr<CloudQueryOperation> resuming(const QString &operationID);

    // What is sent; the database and configuration are the operation's own.
    const platform::cloud::QueryRequest &request() const { return m_request; }
    QStringList desiredKeys() const { return m_request.desiredKeys; }
    void setDesiredKeys(const QStringList &keys) { m_request.desiredKeys = keys; }
    int resultsLimit() const { return m_request.resultsLimit; }
    void setResultsLimit(int limit) { m_request.resultsLimit = limit; }
    // For a resumed query, what it asked, so its cursor can be followed (set from what the service keeps).
    void setRecordType(const QString &type) { m_request.recordType = type; }
    void setZoneID(const platform::cloud::RecordZoneID &zoneID) { m_request.zoneID = zoneID; }
    // The long-lived operation's identifier: the one resumed, else the one the service gave (empty before).
    QString operationID() const;

    std::function<void(const platform::cloud::Record &record)> recordFetchedBlock;
    std::function<void(const platform::cloud::QueryCursor &cursor, const platform::core::QDError &error)>
        queryCompletionBlock;

protected:
    void runRequest(platform::cloud::CloudService &service) override;
    void failWithoutRequest(const platform::core::QDError &error) override;

private:
    platform::cloud::QueryRequest m_request;
    QString m_resumeID;
    mutable std::mutex m_mutex;
    QString m_operationID;
};
