#include "Classes/Dropbox/DropboxNewManager.h"

#include "AppDelegate.h"

#include "Classes/Backups/BackupFile.h"
#include "Classes/Backups/DBFileRestore.h"
#include "Classes/CoreDataControllerShared.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/PersonImage.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Infra/QDReachability.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/PropertyList.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <fcntl.h>
#include <unistd.h>

using platform::core::Clock;
using platform::core::Notification;
using platform::core::ScopedObserver;
using platform::dropbox::DropboxClient;
using platform::dropbox::DropboxClientsManager;
using platform::dropbox::Error;
using platform::dropbox::FileMetadata;
using platform::dropbox::ListFolderResult;
using platform::store::ContextPtr;

namespace {

const QString SyncWithAddressBookChangeNotification = QStringLiteral("SyncWithAddressBookChangeNotification");
const QString SaveFailedTitle = QStringLiteral("Save to Dropbox Failed");
const QString FetchFailedTitle = QStringLiteral("Fetch from Dropbox Failed");

SharedSettingController &settings()
{
    return SharedSettingController::sharedSettings();
}

void dropboxLog(const QString &line)
{
    QDLogInfo(QStringLiteral("Dropbox: ") + line);
}

void hideNetworkActivityIndicator()
{
    SharedAppGlobals::sharedAppGlobals().hideNetworkActivityIndicator();
}

// A name from the remote listing that may become a local file name: one plain component, none of the names
// the layer never hands out as files.
bool isSafeListedName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0)) &&
           !DropboxClient::isIgnoredName(name);
}

QStringList stringList(const QVariant &value)
{
    QStringList list;
    for (const QVariant &entry : value.toList())
        list << entry.toString();
    return list;
}

// Whether a listed attachment is fetched: one this computer lacks, or one changed on Dropbox since. Runs
// on the client's workers too, so it reads only the two folders it is given.
bool attachmentNeedsDownload(const FileMetadata &entry, const QString &attachmentsFolder, const QString &imagesFolder)
{
    if (entry.isFolder || !isSafeListedName(entry.name))
        return false;
    const QString name = DropboxNewManager::attachmentNameForDropboxName(entry.name);
    if (name.isEmpty())
        return false;
    QFileInfo local(QDir(attachmentsFolder).filePath(name));
    if (!local.isFile() && !imagesFolder.isEmpty())
        local = QFileInfo(QDir(imagesFolder).filePath(name));
    if (!local.isFile())
        return true;
    // Times are compared in whole seconds, as Dropbox gives them. Within one second a file that a sync client
    // showed half-written, and that this computer fetched so, looks the same as the whole file that replaced
    // it. A local copy that still carries the whole-second time a transfer gave it was not changed here since:
    // a different size in the same second takes it again. One changed here keeps its own.
    const QDateTime localModified = local.lastModified();
    const qint64 remoteSecs = entry.serverModified.toSecsSinceEpoch();
    const qint64 localSecs = localModified.toSecsSinceEpoch();
    if (remoteSecs != localSecs)
        return remoteSecs > localSecs;
    return entry.size != local.size() && localModified.toMSecsSinceEpoch() % 1000 == 0;
}

// A pending upload entry: a bare name means the attachment folder, anything else is a full path. The path is
// the file's when it was queued; once the data folder has moved (the home copied to another computer, or its
// user renamed) it holds nothing, and the file is the one of that name in today's folder of its kind. Without
// that, such an entry failed at every save for good, and kept the save from sending the file on its own.
QString localPathForPendingEntry(const QString &entry)
{
    const bool bareName = entry.split(QLatin1Char('/'), Qt::SkipEmptyParts).size() == 1;
    if (bareName)
        return settings().pathForAttachmentWithName(entry);
    if (QFileInfo::exists(entry))
        return entry;
    const QFileInfo queued(entry);
    const QString name = queued.fileName();
    QStringList today{settings().pathForAttachmentWithName(name), settings().pathForPersonReferenceWithName(name)};
    // A picture's folder first when the entry was in one, so that an attachment of the same name is not taken.
    if (queued.dir().dirName().startsWith(QDSettingsKeys::PersonImageReferencesFolder))
        today.swapItemsAt(0, 1);
    for (const QString &path : std::as_const(today))
        if (!path.isEmpty() && QFileInfo(path).isFile())
            return path;
    return entry;
}

QStringList fileNamesIn(const QUrl &folder)
{
    if (!folder.isLocalFile())
        return {};
    return QDir(folder.toLocalFile()).entryList(QDir::Files | QDir::NoDotAndDotDot);
}

// Whether the attachment change lists hold anything to empty after a fetch; a file that is missing or cannot
// be read counts as holding something, so it is written afresh as before.
bool hasPendingChangeLists()
{
    const QString path = settings().dropboxFile();
    if (path.isNull())
        return false;
    const std::optional<QVariantMap> list = platform::core::PropertyList::readDictionaryFile(path);
    if (!list)
        return true;
    for (const QString &key : {DropboxNewManager::NewFilesKey, DropboxNewManager::DeletedFilesKey,
                               DropboxNewManager::RenamedFilesKey}) {
        if (!list->value(key).toList().isEmpty())
            return true;
    }
    return false;
}

QString transferRecordPath()
{
    return settings().dataFilePath(DropboxNewManager::TransferRecordName);
}

} // namespace

template <typename F>
auto DropboxNewManager::weakCallback(F f)
{
    std::weak_ptr<DropboxNewManager> weak = weak_from_this();
    return [weak, f = std::move(f)](auto &&...args) {
        if (auto self = weak.lock())
            f(*self, std::forward<decltype(args)>(args)...);
    };
}

std::shared_ptr<DropboxNewManager> DropboxNewManager::create(ContextPtr context, Options options)
{
    std::shared_ptr<DropboxNewManager> manager(new DropboxNewManager(std::move(context), std::move(options)));
    manager->initWithContext();
    return manager;
}

DropboxNewManager::DropboxNewManager(ContextPtr context, Options options)
    : m_context(std::move(context)), m_options(std::move(options))
{
    if (!m_options.clientProvider)
        m_options.clientProvider = [] { return DropboxClientsManager::authorizedClient(); };
}

DropboxNewManager::~DropboxNewManager()
{
    if (m_repeatTimer)
        m_repeatTimer->invalidate();
}

// ---- Start-up and sign-in ----

void DropboxNewManager::initWithContext()
{
    m_restoredObserver = ScopedObserver(CoreDataControllerShared::RestoreDBNotification, nullptr,
                                        weakCallback([](DropboxNewManager &self, const Notification &n) {
                                            auto *context = static_cast<platform::store::ManagedObjectContext *>(
                                                const_cast<void *>(n.object));
                                            if (context)
                                                self.m_context = context->shared_from_this();
                                        }));
    // The old main context goes away during a restore; nobody may keep it.
    m_preparationObserver = ScopedObserver(CoreDataControllerShared::RestoreDBPreparationNotification, nullptr,
                                           weakCallback([](DropboxNewManager &self, const Notification &) {
                                               self.m_context.reset();
                                           }));

    DataPlistValues &plist = dataPlistValues();
    if (plist.boolValue(MigrateTokensDoneKey)) {
        setupAppKey();
        checkSetDropboxEnabledWithMainContext(m_context);
    } else if (!plist.stringValue(ParentRevKey).isEmpty()) {
        // This computer used Dropbox with the sign-in of an older version.
        DropboxClientsManager::checkAndPerformV1TokenMigration(
            weakCallback([](DropboxNewManager &self, bool shouldRetry, bool) {
                if (shouldRetry) {
                    const std::shared_ptr<QDReachability> reachability = settings().reachabilityStatus();
                    if (reachability && reachability->currentReachabilityStatus() != 0) {
                        std::weak_ptr<DropboxNewManager> weak = self.weak_from_this();
                        platform::core::dispatchAfter(1000, [weak] {
                            if (auto strong = weak.lock())
                                strong->reachabilityChanged(nullptr);
                        });
                    } else {
                        self.m_reachabilityObserver =
                            ScopedObserver(kReachabilityChangedNotification, nullptr,
                                           self.weakCallback([](DropboxNewManager &me, const Notification &n) {
                                               me.reachabilityChanged(&n);
                                           }));
                    }
                    return;
                }
                setupAppKey();
                self.checkSetDropboxEnabledWithMainContext(self.m_context);
                if (self.m_delegate)
                    self.m_delegate->dropboxEnabledAfterTokenUpdate();
            }),
            getAppKey(), getAppSecret());
    } else {
        setupAppKey();
        plist.setValue(MigrateTokensDoneKey, true);
        settings().saveDataPlist();
    }
    m_downloadFilesList.clear();
}

