/*
 * Runs the sync manager's life: it holds the user state with its matching database information,
 * watches the container, routes errors and switches sync off. A state change rebuilds the
 * information and reconnects the container's signals. When the service goes away, a chain of
 * probes with growing pauses runs until it answers, and then the launch or a catch-up sync starts.
 * Errors cancel the main operation queue and are sorted for the delegate on the main thread. Work
 * on worker threads reaches the manager through weak pointers, and once a manager is marked as
 * replaced it does not come back to work.
 */
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitMembershipPublicRecord.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/Model.h"
#include "platform/store/StoreCoordinator.h"

using platform::cloud::RecordID;
using platform::core::BlockOperation;
using platform::core::Notification;
using platform::core::OperationQueue;
using platform::core::QDError;
using platform::core::UserDefaults;

namespace {

// An entity must have both attributes for clearCloudSystemFields to touch it; the ID is only
// looked for, while the fields are set to null.
const QString CloudKitIDAttribute = QStringLiteral("cloudKitID");
const QString CloudKitFieldsAttribute = QStringLiteral("cloudKitFields");

// Builds the text for the log, for example "(ReachabilityProbe, <unnamed>)" for a queue of two
// operations of which the second has no name. An empty queue gives "()".
QString operationNames(const OperationQueue &queue)
{
    QStringList names;
    for (const auto &operation : queue.operations())
        names << (operation->name().isEmpty() ? QStringLiteral("<unnamed>") : operation->name());
    return QLatin1Char('(') + names.join(QStringLiteral(", ")) + QLatin1Char(')');
}

} // namespace

// Creates the manager in two steps, because weak_from_this() yields nothing inside the
// constructor. Both the container connection and the observers need that weak pointer, so they are
// set up once the shared pointer exists.
std::shared_ptr<QDCloudKitSyncManager> QDCloudKitSyncManager::initWithMainContext(const ContextPtr &mainContext,
                                                                                 quint64 initialState)
{
    std::shared_ptr<QDCloudKitSyncManager> manager(new QDCloudKitSyncManager(mainContext));
    manager->m_cloudKitUserState = initialState;
    manager->setupCloudKitManagerWithState(initialState);
    manager->startObserving();
    return manager;
}

// Gives the manager a private context on the same store coordinator as the main context. Without a
// main context or a coordinator the private context stays null, which the methods that use it
// check for.
QDCloudKitSyncManager::QDCloudKitSyncManager(const ContextPtr &mainContext)
    : m_mainContext(mainContext)
    , m_operationQueue(std::make_unique<OperationQueue>(OperationQueueName))
    , m_publicOperationQueue(std::make_unique<OperationQueue>(PublicOperationQueueName))
    , m_probeQueue(std::make_unique<OperationQueue>(QStringLiteral("QDCKReachabilityProbeQueue")))
{
    if (m_mainContext && m_mainContext->persistentStoreCoordinator()) {
        m_privateContext = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
        m_privateContext->setPersistentStoreCoordinator(m_mainContext->persistentStoreCoordinator());
        m_privateContext->setName(PrivateContextName);
    }
}

QDCloudKitSyncManager::~QDCloudKitSyncManager()
{
    if (m_pushTimer)
        m_pushTimer->invalidate();
    // The last owner may be an operation that ended on a worker thread; the receiver belongs to the main one.
    if (m_containerReceiver && !platform::core::isMainThread())
        m_containerReceiver.release()->deleteLater();
    // Operations that are still waiting are cancelled as well, so that none starts work for a
    // manager that is gone.
    m_operationQueue->cancelAllOperations();
    m_publicOperationQueue->cancelAllOperations();
    m_probeQueue->cancelAllOperations();
}

