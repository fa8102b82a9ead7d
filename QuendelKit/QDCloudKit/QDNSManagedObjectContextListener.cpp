/*
 * Turns the saves of one context into rows of the outgoing cloud queue, and merged cloud changes
 * into notices for the rest of the program. Before a save the deletions and updates are gathered;
 * insertions follow once their lasting identifiers are known. For a context that writes straight
 * to a store, a save companion adds the rows to that same save; otherwise the items processor
 * saves them separately. The sync setting is read once per save, so both halves of it agree. A
 * database restore releases the context and starts the listening again on the new one.
 */
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudItemsProcessor.h"
#include "QuendelKit/QDCloudKit/QDCloudKeptCopies.h"
#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Timer.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/Model.h"
#include "platform/store/StoreNotifications.h"

#include <QFileInfo>

#include <algorithm>
#include <type_traits>
#include <typeinfo>
#include <limits>
#include <exception>

using platform::core::Notification;
using platform::core::NotificationCenter;
using platform::core::QDError;
using platform::core::ScopedObserver;
using platform::store::ManagedObject;
using platform::store::ManagedObjectID;

namespace {

const QString PinColorFieldName = QStringLiteral("Pin Color");

// Whether the object is a T. These entity classes are final, so the object's exact type answers what a
// dynamic_cast would, without searching the class tree: a save of thousands of contacts asks it of every object.
template <class T>
bool isA(const ManagedObject *object)
{
    // Comparing exact types would miss an object of a derived class. The assertion stops the build
    // if an entity class asked about here is no longer final.
    static_assert(std::is_final_v<T>);
    return object && typeid(*object) == typeid(T);
}

bool isPinColorUserField(const ManagedObject *object)
{
    const auto *field = isA<UserFields>(object) ? static_cast<const UserFields *>(object) : nullptr;
    // A field may have no definition yet; it is then simply not a pin colour field.
    const FormFields *definition = field ? field->formfield() : nullptr;
    return definition && definition->formFieldName() == PinColorFieldName;
}

QVariantMap keyed(const QString &group)
{
    return {{QDCloudKitOperationsBase::KeyKey, group}};
}

QString entityNameOf(const ManagedObject *object)
{
    return object->entity() ? object->entity()->name() : QString();
}

QString cloudKitIDOf(const ManagedObject *object)
{
    // The attribute is looked for in the model first, so the value is not asked of an entity that
    // does not have it. Such an entity gives an empty identifier, just as a null value does.
    if (!object->entity() || !object->entity()->attribute(NSManagedObjectQDBase::CloudKitIDKey))
        return QString();
    const QVariant value = object->value(NSManagedObjectQDBase::CloudKitIDKey);
    return value.isNull() ? QString() : value.toString();
}

bool isRemotelyDeleted(const ManagedObject *object)
{
    // An entity without this attribute cannot be marked, so its objects count as deleted or
    // changed locally.
    if (!object->entity() || !object->entity()->attribute(NSManagedObjectQDBase::CloudKitRemotelyDeletedKey))
        return false;
    return object->value(NSManagedObjectQDBase::CloudKitRemotelyDeletedKey).toBool();
}

// Queues a row for each inserted record, oldest first; each stamp is read once, not at every comparison of the
// sort, and the places of the two attributes read are looked up once per entity, not by name for each record.
// `identifier` gives the identifier the record keeps.
template <typename Objects, typename Identifier>
void queueInsertionsOldestFirst(const Objects &objects, QDCloudItemsProcessor &processor, Identifier identifier)
{
    struct Entity
    {
        const platform::store::EntityDescription *description = nullptr;
        int cloudKitID = -1;
        int createdAt = -1;
        bool queued = false;
    } entity;
    struct Inserted
    {
        qint64 created;
        ManagedObject *object;
        int cloudKitID;
    };
    std::vector<Inserted> inserted;
    inserted.reserve(size_t(objects.size()));
    for (ManagedObject *object : objects) {
        // The lookup is repeated only when the entity differs from that of the object before, so
        // objects grouped by entity cost one lookup per group, and mixed ones are still handled
        // correctly. An object without an entity matches the initial null description and is
        // skipped, as `queued` is still false.
        if (object->entity() != entity.description) {
            entity.description = object->entity();
            entity.queued = entity.description &&
                            entity.description->name() != QDNSManagedObjectContextListener::ProcessItemEntityName;
            entity.cloudKitID =
                entity.description ? entity.description->attributeIndex(NSManagedObjectQDBase::CloudKitIDKey) : -1;
            entity.createdAt =
                entity.description ? entity.description->attributeIndex(NSManagedObjectQDBase::CreatedAtKey) : -1;
        }
        // A record without a cloud identity writes no row.
        if (!entity.queued || entity.cloudKitID < 0)
            continue;
        // A record with no valid stamp keeps the smallest value and so sorts ahead of the stamped
        // ones.
        qint64 created = std::numeric_limits<qint64>::min();
        if (entity.createdAt >= 0) {
            const QVariant &value = object->attributeValue(entity.createdAt);
            // A value that already holds a date is read in place; only other types go through a
            // conversion.
            const QDateTime stamp = value.typeId() == QMetaType::QDateTime
                                        ? *static_cast<const QDateTime *>(value.constData())
                                        : value.toDateTime();
            if (stamp.isValid())
                created = stamp.toMSecsSinceEpoch();
        }
        inserted.push_back({created, object, entity.cloudKitID});
    }
    // Records with equal stamps keep the order they came in. Stamps of 200, none, 100 and 100 come
    // out as none, 100, 100, 200, with the two at 100 in their first order.
    std::stable_sort(inserted.begin(), inserted.end(),
                     [](const auto &a, const auto &b) { return a.created < b.created; });
    QList<QDCloudItemsProcessor::InsertedRecord> records;
    records.reserve(qsizetype(inserted.size()));
    for (const Inserted &row : inserted) {
        // Having the attribute is not enough: a record whose identity is null is dropped here and
        // writes no row.
        const QVariant &cloudID = row.object->attributeValue(row.cloudKitID);
        if (cloudID.isNull())
            continue;
        records.append({row.object->entity()->name(), identifier(row.object), cloudID.toString()});
    }
    processor.insertObjects(records);
}

} // namespace

