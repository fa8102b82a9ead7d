/*
 * Checks how SharedSettingController loads, fills, mirrors, saves and reports on the data plist. A
 * typical test prepares a plist on disk or values in the key-value store, constructs the
 * controller, calls addValuesToPlist or initialize, and then compares the values in memory, the
 * file read back and the _kvs copies in the shared store. The preparation has to come before the
 * controller is constructed, because the start state decides which defaults are filled in. Failure
 * tests put something of the wrong kind where the file or folder belongs and count the recorded
 * alerts.
 */
#include "SettingsFixture.h"

#include "platform/core/DateComponents.h"
#include "platform/core/KeyedArchive.h"

#include "Infra/QDLog.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <thread>

using namespace settings_test;
using platform::core::DateComponents;
using platform::core::KeyedArchive;

namespace {

// One row of the defaults table. Only the listed keys are compared, so a key the row does not
// mention may have any value; a key that must be missing has to be named in absent.
struct DefaultsCase
{
    const char *name;
    QVariantMap plist;       // on disk before the start
    QVariantMap sharedStore; // in the key-value store before the start
    QVariantMap expected;    // in the plist afterwards
    QStringList absent;      // not in the plist afterwards
    // Compared as integers through toLongLong. An empty map checks nothing about the shared store.
    QVariantMap expectedShared;
};

} // namespace

