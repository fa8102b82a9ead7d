// Two devices of one user, each the real program in a child process with its own home, on one cloud service:
// the embedded SQLite file, and a private PostgreSQL server. The parent only starts the children, tells them
// when to go on and reads the cloud and the files they leave; the children act as a user through the
// Preferences, the contact page, the sheets and the alerts.
//
// What the user of this device sees of the other device: "View Incoming Data" lists the other device's
// changes newest first, and a deletion of the cloud data made over there switches CloudSync off here with
// the journal kept, after which CloudSync can be turned on again.

#include "RoadsFixture.h"

#include "ApplicationMain.h"
#include "Mac/CloudSync/MacPreferencesIncomingCloudKitController.h"
#include "Mac/Contacts/MacContactsViewController.h"
#include "Mac/Journal/MacAddEditCommonController.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "tests/platform/cloud/PostgresTestCluster.h"

#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"
#include "platform/store/ManagedObjectContext.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <iostream>

using namespace roads;
using platform::cloud::DatabaseScope;
using platform::cloud::Record;
using platform::cloud::RecordZoneID;

namespace {

constexpr const char *RoleVariable = "QUENDEL_DEVICES_ROAD_ROLE";
constexpr const char *HomeVariable = "QUENDEL_DEVICES_ROAD_HOME";
// A folder the parent writes its go-aheads into, one empty file per step; the children leave what they
// read there too.
constexpr const char *SignalsVariable = "QUENDEL_DEVICES_ROAD_SIGNALS";

const QString DeletedElsewhere = QStringLiteral("CloudSync Data was deleted from another device. Enable CloudSync to sync again");

void say(const QString &line)
{
    std::cout << "child: " << line.toStdString() << std::endl;
}

void useHome(const QString &home)
{
    QDir().mkpath(home);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", (home + QStringLiteral("/Documents")).toUtf8());
}

QString signalsFolder()
{
    return qEnvironmentVariable(SignalsVariable);
}

platform::ui::AlertDialog *alertOnShow(const QString &message, int timeoutMs = 30000)
{
    platform::ui::AlertDialog *found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts()) {
                if (dialog->spec().messageText == message && dialog->isVisible())
                    found = dialog;
            }
            return found != nullptr;
        },
        timeoutMs);
    return found;
}

QStringList alertsOnShow()
{
    QStringList texts;
    for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts())
        texts << dialog->spec().messageText + QStringLiteral(" / ") + dialog->spec().informativeText;
    return texts;
}

void clickAlertButton(platform::ui::AlertDialog *dialog, const QString &button)
{
    ASSERT_NE(dialog, nullptr);
    QStringList titles;
    for (int i = 0; i < dialog->buttonCount(); ++i) {
        QPushButton *candidate = dialog->button(i);
        titles << (candidate ? candidate->text() : QString());
        if (candidate && candidate->text() == button) {
            ASSERT_TRUE(candidate->isEnabled()) << button.toStdString() << " is disabled";
            QTest::mouseClick(candidate, Qt::LeftButton);
            settle();
            return;
        }
    }
    FAIL() << "no button " << button.toStdString() << " in \"" << dialog->spec().messageText.toStdString()
           << "\", only " << titles.join(QLatin1Char('|')).toStdString();
}

void answerAlert(const QString &message, const QString &button, int timeoutMs = 30000)
{
    platform::ui::AlertDialog *dialog = alertOnShow(message, timeoutMs);
    ASSERT_NE(dialog, nullptr) << "no alert \"" << message.toStdString() << "\"; on show: "
                               << alertsOnShow().join(QStringLiteral(" | ")).toStdString() << "; " << windowsOnShow();
    clickAlertButton(dialog, button);
}

// Waits for the parent's go-ahead named `step`.
bool parentSays(const QString &step, int timeoutMs = 120000)
{
    const QString path = QDir(signalsFolder()).filePath(step);
    return QTest::qWaitFor([&] { return QFile::exists(path); }, timeoutMs);
}

