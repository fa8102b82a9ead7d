#include "QuendelKit/QDCloudKit/QDCloudKitDownloadDatabaseOperation.h"

#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"
#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PersonImage.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/Operations/CloudQueryOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDownloadPendingFilesOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitFetchDataOperation.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreCoordinator.h"

#include <QDeadlineTimer>
#include <QThread>

#include <malloc.h>

#include <atomic>
#include <utility>

using platform::cloud::QueryCursor;
using platform::cloud::Record;
using platform::core::QDError;
using platform::store::ContextPtr;
using platform::store::ManagedObject;

QDCloudKitDownloadDatabaseOperation::QDCloudKitDownloadDatabaseOperation(
    ContextPtr mainContext, ContextPtr privateContext, std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo)
    : QDCloudKitOperationsBase(std::move(mainContext), std::move(privateContext), std::move(databaseInfo)),
      m_queue(std::make_unique<platform::core::OperationQueue>(OperationQueueName))
{
    setName(QStringLiteral("QDCloudKitDownloadDatabaseOperation"));
}

std::shared_ptr<QDCloudKitDownloadDatabaseOperation>
QDCloudKitDownloadDatabaseOperation::initWithMainContext(const ContextPtr &mainContext,
                                                         std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo)
{
    ContextPtr privateContext;
    if (mainContext) {
        privateContext = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
        privateContext->setName(PrivateContextName);
        privateContext->setPersistentStoreCoordinator(mainContext->persistentStoreCoordinator());
    }
    return std::make_shared<QDCloudKitDownloadDatabaseOperation>(mainContext, privateContext, std::move(databaseInfo));
}

QDCloudKitDownloadDatabaseOperation::~QDCloudKitDownloadDatabaseOperation()
{
    // A download that ended without its closing step still lets the store checkpoint again.
    if (QDError error; !releaseCheckpoints(&error))
        QDLogError(QStringLiteral("QDCloudKitDownloadDatabaseOperation - the store could not be flushed: %1")
                       .arg(error.toString()));
}

void QDCloudKitDownloadDatabaseOperation::setDownloadCompletionHandler(DownloadCompletion handler)
{
    std::lock_guard lock(m_mutex);
    m_completion = std::move(handler);
}

void QDCloudKitDownloadDatabaseOperation::setDownloadFilesUpdateHandler(FilesUpdateHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_filesHandler = std::move(handler);
}

const QStringList &QDCloudKitDownloadDatabaseOperation::excludedEntities()
{
    static const QStringList excluded{QStringLiteral("QDSmartGroup"), QStringLiteral("CompanyProfile"),
                                      QStringLiteral("PersonDate"),   QStringLiteral("PersonRelationships"),
                                      QStringLiteral("PersonSocial"), QStringLiteral("VoiceNote")};
    return excluded;
}

QStringList QDCloudKitDownloadDatabaseOperation::queriedRecordTypes() const
{
    QStringList types;
    const ContextPtr context = mainContext();
    const auto coordinator = context ? context->persistentStoreCoordinator() : nullptr;
    const auto model = coordinator ? coordinator->managedObjectModel() : nullptr;
    if (!model)
        return types;
    for (const auto &entity : model->entities()) {
        if (entity->attribute(ManagedObjectCloudKit::CloudKitIDKey) && !excludedEntities().contains(entity->name()))
            types << entity->name();
    }
    return types;
}

QList<QDError> QDCloudKitDownloadDatabaseOperation::errorList() const
{
    std::lock_guard lock(m_mutex);
    return m_errorList;
}

QStringList QDCloudKitDownloadDatabaseOperation::createdObjects() const
{
    std::lock_guard lock(m_mutex);
    return m_createdObjects;
}

QStringList QDCloudKitDownloadDatabaseOperation::filesToDownload() const
{
    std::lock_guard lock(m_mutex);
    return m_filesToDownload;
}

void QDCloudKitDownloadDatabaseOperation::appendError(const QDError &error)
{
    std::lock_guard lock(m_mutex);
    m_errorList.append(error);
}

