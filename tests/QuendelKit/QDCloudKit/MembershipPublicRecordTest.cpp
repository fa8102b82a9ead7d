// The public records of a user and of each device: made on first use, counted per device, changed by each
// activity from the cache without reading the cloud again, and never reset by a fetch that failed or a device
// that is signed out. Every case
// runs on the embedded file and on a private PostgreSQL server.
#include "tests/platform/cloud/CloudBackingTest.h"

#include "QuendelKit/Infra/QDSSKeychain.h"
#include "QuendelKit/QDCloudKit/QDCloudKitMembershipPublicRecord.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/FaultInjector.h"
#include "platform/core/UserDefaults.h"

#include "support/SlowDisk.h"
#include "support/WindowStillness.h"

#include <QTest>

using platform::cloud::CloudService;
using platform::cloud::DatabaseScope;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::QDError;
using platform::core::UserDefaults;
using Membership = QDCloudKitMembershipPublicRecord;

namespace quendel::test {
namespace {

// Runs membership updates through a fault-injecting cloud service and compares what they leave in
// the public database, in the cached records of the user defaults and in the keychain entry that
// identifies the device. A test drives update(), which runs the operations and gives the main
// queue time to write the cache, then reads the outcome through cloudRecord(), which goes past the
// injector. The defaults and the keychain are shared by the whole process, so SetUp() and
// TearDown() reset both, and becomeAnotherDevice() plays a second computer by emptying them in
// part. Two plain tests at the end need no cloud: they check how device data is prepared and
// named.
class MembershipPublicRecord : public CloudBackingTest
{
protected:
    void SetUp() override
    {
        CloudBackingTest::SetUp();
        // A skip or fatal failure in the base SetUp() returns from that function alone, so it has
        // to be asked for here before its directory and backing are used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The cached records live in these defaults, so a file in the test's own directory starts
        // every test without a cache.
        UserDefaults::setStandardUserDefaults(
            std::make_shared<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.ini"))));
        // The identifier is kept outside the defaults file. One left by an earlier test would make
        // this device look already known.
        QDSSKeychain::deletePasswordForService(QDSSKeychain::DeviceIdentifierService, QDSSKeychain::ItemAccount);
        service = openInjected();
        ASSERT_TRUE(service);
    }

    void TearDown() override
    {
        // Gives work still posted to the main thread a turn while this test's defaults are
        // installed; after the next line it would find them gone.
        QTest::qWait(0);
        UserDefaults::setStandardUserDefaults(nullptr);
        QDSSKeychain::deletePasswordForService(QDSSKeychain::DeviceIdentifierService, QDSSKeychain::ItemAccount);
    }

    // One update as a caller runs it: the operations on a queue of their own, then the cache written on the
    // main queue.
    void update(quint64 activity, const std::shared_ptr<CloudService> &on = nullptr)
    {
        // Without a service of its own the update runs as the fixture's current user.
        auto membership = Membership::initWithContainer(on ? on : service);
        const auto operations = membership->operationsToUpdatePublicRecordWithActivity(activity);
        // back() below needs at least one operation. A fatal failure here leaves only this helper
        // and the calling test goes on, so its own checks still run.
        ASSERT_FALSE(operations.empty());
        std::atomic<bool> done{false};
        // Set before the operations are queued, so that even a very quick run cannot end
        // unnoticed. The flag is atomic because the block may run on another thread than the one
        // that polls it.
        operations.back()->setCompletionBlock([&done] { done = true; });
        platform::core::OperationQueue queue(QStringLiteral("MembershipTestQueue"));
        queue.addOperations(operations, false);
        // qWaitFor keeps handling the main thread's events while it waits, so whatever the
        // operations post there can run. A blocking wait would hold that work up.
        ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 30000));
        queue.waitUntilAllOperationsAreFinished();
        // The cache is written on the main queue after the save.
        QTest::qWait(20);
        // The short wait makes it likely, not certain, that the cache is written. Tests that
        // depend on the cached device record therefore poll for it with qWaitFor.
        QCoreApplication::processEvents();
    }