QWidget *openPreferencesSync(MainWindow *window)
{
    chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Preferences…"));
    QWidget *preferences = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const QList<QWidget *> found = widgetsNamed(QStringLiteral("Preferences"));
            preferences = found.isEmpty() ? nullptr : found.first();
            return preferences != nullptr;
        },
        5000));
    if (!preferences)
        return nullptr;
    auto *tabs = widgetNamed<QTabWidget>(QStringLiteral("Preferences panes"), preferences);
    if (!tabs)
        return nullptr;
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == QStringLiteral("Sync")) {
            activateWindowOf(tabs->tabBar());
            QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(i).center());
            settle();
        }
    }
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), QStringLiteral("Sync"));
    return preferences;
}

QString syncButtonTitle(MainWindow *window)
{
    QWidget *preferences = openPreferencesSync(window);
    auto *sync = preferences ? widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences) : nullptr;
    const QString title = sync ? sync->text() : QString();
    if (preferences)
        preferences->close();
    settle();
    return title;
}

// The item `item` of the Sync tab's options menu (the button beside "CloudSync").
void chooseSyncOption(QWidget *preferences, const QString &item)
{
    ASSERT_NE(preferences, nullptr);
    auto *options = widgetNamed<QPushButton>(QStringLiteral("Sync options"), preferences);
    ASSERT_NE(options, nullptr);
    click(options);
    choosePoppedUpItem(item);
}

// Sync → plain click → "CloudSync (new)", then the question of this device's case: the first upload of
// its journal, or the download of the cloud's.
void turnCloudSyncOn(MainWindow *window, bool firstDevice)
{
    QWidget *preferences = openPreferencesSync(window);
    ASSERT_NE(preferences, nullptr);
    auto *sync = widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences);
    ASSERT_NE(sync, nullptr);
    ASSERT_EQ(sync->text(), QStringLiteral("None"));
    click(sync);
    answerAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"), QStringLiteral("CloudSync (new)"));
    if (firstDevice) {
        answerAlert(QStringLiteral("First Time CloudSync Upload"), QStringLiteral("Yes"));
        answerAlert(QStringLiteral("Finished Uploading Data to CloudSync"), QStringLiteral("OK"), 60000);
    } else {
        answerAlert(QStringLiteral("Sync with Existing Data?"), QStringLiteral("Yes"));
        answerAlert(QStringLiteral("Finished downloading data from CloudSync"), QStringLiteral("OK"), 60000);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == QStringLiteral("CloudSync"); }, 10000))
        << sync->text().toStdString();
    preferences->close();
    settle();
}

// Opens the contact's Logs tab; its list.
QAbstractItemView *openLogsOf(const QString &contact)
{
    clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), contact);
    click(widgetNamed<QPushButton>(QStringLiteral("Logs")));
    return widgetNamed<QAbstractItemView>(QStringLiteral("Logs"));
}

// The tab's "+", the note typed into the editor, Save.
void addLog(MainWindow *window, QAbstractItemView *logs, const QString &note)
{
    click(widgetNamed<QPushButton>(QStringLiteral("Add to Logs")));
    platform::ui::Sheet *editor = sheetOver(window);
    ASSERT_NE(editor, nullptr) << windowsOnShow();
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), note, false);
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window); }, 5000)) << windowsOnShow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(logs, note).isValid(); }, 5000))
        << rowTexts(logs).join(QLatin1String(" | ")).toStdString();
}

// The record editor on show, wherever it opened.
QWidget *editorOnShow()
{
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->isVisible())
            if (auto *found = top->findChild<MacAddEditCommonController *>(); found && found->isVisible())
                return found;
    return nullptr;
}

