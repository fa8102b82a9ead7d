// CloudSync as a real program keeps it: the application runs in a child process (this test program run again
// with a role and its own home), finds its cloud service through QUENDEL_CLOUD_URL and acts as a user through
// the Preferences, the contact page and the sheets. The parent is a second, raw client of the same service, the
// user's other device: it reads and changes the cloud records, starts and kills the children, and reads the
// files they leave. Every case runs on the embedded SQLite file and on a private PostgreSQL server.

#include "RoadsFixture.h"

#include "ApplicationMain.h"
#include "Mac/Contacts/MacContactsViewController.h"
#include "Mac/Journal/MacAddEditCommonController.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "tests/platform/cloud/PostgresTestCluster.h"

#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QuendelModel.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"
#include "platform/core/Clock.h"
#include "platform/core/StandardPaths.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/Model.h"
#include "platform/store/StoreCoordinator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <iostream>

using namespace roads;
using platform::cloud::DatabaseScope;
using platform::cloud::FieldValue;
using platform::cloud::Record;
using platform::cloud::RecordZoneID;

namespace {

constexpr const char *RoleVariable = "QUENDEL_CLOUDSYNC_ROAD_ROLE";
constexpr const char *HomeVariable = "QUENDEL_CLOUDSYNC_ROAD_HOME";
// A folder the parent writes its go-aheads into, one empty file per step.
constexpr const char *SignalsVariable = "QUENDEL_CLOUDSYNC_ROAD_SIGNALS";

const QString ParentsNote = QStringLiteral("Agreed on the new date (from the laptop)");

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

void answerAlert(const QString &message, const QString &button, int timeoutMs = 30000)
{
    platform::ui::AlertDialog *dialog = alertOnShow(message, timeoutMs);
    ASSERT_NE(dialog, nullptr) << "no alert \"" << message.toStdString() << "\"; on show: "
                               << alertsOnShow().join(QStringLiteral(" | ")).toStdString() << "; " << windowsOnShow();
    for (int i = 0; i < dialog->buttonCount(); ++i) {
        QPushButton *candidate = dialog->button(i);
        if (candidate && candidate->text() == button) {
            ASSERT_TRUE(candidate->isEnabled()) << button.toStdString() << " is disabled";
            QTest::mouseClick(candidate, Qt::LeftButton);
            settle();
            return;
        }
    }
    FAIL() << "no button " << button.toStdString() << " in \"" << message.toStdString() << "\"";
}

// Waits for the parent's go-ahead named `step`.
bool parentSays(const QString &step, int timeoutMs = 60000)
{
    const QString path = QDir(qEnvironmentVariable(SignalsVariable)).filePath(step);
    return QTest::qWaitFor([&] { return QFile::exists(path); }, timeoutMs);
}

// Opens the contact's Logs tab; its list.
QAbstractItemView *openLogsOf(const QString &contact)
{
    clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), contact);
    click(widgetNamed<QPushButton>(QStringLiteral("Logs")));
    return widgetNamed<QAbstractItemView>(QStringLiteral("Logs"));
}

// Clicks the editor's `button` and the row `text` of the list it pops up.
void pickFromPopover(QWidget *editor, const QString &button, const QString &listName, const QString &text)
{
    click(widgetNamed<QPushButton>(button, editor));
    QAbstractItemView *list = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QList<QWidget *> found = widgetsNamed(listName);
        list = found.isEmpty() ? nullptr : qobject_cast<QAbstractItemView *>(found.first());
        return list != nullptr;
    }, 3000));
    QModelIndex row;
    for (int r = 0; r < list->model()->rowCount(); ++r)
        if (list->model()->index(r, 0).data().toString() == text)
            row = list->model()->index(r, 0);
    ASSERT_TRUE(row.isValid()) << text.toStdString();
    activateWindowOf(list);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row).center());
    settle();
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

void saveEditor(MainWindow *window, platform::ui::Sheet *editor)
{
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window); }, 5000)) << windowsOnShow();
}

// The tab's "+", the note typed into the editor, and a title from its popover when one is given.
void addLog(MainWindow *window, QAbstractItemView *logs, const QString &note, const QString &title = {})
{
    click(widgetNamed<QPushButton>(QStringLiteral("Add to Logs")));
    platform::ui::Sheet *editor = sheetOver(window);
    ASSERT_NE(editor, nullptr) << windowsOnShow();
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), note, false);
    if (!title.isEmpty())
        pickFromPopover(editor, QStringLiteral("Title"), QStringLiteral("Titles"), title);
    saveEditor(window, editor);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(logs, note).isValid(); }, 5000))
        << rowTexts(logs).join(QLatin1String(" | ")).toStdString();
}

