#pragma once

#include <QString>

#include <functional>

namespace platform::store {
class ManagedObject;
}

// Removes the file of a deleted record only once the deletion is saved in a context that writes the store:
// a deletion in an editor that is then discarded, or a save that fails, leaves the file in place. The file is
// noted on the disk before the save writes the deletion, so that a program stopped between the save and the
// removal leaves the next run a note of it.
class DeferredFileRemoval
{
public:
    // Runs `removal` on the queue of the context whose save wrote the record's deletion. A record that was
    // never saved has no stored counterpart, so its deletion never reaches the store and nothing runs. `entity`
    // and `fileName` name the file the removal takes.
    static void removeAfterDeletionIsSaved(const platform::store::ManagedObject &object, const QString &entity,
                                           const QString &fileName, std::function<void()> removal);
    // Runs on the saving context's queue once its save wrote the deletions, before their files are removed,
    // with the path of the save's note.
    static void setAfterSaveHookForTesting(std::function<void(const QString &note)> hook);
    // How many removals wait for their deletion to be saved.
    static int pendingCount();
};
