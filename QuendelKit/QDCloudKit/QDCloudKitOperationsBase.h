#pragma once

#include "QuendelKit/Entities/PendingFileRemovals.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"

#include "platform/core/NotificationCenter.h"
#include "platform/core/OperationQueue.h"
#include "platform/core/QDError.h"
#include "platform/store/ManagedObjectContext.h"

#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QDCloudItemsProcessor;

// The common base of the engine's cloud operations: the main context, the operation's own private context (a
// sibling of the main context on the same store) and the database information. A save of the private context
// is merged into the main context before the save returns; when the save carries changes that came from the
// cloud, the merge also runs the entity hooks, removes records other devices deleted, drops contact details
// that arrived twice and tells the views. The main context is never saved for a remote change (the batch
// deletion aside), so nothing of it is queued back to the cloud.
class QDCloudKitOperationsBase : public platform::core::Operation
{
public:
    // Notifications, by the names their observers know.
    static inline const QString CloudKitInternalDatabaseErrorNotification =
        QStringLiteral("CloudKitInternalDatabaseErrorNotification");
    // Details of that notification besides the error's own: its code and its whole text.
    static inline const QString InternalErrorCodeKey = QStringLiteral("errorCode");
    static inline const QString InternalErrorTextKey = QStringLiteral("errorText");
    static inline const QString RefreshAllViewsAfterCloudChangesNotification =
        QStringLiteral("RefreshAllViewsAfterCloudChanges");
    static inline const QString CloudKitChangeForObjectIDNotification = QStringLiteral("kCloudKitChangeForObjectID");
    static inline const QString PersonCloudChangeNotification = QStringLiteral("PersonCloudChangeNotification");
    static inline const QString UpdatedUserFieldDerivativeObjectNotification =
        QStringLiteral("UpdatedUserFieldDerivativeObject");
    static inline const QString UpdatedPinColorUserFieldNotification = QStringLiteral("UpdatedPinColorUserField");
    static inline const QString PrivateGroupCloudChangedNotification =
        QStringLiteral("PrivateGroupCloudChangedNotification");
    static inline const QString LogToDoTitleAddedNotification = QStringLiteral("LogToDoTitleAddedNotification");
    static inline const QString PersonAddressCloudUpdateNotification =
        QStringLiteral("PersonAddressCloudUpdateNotification");
    static inline const QString PersonContactInfoCloudChangeNotification =
        QStringLiteral("PersonContactInfoCloudChangeNotification");

    // Keys of those notifications' details.
    static inline const QString KeyKey = QStringLiteral("Key");
    static inline const QString AddedContactsKey = QStringLiteral("AddedContacts");
    static inline const QString UpdatedContactsKey = QStringLiteral("UpdatedContacts");
    static inline const QString DeletedContactsKey = QStringLiteral("DeletedContacts");
    static inline const QString DefaultPinColorChangeKey = QStringLiteral("DefaultPinColorChange");
    // The kinds of change a per-record check is told about.
    static inline const QString InsertedKey = QStringLiteral("inserted");
    static inline const QString UpdatedKey = QStringLiteral("updated");
    static inline const QString DeletedKey = QStringLiteral("deleted");
    static inline const QString UpdatedObjectKey = QStringLiteral("updatedObject");

    // User defaults.
    static inline const QString LongLivedOperationIDKey = QStringLiteral("LongLivedOperationID");
    static inline const QString LongLivedOperationTimeKey = QStringLiteral("LongLivedOperationTime");

    QDCloudKitOperationsBase(platform::store::ContextPtr mainContext, platform::store::ContextPtr privateContext,
                             std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo);
    ~QDCloudKitOperationsBase() override;

    const platform::store::ContextPtr &mainContext() const { return m_mainContext; }
    void setMainContext(platform::store::ContextPtr context) { m_mainContext = std::move(context); }
    const platform::store::ContextPtr &privateContext() const { return m_privateContext; }
    void setPrivateContext(platform::store::ContextPtr context) { m_privateContext = std::move(context); }
    const std::shared_ptr<QDCloudKitDatabaseInformation> &databaseInfo() const { return m_databaseInfo; }
    void setDatabaseInfo(std::shared_ptr<QDCloudKitDatabaseInformation> info) { m_databaseInfo = std::move(info); }

