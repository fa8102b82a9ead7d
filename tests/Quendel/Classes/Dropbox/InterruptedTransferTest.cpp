/*
 * Stops Dropbox saves and fetches at chosen points and checks what the manager sends, fetches,
 * reports and deletes afterwards. A transfer is cut short by a fault rule on the test client or by
 * a hand-written transfer record, and restart() then puts a new manager over the same folders.
 * That record, the pending changes and the stored parent revision pass from one manager to the
 * next, so the expectations read them together with the delegate's calls. Other tests fetch
 * through linked folders, or run a clean-up while a transfer is held at a hook. A fault or record
 * must be in place before the transfer or restart it is meant for.
 */
#include "DropboxFixture.h"

#include <QDateTime>
#include <QScopeGuard>
#include <QSemaphore>

#include <atomic>
#include <utility>

using namespace dropbox_test;
using platform::dropbox::Error;
using platform::dropbox::FaultRule;

namespace {

QString attachment(const QString &name)
{
    return QDir(backup_test::attachmentsFolder()).filePath(name);
}

QString dataFile(const QString &name)
{
    return SharedSettingController::sharedSettings().dataFilePath(name);
}

// Polls for up to 30 s with events running, since a clean-up may still be deleting when the
// manager already reports itself idle. A timeout returns false.
bool gone(const QString &path)
{
    return QTest::qWaitFor([&] { return !QFileInfo::exists(path); }, 30000);
}

} // namespace

// A process stopped in the middle of a save or a fetch: the next start finishes what it owes or says so, and
// clears what it left.
class InterruptedTransferTest : public DropboxTest
{
protected:
    // The next start: a new manager over the same folders, after the revision check's minimum interval.
    void restart()
    {
        // The old manager goes first, so that two managers do not work on the same folders at
        // once.
        manager.reset();
        client->faults().clear();
        clock->advanceSeconds(120);
        // What the stopped transfer reported is dropped here, so a test reads just the calls of
        // the new start.
        delegate.calls.clear();
        makeManager();
        // The start is over when both its revision check and any transfer it resumed have ended. A
        // timeout leaves this function but not the calling test, whose own expectations still run.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !manager->dropboxUploadDownloadInProgress() && !manager->checkingRevAtLaunch(); }, 60000));
        // Delivers what is still queued in the event loop before a test reads the delegate's
        // calls.
        QCoreApplication::processEvents();
    }
};

TEST_F(InterruptedTransferTest, ASaveStoppedAfterItsArchiveWasPublishedIsFinishedAtTheNextStart)
{
    makeManager();
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    // This first save stores a parent revision, which the stopped save below must be seen not to
    // have moved.
    saveAndWait();
    owner->addContact(QStringLiteral("Grace"), QStringLiteral("Hopper"), QStringLiteral("notes.pdf"));
    writePendingChanges({{DropboxNewManager::NewFilesKey, QVariantList{QStringLiteral("notes.pdf")}}});
    // The archive is put in place and the process stops before it hears so.
    client->faults().add(FaultRule{FaultRule::Call::Upload, DropboxNewManager::ArchivePath, 0,
                                   Error::requestError(QString(), QStringLiteral("stopped")), true});
    // The trailing true in the rule lets the upload take effect and loses just its answer. Without
    // it, as in the gone.pdf test below, the file does not reach Dropbox at all.
    saveAndWait();
    const QString published = sha256Of(remoteArchive());
    // Shows that the save really stopped halfway: the new archive is on Dropbox, yet the stored
    // revision is still the one before it and the attachment was not sent.
    ASSERT_NE(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), published);
    ASSERT_FALSE(QFileInfo::exists(remoteAttachment(QStringLiteral("notes.pdf"))));

    restart();

    // The archive's revision differs from the stored parent revision, as it would after another
    // computer's save. The start has to recognise it as its own instead of announcing it.
    EXPECT_TRUE(delegate.matching("newData").isEmpty()) << "this computer's own save is no new data";
    EXPECT_EQ(readFile(remoteAttachment(QStringLiteral("notes.pdf"))), QByteArray("attachment notes.pdf"));
    EXPECT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), published);
    EXPECT_TRUE(pendingChanges().value(DropboxNewManager::NewFilesKey).toList().isEmpty());
    EXPECT_TRUE(DropboxNewManager::transferRecord().isEmpty());
    EXPECT_TRUE(noHiddenCopiesIn(QFileInfo(remoteAttachment(QStringLiteral("notes.pdf"))).absolutePath()));

    delegate.calls.clear();
    // A parent revision left at the first save would make this computer's own archive look like a
    // conflicting one here.
    saveAndWait();
    EXPECT_TRUE(delegate.matching("warnAboutConflict").isEmpty());
}

