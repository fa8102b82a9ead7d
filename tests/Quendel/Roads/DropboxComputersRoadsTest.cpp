// Two computers that share one synced folder: each is this test program run again as a child with its own
// home (settings, store, keychain), starting the application as main does and acting as a user through the
// Preferences, the Dropbox menu and the sheets. The parent starts the children in turn and reads what they
// say; the shared folder is a plain folder, as a file-sync client keeps it.

#include "ComputersFixture.h"

#include "AppDelegate.h"
#include "Classes/Dropbox/DropboxNewManager.h"
#include "Mac/Shell/QDProgressWindowController.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Clock.h"
#include "platform/dropbox/DropboxClient.h"
#include "platform/store/Predicate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace roads;

namespace {

const QByteArray PlanBytes = QByteArray("\x00\x01\x02\xff plan of the garden\n", 24).repeated(4000);

// With QUENDEL_DROPBOX_SHOT=<prefix> (and a real display) the child saves the screen at its main steps, to
// look at what the user sees.
void shot(const QString &name)
{
    const QString prefix = qEnvironmentVariable("QUENDEL_DROPBOX_SHOT");
    if (prefix.isEmpty() || !QGuiApplication::primaryScreen())
        return;
    QTest::qWait(300);
    QGuiApplication::primaryScreen()->grabWindow(0).save(prefix + name + QStringLiteral(".png"));
}

QAction *dropboxItem(QMainWindow *window, int index)
{
    for (QAction *top : window->menuBar()->actions()) {
        if (QString(top->text()).remove(QLatin1Char('&')) == QStringLiteral("Dropbox") && top->menu())
            return top->menu()->actions().value(index);
    }
    return nullptr;
}

// Preferences > Sync > the sync button > "Dropbox", then the shared folder in the folder chooser.
void linkTheSharedFolder(MainWindow *window, const QString &folder)
{
    QWidget *preferences = openSyncPane(window);
    QPushButton *sync = syncButton(preferences);
    ASSERT_NE(sync, nullptr);
    ASSERT_EQ(sync->text(), QStringLiteral("None"));
    click(sync);
    ASSERT_NE(alertOnShow(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?")), nullptr);
    shot(QStringLiteral("-choose"));
    answerAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"), QStringLiteral("Dropbox"));
    QFileDialog *chooser = folderChooserOnShow();
    ASSERT_NE(chooser, nullptr) << windowsOnShow();
    shot(QStringLiteral("-chooser"));
    chooseFolder(chooser, folder);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == QStringLiteral("DropBox"); }, LongWaitMs))
        << "the sync button reads " << sync->text().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dropboxItem(window, 0) != nullptr; }, LongWaitMs)) << "no Dropbox menu";
    preferences->close();
    settle();
}

// Dropbox > Save to Dropbox.
void saveToDropbox(MainWindow *window)
{
    QAction *save = dropboxItem(window, 0);
    ASSERT_NE(save, nullptr);
    ASSERT_TRUE(save->isEnabled());
    save->trigger();
    settle();
}

void waitForTransfersToEnd(MainWindow *window)
{
    // The commands are off while documents move.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QAction *save = dropboxItem(window, 0);
        return save && save->isEnabled();
    }, LongWaitMs));
}

// Dropbox > Save to Dropbox, its "Upload Successful" answered, until the documents are up; the screen at the
// end of the save and with the Dropbox menu open.
void saveAndWaitForTheUpload(MainWindow *window)
{
    saveToDropbox(window);
    ASSERT_NE(alertOnShow(QStringLiteral("Upload Successful")), nullptr) << alertsOnShow().toStdString();
    shot(QStringLiteral("-saved"));
    answerAlert(QStringLiteral("Upload Successful"), QStringLiteral("OK"));
    waitForTransfersToEnd(window);
    if (!dropboxItem(window, 0))
        return;
    for (QAction *top : window->menuBar()->actions()) {
        if (QString(top->text()).remove(QLatin1Char('&')) == QStringLiteral("Dropbox"))
            QTimer::singleShot(0, [top, window] { top->menu()->popup(window->mapToGlobal(QPoint(120, 0))); });
    }
    settle();
    shot(QStringLiteral("-menu"));
    if (QMenu *open = qobject_cast<QMenu *>(QApplication::activePopupWidget()))
        open->close();
}

