// Two devices, each with its own store, defaults, save listener and sync manager, over one cloud: what one
// device changes reaches the other whole, whatever the other did meanwhile and whatever the clocks say.

#include "CloudSyncFixture.h"

#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/QDCloudKit/QDCloudItemsUploader.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitModifyOperationsBase.h"
#include "QuendelKit/QDCloudKit/QDCloudKitModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Clock.h"

#include "tests/support/FullDisk.h"
#include "tests/support/Gate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using platform::cloud::CloudOperationKind;
using platform::cloud::FaultRule;
using platform::core::UserDefaults;

namespace {

// Under every store this program opens, full or not: the devices' stores are opened in each test's set-up.
const bool g_fullDiskInstalled = (quendel::test::FullDisk::instance(), true);

// A window that stands still for good cannot fail a test from the inside: the process is ended with a word
// instead of hanging until the test runner's own limit.
class Watchdog
{
public:
    explicit Watchdog(const char *what, int seconds = 90) : m_what(what)
    {
        m_thread = std::thread([this, seconds] {
            std::unique_lock lock(m_mutex);
            if (!m_done.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_finished; })) {
                std::fprintf(stderr, "DEADLOCK: %s did not end within %d s\n", m_what, seconds);
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    const char *m_what;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

// Wall time a given offset away from the true time, for one device's saves.
class ShiftedClock final : public platform::core::Clock
{
public:
    explicit ShiftedClock(qint64 days) : m_days(days) {}
    QDateTime utcNow() const override { return system()->utcNow().addDays(m_days); }
    qint64 monotonicNowMs() const override { return system()->monotonicNowMs(); }

private:
    qint64 m_days;
};

class TwoDeviceMergeTest : public quendel::test::CloudSyncFixture
{
protected:
    struct Device
    {
        QString name;
        std::shared_ptr<UserDefaults> defaults;
        platform::store::ContextPtr context;
        std::shared_ptr<QDNSManagedObjectContextListener> listener;
        std::shared_ptr<QDCloudKitSyncManager> manager;
    };

    void SetUp() override
    {
        CloudSyncFixture::SetUp();
        a = makeDevice(QStringLiteral("A"), context);
        b = makeDevice(QStringLiteral("B"), other);
    }

    void TearDown() override
    {
        QDCloudKitModifyOperationsBase::setWhileSettlingHookForTesting({});
        platform::core::Clock::setCurrent(nullptr);
        container->clearRules();
        stopDevices(std::vector<Device *>{&a, &b}, [](const Device &device) { activate(device); });
        UserDefaults::setStandardUserDefaults(
            std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("defaults.ini"))));
        CloudSyncFixture::TearDown();
    }

    Device makeDevice(const QString &name, const platform::store::ContextPtr &main)
    {
        Device device;
        device.name = name;
        device.defaults = std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("defaults-%1.ini").arg(name)));
        device.defaults->setInteger(1, QDCloudKitSyncManager::CloudKitUserStateKey);
        device.context = main;
        main->setMergePolicy(platform::store::MergePolicy::ObjectTrump);
        UserDefaults::setStandardUserDefaults(device.defaults);
        device.listener = QDNSManagedObjectContextListener::initWithContext(main);
        device.manager = QDCloudKitSyncManager::initWithMainContext(main, 1);
        device.listener->setModificationsDelegate(device.manager);
        device.manager->setHasLaunchOperationsBeenCalled(true);
        settle(device);
        return device;
    }

    static void activate(const Device &device) { UserDefaults::setStandardUserDefaults(device.defaults); }

    // An incoming sync of the device alone, its own changes still waiting to go.
    void fetchOnly(const Device &device)
    {
        activate(device);
        auto fetch = QDCloudKitDataSyncOperation::initWithMainContext(device.context, databaseInfo,
                                                                      QDCloudKitDataSyncOperation::DataSyncIncremental);
        platform::core::OperationQueue queue;
        queue.addOperation(fetch);
        fetch->waitUntilFinished();
        fetch->dataSyncOperationQueue()->waitUntilAllOperationsAreFinished();
    }

    static void settle(const Device &device) { settleEngine(*device.manager); }

    // The user's save, as the program makes it (the listener queues it and the upload follows), optionally
    // stamped by a clock some days off.
    void saveOn(Device &device, qint64 clockDays = 0)
    {
        activate(device);
        if (clockDays != 0)
            platform::core::Clock::setCurrent(std::make_shared<ShiftedClock>(clockDays));
        platform::core::QDError error;
        const bool saved = device.context->save(&error);
        platform::core::Clock::setCurrent(nullptr);
        ASSERT_TRUE(saved) << error.toString().toStdString();
        settle(device);
    }

    void sync(Device &device)
    {
        activate(device);
        device.manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
        settle(device);
    }

    // B saves (and syncs, if asked): its upload reaches the cloud, but the disk under B's store is full by the
    // time the answer comes, and has room again after. False when the disk never filled.
    bool saveOnBWithItsDiskFullWhenTheAnswerComes(bool thenSync)
    {
        quendel::test::FullDisk &disk = quendel::test::FullDisk::instance();
        disk.takeRefusedWrites();
        FaultRule rule;
        rule.operation = CloudOperationKind::ModifyRecords;
        rule.whileAnswerIsOnItsWay = [&disk, path = dir.filePath(QStringLiteral("B.sqlite"))] { disk.fill(path, 0); };
        container->addRule(rule);
        saveOn(b);
        if (thenSync)
            sync(b);
        container->clearRules();
        disk.free();
        return disk.takeRefusedWrites() > 0;
    }

    // A contact both devices know, whose last name B changed to "from B": B's upload reached the cloud, but the
    // answer came once B's disk was full, and B keeps it to settle before its next upload. Empty when the disk
    // never filled.
    QString editOnBWhoseAnswerIsKept()
    {
        const QString id = sharedContact()->cloudKitID();
        Person *onB = copyOn<Person>(b, id);
        if (!onB)
            return {};
        onB->setLastName(QStringLiteral("from B"));
        return saveOnBWithItsDiskFullWhenTheAnswerComes(false) ? id : QString();
    }

    void syncBoth()
    {
        for (int round = 0; round < 2; ++round) {
            sync(a);
            sync(b);
        }
    }

    // The device's copy of a record, read from its store.
    template <typename T> T *copyOn(const Device &device, const QString &cloudKitID)
    {
        drainMainQueue();
        auto *found = dynamic_cast<T *>(ManagedObjectContextCloudKit::objectWithCloudID(device.context.get(), cloudKitID));
        if (found)
            device.context->refreshObject(found, false);
        return found;
    }