// The processor is built from the member, because the parameter has already been moved from. This
// needs `m_moc` to be declared before `m_itemsProcessor` in the class.
QDNSManagedObjectContextListener::QDNSManagedObjectContextListener(platform::store::ContextPtr moc)
    : m_moc(std::move(moc)), m_itemsProcessor(QDCloudItemsProcessor::initWithMainContext(m_moc))
{
    QDLogInfo(QStringLiteral("QDNSManagedObjectContextListener: initWithContext = %1")
                  .arg(m_moc ? m_moc->name() : QStringLiteral("(null)")));
}

std::shared_ptr<QDNSManagedObjectContextListener>
QDNSManagedObjectContextListener::initWithContext(platform::store::ContextPtr moc)
{
    // Listening starts only once a shared pointer owns the object. Inside the constructor
    // `weak_from_this` would give an empty pointer, and the handlers would do nothing.
    auto listener = std::make_shared<QDNSManagedObjectContextListener>(std::move(moc));
    listener->startListeners();
    return listener;
}

QDNSManagedObjectContextListener::~QDNSManagedObjectContextListener()
{
    QDLogInfo(QStringLiteral("QDNSManagedObjectContextListener: dealloc called! stop listeners"));
    // The companion is registered under this object's address, so it has to be withdrawn before
    // the object goes.
    stopListeners();
    if (m_timer)
        m_timer->invalidate();
}

void QDNSManagedObjectContextListener::startListeners()
{
    QDLogInfo(QStringLiteral("QDNSManagedObjectContextListener: startListners"));
    const std::weak_ptr<QDNSManagedObjectContextListener> weak = weak_from_this();
    // Wraps a member function so that the observer holds the listener weakly: it does not keep it
    // alive, but a call in progress holds it until the handler returns.
    auto forward = [weak](void (QDNSManagedObjectContextListener::*handler)(const Notification &)) {
        return [weak, handler](const Notification &notification) {
            if (auto self = weak.lock())
                (self.get()->*handler)(notification);
        };
    };
    // The two save observers are tied to this context. The restore and reload observers name no
    // sender, and the restore handlers compare the sender themselves.
    m_willSaveObserver = ScopedObserver(platform::store::ManagedObjectContextWillSaveNotification, m_moc.get(),
                                        forward(&QDNSManagedObjectContextListener::contextWillSave));
    m_restoredObserver = ScopedObserver(RestoreDBNotification, nullptr,
                                        forward(&QDNSManagedObjectContextListener::restored_local_database));
    m_didSaveObserver = ScopedObserver(platform::store::ManagedObjectContextDidSaveNotification, m_moc.get(),
                                       forward(&QDNSManagedObjectContextListener::contextDidSave));
    m_preparationObserver = ScopedObserver(RestoreDBPreparationNotification, nullptr,
                                           forward(&QDNSManagedObjectContextListener::prepareForDBRestore));
    m_reloadObserver = ScopedObserver(RefreshAllViewsAfterCloudChangesNotification, nullptr,
                                      forward(&QDNSManagedObjectContextListener::reloadNotification));
    startCompanion();
}