// Opens the log `note` in its editor, gives it the title `title` from the popover and saves.
void giveLogATitle(QAbstractItemView *logs, const QString &note, const QString &title)
{
    clickRow(logs, note);
    logs->setFocus();
    QTest::keyClick(logs, Qt::Key_Space);
    settle();
    QWidget *editor = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (editor = editorOnShow()) != nullptr; }, 5000)) << windowsOnShow();
    click(widgetNamed<QPushButton>(QStringLiteral("Title"), editor));
    QAbstractItemView *list = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QList<QWidget *> found = widgetsNamed(QStringLiteral("Titles"));
            list = found.isEmpty() ? nullptr : qobject_cast<QAbstractItemView *>(found.first());
            return list != nullptr;
        },
        3000));
    QModelIndex row;
    for (int r = 0; r < list->model()->rowCount(); ++r)
        if (list->model()->index(r, 0).data().toString() == title)
            row = list->model()->index(r, 0);
    ASSERT_TRUE(row.isValid()) << title.toStdString();
    activateWindowOf(list);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row).center());
    settle();
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    ASSERT_TRUE(QTest::qWaitFor([&] { return editorOnShow() == nullptr; }, 5000)) << windowsOnShow();
}

// The outgoing queue's rows not yet finished, read from the program's own store.
int pendingRows(AppDelegate *app)
{
    int pending = 0;
    const auto context = app->coreDataController()->managedObjectContext();
    for (platform::store::ManagedObject *object : context->executeFetchRequest(QDCloudProcessItem::fetchRequest()))
        if (auto *row = dynamic_cast<QDCloudProcessItem *>(object))
            pending += row->operationStatus() != QDCloudProcessItem::Finished ? 1 : 0;
    return pending;
}

bool contactsShow(const QString &name, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts"));
            return list && rowWithText(list, name).isValid();
        },
        timeoutMs);
}

void quitNow(MainWindow *window)
{
    QTimer::singleShot(0, window, [window] { chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Quit Quendel")); });
}

// This device follows the other one's changes: its own journal goes up first, then each of the other
// device's two rounds of changes comes down with "Refresh Data", and "View Incoming Data" is read at the end.
void followingDevice(MainWindow *window)
{
    addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    turnCloudSyncOn(window, true);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Each round comes down by the user's refresh, not by a push that might arrive half-way through a round.
    auto *injector = dynamic_cast<platform::cloud::FaultInjectingCloudService *>(
        QDCloudKitDatabaseInformation::containerWithIdentifier().get());
    ASSERT_NE(injector, nullptr);
    injector->setDropPushes(true);
    say(QStringLiteral("on"));

    for (const QString &round : {QStringLiteral("one"), QStringLiteral("two")}) {
        ASSERT_TRUE(parentSays(QStringLiteral("sync-") + round));
        QWidget *preferences = openPreferencesSync(window);
        chooseSyncOption(preferences, QStringLiteral("Refresh Data"));
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        preferences->close();
        settle();
        if (round == QStringLiteral("one")) {
            ASSERT_TRUE(contactsShow(QStringLiteral("Grace Hopper"), 30000)) << windowsOnShow();
        } else {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    QAbstractItemView *logs = openLogsOf(QStringLiteral("Grace Hopper"));
                    return logs && rowWithText(logs, QStringLiteral("Second call from the other desk")).isValid();
                },
                30000))
                << windowsOnShow();
        }
        say(QStringLiteral("synced ") + round);
    }

    QWidget *preferences = openPreferencesSync(window);
    chooseSyncOption(preferences, QStringLiteral("View Incoming Data"));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    platform::ui::Sheet *viewer = sheetOver(preferences);
    ASSERT_NE(viewer, nullptr) << windowsOnShow();
    EXPECT_EQ(viewer->accessibleName(), MacPreferencesIncomingCloudKitController::AccessibleName);
    auto *text = widgetNamed<QPlainTextEdit>(MacPreferencesIncomingCloudKitController::TextAccessibleName, viewer);
    ASSERT_NE(text, nullptr);
    screenshot(viewer, QStringLiteral("incoming-viewer"));
    QFile shown(QDir(signalsFolder()).filePath(QStringLiteral("incoming-viewer.txt")));
    ASSERT_TRUE(shown.open(QIODevice::WriteOnly));
    shown.write(text->toPlainText().toUtf8());
    shown.close();
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), viewer));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheetOver(preferences) == nullptr; }, 5000));
    preferences->close();
    settle();
    say(QStringLiteral("viewer read"));
}