void QDCloudKitDownloadDatabaseOperation::main()
{
    QDLogInfo(QStringLiteral("QDCloudKitDownloadDatabaseOperation - before creating operations"));
    // A token left from the data this download replaces would make a failed token fetch look like success.
    QDCloudKitDataSyncOperation::setPrivateZoneChangeToken(platform::cloud::ChangeToken());
    if (const auto info = databaseInfo(); info && info->userCloudDatabase() == platform::cloud::DatabaseScope::Shared)
        QDCloudKitDataSyncOperation::setSharedZoneChangeToken(platform::cloud::ChangeToken());
    holdCheckpoints();
    std::vector<std::shared_ptr<platform::core::Operation>> pages;
    for (const QString &type : queriedRecordTypes())
        pages.push_back(setupQueryOperationWithRecordType(type, QueryCursor()));
    // Later pages and replays join the queue before the page that found them finishes, so the wait covers them.
    m_queue->addOperations(pages, true);
    m_queue->waitUntilAllOperationsAreFinished();
    QDLogInfo(QStringLiteral("QDCloudKitDownloadDatabaseOperation - finished waiting for all operations"));
    if (isCancelled()) {
        appendError(platform::cloud::CloudErrors::make(platform::cloud::OperationCancelled));
        finish();
        return;
    }
    finish();
}

void QDCloudKitDownloadDatabaseOperation::PageWritten::set()
{
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_changed.notify_all();
}

void QDCloudKitDownloadDatabaseOperation::PageWritten::wait()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_done; });
}

std::shared_ptr<CloudQueryOperation>
QDCloudKitDownloadDatabaseOperation::setupQueryOperationWithRecordType(const QString &recordType,
                                                                       const QueryCursor &cursor, int replays,
                                                                       std::shared_ptr<PageWritten> after)
{
    const auto info = databaseInfo();
    const platform::cloud::RecordZoneID zone =
        info && info->privateRecordZone() ? info->privateRecordZone()->zoneID : platform::cloud::RecordZoneID();
    auto page = cursor.isNull() ? std::make_shared<CloudQueryOperation>(recordType, zone)
                                : std::make_shared<CloudQueryOperation>(cursor, recordType, zone);
    if (info) {
        page->setContainer(info->defaultQDCloudKitContainer());
        if (info->userCloudDatabase())
            page->setDatabase(*info->userCloudDatabase());
    }
    page->configuration().qualityOfService = platform::cloud::QualityOfService::UserInitiated;
    page->configuration().longLived = false;
    if (recordType == FileAttachments::EntityName || recordType == PersonImage::EntityName) {
        // The files come later, by themselves: the records ask for their fields without the file.
        const auto coordinator = mainContext() ? mainContext()->persistentStoreCoordinator() : nullptr;
        const auto model = coordinator ? coordinator->managedObjectModel() : nullptr;
        if (const auto entity = model ? model->entity(recordType) : nullptr) {
            QStringList keys = ManagedObjectContextCloudKit::ckDesiredKeysForEntity(*entity);
            // The dates are the record's own, as every other device shows them, not the time of this download.
            for (const QString &stamp : {NSManagedObjectQDBase::CreatedAtKey, NSManagedObjectQDBase::ModifiedAtKey})
                if (entity->attribute(stamp) && !keys.contains(stamp))
                    keys << stamp;
            for (const auto &relationship : entity->relationships())
                keys << relationship.name;
            page->setDesiredKeys(keys);
        }
    }
    const QString label = QStringLiteral("Download Query - %1").arg(recordType);
    page->setName(label);
    // A page's records are written in one step on the context's queue, not one hop per record.
    auto pageRecords = std::make_shared<QList<Record>>();
    page->recordFetchedBlock = [pageRecords](const Record &record) { pageRecords->append(record); };
    page->queryCompletionBlock = [this, recordType, cursor, replays, pageRecords, after](const QueryCursor &next,
                                                                                        const QDError &error) {
        const auto written = std::make_shared<PageWritten>();
        // Whatever happens below, the page after this one is not left waiting.
        const std::unique_ptr<PageWritten, void (*)(PageWritten *)> release(written.get(),
                                                                            [](PageWritten *page) { page->set(); });
        // What each record sets is worked out here, on the page's own thread, while the context's queue still
        // writes the page before; the queue then only makes and fills the objects.
        const auto coordinator = mainContext() ? mainContext()->persistentStoreCoordinator() : nullptr;
        const auto model = coordinator ? coordinator->managedObjectModel() : nullptr;
        const platform::store::EntityDescription *entity = model ? model->entity(recordType) : nullptr;
        QList<PreparedRecord> prepared;
        if (entity) {
            prepared.reserve(pageRecords->size());
            for (const Record &record : std::as_const(*pageRecords))
                prepared.append(record.recordType() == recordType
                                    ? PreparedRecord{NSManagedObjectQDBaseCloudRecord::prepareFill(*entity, record),
                                                     linksToSet(*entity, record)}
                                    : PreparedRecord());
        }
        if (after)
            after->wait();
        // The next page is asked for before this one's records are written, so the service works on it
        // meanwhile instead of the writes waiting for it; only once the page before is written, so that a
        // type never holds more than the page being written and the one after it.
        if (error.isNull() && !next.isNull()) {
            QDLogInfo(QStringLiteral("QDCloudKitDownloadDatabaseOperation - cursor called for recordType = %1").arg(recordType));
            m_queue->addOperation(setupQueryOperationWithRecordType(recordType, next, 0, written));
        }
        const ContextPtr context = privateContext();
        if (context && !pageRecords->isEmpty())
            context->performAndWait([&] {
                for (qsizetype i = 0; i < pageRecords->size(); ++i) {
                    const Record &record = pageRecords->at(i);
                    recordStep(record, entity && record.recordType() == recordType ? &prepared.at(i) : nullptr);
                }
            });
        pageRecords->clear();
        pageCompletion(recordType, cursor, replays, next, error);
    };
    return page;
}

