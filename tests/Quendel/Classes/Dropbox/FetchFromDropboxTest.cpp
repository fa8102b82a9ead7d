/*
 * Runs fetches from Dropbox against a remote folder on disk and checks what they leave in the
 * data, the attachment folder and the manager's records. Tests usually begin with a save, after
 * which the local and remote sides are made to differ, so that each expected result can be traced
 * to one difference. A fetch is started on the manager and runs on while the test waits for a call
 * recorded by the delegate and then for the manager to be idle. Archives with a PIN make the
 * delegate's password callback hand a restore object back to the manager. The order of the
 * recorded calls is part of what is tested, so the list is cleared before the fetch under test
 * where earlier work has filled it.
 */
#include "DropboxFixture.h"

#include "Classes/Backups/DBFileRestore.h"

#include "platform/core/Dispatch.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/StandardPaths.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QThread>

#include <atomic>

using namespace dropbox_test;

namespace {

void setModified(const QString &path, const QDateTime &when)
{
    QFile file(path);
    // ReadWrite keeps the content, where WriteOnly alone would empty the file. A failed ASSERT
    // here leaves just this helper, and the calling test runs on.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
}

QString attachment(const QString &name)
{
    return QDir(backup_test::attachmentsFolder()).filePath(name);
}

QString picture(const QString &name)
{
    return QDir(backup_test::picturesFolder()).filePath(name);
}

} // namespace

// Gives the fetch tests one starting state in which the archive, the local data and the two
// attachment folders disagree in known ways. The parameterised fixtures below derive from it to
// run the same test with and without a condition.
class FetchTest : public DropboxTest
{
protected:
    // This computer saves "Saved One" (attachments kept.pdf and same.pdf, picture saved.jpg) and "Saved Two"
    // (named.pdf, which Dropbox then loses); then its data changes.
    void saveThenChangeLocally()
    {
        makeManager();
        owner->addContact(QStringLiteral("Saved"), QStringLiteral("One"), QStringLiteral("same.pdf"), QStringLiteral("saved.jpg"));
        manager->dropBoxLinkedSuccess();
        owner->addContact(QStringLiteral("Saved"), QStringLiteral("Two"), QStringLiteral("named.pdf"));
        saveAndWait();
        ASSERT_TRUE(QFileInfo::exists(remoteAttachment(QStringLiteral("same.pdf"))));
        // That the removal succeeds also proves the save had sent named.pdf. From here the file
        // exists locally and is named by the saved data, but is gone from Dropbox.
        ASSERT_TRUE(QFile::remove(remoteAttachment(QStringLiteral("named.pdf"))));

        // Added after the last save, so the archive knows neither this contact nor its files: a
        // restore drops the contact and leaves stray.pdf without an owner.
        owner->addContact(QStringLiteral("Local"), QStringLiteral("Only"), QStringLiteral("stray.pdf"), QStringLiteral("local.jpg"));
        // Another computer added a file, changed one, and its sync client left a conflicted copy.
        writeFile(remoteAttachment(QStringLiteral("remote-only.pdf")), "from the other computer");
        writeFile(attachment(QStringLiteral("newer.pdf")), "old local copy");
        writeFile(remoteAttachment(QStringLiteral("newer.pdf")), "new remote copy");
        const QDateTime base = QFileInfo(attachment(QStringLiteral("same.pdf"))).lastModified();
        // The local copy gets the base time and the remote one a time exactly one second later, so
        // the remote copy is newer even when times are compared in whole seconds.
        setModified(attachment(QStringLiteral("newer.pdf")), base);
        setModified(remoteAttachment(QStringLiteral("newer.pdf")), base.addSecs(1));
        writeFile(remoteAttachment(QStringLiteral("same.pdf (conflicted copy 2026-12-11).pdf")), "conflict");
        // Changed here within the second Dropbox gives its copy: a time of this computer, not a transfer's.
        writeFile(attachment(QStringLiteral("same.pdf")), "changed here, same time");
        const qint64 remoteSecond = QFileInfo(remoteAttachment(QStringLiteral("same.pdf"))).lastModified().toSecsSinceEpoch();
        // Puts the local time in the middle of the remote copy's second: a remote time of 1000.2 s
        // gives 1000 * 1000 + 500 ms, that is 1000.5 s. The texts differ while the whole seconds
        // agree, and the local text is expected to survive a fetch.
        setModified(attachment(QStringLiteral("same.pdf")), QDateTime::fromMSecsSinceEpoch(remoteSecond * 1000 + 500));
        client->setPageSize(1);
        // Drops the calls of the save, so that positions in the list count from the start of the
        // fetch.
        delegate.calls.clear();
    }
};

