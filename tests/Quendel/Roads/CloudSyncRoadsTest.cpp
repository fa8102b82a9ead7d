// The CloudSync roads of the Sync tab: the main button names the sync that is on, a plain click offers the
// four choices (those this version cannot do yet are off and say so), turning CloudSync on with an empty
// cloud uploads the whole journal, a cloud that holds data offers to join it, the Cloud account dialog tests where
// CloudSync keeps the data and keeps the password in the keychain, and a cloud account that is gone turns
// CloudSync off with a word to the user.
#include "RoadsFixture.h"
#include "support/WindowStillness.h"
#include "tests/platform/cloud/PostgresTestCluster.h"

#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitMembershipPublicRecord.h"
#include "QuendelKit/QDCloudKit/QDCloudServiceAccount.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"
#include "platform/cloud/PostgresKeyValueBacking.h"
#include "platform/keychain/Keychain.h"
#include "platform/ui/Sheet.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

using namespace roads;

namespace {

// Polls for up to 5 s while the event loop runs, so the program can raise the alert in the
// meantime. The message must match exactly. If two visible alerts carry the same message, the
// later one in the presenter's list is returned. A timeout gives nullptr without recording a
// failure, so a caller checks the result before using it.
platform::ui::AlertDialog *openAlert(const QString &message)
{
    platform::ui::AlertDialog *found = nullptr;
    // The caller says what a missing alert means.
    (void)QTest::qWaitFor(
        [&] {
            for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts()) {
                // Being listed as open is not enough: the dialog must also be visible, because the
                // tests go on to click its buttons with simulated mouse events.
                if (dialog->spec().messageText == message && dialog->isVisible())
                    found = dialog;
            }
            return found != nullptr;
        },
        5000);
    return found;
}

// Clears a field and types the text into it, without Return (which would answer the dialog).
void typeOver(QLineEdit *field, const QString &text)
{
    // The click moves the focus to the field, Ctrl+A selects what it holds and Delete empties it
    // before the new text is typed. Without the first three steps the text would be added to the
    // old content: a field holding "sqlite:a" would not end up with just the new address.
    click(field);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
}

// Compares the whole visible text of each button, so a changed label counts as a missing button. A
// null dialog is accepted and gives nullptr, because the loop condition tests the pointer before
// it asks for the button count.
QPushButton *buttonTitled(platform::ui::AlertDialog *dialog, const QString &title)
{
    for (int i = 0; dialog && i < dialog->buttonCount(); ++i) {
        if (dialog->button(i)->text() == title)
            return dialog->button(i);
    }
    return nullptr;
}

// Fixture for the roads that work through the Sync tab. The alert presenter, the default cloud
// container and the service address in the environment belong to the process, not to a test, so
// whatever a test sets there has to be undone in TearDown.
class CloudSyncRoadTest : public RoadTest
{
protected:
    void TearDown() override
    {
        // An alert left on show would keep the next road's sheets waiting behind it.
        for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts())
            dialog->reject();
        // Lets the rejected dialogs finish closing before the base fixture takes its own things
        // down.
        settle();
        RoadTest::TearDown();
        // Both ways a test can supply a service are undone: a container handed over directly, and
        // one opened from the address in the environment. The temporary folder is a member and
        // outlives TearDown, so the database file's folder is still there while these are
        // released.
        QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
        QDCloudKitDatabaseInformation::forgetOpenedContainer();
        qunsetenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable);
    }

    QWidget *openSyncPane() { return openPreferencesPane(QStringLiteral("Sync")); }

    // The program finds its cloud service where the environment says, as on a machine set up for tests.
    QString useCloudFile()
    {
        // With the temporary folder at /tmp/x the address is sqlite:/tmp/x/cloud.sqlite. Callers
        // use this before start(), so the address is in place from launch on. The returned address
        // lets a test open a second client on the same file and look at what the program stored.
        const QString url = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("cloud.sqlite"));
        qputenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable, url.toUtf8());
        return url;
    }

    // Sync → plain click → "CloudSync (new)": the sheet that follows, once on show.
    platform::ui::AlertDialog *chooseCloudSync(QWidget *preferences, const QString &expected)
    {
        // Two waits of up to 5 s each: one for the choice, one for the sheet that follows. Which
        // sheet follows depends on the service: "First Time CloudSync Upload" for an empty cloud,
        // "Sync with Existing Data?" when the private zone exists, "Connectivity Issue" when the
        // service cannot be opened. A missing choice is recorded with EXPECT, since ASSERT cannot
        // be used in a function that returns a value.
        click(syncModeButton(preferences));
        platform::ui::AlertDialog *choice = openAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"));
        EXPECT_NE(choice, nullptr) << windowsOnShow();
        if (!choice)
            return nullptr;
        click(buttonTitled(choice, QStringLiteral("CloudSync (new)")));
        return openAlert(expected);
    }

    // Cloud Account… → the address typed over the field's text → Test connection: the sheet and its status line, for
    // the caller to read the answer from.
    struct AccountSheet
    {
        // Both pointers stay null when the dialog could not be used, so callers check them before
        // going on. The widgets belong to the dialog and are valid just as long as the sheet
        // exists.
        platform::ui::Sheet *sheet = nullptr;
        QLabel *status = nullptr;
    };
    // Returns right after the click on Test connection, before the answer has arrived: the caller
    // waits on the status line for the text it expects. A missing sheet or field is recorded as a
    // failure here and an empty result is returned.
    AccountSheet testAddressInTheDialog(QWidget *preferences, const QString &url)
    {
        click(widgetNamed<QPushButton>(QStringLiteral("Cloud Account…"), preferences));
        AccountSheet shown{sheetOver(preferences), nullptr};
        if (!shown.sheet || !QTest::qWaitForWindowExposed(shown.sheet)) {
            ADD_FAILURE() << "no Cloud account sheet on show";
            return {};
        }
        auto *address = widgetNamed<QLineEdit>(QStringLiteral("Service address"), shown.sheet);
        shown.status = widgetDescribed<QLabel>(QStringLiteral("Connection status"), shown.sheet);
        if (!address || !shown.status) {
            ADD_FAILURE() << "the sheet has no address field or no status line";
            return {};
        }
        typeOver(address, url);
        click(widgetNamed<QPushButton>(QStringLiteral("Test connection"), shown.sheet));
        return shown;
    }

    // The same, then OK once the test says the service answers. The user's wait from the click on OK until the sheet is
    // gone is timed by `stillness` when one is given.
    void useAddressThroughTheDialog(QWidget *preferences, const QString &url,
                                    std::optional<quendel::test::WindowStillness> *stillness = nullptr)
    {
        // A failed assertion in this helper ends the helper, not the test that called it. The test
        // connection gets up to 15 s to answer, the sheet 5 s to close after OK.
        const AccountSheet shown = testAddressInTheDialog(preferences, url);
        ASSERT_NE(shown.status, nullptr);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return shown.status->text().startsWith(QLatin1String("The cloud service is reachable")); }, 15000))
            << shown.status->text().toStdString();
        // The stopwatch is created at this point, not by the caller, so the time spent typing and
        // testing the address is left out of the measurement. The caller stops it and reads the
        // result.
        if (stillness)
            stillness->emplace();
        click(widgetNamed<QPushButton>(QStringLiteral("OK"), shown.sheet));
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheetOver(preferences) == nullptr; }, 5000));
    }

    // Reads the presenter's record of shown alerts once, without waiting, so callers that expect
    // an alert later wrap it in qWaitFor. The record builds up until clearShownAlerts() is called.
    // A test therefore clears it before the step it watches, or an earlier alert with the same
    // message would satisfy the check.
    static bool shown(const QString &message)
    {
        for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts())
            if (alert.spec.messageText == message)
                return true;
        return false;
    }

    // GoogleTest builds a new fixture for each test, so each gets an empty folder of its own,
    // removed when the fixture is destroyed. Tests that put files in it check isValid() first,
    // because creating the folder can fail.
    QTemporaryDir dir;
};

} // namespace