namespace {
// What the closing pass reads of a record to set its links: its relationship fields and any reference, with
// its name and type; a null record when it names no other record (the pass leaves its object as it was made).
Record linksOfRecord(const Record &record, const platform::store::EntityDescription *entity)
{
    if (ManagedObjectCloudKit::referencedRecordNames(record).isEmpty())
        return Record();
    Record links(record.recordType(), record.recordID());
    links.setRecordChangeTag(record.recordChangeTag());
    links.setParent(record.parent());
    for (const QString &key : record.allKeys()) {
        const platform::cloud::FieldValue field = record.value(key);
        const bool reference = field.kind() == platform::cloud::FieldValue::Kind::Reference ||
                               field.kind() == platform::cloud::FieldValue::Kind::ReferenceList;
        if (reference || (entity && entity->relationship(key)))
            links.setValue(key, field);
    }
    links.clearChangedKeys();
    return links;
}
} // namespace

void QDCloudKitDownloadDatabaseOperation::recordStep(const Record &record, const PreparedRecord *prepared)
{
    const ContextPtr context = privateContext();
    if (!context)
        return;
    const QString type = record.recordType();
    const QString name = record.recordID().recordName();
    // Pages of several types arrive at once: each record is made, filled and counted in one step on the
    // context's queue, so a save and reset after the hundredth never cuts through another record.
    context->performAndWait([&] {
        {
            std::lock_guard lock(m_mutex);
            if (m_recordTags.contains(name)) {
                QDLogInfo(QStringLiteral("%% QDCloudKitDownloadDatabaseOperation - duplicate object??"));
                return;
            }
        }
        auto *object = NSManagedObjectQDBaseCloudRecord::insertObjectForRecordType(context.get(), type);
        if (!object) {
            QDLogError(QStringLiteral("QDCloudKitDownloadDatabaseOperation - no entity for the record %1 of type %2")
                           .arg(name, type));
            return;
        }
        const bool preparedForIt = prepared && prepared->fill.entity == object->entity();
        if (preparedForIt)
            NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithPrepared(object, record, prepared->fill);
        else
            NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithCKRecord(object, record);
        // A record whose every named record is here already is linked as it is made, in the same save; only the
        // others wait for the closing pass.
        const bool linked = linkFromKnownRecords(context.get(), object, record,
                                                 preparedForIt ? prepared->links : linksToSet(*object->entity(), record));
        m_stepObjects.insert(name, object);
        const Record links = linked ? Record() : linksOfRecord(record, object->entity());
        bool saveNow = false;
        {
            std::lock_guard lock(m_mutex);
            m_recordTags.insert(name, record.recordChangeTag());
            if (!links.isNull())
                m_linkRecords.insert(name, links);
            m_createdObjects.append(name);
            if (type == FileAttachments::EntityName) {
                if (!record.value(QStringLiteral("fileName")).toString().isEmpty() &&
                    record.value(QStringLiteral("fileExternalURL")).toString().isEmpty())
                    m_filesToDownload.append(name);
            } else if (type == PersonImage::EntityName) {
                if (!record.value(QStringLiteral("fullImageFileName")).toString().isEmpty())
                    m_filesToDownload.append(name);
            } else if (type == Person::EntityName) {
                auto *person = dynamic_cast<Person *>(object);
                if (person && !person->isContactPrivate())
                    m_downloadedPersons.append(name);
            }
            saveNow = m_recordTags.size() % SaveEvery == 0;
        }
        if (!saveNow)
            return;
        // Large zones are written in steps, so memory stays bounded.
        QDError error;
        saveChangesToPrivateQueueWithError(&error);
        if (!error.isNull())
            appendError(error);
        keepStepIdentities();
        context->reset();
    });
}