TEST_F(FetchTest, AFetchRestoresTheArchiveAndBringsTheAttachmentFolderInLine)
{
    saveThenChangeLocally();
    // Taken before the fetch, to compare with the revision the manager records once the restore
    // has succeeded.
    const QString rev = sha256Of(remoteArchive());
    manager->fetchChangesFromDropBox();
    EXPECT_TRUE(manager->dropboxUploadDownloadInProgress());
    waitForCall("downloadCount:0");
    waitUntilIdle();

    // Asked of the controller after the restore rather than kept from before it, so that the names
    // come from the data now in use.
    auto context = owner->controller->managedObjectContext();
    QStringList names;
    context->performAndWait([&] {
        platform::store::FetchRequest request(QStringLiteral("Person"));
        for (auto *person : context->executeFetchRequest(request))
            names << person->value(QStringLiteral("displayName")).toString();
    });
    // The request sets no order, so the names are sorted before they are compared with a fixed
    // list.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Saved One"), QStringLiteral("Saved Two")}));

    EXPECT_EQ(readFile(attachment(QStringLiteral("remote-only.pdf"))), QByteArray("from the other computer"));
    EXPECT_EQ(readFile(attachment(QStringLiteral("newer.pdf"))), QByteArray("new remote copy"));
    EXPECT_EQ(readFile(attachment(QStringLiteral("same.pdf"))), QByteArray("changed here, same time"));
    EXPECT_FALSE(QFileInfo::exists(attachment(QStringLiteral("stray.pdf")))) << "named by nothing, held by nobody";
    EXPECT_EQ(readFile(attachment(QStringLiteral("named.pdf"))), QByteArray("attachment named.pdf"))
        << "the restored data names it: it stays although Dropbox lacks it";
    EXPECT_TRUE(QFileInfo::exists(picture(QStringLiteral("local.jpg")))) << "the picture folder is never cleaned";
    EXPECT_FALSE(QFileInfo::exists(attachment(QStringLiteral("same.pdf (conflicted copy 2026-12-11).pdf"))));

    // The archive is restored before the attachments are counted. Two files remain to download:
    // remote-only.pdf, which is missing here, and newer.pdf, which is a second newer there. The
    // file same.pdf matches to the second and the conflicted copy is passed over, so neither
    // counts.
    EXPECT_EQ(delegate.calls.mid(0, 4), (QStringList{QStringLiteral("startDownload"), QStringLiteral("downloadSuccess"),
                                                     QStringLiteral("restored:0:plain"), QStringLiteral("downloadCount:2:<nil>")}));
    EXPECT_EQ(delegate.calls.last(), QStringLiteral("downloadCount:0:<nil>"));
    EXPECT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), rev);
    const QVariantMap pending = pendingChanges();
    // The local contact's files were waiting to be sent; with that contact gone after the restore,
    // none may stay queued.
    EXPECT_TRUE(pending.value(DropboxNewManager::NewFilesKey).toList().isEmpty());
    EXPECT_FALSE(manager->dropBoxDataHasUpdates());
}

// Unpacking the archive and checking its store (with the PIN typed, when it has one) take long in a large
// journal: the window keeps answering meanwhile, and the fetch ends as it would.
class FetchWindowTest : public FetchTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(FetchWindowTest, TheWindowKeepsAnsweringWhileTheArchiveIsUnpacked)
{
    const bool withPin = GetParam();
    // The PIN has to be set before the save, because the save decides whether the archive needs
    // one.
    if (withPin)
        QDSSKeychain::setPassword(QStringLiteral("1357"), QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount);
    saveThenChangeLocally();
    // Atomic because the hook sets it away from the main thread while the test reads it there.
    std::atomic<bool> answeredInTime{false};
    DBFileRestore::setStepHook([&](const QString &step) {
        if (step == QLatin1String("extracted"))
            answeredInTime = theWindowTurns();
    });
    // The hook is static and refers to locals of this test, so it must be taken out on every way
    // out. The guard is declared after the flag and therefore runs before the flag is destroyed.
    const auto hook = qScopeGuard([] { DBFileRestore::setStepHook(nullptr); });
    std::vector<unsigned> codes;
    // Runs when the archive asks for a PIN. Without one it is not called, and codes stays empty.
    delegate.onPassword = [&](DBFileRestore *restore) {
        restore->setPword(QStringLiteral("1357"));
        manager->restoreDatabaseWithRestoreObject(restore, [&](unsigned code) { codes.push_back(code); });
    };

