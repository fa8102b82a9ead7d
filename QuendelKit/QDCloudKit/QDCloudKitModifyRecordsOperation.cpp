#include "QuendelKit/QDCloudKit/QDCloudKitModifyRecordsOperation.h"

#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"
#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/LabelAdditions.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Clock.h"
#include "platform/core/UserDefaults.h"
#include "platform/kvstore/KeyValueStore.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/Model.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreCoordinator.h"

#include <QSet>

using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::Operation;
using platform::core::QDError;
using platform::store::ManagedObjectID;
namespace cloud = platform::cloud;

namespace {

QString recordNameList(const QList<Record> &records)
{
    QStringList names;
    for (const Record &record : records)
        names << record.recordID().recordName();
    return names.join(QLatin1Char(','));
}

double modifiedAtSeconds(const Record &record)
{
    const QDateTime date = record.value(NSManagedObjectQDBase::ModifiedAtKey).toDate();
    return date.isValid() ? double(date.toMSecsSinceEpoch()) / 1000.0 : 0.0;
}

bool carriesFile(const Record &record)
{
    return !record.value(NSManagedObjectQDBaseCloudRecord::FileAssetField).isNull();
}

// Whether the record's row is in the store now, whatever the context holds of it.
bool storeHolds(platform::store::ManagedObjectContext *context, const ManagedObjectID &id)
{
    if (id.isTemporaryID() || !id.entity())
        return false;
    platform::store::FetchRequest request(id.entity()->name());
    request.setPredicate(platform::store::Predicate::in(QStringLiteral("self"),
                                                        std::vector{platform::store::ObjectRef::fromObjectID(id)}));
    request.setIncludesPendingChanges(false);
    return !context->executeFetchRequestForIDs(request).isEmpty();
}

std::function<void()> &afterRecordsReadHook()
{
    static std::function<void()> hook;
    return hook;
}

} // namespace

void QDCloudKitModifyRecordsOperation::setAfterRecordsReadHookForTesting(std::function<void()> hook)
{
    afterRecordsReadHook() = std::move(hook);
}

QDCloudKitModifyRecordsOperation::QDCloudKitModifyRecordsOperation(
    platform::store::ContextPtr mainContext, platform::store::ContextPtr privateContext,
    std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo, QList<ManagedObjectID> processingList)
    : QDCloudKitModifyOperationsBase(std::move(mainContext), std::move(privateContext), std::move(databaseInfo)),
      m_processList(std::move(processingList)), m_operationQueue(std::make_unique<platform::core::OperationQueue>()),
      m_settlingQueue(std::make_unique<platform::core::OperationQueue>()),
      m_preparingQueue(std::make_unique<platform::core::OperationQueue>())
{
    m_operationQueue->setName(OperationQueueName);
    m_operationQueue->setMaxConcurrentOperationCount(1);
    m_settlingQueue->setMaxConcurrentOperationCount(1);
    m_preparingQueue->setMaxConcurrentOperationCount(1);
    setModifyOperationCreatedDate(platform::core::Clock::now());
    setRowsTaken(m_processList);
}

QDCloudKitModifyRecordsOperation::~QDCloudKitModifyRecordsOperation() = default;

void QDCloudKitModifyRecordsOperation::setOperationCompletionSaveContextBlock(Completion completion)
{
    std::lock_guard lock(m_mutex);
    m_completion = std::move(completion);
}

QList<ManagedObjectID> QDCloudKitModifyRecordsOperation::processList() const
{
    std::lock_guard lock(m_mutex);
    return m_processList;
}

std::shared_ptr<CloudModifyRecordsOperation> QDCloudKitModifyRecordsOperation::recordOperation() const
{
    std::lock_guard lock(m_mutex);
    return m_recordOperation.lock();
}

void QDCloudKitModifyRecordsOperation::setRecordOperation(std::shared_ptr<CloudModifyRecordsOperation> operation)
{
    std::lock_guard lock(m_mutex);
    m_recordOperation = operation;
    m_attachedOperation = std::move(operation);
    m_attached = m_attachedOperation != nullptr;
    if (m_attached)
        settleRowsOfKeptRequest();
}

std::shared_ptr<QDCloudKitModifyRecordsOperation> QDCloudKitModifyRecordsOperation::mergeModifyOperation() const
{
    std::lock_guard lock(m_mutex);
    return m_mergeModifyOperation;
}

void QDCloudKitModifyRecordsOperation::waitUntilAllWorkIsFinished()
{
    waitUntilFinished();
    m_operationQueue->waitUntilAllOperationsAreFinished();
    m_settlingQueue->waitUntilAllOperationsAreFinished();
    if (auto merged = mergeModifyOperation())
        merged->waitUntilAllWorkIsFinished();
    m_operationQueue->waitUntilAllOperationsAreFinished();
    m_settlingQueue->waitUntilAllOperationsAreFinished();
    m_preparingQueue->waitUntilAllOperationsAreFinished();
}

void QDCloudKitModifyRecordsOperation::completeWith(const QDError &error)
{
    // A batch made ready for a request that will not be sent gives its rows back.
    withdrawPreparedBatch();
    storeLastSaveDate();
    Completion completion;
    {
        std::lock_guard lock(m_mutex);
        completion = std::move(m_completion);
        m_completion = nullptr;
    }
    if (completion)
        completion(error);
}

cloud::RecordZoneID QDCloudKitModifyRecordsOperation::recordZoneID() const
{
    const RecordID share = databaseInfo() ? databaseInfo()->shareRecordID() : RecordID();
    if (!share.isNull())
        return share.zoneID();
    if (databaseInfo() && databaseInfo()->privateRecordZone())
        return databaseInfo()->privateRecordZone()->zoneID;
    return cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName);
}