void QDNSManagedObjectContextListener::startCompanion()
{
    // Rows can join the save only when the context has no parent and has a coordinator, that is,
    // when its save goes to a store. In the other cases the flag stays false and the queue is
    // saved separately.
    m_rowsInSave = m_moc && !m_moc->parentContext() && m_moc->persistentStoreCoordinator();
    if (!m_rowsInSave)
        return;
    const std::weak_ptr<QDNSManagedObjectContextListener> weak = weak_from_this();
    platform::store::SaveCompanion companion;
    companion.owner = this;
    companion.rowsForSave = [weak](const platform::store::CompanionSave &save, platform::store::CompanionRows &rows,
                                   QDError *) {
        // If the listener is already gone, no rows are added and the answer is still true.
        if (const auto self = weak.lock())
            self->rowsForSave(save, rows);
        return true;
    };
    platform::store::setSaveCompanion(*m_moc, std::move(companion));
}

void QDNSManagedObjectContextListener::stopCompanion()
{
    // Needs the context the companion was set on, so callers run this before they release or
    // replace `m_moc`. Clearing the flag afterwards makes a second call harmless.
    if (m_moc && m_rowsInSave)
        platform::store::removeSaveCompanion(*m_moc, this);
    m_rowsInSave = false;
}

void QDNSManagedObjectContextListener::rowsForSave(const platform::store::CompanionSave &save,
                                                   platform::store::CompanionRows &rows)
{
    // The insertions take their identifiers from the save itself, which knows what they will be
    // afterwards; the objects may still carry temporary ones at this point.
    if (syncOnForThisSave())
        queueInsertionsOldestFirst(save.inserted, *m_itemsProcessor, save.identifierAfterSave);
    // The updates and deletions gathered before the save go in too, ahead of the insertions as they always have.
    m_itemsProcessor->takeRowsForSave(rows);
}

void QDNSManagedObjectContextListener::stopListeners()
{
    QDLogInfo(QStringLiteral("QDNSManagedObjectContextListener: stopListeners"));
    stopCompanion();
    m_willSaveObserver.reset();
    m_didSaveObserver.reset();
    m_restoredObserver.reset();
    m_preparationObserver.reset();
    m_reloadObserver.reset();
}

void QDNSManagedObjectContextListener::prepareForDBRestore(const Notification &notification)
{
    // A notice naming another store's context is about that store only.
    if (notification.object && m_moc && notification.object != m_moc.get()) {
        // Remembered so that the notice ending that other restore can be recognised and passed
        // over too.
        m_otherStoreRestoring = notification.object;
        return;
    }
    m_otherStoreRestoring = nullptr;
    // The companion comes off while the context is still held. The observers stay in place, since
    // the notice that the restore is done must still arrive; until then `m_moc` is null and a
    // reload stops early.
    stopCompanion();
    m_moc.reset();
}

void QDNSManagedObjectContextListener::restored_local_database(const Notification &notification)
{
    // Ends the restore of another store: the memory of it is cleared and this listener keeps its
    // own context.
    if (m_otherStoreRestoring && notification.object == m_otherStoreRestoring) {
        m_otherStoreRestoring = nullptr;
        return;
    }
    // Everything tied to the former context is withdrawn before the new one is taken, so no
    // observer is left on it. The sender of this notice must be a context owned by a shared
    // pointer, or null.
    stopListeners();
    auto *context = static_cast<platform::store::ManagedObjectContext *>(const_cast<void *>(notification.object));
    m_moc = context ? context->shared_from_this() : nullptr;
    startListeners();
}

