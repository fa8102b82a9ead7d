/*
 * Turns the pending rows of the upload queue into one modify operation and later clears out
 * finished rows. Rows are read by creation date on the private context's queue, reduced per record
 * by consolidation, and handed to the operation as object IDs, because the row objects belong to
 * that context. The uploader state decides whether rows already marked Uploading are taken up
 * again. Pruning is triggered when the operation completes, so it needs no timer of its own.
 */
#include "QuendelKit/QDCloudKit/QDCloudItemsUploader.h"

#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitModifyRecordsOperation.h"

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/SortDescriptor.h"

#include <QHash>
#include <QScopeGuard>
#include <QSet>

using platform::core::QDError;
using platform::store::ContextPtr;
using platform::store::FetchRequest;
using platform::store::ManagedObjectContext;
using platform::store::Predicate;

QDCloudItemsUploader::QDCloudItemsUploader(ContextPtr mainContext, ContextPtr privateContext,
                                           std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo, quint64 state)
    : m_mainContext(std::move(mainContext)), m_privateContext(std::move(privateContext)),
      m_databaseInfo(std::move(databaseInfo)), m_state(state)
{}

std::shared_ptr<QDCloudItemsUploader>
QDCloudItemsUploader::initWithMainContext(ContextPtr mainContext,
                                          std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo)
{
    // The new context shares the main context's coordinator, so both work on the same store.
    // Without a main context it is left with no coordinator. The main context is read here before
    // it is moved into the constructor below.
    auto context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    if (mainContext)
        context->setPersistentStoreCoordinator(mainContext->persistentStoreCoordinator());
    context->setName(PrivateContextName);
    // When a save meets a value that changed in the store meanwhile, the store's value wins over
    // the one held here.
    context->setMergePolicy(platform::store::MergePolicy::StoreTrump);
    // With OwnContext, consolidation also considers rows marked Uploading, so what an unanswered
    // request left behind is sent again.
    return std::make_shared<QDCloudItemsUploader>(std::move(mainContext), std::move(context), std::move(databaseInfo),
                                                  OwnContext);
}

std::shared_ptr<QDCloudItemsUploader>
QDCloudItemsUploader::initWithMainContext(ContextPtr mainContext, ContextPtr privateContext,
                                          std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo)
{
    // With GivenContext, consolidation passes over rows that are no longer Initial, so a row
    // already handed to a request is not sent a second time from here.
    return std::make_shared<QDCloudItemsUploader>(std::move(mainContext), std::move(privateContext),
                                                  std::move(databaseInfo), GivenContext);
}

std::shared_ptr<QDCloudKitModifyRecordsOperation>
QDCloudItemsUploader::uploadItemsToCloudKitOperationWithModifyCompletion(
    std::function<void(const QDError &)> completion)
{
    // An answer of an earlier upload that the store could not take is settled first, so that its rows are not
    // sent again; while it still cannot be, nothing is sent.
    if (!QDCloudKitModifyOperationsBase::settleKeptAnswers(m_mainContext, m_privateContext, m_databaseInfo))
        return nullptr;
    QList<platform::store::ManagedObjectID> ids;
    // Holds the ID of each row fetched, while the list above holds only those to send. An update
    // merged into a later one is in this list alone.
    QList<platform::store::ManagedObjectID> read;
    m_privateContext->performAndWait([&] {
        const QList<QDCloudProcessItem *> pending = fetchPendingItemsFromQueue();
        // Collected before consolidation, because the rows it drops could not be told from its
        // result.
        for (QDCloudProcessItem *row : pending)
            read << row->objectID();
        const QList<QDCloudProcessItem *> rows =
            pending.isEmpty() ? pending : consolidateCloudItemsInFetchedResults(pending);
        QDLogInfo(QStringLiteral("QDCloudItemsUploader - consolidated items in queue count = %1").arg(rows.size()));
        for (QDCloudProcessItem *row : rows)
            ids << row->objectID();
    });
    // This can be empty although rows were pending: an unsent insert followed by its deletion
    // cancels out and leaves nothing to send. Callers must expect null, and the completion is then
    // not called.
    if (ids.isEmpty())
        return nullptr;
    auto operation =
        std::make_shared<QDCloudKitModifyRecordsOperation>(m_mainContext, m_privateContext, m_databaseInfo, ids);
    // The rows merged into those sent are settled with them; a row saved after this read is not: the records
    // sent may not carry its change.
    operation->setRowsTaken(read);
    if (completion)
        operation->setOperationCompletionSaveContextBlock(std::move(completion));
    // The block's shared pointer keeps the uploader alive until the operation has finished with
    // it. This requires that a shared_ptr already owns the uploader, as both init methods ensure.
    auto self = shared_from_this();
    operation->setCompletionBlock([self] { self->checkUploadedItemsForPruning(); });
    return operation;
}

