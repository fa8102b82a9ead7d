#pragma once

#include "QuendelKit/QDCloudKit/Operations/CloudDatabaseOperation.h"

#include <QHash>

#include <functional>

// Fetches records by identifier. Each identifier asked for is answered once: with its record, or with its
// own error (unknown item for a record that does not exist, or the whole request's error).
class CloudFetchRecordsOperation : public CloudDatabaseOperation
{
public:
    explicit CloudFetchRecordsOperation(QList<platform::cloud::RecordID> recordIDs);

    const QList<platform::cloud::RecordID> &recordIDs() const { return m_recordIDs; }
    // Set by an operation this one depends on, before this one runs.
    void setRecordIDs(QList<platform::cloud::RecordID> recordIDs) { m_recordIDs = std::move(recordIDs); }
    // Empty: every field.
    QStringList desiredKeys() const { return m_desiredKeys; }
    void setDesiredKeys(const QStringList &keys) { m_desiredKeys = keys; }

    // The record (null on an error), the identifier asked for, and that identifier's error.
    std::function<void(const platform::cloud::Record &record, const platform::cloud::RecordID &recordID,
                       const platform::core::QDError &error)>
        perRecordCompletionBlock;
    // The records found by identifier, and the request's error (a partial failure holds the per-item errors).
    std::function<void(const QHash<platform::cloud::RecordID, platform::cloud::Record> &recordsByID,
                       const platform::core::QDError &error)>
        fetchRecordsCompletionBlock;

protected:
    void runRequest(platform::cloud::CloudService &service) override;
    void failWithoutRequest(const platform::core::QDError &error) override;

private:
    QList<platform::cloud::RecordID> m_recordIDs;
    QStringList m_desiredKeys;
};