// Defaults are filled in a fixed order, and an earlier one can change what a later one finds. The
// rows therefore test combinations of present and missing keys, not just each default alone.
TEST_F(SettingsTest, DefaultsTableFillsOnlyMissingKeysTopDownWithItsSideEffects)
{
    // Read before the loop tears down and sets up again, yet the first row expects
    // lastCheckedForNewContactsTime to equal it. The fixture's clock has to start at the same time
    // after each SetUp.
    const QDateTime now = clock->utcNow();
    // The expected backup interval is one day. Whole DateComponents values are compared below, so
    // the zero hour and week are spelled out too.
    DateComponents interval;
    interval.setHour(0);
    interval.setDay(1);
    interval.setWeekOfYear(0);
    // AutoBackupInterval is left out because it is stored as archived bytes, which the loop
    // unpacks before comparing. OneTimeUpgradeFrom33To34 is false because this row starts from an
    // empty plist; with no settings file at all it would be true.
    const QVariantMap everyDefault{
        {"settings_remove_from_calendar_on_complete", 1},
        {"settings_always_add_new_tasks_to_calendar", 0},
        {"use_icloud", false},
        {"lastCheckedForNewContactsTime", now},
        {"auto_import_contacts", false},
        {"OneTimeUpgradeFrom33To34", false},
        {"display_setting_show_calendar_signiture", true},
        {"todo_setting_default_day", 0},
        {"todo_setting_default_hour", 23},
        {"todo_setting_default_minute", 0},
        {"ContactSettingsDraftEmailOption", true},
        {"display_setting_sortOrder", 0},
        {"display_setting_displayOrder", 0},
        {"HasShownFieldsIntoMessage", 1},
        {"AutoBackupEnabled", true},
        {"AutoBackupMaximumLimit", 10},
        {"settings_dialing_options", "settings_phone_use_skype"},
        {"has_shown_whats_new:Mac1.4.4_VERSION", true},
        {"has_shown_whats_new:4.0.1_VERSION", true},
    };
    // Two rows expect this date to be removed along with the lowering of the log count, and the
    // row with a count of 50 expects it back unchanged.
    const QDateTime promptDate = now.addDays(-3);
    // The log count rows work out like this. With both version flags missing, 60 becomes 40 at the
    // first flag, and the second finds 40 and leaves it. With the Mac1.4.4 flag already present,
    // only the 4.0.1 step runs and takes 60 straight to 20. A count of 50 is not lowered, and then
    // the review date stays and the iTunes review flag is not added.
    const DefaultsCase cases[] = {
        {"empty plist gets every default and the four mirrors",
         {},
         {},
         everyDefault,
         {"totalCountLogs"},
         {{"settings_remove_from_calendar_on_complete_kvs", 1},
          {"settings_always_add_new_tasks_to_calendar_kvs", 0},
          {"display_setting_sortOrder_kvs", 0},
          {"display_setting_displayOrder_kvs", 0}}},
        {"first version flag lowers the log count to 40 and the second then leaves it",
         {{"totalCountLogs", 60},
          {"ShowReviewPromptDate", promptDate},
          {"last_downloaded_FAQ_date", now},
          {"already_pressed_review_in_itunes_on_launch", true}},
         {},
         {{"totalCountLogs", 40}, {"already_pressed_review_in_itunes_on_launch", 0}},
         {"ShowReviewPromptDate", "last_downloaded_FAQ_date"},
         {}},
        {"only the second version flag missing lowers the count to 20",
         {{"totalCountLogs", 60}, {"has_shown_whats_new:Mac1.4.4_VERSION", true}, {"ShowReviewPromptDate", promptDate}},
         {},
         {{"totalCountLogs", 20}, {"already_pressed_review_in_itunes_on_launch", 0}},
         {"ShowReviewPromptDate"},
         {}},
        {"a count of 50 stays",
         {{"totalCountLogs", 50}, {"ShowReviewPromptDate", promptDate}},
         {},
         {{"totalCountLogs", 50}, {"ShowReviewPromptDate", promptDate}},
         {"already_pressed_review_in_itunes_on_launch"},
         {}},
        {"a present default day blocks the hour and minute defaults",
         {{"todo_setting_default_day", 2}},
         {},
         {{"todo_setting_default_day", 2}},
         {"todo_setting_default_hour", "todo_setting_default_minute"},
         {}},
        {"a present key keeps a value of any type, and a present AutoBackupEnabled blocks its companions",
         {{"use_icloud", "odd"}, {"AutoBackupEnabled", false}, {"display_setting_sortOrder", 2}},
         {},
         {{"use_icloud", "odd"}, {"AutoBackupEnabled", false}, {"display_setting_sortOrder", 2}},
         {"AutoBackupMaximumLimit", "AutoBackupInterval"},
         {}},
        {"a shared value already there is left alone while the plist gets the local default",
         {},
         {{"display_setting_sortOrder_kvs", 3}},
         {{"display_setting_sortOrder", 0}},
         {},
         {{"display_setting_sortOrder_kvs", 3}}},
    };
    for (const DefaultsCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework ran SetUp once for the whole test, so each row undoes that and starts
        // afresh. Otherwise the plist, shared store and user defaults of one row would leak into
        // the next.
        TearDown();
        SetUp();
        writeDataPlist(c.plist);
        for (auto it = c.sharedStore.cbegin(); it != c.sharedStore.cend(); ++it)
            kvs()->setObject(it.key(), it.value());
        // A counter that is not zero beforehand, so the zero expected below proves a reset.
        defaults()->setInteger(9, "HockeyDebug-LogsCount");

        // Constructed only once the file, the shared store and the user defaults hold the row's
        // start values.
        SharedSettingController settings;
        settings.addValuesToPlist();

        const QVariantMap memory = dataPlistValues().snapshot();
        for (auto it = c.expected.cbegin(); it != c.expected.cend(); ++it)
            EXPECT_EQ(memory.value(it.key()), it.value()) << qPrintable(it.key());
        for (const QString &key : c.absent)
            EXPECT_FALSE(memory.contains(key)) << qPrintable(key);
        for (auto it = c.expectedShared.cbegin(); it != c.expectedShared.cend(); ++it)
            EXPECT_EQ(kvs()->object(it.key()).toLongLong(), it.value().toLongLong()) << qPrintable(it.key());
        // A plist that already has AutoBackupEnabled gets no interval, so there would be nothing
        // to unarchive in that row.
        if (!c.plist.contains("AutoBackupEnabled")) {
            EXPECT_EQ(
                KeyedArchive::unarchive(memory.value("AutoBackupInterval").toByteArray())->value<DateComponents>(),
                interval);
        }
        for (const char *key : {"HockeyDebug-AutoBackupCount", "HockeyDebug-LogsCount", "HockeyDebug-ToDosCount",
                                "HockeyDebug-AddContactCount"}) {
            // A missing key could also read as 0, so the counter must first be shown to exist.
            EXPECT_TRUE(defaults()->objectForKey(key).isValid()) << key;
            EXPECT_EQ(defaults()->integerForKey(key), 0) << key;
        }
        // Comparing everything also covers keys the row does not name: whatever was filled in
        // memory must have reached the file.
        EXPECT_EQ(readDataPlistFile(), memory) << "the whole dictionary is saved";
    }
}

