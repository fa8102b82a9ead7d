#pragma once

#include "QuendelKit/QDCloudKit/QDCloudKitModifyOperationsBase.h"

#include "platform/cloud/Record.h"
#include "platform/core/QDError.h"

#include <QHash>
#include <QList>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CloudModifyRecordsOperation;

// Copies the whole local store into the cloud database, for a device that starts the cloud sync by uploading
// its data. Every entity with a cloud identity is walked; each record without an identity of its own (or
// sharing one with another record of its entity) gets a fresh one, and the records go up in requests of 300.
// The outgoing queue is not used: the objects themselves are read. The caller learns whether every request
// succeeded; a request or a fetch that failed makes the whole upload fail.
class QDCloudKitUploadDatabaseOperation : public QDCloudKitModifyOperationsBase
{
public:
    static inline const QString PrivateContextName = QStringLiteral("QDCloudKitUploadDatabasePrivateQueue");
    static inline const QString LastSaveDateKey = QStringLiteral("CloudKitLastSaveDateKey");
    static inline const QString LastSaveDateKVSKey = QStringLiteral("CloudKitLastSaveDateKey_KVS");
    static inline const QString FileAttachmentsEntity = QStringLiteral("FileAttachments");
    static inline const QString TeamRecordName = QStringLiteral("TeamRecord");
    static constexpr int BatchSize = 300;

    using Objects = QHash<QString, platform::store::ManagedObject *>;
    using UploadCompletion = std::function<void(bool completed, const QList<platform::core::QDError> &errors)>;
    using FilesUpdateHandler =
        std::function<void(quint64 total, quint64 uploaded, const platform::core::QDError &error, double progress)>;

    QDCloudKitUploadDatabaseOperation(platform::store::ContextPtr mainContext, platform::store::ContextPtr privateContext,
                                      std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo);
    // Makes the operation's own private context on the main context's store.
    static std::shared_ptr<QDCloudKitUploadDatabaseOperation>
    initWithMainContext(const platform::store::ContextPtr &mainContext,
                        std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo);

    void setUploadOperationCompletionBlock(UploadCompletion completion);
    void setUploadFilesUpdateHandler(FilesUpdateHandler handler);

    // Every error met so far, in the order met.
    QList<platform::core::QDError> errorList() const;

    // The operations of the upload: the entity walk, then the update of the public records (first upload).
    std::vector<std::shared_ptr<platform::core::Operation>> createUnderlyingOperations();
    // One request for a batch of one entity; `objects` are the entity's objects met so far, by cloud identity.
    std::shared_ptr<CloudModifyRecordsOperation> makeUploadOperationWithRecords(const QList<platform::cloud::Record> &records,
                                                                                const Objects &objects,
                                                                                const QString &entityName,
                                                                                quint64 totalCount);
    // Each saved record's system fields go into its object.
    void markRecordsAsUploaded(const QList<platform::cloud::Record> &records, const Objects &objects);
    void processCloudKitError(const platform::core::QDError &error, const Objects &objects);

    // ---- A shared team's records (the team creation asks for them; the whole upload does not) ----
    static inline const QString MembershipRecordType = QStringLiteral("MembershipRecord");
    static inline const QString TeamUDIDField = QStringLiteral("teamUDID");
    static inline const QString TeamNameField = QStringLiteral("teamName");
    static inline const QString UploadStartedField = QStringLiteral("uploadStarted");
    // A "MembershipRecord" under a new name in the membership zone, for a new team: "teamUDID" a new
    // identifier, "uploadStarted" "YES".
    platform::cloud::Record createZoneMembershipRecord() const;
    // A team's root "TeamRecord" in the zone of the synced records, named by a new identifier that is also its
    // "teamUDID", with the name and "uploadStarted" "YES" while the team's first upload runs.
    platform::cloud::Record createTeamRecordForRootWithName(const QString &name) const;
    // Saves the record in the user's database (not queued); once saved it is the team record this upload
    // marks complete, and the database information keeps it as its team.
    std::shared_ptr<CloudModifyRecordsOperation> createUploadTeamRootRecordOperationWithRootRecord(
        const platform::cloud::Record &record);
    // Takes "uploadStarted" off the saved team record and saves only that change (not queued); a failure is
    // added to the error list.
    std::shared_ptr<CloudModifyRecordsOperation> updateTeamRecordOperationWithUploadComplete();
    platform::cloud::Record teamRecordSaved() const;
    // A team record saved elsewhere (with its share), for this upload to mark complete.
    void setTeamRecordSaved(const platform::cloud::Record &record);

protected:
    void main() override;

private:
    // A save of team records in the user's database, outside the upload's own queue.
    std::shared_ptr<CloudModifyRecordsOperation> teamRecordsRequest(const QList<platform::cloud::Record> &records);
    void appendError(const platform::core::QDError &error);
    void walkEntities();

    mutable std::mutex m_mutex;
    QList<platform::core::QDError> m_errorList;
    // Files are reported per request (the service answers whole requests): record name -> 0 or 1.
    QHash<QString, double> m_filesUploadProgress;
    platform::cloud::Record m_teamRecordSaved;
    UploadCompletion m_completion;
    FilesUpdateHandler m_filesHandler;
};
