/*
 * Turns stored objects into cloud records and fills objects from received records, with a table of
 * per-entity hooks adding what the generic attribute copy cannot express. On the way out, the
 * attributes are copied first, then the entity's hook runs, and for an insert the references and
 * parent follow. On the way in, a preparation step converts the fields without touching the
 * object, and a second step writes the result on the object's context queue. The hook table is
 * shared by all callers behind a read-write lock, and its entries are immutable shared pointers,
 * so a hook set taken from it stays usable after being replaced.
 */
#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"

#include "QuendelKit/CloudRecord/CloudRecordValues.h"
#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/store/ManagedObjectContext.h"

#include <QHash>
#include <QReadWriteLock>

#include <mutex>

using platform::cloud::FieldValue;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordZoneID;
using platform::cloud::Reference;
using platform::store::AttributeDescription;
using platform::store::EntityDescription;

// The kit's own entity hooks (CloudRecordEntityHooks.cpp).
QHash<QString, CloudRecordHooks> builtInCloudRecordHooks();

namespace {

// The lock guards the hash alone. The values are pointers to const, so a reader can release the
// lock and go on using its hooks while a writer puts another set in their place.
struct HookTable
{
    QReadWriteLock lock;
    QHash<QString, std::shared_ptr<const CloudRecordHooks>> hooks;
};

// The built-in hooks are inserted before any caller gets the table, and concurrent first callers
// wait in call_once until that is done. An installation through setHooksForEntity therefore comes
// after them and replaces the built-in entry instead of being overwritten by it.
HookTable &hookTable()
{
    static HookTable table;
    static std::once_flag once;
    std::call_once(once, [] {
        const QHash<QString, CloudRecordHooks> builtIn = builtInCloudRecordHooks();
        for (auto it = builtIn.cbegin(); it != builtIn.cend(); ++it)
            table.hooks.insert(it.key(), std::make_shared<const CloudRecordHooks>(it.value()));
    });
    return table;
}

// Because performAndWait returns after the work has run, callers may capture locals by reference
// and read their results afterwards. An object without a context has no queue, so its work runs
// directly on the calling thread. The object must not be null.
void onObjectQueue(const platform::store::ManagedObject *object, const std::function<void()> &work)
{
    if (platform::store::ManagedObjectContext *context = object->managedObjectContext())
        context->performAndWait(work);
    else
        work();
}

} // namespace

void NSManagedObjectQDBaseCloudRecord::setHooksForEntity(const QString &entityName, CloudRecordHooks hooks)
{
    HookTable &table = hookTable();
    QWriteLocker locker(&table.lock);
    table.hooks.insert(entityName, std::make_shared<const CloudRecordHooks>(std::move(hooks)));
}

// The shared pointer is copied while the read lock is held, so the result outlives the lock. An
// entity without an entry gives the hash's default value, a null pointer.
std::shared_ptr<const CloudRecordHooks> NSManagedObjectQDBaseCloudRecord::hooksForEntity(const QString &entityName)
{
    HookTable &table = hookTable();
    QReadLocker locker(&table.lock);
    return table.hooks.value(entityName);
}

QStringList NSManagedObjectQDBase::removeAttributesFromSyncFields() const
{
    const std::shared_ptr<const CloudRecordHooks> hooks =
        NSManagedObjectQDBaseCloudRecord::hooksForEntity(entityName());
    return hooks ? hooks->removeAttributesFromSyncFields : QStringList();
}

Record NSManagedObjectQDBase::ckRecordFromManagedObjectWithRecordZoneID(const RecordZoneID &zoneID)
{
    return NSManagedObjectQDBaseCloudRecord::ckRecordFromManagedObjectWithRecordZoneID(this, zoneID);
}

void NSManagedObjectQDBase::fillManagedObjectWithCKRecord(const Record &record)
{
    NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithCKRecord(this, record);
}

// Goes through the object's method, so record building follows the object's own answer.
// prepareFill has no object and reads the list from the entity's hooks.
QStringList NSManagedObjectQDBaseCloudRecord::removeAttributesFromSyncFields(const NSManagedObjectQDBase *object)
{
    return object ? object->removeAttributesFromSyncFields() : QStringList();
}

