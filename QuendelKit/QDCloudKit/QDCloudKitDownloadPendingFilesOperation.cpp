/*
 * Builds the fetch that brings in missing attachment files and follows it to its end. The missing
 * files are listed through a fresh context, and their identifiers go into a
 * QDCloudKitFetchDataOperation that the caller must queue. Two callbacks do the rest: one applies
 * each record to the object with the same cloud identifier and counts it, the other reports the
 * final count and takes operationIDRemove off the stored list. Both hold this operation, which
 * keeps no reference to the fetch in return, so no ownership cycle arises.
 */
#include "QuendelKit/QDCloudKit/QDCloudKitDownloadPendingFilesOperation.h"

#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitFetchDataOperation.h"

#include "platform/core/UserDefaults.h"
#include "platform/store/StoreCoordinator.h"

#include <QSet>

#include <atomic>

using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::QDError;

namespace {

// Opens a second context on the same coordinator, so objects are read from the store and not from
// what the given context already holds. Without a coordinator there is no store to open, and the
// given context, which may be null, comes back as it is.
platform::store::ContextPtr currentStoreContext(const platform::store::ContextPtr &privateContext)
{
    const auto coordinator = privateContext ? privateContext->persistentStoreCoordinator() : nullptr;
    if (!coordinator)
        return privateContext;
    auto context = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
    context->setPersistentStoreCoordinator(coordinator);
    // On a save conflict the store's values win over those in this context.
    context->setMergePolicy(platform::store::MergePolicy::StoreTrump);
    return context;
}

} // namespace

QDCloudKitDownloadPendingFilesOperation::QDCloudKitDownloadPendingFilesOperation(
    platform::store::ContextPtr mainContext, platform::store::ContextPtr privateContext,
    std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo)
    : QDCloudKitOperationsBase(std::move(mainContext), std::move(privateContext), std::move(databaseInfo))
{
}

// The delegate gets either an error or a count, the callback gets both. With 3 of 5 files fetched
// and an error at the end, the application hears the error alone; without one it hears 5 and 3.
void QDCloudKitDownloadPendingFilesOperation::report(quint64 total, quint64 downloaded, const QDError &error, bool isEnd)
{
    if (delegate) {
        if (QDCloudKitSyncManagerDelegate *application = delegate()) {
            if (!error.isNull() && isEnd)
                application->dataSyncIssueWithDisplayError(error);
            else
                application->updateUIWithTotalFilesDownloadCount(total, downloaded);
        }
        return;
    }
    if (downloadFilesUpdateHandler)
        downloadFilesUpdateHandler(total, downloaded, error);
}

std::shared_ptr<QDCloudKitFetchDataOperation> QDCloudKitDownloadPendingFilesOperation::operationToDownloadAnyPendingFileAttachments()
{
    const auto info = databaseInfo();
    const platform::cloud::RecordZoneID zone =
        info && info->privateRecordZone() ? info->privateRecordZone()->zoneID
                                          : platform::cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName);
    // The store as it is now: the engine's long-lived private context may still hold a record as it was before
    // a save of the main context (an attachment renamed since), and a file fetched for a name the record no
    // longer has would land where no record names it.
    const platform::store::ContextPtr context = currentStoreContext(privateContext());
    const QList<RecordID> missing = FileAttachments::fileAttachmentsToDownloadForCloudKitWithContext(context.get(), zone);
    QDLogInfo(QStringLiteral("QDDownloadPendingFilesOperation: operationToDownloadAnyPendingFileAttachments - count - %1")
                  .arg(missing.size()));
    if (missing.isEmpty()) {
        // With nothing to fetch there will be no end callback to do this, so the identifier is
        // taken off here.
        removeOperationFromPlist();
        return nullptr;
    }
    auto fetch = std::make_shared<QDCloudKitFetchDataOperation>(mainContext(), privateContext(), info, missing);
    // Limits the answer to the file field, so the other fields of a record are not downloaded
    // again. It has to be set before the fetch is queued.
    fetch->fetchOperation()->setDesiredKeys({NSManagedObjectQDBaseCloudRecord::FileAssetField});
    // The fetch keeps this operation alive until it has answered.
    auto self = std::static_pointer_cast<QDCloudKitDownloadPendingFilesOperation>(shared_from_this());
    const quint64 total = quint64(missing.size());
    // Both callbacks hold the counter, as it must outlive this method; it is atomic so that it can
    // be counted and read across threads without a lock.
    auto downloaded = std::make_shared<std::atomic<quint64>>(0);
    fetch->perRecordCompletionBlock = [self, context, total, downloaded](const Record &record, const QDError &error) {
        if (!record.isNull() && error.isNull() && context) {
            bool written = false;
            // Blocks until the lambda has run on the context's own queue, which is why it may take
            // locals by reference and written can be read right after.
            context->performAndWait([&] {
                auto *object = dynamic_cast<NSManagedObjectQDBase *>(
                    ManagedObjectContextCloudKit::objectWithCloudID(context.get(), record.recordID().recordName()));
                // The object may have gone since the list was made; its file is then not counted.
                if (!object)
                    return;
                if (NSManagedObjectQDBaseCloudRecord::implementsExtendedManagedObject(object))
                    NSManagedObjectQDBaseCloudRecord::extendedManagedObjectWithCKRecord(object, record);
                written = true;
            });
            if (written)
                ++*downloaded;
        } else {
            QDLogError(QStringLiteral("QDDownloadPendingFilesOperation: a file could not be fetched - %1").arg(error.toString()));
        }
        // Sent after a failed record too, with a null error: the receiver sees the same count
        // again, and the failure itself goes to the log.
        self->report(total, downloaded->load(), QDError(), false);
    };
    fetch->fetchedRecordsCompletionBlock = [self, total, downloaded](const QHash<RecordID, Record> &, const QDError &error) {
        if (downloaded->load() < total)
            QDLogError(QStringLiteral("QDDownloadPendingFilesOperation: %1 of %2 files are still missing")
                           .arg(total - downloaded->load())
                           .arg(total));
        self->report(total, downloaded->load(), error, true);
        self->removeOperationFromPlist();
    };
    return fetch;
}

void QDCloudKitDownloadPendingFilesOperation::removeOperationFromPlist()
{
    if (operationIDRemove.isEmpty())
        return;
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    // The set drops duplicates and the stored order: A, B, A with B to remove is written back as a
    // single A.
    QSet<QString> ids;
    for (const QVariant &id : defaults->objectForKey(LongLivedOperationIDKey).toList())
        ids.insert(id.toString());
    ids.remove(operationIDRemove);
    QVariantList stored;
    for (const QString &id : std::as_const(ids))
        stored.append(id);
    defaults->setObject(stored, LongLivedOperationIDKey);
}