bool QDCloudKitModifyRecordsOperation::isOnline() const
{
    const auto container = databaseInfo() ? databaseInfo()->defaultQDCloudKitContainer() : nullptr;
    return container && container->isReachable();
}

void QDCloudKitModifyRecordsOperation::main()
{
    std::shared_ptr<CloudModifyRecordsOperation> attached;
    {
        std::lock_guard lock(m_mutex);
        if (m_attached)
            attached = std::move(m_attachedOperation);
    }
    if (attached) {
        attached->configuration().qualityOfService = cloud::QualityOfService::UserInitiated;
        auto self = std::static_pointer_cast<QDCloudKitModifyRecordsOperation>(shared_from_this());
        const std::weak_ptr<CloudModifyRecordsOperation> weakAttached = attached;
        attached->modifyRecordsCompletionBlock =
            [self, weakAttached](const QList<Record> &saved, const QList<RecordID> &deleted, const QDError &error) {
                const auto attached = weakAttached.lock();
                QDLogInfo(QStringLiteral(
                              "CKModifyRecordsOperation: completionBlock from long-lived - %1 savedRecords, %2 deletes")
                              .arg(saved.size())
                              .arg(deleted.size()));
                self->answerArrived(saved, deleted, error, attached ? attached->operationID() : QString(), false);
            };
        m_operationQueue->addOperation(attached);
        return;
    }

    const QList<ManagedObjectID> items = processList();
    if (items.size() > MaximumBatchSize) {
        m_shouldRetry = true;
        m_batchSize = MaximumBatchSize;
    }
    const auto operations = createUnderlyingCKModifyRecordsOperationWithProcessList(items, m_batchSize);
    if (operations.empty()) {
        saveChangesToPrivateQueueOnCompletion(true);
        return;
    }
    m_operationQueue->addOperations(operations, false);
    prepareNextBatch();
    for (const auto &operation : operations)
        operation->waitUntilFinished();
}

namespace {

// Reads the queue rows of a request, and the records they name that the context does not hold yet, with one
// fetch per entity: a read of each on its own is a read transaction of its own, which costs more than the
// record. Gives the rows whose record the context held before, which may be older than the store.
QSet<ManagedObjectID> readRowsAndRecords(platform::store::ManagedObjectContext *context,
                                         const QList<ManagedObjectID> &items, quint64 limit)
{
    using platform::store::ObjectRef;
    QSet<ManagedObjectID> held;
    const auto coordinator = context->persistentStoreCoordinator();
    if (!coordinator)
        return held;
    std::vector<ObjectRef> rows;
    for (const ManagedObjectID &id : items) {
        if (limit > 0 && rows.size() >= limit)
            break;
        rows.push_back(ObjectRef::fromObjectID(id));
    }
    platform::store::FetchRequest rowRequest(QDCloudProcessItem::EntityName);
    rowRequest.setPredicate(platform::store::Predicate::in(QStringLiteral("self"), rows));
    QHash<QString, std::vector<ObjectRef>> records;
    for (platform::store::ManagedObject *object : context->executeFetchRequest(rowRequest)) {
        auto *row = dynamic_cast<QDCloudProcessItem *>(object);
        if (!row || row->operationType() == QDCloudProcessItem::Delete)
            continue;
        const ManagedObjectID id = coordinator->managedObjectIDForURIRepresentation(QUrl(row->objectLocalURL()));
        if (id.isNull() || !id.entity())
            continue;
        if (context->objectRegisteredForID(id))
            held.insert(row->objectID());
        else
            records[id.entity()->name()].push_back(ObjectRef::fromObjectID(id));
    }
    const auto &model = coordinator->managedObjectModel();
    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        platform::store::FetchRequest request(it.key());
        request.setPredicate(platform::store::Predicate::in(QStringLiteral("self"), it.value()));
        // The lists a record carries as references come with the records, a query per list and not per record.
        QStringList lists;
        if (const platform::store::EntityDescription *entity = model->entity(it.key()))
            for (const platform::store::RelationshipDescription &relationship : entity->relationships())
                if (relationship.toMany && ManagedObjectCloudKit::relationshipHasField(*entity, relationship))
                    lists << relationship.name;
        request.setRelationshipKeyPathsForPrefetching(lists);
        context->executeFetchRequest(request);
    }
    return held;
}

} // namespace

std::vector<std::shared_ptr<Operation>>
QDCloudKitModifyRecordsOperation::createUnderlyingCKModifyRecordsOperationWithProcessList(
    const QList<ManagedObjectID> &items, quint64 limit)
{
    Batch batch = buildBatch(items, limit);
    m_countAssetUpload += batch.files;
    return std::move(batch.operations);
}

