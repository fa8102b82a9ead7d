/*
 * Reduces change records to plain identifier lists and reads such data back out of a notice's
 * QVariant details, where a value of an unexpected type gives an empty or null result instead of
 * an error.
 */
#include "platform/store/StoreNotifications.h"

#include "platform/core/NotificationCenter.h"

namespace platform::store {

namespace {
// Keeps the order of the changes and any duplicates.
QList<ManagedObjectID> idsOf(const std::vector<ObjectChange> &changes)
{
    QList<ManagedObjectID> ids;
    ids.reserve(qsizetype(changes.size()));
    for (const ObjectChange &change : changes)
        ids << change.objectID;
    return ids;
}
} // namespace

QList<ManagedObjectID> SaveChanges::insertedIDs() const { return idsOf(inserted); }
QList<ManagedObjectID> SaveChanges::updatedIDs() const { return idsOf(updated); }
QList<ManagedObjectID> SaveChanges::deletedIDs() const { return idsOf(deleted); }

QStringList SaveChanges::changedKeysFor(const ManagedObjectID &id) const
{
    // A linear scan where the first match wins; an updated record without keys looks the same as
    // an absent one.
    for (const ObjectChange &change : updated)
        if (change.objectID == id)
            return change.changedKeys;
    return {};
}

std::shared_ptr<const SaveChanges> SaveChanges::fromNotification(const platform::core::Notification &notification)
{
    const QVariant value = notification.userInfo.value(ChangesKey);
    // An invalid variant cannot convert either, so callers must check for null.
    if (!value.canConvert<std::shared_ptr<const SaveChanges>>())
        return {};
    return value.value<std::shared_ptr<const SaveChanges>>();
}

QList<ManagedObjectID> objectIDsFromValue(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<QList<ManagedObjectID>>())
        return value.value<QList<ManagedObjectID>>();
    QList<ManagedObjectID> ids;
    if (value.metaType().id() == QMetaType::QVariantList) {
        // Order is kept: identifier A, a string, identifier B gives [A, B].
        for (const QVariant &entry : value.toList())
            if (entry.metaType() == QMetaType::fromType<ManagedObjectID>())
                ids.append(entry.value<ManagedObjectID>());
    }
    return ids;
}

} // namespace platform::store