QList<QDCloudProcessItem *> QDCloudItemsUploader::fetchPendingItemsFromQueue()
{
    QList<QDCloudProcessItem *> rows;
    // Callers in this class may already be on the context's queue; the nested wait then runs
    // inline.
    m_privateContext->performAndWait([&] {
        FetchRequest request = QDCloudProcessItem::fetchRequest();
        // Uploading rows count as pending because a request may have ended without an answer, and
        // its rows would otherwise stay in that state.
        request.setPredicate(
            Predicate::orOf({Predicate::equal(QStringLiteral("operationStatus"), QDCloudProcessItem::Initial),
                             Predicate::equal(QStringLiteral("operationStatus"), QDCloudProcessItem::Uploading)}));
        // Consolidation depends on this order: it takes a later row of a record as the newer
        // change, and the last update read is the one that goes out.
        request.setSortDescriptors({platform::store::SortDescriptor(QStringLiteral("dateCreated"))});
        QDError error;
        for (platform::store::ManagedObject *object : m_privateContext->executeFetchRequest(request, &error))
            if (auto *row = dynamic_cast<QDCloudProcessItem *>(object))
                rows.append(row);
        // A failed fetch is logged and not reported to the caller, to whom an empty list looks the
        // same as an empty queue.
        if (!error.isNull())
            QDLogError(
                QStringLiteral("QDCloudItemsUploader: fetch of pending items failed = %1").arg(error.toString()));
    });
    return rows;
}

QList<QDCloudProcessItem *> QDCloudItemsUploader::fetchConsolidatedPendingItemsFromQueue()
{
    const QList<QDCloudProcessItem *> rows = fetchPendingItemsFromQueue();
    if (rows.isEmpty())
        return {};
    return consolidateCloudItemsInFetchedResults(rows);
}

