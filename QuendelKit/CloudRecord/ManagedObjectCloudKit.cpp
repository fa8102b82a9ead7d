/*
 * Moves changed values and links between managed objects and cloud records. Going out, a record is
 * rebuilt from the system fields archived on the object, then filled with changed attributes and
 * references, so those fields must be stored before a record can be built. Coming in, the names in
 * a record's reference fields are resolved to local objects and set as relationships, and entity
 * hooks run if a link changed. Both directions use the same test for which relationships have a
 * field. Work on an object's values goes through its context's queue, and these calls nest, so
 * performAndWait has to tolerate re-entry.
 */
#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"

#include "QuendelKit/CloudRecord/CloudRecordValues.h"
#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/store/ManagedObjectContext.h"

#include <QSet>

using platform::cloud::FieldValue;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::Reference;
using platform::cloud::ReferenceList;
using platform::store::AttributeDescription;
using platform::store::EntityDescription;
using platform::store::ManagedObject;
using platform::store::RelationshipDescription;

namespace {

// Runs the work on the object's context queue and waits; an object that left its context has no queue to
// honour, and is worked on directly.
void onObjectQueue(const ManagedObject *object, const std::function<void()> &work)
{
    // Waiting is what lets the callers capture locals by reference and read their results right
    // afterwards: the work has finished before this returns.
    if (platform::store::ManagedObjectContext *context = object->managedObjectContext())
        context->performAndWait(work);
    else
        work();
}

// An empty string stands for an object without an identity. Callers rely on that: a single
// reference generates an identity, an outgoing list skips the object.
QString cloudKitIDOf(const ManagedObject *object)
{
    const QVariant value = object->value(ManagedObjectCloudKit::CloudKitIDKey);
    return value.isValid() && !value.isNull() ? value.toString() : QString();
}

Reference referenceTo(const QString &recordName)
{
    // Single references and list entries are both made here, so they carry the same action.
    return Reference(RecordID(recordName), Reference::Action::None);
}

// The record a received reference names, when it exists here and is of the relationship's destination
// entity (a name from another device may point at anything).
using KnownObjects = QHash<QString, ManagedObject *>;

ManagedObject *resolve(ManagedObject *object, const RelationshipDescription &relationship, const QString &recordName,
                       const KnownObjects *known)
{
    const auto hit = known ? known->constFind(recordName) : KnownObjects::const_iterator();
    // The iterator is compared only when there is a map; without one it is a default-constructed
    // placeholder. A name found in the map is final, even if its pointer is null, and only a name
    // missing from it costs a lookup in the context.
    ManagedObject *found = known && hit != known->cend()
                               ? hit.value()
                               : ManagedObjectContextCloudKit::objectWithCloudID(object->managedObjectContext(), recordName);
    if (found && found->entity() && found->entity()->name() != relationship.destinationEntityName) {
        QDLogWarn(QStringLiteral("updateObjectWithReferencesFromRecord: %1 names a %2 where %3 expects a %4")
                      .arg(recordName, found->entity()->name(), relationship.name, relationship.destinationEntityName));
        return nullptr;
    }
    return found;
}

// Replaces a to-many relationship with the objects the names resolve to. Returns false when the
// names already match and nothing was set, true once the list has been written, which the caller
// uses to decide whether hooks must run.
bool applyReferenceList(ManagedObject *object, const RelationshipDescription &relationship, const QStringList &names,
                        const KnownObjects *known)
{
    QSet<QString> current;
    for (const ManagedObject *related : object->relatedObjects(relationship.name))
        current.insert(cloudKitIDOf(related));
    // Compared as sets, so order and repeats do not count: names A, B, A against related objects B
    // and A is no change. The comparison uses the received names, not the resolved ones, so a list
    // with an unresolvable name differs from the current one and is written again.
    if (QSet<QString>(names.cbegin(), names.cend()) == current)
        return false;
    ManagedObject::ObjectList resolved;
    for (const QString &name : names) {
        // A name that does not resolve (its record has not arrived, or names something else) is skipped:
        // the names after it still count.
        ManagedObject *found = resolve(object, relationship, name, known);
        if (!found)
            continue;
        // A name that occurs twice in the field must not put the same object in the list twice.
        if (!resolved.contains(found))
            resolved.append(found);
    }
    object->setRelatedObjects(relationship.name, resolved);
    return true;
}

} // namespace

