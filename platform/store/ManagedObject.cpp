/*
 * Holds one record's attribute values and links in memory, reads what is absent on first use, and
 * remembers what was edited. Access by name is turned into an index, and edits end in the two
 * attribute setters, setRelatedObjectID or the three internal link functions. Each of these calls
 * markChanged before it writes, because the snapshot of the old values is copied from the members
 * as they stand. The link functions call one another across both objects until a flag or an
 * already correct slot stops them. Attributes and relationships share one change index, in which
 * relationships follow the attributes.
 */
#include "platform/store/ManagedObject.h"

#include "platform/store/ContextEngine.h"
#include "platform/store/ManagedObjectContext.h"

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>

namespace platform::store {

namespace {

// Brings a value to the one representation the attribute keeps, so comparisons, change detection and
// storage agree whatever type the caller passed.
QVariant normalized(QVariant &&value, const AttributeDescription &attribute)
{
    // Outside Transformable, an invalid variant is the single form of null: null strings, null
    // byte arrays and values that give no valid date all end as one.
    if (!value.isValid())
        return {};
    const int id = value.metaType().id();
    switch (attribute.type) {
    case AttributeType::String:
    case AttributeType::Decimal:
        // A null QString turns into an invalid variant, but an empty string that is not null stays
        // a value, so clearing a text and setting it to "" are different edits.
        if (id == QMetaType::QString)
            return static_cast<const QString *>(value.constData())->isNull() ? QVariant() : std::move(value);
        if (value.isNull())
            return {};
        return value.toString();
    // The three widths share one representation: an int 7 written to an Integer16 attribute is
    // kept as a qlonglong 7 and compares equal to a 7 already held.
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
        if (id == QMetaType::LongLong)
            return std::move(value);
        if (value.isNull())
            return {};
        return QVariant(value.toLongLong());
    case AttributeType::Boolean:
        if (id == QMetaType::Bool)
            return std::move(value);
        if (value.isNull())
            return {};
        return QVariant(value.toBool());
    case AttributeType::Double:
        if (id == QMetaType::Double)
            return std::move(value);
        if (value.isNull())
            return {};
        return QVariant(value.toDouble());
    case AttributeType::Date: {
        const QDateTime date = value.toDateTime();
        if (!date.isValid())
            return {};
        // A date already in UTC is kept as passed, or wrapped if it came as another type. Others
        // are converted: 14:00 at offset +02:00 is kept as 12:00 UTC.
        if (date.timeSpec() == Qt::UTC)
            return id == QMetaType::QDateTime ? std::move(value) : QVariant(date);
        return QVariant(date.toUTC());
    }
    case AttributeType::Binary:
        if (id == QMetaType::QByteArray)
            return static_cast<const QByteArray *>(value.constData())->isNull() ? QVariant() : std::move(value);
        if (value.isNull())
            return {};
        return value.toByteArray();
    // Custom types have no common form to convert to, so the variant stays exactly as the caller
    // built it, including a typed null.
    case AttributeType::Transformable:
        return std::move(value);
    }
    return std::move(value);
}

bool sameValue(const QVariant &a, const QVariant &b)
{
    // Null equals null and differs from every valid value, so going from null to 0 or to an empty
    // string counts as a change.
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    // Two strings are compared directly, which skips QVariant's generic comparison for this common
    // case.
    if (a.metaType() == b.metaType() && a.metaType().id() == QMetaType::QString)
        return *static_cast<const QString *>(a.constData()) == *static_cast<const QString *>(b.constData());
    return a == b;
}

// The inverse through the store's worked-out layout when there is one (no name lookups on the hot path).
const RelationshipDescription *inverseOf(const EntityDescription *entity, ManagedObjectContext *context, int r);

template <typename T>
bool contains(const std::vector<T> &v, const T &x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

} // namespace

namespace {
// Returns null when the relationship has no inverse, and callers then leave the other side alone.
// The search by description is used only without a context or when the engine has no layout for
// the entity.
const RelationshipDescription *inverseOf(const EntityDescription *entity, ManagedObjectContext *context, int r)
{
    if (context) {
        if (const EntityLayout *layout = ContextEngine::layoutFor(context, entity)) {
            // The layout's relationships are indexed like the entity's own, so r serves both. A
            // negative inverseIndex means there is no inverse.
            const auto &rel = layout->relationships[size_t(r)];
            return rel.inverseIndex < 0 || !rel.destination ? nullptr
                                                            : &rel.destination->relationships()[size_t(rel.inverseIndex)];
        }
    }
    return entity->inverseRelationship(entity->relationships()[size_t(r)]);
}
} // namespace

ManagedObject::ManagedObject() = default;
ManagedObject::~ManagedObject() = default;

// Gives the object its identity and sizes its storage. New value entries are invalid variants and
// new relationship slots are unloaded, so links are still resolved on first use.
void ManagedObject::attach(const EntityDescription *entity, ManagedObjectContext *context, const ManagedObjectID &id,
                           bool withValues, bool withRelationships)
{
    m_entity = entity;
    m_context = context;
    m_id = id;
    m_temporaryNumber = id.temporaryNumber();
    if (withValues)
        m_values.resize(entity->attributes().size());
    if (withRelationships)
        m_relationships.resize(entity->relationships().size());
}

const QVariant &ManagedObject::faultAttributeValue(int index) const
{
    // Maps an attribute index to its place among the held values. With slotOf {-1, 0, 1}, index 2
    // reads m_values[1], while index 0 gives -1 and needs the record. An index past the end of
    // slotOf is treated as not held.
    const int slot = size_t(index) < m_fault->slotOf.size() ? m_fault->slotOf[size_t(index)] : -1;
    if (slot >= 0)
        return m_values[size_t(slot)];
    fulfillFault();
    // The object is whole by now, so m_values is ordered by attribute index and the plan's slot no
    // longer applies. References handed out while it was a fault do not survive this step, since
    // becomeWhole replaces the vector.
    return m_values[size_t(index)];
}

void ManagedObject::fulfillFault() const
{
    // Reading a record on demand leaves the visible values the same, so const readers may trigger
    // it; the cast lets the engine fill the object in.
    auto *self = const_cast<ManagedObject *>(this);
    if (m_context)
        m_context->m_engine->fulfillFault(self);
    // If the fault is still there, because there is no context or the engine did not complete it,
    // the object becomes whole from what it holds. Callers may therefore index by attribute after
    // this returns.
    if (m_fault)
        self->becomeWhole({}, {});
}

void ManagedObject::becomeWhole(std::vector<QVariant> values, std::vector<ManagedObjectID> toOne)
{
    // The fault is dropped before anything else, so that reads made from awakeFromFetch see a
    // whole object and do not start the load again. The local copy keeps the plan alive for the
    // remapping below.
    const std::shared_ptr<const FaultPlan> plan = std::move(m_fault);
    m_fault.reset();
    if (!plan)
        return;
    const auto &attributes = m_entity->attributes();
    if (values.size() != attributes.size()) {
        // The record is out of reach (gone, or the object left its context): what the fault held stays.
        values.assign(attributes.size(), QVariant());
        // Moves held values from plan order to attribute order. With slotOf {-1, 0}, the first
        // attribute stays null and the second takes the old m_values[0].
        for (size_t a = 0; a < attributes.size() && a < plan->slotOf.size(); ++a)
            if (plan->slotOf[a] >= 0 && size_t(plan->slotOf[a]) < m_values.size())
                values[a] = std::move(m_values[size_t(plan->slotOf[a])]);
    }
    // Transient attributes are not stored, so their defaults are applied here. A transient
    // attribute without a default keeps what the values above gave it.
    for (size_t a = 0; a < attributes.size(); ++a)
        if (attributes[a].transient && attributes[a].defaultValue.isValid())
            values[a] = attributes[a].defaultValue;
    m_values = std::move(values);
    m_relationships.resize(m_entity->relationships().size());
    // Only identifiers are set; the slots stay unloaded and ensureLoaded resolves them later. A
    // shorter or empty toOne leaves the remaining links null.
    for (size_t r = 0; r < m_relationships.size() && r < toOne.size(); ++r)
        m_relationships[r].oneID = toOne[r];
    // Setters called by the hook must not mark a freshly read object as updated. The former flag
    // is restored instead of plain true, in case tracking was already off.
    const bool tracking = m_tracking;
    m_tracking = false;
    awakeFromFetch();
    m_tracking = tracking;
}

QVariant ManagedObject::value(const QString &key) const
{
    if (!m_entity)
        return {};
    // Attribute names are looked up before relationship names, in the setters too, so an attribute
    // would win if both had the same name.
    const int a = m_entity->attributeIndex(key);
    if (a >= 0)
        return attributeValue(a);
    const int r = m_entity->relationshipIndex(key);
    if (r < 0)
        return {};
    if (m_entity->relationships()[size_t(r)].toMany) {
        ensureLoaded(r);
        const auto &many = m_relationships[size_t(r)].many;
        return QVariant::fromValue(ObjectList(many.begin(), many.end()));
    }
    ensureLoaded(r);
    // An empty to-one gives a valid variant holding a null pointer, which callers can tell from
    // the invalid variant of an unknown key.
    return QVariant::fromValue(m_relationships[size_t(r)].one);
}

void ManagedObject::setValue(const QString &key, QVariant value)
{
    if (!m_entity)
        return;
    const int a = m_entity->attributeIndex(key);
    if (a >= 0) {
        setAttributeValue(a, std::move(value));
        return;
    }
    const int r = m_entity->relationshipIndex(key);
    if (r < 0) {
        qWarning("store: %s has no key %s", qPrintable(m_entity->name()), qPrintable(key));
        return;
    }
    if (m_entity->relationships()[size_t(r)].toMany) {
        // A variant that cannot be read as an ObjectList yields an empty list, so writing an
        // invalid variant to a to-many key empties it. In the to-one branch the same write clears
        // the link.
        const ObjectList objects = value.value<ObjectList>();
        setRelatedObjects(key, objects);
    } else {
        setToOneInternal(r, value.value<ManagedObject *>(), true, true);
    }
}

void ManagedObject::setPrimitiveValue(const QString &key, QVariant value)
{
    if (!m_entity)
        return;
    const int a = m_entity->attributeIndex(key);
    if (a >= 0) {
        setPrimitiveAttributeValue(a, std::move(value));
        return;
    }
    const int r = m_entity->relationshipIndex(key);
    if (r < 0) {
        qWarning("store: %s has no key %s", qPrintable(m_entity->name()), qPrintable(key));
        return;
    }
    // Both flags are false: the link changes on this object alone, with no changed key and no
    // update of the inverse.
    if (!m_entity->relationships()[size_t(r)].toMany)
        setToOneInternal(r, value.value<ManagedObject *>(), false, false);
}

void ManagedObject::setAttributeValue(int index, QVariant value)
{
    // Must come first: a fault's m_values follow its plan, so the attribute index below would
    // address the wrong entry or none.
    fireFault();
    QVariant v = normalized(std::move(value), m_entity->attributes()[size_t(index)]);
    if (sameValue(m_values[size_t(index)], v))
        return;
    // Comes before the assignment because markChanged may copy m_values as the committed state. In
    // the opposite order the new value would be recorded as the saved one.
    markChanged(index, true);
    m_values[size_t(index)] = std::move(v);
}

// Works like setAttributeValue but untracked. On a clean object the old values are still captured,
// so committedValues goes on reporting what was there before this write, even though the state
// stays Clean.
void ManagedObject::setPrimitiveAttributeValue(int index, QVariant value)
{
    fireFault();
    QVariant v = normalized(std::move(value), m_entity->attributes()[size_t(index)]);
    if (sameValue(m_values[size_t(index)], v))
        return;
    markChanged(index, false);
    m_values[size_t(index)] = std::move(v);
}

ManagedObject *ManagedObject::relatedObject(const QString &key) const
{
    const int r = m_entity ? m_entity->relationshipIndex(key) : -1;
    if (r < 0 || m_entity->relationships()[size_t(r)].toMany)
        return nullptr;
    ensureLoaded(r);
    return m_relationships[size_t(r)].one;
}

void ManagedObject::setRelatedObject(const QString &key, ManagedObject *object)
{
    const int r = m_entity ? m_entity->relationshipIndex(key) : -1;
    if (r < 0 || m_entity->relationships()[size_t(r)].toMany) {
        qWarning("store: %s has no to-one relationship %s", m_entity ? qPrintable(m_entity->name()) : "?",
                 qPrintable(key));
        return;
    }
    setToOneInternal(r, object, true, true);
}

void ManagedObject::setRelatedObjectID(const QString &key, const ManagedObjectID &id)
{
    const int r = m_entity ? m_entity->relationshipIndex(key) : -1;
    // A temporary identifier names no saved record to read the link from later, so it is refused
    // along with to-many and unknown keys.
    if (r < 0 || m_entity->relationships()[size_t(r)].toMany || id.isTemporaryID()) {
        qWarning("store: %s cannot link %s by a saved identifier", m_entity ? qPrintable(m_entity->name()) : "?",
                 qPrintable(key));
        return;
    }
    RelationshipSlot &slot = m_relationships[size_t(r)];
    // While the link is unresolved, the identifier alone tells whether anything changes.
    if (!slot.loaded && slot.oneID == id)
        return;
    // The change index of a relationship is its own index plus the attribute count: with 5
    // attributes, relationship 2 is bit 7.
    markChanged(int(m_entity->attributes().size()) + r, true);
    // Left unloaded: a read of the link makes the object from the identifier, as for a fetched record.
    slot.one = nullptr;
    slot.oneID = id;
    slot.loaded = false;
}

ManagedObject::ObjectList ManagedObject::relatedObjects(const QString &key) const
{
    const int r = m_entity ? m_entity->relationshipIndex(key) : -1;
    if (r < 0 || !m_entity->relationships()[size_t(r)].toMany)
        return {};
    ensureLoaded(r);
    const auto &many = m_relationships[size_t(r)].many;
    return ObjectList(many.begin(), many.end());
}

void ManagedObject::addRelatedObject(const QString &key, ManagedObject *object)
{
    const int r = m_entity ? m_entity->relationshipIndex(key) : -1;
    if (r < 0 || !m_entity->relationships()[size_t(r)].toMany || !object) {
        qWarning("store: cannot add to %s", qPrintable(key));
        return;
    }
    addToManyInternal(r, object, true, true);
}

void ManagedObject::removeRelatedObject(const QString &key, ManagedObject *object)
{
    const int r = m_entity ? m_entity->relationshipIndex(key) : -1;
    if (r < 0 || !m_entity->relationships()[size_t(r)].toMany || !object)
        return;
    removeToManyInternal(r, object, true, true);
}

void ManagedObject::setRelatedObjects(const QString &key, const ObjectList &objects)
{
    const int r = m_entity ? m_entity->relationshipIndex(key) : -1;
    if (r < 0 || !m_entity->relationships()[size_t(r)].toMany)
        return;
    ensureLoaded(r);
    // Iterates over a copy because removeToManyInternal erases from the live list.
    const std::vector<ManagedObject *> current = m_relationships[size_t(r)].many;
    for (ManagedObject *old : current)
        if (!objects.contains(old))
            removeToManyInternal(r, old, true, true);
    // Objects already listed are skipped by the add, so survivors keep their places and the order
    // of the argument counts only for newcomers. Setting [C, D, A] on [A, B, C] removes B, appends
    // D and ends as [A, C, D].
    for (ManagedObject *object : objects)
        if (object)
            addToManyInternal(r, object, true, true);
}

QList<ManagedObjectID> ManagedObject::objectIDsForRelationship(const QString &key) const
{
    const int r = m_entity ? m_entity->relationshipIndex(key) : -1;
    if (r < 0)
        return {};
    fireFault();
    const RelationshipSlot &slot = m_relationships[size_t(r)];
    QList<ManagedObjectID> ids;
    if (!m_entity->relationships()[size_t(r)].toMany) {
        // A to-one is answered without creating its object: a resolved link gives the object's
        // current identifier, an unresolved one the stored identifier.
        if (slot.loaded) {
            if (slot.one)
                ids << slot.one->objectID();
        } else if (!slot.oneID.isNull()) {
            ids << slot.oneID;
        }
        return ids;
    }
    // A list has no stored identifiers to answer from, so it is loaded here. The slot reference
    // stays valid, since the fault was fired above and the vector is not resized again.
    ensureLoaded(r);
    for (ManagedObject *object : slot.many)
        ids << object->objectID();
    return ids;
}

std::vector<const PredicateSubject *> ManagedObject::relatedSubjects(const QString &relationshipKey) const
{
    std::vector<const PredicateSubject *> result;
    const int r = m_entity ? m_entity->relationshipIndex(relationshipKey) : -1;
    if (r < 0)
        return result;
    ensureLoaded(r);
    const RelationshipSlot &slot = m_relationships[size_t(r)];
    if (!m_entity->relationships()[size_t(r)].toMany) {
        // Objects marked deleted may still sit in a slot; predicates must not match through them,
        // so they are left out here and in the list below.
        if (slot.one && !slot.one->isDeleted())
            result.push_back(slot.one);
        return result;
    }
    result.reserve(slot.many.size());
    for (ManagedObject *object : slot.many)
        if (!object->isDeleted())
            result.push_back(object);
    return result;
}

QStringList ManagedObject::changedKeys() const
{
    QStringList keys;
    if (!m_entity)
        return keys;
    const size_t attributes = m_entity->attributes().size();
    const size_t total = attributes + m_entity->relationships().size();
    // One index runs over both kinds of key. With 5 attributes, i = 7 names relationship 7 - 5 =
    // 2.
    for (size_t i = 0; i < total; ++i) {
        if (!m_changed[i])
            continue;
        keys << (i < attributes ? m_entity->attributes()[i].name : m_entity->relationships()[i - attributes].name);
    }
    return keys;
}

QStringList ManagedObject::keysChangedOnlyByDeleteRules() const
{
    QStringList keys;
    if (!m_entity || m_changedByDeleteRules.empty())
        return keys;
    const size_t attributes = m_entity->attributes().size();
    const size_t total = attributes + m_entity->relationships().size();
    // Starts after the attributes, as only relationship keys are reported. Both bits are needed:
    // the key must be changed, and changed by deletion rules alone.
    for (size_t i = attributes; i < total; ++i)
        if (m_changed[i] && m_changedByDeleteRules[i])
            keys << m_entity->relationships()[i - attributes].name;
    return keys;
}

bool ManagedObject::hasChangedKey(const QString &key) const
{
    if (!m_entity)
        return false;
    int i = m_entity->attributeIndex(key);
    if (i < 0) {
        i = m_entity->relationshipIndex(key);
        if (i < 0)
            return false;
        i += int(m_entity->attributes().size());
    }
    return m_changed[size_t(i)];
}

QVariantMap ManagedObject::changedValues() const
{
    QVariantMap result;
    // Goes through value(), so a changed relationship that is still unresolved is loaded by this
    // call.
    for (const QString &key : changedKeys())
        result.insert(key, value(key));
    return result;
}

QVariantMap ManagedObject::committedValues(const QStringList &keys) const
{
    QVariantMap result;
    // An object inserted and not yet saved has no earlier values, even if it was deleted
    // afterwards.
    if (!m_entity || isInserted() || m_state == State::InsertedDeleted)
        return result;
    fireFault();
    auto add = [&](const QString &key) {
        const int a = m_entity->attributeIndex(key);
        if (a >= 0) {
            if (m_entity->attributes()[size_t(a)].transient)
                return;
            // Without a snapshot nothing has been written since the last save or fetch, so the
            // current values are the committed ones. Transient attributes and to-many keys are
            // left out of the result.
            result.insert(key, m_committed ? m_committed->values[size_t(a)] : m_values[size_t(a)]);
            return;
        }
        const int r = m_entity->relationshipIndex(key);
        if (r < 0 || m_entity->relationships()[size_t(r)].toMany)
            return;
        ManagedObjectID id;
        if (m_committed) {
            id = m_committed->toOne[size_t(r)];
        } else {
            const RelationshipSlot &slot = m_relationships[size_t(r)];
            id = slot.loaded ? (slot.one ? slot.one->objectID() : ManagedObjectID()) : slot.oneID;
        }
        // A link that was empty still gets its key, with an invalid variant, so it differs from a
        // key that was skipped.
        result.insert(key, id.isNull() ? QVariant() : QVariant::fromValue(id));
    };
    if (keys.isEmpty()) {
        for (const auto &attribute : m_entity->attributes())
            add(attribute.name);
        for (const auto &relationship : m_entity->relationships())
            add(relationship.name);
    } else {
        for (const QString &key : keys)
            add(key);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------

void ManagedObject::captureCommitted()
{
    // The first snapshot stands until clearChanges drops it; later edits must not replace it with
    // values already edited.
    if (m_committed || m_state == State::Inserted || m_state == State::InsertedDeleted)
        return;
    fireFault();
    auto committed = std::make_unique<Committed>();
    committed->values = m_values;
    const size_t count = m_relationships.size();
    committed->toOne.resize(count);
    committed->toMany.resize(count);
    // A list not loaded yet is marked unknown instead of empty. ensureLoaded fills it in if the
    // list is loaded after this point.
    committed->toManyKnown.assign(count, false);
    for (size_t r = 0; r < count; ++r) {
        const RelationshipSlot &slot = m_relationships[r];
        if (!m_entity->relationships()[r].toMany) {
            committed->toOne[r] = slot.loaded ? (slot.one ? slot.one->m_id : ManagedObjectID()) : slot.oneID;
        } else if (slot.loaded) {
            committed->toManyKnown[r] = true;
            committed->toMany[r].reserve(slot.many.size());
            for (ManagedObject *object : slot.many)
                committed->toMany[r].push_back(object->m_id);
        }
    }
    m_committed = std::move(committed);
}

// Has to run before the caller writes, as it takes the snapshot. It then records the key, moves
// the object to Updated and reports it to the engine; untracked writes stop after the snapshot.
void ManagedObject::markChanged(int changeIndex, bool tracked)
{
    if (!m_tracking)
        tracked = false;
    if (m_state == State::Clean)
        captureCommitted();
    if (!tracked)
        return;
    const bool byDeleteRule = m_context && m_context->m_engine->applyingDeleteRules;
    // A direct edit takes the key out of the deletion-rule set for good, until changes are
    // cleared. A rule adds it only when the key was unchanged so far, which is why m_changed is
    // tested before its bit is set below.
    if (!byDeleteRule)
        m_changedByDeleteRules.reset(size_t(changeIndex));
    else if (!m_changed[size_t(changeIndex)])
        m_changedByDeleteRules.set(size_t(changeIndex));
    m_changed.set(size_t(changeIndex));
    // Inserted and deleted objects keep their state; only a clean one becomes Updated.
    if (m_state == State::Clean)
        m_state = State::Updated;
    if (m_context)
        m_context->m_engine->noteChange(this, true);
}

// Makes the current values the new baseline: with the snapshot gone, the next write captures
// afresh. Deleted objects stay deleted, so clearing their changes does not bring them back to
// Clean.
void ManagedObject::clearChanges()
{
    m_committed.reset();
    m_changed.clear();
    m_changedByDeleteRules.clear();
    if (m_state != State::Deleted && m_state != State::InsertedDeleted)
        m_state = State::Clean;
    m_registeredChange = false;
}

void ManagedObject::ensureLoaded(int relationshipIndex) const
{
    // A fault has no relationship slots, so its record must be read before one can be indexed.
    fireFault();
    RelationshipSlot &slot = m_relationships[size_t(relationshipIndex)];
    if (slot.loaded)
        return;
    auto *self = const_cast<ManagedObject *>(this);
    // Without a context nothing can be resolved: the link reads as it stands, so an unresolved
    // to-one gives null and an unloaded list is empty.
    if (!m_context) {
        slot.loaded = true;
        return;
    }
    if (m_entity->relationships()[size_t(relationshipIndex)].toMany) {
        m_context->m_engine->loadToMany(self, relationshipIndex);
        // Loaded after the object changed: what was loaded is what the store held.
        if (m_committed && size_t(relationshipIndex) < m_committed->toManyKnown.size()
            && !m_committed->toManyKnown[size_t(relationshipIndex)]) {
            m_committed->toManyKnown[size_t(relationshipIndex)] = true;
            auto &ids = m_committed->toMany[size_t(relationshipIndex)];
            ids.clear();
            for (ManagedObject *object : slot.many)
                ids.push_back(object->m_id);
        }
        slot.loaded = true;
        return;
    }
    // Set before the lookup, so a nested read of this link returns at once instead of resolving it
    // again. A null identifier needs no lookup.
    slot.loaded = true;
    slot.one = slot.oneID.isNull() ? nullptr : m_context->m_engine->objectWithID(slot.oneID, nullptr);
}

void ManagedObject::setToOneInternal(int r, ManagedObject *object, bool track, bool inverse)
{
    // The old partner has to be known, both to detect a write that changes nothing and to be
    // released below.
    ensureLoaded(r);
    RelationshipSlot &slot = m_relationships[size_t(r)];
    ManagedObject *old = slot.one;
    if (old == object)
        return;
    // Checked before anything is marked or written, so a refused link leaves both objects as they
    // were.
    if (object && object->m_context != m_context) {
        qWarning("store: a relationship cannot join objects of different contexts");
        return;
    }
    markChanged(int(m_entity->attributes().size()) + r, track);
    // Written before the partners are called: their calls back into this object then find the link
    // already in place and return, which ends the recursion.
    slot.one = object;
    slot.oneID = object ? object->m_id : ManagedObjectID();
    if (!inverse)
        return;
    const RelationshipDescription *inverseDescription = inverseOf(m_entity, m_context, r);
    if (!inverseDescription)
        return;
    const int inv = inverseDescription->index;
    if (old) {
        if (inverseDescription->toMany) {
            old->removeToManyInternal(inv, this, track, false);
        } else {
            old->ensureLoaded(inv);
            // The old partner is cleared only if it still points here; otherwise its link belongs
            // to another object and must stay.
            if (old->m_relationships[size_t(inv)].one == this)
                old->setToOneInternal(inv, nullptr, track, false);
        }
    }
    if (object) {
        if (inverseDescription->toMany)
            object->addToManyInternal(inv, this, track, false);
        else
            object->setToOneInternal(inv, this, track, true); // also lets go of the object's previous partner
    }
}

void ManagedObject::addToManyInternal(int r, ManagedObject *object, bool track, bool inverse)
{
    ensureLoaded(r);
    RelationshipSlot &slot = m_relationships[size_t(r)];
    // Keeps each object at most once in the list, and also stops the call that comes back from the
    // other side.
    if (contains(slot.many, object))
        return;
    if (object->m_context != m_context) {
        qWarning("store: a relationship cannot join objects of different contexts");
        return;
    }
    markChanged(int(m_entity->attributes().size()) + r, track);
    if (slot.many.capacity() == 0)
        slot.many.reserve(4); // most lists are short: one allocation instead of three
    slot.many.push_back(object);
    if (!inverse)
        return;
    const RelationshipDescription *inverseDescription = inverseOf(m_entity, m_context, r);
    if (!inverseDescription)
        return;
    // A to-one inverse is set with its own inverse handling on, so that the object's previous
    // owner drops it from its list. That call returns to this list, finds the object present and
    // stops. The many-to-many case has no previous owner, so one plain add is enough.
    if (inverseDescription->toMany)
        object->addToManyInternal(inverseDescription->index, this, track, false);
    else
        object->setToOneInternal(inverseDescription->index, this, track, true);
}

// Removing an object that is not listed changes nothing and marks nothing. Erasing keeps the order
// of the rest.
void ManagedObject::removeToManyInternal(int r, ManagedObject *object, bool track, bool inverse)
{
    ensureLoaded(r);
    RelationshipSlot &slot = m_relationships[size_t(r)];
    auto it = std::find(slot.many.begin(), slot.many.end(), object);
    if (it == slot.many.end())
        return;
    markChanged(int(m_entity->attributes().size()) + r, track);
    slot.many.erase(it);
    if (!inverse)
        return;
    const RelationshipDescription *inverseDescription = inverseOf(m_entity, m_context, r);
    if (!inverseDescription)
        return;
    // This list has already let go, so the other side is updated with inverse off. A to-one is
    // cleared only while it still points here, which protects a link that has since moved to
    // another owner.
    if (inverseDescription->toMany) {
        object->removeToManyInternal(inverseDescription->index, this, track, false);
    } else {
        object->ensureLoaded(inverseDescription->index);
        if (object->m_relationships[size_t(inverseDescription->index)].one == this)
            object->setToOneInternal(inverseDescription->index, nullptr, track, false);
    }
}

} // namespace platform::store