// Preferences → Sync → the plain click's "CloudSync (new)" → "First Time CloudSync Upload" → Yes, to the
// end of the upload.
void turnCloudSyncOn(MainWindow *window)
{
    chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Preferences…"));
    QWidget *preferences = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QList<QWidget *> found = widgetsNamed(QStringLiteral("Preferences"));
        preferences = found.isEmpty() ? nullptr : found.first();
        return preferences != nullptr;
    }, 5000));
    auto *tabs = widgetNamed<QTabWidget>(QStringLiteral("Preferences panes"), preferences);
    ASSERT_NE(tabs, nullptr);
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == QStringLiteral("Sync")) {
            activateWindowOf(tabs->tabBar());
            QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(i).center());
            settle();
        }
    }
    auto *sync = widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences);
    ASSERT_NE(sync, nullptr);
    ASSERT_EQ(sync->text(), QStringLiteral("None"));
    click(sync);
    answerAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"), QStringLiteral("CloudSync (new)"));
    answerAlert(QStringLiteral("First Time CloudSync Upload"), QStringLiteral("Yes"));
    ASSERT_NE(alertOnShow(QStringLiteral("Finished Uploading Data to CloudSync"), 60000), nullptr)
        << alertsOnShow().join(QStringLiteral(" | ")).toStdString();
    answerAlert(QStringLiteral("Finished Uploading Data to CloudSync"), QStringLiteral("OK"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == QStringLiteral("CloudSync"); }, 10000))
        << sync->text().toStdString();
    screenshot(preferences, QStringLiteral("cloudsync-turned-on"));
    screenshot(window, QStringLiteral("cloudsync-turned-on-window"));
    preferences->close();
    settle();
}