// Holds back attributes even when a caller lists them among the changed keys. The identity still
// reaches other records, but as the record name inside a reference rather than as a field.
bool ManagedObjectCloudKit::isNeverAField(const AttributeDescription &attribute)
{
    return attribute.transient || attribute.name == CloudKitIDKey || attribute.name == CloudKitFieldsKey ||
           attribute.name == CloudKitRemotelyDeletedKey;
}

// Decides which side of a relationship carries the link. A to-one always does. A to-many does only
// when its inverse is to-many as well; for a one-to-many the to-one end holds the reference, and a
// to-many without an inverse has no field.
bool ManagedObjectCloudKit::relationshipHasField(const EntityDescription &entity,
                                                 const RelationshipDescription &relationship)
{
    if (!relationship.toMany)
        return true;
    const RelationshipDescription *inverse = entity.inverseRelationship(relationship);
    return inverse && inverse->toMany;
}

// Only the privategroup list of Person is exempt from reading. The code that fills outgoing
// records does not ask this, so that list can still be written to a record while incoming values
// for it are passed over.
bool ManagedObjectCloudKit::listIsRead(const EntityDescription &entity, const RelationshipDescription &relationship)
{
    return !(relationship.toMany && entity.name() == QLatin1String("Person") &&
             relationship.name == QLatin1String("privategroup"));
}

// Tells whether the to-many lists that are taken from records hold exactly the objects the record
// names. To-one links are not compared. An object that is null or has no entity has no list to
// disagree, so the answer is true.
bool ManagedObjectCloudKit::readListsAgreeWithRecord(const ManagedObject *object, const Record &record)
{
    if (!object || !object->entity())
        return true;
    const EntityDescription &entity = *object->entity();
    bool agree = true;
    onObjectQueue(object, [&] {
        for (const RelationshipDescription &relationship : entity.relationships()) {
            // The return leaves only the lambda; the result is carried out in agree, which stays
            // false after the first list that differs.
            if (!agree)
                return;
            if (!relationship.toMany || !relationshipHasField(entity, relationship) || !listIsRead(entity, relationship))
                continue;
            QSet<QString> named;
            // A missing field leaves the set empty, so it agrees only with an empty list. A field
            // holding a lone Reference counts as a list of one, just as it does when references
            // are applied.
            if (record.hasField(relationship.name)) {
                const FieldValue field = record.value(relationship.name);
                if (field.kind() == FieldValue::Kind::Reference)
                    named.insert(field.toReference().recordID().recordName());
                else if (field.kind() == FieldValue::Kind::ReferenceList)
                    for (const Reference &reference : field.toReferenceList())
                        named.insert(reference.recordID().recordName());
            }
            QSet<QString> held;
            // A related object without an identity adds an empty string here, so the list
            // disagrees with a record that names only real identities.
            for (const ManagedObject *related : object->relatedObjects(relationship.name))
                held.insert(cloudKitIDOf(related));
            agree = named == held;
        }
    });
    return agree;
}

// Archives the record's system fields on the object, where ckRecordFromEncodedFields later finds
// them. A null record changes nothing, so an archive stored earlier survives.
void ManagedObjectCloudKit::updateObjectWithCKRecordEncodedFields(ManagedObject *object, const Record &record)
{
    if (!object || record.isNull())
        return;
    const QByteArray fields = record.encodeSystemFields();
    onObjectQueue(object, [&] { object->setValue(CloudKitFieldsKey, fields); });
}

