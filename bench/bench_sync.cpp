// What CloudSync costs on the first device, in the same run, on the same cloud database, on both backings.
// Times are wall-clock (the PostgreSQL server's work happens in its own processes), the best of three runs.
//
// Figures (printed last):
//   sync-upload-ratio-sqlite, -postgresql    10,000 contacts saved through the main context with CloudSync on
//                                            and sent by the engine (capture, queue, consolidation, modify in
//                                            requests of 400), against the service's own modifyRecords of the
//                                            same records in requests of 400
//   sync-capture-ratio-sqlite, -postgresql   the same saves with the capture of changes on, against off
//   sync-upload-ratio, sync-capture-ratio    the larger of the two backings
// The PostgreSQL figures need the server programs (scripts/install-deps) and the tests' private server; without
// them only the SQLite figures are measured.

#include "BenchHome.h"

#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"
#include "QuendelKit/QuendelModel.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreCoordinator.h"

#ifdef QUENDEL_BENCH_POSTGRES
#include "tests/platform/cloud/PostgresTestCluster.h"
#endif

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>

using platform::cloud::DatabaseScope;
using platform::cloud::RecordZoneID;
using platform::core::QDError;

namespace {

constexpr int kRecords = 10000;
constexpr int kBatch = 400;
constexpr int kRepeats = 3;

struct Figures
{
    double engine = 0, direct = 0, captureOn = 0, captureOff = 0;
    bool measured = false;
};

const RecordZoneID Zone(QDCloudKitDatabaseInformation::PrivateZoneName);

// A fresh store of one device.
struct Device
{
    std::shared_ptr<platform::store::StoreCoordinator> coordinator;
    platform::store::ContextPtr context;
};

Device openDevice(const QString &path)
{
    Device device;
    device.coordinator = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
    QDError error;
    if (!device.coordinator->addPersistentStore(platform::store::StoreType::SQLite, path, {}, &error)) {
        std::fprintf(stderr, "store: %s\n", qPrintable(error.toString()));
        return {};
    }
    device.context =
        platform::store::ManagedObjectContext::create(platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    device.context->setPersistentStoreCoordinator(device.coordinator);
    return device;
}

// The contacts a user adds, saved through the main context as the program saves them (every 400).
QList<Person *> saveContacts(const platform::store::ContextPtr &context, int round)
{
    QList<Person *> people;
    QDError error;
    for (int i = 0; i < kRecords; ++i) {
        auto *person = context->insertNewObject<Person>(Person::EntityName);
        person->setFirstName(QStringLiteral("First%1-%2").arg(round).arg(i));
        person->setLastName(QStringLiteral("Last%1").arg(i % 977));
        people << person;
        if (i % kBatch == kBatch - 1 && !context->save(&error))
            std::fprintf(stderr, "save: %s\n", qPrintable(error.toString()));
    }
    if (!context->save(&error))
        std::fprintf(stderr, "save: %s\n", qPrintable(error.toString()));
    return people;
}

// Counted in the store: the window's context holds no outgoing rows, as the program's does not.
int pendingRows(const platform::store::ContextPtr &context)
{
    platform::store::FetchRequest request = QDCloudProcessItem::fetchRequest();
    request.setPredicate(platform::store::Predicate::notEqual(QStringLiteral("operationStatus"),
                                                              QDCloudProcessItem::Finished));
    return int(context->countForFetchRequest(request));
}

void drainMainQueue()
{
    platform::core::waitForBackgroundWork(100);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

void setCloudSync(bool on)
{
    platform::core::UserDefaults::standardUserDefaults()->setInteger(on ? 1 : 0, QDCloudKitSyncManager::CloudKitUserStateKey);
}

// One round on one backing; false when a step failed.
bool measure(const std::shared_ptr<platform::cloud::CloudService> &service, const QString &folder, int round,
             Figures &best)
{
    QElapsedTimer timer;

    // Capture off: the saves alone.
    setCloudSync(false);
    Device plain = openDevice(QStringLiteral("%1/off-%2.sqlite").arg(folder).arg(round));
    if (!plain.context)
        return false;
    auto plainListener = QDNSManagedObjectContextListener::initWithContext(plain.context);
    timer.start();
    saveContacts(plain.context, round);
    const double captureOff = timer.nsecsElapsed() / 1e9;
    if (pendingRows(plain.context) != 0)
        return false;

    // Capture on, nothing sent: the saves and the queue rows they make.
    setCloudSync(true);
    Device captured = openDevice(QStringLiteral("%1/on-%2.sqlite").arg(folder).arg(round));
    auto captureListener = QDNSManagedObjectContextListener::initWithContext(captured.context);
    timer.restart();
    saveContacts(captured.context, round + 100);
    const double captureOn = timer.nsecsElapsed() / 1e9;
    if (pendingRows(captured.context) < kRecords)
        return false;

    // The engine: saves captured, queued, consolidated and sent until every row is finished.
    Device device = openDevice(QStringLiteral("%1/engine-%2.sqlite").arg(folder).arg(round));
    auto listener = QDNSManagedObjectContextListener::initWithContext(device.context);
    auto manager = QDCloudKitSyncManager::initWithMainContext(device.context, 1);
    listener->setModificationsDelegate(manager);
    manager->setHasLaunchOperationsBeenCalled(true);
    drainMainQueue();
    timer.restart();
    const QList<Person *> people = saveContacts(device.context, round + 200);
    QElapsedTimer patience;
    patience.start();
    while (pendingRows(device.context) > 0 && patience.elapsed() < 600000) {
        manager->operationQueue().waitUntilAllOperationsAreFinished();
        drainMainQueue();
    }
    const double engine = timer.nsecsElapsed() / 1e9;
    if (pendingRows(device.context) > 0) {
        std::fprintf(stderr, "the engine left %d rows\n", pendingRows(device.context));
        return false;
    }

    // The service's own modifyRecords of the same records, under other names, in requests of 400.
    QList<platform::cloud::Record> records;
    for (Person *person : people) {
        platform::cloud::Record record = NSManagedObjectQDBaseCloudRecord::recordToInsert(person, Zone);
        platform::cloud::Record renamed(record.recordType(),
                                        platform::cloud::RecordID(record.recordID().recordName() + QStringLiteral("-direct"), Zone));
        for (const QString &key : record.allKeys())
            renamed.setValue(key, record.value(key));
        records << renamed;
    }
    timer.restart();
    for (int start = 0; start < records.size(); start += kBatch) {
        platform::cloud::ModifyRecordsRequest request;
        request.recordsToSave = records.mid(start, kBatch);
        const auto result = service->modifyRecords(request);
        if (!result.error.isNull()) {
            std::fprintf(stderr, "modify: %s\n", qPrintable(result.error.toString()));
            return false;
        }
    }
    const double direct = timer.nsecsElapsed() / 1e9;

    manager->managerReplaced();
    manager->operationQueue().waitUntilAllOperationsAreFinished();
    drainMainQueue();

    if (!best.measured || engine / direct < best.engine / best.direct) {
        best.engine = engine;
        best.direct = direct;
    }
    if (!best.measured || captureOn / captureOff < best.captureOn / best.captureOff) {
        best.captureOn = captureOn;
        best.captureOff = captureOff;
    }
    best.measured = true;
    std::printf("  round %d: engine %.2f s, modifyRecords %.2f s, saves with capture %.2f s, without %.2f s\n", round,
                engine, direct, captureOn, captureOff);
    return true;
}

bool measureBacking(const QString &name, const QString &url, const QString &folder, Figures &figures)
{
    QDError error;
    auto service = platform::cloud::CloudServiceFactory::open(url, {}, &error);
    if (!service) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(error.toString()));
        return false;
    }
    if (!service->saveZones(DatabaseScope::Private, {Zone}).error.isNull())
        return false;
    QDCloudKitDatabaseInformation::setDefaultContainer(service);
    std::printf("%s\n", qPrintable(name));
    // Every backing's devices start from empty stores of their own, not from those the other backing filled.
    const QString stores = QDir(folder).filePath(name);
    if (!QDir().mkpath(stores))
        return false;
    bool ok = true;
    for (int round = 0; round < kRepeats && ok; ++round)
        ok = measure(service, stores, round, figures);
    QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
    return ok;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    useBenchHome(home.path());
    QCoreApplication app(argc, argv);
    platform::core::UserDefaults::setStandardUserDefaults(
        std::make_shared<platform::core::UserDefaults>(home.filePath(QStringLiteral("defaults.ini"))));
    SharedSettingController::sharedSettings().initAttachmentsDirectory();

    Figures sqlite, postgres;
    measureBacking(QStringLiteral("SQLite"), QStringLiteral("sqlite:") + home.filePath(QStringLiteral("cloud.sqlite")),
                   home.path(), sqlite);
#ifdef QUENDEL_BENCH_POSTGRES
    QString why;
    if (auto *cluster = quendel::test::PostgresTestCluster::shared(&why))
        measureBacking(QStringLiteral("PostgreSQL"), cluster->accountURL(QStringLiteral("bench_sync")), home.path(),
                       postgres);
    else
        std::printf("PostgreSQL not measured: %s\n", qPrintable(why));
    quendel::test::PostgresTestCluster::stopShared();
#else
    std::printf("PostgreSQL not measured: built without the tests' server\n");
#endif

    const double uploadSqlite = ratio(sqlite.engine, sqlite.direct);
    const double captureSqlite = ratio(sqlite.captureOn, sqlite.captureOff);
    const double uploadPostgres = ratio(postgres.engine, postgres.direct);
    const double capturePostgres = ratio(postgres.captureOn, postgres.captureOff);
    std::printf("sync-upload-ratio-sqlite: %.2f\n", uploadSqlite);
    std::printf("sync-capture-ratio-sqlite: %.2f\n", captureSqlite);
    std::printf("sync-upload-ratio-postgresql: %.2f\n", uploadPostgres);
    std::printf("sync-capture-ratio-postgresql: %.2f\n", capturePostgres);
    std::printf("sync-upload-ratio: %.2f (bar 1.5)\n", std::max(uploadSqlite, uploadPostgres));
    std::printf("sync-capture-ratio: %.2f (bar 1.2)\n", std::max(captureSqlite, capturePostgres));
    return sqlite.measured ? 0 : 1;
}
