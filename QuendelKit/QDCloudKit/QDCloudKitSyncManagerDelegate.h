#pragma once

#include "platform/core/QDError.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

// What the sync engine tells the application. The engine calls from its own threads as well as from the
// main thread, so an answer that touches the interface passes itself to the main thread. An optional
// operation answers false when the delegate does not implement it, and the engine then tells it nothing.
class QDCloudKitSyncManagerDelegate
{
public:
    virtual ~QDCloudKitSyncManagerDelegate() = default;

    virtual void dataSyncIssueWithSwitchOffCloudKitError(const platform::core::QDError &error) = 0;
    virtual void dataSyncIssueWithDisplayError(const platform::core::QDError &error) = 0;
    virtual void updateUIWithStartSyncForUpload() = 0;
    virtual void updateUIWithTotalFilesUploadCount(quint64 total, quint64 uploaded, double filesProgress) = 0;
    virtual void updateUIWithStartSyncForDownload() = 0;
    virtual void updateUIWithTotalFilesDownloadCount(quint64 total, quint64 downloaded) = 0;
    virtual void updateUIWithQDFailure(qint64 code) = 0;
    virtual void updateUIForDataSyncStartWithFilesCount(quint64 count) = 0;
    virtual void updateUIForDataSyncComplete() = 0;
    virtual void updateUIForDataDownloadCompleteWithFilesToDownload(quint64 filesToDownload) = 0;
    virtual void updateUIForIncompleteUploadOperationWithMessage(const QString &message) = 0;
    // Optional.
    virtual bool updateUIWithUploadProgress(double progress) { return false; }
    virtual bool cancellingOperations() { return false; }
};

// The cloud sync manager as the application's launch and windows reach it.
class CloudSyncService
{
public:
    virtual ~CloudSyncService() = default;
    virtual void setDelegate(QDCloudKitSyncManagerDelegate *delegate) = 0;
    virtual void setupOperationsForAppLaunch() = 0;
    virtual void setHasLaunchOperationsBeenCalled(bool called) = 0;
    virtual void checkCloudKitPollingOperation() = 0;
    // Calls the handler with whether the cloud zone exists, unless the check is skipped (then never).
    virtual void checkForExistingCloudKitMigrationWithCompletionHandler(std::function<void(bool exists)> handler) = 0;
    // A new manager took over (a restore, a change of sync mode): this one stops its work and its observers.
    virtual void managerReplaced() {}
    // The program is ending and its delegate goes: the manager stops as a replaced one does, and from now on
    // calls no delegate, also from work still on its way. What was not sent stays queued for the next start.
    virtual void programEnding() { managerReplaced(); }
    // Turns the sync of this device off, keeping the local and the cloud data; the handler runs once the
    // state is 0 (on a thread of the manager).
    virtual void turnOffCloudKitSyncWithForcedDisable(bool forced, std::function<void()> handler) = 0;
    // The first upload of the whole store; the handler gets the error that stopped it (null on success).
    virtual void uploadDataForCloudKitUserState(quint64 state,
                                                std::function<void(const platform::core::QDError &error)> handler) = 0;
    virtual void setNotificationEnabled(bool enabled) {}
    // A push from the cloud database, as its payload (main thread).
    virtual void handleRemoteNotificationWithInfo(const QVariantMap &info) {}
    virtual void appWillEnterForeground() {}
};