QDCloudKitModifyRecordsOperation::Batch
QDCloudKitModifyRecordsOperation::buildBatch(const QList<ManagedObjectID> &items, quint64 limit, bool current)
{
    Batch batch;
    QList<Record> inserts;
    QList<Record> updates;
    QList<RecordID> deletes;
    std::vector<std::shared_ptr<Operation>> extra;
    bool missing = false;
    const cloud::RecordZoneID zone = recordZoneID();
    const std::optional<cloud::Reference> parent = [this]() -> std::optional<cloud::Reference> {
        const cloud::Reference team = databaseInfo() ? databaseInfo()->teamRecordReference() : cloud::Reference();
        return team.isNull() ? std::nullopt : std::optional<cloud::Reference>(team);
    }();

    auto context = privateContext();
    context->performAndWait([&] {
        const QSet<ManagedObjectID> heldBefore = readRowsAndRecords(context.get(), items, limit);
        if (afterRecordsReadHook())
            afterRecordsReadHook()();
        quint64 taken = 0;
        for (const ManagedObjectID &id : items) {
            if (limit > 0 && taken >= limit)
                break;
            ++taken;
            {
                std::lock_guard lock(m_mutex);
                m_batched.insert(id);
            }
            batch.taken << id;
            auto *row = dynamic_cast<QDCloudProcessItem *>(context->objectWithID(id));
            if (!row)
                continue;
            if (row->operationType() == QDCloudProcessItem::Delete) {
                if (row->objectCloudID().isEmpty())
                    continue;
                deletes << RecordID(row->objectCloudID(), zone);
                row->setOperationStatus(QDCloudProcessItem::Uploading);
                continue;
            }
            // An object this context already held may be older than the store; one it reads now is not.
            platform::store::ManagedObject *found = row->managedObjectForOperation();
            if (found && heldBefore.contains(id))
                context->refreshObject(found, false);
            const bool isInsert = row->operationType() == QDCloudProcessItem::Insert;
            if (found && !ManagedObjectCloudKit::linkedRecordsCanBeRead(found, isInsert ? QStringList()
                                                                                         : row->changedKeys())) {
                // A deletion stored since the read took a record this one links to, and perhaps, by the delete
                // rules, this one too: sent as read, it would reach the other devices without that link, owned
                // by nothing. What the store holds now is sent, if anything. (A row that still names a record
                // the store lacks goes as it reads, without the link, as it always did.)
                context->refreshObject(found, false);
                if (!storeHolds(context.get(), found->objectID()))
                    found = nullptr;
            }
            auto *object = dynamic_cast<NSManagedObjectQDBase *>(found);
            if (!object) {
                QDLogWarn(QStringLiteral("QDCloudKitModifyRecordsOp: object not found (might have been deleted) - "
                                         "should mark status as Error"));
                row->setOperationStatus(QDCloudProcessItem::PersistentError);
                missing = true;
                continue;
            }
            if (isInsert) {
                QDLogInfo(QStringLiteral("QDCloudKitModifyRecordsOp - Insert %1").arg(row->objectCloudID()));
                const Record record = NSManagedObjectQDBaseCloudRecord::recordToInsert(object, zone, parent);
                if (record.isNull())
                    continue;
                inserts << record;
                row->setOperationStatus(QDCloudProcessItem::Uploading);
                if (carriesFile(record))
                    ++batch.files;
                continue;
            }
            const QStringList keys = row->changedKeys();
            if (keys.isEmpty()) {
                QDLogWarn(QStringLiteral("OperationType is Update but no properties"));
                continue;
            }
            QDLogInfo(QStringLiteral("QDCloudKitModifyRecordsOp - update %1 with keys = %2")
                          .arg(row->objectCloudID(), keys.join(QLatin1Char(','))));
            const Record record = NSManagedObjectQDBaseCloudRecord::recordToUpdate(object, keys);
            if (!record.isNull()) {
                updates << record;
                row->setOperationStatus(QDCloudProcessItem::Uploading);
                if (carriesFile(record))
                    ++batch.files;
                continue;
            }
            auto steps = fetchAndUpdateRecordWithOperation(id, object, keys);
            if (!steps.empty()) {
                row->setOperationStatus(QDCloudProcessItem::Uploading);
                extra.insert(extra.end(), steps.begin(), steps.end());
            }
        }
        // Saved in the same turn of the context: an answer settled meanwhile would otherwise find these rows
        // changed and not saved, and weigh each of its fetches against every one of them.
        if (!inserts.isEmpty() || !updates.isEmpty() || !deletes.isEmpty() || missing)
            saveChangesToPrivateQueue();
    });

    std::vector<std::shared_ptr<Operation>> &operations = batch.operations;
    operations = extra;
    if (!inserts.isEmpty() || !updates.isEmpty() || !deletes.isEmpty()) {
        QDLogInfo(QStringLiteral("❗️QDCloudKitModifyRecordsOp: %1 inserts, %2 updates, %3 deletes ❗️")
                      .arg(inserts.size())
                      .arg(updates.size())
                      .arg(deletes.size()));
        auto request = makeRequest(inserts, updates, deletes, LabelAdditions::ModifyRecordsOperation, current);
        if (!operations.empty())
            request->addDependency(operations.back());
        operations.push_back(request);
    }
    return batch;
}

void QDCloudKitModifyRecordsOperation::prepareNextBatch()
{
    if (!m_shouldRetry || m_batchSize == 0)
        return;
    auto self = std::static_pointer_cast<QDCloudKitModifyRecordsOperation>(shared_from_this());
    m_preparingQueue->addOperation(platform::core::BlockOperation::create([self] {
        if (!self->isOnline())
            return;
        // Made of rows no batch of this operation took: whatever the answer in flight does to its own rows,
        // these are not among them.
        Batch batch = self->buildBatch(self->initialRows(), self->m_batchSize, false);
        std::lock_guard lock(self->m_mutex);
        self->m_prepared = std::move(batch);
    }));
}

std::optional<QDCloudKitModifyRecordsOperation::Batch> QDCloudKitModifyRecordsOperation::takePreparedBatch()
{
    m_preparingQueue->waitUntilAllOperationsAreFinished();
    std::lock_guard lock(m_mutex);
    std::optional<Batch> batch = std::move(m_prepared);
    m_prepared.reset();
    return batch;
}

