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

protected:
    void main() override;

private:
    void appendError(const platform::core::QDError &error);
    void walkEntities();

    mutable std::mutex m_mutex;
    QList<platform::core::QDError> m_errorList;
    // Files are reported per request (the service answers whole requests): record name -> 0 or 1.
    QHash<QString, double> m_filesUploadProgress;
    UploadCompletion m_completion;
    FilesUpdateHandler m_filesHandler;
};