void QDCloudKitSyncManager::startObserving()
{
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    // The store this manager works on is about to be replaced: its graphs must not run over the old file.
    m_restoreObserver = platform::core::ScopedObserver(RestoreDBPreparationNotification, nullptr,
                                                       [weak](const Notification &notification) {
                                                           auto self = weak.lock();
                                                           // A notice naming another store's context is that
                                                           // store's replacement, not this one's.
                                                           if (!self || (notification.object &&
                                                                         notification.object != self->m_mainContext.get()))
                                                               return;
                                                           // While m_replacingLocalData is set the notice is
                                                           // ignored and this manager goes on working instead
                                                           // of retiring.
                                                           if (!self->m_replacingLocalData)
                                                               self->managerReplaced();
                                                       });
    // A container the launch could not open at once opened later: the work that waited for it goes on.
    m_containerOpenedObserver = platform::core::ScopedObserver(
        QDCloudKitDatabaseInformation::ContainerOpenedNotification, nullptr, [weak](const Notification &) {
            auto self = weak.lock();
            if (!self || self->m_replaced || self->m_cloudKitUserState.load() == 0)
                return;
            // Information that already has a container needs nothing more. Without one, the
            // probe's success path is used, since it builds the information again and then resumes
            // the waiting work.
            const InfoPtr info = self->databaseInfo();
            if (!info || !info->defaultQDCloudKitContainer())
                self->reachabilityProbeSucceeded();
        });
}

// ---- State ----

void QDCloudKitSyncManager::setupCloudKitManagerWithState(quint64 state)
{
    m_cloudKitUserState = state;
    InfoPtr info;
    bool changed = true;
    switch (state) {
    // State 0 keeps the null info, which clears the stored information and makes
    // connectToContainer drop its receiver without making a new one.
    case 0:
        break;
    case 1:
        info = QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase();
        break;
    case 2:
        info = QDCloudKitDatabaseInformation::initWithShareParticipant();
        break;
    case 3:
        info = QDCloudKitDatabaseInformation::initWithShareOwner();
        break;
    default:
        // For a value outside 0 to 3 the database information and the container connection stay as
        // they were.
        changed = false;
        break;
    }
    if (!changed)
        return;
    {
        // The lock covers just the swap and is released before connectToContainer. That way the
        // mutex is not held while signals are connected.
        std::lock_guard lock(m_mutex);
        m_databaseInfo = info;
    }
    connectToContainer(info);
}

void QDCloudKitSyncManager::connectToContainer(const InfoPtr &info)
{
    // The receiver belongs to the main thread, so the container's signals arrive there whatever thread
    // emits them.
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    auto connect = [weak, info] {
        auto self = weak.lock();
        if (!self)
            return;
        // Destroying the old receiver ends its connections. Without this a second state change
        // would leave two sets of them, and each signal would be handled twice.
        self->m_containerReceiver.reset();
        // Checked here and not before the dispatch, because the manager may be replaced while the
        // block waits for the main thread.
        if (self->m_replaced || !info || !info->defaultQDCloudKitContainer())
            return;
        self->m_containerReceiver = std::make_unique<QObject>();
        platform::cloud::CloudService *container = info->defaultQDCloudKitContainer().get();
        QObject::connect(container, &platform::cloud::CloudService::reachabilityChanged, self->m_containerReceiver.get(),
                         [weak](bool reachable) {
                             if (auto manager = weak.lock())
                                 manager->reachabilityChangedNotification(reachable);
                         });
        QObject::connect(container, &platform::cloud::CloudService::accountChanged, self->m_containerReceiver.get(),
                         [weak] {
                             if (auto manager = weak.lock())
                                 manager->cloudKitAccountStatusChanged();
                         });
    };
    if (platform::core::isMainThread())
        connect();
    else
        platform::core::dispatchAsyncMain(connect);
}