    // Follows whatever account the service field holds at the time of the call, not the service
    // passed to update(). It asks the injected service for the user, so the service must be signed
    // in again before this is called.
    RecordID memberID()
    {
        QDError error;
        const RecordID user = service->currentUserRecordID(&error);
        EXPECT_TRUE(error.isNull()) << error.toString().toStdString();
        return RecordID(Membership::memberRecordName(user.recordName()));
    }
    // Reads the keychain directly instead of through getLocalUUIDFromKeychain(), which would fill
    // an empty entry and so hide that an update made no identifier.
    static QString deviceUUID()
    {
        return QDSSKeychain::passwordForService(QDSSKeychain::DeviceIdentifierService, QDSSKeychain::ItemAccount);
    }
    // Reads through inner(), so injected faults do not touch it and the read does not add to the
    // injector's call counts that some tests compare. A record that is not found comes back as a
    // null record.
    Record cloudRecord(const RecordID &id)
    {
        const auto result = service->inner().fetchRecords(DatabaseScope::Public, {id});
        return result.records.isEmpty() ? Record() : result.records.first();
    }
    // The other computer of the same user: its own keychain identifier and no cache.
    static void becomeAnotherDevice()
    {
        // All three entries have to go. With the identifier kept, the next update would still be
        // the earlier device; with the cache kept, it would start from that device's records
        // instead of fetching.
        QDSSKeychain::deletePasswordForService(QDSSKeychain::DeviceIdentifierService, QDSSKeychain::ItemAccount);
        UserDefaults::standardUserDefaults()->removeObjectForKey(Membership::RecordDataKey);
        UserDefaults::standardUserDefaults()->removeObjectForKey(Membership::DeviceDataKey);
    }