// The default for display_setting_displayOrder is not fixed: it is 1 when the address book does
// not put first names first, against the 0 in the defaults table. The shared copy must get the
// same number.
TEST_F(SettingsTest, NameOrderDefaultFollowsTheAddressBook)
{
    env->firstNameFirst = false;
    SharedSettingController settings;
    settings.addValuesToPlist();
    EXPECT_EQ(dataPlistValues().integerValue("display_setting_displayOrder"), 1);
    EXPECT_EQ(kvs()->longLong("display_setting_displayOrder_kvs"), 1);
}

TEST_F(SettingsTest, FirstLaunchMakesTheDataFolderAndSavesTheFilledPlist)
{
    // If the folder were already there, the test could not show that the controller makes it.
    ASSERT_FALSE(QFileInfo::exists(dataFolder()));
    SharedSettingController settings;
    EXPECT_EQ(settings.applicationSupportPath(), dataFolder());
    EXPECT_EQ(plistFilePath(), dataFile("data.plist"));
    // Nothing but the mark of a first run, which the launch reads before anything else.
    EXPECT_EQ(dataPlistValues().count(), 1);
    EXPECT_TRUE(dataPlistValues().boolValue(QStringLiteral("first_time_download")));
    settings.addValuesToPlist();
    EXPECT_TRUE(readDataPlistFile().contains("settings_dialing_options"));
    // A missing plist is normal on a first launch, unlike a damaged or unreadable one, so nothing
    // is reported.
    EXPECT_TRUE(alert->all().empty());
}