// The record of a save holds the revision the archive was published under, and a save that cannot record it
// publishes nothing and says so.
TEST_F(InterruptedTransferTest, ASaveRecordsTheRevisionItPublishesOrPublishesNothing)
{
    makeManager();
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"), QStringLiteral("kept.pdf"));
    writePendingChanges({{DropboxNewManager::NewFilesKey, QVariantList{QStringLiteral("kept.pdf")}}});
    // Its answer is lost, so the record stays for the next start to read.
    client->faults().add(FaultRule{FaultRule::Call::Upload, DropboxNewManager::ArchivePath, 0,
                                   Error::requestError(QString(), QStringLiteral("stopped")), true});
    saveAndWait();
    ASSERT_TRUE(QFileInfo::exists(remoteArchive()));
    // The revision of an archive is the SHA-256 of its bytes, so the record can be checked against
    // the file itself.
    EXPECT_EQ(DropboxNewManager::transferRecord().value(DropboxNewManager::TransferRevKey).toString(),
              sha256Of(remoteArchive()));
    restart();
    // Taken after the restart has settled the first save, as the baseline that the refused save
    // must leave unchanged.
    const QString published = sha256Of(remoteArchive());

    // The record's place is taken by a folder: no record can be written there.
    owner->addContact(QStringLiteral("Grace"), QStringLiteral("Hopper"));
    ASSERT_TRUE(QDir().mkpath(dataFile(DropboxNewManager::TransferRecordName)));
    delegate.calls.clear();
    saveAndWait();
    EXPECT_EQ(sha256Of(remoteArchive()), published) << "an archive went out unrecorded";
    const QStringList failed = delegate.matching("failed");
    ASSERT_EQ(failed.size(), 1) << delegate.calls.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(failed.first().contains(QStringLiteral("could not be recorded"))) << failed.first().toStdString();
    // A save refused this early must still end the transfer state, or later saves would find the
    // manager busy.
    EXPECT_FALSE(manager->dropboxUploadDownloadInProgress());
    EXPECT_TRUE(noHiddenCopiesIn(QFileInfo(remoteArchive()).absolutePath()));
    // Frees the record's path again, since a record file cannot be written while a folder holds
    // that name.
    QDir(dataFile(DropboxNewManager::TransferRecordName)).removeRecursively();
}

// The record names a revision that the archive on Dropbox does not have, so the start must drop
// the record without finishing anything. The file stays in the pending changes, where the next
// save finds it.
TEST_F(InterruptedTransferTest, AStoppedSaveWhoseArchiveNeverArrivedOrWasReplacedOwesNothingAtTheNextStart)
{
    makeManager();
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"), QStringLiteral("kept.pdf"));
    saveAndWait();
    const QString rev = dataPlistValues().stringValue(DropboxNewManager::ParentRevKey);
    // The save that stopped owed the file, and Dropbox does not have it.
    ASSERT_TRUE(QFile::remove(remoteAttachment(QStringLiteral("kept.pdf"))));
    writePendingChanges({{DropboxNewManager::NewFilesKey, QVariantList{QStringLiteral("kept.pdf")}}});
    // Stands in for the record of a stopped save. Its revision is plain text and no SHA-256
    // digest, so it cannot match a real archive.
    ASSERT_TRUE(platform::core::PropertyList::writeFile(
        QVariantMap{{DropboxNewManager::TransferKindKey, QStringLiteral("save")},
                    {DropboxNewManager::TransferRevKey, QStringLiteral("an archive that never arrived")}},
        dataFile(DropboxNewManager::TransferRecordName)));

    restart();

    EXPECT_TRUE(DropboxNewManager::transferRecord().isEmpty());
    // The parent revision must stay that of the completed save, because the recorded one was never
    // published.
    EXPECT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), rev);
    EXPECT_FALSE(QFileInfo::exists(remoteAttachment(QStringLiteral("kept.pdf")))) << "nothing is sent before a save";
    EXPECT_EQ(pendingChanges().value(DropboxNewManager::NewFilesKey).toList(), QVariantList{QStringLiteral("kept.pdf")});
    EXPECT_TRUE(delegate.matching("failed").isEmpty());
}

