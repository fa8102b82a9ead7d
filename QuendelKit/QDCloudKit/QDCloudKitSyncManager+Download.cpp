// The first download: a device joins the cloud data another device uploaded. Its own data is replaced, so a
// copy of the store is taken first and put back should any step fail; the user never ends with less than
// they had.

#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/LabelAdditions.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDownloadDatabaseOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitMembershipPublicRecord.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Dispatch.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/StoreCoordinator.h"

#include <QFileInfo>

#include <atomic>
#include <mutex>

using platform::core::BlockOperation;
using platform::core::Operation;
using platform::core::QDError;

namespace {

QString storePathOf(const platform::store::ContextPtr &context)
{
    const auto coordinator = context ? context->persistentStoreCoordinator() : nullptr;
    const auto stores = coordinator ? coordinator->persistentStores() : QList<std::shared_ptr<platform::store::PersistentStore>>();
    if (stores.isEmpty() || stores.first()->type() != platform::store::StoreType::SQLite)
        return QString();
    return stores.first()->path();
}

QDError downloadError(const QDError &cause, const QString &reason)
{
    QDError error = cause.isNull() ? QDError(QuendelCloudKitErrorDomain, QDCloudKitErrors::NetworkError) : cause;
    const QString description = cause.localizedDescription();
    const QString text = description.isEmpty() ? reason : description + QStringLiteral(" ") + reason;
    error.setUserInfoValue(QDCloudKitErrors::LocalizedFailureReasonKey, text);
    if (error.userInfo().value(QDError::LocalizedDescriptionKey).toString().isEmpty())
        error.setUserInfoValue(QDError::LocalizedDescriptionKey, text);
    return error;
}

} // namespace

