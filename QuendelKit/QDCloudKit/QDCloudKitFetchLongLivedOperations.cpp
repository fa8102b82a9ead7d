/*
 * Finds the long-lived cloud requests that outlived the run that made them and attaches to them
 * again, so that their results can still be applied. Identifiers from the service and from the
 * user defaults are joined, one request is queued for each, and the replies are gathered until
 * none is outstanding. The last reply starts the completion, which runs the kept modifies one
 * after another, calls the finished block and ends the operation. Replies share the lists of
 * remaining, kept and modify operations under m_mutex. Makers and handlers should be set before
 * the operation starts.
 */
#include "QuendelKit/QDCloudKit/QDCloudKitFetchLongLivedOperations.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/Operations/CloudLongLivedOperations.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudQueryOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitModifyRecordsOperation.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/UserDefaults.h"

#include <QSet>

#include <thread>

using platform::cloud::LongLivedOperation;
using platform::core::QDError;

QDCloudKitFetchLongLivedOperations::QDCloudKitFetchLongLivedOperations(
    platform::store::ContextPtr mainContext, platform::store::ContextPtr privateContext,
    std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo, FinishedBlock finishedBlock)
    : QDCloudKitOperationsBase(std::move(mainContext), std::move(privateContext), std::move(databaseInfo)),
      m_finishedBlock(std::move(finishedBlock)),
      m_operationQueue(std::make_unique<platform::core::OperationQueue>(OperationQueueName)),
      m_requestQueue(std::make_unique<platform::core::OperationQueue>(OperationQueueName + QStringLiteral(".requests")))
{
    // Downloads, reattached modifies and their blocks share this queue and run one at a time. The
    // lookups have a queue of their own, so a reply that waits for this one does not wait for
    // itself.
    m_operationQueue->setMaxConcurrentOperationCount(1);
}

QDCloudKitFetchLongLivedOperations::~QDCloudKitFetchLongLivedOperations() = default;

QDCloudKitFetchLongLivedOperations::DownloadFilesUpdateHandler
QDCloudKitFetchLongLivedOperations::downloadFilesUpdateHandler() const
{
    // Hands out a copy made under the lock, so the caller can use it while another thread sets a
    // new handler.
    std::lock_guard lock(m_mutex);
    return m_downloadFilesUpdateHandler;
}

void QDCloudKitFetchLongLivedOperations::setDownloadFilesUpdateHandler(DownloadFilesUpdateHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_downloadFilesUpdateHandler = std::move(handler);
}

QDCloudKitFetchLongLivedOperations::FinishedBlock QDCloudKitFetchLongLivedOperations::operationFinishedBlock() const
{
    std::lock_guard lock(m_mutex);
    return m_finishedBlock;
}

void QDCloudKitFetchLongLivedOperations::setOperationFinishedBlock(FinishedBlock block)
{
    std::lock_guard lock(m_mutex);
    m_finishedBlock = std::move(block);
}

void QDCloudKitFetchLongLivedOperations::setModifyOperationMaker(ModifyOperationMaker maker)
{
    std::lock_guard lock(m_mutex);
    m_modifyMaker = std::move(maker);
}

void QDCloudKitFetchLongLivedOperations::setQueryOperationMaker(QueryOperationMaker maker)
{
    std::lock_guard lock(m_mutex);
    m_queryMaker = std::move(maker);
}

void QDCloudKitFetchLongLivedOperations::main()
{
    // The container may block while it is reached; the queue's thread is not held for it. The thread keeps
    // the operation alive until the answers are in.
    auto self = std::static_pointer_cast<QDCloudKitFetchLongLivedOperations>(shared_from_this());
    // main() returns at once; the operation is ended by finish(), at the close of
    // completeOperationWithLongLivedOperations(). Each path from here has to get there, or
    // whatever depends on this operation would go on waiting.
    std::thread([self] {
        auto request = std::make_shared<CloudFetchLongLivedOperationIDsOperation>();
        request->setContainer(self->databaseInfo() ? self->databaseInfo()->defaultQDCloudKitContainer() : nullptr);
        QStringList serviceIDs;
        // The list is captured by reference, which relies on the block being called before start()
        // returns; findOperations() reads the list straight after.
        request->fetchLongLivedOperationIDsCompletionBlock = [&serviceIDs](const QStringList &ids, const QDError &) {
            // An error here is not acted on: the identifiers kept on this device are still tried.
            serviceIDs = ids;
        };
        request->start();
        self->findOperations(serviceIDs);
    }).detach();
}

