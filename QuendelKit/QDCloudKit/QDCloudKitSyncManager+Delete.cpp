// Deleting this user's synced data from the cloud: the subscriptions go, a shared team's record is marked so
// that the other devices switch off, and the data zone is deleted with every record in it. The caller learns
// whether the zone is really gone: a new first upload over data still in the cloud would mix two journals.
// Also the participant side of shared teams, which this cloud service cannot offer.

#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/LabelAdditions.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordZonesOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordZonesOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudQueryOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitMembershipPublicRecord.h"
#include "QuendelKit/QDCloudKit/QDCloudKitNotificationsManager.h"

#include "platform/cloud/CloudError.h"

#include <atomic>
#include <mutex>

using platform::core::BlockOperation;
using platform::core::Operation;
using platform::core::QDError;
namespace cloud = platform::cloud;

namespace {

// What the zone fetch found, handed on to the deletion; each operation runs after the one before.
struct ZonesToDelete
{
    std::mutex mutex;
    QList<cloud::RecordZoneID> zoneIDs;
    QDError error;
};

// A zone that is not there needs no deleting; any other failure leaves the cloud data as it was.
bool isMissingZone(const QDError &error)
{
    if (error.isNull())
        return false;
    if (error.code() == cloud::ZoneNotFound || error.code() == cloud::UserDeletedZone)
        return true;
    const cloud::ZoneErrors items = cloud::CloudErrors::zoneErrors(error);
    if (items.isEmpty())
        return false;
    for (const QDError &item : items) {
        if (item.code() != cloud::ZoneNotFound && item.code() != cloud::UserDeletedZone)
            return false;
    }
    return true;
}

} // namespace

void QDCloudKitSyncManager::deleteCloudKitContainerWithCompletionHandler(std::function<void(const QDError &error)> handler)
{
    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: deleteCloudKitContainer started"));
    // The membership record says the cloud data was deleted only once it was: a deletion that failed leaves
    // the data, and the record, as they were.
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    auto recorded = [weak, handler = std::move(handler)](const QDError &error) {
        auto self = weak.lock();
        if (error.isNull() && self) {
            self->queuePublicRecordUpdate(QDCloudKitMembershipPublicRecord::DeletedCloudData, nullptr);
            // This device synced with the zone that is now gone: left on, its next save would meet the missing
            // zone and be told the data was deleted from another device. Its sync ends here, its data stays.
            if (self->m_cloudKitUserState.load() != 0) {
                QDLogInfo(QStringLiteral("QDCloudKitSyncManager: deleteCloudKitContainer - switching this device off"));
                self->turnOffCloudKitSyncWithForcedDisable(false, [handler, error] {
                    if (handler)
                        handler(error);
                });
                return;
            }
        }
        if (handler)
            handler(error);
    };
    const std::vector<std::shared_ptr<Operation>> operations =
        operationToDeleteAllDataForCloudKitUserState(1, std::move(recorded));
    // After what the queue already holds: a sync still running (the launch's, say) would otherwise meet the
    // zone gone before this device is switched off, and tell the user it was deleted from another device.
    // Each of them, as some run side by side.
    if (const auto held = m_operationQueue->operations(); !held.empty())
        for (const std::shared_ptr<Operation> &operation : operations)
            operation->addDependency(held.back());
    m_operationQueue->addOperations(operations, false);
}

