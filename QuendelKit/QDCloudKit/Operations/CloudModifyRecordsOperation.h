#pragma once

#include "QuendelKit/QDCloudKit/Operations/CloudDatabaseOperation.h"

#include <functional>
#include <mutex>

// Saves and deletes records in one request (the service splits nothing: callers keep within its request
// limit). With a long-lived configuration the service keeps the request under an operation identifier before
// it runs, so a later launch can re-attach to it (resuming()) and read its result even when this process died.
class CloudModifyRecordsOperation : public CloudDatabaseOperation
{
public:
    CloudModifyRecordsOperation(QList<platform::cloud::Record> recordsToSave,
                                QList<platform::cloud::RecordID> recordIDsToDelete);
    // An operation that re-attaches to the long-lived operation the service keeps under the identifier: it
    // sends nothing new and answers with what that operation saved and deleted.
    static std::shared_ptr<CloudModifyRecordsOperation> resuming(const QString &operationID);

    const QList<platform::cloud::Record> &recordsToSave() const { return m_recordsToSave; }
    // Set by an operation this one depends on, before this one runs.
    void setRecordsToSave(QList<platform::cloud::Record> records) { m_recordsToSave = std::move(records); }
    const QList<platform::cloud::RecordID> &recordIDsToDelete() const { return m_recordIDsToDelete; }
    platform::cloud::SavePolicy savePolicy() const { return m_savePolicy; }
    void setSavePolicy(platform::cloud::SavePolicy policy) { m_savePolicy = policy; }
    // The name of a long-lived request, given before it starts (one is made otherwise).
    void setOperationID(const QString &operationID);
    // The long-lived operation's identifier: the one resumed or given, else the one made when it started (empty
    // before).
    QString operationID() const;

    // Told once the service keeps a long-lived request, before it runs.
    std::function<void(const QString &operationID)> longLivedOperationWasPersistedBlock;
    // Once per record asked for: the record as the server now holds it, or the record sent with its own error
    // (a per-item error of a partial failure, or the whole request's error).
    std::function<void(const platform::cloud::Record &record, const platform::core::QDError &error)>
        perRecordCompletionBlock;
    // Last: what was saved and deleted, and the request's error (null, whole-request, or partial failure with
    // the per-item errors).
    std::function<void(const QList<platform::cloud::Record> &savedRecords,
                       const QList<platform::cloud::RecordID> &deletedRecordIDs, const platform::core::QDError &error)>
        modifyRecordsCompletionBlock;

protected:
    void runRequest(platform::cloud::CloudService &service) override;
    void failWithoutRequest(const platform::core::QDError &error) override;

private:
    void deliver(const platform::cloud::ModifyRecordsResult &result);

    QList<platform::cloud::Record> m_recordsToSave;
    QList<platform::cloud::RecordID> m_recordIDsToDelete;
    platform::cloud::SavePolicy m_savePolicy = platform::cloud::SavePolicy::IfServerRecordUnchanged;
    QString m_resumeID;
    mutable std::mutex m_mutex;
    QString m_operationID;
};
