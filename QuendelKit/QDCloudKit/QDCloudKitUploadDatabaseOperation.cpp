/*
 * Sends a whole local store to the cloud and writes the answers back into the local objects. The
 * run starts in main, which queues an entity walk, lets the public membership record follow it,
 * and reports once both have ended. The walk turns objects into records, groups them into batches
 * and waits for their requests; each answer stores the returned cloud fields through the private
 * context. A failed batch does not stop the others: errors gather in one list, and an empty list
 * at the end means success. Answers arrive on several threads, so the error list, file progress,
 * handlers and saved team record are guarded by one mutex. The team record requests at the end are
 * only built here, and the caller runs them.
 */
#include "QuendelKit/QDCloudKit/QDCloudKitUploadDatabaseOperation.h"

#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"
#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/LabelAdditions.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitMembershipPublicRecord.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Clock.h"
#include "platform/core/UserDefaults.h"
#include "platform/kvstore/KeyValueStore.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/Model.h"
#include "platform/store/StoreCoordinator.h"

#include <QUuid>

#include <atomic>

using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::Operation;
using platform::core::OperationQueue;
using platform::core::QDError;
using platform::store::ContextPtr;
using platform::store::ManagedObject;
namespace cloud = platform::cloud;

QDCloudKitUploadDatabaseOperation::QDCloudKitUploadDatabaseOperation(
    ContextPtr mainContext, ContextPtr privateContext, std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo)
    : QDCloudKitModifyOperationsBase(std::move(mainContext), std::move(privateContext), std::move(databaseInfo))
{
    setName(QStringLiteral("QDCloudKitUploadDatabaseOperation"));
}

// Gives the upload a private queue context of its own on the main context's store coordinator, so
// fetching and saving a large store does not occupy the main context.
std::shared_ptr<QDCloudKitUploadDatabaseOperation>
QDCloudKitUploadDatabaseOperation::initWithMainContext(const ContextPtr &mainContext,
                                                       std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo)
{
    auto context = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
    // Without a main context the new context has no coordinator; walkEntities then finds no model
    // and builds no batches.
    if (mainContext)
        context->setPersistentStoreCoordinator(mainContext->persistentStoreCoordinator());
    context->setName(PrivateContextName);
    // Only the cloud identity and system fields are written here: an edit the user saves meanwhile keeps its
    // other values.
    context->setMergePolicy(platform::store::MergePolicy::ObjectTrump);
    // The operation must be owned by a shared pointer, because main and the methods that build
    // requests call shared_from_this.
    return std::make_shared<QDCloudKitUploadDatabaseOperation>(mainContext, std::move(context), std::move(databaseInfo));
}

void QDCloudKitUploadDatabaseOperation::setUploadOperationCompletionBlock(UploadCompletion completion)
{
    // The completion is read only when the final report runs, so one set while the upload is under
    // way is still used.
    std::lock_guard lock(m_mutex);
    m_completion = std::move(completion);
}

void QDCloudKitUploadDatabaseOperation::setUploadFilesUpdateHandler(FilesUpdateHandler handler)
{
    // The handler is read as each batch is built, not when it is answered. Set it before the
    // operation starts, or batches already built will report no file progress.
    std::lock_guard lock(m_mutex);
    m_filesHandler = std::move(handler);
}

QList<QDError> QDCloudKitUploadDatabaseOperation::errorList() const
{
    std::lock_guard lock(m_mutex);
    return m_errorList;
}

void QDCloudKitUploadDatabaseOperation::appendError(const QDError &error)
{
    // Batches answer on the service's threads at the same time.
    std::lock_guard lock(m_mutex);
    m_errorList.append(error);
}