// The other device joins the cloud, then makes two rounds of changes when the parent says so.
void changingDevice(AppDelegate *app, MainWindow *window)
{
    turnCloudSyncOn(window, false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(contactsShow(QStringLiteral("Ada Lovelace"), 10000));
    say(QStringLiteral("joined"));

    ASSERT_TRUE(parentSays(QStringLiteral("change-one")));
    addContactThroughTheSheet(window, QStringLiteral("Grace"), QStringLiteral("Hopper"));
    QAbstractItemView *logs = openLogsOf(QStringLiteral("Grace Hopper"));
    ASSERT_NE(logs, nullptr);
    addLog(window, logs, QStringLiteral("First call from the other desk"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pendingRows(app) == 0; }, 60000)) << pendingRows(app) << " rows left";
    say(QStringLiteral("sent one"));

    ASSERT_TRUE(parentSays(QStringLiteral("change-two")));
    logs = openLogsOf(QStringLiteral("Grace Hopper"));
    ASSERT_NE(logs, nullptr);
    giveLogATitle(logs, QStringLiteral("First call from the other desk"), QStringLiteral("Phone"));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    logs = openLogsOf(QStringLiteral("Grace Hopper"));
    addLog(window, logs, QStringLiteral("Second call from the other desk"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pendingRows(app) == 0; }, 60000)) << pendingRows(app) << " rows left";
    say(QStringLiteral("sent two"));
}

