/*
 * Stores, for records deleted here, which equal copies were kept, as one map in the metadata of
 * the context's first persistent store. Two filters decide what is worth noting: whether the
 * deleted object qualifies, and which of its equals really stay. Each change reads the whole map,
 * alters it and writes it back under a single mutex, so that concurrent callers do not overwrite
 * each other's notes.
 */
#include "QuendelKit/QDCloudKit/QDCloudKeptCopies.h"

#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"
#include "QuendelKit/Entities/CloudDuplicateCheckSupport.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"

#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QVariantMap>

#include <mutex>

using platform::core::QDError;
using platform::store::ManagedObjectContext;

namespace {

// The notes are read, changed and written back by the save listener and by the sync at once.
std::mutex &notesMutex()
{
    // A local static is created on first use, and the language makes that creation thread-safe.
    static std::mutex mutex;
    return mutex;
}

// The store may be null while the coordinator is set, so users check the store first; a store
// implies a coordinator.
struct StoreOfContext
{
    std::shared_ptr<platform::store::StoreCoordinator> coordinator;
    std::shared_ptr<platform::store::PersistentStore> store;
};

StoreOfContext storeOf(ManagedObjectContext *context)
{
    StoreOfContext found;
    found.coordinator = context ? context->persistentStoreCoordinator() : nullptr;
    if (!found.coordinator)
        return found;
    const auto stores = found.coordinator->persistentStores();
    if (!stores.isEmpty())
        found.store = stores.first();
    return found;
}

// The caller holds the notes mutex. A missing store or metadata entry reads as no notes.
QDCloudKeptCopies::Notes readLocked(const StoreOfContext &where)
{
    QDCloudKeptCopies::Notes notes;
    if (!where.store)
        return notes;
    const QVariantMap stored =
        where.coordinator->metadataForPersistentStore(where.store).value(QDCloudKeptCopies::MetadataKey).toMap();
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        const QStringList kept = it.value().toStringList();
        // An entry without a name or without kept copies says nothing, so it is dropped here and
        // disappears from the store with the next write.
        if (!it.key().isEmpty() && !kept.isEmpty())
            notes.insert(it.key(), kept);
    }
    return notes;
}

bool writeLocked(const StoreOfContext &where, const QDCloudKeptCopies::Notes &notes, QDError *error)
{
    // Reading treats a missing store as empty, but writing must fail, or the caller would believe
    // its notes were kept.
    if (!where.store) {
        if (error)
            *error = QDError::withDescription(QuendelCloudKitErrorDomain, QDCloudKitErrors::LocalProcessingError,
                                              QStringLiteral("The journal's store is not open"));
        return false;
    }
    QVariantMap stored;
    for (auto it = notes.cbegin(); it != notes.cend(); ++it)
        stored.insert(it.key(), it.value());
    // The whole value is replaced, so the notes passed in must be complete. An empty set is
    // written as a null value, which reads back as no notes.
    return where.coordinator->setMetadataValue(QDCloudKeptCopies::MetadataKey,
                                               stored.isEmpty() ? QVariant() : QVariant(stored), where.store, error);
}

// A detail that has been in the cloud, deleted on its own: a detail that goes with its contact leaves no copy
// behind, and its contact's details are not looked up.
CloudDuplicateCheckSupport *noteableDetail(platform::store::ManagedObject *deleted)
{
    auto *detail = dynamic_cast<CloudDuplicateCheckSupport *>(deleted);
    auto *record = dynamic_cast<NSManagedObjectQDBase *>(deleted);
    // An empty change tag means no cloud version of the record was ever stored with it.
    if (!detail || !record || record->cloudKitID().isEmpty() ||
        ManagedObjectCloudKit::ckRecordFromEncodedFields(record).recordChangeTag().isEmpty())
        return nullptr;
    const platform::store::ManagedObject *person = deleted->relatedObject(QStringLiteral("person"));
    return person && !person->isDeleted() ? detail : nullptr;
}

QStringList keptAmong(platform::store::ManagedObject *deleted, const QList<platform::store::ManagedObject *> &equal)
{
    QStringList kept;
    for (platform::store::ManagedObject *copy : equal) {
        const auto *record = dynamic_cast<NSManagedObjectQDBase *>(copy);
        // Only a copy that will still exist and can be named counts. With three equal details, one
        // being deleted and one without a cloud identifier, just the third is listed.
        if (copy == deleted || !record || record->isDeleted() || record->cloudKitRemotelyDeleted() ||
            record->cloudKitID().isEmpty())
            continue;
        kept.append(record->cloudKitID());
    }
    return kept;
}

} // namespace

QStringList QDCloudKeptCopies::copiesKeptFor(platform::store::ManagedObject *deleted)
{
    CloudDuplicateCheckSupport *detail = noteableDetail(deleted);
    // The check comes first, so the lookup of duplicates is spared for objects that would not be
    // noted anyway.
    return detail ? keptAmong(deleted, detail->duplicateRecords()) : QStringList();
}

QStringList QDCloudKeptCopies::copiesKeptFor(platform::store::ManagedObject *deleted,
                                             const QList<platform::store::ManagedObject *> &equal)
{
    return noteableDetail(deleted) ? keptAmong(deleted, equal) : QStringList();
}

QDCloudKeptCopies::Notes QDCloudKeptCopies::read(ManagedObjectContext *context)
{
    const std::lock_guard lock(notesMutex());
    return readLocked(storeOf(context));
}

bool QDCloudKeptCopies::note(ManagedObjectContext *context, const Notes &notes, QDError *error)
{
    if (notes.isEmpty())
        return true;
    // Held from the read to the write. The mutex is not recursive, so the code below must use the
    // locked helpers and not read().
    const std::lock_guard lock(notesMutex());
    const StoreOfContext where = storeOf(context);
    Notes all = readLocked(where);
    for (auto it = notes.cbegin(); it != notes.cend(); ++it)
        all.insert(it.key(), it.value());
    return writeLocked(where, all, error);
}

bool QDCloudKeptCopies::forget(ManagedObjectContext *context, const QSet<QString> &deleted, QDError *error)
{
    if (deleted.isEmpty())
        return true;
    const std::lock_guard lock(notesMutex());
    const StoreOfContext where = storeOf(context);
    Notes all = readLocked(where);
    const qsizetype before = all.size();
    for (const QString &name : deleted)
        all.remove(name);
    // An unchanged count means none of the names had a note, so the write is spared and the call
    // succeeds, also when no store is open.
    return all.size() == before || writeLocked(where, all, error);
}

bool QDCloudKeptCopies::forgetAll(ManagedObjectContext *context, QDError *error)
{
    const std::lock_guard lock(notesMutex());
    const StoreOfContext where = storeOf(context);
    // With nothing noted there is nothing to write, and the call succeeds.
    return readLocked(where).isEmpty() || writeLocked(where, {}, error);
}
