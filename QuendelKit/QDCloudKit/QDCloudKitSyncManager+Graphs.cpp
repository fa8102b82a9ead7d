#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/LabelAdditions.h"
#include "QuendelKit/QDCloudKit/QDCloudItemsUploader.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDownloadPendingFilesOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitFetchDataOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitFetchLongLivedOperations.h"
#include "QuendelKit/QDCloudKit/QDCloudKitMembershipPublicRecord.h"
#include "QuendelKit/QDCloudKit/QDCloudKitModifyRecordsOperation.h"

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"

// The graphs that keep a device in step while the cloud sync is on: the launch, the manual sync (refresh,
// polling, the network's return), the push and the chain of uploads after local saves. Their order is
// entirely by dependencies on the manager's queue; every error goes to handleQDOperationsError, which
// cancels the whole queue.

using platform::core::BlockOperation;
using platform::core::Operation;
using platform::core::QDError;
using platform::core::UserDefaults;

namespace {

using Graph = std::vector<std::shared_ptr<Operation>>;

std::shared_ptr<BlockOperation> joint(const QString &name)
{
    auto operation = std::make_shared<BlockOperation>();
    operation->setName(name);
    return operation;
}

// The upload ended, and its per-record failures were settled already: the graph goes on.
bool isFinishedUpload(const QDError &error)
{
    return error.domain() == QuendelCloudKitErrorDomain && error.code() == QDCloudKitErrors::ModifyFinishedError;
}

} // namespace

// ---- Shared pieces ----

void QDCloudKitSyncManager::chainAfterQueue(const Graph &graph)
{
    if (graph.empty())
        return;
    // After everything queued, not only what was queued last: a graph adds operations of its own while it runs
    // (the launch's upload and the joint its end queues), so the last one queued may end long before the
    // graph's data sync does. Two data syncs under way at once fetch from one change token, and each makes
    // the records another device sent.
    for (const auto &held : m_operationQueue->operations())
        graph.front()->addDependency(held);
}

std::shared_ptr<QDCloudKitDataSyncOperation> QDCloudKitSyncManager::makeDataSync(quint64 syncType,
                                                                                 const QString &label)
{
    auto dataSync = QDCloudKitDataSyncOperation::initWithMainContext(m_mainContext, databaseInfo(), syncType);
    if (!label.isEmpty())
        dataSync->setOperationLabel(label);
    // The data sync calls this manager back while it runs: it keeps the manager alive until it has ended (also
    // when cancelled without running). Its completion is let go of once it has run.
    dataSync->setDelegate(this);
    dataSync->setCompletionBlock([keep = shared_from_this()] {});
    return dataSync;
}

std::function<void(double)> QDCloudKitSyncManager::uploadProgressHandler()
{
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    return [weak](double progress) {
        auto self = weak.lock();
        if (QDCloudKitSyncManagerDelegate *delegate = self ? self->m_delegate.load() : nullptr)
            delegate->updateUIWithUploadProgress(progress);
    };
}

std::shared_ptr<Operation> QDCloudKitSyncManager::makeReattachOperation()
{
    const InfoPtr info = databaseInfo();
    auto reattach = std::make_shared<QDCloudKitFetchLongLivedOperations>(
        m_mainContext, m_privateContext, info,
        [](const std::optional<QList<std::shared_ptr<CloudModifyRecordsOperation>>> &operations) {
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: setupOperationsForAppLaunch - longLived operations = %1")
                          .arg(operations ? operations->size() : 0));
        });
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    reattach->setDownloadFilesUpdateHandler([weak](const QDError &error) {
        auto self = weak.lock();
        QDCloudKitSyncManagerDelegate *delegate = self ? self->m_delegate.load() : nullptr;
        if (!error.isNull()) {
            QDLogError(QStringLiteral("QDCloudKitSyncManager: setupOperationsForAppLaunch - longLived download error = %1")
                           .arg(error.toString()));
            if (delegate)
                delegate->dataSyncIssueWithDisplayError(error);
            return;
        }
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: setupOperationsForAppLaunch - longLived downloaded new file"));
    });
    // A modify an earlier run left is finished by the engine's own modify, so its records' rows in the
    // outgoing queue are settled as if it had never stopped.
    const ContextPtr mainContext = m_mainContext;
    reattach->setModifyOperationMaker([mainContext, info](const std::shared_ptr<CloudModifyRecordsOperation> &kept,
                                                          const QDateTime &creationDate,
                                                          std::function<void(bool)> completionSave) {
        auto context = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
        context->setPersistentStoreCoordinator(mainContext->persistentStoreCoordinator());
        context->setName(QDCloudItemsUploader::PrivateContextName);
        context->setMergePolicy(platform::store::MergePolicy::StoreTrump);
        auto modify = std::make_shared<QDCloudKitModifyRecordsOperation>(mainContext, context, info,
                                                                         QList<platform::store::ManagedObjectID>());
        modify->setRecordOperation(kept);
        if (creationDate.isValid())
            modify->setModifyOperationCreatedDate(creationDate);
        modify->setOperationCompletionSaveContextBlock([completionSave](const QDError &error) {
            // The answer was read and applied to the rows (also when some records must go again).
            completionSave(error.isNull() || isFinishedUpload(error));
        });
        return modify;
    });
    return reattach;
}

