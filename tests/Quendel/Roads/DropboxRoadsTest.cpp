// The Dropbox road: the sync pane links a synced folder, the Dropbox menu counts the unsaved changes, Save
// to Dropbox puts the journal into the folder, and Fetch from Dropbox brings it back over later changes.

#include "RoadsFixture.h"

#include "platform/dropbox/DropboxClient.h"

#include <QDir>
#include <QLabel>
#include <QRegularExpression>

using namespace roads;

namespace {

class DropboxRoadsTest : public RoadTest
{
protected:
    void SetUp() override
    {
        RoadTest::SetUp();
        folder = quendel::test::processHome().path() + QStringLiteral("/DropboxRoad");
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        // This installation counts unsaved changes, as a new one does.
        dataPlistValues().setValue(QStringLiteral("OneTimeUpgradeFrom33To34"), true);
        SharedSettingController::sharedSettings().saveDataPlist();
        // The folder chooser answers with the synced folder, as the user picks it.
        platform::dropbox::DropboxClientsManager::setChooserAnswerForTesting(folder);
    }

    void TearDown() override
    {
        platform::dropbox::DropboxClientsManager::setChooserAnswerForTesting(std::nullopt);
        platform::dropbox::DropboxClientsManager::unlinkAndResetClients();
        RoadTest::TearDown();
    }

    QMenu *dropboxMenu() const
    {
        for (QAction *top : window()->menuBar()->actions()) {
            if (QString(top->text()).remove(QLatin1Char('&')) == QStringLiteral("Dropbox") && top->menu())
                return top->menu();
        }
        return nullptr;
    }

    // Item `index` of the Dropbox menu, chosen as the user does.
    void chooseDropboxItem(int index)
    {
        QMenu *menu = dropboxMenu();
        ASSERT_NE(menu, nullptr);
        emit menu->aboutToShow();
        QAction *item = menu->actions().value(index);
        ASSERT_NE(item, nullptr);
        ASSERT_TRUE(item->isEnabled()) << item->text().toStdString();
        item->trigger();
        settle();
    }

    QString saveTitle() const
    {
        QMenu *menu = dropboxMenu();
        return menu && !menu->actions().isEmpty() ? menu->actions().first()->text() : QString();
    }

    bool alertWasShown(const QString &title) const
    {
        for (const platform::ui::ShownAlert &shown : platform::ui::AlertPresenter::shared().shownAlerts())
            if (shown.spec.messageText == title)
                return true;
        return false;
    }

    // Preferences → Sync → "Dropbox", then the folder; the Dropbox menu comes.
    void linkTheFolder()
    {
        EXPECT_EQ(dropboxMenu(), nullptr);
        QWidget *preferences = openPreferencesPane(QStringLiteral("Sync"));
        ASSERT_NE(preferences, nullptr);
        auto *sync = syncModeButton(preferences);
        ASSERT_NE(sync, nullptr);
        platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(2));
        click(sync);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dropboxMenu() != nullptr; }, 10000));
        EXPECT_EQ(sync->text(), QStringLiteral("DropBox"));
        // The pane names the linked folder.
        auto *status = widgetDescribed<QLabel>(QStringLiteral("Sync status"), preferences);
        ASSERT_NE(status, nullptr);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return status->text() == QStringLiteral("Dropbox folder: ") + QDir::toNativeSeparators(folder); },
            5000))
            << status->text().toStdString() << " / " << folder.toStdString();
        preferences->close();
        settle();
    }

    // Save to Dropbox from the menu, until the archive is in the folder and the success is told.
    void saveThroughTheMenu()
    {
        platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0)); // "Upload Successful"
        chooseDropboxItem(0);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return QFileInfo::exists(archive()) && alertWasShown(QStringLiteral("Upload Successful")); }, 30000));
    }

    QString archive() const { return folder + QStringLiteral("/Quendel/Quendel_DropBox.zip"); }

    QString folder;
};

TEST_F(DropboxRoadsTest, LinkSaveAndFetchThroughTheDropboxMenu)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Saved"), QStringLiteral("Before"));
    ASSERT_NO_FATAL_FAILURE(linkTheFolder());
    auto &alerts = platform::ui::AlertPresenter::shared();

    // Alt+D drops the Dropbox menu down, as each top-level title's letter does its own.
    QWidget *list = contactsList();
    ASSERT_NE(list, nullptr);
    activateWindowOf(list);
    list->setFocus(Qt::OtherFocusReason);
    settle();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_D, Qt::AltModifier);
    QMenu *dropped = nullptr;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        dropped = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        return dropped && dropped->isVisible();
    }, 3000));
    if (dropped) {
        EXPECT_EQ(dropped, dropboxMenu());
        QTest::keyClick(dropped, Qt::Key_Escape);
        settle();
    }

    // Changes are counted in the first command's title.
    addContactThroughTheSheet(QStringLiteral("Counted"), QStringLiteral("Change"));
    const QRegularExpression counted(QStringLiteral("^Save to Dropbox  \\(\\d+ unsaved\\)$"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return counted.match(saveTitle()).hasMatch(); }, 5000))
        << saveTitle().toStdString();

    // Save to Dropbox: the archive lands in the folder and the count starts again.
    ASSERT_NO_FATAL_FAILURE(saveThroughTheMenu());
    EXPECT_EQ(saveTitle(), QStringLiteral("Save to Dropbox"));

    // A contact added afterwards goes when the saved journal is fetched back.
    addContactThroughTheSheet(QStringLiteral("Added"), QStringLiteral("Later"));
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(0)); // "Fetch"
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(0)); // "Fetch from Dropbox successful"
    chooseDropboxItem(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertWasShown(QStringLiteral("Fetch from Dropbox successful")); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QStringList rows = rowTexts(contactsList());
            return rows.contains(QStringLiteral("Saved Before")) && !rows.contains(QStringLiteral("Added Later"));
        },
        10000))
        << rowTexts(contactsList()).join(QLatin1String(" | ")).toStdString();
    EXPECT_TRUE(rowTexts(contactsList()).contains(QStringLiteral("Counted Change")));
    EXPECT_FALSE(alertWasShown(QStringLiteral("Restore Failed")));
}