    // Tests assign another service here to change the account; memberID(), cloudRecord() and the
    // default of update() follow at once.
    std::shared_ptr<platform::cloud::FaultInjectingCloudService> service;
};

TEST_P(MembershipPublicRecord, ANewUserGetsBothRecordsAndEachFurtherDeviceCountsItself)
{
    for (const bool syncOn : {false, true}) {
        SCOPED_TRACE(syncOn ? "CloudSync on" : "CloudSync off");
        // Each round needs a user without a membership. The first round leaves a total of 2, so
        // the same account would start the second round by counting to 3 where 1 is expected.
        service = openInjected(syncOn ? QStringLiteral("carol") : QStringLiteral("alice"));
        becomeAnotherDevice();
        auto defaults = UserDefaults::standardUserDefaults();
        // This setting decides what a launch reports: 1 gives "CloudSync" and a device count, 0
        // gives "None" and no count field.
        defaults->setInteger(syncOn ? 1 : 0, QStringLiteral("CloudKitUserState"));
        // The two numbers differ so that a mix-up shows: 12 must arrive as the device's sessions
        // and 340 as its contacts.
        defaults->setInteger(12, Membership::LaunchCountKey);
        defaults->setInteger(340, Membership::NumberOfContactsKey);

        update(Membership::Launch);
        const QString firstDevice = deviceUUID();
        ASSERT_FALSE(firstDevice.isEmpty());
        // Kept until the second device has launched, to compare the random identifier then.
        const Record member = cloudRecord(memberID());
        ASSERT_FALSE(member.isNull());
        EXPECT_EQ(member.value(Membership::TotalDeviceCountKey).toInteger(), 1);
        // Asks for the field itself, so that a missing count is told apart from a stored 0.
        EXPECT_EQ(member.hasField(Membership::DeviceCountKey), syncOn);
        if (syncOn) {
            EXPECT_EQ(member.value(Membership::DeviceCountKey).toInteger(), 1);
        }
        EXPECT_EQ(member.value(Membership::LastDeviceSyncStatusKey).toString(),
                  syncOn ? QStringLiteral("CloudSync") : QStringLiteral("None"));
        EXPECT_FALSE(member.value(Membership::RandomIDKey).toString().isEmpty());

        const Record device = cloudRecord(RecordID(firstDevice));
        ASSERT_FALSE(device.isNull());
        EXPECT_EQ(device.recordType(), Membership::DeviceInformationRecordType);
        EXPECT_EQ(device.value(Membership::UserKey).toReference().recordID(), memberID());
        // These two are removed from the device dictionary before it goes to the public database;
        // the clean-up test further down covers the same rule on the dictionary alone.
        EXPECT_FALSE(device.hasField(QStringLiteral("Name")));
        EXPECT_FALSE(device.hasField(QStringLiteral("CreatedDateString")));
        EXPECT_EQ(device.value(Membership::CreatedDateKey).kind(), platform::cloud::FieldValue::Kind::Date);
        EXPECT_EQ(device.value(Membership::SessionsCountKey).toInteger(), 12);
        EXPECT_EQ(device.value(Membership::ContactsCountKey).toInteger(), 340);
        EXPECT_FALSE(device.value(Membership::RandomIDKey).toString().isEmpty());
        // Both are cached, as the cloud holds them.
        ASSERT_TRUE(QTest::qWaitFor([] { return !Membership::deviceInfoRecord().isNull(); }, 5000));
        EXPECT_EQ(Membership::publicMemberRecord().recordID().recordName(), memberID().recordName());
        // The random identifier is made with the record, so equal values show that the cache holds
        // the very record the cloud has and not one made separately.
        EXPECT_EQ(Membership::deviceInfoRecord().value(Membership::RandomIDKey), device.value(Membership::RandomIDKey));

        // The user's second computer finds the membership, points its own record at it and is counted.
        becomeAnotherDevice();
        update(Membership::Launch);
        const QString secondDevice = deviceUUID();
        ASSERT_FALSE(secondDevice.isEmpty());
        EXPECT_NE(secondDevice, firstDevice);
        EXPECT_EQ(cloudRecord(memberID()).value(Membership::TotalDeviceCountKey).toInteger(), 2);
        // An unchanged random identifier shows that the second device found the membership and
        // raised its total from 1 to 2, rather than replacing it with a new record.
        EXPECT_EQ(cloudRecord(memberID()).value(Membership::RandomIDKey), member.value(Membership::RandomIDKey));
        EXPECT_EQ(cloudRecord(RecordID(secondDevice)).value(Membership::UserKey).toReference().recordID(), memberID());
        // A later launch of that computer is no new device.
        update(Membership::Launch);
        EXPECT_EQ(cloudRecord(memberID()).value(Membership::TotalDeviceCountKey).toInteger(), 2);
    }
}

// The cloud's answer is kept in the settings from the main queue. That must never wait for the disk, whose sync
// takes seconds on a busy machine: the settings write it a moment later, off the window's thread.
TEST_P(MembershipPublicRecord, KeepingTheAnswerNeverMakesTheWindowWaitForTheDisk)
{
    auto defaults = UserDefaults::standardUserDefaults();
    SlowDisk disk;
    // Installed before the update, so that the write the update causes already meets the hook.
    defaults->setBeforeWriteHookForTesting(disk.hook());
    // The main thread's longest stand-still while the update runs and its answer is kept.
    WindowStillness stillness;
    update(Membership::Launch);
    ASSERT_TRUE(QTest::qWaitFor([] { return !Membership::deviceInfoRecord().isNull(); }, 5000));
    // Keeps events running a little longer, so a write that starts just after the cache was set
    // still falls within the measured time.
    QTest::qWait(50);
    // Measured before the disk is released, so the figure covers the update and the keeping of its
    // answer but not the synchronize() below, which may wait for the disk.
    const qint64 longest = stillness.stop();
    disk.released = true;
    defaults->setBeforeWriteHookForTesting({});
    EXPECT_LT(longest, 1000) << "the window stood still while the settings went to the disk";

    // Kept on the disk, as a later start reads it.
    ASSERT_TRUE(defaults->synchronize());
    // A second object on the same file sees what was written there, not what the installed
    // defaults hold in memory.
    UserDefaults reread(m_dir.filePath(QStringLiteral("defaults.ini")));
    EXPECT_FALSE(reread.dataForKey(Membership::DeviceDataKey).isEmpty());
}

TEST_P(MembershipPublicRecord, EachActivityChangesItsFieldsFromTheCacheAndLeavesTheRestAsOtherDevicesWroteIt)
{
    // With sync on, the first launch stores a device count of 1, the number the steps below start
    // from.
    UserDefaults::standardUserDefaults()->setInteger(1, QStringLiteral("CloudKitUserState"));
    update(Membership::Launch);
    ASSERT_TRUE(QTest::qWaitFor([] { return !Membership::deviceInfoRecord().isNull(); }, 5000));
    const QString device = deviceUUID();

    // Another device raised the total meanwhile: only the keys this device changes are sent.
    Record elsewhere = cloudRecord(memberID());
    // Written behind the back of this device, whose cache still says 1. If an update sent its
    // whole cached record, the total would fall from 7 to 1 and the check in the loop would catch
    // it.
    elsewhere.setValue(Membership::TotalDeviceCountKey, qint64(7));
    platform::cloud::ModifyRecordsRequest request;
    request.database = DatabaseScope::Public;
    request.recordsToSave = {elsewhere};
    request.savePolicy = platform::cloud::SavePolicy::ChangedKeys;
    ASSERT_TRUE(service->inner().modifyRecords(request).error.isNull());

    // One activity and the state it must leave. The rows run in order on the same records, so each
    // one builds on the counts and dates left by those above it.
    struct Step
    {
        quint64 activity;
        const char *status; // LastDeviceSyncStatus afterwards
        qint64 deviceCount; // -1: not set
        QStringList datesSet;
        // Fields that must be missing from the record altogether, not merely empty.
        QStringList datesGone;
        const char *syncSetting; // the device record's SyncSetting afterwards
    };
    const QString initial = Membership::DateInitialPrivateSyncKey;
    const QString joined = Membership::DateLastDeviceSyncedToExistingKey;
    const QString off = Membership::DateLastSwitchedOffSyncKey;
    // The device count runs 1, 2, 1, 0, 0, 0, 0. Deleting the cloud data removes the three earlier
    // sync dates and sets its own. The closing launch reports "CloudSync" again because the
    // setting is still 1, but it neither counts the device nor brings the dates back.
    const Step steps[] = {
        {Membership::FirstUpload,
         "CloudSync",
         1,
         {initial, Membership::DateVeryFirstTimePrivateSyncKey},
         {},
         "CloudSync"},
        {Membership::DownloadExisting, "CloudSync", 2, {initial, joined}, {}, "CloudSync"},
        {Membership::SwitchedOff, "None", 1, {off}, {}, "None"},
        {Membership::SwitchedOff, "None", 0, {off}, {}, "None"},
        // Never below nothing, however many devices leave.
        {Membership::SwitchedOff, "None", 0, {off}, {}, "None"},
        {Membership::DeletedCloudData, "None", 0, {Membership::DateDeleteContainerKey}, {initial, joined, off}, "None"},
        {Membership::Launch, "CloudSync", 0, {Membership::DateDeleteContainerKey}, {initial, joined, off}, "CloudSync"},
    };
    // Taken after the first launch, which had to fetch. The reads in the loop go through inner()
    // and so leave this number alone.
    const int fetchesBefore = service->callCount(platform::cloud::CloudOperationKind::FetchRecords);
    for (const Step &step : steps) {
        SCOPED_TRACE(testing::Message() << "activity " << step.activity);
        update(step.activity);
        const Record member = cloudRecord(memberID());
        EXPECT_EQ(member.value(Membership::LastDeviceSyncStatusKey).toString(), QString::fromLatin1(step.status));
        EXPECT_EQ(member.value(Membership::DeviceCountKey).toInteger(), step.deviceCount);
        for (const QString &key : step.datesSet)
            EXPECT_EQ(member.value(key).kind(), platform::cloud::FieldValue::Kind::Date) << key.toStdString();
        for (const QString &key : step.datesGone)
            EXPECT_FALSE(member.hasField(key)) << key.toStdString();
        EXPECT_EQ(member.value(Membership::TotalDeviceCountKey).toInteger(), 7);
        // Stays "YES" even after sync is switched off or the cloud data deleted, unlike the last
        // device's status, which goes back to "None".
        EXPECT_EQ(member.value(Membership::IsPrivateSyncKey).toString(), QStringLiteral("YES"));
        const Record own = cloudRecord(RecordID(device));
        EXPECT_EQ(own.value(Membership::SyncSettingKey).toString(), QString::fromLatin1(step.syncSetting));
        EXPECT_EQ(own.value(Membership::ActiveDateKey).kind(), platform::cloud::FieldValue::Kind::Date);
        // The cache follows what was saved.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // The next step computes from this cache, so the loop waits for the new count to
                // be in it. Starting from an old 2, the second switch-off would give 1 instead of
                // 0.
                return Membership::publicMemberRecord().value(Membership::DeviceCountKey).toInteger() ==
                       step.deviceCount;
            },
            5000));
    }
    // Every update after the first went from the cache.
    EXPECT_EQ(service->callCount(platform::cloud::CloudOperationKind::FetchRecords), fetchesBefore);
}

