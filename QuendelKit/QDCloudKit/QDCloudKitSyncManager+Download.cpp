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
#include "platform/core/DispatchQueue.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/StoreCoordinator.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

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

// Links to every file of the attachment and picture folders, taken with the store copy. Filling the
// downloaded records replaces or removes files of the same names (a record without its file removes the
// local one, so that the missing-files pass fetches it), and a download that fails must leave them as they
// were. Hard links cost neither space nor copying; where one cannot be made the file is copied.
class FilesSnapshot
{
public:
    explicit FilesSnapshot(QString root) : m_root(std::move(root)) {}

    static QStringList folders()
    {
        SharedSettingController &settings = SharedSettingController::sharedSettings();
        return {settings.localFileAttachmentsDirectoryURL().toLocalFile(),
                settings.localPersonImagesDirectoryURL().toLocalFile()};
    }

    bool take(QString *failure) const
    {
        remove();
        const QStringList sources = folders();
        for (qsizetype i = 0; i < sources.size(); ++i) {
            if (sources.at(i).isEmpty() || !QFileInfo(sources.at(i)).isDir())
                continue;
            const QString into = slot(i);
            if (!QDir().mkpath(into)) {
                *failure = into;
                return false;
            }
            const QStringList names = QDir(sources.at(i)).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
            for (const QString &name : names) {
                const QString from = QDir(sources.at(i)).filePath(name);
                const QString to = QDir(into).filePath(name);
                if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0
                    && !QFile::copy(from, to)) {
                    *failure = from;
                    return false;
                }
            }
        }
        return true;
    }

    // Every file taken that is gone or was replaced comes back; files the download added stay.
    void putBack() const
    {
        const QStringList targets = folders();
        for (qsizetype i = 0; i < targets.size(); ++i) {
            const QString from = slot(i);
            if (targets.at(i).isEmpty() || !QFileInfo(from).isDir())
                continue;
            for (const QString &name : QDir(from).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
                const QString kept = QDir(from).filePath(name);
                const QString target = QDir(targets.at(i)).filePath(name);
                struct stat a, b;
                const bool same = ::stat(QFile::encodeName(kept).constData(), &a) == 0
                                  && ::stat(QFile::encodeName(target).constData(), &b) == 0 && a.st_ino == b.st_ino
                                  && a.st_dev == b.st_dev && a.st_size == b.st_size;
                if (same)
                    continue;
                QFile::remove(target);
                if (!QFile::rename(kept, target))
                    QDLogError(QStringLiteral("🚨🚨 QDCloudKitSyncManager: %1 could not be put back; it is kept in %2 🚨🚨")
                                   .arg(target, kept));
            }
        }
    }

    void remove() const { QDir(m_root).removeRecursively(); }
    const QString &root() const { return m_root; }

private:
    QString slot(qsizetype index) const { return QDir(m_root).filePath(QString::number(index)); }
    QString m_root;
};