// The fault injector in front of the service this program opened.
platform::cloud::FaultInjectingCloudService *injector()
{
    return dynamic_cast<platform::cloud::FaultInjectingCloudService *>(
        QDCloudKitDatabaseInformation::containerWithIdentifier().get());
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

// The system's clock, to the millisecond as the program reads it, moved ahead when a road says time has passed.
class AheadClock final : public platform::core::Clock
{
public:
    QDateTime utcNow() const override { return m_system.utcNow().addMSecs(m_aheadMs.load()); }
    qint64 monotonicNowMs() const override { return m_system.monotonicNowMs() + m_aheadMs.load(); }
    void moveAheadSeconds(qint64 seconds) { m_aheadMs += seconds * 1000; }

private:
    platform::core::SystemClock m_system;
    std::atomic<qint64> m_aheadMs{0};
};

void quitNow(MainWindow *window)
{
    QTimer::singleShot(0, window, [window] { chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Quit Quendel")); });
}

TEST(CloudSyncComputerChild, Run)
{
    const QByteArray role = qgetenv(RoleVariable);
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the CloudSync computer roads";
    useHome(qEnvironmentVariable(HomeVariable));
    platform::ui::AlertPresenter::shared().setBlockingForbidden(true);
    // The activation's poll asks the cloud again only some minutes after the last sync: the user is away
    // that long when this clock is moved ahead.
    auto clock = std::make_shared<AheadClock>();
    platform::core::Clock::setCurrent(clock);

    ApplicationMain program;
    ASSERT_TRUE(program.start()) << program.exitCode();
    AppDelegate *app = program.delegate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isLaunchComplete(); }, 30000));
    MainWindow *window = app->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    settle();
    // The first starts tell what is new; the user sends each message away.
    for (const QString &message : {AppDelegate::WhatsNewMessageTitle, MacContactsViewController::WhatsNewAlertTitle}) {
        if (platform::ui::AlertDialog *dialog = alertOnShow(message, 2000)) {
            const bool later = dialog->spec().effectiveButtonTitles().contains(QStringLiteral("Not now"));
            answerAlert(message, later ? QStringLiteral("Not now") : dialog->spec().effectiveButtonTitles().value(0));
        }
    }
    say(QStringLiteral("started"));

    if (role == "turn-on") {
        // A journal with references: a contact, and a log of hers with a title.
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        addContactThroughTheSheet(window, QStringLiteral("Grace"), QStringLiteral("Hopper"));
        QAbstractItemView *logs = openLogsOf(QStringLiteral("Ada Lovelace"));
        ASSERT_NE(logs, nullptr);
        addLog(window, logs, QStringLiteral("First call about the engine"), QStringLiteral("Phone"));
        turnCloudSyncOn(window);
        say(QStringLiteral("uploaded"));
    } else if (role == "log-note-and-title") {
        QAbstractItemView *logs = openLogsOf(QStringLiteral("Grace Hopper"));
        ASSERT_NE(logs, nullptr);
        addLog(window, logs, QStringLiteral("Talked about compilers"));
        say(QStringLiteral("log added"));
        // The other device has saved a newer note of this log meanwhile; here the user gives it a title.
        ASSERT_TRUE(parentSays(QStringLiteral("note-saved")));
        clickRow(logs, QStringLiteral("Talked about compilers"));
        logs->setFocus();
        QTest::keyClick(logs, Qt::Key_Space);
        settle();
        // The log opens in its editor beside the list.
        QWidget *editor = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (editor = editorOnShow()) != nullptr; }, 5000)) << windowsOnShow();
        pickFromPopover(editor, QStringLiteral("Title"), QStringLiteral("Titles"), QStringLiteral("Phone"));
        click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
        ASSERT_TRUE(QTest::qWaitFor([&] { return editorOnShow() == nullptr; }, 5000)) << windowsOnShow();
        say(QStringLiteral("title edited"));
        // Away for a while, then back: the activation's sync brings the other device's note.
        ASSERT_TRUE(parentSays(QStringLiteral("merged")));
        emit qApp->applicationStateChanged(Qt::ApplicationInactive);
        settle();
        clock->moveAheadSeconds(20 * 60);
        emit qApp->applicationStateChanged(Qt::ApplicationActive);
        settle();
        logs = openLogsOf(QStringLiteral("Grace Hopper"));
        ASSERT_NE(logs, nullptr);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                logs = widgetNamed<QAbstractItemView>(QStringLiteral("Logs"));
                return logs && rowWithText(logs, ParentsNote).isValid();
            },
            30000))
            << (logs ? rowTexts(logs).join(QLatin1String(" | ")).toStdString() : std::string("no Logs list"));
        say(QStringLiteral("shows the note"));
    } else if (role == "held-upload") {
        // The service keeps the next upload as running and never answers it, as when the network drops
        // after the request went out.
        ASSERT_NE(injector(), nullptr);
        platform::cloud::FaultRule hold;
        hold.operation = platform::cloud::CloudOperationKind::ModifyRecords;
        hold.holdLongLived = true;
        hold.count = -1;
        injector()->addRule(hold);
        addContactThroughTheSheet(window, QStringLiteral("Held"), QStringLiteral("Upload"));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !injector()->longLivedOperationIDs(nullptr).isEmpty(); }, 30000));
        say(QStringLiteral("held"));
        // The parent kills this program here.
        QTest::qWait(60000);
    } else if (role == "wait-for-queue") {
        ASSERT_TRUE(QTest::qWaitFor([&] { return pendingRows(app) == 0; }, 60000)) << pendingRows(app) << " rows left";
        say(QStringLiteral("queue empty"));
    } else if (role == "unreachable") {
        ASSERT_NE(injector(), nullptr);
        injector()->setUnreachable(true);
        settle();
        addContactThroughTheSheet(window, QStringLiteral("Offline"), QStringLiteral("Olga"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return pendingRows(app) > 0; }, 10000));
        // Some seconds of waiting: the rows stay while the service cannot be reached.
        QTest::qWait(3000);
        say(QStringLiteral("waiting %1").arg(pendingRows(app)));
        ASSERT_TRUE(parentSays(QStringLiteral("reachable")));
        injector()->setUnreachable(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pendingRows(app) == 0; }, 60000)) << pendingRows(app) << " rows left";
        say(QStringLiteral("sent"));
    }

    quitNow(window);
    const int code = QApplication::exec();
    say(QStringLiteral("ended %1").arg(code));
}

using quendel::test::PostgresTestCluster;
enum class Backing { SQLite, PostgreSQL };

// One object of the store that goes to the cloud.
struct StoredRecord
{
    QString entity;
    QString cloudID;
};

