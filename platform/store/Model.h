#pragma once

#include "platform/core/QDError.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platform::store {

class ManagedObject;
class ManagedObjectModel;

// How a value is kept on an object (QVariant) and in SQLite:
//  String QString / TEXT, Integer16/32/64 qint64 / INTEGER, Boolean bool / INTEGER, Double double / REAL,
//  Decimal the exact decimal text as QString / TEXT, Date QDateTime (UTC) / REAL seconds since the Unix epoch,
//  Binary QByteArray / BLOB, Transformable any QVariant turned into bytes by a named ValueTransformer / BLOB.
enum class AttributeType { String, Integer16, Integer32, Integer64, Boolean, Double, Decimal, Date, Binary, Transformable };

enum class DeleteRule { Nullify, Cascade, Deny, NoAction };

struct AttributeDescription
{
    QString name{};
    AttributeType type = AttributeType::String;
    bool optional = true;
    bool transient = false; // kept on the object only, never stored
    QVariant defaultValue{}; // given to a new object on insert
    QString valueTransformerName{};
    int index = -1; // position in the entity's value vector; set by the model
    bool indexed = false; // the store keeps an SQL index on the column
};

struct RelationshipDescription
{
    QString name{};
    QString destinationEntityName{};
    QString inverseName{};
    bool toMany = false;
    bool ordered = false;
    DeleteRule deleteRule = DeleteRule::Nullify;
    bool optional = true;
    int index = -1; // position among the entity's relationships; set by the model
};

// Names to what they name, read on every value an object is asked for and written only while a model is built:
// a small open-addressed table keyed by a cheap hash of the name's characters, each hit checked against the
// whole name. A QHash of QString hashed each key with its seeded hash, which cost more than the rest of a read.
template <typename T> class NameIndex
{
public:
    void insert(const QString &name, T value)
    {
        if ((m_count + 1) * 2 > m_slots.size())
            grow();
        Slot &slot = find(name);
        if (slot.name.isNull()) {
            slot.name = name;
            ++m_count;
        }
        slot.value = std::move(value);
    }

    T value(QStringView name, T missing) const noexcept
    {
        if (m_slots.empty())
            return missing;
        const Slot &slot = const_cast<NameIndex *>(this)->find(name);
        return slot.name.isNull() ? missing : slot.value;
    }

private:
    struct Slot
    {
        QString name{}; // null while the slot is free
        T value{};
    };

    static size_t hashOf(QStringView name) noexcept
    {
        quint32 hash = 2166136261u;
        for (const QChar c : name)
            hash = (hash ^ c.unicode()) * 16777619u;
        return hash;
    }

    Slot &find(QStringView name) noexcept
    {
        const size_t mask = m_slots.size() - 1;
        for (size_t i = hashOf(name) & mask;; i = (i + 1) & mask) {
            Slot &slot = m_slots[i];
            if (slot.name.isNull())
                return slot;
            if (slot.name.size() == name.size() &&
                (name.isEmpty() ||
                 std::memcmp(slot.name.constData(), name.data(), size_t(name.size()) * sizeof(QChar)) == 0))
                return slot;
        }
    }

    void grow()
    {
        std::vector<Slot> old = std::exchange(m_slots, std::vector<Slot>(std::max<size_t>(16, m_slots.size() * 2)));
        for (Slot &slot : old)
            if (!slot.name.isNull())
                find(slot.name) = std::move(slot);
    }

    std::vector<Slot> m_slots;
    size_t m_count = 0;
};

// The run-time description of one entity. Built once per model; objects keep their values in a vector
// indexed by AttributeDescription::index, and lookups by name go through here.
class EntityDescription
{
public:
    using Factory = std::function<ManagedObject *()>;

    EntityDescription(QString name, Factory factory = {});

    const QString &name() const { return m_name; }
    // The object of this entity's class; a plain ManagedObject when no class was registered.
    const Factory &factory() const { return m_factory; }

    EntityDescription &addAttribute(AttributeDescription attribute);
    EntityDescription &addRelationship(RelationshipDescription relationship);

    const std::vector<AttributeDescription> &attributes() const { return m_attributes; }
    const std::vector<RelationshipDescription> &relationships() const { return m_relationships; }
    const AttributeDescription *attribute(const QString &name) const;
    const RelationshipDescription *relationship(const QString &name) const;
    int attributeIndex(QStringView name) const { return m_attributeIndex.value(name, -1); }
    int relationshipIndex(QStringView name) const { return m_relationshipIndex.value(name, -1); }

    // Position of the entity in its model (set when added); -1 before.
    int index() const { return m_index; }
    // The model the entity belongs to; null before it was added.
    const ManagedObjectModel *model() const { return m_model; }
    // The inverse of one of this entity's relationships, on its destination entity; null when it has none.
    const RelationshipDescription *inverseRelationship(const RelationshipDescription &relationship) const;
    const EntityDescription *destinationEntity(const RelationshipDescription &relationship) const;

private:
    friend class ManagedObjectModel;
    int m_index = -1;
    const ManagedObjectModel *m_model = nullptr;
    QString m_name;
    Factory m_factory;
    std::vector<AttributeDescription> m_attributes;
    std::vector<RelationshipDescription> m_relationships;
    NameIndex<int> m_attributeIndex;
    NameIndex<int> m_relationshipIndex;
};

// A named, versioned set of entities. A store file records the version it was last opened with; opening
// it with a later model adds the new tables and columns (additive migration only).
class ManagedObjectModel
{
public:
    ManagedObjectModel(QString name, int version);

    const QString &name() const { return m_name; }
    int version() const { return m_version; }

    EntityDescription &addEntity(EntityDescription entity);
    const EntityDescription *entity(const QString &name) const;
    const std::vector<std::unique_ptr<EntityDescription>> &entities() const { return m_entities; }

    // Checks that every relationship's destination and inverse exist and agree; call once after building.
    bool validate(QString *problem = nullptr) const;

    // Whether a store whose metadata is given was written with this model and version, so it opens without
    // migration.
    bool isConfigurationCompatibleWithStoreMetadata(const QVariantMap &metadata) const;
    // Whether such a store can be opened with this model, migrating it additively when older.
    bool canMigrateStoreWithMetadata(const QVariantMap &metadata) const;

private:
    QString m_name;
    int m_version;
    std::vector<std::unique_ptr<EntityDescription>> m_entities;
    NameIndex<EntityDescription *> m_byName;
};

// Turns a transformable attribute's value into bytes and back; registered by name before a store opens.
class ValueTransformer
{
public:
    virtual ~ValueTransformer() = default;
    virtual QByteArray transformedValue(const QVariant &value) const = 0;
    virtual QVariant reverseTransformedValue(const QByteArray &data) const = 0;
    // The bytes, or nullopt with the reason when the value cannot be held; a save then fails rather than
    // storing bytes that do not give the value back. The default trusts transformedValue.
    virtual std::optional<QByteArray> checkedTransformedValue(const QVariant &value,
                                                              platform::core::QDError *error) const;

    static void setValueTransformer(const QString &name, std::shared_ptr<ValueTransformer> transformer);
    static std::shared_ptr<ValueTransformer> valueTransformer(const QString &name);
};

} // namespace platform::store