    // A sends the change it holds; B, before it has fetched that, deletes one of its records and sends the
    // deletion; then both devices sync until they are quiet.
    template <typename T> void sendOnAThenDeleteOnB(const QString &cloudKitID)
    {
        saveOn(a);
        b.context->deleteObject(copyOn<T>(b, cloudKitID));
        saveOn(b);
        syncBoth();
        syncBoth();
    }

    // A contact both devices knew, deleted on A and the deletion sent; B has not fetched it yet.
    QString contactDeletedOnA()
    {
        Person *person = sharedContact();
        const QString id = person->cloudKitID();
        EXPECT_TRUE(copyOn<Person>(b, id));
        a.context->deleteObject(person);
        saveOn(a);
        return id;
    }

    // A second context over B's store, listened to as the window's is.
    struct Writer
    {
        platform::store::ContextPtr context;
        std::shared_ptr<QDNSManagedObjectContextListener> listener;
    };
    Writer writerOnB()
    {
        Writer writer;
        writer.context = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
        writer.context->setPersistentStoreCoordinator(b.context->persistentStoreCoordinator());
        activate(b);
        writer.listener = QDNSManagedObjectContextListener::initWithContext(writer.context);
        return writer;
    }

    // A contact made on A and known to both devices.
    Person *sharedContact()
    {
        auto *person = insert<Person>(a.context);
        person->setFirstName(QStringLiteral("Ada"));
        person->setLastName(QStringLiteral("Byron"));
        person->setCompanyName(QStringLiteral("Analytical"));
        saveOn(a);
        syncBoth();
        return person;
    }

    // A new, unsaved e-mail address of a contact on the device.
    Emails *newEmail(const Device &device, Person *person, const QString &address, const QString &label)
    {
        auto *email = insert<Emails>(device.context);
        email->setEmailAddress(address);
        email->setLabel(label);
        email->setPerson(person);
        return email;
    }

    // A contact known to both devices, with an address its user on A typed twice: the first copy on both
    // devices, the second (a day later) saved on A and sent, not yet fetched by B.
    struct TypedTwice
    {
        QString person;
        Emails *first = nullptr;
        QString firstID;
        QString secondID;
    };
    TypedTwice typeAnAddressTwiceOnA()
    {
        TypedTwice typed;
        Person *person = sharedContact();
        typed.person = person->cloudKitID();
        typed.first = newEmail(a, person, QStringLiteral("ada@example.org"), QStringLiteral("work"));
        saveOn(a);
        syncBoth();
        typed.firstID = typed.first->cloudKitID();
        EXPECT_EQ(copyOn<Person>(b, typed.person)->emails().size(), 1);
        auto *second = newEmail(a, person, QStringLiteral("ada@example.org"), QStringLiteral("work"));
        saveOn(a, 1);
        typed.secondID = second->cloudKitID();
        return typed;
    }

    // Which of the two copies each device and the cloud hold, when exactly `kept` is expected.
    void expectOnlyCopy(const TypedTwice &typed, const QString &kept)
    {
        for (Device *device : {&a, &b}) {
            Person *copy = copyOn<Person>(*device, typed.person);
            ASSERT_TRUE(copy) << device->name.toStdString();
            const QList<Emails *> emails = copy->emails();
            ASSERT_EQ(emails.size(), 1) << device->name.toStdString() << ": the address was lost or doubled";
            EXPECT_EQ(emails.first()->emailAddress(), QStringLiteral("ada@example.org"));
            EXPECT_EQ(emails.first()->cloudKitID().toStdString(), kept.toStdString()) << device->name.toStdString();
        }
        const auto result = container->inner().fetchZoneChanges(platform::cloud::DatabaseScope::Private,
                                                                 privateZone(), platform::cloud::ChangeToken());
        QStringList inCloud;
        for (const platform::cloud::Record &record : result.changedRecords)
            if (record.recordID().recordName() == typed.firstID || record.recordID().recordName() == typed.secondID)
                inCloud.append(record.recordID().recordName());
        EXPECT_EQ(inCloud.join(QLatin1Char(' ')).toStdString(), kept.toStdString())
            << "the copies of the address in the cloud";
    }

    Device a;
    Device b;
};

} // namespace