// Gives a null Record in three cases: no object, nothing archived yet, or an archive that cannot
// be decoded. Only the last is logged, since an object without archived fields is an ordinary
// state.
Record ManagedObjectCloudKit::ckRecordFromEncodedFields(const ManagedObject *object)
{
    if (!object)
        return Record();
    QByteArray fields;
    onObjectQueue(object, [&] { fields = object->value(CloudKitFieldsKey).toByteArray(); });
    if (fields.isEmpty())
        return Record();
    platform::core::QDError error;
    Record record = Record::fromEncodedSystemFields(fields, &error);
    if (record.isNull())
        QDLogError(QStringLiteral("ckRecordFromEncodedFields: the archived cloud fields of %1 cannot be read: %2")
                       .arg(object->objectID().toString(), error.toString()));
    return record;
}

// Gives nullopt when the link is empty or the related entity has no identity attribute. Otherwise
// there is a reference, and the call may write to the related object to make one possible, so it
// is not a pure read.
std::optional<Reference> ManagedObjectCloudKit::referenceForRelationshipKey(ManagedObject *object, const QString &key)
{
    if (!object)
        return std::nullopt;
    std::optional<Reference> reference;
    onObjectQueue(object, [&] {
        ManagedObject *related = object->relatedObject(key);
        if (!related || !related->entity() || !related->entity()->attribute(CloudKitIDKey))
            return;
        QString recordName = cloudKitIDOf(related);
        if (recordName.isEmpty()) {
            // The related record was never saved with an identity (a copied store); give it one now so the
            // reference can name it. Written without notice, as the save stamp would have done.
            recordName = ManagedObjectContextCloudKit::generateCloudKitIDForEntityName(related->entity()->name());
            // Storing the name on the object makes it last: the next reference to the same object
            // finds it and uses the same record name.
            related->setPrimitiveValue(CloudKitIDKey, recordName);
        }
        reference = referenceTo(recordName);
    });
    return reference;
}

// Checks to-one links only; an empty key list means all of them. An object that is null or has no
// entity counts as unreadable, so false does not always point to a broken link.
bool ManagedObjectCloudKit::linkedRecordsCanBeRead(ManagedObject *object, const QStringList &keys)
{
    if (!object || !object->entity())
        return false;
    const EntityDescription &entity = *object->entity();
    bool readable = true;
    onObjectQueue(object, [&] {
        for (const RelationshipDescription &relationship : entity.relationships()) {
            if (relationship.toMany || !relationshipHasField(entity, relationship) ||
                (!keys.isEmpty() && !keys.contains(relationship.name)))
                continue;
            // The identifier first: read, a link to a record that is gone reads as no link at all.
            if (!object->objectIDsForRelationship(relationship.name).isEmpty() &&
                !object->relatedObject(relationship.name)) {
                readable = false;
                return;
            }
        }
    });
    return readable;
}

// Offers every relationship of the entity; the overload below drops those that have no field.
void ManagedObjectCloudKit::updateCKRecordWithReferencesForRelationships(ManagedObject *object, Record &record)
{
    if (!object || !object->entity())
        return;
    std::vector<const RelationshipDescription *> relationships;
    for (const RelationshipDescription &relationship : object->entity()->relationships())
        relationships.push_back(&relationship);
    updateCKRecordWithReferencesForRelationships(object, record, relationships);
}

void ManagedObjectCloudKit::updateCKRecordWithReferencesForRelationships(
    ManagedObject *object, Record &record, const std::vector<const RelationshipDescription *> &relationships)
{
    if (!object || !object->entity())
        return;
    const EntityDescription &entity = *object->entity();
    onObjectQueue(object, [&] {
        for (const RelationshipDescription *relationship : relationships) {
            if (!relationship || !relationshipHasField(entity, *relationship))
                continue;
            if (!relationship->toMany) {
                // Without a reference the record keeps whatever the field held. Emptied to-one
                // links are removed in ckRecordFromRecordFieldsWithChangesKeys, which knows that
                // the key changed.
                if (const std::optional<Reference> reference = referenceForRelationshipKey(object, relationship->name))
                    record.setValue(relationship->name, *reference);
                continue;
            }
            ReferenceList references;
            for (const ManagedObject *related : object->relatedObjects(relationship->name)) {
                const QString recordName = cloudKitIDOf(related);
                // An object without an identity is left out of the list, not given one as a to-one
                // target is. If all are left out, the field is removed just as for an empty
                // relationship.
                if (!recordName.isEmpty())
                    references.append(referenceTo(recordName));
            }
            if (references.isEmpty())
                record.removeValue(relationship->name);
            else
                record.setValue(relationship->name, references);
        }
    });
}

