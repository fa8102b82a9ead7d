// Two computers share one container folder for the older shared store ("iCloud (old)"), with files attached
// on both; the first then turns the shared store off from Preferences > Sync. Each computer is this test
// program run again as a child with its own home, starting the application as main does and acting as a
// user. The parent starts the children in turn, damages the container between runs as a failing sync
// client would, and compares what each computer keeps.

#include "RoadsFixture.h"

#include "ApplicationMain.h"
#include "Mac/Contacts/MacContactsViewController.h"
#include "Mac/Preferences/PreferencesControllerWindowController.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/QuendelModel.h"

#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <iostream>

using namespace roads;

namespace {

constexpr const char *RoleVariable = "QUENDEL_OLDSTORE_OFF_ROLE";
constexpr const char *HomeVariable = "QUENDEL_OLDSTORE_OFF_HOME";
constexpr const char *FolderVariable = "QUENDEL_OLDSTORE_OFF_FOLDER";

const QByteArray PlanBytes = QByteArray("\x00\x01\x02\xff plan of the garden\n", 24).repeated(3000);
const QByteArray LetterBytes = QByteArray("Dear Ada, the engine works.\n").repeated(500);
const QString StopSyncingQuestion = QStringLiteral("Do you want to stop syncing with iCloud?");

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

void answerAlert(const QString &message, const QString &button, int timeoutMs = 30000)
{
    platform::ui::AlertDialog *dialog = alertOnShow(message, timeoutMs);
    ASSERT_NE(dialog, nullptr) << "no alert \"" << message.toStdString() << "\"; " << windowsOnShow();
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

// An alert the program showed as a modal alert (answered at once in a child): its text, once it comes.
QString modalAlertText(const QString &title, int timeoutMs = 60000)
{
    QString text;
    (void)QTest::qWaitFor(
        [&] {
            for (const platform::ui::ShownAlert &shown : platform::ui::AlertPresenter::shared().shownAlerts()) {
                if (shown.spec.messageText == title)
                    text = shown.spec.informativeText.isNull() ? QStringLiteral("") : shown.spec.informativeText;
            }
            return !text.isNull();
        },
        timeoutMs);
    return text;
}

QString shownAlertTitles()
{
    QStringList titles;
    for (const platform::ui::ShownAlert &shown : platform::ui::AlertPresenter::shared().shownAlerts())
        titles << shown.spec.messageText + QStringLiteral(" / ") + shown.spec.informativeText;
    return titles.join(QLatin1Char('|'));
}

QString contactsShown()
{
    auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts"));
    return list ? rowTexts(list).join(QLatin1Char('|')) : QString();
}

bool shows(const QString &name)
{
    return contactsShown().split(QLatin1Char('|')).contains(name);
}

QWidget *openSyncPane(MainWindow *window)
{
    chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Preferences…"));
    QWidget *preferences = nullptr;
    (void)QTest::qWaitFor([&] {
        const QList<QWidget *> found = widgetsNamed(QStringLiteral("Preferences"));
        preferences = found.isEmpty() ? nullptr : found.first();
        return preferences != nullptr;
    }, 5000);
    if (!preferences)
        return nullptr;
    auto *tabs = widgetNamed<QTabWidget>(QStringLiteral("Preferences panes"), preferences);
    for (int i = 0; tabs && i < tabs->count(); ++i) {
        if (tabs->tabText(i) == QStringLiteral("Sync")) {
            QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(i).center());
            settle();
        }
    }
    return preferences;
}

QPushButton *syncButton(QWidget *preferences)
{
    return preferences ? widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences) : nullptr;
}

// Preferences > Sync > the sync button > "iCloud (old)", then the shared folder in the folder chooser.
QWidget *chooseOldStoreWithFolder(MainWindow *window, const QString &folder)
{
    QWidget *preferences = openSyncPane(window);
    QPushButton *sync = syncButton(preferences);
    EXPECT_NE(sync, nullptr);
    if (!sync)
        return nullptr;
    click(sync);
    answerAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"), QStringLiteral("iCloud (old)"));
    QFileDialog *chooser = nullptr;
    (void)QTest::qWaitFor([&] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<QFileDialog *>(top); dialog && dialog->isVisible())
                chooser = dialog;
        }
        return chooser != nullptr;
    }, 10000);
    EXPECT_NE(chooser, nullptr) << windowsOnShow();
    if (!chooser)
        return nullptr;
    auto *name = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!name)
        return nullptr;
    chooser->setDirectory(QFileInfo(folder).absolutePath());
    name->setText(QFileInfo(folder).fileName());
    QTest::keyClick(name, Qt::Key_Return);
    settle();
    return preferences;
}

