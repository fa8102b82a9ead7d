#pragma once

#include "platform/cloud/Record.h"
#include "platform/cloud/RecordZoneID.h"
#include "platform/cloud/Reference.h"
#include "platform/store/Model.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class NSManagedObjectQDBase;
namespace platform::store {
class ManagedObjectContext;
}

// What an entity adds to the generic cloud record of its records. The kit installs the hooks of its own
// entities; the application may install those of the entities it owns before the first record is built.
struct CloudRecordHooks
{
    // Changed keys of an update, or nullopt for a complete record.
    using ChangedKeys = std::optional<QStringList>;

    // Attributes that never travel through the generic copy (a hook may carry them in its own form).
    QStringList removeAttributesFromSyncFields;
    // Adds the entity's own fields to a record being built.
    std::function<void(NSManagedObjectQDBase &object, platform::cloud::Record &record, const ChangedKeys &changedKeys)>
        extendedCKRecordFromManagedObjectWithRecord;
    // Reads the entity's own fields from a received record, after the generic attributes were set.
    std::function<void(NSManagedObjectQDBase &object, const platform::cloud::Record &record)>
        extendedManagedObjectWithCKRecord;
    // Sets a received attribute through the entity's own setter so that values derived from it follow;
    // answers false for attributes it leaves to the generic setter.
    std::function<bool(NSManagedObjectQDBase &object, const QString &key, const QVariant &value)> setReceivedAttribute;
    // After the relationship fields of a received record changed the object's relationships, for values
    // derived from related records.
    std::function<void(NSManagedObjectQDBase &object)> didUpdateReferencesFromRecord;
};

// The cloud record of a stored record: the complete record of an insert, the record of a change, and the
// filling of a record from a received one.
class NSManagedObjectQDBaseCloudRecord
{
public:
    // Record fields that entity hooks write.
    static inline const QString PrivateImageField = QStringLiteral("privateImage");
    static inline const QString LocationObjectField = QStringLiteral("locationObject");
    static inline const QString FileAssetField = QStringLiteral("fileAsset");
    static inline const QString TodoRepeatIntervalField = QStringLiteral("todoRepeatInterval");
    static inline const QString AlertIntervalField = QStringLiteral("alertInterval");
    static inline const QString TemplatePropertiesField = QStringLiteral("templateProperties");

    // A new object of the journal for a received record of `type`, inserted into `context` (on its queue);
    // null, with nothing inserted, for a type that is no journal record (an unknown name, or one of the
    // device's own bookkeeping entities, which never travel).
    static NSManagedObjectQDBase *insertObjectForRecordType(platform::store::ManagedObjectContext *context,
                                                            const QString &type);

    // Hooks by entity name. Installing replaces the kit's own hooks of that entity.
    static void setHooksForEntity(const QString &entityName, CloudRecordHooks hooks);
    // Null when the entity has none.
    static std::shared_ptr<const CloudRecordHooks> hooksForEntity(const QString &entityName);

    // The names kept out of the generic copy: the object's own answer (by default its entity hooks' list).
    static QStringList removeAttributesFromSyncFields(const NSManagedObjectQDBase *object);
    static bool implementsExtendedRecord(const NSManagedObjectQDBase *object);
    static bool implementsExtendedManagedObject(const NSManagedObjectQDBase *object);
    // Call the entity's hooks when it has them; nothing otherwise.
    static void extendedCKRecordFromManagedObjectWithRecord(NSManagedObjectQDBase *object,
                                                            platform::cloud::Record &record,
                                                            const CloudRecordHooks::ChangedKeys &changedKeys);
    static void extendedManagedObjectWithCKRecord(NSManagedObjectQDBase *object, const platform::cloud::Record &record);

    // The complete record without relationship fields: type = entity name, name = `cloudKitID` (in the zone
    // when one is given), one field per stored attribute that has a value, then the entity's own fields.
    static platform::cloud::Record
    ckRecordFromManagedObjectWithRecordZoneID(NSManagedObjectQDBase *object,
                                              const platform::cloud::RecordZoneID &zoneID = {});

    // How a received record is read.
    struct FillOptions
    {
        // The record carries every field its sender holds (a change fetch, a fetch or a query with all keys,
        // the server's copy in a conflict, a saved record): an attribute without a field was cleared by the
        // sender and is cleared here. A record fetched with chosen keys is not complete.
        bool complete = false;
        // Attributes this device changed and has not sent yet: they keep the local value, which goes up with
        // its own queued change.
        QStringList keepLocal;
    };

    // Fills the object from a received record (identity, every field that names an attribute, the entity's
    // own fields) on its context queue, then archives the record's system fields into `cloudKitFields`.
    static void fillManagedObjectWithCKRecord(NSManagedObjectQDBase *object, const platform::cloud::Record &record);
    static void fillManagedObjectWithCKRecord(NSManagedObjectQDBase *object, const platform::cloud::Record &record,
                                              const FillOptions &options);

    // What a received record sets on an object of its entity, worked out without the object: on any thread,
    // away from the context's queue (the first download prepares a page while the page before is written).
    struct PreparedFill
    {
        const platform::store::EntityDescription *entity = nullptr; // what it was prepared for
        std::shared_ptr<const CloudRecordHooks> hooks;
        QStringList removed;                     // the entity's kept-out names
        QList<std::pair<int, QVariant>> values;  // attribute index and the value its field gives
        QByteArray systemFields;                 // the record's system fields, archived
    };
    static PreparedFill prepareFill(const platform::store::EntityDescription &entity,
                                    const platform::cloud::Record &record);
    static PreparedFill prepareFill(const platform::store::EntityDescription &entity,
                                    const platform::cloud::Record &record, const FillOptions &options);
    // Fills the object as fillManagedObjectWithCKRecord does (preparing again when the object's entity is not the
    // one prepared for).
    static void fillManagedObjectWithPrepared(NSManagedObjectQDBase *object, const platform::cloud::Record &record,
                                              const PreparedFill &prepared);
    static void fillManagedObjectWithPrepared(NSManagedObjectQDBase *object, const platform::cloud::Record &record,
                                              const PreparedFill &prepared, const FillOptions &options);

    // The record to insert: the complete record, every relationship field, and the parent when given.
    static platform::cloud::Record
    recordToInsert(NSManagedObjectQDBase *object, const platform::cloud::RecordZoneID &zoneID,
                   const std::optional<platform::cloud::Reference> &parent = std::nullopt);

    // The record of a change with the keys as recorded at the save: the entity's kept-out names are removed
    // for the generic copy, the record is built on the archived system fields, and the entity's hook sees
    // the keys as recorded. A null record when no system fields are archived (the caller then fetches the
    // server's record).
    static platform::cloud::Record recordToUpdate(NSManagedObjectQDBase *object, const QStringList &changedKeys);
};
