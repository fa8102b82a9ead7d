#pragma once

#include "GeocoderRequestQueue.h"

#include "QuendelKit/CoreDataControllerBase.h"

#include "platform/core/DispatchQueue.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/QDError.h"
#include "platform/store/StoreCoordinator.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class CloudConfigurationFileManager;
class MCPersistentStoreMigrator;

namespace platform::core {
class Timer;
}
namespace platform::store {
class ManagedObjectContext;
class UbiquitousContentWatcher;
}

// What the store controller asks of the window that follows its store work. Every operation is optional:
// a window that does not implement one answers false from its implements...() question.
class CoreDataControllerViewDelegate
{
public:
    virtual ~CoreDataControllerViewDelegate() = default;
    virtual bool implementsUpdateProgressBarWithValue() const { return false; }
    // Progress of a seeding, 0.1 at its start and close to 1 after the last entity; on the main thread.
    virtual void updateProgressBarWithValue(double value) {}
    // The switch-on of the older shared store, all on the main thread: the container already holds shared
    // data (ask whether to join it), or holds none (ask whether to move this journal into it); the prompt
    // can go; the join has begun.
    virtual void askSyncWithExistingData() {}
    virtual void askSyncWithNoData() {}
    virtual void hidePromptMessage() {}
    virtual void showHUD() {}
};

// The application's store controller: the one owner of the coordinator, the main context and the store in
// the coordinator. It chooses the store when the coordinator is first needed (an in-memory store under the
// test environment, otherwise "Quendel.sqlite" in the data folder, migrated on open), brings a freshly
// loaded store up to date (the default titles of a new database), and offers the hooks through which a
// store swap drops the main context and builds a new one.
//
// The desktop subclass supplies the swap hooks; this class declares them. A controller made with the plain
// constructor is a bare helper for store copies: no work queue, no observer, no callback, and it never
// loads a store.
class CoreDataControllerShared : public CoreDataControllerBase
{
public:
    static inline const QString LocalStoreFileName = QStringLiteral("Quendel.sqlite");
    static inline const QString TestStoreFileName = QStringLiteral("QuendelTest.sqlite");
    static inline const QString FilterMainQueueLabel = QStringLiteral("com.morvane.QDFilterMainQueue");
    // Posted by the save listener with an inserted or changed address record as object (the record's
    // address as a `const platform::store::ManagedObject *`).
    static inline const QString PersonAddressGeocodeOnLoadNotification =
        QStringLiteral("PersonAddressGeocodeOnLoadNotifcation");
    // Posted with no object before the main context is dropped: every holder lets go of it and stops.
    static inline const QString RestoreDBPreparationNotification = QStringLiteral("RestoreDBPreparationNotification");
    // Posted with the new main context (its address) as object once a new one is in place over a store.
    static inline const QString RestoreDBNotification = QStringLiteral("RestoreDBNotification");
    static inline const QString LoadLocalStoreErrorKey = QStringLiteral("LoadLocalStore");
    // Records saved in a context of this name are copies of records that were already geocoded.
    static inline const QString MigrateStoreDestinationContextName = QStringLiteral("MCMigrateStoreDestinationContext");
    // Data-plist flag: the default log and to-do titles have been seeded.
    static inline const QString OneTimeAddToTitlesKey = QStringLiteral("CoreData_OneTimeAddToTitles");
    // Store-metadata flag: this store file had its default titles seeded. A store made anew (deleted, empty
    // or lost file) lacks it even when the data plist says the titles were seeded once.
    static inline const QString StoreTitlesSeededKey = QStringLiteral("QuendelDefaultTitlesSeeded");

    static inline const QString CloudTurnedOffAlertTitle = QStringLiteral("iCloud Turned Off");
    static inline const QString CloudTurnedOffAlertMessage = QStringLiteral("Data moved to local storage");
    static inline const QString UnopenableStoreAlertTitle = QStringLiteral("Your Data Could Not Be Opened");

    // Copies a file to a new name, letting the kernel move the bytes where it can. False (and no target) when
    // the copy is not whole.
    static bool copyWholeFile(const QString &source, const QString &target);

    // A bare controller (store copies and backup fetches only).
    CoreDataControllerShared();
    // The application's controller: keeps the callback, makes the work queue and observes addresses to
    // geocode. Loads nothing until the coordinator or the main context is first asked for.
    explicit CoreDataControllerShared(LoadCompletionBlock loadCompletionBlock);
    ~CoreDataControllerShared() override;