// The PIN sheet of an encrypted archive, once it is on show.
platform::ui::Sheet *pinSheet(MainWindow *window)
{
    platform::ui::Sheet *found = nullptr;
    (void)QTest::qWaitFor([&] {
        for (platform::ui::Sheet *sheet : platform::ui::Sheet::attachedSheets(window)) {
            if (sheet->accessibleName() == QStringLiteral("Enter the backup password") && sheet->isVisible())
                found = sheet;
        }
        return found != nullptr;
    }, LongWaitMs);
    return found;
}

void fetchFromDropbox(MainWindow *window)
{
    QAction *fetch = dropboxItem(window, 1);
    ASSERT_NE(fetch, nullptr);
    ASSERT_TRUE(fetch->isEnabled());
    fetch->trigger();
    settle();
    answerAlert(QStringLiteral("Fetch From Dropbox"), QStringLiteral("Fetch"));
}

// What the application keeps as the contact's file, wherever in the data folder it went.
QByteArray attachmentNamed(const QString &name)
{
    QDirIterator it(qEnvironmentVariable("XDG_DATA_HOME"), {name}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            return file.readAll();
    }
    return {};
}

// The bytes of the data folder's file whose name matches `pattern`, hidden names included.
QByteArray anyFileNamed(const QString &pattern)
{
    QDirIterator it(qEnvironmentVariable("XDG_DATA_HOME"), {pattern}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            return file.readAll();
    }
    return {};
}

const QByteArray DotFileBytes = QByteArray("API_KEY=not-a-real-one\n").repeated(100);

// Files big enough that their copies into the folder take a while, each its own bytes.
QByteArray bigFileBytes(int n)
{
    return (QByteArray("big file ") + QByteArray::number(n) + QByteArray(" of the journal\n")).repeated((24 << 20) / 26);
}
constexpr int BigFileCount = 4;

// The picture of a contact, as the address-book bridge keeps it: an "Images" record naming a file in the
// pictures folder.
const QString PictureName = QStringLiteral("kept-secret-picture.jpg");
const QByteArray PictureBytes = QByteArray("\xff\xd8\xff\xe0 a picture of the contact", 27).repeated(2000);

void givePicture(const QString &firstName)
{
    const platform::store::ContextPtr context = appMainManagedObjectContext();
    ASSERT_TRUE(context);
    context->performAndWait([&] {
        platform::store::FetchRequest people(QStringLiteral("Person"));
        people.setPredicate(platform::store::Predicate::equal(QStringLiteral("firstName"), firstName));
        const QList<platform::store::ManagedObject *> found = context->executeFetchRequest(people);
        ASSERT_EQ(found.size(), 1);
        platform::store::ManagedObject *image = context->insertNewObject(QStringLiteral("Images"));
        image->setValue(QStringLiteral("fullImageFileName"), PictureName);
        image->setRelatedObject(QStringLiteral("person"), found.first());
        platform::core::QDError error;
        ASSERT_TRUE(context->save(&error)) << error.toString().toStdString();
    });
    const QString path = SharedSettingController::sharedSettings().pathForPersonReferenceWithName(PictureName);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(PictureBytes), PictureBytes.size());
}

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The progress sheet ("Saving to Dropbox", "Fetching from Dropbox") on the main window, if one is on show.
platform::ui::Sheet *progressSheet(MainWindow *window)
{
    for (platform::ui::Sheet *sheet : platform::ui::Sheet::attachedSheets(window)) {
        if (sheet->accessibleName() == QDProgressWindowController::AccessibleName && sheet->isVisible())
            return sheet;
    }
    return nullptr;
}

QString activityText(MainWindow *window)
{
    auto *label = widgetNamed<QLabel>(QStringLiteral("Activity status"), window);
    return label ? label->text() : QString();
}

// Holds the uploads that reach it on the layer's worker, before they take their names, until it is opened (or
// a minute has gone, so that nothing waits for ever).
struct UploadGate
{
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int held = 0;

    void pass()
    {
        std::unique_lock lock(mutex);
        ++held;
        opened.wait_for(lock, std::chrono::minutes(1), [this] { return open; });
    }
    void openUp()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    int heldSoFar()
    {
        std::lock_guard lock(mutex);
        return held;
    }
};

// The hidden names in the shared folder: copies a transfer left half-made.
QStringList hiddenFilesIn(const QString &folder)
{
    QStringList hidden;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        if (name.startsWith(QLatin1Char('.')))
            hidden << name;
    }
    return hidden;
}

