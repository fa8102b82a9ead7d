/*
 * Keeps copies deleted as duplicates in a list in the metadata of the context's first store, and
 * revives one when a twin it gave way to arrives changed or deleted and no equal copy remains. An
 * entry has to be made while the object still exists; it is then appended under a lock shared by
 * the readers and writers of the list. The restore judges the entries against the main context,
 * saves the revived copies together, and takes finished entries off the list only after that save
 * has succeeded.
 */
#include "QuendelKit/QDCloudKit/QDCloudRemovedDuplicates.h"

#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/CloudDuplicateCheckSupport.h"
#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"

#include "platform/cloud/RecordCodec.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QCborValue>
#include <QVariantList>
#include <QVariantMap>

#include <mutex>

using platform::core::QDError;
using platform::store::ManagedObjectContext;

namespace {

const QString EntityKey = QStringLiteral("entity");
const QString RemovedKey = QStringLiteral("removed");
const QString PersonKey = QStringLiteral("person");
const QString TwinsKey = QStringLiteral("twins");
const QString RecordKey = QStringLiteral("record");

// One list, read, changed and written back: the engine's operations may remember and restore at once.
std::mutex &listMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Gives the first store of the context's coordinator, or null when there is no context, no
// coordinator or no open store. The coordinator is handed out as well, because the callers read
// and write the metadata through it.
std::shared_ptr<platform::store::PersistentStore> storeOf(ManagedObjectContext *context,
                                                          std::shared_ptr<platform::store::StoreCoordinator> *coordinator)
{
    *coordinator = context ? context->persistentStoreCoordinator() : nullptr;
    if (!*coordinator)
        return nullptr;
    const auto stores = (*coordinator)->persistentStores();
    return stores.isEmpty() ? nullptr : stores.first();
}

QVariantList readList(ManagedObjectContext *context)
{
    std::shared_ptr<platform::store::StoreCoordinator> coordinator;
    const auto store = storeOf(context, &coordinator);
    if (!store)
        return {};
    // A store that has no list yet yields an empty one, since a missing value converts to an empty
    // list. The first use therefore needs no set-up.
    return coordinator->metadataForPersistentStore(store).value(QDCloudRemovedDuplicates::MetadataKey).toList();
}

bool writeList(ManagedObjectContext *context, const QVariantList &list, QDError *error)
{
    std::shared_ptr<platform::store::StoreCoordinator> coordinator;
    const auto store = storeOf(context, &coordinator);
    if (!store) {
        if (error)
            *error = QDError::withDescription(QuendelCloudKitErrorDomain, QDCloudKitErrors::LocalProcessingError,
                                              QStringLiteral("The journal's store is not open"));
        return false;
    }
    return coordinator->setMetadataValue(QDCloudRemovedDuplicates::MetadataKey,
                                         list.isEmpty() ? QVariant() : QVariant(list), store, error);
}

} // namespace

QVariantMap QDCloudRemovedDuplicates::entryFor(NSManagedObjectQDBase *removed, const QStringList &twins)
{
    QVariantMap entry;
    ManagedObjectContext *context = removed ? removed->managedObjectContext() : nullptr;
    if (!context)
        return entry;
    context->performAndWait([&] {
        // The contact is reached through the relation, so this has to run before the deletion cuts
        // it.
        auto *person = dynamic_cast<NSManagedObjectQDBase *>(removed->relatedObject(PersonKey));
        const platform::cloud::Record record =
            NSManagedObjectQDBaseCloudRecord::recordToInsert(removed, platform::cloud::RecordZoneID());
        // Both identifiers are needed later: one to find the contact again, the other to tell
        // whether the copy is already back. If either is missing, or no record could be made, the
        // map stays empty.
        if (!person || person->cloudKitID().isEmpty() || removed->cloudKitID().isEmpty() || record.isNull())
            return;
        entry = {{EntityKey, removed->entityName()},
                 {RemovedKey, removed->cloudKitID()},
                 {PersonKey, person->cloudKitID()},
                 {TwinsKey, twins},
                 {RecordKey, platform::cloud::RecordCodec::encodeRecord(record).toCbor()}};
    });
    return entry;
}

bool QDCloudRemovedDuplicates::remember(ManagedObjectContext *context, const QVariantList &entries, QDError *error)
{
    if (entries.isEmpty())
        return true;
    // The lock spans the read and the write. Otherwise two callers could read the same list and
    // the later write would drop the other's entries.
    const std::lock_guard lock(listMutex());
    return writeList(context, readList(context) + entries, error);
}