// An installed hook set may leave this function empty, so both the set and the function are
// tested. A null object gives false, which also serves as the null check of the call below.
bool NSManagedObjectQDBaseCloudRecord::implementsExtendedRecord(const NSManagedObjectQDBase *object)
{
    const std::shared_ptr<const CloudRecordHooks> hooks = object ? hooksForEntity(object->entityName()) : nullptr;
    return hooks && hooks->extendedCKRecordFromManagedObjectWithRecord;
}

bool NSManagedObjectQDBaseCloudRecord::implementsExtendedManagedObject(const NSManagedObjectQDBase *object)
{
    const std::shared_ptr<const CloudRecordHooks> hooks = object ? hooksForEntity(object->entityName()) : nullptr;
    return hooks && hooks->extendedManagedObjectWithCKRecord;
}

void NSManagedObjectQDBaseCloudRecord::extendedCKRecordFromManagedObjectWithRecord(
    NSManagedObjectQDBase *object, Record &record, const CloudRecordHooks::ChangedKeys &changedKeys)
{
    if (!implementsExtendedRecord(object))
        return;
    const std::shared_ptr<const CloudRecordHooks> hooks = hooksForEntity(object->entityName());
    onObjectQueue(object, [&] { hooks->extendedCKRecordFromManagedObjectWithRecord(*object, record, changedKeys); });
}

void NSManagedObjectQDBaseCloudRecord::extendedManagedObjectWithCKRecord(NSManagedObjectQDBase *object,
                                                                         const Record &record)
{
    if (!implementsExtendedManagedObject(object))
        return;
    const std::shared_ptr<const CloudRecordHooks> hooks = hooksForEntity(object->entityName());
    onObjectQueue(object, [&] { hooks->extendedManagedObjectWithCKRecord(*object, record); });
}

// The record starts with the entity name and identity, takes the generic attributes within one
// turn on the queue, and is then passed to the entity's hook, which enters the queue by itself.
// Relationship fields are not written here; recordToInsert adds them.
Record NSManagedObjectQDBaseCloudRecord::ckRecordFromManagedObjectWithRecordZoneID(NSManagedObjectQDBase *object,
                                                                                   const RecordZoneID &zoneID)
{
    if (!object || !object->entity())
        return Record();
    Record record;
    onObjectQueue(object, [&] {
        const EntityDescription &entity = *object->entity();
        record = Record(entity.name(), RecordID(object->cloudKitID(), zoneID));
        const QStringList removed = removeAttributesFromSyncFields(object);
        for (const AttributeDescription &attribute : entity.attributes()) {
            if (ManagedObjectCloudKit::isNeverAField(attribute) || removed.contains(attribute.name))
                continue;
            // Two kinds of absence differ here: no optional means a value that a record cannot
            // carry, which is logged, while a null field value means the attribute is empty, which
            // is ordinary and silent.
            const std::optional<FieldValue> value = cloud_record_values::fieldValueOfAttribute(*object, attribute);
            if (!value) {
                QDLogDebug(
                    QStringLiteral("ckRecordFromManagedObjectWithRecordZoneID: %1.%2 holds no value a record can carry")
                        .arg(entity.name(), attribute.name));
                continue;
            }
            // An empty value writes no field.
            if (!value->isNull())
                record.setValue(attribute.name, *value);
        }
    });
    // Tested before the hook is called, so an entity's hook is not asked to add fields to a record
    // without an identity.
    if (record.isNull()) {
        QDLogError(QStringLiteral("ckRecordFromManagedObjectWithRecordZoneID: %1 has no cloudKitID")
                       .arg(object->entityName()));
        return Record();
    }
    // The nullopt tells the hook that this is a complete record, so it has no list of changed keys
    // to go by.
    extendedCKRecordFromManagedObjectWithRecord(object, record, std::nullopt);
    return record;
}

// The default options treat the record as incomplete and protect no local values: attributes
// without a field stay as they are, and received ones overwrite.
void NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithCKRecord(NSManagedObjectQDBase *object,
                                                                     const Record &record)
{
    fillManagedObjectWithCKRecord(object, record, FillOptions());
}

void NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithCKRecord(NSManagedObjectQDBase *object,
                                                                     const Record &record, const FillOptions &options)
{
    if (!object || !object->entity() || record.isNull())
        return;
    fillManagedObjectWithPrepared(object, record, prepareFill(*object->entity(), record, options), options);
}

