#pragma once

#include "platform/core/QDError.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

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

    // What keeps `removed` with the cloud identifiers of its twins; read on its context's queue before it is
    // deleted. Empty when it has no contact or no cloud identity (the caller then leaves the copy where it is).
    static QVariantMap entryFor(NSManagedObjectQDBase *removed, const QStringList &twins);
    // Adds the entries to those kept, in one write (a download may remove many duplicates at once).
    static bool remember(platform::store::ManagedObjectContext *context, const QVariantList &entries,
                         platform::core::QDError *error = nullptr);

    // On the main context's queue, once the records that arrived are merged into it. A kept copy one of whose
    // twins is named in `arrived` (changed or deleted by another device) and of which no equal copy is left is put
    // back under its own identifier and saved, so its insertion goes to the cloud as a local one does. A copy
    // whose twins all went otherwise (a user here removed them), whose contact is gone, or that is back already,
    // is forgotten. Returns the identifiers put back.
    static QStringList restoreWhereTwinsLeft(platform::store::ManagedObjectContext *mainContext,
                                             const QSet<QString> &arrived);
};