QString DropboxNewManager::getAppKey()
{
    return QStringLiteral("q4e8ndl2x7kwm3p");
}

QString DropboxNewManager::getAppSecret()
{
    return QStringLiteral("r9t2v6b1n5c8zha");
}

void DropboxNewManager::setupAppKey()
{
    DropboxClientsManager::setupWithAppKeyDesktop(getAppKey());
}

void DropboxNewManager::reachabilityChanged(const Notification *)
{
    if (m_migrationRetried)
        return;
    m_migrationRetried = true;
    DropboxClientsManager::checkAndPerformV1TokenMigration(
        weakCallback([](DropboxNewManager &self, bool shouldRetry, bool) {
            if (shouldRetry)
                return;
            setupAppKey();
            self.checkSetDropboxEnabledWithMainContext(appMainManagedObjectContext() ? appMainManagedObjectContext()
                                                                                     : self.m_context);
        }),
        getAppKey(), getAppSecret());
    m_reachabilityObserver.reset();
}

std::shared_ptr<DropboxClient> DropboxNewManager::authorizedClient() const
{
    return m_options.clientProvider ? m_options.clientProvider() : nullptr;
}

void DropboxNewManager::checkSetDropboxEnabledWithMainContext(const ContextPtr &context)
{
    m_restClientNew = authorizedClient();
    m_isDropBoxSyncEnabled = m_restClientNew != nullptr;
    if (context)
        m_context = context;
    if (m_restClientNew) {
        DropboxClient::setTemporaryNameTag(temporaryTag());
        settings().setIsDropboxEnabled(true);
        resolveInterruptedTransfer();
        replaceListener();
    }
    if (!dataPlistValues().boolValue(MigrateTokensDoneKey)) {
        dataPlistValues().setValue(MigrateTokensDoneKey, true);
        settings().saveDataPlist();
    }
}

void DropboxNewManager::replaceListener()
{
    // The replaced listener's count starts again from zero.
    if (m_dropBoxListener)
        m_dropBoxListener->stopListeners();
    m_dropBoxListener = DropBoxListener::create(mainContext(), m_titleHandler);
}

void DropboxNewManager::setSaveMenuTitleHandler(std::function<void(const QString &)> handler)
{
    m_titleHandler = std::move(handler);
    if (m_dropBoxListener) {
        m_dropBoxListener->setTitleHandler(m_titleHandler);
        m_dropBoxListener->show_badge_count_at_start();
    }
}

bool DropboxNewManager::isDropboxReachable() const
{
    return m_restClientNew && m_restClientNew->isReachable();
}

ContextPtr DropboxNewManager::mainContext() const
{
    if (m_options.storeController)
        return m_options.storeController->managedObjectContext();
    return m_context;
}

void DropboxNewManager::linkToDropboxFromController(QWidget *controller)
{
    // The chooser's answer is the sign-in's redirect: the application takes it as it takes a redirect, so
    // that its menu and preferences follow; without an application the link completes here.
    DropboxClientsManager::authorizeFromControllerDesktop(controller, weakCallback([](DropboxNewManager &self, const QUrl &url) {
        if (AppDelegate *app = appDelegateInstance(); app && app->dropBoxManager().get() == &self) {
            app->handleDropboxRedirectURL(url);
            return;
        }
        if (self.handleOpenURL(url))
            self.dropBoxLinkedSuccess();
    }));
}

bool DropboxNewManager::handleOpenURL(const QUrl &url)
{
    if (!DropboxClientsManager::isSetUp())
        setupAppKey();
    const std::optional<DropboxClientsManager::AuthResult> result = DropboxClientsManager::handleRedirectURL(url);
    if (!result || !result->isSuccess()) {
        if (result && result->isError())
            dropboxLog(QStringLiteral("sign-in failed: %1").arg(result->errorDescription));
        return false;
    }
    m_restClientNew = authorizedClient();
    m_isDropBoxSyncEnabled = true;
    DropboxClient::setTemporaryNameTag(temporaryTag());
    return true;
}

void DropboxNewManager::dropBoxLinkedSuccess()
{
    platform::core::NotificationCenter::defaultCenter().post(DropBoxChangedNotification, nullptr,
                                                             {{QStringLiteral("DropBoxLinked"), QStringLiteral("1")}});
    settings().changeDropboxSyncSettingTo(true);
    m_isDropBoxSyncEnabled = m_restClientNew != nullptr;
    replaceListener();
    setupRepeatTimer();

    settings().cleanupFileAttachmentsFileWithFilesToLoad(localFilesTheDataNames());
}

QStringList DropboxNewManager::localFilesTheDataNames(QSet<QString> *named) const
{
    QStringList files;
    const ContextPtr context = mainContext();
    if (!context)
        return files;
    for (const QString &name : FileAttachments::loadAllFileNamesWithContext(context.get())) {
        if (name.isEmpty())
            continue;
        if (named)
            named->insert(name);
        const QString path = settings().pathForAttachmentWithName(name);
        if (QFileInfo::exists(path))
            files << path;
    }
    for (const QString &name : PersonImage::loadAllImageNamesWithContext(context.get())) {
        if (name.isEmpty())
            continue;
        if (named)
            named->insert(name);
        const QString path = settings().pathForPersonReferenceWithName(name);
        if (QFileInfo::exists(path))
            files << path;
    }
    return files;
}

void DropboxNewManager::unlinkDropBoxAccount()
{
    // The client's answers still due are dropped with it, so a transfer in flight must end here: its
    // copies made ahead go, and the lock, the counters and the activity indicator are let go. No upload or
    // download of it puts its file in place after this: once the link is made again, a file of the ended
    // transfer landing later could put an older archive over the one a new save just sent, or an older file
    // over one this computer has since. What the ended save still owed stays owed to the next save.
    const bool wasTransferring = m_lockForUploadOrDownload;
    ++m_saveGeneration;
    if (m_restClientNew)
        m_restClientNew->endTransfers();
    if (m_fileUpdate)
        releaseFetchedArchive(true);
    m_fileUpdate.reset();
    m_uploadFilesList.clear();
    m_successfulUploadList.clear();
    m_deleteFilesList.clear();
    m_renameFilesList.clear();
    m_downloadFilesList.clear();
    m_fileAttachmentsDropboxList.clear();
    m_uploadErrorFilesCount = 0;
    m_downloadErrorFilesCount = 0;
    m_downloadAttachmentsCount = 0;
    m_issuingAttachmentChanges = false;
    m_lockForUploadOrDownload = false;
    if (wasTransferring) {
        hideNetworkActivityIndicator();
        if (m_delegate) {
            // The "Saving to Dropbox" or "Fetching from Dropbox" sheet ends too, without a word: the user
            // stopped the transfer by unlinking, and no answer will ever come to close it.
            m_delegate->dropboxActivityFailedWithTitle(QString(), QString());
            m_delegate->dropboxUpdateUIAttachmentsUploadCount(0, QString());
            m_delegate->dropboxUpdateUIAttachmentsDownloadCount(0, QString());
        }
    }
    DropboxClientsManager::unlinkAndResetClients();
    m_restClientNew.reset();
    m_isDropBoxSyncEnabled = false;
    const QString pending = settings().dropboxFile();
    if (!pending.isEmpty())
        QFile::remove(pending);
    // Nothing is finished for an account no longer linked.
    removeTransferRecord();
    platform::core::NotificationCenter::defaultCenter().post(DropBoxChangedNotification, nullptr,
                                                             {{QStringLiteral("DropBoxUnlinked"), QStringLiteral("1")}});
    settings().changeDropboxSyncSettingTo(false);
    if (m_delegate)
        m_delegate->dropboxUnlinkFinished();
}

void DropboxNewManager::fail(const QString &title, const QString &message)
{
    if (m_delegate)
        m_delegate->dropboxActivityFailedWithTitle(title, message);
}

// ---- Save ----

