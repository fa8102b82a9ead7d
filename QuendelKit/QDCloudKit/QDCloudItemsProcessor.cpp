/*
 * Gathers local inserts, updates and deletions as rows of an outgoing queue and gets them into the
 * store. Gathering only appends to m_pendingRows under m_pendingMutex, from any thread. The rows
 * then leave by one of two routes: takeRowsForSave converts them to raw column values for the main
 * context's save, while saveOperationContextWithError inserts them as objects in the private
 * context and saves that. Each route swaps the list out first, so a row takes only one of them.
 * The static functions at the end read the stored rows back to tell which changes are still
 * unsent.
 */
#include "QuendelKit/QDCloudKit/QDCloudItemsProcessor.h"

#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"

#include "platform/core/Clock.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/OperationQueue.h"
#include "platform/store/Model.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreCoordinator.h"

#include <functional>

#include <QHash>
#include <QPair>
#include <QStringBuilder>

using platform::core::QDError;
using platform::store::ManagedObjectContext;

namespace {

// The text of an identifier's URI, as QUrl writes it. A save queues a row per record it touches, and QUrl's
// parsing of each part cost more than the row's own write; so a permanent identifier's text is put together
// directly, once checked against QUrl's for its store and entity.
QString objectURLText(const platform::store::ManagedObjectID &id)
{
    // Only a permanent identifier with a store and an entity has the parts joined below; others go
    // through QUrl each time.
    const QString &store = id.storeIdentifier();
    if (id.isTemporaryID() || store.isEmpty() || !id.entity())
        return id.URIRepresentation().toString();
    // For store S, entity Note and key 12 this gives the scheme followed by "://S/Note/p12".
    const QString text = platform::store::ManagedObjectID::UriScheme % QLatin1String("://") % store % QLatin1Char('/') %
                         id.entity()->name() % QLatin1String("/p") % QString::number(id.primaryKey());
    // Rows are gathered on several threads, so the remembered verdicts need their own lock. A
    // verdict says whether the joined text equals QUrl's, which can differ because QUrl normalises
    // parts such as the host's letter case.
    static std::mutex mutex;
    static QHash<QPair<const void *, const void *>, bool> sameAsQUrl;
    const QPair<const void *, const void *> key(&store, id.entity());
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto known = sameAsQUrl.constFind(key);
        // A negative verdict is kept as well, and sends later identifiers with this key through
        // QUrl.
        if (known != sameAsQUrl.constEnd())
            return *known ? text : id.URIRepresentation().toString();
    }
    // Built outside the lock. Two threads may both get here for the same key; the second insert
    // then just replaces the first verdict.
    const QString viaQUrl = id.URIRepresentation().toString();
    const std::lock_guard<std::mutex> lock(mutex);
    sameAsQUrl.insert(key, viaQUrl == text);
    // QUrl's own text is returned, so the first answer is right whichever way the comparison went.
    return viaQUrl;
}

// The addresses of many records, most of one store and entity: the part before the number is put together and
// checked once for each run of records of the same store and entity, so a row costs one number and one join.
class ObjectURLTexts
{
public:
    // Keeps the prefix of the current run of records. If the first address ends in "/p12" for key
    // 12, the prefix ends in "/p", and key 13 of the same store and entity needs only "13"
    // appended. The members are not locked, so an instance belongs to one thread.
    QString operator()(const platform::store::ManagedObjectID &id)
    {
        // Handled apart, and without touching the cached prefix, so a temporary identifier in the
        // middle of a run does not end it.
        if (id.isTemporaryID() || !id.entity())
            return objectURLText(id);
        const QString &store = id.storeIdentifier();
        // m_entity starts null and the identifier's entity is not null here, so the first one
        // always enters this branch.
        if (id.entity() != m_entity || store != m_store) {
            m_entity = id.entity();
            m_store = store;
            const QString text = objectURLText(id);
            const QString number = QString::number(id.primaryKey());
            // If the address does not end in the key, the prefix stays empty and the rest of the
            // run falls back to objectURLText.
            m_prefix = text.endsWith(number) ? text.chopped(number.size()) : QString();
            // Only a prefix that gives back the whole address is used for the next ones.
            if (m_prefix.isEmpty() || m_prefix + number != text)
                m_prefix.clear();
            return text;
        }
        return m_prefix.isEmpty() ? objectURLText(id) : m_prefix % QString::number(id.primaryKey());
    }

private:
    const platform::store::EntityDescription *m_entity = nullptr;
    QString m_store;
    // Empty means that the current store and entity have no usable prefix.
    QString m_prefix;
};

} // namespace

