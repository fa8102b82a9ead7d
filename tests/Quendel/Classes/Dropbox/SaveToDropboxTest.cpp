#include "DropboxFixture.h"

#include "platform/core/Dispatch.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QThread>
#include <QSemaphore>

#include <atomic>

using namespace dropbox_test;
using platform::dropbox::Error;
using platform::dropbox::FaultRule;

namespace {

const QString UpdateNotice = QStringLiteral(
    "Please update Quendel to the latest version on all your other devices as well, before you use Fetch from DropBox on them");

} // namespace

TEST_F(DropboxTest, FirstSaveOfTheAccountUploadsTheArchiveAndRecordsItsRevision)
{
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    makeManager();
    ASSERT_TRUE(manager->isDropBoxSyncEnabled());
    ASSERT_FALSE(QFileInfo::exists(remoteArchive()));

    saveAndWait();

    ASSERT_TRUE(QFileInfo::exists(remoteArchive()));
    EXPECT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), sha256Of(remoteArchive()));
    EXPECT_TRUE(dataPlistValues().dateValue(DropboxNewManager::LastModifiedKey).isValid());
    EXPECT_FALSE(dataPlistValues().boolValue(DropboxNewManager::HasChangesOnServerKey));
    EXPECT_EQ(delegate.calls, (QStringList{QStringLiteral("startUpload"), QStringLiteral("uploadSuccess:") + UpdateNotice,
                                           QStringLiteral("uploadCount:0:<nil>")}));
    EXPECT_FALSE(manager->dropboxUploadDownloadInProgress());

    // The notice comes once per version; then the PIN notice when the archive is encrypted, else nothing.
    delegate.calls.clear();
    saveAndWait();
    EXPECT_EQ(delegate.matching("uploadSuccess"), QStringList{QStringLiteral("uploadSuccess:<nil>")});
    QDSSKeychain::setPassword(QStringLiteral("2468"), QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount);
    delegate.calls.clear();
    saveAndWait();
    EXPECT_EQ(delegate.matching("uploadSuccess"),
              QStringList{QStringLiteral("uploadSuccess:Your file is password-protected with your PIN.")});
    EXPECT_TRUE(DBFileRestore::doesFileHavePassword(remoteArchive()));
}

TEST_F(DropboxTest, AnArchiveOfAnotherDeviceAsksBeforeItIsOverwritten)
{
    writeFile(remoteArchive(), "the other computer's archive");
    owner->addContact(QStringLiteral("Grace"), QStringLiteral("Hopper"), QStringLiteral("kept.pdf"));
    makeManager();
    writePendingChanges({{DropboxNewManager::NewFilesKey, QVariantList{QStringLiteral("kept.pdf")}}});

    saveAndWait();
    EXPECT_EQ(delegate.calls, (QStringList{QStringLiteral("startUpload"), QStringLiteral("warnAboutConflict")}));
    EXPECT_EQ(readFile(remoteArchive()), QByteArray("the other computer's archive"));
    // What was copied ahead while the revision was looked at goes, and nothing takes its name.
    const QString attachments = QFileInfo(remoteAttachment(QStringLiteral("kept.pdf"))).absolutePath();
    EXPECT_TRUE(noHiddenCopiesIn(attachments));
    EXPECT_FALSE(QFileInfo::exists(remoteAttachment(QStringLiteral("kept.pdf"))));
    EXPECT_TRUE(dataPlistValues().boolValue(DropboxNewManager::HasChangesOnServerKey));
    EXPECT_TRUE(manager->dropBoxDataHasUpdates());

    // Until a fetch or an agreed overwrite, a save asks at once.
    delegate.calls.clear();
    manager->saveChangesToDropBox();
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("warnAboutConflict")});
    EXPECT_FALSE(manager->dropboxUploadDownloadInProgress());

    // The user agreed: the archive is overwritten and the flag goes.
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    manager->saveChangesToDropBoxWithParentRev(QString());
    waitUntilIdle();
    EXPECT_NE(readFile(remoteArchive()), QByteArray("the other computer's archive"));
    EXPECT_FALSE(manager->dropBoxDataHasUpdates());
    EXPECT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), sha256Of(remoteArchive()));
}