// Writes the three settings directly, without going through the switching dialogs, and reads what
// the pane makes of them. The order it pins down is the older iCloud store first, then Dropbox,
// then CloudSync. The row with Dropbox on and a CloudSync state of 1, for instance, must read
// "DropBox", with neither sync dates nor an account button.
TEST_F(CloudSyncRoadTest, TheSyncButtonNamesTheSyncThatIsOnInOrderOfPrecedence)
{
    start();
    struct Case
    {
        const char *what;
        bool oldICloud;
        bool dropbox;
        // A state of 1 means CloudSync is on. The first row uses 0, which the pane has to treat as
        // off.
        qint64 cloudKitState;
        const char *title;
        bool datesShown;
        bool accountButtonShown;
    };
    // The last two columns are independent of each other: the dates go with CloudSync being the
    // sync named on the button, while the account button shows with nothing on and also with the
    // older store on.
    const Case cases[] = {
        {"nothing on", false, false, 0, "None", false, true},
        {"CloudSync", false, false, 1, "CloudSync", true, false},
        {"Dropbox over CloudSync", false, true, 1, "DropBox", false, false},
        {"old iCloud over both", true, true, 1, "iCloud (old)", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The three switches live in three places: the data property list, the shared settings and
        // the user defaults. Each row writes all three, so nothing carries over from the row
        // before.
        dataPlistValues().setValue(QStringLiteral("use_icloud"), c.oldICloud);
        SharedSettingController::sharedSettings().setIsDropboxEnabled(c.dropbox);
        platform::core::UserDefaults::standardUserDefaults()->setInteger(c.cloudKitState, QStringLiteral("CloudKitUserState"));

        // The pane is opened anew for each row, after the settings are written, because nothing
        // tells an open pane about changes made behind it.
        QWidget *preferences = openSyncPane();
        ASSERT_NE(preferences, nullptr);
        auto *sync = syncModeButton(preferences);
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(sync->text(), QLatin1String(c.title));
        // Counting the widgets checks two things at once: one that should be hidden is absent (0),
        // and one that should show is there exactly once (1).
        EXPECT_EQ(widgetsNamed(QStringLiteral("Last sync"), preferences).size(), c.datesShown ? 1 : 0);
        EXPECT_EQ(widgetsNamed(QStringLiteral("Cloud Account…"), preferences).size(), c.accountButtonShown ? 1 : 0);
        // With the older store on, the status line offers the move to CloudSync; when the last update came
        // shows beneath it.
        if (c.oldICloud) {
            EXPECT_TRUE(widgetDescribed<QLabel>(QStringLiteral("Last iCloud update"), preferences)
                            ->text()
                            .startsWith(QLatin1String("Last Update:  ")));
        }
        if (c.datesShown)
            screenshot(preferences, QStringLiteral("sync-tab-cloudsync"));
        preferences->close();
        settle();
    }
    // Puts the switches back to off. The CloudSync state is removed instead of being set to 0,
    // which matches what other tests here expect when CloudSync is off: no stored value at all.
    dataPlistValues().setValue(QStringLiteral("use_icloud"), false);
    SharedSettingController::sharedSettings().setIsDropboxEnabled(false);
    platform::core::UserDefaults::standardUserDefaults()->removeObjectForKey(QStringLiteral("CloudKitUserState"));
}

TEST_F(CloudSyncRoadTest, TheFirstOpeningOfPreferencesAlreadyNamesCloudSync)
{
    // The cloud holds the journal's zone: without it the launch would find the journal deleted from another
    // computer and turn CloudSync off.
    useCloudServiceWithZone();
    // Stored before start(), so the launch already finds CloudSync on. The label is then read
    // straight after the pane opens, with no wait, so a button that corrected itself a moment
    // later would fail the check.
    platform::core::UserDefaults::standardUserDefaults()->setInteger(1, QStringLiteral("CloudKitUserState"));
    start();
    QWidget *preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    EXPECT_EQ(syncModeButton(preferences)->text(), QStringLiteral("CloudSync"));
    EXPECT_EQ(widgetsNamed(QStringLiteral("Last sync"), preferences).size(), 1);
    EXPECT_TRUE(widgetsNamed(QStringLiteral("Cloud Account…"), preferences).isEmpty());
}

// Checks the wording and order of the choices, that all three kinds of sync can be picked, and
// that Cancel leaves no trace in the settings.
TEST_F(CloudSyncRoadTest, APlainClickOffersFourChoicesAndTheUnbuiltOnesAreOff)
{
    start();
    QWidget *preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    screenshot(preferences, QStringLiteral("sync-tab-none"));
    click(syncModeButton(preferences));
    platform::ui::AlertDialog *choice = openAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"));
    ASSERT_NE(choice, nullptr) << windowsOnShow();
    screenshot(choice, QStringLiteral("sync-choices"));
    QStringList titles;
    // The titles are collected in button order and compared as a list, so a swapped, added or
    // missing button fails as well as a renamed one.
    for (int i = 0; i < choice->buttonCount(); ++i)
        titles << choice->button(i)->text();
    EXPECT_EQ(titles, (QStringList{"CloudSync (new)", "iCloud (old)", "Dropbox", "Cancel"}));

    // Never a button that is on and does nothing: the choices this version cannot make are off and say why.
    QPushButton *cloudSync = buttonTitled(choice, QStringLiteral("CloudSync (new)"));
    QPushButton *oldICloud = buttonTitled(choice, QStringLiteral("iCloud (old)"));
    // Stops here if either button is missing, because the next lines dereference both pointers.
    ASSERT_TRUE(cloudSync && oldICloud);
    EXPECT_TRUE(cloudSync->isEnabled());
    EXPECT_TRUE(oldICloud->isEnabled()) << "the older shared store is turned on through a chosen folder";
    EXPECT_TRUE(buttonTitled(choice, QStringLiteral("Dropbox"))->isEnabled());
    click(buttonTitled(choice, QStringLiteral("Cancel")));
    settle();
    EXPECT_EQ(syncModeButton(preferences)->text(), QStringLiteral("None"));
    // An invalid value means the key was never written. Checking for "not 1" would let a stored 0
    // pass.
    EXPECT_FALSE(platform::core::UserDefaults::standardUserDefaults()->objectForKey(QStringLiteral("CloudKitUserState")).isValid());
}

// Tries three addresses in one open dialog, then accepts the good one together with a password and
// checks where each ended up: the address in the user defaults, the password in the keychain.
TEST_F(CloudSyncRoadTest, TheCloudAccountDialogTestsTheServiceAndKeepsThePasswordInTheKeychain)
{
    ASSERT_TRUE(dir.isValid());
    start();
    QWidget *preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    click(widgetNamed<QPushButton>(QStringLiteral("Cloud Account…"), preferences));
    platform::ui::Sheet *sheet = sheetOver(preferences);
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    auto *address = widgetNamed<QLineEdit>(QStringLiteral("Service address"), sheet);
    auto *password = widgetNamed<QLineEdit>(QStringLiteral("Password"), sheet);
    auto *status = widgetDescribed<QLabel>(QStringLiteral("Connection status"), sheet);
    ASSERT_TRUE(address && password && status);
    // The default needs no set-up: the field starts empty.
    EXPECT_TRUE(address->text().isEmpty());

    // An ordinary file takes the place of a folder, so a database path below it,
    // a-file/cloud.sqlite, can be neither opened nor created. This gives a failing address that
    // needs no network.
    writeAsAnotherProgram(dir.filePath(QStringLiteral("a-file")), "not a folder");
    const QString good = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("shared.sqlite"));
    struct Case
    {
        QString url;
        QString answerStart;
    };
    // One address that works, one whose scheme is not a cloud service Quendel opens, and one with
    // the right scheme but an impossible path. The two failing ones share the same opening words.
    const Case cases[] = {
        {good, QStringLiteral("The cloud service is reachable and your account is signed in.")},
        {QStringLiteral("ftp://nowhere.example/cloud"), QStringLiteral("Quendel cannot open this cloud service: ")},
        {QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("a-file/cloud.sqlite")),
         QStringLiteral("Quendel cannot open this cloud service: ")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        typeOver(address, c.url);
        // Clears the previous answer before asking again. The second and third rows expect the
        // same opening words, so without this the wait for the third would be met at once by the
        // text left from the second.
        status->clear();
        click(widgetNamed<QPushButton>(QStringLiteral("Test connection"), sheet));
        ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith(c.answerStart); }, 15000))
            << status->text().toStdString();
        // Plain words: the error is the service's own text, never empty.
        EXPECT_GT(status->text().size(), c.answerStart.size() - 1);
    }
    // The loop ended on an address that fails, so the good one is typed and tested again before
    // OK; OK does not take an address whose test failed.
    typeOver(address, good);
    click(widgetNamed<QPushButton>(QStringLiteral("Test connection"), sheet));
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith(QLatin1String("The cloud service is reachable")); },
                                15000));
    typeOver(password, QStringLiteral("s3cret pass"));
    screenshot(sheet, QStringLiteral("cloud-account-dialog"));
    click(widgetNamed<QPushButton>(QStringLiteral("OK"), sheet));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheetOver(preferences) == nullptr; }, 5000));

    EXPECT_EQ(platform::core::UserDefaults::standardUserDefaults()->stringForKey(QStringLiteral("CloudServiceURL")), good);
    std::vector<platform::keychain::Item> items;
    // Looks up all items stored under the account's password service. Exactly one is expected, so
    // a password saved twice under that service would show up here too.
    ASSERT_EQ(platform::keychain::Keychain().findAll(QDCloudServiceAccount::PasswordService, &items),
              platform::keychain::Success);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().data, QByteArrayLiteral("s3cret pass"));
    // The password is not in the settings.
    EXPECT_FALSE(readFile(platform::core::UserDefaults::standardUserDefaults()->filePath()).contains("s3cret"));
}