QDCloudItemsProcessor::QDCloudItemsProcessor(platform::store::ContextPtr mainContext)
    : m_mainContext(std::move(mainContext)),
      m_privateContext(ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue)),
      m_operationQueue(std::make_unique<platform::core::OperationQueue>())
{
    // The body reads the member because the parameter has been moved from. Sharing the coordinator
    // puts both contexts on the same store; without a main context the private one gets no
    // coordinator.
    if (m_mainContext)
        m_privateContext->setPersistentStoreCoordinator(m_mainContext->persistentStoreCoordinator());
    m_privateContext->setName(PrivateContextName);
    m_operationQueue->setName(OperationQueueName);
}

std::shared_ptr<QDCloudItemsProcessor>
QDCloudItemsProcessor::initWithMainContext(platform::store::ContextPtr mainContext)
{
    return std::make_shared<QDCloudItemsProcessor>(std::move(mainContext));
}

// Defined here because the header only forward-declares OperationQueue, and the unique_ptr needs
// the complete type to delete it.
QDCloudItemsProcessor::~QDCloudItemsProcessor() = default;

void QDCloudItemsProcessor::insertObjectWithEntityName(const QString &entityName,
                                                       const platform::store::ManagedObjectID &objectID,
                                                       const QString &cloudKitID)
{
    writeRow(QDCloudProcessItem::Insert, entityName, objectID, cloudKitID, {});
}

// Does for many records what writeRow does for one. The rows are built before the lock is taken,
// so other threads wait only for the append. Records with an empty cloud ID are skipped and the
// others keep their order.
void QDCloudItemsProcessor::insertObjects(const QList<InsertedRecord> &records)
{
    if (records.isEmpty())
        return;
    const QDateTime now = platform::core::Clock::now();
    QList<PendingRow> rows;
    rows.reserve(records.size());
    ObjectURLTexts urlText;
    for (const InsertedRecord &record : records)
        if (!record.cloudKitID.isEmpty())
            rows.append({QDCloudProcessItem::Insert, record.entityName, urlText(record.objectID), record.cloudKitID,
                         {}, now});
    const std::lock_guard<std::mutex> lock(m_pendingMutex);
    m_pendingRows.append(std::move(rows));
}

void QDCloudItemsProcessor::updateObjectWithEntityName(const QString &entityName,
                                                       const platform::store::ManagedObjectID &objectID,
                                                       const QString &cloudKitID, const QStringList &changedKeys)
{
    writeRow(QDCloudProcessItem::Update, entityName, objectID, cloudKitID, changedKeys);
}

void QDCloudItemsProcessor::deleteObjectWithEntityName(const QString &entityName,
                                                       const platform::store::ManagedObjectID &objectID,
                                                       const QString &cloudKitID)
{
    writeRow(QDCloudProcessItem::Delete, entityName, objectID, cloudKitID, {});
}

// The address is turned into text at the time of the call. A row gathered for a temporary
// identifier therefore keeps that temporary address, even if the object later gets a permanent
// one.
void QDCloudItemsProcessor::writeRow(qint64 type, const QString &entityName,
                                     const platform::store::ManagedObjectID &objectID, const QString &cloudKitID,
                                     const QStringList &changedKeys)
{
    if (cloudKitID.isEmpty())
        return;
    PendingRow row{type, entityName, objectURLText(objectID), cloudKitID, changedKeys, platform::core::Clock::now()};
    const std::lock_guard<std::mutex> lock(m_pendingMutex);
    m_pendingRows.append(std::move(row));
}

