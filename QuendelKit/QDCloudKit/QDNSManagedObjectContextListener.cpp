#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudItemsProcessor.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/store/ManagedObject.h"
#include "platform/store/Model.h"
#include "platform/store/StoreNotifications.h"

#include <algorithm>

using platform::core::Notification;
using platform::core::QDError;
using platform::core::ScopedObserver;
using platform::store::ManagedObject;

namespace {

QString entityNameOf(const ManagedObject *object)
{
    return object->entity() ? object->entity()->name() : QString();
}

QString cloudKitIDOf(const ManagedObject *object)
{
    if (!object->entity() || !object->entity()->attribute(NSManagedObjectQDBase::CloudKitIDKey))
        return QString();
    const QVariant value = object->value(NSManagedObjectQDBase::CloudKitIDKey);
    return value.isNull() ? QString() : value.toString();
}

bool isRemotelyDeleted(const ManagedObject *object)
{
    if (!object->entity() || !object->entity()->attribute(NSManagedObjectQDBase::CloudKitRemotelyDeletedKey))
        return false;
    return object->value(NSManagedObjectQDBase::CloudKitRemotelyDeletedKey).toBool();
}

QDateTime createdAtOf(const ManagedObject *object)
{
    if (!object->entity() || !object->entity()->attribute(NSManagedObjectQDBase::CreatedAtKey))
        return QDateTime();
    return object->value(NSManagedObjectQDBase::CreatedAtKey).toDateTime();
}

} // namespace

QDNSManagedObjectContextListener::QDNSManagedObjectContextListener(platform::store::ContextPtr moc)
    : m_moc(std::move(moc)), m_itemsProcessor(QDCloudItemsProcessor::initWithMainContext(m_moc))
{
    QDLogInfo(QStringLiteral("QDNSManagedObjectContextListener: initWithContext = %1")
                  .arg(m_moc ? m_moc->name() : QStringLiteral("(null)")));
}

std::shared_ptr<QDNSManagedObjectContextListener>
QDNSManagedObjectContextListener::initWithContext(platform::store::ContextPtr moc)
{
    auto listener = std::make_shared<QDNSManagedObjectContextListener>(std::move(moc));
    listener->startListeners();
    return listener;
}

QDNSManagedObjectContextListener::~QDNSManagedObjectContextListener()
{
    QDLogInfo(QStringLiteral("QDNSManagedObjectContextListener: dealloc called! stop listeners"));
    stopListeners();
}

void QDNSManagedObjectContextListener::startListeners()
{
    QDLogInfo(QStringLiteral("QDNSManagedObjectContextListener: startListners"));
    const std::weak_ptr<QDNSManagedObjectContextListener> weak = weak_from_this();
    auto forward = [weak](void (QDNSManagedObjectContextListener::*handler)(const Notification &)) {
        return [weak, handler](const Notification &notification) {
            if (auto self = weak.lock())
                (self.get()->*handler)(notification);
        };
    };
    m_willSaveObserver = ScopedObserver(platform::store::ManagedObjectContextWillSaveNotification, m_moc.get(),
                                        forward(&QDNSManagedObjectContextListener::contextWillSave));
    m_restoredObserver = ScopedObserver(RestoreDBNotification, nullptr,
                                        forward(&QDNSManagedObjectContextListener::restored_local_database));
    m_didSaveObserver = ScopedObserver(platform::store::ManagedObjectContextDidSaveNotification, m_moc.get(),
                                       forward(&QDNSManagedObjectContextListener::contextDidSave));
    m_preparationObserver = ScopedObserver(RestoreDBPreparationNotification, nullptr,
                                           forward(&QDNSManagedObjectContextListener::prepareForDBRestore));
}

void QDNSManagedObjectContextListener::stopListeners()
{
    QDLogInfo(QStringLiteral("QDNSManagedObjectContextListener: stopListeners"));
    m_willSaveObserver.reset();
    m_didSaveObserver.reset();
    m_restoredObserver.reset();
    m_preparationObserver.reset();
}

void QDNSManagedObjectContextListener::prepareForDBRestore(const Notification &)
{
    m_moc.reset();
}

void QDNSManagedObjectContextListener::restored_local_database(const Notification &notification)
{
    stopListeners();
    auto *context = static_cast<platform::store::ManagedObjectContext *>(const_cast<void *>(notification.object));
    m_moc = context ? context->shared_from_this() : nullptr;
    startListeners();
}