NSManagedObjectQDBaseCloudRecord::PreparedFill NSManagedObjectQDBaseCloudRecord::prepareFill(const EntityDescription &entity,
                                                                                             const Record &record)
{
    return prepareFill(entity, record, FillOptions());
}

void NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithPrepared(NSManagedObjectQDBase *object,
                                                                     const Record &record, const PreparedFill &prepared)
{
    fillManagedObjectWithPrepared(object, record, prepared, FillOptions());
}

// Depends on the entity description, the record and the options, not on an object. The result
// keeps a plain pointer to the entity, which must outlive it. The options given here should also
// be given to the write: keepLocal drops received values here and prevents clearing there, so
// leaving it out of either step would lose local changes.
NSManagedObjectQDBaseCloudRecord::PreparedFill
NSManagedObjectQDBaseCloudRecord::prepareFill(const EntityDescription &entity, const Record &record,
                                              const FillOptions &options)
{
    PreparedFill prepared;
    prepared.entity = &entity;
    prepared.hooks = hooksForEntity(entity.name());
    // The entity's kept-out attributes come only through its own reader, in their own form: a field of that
    // name holds an archive or a compressed picture, never the attribute's value itself.
    prepared.removed = prepared.hooks ? prepared.hooks->removeAttributesFromSyncFields : QStringList();
    const QList<std::pair<QString, FieldValue>> &fields = record.fields();
    prepared.values.reserve(fields.size());
    for (const auto &[key, field] : fields) {
        const AttributeDescription *attribute = entity.attribute(key);
        // Fields that are not attributes (relationships, the entity's own fields, a newer device's extras) are
        // not for the generic copy; neither are the device's own identity fields.
        if (!attribute || ManagedObjectCloudKit::isNeverAField(*attribute) || prepared.removed.contains(key) ||
            options.keepLocal.contains(key))
            continue;
        // A field that does not fit is dropped, but the record still has it, so a complete fill
        // does not mistake it for a cleared attribute and the old value stays.
        std::optional<QVariant> value = cloud_record_values::attributeValueOfField(field, *attribute);
        if (!value) {
            QDLogWarn(QStringLiteral("fillManagedObjectWithCKRecord: field %1 of %2 does not fit the attribute; ignored")
                          .arg(key, record.recordID().recordName()));
            continue;
        }
        prepared.values.append({attribute->index, std::move(*value)});
    }
    // Archived during preparation so that the queue only has to store the finished bytes.
    prepared.systemFields = record.encodeSystemFields();
    return prepared;
}