void DropboxNewManager::saveChangesToDropBox()
{
    if (m_dropBoxDataHasUpdates) {
        if (m_delegate)
            m_delegate->dropboxWarnAboutConflict();
        return;
    }
    if (m_delegate)
        m_delegate->dropboxActivityStartUpload();
    m_lockForUploadOrDownload = true;
    if (!m_restClientNew) {
        m_lockForUploadOrDownload = false;
        fail(SaveFailedTitle, QStringLiteral("Please try again"));
        return;
    }
    // The copying starts while the archive's revision is looked at; a save that stops there removes it.
    prepareAttachmentUploads();
    m_restClientNew->getMetadata(
        ArchivePath, weakCallback([](DropboxNewManager &self, std::optional<FileMetadata> result, const Error &error) {
            if (result && !result->isFolder) {
                const QString parentRev = dataPlistValues().stringValue(ParentRevKey);
                if (!parentRev.isEmpty() && result->rev == parentRev) {
                    self.saveChangesToDropBoxWithParentRev(result->rev);
                    return;
                }
                self.discardPreparedCopies();
                self.dropboxHasChangesOnServer();
                self.m_lockForUploadOrDownload = false;
                if (self.m_delegate)
                    self.m_delegate->dropboxWarnAboutConflict();
                return;
            }
            // Only a missing archive means this account has none yet; any other failure could hide an
            // archive that an upload would overwrite unasked.
            if (error.isNotFound()) {
                self.saveChangesToDropBoxWithParentRev(QString());
                return;
            }
            dropboxLog(QStringLiteral("metadata of the archive failed: %1").arg(error.detail));
            self.discardPreparedCopies();
            self.m_lockForUploadOrDownload = false;
            self.fail(SaveFailedTitle,
                      error.userMessage.isEmpty() ? QStringLiteral("Please try again") : error.userMessage);
        }));
}

void DropboxNewManager::saveChangesToDropBoxWithParentRev(const QString &)
{
    m_lockForUploadOrDownload = true;
    m_savedFolderNames.clear();
    if (!m_restClientNew) {
        buildAndUploadArchive();
        return;
    }
    // The folder may lack files an earlier save sent: another computer deleted their contacts and sent that,
    // and this computer's data, about to replace that computer's, still names them. Only the pending changes
    // go up otherwise, and the other computers would never get those files.
    m_restClientNew->listFolder(AttachmentsFolder,
                                weakCallback([](DropboxNewManager &self, std::optional<ListFolderResult> page,
                                                const Error &error) { self.saveListingAnswered(page, error); }),
                                DropboxClient::Revisions::Omitted);
}

void DropboxNewManager::saveListingAnswered(const std::optional<ListFolderResult> &page, const Error &error)
{
    if (!page) {
        // No folder yet holds nothing; a listing that failed sends what is pending, as a save always did.
        if (error.isNotFound())
            bringPendingChangesInLineWithTheData();
        else
            dropboxLog(QStringLiteral("listing the attachments before a save failed: %1").arg(error.detail));
        buildAndUploadArchive();
        return;
    }
    for (const FileMetadata &entry : page->entries)
        if (!entry.isFolder)
            m_savedFolderNames.insert(entry.name);
    if (page->hasMore && m_restClientNew) {
        m_restClientNew->listFolderContinue(
            page->cursor, weakCallback([](DropboxNewManager &self, std::optional<ListFolderResult> next, const Error &error) {
                self.saveListingAnswered(next, error);
            }));
        return;
    }
    bringPendingChangesInLineWithTheData();
    buildAndUploadArchive();
}

void DropboxNewManager::bringPendingChangesInLineWithTheData()
{
    QStringList missing;
    QSet<QString> named;
    for (const QString &path : localFilesTheDataNames(&named))
        if (!m_savedFolderNames.contains(dropboxNameForAttachment(QFileInfo(path).fileName())))
            missing << path;
    m_savedFolderNames.clear();
    int added = 0;
    qsizetype kept = 0;
    // In the pending list, on the disk, before the archive goes up: a save cut short still owes them.
    settings().changeDropboxList([&](QVariantMap &list) {
        QStringList pending = stringList(list.value(NewFilesKey));
        QSet<QString> owed;
        for (const QString &entry : std::as_const(pending))
            owed.insert(QFileInfo(localPathForPendingEntry(entry)).fileName());
        // A file renamed here reaches its new name by the move this save makes.
        for (const QVariant &rename : list.value(RenamedFilesKey).toList())
            owed.insert(rename.toMap().value(QStringLiteral("newName")).toString());
        for (const QString &path : std::as_const(missing))
            if (!owed.contains(QFileInfo(path).fileName())) {
                pending << path;
                ++added;
            }
        // A deletion still queued for a file the data names again (a fetch brought it back, and a program
        // stopped before the list was reset) would take from Dropbox a file this save's archive names.
        QStringList deleted = stringList(list.value(DeletedFilesKey));
        kept = deleted.removeIf([&](const QString &name) { return named.contains(name); });
        if (added == 0 && kept == 0)
            return false;
        list.insert(NewFilesKey, QVariantList(pending.cbegin(), pending.cend()));
        list.insert(DeletedFilesKey, QVariantList(deleted.cbegin(), deleted.cend()));
        return true;
    });
    if (added > 0)
        dropboxLog(QStringLiteral("%1 files the data names are missing from the Dropbox folder: this save sends them "
                                  "again")
                       .arg(added));
    if (kept > 0)
        dropboxLog(
            QStringLiteral("%1 files queued for deletion are named by the data again: they stay on Dropbox").arg(kept));
}

void DropboxNewManager::buildAndUploadArchive()
{
    prepareAttachmentUploads();
    // The saves counted so far are those the archive holds at least; a save made while it is built or goes up
    // is still unsaved after (one that reaches the copy is counted twice, which only makes a fetch warn).
    m_countInArchive = DropBoxListener::unsavedCount();
    auto backup = std::make_shared<BackupFile>();
    if (!backup->prepareBackup()) {
        archiveBuilt(QString(), backup->lastError());
        return;
    }
    // Copying and compressing the journal takes a fifth of a second at 20,000 contacts and grows with it: it
    // runs off the window's thread. The store is copied through a connection of its own, as any reader. A save
    // that ended meanwhile (the account unlinked) sends nothing of it, even once linked again.
    const quint64 save = ++m_saveGeneration;
    platform::core::detail::runOnWorker([backup, done = weakCallback([save](DropboxNewManager &self, const QString &archive,
                                                                              const platform::core::QDError &error) {
                                             if (save == self.m_saveGeneration)
                                                 self.archiveBuilt(archive, error);
                                         })] {
        const QString archive = backup->createBackup(BackupTypeDropbox);
        platform::core::dispatchAsyncMain([done, archive, error = backup->lastError()] { done(archive, error); });
    });
}

void DropboxNewManager::archiveBuilt(const QString &archive, const platform::core::QDError &error)
{
    if (archive.isEmpty() || !m_restClientNew) {
        if (m_restClientNew)
            m_restClientNew->discardPrepared();
        dropboxLog(QStringLiteral("no archive to upload: %1").arg(error.toString()));
        hideNetworkActivityIndicator();
        m_lockForUploadOrDownload = false;
        fail(SaveFailedTitle, QStringLiteral("Please try again"));
        return;
    }
    // Once the archive is published its attachments must follow, even if this process stops first: the
    // archive's revision goes to disk before the archive takes its name, so that the next start knows the
    // archive as this save's and publishes what it still owes. The layer hashes the archive once, on its
    // worker, while copying it, and the record is written there from that hash.
    const QString recordPath = transferRecordPath();
    DropboxClient::BeforePublish record;
    record.check = [recordPath](const QString &rev) {
        return !rev.isEmpty() && writeTransferRecordAt(recordPath, QStringLiteral("save"), rev);
    };
    record.refusal = QStringLiteral("The save could not be recorded in Quendel's data folder (is the disk full or "
                                    "read-only?). Nothing was sent to Dropbox. Please try again.");
    m_restClientNew->upload(
        ArchivePath, archive, Clock::now(),
        weakCallback([](DropboxNewManager &self, std::optional<FileMetadata> result, const Error &error) {
            if (result) {
                self.handleUploadURLResponse(*result);
                return;
            }
            dropboxLog(QStringLiteral("archive upload failed: %1").arg(error.detail));
            if (self.m_restClientNew)
                self.m_restClientNew->discardPrepared();
            hideNetworkActivityIndicator();
            self.m_lockForUploadOrDownload = false;
            // The record stays: an answer lost after the archive was put in place is settled at the next start.
            self.clearLeftovers();
            QString message = error.userMessage;
            if (message.isEmpty())
                message = error.kind == Error::Kind::Route ? QStringLiteral("Upload failed - please try again")
                                                           : QStringLiteral("Please try again");
            self.fail(SaveFailedTitle, message);
        }),
        std::move(record));
}

