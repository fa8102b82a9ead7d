#pragma once

#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"

#include "platform/cloud/CloudTypes.h"
#include "platform/cloud/Record.h"
#include "platform/store/ManagedObjectID.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class CloudQueryOperation;

// Fills an empty local store with everything the private zone holds, for a device that joins the cloud data
// of another: every synced entity is queried page by page, each record becomes a local record, references
// are set once every record is there, and a fresh change token is fetched so the next sync asks only for
// what changed since. A download that could not store that token has failed: without it the next sync
// would fetch every record again as if it were new. Files of attachments and pictures follow the records.
class QDCloudKitDownloadDatabaseOperation : public QDCloudKitOperationsBase
{
public:
    static inline const QString PrivateContextName = QStringLiteral("QDCloudKitDownloadDatabasePrivateQueue");
    static inline const QString OperationQueueName = QStringLiteral("QDCKDownloadDataOperationQueue");
    static inline const QString FinalBlockOperationName = QStringLiteral("finalBlockOperation");
    static inline const QString TokenFetchFailedText =
        QStringLiteral("The download from CloudSync could not be completed: the cloud did not confirm what was "
                       "downloaded. Please try again.");
    // Records are saved, and the private context emptied, after every this many records.
    static constexpr int SaveEvery = 100;
    // A page that keeps failing with a network error is asked again at most this often, then the download
    // reports the error instead of waiting for ever.
    static constexpr int MaxPageReplays = 5;
    // From this many records on, the memory the download freed goes back to the system before the closing
    // contacts are read.
    static constexpr int TrimAfterRecords = 20000;

    // The errors met (none when the download is complete) and how many files are still to be fetched.
    using DownloadCompletion = std::function<void(const QList<platform::core::QDError> &errors, quint64 filesToDownload)>;
    using FilesUpdateHandler = std::function<void(quint64 total, quint64 downloaded, const platform::core::QDError &error)>;

    QDCloudKitDownloadDatabaseOperation(platform::store::ContextPtr mainContext, platform::store::ContextPtr privateContext,
                                        std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo);
    // Makes the operation's own private context on the main context's store.
    static std::shared_ptr<QDCloudKitDownloadDatabaseOperation>
    initWithMainContext(const platform::store::ContextPtr &mainContext,
                        std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo);
    ~QDCloudKitDownloadDatabaseOperation() override;

    void setDownloadCompletionHandler(DownloadCompletion handler);
    void setDownloadFilesUpdateHandler(FilesUpdateHandler handler);

    // Entities with a cloud identity that are never queried.
    static const QStringList &excludedEntities();
    // The record types queried, in the model's order.
    QStringList queriedRecordTypes() const;

    QList<platform::core::QDError> errorList() const;
    QStringList createdObjects() const;
    QStringList filesToDownload() const;
    platform::core::OperationQueue *dataDownloadOperationQueue() const { return m_queue.get(); }

    // Set once a page's records are written. The page after it is asked for meanwhile and writes its own only
    // then, so a type's pages are written in the order they came and its last page closes the type.
    class PageWritten
    {
    public:
        void set();
        void wait();

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        bool m_done = false;
    };

    // One page of a record type's query: the first (no cursor) or the one after `cursor`, whose records are
    // written once those of `after` (the page before, when there is one) are.
    std::shared_ptr<CloudQueryOperation> setupQueryOperationWithRecordType(const QString &recordType,
                                                                           const platform::cloud::QueryCursor &cursor,
                                                                           int replays = 0,
                                                                           std::shared_ptr<PageWritten> after = nullptr);
    // Sets every created record's references from its cloud record; false when the save failed.
    bool saveRelationshipAfterDownloadData(platform::core::QDError *error);

protected:
    void main() override;

private:
    // What a record names, worked out without the context: every record it names, and its links that name one
    // record each whose side is a list (the usual ones: a log's contact, a file's contact). `byRows` is false when
    // it has any other kind (lists, one-to-one partners).
    struct RecordLinks
    {
        struct Link
        {
            QString key;         // the relationship
            QString target;      // the record named
            QString destination; // the entity the relationship leads to
        };
        QStringList named;
        bool byRows = true;
        QList<Link> links;
    };
    static RecordLinks linksToSet(const platform::store::EntityDescription &entity, const platform::cloud::Record &record);
    // What a record sets and names, when worked out before its step.
    struct PreparedRecord
    {
        NSManagedObjectQDBaseCloudRecord::PreparedFill fill;
        RecordLinks links;
    };

    // Makes, fills and counts one record; `prepared` is what it sets and names, when worked out before.
    void recordStep(const platform::cloud::Record &record, const PreparedRecord *prepared = nullptr);
    // Sets the links of a record just made when every record it names is in the store or in this step; false
    // (nothing set) when one is still to come.
    bool linkFromKnownRecords(platform::store::ManagedObjectContext *context, platform::store::ManagedObject *object,
                              const platform::cloud::Record &record, const RecordLinks &links);
    // Sets the record's links that name one record each, whose side is a list, from the rows of the records
    // saved or made here; false (nothing set) when the record names anything else or one not here.
    bool linkByRows(platform::store::ManagedObject *object, const RecordLinks &links);
    // After a step's save: the rows of its records, by name, for the links of the records still to come.
    void keepStepIdentities();
    void pageCompletion(const QString &recordType, const platform::cloud::QueryCursor &startCursor, int replays,
                        const platform::cloud::QueryCursor &cursor, const platform::core::QDError &error);
    void appendError(const platform::core::QDError &error);
    void fetchChangeToken();
    void finish();
    void downloadPendingFiles();
    void holdCheckpoints();
    // Writes every save of the download to the disk; false (and the error) when it cannot.
    bool releaseCheckpoints(platform::core::QDError *error);

    std::unique_ptr<platform::core::OperationQueue> m_queue;
    mutable std::mutex m_mutex;
    // The store coordinator whose automatic checkpoints this download holds back, until it is released (on
    // the operation's own thread).
    std::shared_ptr<platform::store::StoreCoordinator> m_heldCoordinator;
    QList<platform::core::QDError> m_errorList;
    QStringList m_filesToDownload;
    QStringList m_createdObjects;
    // Every record taken, by name, with the change tag it came in.
    QHash<QString, QString> m_recordTags;
    // Of the records that name others, only what links them (their relationship and reference fields), for
    // the closing pass that sets the links: a large zone is never held whole.
    QHash<QString, platform::cloud::Record> m_linkRecords;
    // Used on the private context's queue only: the records made since the last save, and the row of every
    // record saved before, by name, so that a record can be linked as it is made.
    QHash<QString, platform::store::ManagedObject *> m_stepObjects;
    QHash<QString, platform::store::ManagedObjectID> m_storedIDs;
    QStringList m_downloadedPersons; // cloud identities of the contacts that are not private
    DownloadCompletion m_completion;
    FilesUpdateHandler m_filesHandler;
};