    // The loaded coordinator. The first request makes it and loads the store into it, with the one-time
    // updates; a request made from inside that load gets the same coordinator, already holding the store.
    std::shared_ptr<platform::store::StoreCoordinator> persistentStoreCoordinator() override;

    // Chooses the store for the coordinator: the older shared store when it is on and its container has an
    // account, otherwise the local store.
    virtual void loadPersistentStores();
    // Adds the local store, then brings it up to date.
    void loadLocalStore();
    void recoverInterruptedCloudSyncDownload();
    // Adds "Quendel.sqlite" from the data folder to the coordinator, migrating an older file. With
    // deleteExisting the file is removed first, so the store starts empty. Null when the store cannot be
    // added: the user is told why and the program quits; the file is left as it was.
    std::shared_ptr<platform::store::PersistentStore> loadLocalStoreIntoPSCWithDelete(bool deleteExisting);
    // The same add, for the paths that fall back from the older shared store: a failure is logged and
    // returned to the caller with the error, and nobody is told or quits here.
    std::shared_ptr<platform::store::PersistentStore> tryLoadLocalStoreIntoPSCWithDelete(bool deleteExisting,
                                                                                        platform::core::QDError *error);
    // The file at path was opened and checked whole a moment ago (a restore's store, just put in place): the
    // next load of the local store opens it without reading it all through once more, provided it is still
    // that very file, unchanged since. Any other file, or this one changed, is checked as always.
    void storeFileChecked(const QString &path);
    // Adds the in-memory test store, then brings it up to date. It starts empty at every launch.
    void loadTestFrameworkStore();
    // Removes the coordinator's store, if it holds one.
    void dropLocalStore();

    // Seeds the default titles into a new database, once (remembered in the data plist); with force a new
    // context seeds them again, but only into lists that are still empty. Then, once, removes the obsolete
    // "Add Other" title of each list.
    void oneTimeDatabaseUpdates(bool force);
    // Deletes the first title called "Add Other" (letter case aside) of the log titles (0) or the to-do
    // titles (1), numbers the others again from 0 and saves the main context. False when the save failed.
    bool removeAddOtherFromTitles(int which);
    // The updates a freshly loaded store gets, each once per store file (remembered in its metadata): the
    // name mark (only on the launch the counter says), then the three below. Nothing runs on a read-only
    // store.
    void customPostProcessingForStoreWithNameNormalization(const std::shared_ptr<platform::store::PersistentStore> &store);
    // The three updates below, in this order, without the name mark.
    void customPostProcessingForStore(const std::shared_ptr<platform::store::PersistentStore> &store);
    // Creates the custom-field types when the store is not marked as having them.
    void customPostProcessingForStoreForFieldTypes(const std::shared_ptr<platform::store::PersistentStore> &store);
    // Creates the pin colour field when the store is not marked as having it.
    void customPostProcessingForPinColor(const std::shared_ptr<platform::store::PersistentStore> &store);
    // Moves contact pictures kept inside the store into picture files, when the store is not marked as done
    // (or a Dropbox archive is waiting for its first fetch since the tokens changed).
    void customPostProcessingForMigratingPrivateImages(const std::shared_ptr<platform::store::PersistentStore> &store);
    void oneTimeMigrationForPrivateImagesForStore(const std::shared_ptr<platform::store::PersistentStore> &store);
    // Marks the store as name-normalised and saves the context's pending changes.
    void processNormalizePersonAndLetterKeyForStore(const std::shared_ptr<platform::store::PersistentStore> &store,
                                                    const platform::store::ContextPtr &context);

    // Data-plist flag: the "Add Other" titles have been removed.
    static inline const QString RemoveAddOtherRowKey = QStringLiteral("CoreData_RemoveAddOtherRow");
    static inline const QString AddOtherTitle = QStringLiteral("Add Other");
    // Store-metadata flags of the updates above.
    static inline const QString MigratePrivateImagesKey = QStringLiteral("OneTime_MigratePrivateImages");
    static inline const QString NormalizePersonNameAndLetterKey = QStringLiteral("NormalizePersonNameAndLetter");
    // User default: 1 while the picture move runs, 2 once it finished.
    static inline const QString PersonImageMigrationStartedKey = QStringLiteral("PersonImageMigrationStarted");
    // Data-plist keys the picture move reads or raises.
    static inline const QString DropBoxParentRevKey = QStringLiteral("DropBoxParentRev");
    static inline const QString DropboxV2MigrateTokensDoneKey = QStringLiteral("DropboxV2MigrateTokensDone");
    static inline const QString CountDropboxUnsavedChangesKey = QStringLiteral("count_dropbox_unsaved_changes");
    // User default raised once per launch after the store has loaded.
    static inline const QString CountAppLaunchKey = QStringLiteral("count_app_launch");

