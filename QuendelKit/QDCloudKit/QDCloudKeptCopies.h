#pragma once

#include "platform/core/QDError.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace platform::store {
class ManagedObject;
class ManagedObjectContext;
} // namespace platform::store

// The contact details this device deleted while an equal copy stayed (its user deleted one of two, or the check
// for duplicates removed one), each with the copies kept in its place, until the deletion comes back in the
// cloud's own changes. Another device may meanwhile delete the very copy kept here, in favour of the one deleted
// here: the two deletions cross, and no copy is left anywhere though every device meant to keep one. A deletion
// of a kept copy that the cloud lists before this device's own deletion was made without knowing it, so the kept
// copy is put back. One listed after it may come from a user who saw that copy alone, and stands.
// Kept in the store's metadata, so it lives and goes with the journal it is about.
class QDCloudKeptCopies
{
public:
    static inline const QString MetadataKey = QStringLiteral("QDCloudKeptCopies");

    // Deleted record's cloud identifier -> the cloud identifiers of the copies kept in its place.
    using Notes = QHash<QString, QStringList>;

    // The copies equal to `deleted` that stay, when `deleted` is a contact detail that has been in the cloud
    // (a record the cloud never held can cross with no deletion elsewhere). Call on the record's context queue,
    // with `deleted` already marked deleted there or about to go; copies the context deletes are not counted.
    static QStringList copiesKeptFor(platform::store::ManagedObject *deleted);
    // The same, among `equal` (its `duplicateRecords()`, already read by the caller).
    static QStringList copiesKeptFor(platform::store::ManagedObject *deleted,
                                     const QList<platform::store::ManagedObject *> &equal);

    static Notes read(platform::store::ManagedObjectContext *context);
    // Adds the notes to those kept, in one write.
    static bool note(platform::store::ManagedObjectContext *context, const Notes &notes,
                     platform::core::QDError *error = nullptr);
    // Takes the notes of these deleted records away, in one write.
    static bool forget(platform::store::ManagedObjectContext *context, const QSet<QString> &deleted,
                       platform::core::QDError *error = nullptr);
    // Every note: after a listing of the whole zone, which gives no order to tell crossing deletions by.
    static bool forgetAll(platform::store::ManagedObjectContext *context, platform::core::QDError *error = nullptr);
};
