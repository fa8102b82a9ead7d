#include "RoadsFixture.h"

#include "SharedAppGlobals.h"

#include "../../platform/network/FakeNetworkState.h"

#include "QuendelKit/Infra/QDReachability.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/PropertyList.h"
#include "platform/core/UserDefaults.h"
#include "platform/ui/FilePanel.h"

#include <QLabel>
#include <QProgressBar>
#include <QStandardPaths>

using namespace roads;
using platform::ui::FilePanelAnswer;
using platform::ui::FilePanelPresenter;

namespace {

// What the toolbar's spinner did while the test watched it: true for each time it came on show, false for
// each time it went.
class SpinnerWatch : public QObject
{
public:
    explicit SpinnerWatch(QWidget *spinner) : m_spinner(spinner)
    {
        if (spinner)
            spinner->installEventFilter(this);
    }
    ~SpinnerWatch() override
    {
        if (m_spinner)
            m_spinner->removeEventFilter(this);
    }
    QList<bool> changes;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_spinner && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
            changes << (event->type() == QEvent::Show);
        return false;
    }

private:
    QPointer<QWidget> m_spinner;
};

class ActivityRoadsTest : public RoadTest
{
protected:
    void SetUp() override
    {
        RoadTest::SetUp();
        FilePanelPresenter::shared().clearAnswers();
        FilePanelPresenter::shared().clearShownPanels();
        FilePanelPresenter::shared().setBlockingForbidden(true);
    }
    void TearDown() override
    {
        RoadTest::TearDown();
        if (m_network) {
            platform::network::setNetworkState(nullptr);
            // The settings watch the machine's own network again.
            auto reachability = QDReachability::reachabilityForInternetConnection();
            SharedSettingController::sharedSettings().setReachabilityStatus(reachability);
            if (reachability)
                reachability->startNotifier();
        }
    }

    // The machine's network from now on is one the test switches on and off.
    FakeNetworkState &takeOverTheNetwork()
    {
        m_network = std::make_shared<FakeNetworkState>();
        platform::network::setNetworkState(m_network);
        auto reachability = QDReachability::reachabilityForInternetConnection();
        SharedSettingController::sharedSettings().setReachabilityStatus(reachability);
        reachability->startNotifier();
        return *m_network;
    }

    // The toolbar's activity view and its two parts; the spinner is found while hidden too.
    QWidget *activityView() const { return widgetNamed(QStringLiteral("Activity"), window()); }
    QLabel *statusText() const { return widgetNamed<QLabel>(QStringLiteral("Activity status"), window()); }
    QProgressBar *spinner() const
    {
        QWidget *view = activityView();
        return view ? view->findChild<QProgressBar *>() : nullptr;
    }

    static QString documents() { return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); }
    static QStringList archives()
    {
        return QDir(documents()).entryList({QStringLiteral("Quendel_Mac_v*.zip")}, QDir::Files);
    }

    std::shared_ptr<FakeNetworkState> m_network;
};

TEST_F(ActivityRoadsTest, TheToolbarSaysNoInternetConnectionWhileCloudSyncIsOnAndTheNetworkIsGone)
{
    // A user whose CloudSync was turned on: the cloud holds the journal's zone (without it the launch would find
    // the journal deleted from another computer and turn CloudSync off).
    useCloudServiceWithZone();
    platform::core::UserDefaults::standardUserDefaults()->setInteger(1, QStringLiteral("CloudKitUserState"));
    FakeNetworkState &network = takeOverTheNetwork();
    start();
    QLabel *text = statusText();
    ASSERT_NE(text, nullptr);
    // The launch's sync ends first: its upload and then its fetch of changes, each with the spinner, until the
    // toolbar says it finished.
    EXPECT_TRUE(QTest::qWaitFor([&] { return text->text() == QLatin1String("Finished Sync"); }, 10000))
        << text->text().toStdString();
    EXPECT_FALSE(spinner()->isVisible());

    network.setFlags(std::nullopt);
    EXPECT_TRUE(QTest::qWaitFor([&] { return text->text() == QLatin1String("No Internet Connection"); }, 5000))
        << text->text().toStdString();
    // Being offline is no work in progress: the spinner stays off.
    EXPECT_FALSE(spinner()->isVisible());

    network.setFlags(platform::network::Reachable);
    EXPECT_TRUE(QTest::qWaitFor([&] { return text->text().isEmpty(); }, 5000)) << text->text().toStdString();
}