// Makes one pass to count rows per record, a second to pick the row that speaks for each record,
// and a third to settle rows that will not be sent. Rows must come oldest first and belong to the
// private context.
QList<QDCloudProcessItem *>
QDCloudItemsUploader::consolidateCloudItemsInFetchedResults(const QList<QDCloudProcessItem *> &rows)
{
    QList<QDCloudProcessItem *> result;
    m_privateContext->performAndWait([&] {
        QHash<QString, int> counts;
        bool anyUploading = false;
        for (QDCloudProcessItem *row : rows) {
            ++counts[row->objectCloudID()];
            anyUploading = anyUploading || row->operationStatus() == QDCloudProcessItem::Uploading;
        }
        bool allSingle = true;
        for (int count : std::as_const(counts))
            allSingle = allSingle && count == 1;
        // With one row per record there is nothing to merge, so the list goes back unchanged. A
        // single Uploading row rules this shortcut out, because the state check in the full pass
        // has to see it.
        if (allSingle && !anyUploading) {
            result = rows;
            return;
        }

        // Holds the newest update of each record until the pass ends, since a later insert or
        // deletion may still make it needless. The list beside it keeps the order in which records
        // were first held, which a hash does not.
        QHash<QString, QDCloudProcessItem *> heldUpdates;
        QList<QString> heldOrder;
        QSet<QString> deleted;
        QSet<QString> inserted;
        // Rows of a record that was made and removed again before it ever reached the cloud.
        QList<QDCloudProcessItem *> cancelled;
        // Records whose deletion goes out: every update of theirs read before it is over, whatever its state
        // (one left "Uploading" by a request that never answered included), and never waits again.
        QSet<QString> superseded;
        for (QDCloudProcessItem *row : rows) {
            // Skipped rows are still in the counts: a record with one Uploading and one Initial
            // row has a count of 2, so its Initial row goes through the switch and not the
            // single-row path.
            if (m_state == GivenContext && row->operationStatus() != QDCloudProcessItem::Initial)
                continue;
            const QString id = row->objectCloudID();
            if (counts.value(id) == 1) {
                result.append(row);
                continue;
            }
            switch (row->operationType()) {
            case QDCloudProcessItem::Insert:
                if (deleted.contains(id))
                    continue;
                // The insert stands for the record's updates, so one held earlier is dropped here
                // and later ones are skipped in the case below.
                heldUpdates.remove(id);
                result.append(row);
                inserted.insert(id);
                break;
            case QDCloudProcessItem::Update:
                if (deleted.contains(id) || inserted.contains(id))
                    continue;
                if (QDCloudProcessItem *held = heldUpdates.value(id)) {
                    // The newer row takes over the older one's keys: with a and b held and b and c
                    // arriving, it ends up with a, b and c. Without this, the change to a would be
                    // lost along with the older row. The merged keys are set on the row in the
                    // private context and saved here only if rows are also settled below.
                    QStringList keys = held->changedKeys();
                    for (const QString &key : row->changedKeys())
                        if (!keys.contains(key))
                            keys << key;
                    row->setProperties(platform::core::KeyedArchive::archive(
                        QVariantMap{{QDCloudProcessItem::ChangedKeysKey, QVariant(keys)}}));
                } else {
                    heldOrder << id;
                }
                heldUpdates.insert(id, row);
                break;
            case QDCloudProcessItem::Delete:
                // A deletion makes any held update pointless, also when the deletion itself
                // repeats one already taken.
                heldUpdates.remove(id);
                if (deleted.contains(id))
                    continue;
                deleted.insert(id);
                superseded.insert(id);
                if (inserted.contains(id)) {
                    // An insert already handed to the cloud may be there although its answer never came back:
                    // then only the deletion removes it from the cloud and the other devices.
                    bool mayBeInCloud = false;
                    for (QDCloudProcessItem *sent : std::as_const(result)) {
                        if (sent->objectCloudID() != id)
                            continue;
                        // Only with OwnContext can this become true, since GivenContext lets no
                        // row past Initial into the result. An insert still Initial was never
                        // handed over, so insert and deletion cancel out.
                        mayBeInCloud = mayBeInCloud || sent->operationStatus() != QDCloudProcessItem::Initial;
                        cancelled.append(sent);
                    }
                    // Removed after the loop and not inside it, because the loop is iterating over
                    // this very list.
                    result.removeIf([&](QDCloudProcessItem *sent) { return sent->objectCloudID() == id; });
                    if (mayBeInCloud)
                        result.append(row);
                    else
                        cancelled.append(row);
                } else {
                    result.append(row);
                }
                break;
            default:
                break;
            }
        }
        // Merged updates follow all other rows, so the result is not strictly in creation order.
        // Records whose update gave way to an insert or deletion have no entry left and are passed
        // over.
        for (const QString &id : std::as_const(heldOrder))
            if (QDCloudProcessItem *held = heldUpdates.value(id))
                result.append(held);

        bool settledHere = false;
        const QSet<QDCloudProcessItem *> sent(result.cbegin(), result.cend());
        // Goes over the rows as fetched, not the result, so it also reaches Uploading updates that
        // the state check skipped.
        for (QDCloudProcessItem *row : rows) {
            if (superseded.contains(row->objectCloudID()) && !sent.contains(row) &&
                row->operationType() == QDCloudProcessItem::Update &&
                row->operationStatus() != QDCloudProcessItem::Finished) {
                row->markItemComplete();
                settledHere = true;
            }
        }
        if (!cancelled.isEmpty() || settledHere) {
            // Nothing of such a record is sent but, at most, its deletion; its other rows are settled here so
            // they do not wait for ever, together with the updates that were merged into its insert.
            QSet<QString> ids;
            for (QDCloudProcessItem *row : std::as_const(cancelled))
                ids.insert(row->objectCloudID());
            // Matches by record and not by row, which also catches updates skipped because of the
            // insert. A deletion that does go out is in the sent set and stays pending until it is
            // answered.
            for (QDCloudProcessItem *row : rows)
                if (ids.contains(row->objectCloudID()) && !sent.contains(row) &&
                    row->operationStatus() != QDCloudProcessItem::Finished)
                    row->markItemComplete();
            QDError error;
            if (!m_privateContext->save(&error))
                QDLogError(QStringLiteral("QDCloudItemsUploader: cancelled items could not be saved = %1")
                               .arg(error.toString()));
        }
    });
    return result;
}