TEST_F(TwoDeviceMergeTest, AValueClearedOnOneDeviceIsClearedOnTheOther)
{
    Person *person = sharedContact();
    person->setNotesField(QStringLiteral("met at the fair"));
    auto *place = insert<Location>(a.context);
    place->setLocationName(QStringLiteral("Office"));
    place->setLocationAddress(QStringLiteral("1 Main Street"));
    saveOn(a);
    syncBoth();
    const QString personID = person->cloudKitID();
    const QString placeID = place->cloudKitID();
    ASSERT_EQ(copyOn<Location>(b, placeID)->locationAddress(), QStringLiteral("1 Main Street"));

    person->setLastName(QString());
    person->setNotesField(QString());
    place->setLocationAddress(QString());
    saveOn(a);
    syncBoth();

    struct Case
    {
        const char *what;
        std::function<QString()> onB;
    };
    const Case cases[] = {
        {"last name", [&] { return copyOn<Person>(b, personID)->lastName(); }},
        {"note", [&] { return copyOn<Person>(b, personID)->notesField(); }},
        {"place address", [&] { return copyOn<Location>(b, placeID)->locationAddress(); }},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(c.onB().isEmpty()) << c.what << " still '" << c.onB().toStdString() << "' on B";
    // What was not cleared stays.
    EXPECT_EQ(copyOn<Person>(b, personID)->firstName(), QStringLiteral("Ada"));
    EXPECT_EQ(copyOn<Person>(b, personID)->companyName(), QStringLiteral("Analytical"));
}

TEST_F(TwoDeviceMergeTest, EditsOfDifferentFieldsOfOneContactMeetOnBothDevicesWhateverTheClocks)
{
    // A's clock right, a year ahead, a year behind: the edit that reaches the cloud second is never lost.
    for (const qint64 aClockDays : {qint64(0), qint64(365), qint64(-365)}) {
        SCOPED_TRACE(aClockDays);
        Person *person = sharedContact();
        const QString id = person->cloudKitID();
        person->setCompanyName(QStringLiteral("Acme %1").arg(aClockDays));
        saveOn(a, aClockDays);
        Person *onB = copyOn<Person>(b, id);
        ASSERT_TRUE(onB);
        onB->setLastName(QStringLiteral("Lovelace %1").arg(aClockDays));
        saveOn(b);
        syncBoth();

        for (Device *device : {&a, &b}) {
            Person *copy = copyOn<Person>(*device, id);
            ASSERT_TRUE(copy);
            EXPECT_EQ(copy->companyName(), QStringLiteral("Acme %1").arg(aClockDays)) << device->name.toStdString();
            EXPECT_EQ(copy->lastName(), QStringLiteral("Lovelace %1").arg(aClockDays)) << device->name.toStdString();
        }
    }
}

TEST_F(TwoDeviceMergeTest, TheSameFieldEditedOnBothDevicesEndsWithOneValueEverywhere)
{
    for (const qint64 aClockDays : {qint64(0), qint64(365)}) {
        SCOPED_TRACE(aClockDays);
        Person *person = sharedContact();
        const QString id = person->cloudKitID();
        person->setFirstName(QStringLiteral("Augusta"));
        saveOn(a, aClockDays);
        Person *onB = copyOn<Person>(b, id);
        ASSERT_TRUE(onB);
        onB->setFirstName(QStringLiteral("Countess"));
        saveOn(b);
        syncBoth();
        const QString first = copyOn<Person>(a, id)->firstName();
        EXPECT_EQ(copyOn<Person>(b, id)->firstName(), first);
        EXPECT_TRUE(first == QStringLiteral("Augusta") || first == QStringLiteral("Countess")) << first.toStdString();
    }
}

TEST_F(TwoDeviceMergeTest, AnEditNotYetSentKeepsItsValueWhenTheOtherDevicesChangeOfTheRecordArrives)
{
    Person *person = sharedContact();
    const QString id = person->cloudKitID();

    // B's edit cannot be sent for now.
    FaultRule offline;
    offline.operation = CloudOperationKind::ModifyRecords;
    offline.code = platform::cloud::NetworkFailure;
    offline.count = -1;
    container->addRule(offline);
    Person *onB = copyOn<Person>(b, id);
    onB->setLastName(QStringLiteral("Lovelace"));
    saveOn(b);
    container->clearRules();

    person->setCompanyName(QStringLiteral("Acme"));
    saveOn(a);

    // B fetches A's version of the record while its own change still waits.
    fetchOnly(b);
    EXPECT_EQ(copyOn<Person>(b, id)->lastName(), QStringLiteral("Lovelace"));
    EXPECT_EQ(copyOn<Person>(b, id)->companyName(), QStringLiteral("Acme"));

    syncBoth();
    for (Device *device : {&a, &b}) {
        EXPECT_EQ(copyOn<Person>(*device, id)->lastName(), QStringLiteral("Lovelace")) << device->name.toStdString();
        EXPECT_EQ(copyOn<Person>(*device, id)->companyName(), QStringLiteral("Acme")) << device->name.toStdString();
    }
}

// B writes a field after A's write of it reached B: B's write raced nothing and is kept on both, even when A
// changed another field of the record meanwhile (B's upload then meets A's newer version) and A's clock runs
// ahead. The same holds for a clear after a value and a value after a clear.
TEST_F(TwoDeviceMergeTest, AWriteMadeAfterTheOtherDevicesWriteArrivedIsKeptWhateverTheClocks)
{
    struct Case
    {
        const char *what;
        const char *fromA; // empty: A clears it
        const char *thenB; // empty: B clears it
    };
    const Case cases[] = {
        {"a value after a value", "Earlier", "Later"},
        {"a clear after a value", "Earlier", ""},
        {"a value after a clear", "", "Later"},
    };
    for (const qint64 aClockDays : {qint64(0), qint64(365), qint64(-365)}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", A's clock " + std::to_string(aClockDays) + " days off");
            Person *person = sharedContact();
            const QString id = person->cloudKitID();
            person->setLastName(QString::fromLatin1(c.fromA));
            saveOn(a, aClockDays);
            sync(a);
            sync(b);
            ASSERT_EQ(copyOn<Person>(b, id)->lastName().toStdString(), c.fromA);

            // A changes another field, which B has not fetched when it writes.
            person->setCompanyName(QStringLiteral("Acme %1").arg(aClockDays));
            saveOn(a, aClockDays);
            sync(a);
            Person *onB = copyOn<Person>(b, id);
            onB->setLastName(QString::fromLatin1(c.thenB));
            saveOn(b);
            syncBoth();

            for (Device *device : {&a, &b}) {
                Person *copy = copyOn<Person>(*device, id);
                ASSERT_TRUE(copy);
                EXPECT_EQ(copy->lastName().toStdString(), c.thenB) << device->name.toStdString();
                EXPECT_EQ(copy->companyName(), QStringLiteral("Acme %1").arg(aClockDays)) << device->name.toStdString();
            }
        }
    }
}

// The merge of an incoming sync runs on the window's thread while the sync's thread waits for it: whatever the
// merge looks up in the sync's own store context must not wait for that thread in turn.
TEST_F(TwoDeviceMergeTest, ADuplicateContactDetailFromTheOtherDeviceIsRemovedWithoutFreezingTheWindow)
{
    Person *person = sharedContact();
    const QString id = person->cloudKitID();
    auto *phone = insert<Phones>(a.context);
    phone->setPhoneNumber(QStringLiteral("555 0100"));
    phone->setLabel(QStringLiteral("work"));
    phone->setPerson(person);
    saveOn(a);
    // B took the same number from its own address book before A's arrived.
    Person *onB = copyOn<Person>(b, id);
    auto *again = insert<Phones>(b.context);
    again->setPhoneNumber(QStringLiteral("555 0100"));
    again->setLabel(QStringLiteral("work"));
    again->setPerson(onB);
    saveOn(b);

    {
        const Watchdog watchdog("the sync that brings a duplicate phone number");
        syncBoth();
    }
    EXPECT_EQ(copyOn<Person>(a, id)->phones().size(), 1);
    EXPECT_EQ(copyOn<Person>(b, id)->phones().size(), 1);
}

// A user who typed an address a second time deletes the first copy before the other device has fetched either
// change. The other device, which removes the newer of two equal details, receives the new copy and the deletion
// of the old one in one download: the new copy is the one left, once, on both devices and in the cloud.
TEST_F(TwoDeviceMergeTest, AnAddressTypedAgainWhileItsFirstCopyIsDeletedStaysOnceEverywhere)
{
    const TypedTwice typed = typeAnAddressTwiceOnA();
    a.context->deleteObject(typed.first);
    saveOn(a);
    syncBoth();
    syncBoth();
    expectOnlyCopy(typed, typed.secondID);
}