// Returns up to two lines, one for the user and one for the device. Either is left out when its
// value is missing, so the list can be empty.
QStringList QDCloudKitSyncManager::getPublicRecordAndDeviceInfo() const
{
    QStringList lines;
    const platform::cloud::Record member = QDCloudKitMembershipPublicRecord::publicMemberRecord();
    if (!member.isNull())
        lines << QStringLiteral("User: %1").arg(member.recordID().recordName());
    const platform::cloud::Record device = QDCloudKitMembershipPublicRecord::deviceInfoRecord();
    const QString randomID = device.value(QDCloudKitMembershipPublicRecord::RandomIDKey).toString();
    if (!randomID.isEmpty())
        lines << QStringLiteral("Device: %1").arg(randomID);
    return lines;
}

// Queues the operations that update the public record, on the public queue. That queue is separate
// from the one that errors and the switch-off cancel, so the update survives both. Does nothing if
// the settings say no user is logged in.
void QDCloudKitSyncManager::queuePublicRecordUpdate(quint64 activity,
                                                    const std::shared_ptr<platform::core::Operation> &after)
{
    if (!SharedSettingController::sharedSettings().isCloudKitUserLoggedIn())
        return;
    const InfoPtr info = databaseInfo();
    // Without an open container the membership object is created without one instead of giving up
    // on the update.
    auto membership = info && info->defaultQDCloudKitContainer()
                          ? QDCloudKitMembershipPublicRecord::initWithContainer(info->defaultQDCloudKitContainer())
                          : QDCloudKitMembershipPublicRecord::init();
    const std::vector<std::shared_ptr<platform::core::Operation>> operations =
        membership->operationsToUpdatePublicRecordWithActivity(activity);
    if (operations.empty())
        return;
    // Only the first operation is made to wait. The operation given as after may sit in the other
    // queue, as the switch-off's state change does.
    if (after)
        operations.front()->addDependency(after);
    m_publicOperationQueue->addOperations(operations, false);
}

void QDCloudKitSyncManager::setupFirstTimeAppLaunchOperations()
{
    queuePublicRecordUpdate(QDCloudKitMembershipPublicRecord::Launch, nullptr);
}

// Gives the state as text; 0 and unknown values both read "None".
QString QDCloudKitSyncManager::currentCloudState() const
{
    switch (m_cloudKitUserState.load()) {
    case 1:
        return QStringLiteral("Private Sync");
    case 2:
        return QStringLiteral("Shared Sync - Member");
    case 3:
        return QStringLiteral("Shared Sync - Admin");
    default:
        return QStringLiteral("None");
    }
}

bool QDCloudKitSyncManager::isCloudKitLoggedIn() const
{
    return m_cloudKitUserState.load() != 0;
}

// Returns a copy of the shared pointer made under the lock. A caller can keep using its copy while
// a state change on another thread puts a new one in place.
QDCloudKitSyncManager::InfoPtr QDCloudKitSyncManager::databaseInfo() const
{
    std::lock_guard lock(m_mutex);
    return m_databaseInfo;
}

// ---- Observers ----

void QDCloudKitSyncManager::appWillEnterForeground()
{
    // The push registration failed; the polling on activation covers for it.
    QDLogInfo(QStringLiteral("QDCloudSyncManager: appWillEnterForeground - notificationEnabled = %1")
                  .arg(m_notificationEnabled.load() ? 1 : 0));
}

void QDCloudKitSyncManager::cloudKitAccountStatusChanged()
{
    QDLogInfo(QStringLiteral("cloudKitAccountStatusChanged - CKAccountChangedNotification called!!"));
    QDLogInfo(QStringLiteral("cloudKitAccountStatusChanged - notification = %1").arg(QStringLiteral("accountChanged")));
    if (m_cloudKitUserState.load() != 0)
        QDLogInfo(QStringLiteral("CKAccountChangedNotification - should switch off user state and remove data!"));
}