// The other device joins, then deletes the cloud data through its options menu when the parent says so.
void deletingDevice(MainWindow *window)
{
    turnCloudSyncOn(window, false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    say(QStringLiteral("joined"));
    ASSERT_TRUE(parentSays(QStringLiteral("delete")));
    QWidget *preferences = openPreferencesSync(window);
    chooseSyncOption(preferences, QStringLiteral("Delete CloudSync Data…"));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    answerAlert(QStringLiteral("Delete CloudSync Data"), QStringLiteral("Delete"));
    answerAlert(QStringLiteral("CloudSync Data Deleted"), QStringLiteral("OK"));
    preferences->close();
    settle();
    say(QStringLiteral("deleted"));
}

// This device's journal goes up as the first upload.
void journalInTheCloud(MainWindow *window)
{
    addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    QAbstractItemView *logs = openLogsOf(QStringLiteral("Ada Lovelace"));
    ASSERT_NE(logs, nullptr);
    addLog(window, logs, QStringLiteral("Met at the conference"));
    turnCloudSyncOn(window, true);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    say(QStringLiteral("on"));
}

// This device learns of the deletion when it next meets the cloud: by the user's "Refresh Data", by the
// upload of a log saved meanwhile, or by the sync of its next start. It is switched off and told why; its
// journal stays, and CloudSync can be turned on again as the message says.
void deletedUnderDevice(MainWindow *window, const QByteArray &way)
{
    QAbstractItemView *logs = nullptr;
    if (way != "restart") {
        journalInTheCloud(window);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    // The user's own step is to meet the deletion, not a push that another change of the cloud might send.
    if (way == "refresh" || way == "save") {
        auto *injector = dynamic_cast<platform::cloud::FaultInjectingCloudService *>(
            QDCloudKitDatabaseInformation::containerWithIdentifier().get());
        ASSERT_NE(injector, nullptr);
        injector->setDropPushes(true);
    }
    say(QStringLiteral("ready"));
    ASSERT_TRUE(parentSays(QStringLiteral("deleted")));
    if (way == "refresh") {
        QWidget *preferences = openPreferencesSync(window);
        chooseSyncOption(preferences, QStringLiteral("Refresh Data"));
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        preferences->close();
        settle();
    } else if (way == "save") {
        logs = openLogsOf(QStringLiteral("Ada Lovelace"));
        ASSERT_NE(logs, nullptr);
        addLog(window, logs, QStringLiteral("Written after the deletion"));
    }

    platform::ui::AlertDialog *told = alertOnShow(QStringLiteral("Turned Off iCloud Sync"), 60000);
    ASSERT_NE(told, nullptr) << "on show: " << alertsOnShow().join(QStringLiteral(" | ")).toStdString() << "; "
                             << windowsOnShow();
    say(QStringLiteral("told ") + told->spec().informativeText);
    screenshot(told, QStringLiteral("deleted-from-another-device-") + QString::fromLatin1(way));
    EXPECT_EQ(told->spec().effectiveButtonTitles(), QStringList{QStringLiteral("OK")});
    clickAlertButton(told, QStringLiteral("OK"));
    settle();
    // Told once, and nothing else on top of it.
    EXPECT_TRUE(alertsOnShow().isEmpty()) << alertsOnShow().join(QStringLiteral(" | ")).toStdString();
    say(QStringLiteral("sync button ") + syncButtonTitle(window));

    // The journal is all here, the log saved after the deletion too.
    EXPECT_TRUE(contactsShow(QStringLiteral("Ada Lovelace"), 5000));
    logs = openLogsOf(QStringLiteral("Ada Lovelace"));
    ASSERT_NE(logs, nullptr);
    QStringList notes = {QStringLiteral("Met at the conference")};
    if (way == "save")
        notes << QStringLiteral("Written after the deletion");
    for (const QString &note : notes)
        EXPECT_TRUE(rowWithText(logs, note).isValid()) << note.toStdString() << " not in: "
                                                        << rowTexts(logs).join(QLatin1String(" | ")).toStdString();
    screenshot(window, QStringLiteral("journal-after-cloud-deletion-") + QString::fromLatin1(way));
    say(QStringLiteral("journal kept"));

    // "Enable CloudSync to sync again": the cloud is empty, so this device's journal is its first upload.
    turnCloudSyncOn(window, true);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    say(QStringLiteral("on again"));
}

TEST(CloudSyncDeviceChild, Run)
{
    const QByteArray role = qgetenv(RoleVariable);
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the CloudSync devices roads";
    useHome(qEnvironmentVariable(HomeVariable));
    platform::ui::AlertPresenter::shared().setBlockingForbidden(true);

    ApplicationMain program;
    ASSERT_TRUE(program.start()) << program.exitCode();
    AppDelegate *app = program.delegate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isLaunchComplete(); }, 30000));
    MainWindow *window = app->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    settle();
    // The first start tells what is new; the user sends each message away.
    for (const QString &message : {AppDelegate::WhatsNewMessageTitle, MacContactsViewController::WhatsNewAlertTitle}) {
        if (platform::ui::AlertDialog *dialog = alertOnShow(message, 2000)) {
            const bool later = dialog->spec().effectiveButtonTitles().contains(QStringLiteral("Not now"));
            clickAlertButton(dialog, later ? QStringLiteral("Not now") : dialog->spec().effectiveButtonTitles().value(0));
        }
    }
    say(QStringLiteral("started"));

    if (role == "following")
        followingDevice(window);
    else if (role == "changing")
        changingDevice(app, window);
    else if (role == "deleting")
        deletingDevice(window);
    else if (role == "away")
        journalInTheCloud(window);
    else if (role.startsWith("deleted-under-"))
        deletedUnderDevice(window, role.mid(int(qstrlen("deleted-under-"))));

    quitNow(window);
    const int code = QApplication::exec();
    say(QStringLiteral("ended %1").arg(code));
}

using quendel::test::PostgresTestCluster;
enum class Backing { SQLite, PostgreSQL };

// One child process: the program of one device.
struct Device
{
    QString name;
    QProcess process;
    QString seen;
};

QString backingName(Backing backing)
{
    return backing == Backing::SQLite ? QStringLiteral("SQLite") : QStringLiteral("PostgreSQL");
}

class DevicesRoadTest : public ::testing::Test
{
protected:
    virtual Backing backing() const = 0;

