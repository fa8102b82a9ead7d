#pragma once

#include "platform/core/QDError.h"

#include <QSet>
#include <QString>
#include <QStringList>

class NSManagedObjectQDBase;

namespace platform::store {
class ManagedObjectContext;
}

// The contact details the check for duplicates removed after a download, each kept with the equal copies it was
// removed in favour of (its twins) until it is known to be no longer needed. Every device runs the check, while a
// user elsewhere may delete or change the very twin it kept; without this the detail would be gone everywhere,
// though no user removed it. Kept in the store's metadata, so it lives and goes with the journal it is about.
class QDCloudRemovedDuplicates
{
public:
    static inline const QString MetadataKey = QStringLiteral("QDCloudRemovedDuplicates");

    // Keeps `removed` with the cloud identifiers of its twins; call on the context's queue before it is deleted.
    // False, with the error, when it could not be kept (the caller then leaves the copy where it is).
    static bool remember(platform::store::ManagedObjectContext *context, NSManagedObjectQDBase *removed,
                         const QStringList &twins, platform::core::QDError *error = nullptr);

    // On the main context's queue, once the records that arrived are merged into it. A kept copy one of whose
    // twins is named in `arrived` (changed or deleted by another device) and of which no equal copy is left is put
    // back under its own identifier and saved, so its insertion goes to the cloud as a local one does. A copy
    // whose twins all went otherwise (a user here removed them), whose contact is gone, or that is back already,
    // is forgotten. Returns the identifiers put back.
    static QStringList restoreWhereTwinsLeft(platform::store::ManagedObjectContext *mainContext,
                                             const QSet<QString> &arrived);
};