TEST_F(ActivityRoadsTest, WithoutCloudSyncALostNetworkLeavesTheToolbarQuiet)
{
    FakeNetworkState &network = takeOverTheNetwork();
    start();
    QLabel *text = statusText();
    ASSERT_NE(text, nullptr);
    network.setFlags(std::nullopt);
    QTest::qWait(200);
    settle();
    EXPECT_EQ(text->text(), QString());
}

TEST_F(ActivityRoadsTest, TheSpinnerRunsWhileABackupIsMadeFromManageData)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Ann"), QStringLiteral("Lee"));
    SpinnerWatch watch(spinner());
    ASSERT_FALSE(spinner()->isVisible());

    QStringList events;
    SharedAppGlobals::sharedAppGlobals().setEventSink([&events](const QString &text) { events << text; });
    struct PutBack
    {
        ~PutBack() { SharedAppGlobals::sharedAppGlobals().setEventSink(nullptr); }
    } putBack;

    // File ▸ Manage Data… opens the preferences on the pane with the backups.
    chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Manage Data…"));
    EXPECT_EQ(events.mid(0, 2), (QStringList{QStringLiteral("AppDelegate-Menu[Action-ManageDataPressed]"),
                                             QStringLiteral("ShowPreferencesWindow")}));
    QWidget *preferences = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(widgetsNamed(QStringLiteral("Preferences")).isEmpty()); }, 5000));
    preferences = widgetsNamed(QStringLiteral("Preferences")).first();
    auto *tabs = widgetNamed<QTabWidget>(QStringLiteral("Preferences panes"), preferences);
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->currentIndex(), 2);
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), QStringLiteral("Manage Data"));

    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::cancel());
    click(widgetNamed<QPushButton>(QStringLiteral("Back Up Now"), preferences));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !FilePanelPresenter::shared().shownPanels().isEmpty(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watch.changes.isEmpty() && !watch.changes.last(); }, 5000));
    // On for the backup, off once it was made.
    EXPECT_EQ(watch.changes, (QList<bool>{true, false}));
    EXPECT_FALSE(spinner()->isVisible());
}

TEST_F(ActivityRoadsTest, ANewInstallationStartsWithoutThePreUpdateBackupAndAnUpdateStillMakesOne)
{
    // A new installation: no sheet, no archive, and the update counts as done.
    start();
    EXPECT_FALSE(app->launchSteps().contains(QStringLiteral("databaseUpdateGate:backupSheet")));
    EXPECT_TRUE(archives().isEmpty());
    EXPECT_TRUE(dataPlistValues().boolValue(QStringLiteral("MigrationToVersion39Complete")));
    addContactThroughTheSheet(QStringLiteral("Ann"), QStringLiteral("Lee"));
    quitThroughTheMenu();

    // Its second start has a store, and still no sheet.
    start();
    EXPECT_FALSE(app->launchSteps().contains(QStringLiteral("databaseUpdateGate:backupSheet")));
    EXPECT_TRUE(archives().isEmpty());
    quitThroughTheMenu();

    // The data of a version from before the update: the flag was never written.
    const QString plistPath = SharedSettingController::sharedSettings().dataFilePath(QDSettingsKeys::DataPlistFileName);
    QVariantMap older = platform::core::PropertyList::readDictionaryFile(plistPath).value_or(QVariantMap());
    older.remove(QStringLiteral("MigrationToVersion39Complete"));
    ASSERT_TRUE(platform::core::PropertyList::writeFile(older, plistPath));
    quendel::test::forgetSettingsInMemory();

    app = std::make_unique<AppDelegate>();
    app->setExitHandler([this](int code) { exits << code; });
    app->launch();
    // The sheet is up over the window before the store is opened, and backs the store up.
    platform::ui::Sheet *sheet = sheetOver(window());
    ASSERT_NE(sheet, nullptr);
    QStringList texts;
    for (QLabel *label : sheet->findChildren<QLabel *>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Backing up your data before the update"))) << texts.join('|').toStdString();
    SpinnerWatch watch(spinner());
    ASSERT_TRUE(QTest::qWaitFor([this] { return app->isLaunchComplete(); }, 30000));
    settle();
    EXPECT_EQ(archives().size(), 1);
    EXPECT_EQ(watch.changes, (QList<bool>{true, false}));
    EXPECT_FALSE(spinner()->isVisible());
    EXPECT_TRUE(rowWithText(contactsList(), QStringLiteral("Ann Lee")).isValid());
    quitThroughTheMenu();

    // Once made, it is not made again.
    start();
    EXPECT_FALSE(app->launchSteps().contains(QStringLiteral("databaseUpdateGate:backupSheet")));
    EXPECT_EQ(archives().size(), 1);
}

} // namespace