// Runs the walk and the public record update to their end, then reports once with the collected
// errors. The queue this operation runs on is reused; a local one is made only when main is called
// outside a queue.
void QDCloudKitUploadDatabaseOperation::main()
{
    {
        std::lock_guard lock(m_mutex);
        m_filesUploadProgress.clear();
    }
    const auto operations = createUnderlyingOperations();
    OperationQueue *queue = OperationQueue::currentQueue();
    std::unique_ptr<OperationQueue> own;
    if (!queue) {
        own = std::make_unique<OperationQueue>(QStringLiteral("QDCloudKitUploadDatabaseQueue"));
        queue = own.get();
    }
    // The call waits for the operations to finish, so that the report below sees the errors of
    // every batch.
    queue->addOperations(operations, true);

    auto self = std::static_pointer_cast<QDCloudKitUploadDatabaseOperation>(shared_from_this());
    // The block holds a strong reference because it may run after main has returned. It copies the
    // errors and the completion under the lock and calls the completion outside it, so the
    // completion may itself call errorList.
    auto report = [self] {
        QList<QDError> errors;
        UploadCompletion completion;
        {
            std::lock_guard lock(self->m_mutex);
            errors = self->m_errorList;
            completion = self->m_completion;
        }
        QDLogInfo(QStringLiteral("QDCloudKitUploadDatabaseOperation - blockOperation called - errors.count = %1")
                      .arg(errors.size()));
        if (!completion)
            return;
        if (errors.isEmpty())
            completion(true, {});
        else
            completion(false, errors);
    };
    // A local queue is destroyed when main returns, so the report runs directly on this thread. On
    // a shared queue it becomes an operation of its own.
    if (own) {
        report();
        return;
    }
    auto final = platform::core::BlockOperation::create(report);
    final->setName(QStringLiteral("QDCloudKitUploadDatabaseResult"));
    queue->addOperation(final);
}

// Returns the walk first, followed by the operations for the public record, if there are any. The
// walk is a single operation that itself waits for all its batches, so depending on it means
// depending on the whole upload.
std::vector<std::shared_ptr<Operation>> QDCloudKitUploadDatabaseOperation::createUnderlyingOperations()
{
    auto self = std::static_pointer_cast<QDCloudKitUploadDatabaseOperation>(shared_from_this());
    auto walk = platform::core::BlockOperation::create([self] { self->walkEntities(); });
    walk->setName(QStringLiteral("QDCloudKitUploadDatabaseEntityWalk"));
    std::vector<std::shared_ptr<Operation>> operations{walk};
    const auto container = databaseInfo() ? databaseInfo()->defaultQDCloudKitContainer() : nullptr;
    auto membership = container ? QDCloudKitMembershipPublicRecord::initWithContainer(container)
                                : QDCloudKitMembershipPublicRecord::init();
    const auto publicRecord =
        membership->operationsToUpdatePublicRecordWithActivity(QDCloudKitMembershipPublicRecord::FirstUpload);
    if (!publicRecord.empty()) {
        // Only the front operation is made to wait for the walk here. It waits for the walk to
        // end, not to succeed, since no error is checked.
        publicRecord.front()->addDependency(walk);
        operations.insert(operations.end(), publicRecord.begin(), publicRecord.end());
    }
    return operations;
}

