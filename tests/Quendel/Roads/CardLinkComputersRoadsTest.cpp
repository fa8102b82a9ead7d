// Two computers that share one container folder for the older shared store ("iCloud (old)"), each with its
// own address book in which the shared contact has a card. Each computer is this test program run again as a
// child with its own home, starting the application as main does and acting as a user; the cards on each
// computer change only through the application or, where another program writes one, as a plain file.

#include "RoadsFixture.h"

#include "ApplicationMain.h"
#include "Mac/Contacts/MacContactsViewController.h"
#include "Mac/Preferences/PreferencesControllerWindowController.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/StandardPaths.h"
#include "platform/store/StoreCoordinator.h"
#include "platform/store/UbiquitousStore.h"

#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <iostream>

using namespace roads;

namespace {

constexpr const char *RoleVariable = "QUENDEL_CARDLINK_ROAD_ROLE";
constexpr const char *HomeVariable = "QUENDEL_CARDLINK_ROAD_HOME";
constexpr const char *FolderVariable = "QUENDEL_CARDLINK_ROAD_FOLDER";

// The card the second computer's address book already holds for the shared contact, as another program
// (a contacts server's client) put it there.
const QString SecondCardUid = QStringLiteral("second-ada");
const QByteArray SecondCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:second-ada\r\nN:Lovelace;Ada;;;\r\n"
                              "FN:Ada Lovelace\r\nEND:VCARD\r\n";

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

// An alert the program showed as a modal alert (answered at once in a child, and kept in the list of shown
// alerts): its text, once it comes; null when it does not.
QString modalAlertText(const QString &title, int timeoutMs = 30000)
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
        titles << shown.spec.messageText;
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

// Preferences > Sync > the sync button > "iCloud (old)", then the shared folder in the folder chooser.
QWidget *chooseOldStoreWithFolder(MainWindow *window, const QString &folder)
{
    QWidget *preferences = openSyncPane(window);
    EXPECT_NE(preferences, nullptr);
    if (!preferences)
        return nullptr;
    auto *sync = widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences);
    EXPECT_NE(sync, nullptr);
    if (!sync)
        return nullptr;
    EXPECT_EQ(sync->text(), QStringLiteral("None"));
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
    EXPECT_EQ(chooser->windowTitle(), PreferencesControllerWindowController::ChooseOldStoreFolderTitle);
    auto *name = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    EXPECT_NE(name, nullptr);
    if (!name)
        return nullptr;
    chooser->setDirectory(QFileInfo(folder).absolutePath());
    name->setText(QFileInfo(folder).fileName());
    QTest::keyClick(name, Qt::Key_Return);
    settle();
    return preferences;
}

void waitForOldStoreTitle(QWidget *preferences)
{
    auto *sync = widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences);
    ASSERT_NE(sync, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == QStringLiteral("iCloud (old)"); }, 20000))
        << "the sync button reads " << sync->text().toStdString();
}


// The contact's page, Info tab: the names and the company as the page shows them, "First|Last|Company".
QString infoOf(const QString &row)
{
    auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts"));
    if (!list || !rowWithText(list, row).isValid())
        return {};
    clickRow(list, row);
    click(widgetNamed<QPushButton>(QStringLiteral("Info")));
    // The names stand in their fields while the page is edited; Done with nothing changed changes nothing.
    click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
    QStringList values;
    for (const char *name : {"First name", "Last name", "Company"}) {
        QString text;
        for (QWidget *widget : widgetsNamed(QString::fromLatin1(name))) {
            if (auto *field = qobject_cast<QLineEdit *>(widget))
                text = field->text();
        }
        values << text;
    }
    click(widgetNamed<QPushButton>(QStringLiteral("Done")));
    return values.join(QLatin1Char('|'));
}

// Info tab of the contact on that row: Edit, each named field typed over, Done.
void editInfo(const QString &row, const QList<QPair<QString, QString>> &fields)
{
    auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts"));
    ASSERT_NE(list, nullptr);
    clickRow(list, row);
    click(widgetNamed<QPushButton>(QStringLiteral("Info")));
    click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
    for (const auto &[name, text] : fields)
        replaceText(widgetNamed<QLineEdit>(name), text);
    click(widgetNamed<QPushButton>(QStringLiteral("Done")));
}