void DropboxNewManager::handleUploadURLResponse(const FileMetadata &result)
{
    dataPlistValues().setValue(ParentRevKey, result.rev);
    dataPlistValues().setValue(LastModifiedKey, result.serverModified);
    m_dropBoxDataHasUpdates = false;
    dataPlistValues().setValue(HasChangesOnServerKey, false);

    const QString key = UpdateWarningKeyPrefix + QCoreApplication::applicationVersion();
    QString notice;
    if (!dataPlistValues().contains(key)) {
        dataPlistValues().setValue(key, true);
        notice = QStringLiteral("Please update Quendel to the latest version on all your other devices as well, "
                                "before you use Fetch from DropBox on them");
    } else if (!BackupFile::archivePassword().isNull()) {
        // The same test that decided whether the archive just uploaded was encrypted.
        notice = QStringLiteral("Your file is password-protected with your PIN.");
    }
    // Every save's revision goes to disk, counted changes or not: the next start compares the archive with
    // it, and a revision left in memory makes this computer's own archive look like another's newer one.
    if (!settings().saveDataPlist())
        dropboxLog(QStringLiteral("the revision of the archive just saved could not be written to the settings"));
    platform::core::NotificationCenter::defaultCenter().post(
        DropBoxChangedNotification, nullptr,
        {{QStringLiteral("DropBoxSaved"), QStringLiteral("1")}, {DropBoxListener::SavedCountKey, m_countInArchive}});
    if (m_delegate)
        m_delegate->dropboxUploadSuccessWithMessage(notice);
    startUploadFileAttachmentsToDropBox();
}

void DropboxNewManager::prepareAttachmentUploads()
{
    // The attachments this save carries are copied into the folder, under hidden names, while the archive is
    // built; they take their own names only once the archive is up, as always. A file prepared already is
    // not copied twice.
    if (!m_restClientNew)
        return;
    for (const QString &entry : stringList(pendingAttachmentChanges().value(NewFilesKey))) {
        const QString local = localPathForPendingEntry(entry);
        m_restClientNew->prepareUpload(AttachmentsFolder + dropboxNameForAttachment(QFileInfo(local).fileName()), local);
    }
}

QVariantMap DropboxNewManager::pendingAttachmentChanges() const
{
    const QString path = settings().dropboxFile();
    platform::core::QDError error;
    const std::optional<QVariantMap> pending =
        path.isEmpty() ? std::optional<QVariantMap>() : platform::core::PropertyList::readDictionaryFile(path, &error);
    if (!pending)
        dropboxLog(QStringLiteral("the list of attachment changes cannot be read: %1").arg(error.toString()));
    return pending.value_or(QVariantMap());
}

void DropboxNewManager::startUploadFileAttachmentsToDropBox()
{
    const QVariantMap list = pendingAttachmentChanges();

    m_issuingAttachmentChanges = true;
    deleteDropboxFilesWithList(stringList(list.value(DeletedFilesKey)));
    uploadFilesToDropboxWithList(stringList(list.value(NewFilesKey)));
    renameFilesInDropboxWithList(list.value(RenamedFilesKey).toList());
    m_issuingAttachmentChanges = false;
    checkSaveToDropboxComplete();
}

void DropboxNewManager::deleteDropboxFilesWithList(const QStringList &names)
{
    m_deleteFilesList = names;
    if (!m_restClientNew) {
        m_deleteFilesList.clear();
        return;
    }
    for (const QString &name : names) {
        m_restClientNew->deleteV2(
            AttachmentsFolder + dropboxNameForAttachment(name),
            weakCallback([name](DropboxNewManager &self, std::optional<FileMetadata> result, const Error &error) {
                if (result) {
                    settings().changeDropboxList([&](QVariantMap &list) {
                        QStringList deleted = stringList(list.value(DeletedFilesKey));
                        deleted.removeOne(name);
                        list.insert(DeletedFilesKey, QVariantList(deleted.cbegin(), deleted.cend()));
                        return true;
                    });
                } else {
                    dropboxLog(QStringLiteral("deleting %1 failed: %2").arg(name, error.detail));
                    if (self.shouldShowErrorForFile(name)) {
                        self.fail(QStringLiteral("Error deleting file"),
                                  name.isEmpty()
                                      ? QStringLiteral("One of the files could not be deleted. Please try again later")
                                      : QStringLiteral("File %1 could not be deleted. Try again later, or confirm that "
                                                       "the file actually exists on in Dropbox's Quendel FileAttachments "
                                                       "folder")
                                            .arg(name));
                    }
                }
                self.m_deleteFilesList.removeOne(name);
                self.checkSaveToDropboxComplete();
            }));
    }
}

void DropboxNewManager::uploadFilesToDropboxWithList(const QStringList &entries)
{
    m_uploadFilesList = entries;
    m_successfulUploadList.clear();
    if (m_delegate)
        m_delegate->dropboxUpdateUIAttachmentsUploadCount(quint64(entries.size()), QString());
    if (entries.isEmpty())
        return;
    for (const QString &entry : entries) {
        const QString local = localPathForPendingEntry(entry);
        if (!m_restClientNew || !QFileInfo(local).isFile()) {
            dropboxLog(QStringLiteral("the file to upload is missing: %1").arg(entry));
            ++m_uploadErrorFilesCount;
            checkIfUploadAttachmentsDone();
            continue;
        }
        m_restClientNew->upload(
            AttachmentsFolder + dropboxNameForAttachment(QFileInfo(local).fileName()), local, Clock::now(),
            weakCallback([entry, local](DropboxNewManager &self, std::optional<FileMetadata> result, const Error &error) {
                if (result) {
                    self.m_successfulUploadList << entry;
                    // The next fetch compares times: the local copy is as new as the one on Dropbox.
                    QFile file(local);
                    if (file.open(QIODevice::ReadWrite))
                        file.setFileTime(result->serverModified, QFileDevice::FileModificationTime);
                } else {
                    dropboxLog(QStringLiteral("uploading %1 failed: %2").arg(entry, error.detail));
                    ++self.m_uploadErrorFilesCount;
                }
                self.checkIfUploadAttachmentsDone();
            }));
    }
}

void DropboxNewManager::checkIfUploadAttachmentsDone()
{
    const quint64 succeeded = quint64(m_successfulUploadList.size());
    const quint64 failed = m_uploadErrorFilesCount;
    const quint64 total = quint64(m_uploadFilesList.size());
    if (succeeded + failed < total) {
        if (m_delegate)
            m_delegate->dropboxUpdateUIAttachmentsUploadCount(total - succeeded - failed, QString());
        return;
    }
    hideNetworkActivityIndicator();
    QString message;
    if (failed > 0) {
        message = (total == 1 ? QStringLiteral("%1 out of %2 file") : QStringLiteral("%1 out of %2 files")).arg(failed).arg(total) +
                  QStringLiteral(" failed to upload. Please try Save to DropBox again.");
    }
    const QStringList done = m_successfulUploadList;
    if (!done.isEmpty()) {
        settings().changeDropboxList([&](QVariantMap &list) {
            QStringList pending = stringList(list.value(NewFilesKey));
            for (const QString &entry : done)
                pending.removeOne(entry);
            list.insert(NewFilesKey, QVariantList(pending.cbegin(), pending.cend()));
            return true;
        });
    }
    m_uploadErrorFilesCount = 0;
    m_uploadFilesList.clear();
    m_successfulUploadList.clear();
    discardPreparedCopies();
    checkSaveToDropboxComplete();
    if (m_delegate)
        m_delegate->dropboxUpdateUIAttachmentsUploadCount(0, message);
}