// A user whose first public records are made by the first upload itself, or by a join: they tell of it.
TEST_P(MembershipPublicRecord, RecordsMadeByAnActivityTellOfIt)
{
    struct Case
    {
        const char *account;
        quint64 activity;
        const char *status;
        QString dateSet;
        // -1 stands for a record without the field, which differs from a stored 0.
        qint64 deviceCount;
        const char *syncSetting;
    };
    // The sync setting is never set in this test, so the status comes from the activity itself.
    // Starting without a count, a first upload adds no field, a join gives 1, and a switch-off
    // stores 0 instead of going below it.
    const Case cases[] = {
        {"dora", Membership::FirstUpload, "CloudSync", Membership::DateInitialPrivateSyncKey, -1, "CloudSync"},
        {"emil", Membership::DownloadExisting, "CloudSync", Membership::DateLastDeviceSyncedToExistingKey, 1,
         "CloudSync"},
        {"fred", Membership::SwitchedOff, "None", Membership::DateLastSwitchedOffSyncKey, 0, "None"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.account);
        // A separate account per case, so each activity meets a user who has no records yet and
        // the total ends at 1.
        service = openInjected(QString::fromLatin1(c.account));
        becomeAnotherDevice();
        update(c.activity);
        const Record member = cloudRecord(memberID());
        ASSERT_FALSE(member.isNull());
        EXPECT_EQ(member.value(Membership::LastDeviceSyncStatusKey).toString(), QString::fromLatin1(c.status));
        EXPECT_EQ(member.value(c.dateSet).kind(), platform::cloud::FieldValue::Kind::Date);
        EXPECT_EQ(member.hasField(Membership::DeviceCountKey) ? member.value(Membership::DeviceCountKey).toInteger()
                                                              : -1,
                  c.deviceCount);
        EXPECT_EQ(member.value(Membership::TotalDeviceCountKey).toInteger(), 1);
        const Record device = cloudRecord(RecordID(deviceUUID()));
        EXPECT_EQ(device.value(Membership::SyncSettingKey).toString(), QString::fromLatin1(c.syncSetting));
        EXPECT_EQ(device.value(Membership::UserKey).toReference().recordID(), memberID());
    }
}