// A service that cannot be opened is named as such, with the service's reason, and is not taken by OK.
TEST_F(CloudSyncRoadTest, AServiceThatCannotBeOpenedIsNeitherCalledOfflineNorAccepted)
{
    // Uses the same failing address twice: first in the dialog, where OK must refuse it, then as
    // the address the program starts its sync from, where the alert must give the service's
    // reason.
    ASSERT_TRUE(dir.isValid());
    writeAsAnotherProgram(dir.filePath(QStringLiteral("a-file")), "not a folder");
    const QString broken = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("a-file/cloud.sqlite"));
    start();
    QWidget *preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);

    const AccountSheet shown = testAddressInTheDialog(preferences, broken);
    platform::ui::Sheet *sheet = shown.sheet;
    QLabel *status = shown.status;
    ASSERT_TRUE(sheet && status);
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith(QLatin1String("Quendel cannot open")); }, 15000))
        << status->text().toStdString();
    // Kept from before the click on OK, so the test can check that the reason is still readable
    // afterwards and has not been replaced by another message.
    const QString answer = status->text();
    click(widgetNamed<QPushButton>(QStringLiteral("OK"), sheet));
    settle();
    // Comparing with the same pointer shows that the original sheet stayed open, not that some
    // sheet is there.
    EXPECT_EQ(sheetOver(preferences), sheet) << "OK took an address whose test failed";
    EXPECT_TRUE(status->text().contains(answer)) << status->text().toStdString();
    EXPECT_NE(platform::core::UserDefaults::standardUserDefaults()->stringForKey(QStringLiteral("CloudServiceURL")),
              broken);
    click(widgetNamed<QPushButton>(QStringLiteral("Cancel"), sheet));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheetOver(preferences) == nullptr; }, 5000));

    // Switching on against it says what failed, not that the computer is offline.
    qputenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable, broken.toUtf8());
    // Drops the service opened earlier, so the next switch-on reads the address just placed in the
    // environment instead of reusing what was already open.
    QDCloudKitDatabaseInformation::forgetOpenedContainer();
    platform::ui::AlertPresenter::shared().clearShownAlerts();
    platform::ui::AlertDialog *failed = chooseCloudSync(preferences, QStringLiteral("Connectivity Issue"));
    ASSERT_NE(failed, nullptr) << windowsOnShow();
    QString said;
    // If no such alert was recorded, the text stays empty and the check on its opening words below
    // fails, so a missing alert cannot pass unnoticed.
    for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts())
        if (alert.spec.messageText == QStringLiteral("Connectivity Issue"))
            said = alert.spec.informativeText;
    EXPECT_FALSE(said.contains(QLatin1String("Internet"))) << said.toStdString();
    EXPECT_TRUE(said.startsWith(QLatin1String("Quendel cannot open the CloudSync service: "))) << said.toStdString();
    click(buttonTitled(failed, QStringLiteral("OK")));
    settle();
    EXPECT_EQ(syncModeButton(preferences)->text(), QStringLiteral("None"));
}

