/*
 * Tests the services around the launch: the text of analytics events, the activity spinner, the
 * decision whether a backup must precede the data update, the store coordinator used for that
 * backup, and the alerts. The backup decision rests on two things kept between starts, the files
 * in the data folder and a completion flag in the settings file, so those tests set up both and
 * then ask again to see what was remembered. Alerts are read back from the shared presenter, which
 * the fixture clears before each test.
 */
#include "ShellFixture.h"

#include "Classes/QDAlertDisplayMac.h"

#include "platform/core/StandardPaths.h"
#include "platform/store/StoreCoordinator.h"

#include "QuendelKit/QuendelModel.h"

#include <QDir>
#include <QFile>

using namespace shell_test;
using platform::ui::AlertPresenter;

namespace {

class ServicesTest : public ShellTest
{
};

TEST_F(ServicesTest, AnalyticsEventText)
{
    struct Case
    {
        QString name;
        QVariantMap parameters;
        QString text;
    };
    // Each space in the name becomes a dash, so two spaces give two, while spaces in a parameter
    // value stay. Parameters come in key order because QVariantMap is sorted: Count is written
    // before Type although it was given second. A true value is written as 1.
    const QList<Case> cases = {
        {"AppDelegate-Menu", {{"Action", "HelpButtonPressed"}}, "AppDelegate-Menu[Action-HelpButtonPressed]"},
        {"Main  Window Load", {}, "Main--Window-Load"},
        {"Report", {{"Type", "CSV file"}, {"Count", 1}}, "Report[Count-1][Type-CSV file]"},
        {"Flag", {{"On", true}}, "Flag[On-1]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SharedAppGlobals::analyticsEventText(c.name, c.parameters), c.text);

    // The listener's events reach the sink the same way; no parameters give the bare name.
    EventLog events;
    // Made after the event log and so destroyed before it, which keeps the sink in place for as
    // long as the delegate lives.
    AppDelegate delegate(factory());
    delegate.logEventWithString(QStringLiteral("Cloud Save"), {});
    delegate.logEventWithString(QStringLiteral("Cloud Save"), {{"Count", 2}});
    EXPECT_EQ(events.events(), (QStringList{"Cloud-Save", "Cloud-Save[Count-2]"}));
}

TEST_F(ServicesTest, TheSpinnerIsOneOnOffState)
{
    AppDelegate delegate(factory());
    SharedAppGlobals &globals = SharedAppGlobals::sharedAppGlobals();
    QList<bool> changes;
    QObject::connect(&delegate, &AppDelegate::activityIndicatorChanged, [&changes](bool on) { changes << on; });

    globals.hideNetworkActivityIndicator(); // before any show: nothing
    // Shown twice and stopped once: the spinner does not count its callers, so the single stop
    // turns it off and the signal fires once for each real change.
    delegate.showNetworkActivityIndicator();
    delegate.showNetworkActivityIndicator();
    delegate.stopActivityIndicator();
    // Lets queued work run before the state is read, so a late change would be caught too.
    QCoreApplication::processEvents();
    EXPECT_FALSE(globals.isActivityAnimating());
    EXPECT_FALSE(delegate.isActivityIndicatorAnimating());
    EXPECT_EQ(changes, (QList<bool>{true, false}));
}

// A store file of an earlier version in the data folder (its content does not matter to the test).
void placeStoreFile(const QString &name = QStringLiteral("Quendel.sqlite"))
{
    const QString folder = SharedSettingController::sharedSettings().applicationSupportPath();
    // The data folder need not exist yet in an empty home, and opening a file does not create its
    // folder.
    QDir().mkpath(folder);
    QFile store(QDir(folder).filePath(name));
    ASSERT_TRUE(store.open(QIODevice::WriteOnly));
    store.write("SQLite format 3");
}

TEST_F(ServicesTest, OnlyADataFolderWithAStoreNeedsTheBackupBeforeTheUpdate)
{
    struct Case
    {
        QString storeFile; // empty: none
        bool sheet;
    };
    // A write-ahead file alone already counts as a store, since it can hold data not yet in the
    // main file; a database under another name does not count.
    const QList<Case> cases = {
        {QString(), false},
        {QStringLiteral("Quendel.sqlite"), true},
        {QStringLiteral("Quendel.sqlite-wal"), true},
        {QStringLiteral("Other.sqlite"), false},
    };
    SharedAppGlobals &globals = SharedAppGlobals::sharedAppGlobals();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.storeFile.toStdString());
        // The completion flag recorded by one case would decide the next one, so every case starts
        // from an empty home.
        quendel::test::startWithEmptyHome();
        if (!c.storeFile.isEmpty())
            placeStoreFile(c.storeFile);
        EXPECT_EQ(globals.shouldLoadUpdatingDatabasePage(), c.sheet);
        // Nothing to back up is recorded at once, in the file, so the next start (with a store by then)
        // does not back it up either.
        quendel::test::forgetSettingsInMemory();
        // With the settings in memory forgotten, this reads what reached the file. The flag is
        // true exactly where no sheet was needed; a needed backup stays open until it has been
        // made.
        EXPECT_EQ(dataPlistValues().boolValue(SharedAppGlobals::MigrationCompleteKey), !c.sheet);
        EXPECT_EQ(globals.shouldLoadUpdatingDatabasePage(), c.sheet);
    }
}

TEST_F(ServicesTest, DropboxStandsInForThePreUpdateBackup)
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    SharedAppGlobals &globals = SharedAppGlobals::sharedAppGlobals();
    placeStoreFile();
    // The flag is removed so that the store file alone decides the first answer.
    dataPlistValues().remove(SharedAppGlobals::MigrationCompleteKey);
    EXPECT_TRUE(globals.shouldLoadUpdatingDatabasePage());