void QDCloudKitModifyRecordsOperation::withdrawPreparedBatch()
{
    const std::optional<Batch> batch = takePreparedBatch();
    if (!batch || batch->taken.isEmpty())
        return;
    // Its rows were never sent: they are Initial again, and the next batch of this operation may take them.
    bool changed = false;
    auto context = privateContext();
    context->performAndWait([&] {
        for (const ManagedObjectID &id : batch->taken) {
            auto *row = dynamic_cast<QDCloudProcessItem *>(context->objectWithID(id));
            if (row && row->operationStatus() == QDCloudProcessItem::Uploading) {
                row->setOperationStatus(QDCloudProcessItem::Initial);
                changed = true;
            }
        }
    });
    {
        std::lock_guard lock(m_mutex);
        for (const ManagedObjectID &id : batch->taken)
            m_batched.remove(id);
    }
    if (changed)
        saveChangesToPrivateQueue();
}

void QDCloudKitModifyRecordsOperation::noteRecordsSaved()
{
    std::lock_guard lock(m_mutex);
    m_lastSaveDate = platform::core::Clock::now();
}

void QDCloudKitModifyRecordsOperation::storeLastSaveDate()
{
    QDateTime when;
    {
        std::lock_guard lock(m_mutex);
        std::swap(when, m_lastSaveDate);
    }
    if (!when.isValid())
        return;
    // The date of the last answer that saved anything, written once when the upload ends: every write of the
    // defaults and of the key-value store goes to the disk.
    platform::core::UserDefaults::standardUserDefaults()->setObject(when, LastSaveDateKey);
    if (const auto kvs = platform::kvstore::KeyValueStore::defaultStore()) {
        kvs->setObject(LastSaveDateKVSKey, when);
        kvs->synchronize();
    }
}

std::shared_ptr<CloudModifyRecordsOperation> QDCloudKitModifyRecordsOperation::makeCKModificationOperation(
    const QList<Record> &inserted, const QList<Record> &updated, const QList<RecordID> &deleted, const QString &label)
{
    return makeRequest(inserted, updated, deleted, label, true);
}

std::shared_ptr<CloudModifyRecordsOperation>
QDCloudKitModifyRecordsOperation::makeRequest(const QList<Record> &inserted, const QList<Record> &updated,
                                              const QList<RecordID> &deleted, const QString &label, bool current)
{
    auto request = std::make_shared<CloudModifyRecordsOperation>(inserted + updated, deleted);
    if (databaseInfo()) {
        request->setContainer(databaseInfo()->defaultQDCloudKitContainer());
        request->setDatabase(databaseInfo()->userCloudDatabase().value_or(cloud::DatabaseScope::Private));
    }
    request->configuration().qualityOfService = cloud::QualityOfService::UserInteractive;
    request->configuration().longLived = true;
    request->setOperationID(CloudDatabaseOperation::newLongLivedOperationID(modifyOperationCreatedDate()));
    LabelAdditions::applyLabelToOperation(request->configuration(), label);

    auto self = std::static_pointer_cast<QDCloudKitModifyRecordsOperation>(shared_from_this());
    request->longLivedOperationWasPersistedBlock = [self](const QString &operationID) {
        // Written beside the request rather than before it: the service lists the requests it keeps, so a
        // program that ends before this write still finds the request at its next launch. Every answer waits
        // for the settling queue first, so the identifier is kept before its answer forgets it.
        self->m_settlingQueue->addOperation(platform::core::BlockOperation::create(
            [self, operationID] { self->saveLongLivedOperationID(operationID); }));
    };
    request->perRecordCompletionBlock = [](const Record &record, const QDError &error) {
        if (error.isNull() && !(record.recordType() == QStringLiteral("Person") &&
                                !record.value(NSManagedObjectQDBaseCloudRecord::PrivateImageField).isNull()))
            QDLogVerbose(QStringLiteral("CKModifyRecordsOperation: perRecordCompletionBlock recordID - %1")
                             .arg(record.recordID().recordName()));
    };
    std::weak_ptr<CloudModifyRecordsOperation> weakRequest = request;
    const bool batch = label == LabelAdditions::ModifyRecordsOperation;
    request->modifyRecordsCompletionBlock = [self, weakRequest, batch](const QList<Record> &saved,
                                                                       const QList<RecordID> &deleted,
                                                                       const QDError &error) {
        const auto request = weakRequest.lock();
        const QString operationID = request ? request->operationID() : QString();
        if (request) {
            // The answer is of this request, whichever batch was made ready since.
            std::lock_guard lock(self->m_mutex);
            self->m_recordOperation = request;
        }
        QDLogInfo(
            QStringLiteral("CKModifyRecordsOperation: completionBlock - operationID = %1, %2 savedRecords, %3 deletes")
                .arg(operationID)
                .arg(saved.size())
                .arg(deleted.size()));
        self->answerArrived(saved, deleted, error, operationID, batch);
    };
    // A request made ready ahead becomes the current one when it is answered: until then, the answer in flight
    // is of another.
    if (current) {
        std::lock_guard lock(m_mutex);
        m_recordOperation = request;
    }
    return request;
}