std::shared_ptr<Operation> QDCloudKitSyncManager::makePendingFilesStep()
{
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    auto step = joint(PendingFilesStepName);
    // The files still missing on disk are read from the store only when the data sync has filled it, and off
    // the main thread; a file the cloud could not give is asked for again by the next sync, also after a
    // restart, since the list is made afresh from the store each time.
    step->addExecutionBlock([weak] {
        auto self = weak.lock();
        if (!self || self->m_replaced || !self->m_privateContext)
            return;
        auto pending = std::make_shared<QDCloudKitDownloadPendingFilesOperation>(self->m_mainContext, self->m_privateContext,
                                                                                 self->databaseInfo());
        pending->delegate = [weak]() -> QDCloudKitSyncManagerDelegate * {
            const auto manager = weak.lock();
            return manager ? manager->m_delegate.load() : nullptr;
        };
        if (auto fetch = pending->operationToDownloadAnyPendingFileAttachments()) {
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: setupOperationsForManualSync - setup downloadFilesOperation"));
            self->m_operationQueue->addOperation(fetch);
            // Whoever waits for this step (the caller of a manual sync) waits for the files too.
            fetch->waitUntilFinished();
            return;
        }
        if (QDCloudKitSyncManagerDelegate *delegate = self->m_delegate.load())
            delegate->updateUIForDataSyncComplete();
    });
    return step;
}

QString QDCloudKitSyncManager::getDefaultPredicateForDatabase(const InfoPtr &databaseInfo)
{
    if (!databaseInfo || !databaseInfo->defaultQDCloudKitContainer() || !databaseInfo->userCloudDatabase())
        return QString();
    const auto scope = *databaseInfo->userCloudDatabase();
    if (scope == platform::cloud::DatabaseScope::Private || scope == platform::cloud::DatabaseScope::Shared)
        return QStringLiteral("TRUEPREDICATE");
    return QString();
}

// ---- The launch ----