    // ---- Store copies ----
    // Work files of a full backup in the data folder: the store filled record by record, then its
    // single-file copy that goes into the archive.
    static inline const QString BackupWorkStoreFileName = QStringLiteral("QuendelAutoBackup.sqlite");
    static inline const QString BackupStoreCopyFileName = QStringLiteral("QuendelCopy.sqlite");
    // The outgoing cloud queue: it belongs to this device's sync state, not to the data, and is never copied.
    static inline const QString CloudProcessItemEntityName = QStringLiteral("QDCloudProcessItem");
    // Records a seeding copies, and saves, at a time.
    static constexpr unsigned SeedBatchSize = 500;

    // A whole single-file copy of the store the coordinator holds, made record by record (so it carries
    // nothing of the source file but its records and metadata), as "QuendelCopy.sqlite" in the data folder.
    // Its path, or null with the error; no work file stays behind either way.
    QString makeiCloudBackupWithObjectCopyWithPSC(const std::shared_ptr<platform::store::StoreCoordinator> &coordinator,
                                                  platform::core::QDError *error = nullptr);
    // Copies the store file at source to destination, replacing it: a plain file copy when the store
    // folder holds no log beside "Quendel.sqlite", else the store's own copy, which takes in whatever the
    // log still holds. The copy is always one file; one that is not `durable` is a scratch copy, never
    // flushed to the disk.
    static bool backupDatabaseAtURL(const QString &source, const QString &destination,
                                    platform::core::QDError *error = nullptr, bool durable = true);
    // Whether the folder of source holds anything besides "Quendel.sqlite" itself among the files whose
    // names begin with it (a log or its index), or no such file at all: then only the store's own copy is safe.
    static bool isDatabaseWithWALOptions(const QString &source);
    // The store's own copy of source onto destination, through the coordinator: an existing destination is
    // destroyed first (when that fails the copy fails). False with the error when there is no source or any
    // step failed.
    static bool backupWALDatabaseAtURL(const QString &source, const QString &destination,
                                       const std::shared_ptr<platform::store::StoreCoordinator> &coordinator,
                                       platform::core::QDError *error = nullptr, bool durable = true);
    // Copies every record of the seed store into the target store, record by record through the
    // whole-store copier, every entity but the outgoing cloud queue, then links the copies. The target
    // keeps its own metadata for the keys it has and takes the seed's others. Progress goes to the view
    // delegate on the main queue. False with the error when the copy could not begin or any entity or link
    // pass failed: then the target is incomplete and must not be used as a copy.
    bool seedStoreWithMCPersistenStore(const std::shared_ptr<platform::store::StoreCoordinator> &targetCoordinator,
                                       const std::shared_ptr<platform::store::PersistentStore> &target,
                                       const std::shared_ptr<platform::store::PersistentStore> &seed,
                                       platform::core::QDError *error = nullptr);
    // Destroys the store at the path through the coordinator (taking it out of the coordinator when it is
    // its store) and removes its files. When the destruction fails nothing is touched and false comes back.
    static bool cleanUpDatabaseFileAtURL(const QString &path,
                                         const std::shared_ptr<platform::store::StoreCoordinator> &coordinator,
                                         platform::core::QDError *error = nullptr);
    // Removes a store file that no coordinator holds, with its "-wal" and "-shm" companions.
    static bool cleanUpDatabaseFileAtPath(const QString &path, platform::core::QDError *error = nullptr);
    // The whole-store copier while a seeding runs; null otherwise.
    const std::shared_ptr<MCPersistentStoreMigrator> &migrator() const { return m_migrator; }

    // The window that wants progress while a store is seeded (weak).
    std::weak_ptr<CoreDataControllerViewDelegate> viewDelegate() const { return m_viewDelegate; }
    void setViewDelegate(std::weak_ptr<CoreDataControllerViewDelegate> delegate) { m_viewDelegate = std::move(delegate); }

    // Runs the load-completion callback again on the present main context (after the data was replaced
    // by a whole download).
    void reloadCompletionBlock();

    // ---- Supplied by the desktop subclass ----
    virtual void updateVisualsWithAddUbiquityStart(bool isStart, bool isForcedChange);
    virtual void updateVisualsWithAddUbiquityFinish(bool isFinish);
    virtual void updateVisualsFallbackStore();
    virtual void handleDeleteAll();
    // First half of a store swap: tells every holder to let go of the main context, empties the settings
    // object's caches and drops the main context and the model. The coordinator stays.
    virtual void cleanUpViewsBeforeRestoreWithDebugKey(const QString &debugKey);
    // Second half: makes a new main context (and, when the coordinator was dropped too, loads the store
    // again), which runs the load-completion callback, and announces it when the coordinator holds a store.
    virtual void reInitializePSCAfterCloudSettingChangeAndShowAlert(bool showAlert);