// Leaves the keys that count as a user's edit; an empty result means that no row is queued. The
// archived cloud fields with the stamp give nothing, and the same two with a name give just the
// name. The stamp with a name but without the cloud fields keeps both.
QStringList QDNSManagedObjectContextListener::filteredChangedKeys(const QString &entityName, QStringList keys)
{
    if (keys.contains(CloudKitFieldsKey)) {
        // A change of the archived cloud fields is the engine recording an upload or a download; the stamp
        // that came with it is not a user change either.
        keys.removeAll(CloudKitFieldsKey);
        keys.removeAll(ModifiedAtKey);
    }
    keys.removeAll(LocalIdentifierKey);
    // A new stamp with nothing else changed is no edit, except for images, where the stamp alone
    // is enough to queue the record.
    if (keys.size() == 1 && keys.first() == ModifiedAtKey && entityName != ImagesEntityName)
        keys.clear();
    return keys;
}

bool QDNSManagedObjectContextListener::syncOnForThisSave() const
{
    // During a save the answer fixed at its start is used, so switching the setting halfway cannot
    // queue one half of the save and skip the other. Outside a save the setting itself is read.
    if (m_syncOnInSave != SyncInSave::Unknown)
        return m_syncOnInSave == SyncInSave::On;
    return SharedSettingController::sharedSettings().isCloudKitEnabled();
}

// Saves the processor's own context. A failure goes to the log and to the delegate, if it still
// exists, and does not stop the save that led here. `failureLine` must contain a %1 for the error.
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
    // Runs whether sync is on or off, and before the lists below are read.
    willSaveEntityWork(context);
    // Rows gathered for a save that stopped before it wrote anything (a value the model refused, say) describe
    // changes that may yet be undone; what is still pending is gathered again now.
    if (m_rowsInSave)
        m_itemsProcessor->discardGatheredRows();
    const bool syncOn = SharedSettingController::sharedSettings().isCloudKitEnabled();
    // Stored before the early return, so that the did-save half knows of a switched-off sync as
    // well.
    m_syncOnInSave = syncOn ? SyncInSave::On : SyncInSave::Off;
    if (!syncOn)
        return;
    // Used for the closing log line only. It counts each inserted object, even one that gets no
    // row, while the other two counters count queued rows.
    const qsizetype inserts = context->insertedObjects().size();
    qsizetype deletes = 0;
    qsizetype updates = 0;

    // Inserted records are queued after the save, once their identifiers are permanent.
    m_keptInSave.clear();
    const QList<ManagedObject *> deleted = context->deletedObjects();
    for (ManagedObject *object : deleted) {
        const QString entityName = entityNameOf(object);
        // The queue's own rows are left out, or queueing a change would itself be queued.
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
        // Without a cloud identity there is no name under which the cloud could be told of the
        // deletion.
        if (cloudID.isEmpty())
            continue;
        m_itemsProcessor->deleteObjectWithEntityName(entityName, object->objectID(), cloudID);
        ++deletes;
        // One of two equal details deleted: the copy kept is noted, should another device delete it meanwhile.
        const QStringList kept = QDCloudKeptCopies::copiesKeptFor(object);
        if (!kept.isEmpty())
            m_keptInSave.insert(cloudID, kept);
    }

    const QList<ManagedObject *> updated = context->updatedObjects();
    for (ManagedObject *object : updated) {
        const QString entityName = entityNameOf(object);
        // Updates leave out one more entity than deletions do, and also records marked as deleted
        // from the cloud.
        if (entityName == ProcessItemEntityName || entityName == OperationsEntityName || isRemotelyDeleted(object))
            continue;
        // A link a deletion's rules let go of is not an edit: every device lets go of it when the deletion
        // reaches it. Sent as a cleared value, it would overwrite what another device set the link to meanwhile.
        QStringList changedKeys = object->changedKeys();
        for (const QString &key : object->keysChangedOnlyByDeleteRules())
            changedKeys.removeAll(key);
        const QStringList keys = filteredChangedKeys(entityName, changedKeys);
        if (keys.isEmpty())
            continue;
        // The changed keys go with the row. Unlike a deletion, an update is queued even when the
        // record's cloud identity is empty.
        m_itemsProcessor->updateObjectWithEntityName(entityName, object->objectID(), cloudKitIDOf(object), keys);
        ++updates;
    }
    // One save for the deletions and the updates: each save is a hop to the queue's thread and a transaction.
    // A context that writes to the store takes them into its own save instead.
    if ((!deleted.isEmpty() || !updated.isEmpty()) && !m_rowsInSave)
        saveQueue(QStringLiteral("🚨🚨 QDMOCListener: itemProcessor has error in WillSave = %1 🚨🚨"));

    QDLogInfo(QStringLiteral(
                  "❗️ QDMOCListener: contextWillSave ending for CK - %1 inserts, %2 updates, %3 deletes ❗️")
                  .arg(inserts)
                  .arg(updates)
                  .arg(deletes));
}

