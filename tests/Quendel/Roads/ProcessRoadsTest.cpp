// The program as separate processes, as a desktop runs it: ended by a signal from the session or a
// terminal, and started a second time on the same data folder. Each child is this test program run again
// with one role; it starts the application as main does (ApplicationMain) in the parent's home and acts as
// a user. The parent only sends signals, starts processes and reads the files they leave.

#include "RoadsFixture.h"

#include "ApplicationMain.h"

#include "Classes/SingleInstanceGuard.h"

#include "QuendelKit/Entities/DeferredFileRemoval.h"
#include "QuendelKit/Entities/Phones.h"
#include "QuendelKit/QuendelModel.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/StandardPaths.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QPushButton>
#include <QToolButton>

#include <csignal>
#include <unistd.h>
#include <functional>
#include <iostream>

using namespace roads;

namespace {

constexpr const char *RoleVariable = "QUENDEL_PROCESS_ROAD_ROLE";
constexpr const char *HomeVariable = "QUENDEL_PROCESS_ROAD_HOME";

void say(const QString &line)
{
    std::cout << "child: " << line.toStdString() << std::endl;
}

// The child works in the parent's home, so both see the same data folder.
void useParentHome()
{
    const QString home = qEnvironmentVariable(HomeVariable);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", (home + QStringLiteral("/Documents")).toUtf8());
}

// A contact added through the toolbar's sheet, as a user types it.
void addContact(QMainWindow *window, const QString &first, const QString &last, const QString &phone)
{
    addContactThroughTheSheet(window, first, last, {{QStringLiteral("Phones new"), phone}});
}

// Each role runs only in a child started by a test below.
TEST(ProcessRoadChild, Run)
{
    const QByteArray role = qgetenv(RoleVariable);
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the process roads";
    useParentHome();
    platform::ui::AlertPresenter::shared().setBlockingForbidden(true);

    ApplicationMain program;
    const bool started = program.start();
    say(QStringLiteral("started %1 %2").arg(started ? 1 : 0).arg(program.exitCode()));
    if (!started)
        return;
    AppDelegate *app = program.delegate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isLaunchComplete(); }, 20000));
    MainWindow *window = app->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    if (role == "edit") {
        // A contact with a number, then a new number typed over it on the Info page and left there: no
        // Return, no Done.
        addContact(window, QStringLiteral("Zoe"), QStringLiteral("Quill"), QStringLiteral("555-0100"));
        clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), QStringLiteral("Zoe Quill"));
        click(widgetNamed<QPushButton>(QStringLiteral("Info")));
        click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
        // The stored number's field is named after its section and label ("Phones mobile").
        QLineEdit *phone = nullptr;
        for (const QString &name : namesStartingWith(QStringLiteral("Phones "), window)) {
            if (name == QLatin1String("Phones new") || name.endsWith(QLatin1String(" label")))
                continue;
            for (QWidget *widget : widgetsNamed(name)) {
                if (auto *field = qobject_cast<QLineEdit *>(widget))
                    phone = field;
            }
        }
        ASSERT_NE(phone, nullptr) << namesStartingWith(QStringLiteral("Phones"), window).join(QLatin1Char(',')).toStdString();
        activateWindowOf(phone);
        phone->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(phone, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(phone, QStringLiteral("555-0199"));
        settle();
    } else if (role == "delete-file-killed") {
        // A contact with a file pasted on its Files tab, then deleted from the list; the program is killed the
        // moment the deletion is stored, before the file is taken off the disk.
        addContact(window, QStringLiteral("Nora"), QStringLiteral("Blake"), QStringLiteral("555-0100"));
        clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), QStringLiteral("Nora Blake"));
        click(widgetNamed<QPushButton>(QStringLiteral("Files")));
        auto *tab = widgetNamed<QAbstractItemView>(QStringLiteral("Files"));
        ASSERT_NE(tab, nullptr);
        const QString letter = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("letter.txt"));
        {
            QFile file(letter);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("dear Nora") == 9);
        }
        auto *copied = new QMimeData;
        copied->setUrls({QUrl::fromLocalFile(letter)});
        QApplication::clipboard()->setMimeData(copied);
        activateWindowOf(tab);
        tab->setFocus();
        settle();
        QTest::keyClick(tab, Qt::Key_V, Qt::ControlModifier);
        const QDir attachments(
            SharedSettingController::sharedSettings().localFileAttachmentsDirectoryURL().toLocalFile());
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab->model() && tab->model()->rowCount() == 1; }, 10000));
        ASSERT_EQ(attachments.entryList(QDir::Files).size(), 1);
        say(QStringLiteral("attached ") + attachments.filePath(attachments.entryList(QDir::Files).first()));
        DeferredFileRemoval::setAfterSaveHookForTesting([](const QString &) {
            say(QStringLiteral("killed"));
            ::kill(::getpid(), SIGKILL);
        });
        clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), QStringLiteral("Nora Blake"));
        platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
        chooseMenuItem(window, QStringLiteral("Edit"), QStringLiteral("Delete"));
        ADD_FAILURE() << "the deletion was not stored";
    } else if (role == "window") {
        window->showMinimized();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, 5000));
    }

    say(QStringLiteral("ready"));
    if (role == "window") {
        // The parent starts the program again; this window is to come forward.
        if (QTest::qWaitFor([&] { return !window->isMinimized(); }, 20000))
            say(QStringLiteral("forward"));
    } else if (role == "self-signal") {
        std::raise(SIGTERM);
    }
    // Main's event loop, until the program leaves it.
    const int code = QApplication::exec();
    say(QStringLiteral("ended %1").arg(code));
}