void QDCloudKitModifyRecordsOperation::answerArrived(const QList<Record> &savedRecords,
                                                     const QList<RecordID> &deletedRecordIDs, const QDError &error,
                                                     const QString &operationID, bool batch)
{
    // The rows of the batch before are settled first: what comes next depends on them.
    m_settlingQueue->waitUntilAllOperationsAreFinished();
    // Once an answer could not be stored, the next request would meet the same full store: its rows wait for
    // the next upload, which settles the kept answer first.
    if (batch && error.isNull() && m_shouldRetry && !m_answerNotStored && isOnline()) {
        // The rows of this answer are Uploading, so the next batch is made of other rows whatever the answer
        // does to them. Its files are told when its own answer is settled.
        const quint64 files = m_countAssetUpload.exchange(0);
        std::optional<Batch> next = takePreparedBatch();
        if (!next)
            next = buildBatch(initialRows(), m_batchSize);
        m_countAssetUpload += next->files;
        if (!next->operations.empty()) {
            auto self = std::static_pointer_cast<QDCloudKitModifyRecordsOperation>(shared_from_this());
            m_settlingQueue->addOperation(
                platform::core::BlockOperation::create([self, savedRecords, deletedRecordIDs, error, operationID, files] {
                    self->modifyRecordsCompletionBlockCalled(savedRecords, deletedRecordIDs, error, operationID);
                    self->reportUploadedFiles(files);
                }));
            m_operationQueue->addOperations(next->operations, false);
            prepareNextBatch();
            return;
        }
        m_countAssetUpload += files;
    } else {
        withdrawPreparedBatch();
    }
    modifyRecordsCompletionBlockCalled(savedRecords, deletedRecordIDs, error, operationID);
    reportUploadedFiles(m_countAssetUpload.exchange(0));
    completionStep();
}

void QDCloudKitModifyRecordsOperation::reportUploadedFiles(quint64 files)
{
    // Files go up with their request, so progress is told per request.
    if (files > 0 && uploadTotalProgress)
        uploadTotalProgress(1.0);
}

void QDCloudKitModifyRecordsOperation::modifyRecordsCompletionBlockCalled(const QList<Record> &savedRecords,
                                                                          const QList<RecordID> &deletedRecordIDs,
                                                                          const QDError &error,
                                                                          const QString &operationID)
{
    if (!error.isNull()) {
        QDLogError(QStringLiteral("CKModifyRecordsOperation error = %1").arg(error.toString()));
        const QDError result = processCloudKitError(error, false);
        if (result.domain() == QuendelCloudKitErrorDomain && result.code() == QDCloudKitErrors::ModifyFinishedError) {
            const QVariantMap details = result.userInfo();
            const auto merged = details.value(MergedUploadAgainKey).value<QList<Record>>();
            const auto again = details.value(UploadAgainKey).value<QList<RecordID>>();
            const auto uploaded = details.value(MarkUploadedKey).value<QList<Record>>();
            if (!uploaded.isEmpty())
                markRecordsAsUploaded(uploaded, true);
            if (!again.isEmpty())
                markRecordIDsToReupload(again);
            if (!merged.isEmpty())
                uploadMergedCKRecords(merged);
            if (!saveChangesToPrivateQueue()) {
                // As below: the records the cloud holds are settled before the next upload; the others are
                // still pending in the store and go again.
                privateContext()->performAndWait([&] { privateContext()->rollback(); });
                if (!uploaded.isEmpty())
                    keepAnswerToSettleLater(uploaded, {}, true, operationID);
                m_answerNotStored = true;
                return;
            }
        } else {
            saveChangesToPrivateQueue();
        }
    } else {
        QList<QDCloudProcessItem *> settled;
        QList<ManagedObjectID> settledIDs;
        const bool answered = !savedRecords.isEmpty() || !deletedRecordIDs.isEmpty();
        bool stored = true;
        privateContext()->performAndWait([&] {
            settled = markRecordsAsUploaded(savedRecords, m_takesSavedValues);
            settled += markRecordsIDsAsDeleted(deletedRecordIDs);
            for (QDCloudProcessItem *row : settled)
                settledIDs << row->objectID();
            // Saved in the same turn of the context: the next batch, made ready meanwhile, would otherwise read
            // these rows and records changed and not saved, and weigh each of its fetches against them.
            if (answered)
                stored = saveChangesToPrivateQueue();
            // Nothing half settled stays in the context for a later save to take: the answer is kept instead.
            if (!stored)
                privateContext()->rollback();
        });
        if (!stored) {
            keepAnswerToSettleLater(savedRecords, deletedRecordIDs, m_takesSavedValues, operationID);
            // Sent again now, they would meet the same full store, again and again: the next upload takes
            // them up, after the answer kept.
            m_answerNotStored = true;
            return;
        }
        {
            const QSet<ManagedObjectID> gone(settledIDs.cbegin(), settledIDs.cend());
            std::lock_guard lock(m_mutex);
            m_processList.removeIf([&gone](const ManagedObjectID &id) { return gone.contains(id); });
        }
        if (answered)
            noteRecordsSaved();
    }
    // An answer lost on the way (the network, a busy or unavailable service) leaves the request running on
    // the service: it is kept, so the next launch re-attaches to it and settles its rows.
    const bool answerLost = QDCloudKitErrors::answerMayBeKept(error);
    if (!answerLost)
        removeLongLivedOperationID(operationID);
    else if (!operationID.isEmpty())
        keepLostAnswerToAskFor(operationID, m_takesSavedValues);
}

void QDCloudKitModifyRecordsOperation::saveChangesToPrivateQueueOnCompletion(bool complete)
{
    saveChangesToPrivateQueue();
    if (complete)
        completeWith(QDError());
}

void QDCloudKitModifyRecordsOperation::completionStep()
{
    if (!m_shouldRetry || m_answerNotStored)
        saveChangesToPrivateQueueOnCompletion(true);
    else
        checkUploadingItemsAgain();
}

void QDCloudKitModifyRecordsOperation::checkUploadingItemsAgain()
{
    if (!isOnline()) {
        completeWith(QDError(QuendelCloudKitErrorDomain, QDCloudKitErrors::ModifyReplayError));
        return;
    }
    if (processList().isEmpty()) {
        saveChangesToPrivateQueueOnCompletion(true);
        return;
    }
    // A request of this upload whose answer was lost may have been carried out: its rows are settled by the
    // result the service kept, not sent again over what another device wrote after it.
    settleKeptAnswers(mainContext(), privateContext(), databaseInfo());
    const QList<ManagedObjectID> initial = initialRows();
    QDLogInfo(QStringLiteral("CKModifyRecordsOperation - checkUploadingItemsAgain - replay operations count = %1")
                  .arg(initial.size()));
    const auto operations = createUnderlyingCKModifyRecordsOperationWithProcessList(initial, m_batchSize);
    if (operations.empty()) {
        saveChangesToPrivateQueueOnCompletion(true);
        return;
    }
    m_operationQueue->addOperations(operations, false);
    prepareNextBatch();
}