// An archive in the folder that is no archive of ours (damaged, or made by someone to do harm) is refused
// with words that say why, not as an internal error, and the journal here stays as it was.
TEST_F(DropboxRoadsTest, AnArchiveThatIsRefusedIsToldWhyAndKeepsTheLocalData)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Kept"), QStringLiteral("Here"));
    ASSERT_NO_FATAL_FAILURE(linkTheFolder());
    ASSERT_NO_FATAL_FAILURE(saveThroughTheMenu());
    {
        QFile file(archive());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray("PK\x03\x04") + QByteArray(2048, '\x7f'));
    }

    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(0)); // "Fetch"
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(0)); // "OK" on the failure
    chooseDropboxItem(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertWasShown(QStringLiteral("Restore Failed")); }, 30000));
    QString told;
    for (const platform::ui::ShownAlert &shown : alerts.shownAlerts())
        if (shown.spec.messageText == QLatin1String("Restore Failed"))
            told = shown.spec.informativeText;
    EXPECT_FALSE(told.isEmpty());
    EXPECT_FALSE(told.contains(QStringLiteral("Internal Error"))) << told.toStdString();
    EXPECT_FALSE(alertWasShown(QStringLiteral("Fetch from Dropbox successful")));
    settle();
    EXPECT_TRUE(rowTexts(contactsList()).contains(QStringLiteral("Kept Here")));
}

// The archive in the folder is still being written by the file-sync client (another computer saved, and the
// new version is arriving): its size changes while the fetch reads it. The fetch must not restore a half
// archive: it fails, and what the user has here stays as it was.
TEST_F(DropboxRoadsTest, FetchingAnArchiveThatIsStillBeingWrittenFailsAndKeepsTheLocalData)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Saved"), QStringLiteral("Before"));
    ASSERT_NO_FATAL_FAILURE(linkTheFolder());
    ASSERT_NO_FATAL_FAILURE(saveThroughTheMenu());
    addContactThroughTheSheet(QStringLiteral("Kept"), QStringLiteral("Here"));

    // The sync client appends to the archive while it is being copied out of the folder.
    auto client = platform::dropbox::DropboxClientsManager::authorizedClient();
    ASSERT_NE(client, nullptr);
    int grown = 0;
    client->setBetweenLooksHookForTesting([&](const QString &path) {
        if (QFileInfo(path).fileName() != QStringLiteral("Quendel_DropBox.zip"))
            return;
        QFile file(path);
        if (file.open(QIODevice::Append) && file.write(QByteArray(4096, 'x')) == 4096)
            ++grown;
    });
    const QString downloaded = QDir(platform::core::StandardPaths::dataFolder()).filePath(QStringLiteral("Quendel_downloaded_from_DB.zip"));
    const bool downloadedBefore = QFileInfo::exists(downloaded);

    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(0)); // "Fetch"
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(0)); // "OK" on the failure
    chooseDropboxItem(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertWasShown(QStringLiteral("Fetch from Dropbox Failed")); }, 30000));
    client->setBetweenLooksHookForTesting({});
    EXPECT_EQ(grown, 1);
    EXPECT_FALSE(alertWasShown(QStringLiteral("Fetch from Dropbox successful")));
    EXPECT_FALSE(alertWasShown(QStringLiteral("Restore Failed")));
    // Nothing of the half archive was taken in.
    EXPECT_EQ(QFileInfo::exists(downloaded), downloadedBefore);

    // The local data is intact, the contact added after the save included.
    settle();
    const QStringList rows = rowTexts(contactsList());
    EXPECT_TRUE(rows.contains(QStringLiteral("Saved Before"))) << rows.join(QLatin1String(" | ")).toStdString();
    EXPECT_TRUE(rows.contains(QStringLiteral("Kept Here"))) << rows.join(QLatin1String(" | ")).toStdString();

    // The failed fetch is over: the menu offers its commands again.
    QMenu *menu = dropboxMenu();
    ASSERT_NE(menu, nullptr);
    emit menu->aboutToShow();
    ASSERT_GE(menu->actions().size(), 2);
    EXPECT_TRUE(menu->actions().at(0)->isEnabled());
    EXPECT_TRUE(menu->actions().at(1)->isEnabled());
}

} // namespace
