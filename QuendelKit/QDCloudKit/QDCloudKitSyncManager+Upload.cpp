// The first upload of the whole store into an empty cloud zone, and the checks that tell whether the cloud
// already holds this user's data.

#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/LabelAdditions.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordZonesOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordZonesOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifySubscriptionsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitNotificationsManager.h"
#include "QuendelKit/QDCloudKit/QDCloudKitUploadDatabaseOperation.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"
#include "platform/kvstore/KeyValueStore.h"
#include "platform/store/FetchRequest.h"

#include <atomic>
#include <mutex>

using platform::core::BlockOperation;
using platform::core::Operation;
using platform::core::QDError;
using platform::core::UserDefaults;
namespace cloud = platform::cloud;

// Queues one graph of operations in which each stage waits for the one before: empty the outgoing
// queue, create the private zone, replace the subscriptions, upload the store, run a first data
// sync. Sync is switched on at the very end, and only when neither the upload nor the data sync
// left an error. The handler then runs on the main thread; for a state other than 1 it runs at
// once on the caller's thread.
void QDCloudKitSyncManager::uploadDataForCloudKitUserState(quint64 state, std::function<void(const QDError &)> handler)
{
    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: uploadDataForCloudKitUserState started"));
    if (state != 1) {
        // Only the private database can be started by an upload here; the caller must not wait for ever.
        QDLogError(QStringLiteral("🚨🚨 QDCloudKitSyncManager: uploadDataForCloudKitUserState - state %1 cannot be "
                                  "uploaded 🚨🚨").arg(state));
        QDError error = QDCloudKitErrors::makeQDErrorWithError(QDError(), QDCloudKitErrors::UploadFailedError);
        error.setUserInfoValue(QDError::LocalizedDescriptionKey,
                               QStringLiteral("Only a private CloudSync database can be started by an upload."));
        if (handler)
            handler(error);
        return;
    }
    const InfoPtr info = QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase();
    // Set while the launch operations have not run. The success path below sets
    // m_hasLaunchOperationsBeenCalled itself, so after a finished upload the manager counts as
    // launched.
    if (!m_hasLaunchOperationsBeenCalled)
        m_ignoreUploadFlag = true;
    auto defaults = UserDefaults::standardUserDefaults();
    // Marks the upload as begun. The mark is removed in the success path below, so this method
    // leaves it in place when the upload fails or is cancelled.
    defaults->setObject(true, CloudKitStartedUploadKey);

    std::vector<std::shared_ptr<Operation>> graph;
    auto purge = deleteQDCloudItemsOperations();
    graph.push_back(purge);

    const auto subscriptions = operationsToChangeUserSubscriptionsForNewDatabase(info);
    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: subscriptionOperations count = %1").arg(subscriptions.size()));

    // The delegate is loaded once into a local, because programEnding can set the member to null
    // between a check and a call. The beginning notification is posted only when a delegate is
    // present.
    if (QDCloudKitSyncManagerDelegate *delegate = m_delegate.load()) {
        delegate->updateUIWithStartSyncForUpload();
        // The block holds its own reference to the context, so the pointer posted with the
        // notification is still valid when the main thread gets to it, even if the manager is gone
        // by then.
        const ContextPtr main = m_mainContext;
        platform::core::dispatchAsyncMain([main] {
            platform::core::NotificationCenter::defaultCenter().post(UploadBeginningNotification, main.get());
        });
    }

    const cloud::RecordZoneID zoneID(QDCloudKitDatabaseInformation::PrivateZoneName);
    // The first list holds the zones to save and the second the zones to delete, so nothing is
    // deleted here.
    auto zone = std::make_shared<CloudModifyRecordZonesOperation>(QList<cloud::RecordZoneID>{zoneID},
                                                                   QList<cloud::RecordZoneID>{});
    zone->setContainer(info->defaultQDCloudKitContainer());
    zone->setDatabase(info->userCloudDatabase().value_or(cloud::DatabaseScope::Private));
    LabelAdditions::applyLabelToOperation(zone->configuration(), LabelAdditions::InitialZoneCreateOperation);
    zone->setName(LabelAdditions::InitialZoneCreateOperation);
    zone->modifyRecordZonesCompletionBlock = [info](const QList<cloud::RecordZone> &saved,
                                                    const QList<cloud::RecordZoneID> &, const QDError &error) {
        if (!error.isNull()) {
            // The upload goes on; its requests then fail on the missing zone and the upload reports that.
            QDLogError(QStringLiteral("🚨🚨 QDCloudKitSyncManager: uploadDataForCloudKitUserState - CKModifyRecordZones "
                                      "error = %1 🚨🚨").arg(error.toString()));
            return;
        }
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: uploadDataForCloudKitUserState - CKModifyRecordZones saved "
                                 "private zone"));
        // The upload and the data sync hold the same info object, so a zone stored here is there
        // for them when they start. That relies on both of them waiting, directly or through the
        // joint, for the zone operation.
        if (!saved.isEmpty())
            info->setPrivateRecordZone(saved.first());
    };
    zone->addDependency(purge);
    graph.push_back(zone);
    // Only the first subscription operation is tied to the zone here. With an empty list the zone
    // operation stays last in the graph, and the joint below waits for it instead.
    if (!subscriptions.empty())
        subscriptions.front()->addDependency(zone);
    graph.insert(graph.end(), subscriptions.begin(), subscriptions.end());

    auto upload = QDCloudKitUploadDatabaseOperation::initWithMainContext(m_mainContext, info);
    // Collects what went wrong in the upload. The upload's two completion blocks write to it and
    // the final block on the main thread reads it, hence the mutex; the shared pointer keeps it
    // alive until the last of them is done.
    struct Errors
    {
        std::mutex mutex;
        QList<QDError> list;
    };
    auto errors = std::make_shared<Errors>();
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    // The upload reports its batches' errors after it has itself finished; the data sync that may turn sync
    // on waits for this joint, which only the report (or an upload that never ran) releases.
    auto reported = BlockOperation::create([] {});
    // This operation is left out of the graph and reaches the queue through release alone. Until
    // it has been queued and has run, the data sync that depends on it cannot start, even though
    // the upload itself has finished.
    reported->setName(QStringLiteral("uploadDatabaseResultReported"));
    // Both the upload's report and its completion block may call release. The exchange lets the
    // first call through and turns the second away, so the same operation is not added to the
    // queue twice.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto release = [weak, reported, released] {
        if (released->exchange(true))
            return;
        if (auto self = weak.lock())
            self->m_operationQueue->addOperation(reported);
    };
    upload->setUploadOperationCompletionBlock([errors, release](bool completed, const QList<QDError> &found) {
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: uploadOperation finished - completed = %1").arg(completed ? 1 : 0));
        if (!completed && !found.isEmpty()) {
            // The list must be filled before release is called. The other way round, the data sync
            // could start and finish while the list was still empty, and sync would be switched on
            // in spite of the failed batches.
            std::lock_guard lock(errors->mutex);
            errors->list.append(found);
        }
        release();
    });
    // An upload that never ran sent nothing: the data sync after it must not turn the state on.
    const std::weak_ptr<QDCloudKitUploadDatabaseOperation> weakUpload = upload;
    // The block holds the upload weakly, because the upload owns the block and a strong pointer
    // would keep both alive for ever. An upload that was not cancelled returns early here and
    // leaves the release to its own report.
    upload->setCompletionBlock([weakUpload, errors, release] {
        const auto operation = weakUpload.lock();
        if (operation && !operation->isCancelled())
            return;
        {
            std::lock_guard lock(errors->mutex);
            errors->list.append(cloud::CloudErrors::make(cloud::OperationCancelled));
        }
        release();
    });
    // Passes progress on to the delegate. A call that carries an error is shown as an issue and
    // its counts are dropped; a call without one updates the file count.
    upload->setUploadFilesUpdateHandler([weak](quint64 total, quint64 uploaded, const QDError &error, double progress) {
        auto self = weak.lock();
        QDCloudKitSyncManagerDelegate *delegate = self ? self->m_delegate.load() : nullptr;
        if (!delegate)
            return;
        if (!error.isNull())
            delegate->dataSyncIssueWithDisplayError(error);
        else
            delegate->updateUIWithTotalFilesUploadCount(total, uploaded, progress);
    });

    auto joint = BlockOperation::create([] {});
    joint->setName(PrivateZoneBlockName);
    // At this point graph.back() is the last subscription operation, or the zone operation if
    // there are no subscriptions. The joint must therefore be linked before it is pushed itself,
    // or it would wait for itself.
    joint->addDependency(graph.back());
    upload->addDependency(joint);
    graph.push_back(joint);
    graph.push_back(upload);

    auto dataSync = QDCloudKitDataSyncOperation::initWithMainContext(m_mainContext, info,
                                                                      QDCloudKitDataSyncOperation::DataSyncInitialToken);
    dataSync->addDependency(upload);
    // Waiting for the upload alone is not enough, since its errors arrive after it has finished.
    // Without this second dependency the final block could read the error list too early.
    dataSync->addDependency(reported);
    // The closure below is copied into two blocks of the data sync. Keeping the handler and the
    // flag behind shared pointers lets the copies work on the same handler and the same flag.
    auto finish = std::make_shared<std::function<void(const QDError &)>>(std::move(handler));
    // Whichever comes first, the sync's own result or the cancellation seen in its completion
    // block, decides the outcome. The later call finds the flag set and returns, so the caller's
    // handler does not run twice.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto end = [weak, errors, info, finish, ended](const QDError &syncError) {
        if (ended->exchange(true))
            return;
        platform::core::dispatchAsyncMain([weak, errors, info, finish, syncError] {
            auto self = weak.lock();
            QDCloudKitSyncManagerDelegate *delegate = self ? self->m_delegate.load() : nullptr;
            if (delegate)
                delegate->updateUIForDataSyncComplete();
            QList<QDError> uploadErrors;
            {
                // The list is copied under the lock and used after it, so the mutex is not held
                // while the caller's handler and the delegate's code run.
                std::lock_guard lock(errors->mutex);
                uploadErrors = errors->list;
            }
            const auto &callback = *finish;
            // Upload errors outweigh the result of the data sync. If one batch failed and the sync
            // then went through, the caller still gets UploadFailedError, with a real error code
            // of 0 and the first batch error underneath, and the state is not changed.
            if (!uploadErrors.isEmpty()) {
                QDError error(QuendelCloudKitErrorDomain, QDCloudKitErrors::UploadFailedError);
                // Both flags are set. A reader that tests them in the order routeOnMain does takes
                // the switch-off branch and does not reach the one that shows the error.
                error.setUserInfoValue(QDCloudKitErrors::ShouldShowErrorKey, true);
                error.setUserInfoValue(QDCloudKitErrors::ShouldSwitchOffKey, true);
                error.setUserInfoValue(QDCloudKitErrors::RealErrorCodeKey, syncError.isNull() ? 0 : syncError.code());
                error.setUserInfoValue(QDCloudKitErrors::LocalizedFailureReasonKey, UploadUnsuccessfulText);
                error.setUserInfoValue(QDError::LocalizedDescriptionKey, UploadUnsuccessfulText);
                error.setUserInfoValue(QDError::UnderlyingErrorKey, QVariant::fromValue(uploadErrors.first()));
                QDLogError(QStringLiteral("🚨🚨 uploadDataForCloudKitUserState - upload errors = %1 🚨🚨")
                               .arg(uploadErrors.first().toString()));
                if (callback)
                    callback(error);
            } else if (syncError.isNull()) {
                QDLogInfo(QStringLiteral("QDCloudKitSyncManager: uploadDataOperation - start NSBlockOperation to change state"));
                SharedSettingController::sharedSettings().changeCloudKitSyncSettingWithState(1);
                // The setting is changed above even if the manager is gone by now; a manager that
                // still lives also has to take over the new state and connect to the container.
                if (self) {
                    self->setupCloudKitManagerWithState(1);
                    self->m_hasLaunchOperationsBeenCalled = true;
                }
                UserDefaults::standardUserDefaults()->removeObjectForKey(CloudKitStartedUploadKey);
                // The key-value store may be missing, in which case the flag is left out and the
                // upload still counts as successful.
                if (auto kvs = platform::kvstore::KeyValueStore::defaultStore())
                    kvs->setBool(UploadedCloudKitKVSKey, true);
                QDLogInfo(QStringLiteral("QDCloudKitSyncManager: uploadDataOperation - finished dataSync block"));
                if (self) {
                    // Learns which user the cloud belongs to, now that sync is on. The fetch
                    // stores the user's record name if none is stored yet; its result is only
                    // logged here, and the caller's handler does not wait for it.
                    auto userCheck = self->fetchCurrentUserRecordOperationWithDatabaseInfo(info, [](const QDError &error) {
                        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: UserCheckUploadOperation finished - error = %1")
                                      .arg(error.toString()));
                    });
                    LabelAdditions::applyLabelToOperation(userCheck->configuration(),
                                                          LabelAdditions::UserCheckUploadOperation);
                    userCheck->setName(LabelAdditions::UserCheckUploadOperation);
                    self->m_operationQueue->addOperation(userCheck);
                }
                if (callback)
                    callback(QDError());
            } else {
                QDLogError(QStringLiteral("🚨🚨 uploadDataForCloudKitUserState - errors = %1 🚨🚨").arg(syncError.toString()));
                if (callback)
                    callback(syncError);
            }
            // Posted after success and after failure alike, so an observer cannot read the outcome
            // from it.
            platform::core::NotificationCenter::defaultCenter().post(UploadCompleteNotification);
        });
    };
    dataSync->setSyncCompletionHandler(end);
    // A data sync that never ran (the graph was cancelled: a switch-off, a replaced manager) still ends the
    // upload for the caller, as a failure.
    const std::weak_ptr<QDCloudKitDataSyncOperation> weakSync = dataSync;
    // Covers the endings in which the sync may not call its completion handler. After a run that
    // was not cancelled this block does nothing, and the result comes through
    // setSyncCompletionHandler.
    dataSync->setCompletionBlock([weakSync, end] {
        const auto sync = weakSync.lock();
        if (!sync || sync->isCancelled())
            end(cloud::CloudErrors::make(cloud::OperationCancelled));
    });
    graph.push_back(dataSync);
    // The operations are handed over together once the dependencies are set. Queued one by one
    // while still being linked, an early one could start before the operation it should wait for
    // was known to it.
    m_operationQueue->addOperations(graph, false);
}

