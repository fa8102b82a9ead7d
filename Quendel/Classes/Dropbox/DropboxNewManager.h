#pragma once

#include "Classes/LaunchServices.h"
#include "Classes/Dropbox/DropBoxListener.h"

#include "QuendelKit/Infra/TimerTarget.h"

#include "platform/core/NotificationCenter.h"
#include "platform/core/QDError.h"
#include "platform/dropbox/DropboxClient.h"
#include "platform/store/ManagedObjectContext.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class CoreDataControllerShared;
class DBFileRestore;

// Keeps the user's data in step with their Dropbox: links and unlinks the account, saves the data as one
// archive plus a folder of single attachment files, fetches them back, and watches the archive's revision
// for saves made on another computer. Main thread only; every answer of the client arrives there.
class DropboxNewManager : public DropboxService,
                          public TimerTargetReceiver,
                          public std::enable_shared_from_this<DropboxNewManager>
{
public:
    using ClientProvider = std::function<std::shared_ptr<platform::dropbox::DropboxClient>()>;

    // Layout on the user's Dropbox and the local names.
    static inline const QString ArchivePath = QStringLiteral("/Quendel/Quendel_DropBox.zip");
    static inline const QString AttachmentsFolder = QStringLiteral("/Quendel/FileAttachments/");
    static inline const QString DownloadedArchiveName = QStringLiteral("Quendel_downloaded_from_DB.zip");

    // Data-plist keys.
    static inline const QString MigrateTokensDoneKey = QStringLiteral("DropboxV2MigrateTokensDone");
    static inline const QString ParentRevKey = QStringLiteral("DropBoxParentRev");
    static inline const QString LastModifiedKey = QStringLiteral("DropBoxLastModified");
    static inline const QString HasChangesOnServerKey = QStringLiteral("DropBoxHasChangesOnServer");
    static inline const QString LastMetadataCheckDateKey = QStringLiteral("DropBoxLastMetadataCheckDate");
    static inline const QString UpdateWarningKeyPrefix = QStringLiteral("updateDropBoxWarningMessage_");

    // Keys of the pending-changes file.
    static inline const QString NewFilesKey = QStringLiteral("NewFilesKey");
    static inline const QString DeletedFilesKey = QStringLiteral("DeletedFilesKey");
    static inline const QString RenamedFilesKey = QStringLiteral("RenamedFilesKey");
    static inline const QString FilesWithErrorKey = QStringLiteral("FilesWithErrorKey");

    // The transfer in flight, recorded on disk before it changes anything that a stopped process could
    // leave half done (data folder): a save before its archive is published, a fetch before the store is
    // replaced. The next start finishes what it finds or says so.
    static inline const QString TransferRecordName = QStringLiteral("DropboxTransfer.plist");
    static inline const QString TransferKindKey = QStringLiteral("Kind");
    static inline const QString TransferRevKey = QStringLiteral("Rev");
    // This computer's mark in the temporary names it writes into the folder.
    static inline const QString TemporaryTagKey = QStringLiteral("DropBoxTemporaryTag");
    // Another computer's temporary file not written for this long is nobody's work any more: a file being
    // written has its modification time renewed by every write.
    static constexpr qint64 ForeignLeftoverAgeSecs = 24 * 3600;

    static inline const QString DropBoxChangedNotification = QStringLiteral("DropBoxChangedNotification");

    static constexpr qint64 RevisionCheckIntervalMs = 60000;
    static constexpr qint64 MinimumSecondsBetweenChecks = 50;

    // What a test or the launch may set before the start-up runs.
    struct Options
    {
        // Where the signed-in client comes from (the sign-in's stored folder by default).
        ClientProvider clientProvider;
        // The controller whose store a fetch replaces (the application's by default).
        std::shared_ptr<CoreDataControllerShared> storeController;
    };

    // The manager after the start-up (`initWithContext`).
    // The name an attachment of the journal takes in the Dropbox folder, and back. Names the folder would
    // treat as hidden or as a sync client's leftover travel encoded; every other name travels as it is.
    // An encoded name that could not be one of ours maps back to an empty name.
    static QString dropboxNameForAttachment(const QString &attachmentName);
    static QString attachmentNameForDropboxName(const QString &dropboxName);

    static std::shared_ptr<DropboxNewManager> create(platform::store::ContextPtr context, Options options = {});
    ~DropboxNewManager() override;

    // ---- DropboxService ----
    void setDelegate(DropBoxManagerDelegate *delegate) override { m_delegate = delegate; }
    bool isDropBoxSyncEnabled() const override { return m_isDropBoxSyncEnabled; }
    void checkDropBoxFileRevisionAtLaunch(bool atLaunch) override;
    void setupRepeatTimer() override;
    bool dropBoxDataHasUpdates() const override { return m_dropBoxDataHasUpdates; }
    bool dropboxUploadDownloadInProgress() const override { return m_lockForUploadOrDownload; }
    bool isDropboxReachable() const override;
    void setSaveMenuTitleHandler(std::function<void(const QString &title)> handler) override;
    void linkToDropboxFromController(QWidget *controller) override;
    bool handleOpenURL(const QUrl &url) override;
    void dropBoxLinkedSuccess() override;
    void unlinkDropBoxAccount() override;
    void saveChangesToDropBox() override;
    void saveChangesToDropBoxWithParentRev(const QString &rev) override;
    void fetchChangesFromDropBox() override;
    void restoreDatabaseWithRestoreObject(DBFileRestore *restore, std::function<void(unsigned code)> ended) override;
    DBFileRestore *fileUpdate() const override { return m_fileUpdate.get(); }
    void cancelPasswordRestore() override;

    // ---- TimerTargetReceiver ----
    void checkDropBoxForUpdates(platform::core::Timer &timer) override;

    // ---- Start-up and sign-in ----
    void checkSetDropboxEnabledWithMainContext(const platform::store::ContextPtr &context);
    static QString getAppKey();
    static QString getAppSecret();
    static void setupAppKey();
    void reachabilityChanged(const platform::core::Notification *notification);

    // ---- Save ----
    void handleUploadURLResponse(const platform::dropbox::FileMetadata &result);
    void startUploadFileAttachmentsToDropBox();
    // The pending-changes file; empty (and logged) when it cannot be read.
    QVariantMap pendingAttachmentChanges() const;
    // Copies made ahead for a transfer that is over or failed.
    void discardPreparedCopies();
    // Starts the copies of the pending new files into the folder, ahead of their uploads.
    void prepareAttachmentUploads();
    void deleteDropboxFilesWithList(const QStringList &names);
    void uploadFilesToDropboxWithList(const QStringList &entries);
    void renameFilesInDropboxWithList(const QVariantList &renames);
    void checkIfUploadAttachmentsDone();
    void checkSaveToDropboxComplete();
    bool shouldShowErrorForFile(const QString &name);

    // ---- What a stopped process left ----
    // The record of the transfer in flight, or empty.
    static QVariantMap transferRecord();
    // Removes, on a worker, this computer's temporary files in the Dropbox folder that no transfer of this
    // process holds (and any other computer's left for a day), and the downloaded archive copy when no fetch
    // holds it; `done` runs on the main thread after.
    void clearLeftovers(std::function<void()> done = {});
    // The attachment and picture names the store holds whose files are not on this computer.
    QStringList missingLocalFiles() const;

    // ---- Fetch and the revision check ----
    void syncWithAddressBookChanged(const platform::core::Notification &notification);
    void doLoadFileFromDropBox();
    void handleDropboxFileDownloadedWithMetadata(const platform::dropbox::FileMetadata &metadata,
                                                 const QUrl &destination);
    void downloadFileAttachmentsStart();
    void processDownloadDropboxListFolderResponse(const platform::dropbox::ListFolderResult &page);
    void downloadIndividualFileAttachmentWithDropboxPath(const QString &remotePath, const QString &localPath);
    void downloadedAttachmentUpdateStatus();
    void checkDropBoxFileRevisionAtLaunch(bool atLaunch, std::function<void(bool)> handler);
    void dropboxHasChangesOnServer();
    void dropboxRemoveChangesFlag();

    // ---- State, for the application and tests ----
    std::shared_ptr<platform::dropbox::DropboxClient> restClientNew() const { return m_restClientNew; }
    std::shared_ptr<DropBoxListener> dropBoxListener() const { return m_dropBoxListener; }
    std::shared_ptr<platform::core::Timer> repeatTimer() const { return m_repeatTimer; }
    QString destinationFile() const { return m_destinationFile; }
    bool checkingRevAtLaunch() const { return m_checkingRevAtLaunch; }

private:
    DropboxNewManager(platform::store::ContextPtr context, Options options);
    void initWithContext();
    void fail(const QString &title, const QString &message);
    std::shared_ptr<platform::dropbox::DropboxClient> authorizedClient() const;
    // The main context now (a fetch replaces it).
    platform::store::ContextPtr mainContext() const;
    void replaceListener();
    void listFolderAnswered(const std::optional<platform::dropbox::ListFolderResult> &page,
                            const platform::dropbox::Error &error);
    void releaseFetchedArchive(bool removeFile);
    // The local files of every attachment and picture the data names, those that are there; `named`, when given,
    // takes every name the data holds, there or not.
    QStringList localFilesTheDataNames(QSet<QString> *named = nullptr) const;
    // A save's first step: the folder's attachments are listed; the files the data names that it lacks join
    // the pending uploads, and no queued deletion takes a file the data names, before the archive is built.
    void saveListingAnswered(const std::optional<platform::dropbox::ListFolderResult> &page,
                             const platform::dropbox::Error &error);
    void bringPendingChangesInLineWithTheData();
    void buildAndUploadArchive();
    // A fetch's restore: the transfer recorded first (false: the fetch ended, and the user was told), then the
    // restore's result handled (the files fetched, or the fetch ended).
    bool beginRestore(DBFileRestore *restore);
    unsigned restoreEnded(int code, bool withPassword);
    // On the main thread, once the archive a save built on a worker is made (a null path: it is not, and why).
    void archiveBuilt(const QString &archive, const platform::core::QDError &error);
    bool writeTransferRecord(const QString &kind, const QString &rev);
    // The same at `path`, from any thread.
    static bool writeTransferRecordAt(const QString &path, const QString &kind, const QString &rev);
    static void removeTransferRecord();
    // Finishes or reports a transfer a stopped process left, then runs the launch's revision check.
    void resolveInterruptedTransfer();
    QString temporaryTag();
    void finishAttachmentDownloads(quint64 failed, quint64 total);
    template <typename F>
    auto weakCallback(F f);

    platform::store::ContextPtr m_context;
    Options m_options;
    DropBoxManagerDelegate *m_delegate = nullptr;
    std::shared_ptr<platform::dropbox::DropboxClient> m_restClientNew;
    bool m_isDropBoxSyncEnabled = false;
    bool m_dropBoxDataHasUpdates = false;
    bool m_lockForUploadOrDownload = false;
    qint64 m_countInArchive = 0; // the unsaved-changes count when the archive being sent was taken
    quint64 m_saveGeneration = 0; // which save's archive is being made; an unlink ends every earlier one
    bool m_checkingRevAtLaunch = false;
    quint64 m_downloadAttachmentsCount = 0;
    quint64 m_downloadErrorFilesCount = 0;
    quint64 m_uploadErrorFilesCount = 0;
    std::shared_ptr<DropBoxListener> m_dropBoxListener;
    std::function<void(const QString &)> m_titleHandler;
    QStringList m_downloadFilesList;
    QList<platform::dropbox::FileMetadata> m_fileAttachmentsDropboxList;
    QSet<QString> m_savedFolderNames; // the folder's attachments as a save listed them
    QStringList m_uploadFilesList;
    QStringList m_successfulUploadList;
    QStringList m_deleteFilesList;
    QStringList m_renameFilesList;
    // While the attachment changes are being issued, no single answer may end the save.
    bool m_issuingAttachmentChanges = false;
    std::function<void(bool)> m_dropBoxFetchCompletionHandler;
    QString m_destinationFile;
    // Whether a fetch holds the downloaded archive, from its download until the archive has served. A
    // clean-up, on a worker, looks at it and removes the file under the same lock.
    struct ArchiveHold
    {
        std::mutex mutex;
        bool held = false;
    };
    const std::shared_ptr<ArchiveHold> m_archiveHold = std::make_shared<ArchiveHold>();
    void holdDownloadedArchive(bool held);
    std::shared_ptr<DBFileRestore> m_fileUpdate;
    std::optional<platform::dropbox::FileMetadata> m_metadataForFetchedFile;
    std::shared_ptr<platform::core::Timer> m_repeatTimer;
    platform::core::ScopedObserver m_addressBookObserver;
    platform::core::ScopedObserver m_reachabilityObserver;
    platform::core::ScopedObserver m_restoredObserver;
    platform::core::ScopedObserver m_preparationObserver;
    bool m_migrationRetried = false;
};