// Builds the record to send from the archived system fields plus the changed keys. Without a
// readable archive the result is a null Record, so callers have to check for that before using it.
// Keys that name neither a relationship nor an attribute are skipped.
Record ManagedObjectCloudKit::ckRecordFromRecordFieldsWithChangesKeys(ManagedObject *object,
                                                                      const QStringList &changedKeys)
{
    Record record = ckRecordFromEncodedFields(object);
    // The null test must come first: a null object yields a null record, and the short circuit
    // then keeps object from being dereferenced.
    if (record.isNull() || !object->entity())
        return Record();
    const EntityDescription &entity = *object->entity();
    onObjectQueue(object, [&] {
        for (const QString &key : changedKeys) {
            if (const RelationshipDescription *relationship = entity.relationship(key)) {
                if (!relationshipHasField(entity, *relationship))
                    continue;
                if (!relationship->toMany) {
                    // A to-one that was emptied must reach the other devices as a removed field; leaving the
                    // field out would keep the old reference on the server.
                    if (const std::optional<Reference> reference = referenceForRelationshipKey(object, key))
                        record.setValue(key, *reference);
                    else
                        record.removeValue(key);
                } else {
                    // Passing this one relationship reuses the list handling, including the
                    // removal of the field when the list is empty.
                    updateCKRecordWithReferencesForRelationships(object, record, {relationship});
                }
                continue;
            }
            const AttributeDescription *attribute = entity.attribute(key);
            if (!attribute || isNeverAField(*attribute))
                continue;
            // A value no record can hold is skipped and leaves the field untouched, while an
            // emptied attribute comes back as a Null field and is set.
            if (const std::optional<FieldValue> value = cloud_record_values::fieldValueOfAttribute(*object, *attribute))
                record.setValue(key, *value);
        }
        // Written whether or not the key is among the changed ones, and after the loop, so a valid
        // date here replaces what the loop set. An invalid date leaves the record as it is.
        if (entity.attribute(ModifiedAtKey)) {
            const QDateTime modifiedAt = object->value(ModifiedAtKey).toDateTime();
            if (modifiedAt.isValid())
                record.setValue(ModifiedAtKey, modifiedAt);
        }
    });
    return record;
}

// Collects names from the record alone, without consulting an entity, so fields that no
// relationship matches are included. A record named by two fields appears twice.
QStringList ManagedObjectCloudKit::referencedRecordNames(const Record &record)
{
    QStringList names;
    for (const QString &key : record.allKeys()) {
        const FieldValue field = record.value(key);
        if (field.kind() == FieldValue::Kind::Reference)
            names.append(field.toReference().recordID().recordName());
        else if (field.kind() == FieldValue::Kind::ReferenceList)
            for (const Reference &reference : field.toReferenceList())
                names.append(reference.recordID().recordName());
    }
    return names;
}

// Finds the to-many lists on the far side of the record's to-one links, grouped by destination
// entity, so they can be fetched ahead of linking. The map is added to, not reset: several records
// can share it, and a list name already present for an entity is not repeated.
void ManagedObjectCloudKit::addInverseListsToPrefetch(const EntityDescription &entity, const Record &record,
                                                      QHash<QString, QStringList> &prefetch)
{
    for (const RelationshipDescription &relationship : entity.relationships()) {
        if (relationship.toMany || !record.hasField(relationship.name))
            continue;
        const RelationshipDescription *inverse = entity.inverseRelationship(relationship);
        if (!inverse || !inverse->toMany)
            continue;
        QStringList &lists = prefetch[relationship.destinationEntityName];
        if (!lists.contains(inverse->name))
            lists.append(inverse->name);
    }
}