// Acts on the service going away or coming back. On return at most one thing is started: the
// launch that had no connection, else the launch that was cut short, else a catch-up sync if the
// service had been away.
void QDCloudKitSyncManager::reachabilityChangedNotification(bool reachable)
{
    if (m_replaced)
        return;
    if (!reachable) {
        // Remembered so that the next reachable signal knows a catch-up is due. Without the flag,
        // such a signal starts no sync.
        m_reachabilitySwitchedOff = true;
        QDLogInfo(QStringLiteral("QDCloudSyncManager: reachabilityChangedNotification - not reachable"));
        // Nothing else asks a server that went away whether it is back.
        startReachabilityProbe();
        return;
    }
    // The exchange reads and clears the flag in one step, so a second signal arriving soon after
    // does not start the launch again.
    if (m_setupAppLaunchWithNoInternet.exchange(false)) {
        QDLogInfo(QStringLiteral("QDCloudSyncManager: reachabilityChanged - setupOperationsForAppLaunch"));
        setupOperationsForAppLaunch();
        return;
    }
    // A launch that the service's going away cut short is the catch-up: pushes, polls and saves wait for it.
    if (!m_hasLaunchOperationsBeenCalled && m_setupAppLaunchHadError && m_cloudKitUserState.load() != 0) {
        QDLogInfo(QStringLiteral("QDCloudSyncManager: reachabilityChanged - setupOperationsForAppLaunch after error"));
        // The launch does the catching up itself. Cleared here so that the next reachable signal
        // does not queue a manual sync on top of it.
        m_reachabilitySwitchedOff = false;
        setupOperationsForAppLaunch();
        return;
    }
    if (m_reachabilitySwitchedOff.exchange(false)) {
        QDLogInfo(QStringLiteral("QDCloudSyncManager: reachabilityChanged - reachabilitySwitchedOff"));
        // Set before the graph is queued, because the graph may end quickly and its second block
        // clears the flag. Set afterwards, the flag could stay on for good.
        m_reachabilityRecentlySwitchedOn = true;
        // Pushes wait for this catch-up sync; however it ends (also cancelled by another graph's error, or
        // with nothing queued), they are welcome again afterwards.
        const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
        queueManualGraph([] { QDLogInfo(QStringLiteral("QDCloudSyncManager: reachabilityChanged - manual sync finished")); },
                         [weak] {
                             if (auto self = weak.lock())
                                 self->m_reachabilityRecentlySwitchedOn = false;
                         });
    }
}

// Lets a caller that ran into an unreachable service start the same waiting as the container's own
// signal does. A later success then leads to the catch-up sync.
void QDCloudKitSyncManager::waitForReachability()
{
    m_reachabilitySwitchedOff = true;
    startReachabilityProbe();
}

void QDCloudKitSyncManager::startReachabilityProbe()
{
    if (m_replaced || m_cloudKitUserState.load() == 0)
        return;
    // Lets one chain of probes run at a time. Each way out of the chain has to clear m_probing
    // while the manager lives, or no later loss of the service could start a new chain.
    if (m_probing.exchange(true))
        return;
    QDLogInfo(QStringLiteral("QDCloudSyncManager: the cloud service cannot be reached - asking again from time to time"));
    // A new chain begins with the short pause again, whatever length the last one had reached.
    m_probeDelayMs = ReachabilityProbeFirstDelayMs;
    scheduleReachabilityProbe();
}

// Plans a single probe after the current pause. The chain goes on because probeReachability calls
// this method again after a failed try.
void QDCloudKitSyncManager::scheduleReachabilityProbe()
{
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    // The timer is the main thread's; the probe itself, which may wait for a connection, runs on a worker.
    platform::core::dispatchAfter(m_probeDelayMs.load(), [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        if (self->m_replaced) {
            self->m_probing = false;
            return;
        }
        auto probe = BlockOperation::create([weak] {
            if (auto manager = weak.lock())
                manager->probeReachability();
        });
        probe->setName(QStringLiteral("ReachabilityProbe"));
        self->m_probeQueue->addOperation(probe);
    });
}