    bool hasRemoteChanges() const { return m_hasRemoteChanges; }
    void setHasRemoteChanges(bool value) { m_hasRemoteChanges = value; }
    bool deletedDuplicateItems() const { return m_deletedDuplicateItems; }
    void setDeletedDuplicateItems(bool value) { m_deletedDuplicateItems = value; }
    // Made afresh by every remote-change check (null before the first).
    std::shared_ptr<QDCloudItemsProcessor> duplicateItemsProcessor() const;

    // Save and merge.
    void saveChangesToPrivateQueue();
    // True only when a save took place and succeeded; false without an error when there was nothing to save;
    // a failed save answers error 2014 with empty details.
    bool saveChangesToPrivateQueueWithError(platform::core::QDError *error);
    // Saves on the private queue without waiting, merging without the remote-change check.
    void saveChangesToPrivateQueueWithoutRemoteCheck();
    void privateContextDidChange(const platform::core::Notification &notification);
    void privateContextDidChangeLocalOnly(const platform::core::Notification &notification);

    // The remote-change check, on the main thread inside the merge.
    void checkForRemoteChangesInNotification(const platform::core::Notification &notification);
    void checkObjectForPrivateGroups(platform::store::ManagedObject *object, const QString &key);
    void checkObjectForTitles(platform::store::ManagedObject *object, const QString &key);
    void checkObjectForPersonAddress(platform::store::ManagedObject *object, const QString &key);
    void checkObjectForPersonRelatedUpdates(platform::store::ManagedObject *object, const QString &key);

    // Entity name -> identifiers: removed from the store in one batch per entity, then merged into the main
    // context (on its queue, later).
    void
    deleteRemoteObjectsLocallyWithDictionary(const QHash<QString, QList<platform::store::ManagedObjectID>> &objects);
    // The same at once, on the private context's queue: false (with the first error) when a batch could not be
    // deleted, whose records then stay in the store, marked as deleted in the cloud, for another try.
    static bool deleteRemoteObjectsNow(const platform::store::ContextPtr &privateContext,
                                       const platform::store::ContextPtr &mainContext,
                                       const QHash<QString, QList<platform::store::ManagedObjectID>> &objects,
                                       platform::core::QDError *error);
    // The records still marked as deleted in the cloud: a sync marks them in its save and deletes them after it,
    // and a program that ended in between (or a store that refused the deletion before this was mended) left them
    // behind, with the change token already past their deletion. Deleted now, on the private context's queue;
    // false (with the error) when some could not be.
    static bool deleteRecordsLeftMarkedDeleted(const platform::store::ContextPtr &privateContext,
                                               const platform::store::ContextPtr &mainContext,
                                               platform::core::QDError *error);

    // Runs on the deletion's queue after the members of the deleted records were read from the store and before
    // they are deleted: where a save made meanwhile can slip in.
    static void setAfterMembersReadHookForTesting(std::function<void()> hook);

    // Files of attachments and pictures whose records this engine deletes without the records' own deletion
    // taking the files along: noted on the context's queue, and removed once the records are gone, unless a
    // record that stays names the same file.
    using NamedFiles = PendingFileRemovals::NamedFiles;
    // Runs once a remote deletion is stored, before its files are removed, with the path of its note.
    static void setAfterDeletionStoredHookForTesting(std::function<void(const QString &note)> hook);

    // The identifiers of long-lived cloud operations still running, kept across launches.
    void saveLongLivedOperationID(const QString &operationID);
    // Forgets the identifier and also removes the operation from the service, so the service does not keep
    // every finished result for ever.
    void removeLongLivedOperationID(const QString &operationID);
    static QStringList longLivedOperationIDs();

    // The engine's error for a cloud error, or a null error when it is only logged.
    virtual platform::core::QDError processCloudKitError(const platform::core::QDError &error);

private:
    bool savePrivateContext(bool remoteCheck, platform::core::QDError *storeError);

    platform::store::ContextPtr m_mainContext;
    platform::store::ContextPtr m_privateContext;
    std::shared_ptr<QDCloudKitDatabaseInformation> m_databaseInfo;
    std::atomic<bool> m_hasRemoteChanges{false};
    std::atomic<bool> m_deletedDuplicateItems{false};
    mutable std::mutex m_processorMutex;
    std::shared_ptr<QDCloudItemsProcessor> m_duplicateItemsProcessor;
    // The duplicates a remote check removed, with the copies kept in their place; noted once their deletions
    // are queued. Under m_processorMutex.
    QHash<QString, QStringList> m_keptByRemoval;
};