QDCloudKitDownloadDatabaseOperation::RecordLinks
QDCloudKitDownloadDatabaseOperation::linksToSet(const platform::store::EntityDescription &entity, const Record &record)
{
    RecordLinks links;
    links.named = ManagedObjectCloudKit::referencedRecordNames(record);
    if (links.named.isEmpty())
        return links;
    // The usual links (a log's contact, a file's contact) name one record whose side of the link is a list:
    // a saved one is linked by its row, without reading it or its list. Anything else (lists, one-to-one
    // partners) is left to the general way.
    for (const auto &[key, field] : record.fields()) {
        if (field.kind() == platform::cloud::FieldValue::Kind::ReferenceList) {
            links.byRows = false;
            break;
        }
        if (field.kind() != platform::cloud::FieldValue::Kind::Reference)
            continue;
        const platform::store::RelationshipDescription *relationship = entity.relationship(key);
        if (!relationship)
            continue;
        const platform::store::RelationshipDescription *inverse = entity.inverseRelationship(*relationship);
        if (relationship->toMany || (inverse && !inverse->toMany)) {
            links.byRows = false;
            break;
        }
        links.links.append({key, field.toReference().recordID().recordName(), relationship->destinationEntityName});
    }
    if (!links.byRows)
        links.links.clear();
    return links;
}

bool QDCloudKitDownloadDatabaseOperation::linkByRows(ManagedObject *object, const RecordLinks &links)
{
    if (!links.byRows)
        return false;
    // A name of the wrong kind is left to the general way too.
    for (const RecordLinks::Link &link : links.links) {
        const ManagedObject *inStep = m_stepObjects.value(link.target);
        const auto stored = m_storedIDs.constFind(link.target);
        const platform::store::EntityDescription *targetEntity =
            inStep ? inStep->entity() : stored != m_storedIDs.cend() ? stored->entity() : nullptr;
        if (!targetEntity || targetEntity->name() != link.destination)
            return false;
    }
    for (const RecordLinks::Link &link : links.links) {
        if (ManagedObject *inStep = m_stepObjects.value(link.target))
            object->setRelatedObject(link.key, inStep);
        else
            object->setRelatedObjectID(link.key, m_storedIDs.value(link.target));
    }
    auto *base = dynamic_cast<NSManagedObjectQDBase *>(object);
    const std::shared_ptr<const CloudRecordHooks> hooks =
        base && !links.links.isEmpty() ? NSManagedObjectQDBaseCloudRecord::hooksForEntity(object->entity()->name())
                                       : nullptr;
    if (hooks && hooks->didUpdateReferencesFromRecord)
        hooks->didUpdateReferencesFromRecord(*base);
    return true;
}