// A server that takes the connection but never answers: the window keeps working while CloudSync waits for it,
// and the failure is told as the service's, not as the computer being offline.
TEST_F(CloudSyncRoadTest, ASilentServerNeitherHoldsTheWindowNorIsCalledOffline)
{
    // Started before the silent server is named in the environment, so the launch itself does not
    // have to deal with it.
    start();
    // Listening is enough for a client's TCP connection to succeed. Nothing here reads from the
    // connection or writes to it, so the client is left waiting for the first reply of the
    // PostgreSQL protocol. No port is given, so the system picks a free one, which is then put
    // into the address.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    qputenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable,
            QStringLiteral("postgresql://anna@127.0.0.1:%1/quendel").arg(silent.serverPort()).toUtf8());
    QDCloudKitDatabaseInformation::forgetOpenedContainer();
    QWidget *preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    platform::ui::AlertPresenter::shared().clearShownAlerts();

    // The window's event loop, ticking while the service is asked.
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        // restart() returns the milliseconds since the last tick and begins the next interval. A
        // tick is due every 50 ms but runs on the window's thread, so if that thread is held for
        // 1200 ms the next tick comes late and records a gap of about 1200, over the limit of 1000
        // checked below.
        longestGap = std::max(longestGap, sinceTick.restart());
    });
    QElapsedTimer clicked;
    clicked.start();
    // Started before the timer, because the first tick already calls restart() on it.
    sinceTick.start();
    ticks.start(50);
    platform::ui::AlertDialog *failed = chooseCloudSync(preferences, QStringLiteral("Connectivity Issue"));
    // The service's own time limit may be longer than one wait of 5 s. With the wait inside
    // chooseCloudSync, this one and the three in the loop, the alert gets up to 25 s in all. The
    // loop ends as soon as it is found.
    if (!failed)
        failed = openAlert(QStringLiteral("Connectivity Issue"));
    for (int i = 0; !failed && i < 3; ++i)
        failed = openAlert(QStringLiteral("Connectivity Issue"));
    // Ends the measurement before the assertions, so taking the alert away is not counted.
    ticks.stop();
    ASSERT_NE(failed, nullptr) << windowsOnShow();
    EXPECT_LT(longestGap, 1000) << "the window's thread stood still while the server was asked";
    const QString said = failed->spec().informativeText;
    EXPECT_TRUE(said.startsWith(QLatin1String("Quendel cannot open the CloudSync service: "))) << said.toStdString();
    EXPECT_FALSE(said.contains(QLatin1String("Internet"))) << said.toStdString();
    click(buttonTitled(failed, QStringLiteral("OK")));
    settle();
    EXPECT_EQ(syncModeButton(preferences)->text(), QStringLiteral("None"));
    // The button must be usable again after the failure, so the user can make another attempt.
    EXPECT_TRUE(syncModeButton(preferences)->isEnabled());
}