void DropboxNewManager::renameFilesInDropboxWithList(const QVariantList &renames)
{
    m_renameFilesList.clear();
    for (const QVariant &entry : renames)
        m_renameFilesList << entry.toMap().value(QStringLiteral("newName")).toString();
    if (!m_restClientNew) {
        m_renameFilesList.clear();
        return;
    }
    for (const QVariant &entry : renames) {
        const QString originalName = entry.toMap().value(QStringLiteral("originalName")).toString();
        const QString newName = entry.toMap().value(QStringLiteral("newName")).toString();
        m_restClientNew->moveV2(
            AttachmentsFolder + dropboxNameForAttachment(originalName), AttachmentsFolder + dropboxNameForAttachment(newName),
            weakCallback([originalName, newName](DropboxNewManager &self, std::optional<FileMetadata> result,
                                                 const Error &error) {
                if (result) {
                    const QString movedName = attachmentNameForDropboxName(result->name);
                    settings().changeDropboxList([&](QVariantMap &list) {
                        QVariantList renamed = list.value(RenamedFilesKey).toList();
                        for (qsizetype i = 0; i < renamed.size(); ++i) {
                            const QVariantMap rename = renamed.at(i).toMap();
                            if (rename.value(QStringLiteral("originalName")).toString() == originalName &&
                                rename.value(QStringLiteral("newName")).toString() == movedName) {
                                renamed.removeAt(i);
                                list.insert(RenamedFilesKey, renamed);
                                return true;
                            }
                        }
                        return false;
                    });
                } else {
                    dropboxLog(QStringLiteral("renaming %1 failed: %2").arg(originalName, error.detail));
                    if (self.shouldShowErrorForFile(originalName)) {
                        self.fail(QStringLiteral("Error renaming file"),
                                  originalName.isEmpty() || newName.isEmpty()
                                      ? QStringLiteral("One of the files could not be renamed. Please try again later")
                                      : QStringLiteral("File %1 could not be renamed to new name %2. Please try again "
                                                       "later, or try deleting the file and adding it as new")
                                            .arg(originalName, newName));
                    }
                }
                self.m_renameFilesList.removeOne(newName);
                self.checkSaveToDropboxComplete();
            }));
    }
}

bool DropboxNewManager::shouldShowErrorForFile(const QString &name)
{
    bool show = true;
    settings().changeDropboxList([&](QVariantMap &list) {
        QVariantMap errors = list.value(FilesWithErrorKey).toMap();
        const qint64 count = DataPlistValues::toInteger(errors.value(name));
        if (count > 3) {
            show = false;
            return false;
        }
        errors.insert(name, count + 1);
        list.insert(FilesWithErrorKey, errors);
        return true;
    });
    return show;
}

void DropboxNewManager::checkSaveToDropboxComplete()
{
    if (m_issuingAttachmentChanges)
        return;
    if (m_deleteFilesList.isEmpty() && m_uploadFilesList.isEmpty() && m_renameFilesList.isEmpty()) {
        m_lockForUploadOrDownload = false;
        hideNetworkActivityIndicator();
        discardPreparedCopies();
        // Every change was tried; what failed stays pending for the next save, which the user was told.
        if (transferRecord().value(TransferKindKey).toString() == QLatin1String("save"))
            removeTransferRecord();
        clearLeftovers();
    }
}

// ---- Fetch ----

void DropboxNewManager::fetchChangesFromDropBox()
{
    m_lockForUploadOrDownload = true;
    if (m_delegate)
        m_delegate->dropboxActivityStartDownload();
    if (!globalDontFetchFromDropBox.load()) {
        doLoadFileFromDropBox();
        return;
    }
    // The contacts pass may still change contacts: the download waits until it is over.
    m_addressBookObserver = ScopedObserver(SyncWithAddressBookChangeNotification, nullptr,
                                           weakCallback([](DropboxNewManager &self, const Notification &n) {
                                               self.syncWithAddressBookChanged(n);
                                           }));
}

void DropboxNewManager::syncWithAddressBookChanged(const Notification &)
{
    // Not reset here: the observer is running this very call. The download is started on the next turn.
    std::weak_ptr<DropboxNewManager> weak = weak_from_this();
    platform::core::dispatchAsyncMain([weak] {
        if (auto self = weak.lock()) {
            self->m_addressBookObserver.reset();
            self->doLoadFileFromDropBox();
        }
    });
}

void DropboxNewManager::doLoadFileFromDropBox()
{
    const QString destination = settings().dataFilePath(DownloadedArchiveName);
    holdDownloadedArchive(true);
    if (!m_restClientNew || destination.isEmpty()) {
        holdDownloadedArchive(false);
        m_lockForUploadOrDownload = false;
        fail(FetchFailedTitle,
             QStringLiteral("Download failed - make sure you have previously saved to Dropbox from the Quendel app"));
        return;
    }
    // The attachments the fetch will want are copied under hidden names while the archive is downloaded and
    // restored; they replace the local files only after the restore, as always, and go if it fails.
    const QString attachments = settings().localFileAttachmentsDirectoryURL().toLocalFile();
    const QString images = settings().localPersonImagesDirectoryURL().toLocalFile();
    if (!attachments.isEmpty()) {
        m_restClientNew->prepareDownloads(AttachmentsFolder, [attachments, images](const FileMetadata &entry) {
            return attachmentNeedsDownload(entry, attachments, images)
                       ? QDir(attachments).filePath(attachmentNameForDropboxName(entry.name))
                       : QString();
        });
    }
    m_restClientNew->download(
        ArchivePath, true, destination,
        weakCallback([destination](DropboxNewManager &self, std::optional<FileMetadata> result, const Error &error) {
            if (result) {
                self.handleDropboxFileDownloadedWithMetadata(*result, QUrl::fromLocalFile(destination));
                return;
            }
            dropboxLog(QStringLiteral("archive download failed: %1").arg(error.detail));
            self.holdDownloadedArchive(false);
            self.discardPreparedCopies();
            self.m_lockForUploadOrDownload = false;
            self.clearLeftovers();
            QString message = error.userMessage;
            if (message.isEmpty() && error.kind == Error::Kind::Route && error.route == Error::Route::StillBeingWritten)
                message = QStringLiteral("The archive on Dropbox is still being written (another computer is saving, "
                                         "or Dropbox is still bringing it to this computer). Nothing was changed. "
                                         "Please try Fetch from Dropbox again in a moment.");
            if (message.isEmpty())
                message = QStringLiteral("Download failed - make sure you have previously saved to Dropbox from the "
                                         "Quendel app");
            self.fail(FetchFailedTitle, message);
        }));
}

void DropboxNewManager::handleDropboxFileDownloadedWithMetadata(const FileMetadata &metadata, const QUrl &destination)
{
    dropboxRemoveChangesFlag();
    if (m_delegate)
        m_delegate->dropboxDownloadSuccess();
    m_destinationFile = destination.toLocalFile();
    m_fileUpdate = std::make_shared<DBFileRestore>();
    if (m_options.storeController)
        m_fileUpdate->setStoreController(m_options.storeController);
    m_metadataForFetchedFile = metadata;
    if (DBFileRestore::doesFileHavePassword(m_destinationFile)) {
        if (m_delegate)
            m_delegate->dropboxDownloadRequiresPassword(m_fileUpdate.get());
        return;
    }
    if (!beginRestore(m_fileUpdate.get()))
        return;
    // The archive is unpacked and its store checked off the window's thread; the swap follows on it.
    DBFileRestore::prepareInBackground(
        m_fileUpdate, m_destinationFile, RestoreTypeDropbox,
        weakCallback([restore = std::weak_ptr<DBFileRestore>(m_fileUpdate)](DropboxNewManager &self, int prepared,
                                                                             const platform::core::QDError &) {
            // A fetch ended meanwhile (the account unlinked) swaps nothing in.
            const std::shared_ptr<DBFileRestore> current = restore.lock();
            if (!current || current != self.m_fileUpdate)
                return;
            self.restoreEnded(prepared == RestoreResultSuccess ? current->finishRestore() : prepared, false);
        }));
}

void DropboxNewManager::releaseFetchedArchive(bool removeFile)
{
    if (removeFile && !m_destinationFile.isEmpty())
        QFile::remove(m_destinationFile);
    m_destinationFile.clear();
    m_metadataForFetchedFile.reset();
    holdDownloadedArchive(false);
}

void DropboxNewManager::holdDownloadedArchive(bool held)
{
    std::lock_guard lock(m_archiveHold->mutex);
    m_archiveHold->held = held;
}