void QDCloudKitSyncManager::setupOperationsForAppLaunch()
{
    const quint64 state = m_cloudKitUserState.load();
    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: setupOperationsForAppLaunch called with state = %1ull").arg(state));
    if (m_replaced)
        return;
    Graph graph;
    std::shared_ptr<Operation> launchDataSync;
    if (state != 0) {
        const InfoPtr info = databaseInfo();
        const auto container = info ? info->defaultQDCloudKitContainer() : nullptr;
        if (!container || !container->isReachable()) {
            m_setupAppLaunchWithNoInternet = true;
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: setupOperationsForAppLaunch - NO INTERNET?"));
            startReachabilityProbe();
            return;
        }
        if (!m_mainContext || !m_privateContext) {
            QDLogError(QStringLiteral("QDCloudKitSyncManager: setupOperationsForAppLaunch - no store to sync"));
            return;
        }
        const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();

        auto userCheck = fetchCurrentUserRecordOperationWithDatabaseInfo(info, [weak](const QDError &error) {
            auto self = weak.lock();
            if (!self)
                return;
            if (!error.isNull()) {
                self->m_setupAppLaunchHadError = true;
                self->handleQDOperationsError(error);
                return;
            }
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: setupOperationsForAppLaunch - fetched user operation"));
        });
        userCheck->setName(UserCheckAppLaunchName);
        LabelAdditions::applyLabelToOperation(userCheck->configuration(), LabelAdditions::UserCheckAppLaunch);
        graph.push_back(userCheck);

        // Queued only once the upload went well or was not needed; the data sync waits for it.
        auto uploadDone = joint(LaunchUploadCompletionName);

        auto reattach = makeReattachOperation();
        reattach->addDependency(userCheck);
        graph.push_back(reattach);

        auto modifyCompletion = [weak, uploadDone](const QDError &error) {
            QDLogInfo(QStringLiteral(
                "QDCloudKitSyncManager: setupOperationsForAppLaunch - CKModifyRecordsOperation completionHandler called"));
            auto self = weak.lock();
            if (!self)
                return;
            if (!error.isNull()) {
                QDLogError(QStringLiteral("QDCloudKitSyncManager: setupOperationsForAppLaunch - upload error = %1")
                               .arg(error.toString()));
                self->m_setupAppLaunchHadError = true;
                if (!isFinishedUpload(error)) {
                    self->handleQDOperationsError(error);
                    return;
                }
            }
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: setupOperationsForAppLaunch - upload finished"));
            self->m_operationQueue->addOperation(uploadDone);
        };
        auto uploadRead = joint(LaunchUploadReadName);
        uploadRead->addExecutionBlock([weak, uploadDone, modifyCompletion] {
            auto self = weak.lock();
            if (!self)
                return;
            // Rows of the saves told so far are in the store already: this read takes them.
            self->m_localChangesAwaitLaunch = false;
            auto uploader = QDCloudItemsUploader::initWithMainContext(self->m_mainContext, self->databaseInfo());
            auto upload = uploader->uploadItemsToCloudKitOperationWithModifyCompletion(modifyCompletion);
            if (upload) {
                upload->uploadTotalProgress = self->uploadProgressHandler();
                QDLogInfo(QStringLiteral(
                    "QDCloudKitSyncManager: setupOperationsForAppLaunch - adding upload operation to queue"));
                self->m_operationQueue->addOperation(upload);
            } else {
                QDLogInfo(
                    QStringLiteral("QDCloudKitSyncManager: setupOperationsForAppLaunch - nothing to upload at this time"));
                self->m_operationQueue->addOperation(uploadDone);
            }
        });
        uploadRead->addDependency(reattach);
        graph.push_back(uploadRead);

        auto dataSync = makeDataSync(state == 2 ? QDCloudKitDataSyncOperation::DataSyncSharedIncremental : QDCloudKitDataSyncOperation::DataSyncIncremental,
                                     DataSyncAppLaunchLabel);
        dataSync->setSyncCompletionHandler([weak](const QDError &error) {
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: setupOperationsForAppLaunch - dataSync completion"));
            auto self = weak.lock();
            if (!self)
                return;
            if (QDCloudKitSyncManagerDelegate *delegate = self->m_delegate.load())
                delegate->updateUIForDataSyncComplete();
            self->m_hasLaunchOperationsBeenCalled = true;
            if (!error.isNull()) {
                self->handleQDOperationsError(error);
                return;
            }
            // Saves told while the launch ran may have come after its upload read the queue.
            if (self->m_localChangesAwaitLaunch.exchange(false))
                self->notifyOfLocalChangesToUploadWithPrivateMOC(self->m_privateContext);
        });
        dataSync->addDependency(uploadDone);
        graph.push_back(dataSync);
        launchDataSync = dataSync;
    } else {
        auto defaults = UserDefaults::standardUserDefaults();
        if (defaults->objectForKey(CloudKitStartedUploadKey).isValid() && !m_ignoreUploadFlag) {
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: setupOperationsForAppLaunch - DETECTED "
                                     "CloudKitStartedUpload was aborted - offer to retry"));
            if (QDCloudKitSyncManagerDelegate *delegate = m_delegate.load())
                delegate->updateUIForIncompleteUploadOperationWithMessage(IncompleteUploadMessage);
            defaults->removeObjectForKey(CloudKitStartedUploadKey);
        }
    }
    const bool afterError = m_setupAppLaunchHadError.exchange(false);
    if (afterError)
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: setupOperationsForAppLaunch called with retryAfterError"));
    // A sync asked for while the service was away (a Refresh Data, a poll) may be queued already: the launch's
    // data sync goes after it, never beside it.
    if (afterError || m_operationQueue->operationCount() > 0)
        chainAfterQueue(graph);
    if (!graph.empty())
        m_operationQueue->addOperations(graph, false);
    queuePublicRecordUpdate(QDCloudKitMembershipPublicRecord::Launch, launchDataSync);
}