bool QDCloudKitDownloadDatabaseOperation::linkFromKnownRecords(platform::store::ManagedObjectContext *context,
                                                               ManagedObject *object, const Record &record,
                                                               const RecordLinks &links)
{
    const QStringList &named = links.named;
    if (named.isEmpty())
        return true;
    for (const QString &target : named)
        if (!m_stepObjects.contains(target) && !m_storedIDs.contains(target))
            return false;
    if (linkByRows(object, links))
        return true;
    QHash<QString, ManagedObject *> known;
    known.reserve(named.size());
    for (const QString &target : named) {
        if (known.contains(target))
            continue;
        if (ManagedObject *inStep = m_stepObjects.value(target))
            known.insert(target, inStep);
        else if (ManagedObject *stored = context->objectWithID(m_storedIDs.value(target)))
            known.insert(target, stored);
        else
            return false;
    }
    ManagedObjectCloudKit::updateObjectWithReferencesFromRecord(object, record,
                                                               ManagedObjectCloudKit::UnresolvedReference::LetGo, &known);
    return true;
}

void QDCloudKitDownloadDatabaseOperation::keepStepIdentities()
{
    for (auto entry = m_stepObjects.cbegin(); entry != m_stepObjects.cend(); ++entry)
        if (const platform::store::ManagedObjectID id = entry.value()->objectID(); !id.isTemporaryID())
            m_storedIDs.insert(entry.key(), id);
    m_stepObjects.clear();
}

void QDCloudKitDownloadDatabaseOperation::pageCompletion(const QString &recordType, const QueryCursor &startCursor,
                                                         int replays, const QueryCursor &cursor, const QDError &error)
{
    if (!error.isNull()) {
        QDLogError(QStringLiteral("🚨🚨 QDCloudKitDownloadDatabaseOperation - operationError for type %1, error = %2 🚨🚨")
                       .arg(recordType, error.toString()));
        const QDError translated = QDCloudKitErrors::processCloudKitError(error, false);
        if (QDCloudKitErrors::flag(translated, QDCloudKitErrors::ShouldReplayOperationKey) && replays < MaxPageReplays &&
            !isCancelled()) {
            const QVariant after = translated.userInfo().value(QDCloudKitErrors::RetryAfterTimeIntervalKey);
            const double seconds = after.isValid() ? after.toDouble() : 3.0;
            QDLogInfo(QStringLiteral("QDCloudKitDownloadDatabaseOperation - error has shouldReplay key - timeAfter = %1")
                          .arg(qint64(seconds)));
            // The waiting step stays in the queue until the replayed page is in it, so nothing downstream
            // starts while a page still waits to be asked again.
            auto self = std::static_pointer_cast<QDCloudKitDownloadDatabaseOperation>(shared_from_this());
            m_queue->addOperation([self, recordType, startCursor, replays, seconds] {
                QThread::msleep(static_cast<unsigned long>(std::max(0.0, seconds) * 1000.0));
                QDLogInfo(QStringLiteral("QDCloudKitDownloadDatabaseOperation - adding replay operation"));
                self->m_queue->addOperation(self->setupQueryOperationWithRecordType(recordType, startCursor, replays + 1));
            });
            return;
        }
        // A page asked too often, or an error that asking again cannot mend: the download is incomplete.
        appendError(translated.isNull() ? error : translated);
        return;
    }
    // A page that names a next one has asked for it already.
    if (!cursor.isNull())
        return;
    QDLogInfo(QStringLiteral("QDCloudKitDownloadDatabaseOperation - query completion block for type = %1 - isAsset = 0")
                  .arg(recordType));
    if (recordType == FileAttachments::EntityName || recordType == PersonImage::EntityName) {
        quint64 files = 0;
        FilesUpdateHandler handler;
        {
            std::lock_guard lock(m_mutex);
            files = quint64(m_filesToDownload.size());
            handler = m_filesHandler;
        }
        QDLogInfo(QStringLiteral("QDCloudKitDownloadDatabaseOperation - gone through FileAttachments/Images  list - %1 "
                                 "files in cloud")
                      .arg(files));
        if (handler)
            handler(files, 0, QDError());
    }
}

