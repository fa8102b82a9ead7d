/*
 * Checks how the manager is linked to a Dropbox folder, how it is unlinked, and how it notices an
 * archive saved by another computer. Linking goes through a chooser whose answer is set by the
 * test, and its result is read from the settings, the pending changes and the client. The revision
 * check is driven by advancing the fixture's clock, so timer ticks come without real waiting. The
 * answer to a check still arrives through the event loop, so the tests wait for
 * checkingRevAtLaunch() to fall before they read the delegate's calls.
 */
#include "DropboxFixture.h"

using namespace dropbox_test;
using platform::dropbox::DropboxClientsManager;

TEST_F(DropboxTest, ANewInstallationStaysUnlinkedAndChecksNothing)
{
    // Both this flag and linked must be set before makeManager(), which creates the manager that
    // reads this state.
    dataPlistValues().remove(DropboxNewManager::MigrateTokensDoneKey);
    linked = false;
    makeManager();
    EXPECT_FALSE(manager->isDropBoxSyncEnabled());
    EXPECT_TRUE(dataPlistValues().boolValue(DropboxNewManager::MigrateTokensDoneKey));
    EXPECT_FALSE(manager->checkingRevAtLaunch());
    EXPECT_FALSE(manager->isDropboxReachable());
    EXPECT_FALSE(manager->dropBoxListener());
}

TEST_F(DropboxTest, LinkingChoosesTheFolderAndQueuesEveryExistingFileUnlinkingForgetsIt)
{
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"), QStringLiteral("notes.pdf"),
                      QStringLiteral("ada.jpg"));
    // A file the store names but the disk lacks is not queued.
    owner->addContact(QStringLiteral("Bob"), QStringLiteral("Missing"), QStringLiteral("lost.pdf"), QString(), false);
    // Lists left from an earlier link. Linking must replace them, so they are filled here and
    // expected empty below.
    writePendingChanges({{DropboxNewManager::DeletedFilesKey, QVariantList{QStringLiteral("stale.pdf")}},
                         {DropboxNewManager::RenamedFilesKey,
                          QVariantList{QVariantMap{{"originalName", "a.pdf"}, {"newName", "b.pdf"}}}}});
    dataPlistValues().setValue(DropboxNewManager::ParentRevKey, QStringLiteral("an old revision"));

    // The real sign-in: the chooser answers with the folder, the stored folder gives the client.
    DropboxNewManager::Options options;
    // No client is passed in, so the manager has to obtain one from the folder that the sign-in
    // stores.
    options.storeController = owner->controller;
    manager = DropboxNewManager::create(owner->context, options);
    manager->setDelegate(&delegate);
    ASSERT_FALSE(manager->isDropBoxSyncEnabled());

    DropboxClientsManager::setChooserAnswerForTesting(QString());
    manager->linkToDropboxFromController(nullptr);
    // Gives a link that was wrongly queued the time to show itself.
    QTest::qWait(50);
    EXPECT_FALSE(manager->isDropBoxSyncEnabled()) << "a cancelled chooser changes nothing";

    DropboxClientsManager::setChooserAnswerForTesting(remoteRoot);
    manager->linkToDropboxFromController(nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->isDropBoxSyncEnabled(); }, 10000));
    DropboxClientsManager::setChooserAnswerForTesting(std::nullopt);

    EXPECT_TRUE(SharedSettingController::sharedSettings().isDropboxEnabled());
    ASSERT_TRUE(manager->restClientNew());
    // Canonical paths resolve links, so two spellings of the same folder compare equal.
    EXPECT_EQ(QDir(manager->restClientNew()->rootFolder()).canonicalPath(), QDir(remoteRoot).canonicalPath());
    EXPECT_TRUE(manager->isDropboxReachable());
    ASSERT_TRUE(manager->repeatTimer());
    EXPECT_TRUE(manager->repeatTimer()->isValid());
    EXPECT_EQ(manager->repeatTimer()->intervalMs(), 60000);
    const QVariantMap pending = pendingChanges();
    // Full paths are queued, attachments before pictures. lost.pdf is absent because its file was
    // never written.
    EXPECT_EQ(pending.value(DropboxNewManager::NewFilesKey).toStringList(),
              (QStringList{QDir(backup_test::attachmentsFolder()).filePath(QStringLiteral("notes.pdf")),
                           QDir(backup_test::picturesFolder()).filePath(QStringLiteral("ada.jpg"))}));
    EXPECT_TRUE(pending.value(DropboxNewManager::DeletedFilesKey).toList().isEmpty());
    EXPECT_TRUE(pending.value(DropboxNewManager::RenamedFilesKey).toList().isEmpty());

    // A later launch finds the stored folder.
    {
        // The second manager lives in this block alone, so it is gone before the account is
        // unlinked.
        auto again = DropboxNewManager::create(owner->context, options);
        EXPECT_TRUE(again->isDropBoxSyncEnabled());
    }

    manager->unlinkDropBoxAccount();
    EXPECT_FALSE(manager->isDropBoxSyncEnabled());
    EXPECT_FALSE(SharedSettingController::sharedSettings().isDropboxEnabled());
    EXPECT_FALSE(QFileInfo::exists(SharedSettingController::sharedSettings().dropboxFile()));
    EXPECT_FALSE(dataPlistValues().contains(DropboxNewManager::ParentRevKey));
    EXPECT_FALSE(DropboxClientsManager::authorizedClient());
    // The calls were not cleared in this test, so the list also shows that linking reported
    // nothing to the delegate.
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("unlinkFinished")});

    // A timer tick while unlinked does nothing, and the timer stops.
    clock->advance(60000);
    EXPECT_FALSE(manager->checkingRevAtLaunch());
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("unlinkFinished")});
}

