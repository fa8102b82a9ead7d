#include "QuendelKit/QDCloudKit/QDCloudItemsProcessor.h"

#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"

#include "platform/core/Clock.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/OperationQueue.h"

using platform::core::QDError;
using platform::store::ManagedObjectContext;

QDCloudItemsProcessor::QDCloudItemsProcessor(platform::store::ContextPtr mainContext)
    : m_mainContext(std::move(mainContext)),
      m_privateContext(ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue)),
      m_operationQueue(std::make_unique<platform::core::OperationQueue>())
{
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

QDCloudItemsProcessor::~QDCloudItemsProcessor() = default;

void QDCloudItemsProcessor::insertObjectWithEntityName(const QString &entityName,
                                                       const platform::store::ManagedObjectID &objectID,
                                                       const QString &cloudKitID)
{
    writeRow(QDCloudProcessItem::Insert, entityName, objectID, cloudKitID, {});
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

void QDCloudItemsProcessor::writeRow(qint64 type, const QString &entityName,
                                     const platform::store::ManagedObjectID &objectID, const QString &cloudKitID,
                                     const QStringList &changedKeys)
{
    if (cloudKitID.isEmpty())
        return;
    PendingRow row{type, entityName, objectID.URIRepresentation().toString(), cloudKitID, changedKeys,
                   platform::core::Clock::now()};
    const std::lock_guard<std::mutex> lock(m_pendingMutex);
    m_pendingRows.append(std::move(row));
}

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

void QDCloudItemsProcessor::saveOperationContextWithError(QDError *error)
{
    QList<PendingRow> rows;
    {
        const std::lock_guard<std::mutex> lock(m_pendingMutex);
        rows.swap(m_pendingRows);
    }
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
        if (!m_privateContext->hasChanges())
            return;
        QDError saveError;
        if (m_privateContext->save(&saveError))
            return;
        QVariantMap details = saveError.userInfo();
        details.insert(QDCloudKitErrors::ShouldShowErrorKey, true);
        details.insert(QDCloudKitErrors::RealErrorCodeKey, saveError.code());
        details.insert(QDError::LocalizedDescriptionKey, LocalProcessingErrorText);
        if (error)
            *error = QDError(QuendelCloudKitErrorDomain, QDCloudKitErrors::LocalProcessingError, details);
    });
}