    void SetUp() override
    {
        ASSERT_TRUE(m_homes.isValid() && m_shared.isValid());
        static int tests = 0;
        ++tests;
        if (backing() == Backing::PostgreSQL) {
            QString why;
            PostgresTestCluster *cluster = PostgresTestCluster::shared(&why);
            if (!cluster && PostgresTestCluster::required())
                FAIL() << "PostgreSQL backing required but not available: " << why.toStdString();
            if (!cluster)
                GTEST_SKIP() << "PostgreSQL backing not tested: " << why.toStdString();
            m_url = cluster->accountURL(QStringLiteral("devices_road%1").arg(tests));
        } else {
            m_url = QStringLiteral("sqlite:") + m_shared.filePath(QStringLiteral("cloud.sqlite"));
        }
        platform::core::QDError error;
        m_cloud = platform::cloud::CloudServiceFactory::openBacking(m_url, {}, &error);
        ASSERT_TRUE(m_cloud) << error.toString().toStdString();
        m_here.name = QStringLiteral("here");
        m_other.name = QStringLiteral("other");
    }

    void TearDown() override
    {
        for (Device *device : {&m_here, &m_other}) {
            if (device->process.state() != QProcess::NotRunning) {
                device->process.kill();
                device->process.waitForFinished(5000);
            }
        }
    }

    void start(Device &device, const QByteArray &role)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(RoleVariable), QString::fromLatin1(role));
        environment.insert(QString::fromLatin1(HomeVariable), m_homes.filePath(device.name));
        environment.insert(QString::fromLatin1(SignalsVariable), m_shared.path());
        environment.insert(QString::fromLatin1(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable), m_url);
        // The settings the user's devices share live beside the cloud: in the service on a server, in one
        // folder both devices see on the embedded file.
        if (backing() == Backing::PostgreSQL)
            environment.remove(QStringLiteral("QUENDEL_KVSTORE_FOLDER"));
        else
            environment.insert(QStringLiteral("QUENDEL_KVSTORE_FOLDER"), m_shared.filePath(QStringLiteral("kvstore")));
        device.process.setProcessEnvironment(environment);
        device.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        device.process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=CloudSyncDeviceChild.Run")});
        ASSERT_TRUE(device.process.waitForStarted(10000));
    }

    // The device's next line starting with `prefix`; empty when it ended or timed out first.
    static QString waitForLine(Device &device, const QString &prefix, int timeoutMs = 120000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            while (device.process.canReadLine()) {
                const QString line = QString::fromUtf8(device.process.readLine()).trimmed();
                device.seen += line + QLatin1Char('\n');
                if (line.startsWith(QStringLiteral("child: ") + prefix))
                    return line.mid(7);
            }
            if (device.process.state() == QProcess::NotRunning && !device.process.canReadLine())
                return QString();
            device.process.waitForReadyRead(100);
        }
        return QString();
    }

    static std::string story(const Device &device) { return (device.name + QStringLiteral(":\n") + device.seen).toStdString(); }

    void expectLine(Device &device, const QString &prefix)
    {
        ASSERT_FALSE(waitForLine(device, prefix).isEmpty()) << "waiting for \"" << prefix.toStdString() << "\"\n"
                                                            << story(m_here) << story(m_other);
    }

    // Waits for the device's end, which is to be a clean quit.
    void expectCleanEnd(Device &device)
    {
        EXPECT_EQ(waitForLine(device, QStringLiteral("ended")), QStringLiteral("ended 0")) << story(device);
        ASSERT_TRUE(device.process.waitForFinished(30000));
        EXPECT_EQ(device.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(device.process.exitCode(), 0) << story(device);
    }

    void signal(const QString &step)
    {
        QFile file(QDir(m_shared.path()).filePath(step));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    // Every record of the private zone, as another client reads them; empty when the zone is gone.
    QList<Record> cloudRecords()
    {
        QList<Record> records;
        platform::cloud::ChangeToken token;
        for (;;) {
            const auto changes = m_cloud->fetchZoneChanges(DatabaseScope::Private,
                                                           RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName), token);
            if (!changes.error.isNull())
                break;
            records << changes.changedRecords;
            token = changes.changeToken;
            if (!changes.moreComing)
                break;
        }
        return records;
    }

    QString recordName(const QString &type, const QString &key, const QString &text)
    {
        QStringList names;
        for (const Record &record : cloudRecords())
            if (record.recordType() == type && record.value(key).toString() == text)
                names << record.recordID().recordName();
        EXPECT_EQ(names.size(), 1) << type.toStdString() << " " << text.toStdString();
        return names.value(0);
    }

    QString readShared(const QString &name)
    {
        return QString::fromUtf8(readFile(QDir(m_shared.path()).filePath(name)));
    }

    QTemporaryDir m_homes;
    QTemporaryDir m_shared;
    QString m_url;
    std::shared_ptr<platform::cloud::SqlCloudService> m_cloud;
    Device m_here;
    Device m_other;
};