// After Dropbox was turned off in the middle of a save: the save has ended for the user (no sheet, no
// activity, no counter), and linking the folder again, a save goes through as any other.
void theSaveHasEndedAndASaveAfterRelinkingWorks(MainWindow *window, const QString &folder)
{
    EXPECT_TRUE(QTest::qWaitFor([&] { return !progressSheet(window); }, 10000)) << "the progress sheet stays";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !activityText(window).startsWith(QStringLiteral("Uploading")); }, LongWaitMs))
        << activityText(window).toStdString();
    // What a worker was writing when the save ended still takes its name whole, or goes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return hiddenFilesIn(folder).isEmpty(); }, LongWaitMs))
        << hiddenFilesIn(folder).join(QLatin1Char(',')).toStdString();
    say(QStringLiteral("the save ended"));

    linkTheSharedFolder(window, folder);
    ASSERT_TRUE(dropboxItem(window, 0)->isEnabled());
    saveToDropbox(window);
    EXPECT_FALSE(shownAlerts().contains(QStringLiteral("Upload or Download in progress"))) << shownAlerts().toStdString();
    // Unlinking forgot the revision of an archive the folder may hold: the save asks before it replaces one.
    platform::ui::AlertDialog *next = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts()) {
            const QString title = dialog->spec().messageText;
            if (dialog->isVisible() && (title == QStringLiteral("Warning") || title == QStringLiteral("Upload Successful")))
                next = dialog;
        }
        return next != nullptr;
    }, LongWaitMs)) << alertsOnShow().toStdString();
    if (next->spec().messageText == QStringLiteral("Warning"))
        clickAlertButton(next, QStringLiteral("Yes"));
    answerAlert(QStringLiteral("Upload Successful"), QStringLiteral("OK"));
    waitForTransfersToEnd(window);
    EXPECT_FALSE(shownAlerts().contains(QStringLiteral("Upload or Download in progress"))) << shownAlerts().toStdString();
    say(QStringLiteral("saved after linking again"));
}

// A clock that runs with real time, and jumps when a road says a minute has gone by.
class RunningClock
{
public:
    RunningClock()
        : m_clock(std::make_shared<platform::core::ManualClock>(QDateTime::currentDateTimeUtc()))
    {
        platform::core::Clock::setCurrent(m_clock);
        QObject::connect(&m_tick, &QTimer::timeout, [this] { m_clock->advance(20); });
        m_tick.start(20);
    }
    void jumpSeconds(int seconds) { m_clock->advanceSeconds(seconds); }

private:
    std::shared_ptr<platform::core::ManualClock> m_clock;
    QTimer m_tick;
};