    manager->fetchChangesFromDropBox();
    waitForCall("downloadCount:0");
    waitUntilIdle();

    EXPECT_TRUE(answeredInTime) << "the window stood still while the archive was unpacked";
    // After a successful restore the owner is given the controller's present context before its
    // contacts are read. Tests whose fetch swaps nothing in do without this step.
    owner->context = owner->controller->managedObjectContext();
    EXPECT_EQ(owner->contactNames(), (QStringList{QStringLiteral("Saved One"), QStringLiteral("Saved Two")}));
    EXPECT_EQ(delegate.matching("restored"),
              QStringList{withPin ? QStringLiteral("restored:0:pin") : QStringLiteral("restored:0:plain")});
    EXPECT_EQ(codes, withPin ? std::vector<unsigned>{0} : std::vector<unsigned>{});
    EXPECT_TRUE(DropboxNewManager::transferRecord().isEmpty());
}

// Bool() runs the test with false and true, and the lambda turns the value into a readable suffix
// for the test name.
INSTANTIATE_TEST_SUITE_P(PinOrNot, FetchWindowTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "WithPin" : "WithoutPin"; });

// The account unlinked while the fetched archive is unpacked: the fetch is over, and nothing of it is swapped in
// afterwards or left behind.
TEST_F(FetchTest, AFetchEndedWhileItsArchiveIsUnpackedSwapsNothingIn)
{
    saveThenChangeLocally();
    // The hook holds the worker at the point where the archive is unpacked but not yet swapped in.
    // Since dispatchSyncMain returns after the unlink has run on the main thread, the worker
    // carries on with a fetch that is already over.
    DBFileRestore::setStepHook([&](const QString &step) {
        if (step == QLatin1String("extracted"))
            platform::core::dispatchSyncMain([&] { manager->unlinkDropBoxAccount(); });
    });
    const auto hook = qScopeGuard([] { DBFileRestore::setStepHook(nullptr); });

    manager->fetchChangesFromDropBox();
    waitForCall("unlinkFinished");
    // What the worker unpacked goes once it hears the fetch is over (after it has checked the archive's store).
    const QDir data(platform::core::StandardPaths::dataFolder());
    // The unlink finishes before the worker does, so its temporary store and folder are polled for
    // up to 30 seconds instead of being checked once.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !QFileInfo::exists(data.filePath(DBFileRestore::TemporaryStoreName))
                   && !QFileInfo::exists(data.filePath(DBFileRestore::ExtractFolderName));
        },
        30000));
    // Delivers what the worker may still have posted to the main thread, so that a late restore
    // would show in the calls checked next.
    QCoreApplication::processEvents();

    EXPECT_TRUE(delegate.matching("restored").isEmpty()) << delegate.calls.join(QLatin1Char('\n')).toStdString();
    // "Local Only" is not in the archive, so its presence shows that the local data was not
    // replaced.
    EXPECT_EQ(owner->contactNames(),
              (QStringList{QStringLiteral("Local Only"), QStringLiteral("Saved One"), QStringLiteral("Saved Two")}));
    EXPECT_TRUE(DropboxNewManager::transferRecord().isEmpty());
    EXPECT_FALSE(manager->dropboxUploadDownloadInProgress());
}

TEST_F(FetchTest, AFailedListingLeavesTheAttachmentFolderAsItWasAndFailedDownloadsAreCounted)
{
    saveThenChangeLocally();
    // Lets the download of one named file fail while the other goes through.
    client->faults().add(platform::dropbox::FaultRule{platform::dropbox::FaultRule::Call::Download,
                                                      DropboxNewManager::AttachmentsFolder + "remote-only.pdf", 0,
                                                      platform::dropbox::Error::requestError(QString())});
    manager->fetchChangesFromDropBox();
    waitForCall("downloadCount:0");
    waitUntilIdle();
    // The two files are remote-only.pdf, which fails, and newer.pdf. The count still reaches 0,
    // because a failed download is finished too, and the message gives the failures out of the
    // total.
    EXPECT_EQ(delegate.calls.last(),
              QStringLiteral("downloadCount:0:1 out of 2 files failed to download. Please try Fetch from DropBox again."));
    EXPECT_FALSE(QFileInfo::exists(attachment(QStringLiteral("remote-only.pdf"))));
}