// Here the store already holds the fetched data when the fetch stops, so the next start owes just
// the files. It must bring them without announcing new data.
TEST_F(InterruptedTransferTest, AFetchStoppedAfterTheStoreWasReplacedFetchesItsFilesAtTheNextStart)
{
    makeManager();
    owner->addContact(QStringLiteral("Far"), QStringLiteral("Away"), QStringLiteral("far.pdf"));
    writePendingChanges({{DropboxNewManager::NewFilesKey, QVariantList{QStringLiteral("far.pdf")}}});
    saveAndWait();
    ASSERT_TRUE(QFileInfo::exists(remoteAttachment(QStringLiteral("far.pdf"))));
    // This computer lacks the file; the fetch stops once the store is replaced, before a file comes.
    ASSERT_TRUE(QFile::remove(attachment(QStringLiteral("far.pdf"))));
    // The constant ends in a slash, which is why a file name can be appended to it directly.
    // chopped(1) drops that slash to give the folder path that the listing asks for.
    client->faults().add(FaultRule{FaultRule::Call::ListFolder, DropboxNewManager::AttachmentsFolder.chopped(1), 0,
                                   Error::requestError(QString(), QStringLiteral("stopped"))});
    delegate.calls.clear();
    manager->fetchChangesFromDropBox();
    // The store is replaced before the files are listed, so "restored" comes first and the listing
    // error after it. Waiting for idle as well makes sure that the error has been handled.
    waitForCall("restored");
    waitUntilIdle();
    ASSERT_EQ(delegate.matching("restored"), QStringList{QStringLiteral("restored:0:plain")});
    ASSERT_FALSE(QFileInfo::exists(attachment(QStringLiteral("far.pdf"))));

    restart();

    EXPECT_EQ(readFile(attachment(QStringLiteral("far.pdf"))), QByteArray("attachment far.pdf"));
    // The last field carries the message about missing files, and <nil> there means that nothing
    // was left out. The exact list also shows that the count was reported once.
    EXPECT_EQ(delegate.matching("downloadCount:0"), QStringList{QStringLiteral("downloadCount:0:<nil>")});
    EXPECT_TRUE(delegate.matching("newData").isEmpty());
    EXPECT_TRUE(DropboxNewManager::transferRecord().isEmpty());
}

// The recorded revision was not restored here, so the start cannot just fetch the remaining files.
// It tells the user to fetch again and drops the record.
TEST_F(InterruptedTransferTest, AFetchStoppedBeforeItsStoreWasRecordedAsReplacedIsReportedAtTheNextStart)
{
    makeManager();
    ASSERT_TRUE(platform::core::PropertyList::writeFile(
        QVariantMap{{DropboxNewManager::TransferKindKey, QStringLiteral("fetch")},
                    {DropboxNewManager::TransferRevKey, QStringLiteral("an archive not restored")}},
        dataFile(DropboxNewManager::TransferRecordName)));

    restart();

    // Compares the whole list, so a second report or a changed wording fails too. The bar
    // separates the title from the message.
    EXPECT_EQ(delegate.matching("failed"),
              QStringList{QStringLiteral("failed:Fetch from Dropbox Failed|The last Fetch from Dropbox was cut short "
                                         "before it finished. Please use Fetch from Dropbox again to bring in the "
                                         "data and its files.")});
    EXPECT_TRUE(DropboxNewManager::transferRecord().isEmpty());
    EXPECT_FALSE(manager->dropboxUploadDownloadInProgress());
}

TEST_F(InterruptedTransferTest, AFetchWhoseDataNamesFilesThatDoNotArriveIsNoSuccess)
{
    makeManager();
    owner->addContact(QStringLiteral("Grace"), QStringLiteral("Hopper"), QStringLiteral("gone.pdf"));
    // The archive names a file that never reached Dropbox (its upload fails), and this computer then lacks it.
    client->faults().add(FaultRule{FaultRule::Call::Upload, DropboxNewManager::AttachmentsFolder + "gone.pdf", 0,
                                   Error::requestError(QString())});
    saveAndWait();
    ASSERT_FALSE(QFileInfo::exists(remoteAttachment(QStringLiteral("gone.pdf"))));
    // The fetch runs without faults, so its complaint can come just from the file being absent.
    client->faults().clear();
    ASSERT_TRUE(QFile::remove(attachment(QStringLiteral("gone.pdf"))));
    delegate.calls.clear();
    manager->fetchChangesFromDropBox();
    waitForCall("downloadCount:0");
    waitUntilIdle();
    // The last call is compared because the final count has to carry the warning; a closing <nil>
    // would read as a complete fetch.
    EXPECT_EQ(delegate.calls.last(),
              QStringLiteral("downloadCount:0:1 file named by the fetched data (\u201cgone.pdf\u201d) is missing on "
                             "this computer: it is not in the Dropbox folder, or could not be written here. Save to "
                             "Dropbox again on the computer that has it, then fetch again."));
    // The downloaded copy of the archive has served and goes.
    EXPECT_TRUE(gone(dataFile(DropboxNewManager::DownloadedArchiveName)));
    EXPECT_TRUE(DropboxNewManager::transferRecord().isEmpty());
}

