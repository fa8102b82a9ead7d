#pragma once

#include "platform/core/QDError.h"
#include "platform/store/ManagedObjectID.h"

#include <QVariant>

#include <functional>
#include <vector>

namespace platform::store {

class EntityDescription;
class ManagedObject;
class ManagedObjectContext;

// A save as its companion sees it, inside the save's transaction once the save's own rows are written.
struct CompanionSave
{
    const std::vector<ManagedObject *> &inserted;
    const std::vector<ManagedObject *> &updated;
    const std::vector<ManagedObject *> &deleted;
    // The identifier a new object of this save takes when the save commits.
    std::function<ManagedObjectID(const ManagedObject *)> identifierAfterSave;
};

// New rows of one entity that has no relationships, each row's values by attribute index (an invalid value, or
// a row shorter than the entity's attributes, stores null).
struct CompanionRows
{
    const EntityDescription *entity = nullptr;
    std::vector<std::vector<QVariant>> rows;
};

// Rows that another part of the program keeps about a context's saves (a queue of the changes to send
// elsewhere, say) go into the save's own transaction: they reach the file exactly when the save does, never for
// a save that failed, and a crash cannot leave a save without them. It also spares a transaction of their own.
// Both calls run on the saving context's queue; rowsForSave returning false fails the whole save with its error.
struct SaveCompanion
{
    std::function<bool(const CompanionSave &, CompanionRows &, platform::core::QDError *)> rowsForSave;
    // Once the transaction is over: whether the rows went into the file with the save.
    std::function<void(bool committed)> saveEnded;
    // Who set it: removeSaveCompanion takes away only its own.
    const void *owner = nullptr;
};

// Sets the companion of every later save of the context, in place of any other; only a context attached to a
// coordinator writes its rows.
void setSaveCompanion(ManagedObjectContext &context, SaveCompanion companion);
// Removes the context's companion when the owner set it.
void removeSaveCompanion(ManagedObjectContext &context, const void *owner);
bool hasSaveCompanion(const ManagedObjectContext &context);

} // namespace platform::store