namespace {

// Deletes rows of the outgoing queue, on the private context's queue, and takes them out of the window's context.
bool removeQueueRows(const platform::store::ContextPtr &privateContext, const platform::store::ContextPtr &mainContext,
                     platform::store::BatchDeleteRequest request)
{
    // The IDs of the deleted rows are needed further down: they tell whether anything was deleted,
    // and result.changes() carries the deletion over to both contexts.
    request.setResultType(platform::store::BatchResultType::ObjectIDs);
    QDError error;
    const platform::store::BatchResult result = privateContext->executeBatchDelete(request, &error);
    if (!result.ok) {
        QDLogError(QStringLiteral("🚨🚨 QDCloudKitSyncManager: deleteQDCloudItems failed = %1 🚨🚨").arg(error.toString()));
        return false;
    }
    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: deleteQDCloudItems deletedIDs count = %1").arg(result.objectIDs.size()));
    // With no main context or no deleted row there is nothing to merge, and that still counts as
    // success. False is returned only when the batch delete itself fails.
    if (!mainContext || result.objectIDs.isEmpty())
        return true;
    const platform::store::SaveChanges changes = result.changes();
    privateContext->mergeChanges(changes);
    // Runs on the main context's own queue, after this function may already have returned. A
    // failed save there is logged and does not change the result the caller got.
    mainContext->perform([mainContext, changes] {
        mainContext->mergeChanges(changes);
        if (!mainContext->hasChanges())
            return;
        QDError saveError;
        if (!mainContext->save(&saveError))
            QDLogError(QStringLiteral("🚨🚨 QDCloudKitSyncManager: deleteQDCloudItems - error after main context = "
                                      "%1 🚨🚨").arg(saveError.toString()));
        else
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: deleteQDCloudItems mainContext saved"));
    });
    return true;
}

} // namespace