TEST(DropboxComputerChild, Run)
{
    const QByteArray role = childRole();
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the Dropbox roads";
    const QString folder = childFolder();
    ChildProgram program;
    std::unique_ptr<RunningClock> clock;
    if (role == "second-sees-new-data")
        clock = std::make_unique<RunningClock>();
    ASSERT_TRUE(program.start());
    MainWindow *window = program.window();

    if (role == "first-links-and-saves") {
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs));
        attachFile(QStringLiteral("Ada Lovelace"), QStringLiteral("plan.bin"), PlanBytes);

        // Linking queues the files the journal already has.
        linkTheSharedFolder(window, folder);
        saveAndWaitForTheUpload(window);
        say(QStringLiteral("saved"));
    } else if (role == "second-links-is-warned-and-fetches") {
        addContactThroughTheSheet(window, QStringLiteral("Only"), QStringLiteral("Here"));
        linkTheSharedFolder(window, folder);
        // The folder holds another computer's journal that this one never fetched.
        saveToDropbox(window);
        // Overwriting another computer's journal is never what Return does.
        platform::ui::AlertDialog *warning = alertOnShow(QStringLiteral("Warning"));
        ASSERT_NE(warning, nullptr) << alertsOnShow().toStdString();
        ASSERT_NE(alertButton(warning, QStringLiteral("No")), nullptr);
        EXPECT_TRUE(alertButton(warning, QStringLiteral("No"))->isDefault());
        EXPECT_FALSE(alertButton(warning, QStringLiteral("Yes"))->isDefault());
        clickAlertButton(warning, QStringLiteral("No"));
        say(QStringLiteral("warned"));

        QAction *fetch = dropboxItem(window, 1);
        ASSERT_NE(fetch, nullptr);
        fetch->trigger();
        settle();
        answerAlert(QStringLiteral("Fetch From Dropbox"), QStringLiteral("Fetch"));
        answerAlert(QStringLiteral("Fetch from Dropbox successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && !shows(QStringLiteral("Only Here")); }, LongWaitMs))
            << contactsShown().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([] { return attachmentNamed(QStringLiteral("plan*.bin")) == PlanBytes; }, LongWaitMs));
        say(QStringLiteral("fetched"));
    } else if (role == "first-saves-again") {
        addContactThroughTheSheet(window, QStringLiteral("Grace"), QStringLiteral("Hopper"));
        // One save of the journal since the last Dropbox save, at least.
        QAction *save = dropboxItem(window, 0);
        ASSERT_NE(save, nullptr);
        EXPECT_TRUE(save->text().startsWith(QStringLiteral("Save to Dropbox  ("))) << save->text().toStdString();
        saveToDropbox(window);
        answerAlert(QStringLiteral("Upload Successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        EXPECT_EQ(dropboxItem(window, 0)->text(), QStringLiteral("Save to Dropbox"));
        say(QStringLiteral("saved again"));
    } else if (role == "second-sees-new-data") {
        // A minute later the check finds the newer journal.
        clock->jumpSeconds(61);
        answerAlert(QStringLiteral("New data available on Dropbox"), QStringLiteral("OK"));
        // The start's own check may have told it as well.
        while (alertOnShow(QStringLiteral("New data available on Dropbox"), 1000))
            answerAlert(QStringLiteral("New data available on Dropbox"), QStringLiteral("OK"));
        QAction *fetch = dropboxItem(window, 1);
        ASSERT_NE(fetch, nullptr);
        EXPECT_EQ(fetch->text(), QStringLiteral("Fetch from Dropbox (has changes)"));
        fetch->trigger();
        settle();
        answerAlert(QStringLiteral("Fetch From Dropbox"), QStringLiteral("Fetch"));
        answerAlert(QStringLiteral("Fetch from Dropbox successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        ASSERT_TRUE(QTest::qWaitFor(
            [] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Grace Hopper")); }, LongWaitMs))
            << contactsShown().toStdString();
        EXPECT_EQ(dropboxItem(window, 1)->text(), QStringLiteral("Fetch from Dropbox"));
        say(QStringLiteral("fetched again"));
    } else if (role == "dot-first-attaches-and-saves-twice") {
        addContactThroughTheSheet(window, QStringLiteral("Dot"), QStringLiteral("Files"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Dot Files")); }, LongWaitMs));
        attachFile(QStringLiteral("Dot Files"), QStringLiteral(".env.local"), DotFileBytes);
        linkTheSharedFolder(window, folder);
        saveAndWaitForTheUpload(window);
        // Then again with no edit in between, as the advice after a failed save has the user do.
        saveAndWaitForTheUpload(window);
        EXPECT_FALSE(shownAlerts().contains(QStringLiteral("Error uploading documents"))) << shownAlerts().toStdString();
        say(QStringLiteral("saved twice"));
    } else if (role == "dot-first-starts-again") {
        // This computer's own archive is no news to it.
        EXPECT_EQ(alertOnShow(QStringLiteral("New data available on Dropbox"), 5000), nullptr) << shownAlerts().toStdString();
        EXPECT_EQ(dropboxItem(window, 1)->text(), QStringLiteral("Fetch from Dropbox"));
        saveToDropbox(window);
        ASSERT_NE(alertOnShow(QStringLiteral("Upload Successful")), nullptr) << alertsOnShow().toStdString();
        answerAlert(QStringLiteral("Upload Successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        EXPECT_FALSE(shownAlerts().contains(QStringLiteral("Warning"))) << shownAlerts().toStdString();
        say(QStringLiteral("no news of its own save"));
    } else if (role == "dot-second-fetches") {
        linkTheSharedFolder(window, folder);
        fetchFromDropbox(window);
        answerAlert(QStringLiteral("Fetch from Dropbox successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Dot Files")); }, LongWaitMs)) << contactsShown().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([] { return anyFileNamed(QStringLiteral(".env*.local")) == DotFileBytes; }, LongWaitMs));
        say(QStringLiteral("fetched the dot file"));

        // A change made here and not saved to Dropbox: the question says it will be replaced, and the
        // journal is backed up before it is.
        addContactThroughTheSheet(window, QStringLiteral("Dora"), QStringLiteral("Brandt"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Dora Brandt")); }, LongWaitMs));
        const QDir documents(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
        const QStringList backupsBefore = documents.entryList({QStringLiteral("*.zip")}, QDir::Files);
        QAction *fetch = dropboxItem(window, 1);
        ASSERT_NE(fetch, nullptr);
        fetch->trigger();
        settle();
        ASSERT_NE(alertOnShow(QStringLiteral("Fetch From Dropbox")), nullptr);
        EXPECT_TRUE(alertsOnShow().contains(QStringLiteral("This computer has 1 change that was not saved to Dropbox.")))
            << alertsOnShow().toStdString();
        answerAlert(QStringLiteral("Fetch From Dropbox"), QStringLiteral("Fetch"));
        answerAlert(QStringLiteral("Fetch from Dropbox successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        ASSERT_TRUE(QTest::qWaitFor([] { return !shows(QStringLiteral("Dora Brandt")); }, LongWaitMs));
        EXPECT_GT(documents.entryList({QStringLiteral("*.zip")}, QDir::Files).size(), backupsBefore.size())
            << "no backup was made before the fetch replaced the journal";
        say(QStringLiteral("backed up before the fetch"));
    } else if (role == "pin-first-saves-with-a-passcode") {
        addContactThroughTheSheet(window, QStringLiteral("Kept"), QStringLiteral("Secret"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Kept Secret")); }, LongWaitMs));
        givePicture(QStringLiteral("Kept"));
        setPasscodeInPreferences(window, QStringLiteral("Owl&7"));
        linkTheSharedFolder(window, folder);
        saveAndWaitForTheUpload(window);
        say(QStringLiteral("saved"));
    } else if (role == "pin-second-cancels-then-types-a-wrong-and-the-right-pin") {
        linkTheSharedFolder(window, folder);
        fetchFromDropbox(window);
        platform::ui::Sheet *pin = pinSheet(window);
        ASSERT_NE(pin, nullptr) << windowsOnShow();
        click(widgetNamed<QPushButton>(QStringLiteral("Cancel"), pin));
        // Cancelled before any PIN: the fetch is over and both commands work again.
        ASSERT_TRUE(QTest::qWaitFor([&] { return dropboxItem(window, 1)->isEnabled(); }, LongWaitMs));
        fetchFromDropbox(window);
        pin = pinSheet(window);
        ASSERT_NE(pin, nullptr) << windowsOnShow();
        typeInto(widgetNamed<QLineEdit>(QStringLiteral("Passcode"), pin), QStringLiteral("owl&7"), false);
        click(widgetNamed<QPushButton>(QStringLiteral("OK"), pin));
        answerAlert(QStringLiteral("PIN Failed"), QStringLiteral("OK"));
        // The same sheet takes the right PIN.
        ASSERT_TRUE(pin->isVisible());
        widgetNamed<QLineEdit>(QStringLiteral("Passcode"), pin)->clear();
        typeInto(widgetNamed<QLineEdit>(QStringLiteral("Passcode"), pin), QStringLiteral("Owl&7"), false);
        // From the right PIN on, the fetch holds its transfer lock until the picture is where pictures go.
        auto manager = program.app()->dropBoxManager();
        ASSERT_TRUE(manager);
        const auto &settings = SharedSettingController::sharedSettings();
        const QString pictureHere = settings.pathForPersonReferenceWithName(PictureName);
        const QString inAttachments = settings.pathForAttachmentWithName(PictureName);
        QStringList early;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!manager->dropboxUploadDownloadInProgress() && bytesOf(pictureHere) != PictureBytes && early.isEmpty())
                early << QStringLiteral("the transfer lock was let go before the picture was in place");
        });
        watch.start(1);
        click(widgetNamed<QPushButton>(QStringLiteral("OK"), pin));
        answerAlert(QStringLiteral("Fetch from Dropbox successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Kept Secret")); }, LongWaitMs))
            << contactsShown().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->dropboxUploadDownloadInProgress(); }, LongWaitMs));
        watch.stop();
        EXPECT_EQ(bytesOf(pictureHere), PictureBytes) << "not in the pictures folder: " << pictureHere.toStdString();
        EXPECT_FALSE(QFileInfo::exists(inAttachments)) << "left in the attachments folder: " << inAttachments.toStdString();
        EXPECT_TRUE(early.isEmpty()) << early.join(QLatin1Char(',')).toStdString();
        say(QStringLiteral("fetched"));
    } else if (role == "stopped-first-is-killed-once-its-archive-is-published") {
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs));
        attachFile(QStringLiteral("Ada Lovelace"), QStringLiteral("plan.bin"), PlanBytes);
        linkTheSharedFolder(window, folder);
        auto manager = std::dynamic_pointer_cast<DropboxNewManager>(program.app()->dropBoxManager());
        ASSERT_TRUE(manager && manager->restClientNew());
        // The archive's answer never reaches the program, which dies as soon as the archive is in place.
        manager->restClientNew()->faults().add(platform::dropbox::FaultRule{
            platform::dropbox::FaultRule::Call::Upload, DropboxNewManager::ArchivePath, 0,
            platform::dropbox::Error::requestError(QString(), QStringLiteral("never heard")), true});
        const QString archive = QDir(folder).filePath(QStringLiteral("Quendel/Quendel_DropBox.zip"));
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [archive] {
            if (QFileInfo::exists(archive)) {
                say(QStringLiteral("killed"));
                std::_Exit(9);
            }
        });
        watch.start(1);
        saveToDropbox(window);
        (void)QTest::qWaitFor([] { return false; }, LongWaitMs);
        say(QStringLiteral("not killed"));
    } else if (role == "stopped-first-starts-again") {
        // The start finishes the save: the file follows its archive, and its own archive is no new data.
        const QDir remoteFiles(QDir(folder).filePath(QStringLiteral("Quendel/FileAttachments")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !remoteFiles.entryList({QStringLiteral("plan*")}, QDir::Files).isEmpty(); },
                                    LongWaitMs));
        waitForTransfersToEnd(window);
        if (alertOnShow(QStringLiteral("New data available on Dropbox"), 2000))
            say(QStringLiteral("told of new data"));
        else
            say(QStringLiteral("finished the save"));
    } else if (role == "unlink-during-the-archive") {
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs));
        linkTheSharedFolder(window, folder);
        // The question to stop is on show in Preferences while the user starts a save in the main window,
        // and is answered before the archive's answer can come: the save is still at its archive.
        QWidget *preferences = openSyncPane(window);
        QPushButton *sync = syncButton(preferences);
        ASSERT_NE(sync, nullptr);
        ASSERT_EQ(sync->text(), QStringLiteral("DropBox"));
        click(sync);
        platform::ui::AlertDialog *stop = alertOnShow(QStringLiteral("Do you want to stop syncing with Dropbox?"));
        ASSERT_NE(stop, nullptr) << alertsOnShow().toStdString();
        QPushButton *yes = alertButton(stop, QStringLiteral("Yes"));
        ASSERT_NE(yes, nullptr);
        QAction *save = dropboxItem(window, 0);
        ASSERT_TRUE(save && save->isEnabled());
        save->trigger();
        ASSERT_NE(progressSheet(window), nullptr) << "no \"Saving to Dropbox\" sheet";
        QTest::mouseClick(yes, Qt::LeftButton);
        settle();
        ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == QStringLiteral("None"); }, LongWaitMs))
            << sync->text().toStdString();
        preferences->close();
        settle();
        theSaveHasEndedAndASaveAfterRelinkingWorks(window, folder);
    } else if (role == "unlink-during-the-attachments") {
        addContactThroughTheSheet(window, QStringLiteral("Big"), QStringLiteral("Files"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Big Files")); }, LongWaitMs));
        for (int n = 1; n <= BigFileCount; ++n)
            attachFile(QStringLiteral("Big Files"), QStringLiteral("big-%1.bin").arg(n), bigFileBytes(n));
        linkTheSharedFolder(window, folder);
        // The documents are held on their way into the folder until Dropbox is off, however fast the disk.
        auto manager = std::dynamic_pointer_cast<DropboxNewManager>(program.app()->dropBoxManager());
        ASSERT_TRUE(manager && manager->restClientNew());
        auto gate = std::make_shared<UploadGate>();
        manager->restClientNew()->setBeforeUploadPublishedHookForTesting([gate](const QString &remotePath) {
            if (remotePath.startsWith(DropboxNewManager::AttachmentsFolder))
                gate->pass();
        });
        QWidget *preferences = openSyncPane(window);
        QPushButton *sync = syncButton(preferences);
        ASSERT_NE(sync, nullptr);
        saveToDropbox(window);
        // The archive is in; the documents go up.
        answerAlert(QStringLiteral("Upload Successful"), QStringLiteral("OK"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return activityText(window).startsWith(QStringLiteral("Uploading")); },
                                    LongWaitMs))
            << activityText(window).toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return gate->heldSoFar() > 0; }, LongWaitMs));
        say(QStringLiteral("unlinking during: ") + activityText(window));
        click(sync);
        answerAlert(QStringLiteral("Do you want to stop syncing with Dropbox?"), QStringLiteral("Yes"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == QStringLiteral("None"); }, LongWaitMs))
            << sync->text().toStdString();
        // What the worker was writing goes on into the folder, with no one to hear of it.
        gate->openUp();
        preferences->close();
        settle();
        theSaveHasEndedAndASaveAfterRelinkingWorks(window, folder);
    } else if (role == "damaged-second-fetches") {
        linkTheSharedFolder(window, folder);
        fetchFromDropbox(window);
        say(QStringLiteral("refused: ") + modalAlertText(QStringLiteral("Restore Failed")));
    } else if (role == "stopped-second-fetches") {
        linkTheSharedFolder(window, folder);
        fetchFromDropbox(window);
        answerAlert(QStringLiteral("Fetch from Dropbox successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        ASSERT_TRUE(QTest::qWaitFor([] { return attachmentNamed(QStringLiteral("plan*.bin")) == PlanBytes; }, LongWaitMs));
        say(QStringLiteral("fetched"));
    }

    program.quit();
}

class DropboxComputersRoadsTest : public ::testing::Test, public ComputersHarness
{
protected:
    DropboxComputersRoadsTest()
        : ComputersHarness(QStringLiteral("DropboxComputerChild.Run"))
    {
        folder = sharedPath(QStringLiteral("Dropbox"));
        QDir().mkpath(folder);
    }
};

TEST_F(DropboxComputersRoadsTest, TwoComputersKeepOneJournalThroughSaveAndFetch)
{
    const QStringList first = run("first-links-and-saves", QStringLiteral("first"));
    EXPECT_TRUE(first.contains(QStringLiteral("saved"))) << first.join(QLatin1Char('\n')).toStdString();
    const QString archive = QDir(folder).filePath(QStringLiteral("Quendel/Quendel_DropBox.zip"));
    ASSERT_TRUE(QFileInfo::exists(archive));
    // The file went up under the name the journal keeps it by.
    const QDir remoteFiles(QDir(folder).filePath(QStringLiteral("Quendel/FileAttachments")));
    const QStringList uploaded = remoteFiles.entryList(QDir::Files);
    ASSERT_EQ(uploaded.size(), 1) << uploaded.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(uploaded.first().startsWith(QStringLiteral("plan"))) << uploaded.first().toStdString();
    QFile remoteFile(remoteFiles.filePath(uploaded.first()));
    ASSERT_TRUE(remoteFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(remoteFile.readAll(), PlanBytes);
    const QByteArray firstArchive = QCryptographicHash::hash(
        [&] { QFile f(archive); f.open(QIODevice::ReadOnly); return f.readAll(); }(), QCryptographicHash::Sha256);

    // The second computer's refused save leaves the first one's archive as it was.
    const QStringList second = run("second-links-is-warned-and-fetches", QStringLiteral("second"));
    EXPECT_TRUE(second.contains(QStringLiteral("warned")));
    EXPECT_TRUE(second.contains(QStringLiteral("fetched")));
    EXPECT_EQ(QCryptographicHash::hash([&] { QFile f(archive); f.open(QIODevice::ReadOnly); return f.readAll(); }(),
                                       QCryptographicHash::Sha256),
              firstArchive);

    EXPECT_TRUE(run("first-saves-again", QStringLiteral("first")).contains(QStringLiteral("saved again")));
    EXPECT_TRUE(run("second-sees-new-data", QStringLiteral("second")).contains(QStringLiteral("fetched again")));

    // Nothing half-written or hidden is left in the shared folder.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    QStringList hidden;
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        if (name.startsWith(QLatin1Char('.')))
            hidden << name;
    }
    EXPECT_TRUE(hidden.isEmpty()) << hidden.join(QLatin1Char(',')).toStdString();
}

TEST_F(DropboxComputersRoadsTest, AnArchiveSavedWithAPasscodeAsksForItsPinAndTakesTheRightOneAfterAWrongOne)
{
    EXPECT_TRUE(run("pin-first-saves-with-a-passcode", QStringLiteral("first")).contains(QStringLiteral("saved")));
    EXPECT_TRUE(run("pin-second-cancels-then-types-a-wrong-and-the-right-pin", QStringLiteral("second"))
                    .contains(QStringLiteral("fetched")));
}

TEST_F(DropboxComputersRoadsTest, AFileNamedWithALeadingDotCrossesAndASecondSaveIsNoNewsAtTheNextStart)
{
    const QStringList first = run("dot-first-attaches-and-saves-twice", QStringLiteral("first"));
    EXPECT_TRUE(first.contains(QStringLiteral("saved twice"))) << first.join(QLatin1Char('\n')).toStdString();
    // In the folder it is neither hidden nor half-written.
    const QDir remoteFiles(QDir(folder).filePath(QStringLiteral("Quendel/FileAttachments")));
    const QStringList uploaded = remoteFiles.entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(uploaded.size(), 1) << uploaded.join(QLatin1Char(',')).toStdString();
    EXPECT_FALSE(uploaded.first().startsWith(QLatin1Char('.'))) << uploaded.first().toStdString();

    EXPECT_TRUE(run("dot-first-starts-again", QStringLiteral("first")).contains(QStringLiteral("no news of its own save")));
    const QStringList second = run("dot-second-fetches", QStringLiteral("second"));
    EXPECT_TRUE(second.contains(QStringLiteral("fetched the dot file"))) << second.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(second.contains(QStringLiteral("backed up before the fetch")));
}

// A save whose program dies once its archive is published is finished by the next start, and the other
// computer's fetch then brings the file too.
TEST_F(DropboxComputersRoadsTest, ASaveKilledOnceItsArchiveIsPublishedIsFinishedAtTheNextStart)
{
    const QStringList killed = run("stopped-first-is-killed-once-its-archive-is-published", QStringLiteral("first"), true);
    ASSERT_TRUE(killed.contains(QStringLiteral("killed"))) << killed.join(QLatin1Char('\n')).toStdString();
    const QDir remoteFiles(QDir(folder).filePath(QStringLiteral("Quendel/FileAttachments")));
    ASSERT_TRUE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("Quendel/Quendel_DropBox.zip"))));
    ASSERT_TRUE(remoteFiles.entryList({QStringLiteral("plan*")}, QDir::Files).isEmpty());

    EXPECT_TRUE(run("stopped-first-starts-again", QStringLiteral("first")).contains(QStringLiteral("finished the save")));
    QStringList hidden;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        if (name.startsWith(QLatin1Char('.')))
            hidden << name;
    }
    EXPECT_TRUE(hidden.isEmpty()) << hidden.join(QLatin1Char(',')).toStdString();

    EXPECT_TRUE(run("stopped-second-fetches", QStringLiteral("second")).contains(QStringLiteral("fetched")));
}