void DropboxNewManager::restoreDatabaseWithRestoreObject(DBFileRestore *restore, std::function<void(unsigned code)> ended)
{
    const auto end = [&ended](unsigned code) {
        if (ended)
            ended(code);
    };
    // Only the fetch's own restore opens its archive; any other has nothing to restore.
    if (!restore || restore != m_fileUpdate.get()) {
        if (m_delegate)
            m_delegate->dropboxMainDatabaseFileRestored(6, false);
        end(6);
        return;
    }
    const bool nothingToRestore = m_destinationFile.isEmpty();
    if (!beginRestore(restore)) {
        end(nothingToRestore ? 6 : unsigned(RestoreResultFailed));
        return;
    }
    const bool withPassword = !restore->pword().isEmpty();
    // Unpacking and checking the archive (which also judges the PIN) take long in a large journal: they run off
    // the window's thread, and the swap follows on it. A wrong PIN keeps the archive for the next one.
    DBFileRestore::prepareInBackground(
        m_fileUpdate, m_destinationFile, RestoreTypeDropbox,
        weakCallback([restore = std::weak_ptr<DBFileRestore>(m_fileUpdate), withPassword,
                      ended](DropboxNewManager &self, int prepared, const platform::core::QDError &) {
            // A fetch ended meanwhile (the account unlinked) swaps nothing in.
            const std::shared_ptr<DBFileRestore> current = restore.lock();
            if (!current || current != self.m_fileUpdate) {
                if (ended)
                    ended(unsigned(RestoreResultFailed));
                return;
            }
            const unsigned code =
                self.restoreEnded(prepared == RestoreResultSuccess ? current->finishRestore() : prepared, withPassword);
            if (ended)
                ended(code);
        }));
}

bool DropboxNewManager::beginRestore(DBFileRestore *restore)
{
    if (m_destinationFile.isEmpty() || !restore) {
        m_lockForUploadOrDownload = false;
        if (m_delegate)
            m_delegate->dropboxMainDatabaseFileRestored(6, false);
        return false;
    }
    // A second PIN for the same archive continues the same fetch.
    m_lockForUploadOrDownload = true;
    // The revision fetched is recorded in the same save of the settings as the restore's own.
    const FileMetadata metadata = m_metadataForFetchedFile.value_or(FileMetadata());
    restore->setSettingsOnSuccess({{ParentRevKey, metadata.rev}, {LastModifiedKey, metadata.serverModified}});
    // The store is replaced first and the attachment files follow: a stop in between must be known at the
    // next start, which then fetches the files.
    if (!writeTransferRecord(QStringLiteral("fetch"), metadata.rev)) {
        m_lockForUploadOrDownload = false;
        releaseFetchedArchive(true);
        discardPreparedCopies();
        clearLeftovers();
        fail(FetchFailedTitle, QStringLiteral("The fetch could not be recorded in Quendel's data folder (is the disk "
                                              "full or read-only?). Your data was not changed. Please try again."));
        return false;
    }
    return true;
}

unsigned DropboxNewManager::restoreEnded(int code, bool withPassword)
{
    if (code != RestoreResultSuccess)
        removeTransferRecord();
    if (code == RestoreResultSuccess) {
        // The listing runs on the client's worker while the lists are emptied here; its answer is taken only
        // after this returns.
        downloadFileAttachmentsStart();
        if (hasPendingChangeLists())
            settings().cleanupFileAttachmentsFileWithFilesToLoad({});
        // The downloaded copy has served: the store holds what it carried.
        releaseFetchedArchive(true);
        platform::core::NotificationCenter::defaultCenter().post(
            DropBoxChangedNotification, nullptr, {{QStringLiteral("DropBoxFetched"), QStringLiteral("1")}});
    } else {
        m_lockForUploadOrDownload = false;
        // After a wrong PIN the archive stays for the next PIN typed into the same prompt; any other
        // failure ends the fetch. Either way the unsaved changes are still unsaved: nothing is posted.
        if (code != RestoreResultWrongPassword) {
            releaseFetchedArchive(false);
            discardPreparedCopies();
            clearLeftovers();
        }
    }
    if (m_delegate)
        m_delegate->dropboxMainDatabaseFileRestored(unsigned(code), withPassword);
    return unsigned(code);
}

void DropboxNewManager::cancelPasswordRestore()
{
    releaseFetchedArchive(true);
    discardPreparedCopies();
    m_fileUpdate.reset();
    m_lockForUploadOrDownload = false;
    clearLeftovers();
}

void DropboxNewManager::discardPreparedCopies()
{
    if (m_restClientNew)
        m_restClientNew->discardPrepared();
}

void DropboxNewManager::downloadFileAttachmentsStart()
{
    m_fileAttachmentsDropboxList.clear();
    m_downloadFilesList.clear();
    if (!m_restClientNew) {
        m_lockForUploadOrDownload = false;
        return;
    }
    // Which attachments to fetch is decided by names and times alone.
    m_restClientNew->listFolder(AttachmentsFolder,
                                weakCallback([](DropboxNewManager &self, std::optional<ListFolderResult> page,
                                                const Error &error) { self.listFolderAnswered(page, error); }),
                                DropboxClient::Revisions::Omitted);
}

void DropboxNewManager::listFolderAnswered(const std::optional<ListFolderResult> &page, const Error &error)
{
    if (!page && error.isNotFound()) {
        // No attachment folder on Dropbox: no file there; whether the data names any is checked at the end.
        processDownloadDropboxListFolderResponse(ListFolderResult());
        return;
    }
    if (!page) {
        dropboxLog(QStringLiteral("listing the attachments failed: %1").arg(error.detail));
        discardPreparedCopies();
        m_lockForUploadOrDownload = false;
        m_fileUpdate.reset();
        clearLeftovers();
        QString message;
        if (error.kind == Error::Kind::Route && error.route == Error::Route::MalformedPath) {
            // Trying again at every start would fail the same way: the user must mend the folder.
            removeTransferRecord();
            message = QStringLiteral("The data was fetched, but the attachment files were not: the FileAttachments "
                                     "folder in Dropbox's Quendel folder is a link to a place outside the Dropbox "
                                     "folder, which Quendel does not follow. Put the folder itself there, then use "
                                     "Fetch from Dropbox again.");
        } else {
            // The record stays: the next start fetches the files.
            message = QStringLiteral("The data was fetched, but the attachment files on Dropbox could not be listed, "
                                     "so they were not fetched. They will be fetched when Quendel starts again, or "
                                     "use Fetch from Dropbox again.");
        }
        if (m_delegate)
            m_delegate->dropboxUpdateUIAttachmentsDownloadCount(0, message);
        return;
    }
    processDownloadDropboxListFolderResponse(*page);
}

void DropboxNewManager::processDownloadDropboxListFolderResponse(const ListFolderResult &page)
{
    m_fileAttachmentsDropboxList << page.entries;
    const QStringList localNames =
        fileNamesIn(settings().localFileAttachmentsDirectoryURL()) + fileNamesIn(settings().localPersonImagesDirectoryURL());
    const QString attachments = settings().localFileAttachmentsDirectoryURL().toLocalFile();
    const QString images = settings().localPersonImagesDirectoryURL().toLocalFile();
    for (const FileMetadata &entry : page.entries) {
        if (attachmentNeedsDownload(entry, attachments, images))
            m_downloadFilesList << AttachmentsFolder + entry.name;
    }
    if (page.hasMore) {
        m_restClientNew->listFolderContinue(page.cursor, weakCallback([](DropboxNewManager &self,
                                                                         std::optional<ListFolderResult> next,
                                                                         const Error &error) {
                                                self.listFolderAnswered(next, error);
                                            }));
        return;
    }

    if (m_delegate && !m_downloadFilesList.isEmpty())
        m_delegate->dropboxUpdateUIAttachmentsDownloadCount(quint64(m_downloadFilesList.size()), QString());
    const bool nothingToDownload = m_downloadFilesList.isEmpty();
    for (const QString &remote : std::as_const(m_downloadFilesList))
        downloadIndividualFileAttachmentWithDropboxPath(
            remote, settings().pathForAttachmentWithName(attachmentNameForDropboxName(remote.section(QLatin1Char('/'), -1))));

    // Local attachments the remote folder does not hold go, except those the restored data still names: a
    // file another computer failed to upload, or one its sync client has not brought yet, is never lost.
    const ContextPtr context = mainContext();
    if (!context) {
        dropboxLog(QStringLiteral("no store to ask which attachments it names: no local file is removed"));
        if (nothingToDownload)
            finishAttachmentDownloads(0, 0);
        return;
    }
    QSet<QString> keep;
    for (const FileMetadata &entry : std::as_const(m_fileAttachmentsDropboxList))
        keep.insert(DropboxNewManager::attachmentNameForDropboxName(entry.name));
    for (const QString &name : FileAttachments::loadAllFileNamesWithContext(context.get()))
        keep.insert(name);
    for (const QString &name : localNames) {
        if (keep.contains(name))
            continue;
        const QString path = settings().pathForAttachmentWithName(name);
        if (QFileInfo(path).isFile() && QFile::remove(path))
            dropboxLog(QStringLiteral("removed the local attachment %1, which Dropbox no longer holds").arg(name));
    }
    if (nothingToDownload)
        finishAttachmentDownloads(0, 0);
}

