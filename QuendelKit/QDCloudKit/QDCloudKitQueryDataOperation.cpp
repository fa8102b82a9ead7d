#include "QuendelKit/QDCloudKit/QDCloudKitQueryDataOperation.h"

#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"
#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/Operations/CloudQueryOperation.h"

#include "platform/store/FetchRequest.h"
#include "platform/store/StoreCoordinator.h"

using platform::cloud::QueryCursor;
using platform::cloud::Record;
using platform::core::QDError;

QDCloudKitQueryDataOperation::QDCloudKitQueryDataOperation(platform::store::ContextPtr mainContext,
                                                           platform::store::ContextPtr privateContext,
                                                           std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo)
    : QDCloudKitOperationsBase(std::move(mainContext), std::move(privateContext), std::move(databaseInfo))
{
    setHasRemoteChanges(true);
}

int QDCloudKitQueryDataOperation::entitiesQueried() const
{
    std::lock_guard lock(m_mutex);
    return m_queried;
}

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
    if (!model)
        return;
    const auto info = databaseInfo();
    const platform::cloud::RecordZoneID zone =
        info && info->privateRecordZone() ? info->privateRecordZone()->zoneID : platform::cloud::RecordZoneID();
    platform::core::OperationQueue queue(QStringLiteral("QDCloudKitQueryDataOperationQueue"));
    std::function<std::shared_ptr<CloudQueryOperation>(const QString &, const QueryCursor &)> makePage;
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
                std::lock_guard lock(m_mutex);
                m_cloudResults[type].append(record);
                known = m_localResults.value(type).contains(name);
            }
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
        std::lock_guard lock(m_mutex);
        m_localResults.insert(type, local);
        ++m_queried;
        pages.push_back(makePage(type, QueryCursor()));
    }
    queue.addOperations(pages, true);
    queue.waitUntilAllOperationsAreFinished();
    if (entitiesFinished() == entitiesQueried())
        processResults();
}

void QDCloudKitQueryDataOperation::processResults()
{
    const platform::store::ContextPtr context = privateContext();
    QHash<QString, QStringList> local;
    QHash<QString, QList<Record>> cloud;
    QStringList created;
    QList<QDError> errors;
    {
        std::lock_guard lock(m_mutex);
        local = m_localResults;
        cloud = m_cloudResults;
        created = m_createdNames;
        errors = m_errors;
    }
    // The records made from the cloud are written first, so every one of them can be found by name.
    saveChangesToPrivateQueue();
    context->performAndWait([&] {
        for (auto it = cloud.cbegin(); it != cloud.cend(); ++it) {
            QStringList &names = local[it.key()];
            for (const Record &record : it.value()) {
                const QString name = record.recordID().recordName();
                auto *object = dynamic_cast<NSManagedObjectQDBase *>(
                    ManagedObjectContextCloudKit::objectWithCloudID(context.get(), name));
                if (!object)
                    continue;
                if (created.contains(name)) {
                    ManagedObjectCloudKit::updateObjectWithReferencesFromRecord(object, record);
                    continue;
                }
                if (!names.contains(name))
                    continue;
                const Record archived = ManagedObjectCloudKit::ckRecordFromEncodedFields(object);
                if (archived.isNull() || archived.recordChangeTag() != record.recordChangeTag()) {
                    NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithCKRecord(object, record);
                    ManagedObjectCloudKit::updateObjectWithReferencesFromRecord(object, record);
                }
                names.removeAll(name);
            }
        }
        // What is left the cloud no longer holds; an entity whose query failed is not judged by a partial answer.
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            if (!errors.isEmpty())
                break;
            for (const QString &name : it.value()) {
                if (name.isEmpty())
                    continue;
                if (auto *object = dynamic_cast<NSManagedObjectQDBase *>(
                        ManagedObjectContextCloudKit::objectWithCloudID(context.get(), name)))
                    object->setCloudKitRemotelyDeleted(true);
            }
        }
    });
    saveChangesToPrivateQueue();
}
