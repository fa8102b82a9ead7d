/*
 * Checks how each computer registers itself in the shared key-value store, and the shared list of
 * recently added contacts. The device identifier lives in the keychain and forms the key of the
 * device's entry, which initialize creates and updateDeviceInfoDictionary refreshes. Tests move
 * the fixture's clock or change its contact count to trigger a write, then read the entry back
 * from the store. Later tests cover a keychain that cannot be used and shared writes that must not
 * hold up the window.
 */
#include "SettingsFixture.h"

#include "Infra/QDSSKeychain.h"
#include "support/SlowDisk.h"
#include "support/WindowStillness.h"

#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTest>

using namespace settings_test;

namespace {

// Reads the identifier straight from the keychain rather than through the controller. It is empty
// as long as none has been stored.
QString ownIdentifier()
{
    return QDSSKeychain::passwordForService("LocalUUID", "pin");
}

// Seconds since 1970 with the milliseconds as a fraction, so 1500 ms gives 1.5. Dates in device
// entries and in the recent contacts list have this form.
double secs(const QDateTime &t)
{
    return double(t.toMSecsSinceEpoch()) / 1000.0;
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Adds to the settings fixture a complete start in the foreground and the key of this computer's
// own entry. Calling launch() again in one test acts as a later start, since keychain, shared
// store and clock carry over.
class DevicesTest : public SettingsTest
{
protected:
    std::unique_ptr<SharedSettingController> launch()
    {
        auto settings = std::make_unique<SharedSettingController>();
        // Must come before initialize: without a foreground answer the keychain is left alone and
        // no device is registered.
        settings->setSharedSettingsDelegate(std::make_shared<ForegroundDelegate>());
        settings->initialize();
        return settings;
    }
    // Looks up the keychain on every call, so it is useful only after a launch has stored an
    // identifier.
    QString ownKey() const { return "deviceUUID_" + ownIdentifier(); }
};

TEST_F(DevicesTest, FirstLaunchMakesAnIdentifierAndAFullEntryOfThisMachine)
{
    // An install date in the plist becomes the entry's CreatedDate, while ActiveDate comes from
    // the clock. Using a date well apart from now shows that the two are not mixed up.
    const QDateTime installed(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
    writeDataPlist({{"first_time_download_date", installed}});
    auto settings = launch();

    const QString identifier = ownIdentifier();
    ASSERT_FALSE(identifier.isEmpty());
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(identifier)
                    .hasMatch());
    const QVariantMap entry = kvs()->dictionary("deviceUUID_" + identifier);
    // The eleven fields are the ones checked one by one below, so a field added to the entry needs
    // a change here too.
    EXPECT_EQ(entry.size(), 11);
    EXPECT_EQ(entry.value("Name").toString(), QSysInfo::machineHostName());
    EXPECT_EQ(entry.value("System").toString(), "Mac");
    EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(entry.value("Version").toString()).hasMatch());
    EXPECT_FALSE(entry.value("Model").toString().isEmpty());
    EXPECT_EQ(entry.value("Product").toString(), "Quendel");
    EXPECT_FALSE(entry.value("CreatedDateString").toString().isEmpty());
    EXPECT_DOUBLE_EQ(entry.value("CreatedDate").toDouble(), secs(installed));
    EXPECT_DOUBLE_EQ(entry.value("ActiveDate").toDouble(), secs(clock->utcNow()));
    EXPECT_EQ(entry.value("QDVersion").toString(), "5.1");
    EXPECT_EQ(entry.value("SyncSetting").toString(), "None");
    EXPECT_EQ(entry.value("TotalContacts").toLongLong(), 7);
    // The contacts store exists before the registry counts contacts.
    EXPECT_LT(contacts->calls.indexOf("makeContactStore"), contacts->calls.indexOf("addressBookPeopleCount"));
    EXPECT_LT(contacts->calls.indexOf("initDeDupeMatchingIDs"), contacts->calls.indexOf("makeContactStore"));
}

// An entry is rewritten when a field differs or when its ActiveDate is more than 600 seconds old.
// The steps go to 300 seconds, where nothing may be written, and then to 300 + 301 = 601, where
// ActiveDate must move.
TEST_F(DevicesTest, RefreshWritesOnlyWhenSomethingChangedOrTheEntryIsOld)
{
    auto settings = launch();
    const QString key = ownKey();
    const QString file = kvs()->filePath();
    const double created = kvs()->dictionary(key).value("ActiveDate").toDouble();

    clock->advanceSeconds(300);
    // Set from the window's thread, the entry reaches the file a moment later: what each launch wrote is waited for.
    ASSERT_TRUE(kvs()->synchronize());
    const QByteArray before = fileBytes(file);
    auto second = launch();
    ASSERT_TRUE(kvs()->synchronize());
    // The prefix deviceUUID_ has 11 characters, so mid(11) leaves the bare identifier from the
    // first launch.
    EXPECT_EQ(ownIdentifier(), key.mid(11)) << "the identifier is kept";
    EXPECT_EQ(fileBytes(file), before) << "nothing changed within 600 s: nothing written";

    clock->advanceSeconds(301);
    second->updateDeviceInfoDictionary();
    EXPECT_DOUBLE_EQ(kvs()->dictionary(key).value("ActiveDate").toDouble(), created + 601);

    // A changed field is written at once, whatever the age.
    contacts->peopleCount = 8;
    second->updateDeviceInfoDictionary();
    EXPECT_EQ(kvs()->dictionary(key).value("TotalContacts").toLongLong(), 8);
    // The clock has not moved since the last refresh, so ActiveDate stays at 601 even though the
    // entry was written again for the new count.
    EXPECT_DOUBLE_EQ(kvs()->dictionary(key).value("ActiveDate").toDouble(), created + 601);

    second->changeDropboxSyncSettingTo(true);
    EXPECT_EQ(kvs()->dictionary(key).value("SyncSetting").toString(), "Dropbox");
}

// The clock stands still and no other field differs, so the wrong type of ActiveDate must be
// reason enough to rewrite the entry.
TEST_F(DevicesTest, AnActiveDateStoredAsADateBecomesANumber)
{
    auto settings = launch();
    QVariantMap entry = kvs()->dictionary(ownKey());
    entry.insert("ActiveDate", clock->utcNow());
    kvs()->setObject(ownKey(), entry);
    settings->updateDeviceInfoDictionary();
    const QVariant active = kvs()->dictionary(ownKey()).value("ActiveDate");
    EXPECT_EQ(active.typeId(), QMetaType::Double);
    EXPECT_DOUBLE_EQ(active.toDouble(), secs(clock->utcNow()));
}

// A refresh updates only the fields that can change, and it does not rebuild the rest. After a
// removal the entry comes back without Name, System, Model, Product and the two creation fields.
// The expected list is alphabetical because QVariantMap keeps its keys sorted.
TEST_F(DevicesTest, AVanishedEntryIsWrittenBackWithTheRefreshedFields)
{
    auto settings = launch();
    kvs()->removeObject(ownKey());
    settings->updateDeviceInfoDictionary();
    EXPECT_EQ(kvs()->dictionary(ownKey()).keys(),
              (QStringList{"ActiveDate", "QDVersion", "SyncSetting", "TotalContacts", "Version"}));
}

TEST_F(DevicesTest, OldEntriesArePrunedAndLeftOutOfTheSupportText)
{
    auto settings = launch();
    const double now = secs(clock->utcNow());
    // CreatedDate is 1000 days back in all three entries, so the ones that survive show that age
    // is judged by ActiveDate.
    const QVariantMap base{{"Name", "Other"},           {"QDVersion", "4.0"}, {"System", "Mac"},
                           {"Version", "13.1.0"},       {"Model", "Box"},     {"CreatedDate", now - 1000 * 86400.0},
                           {"SyncSetting", "CloudSync"}};
    QVariantMap old = base, recent = base, legacy = base;
    // The entries at 366 and 364 days lie on either side of a limit of about a year. The third
    // holds a date object instead of a number and must still be read as ten days old.
    old.insert("Name", "OldBox");
    old.insert("ActiveDate", now - 366 * 86400.0);
    recent.insert("Name", "RecentBox");
    recent.insert("ActiveDate", now - 364 * 86400.0);
    legacy.insert("Name", "LegacyBox");
    legacy.insert("ActiveDate", clock->utcNow().addDays(-10));
    kvs()->setObject("deviceUUID_OLD", old);
    kvs()->setObject("deviceUUID_RECENT", recent);
    kvs()->setObject("deviceUUID_LEGACY", legacy);

    // Asked for before the cleanup, so OldBox is still in the store and the text itself has to
    // leave it out.
    const QString text = settings->signatureForSupportEmail();
    EXPECT_FALSE(text.contains("OldBox"));
    EXPECT_TRUE(text.contains("\n\nOther Devices: \n\n\nName: "));
    EXPECT_TRUE(text.contains("Name: RecentBox\nQuendel Version: 4.0\nMac Version: 13.1.0\nHardware: Box\n"));
    EXPECT_TRUE(text.contains("LegacyBox")) << "an entry with a date object is read, not failed on";
    // This computer's own section says Mac OS where the others say Mac Version, so the pattern
    // could match only if it were listed a second time.
    EXPECT_FALSE(text.contains("Name: " + QSysInfo::machineHostName() + "\nQuendel Version: 5.1\nMac Version"))
        << "this device is not among the others";

    settings->cleanupOldDeviceInfos();
    EXPECT_FALSE(kvs()->contains("deviceUUID_OLD"));
    EXPECT_TRUE(kvs()->contains("deviceUUID_RECENT"));
    EXPECT_TRUE(kvs()->contains("deviceUUID_LEGACY"));
    EXPECT_TRUE(kvs()->contains(ownKey()));
}

TEST_F(DevicesTest, SupportTextHeadAndCloudLines)
{
    auto settings = launch();
    QString text = settings->signatureForSupportEmail();
    const QString head = "\n\nCurrent Device:\n\nName: " + QSysInfo::machineHostName() +
                         "\nQuendel Version: 5.1\nMac OS: " + settings->operatingSystemVersionString() +
                         "\nHardware: " + settings->deviceHardwareName() + " \nSync Setting: None \n";
    EXPECT_TRUE(text.startsWith(head)) << qPrintable(text);
    EXPECT_FALSE(text.contains("Last Saved"));
    EXPECT_FALSE(text.contains("Install Date"));

    // With this value in the user defaults the sync setting reads CloudSync, and four date lines
    // follow it. They are printed even though no dates are known yet.
    defaults()->setInteger(1, "CloudKitUserState");
    text = settings->signatureForSupportEmail();
    EXPECT_TRUE(text.contains("Sync Setting: CloudSync \nLast Saved (local): \nLast Saved (iCloud): \nLast Sync: \n"
                              "Last Update: \n"))
        << qPrintable(text);
}

TEST_F(DevicesTest, WithoutTheForegroundAnswerTheKeychainIsLeftAlone)
{
    SharedSettingController settings; // no delegate: counts as the background state
    kvs()->setObject("RecentlyAddedContactsHashesKVS", QVariantMap{{"5", 1.0}});
    settings.initialize();
    EXPECT_TRUE(ownIdentifier().isEmpty());
    for (const QString &key : kvs()->keys())
        EXPECT_FALSE(key.startsWith("deviceUUID_"));
    // The shared list is read in the background too. A time of 1.0 lies far more than thirty days
    // back, yet loading alone does not drop the contact.
    EXPECT_EQ(settings.recentlyAddedContacts(), (QVariantMap{{"5", 1.0}}));
}

// Without a display name the identifier is still made and kept, but no entry is put in the shared
// store.
TEST_F(DevicesTest, NoDisplayNameNoEntry)
{
    env->displayName = QString();
    auto settings = launch();
    EXPECT_FALSE(ownIdentifier().isEmpty());
    EXPECT_FALSE(kvs()->contains(ownKey()));
}

TEST_F(DevicesTest, RecentlyAddedContactsExpireAfterThirtyDays)
{
    auto settings = launch();
    const double now = secs(clock->utcNow());
    // Ages of 31 and 29 days lie on either side of the limit. Adding a contact drops the first and
    // keeps the second with its old time.
    settings->setRecentlyAddedContacts({{"111", now - 31 * 86400.0}, {"222", now - 29 * 86400.0}});
    // This is the largest unsigned 64-bit number. Its key has to be written unsigned; as a signed
    // number it would turn into -1.
    settings->savePersonObjectToRecentKVSContacts({18446744073709551615ull});
    const QVariantMap expected{{"222", now - 29 * 86400.0}, {"18446744073709551615", now}};
    EXPECT_EQ(settings->recentlyAddedContacts(), expected);
    EXPECT_EQ(kvs()->dictionary("RecentlyAddedContactsHashesKVS"), expected);
}

TEST_F(DevicesTest, BeforeTheSharedListIsReadNothingIsAddedOrOverwritten)
{
    kvs()->setObject("RecentlyAddedContactsHashesKVS", QVariantMap{{"9", 1.0}});
    // Never initialized, so the shared list has not been read. Saving the one new contact now
    // would replace the list in the store and lose contact 9.
    SharedSettingController settings;
    settings.savePersonObjectToRecentKVSContacts({42});
    EXPECT_TRUE(settings.recentlyAddedContacts().isEmpty());
    EXPECT_EQ(kvs()->dictionary("RecentlyAddedContactsHashesKVS"), (QVariantMap{{"9", 1.0}}));
}

// A keychain that cannot keep the device identifier must not put a new device into the shared list on every
// launch: each run says so once, uses one identifier of its own, and registers nothing.
TEST_F(DevicesTest, AnUnusableKeychainRegistersNoNewDeviceOnAnyLaunch)
{
    // The row functions capture this by reference. It is filled in only after each SetUp, because
    // the configuration folder belongs to the fixture just made.
    QString settingsFolder;
    const struct {
        const char *name;
        std::function<void()> damage;
    } rows[] = {
        {"keychain is a folder",
         [&] { QDir().mkpath(settingsFolder + "/keychain/inside"); }},
        {"keychain is garbage",
         [&] {
             QDir().mkpath(settingsFolder);
             QFile f(settingsFolder + "/keychain");
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("QuendelKeychain 1\n0123456789abcdef\t{\"svce\":\"LocalUUID\",\"acct\":\"pin\",\"data\":\"QUJD\"}\n");
         }},
        {"keychain cannot be written",
         [&] {
             // A file where the keychain's folder should be: nothing can be stored below it.
             QDir(settingsFolder).removeRecursively();
             QFile f(settingsFolder);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        settingsFolder = home->configHome() + "/Quendel";
        row.damage();
        // The second run starts from the same damaged keychain, which is when a fresh identifier
        // would show up as yet another device.
        for (int run = 0; run < 2; ++run) {
            // Cleared for each run, so the count below is one alert per run and not one for the
            // whole row.
            alert->alerts.clear();
            auto settings = launch();
            for (const QString &key : kvs()->keys())
                EXPECT_FALSE(key.startsWith("deviceUUID_")) << key.toStdString();
            const auto alerts = alert->all();
            // Counted by title, since the damage may lead to other alerts as well.
            const auto told = std::count_if(alerts.begin(), alerts.end(), [](const RecordedAlert &a) {
                return a.title == "This Computer's Identity Cannot Be Kept";
            });
            EXPECT_EQ(told, 1) << "said once in run " << run;
            // Within the run, every later use of the identifier finds the run's own.
            settings->updateDeviceInfoDictionary();
            settings->cleanupOldDeviceInfos();
            for (const QString &key : kvs()->keys())
                EXPECT_FALSE(key.startsWith("deviceUUID_")) << key.toStdString();
        }
    }
}

// A setting changed in the preferences, a contact added, this computer's entry refreshed: each writes the shared
// file, whose lock another computer may hold and whose write may wait for a busy disk. The window must not wait
// for it, and the value must still reach the file.
TEST_F(DevicesTest, SharedValuesSetFromTheWindowNeverMakeItWaitForTheSharedFile)
{
    // One change made from the window's thread. The key is a function because this computer's own
    // key is known only after the launch.
    struct Case
    {
        const char *what;
        std::function<void(SharedSettingController &)> change;
        std::function<QString()> key;
    };
    const Case cases[] = {
        {"a mirrored setting",
         [](SharedSettingController &s) { s.updatePlistAndKVSWithKey(QStringLiteral("display_setting_sortOrder"), 1); },
         [] { return QStringLiteral("display_setting_sortOrder_kvs"); }},
        {"a contact added",
         [](SharedSettingController &s) {
             s.setRecentlyAddedContacts({});
             s.savePersonObjectToRecentKVSContacts({42});
         },
         [] { return QStringLiteral("RecentlyAddedContactsHashesKVS"); }},
        {"this computer's entry",
         [this](SharedSettingController &s) {
             // A new contact count gives the refresh something to write; an unchanged entry
             // younger than 600 seconds would be skipped.
             ++contacts->peopleCount;
             s.updateDeviceInfoDictionary();
         },
         [this] { return ownKey(); }},
    };
    auto settings = launch();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Finishes earlier writes first, so the slow disk meets only the write made by this row.
        ASSERT_TRUE(kvs()->synchronize());
        quendel::test::SlowDisk disk;
        kvs()->setBeforeWriteHookForTesting(disk.hook());
        quendel::test::WindowStillness stillness;
        c.change(*settings);
        // Keeps the event loop running while the write is held up, so a wait in a handler that
        // runs later is measured as well as one inside the change itself.
        QTest::qWait(100);
        const qint64 longest = stillness.stop();
        // The stillness is measured before this point. Now the held write may go on, and the hook
        // is taken out before disk goes out of scope at the end of the row.
        disk.released = true;
        kvs()->setBeforeWriteHookForTesting({});
        EXPECT_LT(longest, 1000) << "the window stood still while the shared file was written";

        ASSERT_TRUE(kvs()->synchronize());
        // A fresh store reads the file itself, which shows that the value was not merely kept in
        // memory.
        platform::kvstore::KeyValueStore reread(kvs()->filePath());
        EXPECT_EQ(reread.object(c.key()), kvs()->object(c.key())) << "not in the file as it is in memory";
        // Two missing values would also compare equal, so the value must be shown to exist.
        EXPECT_TRUE(reread.object(c.key()).isValid());
    }
}
