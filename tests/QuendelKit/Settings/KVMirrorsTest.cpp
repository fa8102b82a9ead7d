/*
 * Checks how a handful of settings are mirrored between the shared key-value store and the local
 * plist, under store keys that are mostly the plist key plus "_kvs". A test puts values in kvs(),
 * lets initKVStore() read them and start following the store, then injects a change and looks at
 * the plist in memory, the plist file and the notices posted. initKVStore() has to run before the
 * change, because that call is what connects the controller to the store. Notices reach observers
 * through the main thread's event loop, so tests pump events before they read the recorded names.
 */
#include "SettingsFixture.h"

#include <thread>

using namespace settings_test;
using platform::core::Notification;
using platform::core::NotificationCenter;
using platform::core::ScopedObserver;
using namespace platform::kvstore;

namespace {

// Records the two display-order notices and the thread each arrived on.
struct DisplayNotices
{
    // The callbacks capture this and write into the object's own lists, so an instance must stay
    // where it was built: a copy or a move would leave them pointing at the old one.
    DisplayNotices()
    {
        // A null sender leaves the observer open to the notice whoever posts it. The names are
        // kept in order of arrival, so a test can compare the whole list and catch an extra or
        // repeated post as well as a missing one.
        for (const QString &name : {QDSettingsKeys::SortOrderNotification, QDSettingsKeys::DisplayOrderNotification})
            observers.emplace_back(name, nullptr, [this](const Notification &n) {
                names << n.name;
                onMain << (QThread::currentThread() == QCoreApplication::instance()->thread());
            });
    }
    QStringList names;
    QList<bool> onMain;
    // Declared last so that it is destroyed first: the observers are gone before the lists their
    // callbacks append to.
    std::vector<ScopedObserver> observers;
};

} // namespace

TEST_F(SettingsTest, StartUpTakesTheSharedValuesOfTheFiveMirroredSettings)
{
    // Each local value is chosen against the store below: the display order differs (0 against 1),
    // as does the day (1 against 4), the hour agrees (9), and the sort order and minute have no
    // shared value at all.
    writeDataPlist({{"display_setting_sortOrder", 2},
                    {"display_setting_displayOrder", 0},
                    {"todo_setting_default_day", 1},
                    {"todo_setting_default_hour", 9},
                    {"todo_setting_default_minute", 0}});
    kvs()->setObject("display_setting_displayOrder_kvs", 1);
    kvs()->setObject("todo_setting_default_day_kvs", 4);
    kvs()->setObject("todo_setting_default_hour_kvs", 9);
    // This flag has no local value beforehand, so the 1 read back further down can only have come
    // from the store.
    kvs()->setObject("kCoreDataUpdatePinColorChanges_3.9_kvs", 1);

    SharedSettingController settings;
    settings.initKVStore();
    // The store lacks the sort order: the local value goes for this run (the next start's defaults bring it back).
    EXPECT_FALSE(dataPlistValues().contains("display_setting_sortOrder"));
    EXPECT_EQ(dataPlistValues().integerValue("display_setting_displayOrder"), 1);
    EXPECT_EQ(dataPlistValues().integerValue("todo_setting_default_day"), 4);
    EXPECT_EQ(dataPlistValues().integerValue("todo_setting_default_hour"), 9);
    EXPECT_EQ(dataPlistValues().integerValue("todo_setting_default_minute"), 0);
    EXPECT_EQ(dataPlistValues().integerValue("kCoreDataUpdatePinColorChanges_3.9"), 1);
    // Nothing is saved by the start-up read itself.
    EXPECT_EQ(readDataPlistFile().value("display_setting_sortOrder").toLongLong(), 2);

    // Any save later in the run writes the plist without it; the next start fills the default in again.
    settings.saveDataPlist();
    // A second controller stands in for the next launch. addValuesToPlist() fills in what is
    // missing, so the sort order comes back as the default 0 and not as the 2 that was first in
    // the file.
    SharedSettingController nextLaunch;
    nextLaunch.addValuesToPlist();
    EXPECT_EQ(dataPlistValues().integerValue("display_setting_sortOrder"), 0);
}

TEST_F(SettingsTest, WithoutAnAccountTheStoreIsNeitherReadNorFollowed)
{
    writeDataPlist({{"display_setting_sortOrder", 2}});
    // Set before initKVStore(), since that is the call that would read the store and begin to
    // follow it. The shared 5 injected afterwards must then leave the local 2 alone.
    kvs()->setAccountAvailableOverride(false);
    SharedSettingController settings;
    settings.initKVStore();
    EXPECT_EQ(dataPlistValues().integerValue("display_setting_sortOrder"), 2);
    kvs()->injectExternalChange(ServerChange, {{"display_setting_sortOrder_kvs", 5}});
    EXPECT_EQ(dataPlistValues().integerValue("display_setting_sortOrder"), 2);
}