// Where the safety copy of a join and its files are put back or removed: file work that must not hold up the
// window, done in the order it was asked for.
platform::core::DispatchQueue &downloadFilesQueue()
{
    static platform::core::DispatchQueue *queue = new platform::core::DispatchQueue(QStringLiteral("QDCKDownloadFilesQueue"));
    return *queue;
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
    if ((state != 1 && state != 2) || !databaseInfo) {
        QDError error(QuendelCloudKitErrorDomain, QDCloudKitErrors::UnrecoverableError);
        error.setUserInfoValue(QDError::LocalizedDescriptionKey,
                               QStringLiteral("Only a private CloudSync database or a shared team can be downloaded."));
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
    const auto files = std::make_shared<FilesSnapshot>(copyPath.isEmpty() ? QString() : copyPath + QStringLiteral("-files"));
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();

    // Whether the local data was replaced (so the copy must come back), and the one end of the download.
    auto wiped = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto fail = [weak, mainContext, coordinator, storePath, copyPath, files, wiped, ended, finish](const QDError &cause) {
        if (ended->exchange(true))
            return;
        // The window's thread only lets go of the records; the store and its files are put back on a queue
        // of their own, and the window hears of it once they are back.
        platform::core::dispatchAsyncMain([weak, mainContext, coordinator, storePath, copyPath, files, wiped, finish, cause] {
            QDLogError(QStringLiteral("🚨🚨 QDCloudKitSyncManager: downloadDataForCloudKit failed = %1 🚨🚨").arg(cause.toString()));
            const bool restore = wiped->load();
            if (restore) {
                if (auto self = weak.lock())
                    self->m_privateContext->performAndWait([&] { self->m_privateContext->reset(); });
                mainContext->reset();
            }
            downloadFilesQueue().async([weak, mainContext, coordinator, storePath, copyPath, files, restore, finish, cause] {
                QDError error = cause;
                if (restore) {
                    QDError restoreError;
                    files->putBack();
                    if (coordinator && coordinator->replacePersistentStore(storePath, copyPath, &restoreError)) {
                        coordinator->destroyPersistentStore(copyPath);
                        files->remove();
                        error = downloadError(cause, DownloadRestoredText);
                    } else {
                        // The copy stays where it is: it is the user's data.
                        QDLogError(QStringLiteral("🚨🚨 QDCloudKitSyncManager: the safety copy could not be put back = %1 🚨🚨")
                                       .arg(restoreError.toString()));
                        error = downloadError(cause, QStringLiteral("Your previous data could not be put back; a copy of "
                                                                    "it is kept in the file %1.")
                                                         .arg(QFileInfo(copyPath).fileName()));
                    }
                } else if (!copyPath.isEmpty() && coordinator) {
                    coordinator->destroyPersistentStore(copyPath);
                    files->remove();
                }
                platform::core::dispatchAsyncMain([weak, mainContext, restore, finish, error] {
                    if (restore) {
                        // What the window read while the store was put back belongs to the download.
                        if (auto self = weak.lock())
                            self->m_privateContext->performAndWait([&] { self->m_privateContext->reset(); });
                        mainContext->reset();
                        platform::core::NotificationCenter::defaultCenter().post(RestoreDBNotification, mainContext.get());
                    }
                    if (auto self = weak.lock())
                        self->m_replacingLocalData = false;
                    if (*finish)
                        (*finish)(error);
                });
            });
        });
    };

    auto download = QDCloudKitDownloadDatabaseOperation::initWithMainContext(mainContext, databaseInfo);
    const std::weak_ptr<QDCloudKitDownloadDatabaseOperation> weakDownload = download;

    auto prepare = BlockOperation::create([weak, coordinator, copyPath, files, wiped, fail, weakDownload] {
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
            QString failedFile;
            if (copyError.isNull() && !files->take(&failedFile)) {
                files->remove();
                copyError = QDError(platform::store::StoreErrorDomain, platform::store::StoreErrorNoStore,
                                    {{QDError::LocalizedDescriptionKey,
                                      QStringLiteral("The file %1 could not be kept aside.").arg(QFileInfo(failedFile).fileName())}});
            }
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
    download->setDownloadCompletionHandler([weak, state, databaseInfo, coordinator, copyPath, snapshot = files, fail, ended,
                                            finish, mainContext](const QList<QDError> &errors, quint64 files) {
        if (!errors.isEmpty()) {
            fail(errors.first());
            return;
        }
        if (ended->exchange(true))
            return;
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: downloadDataForCloudKit completed with no errors"));
        platform::core::dispatchAsyncMain([weak, state, databaseInfo, coordinator, copyPath, snapshot, finish, mainContext,
                                           files] {
            SharedSettingController::sharedSettings().changeCloudKitSyncSettingWithState(state);
            auto self = weak.lock();
            if (self) {
                self->setupCloudKitManagerWithState(state);
                // The store now is what the cloud holds, and the token is stored: what a launch's sync would
                // bring is here. Until this is known, local saves wait for the next launch and pushes and polls
                // are ignored, so a device that just joined would keep its new entries to itself.
                self->m_hasLaunchOperationsBeenCalled = true;
                self->m_replacingLocalData = false;
            }
            // CloudSync is on before the copy goes: a start that finds the copy knows the join had finished.
            downloadFilesQueue().async([coordinator, copyPath, snapshot] {
                if (coordinator)
                    coordinator->destroyPersistentStore(copyPath);
                snapshot->remove();
            });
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

QDCloudKitSyncManager::InterruptedDownload
QDCloudKitSyncManager::recoverInterruptedDownload(platform::store::StoreCoordinator &coordinator, const QString &storePath,
                                                  QString *failure)
{
    const QString copyPath = storePath + SafetyCopySuffix;
    if (storePath.isEmpty() || !QFileInfo::exists(copyPath))
        return InterruptedDownload::Nothing;
    const FilesSnapshot files(copyPath + QStringLiteral("-files"));
    // The end of a join turns CloudSync on before it lets go of the copy.
    if (SharedSettingController::sharedSettings().isCloudKitEnabled()) {
        QDLogInfo(QStringLiteral("QDCloudKitSyncManager: the copy left by a finished download is removed"));
        coordinator.destroyPersistentStore(copyPath);
        files.remove();
        return InterruptedDownload::Nothing;
    }
    QDLogError(QStringLiteral("🚨🚨 QDCloudKitSyncManager: a download was cut short; the previous data is put back 🚨🚨"));
    // The store first: its files follow only once it is back, so that the two never belong to different journals.
    QDError error;
    if (!coordinator.replacePersistentStore(storePath, copyPath, &error)) {
        QDLogError(QStringLiteral("🚨🚨 QDCloudKitSyncManager: the safety copy could not be put back = %1 🚨🚨")
                       .arg(error.toString()));
        *failure = QStringLiteral("Your previous data could not be put back; a copy of it is kept in the file %1.")
                       .arg(QFileInfo(copyPath).fileName());
        return InterruptedDownload::NotRestored;
    }
    files.putBack();
    coordinator.destroyPersistentStore(copyPath);
    files.remove();
    // What the cut download stored of the cloud (its change tokens) belongs to the journal just put aside.
    SharedSettingController::sharedSettings().changeCloudKitSyncSettingWithState(0);
    return InterruptedDownload::Restored;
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
    // The store is emptied from this manager's own context, on its queue, not the window's; the main context
    // then only lets go of what it held.
    for (const auto &entity : model->entities()) {
        m_privateContext->performAndWait([&] {
            platform::store::BatchDeleteRequest request{platform::store::FetchRequest(entity->name())};
            request.setResultType(platform::store::BatchResultType::Count);
            QDError error;
            const platform::store::BatchResult result = m_privateContext->executeBatchDelete(request, &error);
            if (!result.ok)
                QDLogError(QStringLiteral("🚨🚨 QDCloudKitSyncManager: removeDataFromCurrentStore - %1 = %2 🚨🚨")
                               .arg(entity->name(), error.toString()));
        });
    }
    m_privateContext->performAndWait([&] { m_privateContext->reset(); });
    mainContext->performAndWait([&] { mainContext->reset(); });
    platform::core::dispatchAsyncMain([] { SharedSettingController::sharedSettings().cleanUpCaches(); });
}