QStringList QDNSManagedObjectContextListener::filteredChangedKeys(const QString &entityName, QStringList keys)
{
    if (keys.contains(CloudKitFieldsKey)) {
        // A change of the archived cloud fields is the engine recording an upload or a download; the stamp
        // that came with it is not a user change either.
        keys.removeAll(CloudKitFieldsKey);
        keys.removeAll(ModifiedAtKey);
    }
    keys.removeAll(LocalIdentifierKey);
    if (keys.size() == 1 && keys.first() == ModifiedAtKey && entityName != ImagesEntityName)
        keys.clear();
    return keys;
}

void QDNSManagedObjectContextListener::saveQueue(const QString &failureLine)
{
    QDError error;
    m_itemsProcessor->saveOperationContextWithError(&error);
    if (error.isNull())
        return;
    QDLogError(failureLine.arg(error.toString()));
    if (auto delegate = m_modificationsDelegate.lock())
        delegate->notifyOfLocalQDModificationErrors(error);
}

void QDNSManagedObjectContextListener::contextWillSave(const Notification &notification)
{
    auto *context = static_cast<platform::store::ManagedObjectContext *>(const_cast<void *>(notification.object));
    if (!context)
        return;
    const bool syncOn = SharedSettingController::sharedSettings().isCloudKitEnabled();
    if (!syncOn)
        return;
    const qsizetype inserts = context->insertedObjects().size();
    qsizetype deletes = 0;
    qsizetype updates = 0;

    // Inserted records are queued after the save, once their identifiers are permanent.
    const QList<ManagedObject *> deleted = context->deletedObjects();
    for (ManagedObject *object : deleted) {
        const QString entityName = entityNameOf(object);
        if (entityName == ProcessItemEntityName)
            continue;
        if (isRemotelyDeleted(object)) {
            // The local application of a deletion that came from the cloud: only this record stays out of the
            // queue, so the user's own changes saved with it still go up.
            QDLogInfo(
                QStringLiteral("iCloudListener: cloudKitRemotelyDeleted detected ... should ignore context save"));
            continue;
        }
        const QString cloudID = cloudKitIDOf(object);
        if (cloudID.isEmpty())
            continue;
        m_itemsProcessor->deleteObjectWithEntityName(entityName, object->objectID(), cloudID);
        ++deletes;
    }

    const QList<ManagedObject *> updated = context->updatedObjects();
    for (ManagedObject *object : updated) {
        const QString entityName = entityNameOf(object);
        if (entityName == ProcessItemEntityName || entityName == OperationsEntityName || isRemotelyDeleted(object))
            continue;
        const QStringList keys = filteredChangedKeys(entityName, object->changedKeys());
        if (keys.isEmpty())
            continue;
        m_itemsProcessor->updateObjectWithEntityName(entityName, object->objectID(), cloudKitIDOf(object), keys);
        ++updates;
    }
    // One save for the deletions and the updates: each save is a hop to the queue's thread and a transaction.
    if (!deleted.isEmpty() || !updated.isEmpty())
        saveQueue(QStringLiteral("🚨🚨 QDMOCListener: itemProcessor has error in WillSave = %1 🚨🚨"));

    QDLogInfo(QStringLiteral(
                  "❗️ QDMOCListener: contextWillSave ending for CK - %1 inserts, %2 updates, %3 deletes ❗️")
                  .arg(inserts)
                  .arg(updates)
                  .arg(deletes));
}

void QDNSManagedObjectContextListener::contextDidSave(const Notification &notification)
{
    const bool syncOn = SharedSettingController::sharedSettings().isCloudKitEnabled();
    if (!syncOn)
        return;
    bool anyChange = false;
    for (const QString &group : {platform::store::InsertedObjectsKey, platform::store::DeletedObjectsKey,
                                 platform::store::UpdatedObjectsKey}) {
        ManagedObject::ObjectList objects = notification.userInfo.value(group).value<ManagedObject::ObjectList>();
        if (objects.isEmpty())
            continue;
        if (group == platform::store::InsertedObjectsKey) {
            std::stable_sort(objects.begin(), objects.end(), [](const ManagedObject *a, const ManagedObject *b) {
                return createdAtOf(a) < createdAtOf(b);
            });
            for (ManagedObject *object : objects) {
                const QString entityName = entityNameOf(object);
                if (entityName != ProcessItemEntityName)
                    m_itemsProcessor->insertObjectWithEntityName(entityName, object->objectID(), cloudKitIDOf(object));
            }
        }
        anyChange = true;
    }
    if (anyChange) {
        saveQueue(QStringLiteral("iCloudListener ... itemProcessor has error in DidSave = %1"));
        if (auto delegate = m_modificationsDelegate.lock())
            delegate->notifyOfLocalChangesToUploadWithPrivateMOC(m_itemsProcessor->privateContext());
    }
}
