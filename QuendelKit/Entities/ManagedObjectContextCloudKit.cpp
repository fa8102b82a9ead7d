#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"

#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/core/Clock.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreCoordinator.h"

#include <QRandomGenerator>
#include <QUuid>

#include <mutex>

using platform::store::FetchRequest;
using platform::store::ManagedObject;
using platform::store::ManagedObjectContext;
using platform::store::Predicate;

namespace {

// A new UUID whose first 48 bits are the time in milliseconds and the next 12 a count within the millisecond
// (version 7), the other 62 random. Every synced table and the outgoing queue index records by this name: names
// made one after the other sort one after the other (upper-case hexadecimal sorts as the number), so a save of
// hundreds of new records adds to the end of those indexes instead of rewriting nearly every page of them, as
// purely random names did. The time is no secret: every record carries its creation date to the cloud anyway.
QUuid timeOrderedUuid()
{
    static std::mutex mutex;
    static qint64 lastMs = 0;
    static quint16 count = 0;
    qint64 ms = platform::core::Clock::now().toMSecsSinceEpoch();
    {
        const std::lock_guard lock(mutex);
        // Names stay in order when the clock steps back or more than 4,096 are made in one millisecond.
        if (ms <= lastMs) {
            ms = lastMs;
            if (++count > 0x0FFF) {
                ++ms;
                count = 0;
            }
        } else {
            count = 0;
        }
        lastMs = ms;
    }
    QRandomGenerator *random = QRandomGenerator::system();
    const quint64 low = random->generate64();
    const uint data1 = uint(quint64(ms) >> 16);
    const ushort data2 = ushort(ms & 0xFFFF);
    const ushort data3 = ushort(0x7000 | count);
    uchar data4[8];
    for (int i = 0; i < 8; ++i)
        data4[i] = uchar(low >> (8 * (7 - i)));
    data4[0] = uchar(0x80 | (data4[0] & 0x3F)); // the variant of RFC 4122
    return QUuid(data1, data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
}

} // namespace

QString ManagedObjectContextCloudKit::generateCloudKitIDForEntityName(const QString &entityName)
{
    return QStringLiteral("%1.%2").arg(entityName, timeOrderedUuid().toString(QUuid::WithoutBraces).toUpper());
}

QString ManagedObjectContextCloudKit::entityNameForCloudID(const QString &cloudID)
{
    const qsizetype point = cloudID.indexOf(QLatin1Char('.'));
    return point < 0 ? cloudID : cloudID.left(point);
}

namespace {
const platform::store::ManagedObjectModel *modelOf(ManagedObjectContext *context)
{
    if (auto coordinator = context->persistentStoreCoordinator())
        return coordinator->managedObjectModel().get();
    for (auto parent = context->parentContext(); parent; parent = parent->parentContext()) {
        if (auto coordinator = parent->persistentStoreCoordinator())
            return coordinator->managedObjectModel().get();
    }
    return nullptr;
}
} // namespace

ManagedObject *ManagedObjectContextCloudKit::objectWithCloudID(ManagedObjectContext *context, const QString &cloudID)
{
    if (!context || cloudID.isEmpty())
        return nullptr;
    ManagedObject *found = nullptr;
    context->performAndWait([&] {
        const QString entityName = entityNameForCloudID(cloudID);
        const platform::store::ManagedObjectModel *model = modelOf(context);
        // An identifier from another device may name an entity this model lacks; that is "not found".
        if (!model || !model->entity(entityName))
            return;
        FetchRequest request(entityName);
        request.setPredicate(
            std::make_shared<Predicate>(Predicate::equal(NSManagedObjectQDBase::CloudKitIDKey, cloudID)));
        request.setFetchLimit(1);
        platform::core::QDError error;
        const QList<ManagedObject *> results = context->executeFetchRequest(request, &error);
        if (error)
            QDLogError(QStringLiteral("objectWithCloudID: fetch failed for %1: %2").arg(cloudID, error.toString()));
        if (!results.isEmpty())
            found = results.first();
    });
    return found;
}

QHash<QString, ManagedObject *> ManagedObjectContextCloudKit::objectsWithCloudIDs(ManagedObjectContext *context,
                                                                                const QStringList &cloudIDs,
                                                                                const QHash<QString, QStringList> &prefetch)
{
    QHash<QString, ManagedObject *> found;
    if (!context)
        return found;
    // Well under the statement's limit on bound values, and large enough that a download's pass makes few fetches.
    constexpr qsizetype Chunk = 500;
    context->performAndWait([&] {
        const platform::store::ManagedObjectModel *model = modelOf(context);
        QHash<QString, QVariantList> byEntity;
        for (const QString &cloudID : cloudIDs) {
            if (cloudID.isEmpty() || found.contains(cloudID))
                continue;
            found.insert(cloudID, nullptr);
            const QString entityName = entityNameForCloudID(cloudID);
            if (model && model->entity(entityName))
                byEntity[entityName].append(cloudID);
        }
        for (auto entry = byEntity.cbegin(); entry != byEntity.cend(); ++entry) {
            const QVariantList &ids = entry.value();
            for (qsizetype start = 0; start < ids.size(); start += Chunk) {
                FetchRequest request(entry.key());
                request.setPredicate(std::make_shared<Predicate>(
                    Predicate::in(NSManagedObjectQDBase::CloudKitIDKey, ids.mid(start, Chunk))));
                request.setRelationshipKeyPathsForPrefetching(prefetch.value(entry.key()));
                platform::core::QDError error;
                const QList<ManagedObject *> results = context->executeFetchRequest(request, &error);
                if (error)
                    QDLogError(QStringLiteral("objectsWithCloudIDs: fetch failed for %1 %2 records: %3")
                                   .arg(std::min(Chunk, ids.size() - start))
                                   .arg(entry.key(), error.toString()));
                for (ManagedObject *object : results) {
                    const QString cloudID = object->value(NSManagedObjectQDBase::CloudKitIDKey).toString();
                    // Two records under one identifier: the first the store gives wins, as a single lookup's would.
                    auto slot = found.find(cloudID);
                    if (slot != found.end() && !slot.value())
                        slot.value() = object;
                }
            }
        }
    });
    return found;
}

platform::store::ManagedObject *ManagedObjectContextCloudKit::objectWithURI(platform::store::ManagedObjectContext *context,
                                                                         const QUrl &uri)
{
    if (!context)
        return nullptr;
    platform::store::ManagedObject *found = nullptr;
    context->performAndWait([&] {
        const auto coordinator = context->persistentStoreCoordinator();
        const platform::store::ManagedObjectID id =
            coordinator ? coordinator->managedObjectIDForURIRepresentation(uri) : platform::store::ManagedObjectID();
        if (id.isNull())
            return;
        // existingObjectWithID reads the store for an object not yet loaded, so a deleted record gives nothing
        // rather than an empty stand-in.
        found = context->existingObjectWithID(id);
        if (found && found->isDeleted())
            found = nullptr;
    });
    return found;
}

QStringList ManagedObjectContextCloudKit::ckDesiredKeysForEntity(const platform::store::EntityDescription &entity)
{
    static const QStringList bookkeeping{NSManagedObjectQDBase::CloudKitIDKey, QStringLiteral("cloudKitFields"),
                                         NSManagedObjectQDBase::ModifiedAtKey, NSManagedObjectQDBase::CreatedAtKey,
                                         NSManagedObjectQDBase::CloudKitRemotelyDeletedKey};
    // Synced entities keep their kept-out names with their cloud-record hooks, so no object has to be made
    // to ask for them.
    QStringList keptOut;
    if (entity.attribute(NSManagedObjectQDBase::CloudKitIDKey)) {
        if (const auto hooks = NSManagedObjectQDBaseCloudRecord::hooksForEntity(entity.name()))
            keptOut = hooks->removeAttributesFromSyncFields;
    }
    QStringList keys;
    for (const platform::store::AttributeDescription &attribute : entity.attributes()) {
        if (attribute.transient || bookkeeping.contains(attribute.name) || keptOut.contains(attribute.name))
            continue;
        keys << attribute.name;
    }
    return keys;
}