// The lines of the incoming viewer, top to bottom, each as (line number, text after the time stamp).
struct ViewerLine
{
    qsizetype at;
    QString text;
};

class CloudSyncIncomingRoadsTest : public DevicesRoadTest, public ::testing::WithParamInterface<Backing>
{
protected:
    Backing backing() const override { return GetParam(); }
};

TEST_P(CloudSyncIncomingRoadsTest, TheViewerListsTheOtherDevicesChangesNewestFirst)
{
    start(m_here, "following");
    expectLine(m_here, QStringLiteral("on"));
    start(m_other, "changing");
    expectLine(m_other, QStringLiteral("joined"));

    signal(QStringLiteral("change-one"));
    expectLine(m_other, QStringLiteral("sent one"));
    signal(QStringLiteral("sync-one"));
    expectLine(m_here, QStringLiteral("synced one"));
    signal(QStringLiteral("change-two"));
    expectLine(m_other, QStringLiteral("sent two"));
    expectCleanEnd(m_other);
    signal(QStringLiteral("sync-two"));
    expectLine(m_here, QStringLiteral("viewer read"));
    expectCleanEnd(m_here);

    const QString grace = recordName(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Grace"));
    const QString firstLog = recordName(QStringLiteral("Log"), QStringLiteral("logNote"), QStringLiteral("First call from the other desk"));
    const QString secondLog = recordName(QStringLiteral("Log"), QStringLiteral("logNote"), QStringLiteral("Second call from the other desk"));
    ASSERT_FALSE(grace.isEmpty() || firstLog.isEmpty() || secondLog.isEmpty());

    // Each line is the time it came and what came, "<date>| <text>"; the blank first line is the log
    // file's closing line break.
    const QStringList lines = readShared(QStringLiteral("incoming-viewer.txt")).split(QLatin1Char('\n'));
    const std::string shown = lines.join(QLatin1Char('\n')).toStdString();
    static const QRegularExpression column(QStringLiteral("^(\\S.*\\d)\\| (.+)$"));
    QList<ViewerLine> entries;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines.at(i).isEmpty()) {
            EXPECT_EQ(i, 0) << shown;
            continue;
        }
        const QRegularExpressionMatch match = column.match(lines.at(i));
        ASSERT_TRUE(match.hasMatch()) << "line " << i << ": " << lines.at(i).toStdString();
        entries.append({i, match.captured(2)});
    }
    const auto lineOf = [&](const QString &text) -> qsizetype {
        for (const ViewerLine &entry : entries)
            if (entry.text == text)
                return entry.at;
        return -1;
    };
    const qsizetype graceCreated = lineOf(QStringLiteral("%% Created ") + grace + QStringLiteral(" %%"));
    const qsizetype firstCreated = lineOf(QStringLiteral("%% Created ") + firstLog + QStringLiteral(" %%"));
    const qsizetype firstUpdated = lineOf(QStringLiteral("%% CKFetchRecordZoneChangesOperation: updated object: ") + firstLog);
    const qsizetype secondCreated = lineOf(QStringLiteral("%% Created ") + secondLog + QStringLiteral(" %%"));
    for (qsizetype at : {graceCreated, firstCreated, firstUpdated, secondCreated})
        ASSERT_GE(at, 0) << shown;
    // Newest first: the second round's changes above the first round's.
    EXPECT_LT(std::max(firstUpdated, secondCreated), std::min(graceCreated, firstCreated)) << shown;

    // The newest line is the end of the last sync, the user's second refresh; every change lies inside a
    // sync, under the line of its end and above the line of its start.
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_TRUE(entries.first().text.startsWith(QStringLiteral("DataSync completed - "))) << shown;
    for (qsizetype change : {graceCreated, firstCreated, firstUpdated, secondCreated}) {
        qsizetype end = -1, begin = -1;
        for (const ViewerLine &entry : entries) {
            if (entry.at < change && entry.text.startsWith(QStringLiteral("DataSync completed - ")))
                end = entry.at;
            if (entry.at > change && begin < 0 && entry.text == QStringLiteral("QDCloudDataSyncOperation - started sync"))
                begin = entry.at;
        }
        EXPECT_GE(end, 0) << "no sync end above line " << change << "\n" << shown;
        EXPECT_GE(begin, 0) << "no sync start below line " << change << "\n" << shown;
    }
}