TEST_F(DropboxTest, TheRevisionCheckTellsOfANewerArchiveOnceAndAtMostEveryFiftySeconds)
{
    owner->addContact(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    makeManager();
    saveAndWait();
    const QString ours = dataPlistValues().stringValue(DropboxNewManager::ParentRevKey);
    manager->setupRepeatTimer();
    delegate.calls.clear();

    // The launch check of the start-up was a moment ago: no request within 50 s.
    manager->checkDropBoxFileRevisionAtLaunch(false);
    EXPECT_FALSE(manager->checkingRevAtLaunch());

    // A tick a minute later asks; the archive is still ours.
    clock->advance(60000);
    // The flag is up straight after the tick, which proves that a request went out. Its answer
    // comes later.
    EXPECT_TRUE(manager->checkingRevAtLaunch());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->checkingRevAtLaunch(); }, 10000));
    EXPECT_TRUE(delegate.calls.isEmpty());

    // Another computer saves.
    writeFile(remoteArchive(), "a newer archive");
    const QString theirs = sha256Of(remoteArchive());
    clock->advance(60000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->checkingRevAtLaunch(); }, 10000));
    // A notice from a tick carries the revision found on Dropbox and ends in 1. The launch notice
    // further down ends in 0 and carries the stored parent revision.
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("newData:%1:1").arg(theirs)});
    EXPECT_TRUE(manager->dropBoxDataHasUpdates());
    EXPECT_TRUE(dataPlistValues().boolValue(DropboxNewManager::HasChangesOnServerKey));
    // Hearing of a newer archive does not adopt it: the parent revision still names the one this
    // computer saved.
    EXPECT_EQ(dataPlistValues().stringValue(DropboxNewManager::ParentRevKey), ours);

    // While the change is pending no request is made; at launch the notice comes at once.
    delegate.calls.clear();
    clock->advance(60000);
    EXPECT_FALSE(manager->checkingRevAtLaunch());
    EXPECT_TRUE(delegate.calls.isEmpty());
    manager->checkDropBoxFileRevisionAtLaunch(true);
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("newData:%1:0").arg(ours)});

    // Without a stored revision the launch notice carries none (the application shows nothing).
    delegate.calls.clear();
    dataPlistValues().remove(DropboxNewManager::ParentRevKey);
    manager->checkDropBoxFileRevisionAtLaunch(true);
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("newData:<nil>:0")});

    // The completion handler hears whether new data is known.
    std::optional<bool> heard;
    manager->checkDropBoxFileRevisionAtLaunch(true, [&](bool hasNew) { heard = hasNew; });
    EXPECT_EQ(heard, true);
}