void QDCloudKitDownloadDatabaseOperation::fetchChangeToken()
{
    auto dataSync = QDCloudKitDataSyncOperation::initWithMainContext(mainContext(), databaseInfo(),
                                                                      QDCloudKitDataSyncOperation::DataSyncInitialToken);
    {
        // Every record taken here is in the store with the version it came in (a step that failed to save
        // fails the download): only what changed in the cloud since needs looking up.
        QHash<QString, QString> tags;
        {
            std::lock_guard lock(m_mutex);
            tags = m_recordTags;
        }
        dataSync->setRecordTagsJustStored(std::move(tags));
    }
    struct Outcome
    {
        std::mutex mutex;
        bool called = false;
        QDError error;
    };
    auto outcome = std::make_shared<Outcome>();
    dataSync->setSyncCompletionHandler([outcome](const QDError &error) {
        QDLogInfo(QStringLiteral("QDCloudKitDownloadDatabaseOperation: dataSyncOperation syncCompletionHandler called"));
        std::lock_guard lock(outcome->mutex);
        outcome->called = true;
        outcome->error = error;
    });
    m_queue->addOperation(dataSync);
    m_queue->waitUntilAllOperationsAreFinished();
    // The token fetch runs on the data sync's own queue after the operation itself has ended.
    dataSync->dataSyncOperationQueue()->waitUntilAllOperationsAreFinished();
    std::lock_guard lock(outcome->mutex);
    // A team member's token is the shared database's.
    const auto info = databaseInfo();
    const bool shared = info && info->userCloudDatabase() == platform::cloud::DatabaseScope::Shared;
    const platform::cloud::ChangeToken token = shared ? QDCloudKitDataSyncOperation::sharedZoneChangeToken()
                                                      : QDCloudKitDataSyncOperation::privateZoneChangeToken();
    if (outcome->called && outcome->error.isNull() && !token.isNull())
        return;
    QDLogError(QStringLiteral("🚨🚨 QDCloudKitDownloadDatabaseOperation - no change token after the download: %1 🚨🚨")
                   .arg(outcome->error.toString()));
    QDError failed(QuendelCloudKitErrorDomain, QDCloudKitErrors::NetworkError,
                   {{QDError::LocalizedDescriptionKey, TokenFetchFailedText},
                    {QDCloudKitErrors::LocalizedFailureReasonKey, TokenFetchFailedText},
                    {QDCloudKitErrors::RealErrorCodeKey, outcome->error.isNull() ? 0 : outcome->error.code()}});
    appendError(failed);
}

bool QDCloudKitDownloadDatabaseOperation::saveRelationshipAfterDownloadData(QDError *error)
{
    const ContextPtr context = privateContext();
    if (!context)
        return false;
    QStringList created;
    QHash<QString, Record> records;
    {
        std::lock_guard lock(m_mutex);
        created = m_createdObjects;
        records = m_linkRecords;
    }
    // The records made since the last step are written first, so every one of them can be found by name.
    QDError saveError;
    saveChangesToPrivateQueueWithError(&saveError);
    context->performAndWait([&] { keepStepIdentities(); });
    if (!saveError.isNull()) {
        if (error)
            *error = saveError;
        return false;
    }
    const auto coordinator = mainContext() ? mainContext()->persistentStoreCoordinator() : nullptr;
    const auto model = coordinator ? coordinator->managedObjectModel() : nullptr;
    // Only the records that named one still to come when they were made are left, in the order they came.
    QStringList waiting;
    for (const QString &cloudKitID : std::as_const(created))
        if (records.contains(cloudKitID))
            waiting.append(cloudKitID);
    // Each step looks its records and the records they name up together, instead of one fetch per name.
    for (qsizetype start = 0; start < waiting.size(); start += SaveEvery) {
        const QStringList step = waiting.mid(start, SaveEvery);
        context->performAndWait([&] {
            QList<const Record *> linked;
            QStringList names;
            QHash<QString, QStringList> prefetch;
            for (const QString &cloudKitID : step) {
                const Record &record = records.find(cloudKitID).value();
                const QStringList referenced = ManagedObjectCloudKit::referencedRecordNames(record);
                if (referenced.isEmpty())
                    continue;
                linked.append(&record);
                names.append(cloudKitID);
                // A record linked by rows needs only itself; the general way reads the records it names too.
                bool byRows = true;
                for (const QString &target : referenced)
                    byRows = byRows && m_storedIDs.contains(target);
                if (byRows)
                    continue;
                names += referenced;
                if (const auto entity = model ? model->entity(record.recordType()) : nullptr)
                    ManagedObjectCloudKit::addInverseListsToPrefetch(*entity, record, prefetch);
            }
            QHash<QString, ManagedObject *> known =
                ManagedObjectContextCloudKit::objectsWithCloudIDs(context.get(), names, prefetch);
            for (const Record *record : std::as_const(linked)) {
                ManagedObject *object = known.value(record->recordID().recordName());
                if (!object || (object->entity() && linkByRows(object, linksToSet(*object->entity(), *record))))
                    continue;
                // Names that seemed to need no look-up (a one-to-one partner, say) are taken by their rows.
                for (const QString &target : ManagedObjectCloudKit::referencedRecordNames(*record))
                    if (!known.value(target) && m_storedIDs.contains(target))
                        if (ManagedObject *stored = context->objectWithID(m_storedIDs.value(target)))
                            known.insert(target, stored);
                ManagedObjectCloudKit::updateObjectWithReferencesFromRecord(
                    object, *record, ManagedObjectCloudKit::UnresolvedReference::LetGo, &known);
            }
        });
        if (step.size() == SaveEvery) {
            saveChangesToPrivateQueueWithError(&saveError);
            if (!saveError.isNull())
                break;
            context->performAndWait([&] { context->reset(); });
        }
    }
    if (saveError.isNull())
        saveChangesToPrivateQueueWithError(&saveError);
    if (!saveError.isNull()) {
        if (error)
            *error = saveError;
        return false;
    }
    return true;
}