QList<ManagedObjectID> QDCloudKitModifyRecordsOperation::initialRows()
{
    QList<ManagedObjectID> items;
    QSet<ManagedObjectID> batched;
    {
        std::lock_guard lock(m_mutex);
        items = m_processList;
        batched = m_batched;
    }
    QList<ManagedObjectID> initial;
    auto context = privateContext();
    context->performAndWait([&] {
        for (const ManagedObjectID &id : items) {
            auto *row = dynamic_cast<QDCloudProcessItem *>(context->objectWithID(id));
            if (!row)
                continue;
            // A row an earlier run left Uploading (its request died with the program, or its answer never
            // came) was taken to be sent again like an Initial one, and waits for its batch as they do.
            const qint64 status = row->operationStatus();
            if (status == QDCloudProcessItem::Initial ||
                (status == QDCloudProcessItem::Uploading && !batched.contains(id)))
                initial << id;
        }
    });
    return initial;
}

std::vector<std::shared_ptr<Operation>> QDCloudKitModifyRecordsOperation::fetchAndUpdateRecordWithOperation(
    const ManagedObjectID &item, platform::store::ManagedObject *object, const QStringList &keys)
{
    auto context = privateContext();
    QString recordName;
    ManagedObjectID objectID;
    context->performAndWait([&] {
        if (auto *row = dynamic_cast<QDCloudProcessItem *>(context->objectWithID(item)))
            recordName = row->objectCloudID();
        if (object)
            objectID = object->objectID();
    });
    if (recordName.isEmpty() || objectID.isNull())
        return {};
    const RecordID recordID(recordName, recordZoneID());
    auto fetched = std::make_shared<Record>();
    auto self = std::static_pointer_cast<QDCloudKitModifyRecordsOperation>(shared_from_this());

    // The service answers synchronously, so the fill below always sees the fetched record.
    auto fetch = platform::core::BlockOperation::create([self, recordID, fetched] {
        const auto container = self->databaseInfo() ? self->databaseInfo()->defaultQDCloudKitContainer() : nullptr;
        if (!container)
            return;
        const auto database = self->databaseInfo()->userCloudDatabase().value_or(cloud::DatabaseScope::Private);
        const cloud::FetchRecordsResult result = container->fetchRecords(database, {recordID});
        for (const Record &record : result.records) {
            if (record.recordID().recordName() != recordID.recordName())
                continue;
            QDLogInfo(QStringLiteral("CKModifyRecordsOperation - fetchAndUpdateRecordWithOperation ... "
                                     "perRecordCompletionBlock called with record = %1")
                          .arg(record.recordID().recordName()));
            *fetched = record;
        }
    });

    auto toSend = std::make_shared<Record>();
    auto fill = platform::core::BlockOperation::create([self, context, objectID, keys, fetched, toSend] {
        if (fetched->isNull())
            return;
        context->performAndWait([&] {
            auto *target = dynamic_cast<NSManagedObjectQDBase *>(context->objectWithID(objectID));
            if (!target)
                return;
            // The local edit is what is being sent: keep its values, take everything else from the server.
            QVariantMap local;
            for (const QString &key : keys)
                local.insert(key, target->value(key));
            // The server's record is whole: what it lacks was cleared there.
            NSManagedObjectQDBaseCloudRecord::FillOptions options;
            options.complete = true;
            options.keepLocal = keys;
            NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithCKRecord(target, *fetched, options);
            for (auto it = local.cbegin(); it != local.cend(); ++it)
                target->setValue(it.key(), it.value());
            // The server's whole record goes back with the local values written over it, so the fields this
            // device did not touch stay as the server has them.
            const Record change = NSManagedObjectQDBaseCloudRecord::recordToUpdate(target, keys);
            if (change.isNull())
                return;
            Record merged = *fetched;
            for (const QString &key : change.changedKeys())
                merged.setValue(key, change.value(key));
            *toSend = merged;
        });
    });
    fill->addDependency(fetch);

    auto send = platform::core::BlockOperation::create([self, toSend] {
        if (toSend->isNull())
            return;
        auto request = self->makeCKModificationOperation({}, {*toSend}, {}, LabelAdditions::UploadFetchedRecords);
        request->start();
    });
    send->addDependency(fill);
    return {fetch, fill, send};
}

void QDCloudKitModifyRecordsOperation::resendThroughFetch(const QList<RecordID> &recordIDs)
{
    for (const RecordID &recordID : recordIDs) {
        const QList<QDCloudProcessItem *> rows = getQDOperationsForCloudID(recordID.recordName());
        if (rows.isEmpty())
            continue;
        ManagedObjectID itemID;
        platform::store::ManagedObject *object = nullptr;
        QStringList keys;
        privateContext()->performAndWait([&] {
            QDCloudProcessItem *row = rows.first();
            itemID = row->objectID();
            object = row->managedObjectForOperation();
            for (QDCloudProcessItem *each : rows)
                for (const QString &key : each->changedKeys())
                    if (!keys.contains(key))
                        keys << key;
            if (keys.isEmpty() && object) {
                // An insert names no keys: every field of the record is the local edit.
                if (auto *synced = dynamic_cast<NSManagedObjectQDBase *>(object))
                    keys =
                        NSManagedObjectQDBaseCloudRecord::ckRecordFromManagedObjectWithRecordZoneID(synced).allKeys();
            }
        });
        const auto steps = fetchAndUpdateRecordWithOperation(itemID, object, keys);
        for (const auto &step : steps)
            m_operationQueue->addOperation(step);
    }
}