TEST_F(DropboxTest, OnlyAMissingArchiveCountsAsNoArchiveYetOtherMetadataErrorsFailTheSave)
{
    struct Case
    {
        const char *name;
        Error error;
        QString expectedMessage;
    };
    const Case cases[] = {
        {"folder unreachable, no text", Error::requestError(QString()), QStringLiteral("Please try again")},
        {"folder unreachable, with text", Error::requestError(QStringLiteral("The Dropbox folder is not mounted")),
         QStringLiteral("The Dropbox folder is not mounted")},
        {"archive still being written", Error::routeError(Error::Route::StillBeingWritten),
         QStringLiteral("Please try again")},
        {"any other route error", Error::routeError(Error::Route::Other), QStringLiteral("Please try again")},
    };
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"), QStringLiteral("ada.pdf"));
    makeManager();
    writePendingChanges({{DropboxNewManager::NewFilesKey, QVariantList{QStringLiteral("ada.pdf")}}});
    const QString attachments = QFileInfo(remoteAttachment(QStringLiteral("ada.pdf"))).absolutePath();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool archiveThere : {false, true}) {
            QFile::remove(remoteArchive());
            if (archiveThere)
                writeFile(remoteArchive(), "someone's archive");
            client->faults().clear();
            client->faults().add(FaultRule{FaultRule::Call::GetMetadata, DropboxNewManager::ArchivePath, 0, c.error});
            delegate.calls.clear();

            saveAndWait();

            EXPECT_EQ(delegate.calls, (QStringList{QStringLiteral("startUpload"),
                                                   QStringLiteral("failed:Save to Dropbox Failed|") + c.expectedMessage}));
            EXPECT_EQ(QFileInfo::exists(remoteArchive()), archiveThere);
            if (archiveThere) {
                EXPECT_EQ(readFile(remoteArchive()), QByteArray("someone's archive"));
            }
            EXPECT_FALSE(dataPlistValues().contains(DropboxNewManager::ParentRevKey));
            EXPECT_TRUE(noHiddenCopiesIn(attachments));
            EXPECT_FALSE(QFileInfo::exists(remoteAttachment(QStringLiteral("ada.pdf"))));
        }
    }
}

TEST_F(DropboxTest, AnArchiveThatCouldNotBeMadeIsNeverUploaded)
{
    // No store at all: the backup has nothing to copy.
    owner.reset();
    QFile::remove(QDir(platform::core::StandardPaths::dataFolder()).filePath(QStringLiteral("Quendel.sqlite")));
    makeManager(false);

    saveAndWait();

    EXPECT_EQ(delegate.calls, (QStringList{QStringLiteral("startUpload"),
                                           QStringLiteral("failed:Save to Dropbox Failed|Please try again")}));
    EXPECT_FALSE(QFileInfo::exists(remoteArchive()));
    EXPECT_FALSE(dataPlistValues().contains(DropboxNewManager::ParentRevKey));
}

// Copying and compressing the journal takes long in a large journal: the window keeps answering while a save
// makes its archive, and what it answers (a contact saved) does not spoil the archive or the save.
TEST_F(DropboxTest, TheWindowKeepsAnsweringWhileASaveMakesItsArchive)
{
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    makeManager();
    std::atomic<bool> answeredInTime{false};
    BackupFile::setStepHook([&](const QString &step) {
        if (step == QLatin1String("membersAdded"))
            answeredInTime = theWindowTurns([&] { owner->addContact(QStringLiteral("Grace"), QStringLiteral("Hopper")); });
    });
    const auto hook = qScopeGuard([] { BackupFile::setStepHook(nullptr); });

    saveAndWait();

    EXPECT_TRUE(answeredInTime) << "the window stood still while the archive was made";
    EXPECT_EQ(delegate.calls, (QStringList{QStringLiteral("startUpload"), QStringLiteral("uploadSuccess:") + UpdateNotice,
                                           QStringLiteral("uploadCount:0:<nil>")}));
    EXPECT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), sha256Of(remoteArchive()));
    EXPECT_FALSE(manager->dropboxUploadDownloadInProgress());
}

