#pragma once

#include "platform/cloud/Record.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/Model.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// What the cloud engine asks of any stored record that has a cloud identity: the archive of the system
// fields of its last cloud record, the relationship fields of its cloud record, the record of a change, and
// the resolution of references after a download. The object's context queue is entered (and waited for)
// wherever the engine may call from another thread.
class ManagedObjectCloudKit
{
public:
    // Field names that are never copied from or into attributes: the identity is the record name, and the
    // other two belong to this device alone.
    static inline const QString CloudKitIDKey = QStringLiteral("cloudKitID");
    static inline const QString CloudKitFieldsKey = QStringLiteral("cloudKitFields");
    static inline const QString CloudKitRemotelyDeletedKey = QStringLiteral("cloudKitRemotelyDeleted");
    static inline const QString ModifiedAtKey = QStringLiteral("modifiedAt");

    // Archives the record's system fields (type, identifier with zone, change tag) into `cloudKitFields`,
    // as a tracked change, on the object's queue.
    static void updateObjectWithCKRecordEncodedFields(platform::store::ManagedObject *object,
                                                      const platform::cloud::Record &record);

    // A record rebuilt from `cloudKitFields`: system fields only, no field values. A null record when the
    // object has none or they cannot be read (the failure is logged).
    static platform::cloud::Record ckRecordFromEncodedFields(const platform::store::ManagedObject *object);

    // Writes into the record the fields of every relationship of the object's entity.
    static void updateCKRecordWithReferencesForRelationships(platform::store::ManagedObject *object,
                                                             platform::cloud::Record &record);
    // Writes the fields of the given relationships (of the object's entity):
    //  - to-one: a reference to the related record, when there is one;
    //  - to-many with a to-many inverse: the list of references to the related records that have a cloud
    //    identity, or a removed field when there is none;
    //  - any other to-many: nothing.
    static void updateCKRecordWithReferencesForRelationships(
        platform::store::ManagedObject *object, platform::cloud::Record &record,
        const std::vector<const platform::store::RelationshipDescription *> &relationships);

    // A reference (record name alone, no zone, action none) to the record a to-one relationship holds;
    // nullopt when it is empty. A related record without a cloud identity is given one on the spot, written
    // without change notification.
    static std::optional<platform::cloud::Reference> referenceForRelationshipKey(platform::store::ManagedObject *object,
                                                                                 const QString &key);

    // Whether every to-one link with a field (of the given relationships, or all of them when none are given)
    // that the object holds can be read. A link the object's row names may lead nowhere when a deletion was
    // stored after the object was read: a record made now would say the object has no such link.
    static bool linkedRecordsCanBeRead(platform::store::ManagedObject *object, const QStringList &keys = {});

    // The record of a change: the archived system fields, then for each changed key either the relationship's
    // field or the attribute's current value (an empty value removes the field), then "modifiedAt". Keys
    // that never become fields (the cloud identity fields, transient attributes, unknown names) and values a
    // record cannot hold are left out. A null record when no system fields are archived.
    static platform::cloud::Record ckRecordFromRecordFieldsWithChangesKeys(platform::store::ManagedObject *object,
                                                                           const QStringList &changedKeys);

    // What a to-one does when its reference names a record this store does not hold.
    enum class UnresolvedReference {
        LetGo, // emptied: a download brings every record it names, so the record is gone here
        Keep,  // left as it is: the record may still be on its way (an upload's answer)
    };

    // Applies the relationship fields of a received record, once every record of the download is in the
    // context: a missing field empties the relationship, a reference is looked up by record name (see
    // UnresolvedReference when not found), and a list replaces the related set by the records it names that
    // resolve, in list order; names that do not resolve are skipped. To-many relationships without a to-many
    // inverse are not touched. `known`, when given, answers the look-ups it holds (see
    // ManagedObjectContextCloudKit::objectsWithCloudIDs) so that a pass over many records does not fetch once
    // per reference; names it lacks are fetched one by one. When a link changed, the entity's
    // didUpdateReferencesFromRecord hook runs, and so does that of the other side of a one-to-one link it set.
    // The relationships named in `keepLocal` (changed here and not sent yet) are left as they are: the queued
    // change sends them on top of this version. A list that is written but not read (see listIsRead) is
    // left alone.
    static void updateObjectWithReferencesFromRecord(platform::store::ManagedObject *object,
                                                     const platform::cloud::Record &record,
                                                     UnresolvedReference unresolved = UnresolvedReference::LetGo,
                                                     const QHash<QString, platform::store::ManagedObject *> *known = nullptr,
                                                     const QStringList &keepLocal = {});

    // Whether a received record's list sets the relationship. Of a many-to-many pair both sides travel, each
    // in its own record, and two devices' concurrent changes can leave the two records of one link saying
    // different things; a device that read both would end with whichever it applied last, so one side is
    // the link's word: a group's list of members. A contact's list of groups is still written, not read.
    static bool listIsRead(const platform::store::EntityDescription &entity,
                           const platform::store::RelationshipDescription &relationship);

    // Whether every read list of the record names exactly the records the object holds in that
    // relationship. A record this device uploaded itself may hold a name that did not resolve when the
    // answer came (the other device's record had not arrived): it is then taken again when it comes back.
    static bool readListsAgreeWithRecord(const platform::store::ManagedObject *object,
                                         const platform::cloud::Record &record);

    // The record names a record's reference fields hold, for looking them up together beforehand.
    static QStringList referencedRecordNames(const platform::cloud::Record &record);

    // For the records named by the entity's reference fields in the record, the to-many relationships that
    // applying the record will add to (the inverses of its to-ones), by destination entity: loading them with
    // the look-up spares one read per related record.
    static void addInverseListsToPrefetch(const platform::store::EntityDescription &entity,
                                          const platform::cloud::Record &record,
                                          QHash<QString, QStringList> &prefetch);

    // Whether a relationship has a field in cloud records: every to-one, and to-many only with a to-many
    // inverse.
    static bool relationshipHasField(const platform::store::EntityDescription &entity,
                                     const platform::store::RelationshipDescription &relationship);

    // Whether the attribute never becomes a field whatever the entity says.
    static bool isNeverAField(const platform::store::AttributeDescription &attribute);
};