class ProcessRoadsTest : public RoadTest
{
protected:
    void TearDown() override
    {
        for (QProcess *child : {&m_first, &m_second}) {
            if (child->state() != QProcess::NotRunning) {
                child->kill();
                child->waitForFinished(5000);
            }
        }
        RoadTest::TearDown();
    }

    void startChild(QProcess &child, const char *role)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(RoleVariable), QString::fromLatin1(role));
        environment.insert(QString::fromLatin1(HomeVariable), quendel::test::processHome().path());
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=ProcessRoadChild.Run")});
        ASSERT_TRUE(child.waitForStarted(10000));
    }

    // The child's next line starting with `prefix`; empty when it ended or timed out first.
    QString waitForLine(QProcess &child, const QString &prefix, int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            while (child.canReadLine()) {
                const QString line = QString::fromUtf8(child.readLine()).trimmed();
                m_seen += line + QLatin1Char('\n');
                if (line.startsWith(QStringLiteral("child: ") + prefix))
                    return line.mid(7);
            }
            if (child.state() == QProcess::NotRunning && !child.canReadLine())
                return QString();
            child.waitForReadyRead(100);
        }
        return QString();
    }

    static void sendSignal(QProcess &child, int signalNumber) { ::kill(pid_t(child.processId()), signalNumber); }

    // The numbers stored in the store file, read afresh from disk.
    static QStringList storedPhoneNumbers()
    {
        const QString path = QDir(platform::core::StandardPaths::dataFolderPath()).filePath(QStringLiteral("Quendel.sqlite"));
        auto coordinator = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
        platform::core::QDError error;
        if (!coordinator->addPersistentStore(platform::store::StoreType::SQLite, path, {}, &error)) {
            ADD_FAILURE() << error.toString().toStdString();
            return {};
        }
        auto context = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
        context->setPersistentStoreCoordinator(coordinator);
        QStringList numbers;
        for (platform::store::ManagedObject *object :
             context->executeFetchRequest(platform::store::FetchRequest(Phones::EntityName), &error)) {
            if (auto *phone = dynamic_cast<Phones *>(object))
                numbers << phone->phoneNumber();
        }
        return numbers;
    }

    static qint64 writeAheadLogSize()
    {
        return QFileInfo(QDir(platform::core::StandardPaths::dataFolderPath()).filePath(QStringLiteral("Quendel.sqlite-wal")))
            .size();
    }

    QProcess m_first;
    QProcess m_second;
    QString m_seen;
};