TEST_P(MembershipPublicRecord, AFailedFetchOrADamagedCacheNeverResetsTheCounts)
{
    update(Membership::Launch);
    ASSERT_TRUE(QTest::qWaitFor([] { return !Membership::deviceInfoRecord().isNull(); }, 5000));
    // Its random identifier later tells whether the membership was kept or made anew.
    const Record before = cloudRecord(memberID());

    // A new device that is signed out, or whose fetch of the records fails: nothing is made, nothing cached,
    // the counts stay.
    becomeAnotherDevice();
    // update() still expects operations that run to their end: being signed out must not leave the
    // caller waiting.
    service->setSignedOut(true);
    update(Membership::Launch);
    // Has to come before memberID(), which asks this same service who the user is.
    service->setSignedOut(false);
    EXPECT_EQ(cloudRecord(memberID()).value(Membership::TotalDeviceCountKey).toInteger(), 1);
    EXPECT_TRUE(cloudRecord(RecordID(deviceUUID())).isNull());
    EXPECT_TRUE(Membership::deviceInfoRecord().isNull());
    // Only fetches from the public database fail; saves still work. An update that took the failed
    // fetch for "no records yet" would therefore succeed in writing new ones, and the checks below
    // would see it.
    platform::cloud::FaultRule rule;
    rule.database = DatabaseScope::Public;
    rule.operation = platform::cloud::CloudOperationKind::FetchRecords;
    rule.code = platform::cloud::InternalError;
    // Keeps the rule in force for repeated fetches until clearRules(), so that trying again within
    // the update does not get round it.
    rule.count = -1;
    service->addRule(rule);
    update(Membership::Launch);
    EXPECT_EQ(cloudRecord(memberID()).value(Membership::TotalDeviceCountKey).toInteger(), 1);
    EXPECT_EQ(cloudRecord(memberID()).value(Membership::RandomIDKey), before.value(Membership::RandomIDKey));
    EXPECT_TRUE(cloudRecord(RecordID(deviceUUID())).isNull());
    EXPECT_TRUE(Membership::publicMemberRecord().isNull());
    EXPECT_TRUE(Membership::deviceInfoRecord().isNull());

    // Once the cloud answers, the device counts itself once.
    service->clearRules();
    update(Membership::Launch);
    // The two failed attempts left no trace, so the total goes from 1 to 2 and not further.
    EXPECT_EQ(cloudRecord(memberID()).value(Membership::TotalDeviceCountKey).toInteger(), 2);
    ASSERT_TRUE(QTest::qWaitFor([] { return !Membership::deviceInfoRecord().isNull(); }, 5000));

    // A damaged cache is read as none: both records come from the cloud again and the device is not new.
    UserDefaults::standardUserDefaults()->setObject(QByteArrayLiteral("QDKA\x01\x00garbage"),
                                                    Membership::RecordDataKey);
    // Only the membership's entry was overwritten. The cached device record is intact, yet one
    // unreadable entry is enough to send the next update back to the cloud.
    EXPECT_TRUE(Membership::publicMemberRecord().isNull());
    const int fetches = service->callCount(platform::cloud::CloudOperationKind::FetchRecords);
    update(Membership::Launch);
    // One more call, not two: both records are asked for in a single fetch.
    EXPECT_EQ(service->callCount(platform::cloud::CloudOperationKind::FetchRecords), fetches + 1);
    // The device's own record is found under its unchanged keychain identifier, so it is not
    // counted again and the total stays 2.
    EXPECT_EQ(cloudRecord(memberID()).value(Membership::TotalDeviceCountKey).toInteger(), 2);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Membership::publicMemberRecord().recordID().recordName() == memberID().recordName(); }, 5000));
}