// Builds the operation that empties the outgoing queue and returns it without queuing it, so the
// caller can place it in a graph. The request has no predicate and thus matches every row of the
// entity.
std::shared_ptr<Operation> QDCloudKitSyncManager::deleteQDCloudItemsOperations()
{
    // The contexts are copied out of the manager, so the block does not need the manager to be
    // alive when it runs.
    const ContextPtr privateContext = m_privateContext;
    const ContextPtr mainContext = m_mainContext;
    auto purge = BlockOperation::create([privateContext, mainContext] {
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: deleteQDCloudItems start"));
        if (!privateContext)
            return;
        privateContext->perform([privateContext, mainContext] {
            removeQueueRows(privateContext, mainContext,
                            platform::store::BatchDeleteRequest{platform::store::FetchRequest(QDCloudProcessItem::EntityName)});
        });
    });
    purge->setName(QStringLiteral("DeleteQDCloudItemsOperation"));
    return purge;
}

// Takes a snapshot of the outgoing queue as object IDs. Passing them to deleteQueuedRows later
// removes exactly those rows, and rows queued in between stay. Without a private context the list
// is empty.
QList<platform::store::ManagedObjectID> QDCloudKitSyncManager::queuedRowIDs() const
{
    QList<platform::store::ManagedObjectID> rows;
    const ContextPtr privateContext = m_privateContext;
    if (!privateContext)
        return rows;
    // The call blocks until the read is done, which is what makes capturing the local list by
    // reference valid.
    privateContext->performAndWait([&] {
        QDError error;
        rows = privateContext->executeFetchRequestForIDs(platform::store::FetchRequest(QDCloudProcessItem::EntityName),
                                                         &error);
        if (!error.isNull())
            QDLogError(QStringLiteral("QDCloudKitSyncManager: the outgoing queue could not be read = %1").arg(error.toString()));
    });
    return rows;
}

