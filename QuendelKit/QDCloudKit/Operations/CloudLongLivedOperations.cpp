/*
 * Finds long-lived requests that the service still keeps and rebuilds operations that can pick
 * them up again. One operation lists the identifiers, filtered to this computer's own; the other
 * looks up a single identifier and turns the answer into a resuming operation. That operation is
 * only handed to the callback, so the receiver has to queue it.
 */
#include "QuendelKit/QDCloudKit/Operations/CloudLongLivedOperations.h"

#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudQueryOperation.h"

#include "platform/cloud/CloudError.h"

using platform::cloud::LongLivedOperation;
using platform::core::QDError;

void CloudFetchLongLivedOperationIDsOperation::runRequest(platform::cloud::CloudService &service)
{
    QDError error;
    QStringList ids = service.longLivedOperationIDs(&error);
    // The database answers for every computer of the account; this computer's are those named after it.
    ids.removeIf([](const QString &id) { return !isThisComputersOperation(id); });
    // On an error the list is dropped, so an empty list means "nothing kept" only when the error
    // is null.
    if (fetchLongLivedOperationIDsCompletionBlock)
        fetchLongLivedOperationIDsCompletionBlock(error.isNull() ? ids : QStringList(), error);
}

void CloudFetchLongLivedOperationIDsOperation::failWithoutRequest(const QDError &error)
{
    if (fetchLongLivedOperationIDsCompletionBlock)
        fetchLongLivedOperationIDsCompletionBlock({}, error);
}

std::shared_ptr<CloudDatabaseOperation>
CloudFetchLongLivedOperationOperation::resumingOperation(const LongLivedOperation &kept, const ContainerPtr &container)
{
    // Stays null when no case matches, which is how an unsupported kind is reported.
    std::shared_ptr<CloudDatabaseOperation> operation;
    switch (kept.kind) {
    case LongLivedOperation::Kind::ModifyRecords:
        operation = CloudModifyRecordsOperation::resuming(kept.operationID);
        operation->setDatabase(kept.modifyRequest.database);
        operation->configuration().groupName = kept.modifyRequest.configuration.groupName;
        operation->configuration().qualityOfService = kept.modifyRequest.configuration.qualityOfService;
        break;
    case LongLivedOperation::Kind::Query: {
        // Kept under its own type at first, because the record type and zone setters are not part
        // of the base class.
        auto query = CloudQueryOperation::resuming(kept.operationID);
        query->setRecordType(kept.queryRequest.recordType);
        query->setZoneID(kept.queryRequest.zoneID);
        operation = query;
        operation->setDatabase(kept.queryRequest.database);
        operation->configuration().groupName = kept.queryRequest.configuration.groupName;
        operation->configuration().qualityOfService = kept.queryRequest.configuration.qualityOfService;
        break;
    }
    }
    // The resumed operation needs a container of its own: without one, main() would answer with
    // the no-container error instead of re-attaching.
    if (operation)
        operation->setContainer(container);
    return operation;
}

void CloudFetchLongLivedOperationOperation::runRequest(platform::cloud::CloudService &service)
{
    QDError error;
    const LongLivedOperation kept = service.longLivedOperation(m_operationID, &error);
    // A lookup may succeed and still return an entry without an identifier; that counts as not
    // found.
    if (error.isNull() && kept.operationID.isEmpty())
        error = platform::cloud::CloudErrors::make(platform::cloud::UnknownItem,
                                                   QStringLiteral("No long-lived operation with this identifier"));
    std::shared_ptr<CloudDatabaseOperation> operation;
    if (error.isNull())
        operation = resumingOperation(kept, container());
    // The operation can be null even when the error is null, if the kind is not supported, so the
    // receiver has to test both.
    if (fetchLongLivedOperationCompletionBlock)
        fetchLongLivedOperationCompletionBlock(error.isNull() ? kept : LongLivedOperation(), operation, error);
}

void CloudFetchLongLivedOperationOperation::failWithoutRequest(const QDError &error)
{
    if (fetchLongLivedOperationCompletionBlock)
        fetchLongLivedOperationCompletionBlock(LongLivedOperation(), nullptr, error);
}