// Works in two phases: inside the context it fetches the objects and builds all batches, then
// outside it queues them and waits. Nothing is sent until the last entity has been read.
void QDCloudKitUploadDatabaseOperation::walkEntities()
{
    const ContextPtr context = privateContext();
    if (!context)
        return;
    const cloud::RecordZoneID zone = databaseInfo() && databaseInfo()->privateRecordZone()
                                         ? databaseInfo()->privateRecordZone()->zoneID
                                         : cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName);
    std::vector<std::shared_ptr<CloudModifyRecordsOperation>> batches;
    context->performAndWait([&] {
        const auto coordinator = context->persistentStoreCoordinator();
        const auto model = coordinator ? coordinator->managedObjectModel() : nullptr;
        if (!model)
            return;
        for (const auto &entity : model->entities()) {
            // An entity without the cloud ID attribute has nowhere to keep its identity in the
            // cloud, so it stays local.
            if (!entity->attribute(ManagedObjectCloudKit::CloudKitIDKey))
                continue;
            const QString entityName = entity->name();
            platform::store::FetchRequest request(entityName);
            request.setFetchBatchSize(BatchSize);
            QDError error;
            const QList<ManagedObject *> fetched = context->executeFetchRequest(request, &error);
            QDLogInfo(QStringLiteral("QDCloudKitUploadOperation - fetchedObjects for %1: %2").arg(entityName).arg(fetched.size()));
            if (!error.isNull()) {
                QDLogError(QStringLiteral("🚨🚨 QDCloudKitUploadOperation - fetch error = %1 🚨🚨").arg(error.toString()));
                // An entity left out of the cloud would be missing on every device that joins later.
                appendError(error);
                continue;
            }
            const quint64 total = quint64(fetched.size());
            // The map starts empty for each entity but is not cleared between batches. A later
            // batch thus also carries the earlier objects of its entity, which lets the duplicate
            // check below cover the whole entity.
            Objects objects;
            QList<Record> batch;
            for (ManagedObject *found : fetched) {
                // A full batch is closed before the next object is added, so no request exceeds
                // BatchSize. With 2 × BatchSize + 1 records, two full batches are closed here and
                // the last record goes out after the loop.
                if (batch.size() >= BatchSize) {
                    batches.push_back(makeUploadOperationWithRecords(batch, objects, entityName, total));
                    batch.clear();
                }
                auto *object = dynamic_cast<NSManagedObjectQDBase *>(found);
                if (!object)
                    continue;
                QString cloudID = object->cloudKitID();
                // Answers are matched to objects by record name, so an ID must be unique within
                // the entity. If two objects both carry ID A, the first keeps it and the second
                // gets a new one. This must happen before the record is built from the object.
                if (cloudID.isEmpty() || objects.contains(cloudID)) {
                    cloudID = ManagedObjectContextCloudKit::generateCloudKitIDForEntityName(entityName);
                    object->setCloudKitID(cloudID);
                }
                const Record record = NSManagedObjectQDBaseCloudRecord::recordToInsert(object, zone);
                if (record.isNull())
                    continue;
                batch.append(record);
                objects.insert(cloudID, object);
            }
            if (!batch.isEmpty())
                batches.push_back(makeUploadOperationWithRecords(batch, objects, entityName, total));
        }
    });

    // The batches are queued only after the context block has returned. Their answers call
    // performAndWait on the same private context, and could not get in while that block was still
    // waiting for them.
    OperationQueue *queue = OperationQueue::currentQueue();
    std::unique_ptr<OperationQueue> own;
    if (!queue) {
        own = std::make_unique<OperationQueue>(QStringLiteral("QDCloudKitUploadDatabaseQueue"));
        queue = own.get();
    }
    // A request that never ran (the upload was cancelled) answers nothing; it counts as failed.
    auto answered = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<Operation>> operations;
    for (const auto &batch : batches) {
        // The original block is copied before it is replaced, so the wrapper calls that one and
        // not itself. The counter is atomic because batches can answer at the same time, and
        // shared so that the wrapper keeps it alive.
        auto inner = batch->modifyRecordsCompletionBlock;
        batch->modifyRecordsCompletionBlock = [inner, answered](const QList<Record> &saved,
                                                                const QList<RecordID> &deleted, const QDError &error) {
            ++*answered;
            inner(saved, deleted, error);
        };
        operations.push_back(batch);
    }
    queue->addOperations(operations, true);
    // One cancellation error stands for all missing answers: with 5 batches and 3 answers a single
    // error is added. A batch that answered with an error counts as answered, since its own block
    // has already recorded that error.
    if (answered->load() < int(batches.size()))
        appendError(platform::cloud::CloudErrors::make(platform::cloud::OperationCancelled));
    QDLogInfo(QStringLiteral("QDCloudKitUploadDatabase - finished upload operations"));
    // The clock is read once, so the user defaults and the key-value store hold the same date.
    const QDateTime now = platform::core::Clock::now();
    platform::core::UserDefaults::standardUserDefaults()->setObject(now, LastSaveDateKey);
    if (auto kvs = platform::kvstore::KeyValueStore::defaultStore()) {
        kvs->setObject(LastSaveDateKVSKey, now);
        kvs->synchronize();
    }
}