// Deletes the given rows and blocks until the private context is done with them. Unlike
// deleteQDCloudItemsOperations it touches only the listed IDs and tells the caller whether the
// delete worked.
bool QDCloudKitSyncManager::deleteQueuedRows(const QList<platform::store::ManagedObjectID> &rows)
{
    const ContextPtr privateContext = m_privateContext;
    // Having nothing to delete counts as success, so an empty snapshot needs no special treatment
    // by the caller.
    if (!privateContext || rows.isEmpty())
        return true;
    bool removed = false;
    privateContext->performAndWait(
        [&] { removed = removeQueueRows(privateContext, m_mainContext, platform::store::BatchDeleteRequest(rows)); });
    return removed;
}

// Returns the operations that remove the existing subscriptions, followed by the setup of the new
// ones if the info names a database. None of them is queued here; the caller links the first one
// to whatever must come before.
std::vector<std::shared_ptr<Operation>>
QDCloudKitSyncManager::operationsToChangeUserSubscriptionsForNewDatabase(const InfoPtr &databaseInfo)
{
    QDLogInfo(QStringLiteral("operationsToChangeUserSubscriptionsForNewState - get remove existing subscriptions operations"));
    QDCloudKitNotificationsManager notifications(m_mainContext);
    std::vector<std::shared_ptr<Operation>> operations =
        notifications.operationsToRemoveAllExistingSubscriptionsFromDatabase(databaseInfo);
    if (databaseInfo && databaseInfo->userCloudDatabase()) {
        UserDefaults::standardUserDefaults()->removeObjectForKey(QDCloudKitNotificationsManager::RegisteredSubscriptionIDsKey);
        if (auto setup = notifications.operationsToSetupSubscriptionsForDatabase(databaseInfo)) {
            // The setup waits for the last removal, so that a removal still on its way cannot take
            // away a subscription that was just made. If there is nothing to remove, it becomes
            // the first operation of the list.
            if (!operations.empty())
                setup->addDependency(operations.back());
            operations.push_back(setup);
        }
    }
    return operations;
}