// How this device meets the deleted cloud: the user's "Refresh Data", the upload of a log saved meanwhile, or
// the sync of its next start. No push comes: the deletion removes the account's subscriptions first.
class CloudSyncDeletedElsewhereRoadsTest : public DevicesRoadTest,
                                           public ::testing::WithParamInterface<std::tuple<Backing, const char *>>
{
protected:
    Backing backing() const override { return std::get<0>(GetParam()); }
    QByteArray way() const { return QByteArray(std::get<1>(GetParam())); }
};

TEST_P(CloudSyncDeletedElsewhereRoadsTest, SwitchesThisDeviceOffAndKeepsItsJournal)
{
    // Away: this device is not running while the other one deletes, and meets the deletion when it starts.
    const bool away = way() == "restart";
    start(m_here, away ? QByteArray("away") : "deleted-under-" + way());
    expectLine(m_here, QStringLiteral("on"));
    if (away)
        expectCleanEnd(m_here);
    if (!away)
        expectLine(m_here, QStringLiteral("ready"));
    start(m_other, "deleting");
    expectLine(m_other, QStringLiteral("joined"));
    signal(QStringLiteral("delete"));
    expectLine(m_other, QStringLiteral("deleted"));
    expectCleanEnd(m_other);
    EXPECT_TRUE(cloudRecords().isEmpty());
    signal(QStringLiteral("deleted"));
    if (away) {
        m_here.seen.clear();
        start(m_here, "deleted-under-" + way());
    }

    EXPECT_EQ(waitForLine(m_here, QStringLiteral("told")), QStringLiteral("told ") + DeletedElsewhere) << story(m_here);
    EXPECT_EQ(waitForLine(m_here, QStringLiteral("sync button")), QStringLiteral("sync button None")) << story(m_here);
    expectLine(m_here, QStringLiteral("journal kept"));
    expectLine(m_here, QStringLiteral("on again"));
    expectCleanEnd(m_here);

    // The cloud holds this device's journal again.
    EXPECT_FALSE(recordName(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Ada")).isEmpty());
    EXPECT_FALSE(recordName(QStringLiteral("Log"), QStringLiteral("logNote"), QStringLiteral("Met at the conference")).isEmpty());
    if (way() == "save")
        EXPECT_FALSE(
            recordName(QStringLiteral("Log"), QStringLiteral("logNote"), QStringLiteral("Written after the deletion")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Backings, CloudSyncIncomingRoadsTest, ::testing::Values(Backing::SQLite, Backing::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backing> &info) {
                             return backingName(info.param).toStdString();
                         });

INSTANTIATE_TEST_SUITE_P(BackingsAndWays, CloudSyncDeletedElsewhereRoadsTest,
                         ::testing::Combine(::testing::Values(Backing::SQLite, Backing::PostgreSQL),
                                            ::testing::Values("refresh", "save", "restart")),
                         [](const ::testing::TestParamInfo<std::tuple<Backing, const char *>> &info) {
                             return (backingName(std::get<0>(info.param)) + QLatin1Char('_') +
                                     QString::fromLatin1(std::get<1>(info.param)))
                                 .toStdString();
                         });

} // namespace