    // Hands an address record to the geocoding queue, unless it was written by a whole-store copy.
    void receivedPersonAddressToGeocode(const platform::core::Notification &notification);

    // ---- State ----
    // The serial work queue of list filtering and store switching; null in a bare controller.
    std::shared_ptr<platform::core::DispatchQueue> filterMainQueue() const { return m_filterMainQueue; }
    // The geocoding queue; null until the load-completion callback sets it (requests are dropped till then).
    std::shared_ptr<GeocoderRequestQueue> requestQueue() const;
    void setRequestQueue(std::shared_ptr<GeocoderRequestQueue> queue);
    // The store added by the last load; null when the add failed.
    std::shared_ptr<platform::store::PersistentStore> localStore() const { return m_localStore; }
    // Why the last load added no store; null after a successful load.
    const platform::core::QDError &storeLoadError() const { return m_storeLoadError; }

    // Where the local store lives: "Quendel.sqlite" in the data folder (made when missing). Null with the
    // error when the data folder cannot be made.
    static QString localStorePath(platform::core::QDError *error = nullptr);

    // ---- The older shared store ("iCloud (old)") ----
    // The store file of the shared store, in the data folder.
    static inline const QString UbiquitousStoreFileName = QStringLiteral("iCloudDatabase.sqlite");
    // The copy of the local store taken just before a switch-on, and beside it the identifier of the
    // switch-on that took it (written once the copy is complete).
    static inline const QString BackupBeforeCloudFileName = QStringLiteral("BackupBeforeCloud.sqlite");
    static inline const QString BackupBeforeCloudSwitchFileName = QStringLiteral("BackupBeforeCloud.switch");
    // Data-plist keys.
    static inline const QString StartedUbiquityKey = QStringLiteral("iCloudStartedUbiquity");
    // Beside it: the switch-on started the shared data (into an empty folder, or after a reset), so what is
    // in the folder when it did not end is its own part of a journal.
    static inline const QString StartedUbiquityFirstTimeKey = QStringLiteral("iCloudStartedUbiquityFirstTime");
    // The identifier of the latest switch-on: only the backup that switch-on took is ever put back.
    static inline const QString BackupBeforeCloudSwitchIDKey = QStringLiteral("BackupBeforeCloudSwitchID");
    static inline const QString CloudContentNameKeyToUseKey = QStringLiteral("CloudContentNameKeyToUse");
    static inline const QString CloudIdentityTokenKey = QStringLiteral("iCloudIdentityTokenKey");
    static inline const QString CloudLastUpdateKey = QStringLiteral("iCloudLastUpdateKey");
    static inline const QString CloudStorageURLKey = QStringLiteral("iCloudStorageURL");
    static inline const QString CloudStoreFilepathKey = QStringLiteral("CloudStoreFilepath");
    // This data folder's name for its logs when the keychain keeps no computer identifier.
    static inline const QString UbiquityDeviceIdentifierKey = QStringLiteral("UbiquityDeviceIdentifier");
    // One write of the data plist this long after the first import of a burst.
    static constexpr qint64 PlistWriteDelayMs = 2000;