class QuitSignalRoadTest : public ProcessRoadsTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(QuitSignalRoadTest, TheSignalQuitsThroughQuitAndKeepsTheEditInProgress)
{
    startChild(m_first, "edit");
    ASSERT_FALSE(waitForLine(m_first, QStringLiteral("ready")).isEmpty()) << m_seen.toStdString();

    sendSignal(m_first, GetParam());
    EXPECT_EQ(waitForLine(m_first, QStringLiteral("ended")), QStringLiteral("ended 0")) << m_seen.toStdString();
    ASSERT_TRUE(m_first.waitForFinished(20000));
    EXPECT_EQ(m_first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_first.exitCode(), 0);

    // The number typed over the old one is in the store file, and the write-ahead log was folded into it.
    EXPECT_EQ(storedPhoneNumbers(), QStringList{QStringLiteral("555-0199")});
    EXPECT_EQ(writeAheadLogSize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalRoadTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : info.param == SIGINT ? "SIGINT" : "SIGHUP");
                         });

TEST_F(ProcessRoadsTest, ASecondStartOnTheSameDataFolderBringsTheFirstForwardAndEnds)
{
    startChild(m_first, "window");
    ASSERT_FALSE(waitForLine(m_first, QStringLiteral("ready")).isEmpty()) << m_seen.toStdString();
    ASSERT_TRUE(QFileInfo::exists(
        QDir(platform::core::StandardPaths::dataFolderPath()).filePath(SingleInstanceGuard::LockFileName)));

    // The second start hands over and ends at once, with success, before it opens anything.
    startChild(m_second, "self-signal");
    EXPECT_EQ(waitForLine(m_second, QStringLiteral("started")), QStringLiteral("started 0 0")) << m_seen.toStdString();
    ASSERT_TRUE(m_second.waitForFinished(20000));
    EXPECT_EQ(m_second.exitCode(), 0);
    EXPECT_FALSE(waitForLine(m_first, QStringLiteral("forward")).isEmpty()) << m_seen.toStdString();

    // Once the first has quit, the folder is free: a start runs (and quits itself by a signal).
    sendSignal(m_first, SIGTERM);
    ASSERT_TRUE(m_first.waitForFinished(20000));
    EXPECT_EQ(m_first.exitCode(), 0);
    startChild(m_second, "self-signal");
    EXPECT_EQ(waitForLine(m_second, QStringLiteral("started")), QStringLiteral("started 1 0")) << m_seen.toStdString();
    EXPECT_EQ(waitForLine(m_second, QStringLiteral("ended")), QStringLiteral("ended 0")) << m_seen.toStdString();
    ASSERT_TRUE(m_second.waitForFinished(20000));
}

TEST_F(ProcessRoadsTest, AProgramKilledOutrightLeavesNoLockBehind)
{
    startChild(m_first, "window");
    ASSERT_FALSE(waitForLine(m_first, QStringLiteral("ready")).isEmpty()) << m_seen.toStdString();
    m_first.kill();
    ASSERT_TRUE(m_first.waitForFinished(20000));

    startChild(m_second, "self-signal");
    EXPECT_EQ(waitForLine(m_second, QStringLiteral("started")), QStringLiteral("started 1 0")) << m_seen.toStdString();
    EXPECT_EQ(waitForLine(m_second, QStringLiteral("ended")), QStringLiteral("ended 0")) << m_seen.toStdString();
    ASSERT_TRUE(m_second.waitForFinished(20000));
}