void QDCloudKitFetchLongLivedOperations::findOperations(const QStringList &serviceIDs)
{
    QDLogInfo(QStringLiteral("QDCloudKitFetchLongLivedOperations: fetch system long-lived operations = %1")
                  .arg(serviceIDs.join(QStringLiteral(", "))));
    // Identifiers kept on this device come first and duplicates are left out: A, B here and B, C
    // from the service give A, B, C.
    QStringList ids = longLivedOperationIDs();
    for (const QString &id : serviceIDs)
        if (!ids.contains(id))
            ids.append(id);
    // An absent list tells the finished block that there was nothing to ask for; an empty one
    // means that requests were looked up but no modify came of them.
    if (ids.isEmpty()) {
        completeOperationWithLongLivedOperations(std::nullopt);
        return;
    }
    QDLogInfo(QStringLiteral("QDCloudKitFetchLongLivedOperations: list of operationIDs = %1")
                  .arg(ids.join(QStringLiteral(", "))));
    {
        std::lock_guard lock(m_mutex);
        // Filled before the first lookup is queued, because a reply can come in while the loop is
        // still adding others. With a partly filled list an early reply could take itself for the
        // last.
        m_remaining = ids;
        m_kept = ids;
        m_modifyOperations.clear();
    }
    const auto container = databaseInfo() ? databaseInfo()->defaultQDCloudKitContainer() : nullptr;
    auto self = std::static_pointer_cast<QDCloudKitFetchLongLivedOperations>(shared_from_this());
    for (const QString &id : ids) {
        auto request = std::make_shared<CloudFetchLongLivedOperationOperation>(id);
        request->setContainer(container);
        request->fetchLongLivedOperationCompletionBlock =
            [self, id](const LongLivedOperation &kept, const std::shared_ptr<CloudDatabaseOperation> &operation,
                       const QDError &error) { self->answered(id, kept, operation, error); };
        m_requestQueue->addOperation(request);
    }
}

// Writes the stored list anew from m_kept, which began as the joined list. With A, B and C looked
// up and B forgotten, A and C are stored, even if C was known to the service alone.
void QDCloudKitFetchLongLivedOperations::forget(const QString &operationID)
{
    // Under m_mutex: the identifiers kept in the user defaults are the ones still worth asking for.
    m_kept.removeAll(operationID);
    QVariantList stored;
    for (const QString &id : std::as_const(m_kept))
        stored.append(id);
    platform::core::UserDefaults::standardUserDefaults()->setObject(stored, LongLivedOperationIDKey);
}

// Takes one reply, which may come at the same time as others. The shared lists are changed under
// the lock; queueing and completion wait until it is released, since completion takes the same
// lock again.
void QDCloudKitFetchLongLivedOperations::answered(const QString &operationID, const LongLivedOperation &kept,
                                                  const std::shared_ptr<CloudDatabaseOperation> &operation,
                                                  const QDError &error)
{
    std::shared_ptr<platform::core::Operation> download;
    bool last = false;
    QList<std::shared_ptr<CloudModifyRecordsOperation>> modifies;
    {
        std::lock_guard lock(m_mutex);
        const bool executing = kept.state == LongLivedOperation::State::Executing;
        // A request that is gone, failed to load or is already executing is not attached to, and
        // its identifier leaves the stored list. It still counts as answered below, or the
        // completion would not be reached.
        if (!operation || !error.isNull() || executing) {
            if (executing)
                QDLogInfo(
                    QStringLiteral("QDCloudKitFetchLongLivedOperations: setupOperationsForAppLaunch - operation was "
                                   "already executing"));
            forget(operationID);
            if (!error.isNull())
                QDLogError(
                    QStringLiteral("🚨🚨 QDCloudKitFetchLongLivedOperations - setupOperationsForAppLaunch - error = "
                                   "%1 🚨🚨")
                        .arg(error.toString()));
        } else {
            QDLogInfo(
                QStringLiteral("QDCloudKitFetchLongLivedOperations - setupOperationsForAppLaunch: operation fetched "
                               "= %1")
                    .arg(operationID));
            // Modifies are put aside, in the order of the replies, because they are chained
            // together later; a query is turned into a download and queued right away.
            if (auto modify = std::dynamic_pointer_cast<CloudModifyRecordsOperation>(operation)) {
                m_modifyOperations.append(modify);
            } else if (auto query = std::dynamic_pointer_cast<CloudQueryOperation>(operation)) {
                // The maker is called with m_mutex held, so it should keep away from this object's
                // setters and getters, which take the same lock.
                if (m_queryMaker)
                    download = m_queryMaker(query, m_downloadFilesUpdateHandler);
            }
        }
        // Removal and test happen under one lock, so a single reply sees the list run empty. With
        // B and C outstanding, the first reply leaves one entry and the second leaves none and
        // becomes the last.
        m_remaining.removeOne(operationID);
        last = m_remaining.isEmpty();
        if (last)
            modifies = m_modifyOperations;
    }
    if (download)
        m_operationQueue->addOperation(download);
    if (last)
        completeOperationWithLongLivedOperations(modifies);
}