TEST_F(DropboxTest, AFailedArchiveUploadIsReportedAndChangesNothing)
{
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"), QStringLiteral("ok.pdf"));
    makeManager();
    writePendingChanges({{DropboxNewManager::NewFilesKey, QVariantList{QStringLiteral("ok.pdf")}}});
    client->faults().add(FaultRule{FaultRule::Call::Upload, DropboxNewManager::ArchivePath, 0,
                                   Error::routeError(Error::Route::InsufficientSpace)});
    saveAndWait();
    EXPECT_EQ(delegate.calls, (QStringList{QStringLiteral("startUpload"),
                                           QStringLiteral("failed:Save to Dropbox Failed|Upload failed - please try again")}));
    EXPECT_FALSE(QFileInfo::exists(remoteArchive()));
    EXPECT_FALSE(dataPlistValues().contains(DropboxNewManager::ParentRevKey));
    // The attachment copied ahead while the archive was built never takes its name, and its copy goes.
    const QString attachments = QFileInfo(remoteAttachment(QStringLiteral("ok.pdf"))).absolutePath();
    EXPECT_TRUE(noHiddenCopiesIn(attachments));
    EXPECT_FALSE(QFileInfo::exists(remoteAttachment(QStringLiteral("ok.pdf"))));
    EXPECT_EQ(pendingChanges().value(DropboxNewManager::NewFilesKey).toStringList(), QStringList{QStringLiteral("ok.pdf")});
}

TEST_F(DropboxTest, AttachmentChangesAreUploadedDeletedAndMovedAndFailuresStayPending)
{
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"), QStringLiteral("ok.pdf"),
                      QStringLiteral("ada.jpg"));
    writeFile(QDir(backup_test::attachmentsFolder()).filePath(QStringLiteral("refused.pdf")), "refused");
    const QString picture = QDir(backup_test::picturesFolder()).filePath(QStringLiteral("ada.jpg"));
    writeFile(remoteAttachment(QStringLiteral("gone.pdf")), "to delete");
    writeFile(remoteAttachment(QStringLiteral("old.pdf")), "to move");
    makeManager();
    writePendingChanges({
        {DropboxNewManager::NewFilesKey,
         QVariantList{QStringLiteral("ok.pdf"), QStringLiteral("missing.pdf"), picture, QStringLiteral("refused.pdf")}},
        {DropboxNewManager::DeletedFilesKey, QVariantList{QStringLiteral("gone.pdf"), QStringLiteral("never-there.pdf")}},
        {DropboxNewManager::RenamedFilesKey,
         QVariantList{QVariantMap{{"originalName", "old.pdf"}, {"newName", "new.pdf"}},
                      QVariantMap{{"originalName", "lost.pdf"}, {"newName", "found.pdf"}}}},
    });
    client->faults().add(FaultRule{FaultRule::Call::Upload, DropboxNewManager::AttachmentsFolder + "refused.pdf", 0,
                                   Error::requestError(QString())});

    saveAndWait();

    EXPECT_EQ(readFile(remoteAttachment(QStringLiteral("ok.pdf"))), QByteArray("attachment ok.pdf"));
    EXPECT_EQ(readFile(remoteAttachment(QStringLiteral("ada.jpg"))), QByteArray("picture ada.jpg"));
    EXPECT_FALSE(QFileInfo::exists(remoteAttachment(QStringLiteral("gone.pdf"))));
    EXPECT_FALSE(QFileInfo::exists(remoteAttachment(QStringLiteral("old.pdf"))));
    EXPECT_EQ(readFile(remoteAttachment(QStringLiteral("new.pdf"))), QByteArray("to move"));
    EXPECT_FALSE(QFileInfo::exists(remoteAttachment(QStringLiteral("refused.pdf"))));
    // The local copy carries the time Dropbox gave the upload, so the next fetch leaves it alone.
    EXPECT_EQ(QFileInfo(QDir(backup_test::attachmentsFolder()).filePath(QStringLiteral("ok.pdf"))).lastModified().toSecsSinceEpoch(),
              QFileInfo(remoteAttachment(QStringLiteral("ok.pdf"))).lastModified().toSecsSinceEpoch());

    const QVariantMap pending = pendingChanges();
    EXPECT_EQ(pending.value(DropboxNewManager::NewFilesKey).toStringList(),
              (QStringList{QStringLiteral("missing.pdf"), QStringLiteral("refused.pdf")}));
    EXPECT_EQ(pending.value(DropboxNewManager::DeletedFilesKey).toStringList(), QStringList{QStringLiteral("never-there.pdf")});
    const QVariantList renamed = pending.value(DropboxNewManager::RenamedFilesKey).toList();
    ASSERT_EQ(renamed.size(), 1);
    EXPECT_EQ(renamed.first().toMap().value("originalName").toString(), QStringLiteral("lost.pdf"));

    EXPECT_EQ(delegate.matching("uploadCount").first(), QStringLiteral("uploadCount:4:<nil>"));
    EXPECT_EQ(delegate.matching("uploadCount").last(),
              QStringLiteral("uploadCount:0:2 out of 4 files failed to upload. Please try Save to DropBox again."));
    QStringList failures = delegate.matching("failed:");
    failures.sort();
    EXPECT_EQ(failures,
              (QStringList{QStringLiteral("failed:Error deleting file|File never-there.pdf could not be deleted. Try again "
                                          "later, or confirm that the file actually exists on in Dropbox's Quendel "
                                          "FileAttachments folder"),
                           QStringLiteral("failed:Error renaming file|File lost.pdf could not be renamed to new name "
                                          "found.pdf. Please try again later, or try deleting the file and adding it as new")}));
}