void QDCloudItemsUploader::checkUploadedItemsForPruning()
{
    auto defaults = platform::core::UserDefaults::standardUserDefaults();
    const QDateTime now = platform::core::Clock::now();
    const QDateTime last = defaults->dateForKey(LastPruningCheckKey);
    // With a last check at 12:00:00, a call at 12:01:00 still returns and one at 12:01:01 goes on.
    // A date that was never stored is invalid and lets the check run.
    if (last.isValid() && !(now.addSecs(-PruningIntervalSeconds) > last))
        return;
    // Stored before the deletion runs, so calls arriving meanwhile turn back. A pruning that fails
    // is therefore not tried again until the interval has passed.
    defaults->setObject(now, LastPruningCheckKey);
    // The block captures these copies and not the uploader, which may be gone by the time the
    // block runs.
    auto context = m_privateContext;
    auto main = m_mainContext;
    context->perform([context, main, now]() mutable {
        // The block may hold the context's last reference, and a context cannot be let go on its own queue:
        // the reference leaves through the main thread.
        const auto release = qScopeGuard([&context] {
            platform::core::dispatchAsyncMain([gone = std::move(context)] {});
        });
        FetchRequest request = QDCloudProcessItem::fetchRequest();
        // The limit is counted from the time of the call: 604800 seconds is seven days, and a row
        // completed exactly seven days earlier is kept.
        request.setPredicate(Predicate::andOf(
            {Predicate::equal(QStringLiteral("operationStatus"), QDCloudProcessItem::Finished),
             Predicate::less(QStringLiteral("dateCompleted"), now.addSecs(-FinishedRowLifetimeSeconds))}));
        platform::store::BatchDeleteRequest deletion(request);
        // A batch delete works on the store directly and leaves loaded objects as they are, so the
        // deleted IDs are needed to bring the contexts up to date.
        deletion.setResultType(platform::store::BatchResultType::ObjectIDs);
        QDError error;
        const platform::store::BatchResult result = context->executeBatchDelete(deletion, &error);
        if (!result.ok) {
            QDLogError(QStringLiteral("QDCloudItemsUploader: pruning failed = %1").arg(error.toString()));
            return;
        }
        if (result.objectIDs.isEmpty())
            return;
        const platform::store::SaveChanges changes = result.changes();
        context->mergeChanges(changes);
        // The main context merges on its own queue, as it may not be touched from this one.
        if (main)
            main->perform([main, changes] { main->mergeChanges(changes); });
    });
}

void QDCloudItemsUploader::cleanPendingItemsQueue()
{
    // Fetch, marking and save share one turn on the context's queue, so no other block on it comes
    // between them. Nothing is sent: the rows only stop being pending.
    m_privateContext->performAndWait([&] {
        for (QDCloudProcessItem *row : fetchPendingItemsFromQueue())
            row->markItemComplete();
        m_privateContext->save();
    });
}
