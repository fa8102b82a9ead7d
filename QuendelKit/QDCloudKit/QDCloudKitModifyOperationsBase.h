#pragma once

#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"

#include "platform/cloud/Record.h"
#include "platform/core/OperationQueue.h"
#include "platform/store/ManagedObjectContext.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QDCloudProcessItem;
class QDCloudKitOperationsBase;

// The bookkeeping of operations that write records to the cloud: keeps the outgoing queue's rows in step with
// what the cloud reported (saved, deleted, refused for good, to be sent again). Everything runs on the private
// context's queue and waits, so it may be called from any thread; nothing here saves the private context.
//
// The operations base does the rest (long-lived identifiers, kept here and on the service; the save of the
// private context merged into the main context with the remote-change check), reached through the three
// protected virtuals below.
class QDCloudKitModifyOperationsBase : public platform::core::Operation
{
public:
    static inline const QString LongLivedOperationIDKey = QStringLiteral("LongLivedOperationID");
    static inline const QString LongLivedOperationTimeKey = QStringLiteral("LongLivedOperationTime");

    QDCloudKitModifyOperationsBase(platform::store::ContextPtr mainContext, platform::store::ContextPtr privateContext,
                                   std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo);

    const platform::store::ContextPtr &mainContext() const { return m_mainContext; }
    const platform::store::ContextPtr &privateContext() const { return m_privateContext; }
    const std::shared_ptr<QDCloudKitDatabaseInformation> &databaseInfo() const { return m_databaseInfo; }

    // Rows created at or after this moment describe newer local changes and are left alone (deletions aside).
    QDateTime modifyOperationCreatedDate() const;
    void setModifyOperationCreatedDate(const QDateTime &date);
    // The queue rows the operation read to send, those merged into others included. Only these are settled
    // by its answers: a row's stamp is taken before its save commits, so a row stamped before the operation
    // began may still have been out of its sight, and its change in none of the records sent.
    void setRowsTaken(const QList<platform::store::ManagedObjectID> &rows);
    // The operation finishes a request an earlier run of the program sent: the rows that request carried
    // were left Uploading, while a row still Initial was never sent (an edit made offline since, say).
    void settleRowsOfKeptRequest();
    // Answers for the same rows as `other` (a resend of records that operation sent).
    void takeRowsOf(const QDCloudKitModifyOperationsBase &other);

    // Pending rows (Initial or Uploading) of the record that are the operation's own (above; without either
    // setting, those created before it), oldest first.
    QList<QDCloudProcessItem *> getQDOperationsForCloudID(const QString &recordName);
    // The same for many records at once, by record name.
    QHash<QString, QList<QDCloudProcessItem *>> getQDOperationsForCloudIDs(const QStringList &recordNames);
    QList<QDCloudProcessItem *> getQDInitialOperationsForCloudID(const QString &recordName);

    // Finishes every pending row of each saved record and gives the record's system fields to its object.
    // With `fillFromRecord` the object also takes the record's values: the server's version is the one kept.
    QList<QDCloudProcessItem *> markRecordsAsUploaded(const QList<platform::cloud::Record> &records,
                                                      bool fillFromRecord = false);
    QList<QDCloudProcessItem *> markRecordsIDsAsDeleted(const QList<platform::cloud::RecordID> &recordIDs);
    QList<QDCloudProcessItem *> markCloudIDsDeletionCompleted(const QStringList &recordNames);
    void markRecordIDAsPermanentError(const platform::cloud::RecordID &recordID);
    void markRecordsToReupload(const QList<platform::cloud::Record> &records);
    void markRecordIDsToReupload(const QList<platform::cloud::RecordID> &recordIDs);

    // An answer the store could not take (its save failed: a full disk, a store that refused the write) is kept
    // in memory with the rows it answers for, and settled before the next upload of the same store reads its
    // rows; otherwise that upload would send them again, and a record another device deleted meanwhile would
    // be made anew. The request's identifier stays kept as well, so a restart re-attaches to it.
    void keepAnswerToSettleLater(const QList<platform::cloud::Record> &saved,
                                 const QList<platform::cloud::RecordID> &deleted, bool fillFromRecord,
                                 const QString &operationID);
    // A request whose answer was lost on the way (the network, a busy service) may have been carried out: until
    // the service is asked, its rows read as waiting, and sending them again could go over a change another
    // device made after receiving this one. It is kept in memory with the rows it carried, and the service is
    // asked for its kept result before the next upload or fetch of the same store.
    void keepLostAnswerToAskFor(const QString &operationID, bool fillFromRecord);
    // Settles the kept answers of the store under `privateContext`; false while some still cannot be stored.
    static bool settleKeptAnswers(const platform::store::ContextPtr &mainContext,
                                  const platform::store::ContextPtr &privateContext,
                                  const std::shared_ptr<QDCloudKitDatabaseInformation> &databaseInfo);
    // As a restart does: the answers kept in memory are gone.
    static void forgetKeptAnswersForTesting();
    // Runs while kept answers are being settled, after they were taken and before they are stored.
    static void setWhileSettlingHookForTesting(std::function<void()> hook);

protected:
    // Keeps an answer in memory for the store's next upload: one to store (`saved`, `deleted`), or one to ask the
    // service for (`askService`).
    void keepAnswer(const QList<platform::cloud::Record> &saved, const QList<platform::cloud::RecordID> &deleted,
                    bool fillFromRecord, const QString &operationID, bool askService);
    // Whether this operation settles a request an earlier run kept (its rows are those still "Uploading" from
    // before the request was made).
    bool settlesKeptRequest() const;
    // Keeps a long-lived operation's identifier (and the time) so a later launch can re-attach to it.
    virtual void saveLongLivedOperationID(const QString &operationID);
    virtual void removeLongLivedOperationID(const QString &operationID);
    // Saves the private context when it has changes and hands the save to the main context; false when the
    // save failed.
    virtual bool saveChangesToPrivateQueue();

private:
    void markOldestWithStatus(const QString &recordName, qint64 status);

    platform::store::ContextPtr m_mainContext;
    platform::store::ContextPtr m_privateContext;
    std::shared_ptr<QDCloudKitDatabaseInformation> m_databaseInfo;
    std::shared_ptr<QDCloudKitOperationsBase> m_operationsBase;
    // Set when a settle took values from the cloud's copy (another computer's, or a merge with them): the next
    // save tells the views, as a fetch does.
    std::atomic<bool> m_tookCloudValues{false};
    enum class Rows { CreatedBefore, Taken, OfKeptRequest };
    mutable std::mutex m_dateMutex;
    QDateTime m_createdDate;
    QSet<platform::store::ManagedObjectID> m_rowsTaken;
    Rows m_rows = Rows::CreatedBefore;
};