// The folder can lose a file an earlier save sent: another computer deleted its contact and sent that, and
// this computer's user then chose to overwrite that computer's data with its own, which still names the file.
// The save sends every file its data names that the folder lacks, or the other computers never get it.
TEST_F(DropboxTest, ASaveSendsAgainEveryFileItsDataNamesThatTheFolderLacks)
{
    owner->addContact(QStringLiteral("Grace"), QStringLiteral("Hopper"), QStringLiteral("kept.pdf"),
                      QStringLiteral("grace.jpg"));
    makeManager();
    manager->dropBoxLinkedSuccess();
    saveAndWait();
    ASSERT_TRUE(QFileInfo::exists(remoteAttachment(QStringLiteral("kept.pdf"))));
    ASSERT_TRUE(QFileInfo::exists(remoteAttachment(QStringLiteral("grace.jpg"))));
    ASSERT_TRUE(pendingChanges().value(DropboxNewManager::NewFilesKey).toList().isEmpty());

    QFile::remove(remoteAttachment(QStringLiteral("kept.pdf")));
    QFile::remove(remoteAttachment(QStringLiteral("grace.jpg")));
    // A file of the other computer's data, and one the data names that is gone here as well, stay as they are.
    writeFile(remoteAttachment(QStringLiteral("theirs.pdf")), "the other computer's");
    owner->addContact(QStringLiteral("Lost"), QStringLiteral("File"), QStringLiteral("lost.pdf"), {}, false);
    delegate.calls.clear();
    saveAndWait();

    EXPECT_EQ(readFile(remoteAttachment(QStringLiteral("kept.pdf"))), QByteArray("attachment kept.pdf"));
    EXPECT_EQ(readFile(remoteAttachment(QStringLiteral("grace.jpg"))), QByteArray("picture grace.jpg"));
    EXPECT_EQ(readFile(remoteAttachment(QStringLiteral("theirs.pdf"))), QByteArray("the other computer's"));
    EXPECT_FALSE(QFileInfo::exists(remoteAttachment(QStringLiteral("lost.pdf"))));
    EXPECT_TRUE(pendingChanges().value(DropboxNewManager::NewFilesKey).toList().isEmpty());
    EXPECT_EQ(delegate.matching("uploadCount").last(), QStringLiteral("uploadCount:0:<nil>"));
}

// A deletion still queued for a file the data names again: a program stopped between a fetch that brought the
// file back and the reset of the change list. The save's archive names the file; it must stay on Dropbox.
TEST_F(DropboxTest, AQueuedDeletionOfAFileTheDataNamesIsDroppedBeforeTheSave)
{
    owner->addContact(QStringLiteral("Grace"), QStringLiteral("Hopper"), QStringLiteral("kept.pdf"));
    makeManager();
    manager->dropBoxLinkedSuccess();
    saveAndWait();
    writeFile(remoteAttachment(QStringLiteral("gone.pdf")), "named by nothing");
    writePendingChanges({{DropboxNewManager::DeletedFilesKey, QVariantList{QStringLiteral("kept.pdf"), QStringLiteral("gone.pdf")}}});

    delegate.calls.clear();
    saveAndWait();

    EXPECT_EQ(readFile(remoteAttachment(QStringLiteral("kept.pdf"))), QByteArray("attachment kept.pdf"));
    EXPECT_FALSE(QFileInfo::exists(remoteAttachment(QStringLiteral("gone.pdf"))));
    EXPECT_TRUE(pendingChanges().value(DropboxNewManager::DeletedFilesKey).toList().isEmpty());
}