// Asks the service once whether it is there. Success is handed to the main thread; failure
// lengthens the pause and plans the next try. The state is checked again first, since sync may
// have been switched off during the pause.
void QDCloudKitSyncManager::probeReachability()
{
    if (m_replaced || m_cloudKitUserState.load() == 0) {
        m_probing = false;
        return;
    }
    const InfoPtr info = databaseInfo();
    QDCloudKitDatabaseInformation::ContainerPtr container = info ? info->defaultQDCloudKitContainer() : nullptr;
    QDError error;
    // The container opened here is used for this question only. On success
    // reachabilityProbeSucceeded builds the information anew if it still lacks one.
    if (!container)
        container = QDCloudKitDatabaseInformation::openDefaultContainerOffMain(&error);
    if (container) {
        // A small read: its success is what tells the service itself that it is reachable again.
        container->accountStatus(&error);
        // Both tests must pass: the read has to go through and the container has to call itself
        // reachable. Otherwise the chain goes on with the next pause.
        if (error.isNull() && container->isReachable()) {
            QDLogInfo(QStringLiteral("QDCloudSyncManager: the cloud service can be reached again"));
            const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
            platform::core::dispatchAsyncMain([weak] {
                if (auto self = weak.lock())
                    self->reachabilityProbeSucceeded();
            });
            return;
        }
    }
    // The pause doubles up to the limit. With a first pause of 1000 ms and a limit of 5000 ms, for
    // example, the waits would be 1000, 2000, 4000, 5000 and then 5000 each time. m_probing stays
    // set, as the chain is still running.
    const qint64 next = std::min(m_probeDelayMs.load() * 2, ReachabilityProbeMaxDelayMs);
    QDLogInfo(QStringLiteral("QDCloudSyncManager: the cloud service is still out of reach (%1) - next try in %2 ms")
                  .arg(error.toString())
                  .arg(next));
    m_probeDelayMs = next;
    scheduleReachabilityProbe();
}

void QDCloudKitSyncManager::reachabilityProbeSucceeded()
{
    // Cleared first, because startReachabilityProbe further down would otherwise see a running
    // chain and return without doing anything.
    m_probing = false;
    if (m_replaced || m_cloudKitUserState.load() == 0)
        return;
    // The container opened only now: the state's information is made again with it.
    const InfoPtr info = databaseInfo();
    if (!info || !info->defaultQDCloudKitContainer())
        setupCloudKitManagerWithState(m_cloudKitUserState.load());
    // Read a second time because the setup above may have put new information in place. If there
    // is still no reachable container, probing starts over with the first pause.
    const InfoPtr now = databaseInfo();
    if (!now || !now->defaultQDCloudKitContainer() || !now->defaultQDCloudKitContainer()->isReachable()) {
        startReachabilityProbe();
        return;
    }
    reachabilityChangedNotification(true);
}

// ---- The user check ----