QDError QDCloudKitModifyRecordsOperation::processCloudKitError(const QDError &error, bool ignoreChangeTag)
{
    QDError result = QDCloudKitErrors::processCloudKitError(error);
    const qint64 code = error.code();
    if (!result.isNull()) {
        // whole request failed: the rows stay Uploading and go with the next upload
    } else if (code == cloud::LimitExceeded) {
        QDLogError(QStringLiteral("🚨🚨 CKModifyRecordsOperation - CKErrorLimitExceeded 🚨🚨"));
        const auto request = recordOperation();
        const QList<Record> records = request ? request->recordsToSave() : QList<Record>();
        const QList<RecordID> deletions = request ? request->recordIDsToDelete() : QList<RecordID>();
        // Deletions count against the limit as saves do: a request refused for its size goes again, halved,
        // with all of its items, and only an item that is refused alone is given up.
        const qsizetype items = records.size() + deletions.size();
        if (items == 1) {
            markRecordIDAsPermanentError(records.isEmpty() ? deletions.first() : records.first().recordID());
        } else {
            markRecordsToReupload(records);
            markRecordIDsToReupload(deletions);
            m_batchSize = std::max<quint64>(1, quint64(items) / 2);
        }
        saveChangesToPrivateQueue();
        m_shouldRetry = true;
    } else if (code == cloud::PartialFailure && !cloud::CloudErrors::recordErrors(error).isEmpty()) {
        const cloud::RecordErrors items = cloud::CloudErrors::recordErrors(error);
        QDLogInfo(QStringLiteral("CKModifyRecordsOperation:processCloudKitError - count of partial errors = %1")
                      .arg(items.size()));
        qint64 ownCode = QDCloudKitErrors::ModifyFinishedError;
        QList<Record> merged;
        QList<RecordID> again;
        QList<Record> uploaded;
        QList<RecordID> refetch;
        bool zoneFailure = false;
        bool zoneGone = false;
        for (auto it = items.cbegin(); it != items.cend(); ++it) {
            const RecordID &recordID = it.key();
            const QDError &item = it.value();
            QDLogInfo(QStringLiteral(
                          "CKModifyRecordsOperation:processCloudKitError - partial errorRecordID = %1, dictionary = %2")
                          .arg(recordID.recordName(), item.toString()));
            const qint64 itemCode = item.code();
            const Record server = cloud::CloudErrors::serverRecord(item);
            switch (itemCode) {
            case cloud::ReferenceViolation:
            case cloud::ZoneNotFound:
            case cloud::UserDeletedZone:
                // Decided after the visit, so the other records are still settled whatever the order.
                zoneFailure = true;
                zoneGone = zoneGone || itemCode != cloud::ReferenceViolation;
                break;
            case cloud::NetworkFailure:
            case cloud::NetworkUnavailable:
                QDLogWarn(QStringLiteral("CKModifyRecordsOperation: processCloudKitError - CKErrorNetworkFailure"));
                again << recordID;
                m_shouldRetry = true;
                ownCode = QDCloudKitErrors::ModifyReplayError;
                break;
            case cloud::InvalidArguments:
            case cloud::UnknownItem:
                QDLogError(QStringLiteral("🚨🚨 CKModifyRecordsOperation:processCloudKitError - partial error dictionary "
                                          "for InvalidArguements = %1, recordName = %2 🚨🚨")
                               .arg(item.toString(), recordID.recordName()));
                markRecordIDAsPermanentError(recordID);
                break;
            case cloud::ServerRecordChanged: {
                const Record client = cloud::CloudErrors::clientRecord(item);
                const Record ancestor = cloud::CloudErrors::ancestorRecord(item);
                if (server.isNull()) {
                    // Without the server's copy there is nothing to merge onto: fetch it, then send again.
                    refetch << recordID;
                } else if (!ignoreChangeTag && ancestor.recordChangeTag().isEmpty() &&
                           client.recordChangeTag().isEmpty()) {
                    // An insert sent again: the cloud already holds it, perhaps changed by another device since.
                    // A whole insert must not overwrite those changes, nor may they drop what the user changed
                    // here after the insert was queued: the keys this device's waiting updates name go onto the
                    // cloud's copy, every other field stays as the cloud has it. No clock decides which side
                    // changed later: two devices' clocks need not agree.
                    const QStringList keys = keysUpdatedHere(recordID.recordName());
                    if (keys.isEmpty()) {
                        QDLogInfo(QStringLiteral("CKModifyRecordsOperation: no ancestor or client changeTag, so "
                                                 "probably an insert that is replaying"));
                        uploaded << server;
                    } else {
                        QDLogInfo(QStringLiteral("CKModifyRecordsOperation: an insert sent again, changed here since "
                                                 "in %1: merge those keys onto the server record")
                                      .arg(keys.join(QLatin1Char(','))));
                        Record mergedRecord = server;
                        for (const QString &key : keys)
                            mergedRecord.setValue(key, client.value(key));
                        // A changed file is named by its record's own keys, never by the file's field: the file
                        // this device holds goes along.
                        if (carriesFile(client))
                            mergedRecord.setValue(NSManagedObjectQDBaseCloudRecord::FileAssetField,
                                                  client.value(NSManagedObjectQDBaseCloudRecord::FileAssetField));
                        if (modifiedAtSeconds(server) > modifiedAtSeconds(client))
                            mergedRecord.setValue(NSManagedObjectQDBase::ModifiedAtKey,
                                                  server.value(NSManagedObjectQDBase::ModifiedAtKey));
                        merged << mergedRecord;
                    }
                } else if (settlesKeptRequest() && getQDOperationsForCloudID(recordID.recordName()).isEmpty()) {
                    // A request an earlier run kept, whose answer comes only now, when later uploads have
                    // settled every row it carried: its values are old, and what replaced them is in the cloud.
                    QDLogInfo(QStringLiteral("CKModifyRecordsOperation:processCloudKitError - the server record "
                                             "changed, and this kept request's changes were sent again since: %1")
                                  .arg(recordID.recordName()));
                } else {
                    // Another device changed the record since this device last had it. The fields this device
                    // changed go onto the server's version; every other field stays as the other device left
                    // it. No clock decides: two devices' clocks need not agree, and edits of different fields
                    // never meet. Two edits of the same field end with the one that reaches the cloud last, on
                    // every device, since the other device fetches this version.
                    QDLogInfo(QStringLiteral("CKModifyRecordsOperation:processCloudKitError - the server record "
                                             "changed ... merge the client's changed keys onto it"));
                    Record mergedRecord = server;
                    for (const QString &key : client.changedKeys())
                        mergedRecord.setValue(key, client.value(key));
                    // The record's date of change does not go back.
                    if (modifiedAtSeconds(server) > modifiedAtSeconds(client))
                        mergedRecord.setValue(NSManagedObjectQDBase::ModifiedAtKey,
                                              server.value(NSManagedObjectQDBase::ModifiedAtKey));
                    merged << mergedRecord;
                }
                break;
            }
            case cloud::BatchRequestFailed:
                if (server.isNull()) {
                    QDLogInfo(QStringLiteral("CKModifyRecordsOperation for BatchFailed - mark record to reupload - %1")
                                  .arg(recordID.recordName()));
                    again << recordID;
                    m_shouldRetry = true;
                    break;
                }
                [[fallthrough]];
            default: {
                QDLogWarn(QStringLiteral("CKModifyRecordsOperation - processError code = %1").arg(itemCode));
                const QList<ManagedObjectID> list = processList();
                privateContext()->performAndWait([&] {
                    for (const ManagedObjectID &id : list) {
                        auto *row = dynamic_cast<QDCloudProcessItem *>(privateContext()->objectWithID(id));
                        if (!row || row->objectCloudID() != recordID.recordName() ||
                            row->operationType() != QDCloudProcessItem::Insert || server.isNull())
                            continue;
                        QDLogInfo(QStringLiteral("CKModifyRecordsOperation for BatchFailed - Insert already exists on "
                                                 "server, so just mark it complete"));
                        row->setDateCompleted(platform::core::Clock::now());
                    }
                });
                break;
            }
            }
        }
        if (!refetch.isEmpty())
            resendThroughFetch(refetch);
        if (zoneFailure) {
            QVariantMap details = error.userInfo();
            details.insert(QDCloudKitErrors::ShouldShowErrorKey, true);
            details.insert(QDCloudKitErrors::ShouldSwitchOffKey, true);
            details.insert(QDCloudKitErrors::RealErrorCodeKey, error.code());
            // The user is switched off with this text: the request's own "partial failure" would not say that
            // the cloud data is gone, which a sync that meets the missing zone does say.
            if (zoneGone)
                details.insert(QDError::LocalizedDescriptionKey, QDCloudKitErrors::CloudDataDeletedText);
            result = QDError(QuendelCloudKitErrorDomain, QDCloudKitErrors::CloudDataDeletedError, details);
        } else if (!merged.isEmpty() || !again.isEmpty() || !uploaded.isEmpty()) {
            QVariantMap details;
            if (!merged.isEmpty())
                details.insert(MergedUploadAgainKey, QVariant::fromValue(merged));
            if (!again.isEmpty())
                details.insert(UploadAgainKey, QVariant::fromValue(again));
            if (!uploaded.isEmpty())
                details.insert(MarkUploadedKey, QVariant::fromValue(uploaded));
            result = QDError(QuendelCloudKitErrorDomain, ownCode, details);
        }
    }
    completeWith(result);
    return result;
}