std::vector<std::shared_ptr<Operation>>
QDCloudKitSyncManager::operationToDeleteAllDataForCloudKitUserState(quint64 state,
                                                                    std::function<void(const QDError &error)> handler)
{
    const InfoPtr info = state == 2 ? QDCloudKitDatabaseInformation::initWithShareOwner()
                                    : QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase();
    const cloud::DatabaseScope database = info->userCloudDatabase().value_or(cloud::DatabaseScope::Private);

    std::vector<std::shared_ptr<Operation>> list;
    QDCloudKitNotificationsManager notifications(m_mainContext);
    const auto subscriptions = notifications.operationsToRemoveAllExistingSubscriptionsFromDatabase(info);
    list.insert(list.end(), subscriptions.begin(), subscriptions.end());

    const auto marking = updateTeamRecordOperationsWithInitialDatabase(info);
    if (!list.empty() && !marking.empty())
        marking.front()->addDependency(list.back());
    list.insert(list.end(), marking.begin(), marking.end());

    const cloud::RecordID share = info->shareRecordID();
    const cloud::RecordZoneID zoneID = !share.isNull()            ? share.zoneID()
                                       : info->privateRecordZone() ? info->privateRecordZone()->zoneID
                                                                   : cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName);

    auto found = std::make_shared<ZonesToDelete>();
    auto fetch = std::make_shared<CloudFetchRecordZonesOperation>(QList<cloud::RecordZoneID>{zoneID});
    fetch->setContainer(info->defaultQDCloudKitContainer());
    fetch->setDatabase(database);
    fetch->setName(QStringLiteral("DeleteCloudKitContainerFetchZones"));
    fetch->fetchRecordZonesCompletionBlock = [found](const QList<cloud::RecordZone> &zones, const QDError &error) {
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: deleteCloudKitContainer - fetched zones = %1").arg(zones.size()));
        std::lock_guard lock(found->mutex);
        if (!error.isNull() && !isMissingZone(error)) {
            QDLogError(QStringLiteral("🚨🚨 operationToDeleteAllDataForCloudKitUserState: operationError = %1 🚨🚨")
                           .arg(error.toString()));
            found->error = error;
            return;
        }
        for (const cloud::RecordZone &zone : zones) {
            // The default zone cannot be deleted and holds none of the synced data.
            if (zone.zoneID.zoneName() != cloud::DefaultZoneName)
                found->zoneIDs.append(zone.zoneID);
        }
    };
    if (!marking.empty())
        fetch->addDependency(marking.back());
    else if (!list.empty())
        fetch->addDependency(list.back());

    // Called once: by the deletion's answer, or by a cancelled deletion that never asked.
    auto called = std::make_shared<std::atomic<bool>>(false);
    auto finish = std::make_shared<std::function<void(const QDError &)>>(
        [called, handler = std::move(handler)](const QDError &error) {
            if (!called->exchange(true) && handler)
                handler(error);
        });
    auto modify = std::make_shared<CloudModifyRecordZonesOperation>(QList<cloud::RecordZoneID>{},
                                                                     QList<cloud::RecordZoneID>{});
    modify->setContainer(info->defaultQDCloudKitContainer());
    modify->setDatabase(database);
    modify->setName(QStringLiteral("DeleteCloudKitContainerDeleteZones"));
    modify->modifyRecordZonesCompletionBlock = [found, finish](const QList<cloud::RecordZone> &,
                                                               const QList<cloud::RecordZoneID> &deleted,
                                                               const QDError &error) {
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: deleteCloudKitContainer - deleted zones = %1").arg(deleted.size()));
        if (!error.isNull())
            QDLogError(QStringLiteral("🚨🚨 operationToDeleteAllDataForCloudKitUserState - error = %1 🚨🚨")
                           .arg(error.toString()));
        QDError result = error;
        if (result.isNull()) {
            std::lock_guard lock(found->mutex);
            result = found->error;
        }
        (*finish)(result);
    };

    const std::weak_ptr<CloudModifyRecordZonesOperation> weakModify = modify;
    auto handOver = BlockOperation::create([found, weakModify] {
        const auto target = weakModify.lock();
        std::lock_guard lock(found->mutex);
        if (target && !found->zoneIDs.isEmpty())
            target->setZoneIDsToDelete(found->zoneIDs);
    });
    handOver->setName(QStringLiteral("DeleteCloudKitContainerBlock"));
    handOver->addDependency(fetch);
    modify->addDependency(handOver);

    // A graph cancelled before the deletion ran (a switch-off, a replaced manager) deleted nothing: the caller
    // hears so instead of waiting for ever.
    modify->setCompletionBlock([weakModify, finish] {
        const auto operation = weakModify.lock();
        if (!operation || operation->isCancelled())
            (*finish)(cloud::CloudErrors::make(cloud::OperationCancelled));
    });

    list.push_back(fetch);
    list.push_back(handOver);
    list.push_back(modify);
    return list;
}

std::vector<std::shared_ptr<Operation>>
QDCloudKitSyncManager::updateTeamRecordOperationsWithInitialDatabase(const InfoPtr &info)
{
    struct Slot
    {
        std::mutex mutex;
        cloud::Record record;
    };
    auto slot = std::make_shared<Slot>();
    const cloud::DatabaseScope database = info->userCloudDatabase().value_or(cloud::DatabaseScope::Private);

    auto save = std::make_shared<CloudModifyRecordsOperation>(QList<cloud::Record>{}, QList<cloud::RecordID>{});
    save->setContainer(info->defaultQDCloudKitContainer());
    save->setDatabase(database);
    save->setName(QStringLiteral("UpdateTeamRecordModifyOperation"));
    save->modifyRecordsCompletionBlock = [](const QList<cloud::Record> &, const QList<cloud::RecordID> &,
                                            const QDError &) {};

    const cloud::RecordZoneID zoneID = info->privateRecordZone() ? info->privateRecordZone()->zoneID
                                                                 : cloud::RecordZoneID();
    auto query = std::make_shared<CloudQueryOperation>(QDCloudKitDatabaseInformation::TeamRecordType, zoneID);
    query->setContainer(info->defaultQDCloudKitContainer());
    query->setDatabase(database);
    query->configuration().qualityOfService = cloud::QualityOfService::UserInitiated;
    query->setName(QStringLiteral("UpdateTeamRecordQueryOperation"));
    query->recordFetchedBlock = [slot](const cloud::Record &record) {
        if (record.recordType() != QDCloudKitDatabaseInformation::TeamRecordType)
            return;
        std::lock_guard lock(slot->mutex);
        slot->record = record;
    };
    query->queryCompletionBlock = [](const cloud::QueryCursor &, const QDError &) {};

    const std::weak_ptr<CloudModifyRecordsOperation> weakSave = save;
    auto mark = BlockOperation::create([slot, weakSave] {
        const auto target = weakSave.lock();
        std::lock_guard lock(slot->mutex);
        if (!target || slot->record.isNull())
            return;
        // Other devices read this value in their next data sync and switch themselves off.
        slot->record.setValue(QDCloudKitDataSyncOperation::UploadStartedField, QStringLiteral("Delete"));
        target->setRecordsToSave({slot->record});
    });
    mark->setName(QStringLiteral("UpdateTeamRecordBlockOperation"));
    mark->addDependency(query);
    save->addDependency(mark);
    return {query, mark, save};
}