std::shared_ptr<CloudFetchUserRecordOperation> QDCloudKitSyncManager::fetchCurrentUserRecordOperationWithDatabaseInfo(
    const InfoPtr &databaseInfo, std::function<void(const QDError &)> handler)
{
    // The operation is prepared and returned without being queued, so the caller can name it and
    // place it. When it ends, it compares the cloud's user with the one stored on this computer.
    auto operation = std::make_shared<CloudFetchUserRecordOperation>();
    if (databaseInfo) {
        operation->setContainer(databaseInfo->defaultQDCloudKitContainer());
        if (databaseInfo->userCloudDatabase())
            operation->setDatabase(*databaseInfo->userCloudDatabase());
    }
    operation->configuration().qualityOfService = platform::cloud::QualityOfService::UserInitiated;
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    operation->fetchUserRecordCompletionBlock = [weak, handler = std::move(handler)](const RecordID &userRecordID,
                                                                                      const QDError &error) {
        if (!error.isNull()) {
            QDLogError(QStringLiteral("QDCloudKitSyncManager: fetchCurrentUserRecordOperation - error = %1")
                           .arg(error.toString()));
            // A failed fetch says nothing about who the user is, so the stored record name is left
            // alone.
            if (handler)
                handler(error);
            return;
        }
        auto defaults = UserDefaults::standardUserDefaults();
        const QString stored = defaults->stringForKey(CurrentUserRecordIDKey);
        // A different user than the stored one is reported as not authenticated, and the stored
        // name is dropped. With "A" stored and "B" fetched, this check fails; a following one
        // finds nothing stored and accepts "B".
        if (!stored.isEmpty() && stored != userRecordID.recordName()) {
            QDLogInfo(QStringLiteral("UserRecordID is different than saved ... reset state!!"));
            const QDError changed =
                QDCloudKitErrors::makeQDErrorWithError(QDError(), QDCloudKitErrors::NotAuthenticatedError);
            defaults->removeObjectForKey(CurrentUserRecordIDKey);
            if (handler)
                handler(changed);
            return;
        }
        // A living manager takes the ID into memory and into the defaults. If it is gone, the name
        // is still stored, so that a later check has something to compare with.
        if (auto self = weak.lock())
            self->setCurrentUserRecordID(userRecordID);
        else if (stored.isEmpty())
            defaults->setObject(userRecordID.recordName(), CurrentUserRecordIDKey);
        if (handler)
            handler(QDError());
    };
    return operation;
}

RecordID QDCloudKitSyncManager::currentUserRecordID() const
{
    std::lock_guard lock(m_mutex);
    return m_currentUserRecordID;
}

// Keeps the ID in memory and its name in the defaults. A null ID clears both, which the switch-off
// uses to forget the user.
void QDCloudKitSyncManager::setCurrentUserRecordID(const RecordID &recordID)
{
    {
        std::lock_guard lock(m_mutex);
        m_currentUserRecordID = recordID;
    }
    auto defaults = UserDefaults::standardUserDefaults();
    if (recordID.isNull()) {
        defaults->removeObjectForKey(CurrentUserRecordIDKey);
        return;
    }
    // A name that is already stored is not overwritten. It is the reference against which
    // fetchCurrentUserRecordOperationWithDatabaseInfo notices a change of user.
    if (defaults->stringForKey(CurrentUserRecordIDKey).isEmpty())
        defaults->setObject(recordID.recordName(), CurrentUserRecordIDKey);
}

// ---- Error routing ----

void QDCloudKitSyncManager::handleQDOperationsError(const QDError &error)
{
    QDLogError(QStringLiteral("🚨🚨 QDSyncManager: handleQDOperationsError called 🚨🚨"));
    // Logged before the cancelling, since afterwards the queue may no longer hold the operations
    // that were waiting when the error came.
    QDLogInfo(QStringLiteral("operation queue before cancel = %1").arg(operationNames(*m_operationQueue)));
    m_operationQueue->cancelAllOperations();
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    // The operations are cancelled at once on the calling thread; just the delegate has to wait
    // for the main thread.
    platform::core::dispatchAsyncMain([weak, error] {
        if (auto self = weak.lock())
            self->routeOnMain(error);
    });
}