// Blocks the thread of the last reply until the reattached work is done. An absent or empty list
// goes straight to the finished block.
void QDCloudKitFetchLongLivedOperations::completeOperationWithLongLivedOperations(
    const std::optional<QList<std::shared_ptr<CloudModifyRecordsOperation>>> &operations)
{
    if (operations && !operations->isEmpty()) {
        const QDateTime creationDate =
            platform::core::UserDefaults::standardUserDefaults()->objectForKey(LongLivedOperationTimeKey).toDateTime();
        ModifyOperationMaker maker;
        {
            // Copied so that the maker can run below without the lock.
            std::lock_guard lock(m_mutex);
            maker = m_modifyMaker;
        }
        auto self = std::static_pointer_cast<QDCloudKitFetchLongLivedOperations>(shared_from_this());
        std::vector<std::shared_ptr<platform::core::Operation>> reattached;
        std::shared_ptr<platform::core::BlockOperation> previousBlock;
        for (const std::shared_ptr<CloudModifyRecordsOperation> &recordOperation : *operations) {
            const QString operationID = recordOperation->operationID();
            auto block = std::make_shared<platform::core::BlockOperation>();
            block->setName(BlockCompletionOperationName);
            // Both flags are shared by the block, the save callback and the guard. The first says
            // whether the result was read, the second makes sure that the block is queued once,
            // whoever comes first.
            auto taken = std::make_shared<std::atomic<bool>>(false);
            auto queued = std::make_shared<std::atomic<bool>>(false);
            block->addExecutionBlock([self, operationID, taken] {
                QDLogInfo(QStringLiteral("QDCloudKitSyncManager - modifyRecordLongLivedBlockCompletionOperation"));
                // Its result is read: neither this device nor the service needs to keep it any longer.
                if (*taken)
                    self->removeLongLivedOperationID(operationID);
            });
            // The result is noted before the block is queued, so the block sees it when it runs.
            // Called with false, the block still runs and frees the next modify, but the
            // identifier stays for a later launch.
            const auto completionSave = [self, block, taken, queued](bool resultTaken) {
                QDLogInfo(
                    QStringLiteral("QDCloudKitSyncManager - QDCloudKitModifyOp from long-lived completionSaveBlock"));
                *taken = resultTaken;
                if (!queued->exchange(true))
                    self->m_operationQueue->addOperation(block);
            };
            std::shared_ptr<platform::core::Operation> modify;
            if (maker) {
                // Each kept request settles the rows it read; the one time kept on this computer (the latest
                // request's) stands in for a request named before names carried theirs.
                const QDateTime readAt = CloudDatabaseOperation::rowsReadAt(operationID);
                modify = maker(recordOperation, readAt.isValid() ? readAt : creationDate, completionSave);
            } else {
                recordOperation->modifyRecordsCompletionBlock = [completionSave](const auto &, const auto &,
                                                                                 const QDError &error) {
                    // A network failure gives false here and the identifier is kept; other errors
                    // count as an answer and let it go.
                    completionSave(!QDCloudKitErrors::answerMayBeKept(error));
                };
                modify = recordOperation;
            }
            // The maker may decline a request. Its identifier stays stored, and the next modify is
            // chained to the block before it.
            if (!modify)
                continue;
            // The block is not in the queue yet when the modifies are added, so the queue's own
            // order cannot hold back the next one. With two requests, the second modify waits for
            // the first one's block, and with it for the removal of the first identifier.
            if (previousBlock)
                modify->addDependency(previousBlock);
            previousBlock = block;
            reattached.push_back(modify);
            // The engine's modify ends as soon as it has handed the request on; the kept answer is applied
            // later. The launch's upload must not read the queue before that answer is in its rows.
            const auto engineModify = std::dynamic_pointer_cast<QDCloudKitModifyRecordsOperation>(modify);
            // A modify that ends without saving (cancelled, failed before it asked) must not hold up the next.
            auto guard = platform::core::BlockOperation::create([self, block, queued, engineModify] {
                // Null when the modify is a plain cloud request, whose own end is enough. A block
                // queued during this wait runs after the guard, as the queue takes one operation
                // at a time.
                if (engineModify)
                    engineModify->waitUntilAllWorkIsFinished();
                if (!queued->exchange(true))
                    self->m_operationQueue->addOperation(block);
            });
            guard->addDependency(modify);
            reattached.push_back(guard);
        }
        // The first wait covers the modifies and guards. Once a guard has ended its block has been
        // queued, by the save callback or by the guard itself, so the second wait covers the
        // blocks too.
        m_operationQueue->addOperations(reattached, true);
        m_operationQueue->waitUntilAllOperationsAreFinished();
    }
    // Read at the end, so a block set while the requests ran is the one called. It runs before
    // finish(), which means that operations depending on this one start after it has returned.
    FinishedBlock finished = operationFinishedBlock();
    if (finished)
        finished(operations);
    finish();
}