void waitForSyncTitle(QWidget *preferences, const QString &title, int timeoutMs = 30000)
{
    QPushButton *sync = syncButton(preferences);
    ASSERT_NE(sync, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == title && sync->isEnabled(); }, timeoutMs))
        << "the sync button reads " << sync->text().toStdString();
}

// The contact's Files tab, and a file dropped on it from the desktop.
void attachFile(MainWindow *window, const QString &contact, const QString &fileName, const QByteArray &bytes)
{
    clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), contact);
    click(widgetNamed<QPushButton>(QStringLiteral("Files")));
    auto *grid = widgetNamed<QListView>(QStringLiteral("Files"));
    ASSERT_NE(grid, nullptr);
    const int before = grid->model() ? grid->model()->rowCount() : 0;
    QTemporaryDir desktop;
    const QString path = desktop.filePath(fileName);
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    out.close();
    dropFiles(grid, {path});
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->model() && grid->model()->rowCount() == before + 1; }, 5000));
    (void)window;
}

void quitNow(MainWindow *window)
{
    QTimer::singleShot(0, window, [window] { chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Quit Quendel")); });
}

TEST(OldStoreTurnOffChild, Run)
{
    const QByteArray role = qgetenv(RoleVariable);
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the older shared store turn-off roads";
    useHome(qEnvironmentVariable(HomeVariable));
    const QString folder = qEnvironmentVariable(FolderVariable);
    platform::ui::AlertPresenter::shared().setBlockingForbidden(true);

    ApplicationMain program;
    ASSERT_TRUE(program.start()) << program.exitCode();
    AppDelegate *app = program.delegate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isLaunchComplete(); }, 30000));
    MainWindow *window = app->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    settle();
    for (const QString &message : {AppDelegate::WhatsNewMessageTitle, MacContactsViewController::WhatsNewAlertTitle}) {
        if (platform::ui::AlertDialog *dialog = alertOnShow(message, 2000)) {
            const bool later = dialog->spec().effectiveButtonTitles().contains(QStringLiteral("Not now"));
            answerAlert(message, later ? QStringLiteral("Not now") : dialog->spec().effectiveButtonTitles().value(0));
        }
    }

    if (role == "first-switches-on") {
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 5000));
        attachFile(window, QStringLiteral("Ada Lovelace"), QStringLiteral("plan.bin"), PlanBytes);
        QWidget *preferences = chooseOldStoreWithFolder(window, folder);
        ASSERT_NE(preferences, nullptr);
        answerAlert(QStringLiteral("First Time iCloud Sync"), QStringLiteral("Yes"));
        EXPECT_TRUE(modalAlertText(CoreDataControllerShared::CloudSyncTitle).startsWith(QStringLiteral("Done moving")))
            << shownAlertTitles().toStdString();
        waitForSyncTitle(preferences, QStringLiteral("iCloud (old)"));
        preferences->close();
        say(QStringLiteral("switched on"));
    } else if (role == "second-joins-and-attaches") {
        addContactThroughTheSheet(window, QStringLiteral("Only"), QStringLiteral("Here"));
        QWidget *preferences = chooseOldStoreWithFolder(window, folder);
        ASSERT_NE(preferences, nullptr);
        answerAlert(QStringLiteral("Sync with Existing Data?"), QStringLiteral("Yes"));
        EXPECT_TRUE(modalAlertText(CoreDataControllerShared::CloudSyncTitle).startsWith(QStringLiteral("Done syncing")))
            << shownAlertTitles().toStdString();
        waitForSyncTitle(preferences, QStringLiteral("iCloud (old)"));
        preferences->close();
        settle();
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 20000)) << contactsShown().toStdString();
        addContactThroughTheSheet(window, QStringLiteral("Charles"), QStringLiteral("Babbage"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Charles Babbage")); }, 5000));
        attachFile(window, QStringLiteral("Charles Babbage"), QStringLiteral("letter.txt"), LetterBytes);
        say(QStringLiteral("joined and attached"));
    } else if (role == "first-turn-off-fails" || role == "first-turns-off") {
        // The other computer's contact and file came in through the folder.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Charles Babbage")); }, 30000)) << contactsShown().toStdString();
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        QPushButton *sync = syncButton(preferences);
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(sync->text(), QStringLiteral("iCloud (old)"));
        click(sync);
        ASSERT_NE(alertOnShow(StopSyncingQuestion), nullptr) << windowsOnShow();
        screenshot(preferences, QStringLiteral("oldstore-turn-off-question"));
        answerAlert(StopSyncingQuestion, QStringLiteral("Yes"));
        if (role == "first-turn-off-fails") {
            const QString text = modalAlertText(CoreDataControllerShared::TurnOffProblemTitle);
            EXPECT_TRUE(text.contains(QStringLiteral("could not be copied: letter"))) << shownAlertTitles().toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("nothing on this computer was changed"))) << text.toStdString();
            waitForSyncTitle(preferences, QStringLiteral("iCloud (old)"));
            EXPECT_TRUE(shows(QStringLiteral("Charles Babbage")));
            say(QStringLiteral("told it could not turn off"));
        } else {
            EXPECT_EQ(modalAlertText(CoreDataControllerShared::CloudTurnedOffAlertTitle),
                      CoreDataControllerShared::CloudTurnedOffAlertMessage)
                << shownAlertTitles().toStdString();
            waitForSyncTitle(preferences, QStringLiteral("None"));
            screenshot(preferences, QStringLiteral("oldstore-turned-off"));
            preferences->close();
            settle();
            ASSERT_TRUE(QTest::qWaitFor(
                [] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Charles Babbage")); }, 10000))
                << contactsShown().toStdString();
            // The other computer's file opens from this computer's own folder now.
            clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), QStringLiteral("Charles Babbage"));
            click(widgetNamed<QPushButton>(QStringLiteral("Files")));
            auto *grid = widgetNamed<QListView>(QStringLiteral("Files"));
            ASSERT_NE(grid, nullptr);
            EXPECT_TRUE(QTest::qWaitFor([&] { return grid->model() && grid->model()->rowCount() == 1; }, 5000));
            screenshot(window, QStringLiteral("oldstore-turned-off-main-window"));
            say(QStringLiteral("turned off"));
        }
    }

    quitNow(window);
    const int code = QApplication::exec();
    say(QStringLiteral("ended %1").arg(code));
}