// The order matters: identity, received values, clearing, entity setters, the entity's own reader,
// and last the archived system fields. All of it happens in one turn on the queue.
void NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithPrepared(NSManagedObjectQDBase *object,
                                                                     const Record &record, const PreparedFill &prepared,
                                                                     const FillOptions &options)
{
    if (!object || !object->entity() || record.isNull())
        return;
    // Prepared values are addressed by attribute index, which would point at the wrong attributes
    // in another entity. The values are worked out again for the object's entity, and the nested
    // call then finds matching pointers and does not recurse further.
    if (object->entity() != prepared.entity) {
        fillManagedObjectWithPrepared(object, record, prepareFill(*object->entity(), record, options), options);
        return;
    }
    onObjectQueue(object, [&] {
        const EntityDescription &entity = *object->entity();
        if (object->cloudKitID() != record.recordID().recordName())
            object->setCloudKitID(record.recordID().recordName());
        const std::shared_ptr<const CloudRecordHooks> &hooks = prepared.hooks;
        const bool throughSetters = hooks && hooks->setReceivedAttribute;
        QList<QPair<QString, QVariant>> throughEntitySetters;
        // Each value is stored generically at once and also queued for the entity's setter, so
        // every received attribute is in place before the first setter derives anything from it.
        for (const auto &[index, value] : prepared.values) {
            object->setAttributeValue(index, value);
            if (throughSetters)
                throughEntitySetters.append({entity.attributes()[size_t(index)].name, value});
        }
        if (options.complete) {
            // An empty value travels as a missing field: a complete record without the field says the sender
            // cleared it, and keeping the old value here would leave the devices apart for good.
            for (const AttributeDescription &attribute : entity.attributes()) {
                // The save stamps are never cleared by a user; a record without them comes from a store that
                // never had them, and the save stamps them here.
                if (ManagedObjectCloudKit::isNeverAField(attribute) || prepared.removed.contains(attribute.name) ||
                    options.keepLocal.contains(attribute.name) || record.hasField(attribute.name) ||
                    attribute.name == NSManagedObjectQDBase::CreatedAtKey ||
                    attribute.name == NSManagedObjectQDBase::ModifiedAtKey)
                    continue;
                // With attributes A, B and C and a complete record holding only A and B, C reaches
                // this point if none of the exclusions above apply. If C is already empty, it is
                // skipped and no needless change is made.
                const QVariant current = object->value(attribute.name);
                if (!current.isValid() || current.isNull())
                    continue;
                // A value no record can carry never travels, so its absence says nothing.
                if (!cloud_record_values::fieldValueOfAttribute(*object, attribute))
                    continue;
                // The invalid QVariant empties the attribute. It is passed to the entity's setter
                // too, so values derived from the old one follow the clearing.
                object->setAttributeValue(attribute.index, QVariant());
                if (throughSetters)
                    throughEntitySetters.append({attribute.name, QVariant()});
            }
        }
        // Derived values are made last, from the received parts and this device's settings, so that the
        // order of the fields does not decide which of them wins.
        if (throughSetters) {
            // The setter's answer is not needed: when it returns false, the value stored
            // generically above simply stands.
            for (const auto &[key, value] : throughEntitySetters)
                hooks->setReceivedAttribute(*object, key, value);
        }
        // Called directly because this block already runs on the queue, and with the prepared
        // hooks, so that one hook set serves the whole fill even if another is installed
        // meanwhile.
        if (hooks && hooks->extendedManagedObjectWithCKRecord)
            hooks->extendedManagedObjectWithCKRecord(*object, record);
        // Stored in the same turn as the values, so other work on this queue does not find the new
        // change tag beside the old values.
        object->setValue(ManagedObjectCloudKit::CloudKitFieldsKey, prepared.systemFields);
    });
}

// An object that yields no record is returned as a null record before any references are written.
// The relationship step can give related objects a cloud identity, so this call may change more
// than the record it returns.
Record NSManagedObjectQDBaseCloudRecord::recordToInsert(NSManagedObjectQDBase *object, const RecordZoneID &zoneID,
                                                        const std::optional<Reference> &parent)
{
    Record record = ckRecordFromManagedObjectWithRecordZoneID(object, zoneID);
    if (record.isNull())
        return record;
    ManagedObjectCloudKit::updateCKRecordWithReferencesForRelationships(object, record);
    if (parent)
        record.setParent(parent);
    return record;
}

// If the changed keys are A and B and the entity keeps B out, the generic copy receives only A,
// while the hook receives both. A null record means there were no usable archived system fields to
// build on, and the hook is then not called.
Record NSManagedObjectQDBaseCloudRecord::recordToUpdate(NSManagedObjectQDBase *object, const QStringList &changedKeys)
{
    if (!object)
        return Record();
    const QStringList removed = removeAttributesFromSyncFields(object);
    QStringList genericKeys;
    for (const QString &key : changedKeys) {
        if (!removed.contains(key))
            genericKeys.append(key);
    }
    Record record = ManagedObjectCloudKit::ckRecordFromRecordFieldsWithChangesKeys(object, genericKeys);
    if (record.isNull())
        return record;
    // The unfiltered keys are passed because a kept-out name is how the hook learns that its own
    // form of that attribute has changed.
    extendedCKRecordFromManagedObjectWithRecord(object, record, changedKeys);
    return record;
}

// The type is judged by inserting it and casting the result, so this must run on the context's
// queue. A null insertion casts to null and leaves nothing to delete.
NSManagedObjectQDBase *NSManagedObjectQDBaseCloudRecord::insertObjectForRecordType(platform::store::ManagedObjectContext *context,
                                                                                  const QString &type)
{
    if (!context)
        return nullptr;
    platform::store::ManagedObject *inserted = context->insertNewObject(type);
    auto *object = dynamic_cast<NSManagedObjectQDBase *>(inserted);
    // Inserted and deleted before any save, it is never written.
    if (inserted && !object)
        context->deleteObject(inserted);
    return object;
}