void DropboxNewManager::downloadIndividualFileAttachmentWithDropboxPath(const QString &remotePath, const QString &localPath)
{
    m_restClientNew->download(remotePath, true, localPath,
                              weakCallback([remotePath, localPath](DropboxNewManager &self, std::optional<FileMetadata> result,
                                                        const Error &error) {
                                  if (!result && error.isError()) {
                                      dropboxLog(QStringLiteral("downloading %1 failed: %2").arg(remotePath, error.detail));
                                      ++self.m_downloadErrorFilesCount;
                                  } else if (result) {
                                      // As after an upload: the copy carries Dropbox's time for it, so the next
                                      // fetch can tell it from one changed here.
                                      QFile file(localPath);
                                      if (file.open(QIODevice::ReadWrite))
                                          file.setFileTime(result->serverModified, QFileDevice::FileModificationTime);
                                  }
                                  ++self.m_downloadAttachmentsCount;
                                  self.downloadedAttachmentUpdateStatus();
                              }));
}

void DropboxNewManager::downloadedAttachmentUpdateStatus()
{
    const quint64 total = quint64(m_downloadFilesList.size());
    const quint64 answered = m_downloadAttachmentsCount;
    if (answered == total) {
        finishAttachmentDownloads(m_downloadErrorFilesCount, total);
        return;
    }
    if (m_delegate)
        m_delegate->dropboxUpdateUIAttachmentsDownloadCount(total - answered, QString());
}

void DropboxNewManager::finishAttachmentDownloads(quint64 failed, quint64 total)
{
    if (m_fileUpdate)
        m_fileUpdate->movePersonImagesIntoDirectory();
    hideNetworkActivityIndicator();
    QString message;
    if (failed > 0) {
        message = (total == 1 ? QStringLiteral("1 out of 1 file")
                              : QStringLiteral("%1 out of %2 files").arg(failed).arg(total)) +
                  QStringLiteral(" failed to download. Please try Fetch from DropBox again.");
    } else {
        // The fetch is done only when every file the fetched data names is here.
        const QStringList missing = missingLocalFiles();
        if (!missing.isEmpty()) {
            dropboxLog(QStringLiteral("files named by the fetched data are missing: %1").arg(missing.join(QLatin1String(", "))));
            message = missing.size() == 1
                          ? QStringLiteral("1 file named by the fetched data (\u201c%1\u201d) is missing on this "
                                           "computer: it is not in the Dropbox folder, or could not be written "
                                           "here. Save to Dropbox again on the computer that has it, then fetch "
                                           "again.")
                                .arg(missing.first())
                          : QStringLiteral("%1 files named by the fetched data are missing on this computer: they "
                                           "are not in the Dropbox folder, or could not be written here. Save to "
                                           "Dropbox again on the computer that has them, then fetch again.")
                                .arg(missing.size());
        }
    }
    discardPreparedCopies();
    m_downloadErrorFilesCount = 0;
    m_downloadAttachmentsCount = 0;
    m_downloadFilesList.clear();
    m_fileUpdate.reset();
    m_lockForUploadOrDownload = false;
    // Every file was tried and the user hears of any that failed: the fetch is over.
    removeTransferRecord();
    clearLeftovers();
    if (m_delegate)
        m_delegate->dropboxUpdateUIAttachmentsDownloadCount(0, message);
}

QStringList DropboxNewManager::missingLocalFiles() const
{
    QStringList missing;
    const ContextPtr context = mainContext();
    if (!context)
        return missing;
    for (const QString &name : FileAttachments::loadAllFileNamesWithContext(context.get())) {
        if (!name.isEmpty() && !QFileInfo(settings().pathForAttachmentWithName(name)).isFile())
            missing << name;
    }
    for (const QString &name : PersonImage::loadAllImageNamesWithContext(context.get())) {
        if (!name.isEmpty() && !QFileInfo(settings().pathForPersonReferenceWithName(name)).isFile() &&
            !QFileInfo(settings().pathForAttachmentWithName(name)).isFile())
            missing << name;
    }
    missing.removeDuplicates();
    return missing;
}

// ---- What a stopped process left ----

QVariantMap DropboxNewManager::transferRecord()
{
    const QString path = transferRecordPath();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return {};
    platform::core::QDError error;
    const std::optional<QVariantMap> record = platform::core::PropertyList::readDictionaryFile(path, &error);
    if (!record)
        dropboxLog(QStringLiteral("the record of the last transfer cannot be read: %1").arg(error.toString()));
    return record.value_or(QVariantMap());
}

bool DropboxNewManager::writeTransferRecord(const QString &kind, const QString &rev)
{
    return writeTransferRecordAt(transferRecordPath(), kind, rev);
}

bool DropboxNewManager::writeTransferRecordAt(const QString &path, const QString &kind, const QString &rev)
{
    if (path.isEmpty())
        return false;
    platform::core::QDError error;
    if (!platform::core::PropertyList::writeFile(QVariantMap{{TransferKindKey, kind}, {TransferRevKey, rev}}, path, &error)) {
        dropboxLog(QStringLiteral("the transfer cannot be recorded: %1").arg(error.toString()));
        return false;
    }
    // The file is on the disk; its name must be too before anything it records is done.
    const int folder = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = folder >= 0 && ::fsync(folder) == 0;
    if (folder >= 0)
        ::close(folder);
    if (!synced) {
        dropboxLog(QStringLiteral("the record of the transfer cannot be made durable"));
        return false;
    }
    return true;
}

void DropboxNewManager::removeTransferRecord()
{
    const QString path = transferRecordPath();
    if (!path.isEmpty())
        QFile::remove(path);
}

QString DropboxNewManager::temporaryTag()
{
    QString tag = dataPlistValues().stringValue(TemporaryTagKey);
    if (tag.isEmpty()) {
        tag = QString::number(QRandomGenerator::global()->generate64() | 1, 36);
        dataPlistValues().setValue(TemporaryTagKey, tag);
        settings().saveDataPlist();
    }
    return tag;
}

void DropboxNewManager::resolveInterruptedTransfer()
{
    const QVariantMap record = transferRecord();
    const QString kind = record.value(TransferKindKey).toString();
    const QString rev = record.value(TransferRevKey).toString();
    if (!m_restClientNew || kind.isEmpty()) {
        if (!record.isEmpty() || QFileInfo::exists(transferRecordPath()))
            removeTransferRecord();
        clearLeftovers();
        checkDropBoxFileRevisionAtLaunch(true);
        return;
    }
    m_lockForUploadOrDownload = true;
    if (kind == QLatin1String("save")) {
        m_restClientNew->getMetadata(
            ArchivePath, weakCallback([rev](DropboxNewManager &self, std::optional<FileMetadata> result, const Error &error) {
                if (result && !result->isFolder && !rev.isEmpty() && result->rev == rev) {
                    // The archive on Dropbox is the one this computer's stopped save published: it is this
                    // computer's revision, and the attachment changes it owes are made now.
                    dropboxLog(QStringLiteral("finishing a save that stopped after its archive was published"));
                    dataPlistValues().setValue(ParentRevKey, result->rev);
                    dataPlistValues().setValue(LastModifiedKey, result->serverModified);
                    dataPlistValues().setValue(HasChangesOnServerKey, false);
                    self.m_dropBoxDataHasUpdates = false;
                    if (!settings().saveDataPlist())
                        dropboxLog(QStringLiteral("the revision of the archive could not be written to the settings"));
                    self.startUploadFileAttachmentsToDropBox();
                } else {
                    // Not published, or published and then replaced by another computer's save: what the
                    // save owes stays pending for the next save. A folder that cannot be reached leaves the
                    // record for the next start.
                    if (result || error.isNotFound())
                        removeTransferRecord();
                    self.m_lockForUploadOrDownload = false;
                    self.discardPreparedCopies();
                    self.clearLeftovers();
                }
                self.checkDropBoxFileRevisionAtLaunch(true);
            }));
        return;
    }
    // A fetch: the delegate hears of it once it is set, on the next turn.
    std::weak_ptr<DropboxNewManager> weak = weak_from_this();
    platform::core::dispatchAsyncMain([weak, rev] {
        auto self = weak.lock();
        if (!self)
            return;
        if (!self->m_restClientNew) {
            self->m_lockForUploadOrDownload = false;
            return;
        }
        if (!rev.isEmpty() && dataPlistValues().stringValue(ParentRevKey) == rev) {
            // The store was replaced; its files were still coming.
            dropboxLog(QStringLiteral("resuming the attachment downloads of a fetch that stopped"));
            self->m_fileUpdate = std::make_shared<DBFileRestore>();
            if (self->m_options.storeController)
                self->m_fileUpdate->setStoreController(self->m_options.storeController);
            self->downloadFileAttachmentsStart();
        } else {
            removeTransferRecord();
            self->m_lockForUploadOrDownload = false;
            self->clearLeftovers();
            self->fail(FetchFailedTitle, QStringLiteral("The last Fetch from Dropbox was cut short before it "
                                                        "finished. Please use Fetch from Dropbox again to bring in "
                                                        "the data and its files."));
        }
        self->checkDropBoxFileRevisionAtLaunch(true);
    });
}

