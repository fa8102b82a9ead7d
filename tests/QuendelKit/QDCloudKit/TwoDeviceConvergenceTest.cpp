// Two devices edit one journal at random through their own sync engines on one cloud (the embedded file, and a
// PostgreSQL server), with faults
// injected into the service along the way; once the faults stop and both have synced, the two stores hold the
// same records with the same values, and nothing either user saved is lost. Every run is seeded:
// QUENDEL_CONVERGENCE_SEED=<n> replays seed n, QUENDEL_CONVERGENCE_SEEDS and QUENDEL_CONVERGENCE_STEPS ask for
// more seeds and longer runs, QUENDEL_CONVERGENCE_NO_FAULTS=1 runs the same edits without faults.

#include "CloudSyncFixture.h"

#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudServiceFactory.h"

#include "tests/platform/cloud/PostgresTestCluster.h"

#include <QElapsedTimer>
#include <QMap>
#include <QSet>

#include <random>

using platform::cloud::CloudOperationKind;
using platform::cloud::FaultRule;
using platform::core::UserDefaults;

namespace {

int environmentNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// What a store holds, by cloud identifier, in plain values.
struct Snapshot
{
    QMap<QString, QPair<QString, QString>> people; // first and last name
    QMap<QString, QPair<QString, QString>> logs;   // note and the contact's identifier
    bool operator==(const Snapshot &other) const { return people == other.people && logs == other.logs; }
};

std::string describe(const Snapshot &snapshot)
{
    QString text;
    for (auto it = snapshot.people.cbegin(); it != snapshot.people.cend(); ++it)
        text += QStringLiteral("  person %1: %2 %3\n").arg(it.key(), it.value().first, it.value().second);
    for (auto it = snapshot.logs.cbegin(); it != snapshot.logs.cend(); ++it)
        text += QStringLiteral("  log %1: %2 -> %3\n").arg(it.key(), it.value().first, it.value().second);
    return text.toStdString();
}

enum class Backing { SQLite, PostgreSQL };

class TwoDeviceConvergenceTest : public quendel::test::CloudSyncFixture,
                                 public ::testing::WithParamInterface<std::tuple<Backing, unsigned>>
{
protected:
    struct Device
    {
        QString name;
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<platform::store::StoreCoordinator> *coordinator = nullptr;
        platform::store::ContextPtr context;
        std::shared_ptr<QDNSManagedObjectContextListener> listener;
        std::shared_ptr<QDCloudKitSyncManager> manager;
    };

    void SetUp() override
    {
        CloudSyncFixture::SetUp();
        if (std::get<0>(GetParam()) == Backing::PostgreSQL) {
            QString why;
            auto *cluster = quendel::test::PostgresTestCluster::shared(&why);
            if (!cluster && quendel::test::PostgresTestCluster::required())
                FAIL() << "PostgreSQL backing required but not available: " << why.toStdString();
            if (!cluster)
                GTEST_SKIP() << "PostgreSQL backing not tested: " << why.toStdString();
            // An account of its own per seed: a fresh cloud, as the embedded file is.
            platform::core::QDError error;
            container = platform::cloud::CloudServiceFactory::open(
                cluster->accountURL(QStringLiteral("converge_%1").arg(std::get<1>(GetParam()))), {}, &error);
            ASSERT_TRUE(container) << error.toString().toStdString();
            ASSERT_TRUE(container->saveZones(platform::cloud::DatabaseScope::Private, {privateZone()}).error.isNull());
            QDCloudKitDatabaseInformation::setDefaultContainer(container);
            databaseInfo = QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase();
        }
        // Small requests, so that one sync sends several and a fault can land in the middle of them.
        container->setRequestLimit(4);
        devices[0] = makeDevice(QStringLiteral("A"), context, &coordinator);
        devices[1] = makeDevice(QStringLiteral("B"), other, &otherCoordinator);
    }

    void TearDown() override
    {
        if (container)
            container->clearRules();
        for (Device &device : devices) {
            if (!device.manager)
                continue;
            activate(device);
            device.manager->managerReplaced();
            device.manager->operationQueue().waitUntilAllOperationsAreFinished();
            drainMainQueue();
            device.listener.reset();
            device.manager.reset();
        }
        platform::core::UserDefaults::setStandardUserDefaults(
            std::make_shared<platform::core::UserDefaults>(dir.filePath(QStringLiteral("defaults.ini"))));
        CloudSyncFixture::TearDown();
    }

    Device makeDevice(const QString &name, const platform::store::ContextPtr &main,
                      std::shared_ptr<platform::store::StoreCoordinator> *coordinatorOf)
    {
        Device device;
        device.name = name;
        device.defaults =
            std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("defaults-%1.ini").arg(name)));
        device.defaults->setInteger(1, QDCloudKitSyncManager::CloudKitUserStateKey);
        device.coordinator = coordinatorOf;
        device.context = main;
        // As the program's own main context: the user's edit wins over a change merged in since it was read.
        main->setMergePolicy(platform::store::MergePolicy::ObjectTrump);
        UserDefaults::setStandardUserDefaults(device.defaults);
        device.listener = QDNSManagedObjectContextListener::initWithContext(main);
        device.manager = QDCloudKitSyncManager::initWithMainContext(main, 1);
        device.listener->setModificationsDelegate(device.manager);
        device.manager->setHasLaunchOperationsBeenCalled(true);
        settle(device);
        return device;
    }

    // The devices share this process: each keeps its own settings (its change token above all), which are
    // the process's while it acts.
    static void activate(const Device &device) { UserDefaults::setStandardUserDefaults(device.defaults); }

    // Waits until the device's engine has nothing queued and the work it handed to other threads and to the
    // main thread is done. Short waits, so that a machine busy with other work slows this down only a little.
    static void settle(const Device &device)
    {
        QElapsedTimer patience;
        patience.start();
        for (int round = 0; patience.elapsed() < 60000; ++round) {
            device.manager->operationQueue().waitUntilAllOperationsAreFinished();
            const bool idle = platform::core::waitForBackgroundWork(100);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (device.manager->operationQueue().operationCount() == 0 && (idle || round >= 3))
                return;
        }
    }

    // Sends what waits and fetches what the other device sent, as the manual sync does.
    void sync(Device &device)
    {
        activate(device);
        device.manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
        settle(device);
    }

    template <typename T> QList<T *> live(const Device &device)
    {
        QList<T *> objects;
        for (T *object : all<T>(device.context))
            if (!object->isDeleted() && !object->cloudKitID().isEmpty())
                objects.append(object);
        return objects;
    }

    // Reads the store itself, not what the main context still holds.
    Snapshot snapshot(const Device &device)
    {
        Snapshot result;
        auto reader = privateContextOn(device.context);
        reader->performAndWait([&] {
            for (platform::store::ManagedObject *object :
                 reader->executeFetchRequest(platform::store::FetchRequest(Person::EntityName)))
                if (auto *person = dynamic_cast<Person *>(object))
                    result.people.insert(person->cloudKitID(), {person->firstName(), person->lastName()});
            for (platform::store::ManagedObject *object :
                 reader->executeFetchRequest(platform::store::FetchRequest(Log::EntityName)))
                if (auto *log = dynamic_cast<Log *>(object))
                    result.logs.insert(log->cloudKitID(),
                                       {log->logNote(), log->person() ? log->person()->cloudKitID() : QString()});
        });
        return result;
    }

    // One fault for the next call of a kind, picked at random. An expired change token is not among them: it
    // switches CloudSync off with "deleted from another device", by design, and turning it on again is a
    // first upload, not this run.
    void injectFault(std::mt19937 &random, Device &device)
    {
        std::uniform_int_distribution<int> pick(0, 3);
        switch (pick(random)) {
        case 0: { // the records reach the cloud, the answer does not
            FaultRule rule;
            rule.operation = CloudOperationKind::ModifyRecords;
            rule.lostAnswer = true;
            container->addRule(rule);
            break;
        }
        case 1: { // offline in the middle of an upload of several requests
            FaultRule rule;
            rule.operation = CloudOperationKind::ModifyRecords;
            rule.nth = 2;
            rule.code = platform::cloud::NetworkUnavailable;
            container->addRule(rule);
            break;
        }
        case 2: { // one record of a request fails, the others are saved
            const QList<Person *> people = live<Person>(device);
            if (people.isEmpty())
                break;
            FaultRule rule;
            rule.operation = CloudOperationKind::ModifyRecords;
            rule.itemCodes.insert(people.at(int(random() % people.size()))->cloudKitID(),
                                  platform::cloud::NetworkFailure);
            container->addRule(rule);
            break;
        }
        default: { // the fetch of changes fails
            FaultRule rule;
            rule.operation = CloudOperationKind::FetchZoneChanges;
            rule.code = platform::cloud::NetworkFailure;
            container->addRule(rule);
            break;
        }
        }
    }

    void healFaults() { container->clearRules(); }

    // One edit a user makes on the device, saved as the program saves it.
    void edit(std::mt19937 &random, Device &device, int step)
    {
        activate(device);
        const QString stamp = QStringLiteral("%1%2").arg(device.name).arg(step);
        const QList<Person *> people = live<Person>(device);
        const QList<Log *> logs = live<Log>(device);
        std::uniform_int_distribution<int> pick(0, 6);
        const int action = people.isEmpty() ? 0 : pick(random);
        auto any = [&random](const auto &list) { return list.at(int(random() % list.size())); };
        switch (action) {
        case 0: { // a new contact, sometimes with a log
            auto *person = insert<Person>(device.context);
            person->setFirstName(QStringLiteral("First") + stamp);
            person->setLastName(QStringLiteral("Last") + stamp);
            if (random() % 2) {
                auto *log = insert<Log>(device.context);
                log->setLogNote(QStringLiteral("Note") + stamp);
                log->setPerson(person);
            }
            break;
        }
        case 1: // the same property the other device may change too
            any(people)->setFirstName(QStringLiteral("First") + stamp);
            break;
        case 2: // a property the other device does not touch on this step
            any(people)->setLastName(QStringLiteral("Last") + stamp);
            break;
        case 3: { // a log for an existing contact
            auto *log = insert<Log>(device.context);
            log->setLogNote(QStringLiteral("Note") + stamp);
            log->setPerson(any(people));
            break;
        }
        case 4: // a log moved to another contact
            if (!logs.isEmpty())
                any(logs)->setPerson(any(people));
            break;
        case 5: // a log's note rewritten
            if (!logs.isEmpty())
                any(logs)->setLogNote(QStringLiteral("Note") + stamp);
            break;
        default: { // a contact deleted, and its logs with it
            Person *person = any(people);
            deletedPeople.insert(person->cloudKitID());
            for (Log *log : logs)
                if (log->person() == person)
                    deletedLogs.insert(log->cloudKitID());
            device.context->deleteObject(person);
            break;
        }
        }
        platform::core::QDError error;
        ASSERT_TRUE(device.context->save(&error)) << error.toString().toStdString();
        for (Person *person : live<Person>(device))
            everSaved.insert(person->cloudKitID());
        for (Log *log : live<Log>(device)) {
            everSaved.insert(log->cloudKitID());
            if (log->person())
                logOwners[log->cloudKitID()].insert(log->person()->cloudKitID());
        }
        settle(device);
    }

    void runSeed(unsigned seed, int steps)
    {
        SCOPED_TRACE(QStringLiteral("seed %1 (QUENDEL_CONVERGENCE_SEED=%1 replays it)").arg(seed).toStdString());
        std::mt19937 random(seed);
        for (int step = 0; step < steps; ++step) {
            Device &device = devices[random() % 2];
            const int what = int(random() % 10);
            if (what < 6) {
                edit(random, device, step);
            } else if (what < 8 || qEnvironmentVariableIsSet("QUENDEL_CONVERGENCE_NO_FAULTS")) {
                sync(device);
            } else {
                injectFault(random, device);
                sync(device);
                healFaults();
            }
            if (HasFatalFailure())
                return;
        }
        // The faults are over: both devices sync until neither has anything left to tell the other.
        healFaults();
        for (int round = 0; round < 3; ++round)
            for (Device &device : devices)
                sync(device);

        const Snapshot first = snapshot(devices[0]);
        const Snapshot second = snapshot(devices[1]);
        ASSERT_TRUE(first == second) << "A:\n" << describe(first) << "B:\n" << describe(second);

        // Nothing saved is lost: every contact no one deleted is there, and every log whose contacts no one
        // deleted.
        for (const QString &id : std::as_const(everSaved)) {
            if (deletedPeople.contains(id) || deletedLogs.contains(id))
                continue;
            const bool isLog = logOwners.contains(id);
            if (isLog) {
                bool ownerDeleted = false;
                for (const QString &owner : logOwners.value(id))
                    ownerDeleted = ownerDeleted || deletedPeople.contains(owner);
                if (ownerDeleted)
                    continue;
                EXPECT_TRUE(first.logs.contains(id)) << "log " << id.toStdString() << " was lost";
            } else {
                EXPECT_TRUE(first.people.contains(id)) << "contact " << id.toStdString() << " was lost";
            }
        }
    }

    Device devices[2];
    QSet<QString> everSaved;
    QSet<QString> deletedPeople;
    QSet<QString> deletedLogs;
    QHash<QString, QSet<QString>> logOwners;
};

} // namespace

TEST_P(TwoDeviceConvergenceTest, RandomEditsWithFaultsEndEqualOnBothDevices)
{
    const int replay = environmentNumber("QUENDEL_CONVERGENCE_SEED", 0);
    runSeed(replay ? unsigned(replay) : std::get<1>(GetParam()), environmentNumber("QUENDEL_CONVERGENCE_STEPS", 60));
}

// Each seed runs on a fresh pair of devices and a fresh cloud.
INSTANTIATE_TEST_SUITE_P(
    Seeds, TwoDeviceConvergenceTest,
    ::testing::Combine(::testing::Values(Backing::SQLite, Backing::PostgreSQL),
                       ::testing::Range(1u, unsigned(environmentNumber("QUENDEL_CONVERGENCE_SEEDS", 5)) + 1u)),
    [](const ::testing::TestParamInfo<std::tuple<Backing, unsigned>> &info) {
        return std::string(std::get<0>(info.param) == Backing::SQLite ? "SQLite" : "PostgreSQL") + "_seed" +
               std::to_string(std::get<1>(info.param));
    });