// The write must replace the file in the folder behind the link and leave the link standing.
// Replacing the link with a new folder would leave the user's real folder outdated.
TEST_F(InterruptedTransferTest, AFetchIntoALinkedAttachmentFolderWritesThroughTheLink)
{
    makeManager();
    owner->addContact(QStringLiteral("Far"), QStringLiteral("Away"), QStringLiteral("far.pdf"));
    writePendingChanges({{DropboxNewManager::NewFilesKey, QVariantList{QStringLiteral("far.pdf")}}});
    saveAndWait();
    // The attachment folder is a link to a folder elsewhere, holding an older copy of the file.
    const QString folder = backup_test::attachmentsFolder();
    const QString real = quendel::test::processHome().path() + QStringLiteral("/elsewhere");
    // The rename below fails if its target exists, so a folder left by an earlier run has to go
    // first.
    QDir(real).removeRecursively();
    ASSERT_TRUE(QDir().rename(folder, real));
    ASSERT_TRUE(QFile::link(real, folder));
    writeFile(attachment(QStringLiteral("far.pdf")), "older copy");
    {
        // writeFile stamps the file with the present time, which would make it newer than the copy
        // on Dropbox. It is set 60 s older instead: with a Dropbox copy of 12:00:00 the local one
        // reads 11:59:00. The block closes the file before the fetch starts.
        QFile file(attachment(QStringLiteral("far.pdf")));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QFileInfo(remoteAttachment(QStringLiteral("far.pdf"))).lastModified().addSecs(-60),
                                     QFileDevice::FileModificationTime));
    }
    delegate.calls.clear();
    manager->fetchChangesFromDropBox();
    waitForCall("downloadCount:0");
    waitUntilIdle();
    EXPECT_EQ(delegate.calls.last(), QStringLiteral("downloadCount:0:<nil>"));
    // Read through the real folder and not the link, so bytes written to a folder that took the
    // link's place would not pass.
    EXPECT_EQ(readFile(QDir(real).filePath(QStringLiteral("far.pdf"))), QByteArray("attachment far.pdf"));
    // Removing a link leaves its target alone. The link must go before the rename, which needs the
    // name to be free.
    QFile::remove(folder);
    QDir().rename(real, folder);
}

// The archive lies outside the linked folder, so the data itself is fetched and just the
// attachments are refused. That is why the message comes with the download count and not as a
// failed fetch.
TEST_F(InterruptedTransferTest, AnAttachmentFolderOnDropboxThatLinksOutsideIsRefusedInWords)
{
    makeManager();
    owner->addContact(QStringLiteral("Far"), QStringLiteral("Away"), QStringLiteral("far.pdf"));
    writePendingChanges({{DropboxNewManager::NewFilesKey, QVariantList{QStringLiteral("far.pdf")}}});
    saveAndWait();
    // The folder of single files is moved out of the Dropbox folder and linked back.
    const QString folder = remote(DropboxNewManager::AttachmentsFolder.chopped(1));
    const QString outside = quendel::test::processHome().path() + QStringLiteral("/outside");
    QDir(outside).removeRecursively();
    ASSERT_TRUE(QDir().rename(folder, outside));
    ASSERT_TRUE(QFile::link(outside, folder));
    writeFile(attachment(QStringLiteral("far.pdf")), "older copy");
    {
        // Sixty seconds older than the copy on Dropbox, so the file is due for replacement and the
        // refusal cannot be mistaken for an up-to-date file.
        QFile file(attachment(QStringLiteral("far.pdf")));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QFileInfo(QDir(outside).filePath(QStringLiteral("far.pdf"))).lastModified().addSecs(-60),
                                     QFileDevice::FileModificationTime));
    }
    delegate.calls.clear();
    manager->fetchChangesFromDropBox();
    waitForCall("restored");
    waitUntilIdle();
    EXPECT_EQ(delegate.matching("downloadCount:0"),
              QStringList{QStringLiteral("downloadCount:0:The data was fetched, but the attachment files were not: the "
                                         "FileAttachments folder in Dropbox's Quendel folder is a link to a place "
                                         "outside the Dropbox folder, which Quendel does not follow. Put the folder "
                                         "itself there, then use Fetch from Dropbox again.")});
    // The refusal ends the fetch: no record stays behind for the next start to resume.
    EXPECT_TRUE(DropboxNewManager::transferRecord().isEmpty());
}