    static inline const QString DownloadCutShortTitle = QStringLiteral("Error in downloading from CloudSync");
    static inline const QString CloudSyncProblemTitle = QStringLiteral("iCloud Sync Problem");
    // Changes in the shared folder that will not arrive unless someone acts (a conflicted copy, a refused or a
    // missing log, a second store writing under this computer's name); %1: one line per file.
    static inline const QString CloudChangesNotReadMessage =
        QStringLiteral("Some changes in the iCloud folder cannot be read, so they do not reach this computer:\n\n%1");
    static inline const QString CloudSyncProblemMessage = QStringLiteral(
        "We noticed you attempted to sync with iCloud, but it didn't finish syncing. Restoring your previous data for "
        "now.\n\n Before attempting to sync with iCloud again, you should follow instructions from the FAQ to clean up "
        "the iCloud data for Quendel");
    static inline const QString CloudNotAvailableMessage = QStringLiteral(
        "iCloud is not available. Check if you have signed in to your iCloud account in the Settings app, and have "
        "enabled the Documents and Data");
    static inline const QString CloudDisabledTitle = QStringLiteral("iCloud Disabled");
    static inline const QString CloudDisabledMessage = QStringLiteral(
        "iCloud account was removed from the device Settings app. Removing all iCloud data from this device and "
        "replacing it with pre-iCloud data.");
    // The shared store on, and its folder (or the folder's identity file) not there; %1: the folder.
    static inline const QString CloudFolderMissingMessage = QStringLiteral(
        "The iCloud folder %1 cannot be found, or it is not signed in. iCloud stays on: your iCloud data on this "
        "computer is shown, and your changes are kept here and shared once the folder is back.");
    // How long after the identity file is seen gone it is looked at again before the store is turned off: a
    // file-sync client bringing a folder back in pieces is no removed account.
    static constexpr qint64 AccountRemovalSecondLookMs = 3000;
    static inline const QString CloudSyncTitle = QStringLiteral("iCloud Sync");
    static inline const QString CloudSyncProblemFallbackTitle = QStringLiteral("Problem with iCloud Sync");
    static inline const QString ChangesNotSavedTitle = QStringLiteral("Changes Not Saved");
    // A whole copy (JSON) of the inserts, updates and deletions a context holds, for the log when a save fails
    // and the context must drop them.
    static QByteArray unsavedChangesCopy(platform::store::ManagedObjectContext &context);
    // Saves the main context before its store changes; what cannot be saved is copied to the log and told.
    void saveBeforeTheStoreChanges(const QString &caller);

    // The steps of a switch-on, in order, for the step hook.
    enum class SwitchStep {
        ConfigurationChecked,
        MarkerWritten,
        BackupTaken,
        LocalStoreRemoved,
        SharedStoreAdded,
        Completing,
    };
    // What the step hook wants done at a step: go on, fail there (as a failing disk would), or stop dead
    // (as a killed process would: nothing after it runs).
    enum class SwitchStepAction { Continue, Fail, Stop };
    // Asked at every step of a switch-on; null goes on.
    std::function<SwitchStepAction(SwitchStep)> switchStepHook;

    // The container folder the user chose for the shared store; null when none was chosen.
    static QString chosenContainerPath();
    // The account of a container: the identity in its identity file; null without one.
    static QString ubiquityIdentityToken(const QString &containerPath);
    // Whether a container with an account was chosen.
    bool iCloudAvailableOnDevice() const;
    // The account as last read; null when none.
    QString currentUbiquityToken() const;
    // The container of the shared store; null until resolved and after a turn-off.
    QString baseiCloudURL() const;
    std::shared_ptr<CloudConfigurationFileManager> configManager() const { return m_configManager; }
    // Whether a turn-off, reset or rebuild is under way (the store-change handling then does not fall back).
    bool isTurningOffCloud() const { return m_isTurningOffCloud.load(); }
    // Whether the shared store is being made again from the logs at launch (after a change of the data model):
    // until it is, the coordinator holds no store and the window shows that the work goes on.
    bool isRebuildingSharedStoreAtLaunch() const { return m_launchRebuildRunning.load(); }
    // Posted on the main thread once that rebuild has ended, with a store or after the fallback.
    static inline const QString SharedStoreRebuildAtLaunchEndedNotification =
        QStringLiteral("SharedStoreRebuildAtLaunchEndedNotification");

    // At creation: reads the account when the shared store is on, and undoes a switch-on that did not end.
    void initUbiquityToken();
    // Watches the store changes and adds the shared store; falls back to the local store when it cannot.
    void loadiCloudStore();
    // The shared store on at launch without its folder or account: the shared journal stays in use, and the
    // user is told.
    void loadiCloudStoreWithoutFolder();
    void confirmAccountRemoval();
    // After a switch-on that started the shared data and did not end: takes its part of a journal out of the
    // container, when no other computer's logs are there, and its first-sync mark out of the configuration.
    static void removeDeadSwitchOnContent(const QString &container);
    void followContentReset();
    bool loadiCloudStoreSyncWithMigration(bool rebuild);
    // `beforeFinishing` runs on the main thread once the store is added (or failed), before it is taken up.
    void loadiCloudStoreRebuiltInBackground(std::function<void(bool rebuilt)> done,
                                            std::function<void()> beforeFinishing = {});
    void loadiCloudStoreRebuiltAtLaunch();
    bool finishLoadingiCloudStore(const std::shared_ptr<platform::store::PersistentStore> &store,
                                  const platform::core::QDError &error);
    // The one-time copy "iCloudDatabaseBackup_38.sqlite" of the shared store file, before it is added.
    void checkForAppUpdateForBackup();
    // Whether the shared store file does not fit the data model (then it is rebuilt from the logs).
    bool checkCoreDataVersionUpdateNeeded();

