// What CloudSync costs on the first device, in the same run, on the same cloud database, on both backings.
// Times are wall-clock (the PostgreSQL server's work happens in its own processes), the best of three runs.
//
// Figures (printed last):
//   sync-upload-ratio-sqlite, -postgresql    10,000 contacts saved through the main context with CloudSync on
//                                            and sent by the engine (capture, queue, consolidation, modify in
//                                            requests of 400), against the service's own modifyRecords of the
//                                            same records in requests of 400
//   sync-capture-ratio-sqlite, -postgresql   the same saves with the capture of changes on, against off: the
//                                            median of 9 pairs of fresh stores, the two sides of a pair saving
//                                            400 contacts in turns, after one pair that is not counted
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
#include <vector>

#include <time.h>

using platform::cloud::DatabaseScope;
using platform::cloud::RecordZoneID;
using platform::core::QDError;

namespace {

constexpr int kRecords = 10000;
constexpr int kBatch = 400;
constexpr int kRepeats = 3;
constexpr int kCapturePairs = 9;

struct Figures
{
    double engine = 0, direct = 0, captureOn = 0, captureOff = 0, captureRatio = 0, captureCpuRatio = 0;
    bool measured = false;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The calling thread's CPU time: unlike the wall clock it hardly moves with the load of other programs, so it
// is printed beside the figure to tell the capture's own work from a busy machine's noise.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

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

// The contacts a user adds, saved through the main context as the program saves them (every 400); `count`
// contacts from number `first`.
QList<Person *> saveContacts(const platform::store::ContextPtr &context, int round, int first = 0, int count = kRecords)
{
    QList<Person *> people;
    QDError error;
    for (int i = first; i < first + count; ++i) {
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
    setCloudSync(true);

    // The engine: saves captured, queued, consolidated and sent until every row is finished.
    Device device = openDevice(QStringLiteral("%1/engine-%2.sqlite").arg(folder).arg(round));
    auto listener = QDNSManagedObjectContextListener::initWithContext(device.context);
    auto manager = QDCloudKitSyncManager::initWithMainContext(device.context, 1);
    listener->setModificationsDelegate(manager);
    manager->setHasLaunchOperationsBeenCalled(true);
    drainMainQueue();
    timer.start();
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
    best.measured = true;
    std::printf("  round %d: engine %.2f s, modifyRecords %.2f s\n", round, engine, direct);
    return true;
}

// What the capture adds to the saves. A busy machine slows a run of a few tenths of a second by half or more,
// so the two sides run side by side: two empty stores, one saved with the capture on and one with it off, take
// the same contacts 400 at a time in turns (which side goes first alternates), and each side's time is the sum
// of its turns, so a slow spell weighs on both alike. The figure is the median over several such pairs; the first
// pair warms the caches and the disk and is not counted.
bool measureCapture(const QString &folder, Figures &figures)
{
    std::vector<double> ratios, cpuRatios, on, off;
    for (int pair = 0; pair <= kCapturePairs; ++pair) {
        Device devices[2];
        std::shared_ptr<QDNSManagedObjectContextListener> listeners[2];
        for (int capture = 0; capture < 2; ++capture) {
            devices[capture] = openDevice(QStringLiteral("%1/%2-%3.sqlite")
                                              .arg(folder, capture ? QStringLiteral("on") : QStringLiteral("off"))
                                              .arg(pair));
            if (!devices[capture].context)
                return false;
            listeners[capture] = QDNSManagedObjectContextListener::initWithContext(devices[capture].context);
        }
        double seconds[2] = {0, 0};
        double cpu[2] = {0, 0};
        QElapsedTimer timer;
        for (int start = 0, turn = 0; start < kRecords; start += kBatch, ++turn) {
            for (int side = 0; side < 2; ++side) {
                const int capture = (side + turn) % 2;
                setCloudSync(capture);
                timer.start();
                const double cpuBefore = threadCpuSeconds();
                saveContacts(devices[capture].context, pair, start, std::min(kBatch, kRecords - start));
                seconds[capture] += timer.nsecsElapsed() / 1e9;
                cpu[capture] += threadCpuSeconds() - cpuBefore;
            }
        }
        if (pendingRows(devices[1].context) < kRecords || pendingRows(devices[0].context) != 0)
            return false;
        if (pair == 0)
            continue;
        on.push_back(seconds[1]);
        off.push_back(seconds[0]);
        ratios.push_back(seconds[1] / seconds[0]);
        cpuRatios.push_back(cpu[1] / cpu[0]);
        std::printf("  capture pair %d: saves with capture %.3f s, without %.3f s, ratio %.2f (main thread's CPU time "
                    "%.2f)\n",
                    pair, seconds[1], seconds[0], ratios.back(), cpuRatios.back());
    }
    figures.captureOn = median(on);
    figures.captureOff = median(off);
    figures.captureRatio = median(ratios);
    figures.captureCpuRatio = median(cpuRatios);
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
    bool ok = measureCapture(stores, figures);
    if (ok)
        std::printf("  capture: median of %d pairs %.2f (saves with capture %.3f s, without %.3f s; main thread's CPU "
                    "time %.2f)\n",
                    kCapturePairs, figures.captureRatio, figures.captureOn, figures.captureOff,
                    figures.captureCpuRatio);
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
    const double captureSqlite = sqlite.captureRatio;
    const double uploadPostgres = ratio(postgres.engine, postgres.direct);
    const double capturePostgres = postgres.captureRatio;
    std::printf("sync-upload-ratio-sqlite: %.2f\n", uploadSqlite);
    std::printf("sync-capture-ratio-sqlite: %.2f\n", captureSqlite);
    std::printf("sync-upload-ratio-postgresql: %.2f\n", uploadPostgres);
    std::printf("sync-capture-ratio-postgresql: %.2f\n", capturePostgres);
    std::printf("sync-upload-ratio: %.2f (bar 1.5)\n", std::max(uploadSqlite, uploadPostgres));
    std::printf("sync-capture-ratio: %.2f (bar 1.2)\n", std::max(captureSqlite, capturePostgres));
    return sqlite.measured ? 0 : 1;
}