// Waits until the contact's page shows what both computers should end with, and says what it shows.
void sayConvergedInfo(const QString &row, const QString &expected)
{
    QString shown;
    (void)QTest::qWaitFor(
        [&] {
            shown = infoOf(row);
            return shown == expected;
        },
        30000);
    say(QStringLiteral("values ") + shown);
}

void quitNow(MainWindow *window)
{
    QTimer::singleShot(0, window, [window] { chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Quit Quendel")); });
}


QString collectionPath()
{
    return platform::core::StandardPaths::dataFolderPath() + QStringLiteral("/contacts/local/default");
}

// The text of every card file of this computer's address book.
QStringList cardTexts()
{
    QStringList texts;
    QDirIterator it(collectionPath(), {QStringLiteral("*.vcf")}, QDir::Files);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            texts << QString::fromUtf8(file.readAll());
    }
    return texts;
}

QString cardWithUid(const QString &uid)
{
    for (const QString &text : cardTexts()) {
        if (text.contains(QStringLiteral("UID:") + uid + QStringLiteral("\r\n")) ||
            text.contains(QStringLiteral("UID:") + uid + QStringLiteral("\n")))
            return text;
    }
    return {};
}

// Whether a card of this computer names the contact by that last name.
bool someCardSays(const QString &lastName)
{
    for (const QString &text : cardTexts()) {
        if (text.contains(QStringLiteral("N:") + lastName + QLatin1Char(';')))
            return true;
    }
    return false;
}

TEST(CardLinkComputerChild, Run)
{
    const QByteArray role = qgetenv(RoleVariable);
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the card link roads";
    useHome(qEnvironmentVariable(HomeVariable));
    const QString folder = qEnvironmentVariable(FolderVariable);
    platform::ui::AlertPresenter::shared().setBlockingForbidden(true);
    if (role == "second-joins")
        writeAsAnotherProgram(collectionPath() + QStringLiteral("/second-ada.vcf"), SecondCard);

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
        ASSERT_TRUE(QTest::qWaitFor([] { return someCardSays(QStringLiteral("Lovelace")); }, 10000));
        QWidget *preferences = chooseOldStoreWithFolder(window, folder);
        ASSERT_NE(preferences, nullptr);
        answerAlert(QStringLiteral("First Time iCloud Sync"), QStringLiteral("Yes"));
        EXPECT_TRUE(modalAlertText(CoreDataControllerShared::CloudSyncTitle)
                        .startsWith(QStringLiteral("Done moving existing data to iCloud")))
            << shownAlertTitles().toStdString();
        waitForOldStoreTitle(preferences);
        preferences->close();
        settle();
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 10000)) << contactsShown().toStdString();
        say(QStringLiteral("switched on"));
    } else if (role == "second-joins") {
        addContactThroughTheSheet(window, QStringLiteral("Only"), QStringLiteral("Here"));
        QWidget *preferences = chooseOldStoreWithFolder(window, folder);
        ASSERT_NE(preferences, nullptr);
        answerAlert(QStringLiteral("Sync with Existing Data?"), QStringLiteral("Yes"));
        EXPECT_TRUE(modalAlertText(CoreDataControllerShared::CloudSyncTitle).startsWith(QStringLiteral("Done syncing with iCloud")))
            << shownAlertTitles().toStdString();
        waitForOldStoreTitle(preferences);
        preferences->close();
        settle();
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && !shows(QStringLiteral("Only Here")); }, 20000))
            << contactsShown().toStdString();
        say(QStringLiteral("joined"));
    } else if (role == "second-links") {
        // The shared contact finds this computer's card of the same name and keeps the link.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 10000)) << contactsShown().toStdString();
        const QString links = platform::core::StandardPaths::dataFolderPath() + QStringLiteral("/") + QDSettingsKeys::ContactsReferenceFileName;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QFile file(links);
                return file.open(QIODevice::ReadOnly) && file.readAll().contains(SecondCardUid.toUtf8());
            },
            30000));
        say(QStringLiteral("linked"));
    } else if (role == "first-edits") {
        // The contact page writes the edit into this computer's card at once.
        editInfo(QStringLiteral("Ada Lovelace"), {{QStringLiteral("Last name"), QStringLiteral("Byron")}});
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Byron")); }, 5000)) << contactsShown().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([] { return someCardSays(QStringLiteral("Byron")); }, 10000));
        EXPECT_FALSE(someCardSays(QStringLiteral("Lovelace")));
        say(QStringLiteral("edited"));
    } else if (role == "second-imports") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Byron")); }, 30000)) << contactsShown().toStdString();
        say(QStringLiteral("imported"));
    } else if (role == "second-refreshes") {
        // The launch refresh compares the contact with this computer's card, which still says Lovelace and
        // is older than the imported edit: the card follows the contact, not the other way round.
        ASSERT_TRUE(QTest::qWaitFor([] { return cardWithUid(SecondCardUid).contains(QStringLiteral("N:Byron;Ada")); }, 30000))
            << cardWithUid(SecondCardUid).toStdString() << "; the list shows " << contactsShown().toStdString();
        EXPECT_FALSE(cardWithUid(SecondCardUid).contains(QStringLiteral("Lovelace"))) << cardWithUid(SecondCardUid).toStdString();
        EXPECT_TRUE(shows(QStringLiteral("Ada Byron"))) << contactsShown().toStdString();
        EXPECT_EQ(infoOf(QStringLiteral("Ada Byron")), QStringLiteral("Ada|Byron|"));
        screenshot(window, QStringLiteral("cardlink-second-after-refresh"));
        // Saved after anything the refresh saved: once the first computer shows it, it has every log before.
        editInfo(QStringLiteral("Ada Byron"), {{QStringLiteral("Company"), QStringLiteral("Analytical Engines")}});
        EXPECT_EQ(infoOf(QStringLiteral("Ada Byron")), QStringLiteral("Ada|Byron|Analytical Engines"));
        say(QStringLiteral("refreshed"));
    } else if (role == "first-imports") {
        // Everything the second computer saved is in the container: this computer takes it in at start.
        const auto coordinator = app->coreDataController()->loadedPersistentStoreCoordinator();
        ASSERT_TRUE(coordinator && coordinator->ubiquitousStore());
        coordinator->ubiquitousStore()->waitForImports();
        say(QStringLiteral("imported"));
    } else if (role == "first-reads") {
        sayConvergedInfo(QStringLiteral("Ada Byron"), QStringLiteral("Ada|Byron|Analytical Engines"));
        // This computer's card follows the contact too, with the company the second computer gave it.
        ASSERT_TRUE(QTest::qWaitFor([] { return someCardSays(QStringLiteral("Byron")) && cardTexts().join(QString()).contains(QStringLiteral("ORG:Analytical Engines")); }, 30000))
            << cardTexts().join(QStringLiteral("\n")).toStdString();
        EXPECT_FALSE(someCardSays(QStringLiteral("Lovelace")));
    }

    quitNow(window);
    const int code = QApplication::exec();
    say(QStringLiteral("ended %1").arg(code));
}

