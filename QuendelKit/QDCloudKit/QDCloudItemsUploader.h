#pragma once

#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"

#include "platform/core/QDError.h"
#include "platform/store/ManagedObjectContext.h"

#include <QString>

#include <functional>
#include <memory>

class QDCloudProcessItem;
class QDCloudKitModifyRecordsOperation;

// The reading end of the outgoing queue: takes the pending rows oldest first, merges the rows of one record
// so it goes out once in its final form, hands them to a modify operation, and prunes finished rows.
class QDCloudItemsUploader : public std::enable_shared_from_this<QDCloudItemsUploader>
{
public:
    static inline const QString PrivateContextName = QStringLiteral("QDCloudKitItemsUploaderQueue");
    static inline const QString LastPruningCheckKey = QStringLiteral("DateLastCheckUploadQueuForPruning");
    static constexpr qint64 PruningIntervalSeconds = 60;
    static constexpr qint64 FinishedRowLifetimeSeconds = 604800;

    enum UploaderState : quint64 { OwnContext = 0, GivenContext = 1 };

    static std::shared_ptr<QDCloudItemsUploader>
    initWithMainContext(platform::store::ContextPtr mainContext,
                        std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo);
    static std::shared_ptr<QDCloudItemsUploader>
    initWithMainContext(platform::store::ContextPtr mainContext, platform::store::ContextPtr privateContext,
                        std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo);

    // A modify operation over the merged pending rows, not yet started; null when nothing is pending.
    std::shared_ptr<QDCloudKitModifyRecordsOperation>
    uploadItemsToCloudKitOperationWithModifyCompletion(std::function<void(const platform::core::QDError &)> completion);

    // Pending rows (Initial or Uploading), oldest first. Call from any thread; the rows live in privateContext.
    QList<QDCloudProcessItem *> fetchPendingItemsFromQueue();
    QList<QDCloudProcessItem *> fetchConsolidatedPendingItemsFromQueue();
    QList<QDCloudProcessItem *> consolidateCloudItemsInFetchedResults(const QList<QDCloudProcessItem *> &rows);

    // Deletes rows finished more than a week ago, at most once a minute.
    void checkUploadedItemsForPruning();
    // Marks every pending row Finished and saves.
    void cleanPendingItemsQueue();

    const platform::store::ContextPtr &mainContext() const { return m_mainContext; }
    const platform::store::ContextPtr &privateContext() const { return m_privateContext; }
    const std::shared_ptr<QDCloudKitDatabaseInformation> &databaseInfo() const { return m_databaseInfo; }
    quint64 uploaderState() const { return m_state; }

    QDCloudItemsUploader(platform::store::ContextPtr mainContext, platform::store::ContextPtr privateContext,
                         std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo, quint64 state);

private:
    platform::store::ContextPtr m_mainContext;
    platform::store::ContextPtr m_privateContext;
    std::shared_ptr<QDCloudKitDatabaseInformation> m_databaseInfo;
    const quint64 m_state;
};