class CloudSyncComputersRoadsTest : public ::testing::TestWithParam<Backing>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_homes.isValid() && m_shared.isValid());
        static int tests = 0;
        ++tests;
        if (GetParam() == Backing::PostgreSQL) {
            QString why;
            PostgresTestCluster *cluster = PostgresTestCluster::shared(&why);
            if (!cluster && PostgresTestCluster::required())
                FAIL() << "PostgreSQL backing required but not available: " << why.toStdString();
            if (!cluster)
                GTEST_SKIP() << "PostgreSQL backing not tested: " << why.toStdString();
            m_url = cluster->accountURL(QStringLiteral("device_road%1").arg(tests));
        } else {
            m_url = QStringLiteral("sqlite:") + m_shared.filePath(QStringLiteral("cloud.sqlite"));
        }
        platform::core::QDError error;
        m_cloud = platform::cloud::CloudServiceFactory::openBacking(m_url, {}, &error);
        ASSERT_TRUE(m_cloud) << error.toString().toStdString();
    }

    void TearDown() override
    {
        if (m_child.state() != QProcess::NotRunning) {
            m_child.kill();
            m_child.waitForFinished(5000);
        }
    }

    QString home() const { return m_homes.filePath(QStringLiteral("device")); }

    void startChild(const char *role)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(RoleVariable), QString::fromLatin1(role));
        environment.insert(QString::fromLatin1(HomeVariable), home());
        environment.insert(QString::fromLatin1(SignalsVariable), m_shared.path());
        environment.insert(QString::fromLatin1(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable), m_url);
        environment.remove(QStringLiteral("QUENDEL_KVSTORE_FOLDER"));
        m_child.setProcessEnvironment(environment);
        m_child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=CloudSyncComputerChild.Run")});
        ASSERT_TRUE(m_child.waitForStarted(10000));
    }

    // The child's next line starting with `prefix`; empty when it ended or timed out first.
    QString waitForLine(const QString &prefix, int timeoutMs = 90000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            while (m_child.canReadLine()) {
                const QString line = QString::fromUtf8(m_child.readLine()).trimmed();
                m_seen += line + QLatin1Char('\n');
                if (line.startsWith(QStringLiteral("child: ") + prefix))
                    return line.mid(7);
            }
            if (m_child.state() == QProcess::NotRunning && !m_child.canReadLine())
                return QString();
            m_child.waitForReadyRead(100);
        }
        return QString();
    }

    // Waits for the child's end, which is to be a clean quit.
    void expectCleanEnd()
    {
        EXPECT_EQ(waitForLine(QStringLiteral("ended")), QStringLiteral("ended 0")) << m_seen.toStdString();
        ASSERT_TRUE(m_child.waitForFinished(30000));
        EXPECT_EQ(m_child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_child.exitCode(), 0) << m_seen.toStdString();
    }

    // Runs a child whose role needs nothing from the parent, to its end; false when it did not say `last`.
    bool runChild(const char *role, const QString &last)
    {
        startChild(role);
        const bool said = !waitForLine(last).isEmpty();
        EXPECT_TRUE(said) << role << ": " << m_seen.toStdString();
        expectCleanEnd();
        return said && !::testing::Test::HasFailure();
    }

    void signalChild(const QString &step)
    {
        QFile file(QDir(m_shared.path()).filePath(step));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    // Every record of the private zone, by record name, as the other device reads them.
    QHash<QString, Record> cloudRecords()
    {
        QHash<QString, Record> records;
        platform::cloud::ChangeToken token;
        for (;;) {
            const auto changes = m_cloud->fetchZoneChanges(DatabaseScope::Private,
                                                           RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName), token);
            EXPECT_TRUE(changes.error.isNull()) << changes.error.toString().toStdString();
            if (!changes.error.isNull())
                break;
            for (const Record &record : changes.changedRecords)
                records.insert(record.recordID().recordName(), record);
            token = changes.changeToken;
            if (!changes.moreComing)
                break;
        }
        return records;
    }

    // The store file the child left, read as a fresh program would.
    struct StoreFile
    {
        std::shared_ptr<platform::store::ManagedObjectModel> model;
        std::shared_ptr<platform::store::StoreCoordinator> coordinator;
        platform::store::ContextPtr context;
    };
    StoreFile openStore()
    {
        StoreFile store;
        const QString path = QDir(home()).filePath(QStringLiteral("data/") + platform::core::StandardPaths::DataFolderName +
                                                   QStringLiteral("/Quendel.sqlite"));
        store.model = QuendelModel::create();
        store.coordinator = std::make_shared<platform::store::StoreCoordinator>(store.model);
        platform::core::QDError error;
        EXPECT_TRUE(store.coordinator->addPersistentStore(platform::store::StoreType::SQLite, path, {}, &error))
            << error.toString().toStdString();
        store.context =
            platform::store::ManagedObjectContext::create(platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
        store.context->setPersistentStoreCoordinator(store.coordinator);
        return store;
    }

    // Every object of the child's store that syncs.
    QList<StoredRecord> storedRecords()
    {
        StoreFile store = openStore();
        QList<StoredRecord> records;
        for (const auto &entity : store.model->entities()) {
            if (!entity->attribute(QStringLiteral("cloudKitID")))
                continue;
            platform::core::QDError error;
            for (platform::store::ManagedObject *object :
                 store.context->executeFetchRequest(platform::store::FetchRequest(entity->name()), &error))
                records.append({entity->name(), object->value(QStringLiteral("cloudKitID")).toString()});
        }
        return records;
    }

    // The outgoing queue of the child's store, as "<status>" per row.
    QStringList queueStatuses()
    {
        StoreFile store = openStore();
        QStringList statuses;
        for (platform::store::ManagedObject *object : store.context->executeFetchRequest(QDCloudProcessItem::fetchRequest()))
            if (auto *row = dynamic_cast<QDCloudProcessItem *>(object))
                statuses << row->itemStatusString() + QLatin1Char(' ') + row->objectCloudID();
        return statuses;
    }

    // The zone holds every record of the store under its cloud identifier, and each reference of a record
    // names a record of the zone.
    void expectCloudHoldsTheStore()
    {
        const QHash<QString, Record> cloud = cloudRecords();
        QStringList missing;
        const QList<StoredRecord> stored = storedRecords();
        for (const StoredRecord &record : stored) {
            if (record.cloudID.isEmpty())
                missing << record.entity + QStringLiteral(" without a cloud identifier");
            else if (!cloud.contains(record.cloudID))
                missing << record.cloudID;
            else
                EXPECT_EQ(cloud.value(record.cloudID).recordType(), record.entity) << record.cloudID.toStdString();
        }
        EXPECT_TRUE(missing.isEmpty()) << "not in the cloud: " << missing.join(QStringLiteral(", ")).toStdString();
        EXPECT_EQ(cloud.size(), stored.size());
        QStringList dangling;
        for (const Record &record : cloud) {
            for (const QString &key : record.allKeys()) {
                const FieldValue value = record.value(key);
                QList<platform::cloud::Reference> references;
                if (value.kind() == FieldValue::Kind::Reference)
                    references << value.toReference();
                else if (value.kind() == FieldValue::Kind::ReferenceList)
                    references = value.toReferenceList();
                for (const platform::cloud::Reference &reference : references)
                    if (!cloud.contains(reference.recordID().recordName()))
                        dangling << record.recordID().recordName() + QLatin1Char('.') + key + QStringLiteral(" → ") +
                                        reference.recordID().recordName();
            }
        }
        EXPECT_TRUE(dangling.isEmpty()) << dangling.join(QStringLiteral(", ")).toStdString();
    }

    QList<Record> cloudRecordsWhere(const QString &type, const QString &key, const QString &text)
    {
        QList<Record> found;
        for (const Record &record : cloudRecords())
            if (record.recordType() == type && record.value(key).toString() == text)
                found << record;
        return found;
    }

    void turnOn() { ASSERT_TRUE(runChild("turn-on", QStringLiteral("uploaded"))); }

    QTemporaryDir m_homes;
    QTemporaryDir m_shared;
    QString m_url;
    std::shared_ptr<platform::cloud::SqlCloudService> m_cloud;
    QProcess m_child;
    QString m_seen;
};