TEST_F(SettingsTest, ChangesFromOtherDevicesFollowTheirReason)
{
    // One row of the table: the state before the change, the change itself, and what must hold
    // afterwards. Expected values are compared as integers, both in memory and in the saved file.
    struct Case
    {
        const char *name;
        bool oldCloudOn;
        ChangeReason reason;
        // Maps store keys to their new values; an invalid QVariant stands for a key that was
        // removed from the store.
        QVariantMap change;
        QVariantMap expectedPlist;
        // Removed keys need a check of their own, because a missing entry reads as an invalid
        // QVariant, which toLongLong() turns into 0 and which would then look like a stored 0.
        QStringList absentFromPlist;
        QStringList notices;
    };
    // Several rows send the same change, sort order to 3, and vary one condition: a plain server
    // change stores 3 and posts, with use_icloud on it stores 3 silently, an initial sync also
    // stores 3 silently, and an account change leaves 0. When adding a row, keep to one difference
    // so that a failure points at its cause.
    const Case cases[] = {
        {"server change of the sort order posts",
         false,
         ServerChange,
         {{"display_setting_sortOrder_kvs", 3}},
         {{"display_setting_sortOrder", 3}},
         {},
         {QDSettingsKeys::SortOrderNotification}},
        {"server change of the name order posts",
         false,
         ServerChange,
         {{"display_setting_displayOrder_kvs", 1}},
         {{"display_setting_displayOrder", 1}},
         {},
         {QDSettingsKeys::DisplayOrderNotification}},
        {"with the older cloud store on nothing is posted",
         true,
         ServerChange,
         {{"display_setting_sortOrder_kvs", 3}},
         {{"display_setting_sortOrder", 3}},
         {},
         {}},
        {"an initial sync never posts",
         false,
         InitialSyncChange,
         {{"display_setting_sortOrder_kvs", 3}},
         {{"display_setting_sortOrder", 3}},
         {},
         {}},
        {"the same value changes nothing and posts nothing",
         false,
         ServerChange,
         {{"display_setting_sortOrder_kvs", 0}},
         {{"display_setting_sortOrder", 0}},
         {},
         {}},
        {"a removed shared value removes the local one",
         false,
         ServerChange,
         {{"display_setting_sortOrder_kvs", QVariant()}},
         {},
         {"display_setting_sortOrder"},
         {QDSettingsKeys::SortOrderNotification}},
        {"calendar and to-do settings follow",
         false,
         InitialSyncChange,
         {{"settings_remove_from_calendar_on_complete_kvs", 0},
          {"settings_always_add_new_tasks_to_calendar_kvs", 1},
          {"todo_setting_default_day_kvs", 3},
          {"todo_setting_default_hour_kvs", 8},
          {"todo_setting_default_minute_kvs", 30}},
         {{"settings_remove_from_calendar_on_complete", 0},
          {"settings_always_add_new_tasks_to_calendar", 1},
          {"todo_setting_default_day", 3},
          {"todo_setting_default_hour", 8},
          {"todo_setting_default_minute", 30}},
         {},
         {}},
        {"the pin-colour flag follows a server change",
         false,
         ServerChange,
         {{"kCoreDataUpdatePinColorChanges_3.9_kvs", 1}},
         {{"kCoreDataUpdatePinColorChanges_3.9", 1}},
         {},
         {}},
        {"the pin-colour flag ignores an initial sync",
         false,
         InitialSyncChange,
         {{"kCoreDataUpdatePinColorChanges_3.9_kvs", 1}},
         {},
         {"kCoreDataUpdatePinColorChanges_3.9"},
         {}},
        {"an account change changes nothing",
         false,
         AccountChange,
         {{"display_setting_sortOrder_kvs", 3}},
         {{"display_setting_sortOrder", 0}},
         {},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh home, store and plist. The calls stay balanced because googletest
        // runs SetUp() before the test body and TearDown() after it, so this pair closes one round
        // and opens the next.
        TearDown();
        SetUp();
        // Written to disk before the controller exists, so the older cloud switch is already in
        // place when the settings load.
        writeDataPlist({{"use_icloud", c.oldCloudOn}});
        SharedSettingController settings;
        settings.addValuesToPlist();
        settings.initKVStore();
        // Built after start-up and before the change, so notices delivered while the controller
        // was starting are not counted.
        DisplayNotices notices;
        kvs()->injectExternalChange(c.reason, c.change);
        // Needed for the silent rows too: without giving the loop time to run, an unwanted notice
        // could still be queued when the empty list is compared.
        pumpEvents(30);
        for (auto it = c.expectedPlist.cbegin(); it != c.expectedPlist.cend(); ++it) {
            EXPECT_EQ(dataPlistValues().integerValue(it.key()), it.value().toLongLong()) << qPrintable(it.key());
            // An account change is expected to touch nothing, so this row does not demand that the
            // file was saved.
            if (c.reason != AccountChange) {
                EXPECT_EQ(readDataPlistFile().value(it.key()).toLongLong(), it.value().toLongLong())
                    << "saved: " << qPrintable(it.key());
            }
        }
        for (const QString &key : c.absentFromPlist)
            EXPECT_FALSE(dataPlistValues().contains(key)) << qPrintable(key);
        EXPECT_EQ(notices.names, c.notices);
        for (bool main : notices.onMain)
            EXPECT_TRUE(main);
    }
}

TEST_F(SettingsTest, AQuotaViolationRemovesEveryDeviceEntryAndNothingElse)
{
    SharedSettingController settings;
    settings.initKVStore();
    kvs()->setObject("deviceUUID_AAA", QVariantMap{{"Name", "a"}});
    kvs()->setObject("deviceUUID_BBB", QVariantMap{{"Name", "b"}});
    kvs()->setObject("display_setting_sortOrder_kvs", 1);
    // The list of changed keys is empty, so the handler has to find the device entries among the
    // store's own keys. The sort order is there to show that other entries survive.
    kvs()->postExternalChange(QuotaViolationChange, {});
    EXPECT_EQ(kvs()->keys(), QStringList{"display_setting_sortOrder_kvs"});
    // Written from the window's thread, the removals reach the file a moment later.
    ASSERT_TRUE(kvs()->synchronize());
    // A second store opened on the same path shows what is in the file, not just what kvs() holds
    // in memory.
    EXPECT_EQ(KeyValueStore(kvs()->filePath()).keys(), QStringList{"display_setting_sortOrder_kvs"});
}

TEST_F(SettingsTest, RecentlyAddedContactsFromAnotherDeviceReplaceTheLocalList)
{
    SharedSettingController settings;
    settings.initKVStore();
    settings.setRecentlyAddedContacts({{"1", 10.0}});
    // Shares no key with the local list {"1"}, so a merge would leave three entries and fail the
    // comparison; only a full replacement gives these two.
    const QVariantMap other{{"42", 1000.0}, {"43", 2000.0}};
    kvs()->injectExternalChange(ServerChange, {{QDSettingsKeys::RecentlyAddedContactsKVS, other}});
    EXPECT_EQ(settings.recentlyAddedContacts(), other);
}

TEST_F(SettingsTest, AChangeHandledOffTheMainThreadStillPostsOnTheMainThread)
{
    SharedSettingController settings;
    settings.addValuesToPlist();
    settings.initKVStore();
    DisplayNotices notices;
    // The value must be in the store first: the hand-made notice below carries only the key's
    // name, so the handler has to look up the 4 itself.
    kvs()->setObject("display_setting_sortOrder_kvs", 4);
    std::thread worker([&] {
        settings.updateKVStoreItems(Notification{
            DidChangeExternallyNotification,
            kvs().get(),
            {{ChangeReasonKey, int(ServerChange)}, {ChangedKeysKey, QStringList{"display_setting_sortOrder_kvs"}}}});
    });
    // While the main thread waits here it runs no events. The plist must already hold 4 after the
    // join, but the notice must still be pending until pumpEvents() lets the main loop deliver it.
    worker.join();
    EXPECT_EQ(dataPlistValues().integerValue("display_setting_sortOrder"), 4);
    EXPECT_TRUE(notices.names.isEmpty()) << "not delivered on the worker";
    pumpEvents(50);
    EXPECT_EQ(notices.names, QStringList{QDSettingsKeys::SortOrderNotification});
    EXPECT_EQ(notices.onMain, QList<bool>{true});
}

TEST_F(SettingsTest, ANoticeWithoutAReasonChangesNothing)
{
    SharedSettingController settings;
    settings.addValuesToPlist();
    settings.initKVStore();
    kvs()->setObject("display_setting_sortOrder_kvs", 4);
    // The handler is called directly with the changed key but no ChangeReasonKey. The store says
    // 4, so a plist still at the default 0 shows that the key alone is not acted on.
    settings.updateKVStoreItems(Notification{DidChangeExternallyNotification,
                                             kvs().get(),
                                             {{ChangedKeysKey, QStringList{"display_setting_sortOrder_kvs"}}}});
    EXPECT_EQ(dataPlistValues().integerValue("display_setting_sortOrder"), 0);
}

TEST_F(SettingsTest, UnderUITestTheStoreIsNotFollowedButTheInitialMirrorsAreWritten)
{
    // Has to be set before initialize(), which decides there whether to follow the store.
    // TearDown() clears it again, as the environment belongs to the whole process.
    qputenv("isUITest", "1");
    SharedSettingController settings;
    settings.initialize();
    EXPECT_EQ(kvs()->longLong("settings_remove_from_calendar_on_complete_kvs"), 1);
    EXPECT_TRUE(kvs()->contains("display_setting_sortOrder_kvs"));
    // The mirrors were written just above, so the store itself works; only the way back is cut,
    // and the 5 never replaces the local 0.
    kvs()->injectExternalChange(ServerChange, {{"display_setting_sortOrder_kvs", 5}});
    EXPECT_EQ(dataPlistValues().integerValue("display_setting_sortOrder"), 0);
}

TEST_F(SettingsTest, WarningTextsUseTheStoredDatesWhenThereAreAny)
{
    SharedSettingController settings;
    // With no dates in the store yet, both messages use their general wording. These checks must
    // come before the dates are stored below.
    EXPECT_EQ(settings.messageForExistingCloudKitSyncWithKVSDate(),
              "Quendel data already exists on CloudSync. Syncing with CloudSync will replace your existing data on "
              "this device with the data from CloudSync.\n\nDo you wish to continue?");
    EXPECT_EQ(settings.messageForExistingCloudSyncWithKVSDate(),
              "Please note: this is the old iCloud syncing system. We recommend that you switch to using the more "
              "reliable CloudSync system instead.\n\nQuendel data already exists on iCloud. Syncing with iCloud will "
              "replace your existing data on this device with the data from iCloud.\n\nDo you wish to continue?");

    // Stored in UTC but shown in local time, so the expected text is built with the same
    // conversion and the default locale's short formats. At UTC+2, for example, 15:30 appears as
    // 17:30, and the test passes in whatever zone it runs.
    const QDateTime saved(QDate(2025, 7, 4), QTime(15, 30), Qt::UTC);
    kvs()->setObject("CloudKitLastSaveDateKey_KVS", saved);
    kvs()->setObject("iCloudLastSaveDateKey_KVS", saved);
    const QLocale locale;
    const QString when = locale.toString(saved.toLocalTime().date(), QLocale::ShortFormat) + ", " +
                         locale.toString(saved.toLocalTime().time(), QLocale::ShortFormat);
    EXPECT_EQ(settings.messageForExistingCloudKitSyncWithKVSDate(),
              "You last saved data to this CloudSync account on " + when +
                  ". Syncing with CloudSync will replace your existing data on this device with the data from "
                  "CloudKit\n\nDo you wish to continue?");
    // Only the part around the date is compared, since this message opens with the note on the old
    // syncing system.
    EXPECT_TRUE(settings.messageForExistingCloudSyncWithKVSDate().contains(
        "\n\nYou last saved data to this iCloud account on " + when + ". Syncing with iCloud will replace"));
}

TEST_F(SettingsTest, AValueWrittenByAnotherDeviceReachesThePlistWithoutAsking)
{
    SharedSettingController settings;
    settings.addValuesToPlist();
    settings.initKVStore();
    DisplayNotices notices;
    {
        // Another computer writing the shared file.
        KeyValueStore otherDevice(kvs()->filePath());
        otherDevice.setObject("display_setting_displayOrder_kvs", 1);
    }
    QElapsedTimer t;
    t.start();
    // Ends at the first notice and gives up after five seconds. When a file change is noticed
    // depends on the system, so a single short pump would make the test unreliable.
    while (notices.names.isEmpty() && t.elapsed() < 5000)
        pumpEvents(20);
    EXPECT_EQ(notices.names, QStringList{QDSettingsKeys::DisplayOrderNotification});
    EXPECT_EQ(dataPlistValues().integerValue("display_setting_displayOrder"), 1);
    EXPECT_EQ(readDataPlistFile().value("display_setting_displayOrder").toLongLong(), 1);
}
