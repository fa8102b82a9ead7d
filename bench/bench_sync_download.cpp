// The whole-database download of a device that joins CloudSync, against the least any download must do with
// the same records: read them from the service in its own query pages, and insert them into the store.
// Same cloud file, same run, best of three.
//
// Figures (printed last):
//   sync-download-ratio   10,000 records (2,000 contacts and 8,000 log entries, each log naming its contact)
//                         downloaded by the engine into an empty store (records, references, saves in steps,
//                         the change token) against the service's query pages of the same records plus plain
//                         store inserts of them in one save per page
//   sync-incremental-10k-seconds
//                         a device holding that journal fetches 10,000 records another device changed (every
//                         contact and log entry, new values), by the incremental sync, until the journal on the
//                         main thread holds them (its merge and the notifications to the views have run)
//   sync-incremental-ratio
//                         that time against the download of the same 10,000 records into an empty store
//   sync-main-thread-longest-ms
//                         the longest the main thread stood still in one turn, over the download and the
//                         incremental sync

#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDownloadDatabaseOperation.h"
#include "QuendelKit/QuendelModel.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/core/Dispatch.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

// QUENDEL_BENCH_CONTACTS changes the size, to see how the times grow.
const int kContacts = qEnvironmentVariableIsSet("QUENDEL_BENCH_CONTACTS") ? qEnvironmentVariableIntValue("QUENDEL_BENCH_CONTACTS") : 2000;
constexpr int kLogsPerContact = 4;
constexpr int kRepeats = 3;

std::unique_ptr<QTemporaryDir> g_dir;
std::shared_ptr<platform::cloud::CloudService> g_cloud;
std::shared_ptr<const platform::store::ManagedObjectModel> g_model;
double g_engine = 0, g_plain = 0, g_incremental = 0;
qint64 g_longestTurnMs = 0;
int g_downloaded = 0;
bool g_incrementalWhole = false;
// The first device's records, to change and send again.
std::shared_ptr<platform::store::StoreCoordinator> g_sourceCoordinator;
platform::store::ContextPtr g_source;
QList<NSManagedObjectQDBase *> g_sourceObjects;

// Runs the main thread's event loop until `done`, as the application's does, noting its longest turn.
void runMainLoopUntil(const std::function<bool()> &done)
{
    QElapsedTimer turn;
    while (!done()) {
        turn.start();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
        g_longestTurnMs = std::max(g_longestTurnMs, turn.elapsed());
    }
}

const platform::cloud::RecordZoneID &zone()
{
    static const platform::cloud::RecordZoneID id(QDCloudKitDatabaseInformation::PrivateZoneName);
    return id;
}