void QDNSManagedObjectContextListener::contextDidSave(const Notification &notification)
{
    // Index work is done for each save, with sync on or off.
    didSaveEntityWork(notification);
    const bool syncOn = syncOnForThisSave();
    // The fixed answer ends with the save, but it is still needed below, hence the local copy
    // taken just before.
    m_syncOnInSave = SyncInSave::Unknown;
    if (!syncOn)
        return;
    if (!m_keptInSave.isEmpty()) {
        // Only once the deletions are saved: a note of a deletion that never happened could put a copy back.
        QDError error;
        auto *context = static_cast<platform::store::ManagedObjectContext *>(const_cast<void *>(notification.object));
        if (!QDCloudKeptCopies::note(context, m_keptInSave, &error))
            QDLogError(QStringLiteral("🚨🚨 QDMOCListener: the copies kept in place of deleted ones could not be "
                                      "noted = %1 🚨🚨")
                           .arg(error.toString()));
        // Cleared even when the note failed, so these pairs are not written along with a later,
        // unrelated save.
        m_keptInSave.clear();
    }
    bool anyChange = false;
    for (const QString &group : {platform::store::InsertedObjectsKey, platform::store::DeletedObjectsKey,
                                 platform::store::UpdatedObjectsKey}) {
        ManagedObject::ObjectList objects = notification.userInfo.value(group).value<ManagedObject::ObjectList>();
        if (objects.isEmpty())
            continue;
        // With a companion the insertions already went into the save through `rowsForSave`;
        // queueing them here would give each a second row. Without one, the objects have their
        // permanent identifiers by now.
        if (group == platform::store::InsertedObjectsKey && !m_rowsInSave)
            queueInsertionsOldestFirst(objects, *m_itemsProcessor,
                                       [](const ManagedObject *object) { return object->objectID(); });
        // Set by an object in one of the three groups, even one for which no row was queued.
        anyChange = true;
    }
    if (anyChange) {
        // The queue is saved before the delegate is told, so the rows are there when it starts an
        // upload. With a companion they were already written in the context's own save.
        if (!m_rowsInSave)
            saveQueue(QStringLiteral("iCloudListener ... itemProcessor has error in DidSave = %1"));
        if (auto delegate = m_modificationsDelegate.lock())
            delegate->notifyOfLocalChangesToUploadWithPrivateMOC(m_itemsProcessor->privateContext());
    }
}

// ---- Entity work ----

namespace {

// The groups of a did-save or a merge: where the details hold them, and the key their notices carry (the one
// the records' own cloud handlers take).
const std::pair<QString, QString> ChangeGroups[] = {
    {platform::store::InsertedObjectsKey, QDCloudKitOperationsBase::InsertedKey},
    {platform::store::DeletedObjectsKey, QDCloudKitOperationsBase::DeletedKey},
    {platform::store::UpdatedObjectsKey, QDCloudKitOperationsBase::UpdatedKey},
    {QDNSManagedObjectContextListener::RefreshedObjectsKey, QDNSManagedObjectContextListener::RefreshedKey},
};

QList<ManagedObjectID> idsUnder(const Notification &notification, const QString &group)
{
    // The typed change list is preferred where the notice has one. It is not asked for refreshed
    // objects, so that group is read from the notice's details in either case.
    if (const auto changes = platform::store::SaveChanges::fromNotification(notification)) {
        if (group == platform::store::InsertedObjectsKey)
            return changes->insertedIDs();
        if (group == platform::store::DeletedObjectsKey)
            return changes->deletedIDs();
        if (group == platform::store::UpdatedObjectsKey)
            return changes->updatedIDs();
    }
    return platform::store::objectIDsFromValue(notification.userInfo.value(group));
}

} // namespace