// Makes the object's links match the record, apart from relationships in keepLocal and lists that
// are not read. The optional known map supplies objects before the context is searched. Hooks run
// only if something was changed, and only after all links are in place.
void ManagedObjectCloudKit::updateObjectWithReferencesFromRecord(ManagedObject *object, const Record &record,
                                                                 UnresolvedReference unresolved,
                                                                 const QHash<QString, ManagedObject *> *known,
                                                                 const QStringList &keepLocal)
{
    if (!object || !object->entity())
        return;
    const EntityDescription &entity = *object->entity();
    bool changed = false;
    // The other side of a one-to-one link set here, whose own record then finds its link already in place.
    QList<ManagedObject *> partners;
    onObjectQueue(object, [&] {
        for (const RelationshipDescription &relationship : entity.relationships()) {
            if (!relationshipHasField(entity, relationship) || !listIsRead(entity, relationship) ||
                keepLocal.contains(relationship.name))
                continue;
            // A missing field means the link was emptied, so the local link is cleared; it does
            // not mean unchanged. The record therefore has to be complete, or links it merely
            // omits would be lost. Links that are already empty are not touched and do not count
            // as a change.
            if (!record.hasField(relationship.name)) {
                if (!relationship.toMany) {
                    if (object->relatedObject(relationship.name)) {
                        object->setRelatedObject(relationship.name, nullptr);
                        changed = true;
                    }
                } else if (!object->relatedObjects(relationship.name).isEmpty()) {
                    object->setRelatedObjects(relationship.name, {});
                    changed = true;
                }
                continue;
            }
            const FieldValue field = record.value(relationship.name);
            if (field.kind() == FieldValue::Kind::Reference) {
                const QString name = field.toReference().recordID().recordName();
                if (relationship.toMany) {
                    // The call stands before the "or" on purpose: with changed first, the short
                    // circuit would skip the list once an earlier relationship had changed.
                    changed = applyReferenceList(object, relationship, {name}, known) || changed;
                } else if (ManagedObject *found = resolve(object, relationship, name, known)) {
                    if (object->relatedObject(relationship.name) != found) {
                        object->setRelatedObject(relationship.name, found);
                        changed = true;
                        const RelationshipDescription *inverse = entity.inverseRelationship(relationship);
                        // Only a one-to-one target is noted. When the inverse is a list, the
                        // target's hook is not run from here.
                        if (inverse && !inverse->toMany)
                            partners.append(found);
                    }
                } else if (unresolved == UnresolvedReference::LetGo && object->relatedObject(relationship.name)) {
                    // The record names another object than the one it had here, one this device does not hold
                    // (deleted here): keeping the old one would leave this device on a value no other device
                    // has, so it is let go, as a list lets go of the names it cannot resolve.
                    object->setRelatedObject(relationship.name, nullptr);
                    changed = true;
                }
            } else if (field.kind() == FieldValue::Kind::ReferenceList && relationship.toMany) {
                QStringList names;
                for (const Reference &reference : field.toReferenceList())
                    names.append(reference.recordID().recordName());
                // As above, the list is applied first so that an earlier change cannot skip it.
                changed = applyReferenceList(object, relationship, names, known) || changed;
            } else {
                QDLogWarn(
                    QStringLiteral("updateObjectWithReferencesFromRecord: field %1 of %2 holds a %3; ignored")
                        .arg(relationship.name, record.recordID().recordName(), FieldValue::kindName(field.kind())));
            }
        }
        if (!changed)
            return;
        // What an entity makes from its links is made again on both sides: whichever record of a pair comes
        // first sets the link for both.
        partners.prepend(object);
        for (ManagedObject *linked : std::as_const(partners)) {
            auto *base = dynamic_cast<NSManagedObjectQDBase *>(linked);
            // Objects that are not an NSManagedObjectQDBase, and entities without registered
            // hooks, are passed over.
            const std::shared_ptr<const CloudRecordHooks> hooks =
                base ? NSManagedObjectQDBaseCloudRecord::hooksForEntity(linked->entity()->name()) : nullptr;
            if (hooks && hooks->didUpdateReferencesFromRecord)
                hooks->didUpdateReferencesFromRecord(*base);
        }
    });
}
