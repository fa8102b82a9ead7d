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
    const QString url = objectID.URIRepresentation().toString();
    m_privateContext->performAndWait([&] {
        auto *row = m_privateContext->insertNewObject<QDCloudProcessItem>(QDCloudProcessItem::EntityName);
        if (!row)
            return;
        row->setObjectTableName(entityName);
        row->setObjectCloudID(cloudKitID);
        row->setObjectLocalURL(url);
        row->setDateCreated(platform::core::Clock::now());
        row->setOperationStatus(QDCloudProcessItem::Initial);
        row->setOperationType(type);
        if (type == QDCloudProcessItem::Update && !changedKeys.isEmpty())
            row->setProperties(platform::core::KeyedArchive::archive(
                QVariantMap{{QDCloudProcessItem::ChangedKeysKey, QVariant(changedKeys)}}));
    });
}

void QDCloudItemsProcessor::saveOperationContextWithError(QDError *error)
{
    m_privateContext->performAndWait([&] {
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
