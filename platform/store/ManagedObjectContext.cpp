/*
 * Keeps the in-memory objects of an SQLite-backed store and moves them to and from it.
 * ManagedObjectContext mostly forwards to its ContextEngine, which owns the objects, finds them by
 * identifier and lists the changed ones. A context works on either its own coordinator's store or
 * a parent context, reached through performAndWait. Fetches turn rows or parent snapshots into
 * registered objects; edits gather through noteChange until save() validates them and writes one
 * transaction, or hands them to the parent. Deletes and merges adjust both ends of relationships,
 * and notifications tell observers. Batch requests write to the store directly, past the
 * registered objects.
 */
#include "platform/store/ManagedObjectContext.h"

#include "platform/core/Dispatch.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/NotificationCenter.h"
#include "platform/store/ContextEngine.h"
#include "platform/store/UbiquitousStore.h"
#include "platform/store/PredicateSql.h"
#include "platform/store/SaveCompanion.h"
#include "platform/store/Schema.h"
#include "platform/store/SortDescriptor.h"
#include "platform/store/StoreCoordinator.h"

#include <QSet>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>

namespace platform::store {

using platform::core::NotificationCenter;
using platform::core::QDError;
using platform::core::setError;

namespace {

QDError storeError(qint64 code, const QString &text, QVariantMap info = {})
{
    return QDError::withDescription(StoreErrorDomain, code, text, std::move(info));
}

// What a read of faults takes: the pk and the request's properties to fetch, each once; `planned` gets the
// attributes in the order of their columns after the pk, and the plan where each attribute's value sits.
std::shared_ptr<FaultPlan> planFaultColumns(const FetchRequest &request, const EntityDescription &entity,
                                            std::vector<const AttributeDescription *> &planned, QString &columns)
{
    auto plan = std::make_shared<FaultPlan>();
    // slotOf is indexed by the attribute's index and -1 means the value is not held. With
    // attributes name (0), age (1) and city (2), a request for city, name, city selects pk, city,
    // name and gives slotOf = [1, -1, 0]: city sits in slot 0, name in slot 1.
    plan->slotOf.assign(entity.attributes().size(), -1);
    columns = QStringLiteral("t0.pk");
    for (const QString &name : request.propertiesToFetch()) {
        const AttributeDescription *attribute = entity.attribute(name);
        // A name that is no attribute, a transient attribute and a repeated name are passed over
        // without an error, so `planned` can be shorter than the request's list.
        if (!attribute || attribute->transient || plan->slotOf[size_t(attribute->index)] >= 0)
            continue;
        plan->slotOf[size_t(attribute->index)] = int(planned.size());
        planned.push_back(attribute);
        columns += QStringLiteral(", t0.") + schema::quoteIdentifier(schema::columnName(*attribute));
    }
    return plan;
}

// The planned values of the row a statement stands on, after its pk.
std::vector<QVariant> plannedValues(sqlite3_stmt *statement, const std::vector<const AttributeDescription *> &planned)
{
    std::vector<QVariant> values;
    values.reserve(planned.size());
    // Column 0 is the pk, so planned attribute i is read from column i + 1. The statement must
    // have been built with the columns planFaultColumns returned, in that order.
    for (size_t i = 0; i < planned.size(); ++i)
        values.push_back(SqliteStore::decodeColumn(statement, int(i) + 1, *planned[i]));
    return values;
}

// Adds the predicate, if any, as the WHERE clause of a statement over the entity's table (aliased t0), and its
// values to the statement's parameters.
bool appendWhere(const Predicate *predicate, const EntityDescription &entity, const ManagedObjectModel &model, QString &sql,
                 QVariantList &binds, QDError *error)
{
    // Without a predicate the statement is left as it is and covers the whole table; for a batch
    // delete or update that means every row of the entity.
    if (!predicate)
        return true;
    const SqlPredicate compiled = compileToSql(*predicate, entity, model);
    if (!compiled.ok())
        return setError(error,
                        storeError(StoreErrorSql, QStringLiteral("The predicate cannot run: %1").arg(compiled.problem)));
    sql += QStringLiteral(" WHERE ") + compiled.where;
    // The values go after those already bound. executeBatchUpdate puts its SET values in first,
    // and they stand earlier in the text than the WHERE clause, so the list and the text keep the
    // same order.
    binds += compiled.values;
    return true;
}

ManagedObject::ObjectList toList(const std::vector<ManagedObject *> &objects)
{
    return ManagedObject::ObjectList(objects.begin(), objects.end());
}

// Keys go into a query's text as numbers: a group's list is used once, so it is not worth a cached statement.
constexpr size_t kKeysPerQuery = 500;
// Takes the half-open range [from, to): keys {7, 9, 12} with 0 and 2 give "7,9". The callers step
// by kKeysPerQuery and cap `to` at the number of keys, so the text is not empty when it goes into
// an IN list.
QString keyListText(const std::vector<qint64> &keys, size_t from, size_t to)
{
    QString list;
    list.reserve(int((to - from) * 8));
    for (size_t i = from; i < to; ++i) {
        if (i > from)
            list += QLatin1Char(',');
        list += QString::number(keys[i]);
    }
    return list;
}

// Two missing values are equal and a missing value differs from any present one; QVariant's own
// comparison decides only when both are present.
bool sameStored(const QVariant &a, const QVariant &b)
{
    if (a.isValid() != b.isValid())
        return false;
    return !a.isValid() || a == b;
}

} // namespace

// =========================================================================================================
// ContextEngine

ContextEngine::ContextEngine(ManagedObjectContext *owner, ManagedObjectContext::ConcurrencyType type) : q(owner)
{
    // Only a private-queue context gets a queue. perform, performAndWait and isOnQueue look at the
    // context's type first and use the main thread for the other kind, so `queue` must not be
    // touched without that test.
    if (type == ManagedObjectContext::ConcurrencyType::PrivateQueue)
        queue = platform::core::DispatchQueue::serial(QStringLiteral("store.context"));
}

// The objects belong to the engine, so every ManagedObject pointer this context handed out ends
// here.
ContextEngine::~ContextEngine() { reset(); }

// The nearest coordinator wins; a child climbs its parents until one has a coordinator. The result
// is null when the chain ends without one, so callers that look up an entity by name test for it.
const ManagedObjectModel *ContextEngine::model() const
{
    if (coordinator)
        return coordinator->managedObjectModel().get();
    if (q->m_parent)
        return q->m_parent->m_engine->model();
    return nullptr;
}

StoreCoordinator *ContextEngine::rootCoordinator() const
{
    if (coordinator)
        return coordinator.get();
    if (q->m_parent)
        return q->m_parent->m_engine->rootCoordinator();
    return nullptr;
}

// Returns a store only for a context with a coordinator of its own, and only while that store is
// open. A child gets null even if its root has an open store, and the other methods use this to
// choose between reading rows and asking the parent.
SqliteStore *ContextEngine::store() const
{
    if (!coordinator)
        return nullptr;
    SqliteStore *s = coordinator->sqliteStore();
    return s && s->isOpen() ? s : nullptr;
}

// Unlike store(), this climbs to the root, so a child can also use the layout's flags in
// validate(). Null means no open store was found, and validate() then checks every object in full.
const EntityLayout *ContextEngine::layout(const EntityDescription *entity) const
{
    StoreCoordinator *root = rootCoordinator();
    SqliteStore *s = root ? root->sqliteStore() : nullptr;
    return s && s->isOpen() ? &s->layout(*entity) : nullptr;
}

// The store identifier comes from the root's store, so a child and its parent build the same
// identifier for the same row, and the two can be compared and looked up across contexts.
ManagedObjectID ContextEngine::permanentID(const EntityDescription *entity, qint64 pk) const
{
    StoreCoordinator *root = rootCoordinator();
    SqliteStore *s = root ? root->sqliteStore() : nullptr;
    return ManagedObjectID::makePermanent(entity, pk, s ? s->uuid() : QString());
}

// --------------------------------------------------------------------------------------------------------- identity

ManagedObject *ContextEngine::registered(const ManagedObjectID &id) const
{
    if (id.isNull())
        return nullptr;
    // registerObject only appends a temporary object to a list; the hash is filled here, at the
    // first lookup by a temporary identifier. The key is m_temporaryNumber and not m_id, because
    // the object may have been saved and renamed between its registration and this lookup.
    if (id.isTemporaryID()) {
        // A saved object stays listed under its temporary number, so old identifiers still find it.
        for (ManagedObject *object : unindexedTemporary)
            if (object->m_context == q)
                temporary.insert(object->m_temporaryNumber, object);
        unindexedTemporary.clear();
        ManagedObject *object = temporary.value(id.temporaryNumber(), nullptr);
        // detach() of a saved object removes only its permanent entry, so the entry under its
        // temporary number can outlive it. The test of m_context keeps such an object from being
        // found again.
        return object && object->m_context == q ? object : nullptr;
    }
    return permanent.value(permanentKey(id.entity(), id.primaryKey()), nullptr);
}

// Called a second time for a new object once save() has given it a permanent identifier; the
// object is then listed under both. The identifier must be set before the call, since it decides
// which table the object goes into.
void ContextEngine::registerObject(ManagedObject *object)
{
    const ManagedObjectID &id = object->m_id;
    if (id.isTemporaryID())
        unindexedTemporary.push_back(object);
    else
        permanent.insert(permanentKey(id.entity(), id.primaryKey()), object);
}

// The object must still carry the identifier it was registered under. One that still waits in
// unindexedTemporary is not looked for: detach() clears its m_context next, and registered()
// passes over such objects when it builds the index.
void ContextEngine::unregisterObject(ManagedObject *object)
{
    const ManagedObjectID &id = object->m_id;
    if (id.isTemporaryID()) {
        temporary.remove(id.temporaryNumber());
    } else {
        permanent.remove(permanentKey(id.entity(), id.primaryKey()));
    }
}

// An entity's factory may supply a subclass; without one, or when it returns null, a plain
// ManagedObject is used. Ownership goes to `owned` at once and ends only in reset(), so an object
// that leaves the context stays valid memory for those who still hold it.
ManagedObject *ContextEngine::newObject(const EntityDescription *entity)
{
    ManagedObject *object = entity->factory() ? entity->factory()() : new ManagedObject;
    if (!object)
        object = new ManagedObject;
    owned.push_back(object);
    return object;
}

// Makes a whole object from a row and moves the row's values out, so the caller may fill the same
// RowData again for the next row. The record must not be registered yet: a second object would
// take over the first one's entry. The callers look it up first.
ManagedObject *ContextEngine::materializeRow(const EntityDescription *entity, RowData &row)
{
    ManagedObject *object = newObject(entity);
    object->attach(entity, q, permanentID(entity, row.pk), false);
    object->m_values = std::move(row.values);
    const auto &attributes = entity->attributes();
    // A transient attribute has no column and so nothing came for it from the row; it starts from
    // its default, as it does in a new object.
    for (size_t a = 0; a < attributes.size(); ++a)
        if (attributes[a].transient && attributes[a].defaultValue.isValid())
            object->m_values[a] = attributes[a].defaultValue;
    const auto &relationships = entity->relationships();
    for (size_t r = 0; r < relationships.size(); ++r) {
        // A key of 0 in the row means no link. For the others only the identifier is kept, so
        // making one object does not pull in the records it points to.
        if (relationships[r].toMany || !row.toOne[r])
            continue;
        const EntityDescription *destination = entity->destinationEntity(relationships[r]);
        if (destination)
            object->m_relationships[r].oneID = permanentID(destination, row.toOne[r]);
    }
    return registerFetched(object);
}

// The object is registered before awakeFromFetch runs, so a lookup by identifier from inside that
// hook finds this object and does not make a second one. m_tracking is off for the length of the
// hook and on again afterwards.
ManagedObject *ContextEngine::registerFetched(ManagedObject *object)
{
    registerObject(object);
    object->m_tracking = false;
    object->awakeFromFetch();
    object->m_tracking = true;
    return object;
}

// The child's counterpart of materializeRow. Only the snapshot's values are moved out, so the
// caller may still read snapshot.id, as objectWithID does. The value list is brought to the
// entity's size, because later code indexes it by attribute.
ManagedObject *ContextEngine::materializeSnapshot(ObjectSnapshot &snapshot)
{
    const EntityDescription *entity = snapshot.id.entity();
    ManagedObject *object = newObject(entity);
    object->attach(entity, q, snapshot.id);
    object->m_values = std::move(snapshot.values);
    object->m_values.resize(entity->attributes().size());
    for (size_t r = 0; r < object->m_relationships.size() && r < snapshot.toOne.size(); ++r)
        object->m_relationships[r].oneID = snapshot.toOne[r];
    return registerFetched(object);
}

// A fault's m_values holds only the planned slots, in plan order, and not one value per attribute.
// While m_fault is set, an attribute must therefore be reached through slotOf; with slotOf = [1,
// -1, 0], attribute 2 is m_values[0] and attribute 1 is not there.
ManagedObject *ContextEngine::materializeFault(const EntityDescription *entity, qint64 pk,
                                               const std::shared_ptr<const FaultPlan> &plan,
                                               std::vector<QVariant> &&values)
{
    ManagedObject *object = newObject(entity);
    object->attach(entity, q, permanentID(entity, pk), false, false);
    object->m_values = std::move(values);
    object->m_fault = plan;
    // It wakes when its record comes.
    registerObject(object);
    return object;
}

// Reads the whole record behind a fault, from the context's own store or as a snapshot from the
// parent, and hands it to becomeWhole. With a store, links become identifiers in the same way as
// in materializeRow.
void ContextEngine::fulfillFault(ManagedObject *object)
{
    const EntityDescription *entity = object->m_entity;
    std::vector<QVariant> values;
    std::vector<ManagedObjectID> toOne;
    if (SqliteStore *s = store()) {
        RowData row;
        if (s->readRow(s->layout(*entity), object->m_id.primaryKey(), row, nullptr)) {
            values = std::move(row.values);
            const auto &relationships = entity->relationships();
            toOne.resize(relationships.size());
            for (size_t r = 0; r < relationships.size(); ++r) {
                if (relationships[r].toMany || !row.toOne[r])
                    continue;
                if (const EntityDescription *destination = entity->destinationEntity(relationships[r]))
                    toOne[r] = permanentID(destination, row.toOne[r]);
            }
        }
    } else if (auto parent = q->m_parent) {
        ObjectSnapshot snapshot;
        const ManagedObjectID id = object->m_id;
        // The parent's engine may only be used on the parent's queue. performAndWait returns after
        // the block has run, so the block can write to this function's locals by reference.
        parent->performAndWait([&] { snapshot = parent->m_engine->snapshotFor(id); });
        if (snapshot.exists) {
            values = std::move(snapshot.values);
            toOne = std::move(snapshot.toOne);
        }
    }
    // An empty value list is the sign that nothing was read. becomeWhole is called in that case
    // too, with two empty lists, so it has to accept them.
    if (values.empty())
        qWarning("store: the record of %s %lld is gone; its object keeps what it was fetched with",
                 qPrintable(entity->name()), static_cast<long long>(object->m_id.primaryKey()));
    object->becomeWhole(std::move(values), std::move(toOne));
}

// Looks in three places, the nearest first: the registered objects, the context's own store, then
// the parent. A registered object is returned as it is, with its unsaved edits and even when it is
// marked deleted, so callers that care test isDeleted().
ManagedObject *ContextEngine::objectWithID(const ManagedObjectID &id, QDError *error)
{
    if (id.isNull()) {
        setError(error, storeError(StoreErrorObjectNotFound, QStringLiteral("No identifier")));
        return nullptr;
    }
    if (ManagedObject *object = registered(id))
        return object;
    if (SqliteStore *s = store()) {
        // An object saved by this context keeps its entry under the temporary number and was found
        // above. A temporary identifier that gets this far has no row to look for.
        if (id.isTemporaryID()) {
            setError(error, storeError(StoreErrorObjectNotFound, QStringLiteral("The object was never saved")));
            return nullptr;
        }
        // Primary keys are only unique within one store: key 12 of another store would name an
        // unrelated row here, so the identifier is turned down before anything is read. Letter
        // case in the store identifier does not matter.
        if (id.storeIdentifier().compare(s->uuid(), Qt::CaseInsensitive) != 0) {
            setError(error, storeError(StoreErrorObjectNotFound, QStringLiteral("The identifier names another store")));
            return nullptr;
        }
        RowData row;
        if (!s->readRow(s->layout(*id.entity()), id.primaryKey(), row, error))
            return nullptr;
        return materializeRow(id.entity(), row);
    }
    if (auto parent = q->m_parent) {
        ObjectSnapshot snapshot;
        parent->performAndWait([&] { snapshot = parent->m_engine->snapshotFor(id); });
        if (!snapshot.exists) {
            setError(error, storeError(StoreErrorObjectNotFound, QStringLiteral("The record does not exist")));
            return nullptr;
        }
        // The parent may know the record under its permanent identifier by now.
        if (ManagedObject *object = registered(snapshot.id))
            return object;
        ManagedObject *object = materializeSnapshot(snapshot);
        // The child asked with a temporary identifier that the parent has since replaced. The
        // object is filed under the old number as well, so the next lookup with the old identifier
        // ends in registered() and makes no trip to the parent.
        if (id.isTemporaryID() && !snapshot.id.isTemporaryID())
            temporary.insert(id.temporaryNumber(), object);
        return object;
    }
    setError(error, storeError(StoreErrorNoStore, QStringLiteral("The context has no store")));
    return nullptr;
}

// Copies an object into plain data that another context can use on its own queue. A fault is
// filled first, since its m_values would otherwise be in plan order. To-many relationships are not
// part of a snapshot; their entries in toOne stay null.
ObjectSnapshot ContextEngine::snapshotOfObject(const ManagedObject *object)
{
    object->fireFault();
    ObjectSnapshot snapshot;
    snapshot.exists = true;
    snapshot.id = object->m_id;
    snapshot.values = object->m_values;
    const auto &relationships = object->m_entity->relationships();
    snapshot.toOne.resize(relationships.size());
    for (size_t r = 0; r < relationships.size(); ++r) {
        if (relationships[r].toMany)
            continue;
        const auto &slot = object->m_relationships[r];
        ManagedObject *one = slot.loaded ? slot.one : nullptr;
        // A loaded slot is judged by its object, and a link to a deleted object is passed on as no
        // link. A slot not loaded yet passes on the identifier it was read with.
        snapshot.toOne[r] = slot.loaded ? (one && !one->isDeleted() ? one->m_id : ManagedObjectID()) : slot.oneID;
    }
    return snapshot;
}

// Called by child contexts inside performAndWait. A record that is missing or deleted here comes
// back with `exists` false. The lookup may register the record in this context and may itself ask
// a further parent, so a chain of contexts is climbed one level at a time.
ObjectSnapshot ContextEngine::snapshotFor(const ManagedObjectID &id)
{
    ManagedObject *object = objectWithID(id, nullptr);
    if (!object || object->isDeleted())
        return ObjectSnapshot();
    return snapshotOfObject(object);
}

// Answers a child's loadToMany. The index must be that of a to-many relationship, since only
// `many` is read. Members deleted here but not saved yet are left out, so the child sees this
// context's present state and not the store's.
std::vector<ManagedObjectID> ContextEngine::relatedIDsFor(const ManagedObjectID &id, int relationshipIndex)
{
    std::vector<ManagedObjectID> ids;
    ManagedObject *object = objectWithID(id, nullptr);
    if (!object)
        return ids;
    object->ensureLoaded(relationshipIndex);
    for (ManagedObject *other : object->m_relationships[size_t(relationshipIndex)].many)
        if (!other->isDeleted())
            ids.push_back(other->m_id);
    return ids;
}

// --------------------------------------------------------------------------------------------------------- relationships

const std::shared_ptr<const FaultPlan> &ContextEngine::emptyFaultPlan()
{
    // No slot holds a value: the first attribute read brings the whole record.
    static const std::shared_ptr<const FaultPlan> plan = std::make_shared<const FaultPlan>();
    return plan;
}

// Fills slot.many from the store or the parent and leaves slot.loaded to its caller. When the keys
// cannot be read the list stays empty.
void ContextEngine::loadToMany(ManagedObject *object, int relationshipIndex)
{
    auto &slot = object->m_relationships[size_t(relationshipIndex)];
    slot.many.clear();
    // In a context without a parent, an unsaved object has no row that others could point at, so
    // its list is empty. In a child, the temporary identifier may well be known to the parent,
    // which is asked below.
    if (object->m_id.isTemporaryID() && !q->m_parent)
        return;
    std::vector<ManagedObjectID> ids;
    if (SqliteStore *s = store()) {
        const EntityLayout &l = s->layout(*object->m_entity);
        const auto &rel = l.relationships[size_t(relationshipIndex)];
        if (!rel.destination)
            return;
        std::vector<qint64> keys;
        if (!s->toManyKeys(l, relationshipIndex, object->m_id.primaryKey(), keys, nullptr))
            return;
        ids.reserve(keys.size());
        for (qint64 key : keys) {
            const ManagedObjectID id = permanentID(rel.destination, key);
            // Members not yet in the context come as faults: a list is often loaded only to be changed (a new
            // member linked to its owner), and reading every member's record made that one read per member.
            if (!registered(id))
                materializeFault(rel.destination, key, emptyFaultPlan(), {});
            ids.push_back(id);
        }
    } else if (auto parent = q->m_parent) {
        const ManagedObjectID id = object->m_id;
        parent->performAndWait([&] { ids = parent->m_engine->relatedIDsFor(id, relationshipIndex); });
    }
    const RelationshipDescription &description = object->m_entity->relationships()[size_t(relationshipIndex)];
    const RelationshipDescription *inverse = object->m_entity->inverseRelationship(description);
    // With a store, each member was registered just above, so objectWithID finds it without
    // reading. In a child, members still unknown here are fetched from the parent one by one.
    for (const ManagedObjectID &id : ids) {
        ManagedObject *other = objectWithID(id, nullptr);
        if (!other || other->isDeleted())
            continue;
        // A pending change here may have moved the record elsewhere since it was saved.
        if (inverse && !inverse->toMany && other->hasChanges()) {
            // The store answers with what was last saved. If record 8 was saved under owner 3 and
            // moved here to owner 5 without a save, the store still lists it for 3; its own link
            // says 5, so it is left out of 3's list. The link may be held as an object or as an
            // identifier.
            const auto &back = other->m_relationships[size_t(inverse->index)];
            const ManagedObjectID target = back.loaded ? (back.one ? back.one->m_id : ManagedObjectID()) : back.oneID;
            if (target != object->m_id)
                continue;
        }
        slot.many.push_back(other);
    }
}

// Reads the first step of each key path for many objects with a few queries in place of one per
// object. It is an aid only: a failed query raises no error, and what stays unloaded is read when
// it is followed. Faults and objects of another entity are passed over.
void ContextEngine::prefetchRelationships(const QStringList &keyPaths, const EntityDescription &entity,
                                          const std::vector<ManagedObject *> &objects)
{
    SqliteStore *s = store();
    if (!s || objects.empty())
        return;
    auto keyList = keyListText;
    // A destination row read with the relationship's rows: the object already registered wins, as in a fetch.
    RowData row;
    // The destination's selectColumns begin with the pk, so an object already in the context is
    // recognised before the rest of the row is decoded. `row` is shared by the calls, as
    // materializeRow empties it each time.
    auto objectFromRow = [&](const EntityDescription *destination, const EntityLayout &dl, sqlite3_stmt *statement) {
        const qint64 pk = sqlite3_column_int64(statement, 0);
        if (ManagedObject *known = permanent.value(permanentKey(destination, pk), nullptr))
            return known;
        s->rowFromStatement(dl, statement, row);
        return materializeRow(destination, row);
    };
    const EntityLayout &l = s->layout(entity);
    QSet<int> done;
    for (const QString &path : keyPaths) {
        // Only the part before the first dot is used, so "owner.address" and "owner.name" both
        // mean "owner", which `done` lets through once. A name that is no relationship is ignored.
        const int r = entity.relationshipIndex(path.section(QLatin1Char('.'), 0, 0));
        if (r < 0 || done.contains(r))
            continue;
        done.insert(r);
        const EntityLayout::Relationship &rel = l.relationships[size_t(r)];
        if (!rel.destination)
            continue;
        const EntityLayout &dl = s->layout(*rel.destination);
        // The owner's key is selected after all the destination's columns: the pk, the stored
        // attributes and the to-one keys. With 4 stored attributes and 2 to-ones those are columns
        // 0 to 6, and the owner's key is column 7.
        const int ownerColumn = 1 + int(dl.storedAttributes.size() + dl.toOneRelationships.size());
        if (!rel.description->toMany) {
            // The related records come into the context, so following the relationship reads nothing more.
            std::vector<qint64> keys;
            QSet<qint64> seen;
            for (ManagedObject *object : objects) {
                if (object->m_entity != &entity || object->isFault())
                    continue;
                const auto &slot = object->m_relationships[size_t(r)];
                if (slot.loaded || slot.oneID.isNull())
                    continue;
                const qint64 pk = slot.oneID.primaryKey();
                // Many objects may point at the same record. It is asked for once, and not at all
                // when this context already holds it.
                if (!seen.contains(pk) && !permanent.contains(permanentKey(rel.destination, pk))) {
                    seen.insert(pk);
                    keys.push_back(pk);
                }
            }
            // With 1200 keys the ranges are 0 to 500, 500 to 1000 and 1000 to 1200.
            for (size_t from = 0; from < keys.size(); from += kKeysPerQuery) {
                const size_t to = std::min(keys.size(), from + kKeysPerQuery);
                const QString sql = QStringLiteral("SELECT %1 FROM %2 AS t0 WHERE t0.pk IN (%3)")
                                        .arg(dl.selectColumns, dl.table, keyList(keys, from, to));
                s->queryOnce(sql, [&](sqlite3_stmt *statement) {
                    objectFromRow(rel.destination, dl, statement);
                    return true;
                }, nullptr);
            }
            continue;
        }
        // Only objects without changes of their own: for them the store's rows are the whole answer.
        QHash<qint64, ManagedObject *> owners;
        std::vector<qint64> keys;
        for (ManagedObject *object : objects) {
            // Objects with edits, a committed copy or a temporary identifier are left to load the
            // relationship themselves, because a bare list of store rows could lose what was
            // changed here.
            if (object->m_entity != &entity || object->isFault() || object->m_state != ManagedObject::State::Clean
                || object->m_committed || object->m_id.isTemporaryID())
                continue;
            if (object->m_relationships[size_t(r)].loaded || owners.contains(object->m_id.primaryKey()))
                continue;
            owners.insert(object->m_id.primaryKey(), object);
            keys.push_back(object->m_id.primaryKey());
        }
        const RelationshipDescription *inverse = entity.inverseRelationship(*rel.description);
        for (size_t from = 0; from < keys.size(); from += kKeysPerQuery) {
            const size_t to = std::min(keys.size(), from + kKeysPerQuery);
            QString sql;
            // A join table names the owner in its source column; otherwise the owner's key stands
            // in the member's own inverse column. Both texts put that key after the destination's
            // columns, where ownerColumn expects it, and both order the members by key.
            if (rel.joinTable)
                sql = QStringLiteral("SELECT %1, j.%2 FROM %3 AS j JOIN %4 AS t0 ON t0.pk = j.%5 WHERE j.%2 IN (%6) "
                                     "ORDER BY j.%2, j.%5")
                          .arg(dl.selectColumns, rel.joinSourceColumn, rel.joinTableName, dl.table,
                               rel.joinDestinationColumn, keyList(keys, from, to));
            else
                sql = QStringLiteral("SELECT %1, t0.%2 FROM %3 AS t0 WHERE t0.%2 IN (%4) ORDER BY t0.pk")
                          .arg(dl.selectColumns, rel.inverseColumn, dl.table, keyList(keys, from, to));
            QHash<qint64, std::vector<ManagedObject *>> related;
            const bool ok = s->queryOnce(sql, [&](sqlite3_stmt *statement) {
                const qint64 owner = sqlite3_column_int64(statement, ownerColumn);
                related[owner].push_back(objectFromRow(rel.destination, dl, statement));
                return true;
            }, nullptr);
            if (!ok)
                continue; // those objects load the relationship themselves when it is followed
            // Every owner asked about is settled, also one that no row named: its list is then
            // empty and marked loaded, so following the relationship later costs no query.
            for (size_t i = from; i < to; ++i) {
                ManagedObject *object = owners.value(keys[i]);
                auto &slot = object->m_relationships[size_t(r)];
                slot.many.clear();
                for (ManagedObject *other : related.value(keys[i])) {
                    if (other->isDeleted())
                        continue;
                    // As when one object loads it: a pending change may have moved the record elsewhere.
                    if (inverse && !inverse->toMany && other->hasChanges()) {
                        const auto &back = other->m_relationships[size_t(inverse->index)];
                        const ManagedObjectID target = back.loaded ? (back.one ? back.one->m_id : ManagedObjectID())
                                                                   : back.oneID;
                        if (target != object->m_id)
                            continue;
                    }
                    slot.many.push_back(other);
                }
                slot.loaded = true;
            }
        }
    }
}

// --------------------------------------------------------------------------------------------------------- changes

void ContextEngine::noteChange(ManagedObject *object, bool tracked)
{
    // An object enters `changed` once and stays until a save or rollback, while pendingNotice
    // holds it only until observers are next told. Untracked changes are registered for saving but
    // announce nothing.
    if (!object->m_registeredChange) {
        object->m_registeredChange = true;
        changed.push_back(object);
    }
    if (tracked && !object->m_noticePending) {
        object->m_noticePending = true;
        pendingNotice.push_back(object);
        scheduleNotice();
    }
}

void ContextEngine::scheduleNotice()
{
    // One scheduled block serves all edits made before it runs. During a save nothing is
    // scheduled, since save() works through the changes itself and posts a notification of its
    // own.
    if (noticeScheduled || saving)
        return;
    // A context not owned by a shared_ptr has no weak reference to give and gets no automatic
    // notice; processPendingChanges can still be called directly. The block holds only the weak
    // reference, so a waiting notice does not keep the context alive.
    std::weak_ptr<ManagedObjectContext> weak = q->weak_from_this();
    if (weak.expired())
        return;
    noticeScheduled = true;
    q->perform([weak] {
        if (auto context = weak.lock())
            context->processPendingChanges();
    });
}

void ContextEngine::processPendingChanges()
{
    // The flag is cleared before observers are told, so an edit made by an observer schedules a
    // further round.
    noticeScheduled = false;
    if (pendingNotice.empty())
        return;
    // The list is copied and emptied before anything is posted, so objects that observers touch go
    // into the next round and do not disturb this one.
    std::vector<ManagedObject *> touched = pendingNotice; // the list keeps its capacity for the next round
    pendingNotice.clear();
    auto changes = std::make_shared<SaveChanges>();
    ManagedObject::ObjectList inserted, updated, deleted;
    inserted.reserve(qsizetype(touched.size()));
    changes->inserted.reserve(touched.size());
    for (ManagedObject *object : touched) {
        if (!object->m_noticePending || object->m_context != q)
            continue;
        object->m_noticePending = false;
        ObjectChange change;
        change.object = object;
        change.objectID = object->m_id;
        // An object inserted and deleted again before this round is in the InsertedDeleted state
        // and goes into none of the lists; if nothing else changed, no notification is posted.
        switch (object->m_state) {
        case ManagedObject::State::Inserted:
            inserted << object;
            changes->inserted.push_back(change);
            break;
        case ManagedObject::State::Updated:
            change.changedKeys = object->changedKeys();
            updated << object;
            changes->updated.push_back(change);
            break;
        case ManagedObject::State::Deleted:
            deleted << object;
            changes->deleted.push_back(change);
            break;
        default:
            break;
        }
    }
    if (changes->isEmpty())
        return;
    QVariantMap info;
    info.insert(InsertedObjectsKey, QVariant::fromValue(inserted));
    info.insert(UpdatedObjectsKey, QVariant::fromValue(updated));
    info.insert(DeletedObjectsKey, QVariant::fromValue(deleted));
    info.insert(ChangesKey, QVariant::fromValue(std::shared_ptr<const SaveChanges>(changes)));
    NotificationCenter::defaultCenter().post(ManagedObjectContextObjectsDidChangeNotification, q, info);
}

// `changed` may still hold objects that have left the context, so membership is tested along with
// the state. The result keeps the order in which the objects were first changed.
std::vector<ManagedObject *> ContextEngine::objectsInState(ManagedObject::State state) const
{
    std::vector<ManagedObject *> result;
    for (ManagedObject *object : changed)
        if (object->m_context == q && object->m_state == state && object->m_registeredChange)
            result.push_back(object);
    return result;
}

// Inserted-then-deleted objects do not count: there is nothing to write for them, and save() uses
// this answer to end early.
bool ContextEngine::hasChanges() const
{
    for (ManagedObject *object : changed)
        if (object->m_context == q && object->m_registeredChange && object->m_state != ManagedObject::State::Clean
            && object->m_state != ManagedObject::State::InsertedDeleted)
            return true;
    return false;
}

// Here an InsertedDeleted object does count. The answer only decides whether a fetch must merge
// in-memory changes, and applyPending leaves such an object out. The entity must be the very same
// one.
bool ContextEngine::hasChangesFor(const EntityDescription *entity) const
{
    for (ManagedObject *object : changed)
        if (object->m_context == q && object->m_registeredChange && object->m_entity == entity
            && object->m_state != ManagedObject::State::Clean)
            return true;
    return false;
}

// Marks the object deleted, then applies its delete rules to what it points at. The row itself
// goes at the next save. The state is set before any relationship is followed, so two records that
// cascade to each other do not recurse for ever: the second visit finds the object deleted and
// returns.
void ContextEngine::deleteObject(ManagedObject *object)
{
    if (!object || object->m_context != q || object->isDeleted())
        return;
    object->prepareForDeletion();
    // prepareForDeletion may itself have led to this object's deletion; the rest must then not run
    // twice.
    if (object->isDeleted())
        return;
    // The stored values are captured while the object is still untouched; rollback restores from
    // that copy. An object already changed is past its clean state and is not captured again.
    if (object->m_state == ManagedObject::State::Clean)
        object->captureCommitted();
    // An object that was never saved has no row to delete, so it gets a state of its own, which
    // save() ignores apart from detaching the object.
    object->m_state = object->m_state == ManagedObject::State::Inserted ? ManagedObject::State::InsertedDeleted
                                                                        : ManagedObject::State::Deleted;
    noteChange(object, true);

    const EntityDescription *entity = object->m_entity;
    const auto &relationships = entity->relationships();
    for (size_t r = 0; r < relationships.size(); ++r) {
        const RelationshipDescription &relationship = relationships[r];
        // Deny is not enforced here but in validate() at save time, when it is known whether the
        // related objects are being deleted too. NoAction leaves the other side as it is.
        if (relationship.deleteRule == DeleteRule::Deny || relationship.deleteRule == DeleteRule::NoAction)
            continue;
        object->ensureLoaded(int(r));
        const auto &slot = object->m_relationships[r];
        // The targets are copied, because deleting a member or emptying its link can change the
        // very list being walked.
        std::vector<ManagedObject *> targets = relationship.toMany ? slot.many : std::vector<ManagedObject *>();
        if (!relationship.toMany && slot.one)
            targets.push_back(slot.one);
        const RelationshipDescription *inverse = entity->inverseRelationship(relationship);
        for (ManagedObject *target : targets) {
            if (relationship.deleteRule == DeleteRule::Cascade) {
                deleteObject(target);
                continue;
            }
            if (!inverse || target->isDeleted())
                continue;
            // While the flag is up, the change to the target counts as the work of a delete rule
            // and not as an edit; keysChangedOnlyByDeleteRules() later passes this on to a parent
            // context. The former value is put back and not plain false, since deletions nest.
            const bool outer = applyingDeleteRules;
            applyingDeleteRules = true;
            if (inverse->toMany) {
                target->removeToManyInternal(inverse->index, object, true, false);
            } else {
                target->ensureLoaded(inverse->index);
                // The link is emptied only if it still points at the deleted object; the target
                // may have been given another one meanwhile.
                if (target->m_relationships[size_t(inverse->index)].one == object)
                    target->setToOneInternal(inverse->index, nullptr, true, false);
            }
            applyingDeleteRules = outer;
        }
    }
}

// Takes an object out of the context without freeing it; `owned` keeps it until reset().
// Unregistering comes first, while the identifier is as it was registered. The state is left
// alone, so a holder can still ask whether the object was deleted.
void ContextEngine::detach(ManagedObject *object)
{
    unregisterObject(object);
    object->m_context = nullptr;
    object->m_registeredChange = false;
}

// Returns changed objects to their committed values and lets new ones leave. Nothing is read from
// the store here: relationships are marked unloaded and are read when next followed.
void ContextEngine::rollback()
{
    std::vector<ManagedObject *> list;
    list.swap(changed);
    for (ManagedObject *object : pendingNotice)
        object->m_noticePending = false;
    pendingNotice.clear();
    // Inserted objects leave first, so the others are restored without them.
    for (ManagedObject *object : list) {
        if (object->m_context != q || !object->m_registeredChange)
            continue;
        if (object->m_state == ManagedObject::State::Inserted || object->m_state == ManagedObject::State::InsertedDeleted) {
            object->m_state = ManagedObject::State::InsertedDeleted;
            detach(object);
        }
    }
    for (ManagedObject *object : list) {
        if (object->m_context != q || !object->m_registeredChange)
            continue;
        // Without a committed copy nothing was captured, and the present values are kept.
        if (object->m_committed)
            object->m_values = object->m_committed->values;
        const auto &relationships = object->m_entity->relationships();
        for (size_t r = 0; r < relationships.size(); ++r) {
            // A to-one goes back to its committed identifier; without a committed copy it keeps,
            // as an identifier, what it pointed at. In both cases the pointer is dropped, and the
            // next access finds the object from the identifier.
            auto &slot = object->m_relationships[r];
            if (!relationships[r].toMany && object->m_committed)
                slot.oneID = object->m_committed->toOne[r];
            else if (!relationships[r].toMany && slot.loaded)
                slot.oneID = slot.one ? slot.one->m_id : ManagedObjectID();
            slot.one = nullptr;
            slot.many.clear();
            slot.loaded = false;
        }
        object->m_state = ManagedObject::State::Clean;
        object->clearChanges();
    }
    // Clean objects may still point at objects that left; they read their relationships afresh.
    for (ManagedObject *object : std::as_const(permanent)) {
        for (auto &slot : object->m_relationships) {
            bool stale = slot.one && !slot.one->m_context;
            for (ManagedObject *other : slot.many)
                stale = stale || !other->m_context;
            if (stale) {
                // In a stale slot, a to-one whose object has left becomes no link, and one whose
                // object is still here is kept by identifier.
                if (slot.one)
                    slot.oneID = slot.one->m_context ? slot.one->m_id : ManagedObjectID();
                slot.one = nullptr;
                slot.many.clear();
                slot.loaded = false;
            }
        }
    }
}

// Frees all objects, those that left the context included, and forgets the pending changes without
// saving them. Nobody may use a pointer from this context afterwards.
void ContextEngine::reset()
{
    for (ManagedObject *object : owned)
        delete object;
    owned.clear();
    permanent.clear();
    temporary.clear();
    unindexedTemporary.clear();
    changed.clear();
    pendingNotice.clear();
}

// Takes newer stored values into a registered object from exactly one source: `row` from the store
// or `snapshot` from a parent, the other being null. With keepChanges, fields edited here keep
// their values; without it, every field is overwritten. The snapshot's lists must match the
// entity's attributes and relationships in size.
void ContextEngine::applyFreshState(ManagedObject *object, const RowData *row, const ObjectSnapshot *snapshot,
                                    bool keepChanges)
{
    const EntityDescription *entity = object->m_entity;
    const auto &attributes = entity->attributes();
    const size_t attributeCount = attributes.size();
    const std::vector<QVariant> &fresh = row ? row->values : snapshot->values;
    if (object->m_fault) {
        // A fault has no changes and loads its relationships when it wakes: only what it holds is renewed.
        const auto &slotOf = object->m_fault->slotOf;
        for (size_t a = 0; a < slotOf.size() && a < fresh.size(); ++a)
            if (slotOf[a] >= 0)
                object->m_values[size_t(slotOf[a])] = fresh[a];
        return;
    }
    // m_changed holds the attributes first and the relationships after them: with 5 attributes,
    // relationship 2 is entry 7.
    auto changedAt = [&](size_t i) { return keepChanges && object->m_changed[i]; };
    for (size_t a = 0; a < attributeCount; ++a) {
        // A row carries nothing for a transient attribute, so the object's own value stays. A
        // snapshot does carry the parent's value, and it is taken.
        if (attributes[a].transient && row)
            continue;
        // The committed copy is renewed even for a field edited here. With 5 committed, 7 typed
        // here and 6 now stored, the object keeps 7 while the committed value becomes 6; the next
        // save compares 6 with the store and sees no conflict.
        if (object->m_committed && a < object->m_committed->values.size())
            object->m_committed->values[a] = fresh[a];
        if (!changedAt(a))
            object->m_values[a] = fresh[a];
    }
    const auto &relationships = entity->relationships();
    for (size_t r = 0; r < relationships.size(); ++r) {
        auto &slot = object->m_relationships[r];
        if (relationships[r].toMany) {
            // A to-many list is not in the row, so it is dropped and read again when needed. A
            // list edited here is kept under keepChanges.
            if (!changedAt(attributeCount + r)) {
                slot.many.clear();
                slot.loaded = false;
                if (object->m_committed)
                    object->m_committed->toManyKnown[r] = false;
            }
            continue;
        }
        ManagedObjectID id;
        if (row) {
            const EntityDescription *destination = entity->destinationEntity(relationships[r]);
            if (row->toOne[r] && destination)
                id = permanentID(destination, row->toOne[r]);
        } else {
            id = snapshot->toOne[r];
        }
        if (object->m_committed)
            object->m_committed->toOne[r] = id;
        if (!changedAt(attributeCount + r)) {
            slot.one = nullptr;
            slot.oneID = id;
            slot.loaded = false;
        }
    }
    // When no edit is left, the object is clean again. A Deleted object is not turned back here;
    // refresh() does that before calling, when it is meant.
    if (!keepChanges || !object->hasChanges()) {
        if (object->m_state == ManagedObject::State::Updated)
            object->m_state = ManagedObject::State::Clean;
        object->clearChanges();
    }
}

// Reads one object's record again. An object with a temporary identifier is passed over, and a
// record that cannot be read leaves the object as it was.
void ContextEngine::refresh(ManagedObject *object, bool mergeChanges)
{
    if (!object || object->m_context != q || object->m_id.isTemporaryID())
        return;
    // With merging, a pending deletion is itself the change to keep, so there is nothing to renew.
    if (object->m_state == ManagedObject::State::Deleted && mergeChanges)
        return;
    if (SqliteStore *s = store()) {
        RowData row;
        if (!s->readRow(s->layout(*object->m_entity), object->m_id.primaryKey(), row, nullptr))
            return;
        // Without merging, a pending deletion is given up along with the other edits. This is done
        // only after the record was found, so a failed read leaves the deletion in force.
        if (!mergeChanges && object->m_state == ManagedObject::State::Deleted)
            object->m_state = ManagedObject::State::Clean;
        applyFreshState(object, &row, nullptr, mergeChanges);
    } else if (auto parent = q->m_parent) {
        ObjectSnapshot snapshot;
        const ManagedObjectID id = object->m_id;
        parent->performAndWait([&] { snapshot = parent->m_engine->snapshotFor(id); });
        if (!snapshot.exists)
            return;
        if (!mergeChanges && object->m_state == ManagedObject::State::Deleted)
            object->m_state = ManagedObject::State::Clean;
        applyFreshState(object, nullptr, &snapshot, mergeChanges);
    }
}

// Takes another context's save into this one. The order matters: updated objects are renewed
// first, then links to deleted records are emptied, then the deleted objects leave, then cascades
// run, and last the to-many lists that may miss new records are dropped. Only objects already
// registered here are touched; no new record is loaded for its own sake.
void ContextEngine::mergeChanges(const SaveChanges &changes)
{
    ManagedObject::ObjectList updated, deleted;
    auto result = std::make_shared<SaveChanges>();
    // The rows of the registered objects among the updated are read in one query per entity and group of keys:
    // each read of its own is a read transaction of its own, which costs more than the row.
    // Those refresh() would read: this context's, saved, and not deleted here.
    auto readAfresh = [this](const ManagedObject *object) {
        // The same conditions under which refresh() reads a record when merging, so both ways
        // treat the same objects.
        return object->m_context == q && !object->m_id.isTemporaryID()
               && object->m_state != ManagedObject::State::Deleted;
    };
    QHash<quint64, RowData> freshRows;
    bool rowsRead = false;
    // For a single updated record the shared query gains nothing, and refresh() reads it below.
    if (SqliteStore *s = store(); s && changes.updated.size() > 1) {
        QHash<const EntityDescription *, std::vector<qint64>> keysByEntity;
        for (const ObjectChange &change : changes.updated) {
            ManagedObject *object = registered(change.objectID);
            if (object && readAfresh(object))
                keysByEntity[object->m_entity].push_back(object->m_id.primaryKey());
        }
        // It stays true only while each query succeeds. One failure ends the reading, and all
        // updated objects go through refresh() one by one.
        rowsRead = true;
        for (auto it = keysByEntity.cbegin(); it != keysByEntity.cend() && rowsRead; ++it) {
            const EntityLayout &layout = s->layout(*it.key());
            const std::vector<qint64> &keys = it.value();
            for (size_t from = 0; from < keys.size() && rowsRead; from += kKeysPerQuery) {
                const size_t to = std::min(keys.size(), from + kKeysPerQuery);
                rowsRead = s->queryOnce(QStringLiteral("SELECT %1 FROM %2 AS t0 WHERE t0.pk IN (%3)")
                                            .arg(layout.selectColumns, layout.table, keyListText(keys, from, to)),
                                        [&](sqlite3_stmt *statement) {
                                            RowData row;
                                            s->rowFromStatement(layout, statement, row);
                                            freshRows.insert(permanentKey(it.key(), row.pk), std::move(row));
                                            return true;
                                        },
                                        nullptr);
            }
        }
    }
    for (const ObjectChange &change : changes.updated) {
        ManagedObject *object = registered(change.objectID);
        if (!object)
            continue;
        if (!rowsRead) {
            refresh(object, true);
        } else if (readAfresh(object)) {
            // As refresh() does with the row it reads; a record gone meanwhile leaves the object as it is.
            const auto row = freshRows.find(permanentKey(object->m_entity, object->m_id.primaryKey()));
            if (row != freshRows.end())
                applyFreshState(object, &*row, nullptr, true);
        }
        // The object is reported as updated even when no row was found for it or a pending
        // deletion kept it from being renewed.
        updated << object;
        ObjectChange c = change;
        c.object = object;
        result->updated.push_back(c);
    }
    // A record this context made, or linked anew, to one deleted elsewhere: had the other context known of
    // it, the deleted record's delete rule would have taken it along (a detail added to a contact that another
    // computer deleted) or emptied its link. The same happens here, so that no save leaves it pointing at
    // nothing.
    std::vector<ManagedObject *> cascaded;
    if (!changes.deleted.empty()) {
        QSet<ManagedObjectID> gone;
        for (const ObjectChange &change : changes.deleted)
            gone.insert(change.objectID);
        for (ManagedObject *candidate : changed) {
            if (candidate->m_context != q || !candidate->m_registeredChange ||
                (candidate->m_state != ManagedObject::State::Inserted &&
                 candidate->m_state != ManagedObject::State::Updated))
                continue;
            const auto &relationships = candidate->m_entity->relationships();
            const size_t attributeCount = candidate->m_entity->attributes().size();
            for (size_t r = 0; r < relationships.size() && r < candidate->m_relationships.size(); ++r) {
                if (relationships[r].toMany)
                    continue;
                // A new object's links are all looked at, but in an edited one only those changed
                // here. A link that was already stored is the business of the context that deleted
                // the record.
                if (candidate->m_state == ManagedObject::State::Updated && !candidate->m_changed[attributeCount + r])
                    continue;
                auto &slot = candidate->m_relationships[r];
                const ManagedObjectID target = slot.loaded ? (slot.one ? slot.one->m_id : ManagedObjectID()) : slot.oneID;
                if (target.isNull() || !gone.contains(target))
                    continue;
                const RelationshipDescription *inverse = candidate->m_entity->inverseRelationship(relationships[r]);
                // The deleted record's own list is loaded memory and still names the candidate. It
                // is taken out here, so that the pass over the deleted records does not come back
                // to it.
                if (slot.loaded && slot.one && inverse) {
                    auto &back = slot.one->m_relationships[size_t(inverse->index)];
                    if (inverse->toMany)
                        back.many.erase(std::remove(back.many.begin(), back.many.end(), candidate), back.many.end());
                    else if (back.one == candidate)
                        back.one = nullptr;
                }
                slot.one = nullptr;
                slot.oneID = ManagedObjectID();
                // Loaded with no object means a link known to be empty. Left unloaded, it would
                // count as something still to be read.
                slot.loaded = true;
                // The rule on the inverse side belongs to the deleted record. The candidate is
                // only noted here, because deleting it now would change `changed` while it is
                // being walked.
                if (inverse && inverse->deleteRule == DeleteRule::Cascade)
                    cascaded.push_back(candidate);
            }
        }
    }
    for (const ObjectChange &change : changes.deleted) {
        ManagedObject *object = registered(change.objectID);
        if (!object)
            continue;
        // Let go of it everywhere in this context, without marking anything changed.
        const auto &relationships = object->m_entity->relationships();
        for (size_t r = 0; r < relationships.size() && r < object->m_relationships.size(); ++r) {
            const RelationshipDescription *inverse = object->m_entity->inverseRelationship(relationships[r]);
            // A slot never loaded holds no pointers, so no target can have this object in its list
            // on its account.
            const auto &slot = object->m_relationships[r];
            if (!inverse || !slot.loaded)
                continue;
            std::vector<ManagedObject *> targets = slot.many;
            if (slot.one)
                targets.push_back(slot.one);
            for (ManagedObject *target : targets) {
                if (target->m_fault)
                    continue; // holds no relationship yet
                auto &back = target->m_relationships[size_t(inverse->index)];
                if (inverse->toMany) {
                    back.many.erase(std::remove(back.many.begin(), back.many.end(), object), back.many.end());
                } else if (back.one == object) {
                    back.one = nullptr;
                    back.oneID = ManagedObjectID();
                }
            }
        }
        // The state is set before the object is detached, so those who still hold it, the
        // observers told below among them, see it as deleted.
        object->m_state = ManagedObject::State::Deleted;
        deleted << object;
        ObjectChange c = change;
        c.object = object;
        result->deleted.push_back(c);
        detach(object);
    }
    // This runs once the deleted records have left. A candidate may be listed twice, for two
    // emptied links, or have been among the deleted records itself; the tests let each object be
    // deleted at most once and only while it is still here.
    for (ManagedObject *object : cascaded)
        if (object->m_context == q && !object->isDeleted())
            q->deleteObject(object);
    // Registered objects whose to-many lists may now miss new records read them afresh.
    if (!changes.inserted.empty()) {
        for (ManagedObject *object : std::as_const(permanent)) {
            const size_t attributeCount = object->m_entity->attributes().size();
            for (size_t r = 0; r < object->m_relationships.size(); ++r) {
                auto &slot = object->m_relationships[r];
                // A list edited here is kept, since dropping it would lose members added or
                // removed before a save.
                const bool changedHere = object->m_changed[attributeCount + r];
                if (object->m_entity->relationships()[r].toMany && slot.loaded && !changedHere) {
                    slot.many.clear();
                    slot.loaded = false;
                }
            }
        }
    }
    // New records are not reported: they only cause lists to be read again, and the list of
    // inserted objects in the notification is empty.
    if (result->isEmpty())
        return;
    QVariantMap info;
    info.insert(InsertedObjectsKey, QVariant::fromValue(ManagedObject::ObjectList()));
    info.insert(UpdatedObjectsKey, QVariant::fromValue(updated));
    info.insert(DeletedObjectsKey, QVariant::fromValue(deleted));
    info.insert(ChangesKey, QVariant::fromValue(std::shared_ptr<const SaveChanges>(result)));
    NotificationCenter::defaultCenter().post(ManagedObjectContextObjectsDidChangeNotification, q, info);
}

// Runs on the parent's queue while a child saves, and turns the child's changes into unsaved edits
// of the parent's objects. Entry i of updated, updatedToMany, updatedKeys and deleteRuleKeys
// describes the same object, and updatedToMany[i] is indexed by relationship. New objects with
// members appear in both `inserted` and `updated`. The file changes only when the topmost context
// saves.
void ContextEngine::absorbChildChanges(const std::vector<ObjectSnapshot> &inserted,
                                       const std::vector<ObjectSnapshot> &updated,
                                       const std::vector<std::vector<std::vector<ManagedObjectID>>> &updatedToMany,
                                       const std::vector<QStringList> &updatedKeys,
                                       const std::vector<QStringList> &deleteRuleKeys,
                                       const std::vector<ManagedObjectID> &deleted)
{
    // New objects first, so relationships between them resolve.
    std::vector<ManagedObject *> created;
    for (const ObjectSnapshot &snapshot : inserted) {
        ManagedObject *object = registered(snapshot.id);
        if (!object) {
            const EntityDescription *entity = snapshot.id.entity();
            object = newObject(entity);
            object->attach(entity, q, snapshot.id);
            object->m_state = ManagedObject::State::Inserted;
            // Nothing is stored for a new object, so its empty relationships are the whole truth
            // and must not be looked up.
            for (auto &slot : object->m_relationships)
                slot.loaded = true;
            registerObject(object);
            noteChange(object, true);
        }
        // An entry is added also for an object that was known already, so created[i] always
        // belongs to inserted[i] in the loop below.
        created.push_back(object);
    }
    auto resolve = [&](const ManagedObjectID &id) { return id.isNull() ? nullptr : objectWithID(id, nullptr); };
    for (size_t i = 0; i < inserted.size(); ++i) {
        ManagedObject *object = created[i];
        const ObjectSnapshot &snapshot = inserted[i];
        // Values go through the setter, with all objects of the child's save already registered,
        // so the parent notes each as an edit of its own.
        for (size_t a = 0; a < snapshot.values.size(); ++a)
            object->setAttributeValue(int(a), snapshot.values[a]);
        const auto &relationships = object->m_entity->relationships();
        for (size_t r = 0; r < relationships.size(); ++r)
            if (!relationships[r].toMany && !snapshot.toOne[r].isNull())
                object->setToOneInternal(int(r), resolve(snapshot.toOne[r]), true, true);
    }
    for (size_t i = 0; i < updated.size(); ++i) {
        const ObjectSnapshot &snapshot = updated[i];
        ManagedObject *object = resolve(snapshot.id);
        if (!object)
            continue;
        const EntityDescription *entity = object->m_entity;
        // Only the keys the child changed are copied. If the parent has an unsaved edit to `phone`
        // and the child changed only `name`, the parent's `phone` stays.
        for (const QString &key : updatedKeys[i]) {
            const int a = entity->attributeIndex(key);
            if (a >= 0) {
                object->setAttributeValue(a, snapshot.values[size_t(a)]);
                continue;
            }
            const int r = entity->relationshipIndex(key);
            if (r < 0)
                continue;
            // What only a deletion's rules changed in the child stays so here.
            const bool outer = applyingDeleteRules;
            applyingDeleteRules = outer || (i < deleteRuleKeys.size() && deleteRuleKeys[i].contains(key));
            if (!entity->relationships()[size_t(r)].toMany) {
                object->setToOneInternal(r, resolve(snapshot.toOne[size_t(r)]), true, true);
            } else {
                ManagedObject::ObjectList list;
                for (const ManagedObjectID &id : updatedToMany[i][size_t(r)])
                    if (ManagedObject *other = resolve(id))
                        list << other;
                object->setRelatedObjects(key, list);
            }
            applyingDeleteRules = outer;
        }
    }
    // The objects are only marked as deleted, and no delete rules are followed: the child applied
    // them already, and what they did arrives as further updates and deletions.
    for (const ManagedObjectID &id : deleted) {
        ManagedObject *object = registered(id);
        if (!object)
            object = resolve(id);
        if (!object || object->isDeleted())
            continue;
        // As in deleteObject, the stored values are captured before the state changes, so the
        // parent can still roll the deletion back.
        if (object->m_state == ManagedObject::State::Clean)
            object->captureCommitted();
        object->m_state = object->m_state == ManagedObject::State::Inserted ? ManagedObject::State::InsertedDeleted
                                                                            : ManagedObject::State::Deleted;
        noteChange(object, true);
    }
    // The parent's observers are told before the child's save goes on, not at a later turn of the
    // queue.
    processPendingChanges();
}

// --------------------------------------------------------------------------------------------------------- saving

bool ContextEngine::validate(const std::vector<ManagedObject *> &objects, QDError *error)
{
    // Checks all objects of a save before anything is written and stops at the first problem,
    // which names the key and the object. Deleted objects are checked for Deny rules, the others
    // for required values and links.
    for (ManagedObject *object : objects) {
        const EntityDescription *entity = object->m_entity;
        const EntityLayout *l = layout(entity);
        // The layout knows in advance whether the entity has any Deny rule or anything required,
        // so objects of most plain entities cost one test. Without a layout every object is
        // checked.
        if (l && !(object->isDeleted() ? l->hasDeny : l->hasRequired))
            continue;
        if (object->isDeleted()) {
            const auto &relationships = entity->relationships();
            for (size_t r = 0; r < relationships.size(); ++r) {
                if (relationships[r].deleteRule != DeleteRule::Deny)
                    continue;
                object->ensureLoaded(int(r));
                const auto &slot = object->m_relationships[r];
                // Only related objects that remain count. A folder with a Deny rule on its files
                // can be deleted in one save together with all of them, but not while one file
                // stays.
                bool blocked = slot.one && !slot.one->isDeleted();
                for (ManagedObject *other : slot.many)
                    blocked = blocked || !other->isDeleted();
                if (blocked)
                    return setError(error, storeError(StoreErrorDeleteDeny,
                                                      QStringLiteral("%1 cannot be deleted while its %2 has objects")
                                                          .arg(entity->name(), relationships[r].name),
                                                      {{QStringLiteral("NSValidationKeyErrorKey"), relationships[r].name},
                                                       {QStringLiteral("NSValidationErrorObject"),
                                                        QVariant::fromValue(object->m_id)}}));
            }
            continue;
        }
        for (const auto &attribute : entity->attributes()) {
            // Missing means that no value is set at all; an empty text is a value and passes.
            if (!attribute.optional && !attribute.transient && !object->m_values[size_t(attribute.index)].isValid())
                return setError(error, storeError(StoreErrorValidation,
                                                  QStringLiteral("%1.%2 needs a value").arg(entity->name(), attribute.name),
                                                  {{QStringLiteral("NSValidationKeyErrorKey"), attribute.name},
                                                   {QStringLiteral("NSValidationErrorObject"),
                                                    QVariant::fromValue(object->m_id)}}));
        }
        for (const auto &relationship : entity->relationships()) {
            if (relationship.optional || relationship.toMany)
                continue;
            object->ensureLoaded(relationship.index);
            ManagedObject *target = object->m_relationships[size_t(relationship.index)].one;
            // A target that is deleted in the same save counts as missing, because the row would
            // otherwise name a record that is about to go.
            if (!target || target->isDeleted())
                return setError(error, storeError(StoreErrorValidation,
                                                  QStringLiteral("%1.%2 needs an object").arg(entity->name(), relationship.name),
                                                  {{QStringLiteral("NSValidationKeyErrorKey"), relationship.name},
                                                   {QStringLiteral("NSValidationErrorObject"),
                                                    QVariant::fromValue(object->m_id)}}));
        }
    }
    return true;
}

// Compares the row as it is now with the values this object was read with, and settles the fields
// that differ by the context's merge policy. It runs inside the save's transaction and before
// writeBatch, so the merged values are the ones written.
bool ContextEngine::resolveConflict(Connection &c, ManagedObject *object, QDError *error)
{
    Q_UNUSED(c);
    SqliteStore *s = store();
    const EntityLayout &l = s->layout(*object->m_entity);
    RowData row;
    QDError readError;
    if (!s->readRow(l, object->m_id.primaryKey(), row, &readError)) {
        if (readError.code() == StoreErrorObjectNotFound)
            return setError(error, storeError(StoreErrorMergeConflict,
                                              QStringLiteral("A changed %1 was deleted elsewhere").arg(object->m_entity->name()),
                                              {{QStringLiteral("NSValidationErrorObject"), QVariant::fromValue(object->m_id)}}));
        return setError(error, readError);
    }
    // Without a committed copy there is nothing to compare with, and the object is written as it
    // stands.
    if (!object->m_committed)
        return true;
    const auto &committed = *object->m_committed;
    const size_t attributeCount = object->m_entity->attributes().size();
    // An index below attributeCount is an attribute, one from there on a relationship, as in
    // m_changed. With 5 attributes, 6 stands for relationship 1.
    std::vector<int> differing; // change indexes whose stored value moved
    for (int a : l.storedAttributes)
        if (!sameStored(committed.values[size_t(a)], row.values[size_t(a)]))
            differing.push_back(a);
    for (int r : l.toOneRelationships)
        if (committed.toOne[size_t(r)].primaryKey() != row.toOne[size_t(r)])
            differing.push_back(int(attributeCount) + r);
    if (differing.empty())
        return true;
    // Under this policy any moved field stops the save, even one this context did not touch.
    if (q->m_mergePolicy == MergePolicy::Error)
        return setError(error, storeError(StoreErrorMergeConflict,
                                          QStringLiteral("A %1 changed in the store since it was read").arg(object->m_entity->name()),
                                          {{QStringLiteral("NSValidationErrorObject"), QVariant::fromValue(object->m_id)}}));
    const bool storeWins = q->m_mergePolicy == MergePolicy::StoreTrump;
    QStringList taken;
    for (int i : differing) {
        // Say 5 was committed, the store has 6 and 7 was typed here: StoreTrump takes 6, while the
        // remaining policy keeps 7. A field not edited here takes the store's 6 under both, so
        // another context's change is not written back to its old value.
        const bool mine = object->m_changed[size_t(i)];
        if (mine && !storeWins)
            continue;
        if (size_t(i) < attributeCount) {
            object->m_values[size_t(i)] = row.values[size_t(i)];
            taken << object->m_entity->attributes()[size_t(i)].name;
        } else {
            const size_t r = size_t(i) - attributeCount;
            auto &slot = object->m_relationships[r];
            const EntityDescription *destination = object->m_entity->destinationEntity(object->m_entity->relationships()[r]);
            // The link is set by identifier and marked unloaded, since the object held so far may
            // be another record.
            slot.oneID = row.toOne[r] && destination ? permanentID(destination, row.toOne[r]) : ManagedObjectID();
            slot.one = nullptr;
            slot.loaded = false;
            taken << object->m_entity->relationships()[r].name;
        }
    }
    // What the object made from several fields (a name shown, made from the name's parts) may now mix its own
    // parts with the store's: it is made again from the merged ones, so the row written agrees with itself.
    // The older shared store replays other computers' saves by its own rules and is left to them.
    if (taken.isEmpty() || rootCoordinator()->ubiquitousStore())
        return true;
    // The values are copied after the merge and compared after the hook, so `remade` names only
    // what didTakeStoreValues itself changed. save() adds those keys to the reported changes and
    // tells this context's observers afterwards.
    const std::vector<QVariant> before = object->m_values;
    object->didTakeStoreValues(taken);
    QStringList remade;
    for (size_t a = 0; a < attributeCount && a < before.size(); ++a)
        if (!sameStored(before[a], object->m_values[a]))
            remade << object->m_entity->attributes()[a].name;
    if (!remade.isEmpty())
        remadeInSave.emplace_back(object, remade);
    return true;
}

// Precondition: called inside writeTransaction of a context with a store of its own, since store()
// and the root's coordinator are used without a test. It only reads; a missing record fails the
// whole save with a merge conflict.
bool ContextEngine::checkLinkedRecordsExist(const std::vector<ManagedObject *> &inserted,
                                           const std::vector<ManagedObject *> &updated, QDError *error)
{
    // A new or changed link to a saved record that another context deleted since would leave this row
    // pointing at nothing: the record's row is looked up, once per record, in the save's transaction. (A link
    // made by a saved identifier reads nothing, and a link to a record read here does not always change that
    // record's own list, whose conflict check would meet the deletion.)
    SqliteStore *s = store();
    // The older shared store replays other computers' logs by its own rules, and every computer must end alike.
    if (rootCoordinator()->ubiquitousStore())
        return true;
    QSet<ManagedObjectID> present;
    const auto check = [&](ManagedObject *object, bool isNew) {
        const auto &relationships = object->m_entity->relationships();
        const size_t attributeCount = object->m_entity->attributes().size();
        for (size_t r = 0; r < relationships.size() && r < object->m_relationships.size(); ++r) {
            // A new row's links are all new; in an edited row only the links changed here are.
            // To-many relationships are left to the other side's to-one.
            if (relationships[r].toMany || (!isNew && !object->m_changed[attributeCount + r]))
                continue;
            const auto &slot = object->m_relationships[r];
            const ManagedObjectID target =
                slot.loaded ? (slot.one && !slot.one->isDeleted() ? slot.one->m_id : ManagedObjectID()) : slot.oneID;
            // A temporary target gets its row in this same save, and one found before is not
            // looked up again: 300 new details of one saved contact cost a single lookup.
            if (target.isNull() || target.isTemporaryID() || present.contains(target))
                continue;
            QDError readError;
            if (!s->hasRow(s->layout(*target.entity()), target.primaryKey(), &readError)) {
                if (readError.code() == StoreErrorObjectNotFound)
                    return setError(error, storeError(StoreErrorMergeConflict,
                                                      QStringLiteral("A %1 was linked to a %2 deleted elsewhere")
                                                          .arg(object->m_entity->name(), target.entity()->name()),
                                                      {{QStringLiteral("NSValidationErrorObject"),
                                                        QVariant::fromValue(object->m_id)}}));
                return setError(error, readError);
            }
            present.insert(target);
        }
        return true;
    };
    for (ManagedObject *object : inserted)
        if (!check(object, true))
            return false;
    for (ManagedObject *object : updated)
        if (!check(object, false))
            return false;
    return true;
}

void ContextEngine::cascadeToWhatOthersAdded()
{
    // A record deleted here takes along, by its cascading relationships, what they held when this context read
    // them. Another context may have saved a new member since (a detail or a picture added to a contact while a
    // sync takes in its deletion from another computer): it would be left pointing at nothing. The members are
    // read afresh from the store just before the save, and what they gained goes too.
    // The older shared store keeps its own rules for a member added on one computer while another deleted
    // its owner: every computer replays the same logs and must end alike, so its saves cascade as they did.
    SqliteStore *s = store();
    if (!s || rootCoordinator()->ubiquitousStore())
        return;
    // Each deleted object is read once, however many passes follow.
    QSet<ManagedObject *> looked;
    // Deleting what was gained marks further objects as deleted, which the next pass looks into in
    // turn. It ends with the first pass that gains nothing, and after 16 passes at the latest.
    for (int pass = 0; pass < 16; ++pass) {
        std::vector<ManagedObject *> gained;
        // Loading and deleting members can lengthen `changed`, so the count is fixed for this pass
        // and the list is walked by index; newcomers wait for the next pass.
        const size_t count = changed.size();
        for (size_t i = 0; i < count; ++i) {
            ManagedObject *object = changed[i];
            if (object->m_context != q || object->m_state != ManagedObject::State::Deleted ||
                object->m_id.isTemporaryID() || looked.contains(object))
                continue;
            looked.insert(object);
            for (const RelationshipDescription &relationship : object->m_entity->relationships()) {
                if (relationship.deleteRule != DeleteRule::Cascade)
                    continue;
                for (ManagedObject *member : q->membersInStore(object, relationship.name))
                    if (!member->isDeleted())
                        gained.push_back(member);
            }
        }
        if (gained.empty())
            return;
        // Tested again, because deleting one member may already have taken the next one along.
        for (ManagedObject *member : gained)
            if (!member->isDeleted())
                q->deleteObject(member);
        processPendingChanges();
    }
}

// Writes all pending changes, or none: every step that can refuse comes before the objects are
// marked clean, so after a failure the changes are still pending and the save can be tried again.
// Afterwards changes are cleared, didSave runs, deleted objects leave, and observers are told.
bool ContextEngine::save(QDError *error)
{
    // Catches a save started from inside a save, for instance from willSave, didSave or an
    // observer of the did-save notification.
    if (saving)
        return setError(error, storeError(StoreErrorValidation, QStringLiteral("A save is already running")));
    processPendingChanges();
    cascadeToWhatOthersAdded();
    // With nothing to write, no will-save or did-save notification is posted.
    if (!hasChanges()) {
        // Inserted-then-deleted objects leave without a trace.
        for (ManagedObject *object : objectsInState(ManagedObject::State::InsertedDeleted))
            detach(object);
        changed.clear();
        return true;
    }
    if (!store() && !q->m_parent)
        return setError(error, storeError(StoreErrorNoStore, QStringLiteral("The context has no store to save to")));
    if (store() && store()->isReadOnly())
        return setError(error, storeError(StoreErrorReadOnly, QStringLiteral("The store is read-only")));

    // Posted before `saving` is set and before the changes are sorted, so edits made by its
    // observers are part of this save.
    NotificationCenter::defaultCenter().post(ManagedObjectContextWillSaveNotification, q, {});

    saving = true;
    // Clears the flag on every way out, the early returns for errors included; a flag left up
    // would block all later saves.
    struct SavingFlag
    {
        bool &flag;
        ~SavingFlag() { flag = false; }
    } savingFlag{saving};

    // willSave may change more objects; each object's willSave runs once per save.
    static std::atomic<quint32> generations{0};
    // The counter is shared by all contexts, so each save gets a number of its own. An object
    // whose m_saveGeneration equals it has had its willSave, and nothing needs to be reset between
    // saves.
    const quint32 generation = ++generations;
    // If willSave of A changes B, B is found later in this pass or in the next one. The loop ends
    // when a pass calls nobody, and after 16 passes at the latest.
    for (int pass = 0; pass < 16; ++pass) {
        bool any = false;
        // Indexes, not iterators: willSave may add to the list.
        const size_t count = changed.size();
        for (size_t i = 0; i < count; ++i) {
            ManagedObject *object = changed[i];
            if (object->m_context != q || !object->m_registeredChange || object->m_saveGeneration == generation
                || object->m_state == ManagedObject::State::Clean
                || object->m_state == ManagedObject::State::InsertedDeleted)
                continue;
            object->m_saveGeneration = generation;
            object->willSave();
            any = true;
        }
        if (!any)
            break;
    }
    // The did-save notification reports these changes, so the separate notice still waiting for
    // them is dropped.
    for (ManagedObject *object : pendingNotice)
        object->m_noticePending = false;
    pendingNotice.clear();

    std::vector<ManagedObject *> inserted, updated, deleted;
    inserted.reserve(changed.size());
    // Sorted only now, since willSave may have changed, added or deleted objects.
    for (ManagedObject *object : changed) {
        if (object->m_context != q || !object->m_registeredChange)
            continue;
        switch (object->m_state) {
        case ManagedObject::State::Inserted:
            inserted.push_back(object);
            break;
        case ManagedObject::State::Updated:
            updated.push_back(object);
            break;
        case ManagedObject::State::Deleted:
            deleted.push_back(object);
            break;
        default:
            break;
        }
    }
    std::vector<ManagedObject *> all;
    all.reserve(inserted.size() + updated.size() + deleted.size());
    all.insert(all.end(), inserted.begin(), inserted.end());
    all.insert(all.end(), updated.begin(), updated.end());
    all.insert(all.end(), deleted.begin(), deleted.end());
    // Validation follows willSave, so required values filled in by that hook count.
    if (!validate(all, error))
        return false;

    auto changes = std::make_shared<SaveChanges>();
    changes->updated.reserve(updated.size());
    // The changed keys are collected before the write, because clearChanges() below wipes them.
    for (ManagedObject *object : updated) {
        ObjectChange change;
        change.object = object;
        change.objectID = object->m_id;
        change.changedKeys = object->changedKeys();
        changes->updated.push_back(std::move(change));
    }

    if (SqliteStore *s = store()) {
        WriteBatch batch;
        batch.insertsByEntity.resize(model()->entities().size());
        for (ManagedObject *object : inserted)
            batch.insertsByEntity[size_t(object->m_entity->index())].push_back({object, 0});
        batch.updates = updated;
        batch.deletes = deleted;
        // The shared mode logs the save inside its transaction, reading the values before the rows change.
        UbiquitousStore *ubiquity = rootCoordinator()->ubiquitousStore();
        qint64 loggedNumber = 0;
        bool companionAsked = false;
        // The order inside the transaction matters. Conflicts come first, as they may alter the
        // values; then linked records are checked; then the shared log takes the values; then the
        // rows are written; and last the companion adds its own rows, which may name the new keys.
        // A false from any step fails the save.
        const bool ok = s->writeTransaction(
            [&](Connection &c) {
                // Starts empty, so what an earlier save left cannot be reported with this one.
                remadeInSave.clear();
                for (ManagedObject *object : updated)
                    if (!resolveConflict(c, object, error))
                        return false;
                if (!checkLinkedRecordsExist(inserted, updated, error))
                    return false;
                if (ubiquity && !ubiquity->recordSave(c, q, inserted, updated, deleted, &loggedNumber, error))
                    return false;
                if (!s->writeBatch(c, batch, error))
                    return false;
                if (!companion.rowsForSave)
                    return true;
                companionAsked = true;
                CompanionRows rows;
                // New objects still carry temporary identifiers here, although writeBatch has run.
                // The function given along builds the identifier an object will have from
                // m_pendingPk, so the companion's rows can refer to it.
                const CompanionSave view{inserted, updated, deleted, [s](const ManagedObject *object) {
                                             return object->m_pendingPk ? ManagedObjectID::makePermanent(
                                                                              object->m_entity, object->m_pendingPk, s->uuid())
                                                                        : object->m_id;
                                         }};
                if (!companion.rowsForSave(view, rows, error))
                    return false;
                return !rows.entity || rows.rows.empty() || s->insertRows(c, *rows.entity, rows.rows, error);
            },
            error);
        // Both the shared log and the companion learn how the transaction ended, on failure too,
        // and each only if it took part: loggedNumber stays 0 and companionAsked false when the
        // save stopped before reaching them.
        if (loggedNumber)
            ubiquity->saveEnded(loggedNumber, ok);
        if (companionAsked && companion.saveEnded)
            companion.saveEnded(ok);
        if (!ok) {
            // The keys handed out belong to rows that were not kept. The objects stay inserted
            // under their temporary identifiers and get new keys at the next try.
            for (ManagedObject *object : inserted)
                object->m_pendingPk = 0;
            remadeInSave.clear();
            return false;
        }
        // Fields made again during the merge were not in changedKeys when the list was taken, but
        // they were written; other contexts that read this list need them as well.
        for (const auto &[object, keys] : remadeInSave)
            for (ObjectChange &change : changes->updated)
                if (change.object == object)
                    for (const QString &key : keys)
                        if (!change.changedKeys.contains(key))
                            change.changedKeys << key;
        // The save is in the file: new objects take their permanent identifiers.
        changes->inserted.reserve(inserted.size());
        permanent.reserve(permanent.size() + qsizetype(inserted.size()));
        for (ManagedObject *object : inserted) {
            ObjectChange change;
            change.object = object;
            // The old identifier is passed along with the new one, so an observer that stored the
            // temporary one can replace it.
            change.previousID = object->m_id;
            object->m_id = ManagedObjectID::makePermanent(object->m_entity, object->m_pendingPk, s->uuid());
            object->m_pendingPk = 0;
            change.objectID = object->m_id;
            registerObject(object); // its temporary entry stays, for children and old identifiers
            changes->inserted.push_back(std::move(change));
        }
    } else {
        // A child hands its changes to the parent's objects.
        std::vector<ObjectSnapshot> insertedSnapshots, updatedSnapshots;
        std::vector<std::vector<std::vector<ManagedObjectID>>> updatedToMany;
        std::vector<QStringList> updatedKeys;
        std::vector<QStringList> deleteRuleKeys;
        std::vector<ManagedObjectID> deletedIDs;
        for (ManagedObject *object : inserted) {
            insertedSnapshots.push_back(snapshotOfObject(object));
            ObjectChange change;
            change.object = object;
            change.objectID = object->m_id;
            changes->inserted.push_back(change);
        }
        for (ManagedObject *object : updated) {
            updatedSnapshots.push_back(snapshotOfObject(object));
            updatedKeys.push_back(object->changedKeys());
            deleteRuleKeys.push_back(object->keysChangedOnlyByDeleteRules());
            // The outer list has an entry for each relationship, in order, and entries for
            // unchanged or to-one relationships stay empty; absorbChildChanges reads only those
            // named in updatedKeys.
            std::vector<std::vector<ManagedObjectID>> lists(object->m_relationships.size());
            const auto &relationships = object->m_entity->relationships();
            for (size_t r = 0; r < relationships.size(); ++r) {
                if (!relationships[r].toMany || !object->hasChangedKey(relationships[r].name))
                    continue;
                for (ManagedObject *other : object->m_relationships[r].many)
                    if (!other->isDeleted())
                        lists[r].push_back(other->m_id);
            }
            updatedToMany.push_back(std::move(lists));
        }
        // Relationships of new objects: their to-many lists reach the parent through the inverse to-ones, and
        // many-to-many lists are carried like an update's.
        for (size_t i = 0; i < inserted.size(); ++i) {
            ManagedObject *object = inserted[i];
            const auto &relationships = object->m_entity->relationships();
            QStringList keys;
            std::vector<std::vector<ManagedObjectID>> lists(relationships.size());
            for (size_t r = 0; r < relationships.size(); ++r) {
                if (!relationships[r].toMany || object->m_relationships[r].many.empty())
                    continue;
                keys << relationships[r].name;
                for (ManagedObject *other : object->m_relationships[r].many)
                    if (!other->isDeleted())
                        lists[r].push_back(other->m_id);
            }
            if (keys.isEmpty())
                continue;
            // The object's snapshot goes in a second time, as an update whose keys are only its
            // to-many relationships. By then the parent has created all new objects, so members
            // that are new themselves can be found.
            updatedSnapshots.push_back(insertedSnapshots[i]);
            updatedKeys.push_back(keys);
            deleteRuleKeys.push_back({});
            updatedToMany.push_back(std::move(lists));
        }
        for (ManagedObject *object : deleted) {
            deletedIDs.push_back(object->m_id);
        }
        auto parent = q->m_parent;
        // The child waits here until the parent has taken everything in. The objects' identifiers
        // do not change in this branch, so new ones stay temporary.
        parent->performAndWait([&] {
            parent->m_engine->absorbChildChanges(insertedSnapshots, updatedSnapshots, updatedToMany, updatedKeys,
                                                 deleteRuleKeys, deletedIDs);
        });
    }

    for (ManagedObject *object : deleted) {
        ObjectChange change;
        change.object = object;
        change.objectID = object->m_id;
        changes->deleted.push_back(std::move(change));
    }

    for (ManagedObject *object : all)
        object->clearChanges();
    for (ManagedObject *object : objectsInState(ManagedObject::State::InsertedDeleted))
        detach(object);
    // Emptied before didSave runs, so that edits made in that hook gather in a fresh list and are
    // not wiped with the saved ones.
    changed.clear();

    for (ManagedObject *object : all)
        object->didSave();
    // Deleted objects leave only after their didSave, which can therefore still use the context.
    for (ManagedObject *object : deleted)
        if (object->m_context == q)
            detach(object);
    // Changes made by didSave are pending for the next save.
    changed.erase(std::remove_if(changed.begin(), changed.end(),
                                 [this](ManagedObject *object) { return object->m_context != q; }),
                  changed.end());

    QVariantMap info;
    info.insert(InsertedObjectsKey, QVariant::fromValue(toList(inserted)));
    info.insert(UpdatedObjectsKey, QVariant::fromValue(toList(updated)));
    info.insert(DeletedObjectsKey, QVariant::fromValue(toList(deleted)));
    info.insert(ChangesKey, QVariant::fromValue(std::shared_ptr<const SaveChanges>(changes)));
    NotificationCenter::defaultCenter().post(ManagedObjectContextDidSaveNotification, q, info);
    // The views of this context showed the values as they were before the save made some again: they are told,
    // as of a merge.
    if (!remadeInSave.empty()) {
        auto remade = std::make_shared<SaveChanges>();
        ManagedObject::ObjectList objects;
        for (const auto &[object, keys] : remadeInSave) {
            // An object that left the context during didSave is not reported.
            if (object->m_context != q)
                continue;
            objects << object;
            remade->updated.push_back(ObjectChange{object, object->m_id, {}, keys});
        }
        remadeInSave.clear();
        QVariantMap told;
        told.insert(InsertedObjectsKey, QVariant::fromValue(ManagedObject::ObjectList()));
        told.insert(UpdatedObjectsKey, QVariant::fromValue(objects));
        told.insert(DeletedObjectsKey, QVariant::fromValue(ManagedObject::ObjectList()));
        told.insert(ChangesKey, QVariant::fromValue(std::shared_ptr<const SaveChanges>(remade)));
        if (!objects.isEmpty())
            NotificationCenter::defaultCenter().post(ManagedObjectContextObjectsDidChangeNotification, q, told);
    }
    return true;
}

// --------------------------------------------------------------------------------------------------------- fetching

bool ContextEngine::buildSql(const FetchRequest &request, const EntityDescription &entity, const QString &columns,
                             bool window, QString &sql, QVariantList &binds, QDError *error)
{
    // The root's store must be open, as the layout is used without a test; the callers have made
    // sure of it. `columns` goes into the text as it is, so it must consist of column names or
    // expressions built by this code.
    const EntityLayout *l = layout(&entity);
    sql = QStringLiteral("SELECT %1 FROM %2 AS t0").arg(columns, l->table);
    if (!appendWhere(request.predicate().get(), entity, *model(), sql, binds, error))
        return false;
    if (!request.sortDescriptors().empty()) {
        const SqlOrderBy order = compileSortToSql(request.sortDescriptors(), entity, *model());
        if (!order.ok())
            return setError(error, storeError(StoreErrorSql, QStringLiteral("The sort order cannot run: %1")
                                                                 .arg(order.problem)));
        // The pk breaks ties. Without it, rows with equal sort values could come in a different
        // order each time, and pages fetched with an offset could repeat or miss rows.
        if (!order.orderBy.isEmpty())
            sql += QStringLiteral(" ORDER BY ") + order.orderBy + QStringLiteral(", t0.pk");
    }
    if (window && (request.fetchLimit() > 0 || request.fetchOffset() > 0)) {
        // SQLite takes OFFSET only after LIMIT, and a negative limit means none: limit 0 with
        // offset 20 becomes "LIMIT -1 OFFSET 20". Callers that still have to merge pending changes
        // pass `window` false and cut the list themselves.
        sql += QStringLiteral(" LIMIT %1 OFFSET %2")
                   .arg(request.fetchLimit() > 0 ? qint64(request.fetchLimit()) : qint64(-1))
                   .arg(qint64(request.fetchOffset()));
    }
    return true;
}

// Corrects a store result by what is unsaved here, for which the store's answer must come without
// limit and offset. Deleted and repeated objects go, edited ones are tested again, new or edited
// ones that match now are added; then the list is sorted and cut.
void ContextEngine::applyPending(const FetchRequest &request, const EntityDescription &entity,
                                 std::vector<ManagedObject *> &objects)
{
    const Predicate *predicate = request.predicate().get();
    auto matches = [&](ManagedObject *object) { return !predicate || predicate->evaluate(*object); };
    QSet<ManagedObject *> present;
    std::vector<ManagedObject *> kept;
    kept.reserve(objects.size());
    for (ManagedObject *object : objects) {
        if (object->isDeleted() || present.contains(object))
            continue;
        // Unedited objects were matched by the query already; only an edit can have made an object
        // stop matching.
        if (object->m_state == ManagedObject::State::Updated && !matches(object))
            continue;
        present.insert(object);
        kept.push_back(object);
    }
    for (ManagedObject *object : changed) {
        // Covers objects the query could not return: those without a row, and those whose stored
        // values do not match while their edited ones do. Only objects of exactly this entity are
        // added.
        if (object->m_context != q || object->m_entity != &entity || present.contains(object))
            continue;
        if ((object->m_state == ManagedObject::State::Inserted || object->m_state == ManagedObject::State::Updated)
            && matches(object)) {
            present.insert(object);
            kept.push_back(object);
        }
    }
    if (!request.sortDescriptors().empty()) {
        // Sorting works on pointers to the base type. Every one of them came from `kept`, which is
        // what makes the cast back valid.
        std::vector<const PredicateSubject *> subjects(kept.begin(), kept.end());
        sortSubjects(subjects, request.sortDescriptors());
        for (size_t i = 0; i < subjects.size(); ++i)
            kept[i] = static_cast<ManagedObject *>(const_cast<PredicateSubject *>(subjects[i]));
    }
    // With 25 objects, offset 20 and limit 10, the first 20 are erased and the remaining 5 are all
    // returned. An offset past the end empties the list, and a limit of 0 means none.
    const size_t offset = size_t(std::max(0, request.fetchOffset()));
    if (offset > 0)
        kept.erase(kept.begin(), kept.begin() + qsizetype(std::min(offset, kept.size())));
    if (request.fetchLimit() > 0 && kept.size() > size_t(request.fetchLimit()))
        kept.resize(size_t(request.fetchLimit()));
    objects.swap(kept);
}

// Appends the matching objects to `out`, from the context's own store or through the parent. When
// this context has changes to the entity and the request wants them, the window is held back and
// applyPending applies it at the end.
bool ContextEngine::fetchObjects(const FetchRequest &request, std::vector<ManagedObject *> &out, QDError *error)
{
    const ManagedObjectModel *m = model();
    const EntityDescription *entity = m ? m->entity(request.entityName()) : nullptr;
    if (!entity)
        return setError(error, storeError(StoreErrorSql, QStringLiteral("No entity named %1").arg(request.entityName())));
    const bool pending = request.includesPendingChanges() && hasChangesFor(entity);
    if (SqliteStore *s = store()) {
        const EntityLayout &l = s->layout(*entity);
        // Faults read the pk and the plan's columns only.
        std::shared_ptr<FaultPlan> plan;
        std::vector<const AttributeDescription *> planned;
        QString columns = l.selectColumns;
        if (request.returnsObjectsAsFaults())
            plan = planFaultColumns(request, *entity, planned, columns);
        QString sql;
        QVariantList binds;
        if (!buildSql(request, *entity, columns, !pending, sql, binds, error))
            return false;
        RowData row;
        const bool ok = s->query(
            sql, binds,
            [&](sqlite3_stmt *statement) {
                const qint64 pk = sqlite3_column_int64(statement, 0);
                // An object already registered is returned with the values it has; the row's
                // values are not taken over, so unsaved edits survive a fetch. refreshObject is
                // the way to newer values.
                ManagedObject *object = permanent.value(permanentKey(entity, pk), nullptr);
                if (!object && plan) {
                    object = materializeFault(entity, pk, plan, plannedValues(statement, planned));
                } else if (!object) {
                    s->rowFromStatement(l, statement, row);
                    object = materializeRow(entity, row);
                }
                out.push_back(object);
                return true;
            },
            error);
        if (!ok)
            return false;
        // Faults would be passed over by the prefetch, so it runs only when whole objects were
        // asked for.
        if (!request.relationshipKeyPathsForPrefetching().isEmpty() && !plan)
            prefetchRelationships(request.relationshipKeyPathsForPrefetching(), *entity, out);
        if (pending)
            applyPending(request, *entity, out);
        return true;
    }
    if (auto parent = q->m_parent) {
        // The parent's unsaved state is what a child builds on, so the parent includes its pending
        // changes whatever the request says.
        FetchRequest forParent = request;
        forParent.setIncludesPendingChanges(true);
        if (pending) {
            // The window must be cut after the child's own changes are merged in, so the parent
            // returns all matches.
            forParent.setFetchLimit(0);
            forParent.setFetchOffset(0);
        }
        std::vector<ManagedObjectID> ids;
        bool ok = false;
        QDError parentError;
        parent->performAndWait([&] { ok = parent->m_engine->fetchIDs(forParent, ids, &parentError); });
        if (!ok)
            return setError(error, parentError);
        // Snapshots of the records this context does not hold yet, in one trip to the parent.
        std::vector<ManagedObjectID> missing;
        for (const ManagedObjectID &id : ids)
            if (!registered(id))
                missing.push_back(id);
        std::vector<ObjectSnapshot> snapshots;
        if (!missing.empty())
            parent->performAndWait([&] {
                snapshots.reserve(missing.size());
                for (const ManagedObjectID &id : missing)
                    snapshots.push_back(parent->m_engine->snapshotFor(id));
            });
        // Looked up again under the snapshot's identifier, as the parent may have given the record
        // a permanent one under which this context already holds it.
        for (ObjectSnapshot &snapshot : snapshots)
            if (snapshot.exists && !registered(snapshot.id))
                materializeSnapshot(snapshot);
        for (size_t i = 0; i < missing.size(); ++i)
            if (missing[i].isTemporaryID() && i < snapshots.size() && snapshots[i].exists
                && !snapshots[i].id.isTemporaryID())
                if (ManagedObject *object = registered(snapshots[i].id))
                    temporary.insert(missing[i].temporaryNumber(), object);
        // Follows the parent's order. A record that disappeared between the two trips was not
        // registered and is left out.
        for (const ManagedObjectID &id : ids)
            if (ManagedObject *object = registered(id))
                out.push_back(object);
        if (request.includesPendingChanges() && hasChangesFor(entity))
            applyPending(request, *entity, out);
        return true;
    }
    return setError(error, storeError(StoreErrorNoStore, QStringLiteral("The context has no store")));
}

// Selects only keys and makes no objects when the context's own store can answer alone. With
// pending changes, or in a child, it runs the full fetch and reads the identifiers off the
// objects.
bool ContextEngine::fetchIDs(const FetchRequest &request, std::vector<ManagedObjectID> &out, QDError *error)
{
    const ManagedObjectModel *m = model();
    const EntityDescription *entity = m ? m->entity(request.entityName()) : nullptr;
    if (!entity)
        return setError(error, storeError(StoreErrorSql, QStringLiteral("No entity named %1").arg(request.entityName())));
    SqliteStore *s = store();
    if (s && !(request.includesPendingChanges() && hasChangesFor(entity))) {
        QString sql;
        QVariantList binds;
        if (!buildSql(request, *entity, QStringLiteral("t0.pk"), true, sql, binds, error))
            return false;
        const QString uuid = s->uuid();
        return s->query(
            sql, binds,
            [&](sqlite3_stmt *statement) {
                out.push_back(ManagedObjectID::makePermanent(entity, sqlite3_column_int64(statement, 0), uuid));
                return true;
            },
            error);
    }
    std::vector<ManagedObject *> objects;
    if (!fetchObjects(request, objects, error))
        return false;
    out.reserve(objects.size());
    for (ManagedObject *object : objects)
        out.push_back(object->m_id);
    return true;
}

// =========================================================================================================
// ManagedObjectContext

ManagedObjectContext::ManagedObjectContext(ConcurrencyType type)
    : m_type(type), m_engine(std::make_unique<ContextEngine>(this, type))
{
}

// The engine goes first, and with it all objects, while the rest of the context still stands.
ManagedObjectContext::~ManagedObjectContext() { m_engine.reset(); }

QString ManagedObjectContext::name() const { return m_engine->name; }

void ManagedObjectContext::setName(const QString &name)
{
    m_engine->name = name;
}

std::shared_ptr<StoreCoordinator> ManagedObjectContext::persistentStoreCoordinator() const
{
    if (m_engine->coordinator)
        return m_engine->coordinator;
    return m_parent ? m_parent->persistentStoreCoordinator() : nullptr;
}

// A context has a coordinator or a parent, not both: setting one drops the other, and store()
// relies on that. Passing null only clears the coordinator. Registered objects are not touched.
void ManagedObjectContext::setPersistentStoreCoordinator(std::shared_ptr<StoreCoordinator> coordinator)
{
    m_engine->coordinator = std::move(coordinator);
    if (m_engine->coordinator)
        m_parent.reset();
}

void ManagedObjectContext::setParentContext(std::shared_ptr<ManagedObjectContext> parent)
{
    m_parent = std::move(parent);
    if (m_parent)
        m_engine->coordinator.reset();
}

void setSaveCompanion(ManagedObjectContext &context, SaveCompanion companion)
{
    ContextEngine::of(context).companion = std::move(companion);
}

// Removes the companion only if it is still this owner's, so one that has been replaced cannot
// take its successor away.
void removeSaveCompanion(ManagedObjectContext &context, const void *owner)
{
    SaveCompanion &companion = ContextEngine::of(context).companion;
    if (companion.owner == owner)
        companion = {};
}

bool hasSaveCompanion(const ManagedObjectContext &context)
{
    return bool(ContextEngine::of(const_cast<ManagedObjectContext &>(context)).companion.rowsForSave);
}

// The block is always queued, even when the caller is on the context's queue already, so it does
// not run inside the caller's own work.
void ManagedObjectContext::perform(std::function<void()> block)
{
    if (m_type == ConcurrencyType::PrivateQueue)
        m_engine->queue->async(std::move(block));
    else
        platform::core::dispatchAsyncMain(std::move(block));
}

// On the context's own queue the block runs at once: waiting there for a block on the same serial
// queue would never end. Nested calls, such as a fetch in a parent that asks the parent again,
// depend on this.
void ManagedObjectContext::performAndWait(const std::function<void()> &block)
{
    if (isOnQueue()) {
        block();
        return;
    }
    if (m_type == ConcurrencyType::PrivateQueue)
        m_engine->queue->sync(block);
    else
        platform::core::dispatchSyncMain(block);
}

bool ManagedObjectContext::isOnQueue() const
{
    if (m_type == ConcurrencyType::PrivateQueue)
        return m_engine->queue->isCurrent();
    return platform::core::isMainThread();
}

// Makes an object with a temporary identifier that gets a row at the next save; an unknown entity
// name gives null. Defaults are in place and the object is registered before awakeFromInsert runs,
// so that hook sees a complete object and may change it.
ManagedObject *ManagedObjectContext::insertNewObject(const QString &entityName)
{
    const ManagedObjectModel *model = m_engine->model();
    const EntityDescription *entity = model ? model->entity(entityName) : nullptr;
    if (!entity) {
        qWarning("store: no entity named %s", qPrintable(entityName));
        return nullptr;
    }
    ManagedObject *object = m_engine->newObject(entity);
    object->attach(entity, this, ManagedObjectID::makeTemporary(entity));
    object->m_state = ManagedObject::State::Inserted;
    for (const auto &attribute : entity->attributes())
        if (attribute.defaultValue.isValid())
            object->m_values[size_t(attribute.index)] = attribute.defaultValue;
    // Nothing is stored for it yet, so its empty relationships are marked as known and cause no
    // query.
    for (auto &slot : object->m_relationships)
        slot.loaded = true;
    m_engine->registerObject(object);
    m_engine->noteChange(object, true);
    object->awakeFromInsert();
    return object;
}

void ManagedObjectContext::deleteObject(ManagedObject *object) { m_engine->deleteObject(object); }

ManagedObject *ManagedObjectContext::objectWithID(const ManagedObjectID &id) { return m_engine->objectWithID(id, nullptr); }

// Asks the store who belongs to the object now and ignores the list held in memory;
// cascadeToWhatOthersAdded uses it to find members saved by other contexts. The result may contain
// objects marked deleted here, so callers test for that.
QList<ManagedObject *> ManagedObjectContext::membersInStore(ManagedObject *object, const QString &key)
{
    QList<ManagedObject *> members;
    const int r = object && object->entity() ? object->entity()->relationshipIndex(key) : -1;
    if (r < 0)
        return members;
    const bool toMany = object->entity()->relationships()[size_t(r)].toMany;
    SqliteStore *s = m_engine->store();
    // Without a store of its own, or for an object without a row, what the object holds is the
    // only answer.
    if (!s || object->objectID().isTemporaryID()) {
        if (!toMany) {
            if (ManagedObject *member = object->relatedObject(key))
                members.append(member);
            return members;
        }
        for (ManagedObject *member : object->relatedObjects(key))
            members.append(member);
        return members;
    }
    const EntityLayout &layout = s->layout(*object->entity());
    const auto &rel = layout.relationships[size_t(r)];
    std::vector<qint64> keys;
    if (!rel.destination)
        return members;
    if (!toMany) {
        // A to-one is read from the side that names this object: another context that gave it a new member
        // saved that member's link to it.
        if (rel.inverseToOneColumn.isEmpty())
            return members;
        const QString sql = QStringLiteral("SELECT pk FROM %1 WHERE %2 = ?")
                                .arg(s->layout(*rel.destination).table, rel.inverseToOneColumn);
        if (!s->query(sql, {object->objectID().primaryKey()}, [&](sqlite3_stmt *statement) {
                keys.push_back(sqlite3_column_int64(statement, 0));
                return true;
            }, nullptr))
            return members;
    } else if (!s->toManyKeys(layout, r, object->objectID().primaryKey(), keys, nullptr)) {
        return members;
    }
    for (qint64 pk : keys)
        if (ManagedObject *member = m_engine->objectWithID(m_engine->permanentID(rel.destination, pk), nullptr))
            members.append(member);
    return members;
}

ManagedObject *ManagedObjectContext::existingObjectWithID(const ManagedObjectID &id, QDError *error)
{
    ManagedObject *object = m_engine->objectWithID(id, error);
    // Only an object deleted before it was ever saved is refused. One with a row is still returned
    // while its deletion waits for a save.
    if (object && object->isDeleted() && object->m_state == ManagedObject::State::InsertedDeleted) {
        setError(error, storeError(StoreErrorObjectNotFound, QStringLiteral("The object was deleted")));
        return nullptr;
    }
    return object;
}

ManagedObject *ManagedObjectContext::objectRegisteredForID(const ManagedObjectID &id) const
{
    return m_engine->registered(id);
}

bool ManagedObjectContext::hasChanges() const { return m_engine->hasChanges(); }

QList<ManagedObject *> ManagedObjectContext::insertedObjects() const
{
    return toList(m_engine->objectsInState(ManagedObject::State::Inserted));
}

QList<ManagedObject *> ManagedObjectContext::updatedObjects() const
{
    return toList(m_engine->objectsInState(ManagedObject::State::Updated));
}

QList<ManagedObject *> ManagedObjectContext::deletedObjects() const
{
    return toList(m_engine->objectsInState(ManagedObject::State::Deleted));
}

// `owned` also keeps objects that have left the context, so each one is tested.
QList<ManagedObject *> ManagedObjectContext::registeredObjects() const
{
    QList<ManagedObject *> result;
    for (ManagedObject *object : m_engine->owned)
        if (object->m_context == this)
            result << object;
    return result;
}

bool ManagedObjectContext::save(QDError *error)
{
    // The engine always gets a place for its error, and the caller's is written only when the save
    // failed.
    QDError local;
    const bool ok = m_engine->save(&local);
    if (!ok)
        setError(error, local);
    return ok;
}

void ManagedObjectContext::reset() { m_engine->reset(); }

void ManagedObjectContext::rollback() { m_engine->rollback(); }

void ManagedObjectContext::processPendingChanges() { m_engine->processPendingChanges(); }

void ManagedObjectContext::refreshObject(ManagedObject *object, bool mergeChanges)
{
    m_engine->refresh(object, mergeChanges);
}

void ManagedObjectContext::mergeChangesFromContextDidSaveNotification(const platform::core::Notification &notification)
{
    if (auto changes = SaveChanges::fromNotification(notification))
        m_engine->mergeChanges(*changes);
}

void ManagedObjectContext::mergeChanges(const SaveChanges &changes) { m_engine->mergeChanges(changes); }

// An empty list means no match or a failure; only `error` tells them apart.
QList<ManagedObject *> ManagedObjectContext::executeFetchRequest(const FetchRequest &request, QDError *error)
{
    std::vector<ManagedObject *> objects;
    if (!m_engine->fetchObjects(request, objects, error))
        return {};
    return toList(objects);
}

QList<ManagedObjectID> ManagedObjectContext::executeFetchRequestForIDs(const FetchRequest &request, QDError *error)
{
    std::vector<ManagedObjectID> ids;
    if (!m_engine->fetchIDs(request, ids, error))
        return {};
    return QList<ManagedObjectID>(ids.begin(), ids.end());
}

QVariant FetchedFaults::value(qsizetype row, const QString &property) const
{
    // An invalid value can mean an unknown property, a row out of range, a property that was not
    // fetched or a stored null; the caller cannot tell which.
    const AttributeDescription *attribute = m_entity ? m_entity->attribute(property) : nullptr;
    if (!attribute || !m_plan || row < 0 || row >= size())
        return {};
    const int slot = m_plan->slotOf[size_t(attribute->index)];
    return slot < 0 ? QVariant() : m_values[size_t(row)][size_t(slot)];
}

namespace {
// Whether a fault plan holds every value another holds.
bool coversPlan(const FaultPlan &plan, const FaultPlan &other)
{
    // Only the presence of values counts, not their slots: [0, 1, -1] covers [-1, 0, -1] but not
    // the other way round. The empty plan of a loaded to-many member is covered by every plan.
    for (size_t index = 0; index < other.slotOf.size(); ++index)
        if (other.slotOf[index] >= 0 && (index >= plan.slotOf.size() || plan.slotOf[index] < 0))
            return false;
    return true;
}
} // namespace

// Reads the rows into plain lists and makes no objects; objectsForFetchedFaults makes them later
// for the rows that are needed. It works only in a context with a store of its own, and unsaved
// changes are not merged in.
FetchedFaults ManagedObjectContext::executeFetchRequestForFaults(const FetchRequest &request, QDError *error)
{
    FetchedFaults faults;
    const ManagedObjectModel *model = m_engine->model();
    const EntityDescription *entity = model ? model->entity(request.entityName()) : nullptr;
    SqliteStore *s = m_engine->store();
    if (!entity || !s || !s->isOpen()) {
        setError(error, storeError(entity ? StoreErrorNoStore : StoreErrorSql,
                                   entity ? QStringLiteral("The context has no store")
                                          : QStringLiteral("No entity named %1").arg(request.entityName())));
        return faults;
    }
    std::vector<const AttributeDescription *> planned;
    QString columns;
    auto plan = planFaultColumns(request, *entity, planned, columns);
    QString sql;
    QVariantList binds;
    if (!m_engine->buildSql(request, *entity, columns, true, sql, binds, error))
        return faults;
    const bool ok = s->query(
        sql, binds,
        [&](sqlite3_stmt *statement) {
            faults.m_ids.push_back(m_engine->permanentID(entity, sqlite3_column_int64(statement, 0)));
            faults.m_values.push_back(plannedValues(statement, planned));
            return true;
        },
        error);
    // An empty result is returned in place of the rows read so far. Its m_entity is unset, and
    // objectsForFetchedFaults makes nothing from it.
    if (!ok)
        return FetchedFaults();
    faults.m_entity = entity;
    faults.m_plan = std::move(plan);
    return faults;
}

// Gives one entry per row, so entry i belongs to row from + i. A negative count means up to the
// end: with 100 rows, from 90 and count 32, `end` is 100 and 10 entries come back.
QList<ManagedObject *> ManagedObjectContext::objectsForFetchedFaults(const FetchedFaults &faults, qsizetype from,
                                                                     qsizetype count)
{
    QList<ManagedObject *> objects;
    if (!faults.m_entity || faults.m_ids.empty() || from < 0 || from >= faults.size())
        return objects;
    const size_t end = count < 0 ? faults.m_ids.size() : size_t(std::min(faults.size(), from + count));
    objects.reserve(qsizetype(end) - from);
    for (size_t row = size_t(from); row < end; ++row) {
        const ManagedObjectID &id = faults.m_ids[row];
        ManagedObject *object = m_engine->registered(id);
        if (object && object->isDeleted()) {
            // A deleted object leaves a null in its place, so the positions after it still match
            // the rows.
            objects.append(nullptr);
            continue;
        }
        if (!object) {
            // The values are copied, so the same FetchedFaults can serve again, for example after
            // the context was reset.
            std::vector<QVariant> values = faults.m_values[row];
            object = m_engine->materializeFault(faults.m_entity, id.primaryKey(), faults.m_plan, std::move(values));
        } else if (object->m_fault && object->m_fault != faults.m_plan && coversPlan(*faults.m_plan, *object->m_fault)) {
            // A fault that holds fewer values takes the fetched ones, so reading them does not fire it.
            object->m_values = faults.m_values[row];
            object->m_fault = faults.m_plan;
        }
        objects.append(object);
    }
    return objects;
}

QList<ManagedObject *> ManagedObjectContext::objectsForFetchedFaultsUntil(const FetchedFaults &faults, qsizetype from,
                                                                          const QDeadlineTimer &until)
{
    // The clock is read every few dozen rows: reading it costs little against making an object.
    constexpr qsizetype Slice = 32;
    QList<ManagedObject *> objects;
    // The next slice starts after the entries made so far: from 10, the first 32 entries lead on
    // to row 42. This holds because each row gives an entry, a null included.
    while (from >= 0 && from + objects.size() < faults.size()) {
        const QList<ManagedObject *> made = objectsForFetchedFaults(faults, from + objects.size(), Slice);
        objects += made;
        // The clock is read after a slice, so at least one is made even when the time is already
        // up. An empty slice ends the loop as well, which could otherwise not advance.
        if (made.isEmpty() || until.hasExpired())
            break;
    }
    return objects;
}

// Reads values straight from the root's store, also in a child, so unsaved changes of this context
// and of its parents do not show. Each row becomes a map, and a null column has no entry in it.
QList<QVariantMap> ManagedObjectContext::executeFetchRequestForDictionaries(const FetchRequest &request, QDError *error)
{
    const ManagedObjectModel *model = m_engine->model();
    const EntityDescription *entity = model ? model->entity(request.entityName()) : nullptr;
    StoreCoordinator *root = m_engine->rootCoordinator();
    SqliteStore *s = root ? root->sqliteStore() : nullptr;
    if (!entity || !s || !s->isOpen()) {
        setError(error, storeError(entity ? StoreErrorNoStore : StoreErrorSql,
                                   entity ? QStringLiteral("The context has no store")
                                          : QStringLiteral("No entity named %1").arg(request.entityName())));
        return {};
    }
    QStringList names = request.propertiesToFetch();
    if (names.isEmpty())
        for (const auto &attribute : entity->attributes())
            if (!attribute.transient)
                names << attribute.name;
    // Entry i describes column i of the statement. A to-one has `destination` and is returned as
    // an identifier; any other name has `attribute`, which says how to decode the column.
    struct Column
    {
        QString name;
        const AttributeDescription *attribute = nullptr;
        const EntityDescription *destination = nullptr;
    };
    std::vector<Column> columns;
    QStringList expressions;
    for (const QString &name : std::as_const(names)) {
        const RelationshipDescription *relationship = entity->relationship(name);
        if (relationship && !relationship->toMany) {
            columns.push_back({name, nullptr, entity->destinationEntity(*relationship)});
            expressions << QStringLiteral("t0.") + schema::quoteIdentifier(schema::foreignKeyColumnName(*relationship));
            continue;
        }
        // Anything but a to-one is compiled as a key path and must end in an attribute; otherwise
        // the whole fetch fails with the name that caused it.
        const SqlKeyPath path = compileKeyPathToSql(name, *entity, *model);
        if (!path.ok() || !path.attribute) {
            setError(error, storeError(StoreErrorSql, QStringLiteral("Cannot fetch %1: %2").arg(name, path.problem)));
            return {};
        }
        columns.push_back({name, path.attribute, nullptr});
        expressions << path.expression;
    }
    QString sql;
    QVariantList binds;
    QString selected = expressions.join(u", ");
    if (request.returnsDistinctResults())
        selected.prepend(QStringLiteral("DISTINCT "));
    if (!m_engine->buildSql(request, *entity, selected, true, sql, binds, error))
        return {};
    // buildSql adds the pk as a tie-break to the sort order. The pk is not among the distinct
    // columns, so it is taken out again: here when a window follows it, below when it ends the
    // text, where the 7 characters of ", t0.pk" are cut off.
    if (request.returnsDistinctResults())
        sql.replace(QStringLiteral(", t0.pk LIMIT"), QStringLiteral(" LIMIT"));
    if (request.returnsDistinctResults() && sql.endsWith(QStringLiteral(", t0.pk")))
        sql.chop(7);
    QList<QVariantMap> rows;
    const QString uuid = s->uuid();
    const bool ok = s->query(
        sql, binds,
        [&](sqlite3_stmt *statement) {
            QVariantMap row;
            for (size_t i = 0; i < columns.size(); ++i) {
                const Column &column = columns[i];
                if (column.destination) {
                    if (sqlite3_column_type(statement, int(i)) != SQLITE_NULL)
                        row.insert(column.name, QVariant::fromValue(ManagedObjectID::makePermanent(
                                                    column.destination, sqlite3_column_int64(statement, int(i)), uuid)));
                    continue;
                }
                const QVariant value = SqliteStore::decodeColumn(statement, int(i), *column.attribute);
                if (value.isValid())
                    row.insert(column.name, value);
            }
            rows << row;
            return true;
        },
        error);
    return ok ? rows : QList<QVariantMap>();
}

// Returns -1 on failure, so that 0 can mean no match. With pending changes or in a child, the
// matching identifiers are fetched and counted.
qint64 ManagedObjectContext::countForFetchRequest(const FetchRequest &request, QDError *error)
{
    const ManagedObjectModel *model = m_engine->model();
    const EntityDescription *entity = model ? model->entity(request.entityName()) : nullptr;
    if (!entity) {
        setError(error, storeError(StoreErrorSql, QStringLiteral("No entity named %1").arg(request.entityName())));
        return -1;
    }
    SqliteStore *s = m_engine->store();
    if (s && !(request.includesPendingChanges() && m_engine->hasChangesFor(entity))) {
        // count(*) gives a single row, so LIMIT and OFFSET in the statement would act on that row
        // and not on the records. They are left out and applied to the number, and sorting has no
        // effect on it.
        FetchRequest plain = request;
        plain.setSortDescriptors({});
        plain.setFetchLimit(0);
        plain.setFetchOffset(0);
        QString sql;
        QVariantList binds;
        if (!m_engine->buildSql(plain, *entity, QStringLiteral("count(*)"), false, sql, binds, error))
            return -1;
        qint64 count = 0;
        if (!s->query(sql, binds, [&](sqlite3_stmt *statement) {
                count = sqlite3_column_int64(statement, 0);
                return false;
            }, error))
            return -1;
        // A count of 25 with offset 20 and limit 10 gives 5; a count of 15 with offset 20 gives 0,
        // not -5.
        count = std::max<qint64>(0, count - request.fetchOffset());
        if (request.fetchLimit() > 0)
            count = std::min<qint64>(count, request.fetchLimit());
        return count;
    }
    std::vector<ManagedObjectID> ids;
    if (!m_engine->fetchIDs(request, ids, error))
        return -1;
    return qint64(ids.size());
}

// --------------------------------------------------------------------------------------------------------- batches

namespace {

// After rows of an entity left the store outside any context, nothing may keep pointing at them.
bool clearDanglingReferences(SqliteStore *s, const ManagedObjectModel &model, const EntityDescription &removed,
                             QDError *error)
{
    // Goes through all entities, as any of them may have a relationship to the removed one. A
    // to-one column that names a missing pk becomes NULL and a join row is deleted. If
    // organisation 4 was deleted, contacts that held 4 hold NULL afterwards.
    const QString table = schema::quoteIdentifier(schema::tableName(removed));
    for (const auto &entityPtr : model.entities()) {
        const EntityLayout &l = s->layout(*entityPtr);
        for (const auto &rel : l.relationships) {
            if (rel.destination != &removed)
                continue;
            QString sql;
            if (rel.toOneColumn) {
                const QString column = schema::quoteIdentifier(schema::foreignKeyColumnName(*rel.description));
                sql = QStringLiteral("UPDATE %1 SET %2 = NULL WHERE %2 IS NOT NULL AND %2 NOT IN (SELECT pk FROM %3)")
                          .arg(l.table, column, table);
            } else if (rel.joinTable) {
                sql = QStringLiteral("DELETE FROM %1 WHERE %2 NOT IN (SELECT pk FROM %3)")
                          .arg(rel.joinTableName, rel.joinDestinationColumn, table);
            }
            if (!sql.isEmpty() && !s->query(sql, {}, [](sqlite3_stmt *) { return true; }, error, true))
                return false;
        }
    }
    return true;
}

// The rows a batch statement returns ("RETURNING pk"): counted, and their identifiers kept when asked for.
struct ReturnedRows
{
    bool wantIDs = false;
    QString storeUuid{};
    qint64 count = 0;
    QList<ManagedObjectID> ids{};