TEST_P(MembershipPublicRecord, AnotherAccountNeverSeesNorChangesTheRecords)
{
    update(Membership::Launch);
    const Record alices = cloudRecord(memberID());
    ASSERT_FALSE(alices.isNull());

    // Kept in a local variable, so that memberID() and cloudRecord() go on answering for the first
    // user.
    auto bob = openInjected(QStringLiteral("bob"));
    // Both users share the installed defaults here. Without this, Bob's update would start from
    // the first user's cached records.
    becomeAnotherDevice();
    update(Membership::Launch, bob);
    QDError error;
    // Built from Bob's own user record, since memberID() would give the first user's name.
    const RecordID bobsMember(Membership::memberRecordName(bob->currentUserRecordID(&error).recordName()));
    EXPECT_EQ(bob->inner().fetchRecords(DatabaseScope::Public, {bobsMember}).records.size(), 1);
    EXPECT_TRUE(bob->inner().fetchRecords(DatabaseScope::Public, {memberID()}).records.isEmpty());
    // Compares the whole record, so a change to any field by Bob's update would show.
    EXPECT_EQ(cloudRecord(memberID()), alices);
}

INSTANTIATE_TEST_SUITE_P(Backings, MembershipPublicRecord, ::testing::Values(Backing::SQLite, Backing::PostgreSQL),
                         backingName);

} // namespace

