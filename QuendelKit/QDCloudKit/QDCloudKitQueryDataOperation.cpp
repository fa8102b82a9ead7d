/*
 * Brings a local store in line with a cloud zone in two phases. main() notes the cloud names held
 * locally for each entity, then runs paged queries whose callbacks collect the records and insert
 * those with unknown names at once. When the queue has drained and the counts of started and ended
 * queries agree, processResults() sets references, refreshes changed objects and flags local ones
 * that no query returned. The callbacks and main() share the result lists and counters under
 * m_mutex, while managed objects are touched inside the private context's performAndWait.
 */
#include "QuendelKit/QDCloudKit/QDCloudKitQueryDataOperation.h"

#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"
#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/QDCloudKit/Operations/CloudQueryOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudItemsProcessor.h"

#include "platform/store/FetchRequest.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreCoordinator.h"

#include <QSet>

using platform::cloud::QueryCursor;
using platform::cloud::Record;
using platform::core::QDError;

QDCloudKitQueryDataOperation::QDCloudKitQueryDataOperation(platform::store::ContextPtr mainContext,
                                                           platform::store::ContextPtr privateContext,
                                                           std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo)
    : QDCloudKitOperationsBase(std::move(mainContext), std::move(privateContext), std::move(databaseInfo))
{
    // Set before any query has run, so the flag does not depend on what the cloud returns.
    setHasRemoteChanges(true);
}

int QDCloudKitQueryDataOperation::entitiesQueried() const
{
    std::lock_guard lock(m_mutex);
    return m_queried;
}

// The two counts are read under separate locks, and the queried one still grows while main() walks
// the entities. Comparing them says something about completion only after the queue has drained.
int QDCloudKitQueryDataOperation::entitiesFinished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

QList<QDError> QDCloudKitQueryDataOperation::errors() const
{
    std::lock_guard lock(m_mutex);
    return m_errors;
}

void QDCloudKitQueryDataOperation::main()
{
    const platform::store::ContextPtr context = privateContext();
    const auto coordinator = context ? context->persistentStoreCoordinator() : nullptr;
    const auto model = coordinator ? coordinator->managedObjectModel() : nullptr;
    // Without a model there are no entities to walk, so the operation ends here with both counts
    // at zero and no error recorded.
    if (!model)
        return;
    const auto info = databaseInfo();
    const platform::cloud::RecordZoneID zone =
        info && info->privateRecordZone() ? info->privateRecordZone()->zoneID : platform::cloud::RecordZoneID();
    platform::core::OperationQueue queue(QStringLiteral("QDCloudKitQueryDataOperationQueue"));
    std::function<std::shared_ptr<CloudQueryOperation>(const QString &, const QueryCursor &)> makePage;
    // The page callbacks hold makePage and queue by reference, because a finished page builds and
    // queues its successor. Both live on main()'s stack, so main() must not return while a page
    // can still run.
    makePage = [&](const QString &type, const QueryCursor &cursor) {
        auto page = cursor.isNull() ? std::make_shared<CloudQueryOperation>(type, zone)
                                    : std::make_shared<CloudQueryOperation>(cursor, type, zone);
        if (info) {
            page->setContainer(info->defaultQDCloudKitContainer());
            if (info->userCloudDatabase())
                page->setDatabase(*info->userCloudDatabase());
        }
        page->recordFetchedBlock = [this, type, context](const Record &record) {
            const QString name = record.recordID().recordName();
            bool known = false;
            {
                // The lock ends with this block because the insertion below takes m_mutex again,
                // and a std::mutex cannot be locked twice by one thread.
                std::lock_guard lock(m_mutex);
                m_cloudResults[type].append(record);
                known = m_localResults.value(type).contains(name);
            }
            // A record with a local counterpart is only collected here; processResults() compares
            // the two once all pages are in.
            if (known)
                return;
            context->performAndWait([&] {
                if (auto *object = dynamic_cast<NSManagedObjectQDBase *>(context->insertNewObject(type))) {
                    NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithCKRecord(object, record);
                    std::lock_guard lock(m_mutex);
                    m_createdNames.append(name);
                }
            });
        };
        page->queryCompletionBlock = [this, type, &queue, &makePage](const QueryCursor &next, const QDError &error) {
            if (!error.isNull()) {
                QDLogError(QStringLiteral("🚨🚨 QDCloudKitQuery - operationError = %1 🚨🚨").arg(error.toString()));
                std::lock_guard lock(m_mutex);
                m_errors.append(error);
            }
            // An entity counts as finished once, on its last page: a query of three pages passes
            // here twice with a cursor and reaches the increment on the third. An error also ends
            // the entity, so the final comparison in main() still balances.
            if (error.isNull() && !next.isNull()) {
                queue.addOperation(makePage(type, next));
                return;
            }
            std::lock_guard lock(m_mutex);
            ++m_finished;
        };
        return page;
    };

    std::vector<std::shared_ptr<platform::core::Operation>> pages;
    for (const auto &entity : model->entities()) {
        if (!entity->attribute(ManagedObjectCloudKit::CloudKitIDKey))
            continue;
        const QString type = entity->name();
        QStringList local;
        QDError error;
        context->performAndWait([&] {
            platform::store::FetchRequest request(type);
            for (platform::store::ManagedObject *object : context->executeFetchRequest(request, &error))
                if (auto *typed = dynamic_cast<NSManagedObjectQDBase *>(object))
                    local << typed->cloudKitID();
        });
        if (!error.isNull()) {
            // Only entities whose query starts are waited for: one that cannot be read is left as it is.
            QDLogError(QStringLiteral("🚨🚨 error in local fetching = %1 🚨🚨").arg(error.toString()));
            continue;
        }
        // The local names must be stored before the entity's first page starts, or its records
        // would look unknown and be inserted a second time. Pages are therefore gathered here and
        // queued after the loop.
        std::lock_guard lock(m_mutex);
        m_localResults.insert(type, local);
        ++m_queried;
        pages.push_back(makePage(type, QueryCursor()));
    }
    queue.addOperations(pages, true);
    // Follow-up pages are not in the list above; they join the queue from completion blocks, so
    // the whole queue is waited for.
    queue.waitUntilAllOperationsAreFinished();
    if (entitiesFinished() == entitiesQueried())
        processResults();
}