void DropboxNewManager::clearLeftovers(std::function<void()> done)
{
    QStringList folders;
    if (m_restClientNew) {
        for (const QString &remote : {QStringLiteral("/Quendel"), AttachmentsFolder.chopped(1)}) {
            const QString local = m_restClientNew->localPathFor(remote);
            if (!local.isEmpty())
                folders << local;
        }
    }
    const QString tag = dataPlistValues().stringValue(TemporaryTagKey);
    const QString downloaded = settings().dataFilePath(DownloadedArchiveName);
    const QDateTime requested = QDateTime::currentDateTimeUtc();
    std::weak_ptr<DropboxNewManager> weak = weak_from_this();
    platform::core::detail::runOnWorker([folders, tag, downloaded, requested, hold = m_archiveHold, weak,
                                         done = std::move(done)] {
        const QDateTime staleBefore = requested.addSecs(-ForeignLeftoverAgeSecs);
        // Which of our temporary files a transfer still writes is known exactly, by the client, and never
        // guessed from times: the file system stamps a new file a few milliseconds behind the clock.
        auto removeIf = [](const QString &folder, const std::function<bool(const QFileInfo &)> &pick) {
            const QFileInfoList entries =
                QDir(folder).entryInfoList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden | QDir::System);
            for (const QFileInfo &entry : entries) {
                if (pick(entry) && DropboxClient::removeTemporaryNotInUse(entry.absoluteFilePath()))
                    dropboxLog(QStringLiteral("removed the leftover %1").arg(entry.fileName()));
            }
        };
        for (const QString &folder : folders) {
            removeIf(folder, [&](const QFileInfo &entry) {
                if (!DropboxClient::isTemporaryName(entry.fileName()))
                    return false;
                // Ours, and no transfer of this process holds it: a stopped process left it. Another
                // computer's, written to last a day ago: nobody is writing it any more.
                if (!tag.isEmpty() && DropboxClient::isTemporaryName(entry.fileName(), tag))
                    return true;
                return entry.lastModified() < staleBefore;
            });
        }
        if (!downloaded.isEmpty()) {
            const QFileInfo archive(downloaded);
            const QString prefix = QStringLiteral(".") + archive.fileName() + QLatin1Char('.');
            removeIf(archive.absolutePath(), [&](const QFileInfo &entry) { return entry.fileName().startsWith(prefix); });
            // The downloaded copy is kept while a fetch holds it (a PIN prompt may still want it).
            std::lock_guard lock(hold->mutex);
            if (!hold->held && archive.isFile())
                QFile::remove(downloaded);
        }
        platform::core::dispatchAsyncMain([weak, done] {
            if (done && weak.lock())
                done();
        });
    });
}

namespace {
// Encoded names start with this mark; no name the folder would hide starts with it once encoded.
constexpr QChar EncodedNameMark = QLatin1Char('%');
} // namespace

QString DropboxNewManager::dropboxNameForAttachment(const QString &attachmentName)
{
    // A name starting with the mark is encoded too, so that every encoded name maps back to one name only.
    if (!DropboxClient::isIgnoredName(attachmentName) && !attachmentName.startsWith(EncodedNameMark))
        return attachmentName;
    // Dots, brackets and spaces are encoded as well: no encoded name is hidden or looks like a sync
    // client's conflicted copy.
    return EncodedNameMark +
           QString::fromLatin1(QUrl::toPercentEncoding(attachmentName, QByteArray(), QByteArrayLiteral(".()~")));
}

QString DropboxNewManager::attachmentNameForDropboxName(const QString &dropboxName)
{
    if (!dropboxName.startsWith(EncodedNameMark))
        return dropboxName;
    const QString encoded = dropboxName.mid(1);
    for (const QChar c : encoded) {
        if (c.unicode() > 0x7e || c.unicode() < 0x21)
            return {};
    }
    const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(encoded.toLatin1()));
    // Only what this computer could have written is taken: a name that escapes the folder, or one that
    // another spelling of the same name could have given, is nobody's file.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')) ||
        name.contains(QLatin1Char('\\')) || name.contains(QChar(0)) || dropboxNameForAttachment(name) != dropboxName)
        return {};
    return name;
}

// ---- Revision check ----

void DropboxNewManager::setupRepeatTimer()
{
    if (m_repeatTimer)
        m_repeatTimer->invalidate();
    auto target = std::make_shared<TimerTarget>();
    target->setRealTarget(shared_from_this());
    m_repeatTimer = TimerTarget::scheduledTimer(RevisionCheckIntervalMs, target, &TimerTarget::checkDropBoxForUpdates);
}

void DropboxNewManager::checkDropBoxForUpdates(platform::core::Timer &)
{
    checkDropBoxFileRevisionAtLaunch(false, {});
}

void DropboxNewManager::checkDropBoxFileRevisionAtLaunch(bool atLaunch)
{
    checkDropBoxFileRevisionAtLaunch(atLaunch, {});
}

void DropboxNewManager::checkDropBoxFileRevisionAtLaunch(bool atLaunch, std::function<void(bool)> handler)
{
    if (!m_isDropBoxSyncEnabled) {
        if (m_repeatTimer)
            m_repeatTimer->invalidate();
        m_repeatTimer.reset();
        return;
    }
    QDateTime lastCheck = dataPlistValues().dateValue(LastMetadataCheckDateKey);
    if (!lastCheck.isValid())
        lastCheck = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    m_dropBoxDataHasUpdates = dataPlistValues().boolValue(HasChangesOnServerKey);
    const QDateTime now = Clock::now();
    if (isDropboxReachable() && lastCheck.msecsTo(now) > MinimumSecondsBetweenChecks * 1000 && !m_dropBoxDataHasUpdates) {
        if (handler)
            m_dropBoxFetchCompletionHandler = std::move(handler);
        m_checkingRevAtLaunch = true;
        m_restClientNew->getMetadata(
            ArchivePath, weakCallback([](DropboxNewManager &self, std::optional<FileMetadata> result, const Error &) {
                const QString parentRev = dataPlistValues().stringValue(ParentRevKey);
                if (result && !result->isFolder && !parentRev.isEmpty() && result->rev != parentRev) {
                    self.dropboxHasChangesOnServer();
                    if (self.m_delegate)
                        self.m_delegate->dropBoxNewDataIsAvailableWithRev(result->rev, self.m_checkingRevAtLaunch);
                }
                self.m_checkingRevAtLaunch = false;
            }));
        dataPlistValues().setValue(LastMetadataCheckDateKey, now);
        return;
    }
    if (atLaunch && m_dropBoxDataHasUpdates) {
        if (m_delegate)
            m_delegate->dropBoxNewDataIsAvailableWithRev(dataPlistValues().stringValue(ParentRevKey),
                                                         m_checkingRevAtLaunch);
        if (handler)
            handler(true);
        return;
    }
    if (handler)
        handler(false);
}

void DropboxNewManager::dropboxHasChangesOnServer()
{
    m_dropBoxDataHasUpdates = true;
    dataPlistValues().setValue(HasChangesOnServerKey, true);
    settings().saveDataPlist();
    if (m_dropBoxFetchCompletionHandler)
        m_dropBoxFetchCompletionHandler(true);
}

void DropboxNewManager::dropboxRemoveChangesFlag()
{
    m_dropBoxDataHasUpdates = false;
    // Written only when it changes: a fetch with nothing flagged pays for no write of the settings.
    if (!dataPlistValues().contains(HasChangesOnServerKey) || dataPlistValues().boolValue(HasChangesOnServerKey)) {
        dataPlistValues().setValue(HasChangesOnServerKey, false);
        settings().saveDataPlist();
    }
}
