/*
 * Holds file removals back until the deletion of their record has been saved, so an abandoned
 * deletion leaves the files in place. A removal is registered under the record's object ID; the
 * will-save notice notes the files about to go, and the did-save notice runs the removals and then
 * forgets the note. One mutex guards the registry and the notes, and it is released before
 * PendingFileRemovals or a removal is called.
 */
#include "QuendelKit/Entities/DeferredFileRemoval.h"
#include "QuendelKit/Entities/PendingFileRemovals.h"

#include "platform/core/NotificationCenter.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreNotifications.h"

#include <QHash>

#include <mutex>

using platform::store::ManagedObjectContext;

namespace {

std::function<void(const QString &)> &afterSaveHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

std::mutex registryMutex;

struct Removal
{
    QString entity;
    QString fileName;
    std::function<void()> remove;
};

// Keyed by the text of the object ID's URI. Registering the same record twice keeps only the later
// removal.
QHash<QString, Removal> &registry()
{
    static QHash<QString, Removal> pending;
    return pending;
}

// The note each saving context wrote before its save, removed once the save's removals ran. A save that failed
// leaves its note here until the context saves again: the records are still there, so the note removes nothing.
QHash<const ManagedObjectContext *, QString> &notesOfSaves()
{
    static QHash<const ManagedObjectContext *, QString> notes;
    return notes;
}

void noteRemovalsOfSave(const platform::core::Notification &notification)
{
    const auto *context = static_cast<const ManagedObjectContext *>(notification.object);
    // Saving a child context only passes its changes up to the parent, so the files must wait for
    // the save of the context that has none.
    if (!context || context->parentContext())
        return;
    PendingFileRemovals::NamedFiles files;
    QString earlier;
    {
        std::lock_guard lock(registryMutex);
        // Taking the note of an earlier failed save leaves at most one note per context. Deletions
        // that are still pending are noted afresh below.
        earlier = notesOfSaves().take(context);
        if (!registry().isEmpty())
            for (const platform::store::ManagedObject *object : context->deletedObjects()) {
                // Entries are only read here and stay registered, because this save can still
                // fail.
                const auto it = registry().constFind(object->objectID().URIRepresentation().toString());
                if (it != registry().constEnd())
                    files.append({it->entity, it->fileName});
            }
    }
    PendingFileRemovals::forget(earlier);
    if (files.isEmpty())
        return;
    // Made before the store is written: if the program ends after the save but before the removals
    // finish, the note still names the files.
    const QString note = PendingFileRemovals::note(files);
    std::lock_guard lock(registryMutex);
    notesOfSaves().insert(context, note);
}

void runSavedRemovals(const platform::core::Notification &notification)
{
    const auto *context = static_cast<const ManagedObjectContext *>(notification.object);
    if (!context || context->parentContext())
        return;
    const auto changes = platform::store::SaveChanges::fromNotification(notification);
    if (!changes)
        return;
    std::vector<std::function<void()>> due;
    QString note;
    {
        std::lock_guard lock(registryMutex);
        note = notesOfSaves().take(context);
        if (registry().isEmpty() && note.isEmpty())
            return;
        for (const platform::store::ManagedObjectID &id : changes->deletedIDs()) {
            auto it = registry().find(id.URIRepresentation().toString());
            if (it != registry().end()) {
                // Moved out and erased under the lock, so each registration runs at most once. If
                // records A and B were deleted and only A is registered, one removal is due.
                due.push_back(std::move(it->remove));
                registry().erase(it);
            }
        }
    }
    if (!due.empty() && afterSaveHook())
        afterSaveHook()(note);
    // Runs without the lock, since a removal that registered another one would otherwise deadlock
    // on the mutex.
    for (const auto &removal : due)
        removal();
    PendingFileRemovals::forget(note);
}

void observeSaves()
{
    static std::once_flag once;
    // The null object subscribes to the saves of every context, so one registration serves the
    // whole process.
    std::call_once(once, [] {
        platform::core::NotificationCenter::defaultCenter().addObserver(
            platform::store::ManagedObjectContextWillSaveNotification, nullptr, noteRemovalsOfSave);
        platform::core::NotificationCenter::defaultCenter().addObserver(
            platform::store::ManagedObjectContextDidSaveNotification, nullptr, runSavedRemovals);
    });
}

} // namespace

void DeferredFileRemoval::removeAfterDeletionIsSaved(const platform::store::ManagedObject &object,
                                                     const QString &entity, const QString &fileName,
                                                     std::function<void()> removal)
{
    // A temporary ID is replaced when its record is first saved and could not be matched later.
    // The removal is dropped without being called.
    if (object.objectID().isTemporaryID())
        return;
    // The observers go in before the entry, so a save on another thread cannot slip between the
    // two unobserved.
    observeSaves();
    std::lock_guard lock(registryMutex);
    registry().insert(object.objectID().URIRepresentation().toString(), {entity, fileName, std::move(removal)});
}

void DeferredFileRemoval::setAfterSaveHookForTesting(std::function<void(const QString &note)> hook)
{
    afterSaveHook() = std::move(hook);
}

int DeferredFileRemoval::pendingCount()
{
    std::lock_guard lock(registryMutex);
    return int(registry().size());
}