    // The switch-on, started by the Sync tab: looks into the container and asks the view delegate.
    void turnOnCloudInAppForEventChange(bool forEventChange);
    void handleMetadataQueryResults(int count, bool forcedChange);
    void syncToiCloudFirstTime();
    void fetchExistingDataFromiCloud();
    void addUbiquityOptionsToStore(bool ubiquityExists, bool forcedChange);
    // True when it fell back and the switch-on must stop.
    bool checkConfigPlistCurrentSync(const QString &containerPath);
    void postAddUbiquityActivityOnMainThread(bool ubiquityExists, const std::shared_ptr<platform::store::PersistentStore> &store);
    void doPostAddUbiquityActivityWithNewStore(const std::shared_ptr<platform::store::PersistentStore> &store,
                                               bool ubiquityExists);
    void fallbackAddPSCWithError(const platform::core::QDError &error, bool isNewSync);
    void fallbackToLocalStoreAndDispatchToMain(bool anotherDeviceSyncing, bool generalMessage, const QString &text,
                                               const platform::core::QDError &error);
    // Puts the pre-switch backup back as "Quendel.sqlite", but only the one the latest switch-on took; an
    // older copy left by an earlier switch-on never replaces newer local data. True when it put one back.
    bool moveBackupCloudFileIntoMainCoreData();
    // Leaves the shared store for the local one after the account went away: the pre-switch backup becomes
    // the local store and the shared store is off.
    void turnOffCloudSyncAfterAccountRemoval();

    // Clears the views and takes the shared store out of the coordinator.
    virtual void resetPSCAfterCloudSettingChange();
    // Takes the coordinator's first store out of it, when it holds one.
    void dropCloudStores();

    // ---- Leaving and repairing the shared store ----
    // The completion of a turn-off or repair, on the main thread: a null error when it did what it says; the
    // error otherwise (the user has been told already). Every path calls it once, leaves no operation
    // marked as under way, and leaves a store loaded.
    using OldStoreCompletion = std::function<void(const platform::core::QDError &error)>;
    // The completion of "Copy iCloud Data": the folder the copy went to (null when none was made).
    using ContainerCopyCompletion = std::function<void(const QString &copyFolder, const platform::core::QDError &error)>;

    // Posted after a turn-off that is not part of a launch; its object is true (a bool in the notification's
    // object) when the turn-off precedes the move to CloudSync, else none.
    static inline const QString TurnedOffCloudNotification = QStringLiteral("TurnedOffCloudNotification");

    // Turns the shared store off with its data moved into "Quendel.sqlite" and its files copied back into
    // the local folders; forCloudKitTransfer when the data then moves to CloudSync (no alert).
    // "Quendel.sqlite" and the local folders are replaced only once complete copies exist.
    void turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(bool forCloudKitTransfer, OldStoreCompletion completion);
    // The turn-off proper: the setting off, the shared store out; at launch only the pre-switch backup is
    // put back. Otherwise the local store is loaded again, the user told (unless forCKTransfer) and
    // "TurnedOffCloudNotification" posted.
    void turnOffCloudSyncWithLaunch(bool launch, bool shouldUseBackupFile, bool forCKTransfer);
    // Replaces the shared content with a new store made from this computer's data ("Reset iCloud Data").
    void resetCloudDatabaseFromCloudOptionsWithBlock(OldStoreCompletion completion);
    // Rebuilds this computer's shared store from the shared content.
    void rebuildDatabaseFromCloudWithBlock(OldStoreCompletion completion);
    // Goes back to the copy of the local store taken before the switch-on ("Recover pre-iCloud Data").
    void recoverCloudDataWithBlock(OldStoreCompletion completion);
    // Copies the whole container into Documents under a folder name only this makes (the container's name
    // and the date); nothing already there is touched ("Copy iCloud Data").
    void copyContainerToSandboxWithBlock(ContainerCopyCompletion completion);
    // Makes the local store again from the shared store's newest local copy ("Recover iCloud Data"): option
    // 1 searches "iCloudDatabaseBackup_38.sqlite", any other "iCloudDatabase.sqlite".
    void attemptDeepRecoveryWithOption(int option, OldStoreCompletion completion);
    // Deletes all shared content: the logs, "Configuration.plist" and the shared files ("Delete iCloud Data").
    void nukeCloudContainerWithBlock(OldStoreCompletion completion);