// ---- The manual sync ----

void QDCloudKitSyncManager::setupOperationsForManualSyncTriggerWithCompletionHandler(std::function<void()> handler)
{
    queueManualGraph(std::move(handler), {});
}

void QDCloudKitSyncManager::queueManualGraph(std::function<void()> handler, std::function<void()> ended)
{
    const quint64 state = m_cloudKitUserState.load();
    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: setupOperationsForManualSync called with state = %1ull").arg(state));
    if (state == 0 || m_replaced || !m_mainContext) {
        if (ended)
            ended();
        return;
    }
    const InfoPtr info = databaseInfo();
    const auto container = info ? info->defaultQDCloudKitContainer() : nullptr;
    if (!container || !container->isReachable()) {
        // What this sync would have sent and fetched goes once the service is back.
        waitForReachability();
        if (handler)
            handler();
        if (ended)
            ended();
        return;
    }
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    Graph graph;

    // The upload is built once what is queued before it has ended, on the queue's thread: building it reads the
    // outgoing queue and may first store an answer a full disk refused earlier, neither of which the caller (the
    // window's thread, for Refresh Data and the service coming back) may wait for. The data sync waits for it.
    auto block = joint(ManualSyncBlockName);
    auto read = joint(UploadReadBlockName);
    read->addExecutionBlock([weak, block] {
        auto self = weak.lock();
        if (!self)
            return;
        auto uploader = QDCloudItemsUploader::initWithMainContext(self->m_mainContext, self->databaseInfo());
        auto upload = uploader->uploadItemsToCloudKitOperationWithModifyCompletion([weak](const QDError &error) {
            auto self = weak.lock();
            if (!self)
                return;
            if (!error.isNull() && !isFinishedUpload(error)) {
                QDLogError(QStringLiteral("QDCloudKitSyncManager: setupOperationsForManualSync - upload error = %1")
                               .arg(error.toString()));
                self->handleQDOperationsError(error);
                return;
            }
            QDLogInfo(
                QStringLiteral("QDCloudKitSyncManager: setupOperationsForManualSync - uploader completion without error"));
        });
        if (!upload)
            return;
        upload->uploadTotalProgress = self->uploadProgressHandler();
        // The joint has not started: it waits for this block's operation, and now for the upload too.
        block->addDependency(upload);
        self->m_operationQueue->addOperation(upload);
    });
    graph.push_back(read);
    block->addDependency(read);
    graph.push_back(block);

    auto dataSync =
        makeDataSync(state == 2 ? QDCloudKitDataSyncOperation::DataSyncSharedIncremental : QDCloudKitDataSyncOperation::DataSyncIncremental, DataSyncManualLabel);
    dataSync->addDependency(block);
    graph.push_back(dataSync);
    // The caller hears once, however the graph ends: finished, or cancelled by an error routed meanwhile.
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto tell = [told, handler = std::move(handler)] {
        if (!told->exchange(true) && handler)
            handler();
    };
    dataSync->setSyncCompletionHandler([weak, tell](const QDError &error) {
        if (error.isNull())
            return; // the files step ends the graph
        auto self = weak.lock();
        if (QDCloudKitSyncManagerDelegate *delegate = self ? self->m_delegate.load() : nullptr)
            delegate->updateUIForDataSyncComplete();
        tell();
        if (self) {
            QDLogError(QStringLiteral("QDCloudKitSyncManager: setupOperationsForManualSync - dataSync error = %1")
                           .arg(error.toString()));
            self->m_operationQueue->cancelAllOperations();
            self->handleQDOperationsError(error);
        }
    });
    // Pending files: fetched after the data sync; the caller's callback waits for them.
    auto files = makePendingFilesStep();
    files->addDependency(dataSync);
    graph.push_back(files);
    // The graph's last operation finishes also when it was cancelled without running.
    files->setCompletionBlock([tell, ended = std::move(ended)] {
        tell();
        if (ended)
            ended();
    });

    if (const int count = m_operationQueue->operationCount(); count > 0) {
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: setupOperationsForManualSync -  operationQueue count = %1")
                      .arg(count));
        chainAfterQueue(graph);
    }
    m_operationQueue->addOperations(graph, false);
}