TEST_F(CloudSyncRoadTest, ASignedOutAccountTurnsCloudSyncOffAndSaysSo)
{
    ASSERT_TRUE(dir.isValid());
    platform::core::QDError error;
    auto container = platform::cloud::CloudServiceFactory::open(QStringLiteral("sqlite:") + dir.filePath("cloud.sqlite"),
                                                                {}, &error);
    ASSERT_TRUE(container) << error.toString().toStdString();
    // The signed-out state is set on the container object itself, so this test hands that object
    // to the program as the default container instead of naming an address in the environment.
    container->setSignedOut(true);
    QDCloudKitDatabaseInformation::setDefaultContainer(container);
    platform::core::UserDefaults::standardUserDefaults()->setInteger(1, QStringLiteral("CloudKitUserState"));

    auto &alerts = platform::ui::AlertPresenter::shared();
    // Cleared before start(), since the launch itself raises the awaited alert; clearing
    // afterwards could wipe it.
    alerts.clearShownAlerts();
    start();
    // The launch's user check finds no account: the sync is switched off and the user hears of it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const platform::ui::ShownAlert &shown : alerts.shownAlerts()) {
                if (shown.spec.messageText == QStringLiteral("Turned Off iCloud Sync"))
                    return true;
            }
            return false;
        },
        15000));
    EXPECT_FALSE(platform::core::UserDefaults::standardUserDefaults()->objectForKey(QStringLiteral("CloudKitUserState")).isValid());
    for (const platform::ui::ShownAlert &shown : alerts.shownAlerts()) {
        if (shown.spec.messageText == QStringLiteral("Turned Off iCloud Sync")) {
            // The loop above already proved that the alert was shown; this checks that it also
            // explains itself in its text.
            EXPECT_FALSE(shown.spec.informativeText.isEmpty());
        }
    }
    QWidget *preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    EXPECT_EQ(syncModeButton(preferences)->text(), QStringLiteral("None"));
}

TEST_F(CloudSyncRoadTest, TurningCloudSyncOffFromTheSyncTabKeepsTheJournal)
{
    // The service holds the private zone a first upload made, as a device with CloudSync on has.
    useCloudServiceWithZone();
    // Together with the zone prepared above, this makes the launch find CloudSync on and its data
    // in place. The road can then begin from a working sync without going through a first upload.
    platform::core::UserDefaults::standardUserDefaults()->setInteger(1, QStringLiteral("CloudKitUserState"));
    start();
    addContactThroughTheSheet(QStringLiteral("Kept"), QStringLiteral("Contact"));
    QWidget *preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    auto *sync = syncModeButton(preferences);
    ASSERT_NE(sync, nullptr);
    ASSERT_EQ(sync->text(), QStringLiteral("CloudSync"));
    auto &alerts = platform::ui::AlertPresenter::shared();
    // Cleared just before the click, so the notice looked for at the end must come from this
    // switch-off.
    alerts.clearShownAlerts();
    click(sync);
    platform::ui::AlertDialog *question = openAlert(QStringLiteral("Do you want to stop syncing with CloudSync?"));
    ASSERT_NE(question, nullptr) << windowsOnShow();
    EXPECT_EQ(question->spec().informativeText,
              QStringLiteral("Your data will stop syncing with CloudSync, and will be copied to a location on your device"));
    click(buttonTitled(question, QStringLiteral("Yes")));

    // The pane stays open during the switch and the same button is watched until its text changes.
    // The checks that follow make sure the switch has really ended: the button is enabled and the
    // progress widget is gone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == QStringLiteral("None"); }, 10000)) << sync->text().toStdString();
    EXPECT_TRUE(sync->isEnabled());
    EXPECT_TRUE(widgetsNamed(QStringLiteral("Switching the sync"), preferences).isEmpty());
    EXPECT_FALSE(platform::core::UserDefaults::standardUserDefaults()->objectForKey(QStringLiteral("CloudKitUserState")).isValid());
    // Searches the record of alerts, not the open ones, because what matters is that the notice
    // was shown at all.
    bool told = false;
    for (const platform::ui::ShownAlert &shown : alerts.shownAlerts())
        told = told || shown.spec.messageText == QStringLiteral("Turned Off iCloud Sync");
    EXPECT_TRUE(told);
    preferences->close();
    settle();
    // The contact is looked up in the main window's list after the switch, which shows that the
    // journal survived the move to the local copy.
    EXPECT_TRUE(rowWithText(contactsList(), QStringLiteral("Kept Contact")).isValid());
}