TEST_F(FetchTest, NoArchiveOnDropboxFailsTheFetchAndTheDataStays)
{
    // Nothing is saved first, so Dropbox will hold an attachment but no archive.
    makeManager();
    owner->addContact(QStringLiteral("Kept"), QStringLiteral("Here"));
    // Attachments of another computer's unfinished first save: copied ahead, they go with the failed fetch.
    writeFile(remoteAttachment(QStringLiteral("early.pdf")), "sent before its archive");
    manager->fetchChangesFromDropBox();
    // Waits for idle alone: a fetch that fails this way reports no downloadCount to wait for.
    waitUntilIdle();
    // The whole list is compared, which also rules out a restore or a download count after the
    // failure.
    EXPECT_EQ(delegate.calls,
              (QStringList{QStringLiteral("startDownload"),
                           QStringLiteral("failed:Fetch from Dropbox Failed|Download failed - make sure you have "
                                          "previously saved to Dropbox from the Quendel app")}));
    EXPECT_EQ(owner->contactNames(), QStringList{QStringLiteral("Kept Here")});
    EXPECT_TRUE(noHiddenCopiesIn(backup_test::attachmentsFolder()));
    EXPECT_FALSE(QFileInfo::exists(attachment(QStringLiteral("early.pdf"))));
}

TEST_F(FetchTest, TheDownloadWaitsForTheContactsPass)
{
    saveThenChangeLocally();
    // While this global is set, the fetch reports its start but goes no further.
    globalDontFetchFromDropBox = true;
    manager->fetchChangesFromDropBox();
    QTest::qWait(200);
    // An EXPECT rather than an ASSERT, so that a failure still reaches the line that resets the
    // global; otherwise it would stay set for later tests.
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("startDownload")});
    // Cleared before the notification is posted, so that whoever the post wakes finds the way
    // free.
    globalDontFetchFromDropBox = false;
    platform::core::NotificationCenter::defaultCenter().post(QStringLiteral("SyncWithAddressBookChangeNotification"));
    waitForCall("downloadCount:0");
    waitUntilIdle();
    EXPECT_EQ(delegate.matching("restored"), QStringList{QStringLiteral("restored:0:plain")});
}

TEST_F(FetchTest, AWrongPinKeepsTheArchiveForTheNextPinOfTheSameSheet)
{
    // Set before the save so that the archive is written with this PIN; the sheet below first
    // offers another.
    QDSSKeychain::setPassword(QStringLiteral("1357"), QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount);
    saveThenChangeLocally();
    // The archive's revision is recorded by the restore that succeeds, not before.
    dataPlistValues().setValue(DropboxNewManager::ParentRevKey, QStringLiteral("before the fetch"));
    std::vector<unsigned> codes;
    delegate.onPassword = [&](DBFileRestore *restore) {
        restore->setPword(QStringLiteral("0000"));
        // The pointer is captured by value because it is a parameter of the outer callback, which
        // may have returned by the time the result arrives.
        manager->restoreDatabaseWithRestoreObject(restore, [&, restore](unsigned code) {
            codes.push_back(code);
            // After the wrong PIN the downloaded archive must still be there, since the second
            // attempt reads it again without a new download.
            EXPECT_TRUE(QFileInfo::exists(manager->destinationFile()));
            EXPECT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), QStringLiteral("before the fetch"));
            ASSERT_EQ(manager->fileUpdate(), restore);
            // The next PIN typed into the same sheet.
            restore->setPword(QStringLiteral("1357"));
            manager->restoreDatabaseWithRestoreObject(restore, [&](unsigned next) { codes.push_back(next); });
        });
    };
    manager->fetchChangesFromDropBox();
    waitForCall("downloadCount:0");
    waitUntilIdle();
    // Code 2 answers the wrong PIN and 0 the right one. Both attempts belong to one fetch, so the
    // delegate hears of two restores.
    EXPECT_EQ(codes, (std::vector<unsigned>{2, 0}));
    EXPECT_EQ(delegate.matching("restored"), (QStringList{QStringLiteral("restored:2:pin"), QStringLiteral("restored:0:pin")}));
    // An empty path shows that the manager has let go of the archive once the restore succeeded.
    EXPECT_TRUE(manager->destinationFile().isEmpty());
    EXPECT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), sha256Of(remoteArchive()));
}