void QDCloudKitDownloadDatabaseOperation::finish()
{
    QDLogInfo(QStringLiteral("QDCloudKitDownloadDatabaseOperation - finalBlockOperation called"));
    QDError referenceError;
    if (!saveRelationshipAfterDownloadData(&referenceError) && !referenceError.isNull())
        appendError(referenceError);
    // Only once every record of the download is in the store: the token's sync takes what another device
    // uploaded meanwhile, and must find each downloaded record by its name. While the service lists the zone
    // for it, the download's saves go to the disk, rather than one waiting for the other.
    QDError flushError;
    const auto coordinator = m_heldCoordinator;
    platform::core::forEachSideBySide(2, 2, [&](size_t part) {
        if (part == 0) {
            if (coordinator)
                coordinator->flushHeldSaves(&flushError);
        } else if (!isCancelled()) {
            fetchChangeToken();
        }
    });
    if (!flushError.isNull())
        appendError(flushError);
    // What the download reports done is on the disk first, with whatever the token's sync saved meanwhile: after
    // the flush, the release only adds that. A disk that failed the flush is reported once, not again by the
    // release that follows it.
    if (QDError releaseError; !releaseCheckpoints(&releaseError) && flushError.isNull())
        appendError(releaseError);
    DownloadCompletion completion;
    QList<QDError> errors;
    quint64 files = 0;
    QStringList persons;
    qsizetype records = 0;
    {
        std::lock_guard lock(m_mutex);
        completion = m_completion;
        errors = m_errorList;
        files = quint64(m_filesToDownload.size());
        persons = std::exchange(m_downloadedPersons, {});
        records = m_createdObjects.size();
        // Every record is settled: what was kept to link and tag them is let go before the contacts are read.
        m_recordTags = {};
        m_linkRecords = {};
    }
    if (completion)
        completion(errors, files);
    // The contacts are read here, on the download's own queue, by the rows their saves gave them; the window's
    // thread only makes their objects in its context, without a read of the store.
    auto added = std::make_shared<platform::store::FetchedFaults>();
    if (const ContextPtr context = privateContext()) {
        context->performAndWait([&] {
            std::vector<platform::store::ObjectRef> refs;
            refs.reserve(size_t(persons.size()));
            for (const QString &id : std::as_const(persons))
                if (const auto stored = m_storedIDs.constFind(id); stored != m_storedIDs.cend())
                    refs.push_back(platform::store::ObjectRef::fromObjectID(stored.value()));
            m_storedIDs = {};
            m_stepObjects.clear();
            context->reset();
            // The download's threads leave their freed memory with the allocator; after a large download it goes
            // back to the system before the closing list is read, rather than adding to what the window's thread
            // takes next. After a small one there is little to give back, and handing it back costs more than
            // the window's thread gains.
            if (records >= TrimAfterRecords)
                malloc_trim(0);
            if (refs.empty())
                return;
            platform::store::FetchRequest request(Person::EntityName);
            request.setPredicate(platform::store::Predicate::in(QStringLiteral("self"), refs));
            QDError readError;
            *added = context->executeFetchRequestForFaults(request, &readError);
            if (!readError.isNull())
                QDLogError(QStringLiteral("QDCloudKitDownloadDatabaseOperation - the downloaded contacts could not be read: %1")
                               .arg(readError.toString()));
        });
    }
    const ContextPtr main = mainContext();
    // The window's thread makes the objects a few milliseconds to a turn, so it goes on answering while a whole
    // journal is taken, however slow memory is to come by just then. The read values go with the turn that
    // finishes: the window's own reading of the list, told of it next, never finds them still held.
    auto made = std::make_shared<qsizetype>(0);
    auto step = std::make_shared<std::function<void()>>();
    *step = [main, added = std::move(added), made, weakStep = std::weak_ptr(step)]() mutable {
        constexpr int TurnMs = 12;
        if (main && *made < added->size()) {
            *made += main->objectsForFetchedFaultsUntil(*added, *made, QDeadlineTimer(TurnMs, Qt::PreciseTimer)).size();
            if (*made < added->size()) {
                if (const auto next = weakStep.lock())
                    platform::core::dispatchAsyncMain([next] { (*next)(); });
                return;
            }
        }
        // All made, in earlier turns: taken again here, row for row, so a contact deleted meanwhile is left out.
        const ManagedObject::ObjectList objects = main ? main->objectsForFetchedFaults(*added) : ManagedObject::ObjectList();
        added.reset();
        ManagedObject::ObjectList people;
        people.reserve(objects.size());
        for (ManagedObject *object : objects)
            if (object)
                people.append(object);
        platform::core::NotificationCenter::defaultCenter().post(
            PersonCloudChangeNotification, main.get(),
            {{AddedContactsKey, QVariant::fromValue(people)},
             {UpdatedContactsKey, QVariant::fromValue(ManagedObject::ObjectList())},
             {DeletedContactsKey, QVariant::fromValue(ManagedObject::ObjectList())}});
    };
    platform::core::dispatchAsyncMain([step] { (*step)(); });
    if (errors.isEmpty() && files > 0)
        downloadPendingFiles();
}