// Every person's first name in a store file, sorted.
QStringList peopleIn(const QString &path)
{
    auto coordinator = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
    platform::store::StoreOptions options;
    options.readOnly = true;
    options.migrateAutomatically = false;
    if (!coordinator->addPersistentStore(platform::store::StoreType::SQLite, path, options))
        return {QStringLiteral("<unreadable>")};
    auto context = platform::store::ManagedObjectContext::create(platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
    context->setPersistentStoreCoordinator(coordinator);
    QStringList people;
    context->performAndWait([&] {
        for (platform::store::ManagedObject *person :
             context->executeFetchRequest(platform::store::FetchRequest(QStringLiteral("Person"))))
            people << person->value(QStringLiteral("firstName")).toString();
    });
    people.sort();
    return people;
}

// Name and content digest of every plain file in a folder.
QMap<QString, QByteArray> filesIn(const QString &folder)
{
    QMap<QString, QByteArray> files;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        QFile file(QDir(folder).filePath(name));
        if (file.open(QIODevice::ReadOnly))
            files.insert(name, QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256));
    }
    return files;
}

QByteArray digest(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256) : QByteArray();
}

class OldStoreTurnOffRoadsTest : public ::testing::Test
{
protected:
    QStringList run(const char *role, const QString &home)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(RoleVariable), QString::fromLatin1(role));
        environment.insert(QString::fromLatin1(HomeVariable), m_homes.filePath(home));
        environment.insert(QString::fromLatin1(FolderVariable), folder());
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=OldStoreTurnOffChild.Run")});
        EXPECT_TRUE(child.waitForStarted(10000));
        if (!child.waitForFinished(240000))
            child.kill();
        child.waitForFinished(5000);
        const QString output = QString::fromUtf8(child.readAll());
        QStringList said;
        for (const QString &line : output.split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("child: ")))
                said << line.mid(7).trimmed();
        }
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("ended 0"))) << output.toStdString();
        return said;
    }

    QString folder() const { return m_shared.filePath(QStringLiteral("Shared")); }
    QString dataFolder(const QString &home) const
    {
        return m_homes.filePath(home + QStringLiteral("/data/com.quendel.QuendelMac"));
    }
    QString cloudFiles() const { return QDir(folder()).filePath(QStringLiteral("FileAttachmentsCloud")); }

    void SetUp() override { QDir().mkpath(folder()); }

    QTemporaryDir m_homes;
    QTemporaryDir m_shared;
};