// Asks the cloud whether the private zone is there and reports it as exists. A zone the server
// says is missing is a normal answer, false without an error; other failures arrive as false
// together with the error.
void QDCloudKitSyncManager::checkCloudKitUploadWithState(quint64 state,
                                                         std::function<void(bool exists, const QDError &error)> handler)
{
    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: checkCloudKitUploadWithState called"));
    if (state != 1)
        return;
    const InfoPtr info = QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase();
    const cloud::RecordID share = info->shareRecordID();
    // The zone comes from the share record if there is one, then from the stored private zone, and
    // last from the fixed name, which works before anything has been stored.
    const cloud::RecordZoneID zoneID = !share.isNull() ? share.zoneID()
                                       : info->privateRecordZone()
                                           ? info->privateRecordZone()->zoneID
                                           : cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName);
    auto fetch = std::make_shared<CloudFetchRecordZonesOperation>(QList<cloud::RecordZoneID>{zoneID});
    fetch->setContainer(info->defaultQDCloudKitContainer());
    fetch->setDatabase(info->userCloudDatabase().value_or(cloud::DatabaseScope::Private));
    fetch->configuration().qualityOfService = cloud::QualityOfService::UserInitiated;
    LabelAdditions::applyLabelToOperation(fetch->configuration(), LabelAdditions::CheckingCloudState);
    fetch->setName(LabelAdditions::CheckingCloudState);
    fetch->fetchRecordZonesCompletionBlock = [handler](const QList<cloud::RecordZone> &zones, const QDError &error) {
        if (!handler)
            return;
        if (error.isNull()) {
            bool exists = false;
            // Only a zone with the fixed private name counts. A reply holding some other zone
            // still gives false.
            for (const cloud::RecordZone &zone : zones)
                exists = exists || zone.zoneID.zoneName() == QDCloudKitDatabaseInformation::PrivateZoneName;
            if (exists)
                QDLogInfo(QStringLiteral("CKFetchRecordZonesOperation - Found Existing Zone"));
            handler(exists, QDError());
            return;
        }
        const cloud::ZoneErrors items = cloud::CloudErrors::zoneErrors(error);
        if (!items.isEmpty()) {
            // One entry saying the zone is missing or was deleted by the user is enough to answer
            // no. An error without such an entry, such as a failed connection, goes on to the last
            // call and keeps its error.
            for (const QDError &item : items) {
                if (item.code() == cloud::ZoneNotFound || item.code() == cloud::UserDeletedZone) {
                    QDLogInfo(QStringLiteral("CKFetchRecordZonesOperation - Zone not found"));
                    handler(false, QDError());
                    return;
                }
            }
        }
        handler(false, error);
    };
    m_operationQueue->addOperation(fetch);
}