// Builds one request but does not start it. The answer block takes its own copy of the object map
// as it stands now, which already holds every object of this batch.
std::shared_ptr<CloudModifyRecordsOperation>
QDCloudKitUploadDatabaseOperation::makeUploadOperationWithRecords(const QList<Record> &records, const Objects &objects,
                                                                  const QString &entityName, quint64 totalCount)
{
    auto request = std::make_shared<CloudModifyRecordsOperation>(records, QList<RecordID>());
    if (databaseInfo()) {
        request->setContainer(databaseInfo()->defaultQDCloudKitContainer());
        // When the database information names no database for the user, the private one is used.
        request->setDatabase(databaseInfo()->userCloudDatabase().value_or(cloud::DatabaseScope::Private));
    }
    request->configuration().qualityOfService = cloud::QualityOfService::UserInitiated;
    QDLogInfo(QStringLiteral("CKUploadDatabaseOperation - make CKModifyOperation with %1 records for %2")
                  .arg(records.size())
                  .arg(entityName));
    LabelAdditions::applyLabelToOperation(request->configuration(), LabelAdditions::uploadLabel(entityName));

    FilesUpdateHandler files;
    {
        std::lock_guard lock(m_mutex);
        files = m_filesHandler;
    }
    // File progress is reported only for the attachments entity, and only when a handler is set.
    const bool reportsFiles = entityName == FileAttachmentsEntity && files;
    if (reportsFiles) {
        {
            std::lock_guard lock(m_mutex);
            // Each file is entered at 0.0 before its request is sent. As all batches are built
            // before any is queued, the first report can rightly say that 0 files are uploaded.
            for (const Record &record : records)
                m_filesUploadProgress.insert(record.recordID().recordName(), 0.0);
        }
        files(totalCount, 0, QDError(), 0.0);
    }

    // This block only logs. Errors are recorded once per request in the block below, so a failing
    // record does not add a second entry.
    request->perRecordCompletionBlock = [](const Record &record, const QDError &error) {
        if (!error.isNull())
            QDLogError(QStringLiteral("🚨🚨 Error in uploading record = %1 🚨🚨").arg(record.recordID().recordName()));
    };
    auto self = std::static_pointer_cast<QDCloudKitUploadDatabaseOperation>(shared_from_this());
    request->modifyRecordsCompletionBlock = [self, objects, entityName, totalCount, reportsFiles,
                                             files](const QList<Record> &saved, const QList<RecordID> &,
                                                    const QDError &error) {
        // An error does not end the block: after a partial failure some records may still have
        // been saved, and their objects must be updated as well.
        if (!error.isNull()) {
            self->processCloudKitError(error, objects);
            self->appendError(error);
        }
        QDLogInfo(QStringLiteral("CKUploadDatabaseOperation completionBlock - %1 saved for %2").arg(saved.size()).arg(entityName));
        if (reportsFiles) {
            // Files go up with their request, so their progress moves per request.
            quint64 uploaded = 0;
            double sum = 0.0;
            {
                std::lock_guard lock(self->m_mutex);
                for (const Record &record : saved)
                    self->m_filesUploadProgress.insert(record.recordID().recordName(), 1.0);
                // The sum runs over the files of all batches, not just this one. With 4 files in
                // total and 1 saved so far, the handler gets uploaded 1 and progress 1.0 / 4 =
                // 0.25. A total of 0 gives 1.0 instead of a division by zero.
                for (double value : std::as_const(self->m_filesUploadProgress)) {
                    sum += value;
                    uploaded += value >= 1.0 ? 1 : 0;
                }
                files(totalCount, uploaded, QDError(), totalCount ? sum / double(totalCount) : 1.0);
            }
        }
        if (saved.isEmpty())
            return;
        // The fields are set first and then saved, batch by batch, so what one request achieved is
        // kept even if a later one fails. A failed local save counts as an upload error although
        // the records are in the cloud.
        self->markRecordsAsUploaded(saved, objects);
        if (!self->saveChangesToPrivateQueue())
            self->appendError(QDCloudKitErrors::makeQDErrorWithError(QDError(), QDCloudKitErrors::PrivateContextSaveError));
    };
    return request;
}