// Sorts an error into one reaction of the delegate. The order of the tests matters: the domain
// comes first, then two codes with a meaning of their own, then the switch-off flag, and last the
// flag for showing the error.
void QDCloudKitSyncManager::routeOnMain(const QDError &error)
{
    QDCloudKitSyncManagerDelegate *delegate = m_delegate.load();
    if (!delegate)
        return;
    delegate->cancellingOperations();
    // The codes tested below belong to the kit's own domain, and the same number could mean
    // something else in another. From other domains only a missing login leads to a reaction, the
    // switch-off.
    if (error.domain() != QuendelCloudKitErrorDomain) {
        if (error.code() == platform::cloud::NotAuthenticated)
            delegate->dataSyncIssueWithSwitchOffCloudKitError(error);
        return;
    }
    if (error.code() == QDCloudKitErrors::ModifyReplayError) {
        delegate->updateUIWithQDFailure(QDCloudKitErrors::ModifyReplayError);
    } else if (error.code() == QDCloudKitErrors::ModifyFinishedError) {
        // This code stands for a finished modification, so it completes the progress display
        // instead of being shown as a failure.
        delegate->updateUIWithUploadProgress(1.0);
    } else if (QDCloudKitErrors::flag(error, QDCloudKitErrors::ShouldSwitchOffKey)) {
        // Tested before the display flag, so an error that carries both leads to the switch-off.
        delegate->dataSyncIssueWithSwitchOffCloudKitError(error);
    } else if (QDCloudKitErrors::flag(error, QDCloudKitErrors::ShouldShowErrorKey)) {
        if (error.code() != QDCloudKitErrors::LocalProcessingError) {
            delegate->dataSyncIssueWithDisplayError(error);
            return;
        }
        const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
        // A local processing error is shown one second later. The delegate is loaded again at that
        // time, as the one from before may have been removed in the meantime.
        platform::core::dispatchAfter(1000, [weak, error] {
            auto self = weak.lock();
            if (QDCloudKitSyncManagerDelegate *later = self ? self->m_delegate.load() : nullptr)
                later->dataSyncIssueWithDisplayError(error);
        });
    }
}

void QDCloudKitSyncManager::setDelegate(QDCloudKitSyncManagerDelegate *delegate)
{
    // A manager that stopped for the program's end hears of no delegate again: a launch step still on its way
    // would hand it one that is already gone.
    if (m_programEnding)
        return;
    m_delegate = delegate;
}

void QDCloudKitSyncManager::programEnding()
{
    // Set before the delegate is cleared, so that a setDelegate call that comes afterwards is
    // refused. managerReplaced also reads it to leave out its own log line.
    m_programEnding = true;
    m_delegate = nullptr;
    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: the program ends - cancelling its operations"));
    managerReplaced();
}

// Retires the manager for good. The exchange makes a second call harmless, and m_replaced is not
// cleared again here, so probes, container signals and new connections stop at their own checks.
void QDCloudKitSyncManager::managerReplaced()
{
    if (m_replaced.exchange(true))
        return;
    if (!m_programEnding)
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: replaced by a new manager - cancelling its operations"));
    m_operationQueue->cancelAllOperations();
    m_publicOperationQueue->cancelAllOperations();
    // Without its observers the manager no longer hears of a store being replaced or a container
    // being opened, both of which could start work again.
    m_restoreObserver.reset();
    m_containerOpenedObserver.reset();
    m_probeQueue->cancelAllOperations();
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    // The receiver and the push timer are dealt with on the main thread, so from another thread
    // this part follows later, if the manager still exists by then.
    auto disconnect = [weak] {
        if (auto self = weak.lock()) {
            self->m_containerReceiver.reset();
            if (self->m_pushTimer)
                self->m_pushTimer->invalidate();
        }
    };
    if (platform::core::isMainThread())
        disconnect();
    else
        platform::core::dispatchAsyncMain(disconnect);
}

// ---- Switch-off ----