// Unsaved rows can be in two places: the gathered list, and the private context, where the rows of
// a failed save remain. The mutex is released before waiting on the context's queue, so gathering
// threads are not held up by it.
bool QDCloudItemsProcessor::hasUnsavedRows()
{
    {
        const std::lock_guard<std::mutex> lock(m_pendingMutex);
        if (!m_pendingRows.isEmpty())
            return true;
    }
    bool changes = false;
    m_privateContext->performAndWait([&] { changes = m_privateContext->hasChanges(); });
    return changes;
}

// Rows already moved into the private context are not affected; a later save there still writes
// them.
void QDCloudItemsProcessor::discardGatheredRows()
{
    const std::lock_guard<std::mutex> lock(m_pendingMutex);
    m_pendingRows.clear();
}

// Appends to whatever `rows` already holds, and leaves it untouched when nothing was gathered.
void QDCloudItemsProcessor::takeRowsForSave(platform::store::CompanionRows &rows)
{
    QList<PendingRow> pending;
    {
        const std::lock_guard<std::mutex> lock(m_pendingMutex);
        // Swapping keeps the lock short; rows gathered from here on belong to the next save.
        pending.swap(m_pendingRows);
    }
    const auto coordinator = m_mainContext ? m_mainContext->persistentStoreCoordinator() : nullptr;
    if (pending.isEmpty() || !coordinator)
        return;
    const platform::store::EntityDescription *entity =
        coordinator->managedObjectModel()->entity(QDCloudProcessItem::EntityName);
    if (!entity)
        return;
    // The columns are looked up by name once, before the loop, since the values are placed by
    // attribute index.
    const struct
    {
        int table, cloudID, url, type, status, properties, created, count;
    } columns{entity->attributeIndex(QStringLiteral("objectTableName")),
              entity->attributeIndex(QStringLiteral("objectCloudID")),
              entity->attributeIndex(QStringLiteral("objectLocalURL")),
              entity->attributeIndex(QStringLiteral("operationType")),
              entity->attributeIndex(QStringLiteral("operationStatus")),
              entity->attributeIndex(QStringLiteral("properties")),
              entity->attributeIndex(QStringLiteral("dateCreated")),
              int(entity->attributes().size())};
    rows.entity = entity;
    rows.rows.reserve(rows.rows.size() + size_t(pending.size()));
    for (PendingRow &row : pending) {
        // One slot per attribute of the entity; those not set below stay as invalid QVariants.
        std::vector<QVariant> values(size_t(columns.count));
        values[size_t(columns.table)] = std::move(row.entityName);
        values[size_t(columns.cloudID)] = std::move(row.cloudKitID);
        values[size_t(columns.url)] = std::move(row.objectURL);
        values[size_t(columns.type)] = row.type;
        values[size_t(columns.status)] = qint64(QDCloudProcessItem::Initial);
        values[size_t(columns.created)] = row.created;
        // Must match the archive written in saveOperationContextWithError, so that changedKeys()
        // reads rows from either route alike.
        if (row.type == QDCloudProcessItem::Update && !row.changedKeys.isEmpty())
            values[size_t(columns.properties)] = platform::core::KeyedArchive::archive(
                QVariantMap{{QDCloudProcessItem::ChangedKeysKey, QVariant(row.changedKeys)}});
        rows.rows.push_back(std::move(values));
    }
}