TEST_P(CloudSyncComputersRoadsTest, TurningCloudSyncOnPutsEveryRecordOfTheJournalInTheCloud)
{
    turnOn();
    expectCloudHoldsTheStore();
    // The log's title and contact are references to records the zone holds.
    const QList<Record> logs = cloudRecordsWhere(QStringLiteral("Log"), QStringLiteral("logNote"),
                                                 QStringLiteral("First call about the engine"));
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs.first().value(QStringLiteral("person")).kind(), FieldValue::Kind::Reference);
    EXPECT_EQ(logs.first().value(QStringLiteral("title")).kind(), FieldValue::Kind::Reference);
}

TEST_P(CloudSyncComputersRoadsTest, ANoteSavedOnTheOtherDeviceAndATitleGivenHereBothEndInTheCloudAndOnScreen)
{
    turnOn();
    startChild("log-note-and-title");
    ASSERT_FALSE(waitForLine(QStringLiteral("log added")).isEmpty()) << m_seen.toStdString();

    // The new log goes up on its own.
    QList<Record> found;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            found = cloudRecordsWhere(QStringLiteral("Log"), QStringLiteral("logNote"), QStringLiteral("Talked about compilers"));
            return found.size() == 1;
        },
        30000));
    const platform::cloud::RecordID logID = found.first().recordID();

    // The other device saves a newer note of it.
    Record edited = found.first();
    edited.setValue(QStringLiteral("logNote"), ParentsNote);
    edited.setValue(QStringLiteral("modifiedAt"), QDateTime::currentDateTimeUtc());
    platform::cloud::ModifyRecordsRequest request;
    request.recordsToSave = {edited};
    const auto saved = m_cloud->modifyRecords(request);
    ASSERT_TRUE(saved.error.isNull()) << saved.error.toString().toStdString();
    signalChild(QStringLiteral("note-saved"));
    ASSERT_FALSE(waitForLine(QStringLiteral("title edited")).isEmpty()) << m_seen.toStdString();

    // The cloud ends with both: the other device's note and the title given here.
    Record merged;
    const bool both = QTest::qWaitFor(
        [&] {
            const auto fetched = m_cloud->fetchRecords(DatabaseScope::Private, {logID});
            if (!fetched.error.isNull() || fetched.records.isEmpty())
                return false;
            merged = fetched.records.first();
            return merged.value(QStringLiteral("title")).kind() == FieldValue::Kind::Reference &&
                   merged.value(QStringLiteral("logNote")).toString() == ParentsNote;
        },
        30000);
    EXPECT_TRUE(both) << "note: " << merged.value(QStringLiteral("logNote")).toString().toStdString()
                      << ", title kind: " << int(merged.value(QStringLiteral("title")).kind());
    signalChild(QStringLiteral("merged"));
    EXPECT_FALSE(waitForLine(QStringLiteral("shows the note")).isEmpty()) << m_seen.toStdString();
    expectCleanEnd();
    expectCloudHoldsTheStore();
}