platform::store::ContextPtr emptyStore(const QString &name, std::shared_ptr<platform::store::StoreCoordinator> &into)
{
    into = std::make_shared<platform::store::StoreCoordinator>(g_model);
    into->addPersistentStore(platform::store::StoreType::SQLite, g_dir->filePath(name));
    auto context = platform::store::ManagedObjectContext::create(platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    context->setPersistentStoreCoordinator(into);
    return context;
}

// The first device's journal, sent as its first upload sends it.
bool sendRecords(const QList<NSManagedObjectQDBase *> &objects)
{
    for (int start = 0; start < objects.size(); start += 400) {
        platform::cloud::ModifyRecordsRequest request;
        for (int i = start; i < std::min<int>(start + 400, objects.size()); ++i)
            request.recordsToSave.append(NSManagedObjectQDBaseCloudRecord::recordToInsert(objects[i], zone()));
        request.savePolicy = platform::cloud::SavePolicy::AllKeys;
        if (!g_cloud->modifyRecords(request).error.isNull())
            return false;
    }
    return true;
}

bool fillCloud()
{
    auto &coordinator = g_sourceCoordinator;
    g_source = emptyStore(QStringLiteral("source.sqlite"), coordinator);
    auto &source = g_source;
    QList<NSManagedObjectQDBase *> &objects = g_sourceObjects;
    for (int i = 0; i < kContacts; ++i) {
        auto *person = dynamic_cast<Person *>(source->insertNewObject(Person::EntityName));
        person->setFirstName(QStringLiteral("First%1").arg(i));
        person->setLastName(QStringLiteral("Last%1").arg(i));
        objects << person;
        for (int l = 0; l < kLogsPerContact; ++l) {
            auto *log = dynamic_cast<Log *>(source->insertNewObject(Log::EntityName));
            log->setPerson(person);
            log->setLogNote(QStringLiteral("Note %1 of %2").arg(l).arg(i));
            objects << log;
        }
    }
    if (!source->save())
        return false;
    g_cloud->saveZones(platform::cloud::DatabaseScope::Private, {zone()});
    return sendRecords(objects);
}

double engineDownload(int round, platform::store::ContextPtr *kept = nullptr,
                      std::shared_ptr<platform::store::StoreCoordinator> *keptCoordinator = nullptr)
{
    std::shared_ptr<platform::store::StoreCoordinator> coordinator;
    auto context = emptyStore(QStringLiteral("engine-%1.sqlite").arg(round), coordinator);
    if (kept) {
        *kept = context;
        *keptCoordinator = coordinator;
    }
    auto operation = QDCloudKitDownloadDatabaseOperation::initWithMainContext(
        context, QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase());
    bool clean = false;
    operation->setDownloadCompletionHandler([&](const QList<platform::core::QDError> &errors, quint64) { clean = errors.isEmpty(); });
    platform::core::OperationQueue queue;
    QElapsedTimer timer;
    timer.start();
    queue.addOperation(operation);
    // The main thread answers the merges at once, as the application's event loop does; the download ends
    // when the main thread has taken its closing contact list.
    bool closed = false;
    platform::core::ScopedObserver closing(QDCloudKitOperationsBase::PersonCloudChangeNotification, nullptr,
                                           [&closed](const platform::core::Notification &) { closed = true; });
    runMainLoopUntil([&] { return operation->isFinished() && closed; });
    const double seconds = timer.nsecsElapsed() / 1e9;
    g_downloaded = clean ? operation->createdObjects().size() : -1;
    return seconds;
}

double plainDownload(int round)
{
    std::shared_ptr<platform::store::StoreCoordinator> coordinator;
    auto context = emptyStore(QStringLiteral("plain-%1.sqlite").arg(round), coordinator);
    QElapsedTimer timer;
    timer.start();
    for (const QString &type : {Person::EntityName, Log::EntityName}) {
        platform::cloud::QueryRequest request;
        request.zoneID = zone();
        request.recordType = type;
        for (;;) {
            const platform::cloud::QueryResult page = g_cloud->query(request);
            for (const platform::cloud::Record &record : page.records) {
                platform::store::ManagedObject *object = context->insertNewObject(type);
                for (const QString &key : {QStringLiteral("firstName"), QStringLiteral("lastName"), QStringLiteral("logNote")})
                    if (record.allKeys().contains(key))
                        object->setValue(key, record.value(key).toString());
                object->setValue(QStringLiteral("cloudKitID"), record.recordID().recordName());
            }
            context->save();
            if (page.cursor.isNull() || !page.error.isNull())
                break;
            request.cursor = page.cursor;
        }
    }
    return timer.nsecsElapsed() / 1e9;
}

// A device that holds the journal fetches every record again, changed by the first device.
double incrementalSync()
{
    std::shared_ptr<platform::store::StoreCoordinator> coordinator;
    platform::store::ContextPtr context;
    if (engineDownload(100, &context, &coordinator) <= 0 || g_downloaded != kContacts * (1 + kLogsPerContact))
        return -1;
    for (NSManagedObjectQDBase *object : std::as_const(g_sourceObjects)) {
        if (auto *person = dynamic_cast<Person *>(object))
            person->setLastName(person->lastName() + QStringLiteral(" changed"));
        else if (auto *log = dynamic_cast<Log *>(object))
            log->setLogNote(log->logNote() + QStringLiteral(" changed"));
    }
    if (!g_source->save() || !sendRecords(g_sourceObjects))
        return -1;
    auto operation = QDCloudKitDataSyncOperation::initWithMainContext(
        context, QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase(),
        QDCloudKitDataSyncOperation::DataSyncIncremental);
    std::atomic<bool> ended{false};
    operation->setSyncCompletionHandler([&ended](const platform::core::QDError &) { ended = true; });
    platform::core::OperationQueue queue;
    QElapsedTimer timer;
    timer.start();
    queue.addOperation(operation);
    // Held on the main thread: the views' notice of the merge, queued there after the merge itself.
    bool shown = false;
    platform::core::ScopedObserver refresh(QDCloudKitOperationsBase::RefreshAllViewsAfterCloudChangesNotification,
                                           nullptr, [&shown](const platform::core::Notification &) { shown = true; });
    runMainLoopUntil([&] { return ended && operation->isFinished() && shown; });
    const double seconds = timer.nsecsElapsed() / 1e9;
    // Every change is in the main context's journal.
    int changed = 0;
    for (platform::store::ManagedObject *object : context->executeFetchRequest(platform::store::FetchRequest(Log::EntityName)))
        if (auto *log = dynamic_cast<Log *>(object); log && log->logNote().endsWith(QStringLiteral(" changed")))
            ++changed;
    for (platform::store::ManagedObject *object : context->executeFetchRequest(platform::store::FetchRequest(Person::EntityName)))
        if (auto *person = dynamic_cast<Person *>(object); person && person->lastName().endsWith(QStringLiteral(" changed")))
            ++changed;
    g_incrementalWhole = changed == kContacts * (1 + kLogsPerContact);
    return seconds;
}

void BM_Incremental(benchmark::State &state)
{
    for (auto _ : state) {
        g_incremental = incrementalSync();
        state.counters["incremental_s"] = g_incremental;
    }
}

void BM_Download(benchmark::State &state)
{
    for (auto _ : state) {
        double engine = 1e9, plain = 1e9;
        for (int round = 0; round < kRepeats; ++round) {
            engine = std::min(engine, engineDownload(round));
            plain = std::min(plain, plainDownload(round));
        }
        g_engine = engine;
        g_plain = plain;
        state.counters["engine_s"] = engine;
        state.counters["plain_s"] = plain;
    }
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    g_dir = std::make_unique<QTemporaryDir>();
    platform::core::UserDefaults::setStandardUserDefaults(
        std::make_shared<platform::core::UserDefaults>(g_dir->filePath(QStringLiteral("defaults.ini"))));
    SharedSettingController::sharedSettings().initAttachmentsDirectory();
    g_model = QuendelModel::create();
    platform::core::QDError error;
    auto opened = platform::cloud::CloudServiceFactory::open(QStringLiteral("sqlite:") + g_dir->filePath("cloud.sqlite"), {}, &error);
    if (!opened) {
        std::fprintf(stderr, "cannot open the cloud file: %s\n", qPrintable(error.toString()));
        return 1;
    }
    g_cloud = opened;
    QDCloudKitDatabaseInformation::setDefaultContainer(opened);
    if (!fillCloud()) {
        std::fprintf(stderr, "cannot fill the cloud\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("sync/download_10k_records", BM_Download)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("sync/incremental_10k_changed", BM_Incremental)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("records downloaded by the engine: %d of %d\n", g_downloaded, kContacts * (1 + kLogsPerContact));
    std::printf("sync-download-engine-seconds: %.3f\n", g_engine);
    std::printf("sync-download-plain-seconds: %.3f\n", g_plain);
    std::printf("sync-download-ratio: %.2f\n", g_plain > 0 ? g_engine / g_plain : 0.0);
    std::printf("incremental sync took every change: %s\n", g_incrementalWhole ? "yes" : "NO");
    std::printf("sync-incremental-10k-seconds: %.3f\n", g_incremental);
    std::printf("sync-incremental-ratio: %.2f\n", g_engine > 0 ? g_incremental / g_engine : 0.0);
    std::printf("sync-main-thread-longest-ms: %lld\n", static_cast<long long>(g_longestTurnMs));
    QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
    return 0;
}