// A user who typed an address a second time deletes the first copy, while the other device, which removes the
// newer of two equal details, has already received the second and removed it. The two deletions cross: each device
// meant one copy to stay. Whichever reaches the cloud first, the device whose choice the cloud lists second had no
// way to know the other's, and the copy it kept is put back: the address stays, once, on both devices and in the
// cloud.
TEST_F(TwoDeviceMergeTest, AnAddressDeletedOnOneDeviceWhileTheOtherRemovesItsTwinStaysOnceEverywhere)
{
    const struct
    {
        const char *order;
        bool removalSentFirst; // B's removal of the second copy reaches the cloud before A's deletion of the first
    } cases[] = {{"B's removal of the second copy reaches the cloud first", true},
                 {"A's deletion of the first copy reaches the cloud first", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.order);
        const TypedTwice typed = typeAnAddressTwiceOnA();
        // B receives the second copy and removes it; its removal goes up now or with its next sync.
        if (c.removalSentFirst)
            sync(b);
        else
            fetchOnly(b);
        ASSERT_EQ(copyOn<Person>(b, typed.person)->emails().size(), 1);
        // A has not fetched B's removal: its user sees two copies and deletes the first.
        a.context->deleteObject(typed.first);
        saveOn(a);
        // A syncs on its own first: a copy it puts back is in the cloud again before B fetches.
        sync(a);
        sync(a);
        syncBoth();
        syncBoth();
        // The copy kept by the device whose deletion the cloud lists second.
        expectOnlyCopy(typed, c.removalSentFirst ? typed.secondID : typed.firstID);
    }
}

// Once the newer of two equal addresses has been removed everywhere, a user who deletes the one left (on the device
// that removed the other, or on the one that typed both) saw one address and deleted it: none comes back, whatever
// changes of the contact's addresses arrive afterwards.
TEST_F(TwoDeviceMergeTest, ARemovedDuplicateStaysRemovedWhenAUserDeletesTheCopyKept)
{
    for (const bool onRemover : {true, false}) {
        SCOPED_TRACE(onRemover ? "deleted on the device that removed the other copy" : "deleted on the other device");
        Person *person = sharedContact();
        const QString id = person->cloudKitID();
        QStringList ids;
        for (int copy = 0; copy < 2; ++copy) {
            auto *email = newEmail(a, person, QStringLiteral("ada@example.org"), QStringLiteral("work"));
            saveOn(a, copy);
            ids.append(email->cloudKitID());
            sync(b);
        }
        syncBoth();
        for (Device *device : {&a, &b}) {
            const QList<Emails *> emails = copyOn<Person>(*device, id)->emails();
            ASSERT_EQ(emails.size(), 1) << device->name.toStdString();
            ASSERT_EQ(emails.first()->cloudKitID(), ids.first()) << device->name.toStdString();
        }

        Device &deleter = onRemover ? b : a;
        deleter.context->deleteObject(copyOn<Person>(deleter, id)->emails().first());
        saveOn(deleter);
        auto *other = newEmail(a, copyOn<Person>(a, id), QStringLiteral("ada@home.example.org"), QStringLiteral("home"));
        saveOn(a);
        other->setLabel(QStringLiteral("private"));
        saveOn(a);
        syncBoth();
        syncBoth();

        for (Device *device : {&a, &b}) {
            QStringList left;
            for (Emails *email : copyOn<Person>(*device, id)->emails())
                left.append(email->emailAddress());
            EXPECT_EQ(left, QStringList{QStringLiteral("ada@home.example.org")}) << device->name.toStdString();
        }
    }
}

TEST_F(TwoDeviceMergeTest, APinColorListItemChangedOnTheOtherDeviceArrivesWithoutFreezingTheWindow)
{
    auto *field = insert<FormFields>(a.context);
    field->setFormFieldName(FormFields::PinColorFieldName);
    auto *red = insert<FormFieldsList>(a.context);
    red->setTitle(QStringLiteral("Red"));
    red->setFieldListAlternateValue(QStringLiteral("#ff0000"));
    red->setTargetfield(field);
    field->setListdefault(red);
    saveOn(a);
    syncBoth();
    const QString redID = red->cloudKitID();

    red->setFieldListAlternateValue(QStringLiteral("#cc0000"));
    saveOn(a);
    {
        const Watchdog watchdog("the sync that brings a changed Pin Color item");
        sync(b);
    }
    EXPECT_EQ(copyOn<FormFieldsList>(b, redID)->fieldListAlternateValue(), QStringLiteral("#cc0000"));
}

// A log written on one device while the other deletes its contact: a delete wins over what raced it, and no
// record stays behind without the contact it belongs to, on either device.
TEST_F(TwoDeviceMergeTest, ALogWrittenWhileTheOtherDeviceDeletesItsContactGoesWithTheContactOnBoth)
{
    Person *person = sharedContact();
    const QString id = person->cloudKitID();
    Person *onB = copyOn<Person>(b, id);
    ASSERT_TRUE(onB);

    a.context->deleteObject(person);
    saveOn(a);
    auto *log = insert<Log>(b.context);
    log->setLogNote(QStringLiteral("call about the engine"));
    log->setPerson(onB);
    saveOn(b);
    const QString logID = log->cloudKitID();
    syncBoth();
    syncBoth();

    for (Device *device : {&a, &b}) {
        EXPECT_FALSE(copyOn<Person>(*device, id)) << device->name.toStdString();
        EXPECT_FALSE(copyOn<Log>(*device, logID)) << device->name.toStdString() << ": the log stayed without its contact";
        for (Log *left : all<Log>(device->context))
            EXPECT_TRUE(left->person()) << device->name.toStdString() << ": " << left->logNote().toStdString();
    }
    const auto result = container->inner().fetchZoneChanges(platform::cloud::DatabaseScope::Private, privateZone(),
                                                             platform::cloud::ChangeToken());
    for (const platform::cloud::Record &record : result.changedRecords)
        EXPECT_NE(record.recordID().recordName(), logID) << "the cloud still holds the log";
}