void QDCloudKitSyncManager::turnOffCloudKitSyncWithForcedDisable(bool forced, std::function<void()> handler)
{
    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: turnOffCloudKitSyncWithForcedDisable - isForced = %1").arg(forced ? 1 : 0));
    // Must come before the two operations below are queued, or they would be cancelled with the
    // rest. An upload that is still running ends here too and reports a cancellation to its
    // caller.
    m_operationQueue->cancelAllOperations();
    UserDefaults::standardUserDefaults()->removeObjectForKey(LongLivedOperationIDKey);

    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    // The fields are cleared as an operation of their own, which the state change waits for. The
    // manager is thus still in its old state while the rows are being updated.
    auto clear = BlockOperation::create([weak] {
        if (auto self = weak.lock())
            self->clearCloudSystemFields();
    });
    clear->setName(QStringLiteral("TurnOffClearCloudKitFields"));
    auto changeState = BlockOperation::create([weak, handler = std::move(handler)] {
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: turnOffCloudKitSync - start NSBlockOperation to change state"));
        if (auto self = weak.lock()) {
            // What this computer leaves in the cloud is told apart later from what others put there since.
            QDCloudKitDataSyncOperation::keepTokenWhenLeavingCloud();
            SharedSettingController::sharedSettings().changeCloudKitSyncSettingWithState(0);
            // Has to happen before the state is set to 0, because that replaces the stored
            // information with null and this record could no longer be reached through it.
            if (const InfoPtr info = self->databaseInfo())
                info->setTeamRecordReferenceWithRecord(platform::cloud::Record());
            self->setupCloudKitManagerWithState(0);
            // Forgets the stored user name as well, so that switching on later with another
            // account is not taken for a change of user.
            self->setCurrentUserRecordID(RecordID());
        }
        // Called even if the manager is gone, so the caller is not left waiting for its answer.
        if (handler)
            handler();
    });
    changeState->setName(QStringLiteral("TurnOffChangeState"));
    changeState->addDependency(clear);
    m_operationQueue->addOperation(clear);
    m_operationQueue->addOperation(changeState);
    // The public record is to say that sync is off, so its first operation waits for the state
    // change, although it runs in the other queue.
    queuePublicRecordUpdate(QDCloudKitMembershipPublicRecord::SwitchedOff, changeState);
}

// Empties the stored cloud fields in each entity that has them and keeps the cloud IDs. The
// calling thread waits until the private context is done; the merges into the main context and the
// notification follow on their own.
void QDCloudKitSyncManager::clearCloudSystemFields()
{
    if (!m_privateContext)
        return;
    const ContextPtr mainContext = m_mainContext;
    const ContextPtr privateContext = m_privateContext;
    privateContext->performAndWait([&] {
        const auto coordinator = privateContext->persistentStoreCoordinator();
        const auto model = coordinator ? coordinator->managedObjectModel() : nullptr;
        if (!model)
            return;
        for (const auto &entity : model->entities()) {
            if (!entity->attribute(CloudKitIDAttribute) || !entity->attribute(CloudKitFieldsAttribute))
                continue;
            platform::store::BatchUpdateRequest request(entity->name());
            // An invalid QVariant stands for null here, so the attribute is emptied and not filled
            // with some default.
            request.setPropertiesToUpdate({{CloudKitFieldsAttribute, QVariant()}});
            request.setResultType(platform::store::BatchResultType::ObjectIDs);
            QDError error;
            const platform::store::BatchResult result = privateContext->executeBatchUpdate(request, &error);
            if (!result.ok) {
                QDLogError(QStringLiteral("QDCloudKitSyncManager: turnOffCloudKitSync - %1 not cleared: %2")
                               .arg(entity->name(), error.toString()));
                // A failure in one entity is logged and the others are still cleared.
                continue;
            }
            // The batch update reports the rows it changed by ID, and merging them lets the main
            // context learn of the new values. Without changed rows there is nothing to pass on.
            if (mainContext && !result.objectIDs.isEmpty()) {
                const platform::store::SaveChanges changes = result.changes();
                mainContext->perform([mainContext, changes] { mainContext->mergeChanges(changes); });
            }
        }
        // Drops the objects the private context still holds, which could otherwise go on showing
        // the old fields.
        privateContext->reset();
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: turnOffCloudKitSync - after privateContext reset"));
    });
    // Posted after the update and the reset are done, so whoever reacts to it by reading again
    // finds the cleared rows in the store.
    platform::core::dispatchAsyncMain([] {
        platform::core::NotificationCenter::defaultCenter().post(ResetContextNotification);
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: turnOffCloudKitSync - after posting ResetContextNotification"));
    });
}