// The files still to send were written down with the paths they had when they were queued. The data folder has
// moved since (the home was copied to another computer or renamed): each file is sent from where it is now, the
// entry of a file that is nowhere stays for the next save, and nothing is sent twice.
TEST_F(DropboxTest, QueuedFilesWrittenDownUnderAnEarlierHomeAreSentFromWhereTheyAreNow)
{
    owner->addContact(QStringLiteral("Grace"), QStringLiteral("Hopper"), QStringLiteral("moved.pdf"),
                      QStringLiteral("moved.jpg"));
    owner->addContact(QStringLiteral("Lost"), QStringLiteral("File"), QStringLiteral("gone.pdf"), {}, false);
    makeManager();
    const QString before = QStringLiteral("/home/someone-before/.local/share/app/");
    const QVariantList queued{before + QStringLiteral("FileAttachments/moved.pdf"),
                              before + QStringLiteral("PersonImageReferences/moved.jpg"),
                              before + QStringLiteral("FileAttachments/gone.pdf")};
    writePendingChanges({{DropboxNewManager::NewFilesKey, queued}});

    delegate.calls.clear();
    saveAndWait();

    EXPECT_EQ(readFile(remoteAttachment(QStringLiteral("moved.pdf"))), QByteArray("attachment moved.pdf"));
    EXPECT_EQ(readFile(remoteAttachment(QStringLiteral("moved.jpg"))), QByteArray("picture moved.jpg"));
    EXPECT_FALSE(QFileInfo::exists(remoteAttachment(QStringLiteral("gone.pdf"))));
    EXPECT_EQ(pendingChanges().value(DropboxNewManager::NewFilesKey).toList(), QVariantList{queued.last()});
    EXPECT_EQ(delegate.matching("uploadCount").last(),
              QStringLiteral("uploadCount:0:1 out of 3 files failed to upload. Please try Save to DropBox again."));
}

TEST_F(DropboxTest, OneFailedFileUsesTheSingularAndAFileRaisesAtMostFourAlerts)
{
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    makeManager();
    writePendingChanges({{DropboxNewManager::NewFilesKey, QVariantList{QStringLiteral("missing.pdf")}},
                         {DropboxNewManager::DeletedFilesKey, QVariantList{QStringLiteral("never-there.pdf")}}});
    for (int save = 1; save <= 6; ++save) {
        SCOPED_TRACE(save);
        delegate.calls.clear();
        saveAndWait();
        EXPECT_EQ(delegate.matching("uploadCount").last(),
                  QStringLiteral("uploadCount:0:1 out of 1 file failed to upload. Please try Save to DropBox again."));
        EXPECT_EQ(delegate.matching("failed:Error deleting file").size(), save <= 4 ? 1 : 0);
    }
    EXPECT_EQ(pendingChanges().value(DropboxNewManager::FilesWithErrorKey).toMap().value("never-there.pdf").toInt(), 4);
}

TEST_F(DropboxTest, EverySavesRevisionIsOnDiskOnceTheSaveIsReported)
{
    // A save with nothing counted since the last one (a second try, a save right after a fetch) must still
    // leave its revision where the next start reads it: else that start takes this computer's own archive
    // for another computer's newer one. With the counter off (a settings file of an earlier version) no
    // save is counted at all.
    dataPlistValues().setValue(DropBoxListener::CountingEnabledKey, false);
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    makeManager();
    saveAndWait();
    owner->addContact(QStringLiteral("Grace"), QStringLiteral("Hopper"));
    saveAndWait();
    const QString rev = sha256Of(remoteArchive());
    ASSERT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), rev);

    SharedSettingController::sharedSettings().loadDataPlist();
    EXPECT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), rev);
    EXPECT_FALSE(dataPlistValues().boolValue(DropboxNewManager::HasChangesOnServerKey));
}

