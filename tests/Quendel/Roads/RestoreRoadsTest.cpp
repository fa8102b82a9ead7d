// A restore from the launch alert over a data file the program could not open keeps that file aside, under a
// name the user is told, instead of deleting it once the backup has replaced it.

#include "RoadsFixture.h"

#include "platform/core/StandardPaths.h"
#include "platform/ui/FilePanel.h"

#include <QPushButton>

using namespace roads;
using platform::ui::FilePanelAnswer;
using platform::ui::FilePanelPresenter;

namespace {

QString dataFile(const QString &name)
{
    return QDir(platform::core::StandardPaths::dataFolder()).filePath(name);
}

class RestoreRoadsTest : public AddressBookRoadTest
{
protected:
    void SetUp() override
    {
        AddressBookRoadTest::SetUp();
        FilePanelPresenter::shared().clearAnswers();
        FilePanelPresenter::shared().clearShownPanels();
        FilePanelPresenter::shared().setBlockingForbidden(true);
        platform::ui::AlertPresenter::shared().clearShownAlerts();
    }

    static QByteArray contentsOf(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Back Up Now in Preferences, saved under `name` in Documents.
    QString backUpNow(const QString &name)
    {
        QWidget *preferences = openPreferencesPane(QStringLiteral("Manage Data"));
        EXPECT_NE(preferences, nullptr);
        if (!preferences)
            return {};
        const QString saved = QDir(platform::core::StandardPaths::documentsFolder()).filePath(name);
        FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(saved));
        click(widgetNamed<QPushButton>(QStringLiteral("Back Up Now"), preferences));
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(saved); }, 60000));
        settle();
        preferences->close();
        settle();
        window()->activateWindow();
        return saved;
    }
};

TEST_F(RestoreRoadsTest, ADataFileThatCouldNotBeOpenedIsKeptAsideWhenABackupReplacesIt)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Ann"), QStringLiteral("Lee"));
    const QString backup = backUpNow(QStringLiteral("kept.zip"));
    ASSERT_FALSE(backup.isEmpty());
    quitThroughTheMenu();

    // The data file is damaged while the program is not running.
    const QString store = dataFile(QStringLiteral("Quendel.sqlite"));
    for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(store + suffix);
    const QByteArray damaged(16384, 'x');
    {
        QFile file(store);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(damaged);
    }
    // The launch alert's "Restore from Backup", then the archive in the open panel.
    platform::ui::AlertPresenter::shared().clearShownAlerts();
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(1));
    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(backup));
    start();
    ASSERT_TRUE(listShows(QStringLiteral("Ann Lee")));

    // The damaged file is still there, under a name nothing takes for the live store, and the user is told it.
    const QStringList kept = QDir(platform::core::StandardPaths::dataFolder())
                                 .entryList({QStringLiteral("SetAside-*-Quendel.sqlite")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(contentsOf(dataFile(kept.first())), damaged);
    bool told = false;
    for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts())
        told = told || alert.spec.informativeText.contains(kept.first());
    EXPECT_TRUE(told);
    EXPECT_FALSE(QFileInfo::exists(dataFile(QStringLiteral("Quendel.sqlite.backup"))));
}

} // namespace