TEST_F(OldStoreTurnOffRoadsTest, TurningOffCopiesTheSharedJournalAndFilesAndAFailedCopyChangesNothing)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    // The file went into the shared folder with the journal.
    ASSERT_EQ(filesIn(cloudFiles()).size(), 1);
    ASSERT_TRUE(run("second-joins-and-attaches", QStringLiteral("second")).contains(QStringLiteral("joined and attached")));
    ASSERT_EQ(filesIn(cloudFiles()).size(), 2);

    // The sync client damages the other computer's file: a folder stands where it should be.
    QString letter;
    for (const QString &name : QDir(cloudFiles()).entryList(QDir::Files)) {
        if (name.startsWith(QStringLiteral("letter")))
            letter = QDir(cloudFiles()).filePath(name);
    }
    ASSERT_FALSE(letter.isEmpty());
    ASSERT_TRUE(QFile::remove(letter));
    ASSERT_TRUE(QDir().mkpath(letter));
    const QString first = dataFolder(QStringLiteral("first"));
    const QString localStore = QDir(first).filePath(QStringLiteral("Quendel.sqlite"));
    const QByteArray storeBefore = digest(localStore);
    ASSERT_FALSE(storeBefore.isEmpty());
    const auto attachmentsBefore = filesIn(QDir(first).filePath(QStringLiteral("FileAttachments")));
    const auto picturesBefore = filesIn(QDir(first).filePath(QStringLiteral("PersonImageReferences")));
    EXPECT_TRUE(run("first-turn-off-fails", QStringLiteral("first")).contains(QStringLiteral("told it could not turn off")));
    EXPECT_EQ(digest(localStore), storeBefore) << "\"Quendel.sqlite\" is untouched";
    EXPECT_EQ(filesIn(QDir(first).filePath(QStringLiteral("FileAttachments"))), attachmentsBefore);
    EXPECT_EQ(filesIn(QDir(first).filePath(QStringLiteral("PersonImageReferences"))), picturesBefore);

    // The file arrives whole; the turn-off goes through.
    ASSERT_TRUE(QDir(letter).removeRecursively());
    writeAsAnotherProgram(letter, LetterBytes);
    EXPECT_TRUE(run("first-turns-off", QStringLiteral("first")).contains(QStringLiteral("turned off")));
    const QStringList shared = peopleIn(QDir(dataFolder(QStringLiteral("second"))).filePath(QStringLiteral("iCloudDatabase.sqlite")));
    EXPECT_EQ(peopleIn(localStore), shared);
    EXPECT_EQ(shared, (QStringList{QStringLiteral("Ada"), QStringLiteral("Charles")}));
    EXPECT_EQ(filesIn(QDir(first).filePath(QStringLiteral("FileAttachments"))), filesIn(cloudFiles()));
    EXPECT_EQ(filesIn(QDir(first).filePath(QStringLiteral("PersonImageReferences"))),
              filesIn(QDir(folder()).filePath(QStringLiteral("PersonImageReferencesCloud"))));
    // The shared folder keeps everything for the other computer.
    EXPECT_EQ(filesIn(cloudFiles()).size(), 2);
}

} // namespace