TEST_F(DropboxTest, AttachmentNamesTheFolderWouldHideTravelUnderVisibleNamesAndComeBackUnderTheirOwn)
{
    // Names the journal itself makes: a file attached as ".env.local" is kept as ".env-<id>.local", and a
    // user's own "conflicted copy" in a file name looks like a sync client's leftover.
    const QStringList names{QStringLiteral(".env-1F2E.local"), QStringLiteral("notes (Anna's conflicted copy 2026-01-02)-9A.txt"),
                            QStringLiteral("x.sync-conflict-20260101-ABC-7C.pdf"), QStringLiteral("%41 percent-3B.txt"),
                            QStringLiteral("plain-4D.pdf")};
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    QVariantList pending;
    for (const QString &name : names) {
        writeFile(QDir(backup_test::attachmentsFolder()).filePath(name), "bytes of " + name.toUtf8());
        pending << name;
    }
    makeManager();
    writePendingChanges({{DropboxNewManager::NewFilesKey, pending}});

    saveAndWait();

    EXPECT_TRUE(delegate.matching("failed:").isEmpty()) << delegate.calls.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(delegate.matching("uploadCount").last(), QStringLiteral("uploadCount:0:<nil>"));
    EXPECT_TRUE(pendingChanges().value(DropboxNewManager::NewFilesKey).toList().isEmpty());
    const QStringList remote = filesIn(QFileInfo(remoteAttachment(QStringLiteral("x"))).absolutePath());
    ASSERT_EQ(remote.size(), names.size()) << remote.join(QLatin1Char(',')).toStdString();
    QSet<QString> distinct;
    for (const QString &name : remote) {
        EXPECT_FALSE(platform::dropbox::DropboxClient::isIgnoredName(name)) << name.toStdString();
        distinct.insert(name);
        const QString back = DropboxNewManager::attachmentNameForDropboxName(name);
        EXPECT_TRUE(names.contains(back)) << name.toStdString() << " -> " << back.toStdString();
        EXPECT_EQ(DropboxNewManager::dropboxNameForAttachment(back), name);
        EXPECT_EQ(readFile(remoteAttachment(name)), "bytes of " + back.toUtf8());
    }
    EXPECT_EQ(distinct.size(), names.size());
    EXPECT_EQ(DropboxNewManager::dropboxNameForAttachment(QStringLiteral("plain-4D.pdf")), QStringLiteral("plain-4D.pdf"))
        << "an ordinary name travels as it is, as older versions sent it";
    // A name that cannot be one of ours is never taken as a file to write.
    for (const char *hostile : {"%2F..%2Fescape", "%2E%2E", "%", "%00x"})
        EXPECT_TRUE(DropboxNewManager::attachmentNameForDropboxName(QString::fromLatin1(hostile)).isEmpty()) << hostile;

    // Removed locally, each comes back under its own name from a fetch.
    for (const QString &name : names)
        QFile::remove(QDir(backup_test::attachmentsFolder()).filePath(name));
    delegate.calls.clear();
    manager->fetchChangesFromDropBox();
    waitForCall("downloadCount:0");
    waitUntilIdle();
    for (const QString &name : names)
        EXPECT_EQ(readFile(QDir(backup_test::attachmentsFolder()).filePath(name)), "bytes of " + name.toUtf8())
            << name.toStdString();
}

TEST_F(DropboxTest, AnArchiveOfASaveEndedByUnlinkingNeverLandsOverTheSaveAfterTheNextLink)
{
    // The archive is copied into the folder and waits to take its name when the user unlinks; linked again,
    // a save sends a newer archive. The ended save's archive, going on afterwards, must not take its name
    // over the newer one: the folder would hold older data under this computer's newest revision, and the
    // next computer to fetch would take it.
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    makeManager();
    std::atomic<bool> held{false};
    auto release = std::make_shared<QSemaphore>();
    client->setBeforeUploadPublishedHookForTesting([&held, release](const QString &path) {
        if (path == DropboxNewManager::ArchivePath && !held.exchange(true))
            release->tryAcquire(1, 30000);
    });
    auto releaseAnyway = qScopeGuard([&] {
        release->release();
        client->setBeforeUploadPublishedHookForTesting({});
    });
    manager->saveChangesToDropBox();
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.load(); }, 30000));
    linked = false;
    manager->unlinkDropBoxAccount();

    linked = true;
    makeManager();
    manager->dropBoxLinkedSuccess();
    owner->addContact(QStringLiteral("Grace"), QStringLiteral("Hopper"));
    delegate.calls.clear();
    saveAndWait();
    ASSERT_TRUE(delegate.matching("failed:").isEmpty()) << delegate.calls.join(QLatin1Char('\n')).toStdString();
    ASSERT_FALSE(delegate.matching("uploadSuccess").isEmpty()) << delegate.calls.join(QLatin1Char('\n')).toStdString();
    const QString newer = dataPlistValues().stringValue(DropboxNewManager::ParentRevKey);
    ASSERT_EQ(sha256Of(remoteArchive()).toStdString(), newer.toStdString());

    release->release();
    // The ended save's copy is either put in place or removed; either way no hidden copy is left.
    EXPECT_TRUE(noHiddenCopiesIn(QFileInfo(remoteArchive()).absolutePath()));
    EXPECT_EQ(sha256Of(remoteArchive()).toStdString(), newer.toStdString()) << "the ended save's older archive took its name";
    EXPECT_TRUE(DropboxNewManager::transferRecord().isEmpty()) << "the ended save recorded itself after the unlink";
}

