#pragma once

#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectContext.h"

#include <QString>
#include <QHash>
#include <QStringList>
#include <QUrl>

// How a context names and finds records by their cloud identity "<Entity>.<UUID>".
class ManagedObjectContextCloudKit
{
public:
    // "<entity name>.<new upper-case UUID with hyphens>"; no side effect.
    static QString generateCloudKitIDForEntityName(const QString &entityName);

    // The part before the first point; the whole identifier when it has none.
    static QString entityNameForCloudID(const QString &cloudID);

    // The record whose `cloudKitID` is the identifier, fetched on the context's queue while the caller
    // waits; null when there is none, when the identifier names no entity of the context's model, or when
    // the fetch fails.
    static platform::store::ManagedObject *objectWithCloudID(platform::store::ManagedObjectContext *context,
                                                             const QString &cloudID);

    // The records the identifiers name, found with one fetch per entity and chunk instead of one per
    // identifier, on the context's queue while the caller waits. Every identifier given is a key of the
    // answer: null where there is no such record (as objectWithCloudID says), so a caller can tell "looked
    // up, absent" from "not asked".
    // `prefetch` names, per entity, the to-many relationships to load with the records found.
    static QHash<QString, platform::store::ManagedObject *>
    objectsWithCloudIDs(platform::store::ManagedObjectContext *context, const QStringList &cloudIDs,
                        const QHash<QString, QStringList> &prefetch = {});

    // The object the URI form of an object identifier names, on the context's queue; null when the URI
    // belongs to no store of the context or the record no longer exists.
    static platform::store::ManagedObject *objectWithURI(platform::store::ManagedObjectContext *context,
                                                         const QUrl &uri);

    // The attributes a full cloud record of the entity carries: every stored attribute except the cloud
    // bookkeeping and time stamps, and, for synced entities, except those the entity keeps out of its records.
    static QStringList ckDesiredKeysForEntity(const platform::store::EntityDescription &entity);
};