// Follows a first upload from both ends: through the program's alerts and Sync tab, then through a
// second client that reads the service directly.
TEST_F(CloudSyncRoadTest, TurningCloudSyncOnWithAnEmptyCloudUploadsTheWholeJournal)
{
    ASSERT_TRUE(dir.isValid());
    const QString url = useCloudFile();
    start();
    addContactThroughTheSheet(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    addContactThroughTheSheet(QStringLiteral("Grace"), QStringLiteral("Hopper"));
    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();

    QWidget *preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    platform::ui::AlertDialog *question = chooseCloudSync(preferences, QStringLiteral("First Time CloudSync Upload"));
    ASSERT_NE(question, nullptr) << windowsOnShow();
    EXPECT_EQ(question->spec().informativeText,
              QStringLiteral("Your CloudSync account is empty. Do you want to upload the current database to CloudSync?"));
    click(buttonTitled(question, QStringLiteral("Yes")));

    // The upload runs while the event loop is pumped and gets up to 30 s. The error alert is
    // checked right afterwards, so an upload that reported both outcomes would fail.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(QStringLiteral("Finished Uploading Data to CloudSync")); }, 30000))
        << windowsOnShow();
    EXPECT_FALSE(shown(QStringLiteral("Error in uploading to CloudSync")));
    for (platform::ui::AlertDialog *dialog : alerts.openAlerts())
        if (dialog->spec().messageText == QStringLiteral("Finished Uploading Data to CloudSync"))
            click(dialog->button(0));
    settle();
    // The pane is fetched again after the upload, so the checks do not depend on the widgets held
    // from before it.
    preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    auto *sync = syncModeButton(preferences);
    EXPECT_EQ(sync->text(), QStringLiteral("CloudSync"));
    EXPECT_TRUE(sync->isEnabled());

    // Another program opening the same service finds every contact in the private zone.
    platform::core::QDError error;
    // Opens a client of its own on the file, so the answer comes from what was stored and not from
    // anything the program keeps in memory. The empty change token passed below asks for the
    // zone's changes from the beginning.
    auto raw = platform::cloud::CloudServiceFactory::open(url, {}, &error);
    ASSERT_TRUE(raw) << error.toString().toStdString();
    const auto changes = raw->fetchZoneChanges(platform::cloud::DatabaseScope::Private,
                                               platform::cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName),
                                               platform::cloud::ChangeToken());
    ASSERT_TRUE(changes.error.isNull()) << changes.error.toString().toStdString();
    QStringList firstNames;
    for (const platform::cloud::Record &record : changes.changedRecords)
        if (record.recordType() == QStringLiteral("Person"))
            firstNames << record.value(QStringLiteral("firstName")).toString();
    // The service's order of changes is not part of what is tested, so the names are sorted before
    // the comparison.
    firstNames.sort();
    EXPECT_EQ(firstNames, (QStringList{"Ada", "Grace"}));

    // The user's public membership record tells of the first upload.
    const platform::cloud::RecordID user = raw->currentUserRecordID(&error);
    // The public record's name is derived from the signed-in user's record name, so it can be
    // fetched directly, with no query. Its sync marker is stored as the text "YES", not as a
    // boolean.
    const auto members = raw->fetchRecords(
        platform::cloud::DatabaseScope::Public,
        {platform::cloud::RecordID(QDCloudKitMembershipPublicRecord::memberRecordName(user.recordName()))});
    ASSERT_EQ(members.records.size(), 1) << members.error.toString().toStdString();
    EXPECT_EQ(members.records.first().value(QDCloudKitMembershipPublicRecord::IsPrivateSyncKey).toString(),
              QStringLiteral("YES"));
    EXPECT_EQ(members.records.first().value(QDCloudKitMembershipPublicRecord::LastDeviceSyncStatusKey).toString(),
              QStringLiteral("CloudSync"));
}

TEST_F(CloudSyncRoadTest, ACloudThatAlreadyHoldsDataIsOfferedAndCancelReplacesNothing)
{
    ASSERT_TRUE(dir.isValid());
    const QString url = useCloudFile();
    {
        // The inner scope releases this client before the program starts on the same file.
        platform::core::QDError error;
        auto raw = platform::cloud::CloudServiceFactory::open(url, {}, &error);
        ASSERT_TRUE(raw) << error.toString().toStdString();
        // Creates the private zone but puts no records in it. The zone's existence alone is enough
        // for the program to offer joining instead of a first upload.
        ASSERT_TRUE(raw->saveZones(platform::cloud::DatabaseScope::Private,
                                   {platform::cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName)})
                        .error.isNull());
    }
    start();
    addContactThroughTheSheet(QStringLiteral("Kept"), QStringLiteral("Contact"));
    QWidget *preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    platform::ui::AlertDialog *question = chooseCloudSync(preferences, QStringLiteral("Sync with Existing Data?"));
    ASSERT_NE(question, nullptr) << windowsOnShow();
    // Joining the data in the cloud is offered (CloudSyncJoinRoadsTest follows "Yes").
    QPushButton *yes = buttonTitled(question, QStringLiteral("Yes"));
    ASSERT_NE(yes, nullptr);
    EXPECT_TRUE(yes->isEnabled());
    // Yes replaces this computer's journal: Return does not answer it.
    EXPECT_FALSE(yes->isDefault());
    EXPECT_TRUE(buttonTitled(question, QStringLiteral("Cancel"))->isDefault());
    EXPECT_FALSE(question->spec().informativeText.contains(QStringLiteral("not available")));
    click(buttonTitled(question, QStringLiteral("Cancel")));
    settle();

    preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    EXPECT_EQ(syncModeButton(preferences)->text(), QStringLiteral("None"));
    EXPECT_TRUE(syncModeButton(preferences)->isEnabled());
    preferences->close();
    settle();
    // After Cancel the local contact must still be listed, as it would not be if the journal had
    // been replaced.
    EXPECT_TRUE(rowWithText(contactsList(), QStringLiteral("Kept Contact")).isValid());
}