// The tag in a temporary name decides whose leftover it is. This computer's own go at the next
// start whatever their age, while those with another tag go when they are old.
TEST_F(InterruptedTransferTest, LeftoversOfThisComputerGoAtTheNextStartAndOfAnotherOnlyWhenStale)
{
    makeManager();
    // Read after makeManager(), so that the names below carry the tag this installation really
    // uses.
    QString tag = dataPlistValues().stringValue(DropboxNewManager::TemporaryTagKey);
    EXPECT_FALSE(tag.isEmpty()) << "this computer marks the temporary names it writes";
    if (tag.isEmpty())
        tag = QStringLiteral("unmarked");
    const QString folder = remote(DropboxNewManager::AttachmentsFolder);
    QDir().mkpath(folder);
    // A temporary name is a dot, the target's name, a dot, the tag with a suffix, then .part. With
    // the tag abc this gives .notes.pdf.abc-k3j9.part.
    const QString ours = folder + QStringLiteral(".notes.pdf.") + tag + QStringLiteral("-k3j9.part");
    const QString oursArchive = remote(QStringLiteral("/Quendel/.Quendel_DropBox.zip.") + tag + QStringLiteral("-a1.part"));
    const QString othersFresh = folder + QStringLiteral(".plan.pdf.zz9-x1.part");
    const QString othersStale = folder + QStringLiteral(".old.pdf.zz9-x2.part");
    // Hidden like the temporaries but without the .part ending, so the clean-up must not match on
    // the leading dot alone.
    const QString notATemporary = folder + QStringLiteral(".keep");
    const QString downloaded = dataFile(DropboxNewManager::DownloadedArchiveName);
    // The name in the local data folder has no tag, yet it has to go as well.
    const QString downloadedPart =
        QFileInfo(downloaded).absolutePath() + QStringLiteral("/.") + DropboxNewManager::DownloadedArchiveName + QStringLiteral(".q1.part");
    for (const QString &path : {ours, oursArchive, othersFresh, othersStale, notATemporary, downloaded, downloadedPart})
        writeFile(path, "left");
    {
        // Two days back makes this one stale. The fresh one keeps the time at which it was just
        // written, and the two are otherwise alike.
        QFile file(othersStale);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-2), QFileDevice::FileModificationTime));
    }
    // The start comes after the files were made.
    const QDateTime made = QFileInfo(downloadedPart).metadataChangeTime();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QDateTime::currentDateTimeUtc() > made; }, 5000));

    restart();

    for (const QString &path : {ours, oursArchive, othersStale, downloaded, downloadedPart})
        EXPECT_TRUE(gone(path)) << path.toStdString();
    EXPECT_TRUE(QFileInfo::exists(othersFresh)) << "another computer may still be writing it";
    EXPECT_TRUE(QFileInfo::exists(notATemporary));
}

