#pragma once

#include "platform/core/QDError.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/ManagedObjectID.h"
#include "platform/store/SaveCompanion.h"

#include <QString>
#include <QStringList>

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QList>

#include <memory>
#include <mutex>

namespace platform::core {
class OperationQueue;
}

// The one writer of the outgoing queue: every row is written into its own private context, a sibling of the
// main context on the same store, so the main thread may write rows while it is saving. Rows are gathered on
// the caller's thread and reach the private context and the store together, with saveOperationContextWithError:
// a save of the user's that touches hundreds of records then costs one hop to the queue's thread, not one each.
class QDCloudItemsProcessor
{
public:
    static inline const QString PrivateContextName = QStringLiteral("QDCloudKitItemsProcessorQueueName");
    static inline const QString OperationQueueName = QStringLiteral("QDCKItemsProcessorQueue");
    static inline const QString LocalProcessingErrorText =
        QStringLiteral("Error in local CloudSync processing. Changes will not by synced to server");

    explicit QDCloudItemsProcessor(platform::store::ContextPtr mainContext);
    static std::shared_ptr<QDCloudItemsProcessor> initWithMainContext(platform::store::ContextPtr mainContext);
    ~QDCloudItemsProcessor();

    // Each gathers one row in status Initial, from any thread, stamped with the time of the call. A missing or
    // empty cloud ID writes nothing.
    void insertObjectWithEntityName(const QString &entityName, const platform::store::ManagedObjectID &objectID,
                                    const QString &cloudKitID);
    // An Insert row for each record, in the order given, all stamped with the time of the call: the rows of one
    // save's new records, gathered with one clock reading and one lock.
    struct InsertedRecord
    {
        QString entityName;
        platform::store::ManagedObjectID objectID;
        QString cloudKitID;
    };
    void insertObjects(const QList<InsertedRecord> &records);
    // The keys are kept as given; an empty list gives a row without properties.
    void updateObjectWithEntityName(const QString &entityName, const platform::store::ManagedObjectID &objectID,
                                    const QString &cloudKitID, const QStringList &changedKeys);
    void deleteObjectWithEntityName(const QString &entityName, const platform::store::ManagedObjectID &objectID,
                                    const QString &cloudKitID);

    // Puts the rows gathered so far into the private context and saves them. On failure the rows stay unsaved and `error` gets error 2000, with the
    // failed save's details, "shouldShowError" and "realErrorCode"; on success `error` is left as it is.
    void saveOperationContextWithError(platform::core::QDError *error);

    // Whether rows were gathered or written and not saved yet.
    bool hasUnsavedRows();

    // The rows gathered so far, handed to a save of the main context that writes them in its own transaction
    // instead of the private context's save; they are no longer gathered here. For a save that then fails
    // they are lost with it, which is right: its changes are still pending and are gathered again.
    void takeRowsForSave(platform::store::CompanionRows &rows);
    // Forgets the rows gathered so far.
    void discardGatheredRows();

    // The cloud names of the records this device deleted whose deletion has not reached the cloud yet.
    static QSet<QString> pendingDeletions(platform::store::ManagedObjectContext *context);
    // The keys of the local changes still to be sent (rows not yet finished or given up), by cloud identity:
    // what a record received meanwhile must not overwrite, since the queued change sends the local value.
    // Read on the context's queue; the rows are read from the store the context sits on.
    // Rows named in `except` are left out (those a finished request is about to settle).
    static QHash<QString, QStringList> pendingChangedKeys(platform::store::ManagedObjectContext *context,
                                                          const QSet<platform::store::ManagedObjectID> &except = {});

    const platform::store::ContextPtr &mainContext() const { return m_mainContext; }
    const platform::store::ContextPtr &privateContext() const { return m_privateContext; }
    platform::core::OperationQueue *operationQueue() const { return m_operationQueue.get(); }

private:
    void writeRow(qint64 type, const QString &entityName, const platform::store::ManagedObjectID &objectID,
                  const QString &cloudKitID, const QStringList &changedKeys);

    struct PendingRow
    {
        qint64 type = 0;
        QString entityName;
        QString objectURL;
        QString cloudKitID;
        QStringList changedKeys;
        QDateTime created;
    };

    std::mutex m_pendingMutex;
    QList<PendingRow> m_pendingRows;
    platform::store::ContextPtr m_mainContext;
    platform::store::ContextPtr m_privateContext;
    std::unique_ptr<platform::core::OperationQueue> m_operationQueue;
};