void QDCloudKitSyncManager::downloadDataForCloudKitUserState(quint64 state, const InfoPtr &databaseInfo,
                                                             std::function<void(const QDError &)> handler)
{
    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: downloadDataForCloudKit started"));
    auto finish = std::make_shared<std::function<void(const QDError &)>>(std::move(handler));
    if (state != 1 || !databaseInfo) {
        QDError error(QuendelCloudKitErrorDomain, QDCloudKitErrors::UnrecoverableError);
        error.setUserInfoValue(QDError::LocalizedDescriptionKey,
                               QStringLiteral("Only a private CloudSync database can be downloaded."));
        platform::core::dispatchAsyncMain([finish, error] {
            if (*finish)
                (*finish)(error);
        });
        return;
    }
    const ContextPtr mainContext = m_mainContext;
    const auto coordinator = mainContext ? mainContext->persistentStoreCoordinator() : nullptr;
    const QString storePath = storePathOf(mainContext);
    const QString copyPath = storePath.isEmpty() ? QString() : storePath + SafetyCopySuffix;
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();

    // Whether the local data was replaced (so the copy must come back), and the one end of the download.
    auto wiped = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto fail = [weak, mainContext, coordinator, storePath, copyPath, wiped, ended, finish](const QDError &cause) {
        if (ended->exchange(true))
            return;
        platform::core::dispatchAsyncMain([weak, mainContext, coordinator, storePath, copyPath, wiped, finish, cause] {
            QDLogError(QStringLiteral("🚨🚨 QDCloudKitSyncManager: downloadDataForCloudKit failed = %1 🚨🚨").arg(cause.toString()));
            QDError error = cause;
            if (wiped->load()) {
                if (auto self = weak.lock())
                    self->m_privateContext->performAndWait([&] { self->m_privateContext->reset(); });
                mainContext->reset();
                QDError restoreError;
                if (coordinator && coordinator->replacePersistentStore(storePath, copyPath, &restoreError)) {
                    coordinator->destroyPersistentStore(copyPath);
                    error = downloadError(cause, DownloadRestoredText);
                } else {
                    // The copy stays where it is: it is the user's data.
                    QDLogError(QStringLiteral("🚨🚨 QDCloudKitSyncManager: the safety copy could not be put back = %1 🚨🚨")
                                   .arg(restoreError.toString()));
                    error = downloadError(cause, QStringLiteral("Your previous data could not be put back; a copy of "
                                                                "it is kept in the file %1.")
                                                     .arg(QFileInfo(copyPath).fileName()));
                }
                platform::core::NotificationCenter::defaultCenter().post(RestoreDBNotification, mainContext.get());
            } else if (!copyPath.isEmpty() && coordinator) {
                coordinator->destroyPersistentStore(copyPath);
            }
            if (auto self = weak.lock())
                self->m_replacingLocalData = false;
            if (*finish)
                (*finish)(error);
        });
    };

    auto download = QDCloudKitDownloadDatabaseOperation::initWithMainContext(mainContext, databaseInfo);
    const std::weak_ptr<QDCloudKitDownloadDatabaseOperation> weakDownload = download;

    auto prepare = BlockOperation::create([weak, coordinator, copyPath, wiped, fail, weakDownload] {
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: downloadDataForCloudKit - start block to removeDataFromCurrentStore"));
        auto self = weak.lock();
        if (!self)
            return;
        if (QDCloudKitSyncManagerDelegate *delegate = self->m_delegate.load())
            delegate->updateUIWithStartSyncForDownload();
        QDError copyError;
        if (copyPath.isEmpty() || !coordinator) {
            copyError = QDError(platform::store::StoreErrorDomain, platform::store::StoreErrorNoStore,
                                {{QDError::LocalizedDescriptionKey, QStringLiteral("The journal's store file is not known.")}});
        } else {
            coordinator->destroyPersistentStore(copyPath);
            coordinator->copyPersistentStore(copyPath, &copyError);
        }
        if (!copyError.isNull()) {
            // Without a way back nothing is replaced. The failure is told before the download is cancelled, so
            // the cancellation does not take its place.
            fail(downloadError(copyError, QStringLiteral("Nothing was changed: a copy of your data could not be "
                                                         "made before the download.")));
            if (auto operation = weakDownload.lock())
                operation->cancel();
            return;
        }
        wiped->store(true);
        self->removeDataFromCurrentStore();
    });
    prepare->setName(QStringLiteral("DownloadPrepareBlockOperation"));

    download->addDependency(prepare);
    download->setDownloadFilesUpdateHandler([weak](quint64 total, quint64 downloaded, const QDError &error) {
        auto self = weak.lock();
        QDCloudKitSyncManagerDelegate *delegate = self ? self->m_delegate.load() : nullptr;
        if (!delegate)
            return;
        if (!error.isNull())
            delegate->dataSyncIssueWithDisplayError(error);
        else
            delegate->updateUIWithTotalFilesDownloadCount(total, downloaded);
    });
    download->setDownloadCompletionHandler([weak, databaseInfo, coordinator, copyPath, fail, ended, finish,
                                            mainContext](const QList<QDError> &errors, quint64 files) {
        if (!errors.isEmpty()) {
            fail(errors.first());
            return;
        }
        if (ended->exchange(true))
            return;
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: downloadDataForCloudKit completed with no errors"));
        platform::core::dispatchAsyncMain([weak, databaseInfo, coordinator, copyPath, finish, mainContext, files] {
            SharedSettingController::sharedSettings().changeCloudKitSyncSettingWithState(1);
            auto self = weak.lock();
            if (self) {
                self->setupCloudKitManagerWithState(1);
                self->m_replacingLocalData = false;
                // The device now holds the cloud's data up to its latest change, as after a launch sync: pushes,
                // polls and local edits are taken from here on, not only after the next start (a device that
                // joins was launched with CloudSync off, so its launch never ran a sync).
                self->m_hasLaunchOperationsBeenCalled = true;
            }
            if (coordinator)
                coordinator->destroyPersistentStore(copyPath);
            if (*finish)
                (*finish)(QDError());
            if (self) {
                if (QDCloudKitSyncManagerDelegate *delegate = self->m_delegate.load())
                    delegate->updateUIForDataDownloadCompleteWithFilesToDownload(files);
            }
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: downloadDataForCloudKit before posting notifications"));
            auto &center = platform::core::NotificationCenter::defaultCenter();
            center.post(DownloadCompleteNotification, mainContext.get());
            center.post(RestoreDBNotification, mainContext.get());
            if (self) {
                auto userCheck = self->fetchCurrentUserRecordOperationWithDatabaseInfo(databaseInfo, [](const QDError &error) {
                    QDLogInfo(QStringLiteral("QDCloudKitSyncManager: UserCheckDownloadOperation finished - error = %1")
                                  .arg(error.toString()));
                });
                LabelAdditions::applyLabelToOperation(userCheck->configuration(), LabelAdditions::UserCheckDownloadOperation);
                userCheck->setName(LabelAdditions::UserCheckDownloadOperation);
                self->m_operationQueue->addOperation(userCheck);
            }
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: downloadDataForCloudKit finished"));
        });
    });
    // A download that never ran (cancelled by a switch-off, a replaced manager or a failed copy) still ends.
    download->setCompletionBlock([weakDownload, fail] {
        const auto operation = weakDownload.lock();
        if (!operation || operation->isCancelled())
            fail(platform::cloud::CloudErrors::make(platform::cloud::OperationCancelled));
    });
    m_operationQueue->addOperations({prepare, download}, false);
    queuePublicRecordUpdate(QDCloudKitMembershipPublicRecord::DownloadExisting, download);
}

void QDCloudKitSyncManager::removeDataFromCurrentStore()
{
    const ContextPtr mainContext = m_mainContext;
    const auto coordinator = mainContext ? mainContext->persistentStoreCoordinator() : nullptr;
    const auto model = coordinator ? coordinator->managedObjectModel() : nullptr;
    if (!model)
        return;
    // Views and observers let go of the records first; this manager's own work goes on (it is the one
    // replacing the data).
    m_replacingLocalData = true;
    mainContext->performAndWait([&] {
        platform::core::NotificationCenter::defaultCenter().post(RestoreDBPreparationNotification, mainContext.get());
    });
    for (const auto &entity : model->entities()) {
        mainContext->performAndWait([&] {
            platform::store::BatchDeleteRequest request{platform::store::FetchRequest(entity->name())};
            request.setResultType(platform::store::BatchResultType::Count);
            QDError error;
            const platform::store::BatchResult result = mainContext->executeBatchDelete(request, &error);
            if (!result.ok)
                QDLogError(QStringLiteral("🚨🚨 QDCloudKitSyncManager: removeDataFromCurrentStore - %1 = %2 🚨🚨")
                               .arg(entity->name(), error.toString()));
        });
    }
    m_privateContext->performAndWait([&] { m_privateContext->reset(); });
    mainContext->performAndWait([&] { mainContext->reset(); });
    platform::core::dispatchAsyncMain([] { SharedSettingController::sharedSettings().cleanUpCaches(); });
}