void QDCloudKitDownloadDatabaseOperation::holdCheckpoints()
{
    // The download saves every hundred records, for bounded memory: each save would otherwise be folded into
    // the store file by its own checkpoints, two disk syncs each, many times over a large zone. The saves are
    // flushed together instead, once, before the download reports them done; a power cut before that leaves
    // the store consistent, with a download that was never reported done.
    const ContextPtr context = mainContext();
    m_heldCoordinator = context ? context->persistentStoreCoordinator() : nullptr;
    if (m_heldCoordinator)
        m_heldCoordinator->holdCheckpoints();
}

bool QDCloudKitDownloadDatabaseOperation::releaseCheckpoints(QDError *error)
{
    const auto coordinator = std::exchange(m_heldCoordinator, nullptr);
    return !coordinator || coordinator->releaseCheckpoints(error);
}

void QDCloudKitDownloadDatabaseOperation::downloadPendingFiles()
{
    // The files are fetched only now that every record is in, and only those still missing on disk.
    auto pending = std::make_shared<QDCloudKitDownloadPendingFilesOperation>(mainContext(), privateContext(), databaseInfo());
    {
        std::lock_guard lock(m_mutex);
        pending->downloadFilesUpdateHandler = m_filesHandler;
    }
    if (auto fetch = pending->operationToDownloadAnyPendingFileAttachments()) {
        m_queue->addOperation(fetch);
        m_queue->waitUntilAllOperationsAreFinished();
    }
}
