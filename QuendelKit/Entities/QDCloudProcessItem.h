#pragma once

#include "platform/store/ManagedObject.h"

#include "platform/store/FetchRequest.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace platform::store {
class ManagedObjectContext;
}

// One local change (insert 0, update 1, delete 2 of one record) waiting to be sent to the cloud. Local bookkeeping: no
// cloud identity, no time stamps.
class QDCloudProcessItem : public platform::store::ManagedObject
{
public:
    static inline const QString EntityName = QStringLiteral("QDCloudProcessItem");

    // A new request for every record of the entity: no predicate, order or limit.
    static platform::store::FetchRequest fetchRequest();

    enum OperationType : qint64 { Insert = 0, Update = 1, Delete = 2 };
    enum OperationStatus : qint64 { Initial = 0, Uploading = 1, TemporaryError = 2, PersistentError = 3, Finished = 4 };

    static inline const QString ChangedKeysKey = QStringLiteral("changedKeys");
    static inline const QString LogsFolderName = QStringLiteral("Logs");
    static inline const QString OutgoingQueueFileName = QStringLiteral("OutgoingQueue.txt");

    // The record the row names, when it still exists and is a synced record; null otherwise. Runs on the row's
    // context queue and waits.
    platform::store::ManagedObject *managedObjectForOperation() const;
    // Finished now. Not saved: the caller saves the row's context.
    void markItemComplete();
    // "Insert", "Update", "Delete"; null for any other type.
    QString itemTypeString() const;
    // "Initial" to "Finished"; null for any other status.
    QString itemStatusString() const;
    // The keys an Update row names; empty without properties or when they cannot be read.
    QStringList changedKeys() const;

    // Writes every row of the context, one line each, to "OutgoingQueue.txt" in the caches' "Logs" folder and
    // returns the file's path (also when the write failed, which is logged); null without a caches folder.
    // Call on the context's queue.
    static QString dumpProcessItemsToFilePathWithMOC(platform::store::ManagedObjectContext *context);

    QString objectTableName() const;
    void setObjectTableName(const QString &value);
    QString objectCloudID() const;
    void setObjectCloudID(const QString &value);
    QString objectLocalURL() const;
    void setObjectLocalURL(const QString &value);
    qint64 operationType() const;
    void setOperationType(qint64 value);
    qint64 operationStatus() const;
    void setOperationStatus(qint64 value);
    QByteArray properties() const;
    void setProperties(const QByteArray &value);
    QVariant operationErrorDetails() const;
    void setOperationErrorDetails(const QVariant &value);
    QDateTime dateCreated() const;
    void setDateCreated(const QDateTime &value);
    QDateTime dateCompleted() const;
    void setDateCompleted(const QDateTime &value);
};