TEST_P(CloudSyncComputersRoadsTest, AProgramKilledDuringAnUploadSendsEachRecordOnceWhenStartedAgain)
{
    turnOn();
    startChild("held-upload");
    ASSERT_FALSE(waitForLine(QStringLiteral("held")).isEmpty()) << m_seen.toStdString();
    ::kill(pid_t(m_child.processId()), SIGKILL);
    ASSERT_TRUE(m_child.waitForFinished(20000));
    EXPECT_EQ(m_child.exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(cloudRecordsWhere(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Held")).isEmpty());

    ASSERT_TRUE(runChild("wait-for-queue", QStringLiteral("queue empty")));
    for (const QString &row : queueStatuses())
        EXPECT_TRUE(row.startsWith(QStringLiteral("Finished"))) << row.toStdString();
    EXPECT_EQ(cloudRecordsWhere(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Held")).size(), 1);
    expectCloudHoldsTheStore();
}

TEST_P(CloudSyncComputersRoadsTest, SavesWaitWhileTheServiceCannotBeReachedAndGoOnceItCan)
{
    turnOn();
    startChild("unreachable");
    const QString waiting = waitForLine(QStringLiteral("waiting"));
    ASSERT_FALSE(waiting.isEmpty()) << m_seen.toStdString();
    EXPECT_NE(waiting, QStringLiteral("waiting 0"));
    EXPECT_TRUE(cloudRecordsWhere(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Offline")).isEmpty());
    signalChild(QStringLiteral("reachable"));
    EXPECT_FALSE(waitForLine(QStringLiteral("sent")).isEmpty()) << m_seen.toStdString();
    expectCleanEnd();
    EXPECT_EQ(cloudRecordsWhere(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Offline")).size(), 1);
    for (const QString &row : queueStatuses())
        EXPECT_TRUE(row.startsWith(QStringLiteral("Finished"))) << row.toStdString();
    expectCloudHoldsTheStore();
}

INSTANTIATE_TEST_SUITE_P(Backings, CloudSyncComputersRoadsTest, ::testing::Values(Backing::SQLite, Backing::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backing> &info) {
                             return std::string(info.param == Backing::SQLite ? "SQLite" : "PostgreSQL");
                         });

} // namespace