    // Alert titles and texts of the turn-off and the repairs.
    static inline const QString TurnOffProblemTitle = QStringLiteral("iCloud Not Turned Off");
    static inline const QString ResetSyncProblemTitle = QStringLiteral("Reset Sync Problem");
    static inline const QString ResetSyncProblemMessage =
        QStringLiteral("Reset iCloud did not work. Restoring your previous data for now.\n\n Please try again later");
    static inline const QString RecoveryDoneTitle = QStringLiteral("iCloud Recovery Done");
    static inline const QString RecoveryNoContainerTitle = QStringLiteral("iCloud container not found on device");
    static inline const QString RecoveryNoBackupTitle = QStringLiteral("Backup database from v3.8 not found");
    static inline const QString RecoveryProblemTitle = QStringLiteral("iCloud Recovery Problem");
    static inline const QString DeleteContainerProblemTitle = QStringLiteral("Problem with Delete Container");
    // The importer's bookkeeping folder in the data folder, and the copies deep recovery searches there.
    static inline const QString UbiquitySupportFolderName = QStringLiteral("CoreDataUbiquitySupport");
    static inline const QString OneTimeCloudBackupFileName = QStringLiteral("iCloudDatabaseBackup_38.sqlite");

    // ---- Files of the shared store ----
    // The zip of the local attachment files taken before a switch-on, in the data folder.
    static inline const QString AttachmentsBackupZipFileName = QStringLiteral("FileAttachmentsBackupBeforeCloud.zip");
    // How long a copy back waits with no file arriving before it gives up on the files still missing.
    static constexpr qint64 DefaultCloudFileWaitLimitMs = 120000;

    // What a copy of the shared files back to this computer did.
    struct CloudFilesCopyResult
    {
        // Every file the records name is in the fresh folders.
        bool complete = false;
        // Names that did not arrive in time.
        QStringList missing;
        // Names that are there but could not be copied.
        QStringList failed;
        // The attachment names copied (for the Dropbox change list).
        QStringList attachmentNames;
        int copiedCount = 0;
    };

    // Zips the local attachment files (hidden ones aside), each under its bare name.
    void copyLocalFilesFolderToBackup();
    // Moves the local attachment and picture files into the container's folders; a file the container
    // already holds stays where it is.
    void moveLocalFilesToCloud();
    // Unpacks the zip of the local attachments over the local attachments folder, on a worker: the files it
    // holds come back, and files it does not hold stay.
    void moveBackupFilesFolderToLocal();
    // Copies every attachment and picture file the records of the context name from the container into fresh
    // folders beside the local ones, on the calling (background) thread. A file not there yet is waited for
    // while files keep arriving; once none has come for the wait limit the rest counts as missing. The local
    // folders are not touched: when complete, swapInCopiedCloudFiles puts the copies in their place;
    // otherwise the fresh folders are already gone.
    CloudFilesCopyResult copyCloudFilesToLocalFolderWithBaseURL(const QString &containerPath,
                                                                const platform::store::ContextPtr &context);
    // The same in two steps, so that the records can be let go before the files are copied: the container's
    // files the records name (each once), then their copy.
    struct CloudFilesToCopy
    {
        QStringList paths;
        QStringList attachmentNames;
    };
    CloudFilesToCopy cloudFilesNamedByRecords(const QString &containerPath, const platform::store::ContextPtr &context);
    CloudFilesCopyResult copyCloudFilesToLocalFolder(const CloudFilesToCopy &files);
    // Puts the fresh folders of a complete copy back in place of the local folders. False with the error
    // (and the local folders as they were) when a folder could not be swapped.
    bool swapInCopiedCloudFiles(platform::core::QDError *error = nullptr);
    // Removes the fresh folders of a copy that will not be used.
    void discardCopiedCloudFiles();
    // Lists every attachment as new (and none as deleted) in the Dropbox change list.
    void finishedDownloadingAllCloudFiles(const QStringList &attachmentNames);
    // Copies one file of the container into the fresh folder of its kind (the copy's path in `target`);
    // false when it could not.
    bool coordinatedCopyFromCloudToLocalWithURL(const QString &cloudPath, QString *target = nullptr);

    // Asked before each file of a copy back is copied (source, target); false makes that copy fail, as a
    // failing disk would. Null copies.
    std::function<bool(const QString &source, const QString &target)> cloudFileCopyHook;
    // Asked before each copied file is put on the disk (its path in the fresh folder); false makes that
    // fail, as a disk that refuses the write-back would (full, or failing). Null puts it on the disk.
    std::function<bool(const QString &target)> cloudFileSyncHook;
    void setCloudFileWaitLimitMs(qint64 ms) { m_cloudFileWaitLimitMs = ms; }
    qint64 cloudFileWaitLimitMs() const { return m_cloudFileWaitLimitMs.load(); }