// ---- Polling ----

void QDCloudKitSyncManager::checkCloudKitPollingOperation()
{
    if (m_replaced)
        return;
    const auto defaults = UserDefaults::standardUserDefaults();
    const QDateTime lastSync = defaults->objectForKey(QDCloudKitDataSyncOperation::LastDataSyncDateKey).toDateTime();
    const bool pushesSeen = defaults->boolForKey(ReceivedRemoteNotificationKey);
    if (!m_hasLaunchOperationsBeenCalled)
        return;
    const qint64 interval = pushesSeen ? PollingIntervalWithPushesSeconds : PollingIntervalSeconds;
    const QDateTime since = lastSync.isValid() ? lastSync : QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    if (!(platform::core::Clock::now() > since.addSecs(interval)))
        return;
    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: checkCloudKitPollingOperation - more than %1 minutes; polling now")
                  .arg(interval / 60));
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    setupOperationsForManualSyncTriggerWithCompletionHandler([weak] {
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: checkCloudKitPollingOperation - manual sync finished"));
        if (auto self = weak.lock())
            self->m_reachabilityRecentlySwitchedOn = false;
    });
}

// ---- Pushes ----

QVariantMap QDCloudKitSyncManager::payloadForNotification(const platform::cloud::CloudNotification &notification)
{
    return {{NotificationTypeKey, int(notification.notificationType)}};
}

void QDCloudKitSyncManager::handleRemoteNotificationWithInfo(const QVariantMap &info)
{
    QDLogInfo(QStringLiteral("QDCloudSyncManager: handleRemoteNotificationWithInfo"));
    if (m_cloudKitUserState.load() == 0 || m_reachabilityRecentlySwitchedOn || m_replaced)
        return;
    using Type = platform::cloud::CloudNotification::Type;
    const int type = info.value(NotificationTypeKey, -1).toInt();
    if (type != int(Type::RecordZone) && type != int(Type::Database))
        return;
    UserDefaults::standardUserDefaults()->setBool(true, ReceivedRemoteNotificationKey);
    if (m_pushTimer)
        m_pushTimer->invalidate();
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    m_pushTimer = platform::core::Timer::scheduledTimer(PushDebounceMs, false, weak, [weak](platform::core::Timer &) {
        if (auto self = weak.lock())
            self->handleRemoteNotificationForUser();
    });
}

void QDCloudKitSyncManager::handleRemoteNotificationForUser()
{
    const quint64 state = m_cloudKitUserState.load();
    if (state == 0 || !m_hasLaunchOperationsBeenCalled || m_replaced || !m_mainContext) {
        if (m_hasLaunchOperationsBeenCalled)
            QDLogInfo(QStringLiteral("QDSyncManager - handleRemoteNotificationForUser but CloudKit switched off!"));
        else
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: handleRemoteNotification - launch operations haven't finished"));
        return;
    }
    auto dataSync = makeDataSync(state == 2 ? QDCloudKitDataSyncOperation::DataSyncSharedPush : QDCloudKitDataSyncOperation::DataSyncPush, QString());
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    dataSync->setSyncCompletionHandler([weak](const QDError &error) {
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: handleRemoteNotification - dataSync completionBlock called"));
        auto self = weak.lock();
        if (!self)
            return;
        if (QDCloudKitSyncManagerDelegate *delegate = self->m_delegate.load())
            delegate->updateUIForDataSyncComplete();
        if (!error.isNull())
            self->handleQDOperationsError(error);
    });
    if (const int count = m_operationQueue->operationCount(); count > 0) {
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: handleRemoteNotification -  operationQueue count = %1").arg(count));
        chainAfterQueue({dataSync});
    }
    m_operationQueue->addOperation(dataSync);
}

// ---- Local changes ----