// B's disk fills up while B applies A's deletion of a contact (after the fetch's own save, as the contact and
// what it owns are deleted), and is freed again: B's next sync must still take the deletion.
TEST_F(TwoDeviceMergeTest, AnotherDevicesDeletionThatTheDiskRefusedIsTakenAtTheNextSync)
{
    ASSERT_TRUE(g_fullDiskInstalled);
    Person *person = sharedContact();
    const QString id = person->cloudKitID();
    auto *picture = insert<PersonImage>(a.context);
    picture->setPerson(person);
    person->setFullimage(picture);
    ASSERT_TRUE(picture->saveImageReferenceForData("the picture's bytes"));
    saveOn(a);
    syncBoth();
    const QString pictureID = picture->cloudKitID();
    ASSERT_TRUE(copyOn<Person>(b, id));
    ASSERT_TRUE(copyOn<PersonImage>(b, pictureID));
    a.context->deleteObject(person);
    saveOn(a);
    sync(a);

    std::atomic<bool> filled{false};
    quendel::test::FullDisk &disk = quendel::test::FullDisk::instance();
    disk.takeRefusedWrites();
    QDCloudKitOperationsBase::setAfterMembersReadHookForTesting([&] {
        if (!filled.exchange(true))
            disk.fill(dir.filePath(QStringLiteral("B.sqlite")), 0);
    });
    struct Freed
    {
        ~Freed()
        {
            QDCloudKitOperationsBase::setAfterMembersReadHookForTesting({});
            quendel::test::FullDisk::instance().free();
        }
    } freed;
    sync(b);
    ASSERT_TRUE(filled.load()) << "B never applied the deletion";
    disk.free();
    EXPECT_GT(disk.takeRefusedWrites(), 0);

    sync(b);
    EXPECT_FALSE(copyOn<Person>(b, id)) << "B kept the contact A deleted";
    EXPECT_FALSE(copyOn<PersonImage>(b, pictureID)) << "B kept the picture of the contact A deleted";
}

// B's upload of a new contact reaches the cloud, but the disk under B's store fills up before B can note that it
// went, and is freed again. A then receives the contact and deletes it. The contact must stay deleted: B must
// not send it again as new, whether its program goes on or starts again before its next sync.
TEST_F(TwoDeviceMergeTest, AnUploadTheDiskKeptFromNotingIsNotSentAgainOverTheOtherDevicesDeletion)
{
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "B starts again" : "B goes on");
        auto *person = insert<Person>(b.context);
        person->setFirstName(QStringLiteral("Edith"));
        ASSERT_TRUE(saveOnBWithItsDiskFullWhenTheAnswerComes(true)) << "the disk never filled";
        const QString id = person->cloudKitID();

        sync(a);
        Person *onA = copyOn<Person>(a, id);
        ASSERT_TRUE(onA) << "the contact never reached A";
        a.context->deleteObject(onA);
        saveOn(a);
        sync(a);
        if (restart) {
            activate(b);
            b.manager->managerReplaced();
            QDCloudKitModifyOperationsBase::forgetKeptAnswersForTesting();
            b.manager = QDCloudKitSyncManager::initWithMainContext(b.context, 1);
            b.listener->setModificationsDelegate(b.manager);
            b.manager->setupOperationsForAppLaunch();
            settle(b);
        }
        syncBoth();
        syncBoth();

        EXPECT_FALSE(copyOn<Person>(a, id)) << "the contact A deleted came back on A";
        EXPECT_FALSE(copyOn<Person>(b, id)) << "the contact A deleted came back on B";
        const auto result = container->inner().fetchZoneChanges(platform::cloud::DatabaseScope::Private,
                                                                 privateZone(), platform::cloud::ChangeToken());
        for (const platform::cloud::Record &record : result.changedRecords)
            EXPECT_NE(record.recordID().recordName().toStdString(), id.toStdString()) << "the cloud holds it again";
    }
}