// A clean-up of leftovers that comes while a save or a fetch is writing its archive leaves that transfer's
// files alone, however the times of the files and of the request compare: the file system stamps a new file
// with a clock that runs a few milliseconds behind, so a file made just after a request can look older.
class CleanUpDuringATransferTest : public InterruptedTransferTest
{
protected:
    // Holds a save or a fetch in a hook while its archive exists under a temporary name, runs
    // clearLeftovers() beside it, then lets it finish. The hook blocks another thread, so this one
    // can go on handling events meanwhile.
    void cleanUpWhileTheArchiveIsWritten(bool fetch)
    {
        makeManager();
        owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        // A fetch needs an archive on Dropbox, so one is saved first; its calls are cleared below.
        if (fetch)
            saveAndWait();
        delegate.calls.clear();
        // The transfer stops with its archive written under a temporary name, until the clean-up is over.
        std::atomic<bool> entered{false};
        // The hook holds its own reference, so the semaphore lives as long as a copy of the hook
        // does. The flag above is captured by reference, which is why the hooks must be removed
        // before this function returns.
        auto release = std::make_shared<QSemaphore>();
        auto hold = [&entered, release](const QString &path) {
            // Just the archive is held. A hook call for another path returns at once.
            if (!path.endsWith(QFileInfo(DropboxNewManager::ArchivePath).fileName()))
                return;
            entered = true;
            // The limit lets the transfer go on by itself after 30 s if no release comes.
            release->tryAcquire(1, 30000);
        };
        if (fetch) {
            client->setBetweenLooksHookForTesting(hold);
            manager->fetchChangesFromDropBox();
        } else {
            client->setBeforeUploadPublishedHookForTesting(hold);
            manager->saveChangesToDropBox();
        }
        // Kept in a variable and asserted further down: an assertion here would return before the
        // guard exists and leave the transfer held.
        const bool stopped = QTest::qWaitFor([&] { return entered.load(); }, 30000);
        // Whatever happens below, the transfer goes on to its end and the hooks go before the fixture ends.
        bool resumed = false;
        // Runs once, though it is called both directly and by the guard: exchange returns false
        // the first time and true the second. The release must precede the wait, since the held
        // transfer cannot become idle, and the hooks are cleared after the transfer has ended.
        auto resume = [&] {
            if (std::exchange(resumed, true))
                return;
            release->release();
            waitUntilIdle();
            client->setBetweenLooksHookForTesting({});
            client->setBeforeUploadPublishedHookForTesting({});
        };
        auto resumeAnyway = qScopeGuard(resume);
        ASSERT_TRUE(stopped) << delegate.calls.join(QLatin1Char('\n')).toStdString();
        // A fetch writes its temporary in the local data folder, a save writes it beside the
        // archive on Dropbox.
        const QString folder = fetch ? QFileInfo(dataFile(DropboxNewManager::DownloadedArchiveName)).absolutePath()
                                     : QFileInfo(remoteArchive()).absolutePath();
        // The names start with a dot, so they are not listed without QDir::Hidden.
        const QFileInfoList temporaries =
            QDir(folder).entryInfoList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
        ASSERT_EQ(temporaries.size(), 1);
        const QDateTime made = temporaries.first().metadataChangeTime();
        // Once the clock is past the file's stamp, the file is older than the request below and
        // would count as a leftover by its time alone. The clean-up must spare it for another
        // reason.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QDateTime::currentDateTimeUtc() > made; }, 5000));

        bool cleaned = false;
        manager->clearLeftovers([&] { cleaned = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return cleaned; }, 30000));
        // Called here and not left to the guard, because the expectations below need the finished
        // transfer.
        resume();

        EXPECT_TRUE(delegate.matching("failed").isEmpty()) << delegate.calls.join(QLatin1Char('\n')).toStdString();
        // Had the clean-up deleted the temporary, there would be no archive to restore or to
        // publish, and these results could not come about.
        if (fetch)
            EXPECT_EQ(delegate.matching("restored"), QStringList{QStringLiteral("restored:0:plain")});
        else
            EXPECT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), sha256Of(remoteArchive()));
    }
};

TEST_F(CleanUpDuringATransferTest, LeavesTheArchiveASaveWrites)
{
    cleanUpWhileTheArchiveIsWritten(false);
}

TEST_F(CleanUpDuringATransferTest, LeavesTheArchiveAFetchWrites)
{
    cleanUpWhileTheArchiveIsWritten(true);
}

TEST_F(InterruptedTransferTest, AnArchiveStillBeingWrittenIsRefusedInWords)
{
    makeManager();
    // The client reports an archive that changed while it was read. The user must get a message of
    // its own for this, not the raw error text given here.
    client->faults().add(FaultRule{FaultRule::Call::Download, DropboxNewManager::ArchivePath, 0,
                                   Error::routeError(Error::Route::StillBeingWritten, QStringLiteral("changed while read"))});
    manager->fetchChangesFromDropBox();
    waitUntilIdle();
    EXPECT_EQ(delegate.matching("failed"),
              QStringList{QStringLiteral("failed:Fetch from Dropbox Failed|The archive on Dropbox is still being "
                                         "written (another computer is saving, or Dropbox is still bringing it to "
                                         "this computer). Nothing was changed. Please try Fetch from Dropbox again "
                                         "in a moment.")});
}