    bool take(const EntityDescription *entity, sqlite3_stmt *statement)
    {
        ++count;
        if (wantIDs)
            ids << ManagedObjectID::makePermanent(entity, sqlite3_column_int64(statement, 0), storeUuid);
        return true;
    }

    // After a failure the count and the identifiers are not passed on, since the transaction they
    // came from did not succeed.
    void fill(BatchResult &result, bool ok) const
    {
        result.ok = ok;
        if (ok) {
            result.count = count;
            result.objectIDs = ids;
        }
    }
};

} // namespace

// Deletes rows in the root's store without loading them. Registered objects, pending changes and
// the hooks of the objects take no part. All statements run in one transaction: first the named
// rows, then their cascading members, then the join rows and links that would be left over.
BatchResult ManagedObjectContext::executeBatchDelete(const BatchDeleteRequest &request, QDError *error)
{
    BatchResult result;
    result.isDelete = true;
    StoreCoordinator *root = m_engine->rootCoordinator();
    SqliteStore *s = root ? root->sqliteStore() : nullptr;
    if (!s || !s->isOpen()) {
        setError(error, storeError(StoreErrorNoStore, QStringLiteral("The context has no store")));
        return result;
    }
    const ManagedObjectModel &model = *root->managedObjectModel();
    ReturnedRows rows{request.resultType() == BatchResultType::ObjectIDs, s->uuid()};
    const bool ok = s->writeTransaction(
        [&](Connection &) {
            QSet<const EntityDescription *> touched;
            QList<QPair<ManagedObjectID, QStringList>> &memberTexts = result.memberTexts;
            // The rows deleted by the last round, whose cascading members are still to go.
            QHash<const EntityDescription *, std::vector<qint64>> fresh;
            // Runs one DELETE whose RETURNING clause gives the pk first and then `texts` text
            // columns. Each returned row is counted; its key goes into `fresh` if members are to
            // follow, and its texts into the result.
            auto run = [&](const EntityDescription &entity, const QString &sql, const QVariantList &binds,
                           int texts = 0) {
                const bool ran = s->query(
                    sql, binds,
                    [&](sqlite3_stmt *statement) {
                        const qint64 pk = sqlite3_column_int64(statement, 0);
                        if (request.deletesCascadingMembers())
                            fresh[&entity].push_back(pk);
                        if (texts > 0) {
                            QStringList values;
                            for (int column = 1; column <= texts; ++column)
                                values << (sqlite3_column_type(statement, column) == SQLITE_NULL
                                               ? QString()
                                               : QString::fromUtf8(reinterpret_cast<const char *>(
                                                     sqlite3_column_text(statement, column))));
                            memberTexts.append({ManagedObjectID::makePermanent(&entity, pk, s->uuid()), values});
                        }
                        return rows.take(&entity, statement);
                    },
                    error, true);
                touched.insert(&entity);
                return ran;
            };
            // Members are found by their to-one column (or the join table) while it still names the deleted
            // row, before the dangling references are cleared below.
            auto deleteMembers = [&] {
                // Each round deletes the members of the rows deleted in the round before. A row is
                // returned only when it is really deleted, so records that cascade in a circle
                // come to an end too. The statements fill `fresh` again, which is why the loop
                // walks a copy.
                while (!fresh.isEmpty()) {
                    const QHash<const EntityDescription *, std::vector<qint64>> round = std::exchange(fresh, {});
                    for (auto owners = round.constBegin(); owners != round.constEnd(); ++owners) {
                        // The keys travel as one JSON text: 4 and 7 build up "[4,7," and the last
                        // comma turns into the closing bracket, giving "[4,7]". json_each makes
                        // rows of it, so one parameter carries any number of keys. An owner's list
                        // is not empty, as an entry arises only when a key is added.
                        QByteArray keys = "[";
                        for (qint64 pk : owners.value())
                            keys += QByteArray::number(pk) + ',';
                        keys[keys.size() - 1] = ']';
                        const EntityLayout &l = s->layout(*owners.key());
                        for (const auto &rel : l.relationships) {
                            if (rel.description->deleteRule != DeleteRule::Cascade || !rel.destination)
                                continue;
                            const QString members = s->layout(*rel.destination).table;
                            QStringList textColumns;
                            // An unknown name is returned as NULL, so the texts keep the positions
                            // of the names the caller asked for.
                            for (const QString &name : request.memberTextsToReturn().value(rel.destination->name())) {
                                const AttributeDescription *text = rel.destination->attribute(name);
                                textColumns << (text ? schema::quoteIdentifier(schema::columnName(*text))
                                                     : QStringLiteral("NULL"));
                            }
                            const QString returning = textColumns.isEmpty()
                                                          ? QStringLiteral("RETURNING pk")
                                                          : QStringLiteral("RETURNING pk, %1").arg(textColumns.join(QStringLiteral(", ")));
                            QString sql;
                            if (rel.joinTable)
                                sql = QStringLiteral("DELETE FROM %1 WHERE pk IN (SELECT %2 FROM %3 WHERE %4 IN "
                                                     "(SELECT value FROM json_each(?))) %5")
                                          .arg(members, rel.joinDestinationColumn, rel.joinTableName, rel.joinSourceColumn,
                                               returning);
                            else if (const QString &named = rel.description->toMany ? rel.inverseColumn
                                                                                     : rel.inverseToOneColumn;
                                     !named.isEmpty())
                                sql = QStringLiteral("DELETE FROM %1 WHERE %2 IN (SELECT value FROM json_each(?)) %3")
                                          .arg(members, named, returning);
                            // A relationship with neither a join table nor a column on the
                            // member's side leaves the text empty, and nothing is deleted for it.
                            if (!sql.isEmpty() && !run(*rel.destination, sql, {QString::fromLatin1(keys)}, int(textColumns.size())))
                                return false;
                        }
                    }
                }
                return true;
            };
            // Removes join rows whose owner is gone. clearDanglingReferences does the same for the
            // other column, where the deleted record was the member.
            auto deleteJoins = [&](const EntityDescription &entity) {
                const EntityLayout &l = s->layout(entity);
                const QString table = l.table;
                for (const auto &rel : l.relationships)
                    if (rel.joinTable
                        && !s->query(QStringLiteral("DELETE FROM %1 WHERE %2 NOT IN (SELECT pk FROM %3)")
                                         .arg(rel.joinTableName, rel.joinSourceColumn, table),
                                     {}, [](sqlite3_stmt *) { return true; }, error, true))
                        return false;
                return true;
            };
            // Identifiers take precedence; the fetch request is used only when none are given.
            // Null and temporary identifiers name no row and are passed over.
            if (!request.objectIDs().isEmpty()) {
                for (const ManagedObjectID &id : request.objectIDs()) {
                    if (id.isNull() || id.isTemporaryID())
                        continue;
                    const EntityLayout &l = s->layout(*id.entity());
                    if (!run(*id.entity(), QStringLiteral("DELETE FROM %1 WHERE pk = ? RETURNING pk").arg(l.table),
                             {id.primaryKey()}))
                        return false;
                }
            } else {
                const EntityDescription *entity = model.entity(request.fetchRequest().entityName());
                if (!entity)
                    return setError(error, storeError(StoreErrorSql, QStringLiteral("No entity named %1")
                                                                         .arg(request.fetchRequest().entityName())));
                const EntityLayout &l = s->layout(*entity);
                QString sql = QStringLiteral("DELETE FROM %1 AS t0").arg(l.table);
                QVariantList binds;
                // Only the entity name and the predicate of the fetch request are used; its sort
                // order and window have no part in the delete.
                if (!appendWhere(request.fetchRequest().predicate().get(), *entity, model, sql, binds, error))
                    return false;
                sql += QStringLiteral(" RETURNING pk");
                if (!run(*entity, sql, binds))
                    return false;
            }
            // Nothing was deleted, so there is nothing to follow or to clean up.
            if (rows.count == 0)
                return true;
            if (!deleteMembers())
                return false;
            // Runs for every entity a delete was run on, members included, and only after the
            // cascade, which still needed the old links.
            for (const EntityDescription *entity : std::as_const(touched))
                if (!deleteJoins(*entity) || !clearDanglingReferences(s, model, *entity, error))
                    return false;
            return true;
        },
        error);
    rows.fill(result, ok);
    // The texts were gathered directly in the result while the transaction ran, so they are
    // dropped when it fails.
    if (!ok)
        result.memberTexts.clear();
    return result;
}

// Updates rows in the root's store with one statement and without loading objects, so registered
// objects keep the values they have. The request is checked in full before the transaction starts.
BatchResult ManagedObjectContext::executeBatchUpdate(const BatchUpdateRequest &request, QDError *error)
{
    BatchResult result;
    StoreCoordinator *root = m_engine->rootCoordinator();
    SqliteStore *s = root ? root->sqliteStore() : nullptr;
    if (!s || !s->isOpen()) {
        setError(error, storeError(StoreErrorNoStore, QStringLiteral("The context has no store")));
        return result;
    }
    const ManagedObjectModel &model = *root->managedObjectModel();
    const EntityDescription *entity = model.entity(request.entityName());
    if (!entity || request.propertiesToUpdate().isEmpty()) {
        setError(error, storeError(StoreErrorSql, entity ? QStringLiteral("Nothing to update")
                                                         : QStringLiteral("No entity named %1").arg(request.entityName())));
        return result;
    }
    const EntityLayout &l = s->layout(*entity);
    QStringList sets;
    QVariantList binds;
    for (auto it = request.propertiesToUpdate().cbegin(); it != request.propertiesToUpdate().cend(); ++it) {
        // Only stored attributes can be set. One unknown or transient name, or the name of a
        // relationship, turns down the whole request.
        const AttributeDescription *attribute = entity->attribute(it.key());
        if (!attribute || attribute->transient) {
            setError(error, storeError(StoreErrorSql, QStringLiteral("%1 has no stored attribute %2")
                                                          .arg(entity->name(), it.key())));
            return result;
        }
        // Each assignment and its value are added together, so the value list follows the question
        // marks; appendWhere adds the predicate's values after them.
        sets << schema::quoteIdentifier(schema::columnName(*attribute)) + QStringLiteral(" = ?");
        binds << toSqlValue(it.value(), *attribute);
    }
    QString sql = QStringLiteral("UPDATE %1 AS t0 SET %2").arg(l.table, sets.join(u", "));
    if (!appendWhere(request.predicate().get(), *entity, model, sql, binds, error))
        return result;
    sql += QStringLiteral(" RETURNING pk");
    ReturnedRows rows{request.resultType() == BatchResultType::ObjectIDs, s->uuid()};
    const bool ok = s->writeTransaction(
        [&](Connection &) {
            return s->query(
                sql, binds, [&](sqlite3_stmt *statement) { return rows.take(entity, statement); }, error, true);
        },
        error);
    rows.fill(result, ok);
    return result;
}

} // namespace platform::store