// Example: with A, B and C held locally and B, C and D in the cloud, D was already inserted by
// main() and gets its references here, B and C are refreshed if their tags differ, and A stays in
// the remainder and may be flagged.
void QDCloudKitQueryDataOperation::processResults()
{
    const platform::store::ContextPtr context = privateContext();
    QHash<QString, QStringList> local;
    QHash<QString, QList<Record>> cloud;
    QStringList created;
    QList<QDError> errors;
    {
        // Copies are taken so that the long work below, which enters the context, runs without
        // holding the mutex.
        std::lock_guard lock(m_mutex);
        local = m_localResults;
        cloud = m_cloudResults;
        created = m_createdNames;
        errors = m_errors;
    }
    // The records made from the cloud are written first, so every one of them can be found by name.
    saveChangesToPrivateQueue();
    const QSet<QString> createdNames(created.cbegin(), created.cend());
    // Local changes not sent yet: their values stay, and a record whose insert is still queued was never in
    // the cloud, so its absence there says nothing.
    const QHash<QString, QStringList> pendingKeys = QDCloudItemsProcessor::pendingChangedKeys(context.get());
    QSet<QString> notYetSent;
    context->performAndWait([&] {
        platform::store::FetchRequest request = QDCloudProcessItem::fetchRequest();
        request.setPredicate(platform::store::Predicate::andOf(
            {platform::store::Predicate::in(QStringLiteral("operationStatus"),
                                            {qint64(QDCloudProcessItem::Initial), qint64(QDCloudProcessItem::Uploading),
                                             qint64(QDCloudProcessItem::TemporaryError)}),
             platform::store::Predicate::equal(QStringLiteral("operationType"), qint64(QDCloudProcessItem::Insert))}));
        for (platform::store::ManagedObject *object : context->executeFetchRequest(request))
            if (const auto *row = dynamic_cast<QDCloudProcessItem *>(object))
                notYetSent.insert(row->objectCloudID());
    });
    context->performAndWait([&] {
        for (auto it = cloud.cbegin(); it != cloud.cend(); ++it) {
            QStringList names;
            for (const Record &record : it.value())
                names << record.recordID().recordName();
            // One lookup per entity and chunk, not one per record.
            const QHash<QString, platform::store::ManagedObject *> objects =
                ManagedObjectContextCloudKit::objectsWithCloudIDs(context.get(), names);
            const QStringList localNames = local.value(it.key());
            // Starts as the names known before the queries and shrinks with each match.
            QSet<QString> left(localNames.cbegin(), localNames.cend());
            for (const Record &record : it.value()) {
                const QString name = record.recordID().recordName();
                auto *object = dynamic_cast<NSManagedObjectQDBase *>(objects.value(name));
                if (!object)
                    continue;
                // The values were filled on arrival, but a referenced object may have come on a
                // later page or from another entity, so references wait until now.
                if (createdNames.contains(name)) {
                    ManagedObjectCloudKit::updateObjectWithReferencesFromRecord(object, record);
                    continue;
                }
                if (!left.contains(name))
                    continue;
                const Record archived = ManagedObjectCloudKit::ckRecordFromEncodedFields(object);
                // An equal change tag means the object already reflects this version of the
                // record, so it is not rewritten. With no archived record there is nothing to
                // compare, and it is filled.
                if (archived.isNull() || archived.recordChangeTag() != record.recordChangeTag()) {
                    NSManagedObjectQDBaseCloudRecord::FillOptions options;
                    options.complete = true;
                    // Passed to both the fill and the reference update, so a pending local change
                    // survives in either; a name with none pending yields an empty list.
                    options.keepLocal = pendingKeys.value(name);
                    NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithCKRecord(object, record, options);
                    ManagedObjectCloudKit::updateObjectWithReferencesFromRecord(
                        object, record, ManagedObjectCloudKit::UnresolvedReference::LetGo, nullptr, options.keepLocal);
                }
                // Done for unchanged records too, since being present in the cloud is what counts.
                left.remove(name);
            }
            // An entity that returned no records has no entry in cloud, so its full local list
            // remains to be judged below.
            local.insert(it.key(), QStringList(left.cbegin(), left.cend()));
        }
        // What is left the cloud no longer holds; an entity whose query failed is not judged by a partial answer.
        if (!errors.isEmpty())
            return;
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            QStringList names;
            // An empty name identifies no cloud record, so its absence proves nothing.
            for (const QString &name : it.value())
                if (!name.isEmpty() && !notYetSent.contains(name))
                    names << name;
            const QHash<QString, platform::store::ManagedObject *> objects =
                ManagedObjectContextCloudKit::objectsWithCloudIDs(context.get(), names);
            for (auto found = objects.cbegin(); found != objects.cend(); ++found) {
                auto *object = dynamic_cast<NSManagedObjectQDBase *>(found.value());
                // A record that never reached the cloud has no system fields of it: it was not deleted there,
                // it is this device's own, waiting to be sent.
                if (!object || ManagedObjectCloudKit::ckRecordFromEncodedFields(object).isNull())
                    continue;
                // The object is flagged, not deleted, and the save below writes the flag.
                object->setCloudKitRemotelyDeleted(true);
            }
        }
    });
    saveChangesToPrivateQueue();
}