void QDCloudItemsProcessor::saveOperationContextWithError(QDError *error)
{
    QList<PendingRow> rows;
    {
        const std::lock_guard<std::mutex> lock(m_pendingMutex);
        rows.swap(m_pendingRows);
    }
    // Runs on the private context's queue and waits for it, which is why the block can use `rows`
    // and `error` by reference.
    m_privateContext->performAndWait([&] {
        for (const PendingRow &pending : std::as_const(rows)) {
            auto *row = m_privateContext->insertNewObject<QDCloudProcessItem>(QDCloudProcessItem::EntityName);
            if (!row)
                continue;
            row->setObjectTableName(pending.entityName);
            row->setObjectCloudID(pending.cloudKitID);
            row->setObjectLocalURL(pending.objectURL);
            row->setDateCreated(pending.created);
            row->setOperationStatus(QDCloudProcessItem::Initial);
            row->setOperationType(pending.type);
            if (pending.type == QDCloudProcessItem::Update && !pending.changedKeys.isEmpty())
                row->setProperties(platform::core::KeyedArchive::archive(
                    QVariantMap{{QDCloudProcessItem::ChangedKeysKey, QVariant(pending.changedKeys)}}));
        }
        // Also true for rows left by an earlier failed save, so calling this again retries them
        // even when nothing new was gathered.
        if (!m_privateContext->hasChanges())
            return;
        QDError saveError;
        if (m_privateContext->save(&saveError))
            return;
        // Starts from the failed save's details, and the three entries below replace any with the
        // same key. If the save failed with code 5, the caller gets LocalProcessingError with 5
        // under RealErrorCodeKey.
        QVariantMap details = saveError.userInfo();
        details.insert(QDCloudKitErrors::ShouldShowErrorKey, true);
        details.insert(QDCloudKitErrors::RealErrorCodeKey, saveError.code());
        details.insert(QDError::LocalizedDescriptionKey, LocalProcessingErrorText);
        if (error)
            *error = QDError(QuendelCloudKitErrorDomain, QDCloudKitErrors::LocalProcessingError, details);
    });
}

namespace {

// The rows of one kind of change still to be sent (not yet finished or given up), read on the context's queue;
// `each` sees every row with a cloud identity.
void forEachUnsentRow(ManagedObjectContext *context, qint64 operationType, const QString &caller,
                      const std::function<void(const QDCloudProcessItem &)> &each)
{
    // Without a context `each` is never called, so the callers return empty results.
    if (!context)
        return;
    using platform::store::Predicate;
    // The managed objects are used only inside this block, on their context's queue. `each` runs
    // there too, and has finished by the time the function returns.
    context->performAndWait([&] {
        platform::store::FetchRequest request = QDCloudProcessItem::fetchRequest();
        request.setPredicate(std::make_shared<Predicate>(Predicate::andOf(
            {Predicate::in(QStringLiteral("operationStatus"),
                           {qint64(QDCloudProcessItem::Initial), qint64(QDCloudProcessItem::Uploading),
                            qint64(QDCloudProcessItem::TemporaryError)}),
             Predicate::equal(QStringLiteral("operationType"), operationType)})));
        QDError error;
        for (platform::store::ManagedObject *object : context->executeFetchRequest(request, &error))
            if (const auto *row = dynamic_cast<QDCloudProcessItem *>(object); row && !row->objectCloudID().isEmpty())
                each(*row);
        // A failed fetch is only logged; the callers return what was collected.
        if (!error.isNull())
            QDLogError(QStringLiteral("QDCloudItemsProcessor: %1 - %2").arg(caller, error.toString()));
    });
}

} // namespace

QSet<QString> QDCloudItemsProcessor::pendingDeletions(ManagedObjectContext *context)
{
    // A set, so several deletion rows for one record count once.
    QSet<QString> names;
    forEachUnsentRow(context, QDCloudProcessItem::Delete, QStringLiteral("pendingDeletions"),
                     [&](const QDCloudProcessItem &row) { names.insert(row.objectCloudID()); });
    return names;
}

// Merges all unsent updates of a record into one list without duplicates, in the order the keys
// are first met. Rows with [title] and [title, body] for the same cloud ID give [title, body].
QHash<QString, QStringList> QDCloudItemsProcessor::pendingChangedKeys(ManagedObjectContext *context,
                                                                  const QSet<platform::store::ManagedObjectID> &except)
{
    QHash<QString, QStringList> keys;
    forEachUnsentRow(context, QDCloudProcessItem::Update, QStringLiteral("pendingChangedKeys"),
                     [&](const QDCloudProcessItem &row) {
                         // `except` holds the identifiers of queue rows, not of the changed
                         // records. The test comes before the lookup below, which would otherwise
                         // create an empty entry for a skipped row.
                         if (except.contains(row.objectID()))
                             return;
                         // operator[] adds the record if it is new, so a row without keys still
                         // leaves an entry with an empty list.
                         QStringList &known = keys[row.objectCloudID()];
                         for (const QString &key : row.changedKeys())
                             if (!known.contains(key))
                                 known.append(key);
                     });
    return keys;
}