void QDNSManagedObjectContextListener::willSaveEntityWork(platform::store::ManagedObjectContext *context)
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    // The three lists are taken before the first notice is posted, so an observer that inserts or
    // changes objects does not alter the loops below.
    const std::pair<QString, QList<ManagedObject *>> groups[] = {
        {platform::store::InsertedObjectsKey, context->insertedObjects()},
        {platform::store::DeletedObjectsKey, context->deletedObjects()},
        {platform::store::UpdatedObjectsKey, context->updatedObjects()},
    };
    for (const auto &[group, objects] : groups) {
        for (ManagedObject *object : objects) {
            if (group == platform::store::UpdatedObjectsKey &&
                (isA<UserFields>(object) || isA<CurrencyData>(object))) {
                QDLogInfo(QStringLiteral("UserFields/CurrencyData in contextWillSave"));
                center.post(QDCloudKitOperationsBase::UpdatedUserFieldDerivativeObjectNotification, object, keyed(group));
            }
            // The test has already established the exact type, which makes the static cast below
            // valid.
            if (isPinColorUserField(object)) {
                const QString colour = static_cast<UserFields *>(object)->fieldValue();
                // An empty colour is not logged as an event, but the notice after it still goes
                // out.
                if (!colour.isEmpty() && m_delegate)
                    m_delegate->logEventWithString(QStringLiteral("Pin Color: iCloudListener"),
                                                   {{QDCloudKitOperationsBase::KeyKey, group},
                                                    {QStringLiteral("Color"), colour}});
                center.post(QDCloudKitOperationsBase::UpdatedPinColorUserFieldNotification, object, keyed(group));
            }
            if (group == platform::store::InsertedObjectsKey && (isA<LogTitle>(object) || isA<ToDoTitle>(object)))
                center.post(QDCloudKitOperationsBase::LogToDoTitleAddedNotification, object, keyed(group));
        }
    }
}

void QDNSManagedObjectContextListener::didSaveEntityWork(const Notification &notification)
{
    if (!m_delegate)
        return;
    // Each pair supplies two keys: the first finds the objects in the notice, the second is what
    // the delegate is told. The refreshed group is passed over, as a save does not produce it.
    for (const auto &[detailsKey, group] : ChangeGroups) {
        if (group == RefreshedKey)
            continue;
        const ManagedObject::ObjectList objects = notification.userInfo.value(detailsKey).value<ManagedObject::ObjectList>();
        for (ManagedObject *object : objects)
            m_delegate->checkManagedObjectForSpotlightIndexing(object, group);
    }
}


void QDNSManagedObjectContextListener::reloadNotification(const Notification &notification)
{
    QDLogInfo(QStringLiteral("---- QDNSManagedObjectContextListener: reloadNotification --- "));
    // An existing timer means the indicator is already showing. Further notices do not extend it,
    // so it stops `ActivityIndicatorMs` after the first one.
    if (!m_timer) {
        if (m_delegate)
            m_delegate->showNetworkActivityIndicator();
        const std::weak_ptr<QDNSManagedObjectContextListener> weak = weak_from_this();
        m_timer = platform::core::Timer::scheduledTimer(ActivityIndicatorMs, false, [weak](platform::core::Timer &) {
            if (auto self = weak.lock())
                self->stopActivityIndicator();
        });
    }
    // A local owner keeps the context alive through the loop, even if a handler called from it
    // leads to `m_moc` being replaced.
    const platform::store::ContextPtr moc = m_moc;
    if (!moc)
        return;
    QList<FormFieldType *> fieldTypes;
    QList<ManagedObject *> added;
    QList<ManagedObject *> deleted;
    QList<ManagedObject *> updated;
    for (const auto &[detailsKey, group] : ChangeGroups) {
        for (const ManagedObjectID &id : idsUnder(notification, detailsKey)) {
            ManagedObject *object = nullptr;
            // Objects are looked up on the context's queue. An identifier that no longer resolves
            // there is skipped without a message.
            moc->performAndWait([&] { object = moc->existingObjectWithID(id); });
            if (!object)
                continue;
            // Caught for each object, so one that throws costs only its own remaining steps and
            // the others are still handled.
            try {
                reloadObject(object, group, fieldTypes, added, deleted, updated);
            } catch (const std::exception &exception) {
                QDLogError(QStringLiteral("iCloudNotification: Caught Exception = %1").arg(QString::fromUtf8(exception.what())));
            }
        }
    }
    // The inserted field types are collected over the whole merge and compared once at the end,
    // when the new ones are all present.
    if (!fieldTypes.isEmpty())
        FormFieldType::dedupeFieldTypeList(fieldTypes, moc.get());
    // Contacts are reported in a single notice per merge rather than one each, and none is posted
    // when the three lists are empty.
    if (!added.isEmpty() || !deleted.isEmpty() || !updated.isEmpty())
        NotificationCenter::defaultCenter().post(QDCloudKitOperationsBase::PersonCloudChangeNotification, moc.get(),
                                                 {{QDCloudKitOperationsBase::AddedContactsKey, QVariant::fromValue(added)},
                                                  {QDCloudKitOperationsBase::UpdatedContactsKey, QVariant::fromValue(updated)},
                                                  {QDCloudKitOperationsBase::DeletedContactsKey, QVariant::fromValue(deleted)}});
    QDLogInfo(QStringLiteral("---- (END) QDNSManagedObjectContextListener: reloadNotification --- "));
}