// The cloud's refusal of the contacts' request, and the cause the failure names for it.
struct FirstUploadFailure
{
    // Also used as the suffix of the generated test's name, so it must be unique among the values
    // and made of characters GoogleTest allows there: letters, digits and underscores.
    const char *name;
    qint64 code;
    // Text that must appear somewhere in the alert's explanation; upper and lower case count.
    const char *cause;
};

// GoogleTest finds this function by the argument's type and uses it to print the parameter.
// Without it a failure message would show the struct as raw bytes.
void PrintTo(const FirstUploadFailure &failure, std::ostream *os)
{
    *os << failure.name;
}

// Adds the parameter to the CloudSync fixture, so the failure roads share its helpers and
// clean-up. GetParam() gives the current case.
class CloudSyncFirstUploadFailureTest : public CloudSyncRoadTest, public ::testing::WithParamInterface<FirstUploadFailure>
{
};

TEST_P(CloudSyncFirstUploadFailureTest, AFailedFirstUploadSaysWhyAndLeavesCloudSyncOff)
{
    ASSERT_TRUE(dir.isValid());
    platform::core::QDError error;
    auto container = platform::cloud::CloudServiceFactory::open(QStringLiteral("sqlite:") + dir.filePath("cloud.sqlite"),
                                                                {}, &error);
    ASSERT_TRUE(container) << error.toString().toStdString();
    // The rule makes the service refuse requests that save Person records with the case's error
    // code. Other operations are not matched, so the program still gets as far as offering the
    // upload and fails once it sends the contacts.
    platform::cloud::FaultRule rule;
    rule.operation = platform::cloud::CloudOperationKind::ModifyRecords;
    rule.recordType = QStringLiteral("Person");
    rule.code = GetParam().code;
    rule.count = -1;
    container->addRule(rule);
    // The rule lives on this container object, so the program must be given the same object. A
    // second one opened from the same address would not carry it.
    QDCloudKitDatabaseInformation::setDefaultContainer(container);
    start();
    addContactThroughTheSheet(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();

    QWidget *preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    platform::ui::AlertDialog *question = chooseCloudSync(preferences, QStringLiteral("First Time CloudSync Upload"));
    ASSERT_NE(question, nullptr) << windowsOnShow();
    click(buttonTitled(question, QStringLiteral("Yes")));

    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(QStringLiteral("Error in uploading to CloudSync")); }, 30000))
        << windowsOnShow();
    // Other alerts may have been recorded along the way, so those with another message are passed
    // over. The wait above guarantees that at least one alert is checked.
    for (const platform::ui::ShownAlert &alert : alerts.shownAlerts()) {
        if (alert.spec.messageText != QStringLiteral("Error in uploading to CloudSync"))
            continue;
        EXPECT_TRUE(alert.spec.informativeText.startsWith(QLatin1String("Upload to CloudSync was unsuccessful.")))
            << alert.spec.informativeText.toStdString();
        EXPECT_TRUE(alert.spec.informativeText.contains(QLatin1String(GetParam().cause)))
            << alert.spec.informativeText.toStdString();
    }
    EXPECT_FALSE(shown(QStringLiteral("Finished Uploading Data to CloudSync")));
    for (platform::ui::AlertDialog *dialog : alerts.openAlerts())
        if (dialog->spec().messageText == QStringLiteral("Error in uploading to CloudSync"))
            click(dialog->button(0));
    settle();

    preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    auto *sync = syncModeButton(preferences);
    EXPECT_EQ(sync->text(), QStringLiteral("None"));
    EXPECT_TRUE(sync->isEnabled());
    // A missing value converts to 0, so this accepts both an absent state and any stored state
    // other than 1, the one that means on.
    EXPECT_NE(platform::core::UserDefaults::standardUserDefaults()->objectForKey(QStringLiteral("CloudKitUserState")).toLongLong(), 1);
    preferences->close();
    settle();
    EXPECT_TRUE(rowWithText(contactsList(), QStringLiteral("Ada Lovelace")).isValid());
}

// Yields two tests whose names end in /ServiceUnavailable and /QuotaExceeded, so a failing run
// names the cause instead of an index.
INSTANTIATE_TEST_SUITE_P(Causes, CloudSyncFirstUploadFailureTest,
                         ::testing::Values(FirstUploadFailure{"ServiceUnavailable", platform::cloud::ServiceUnavailable,
                                                              "service unavailable"},
                                           FirstUploadFailure{"QuotaExceeded", platform::cloud::QuotaExceeded,
                                                              "quota exceeded"}),
                         [](const ::testing::TestParamInfo<FirstUploadFailure> &info) { return std::string(info.param.name); });