void QDCloudKitSyncManager::notifyOfLocalChangesToUploadWithPrivateMOC(const ContextPtr &)
{
    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: notifyOfLocalChangesToUpload called"));
    if (m_replaced)
        return;
    if (!m_hasLaunchOperationsBeenCalled) {
        if (m_setupAppLaunchHadError) {
            QDLogInfo(QStringLiteral(
                "QDCloudKitSyncManager: notifyOfLocalChangesToUpload - setupAppOperations got interrupted - try again"));
            setupOperationsForAppLaunch();
            return;
        }
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: notifyOfLocalChangesToUpload IGNORED ... will get picked "
                                 "up from initial operations"));
        // The launch's upload may have read the queue already: the end of the launch sync sends these rows.
        m_localChangesAwaitLaunch = true;
        // Unless it ended in the meantime and so will not look again.
        if (!m_hasLaunchOperationsBeenCalled || !m_localChangesAwaitLaunch.exchange(false))
            return;
    }
    if (m_cloudKitUserState.load() == 0 || !m_mainContext)
        return;
    const InfoPtr info = databaseInfo();
    const auto container = info ? info->defaultQDCloudKitContainer() : nullptr;
    if (!container || !container->isReachable()) {
        // The rows wait in the outgoing queue; the service's return sends them.
        waitForReachability();
        return;
    }

    // One step: R builds the upload once the previous step ended; U releases the step when the upload went
    // well (or there was nothing to send); J is the end the next step waits for.
    auto release = joint(UploadDependantName);
    auto end = joint(BlockDependantName);
    end->addDependency(release);
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    auto read = joint(UploadReadBlockName);
    read->addExecutionBlock([weak, release] {
        auto self = weak.lock();
        if (!self)
            return;
        auto uploader = QDCloudItemsUploader::initWithMainContext(self->m_mainContext, self->databaseInfo());
        auto sent = std::make_shared<std::weak_ptr<QDCloudKitModifyRecordsOperation>>();
        auto upload = uploader->uploadItemsToCloudKitOperationWithModifyCompletion([weak, release, sent](const QDError &error) {
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: notifyOfLocalChangesToUpload - uploadItems completionBlock called"));
            auto self = weak.lock();
            if (!self)
                return;
            if (isFinishedUpload(error)) {
                // The upload is over: its conflicts go out merged and the rows it gave back are sent again by
                // it. Nothing failed, so nothing queued behind it is cancelled (a Refresh Data the user asked
                // for meanwhile would end without syncing); the application hears the end. This answer comes
                // before those last sends, and what is queued behind the step (the next step, a manual sync)
                // must not send the same rows beside them: the step ends once the upload's work has.
                QDLogInfo(QStringLiteral("QDCloudKitSyncManager: notifyOfLocalChangesToUpload - upload finished = %1")
                              .arg(error.toString()));
                platform::core::dispatchAsyncMain([weak] {
                    auto self = weak.lock();
                    if (QDCloudKitSyncManagerDelegate *delegate = self ? self->m_delegate.load() : nullptr)
                        delegate->updateUIWithUploadProgress(1.0);
                });
                platform::core::detail::runOnWorker([weak, release, sent] {
                    if (const auto upload = sent->lock())
                        upload->waitUntilAllWorkIsFinished();
                    if (auto self = weak.lock())
                        self->m_operationQueue->addOperation(release);
                });
                return;
            }
            if (!error.isNull()) {
                QDLogError(QStringLiteral("QDCloudKitSyncManager: notifyOfLocalChangesToUpload - error = %1")
                               .arg(error.toString()));
                self->handleQDOperationsError(error);
                return;
            }
            self->m_operationQueue->addOperation(release);
        });
        if (upload) {
            *sent = upload;
            upload->uploadTotalProgress = self->uploadProgressHandler();
            self->m_operationQueue->addOperation(upload);
        } else {
            self->m_operationQueue->addOperation(release);
        }
    });
    const auto held = m_operationQueue->operations();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if ((*it)->name() == BlockDependantName) {
            read->addDependency(*it);
            break;
        }
    }
    m_operationQueue->addOperations({read, end}, false);
}

void QDCloudKitSyncManager::notifyOfLocalQDModificationErrors(const QDError &error)
{
    if (m_cloudKitUserState.load() != 0)
        handleQDOperationsError(error);
}

// ---- Data sync callbacks ----

void QDCloudKitSyncManager::preFetchDataSyncRecordNames(const QStringList &recordNames, qint64 filesToDownload)
{
    if (recordNames.isEmpty())
        return;
    if (QDCloudKitSyncManagerDelegate *delegate = m_delegate.load())
        delegate->updateUIForDataSyncStartWithFilesCount(quint64(std::max<qint64>(filesToDownload, 0)));
}

void QDCloudKitSyncManager::notifyOfDuplicateRecordsToUpload()
{
    notifyOfLocalChangesToUploadWithPrivateMOC(m_privateContext);
}