class CardLinkComputersRoadsTest : public ::testing::Test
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
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=CardLinkComputerChild.Run")});
        EXPECT_TRUE(child.waitForStarted(10000));
        if (!child.waitForFinished(180000))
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

    void SetUp() override { QDir().mkpath(folder()); }

    QTemporaryDir m_homes;
    QTemporaryDir m_shared;
};

// A contact linked to a card on both computers: the first computer changes its last name (and its card with
// it); the second imports the change while its own card still holds the old name. The second computer's card
// refresh keeps the imported name and writes it into that card; the second computer then gives the contact a
// company. The first computer ends with the new name and that company, in the contact and in its own card, and
// never gets the old name back.
TEST_F(CardLinkComputersRoadsTest, AnEditFromTheOtherComputerOutlivesTheCardRefreshAndReachesTheCard)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));
    ASSERT_TRUE(run("second-links", QStringLiteral("second")).contains(QStringLiteral("linked")));
    ASSERT_TRUE(run("first-edits", QStringLiteral("first")).contains(QStringLiteral("edited")));
    ASSERT_TRUE(run("second-imports", QStringLiteral("second")).contains(QStringLiteral("imported")));
    ASSERT_TRUE(run("second-refreshes", QStringLiteral("second")).contains(QStringLiteral("refreshed")));
    ASSERT_TRUE(run("first-imports", QStringLiteral("first")).contains(QStringLiteral("imported")));
    const QStringList first = run("first-reads", QStringLiteral("first"));
    EXPECT_TRUE(first.contains(QStringLiteral("values Ada|Byron|Analytical Engines"))) << first.join(QLatin1Char('\n')).toStdString();
}

} // namespace