// The map holds plain pointers to objects of the private context, so they are touched only inside
// performAndWait; the answer itself may arrive on another thread.
void QDCloudKitUploadDatabaseOperation::markRecordsAsUploaded(const QList<Record> &records, const Objects &objects)
{
    const ContextPtr context = privateContext();
    context->performAndWait([&] {
        for (const Record &record : records) {
            const QString name = record.recordID().recordName();
            // The team record has no local object behind it, so it is passed over without the
            // warning below.
            if (name == TeamRecordName)
                continue;
            auto *object = dynamic_cast<NSManagedObjectQDBase *>(objects.value(name));
            if (!object) {
                QDLogWarn(QStringLiteral("object not found??"));
                continue;
            }
            ManagedObjectCloudKit::updateObjectWithCKRecordEncodedFields(object, record);
        }
    });
}

// Only writes to the log; the caller adds the error to the list. The per-record details are read
// for a partial failure alone.
void QDCloudKitUploadDatabaseOperation::processCloudKitError(const QDError &error, const Objects &objects)
{
    QDLogError(QStringLiteral("🚨🚨 QDCloudKitUploadOperation - processCloudKitError = %1 🚨🚨").arg(error.toString()));
    if (error.code() != platform::cloud::PartialFailure)
        return;
    const platform::cloud::RecordErrors items = platform::cloud::CloudErrors::recordErrors(error);
    QDLogInfo(QStringLiteral("partial errors count = %1").arg(items.size()));
    for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
        // This code marks a record that was turned back only because another one in the same
        // request failed. Skipping it leaves the real causes in the log.
        if (it.value().code() == platform::cloud::BatchRequestFailed)
            continue;
        QDLogInfo(QStringLiteral("partial error dictionary = %1").arg(it.value().toString()));
        QDLogInfo(QStringLiteral("object with problem = %1").arg(objects.contains(it.key().recordName())
                                                                      ? it.key().recordName()
                                                                      : QStringLiteral("(none)")));
    }
}

// ---- A shared team's records ----

Record QDCloudKitUploadDatabaseOperation::createZoneMembershipRecord() const
{
    const auto info = databaseInfo();
    const cloud::RecordZoneID zoneID =
        info && info->membershipZone() ? info->membershipZone()->zoneID : cloud::RecordZoneID();
    // The record name and the team identifier are two separate new UUIDs here, unlike in the team
    // record below, where one value serves as both.
    Record record(MembershipRecordType, RecordID(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), zoneID));
    record.setValue(TeamUDIDField, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    record.setValue(UploadStartedField, QStringLiteral("YES"));
    return record;
}

// Builds the record in memory only; createUploadTeamRootRecordOperationWithRootRecord makes the
// request that sends it. The upload started field stays on it until
// updateTeamRecordOperationWithUploadComplete removes it.
Record QDCloudKitUploadDatabaseOperation::createTeamRecordForRootWithName(const QString &name) const
{
    const auto info = databaseInfo();
    const cloud::RecordZoneID zoneID =
        info && info->privateRecordZone() ? info->privateRecordZone()->zoneID : cloud::RecordZoneID();
    const QString teamUDID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    Record record(QDCloudKitDatabaseInformation::TeamRecordType, RecordID(teamUDID, zoneID));
    record.setValue(TeamUDIDField, teamUDID);
    record.setValue(TeamNameField, name);
    record.setValue(UploadStartedField, QStringLiteral("YES"));
    return record;
}

// Sets the container, database and priority shared by both team requests, with the same fallback
// to the private database as the batches. The callers add their own answer blocks.
std::shared_ptr<CloudModifyRecordsOperation> QDCloudKitUploadDatabaseOperation::teamRecordsRequest(const QList<Record> &records)
{
    auto request = std::make_shared<CloudModifyRecordsOperation>(records, QList<RecordID>());
    if (const auto info = databaseInfo()) {
        request->setContainer(info->defaultQDCloudKitContainer());
        request->setDatabase(info->userCloudDatabase().value_or(cloud::DatabaseScope::Private));
    }
    request->configuration().qualityOfService = cloud::QualityOfService::UserInitiated;
    return request;
}