TEST_F(FetchTest, ADamagedArchiveFailsTheRestoreAndRecordsNothingOfIt)
{
    saveThenChangeLocally();
    // This is the revision of this computer's own last save, and it must still be the recorded one
    // at the end.
    const QString rev = dataPlistValues().stringValue(DropboxNewManager::ParentRevKey);
    const QStringList names = owner->contactNames();
    // Another computer's save that arrived cut short.
    {
        QFile archive(remoteArchive());
        ASSERT_TRUE(archive.open(QIODevice::ReadWrite));
        ASSERT_TRUE(archive.resize(archive.size() / 2));
    }
    // Makes sure the cut archive has another hash; with equal hashes the revision check at the end
    // could not tell whether the fetch recorded it.
    ASSERT_NE(sha256Of(remoteArchive()), rev);
    manager->fetchChangesFromDropBox();
    // A failed restore ends the fetch before any attachment is put in place, so the test waits for
    // the restore's own call.
    waitForCall("restored");
    waitUntilIdle();
    EXPECT_EQ(delegate.matching("restored"), QStringList{QStringLiteral("restored:1:plain")});
    EXPECT_EQ(owner->contactNames(), names);
    EXPECT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), rev);
    EXPECT_FALSE(manager->dropboxUploadDownloadInProgress());
    EXPECT_TRUE(noHiddenCopiesIn(backup_test::attachmentsFolder()));
    // Dropbox has a newer copy of this file, so the old text proves that attachments are not
    // replaced when the restore fails.
    EXPECT_EQ(readFile(attachment(QStringLiteral("newer.pdf"))), QByteArray("old local copy"));
}

TEST_F(FetchTest, CancellingThePinSheetEndsTheFetchAndReleasesTheLock)
{
    QDSSKeychain::setPassword(QStringLiteral("1357"), QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount);
    saveThenChangeLocally();
    QString downloaded;
    // Only notes where the archive was put and gives no PIN, which leaves the fetch waiting at the
    // sheet with the lock held.
    delegate.onPassword = [&](DBFileRestore *) { downloaded = manager->destinationFile(); };
    manager->fetchChangesFromDropBox();
    waitForCall("requiresPassword");
    ASSERT_FALSE(downloaded.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(downloaded));
    EXPECT_TRUE(manager->dropboxUploadDownloadInProgress());

    manager->cancelPasswordRestore();

    // Checked without waiting: the cancel itself must release the lock and remove the archive
    // before it returns.
    EXPECT_FALSE(manager->dropboxUploadDownloadInProgress());
    EXPECT_FALSE(QFileInfo::exists(downloaded));
    // Saved One, Saved Two and Local Only: the archive would have left two.
    EXPECT_EQ(owner->contactNames().size(), 3);
    // What was copied ahead for the attachments goes too; the local files are as they were.
    EXPECT_TRUE(noHiddenCopiesIn(backup_test::attachmentsFolder()));
    EXPECT_EQ(readFile(attachment(QStringLiteral("newer.pdf"))), QByteArray("old local copy"));
    EXPECT_FALSE(QFileInfo::exists(attachment(QStringLiteral("remote-only.pdf"))));
    DBFileRestore late;
    late.setPword(QStringLiteral("1357"));
    std::vector<unsigned> codes;
    manager->restoreDatabaseWithRestoreObject(&late, [&](unsigned code) { codes.push_back(code); });
    // A PIN that arrives after the cancel is turned down with code 6, and the callback has run by
    // the time the call returns.
    EXPECT_EQ(codes, std::vector<unsigned>{6});
}

