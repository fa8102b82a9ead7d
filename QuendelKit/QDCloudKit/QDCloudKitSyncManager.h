#pragma once

#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManagerDelegate.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchUserRecordOperation.h"

#include "platform/core/NotificationCenter.h"
#include "platform/core/OperationQueue.h"
#include "platform/core/Timer.h"
#include "platform/store/ManagedObjectContext.h"

#include <QObject>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

class CloudModifyRecordsOperation;

// The one driver of the cloud sync: the sync state of this device, the flags its graphs share, the user
// check every graph starts with, the observers of account and reachability changes, and the routing of
// the graphs' errors to the application. One manager per main context; when the application makes a new
// one (a restore, a change of sync mode) the old one is told so and stops all its work.
class QDCloudKitSyncManager : public CloudSyncService,
                              public QDLocalModificationChangeDelegate,
                              public QDCloudKitDataSyncOperationDelegate,
                              public std::enable_shared_from_this<QDCloudKitSyncManager>
{
public:
    static inline const QString CurrentUserRecordIDKey = QStringLiteral("CurrentUserRecordID");
    static inline const QString CloudKitUserStateKey = QStringLiteral("CloudKitUserState");
    static inline const QString OperationQueueName = QStringLiteral("QDCKSyncManagerQueue");
    static inline const QString PublicOperationQueueName = QStringLiteral("QDCKPublicManagerQueue");
    static inline const QString PrivateContextName = QStringLiteral("QDCloudKitSyncManagerQueue");
    static inline const QString RestoreDBPreparationNotification = QStringLiteral("RestoreDBPreparationNotification");
    static inline const QString ResetContextNotification = QStringLiteral("ResetContextNotification");
    static inline const QString LongLivedOperationIDKey = QStringLiteral("LongLivedOperationID");
    static inline const QString IncompleteUploadMessage =
        QStringLiteral("We noticed you attempted to upload data to CloudSync, but it didn't finish syncing");
    static inline const QString CloudKitStartedUploadKey = QStringLiteral("CloudKitStartedUpload");
    static inline const QString UploadedCloudKitKVSKey = QStringLiteral("KVS_UploadedCloudKit");
    static inline const QString ContainerExistsLastTimestampKey = QStringLiteral("CloudKitContainerExistsLastTimestamp");
    static inline const QString CheckContainerConfirmExistsKey = QStringLiteral("CloudKitCheckContainerConfirmExistsBOOL");
    static inline const QString UploadBeginningNotification = QStringLiteral("CloudKitUploadBeginningNotification");
    static inline const QString UploadCompleteNotification = QStringLiteral("CloudKitUploadCompleteNotification");
    static inline const QString PrivateZoneBlockName = QStringLiteral("privateZoneBlock");
    static inline const QString UploadUnsuccessfulText =
        QStringLiteral("Upload to CloudSync was unsuccessful. Please clean out the CloudSync container before trying to "
                       "upload again. You can also use the Report a Problem link to send us details");
    // The migration check asks the cloud at most once in this many seconds.
    static constexpr qint64 MigrationCheckIntervalSeconds = 84600;
    static inline const QString ReceivedRemoteNotificationKey = QStringLiteral("CloudKitReceivedRemoteNotificationBool");
    // The push payload: the notification's type under this key (2 record zone, 4 database).
    static inline const QString NotificationTypeKey = QStringLiteral("notificationType");
    static constexpr qint64 PushDebounceMs = 3000;
    static constexpr qint64 PollingIntervalSeconds = 300;
    static constexpr qint64 PollingIntervalWithPushesSeconds = 900;

    // Names of the graphs' operations and labels.
    static inline const QString UserCheckAppLaunchName = QStringLiteral("UserCheck-AppLaunch");
    static inline const QString LaunchUploadReadName = QStringLiteral("uploadReadBlockOperation");
    static inline const QString LaunchUploadCompletionName = QStringLiteral("uploadReadBlockCompletionOperation");
    static inline const QString DataSyncAppLaunchLabel = QStringLiteral("DataSyncAppLauch");
    static inline const QString DataSyncManualLabel = QStringLiteral("DataSyncManualTrigger");
    static inline const QString ManualSyncBlockName = QStringLiteral("ManualSyncBlockOperation");
    static inline const QString PendingFilesStepName = QStringLiteral("PendingFilesOperation");
    static inline const QString UploadReadBlockName = QStringLiteral("UploadReadBlockOperation");
    static inline const QString UploadDependantName = QStringLiteral("UploadDependantOperation");
    static inline const QString BlockDependantName = QStringLiteral("BlockDependantOperation");

    using ContextPtr = platform::store::ContextPtr;
    using InfoPtr = std::shared_ptr<QDCloudKitDatabaseInformation>;

    // Made on the main thread, with the state stored under "CloudKitUserState".
    static std::shared_ptr<QDCloudKitSyncManager> initWithMainContext(const ContextPtr &mainContext, quint64 initialState);
    ~QDCloudKitSyncManager() override;

    // ---- State ----
    // Stores the state and rebuilds the database information for it (none in state 0). It does not write
    // "CloudKitUserState": a caller that changes the state stores it first.
    void setupCloudKitManagerWithState(quint64 state);
    quint64 cloudKitUserState() const { return m_cloudKitUserState.load(); }
    // "None", "Private Sync", "Shared Sync - Member" or "Shared Sync - Admin".
    QString currentCloudState() const;
    // Whether sync is on (the state is not 0): how a data sync asks whether to go on.
    bool isCloudKitLoggedIn() const;
    bool isCloudKitLoggedIn() override { return std::as_const(*this).isCloudKitLoggedIn(); }
    InfoPtr databaseInfo() const;

    ContextPtr mainContext() const { return m_mainContext; }
    ContextPtr privateContext() const { return m_privateContext; }
    platform::core::OperationQueue &operationQueue() const { return *m_operationQueue; }
    platform::core::OperationQueue &publicOperationQueue() const { return *m_publicOperationQueue; }
    QDCloudKitSyncManagerDelegate *delegate() const { return m_delegate.load(); }

    // ---- Flags (shared by the graphs and touched from any thread) ----
    bool hasLaunchOperationsBeenCalled() const { return m_hasLaunchOperationsBeenCalled.load(); }
    bool notificationEnabled() const { return m_notificationEnabled.load(); }
    bool setupAppLaunchWithNoInternet() const { return m_setupAppLaunchWithNoInternet.load(); }
    void setSetupAppLaunchWithNoInternet(bool value) { m_setupAppLaunchWithNoInternet = value; }
    bool setupAppLaunchHadError() const { return m_setupAppLaunchHadError.load(); }
    void setSetupAppLaunchHadError(bool value) { m_setupAppLaunchHadError = value; }
    bool reachabilitySwitchedOff() const { return m_reachabilitySwitchedOff.load(); }
    bool reachabilityRecentlySwitchedOn() const { return m_reachabilityRecentlySwitchedOn.load(); }
    bool ignoreUploadFlag() const { return m_ignoreUploadFlag.load(); }
    void setIgnoreUploadFlag(bool value) { m_ignoreUploadFlag = value; }
    // Whether a newer manager took over from this one.
    bool isReplaced() const { return m_replaced.load(); }

    // The diagnostics' lines on this device's public records, from the cache: "User: " and the membership
    // record's name, "Device: " and the device record's random identifier; each only when known.
    QStringList getPublicRecordAndDeviceInfo() const;
    // Only the public record update of a launch, on the public queue, when a cloud account is signed in.
    void setupFirstTimeAppLaunchOperations();

    // ---- Observers ----
    void appWillEnterForeground() override;
    // The account of the container changed: only logged; the user check catches a change of account.
    void cloudKitAccountStatusChanged();
    // The container became reachable or not.
    void reachabilityChangedNotification(bool reachable);
    // While sync is on and the container cannot be reached (or was never opened), it is asked again now and
    // then off the main thread, waiting longer each time up to ReachabilityProbeMaxDelayMs; its return
    // resumes the work that waited for it. Started by a loss of reachability, never more than one at once.
    void startReachabilityProbe();
    bool isProbingReachability() const { return m_probing.load(); }
    static constexpr qint64 ReachabilityProbeFirstDelayMs = 500;
    static constexpr qint64 ReachabilityProbeMaxDelayMs = 60000;

    // ---- The user check ----
    // A not yet queued operation that fetches the signed-in user's record and compares it with the account
    // that enabled sync ("CurrentUserRecordID"); another account gives 2001 with the switch-off flag. The
    // handler runs on the operation's thread.
    std::shared_ptr<CloudFetchUserRecordOperation>
    fetchCurrentUserRecordOperationWithDatabaseInfo(const InfoPtr &databaseInfo,
                                                    std::function<void(const platform::core::QDError &error)> handler);
    platform::cloud::RecordID currentUserRecordID() const;
    // Keeps the identifier; stores its name as the account that enabled sync unless one is stored already.
    // A null identifier removes the stored name.
    void setCurrentUserRecordID(const platform::cloud::RecordID &recordID);

    // ---- Error routing ----
    // Cancels every graph of the operation queue, then tells the delegate on the main thread.
    void handleQDOperationsError(const platform::core::QDError &error);

    // ---- Graphs ----
    // The manual sync; in state 0 nothing is queued and the handler is not called.
    void setupOperationsForManualSyncTriggerWithCompletionHandler(std::function<void()> handler);
    // A push from the cloud database (main thread); a burst of them leads to one data sync once it is over.
    void handleRemoteNotificationWithInfo(const QVariantMap &info) override;
    void handleRemoteNotificationForUser();
    static QVariantMap payloadForNotification(const platform::cloud::CloudNotification &notification);
    // "TRUEPREDICATE" for the container's own private or shared database, otherwise empty.
    static QString getDefaultPredicateForDatabase(const InfoPtr &databaseInfo);

    // QDLocalModificationChangeDelegate: each save goes up in a step of its own, one after the other.
    void notifyOfLocalChangesToUploadWithPrivateMOC(const ContextPtr &privateContext) override;
    void notifyOfLocalQDModificationErrors(const platform::core::QDError &error) override;

    // QDCloudKitDataSyncOperationDelegate
    void preFetchDataSyncRecordNames(const QStringList &recordNames, qint64 filesToDownload) override;
    void notifyOfDuplicateRecordsToUpload() override;

    // ---- First upload and the cloud-zone checks (QDCloudKitSyncManager+Upload.cpp) ----
    // Whether the private zone exists in the cloud; only state 1 asks (other states: nothing, no call back).
    // The handler runs on an operation's thread.
    void checkCloudKitUploadWithState(quint64 state,
                                      std::function<void(bool exists, const platform::core::QDError &error)> handler);
    // Empties the outgoing queue on the private context; the returned operation (not queued) ends at once.
    std::shared_ptr<platform::core::Operation> deleteQDCloudItemsOperations();
    // The rows of the outgoing queue as they are now, and their deletion (waited for; false when the store
    // refused it).
    QList<platform::store::ManagedObjectID> queuedRowIDs() const;
    bool deleteQueuedRows(const QList<platform::store::ManagedObjectID> &rows);
    // Removes every subscription of the database and makes this device's own; ordered, not queued.
    std::vector<std::shared_ptr<platform::core::Operation>>
    operationsToChangeUserSubscriptionsForNewDatabase(const InfoPtr &databaseInfo);

    // ---- Deletion of the cloud data (QDCloudKitSyncManager+Delete.cpp) ----
    // Removes the subscriptions, marks a shared team's record "Delete" and deletes the data zone with every
    // record in it; the sync state and the local data stay. The handler runs once, on an operation's thread,
    // with the error that left the cloud data in place (null when the zone is gone or was never there).
    void deleteCloudKitContainerWithCompletionHandler(std::function<void(const platform::core::QDError &error)> handler);
    // The deletion's operations, ordered by their dependencies and not queued; state 2 works on the team's zone.
    std::vector<std::shared_ptr<platform::core::Operation>>
    operationToDeleteAllDataForCloudKitUserState(quint64 state,
                                                 std::function<void(const platform::core::QDError &error)> handler);
    // Three operations, not queued: the query for the "TeamRecord", the marking, and its save.
    std::vector<std::shared_ptr<platform::core::Operation>> updateTeamRecordOperationsWithInitialDatabase(const InfoPtr &info);

    // ---- Shared teams (QDCloudKitSyncManager+Teams.cpp) ----
    // Nothing of the program starts these. Each answers its completion with the service's own error where the
    // cloud refuses (a cloud that cannot share refuses every share call); such an error is only handed back,
    // never routed (it must not switch anything off).
    // Fields of a cloud user record in the public database, and the public team's user defaults.
    static inline const QString TeamUDIDField = QStringLiteral("teamUDID");
    static inline const QString IsTeamAdministratorField = QStringLiteral("isTeamAdministrator");
    static inline const QString AccountStatusField = QStringLiteral("accountStatus");
    static inline const QString PublicTeamField = QStringLiteral("publicTeam");
    static inline const QString IsPublicTeamAdministratorKey = QStringLiteral("isPublicTeamAdministrator");
    static inline const QString PublicTeamIDKey = QStringLiteral("CKPublicTeamID");
    static inline const QString SharedTeamDefaultName = QStringLiteral("TestingShareTeam");
    static inline const QString ShareTitle = QStringLiteral("Share Quendel");
    static inline const QString ShareType = QStringLiteral("com.quendel.cloudkitshare");

    // Whether the user record names a team ("teamUDID") and may join it ("accountStatus").
    static bool verifyUserCanJoinGroupWithRecord(const platform::cloud::Record &userRecord);
    // Keeps the record's "isTeamAdministrator" as "isPublicTeamAdministrator"; the completion gets nothing.
    void userJoinGroupWithRecord(const platform::cloud::Record &userRecord,
                                 std::function<void(const platform::core::QDError &error)> handler);
    // A modify operation (empty, not queued) on the user's database of this manager's container.
    std::shared_ptr<CloudModifyRecordsOperation> makeModifyOperation();
    // Only for the public team's administrator ("isPublicTeamAdministrator"; otherwise nothing happens, and
    // the completion is not called): puts the user record into the team named by "CKPublicTeamID" on the
    // public database. The completion gets the error of the fetch or the save, or nothing.
    void addToUserWithRecordID(const platform::cloud::RecordID &userRecordID,
                               std::function<void(const platform::core::QDError &error)> handler);
    void addUserToTeamWithUserDiscoveredIdentity(const platform::cloud::RecordID &userRecordID,
                                                 std::function<void(const platform::core::QDError &error)> handler);
    // Every share of the user's database except one of the private zone; the handler runs on an operation's
    // thread with the shares, or none and the error.
    void lookupExistingSharedTeamsWithCompletion(
        std::function<void(const QList<platform::cloud::Share> &shares, const platform::core::QDError &error)> handler);
    // Makes a team of this device's data: its zone, the "TeamRecord" with its share, and the whole local store
    // uploaded into the zone; this device is then the team's administrator (state 3). The handler runs once,
    // on the main thread, with the saved share or the first error.
    void createNewSharedTeamWithCompletion(
        std::function<void(const platform::cloud::Share &share, const platform::core::QDError &error)> handler);
    // The share as the service holds it now (its participants included); nothing happens without a share.
    void addTeamMemberToShareWithCompletionHandler(
        std::function<void(const platform::cloud::Share &share, const platform::core::QDError &error)> handler);
    // Accepts the share when it is not accepted yet, then joins the team (the operations below). The handler
    // runs once with the share or the error.
    void acceptShareRequestWithMetadata(
        const platform::cloud::ShareMetadata &metadata,
        std::function<void(const platform::cloud::Share &share, const platform::core::QDError &error)> handler);
    // Two operations, not queued: the fetch of the share and the team record through the shared database, and
    // the join: the local data is replaced by the team's (first download) and this device becomes a member
    // (state 2). The handler gets the share on the main thread, or the error.
    std::vector<std::shared_ptr<platform::core::Operation>> operationsToFetchShareRecordAndDownloadDataWithShareMetadata(
        const platform::cloud::ShareMetadata &metadata,
        std::function<void(const platform::cloud::Share &share, const platform::core::QDError &error)> handler);

    // ---- First download (QDCloudKitSyncManager+Download.cpp) ----
    static inline const QString DownloadCompleteNotification = QStringLiteral("CloudKitDownloadCompleteNotification");
    static inline const QString RestoreDBNotification = QStringLiteral("RestoreDBNotification");
    // The copy of the store taken before the local data is replaced, beside the store file.
    static inline const QString SafetyCopySuffix = QStringLiteral(".before-cloudsync-download");
    static inline const QString DownloadRestoredText =
        QStringLiteral("Your previous data was put back as it was before the download.");
    static inline const QString DownloadCutShortText =
        QStringLiteral("The download from CloudSync did not finish the last time Quendel ran.");
    // At launch, before the store file is opened: a join that the program did not live to finish left the copy
    // taken before the local wipe. With CloudSync not on, the join never finished: the copy and the files taken
    // with it are put back (Restored), or kept where they are when that fails (NotRestored, *failure says why).
    // With CloudSync on, the join finished and the copy is only removed (Nothing).
    enum class InterruptedDownload { Nothing, Restored, NotRestored };
    static InterruptedDownload recoverInterruptedDownload(platform::store::StoreCoordinator &coordinator,
                                                          const QString &storePath, QString *failure);
    // Replaces the local data by the cloud's: a safety copy of the store, the local wipe, the whole download.
    // On any failure the copy is put back and the handler gets the error; on success sync is on in the given
    // state: 1 (the private database) or 2 (a shared team's member, with the participant's information). The
    // handler runs on the main thread.
    void downloadDataForCloudKitUserState(quint64 state, const InfoPtr &databaseInfo,
                                          std::function<void(const platform::core::QDError &error)> handler);
    // Empties every entity of the store (batch deletes on the main context's queue, which must be free).
    void removeDataFromCurrentStore();

    // CloudSyncService
    void setDelegate(QDCloudKitSyncManagerDelegate *delegate) override;
    void setupOperationsForAppLaunch() override;
    void setHasLaunchOperationsBeenCalled(bool called) override { m_hasLaunchOperationsBeenCalled = called; }
    void checkCloudKitPollingOperation() override;
    void checkForExistingCloudKitMigrationWithCompletionHandler(std::function<void(bool exists)> handler) override;
    void managerReplaced() override;
    void programEnding() override;
    void turnOffCloudKitSyncWithForcedDisable(bool forced, std::function<void()> handler) override;
    void uploadDataForCloudKitUserState(quint64 state,
                                        std::function<void(const platform::core::QDError &error)> handler) override;
    void setNotificationEnabled(bool enabled) override { m_notificationEnabled = enabled; }

private:
    // Whether the cloud holds nothing past what this computer had when it left CloudSync (on the calling thread).
    static bool onlyWhatThisComputerLeft();
    explicit QDCloudKitSyncManager(const ContextPtr &mainContext);
    void startObserving();
    void connectToContainer(const InfoPtr &info);
    void routeOnMain(const platform::core::QDError &error);
    // Empties the archived cloud system fields of every synced record; the local data stays.
    void clearCloudSystemFields();
    // The manual graph; `ended` runs once whatever becomes of it (nothing queued, finished or cancelled).
    void queueManualGraph(std::function<void()> handler, std::function<void()> ended);
    // Makes the graph wait for the last operation the queue still holds.
    void chainAfterQueue(const std::vector<std::shared_ptr<platform::core::Operation>> &graph);
    std::shared_ptr<QDCloudKitDataSyncOperation> makeDataSync(quint64 syncType, const QString &label);
    std::shared_ptr<platform::core::Operation> makeReattachOperation();
    // The manual sync's last step: fetches the files whose records are in the store but not on disk, and waits
    // for them; without any, it tells the delegate the data sync is complete.
    std::shared_ptr<platform::core::Operation> makePendingFilesStep();
    // Queues the public record update for the activity on the public queue when a cloud account is signed in,
    // after `after` when given.
    void queuePublicRecordUpdate(quint64 activity, const std::shared_ptr<platform::core::Operation> &after);
    // Passes an upload's progress to the delegate.
    std::function<void(double)> uploadProgressHandler();
    // The container cannot be reached now: the work waits for its return, which a probe looks for.
    void waitForReachability();
    void scheduleReachabilityProbe();
    // One probe, on a worker thread: opens the container when there is none, then asks it for the account.
    void probeReachability();
    // On the main thread, after a probe reached the container.
    void reachabilityProbeSucceeded();

    ContextPtr m_mainContext;
    ContextPtr m_privateContext;
    std::unique_ptr<platform::core::OperationQueue> m_operationQueue;
    std::unique_ptr<platform::core::OperationQueue> m_publicOperationQueue;

    mutable std::mutex m_mutex;
    InfoPtr m_databaseInfo;
    platform::cloud::RecordID m_currentUserRecordID;

    std::atomic<QDCloudKitSyncManagerDelegate *> m_delegate{nullptr};
    std::atomic<quint64> m_cloudKitUserState{0};
    std::atomic<bool> m_hasLaunchOperationsBeenCalled{false};
    // A save told while the launch sync ran: its rows may have missed the launch's upload.
    std::atomic<bool> m_localChangesAwaitLaunch{false};
    std::atomic<bool> m_notificationEnabled{false};
    std::atomic<bool> m_setupAppLaunchWithNoInternet{false};
    std::atomic<bool> m_setupAppLaunchHadError{false};
    std::atomic<bool> m_reachabilitySwitchedOff{false};
    std::atomic<bool> m_reachabilityRecentlySwitchedOn{false};
    std::atomic<bool> m_ignoreUploadFlag{false};
    std::atomic<bool> m_replaced{false};
    std::atomic<bool> m_programEnding{false};
    std::atomic<bool> m_probing{false};
    std::atomic<qint64> m_probeDelayMs{ReachabilityProbeFirstDelayMs};
    // Runs the reachability probes, apart from the graphs (whose errors cancel their queue).
    std::unique_ptr<platform::core::OperationQueue> m_probeQueue;
    platform::core::ScopedObserver m_containerOpenedObserver;
    // This manager is itself replacing the local data (a first download): its own restore notices do not
    // stop it.
    std::atomic<bool> m_replacingLocalData{false};

    // Receives the container's signals on the main thread; gone (and so disconnected) once replaced.
    std::unique_ptr<QObject> m_containerReceiver;
    platform::core::ScopedObserver m_restoreObserver;
    // The pending delayed push handler (main thread only).
    std::shared_ptr<platform::core::Timer> m_pushTimer;
};