std::shared_ptr<CloudModifyRecordsOperation>
QDCloudKitUploadDatabaseOperation::createUploadTeamRootRecordOperationWithRootRecord(const Record &record)
{
    auto request = teamRecordsRequest({record});
    // The request holds only a weak reference and does not keep this object alive. If the object
    // is gone when the answer comes, the answer is dropped.
    const std::weak_ptr<QDCloudKitUploadDatabaseOperation> weak =
        std::static_pointer_cast<QDCloudKitUploadDatabaseOperation>(shared_from_this());
    request->modifyRecordsCompletionBlock = [weak](const QList<Record> &saved, const QList<RecordID> &,
                                                   const QDError &error) {
        auto self = weak.lock();
        if (!self)
            return;
        if (!error.isNull()) {
            QDCloudKitErrors::processCloudKitError(error);
            return;
        }
        for (const Record &record : saved) {
            if (record.recordType() != QDCloudKitDatabaseInformation::TeamRecordType)
                continue;
            {
                // The lock covers only the assignment and is released before the database
                // information is called.
                std::lock_guard lock(self->m_mutex);
                self->m_teamRecordSaved = record;
            }
            if (const auto info = self->databaseInfo())
                info->setTeamRecordReferenceWithRecord(record);
        }
    };
    return request;
}

// Makes the request that takes the upload started field off the team record. The saved record is
// read now, not when the request runs, so the root record's answer must have arrived, or
// setTeamRecordSaved been called, beforehand. With no saved record the request carries no records.
std::shared_ptr<CloudModifyRecordsOperation> QDCloudKitUploadDatabaseOperation::updateTeamRecordOperationWithUploadComplete()
{
    Record team;
    {
        std::lock_guard lock(m_mutex);
        // The order matters: the old changes are forgotten first, so the removal is the only
        // change left, and the changed keys policy below sends just that. Clearing afterwards
        // would lose the removal.
        m_teamRecordSaved.clearChangedKeys();
        m_teamRecordSaved.removeValue(UploadStartedField);
        team = m_teamRecordSaved;
    }
    QList<Record> records;
    if (!team.isNull())
        records.append(team);
    auto request = teamRecordsRequest(records);
    request->setSavePolicy(cloud::SavePolicy::ChangedKeys);
    const std::weak_ptr<QDCloudKitUploadDatabaseOperation> weak =
        std::static_pointer_cast<QDCloudKitUploadDatabaseOperation>(shared_from_this());
    request->modifyRecordsCompletionBlock = [weak](const QList<Record> &saved, const QList<RecordID> &,
                                                   const QDError &error) {
        auto self = weak.lock();
        if (!self)
            return;
        if (!error.isNull()) {
            const QDError translated = QDCloudKitErrors::processCloudKitError(error);
            // When the translation yields no error, the original one is recorded, so the failure
            // still reaches the list.
            self->appendError(translated.isNull() ? error : translated);
            return;
        }
        std::lock_guard lock(self->m_mutex);
        // The record returned by the service replaces the saved one, so a later update starts from
        // the latest answer.
        for (const Record &record : saved)
            if (record.recordType() == QDCloudKitDatabaseInformation::TeamRecordType)
                self->m_teamRecordSaved = record;
    };
    return request;
}

Record QDCloudKitUploadDatabaseOperation::teamRecordSaved() const
{
    std::lock_guard lock(m_mutex);
    return m_teamRecordSaved;
}

// Lets a caller supply a team record it already has, so the completion update can be made without
// sending the root record through this object.
void QDCloudKitUploadDatabaseOperation::setTeamRecordSaved(const Record &record)
{
    std::lock_guard lock(m_mutex);
    m_teamRecordSaved = record;
}