// B's upload of an edit reaches the cloud, but the disk fills before B can note that it went (the answer is kept
// to settle later), and A then changes the same field. The next upload of B's settles the kept answer; another
// upload of B's that starts meanwhile must not read the rows of that answer as still to send: sent again, B's
// edit would meet A's newer one in the cloud and go over it.
TEST_F(TwoDeviceMergeTest, AnUploadThatStartsWhileAKeptAnswerIsSettledDoesNotSendItsRowsAgain)
{
    const QString id = editOnBWhoseAnswerIsKept();
    ASSERT_FALSE(id.isEmpty()) << "the disk never filled";

    sync(a);
    Person *onA = copyOn<Person>(a, id);
    ASSERT_TRUE(onA);
    ASSERT_EQ(onA->lastName(), QStringLiteral("from B"));
    onA->setLastName(QStringLiteral("from A"));
    saveOn(a);
    sync(a);

    activate(b);
    const auto info = b.manager->databaseInfo();
    std::shared_ptr<QDCloudKitModifyRecordsOperation> second;
    std::atomic<bool> secondRead{false};
    std::thread other;
    QDCloudKitModifyOperationsBase::setWhileSettlingHookForTesting([&] {
        if (other.joinable())
            return;
        other = std::thread([&] {
            second = QDCloudItemsUploader::initWithMainContext(b.context, info)
                         ->uploadItemsToCloudKitOperationWithModifyCompletion([](const platform::core::QDError &) {});
            secondRead = true;
        });
        // The other upload is given the time to read the queue, should it be let in while this one settles.
        QElapsedTimer waited;
        waited.start();
        while (!secondRead && waited.elapsed() < 1000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    const auto first = QDCloudItemsUploader::initWithMainContext(b.context, info)
                           ->uploadItemsToCloudKitOperationWithModifyCompletion([](const platform::core::QDError &) {});
    ASSERT_TRUE(other.joinable()) << "there was no kept answer to settle";
    other.join();
    QDCloudKitModifyOperationsBase::setWhileSettlingHookForTesting({});
    platform::core::OperationQueue queue;
    for (const auto &upload : {first, second}) {
        if (!upload)
            continue;
        queue.addOperation(upload);
        upload->waitUntilAllWorkIsFinished();
        drainMainQueue();
    }
    syncBoth();
    syncBoth();

    EXPECT_EQ(copyOn<Person>(a, id)->lastName(), QStringLiteral("from A")) << "B's edit went again over A's";
    EXPECT_EQ(copyOn<Person>(b, id)->lastName(), QStringLiteral("from A"));
}

// A sync the user asks for (Refresh Data, or the service coming back) while B still holds an answer its full disk
// refused: settling that answer reads and writes the store, which the window's thread must not wait for.
TEST_F(TwoDeviceMergeTest, ARefreshWhileAnAnswerIsKeptSettlesItOffTheWindowsThread)
{
    const QString id = editOnBWhoseAnswerIsKept();
    ASSERT_FALSE(id.isEmpty()) << "the disk never filled";

    std::atomic<int> settles{0};
    std::atomic<bool> onWindowsThread{false};
    QThread *const window = QCoreApplication::instance()->thread();
    QDCloudKitModifyOperationsBase::setWhileSettlingHookForTesting([&] {
        ++settles;
        if (QThread::currentThread() == window)
            onWindowsThread = true;
    });
    sync(b);
    QDCloudKitModifyOperationsBase::setWhileSettlingHookForTesting({});

    EXPECT_GT(settles.load(), 0) << "the kept answer was never settled";
    EXPECT_FALSE(onWindowsThread.load()) << "the window's thread settled the kept answer";
    syncBoth();
    EXPECT_EQ(copyOn<Person>(a, id)->lastName(), QStringLiteral("from B"));
}

// B sends more new contacts than one request takes, and its disk is full when the first answer comes: the answer
// is kept to settle later. The requests that follow would meet the same full disk, each answer kept in memory
// and the window's copy left behind, so the upload stops sending until the next one settles what was kept.
TEST_F(TwoDeviceMergeTest, AnUploadWhoseAnswerTheDiskRefusedSendsNoFurtherRequests)
{
    const int contacts = int(QDCloudKitModifyRecordsOperation::MaximumBatchSize) * 2 + 100;
    for (int i = 0; i < contacts; ++i)
        insert<Person>(b.context)->setFirstName(QStringLiteral("Person %1").arg(i));

    quendel::test::FullDisk &disk = quendel::test::FullDisk::instance();
    disk.takeRefusedWrites();
    std::atomic<int> requests{0};
    FaultRule rule;
    rule.operation = CloudOperationKind::ModifyRecords;
    rule.count = -1;
    rule.whileAnswerIsOnItsWay = [&, path = dir.filePath(QStringLiteral("B.sqlite"))] {
        if (++requests == 1)
            disk.fill(path, 0);
    };
    container->addRule(rule);
    saveOn(b);
    const int sentWhileFull = requests.load();
    container->clearRules();
    disk.free();
    ASSERT_GT(disk.takeRefusedWrites(), 0) << "the disk never filled";

    EXPECT_LE(sentWhileFull, 2) << "requests went on after the first answer could not be stored";
    syncBoth();
    syncBoth();
    platform::core::QDError error;
    platform::store::FetchRequest request = Person::fetchRequest();
    EXPECT_EQ(a.context->countForFetchRequest(request, &error), contacts) << "A does not hold every contact once";
    EXPECT_EQ(b.context->countForFetchRequest(request, &error), contacts);
}

// B applies A's deletion of a contact in two steps, a read of the contact's members and their deletion; a record
// saved on B between the two (here by a second context of B's, listened to as the window's is) must go with the
// contact, here and in the cloud, whether or not its insert reached the cloud meanwhile, and an attachment's or a
// picture's file with it.
TEST_F(TwoDeviceMergeTest, ARecordSavedWhileTheOtherDevicesDeletionOfItsContactIsAppliedGoesWithTheContact)
{
    enum Kind { ALog, AnAttachment, APicture, AMovedLog };
    const struct
    {
        const char *what;
        bool sentMeanwhile;
        Kind kind;
    } cases[] = {
        {"a log whose insert is still queued", false, ALog},
        {"a log whose insert reached the cloud meanwhile", true, ALog},
        {"a log moved to it from another contact", false, AMovedLog},
        {"an attachment and its file", false, AnAttachment},
        {"a picture and its file", false, APicture},
        {"a picture whose insert reached the cloud meanwhile, and its file", true, APicture},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QString movedID;
        if (c.kind == AMovedLog) {
            auto *owner = insert<Person>(a.context);
            owner->setFirstName(QStringLiteral("Charles"));
            auto *log = insert<Log>(a.context);
            log->setLogNote(QStringLiteral("call about the engine"));
            log->setPerson(owner);
            saveOn(a);
            movedID = log->cloudKitID();
        }
        const QString id = contactDeletedOnA();
        const Writer writing = writerOnB();
        const platform::store::ContextPtr writer = writing.context;
        QString savedID;
        QString filePath;
        std::atomic<bool> written{false};
        QDCloudKitOperationsBase::setAfterMembersReadHookForTesting([&] {
            if (written.exchange(true))
                return;
            writer->performAndWait([&] {
                auto *contact = dynamic_cast<Person *>(ManagedObjectContextCloudKit::objectWithCloudID(writer.get(), id));
                ASSERT_TRUE(contact);
                NSManagedObjectQDBase *saved = nullptr;
                if (c.kind == APicture) {
                    auto *picture = writer->insertNewObject<PersonImage>(PersonImage::EntityName);
                    picture->setPerson(contact);
                    contact->setFullimage(picture);
                    ASSERT_TRUE(picture->saveImageReferenceForData("the picture's bytes"));
                    filePath = SharedSettingController::sharedSettings().pathForPersonReferenceWithName(
                        picture->fullImageFileName());
                    ASSERT_TRUE(QFile::exists(filePath));
                    saved = picture;
                } else if (c.kind == AnAttachment) {
                    auto *attachment = FileAttachments::setupFileAttachmentObjectWithName(QStringLiteral("minutes.txt"),
                                                                                          contact, writer.get());
                    ASSERT_TRUE(attachment);
                    filePath = attachment->fullFileURL().toLocalFile();
                    QFile file(filePath);
                    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("minutes of the call") > 0);
                    saved = attachment;
                } else if (c.kind == AMovedLog) {
                    auto *log = dynamic_cast<Log *>(ManagedObjectContextCloudKit::objectWithCloudID(writer.get(), movedID));
                    ASSERT_TRUE(log);
                    log->setPerson(contact);
                    saved = log;
                } else {
                    auto *log = writer->insertNewObject<Log>(Log::EntityName);
                    log->setLogNote(QStringLiteral("call about the engine"));
                    log->setPerson(contact);
                    saved = log;
                }
                platform::core::QDError error;
                ASSERT_TRUE(writer->save(&error)) << error.toString().toStdString();
                savedID = saved->cloudKitID();
                if (c.sentMeanwhile) {
                    platform::cloud::ModifyRecordsRequest request;
                    request.recordsToSave = {NSManagedObjectQDBaseCloudRecord::recordToInsert(saved, privateZone())};
                    ASSERT_TRUE(container->inner().modifyRecords(request).error.isNull());
                }
            });
        });
        struct HookOff
        {
            ~HookOff() { QDCloudKitOperationsBase::setAfterMembersReadHookForTesting({}); }
        } hookOff;
        sync(b);
        ASSERT_TRUE(written.load()) << "B never applied the deletion";
        ASSERT_FALSE(savedID.isEmpty());
        syncBoth();
        syncBoth();

        for (Device *device : {&a, &b}) {
            EXPECT_FALSE(copyOn<Person>(*device, id)) << device->name.toStdString();
            EXPECT_FALSE(ManagedObjectContextCloudKit::objectWithCloudID(device->context.get(), savedID))
                << device->name.toStdString() << ": the record stayed without its contact";
            for (Log *left : all<Log>(device->context))
                EXPECT_TRUE(left->person()) << device->name.toStdString() << ": " << left->logNote().toStdString();
            for (FileAttachments *left : all<FileAttachments>(device->context))
                EXPECT_TRUE(left->person()) << device->name.toStdString() << ": " << left->fileName().toStdString();
            for (PersonImage *left : all<PersonImage>(device->context))
                EXPECT_TRUE(left->person()) << device->name.toStdString() << ": " << left->fullImageFileName().toStdString();
        }
        if (c.kind != ALog) {
            EXPECT_FALSE(QFile::exists(filePath)) << "the file stayed: " << filePath.toStdString();
        }
        const auto result = container->inner().fetchZoneChanges(platform::cloud::DatabaseScope::Private,
                                                                 privateZone(), platform::cloud::ChangeToken());
        for (const platform::cloud::Record &record : result.changedRecords)
            EXPECT_NE(record.recordID().recordName().toStdString(), savedID.toStdString())
                << "the cloud holds the record without its contact";
    }
}

// B takes in A's deletion of a contact while a log is added to it on B: the log is saved after the deletion read
// the contact's members, and B's upload reads the log before the deletion is stored but makes its cloud record
// after. The log goes with its contact; what the upload sends of it, if anything, still names the contact, so
// that no device ever holds it without one.
TEST_F(TwoDeviceMergeTest, AnUploadThatReadsALogBeforeItsContactsDeletionIsStoredNeverSendsItWithoutItsContact)
{
    const QString id = contactDeletedOnA();
    const Writer writing = writerOnB();
    const platform::store::ContextPtr writer = writing.context;
    QString logID;
    quendel::test::Gate read;
    quendel::test::Gate stored;
    std::atomic<bool> saved{false};
    std::atomic<bool> uploadRead{false};
    QDCloudKitOperationsBase::setAfterMembersReadHookForTesting([&] {
        if (saved.exchange(true))
            return;
        writer->performAndWait([&] {
            auto *contact = dynamic_cast<Person *>(ManagedObjectContextCloudKit::objectWithCloudID(writer.get(), id));
            ASSERT_TRUE(contact);
            auto *log = writer->insertNewObject<Log>(Log::EntityName);
            log->setLogNote(QStringLiteral("call about the engine"));
            log->setPerson(contact);
            platform::core::QDError error;
            ASSERT_TRUE(writer->save(&error)) << error.toString().toStdString();
            logID = log->cloudKitID();
        });
        // The user's save sends the log at once, while the deletion goes on.
        b.manager->notifyOfLocalChangesToUploadWithPrivateMOC(writer);
        EXPECT_TRUE(read.wait(10000)) << "the upload never read the log";
    });
    QDCloudKitModifyRecordsOperation::setAfterRecordsReadHookForTesting([&] {
        if (!saved.load() || uploadRead.exchange(true))
            return;
        read.open();
        EXPECT_TRUE(stored.wait(10000)) << "the deletion was never stored";
    });
    QDCloudKitOperationsBase::setAfterDeletionStoredHookForTesting([&](const QString &) { stored.open(); });
    struct HooksOff
    {
        ~HooksOff()
        {
            QDCloudKitOperationsBase::setAfterMembersReadHookForTesting({});
            QDCloudKitModifyRecordsOperation::setAfterRecordsReadHookForTesting({});
            QDCloudKitOperationsBase::setAfterDeletionStoredHookForTesting({});
        }
    } hooksOff;
    fetchOnly(b);
    settle(b);
    ASSERT_TRUE(saved.load()) << "B never applied the deletion";
    ASSERT_TRUE(uploadRead.load()) << "B never uploaded the log";
    syncBoth();
    syncBoth();

    for (Device *device : {&a, &b}) {
        EXPECT_FALSE(copyOn<Person>(*device, id)) << device->name.toStdString();
        EXPECT_FALSE(ManagedObjectContextCloudKit::objectWithCloudID(device->context.get(), logID))
            << device->name.toStdString() << ": the log stayed without its contact";
        for (Log *left : all<Log>(device->context))
            EXPECT_TRUE(left->person()) << device->name.toStdString() << ": " << left->logNote().toStdString();
    }
    const auto result = container->inner().fetchZoneChanges(platform::cloud::DatabaseScope::Private, privateZone(),
                                                             platform::cloud::ChangeToken());
    for (const platform::cloud::Record &record : result.changedRecords)
        EXPECT_NE(record.recordID().recordName().toStdString(), logID.toStdString())
            << "the cloud holds the log without its contact";
}

// A group's members as one device holds them, by cloud identifier, sorted; and each member's own list of
// groups must say the same.
namespace {
std::string membersOf(PrivateGroups *group)
{
    QStringList ids;
    for (Person *member : group->members())
        ids.append(member->cloudKitID());
    ids.sort();
    return ids.join(QLatin1Char(',')).toStdString();
}
} // namespace

// Both devices add a contact to one group before either has the other's change: the group and its members'
// lists of groups travel as two records each, and every device must end with the same members.
TEST_F(TwoDeviceMergeTest, MembersAddedToOneGroupOnBothDevicesAtOnceEndAlikeOnBoth)
{
    Person *first = sharedContact();
    auto *second = insert<Person>(a.context);
    second->setFirstName(QStringLiteral("Charles"));
    auto *group = insert<PrivateGroups>(a.context);
    group->setGroupName(QStringLiteral("Engines"));
    saveOn(a);
    syncBoth();
    const QString groupID = group->cloudKitID();
    const QString firstID = first->cloudKitID();
    const QString secondID = second->cloudKitID();

    // B adds the first contact and sends it; A, not having fetched that, adds the second.
    copyOn<PrivateGroups>(b, groupID)->addMembersObject(copyOn<Person>(b, firstID));
    saveOn(b);
    group->addMembersObject(second);
    saveOn(a);
    syncBoth();
    syncBoth();

    const std::string onA = membersOf(copyOn<PrivateGroups>(a, groupID));
    EXPECT_EQ(membersOf(copyOn<PrivateGroups>(b, groupID)), onA);
    EXPECT_FALSE(onA.empty());
    for (Device *device : {&a, &b})
        for (const QString &personID : {firstID, secondID}) {
            const bool listed = membersOf(copyOn<PrivateGroups>(*device, groupID)).find(personID.toStdString()) != std::string::npos;
            bool inGroup = false;
            for (PrivateGroups *each : copyOn<Person>(*device, personID)->privategroup())
                inGroup = inGroup || each->cloudKitID() == groupID;
            EXPECT_EQ(inGroup, listed) << device->name.toStdString() << ": " << personID.toStdString();
        }
}

// A's upload of a group meets B's newer version, which names a contact A has not fetched yet: when that
// contact arrives, A holds it in the group as B does.
TEST_F(TwoDeviceMergeTest, AGroupMergedOnUploadTakesAMemberThisDeviceReceivesOnlyLater)
{
    auto *group = insert<PrivateGroups>(a.context);
    group->setGroupName(QStringLiteral("Engines"));
    saveOn(a);
    syncBoth();
    const QString groupID = group->cloudKitID();

    auto *newcomer = insert<Person>(b.context);
    newcomer->setFirstName(QStringLiteral("Charles"));
    copyOn<PrivateGroups>(b, groupID)->addMembersObject(newcomer);
    saveOn(b);
    const QString newcomerID = newcomer->cloudKitID();

    group->setGroupName(QStringLiteral("Difference Engines"));
    saveOn(a);
    syncBoth();

    for (Device *device : {&a, &b}) {
        PrivateGroups *copy = copyOn<PrivateGroups>(*device, groupID);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->groupName(), QStringLiteral("Difference Engines")) << device->name.toStdString();
        EXPECT_EQ(membersOf(copy), newcomerID.toStdString()) << device->name.toStdString();
    }
}

// A member added on B that cannot be sent yet stays when A's rename of the group arrives, and then reaches A.
TEST_F(TwoDeviceMergeTest, AMemberNotYetSentStaysWhenTheOtherDevicesChangeOfTheGroupArrives)
{
    Person *person = sharedContact();
    auto *group = insert<PrivateGroups>(a.context);
    group->setGroupName(QStringLiteral("Engines"));
    saveOn(a);
    syncBoth();
    const QString groupID = group->cloudKitID();
    const QString personID = person->cloudKitID();

    FaultRule offline;
    offline.operation = CloudOperationKind::ModifyRecords;
    offline.code = platform::cloud::NetworkFailure;
    offline.count = -1;
    container->addRule(offline);
    copyOn<PrivateGroups>(b, groupID)->addMembersObject(copyOn<Person>(b, personID));
    saveOn(b);
    container->clearRules();

    group->setGroupName(QStringLiteral("Difference Engines"));
    saveOn(a);

    fetchOnly(b);
    EXPECT_EQ(membersOf(copyOn<PrivateGroups>(b, groupID)), personID.toStdString());

    syncBoth();
    for (Device *device : {&a, &b}) {
        EXPECT_EQ(copyOn<PrivateGroups>(*device, groupID)->groupName(), QStringLiteral("Difference Engines"))
            << device->name.toStdString();
        EXPECT_EQ(membersOf(copyOn<PrivateGroups>(*device, groupID)), personID.toStdString()) << device->name.toStdString();
    }
}

// A record deleted on one device takes its links along there, but the other records it was linked from are not
// the user's edits: a value the other device gave that link meanwhile stays, on both devices.
TEST_F(TwoDeviceMergeTest, ALinkTheOtherDeviceSetWhileThisOneDeletedWhatItNamedBeforeStays)
{
    Person *person = sharedContact();
    auto *field = insert<FormFields>(a.context);
    field->setFormFieldName(FormFields::PinColorFieldName);
    auto *red = insert<FormFieldsList>(a.context);
    red->setTitle(QStringLiteral("Red"));
    red->setTargetfield(field);
    auto *blue = insert<FormFieldsList>(a.context);
    blue->setTitle(QStringLiteral("Blue"));
    blue->setTargetfield(field);
    auto *pin = insert<UserFields>(a.context);
    pin->setPerson(person);
    pin->setFormfield(field);
    pin->setListvalue(red);
    saveOn(a);
    syncBoth();
    const QString redID = red->cloudKitID();
    const QString blueID = blue->cloudKitID();
    const QString pinID = pin->cloudKitID();
    ASSERT_TRUE(copyOn<UserFields>(b, pinID));

    // A makes the pin blue and sends it; B, before it has that, deletes the red item its pin named.
    pin->setListvalue(blue);
    sendOnAThenDeleteOnB<FormFieldsList>(redID);

    for (Device *device : {&a, &b}) {
        EXPECT_FALSE(copyOn<FormFieldsList>(*device, redID)) << device->name.toStdString();
        UserFields *copy = copyOn<UserFields>(*device, pinID);
        ASSERT_TRUE(copy) << device->name.toStdString();
        EXPECT_EQ(copy->listvalue() ? copy->listvalue()->cloudKitID() : QString(), blueID)
            << device->name.toStdString() << ": A's choice was lost";
    }
}

// The same for a list: a member added on one device while the other deletes another member of the group.
TEST_F(TwoDeviceMergeTest, AMemberAddedOnOneDeviceStaysWhileTheOtherDeletesAnotherMember)
{
    Person *first = sharedContact();
    auto *second = insert<Person>(a.context);
    second->setFirstName(QStringLiteral("Charles"));
    auto *group = insert<PrivateGroups>(a.context);
    group->setGroupName(QStringLiteral("Engines"));
    group->addMembersObject(first);
    saveOn(a);
    syncBoth();
    const QString groupID = group->cloudKitID();
    const QString firstID = first->cloudKitID();
    const QString secondID = second->cloudKitID();

    group->addMembersObject(second);
    sendOnAThenDeleteOnB<Person>(firstID);

    for (Device *device : {&a, &b}) {
        EXPECT_FALSE(copyOn<Person>(*device, firstID)) << device->name.toStdString();
        PrivateGroups *copy = copyOn<PrivateGroups>(*device, groupID);
        ASSERT_TRUE(copy) << device->name.toStdString();
        EXPECT_EQ(membersOf(copy), secondID.toStdString()) << device->name.toStdString() << ": A's new member was lost";
    }
}