QStringList QDCloudRemovedDuplicates::restoreWhereTwinsLeft(ManagedObjectContext *mainContext,
                                                           const QSet<QString> &arrived)
{
    QStringList restored;
    if (!mainContext || arrived.isEmpty())
        return restored;
    QVariantList list;
    {
        const std::lock_guard lock(listMutex());
        list = readList(mainContext);
    }
    if (list.isEmpty())
        return restored;
    // The list is not held while the copies are saved: the save's own observers may reach the engine, which
    // adds to the list. So what is forgotten is taken out of the list as it is by then.
    QSet<QString> forgotten;
    QList<platform::store::ManagedObject *> putBack;
    for (const QVariant &item : list) {
        const QVariantMap entry = item.toMap();
        const QString removedID = entry.value(RemovedKey).toString();
        auto *person = dynamic_cast<Person *>(
            ManagedObjectContextCloudKit::objectWithCloudID(mainContext, entry.value(PersonKey).toString()));
        // An entry is finished when it names no copy, when its contact is no longer in the
        // context, or when the copy is already there again.
        if (removedID.isEmpty() || !person || ManagedObjectContextCloudKit::objectWithCloudID(mainContext, removedID)) {
            forgotten.insert(removedID);
            continue;
        }
        const QStringList twins = entry.value(TwinsKey).toStringList();
        bool twinLeft = false;
        bool twinArrived = false;
        // With twins A and B, `arrived` holding B, and B deleted, both flags end up true: A is
        // still present and B was touched. The entry then goes on to the comparison below rather
        // than being settled by the flags alone.
        for (const QString &twin : twins) {
            twinLeft = twinLeft || ManagedObjectContextCloudKit::objectWithCloudID(mainContext, twin);
            twinArrived = twinArrived || arrived.contains(twin);
        }
        // No twin is among the arrivals. The entry stays while at least one twin is still present,
        // and is dropped once none is.
        if (!twinArrived) {
            if (!twinLeft)
                forgotten.insert(removedID);
            continue;
        }
        // A twin was changed or deleted elsewhere: the copy comes back unless an equal one is left.
        QDError decodeError;
        const auto record = platform::cloud::RecordCodec::decodeRecord(
            QCborValue::fromCbor(entry.value(RecordKey).toByteArray()), &decodeError);
        // An entry that cannot be decoded, or whose record type differs from the entity noted with
        // it, would fail the same way next time, so it is dropped and not retried.
        if (!record || record->recordType() != entry.value(EntityKey).toString()) {
            QDLogError(QStringLiteral("QDCloudRemovedDuplicates: the removed duplicate %1 cannot be read back = %2")
                           .arg(removedID, decodeError.toString()));
            forgotten.insert(removedID);
            continue;
        }
        NSManagedObjectQDBase *copy = nullptr;
        bool needed = false;
        // The copy is really inserted, filled and tied to its contact before the duplicate check
        // is asked about it. It is a trial object: if it turns out not to be needed, it is deleted
        // again before anything is saved.
        mainContext->performAndWait([&] {
            copy = NSManagedObjectQDBaseCloudRecord::insertObjectForRecordType(mainContext, record->recordType());
            if (!copy)
                return;
            NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithCKRecord(copy, *record);
            copy->setRelatedObject(PersonKey, person);
            auto *detail = dynamic_cast<CloudDuplicateCheckSupport *>(copy);
            // An object whose class does not offer the duplicate check counts as not needed and is
            // not revived.
            needed = detail && !detail->checkIfDuplicateRecord();
            if (!needed)
                mainContext->deleteObject(copy);
        });
        if (needed) {
            QDLogInfo(QStringLiteral("QDCloudRemovedDuplicates: %1 is put back: the copy kept in its place is gone")
                          .arg(removedID));
            putBack.append(copy);
            restored.append(removedID);
            forgotten.insert(removedID);
        } else if (!twinLeft) {
            // An equal copy exists under another identifier and no listed twin is left, so the
            // entry is finished. While a twin remains the entry is kept, as that twin may still
            // change later.
            forgotten.insert(removedID);
        }
    }
    if (!putBack.isEmpty()) {
        QDError saveError;
        bool saved = false;
        mainContext->performAndWait([&] { saved = mainContext->save(&saveError); });
        if (!saved) {
            // Nothing is forgotten: the copies are tried again when a twin's change arrives.
            QDLogError(QStringLiteral("QDCloudRemovedDuplicates: the removed duplicates could not be put back = %1")
                           .arg(saveError.toString()));
            // The unsaved copies are taken out of the context again, or its next save would write
            // them although this call reported nothing restored.
            mainContext->performAndWait([&] {
                for (platform::store::ManagedObject *copy : std::as_const(putBack))
                    mainContext->deleteObject(copy);
            });
            return {};
        }
    }
    if (!forgotten.isEmpty()) {
        const std::lock_guard lock(listMutex());
        QVariantList kept = readList(mainContext);
        // Entries are matched by the removed copy's identifier, so one that was noted twice goes
        // in a single pass, while entries added since the first read stay.
        kept.removeIf([&](const QVariant &item) { return forgotten.contains(item.toMap().value(RemovedKey).toString()); });
        QDError writeError;
        // A failed write is only logged, because the copies are already saved. Their entries are
        // dropped on a later pass, when the copies are found present.
        if (!writeList(mainContext, kept, &writeError))
            QDLogError(QStringLiteral("QDCloudRemovedDuplicates: the list of removed duplicates could not be written "
                                      "= %1")
                           .arg(writeError.toString()));
    }
    return restored;
}
