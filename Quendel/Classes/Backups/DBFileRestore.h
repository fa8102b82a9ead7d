#pragma once

#include "platform/core/QDError.h"
#include "platform/zip/ZipArchive.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class CoreDataControllerShared;

enum RestoreType : int {
    RestoreTypeDropbox = 0, // the store only
    RestoreTypeFile = 1,    // the store, the attachment files and the contact pictures
};

enum RestoreResult : int {
    RestoreResultSuccess = 0,
    RestoreResultFailed = 1,
    RestoreResultWrongPassword = 2,
    RestoreResultNoDatabase = 3,
    RestoreResultCloudStore = 5,
};

// Replaces the store (and, for a file restore, the attachments and contact pictures) with those of a backup
// archive. The current data is never given up before the archive has been unpacked and its store opened and
// checked; the files of the archive are staged beside their folders, and the swap itself is a few renames
// recorded in a journal first, so a process stopped at any moment leaves either the old data or the restored
// data, whole (the next start finishes a swap the journal records).
class DBFileRestore
{
public:
    static inline const QString ExtractFolderName = QStringLiteral("extract");
    static inline const QString TemporaryStoreName = QStringLiteral("Quendel.sqlite.tmp");
    static inline const QString PreviousStoreName = QStringLiteral("Quendel.sqlite.backup");
    static inline const QString JournalName = QStringLiteral("RestoreJournal.plist");
    // Suffixes of the staged and of the replaced folders.
    static inline const QString StagedSuffix = QStringLiteral(".restore");
    static inline const QString ReplacedSuffix = QStringLiteral(".previous");
    static inline const QString RestoredKey = QStringLiteral("restored_db_on_previous");
    static inline const QString PinColorChangesKey = QStringLiteral("kCoreDataUpdatePinColorChanges_3.9");

    DBFileRestore();
    ~DBFileRestore();

    // The whole restore, on the main thread: a RestoreResult. A failure (RestoreResultFailed) also sets the
    // error, whose description says what went wrong in words for the user.
    int restore_db_file(const QString &path, int type, platform::core::QDError *error = nullptr);
    // The same in two halves. The first, on any thread: the archive is unpacked and its store opened and
    // checked, and nothing of the current data is touched; RestoreResultSuccess means the second half may
    // follow, any other result is final. The second, on the main thread: the swap. Only one restore of the
    // process is between its first half and the end of its second; another one fails meanwhile.
    int prepareRestore(const QString &path, int type, platform::core::QDError *error = nullptr);
    int finishRestore(platform::core::QDError *error = nullptr);
    // The first half on a worker, so that the window stays live while the archive is unpacked; `prepared` runs
    // on the main thread with its result. The caller then calls finishRestore(), or lets go of the object, which
    // removes what was unpacked.
    static void prepareInBackground(std::shared_ptr<DBFileRestore> restore, const QString &path, int type,
                                    std::function<void(int result, platform::core::QDError error)> prepared);
    // Why the last restore failed, for the user; empty when it did not fail or nothing more is known.
    QString failureMessage() const { return m_failureMessage; }
    // The same for the last restore of this process, for whoever tells the user only by a result code.
    static QString lastFailureMessage();
    // The encrypted test: any member is encrypted (false also when the file is no archive).
    static bool doesFileHavePassword(const QString &path);
    // Moves contact pictures that arrived among the attachments into the pictures folder.
    void movePersonImagesIntoDirectory();

    QString pword() const { return m_pword; }
    void setPword(const QString &password) { m_pword = password; }

    // Where the last successful restore kept the store it replaced because that store could not be opened
    // (so the restore did not replace working data); empty when it kept nothing.
    QString keptAsidePath() const { return m_keptAsidePath; }

    // Whether the last successful restore turned CloudSync off on this computer: the restored data is not the
    // data in CloudSync, which the restore leaves as it was.
    bool turnedCloudSyncOff() const { return m_turnedCloudSyncOff; }
    static inline const QString CloudSyncTurnedOffText = QStringLiteral(
        "CloudSync is turned off on this computer: the restored data is not the data in CloudSync, which stays as it "
        "was. Turning CloudSync on again replaces the data on this computer with the data in CloudSync.");

    // Settings written with the restore's own once the restored data is in place, in the same save (and taken
    // back with them when the restored store then fails to load). A caller that records where the data came
    // from pays for no second write of the settings.
    void setSettingsOnSuccess(QVariantMap values) { m_settingsOnSuccess = std::move(values); }

    // The controller whose store is replaced; the application's by default.
    void setStoreController(std::shared_ptr<CoreDataControllerShared> controller) { m_controller = std::move(controller); }

    // The folders a restore works in.
    struct Folders
    {
        QString data;
        QString attachments;
        QString pictures;
        static Folders current();
    };
    // Finishes a swap that a stopped process left recorded in its journal, and clears what an unfinished
    // restore left behind. Runs before the store is opened. False when the journal could not be carried out
    // (the files stay as they are for the next try).
    static bool recoverInterruptedRestore(const Folders &folders = Folders::current());
    // The store opened: the store a restore replaced, kept until now as the way back, goes.
    static void restoredStoreOpened(const Folders &folders = Folders::current());
    // Test hook: the limits an archive is unpacked under (the zip layer's own by default).
    static void setUnpackLimitsForTesting(std::optional<platform::zip::UnpackLimits> limits);

    // Test hook: called with the name of each step as the restore passes it.
    static void setStepHook(std::function<void(const QString &)> hook);

private:
    class StoreFlush;
    int doRestore(const Folders &folders, bool cloudStore, const QStringList &pictureNames, StoreFlush &flush);
    int failed(const QString &why, const platform::core::QDError &error = {}, const QString &message = {});
    void letGoOfPrepared();

    // What the first half of a restore leaves for the second.
    struct Prepared
    {
        Folders folders;
        bool cloudStore = false;
        QStringList pictureNames;
        std::unique_ptr<StoreFlush> flush;
    };
    std::unique_ptr<Prepared> m_prepared;

    QString m_pword;
    QString m_keptAsidePath;
    bool m_turnedCloudSyncOff = false;
    QVariantMap m_settingsOnSuccess;
    int m_restoreType = RestoreTypeFile;
    std::shared_ptr<CoreDataControllerShared> m_controller;
    platform::core::QDError m_error;
    QString m_failureMessage;
    platform::core::QDError *m_errorOut = nullptr;
};