    // Store changes and imports of the shared store.
    void cloudStoreWillChange(const platform::core::Notification &notification);
    void cloudStoreDidChange(const platform::core::Notification &notification);
    bool mergeChangesFrom_iCloud(const platform::core::Notification &notification) override;
    void writeToPlistFile();
    // The watcher of the container while the shared store is loaded (null otherwise).
    platform::store::UbiquitousContentWatcher *contentWatcher() const { return m_watcher.get(); }

protected:
    // Tells the user that the store cannot be opened, with the reason and the untouched file's place,
    // through the alert service; then quitAfterUnopenableStore().
    virtual void reportUnopenableStore(const QString &path, const platform::core::QDError &error);
    // Ends the program once its event loop runs: without a store nothing the user does could be kept.
    virtual void quitAfterUnopenableStore();
    // Whether the file at path is the one storeFileChecked named, unchanged; the record is used up either way.
    bool takeCheckedStoreFile(const QString &path);

private:
    void storeLoaded(const std::shared_ptr<platform::store::PersistentStore> &store);

    bool m_loadsStores = false;
    std::shared_ptr<MCPersistentStoreMigrator> m_migrator;
    std::weak_ptr<CoreDataControllerViewDelegate> m_viewDelegate;
    std::shared_ptr<platform::core::DispatchQueue> m_filterMainQueue;
    std::shared_ptr<platform::store::PersistentStore> m_localStore;
    platform::core::QDError m_storeLoadError;
    struct CheckedStoreFile
    {
        QString path;
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0;
    };
    std::mutex m_checkedStoreMutex;
    std::optional<CheckedStoreFile> m_checkedStore;
    mutable std::mutex m_requestQueueMutex;
    std::shared_ptr<GeocoderRequestQueue> m_requestQueue;
    platform::core::ScopedObserver m_geocodeObserver;

    // The older shared store.
    SwitchStepAction stepAction(SwitchStep step);
    void observeStoreChanges();
    void stopObservingStoreChanges();
    void startWatching();
    void prepareUbiquitousStore(bool ubiquityExists, bool forcedChange, const QString &container);
    void addUbiquitousStore(bool ubiquityExists, bool forcedChange, platform::store::StoreOptions options,
                            const QString &target);
    void accountCheck(const QString &addedStore, int transitionType);
    // What a look at the account's identity file in the shared folder found.
    struct AccountLook
    {
        bool containerThere = false;
        bool identityThere = false; // the identity file, whatever it held when read
        QString token;
    };
    // Looks at the account off the window's thread (the folder may be a share that does not answer) and goes on
    // with what it found on the window's thread, looks in the order they were asked for.
    void lookAtAccountThen(std::function<void(const AccountLook &)> next);
    void accountCheckWith(const AccountLook &look, int transitionType);
    void letGoOfTheViewsBeforeTheStoreChanges();
    platform::store::StoreOptions ubiquitousStoreOptions(bool ubiquityExists, bool rebuild);
    static QString dataFolderFile(const QString &name);

    mutable std::mutex m_cloudMutex; // guards the token and the container
    QString m_currentUbiquityToken;
    QString m_baseiCloudURL;
    std::shared_ptr<CloudConfigurationFileManager> m_configManager;
    std::function<void()> m_postAddUbiquityActivity;
    std::atomic<bool> m_didChangeNotificationShouldPostAddUbiquity{false};
    std::atomic<bool> m_didChangeNotificationWithExistingCoreDataUbiquitySupport{false};
    std::atomic<bool> m_isTurningOffCloud{false};
    std::shared_ptr<platform::core::Timer> m_updatePlistTimer;
    platform::core::ScopedObserver m_willChangeObserver;
    platform::core::ScopedObserver m_didChangeObserver;
    platform::core::ScopedObserver m_importObserver;
    platform::core::ScopedObserver m_attentionObserver;
    platform::core::ScopedObserver m_containerObserver;
    std::shared_ptr<platform::core::Timer> m_accountSecondLook;
    std::shared_ptr<platform::core::DispatchQueue> m_accountLooks;
    platform::core::ScopedObserver m_willSaveObserver;
    platform::core::ScopedObserver m_didSaveStampObserver;
    std::unique_ptr<platform::store::UbiquitousContentWatcher> m_watcher;
    std::atomic<qint64> m_cloudFileWaitLimitMs{DefaultCloudFileWaitLimitMs};
    std::atomic<bool> m_oldStoreOperationRunning{false};
    std::atomic<bool> m_launchRebuildRunning{false};
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