// The user deletes a contact with a file, and the program is killed (or the power cut) the moment the deletion
// is stored, before the file is taken off the disk. The next start removes the file: no record names it, and
// nothing else ever would.
TEST_F(ProcessRoadsTest, AFileOfAContactDeletedJustBeforeAKillLeavesTheDiskAtTheNextStart)
{
    startChild(m_first, "delete-file-killed");
    const QString file = waitForLine(m_first, QStringLiteral("attached ")).mid(QStringLiteral("attached ").size());
    ASSERT_FALSE(file.isEmpty()) << m_seen.toStdString();
    ASSERT_FALSE(waitForLine(m_first, QStringLiteral("killed")).isEmpty()) << m_seen.toStdString();
    ASSERT_TRUE(m_first.waitForFinished(20000));
    EXPECT_EQ(m_first.exitStatus(), QProcess::CrashExit);
    // Stored: the contact and its number are gone; its file is still there.
    EXPECT_TRUE(storedPhoneNumbers().isEmpty());
    ASSERT_TRUE(QFileInfo::exists(file));

    startChild(m_second, "launch");
    ASSERT_FALSE(waitForLine(m_second, QStringLiteral("ready")).isEmpty()) << m_seen.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(file); }, 20000))
        << "the deleted contact's file stays with no record naming it";
    sendSignal(m_second, SIGTERM);
    EXPECT_EQ(waitForLine(m_second, QStringLiteral("ended")), QStringLiteral("ended 0")) << m_seen.toStdString();
    ASSERT_TRUE(m_second.waitForFinished(20000));
}

// The program itself, started in a home whose damage makes the launch stop at an alert, and asked to end by
// a signal while that alert is up: it ends as Quit ends it, within a bound, whatever the alert.
struct LaunchAlertRow
{
    const char *name;
    // Damages the home before the start.
    std::function<void(const QString &home)> damage;
    // Whether the alert is up, or about to be, as the files of the home show.
    std::function<bool(const QString &home)> alertDue;
};

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Every activity log line the program wrote in that home so far.
QString activityLog(const QString &home)
{
    QString text;
    const QDir logs(home + QStringLiteral("/cache/Logs/Quendel"));
    for (const QString &name : logs.entryList(QDir::Files))
        text += readAll(logs.filePath(name));
    return text;
}

TEST(LaunchAlertSignalRoad, ASignalDuringALaunchAlertEndsTheProgram)
{
    const QString dataFolder = QStringLiteral("/data/com.quendel.QuendelMac");
    const LaunchAlertRow rows[] = {
        {"settings damaged",
         [&](const QString &home) {
             writeFile(home + dataFolder + QStringLiteral("/data.plist"),
                       "<?xml version=\"1.0\"?><plist><dict><key>half a fi");
         },
         [&](const QString &home) {
             return !QDir(home + dataFolder).entryList({QStringLiteral("data.plist.damaged-*")}).isEmpty();
         }},
        {"keychain damaged",
         [&](const QString &home) {
             writeFile(home + QStringLiteral("/config/Quendel/keychain"),
                       "QuendelKeychain 1\n0000000000000000\t{\"svce\":\"Quendel\",\"acct\":\"pin\"}\n");
         },
         [&](const QString &home) {
             return activityLog(home).contains(QStringLiteral("This Computer's Identity Cannot Be Kept"));
         }},
    };
    for (const LaunchAlertRow &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        for (const char *sub : {"data", "cache", "config", "Documents", "runtime"})
            QDir(home.path()).mkpath(QString::fromLatin1(sub));
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        row.damage(home.path());

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DOCUMENTS_DIR"), home.filePath(QStringLiteral("Documents")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.remove(QStringLiteral("QUENDEL_KVSTORE_FOLDER"));
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(QUENDEL_APP_BINARY), {});
        ASSERT_TRUE(program.waitForStarted(10000));

        const bool due = QTest::qWaitFor([&] { return row.alertDue(home.path()) || program.state() == QProcess::NotRunning; },
                                         30000);
        EXPECT_TRUE(due && program.state() == QProcess::Running) << "the launch did not reach its alert";
        ::kill(pid_t(program.processId()), SIGTERM);
        const bool ended = program.waitForFinished(20000);
        if (!ended) {
            program.kill();
            program.waitForFinished(5000);
        }
        EXPECT_TRUE(ended) << "still running 20 s after SIGTERM; output: " << program.readAll().toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
    }
}

} // namespace