// The tests are independent, not a chain, so one object can set off several notices. An inserted
// address gives the address notice, then the contact notice carrying its person, and last the
// index check.
void QDNSManagedObjectContextListener::reloadObject(ManagedObject *object, const QString &group,
                                                    QList<FormFieldType *> &fieldTypes, QList<ManagedObject *> &added,
                                                    QList<ManagedObject *> &deleted, QList<ManagedObject *> &updated)
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    // A refreshed object is neither inserted nor updated. It skips the branches that ask for
    // those, but still reaches the address, title, group and contact notices.
    const bool inserted = group == QDCloudKitOperationsBase::InsertedKey;
    const bool isUpdate = group == QDCloudKitOperationsBase::UpdatedKey;
    if (auto *alert = dynamic_cast<ToDoAlert *>(object)) {
        QDLogInfo(QStringLiteral("** iCloudNotification: ToDoAlert received!"));
        alert->handleCloudNotification(group);
    }
    if (inserted && dynamic_cast<ToDoCalendarLink *>(object))
        QDLogInfo(QStringLiteral("** iCloudNotification: ToDoCalendarLink received!"));
    if (auto *attachment = dynamic_cast<FileAttachments *>(object); attachment && inserted) {
        QDLogInfo(QStringLiteral("** iCloudNotification: FileAttachment received!"));
        if (!attachment->fileName().isEmpty()) {
            // A synced folder has no placeholders to ask for: the file is there or still on its way.
            const QUrl url = SharedSettingController::sharedSettings().urlForCloudAttachmentWithName(attachment->fileName());
            // Only reports whether the file is present; no download is started from here.
            QDLogInfo(QStringLiteral("startDownloading = %1").arg(url.isLocalFile() && QFileInfo::exists(url.toLocalFile()) ? 1 : 0));
        }
    }
    if (auto *type = dynamic_cast<FormFieldType *>(object); type && inserted) {
        QDLogInfo(QStringLiteral("** iCloudNotification: FormFieldType received! ***"));
        fieldTypes.append(type);
    }
    // Pin colour definitions are deduplicated at once, one by one, unlike the field types, which
    // wait for the end of the merge.
    if (auto *field = dynamic_cast<FormFields *>(object); field && inserted && field->formFieldName() == PinColorFieldName)
        field->dedupePinColorFieldWithContext(field->managedObjectContext());
    if ((inserted || isUpdate) && (dynamic_cast<UserFields *>(object) || dynamic_cast<CurrencyData *>(object) ||
                                   dynamic_cast<FormFieldsList *>(object))) {
        QDLogInfo(QStringLiteral("** iCloudNotification: : UserField changes - send notification to update Info page"));
        // The source entry sets this notice apart from the one posted before a local save, which
        // carries the group alone.
        center.post(QDCloudKitOperationsBase::UpdatedUserFieldDerivativeObjectNotification, object,
                    {{QDCloudKitOperationsBase::KeyKey, group}, {SourceKey, QStringLiteral("CDUS")}});
        auto *listItem = dynamic_cast<FormFieldsList *>(object);
        // Only an updated list item is followed to its field; for other objects and for insertions
        // the target stays null and the pin colour part is skipped.
        FormFields *target = listItem && isUpdate ? listItem->targetfield() : nullptr;
        if (target && target->formFieldName() == PinColorFieldName) {
            FormFields *pinColor = FormFields::getPinColorFieldWithMOC(m_moc.get());
            const FormFieldsList *pinDefault = pinColor ? pinColor->listdefault() : nullptr;
            const FormFieldsList *targetDefault = target->listdefault();
            const QString targetValue = targetDefault ? targetDefault->fieldListAlternateValue() : QString();
            // Missing defaults count as empty text. The notice needs the item's value to differ
            // from the pin colour field's default and the target's default to have a value; it
            // names no object and carries that value instead.
            if ((pinDefault ? pinDefault->fieldListAlternateValue() : QString()) != listItem->fieldListAlternateValue() &&
                !targetValue.isEmpty())
                center.post(QDCloudKitOperationsBase::UpdatedPinColorUserFieldNotification, nullptr,
                            {{QDCloudKitOperationsBase::DefaultPinColorChangeKey, targetValue}});
        }
    }
    if (isPinColorUserField(object))
        center.post(QDCloudKitOperationsBase::UpdatedPinColorUserFieldNotification, object, keyed(group));
    if (auto *address = dynamic_cast<PersonAddress *>(object)) {
        QDLogInfo(QStringLiteral("* iCLoudListening: PersonAddress received; key = %1, address = %2")
                      .arg(group, address->objectID().toString()));
        // Refreshed before the notice, so that its observers read the address after the refresh.
        if (isUpdate && m_moc)
            m_moc->refreshObject(address, false);
        center.post(QDCloudKitOperationsBase::PersonAddressCloudUpdateNotification, address, keyed(group));
    }
    if (dynamic_cast<LogTitle *>(object) || dynamic_cast<ToDoTitle *>(object)) {
        QDLogInfo(QStringLiteral("** iCloudNotification: Title changed/added/deleted in contextWillSave"));
        center.post(QDCloudKitOperationsBase::LogToDoTitleAddedNotification, object, keyed(group));
    }
    if (auto *person = dynamic_cast<Person *>(object)) {
        QDLogInfo(QStringLiteral("reload Person class ... id = %1, interestingKey = %2").arg(person->objectID().toString(), group));
        // A contact that no longer belongs to a context is left out of the lists, and so is one
        // that was merely refreshed.
        if (person->managedObjectContext()) {
            if (inserted)
                added.append(person);
            else if (group == QDCloudKitOperationsBase::DeletedKey)
                deleted.append(person);
            else if (isUpdate)
                updated.append(person);
        }
    }
    if (dynamic_cast<PrivateGroups *>(object)) {
        QDLogInfo(QStringLiteral("** iCloudNotification: : PrivateGroups received! ***"));
        center.post(QDCloudKitOperationsBase::PrivateGroupCloudChangedNotification, object, keyed(group));
    }
    if (dynamic_cast<PersonAddress *>(object) || dynamic_cast<Emails *>(object) || dynamic_cast<Phones *>(object) ||
        dynamic_cast<PersonInfo *>(object) || dynamic_cast<PersonWebsite *>(object) || dynamic_cast<Person *>(object)) {
        QDLogInfo(QStringLiteral(
            "** iCloudNotification: : email/phone/address/personInfo/website/Person updated - send Person object ***"));
        // Observers of this notice get the contact itself, so a detail is replaced by the person
        // it belongs to. A detail without one, for instance because the link is already cut, posts
        // nothing.
        ManagedObject *person = dynamic_cast<Person *>(object) ? object : object->relatedObject(QStringLiteral("person"));
        if (person)
            center.post(PersonContactInfoCloudChangeNotification, person, keyed(group));
    }
    // Comes last and applies to each object whatever its class or group, as long as there is a
    // delegate.
    if (m_delegate)
        m_delegate->checkManagedObjectForSpotlightIndexing(object, group);
}

void QDNSManagedObjectContextListener::stopActivityIndicator()
{
    QDLogInfo(QStringLiteral("---- QDNSManagedObjectContextListener: stopActivityIndicator"));
    if (m_delegate)
        m_delegate->stopActivityIndicator();
    if (m_timer)
        m_timer->invalidate();
    // Dropping the timer is what allows the next reload notice to show the indicator again.
    m_timer.reset();
}