// Dropbox turned off in Preferences while a save is at its archive, and while its documents go up: the save
// ends for the user there and then, the folder holds nothing half-made, and a save after linking again works.
TEST_F(DropboxComputersRoadsTest, TurningDropboxOffDuringASaveEndsItAndLeavesTheFolderWhole)
{
    for (const char *role : {"unlink-during-the-archive", "unlink-during-the-attachments"}) {
        SCOPED_TRACE(role);
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        const QStringList said = run(role, QStringLiteral("first-") + QLatin1String(role));
        EXPECT_TRUE(said.contains(QStringLiteral("the save ended"))) << said.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("saved after linking again"))) << said.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(hiddenFilesIn(folder).isEmpty()) << hiddenFilesIn(folder).join(QLatin1Char(',')).toStdString();
        EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("Quendel/Quendel_DropBox.zip"))));
    }
    // Every document reached the folder whole with the save after linking again.
    const QDir remoteFiles(QDir(folder).filePath(QStringLiteral("Quendel/FileAttachments")));
    for (int n = 1; n <= BigFileCount; ++n) {
        const QStringList found = remoteFiles.entryList({QStringLiteral("big-%1*.bin").arg(n)}, QDir::Files);
        ASSERT_EQ(found.size(), 1) << n;
        EXPECT_TRUE(bytesOf(remoteFiles.filePath(found.first())) == bigFileBytes(n)) << n;
    }
}

// An archive cut short on its way says why it is refused, in words.
TEST_F(DropboxComputersRoadsTest, ADamagedArchiveIsRefusedWithItsReason)
{
    EXPECT_TRUE(run("first-links-and-saves", QStringLiteral("first")).contains(QStringLiteral("saved")));
    QFile archive(QDir(folder).filePath(QStringLiteral("Quendel/Quendel_DropBox.zip")));
    ASSERT_TRUE(archive.open(QIODevice::ReadWrite));
    ASSERT_TRUE(archive.resize(archive.size() / 2));
    archive.close();
    const QStringList said = run("damaged-second-fetches", QStringLiteral("second"));
    QString refused;
    for (const QString &line : said) {
        if (line.startsWith(QStringLiteral("refused: ")))
            refused = line;
    }
    EXPECT_TRUE(refused.contains(QStringLiteral("incomplete or damaged"))) << said.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(refused.contains(QStringLiteral("Internal Error")));
}

} // namespace