    settings.setIsDropboxEnabled(true);
    // Asking is what records the completion: with Dropbox on, the answer is no and the flag is
    // set.
    EXPECT_FALSE(globals.shouldLoadUpdatingDatabasePage());
    EXPECT_TRUE(dataPlistValues().boolValue(SharedAppGlobals::MigrationCompleteKey));
    settings.setIsDropboxEnabled(false);
    // Turning Dropbox off again does not bring the backup back, because the recorded flag now
    // answers.
    EXPECT_FALSE(globals.shouldLoadUpdatingDatabasePage());
}

TEST_F(ServicesTest, TheBackupCoordinatorHoldsTheStoreOrIsNull)
{
    SharedSettingController::sharedSettings();
    SharedAppGlobals &globals = SharedAppGlobals::sharedAppGlobals();
    // No store file yet: nothing to back up, and no empty coordinator either.
    EXPECT_EQ(globals.persistentCoordinatorForDatabaseUpdate(), nullptr);

    const QString path =
        QDir(SharedSettingController::sharedSettings().applicationSupportPath()).filePath(QStringLiteral("Quendel.sqlite"));
    {
        // The inner scope closes this writer before the coordinator for the backup opens the same
        // file.
        platform::store::StoreCoordinator writer(QuendelModel::create());
        ASSERT_NE(writer.addPersistentStore(platform::store::StoreType::SQLite, path), nullptr);
    }
    const auto coordinator = globals.persistentCoordinatorForDatabaseUpdate();
    ASSERT_NE(coordinator, nullptr);
    EXPECT_EQ(coordinator->name(), SharedAppGlobals::BackupCoordinatorName);
    ASSERT_EQ(coordinator->persistentStores().size(), 1);
    // Read-only, so making the backup cannot alter the store it copies.
    EXPECT_TRUE(coordinator->persistentStores().first()->isReadOnly());
}

TEST_F(ServicesTest, AlertDisplay)
{
    AlertPresenter &presenter = AlertPresenter::shared();
    QDAlertDisplayMac::install();
    EXPECT_EQ(QDAlertDisplay::sharedAlert(), QDAlertDisplayMac::sharedAlert());
    const std::shared_ptr<QDAlertDisplayMac> alerts = QDAlertDisplayMac::sharedAlert();

    // A null title reaches the presenter as an empty string that is not null, as the checks on
    // shown[0] require.
    alerts->showAlertWithTitle(QString(), QString());
    alerts->showAlertWithError(platform::core::QDError::withDescription(QStringLiteral("QuendelErrorDomain"), 1, QString()));
    alerts->showAlertWithError(
        platform::core::QDError::withDescription(QStringLiteral("QuendelErrorDomain"), 1001, QStringLiteral("Disk full")));
    alerts->showCoreDataError(QStringLiteral("LoadLocalStore"), platform::core::QDError());
    QWidget window;
    // Passing a window makes the alert a sheet on it; the calls without a window are not sheets.
    alerts->showAlertWithTitle(QStringLiteral("Sheet"), QStringLiteral("On a window"), &window);
    int answered = -1;
    // The fixture forbids blocking alerts, so this one is answered at once with its default button
    // and the callback has run before the checks.
    alerts->showAlertWithTitle(QStringLiteral("Ask"), QStringLiteral("Answer"),
                               [&answered](const platform::ui::AlertResult &result) { answered = result.returnCode(); });

    const auto shown = presenter.shownAlerts();
    // Six calls but five alerts: the data error made from an empty QDError is not shown, so the
    // sheet is at index 3 and the question at index 4.
    ASSERT_EQ(shown.size(), 5);
    EXPECT_FALSE(shown[0].spec.messageText.isNull());
    EXPECT_TRUE(shown[0].spec.messageText.isEmpty());
    EXPECT_TRUE(shown[0].spec.informativeText.isEmpty());
    EXPECT_TRUE(shown[0].spec.buttonTitles.isEmpty());
    EXPECT_FALSE(shown[0].asSheet);
    EXPECT_EQ(shown[1].spec.messageText, QStringLiteral("Error"));
    EXPECT_TRUE(shown[1].spec.informativeText.isEmpty());
    EXPECT_EQ(shown[2].spec.informativeText, QStringLiteral("Disk full"));
    EXPECT_TRUE(shown[3].asSheet);
    EXPECT_EQ(shown[3].window, &window);
    EXPECT_EQ(shown[4].spec.messageText, QStringLiteral("Ask"));
    EXPECT_EQ(answered, platform::ui::AlertFirstButtonReturn);
    // The sheet is still attached to the local window and is ended before that window is
    // destroyed.
    for (auto *open : presenter.openAlerts())
        open->endSheet(platform::ui::AlertFirstButtonReturn);

    // The settings object's delegate never reports the background state on the desktop.
    AppDelegate delegate(factory());
    EXPECT_EQ(delegate.isApplicationBackgroundState(), std::optional<bool>(false));
}

} // namespace