// Tells whether the zone is unchanged since this computer switched sync off, by asking for changes
// past the token kept at that time. The request is made in place, so the calling thread waits for
// the reply.
bool QDCloudKitSyncManager::onlyWhatThisComputerLeft()
{
    // turnOffCloudKitSyncWithForcedDisable has this token kept. Without one there is nothing to
    // compare with, and the data in the cloud is treated as possibly someone else's.
    const platform::cloud::ChangeToken left = QDCloudKitDataSyncOperation::tokenWhenLeftCloud();
    if (left.isNull())
        return false;
    const InfoPtr info = QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase();
    const auto container = info ? info->defaultQDCloudKitContainer() : nullptr;
    if (!container)
        return false;
    const cloud::RecordZoneID zoneID = info->privateRecordZone()
                                           ? info->privateRecordZone()->zoneID
                                           : cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName);
    // One change past the token is enough to know; an expired token or any failure says nothing of the kind.
    const cloud::ZoneChangesResult changes = container->fetchZoneChanges(cloud::DatabaseScope::Private, zoneID, left, {}, 1);
    return changes.error.isNull() && changes.changedRecords.isEmpty() && changes.deletedRecords.isEmpty();
}

// Looks for signs that sync was switched on from another computer, at most once per interval. The
// answer is stored under CheckContainerConfirmExistsKey and given to the handler; a call that
// comes too early returns without either.
void QDCloudKitSyncManager::checkForExistingCloudKitMigrationWithCompletionHandler(std::function<void(bool)> handler)
{
    auto defaults = UserDefaults::standardUserDefaults();
    const QDateTime last = defaults->dateForKey(ContainerExistsLastTimestampKey);
    const QDateTime now = platform::core::Clock::now();
    // An invalid date means no check was made yet, so the cloud is asked. The comparison is
    // strict: if the interval ends at 12:00:00, a call at that moment still returns and one at
    // 12:00:01 asks.
    if (last.isValid() && !(now > last.addSecs(MigrationCheckIntervalSeconds)))
        return;
    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: checkForExistingCloudKitMigration - asking the cloud"));
    // Written before the request goes out, so a second call made while the first is still waiting
    // for its reply is turned away too.
    defaults->setObject(now, ContainerExistsLastTimestampKey);
    checkCloudKitUploadWithState(1, [handler](bool exists, const QDError &) {
        // Data this computer left when it turned CloudSync off is no sign that another computer turned it on:
        // only changes past what it had then are.
        if (exists && onlyWhatThisComputerLeft()) {
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: checkForExistingCloudKitMigration - only this computer's "
                                     "own data, unchanged since it left"));
            exists = false;
        }
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: checkForExistingCloudKitMigration - exists = %1").arg(exists ? 1 : 0));
        UserDefaults::standardUserDefaults()->setObject(exists, CheckContainerConfirmExistsKey);
        if (handler)
            handler(exists);
    });
}