// The flag's default depends on whether a settings file existed at the start, not merely on
// whether the flag is missing. No file gives true, a file without the flag gives false, and a
// stored value wins either way.
TEST_F(SettingsTest, OnlyANewInstallationStartsWithTheUnsavedChangesCounterOn)
{
    struct Case
    {
        const char *name;
        std::optional<QVariantMap> plist; // nullopt: no settings file at all
        bool expected;
    };
    const Case cases[] = {
        {"a new installation has no settings file", std::nullopt, true},
        {"an earlier version's file without the flag", QVariantMap{{"use_icloud", false}}, false},
        {"a file with the flag on keeps it", QVariantMap{{"OneTimeUpgradeFrom33To34", true}}, true},
        {"a file with the flag off keeps it", QVariantMap{{"OneTimeUpgradeFrom33To34", false}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The nullopt row must not write even an empty plist, because an existing file marks an
        // earlier installation.
        if (c.plist)
            writeDataPlist(*c.plist);
        SharedSettingController settings;
        settings.addValuesToPlist();
        EXPECT_EQ(dataPlistValues().boolValue("OneTimeUpgradeFrom33To34"), c.expected);
        EXPECT_EQ(readDataPlistFile().value("OneTimeUpgradeFrom33To34").toBool(), c.expected);
    }
}

// The shared copy lives under the same key with _kvs added. One call has to change the memory, the
// plist file and the shared store together.
TEST_F(SettingsTest, UpdatePlistAndKVSWritesAndRemovesBothCopies)
{
    SharedSettingController settings;
    settings.updatePlistAndKVSWithKey("kCoreDataUpdatePinColorChanges_3.9", 1);
    EXPECT_EQ(dataPlistValues().integerValue("kCoreDataUpdatePinColorChanges_3.9"), 1);
    EXPECT_EQ(kvs()->longLong("kCoreDataUpdatePinColorChanges_3.9_kvs"), 1);
    EXPECT_EQ(readDataPlistFile().value("kCoreDataUpdatePinColorChanges_3.9").toLongLong(), 1);

    // An invalid QVariant means removal, so the key itself must disappear from each copy rather
    // than stay with an empty value.
    settings.updatePlistAndKVSWithKey("kCoreDataUpdatePinColorChanges_3.9", QVariant());
    EXPECT_FALSE(dataPlistValues().contains("kCoreDataUpdatePinColorChanges_3.9"));
    EXPECT_FALSE(kvs()->contains("kCoreDataUpdatePinColorChanges_3.9_kvs"));
    EXPECT_FALSE(readDataPlistFile().contains("kCoreDataUpdatePinColorChanges_3.9"));
    // Changed from the window's thread, the shared file is written a moment later: waited for here.
    ASSERT_TRUE(kvs()->synchronize());
    // A second store opened on the same path reads what is really in the file, where kvs() could
    // answer from its own memory.
    EXPECT_FALSE(
        platform::kvstore::KeyValueStore(kvs()->filePath()).contains("kCoreDataUpdatePinColorChanges_3.9_kvs"));
}

// A file that opens but cannot be parsed is renamed with a data.plist.damaged- prefix, byte for
// byte intact, and the user is told both names. The controller then goes on with an empty
// dictionary.
TEST_F(SettingsTest, ADamagedDataPlistIsKeptAsideReportedAndReplacedByDefaults)
{
    QDir().mkpath(dataFolder());
    const QByteArray damaged("<?xml version=\"1.0\"?><plist><dict><key>use_icloud</key><tr");
    {
        // The inner block closes the file, so all bytes are on disk before the controller reads
        // it.
        QFile f(dataFile("data.plist"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(damaged);
    }
    SharedSettingController settings;
    pumpEvents();
    // The count is 0 and not 1 as on a first launch: a damaged file does not count as a first run,
    // so first_time_download is not set.
    EXPECT_EQ(dataPlistValues().count(), 0);
    const QStringList aside = QDir(dataFolder()).entryList({"data.plist.damaged-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile kept(dataFile(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);

    const auto alerts = alert->all();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].message.contains(dataFile("data.plist")));
    EXPECT_TRUE(alerts[0].message.contains(aside.first()));

    settings.addValuesToPlist();
    EXPECT_TRUE(readDataPlistFile().contains("use_icloud"));
    // Saving the defaults creates a good plist in the old place. The kept copy must survive that,
    // and no second one may appear.
    EXPECT_EQ(QDir(dataFolder()).entryList({"data.plist.damaged-*"}, QDir::Files), aside);
}

TEST_F(SettingsTest, AnUncreatableDataFolderIsReportedAndNothingPretendsToSave)
{
    // A plain file where the data home should be: the data folder cannot be made below it.
    const QString blocked = home->path() + "/blocked-data-home";
    {
        QFile f(blocked);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Set before the controller is constructed, so that it works out its folder from the blocked
    // path.
    qputenv("XDG_DATA_HOME", blocked.toUtf8());
    SharedSettingController settings;
    pumpEvents();
    // Without a folder, each path is null rather than a relative or partial one that a caller
    // might write to by mistake.
    EXPECT_TRUE(settings.applicationSupportPath().isNull());
    EXPECT_TRUE(settings.applicationSupportDirectoryURL().isEmpty());
    EXPECT_TRUE(plistFilePath().isNull());
    EXPECT_TRUE(settings.dataFilePath("data.plist").isNull());

    auto alerts = alert->all();
    ASSERT_GE(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].message.contains(blocked + "/com.quendel.QuendelMac")) << qPrintable(alerts[0].message);
    EXPECT_EQ(alerts.size(), 1u) << "the same failure is reported once";

    // A failed save is a separate failure from the missing folder, so it brings a second alert
    // with a title of its own.
    dataPlistValues().setValue("k", 1);
    EXPECT_FALSE(settings.saveDataPlist());
    alerts = alert->all();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_NE(alerts[1].title, alerts[0].title);
}

// Repeated failures give one alert until a save succeeds, which arms the report again. Here two
// failed saves give one alert, then one save works, and the next failure brings the total to two.
TEST_F(SettingsTest, AnUnwritablePlistIsReportedOnceUntilASaveWorksAgain)
{
    SharedSettingController settings;
    settings.addValuesToPlist();
    // A folder where the file should go makes every replace of it fail, whoever runs the test.
    QFile::remove(dataFile("data.plist"));
    // The inner folder keeps the blocking folder from being empty, so a plain remove of it would
    // fail as well.
    QDir().mkpath(dataFile("data.plist") + "/inside");
    EXPECT_FALSE(settings.saveDataPlist());
    EXPECT_FALSE(settings.saveDataPlist());
    auto alerts = alert->all();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].message.contains(dataFile("data.plist")));

    // Clears the obstacle so that the next save really succeeds; without that success the later
    // failure would stay silent.
    QDir(dataFile("data.plist")).removeRecursively();
    EXPECT_TRUE(settings.saveDataPlist());
    QFile::remove(dataFile("data.plist"));
    QDir().mkpath(dataFile("data.plist") + "/inside");
    EXPECT_FALSE(settings.saveDataPlist());
    EXPECT_EQ(alert->all().size(), 2u);
}

// Registration makes the plist answer for keys the user defaults do not hold themselves. It takes
// the values as they are during initialize, after the defaults have been filled in.
TEST_F(SettingsTest, InitializeRegistersThePlistAsTheUserDefaultsFallback)
{
    writeDataPlist({{"custom_key", "custom"}});
    SharedSettingController settings;
    settings.setSharedSettingsDelegate(std::make_shared<ForegroundDelegate>());
    settings.initialize();
    // The test sets neither key in the user defaults, so both answers must come from the
    // registered plist: one from the file, one from a filled default.
    EXPECT_EQ(defaults()->stringForKey("custom_key"), "custom");
    EXPECT_EQ(defaults()->stringForKey("settings_dialing_options"), "settings_phone_use_skype");
    // Later changes are not registered again.
    dataPlistValues().setValue("custom_key", "changed");
    EXPECT_EQ(defaults()->stringForKey("custom_key"), "custom");
}

TEST_F(SettingsTest, InitializeFillsDefaultsThenReadsTheSharedStoreThenRegisters)
{
    // Defaults first (the plist gets 0 and the shared value is left alone), then the shared value is taken
    // over, and only then is the plist registered: the fallback sees the shared value.
    kvs()->setObject("display_setting_sortOrder_kvs", 3);
    SharedSettingController settings;
    settings.initialize();
    EXPECT_EQ(dataPlistValues().integerValue("display_setting_sortOrder"), 3);
    EXPECT_EQ(defaults()->registeredDefaults().value("display_setting_sortOrder").toLongLong(), 3);
    // The value taken over from the shared store reaches the file only with a later save, so for
    // now memory holds 3 and the file still 0.
    EXPECT_EQ(readDataPlistFile().value("display_setting_sortOrder").toLongLong(), 0)
        << "the defaults were saved before the shared store was read";
    EXPECT_TRUE(settings.localFileAttachmentsDirectoryURL().isValid());
    EXPECT_TRUE(settings.reachabilityStatus() != nullptr);
    EXPECT_TRUE(settings.globalContactStore() != nullptr);
    EXPECT_TRUE(settings.qdFileLogger() != nullptr);
    EXPECT_TRUE(settings.contactsHashValuesCache().isEmpty());
}

// Three writers change two keys in one update while a reader takes snapshots. If an update or a
// snapshot were not atomic, the reader would sooner or later find the two keys unequal.
TEST_F(SettingsTest, ConcurrentReadersAndWritersOfThePlistNeverSeeATornDictionary)
{
    SharedSettingController settings;
    settings.addValuesToPlist();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([w, &settings] {
            for (int i = 0; i < 200; ++i) {
                // Two keys always written together, so a reader can check they match.
                dataPlistValues().update([&](QVariantMap &p) {
                    // Each writer has its own range of numbers: writer 0 uses 0 to 199, writer 1
                    // uses 1000 to 1199 and writer 2 uses 2000 to 2199. Halves from two different
                    // updates therefore cannot match by chance.
                    p.insert(QStringLiteral("pairA"), w * 1000 + i);
                    p.insert(QStringLiteral("pairB"), w * 1000 + i);
                });
                // Saves at steps 0, 40, 80, 120 and 160, so five times in each writer, while the
                // other threads keep working on the dictionary.
                if (i % 40 == 0)
                    settings.saveDataPlist();
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            // Both keys are read from one copy, since two separate lookups could fall on either
            // side of an update. Before the first write both are invalid and compare equal.
            const QVariantMap snap = dataPlistValues().snapshot();
            if (snap.value("pairA") != snap.value("pairB"))
                ++torn;
        }
    });
    // The writers are the first three threads and end by themselves. The reader runs until stop is
    // set, so joining it before that would hang.
    for (int i = 0; i < 3; ++i)
        threads[i].join();
    stop = true;
    threads.back().join();
    EXPECT_EQ(torn.load(), 0);
    // With all threads joined nothing changes any more, so file and memory can be compared
    // exactly.
    ASSERT_TRUE(settings.saveDataPlist());
    EXPECT_EQ(readDataPlistFile(), dataPlistValues().snapshot());
    EXPECT_TRUE(alert->all().empty());
}

namespace {
// Keeps every activity-log line, so a test can see what reached the log.
class LineCatcher : public QDLogger
{
public:
    QStringList lines()
    {
        // Flushed before the mutex is taken, because writeLine needs the same mutex: holding it
        // while waiting for pending lines could block both sides.
        QDLog::flushLog();
        std::lock_guard lock(mutex);
        return caught;
    }

protected:
    void writeLine(const QDLogMessage &message, const QString &, bool) override
    {
        std::lock_guard lock(mutex);
        caught.append(message.message);
    }

private:
    // Guards caught, since log lines may arrive on another thread than the one that calls lines().
    std::mutex mutex;
    QStringList caught;
};
} // namespace

// A data plist that is intact but cannot be opened is not damaged: it stays where it is, nothing is
// written over it, the user is told so without contradiction, and the failure reaches the log once the
// log exists.
TEST_F(SettingsTest, AnUnreadableDataPlistStaysInPlaceIsReportedAndLogged)
{
    // Static, so the logger is added only once in the process even if the test is repeated. It
    // goes on collecting lines afterwards.
    static auto catcher = [] {
        auto made = std::make_shared<LineCatcher>();
        QDLog::addLogger(made);
        return made;
    }();
    // A folder in the file's place cannot be opened, whoever runs the test.
    QDir().mkpath(dataFile("data.plist") + "/inside");
    SharedSettingController settings;
    pumpEvents();
    EXPECT_EQ(dataPlistValues().count(), 0);
    EXPECT_TRUE(QFileInfo(dataFile("data.plist") + "/inside").isDir());
    // AllEntries is needed here: the thing in the file's place is a folder, and a filter for files
    // would miss it if it had been moved aside.
    EXPECT_TRUE(QDir(dataFolder()).entryList({"data.plist.damaged-*"}, QDir::AllEntries).isEmpty());

    auto alerts = alert->all();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Settings Could Not Be Read");
    EXPECT_TRUE(alerts[0].message.contains(dataFile("data.plist")));
    EXPECT_TRUE(alerts[0].message.contains("left where it is")) << qPrintable(alerts[0].message);
    EXPECT_FALSE(alerts[0].message.contains("kept as")) << qPrintable(alerts[0].message);

    dataPlistValues().setValue("k", 1);
    EXPECT_FALSE(settings.saveDataPlist());
    EXPECT_TRUE(QFileInfo(dataFile("data.plist") + "/inside").isDir());
    EXPECT_EQ(alert->all().size(), 1u) << "a save that is held back is not a second failure";

    // The read failed while the controller was being constructed, before the log was set up, so
    // its report can be looked for only after initialize.
    settings.initialize();
    const QStringList logged = catcher->lines();
    // The catcher may hold lines from other sources, so one matching line anywhere is enough.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const QString &line) {
        return line.contains("Settings Could Not Be Read") && line.contains(dataFile("data.plist"));
    })) << qPrintable(logged.join('\n'));
}