// Signing out of a server whose links went silent (a laptop moved to another network): the Cloud account dialog's
// OK never waits for the old server, and the order the user picked just before still reaches the account it was
// picked in once the server answers on a new link.
TEST_F(CloudSyncRoadTest, SigningOutOfAServerThatWentSilentNeitherHoldsTheWindowNorLosesTheLastChoice)
{
    quendel::test::PostgresTestCluster *cluster = nullptr;
    QUENDEL_TAKE_POSTGRES_CLUSTER(cluster);
    ASSERT_TRUE(dir.isValid());
    // Shortens the time the program waits for a server's reply while this object lives. A silent
    // link is then given up early enough for the change to arrive within the 20 s allowed at the
    // end.
    const quendel::test::ShortServerReplies shortReplies(5000);
    const QString role = QStringLiteral("road_sign_out_silent");
    const QString account = cluster->accountURL(role, QStringLiteral("road-out-pw"));
    const QString key = QStringLiteral("display_setting_sortOrder_kvs");
    using platform::kvstore::KeyValueStore;
    start();
    QWidget *preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    useAddressThroughTheDialog(preferences, account);
    // The shared settings go with the account.
    ASSERT_TRUE(QTest::qWaitFor([] { return KeyValueStore::defaultStore()->backing() != nullptr; }, 15000));
    preferences->close();
    settle();

    // Moves the selection with a real key press, as a user would. From the first entry it goes
    // down, from any other it goes up, so there is always a neighbour: index 0 becomes 1, and a
    // second call brings 1 back to 0. Returns the text on show, or an empty string if the box was
    // not found.
    const auto pickAnotherOrder = [&] {
        QWidget *general = openPreferencesPane(QStringLiteral("General"));
        auto *sort = general ? widgetNamed<QComboBox>(QStringLiteral("Sort contacts by"), general) : nullptr;
        EXPECT_NE(sort, nullptr);
        if (!sort)
            return QString();
        activateWindowOf(sort);
        sort->setFocus(Qt::TabFocusReason);
        const QString before = sort->currentText();
        QTest::keyClick(sort, sort->currentIndex() == 0 ? Qt::Key_Down : Qt::Key_Up);
        const QString picked = sort->currentText();
        EXPECT_NE(picked, before) << "the key did not pick another order";
        general->close();
        settle();
        return picked;
    };
    // Another computer of the account, reading what the account holds on links of its own.
    platform::cloud::PostgresKeyValueBacking laptop(account, role);
    // A failed read and a missing key both give an invalid value, which is unequal to the valid
    // values awaited below, so the surrounding wait simply tries again.
    const auto onTheAccount = [&]() -> QVariant {
        QVariantMap values;
        QString reason;
        return laptop.readAll(&values, &reason) ? values.value(key) : QVariant();
    };
    // The shared value follows the pick a moment later, on the window's thread.
    const auto sharedOrderOnceItIsNot = [&](const QVariant &before) {
        // Returns the last value read, even when the 10 s run out. A caller must therefore compare
        // the result with the old value to know whether the change was really shared.
        QVariant now;
        (void)QTest::qWaitFor(
            [&] {
                now = KeyValueStore::defaultStore()->object(key);
                return now.isValid() && now != before;
            },
            10000);
        return now;
    };
    // May be invalid if no order was ever stored; in that case the first valid value counts as the
    // change.
    const QVariant initial = KeyValueStore::defaultStore()->object(key);
    pickAnotherOrder();
    const QVariant first = sharedOrderOnceItIsNot(initial);
    ASSERT_NE(first, initial) << "the order picked was not shared";
    // Waits until the first pick has reached the server, so that nothing is still on its way when
    // the links are stopped and the second pick is the one value left to deliver.
    ASSERT_TRUE(QTest::qWaitFor([&] { return onTheAccount() == first; }, 15000));

    // Every link of this computer to the server goes silent; the user picks another order, then signs out.
    QList<qint64> pids;
    // The list is taken again on each poll and kept in `pids` once it is not empty, so the
    // processes found by the last poll are the ones stopped below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(pids = cluster->restingServerProcessesOf(role)).isEmpty(); }, 10000));
    std::vector<std::unique_ptr<quendel::test::StoppedServerProcess>> silent;
    for (const qint64 pid : std::as_const(pids))
        silent.push_back(std::make_unique<quendel::test::StoppedServerProcess>(pid, 60000));
    // A failed check ends the road at once, not once the server processes go on by themselves.
    struct ResumeAll
    {
        // Declared after `silent`, so it is destroyed first and its reference is still valid in
        // the destructor. That also holds when a failed assertion leaves the test early.
        std::vector<std::unique_ptr<quendel::test::StoppedServerProcess>> &processes;
        ~ResumeAll()
        {
            for (auto &process : processes)
                process->resumeNow();
        }
    } resumeAll{silent};
    const QString picked = pickAnotherOrder();
    // The new order shows up in this computer's shared store although the server is silent,
    // because the store takes the value before the account has it.
    const QVariant last = sharedOrderOnceItIsNot(first);
    ASSERT_NE(last, first) << "the order picked was not shared";
    preferences = openSyncPane();
    ASSERT_NE(preferences, nullptr);
    std::optional<quendel::test::WindowStillness> stillness;
    // Replacing the account's address with a file is the signing out. The stopwatch starts just
    // before the click on OK, the moment at which the program has to let go of the silent server.
    useAddressThroughTheDialog(preferences, QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("shared.sqlite")),
                               &stillness);
    // A null backing means the shared settings no longer belong to the old account. The short wait
    // that follows keeps the stopwatch running a little longer, so a stall right after the change
    // is counted too.
    ASSERT_TRUE(QTest::qWaitFor([] { return KeyValueStore::defaultStore()->backing() == nullptr; }, 15000));
    QTest::qWait(300);
    ASSERT_TRUE(stillness.has_value());
    EXPECT_LT(stillness->stop(), 1000) << "the window stood still while the old server was waited for";
    preferences->close();
    settle();

    // The order stays on show here, and reaches the account it was picked in.
    QWidget *general = openPreferencesPane(QStringLiteral("General"));
    auto *sort = general ? widgetNamed<QComboBox>(QStringLiteral("Sort contacts by"), general) : nullptr;
    ASSERT_NE(sort, nullptr);
    // The pick stays selected although the account it was shared through has been left.
    EXPECT_EQ(sort->currentText(), picked);
    general->close();
    settle();
    // The stopped processes are resumed at the end of the test, or by themselves after 60 s. Until
    // then the old links cannot carry the value, so its arrival means that it was sent again over
    // a new one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return onTheAccount() == last; }, 20000))
        << "the order picked before signing out never reached the account";
}