// The device dictionary on its way to the public database.
TEST(MembershipPublicRecordCleanUp, DropsTheNameTurnsSecondsIntoADateAndAddsTheCounts)
{
    QTemporaryDir dir;
    // This test does without the fixture, so it installs defaults of its own and has to remove
    // them at the end.
    UserDefaults::setStandardUserDefaults(std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("defaults.ini"))));
    auto defaults = UserDefaults::standardUserDefaults();
    defaults->setInteger(5, Membership::LaunchCountKey);
    struct Case
    {
        // Either seconds since 1970, whole or with a fraction, or a date that is ready to use.
        QVariant created;
        QDateTime expected;
        qint64 contacts;
    };
    // The same moment as 1614834367 seconds since 1970, half a second before the one in the second
    // case.
    const QDateTime kept(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC);
    // 0 must become the start of 1970 and not count as a missing date. 1614834367.5 must become
    // 1614834367500 ms, so the half second survives. A value that is already a date passes through
    // unchanged.
    const Case cases[] = {
        {qint64(0), QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC), 0},
        {1614834367.5, QDateTime::fromMSecsSinceEpoch(1614834367500, Qt::UTC), 9},
        {kept, kept, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.created.toString().toStdString());
        defaults->setInteger(c.contacts, Membership::NumberOfContactsKey);
        QVariantMap info{{QStringLiteral("Name"), QStringLiteral("Ada's laptop")},
                         {QStringLiteral("CreatedDateString"), QStringLiteral("4 Mar 2021")},
                         {QStringLiteral("System"), QStringLiteral("Linux")},
                         {Membership::CreatedDateKey, c.created}};
        // Changes the dictionary in place; the checks below read the same object.
        Membership::sanitizeDeviceInfoDictionary(info);
        EXPECT_FALSE(info.contains(QStringLiteral("Name")));
        EXPECT_FALSE(info.contains(QStringLiteral("CreatedDateString")));
        EXPECT_EQ(info.value(QStringLiteral("System")).toString(), QStringLiteral("Linux"));
        EXPECT_EQ(info.value(Membership::CreatedDateKey).toDateTime(), c.expected);
        // Not part of the input: the call adds it. Only the type is checked, as the moment itself
        // is not fixed.
        EXPECT_EQ(info.value(Membership::ActiveDateKey).typeId(), QMetaType::QDateTime);
        EXPECT_EQ(info.value(Membership::SessionsCountKey).toLongLong(), 5);
        // A contact count of 0 is left out instead of being stored as 0; with 9 contacts the field
        // is there.
        EXPECT_EQ(info.contains(Membership::ContactsCountKey), c.contacts != 0);
    }
    // A later test must not find defaults whose file went away with this test's temporary
    // directory.
    UserDefaults::setStandardUserDefaults(nullptr);
}

// An empty keychain entry gets a new identifier, kept there, and the device record is named by it; an empty
// identifier makes no device record.
TEST(MembershipPublicRecordDevice, AnEmptyKeychainEntryGetsANewIdentifierThatNamesTheDeviceRecord)
{
    QTemporaryDir dir;
    UserDefaults::setStandardUserDefaults(std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("defaults.ini"))));
    QDSSKeychain::deletePasswordForService(QDSSKeychain::DeviceIdentifierService, QDSSKeychain::ItemAccount);
    const QString identifier = Membership::getLocalUUIDFromKeychain();
    ASSERT_FALSE(identifier.isEmpty());
    EXPECT_EQ(QDSSKeychain::passwordForService(QDSSKeychain::DeviceIdentifierService, QDSSKeychain::ItemAccount),
              identifier);
    // The second call reads the stored identifier back. A new one on every call would make the
    // same computer count as a new device.
    EXPECT_EQ(Membership::getLocalUUIDFromKeychain(), identifier);

    // No container is needed to make the device record, which is built from the identifier and
    // local data; the membership record needs a user and stays null.
    auto membership = Membership::initWithContainer(nullptr);
    const Record device = membership->createFirstTimeDeviceInfoRecordWithUUID(identifier);
    EXPECT_EQ(device.recordID().recordName(), identifier);
    EXPECT_FALSE(device.hasField(QStringLiteral("Name")));
    EXPECT_TRUE(membership->createFirstTimeDeviceInfoRecordWithUUID(QString()).isNull());
    // Without a user there is no membership record to make.
    EXPECT_TRUE(membership->createFirstTimePublicMembershipRecord().isNull());
    // The membership comes first in the list although it is passed second.
    EXPECT_EQ(Membership::safeArrayWithDeviceRecordID(RecordID(identifier), RecordID(QStringLiteral("MemberID-_a"))),
              (QList<RecordID>{RecordID(QStringLiteral("MemberID-_a")), RecordID(identifier)}));
    // A null record is left out, so the list holds one record and not an empty place beside it.
    EXPECT_EQ(Membership::safeArrayWithDeviceRecord(Record(), device), QList<Record>{device});
    // The keychain entry is not in the temporary directory and would outlast the test.
    QDSSKeychain::deletePasswordForService(QDSSKeychain::DeviceIdentifierService, QDSSKeychain::ItemAccount);
    UserDefaults::setStandardUserDefaults(nullptr);
}

} // namespace quendel::test