// A sync client that writes a file in place shows it half-written for a moment; a fetch in that moment takes
// the half. Once the whole file is there, in the same second, the next fetch must take it again: by time alone
// the two look the same.
TEST_F(FetchTest, AFileFetchedWhileItWasStillArrivingIsFetchedWholeOnceItIsWhole)
{
    saveThenChangeLocally();
    const QByteArray whole = QByteArray("the other computer's plan, page by page\n").repeated(200);
    const QString remotePlan = remoteAttachment(QStringLiteral("plan.pdf"));
    // A whole second, so that adding 700 ms below stays within it: 1000.0 s and 1000.7 s both
    // count as second 1000. It lies a minute back so that neither time is in the future.
    const QDateTime arrived = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 60);
    // The text is 40 bytes repeated 200 times, 8000 in all, so the first fetch finds 4000.
    writeFile(remotePlan, whole.left(whole.size() / 2));
    setModified(remotePlan, arrived);
    manager->fetchChangesFromDropBox();
    waitForCall("downloadCount:0");
    waitUntilIdle();
    // The second fetch proves something only if the first really took the half, so the test stops
    // here otherwise.
    ASSERT_EQ(readFile(attachment(QStringLiteral("plan.pdf"))), whole.left(whole.size() / 2));

    writeFile(remotePlan, whole);
    setModified(remotePlan, arrived.addMSecs(700));
    // Removes the first fetch's downloadCount:0, which could otherwise be taken for the end of the
    // second.
    delegate.calls.clear();
    manager->fetchChangesFromDropBox();
    waitForCall("downloadCount:0");
    waitUntilIdle();
    EXPECT_EQ(readFile(attachment(QStringLiteral("plan.pdf"))), whole);
}

// The user deletes a contact, so its file is to be deleted on Dropbox at the next save; then fetches, and the
// fetched data has the contact and its file again. The next save must not delete the file it names: other
// computers' data names it too.
class UndoneDeletionTest : public FetchTest, public ::testing::WithParamInterface<bool>
{
};

// Follows one file through a save, the deletion of its contact, a fetch that brings the contact
// back, and another save.
TEST_P(UndoneDeletionTest, AFileWhoseDeletionAFetchUndidStaysOnDropboxAtTheNextSave)
{
    makeManager();
    owner->addContact(QStringLiteral("Kept"), QStringLiteral("Twice"), QStringLiteral("twice.pdf"));
    manager->dropBoxLinkedSuccess();
    saveAndWait();
    ASSERT_TRUE(QFileInfo::exists(remoteAttachment(QStringLiteral("twice.pdf"))));
    // An earlier run of the program was stopped in the middle of moving the pictures: the setting that says a
    // move runs stayed behind.
    if (GetParam())
        platform::core::UserDefaults::standardUserDefaults()->setInteger(1, QStringLiteral("PersonImageMigrationStarted"));

    auto context = owner->controller->managedObjectContext();
    context->performAndWait([&] {
        for (auto *person : context->executeFetchRequest(platform::store::FetchRequest(QStringLiteral("Person"))))
            context->deleteObject(person);
        platform::core::QDError error;
        // A failed ASSERT leaves just this lambda; the check of the queued deletion after it then
        // stops the test.
        ASSERT_TRUE(context->save(&error)) << error.toString().toStdString();
    });
    // The deletion is queued but not yet sent, so Dropbox still has the file when the fetch
    // begins.
    ASSERT_EQ(pendingChanges().value(DropboxNewManager::DeletedFilesKey).toStringList(), QStringList{QStringLiteral("twice.pdf")});

    manager->fetchChangesFromDropBox();
    waitForCall("downloadCount:0");
    waitUntilIdle();
    // Taken again from the controller, because the fetch has restored the data since the deletion.
    context = owner->controller->managedObjectContext();
    context->performAndWait([&] {
        EXPECT_EQ(context->executeFetchRequest(platform::store::FetchRequest(QStringLiteral("Person"))).size(), 1);
    });
    // The fetch itself must withdraw the queued deletion, before the next save has a chance to act
    // on it.
    EXPECT_TRUE(pendingChanges().value(DropboxNewManager::DeletedFilesKey).toList().isEmpty());

    delegate.calls.clear();
    saveAndWait();
    // Comparing the content shows that the file is still there and still whole after the save.
    EXPECT_EQ(readFile(remoteAttachment(QStringLiteral("twice.pdf"))), QByteArray("attachment twice.pdf"));
}

// Two suites with one value each, so that the prefix says in the test name which case ran.
INSTANTIATE_TEST_SUITE_P(Plain, UndoneDeletionTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(AfterAPictureMoveCutShort, UndoneDeletionTest, ::testing::Values(true));