TEST_F(DropboxTest, UnlinkingDuringASaveEndsTheTransferAndLeavesNoHiddenCopies)
{
    // Unlinked while the archive is on its way, and while the attachments are: each time the transfer ends
    // at once, its counters go to zero, and a new link can save again.
    for (const bool duringAttachments : {false, true}) {
        SCOPED_TRACE(duringAttachments ? "during the attachments" : "during the archive");
        owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        QVariantList pending;
        const QByteArray bytes(2 * 1024 * 1024, 'x');
        for (int i = 0; i < 12; ++i) {
            const QString name = QStringLiteral("big-%1.bin").arg(i);
            writeFile(QDir(backup_test::attachmentsFolder()).filePath(name), bytes);
            pending << name;
        }
        linked = true;
        makeManager();
        writePendingChanges({{DropboxNewManager::NewFilesKey, pending}});
        delegate.calls.clear();

        manager->saveChangesToDropBox();
        if (duringAttachments)
            waitForCall("uploadSuccess");
        ASSERT_TRUE(manager->dropboxUploadDownloadInProgress());
        linked = false;
        manager->unlinkDropBoxAccount();

        EXPECT_FALSE(manager->dropboxUploadDownloadInProgress());
        EXPECT_FALSE(manager->isDropBoxSyncEnabled());
        if (duringAttachments) {
            ASSERT_FALSE(delegate.matching("uploadCount").isEmpty());
            EXPECT_EQ(delegate.matching("uploadCount").last(), QStringLiteral("uploadCount:0:<nil>"));
        }
        const QString attachments = QFileInfo(remoteAttachment(QStringLiteral("x"))).absolutePath();
        EXPECT_TRUE(noHiddenCopiesIn(attachments));
        for (const QString &name : filesIn(attachments))
            EXPECT_EQ(readFile(QDir(attachments).filePath(name)), bytes) << "whole or absent: " << name.toStdString();

        // Linked again, a save goes through to its end. Unlinking forgot the archive's revision, so an
        // archive published before the unlink is one this computer can no longer tell from another's: the
        // save asks first and sends nothing, and goes through once the user agrees to overwrite. (Uploads
        // the ended transfer had already started may still be putting their files in place meanwhile, so
        // the files counted here must be the ones this save sent.)
        linked = true;
        makeManager();
        manager->dropBoxLinkedSuccess();
        writePendingChanges({{DropboxNewManager::NewFilesKey, pending}});
        delegate.calls.clear();
        saveAndWait();
        if (duringAttachments) {
            ASSERT_EQ(delegate.calls, (QStringList{QStringLiteral("startUpload"), QStringLiteral("warnAboutConflict")}));
            EXPECT_TRUE(pendingChanges().value(DropboxNewManager::NewFilesKey).toList().size() == 12)
                << "a refused save owes every file still";
            delegate.calls.clear();
            manager->saveChangesToDropBoxWithParentRev(QString());
            waitUntilIdle();
        }
        EXPECT_TRUE(delegate.matching("warnAboutConflict").isEmpty()) << delegate.calls.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(delegate.matching("failed:").isEmpty()) << delegate.calls.join(QLatin1Char('\n')).toStdString();
        ASSERT_FALSE(delegate.matching("uploadCount").isEmpty());
        EXPECT_EQ(delegate.matching("uploadCount").last(), QStringLiteral("uploadCount:0:<nil>"));
        EXPECT_TRUE(pendingChanges().value(DropboxNewManager::NewFilesKey).toList().isEmpty());
        EXPECT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), sha256Of(remoteArchive()));
        EXPECT_EQ(filesIn(attachments).size(), 12);
        for (const QString &name : filesIn(attachments))
            EXPECT_EQ(readFile(QDir(attachments).filePath(name)), bytes) << name.toStdString();
        QDir(remoteRoot).removeRecursively();
        QDir().mkpath(remoteRoot);
    }
}