QStringList QDCloudKitModifyRecordsOperation::keysUpdatedHere(const QString &recordName)
{
    QStringList keys;
    const QList<QDCloudProcessItem *> rows = getQDOperationsForCloudID(recordName);
    privateContext()->performAndWait([&] {
        for (QDCloudProcessItem *row : rows)
            if (row->operationType() == QDCloudProcessItem::Update)
                for (const QString &key : row->changedKeys())
                    if (!keys.contains(key))
                        keys << key;
    });
    return keys;
}

void QDCloudKitModifyRecordsOperation::uploadMergedCKRecords(const QList<Record> &records)
{
    QDLogInfo(QStringLiteral("CloudKitModifyOperationsBase: uploadMergedCKRecords count = %1 (%2)")
                  .arg(records.size())
                  .arg(recordNameList(records)));
    auto merged = std::make_shared<QDCloudKitModifyRecordsOperation>(mainContext(), privateContext(), databaseInfo(),
                                                                     QList<ManagedObjectID>());
    auto request = merged->makeCKModificationOperation({}, records, {}, LabelAdditions::UploadMergedRecords);
    merged->setRecordOperation(request);
    merged->takeRowsOf(*this);
    merged->m_takesSavedValues = true;
    {
        std::lock_guard lock(m_mutex);
        merged->m_completion = std::move(m_completion);
        m_completion = nullptr;
        m_mergeModifyOperation = merged;
    }
    m_operationQueue->addOperation(merged);
}
