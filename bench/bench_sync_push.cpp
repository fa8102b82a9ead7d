// How soon an edit saved to the cloud by one device is in the journal of another device that has CloudSync on:
// from the end of the save by the first to the second's main context holding the new value. The second device
// is the engine as the application runs it: the cloud's push reaches its sync manager, which fetches the
// changes once a burst of pushes has settled, saves them and merges them into the main context. The first is a
// plain client of the same account on a connection of its own, as another computer would be.
//
// The sync manager waits PushDebounceMs after the last push of a burst before it fetches; that wait is part of
// the figure. The parts are printed too: when the push arrived, and how long the fetch and merge took after the
// wait.
//
// Figures (printed last), each the median of 20 edits, in milliseconds:
//   push-to-visible-ms-sqlite, push-to-visible-ms-postgresql          save to main context
//   push-arrival-ms-sqlite, push-arrival-ms-postgresql                save to the push's arrival
//   fetch-to-visible-ms-sqlite, fetch-to-visible-ms-postgresql        end of the wait to main context

#include "BenchPostgres.h"

#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManagerDelegate.h"
#include "QuendelKit/QuendelModel.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/SqlCloudService.h"
#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using platform::cloud::CloudService;
using platform::cloud::DatabaseScope;
using platform::core::QDError;

namespace {

constexpr int kEdits = 20;
constexpr qint64 kGiveUpMs = 30000;

std::unique_ptr<QTemporaryDir> g_dir;
std::unique_ptr<ScratchServer> g_server;
std::shared_ptr<const platform::store::ManagedObjectModel> g_model;

struct Figures
{
    double visible = -1;
    double arrival = -1;
    double afterWait = -1;
};
Figures g_sqlite, g_postgres;

// The second device's engine reports to nobody: the figure is read off its main context.
class QuietDelegate : public QDCloudKitSyncManagerDelegate
{
public:
    void dataSyncIssueWithSwitchOffCloudKitError(const QDError &error) override { report(error); }
    void dataSyncIssueWithDisplayError(const QDError &error) override { report(error); }
    void updateUIWithStartSyncForUpload() override {}
    void updateUIWithTotalFilesUploadCount(quint64, quint64, double) override {}
    void updateUIWithStartSyncForDownload() override {}
    void updateUIWithTotalFilesDownloadCount(quint64, quint64) override {}
    void updateUIWithQDFailure(qint64 code) override { std::fprintf(stderr, "sync failure %lld\n", code); }
    void updateUIForDataSyncStartWithFilesCount(quint64) override {}
    void updateUIForDataSyncComplete() override {}
    void updateUIForDataDownloadCompleteWithFilesToDownload(quint64) override {}
    void updateUIForIncompleteUploadOperationWithMessage(const QString &) override {}

private:
    static void report(const QDError &error) { std::fprintf(stderr, "sync error: %s\n", qPrintable(error.toString())); }
};

const platform::cloud::RecordZoneID &zone()
{
    static const platform::cloud::RecordZoneID id(QDCloudKitDatabaseInformation::PrivateZoneName);
    return id;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs the main thread's event loop until `done` holds; false when it never did within kGiveUpMs.
bool runUntil(const std::function<bool()> &done)
{
    // The loop sleeps until an event comes; the tick only bounds how late a change made by another thread is seen.
    QTimer tick;
    tick.start(2);
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > kGiveUpMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// `device` is the second device's connection, `writer` the first device's, both to the same account.
Figures measure(const std::shared_ptr<CloudService> &device, const std::shared_ptr<CloudService> &writer, const QString &tag)
{
    Figures figures;
    auto defaults = std::make_shared<platform::core::UserDefaults>(g_dir->filePath(tag + QStringLiteral("-defaults.ini")));
    platform::core::UserDefaults::setStandardUserDefaults(defaults);
    SharedSettingController::sharedSettings().initAttachmentsDirectory();
    defaults->setInteger(1, QDCloudKitSyncManager::CloudKitUserStateKey);
    QDCloudKitDatabaseInformation::setDefaultContainer(device);
    if (!device->saveZones(DatabaseScope::Private, {zone()}).error.isNull())
        return figures;

    // The second device's journal: a contact with a log entry, both already in the cloud.
    auto coordinator = std::make_shared<platform::store::StoreCoordinator>(g_model);
    coordinator->addPersistentStore(platform::store::StoreType::SQLite, g_dir->filePath(tag + QStringLiteral(".sqlite")));
    auto context = platform::store::ManagedObjectContext::create(platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    context->setPersistentStoreCoordinator(coordinator);
    auto *person = dynamic_cast<Person *>(context->insertNewObject(Person::EntityName));
    person->setFirstName(QStringLiteral("Ada"));
    auto *log = dynamic_cast<Log *>(context->insertNewObject(Log::EntityName));
    log->setPerson(person);
    log->setLogNote(QStringLiteral("first"));
    if (!context->save())
        return figures;
    platform::cloud::ModifyRecordsRequest upload;
    upload.recordsToSave = {NSManagedObjectQDBaseCloudRecord::recordToInsert(person, zone()),
                            NSManagedObjectQDBaseCloudRecord::recordToInsert(log, zone())};
    upload.savePolicy = platform::cloud::SavePolicy::AllKeys;
    if (!writer->modifyRecords(upload).error.isNull())
        return figures;
    const platform::cloud::RecordID logID(log->cloudKitID(), zone());

    QuietDelegate delegate;
    auto manager = QDCloudKitSyncManager::initWithMainContext(context, 1);
    manager->setDelegate(&delegate);
    manager->setHasLaunchOperationsBeenCalled(true);

    // The pushes as the application registers for them.
    platform::cloud::Subscription subscription;
    subscription.subscriptionID = QStringLiteral("QDCloudKitPrivateZoneSubscription");
    subscription.kind = platform::cloud::Subscription::Kind::RecordZone;
    subscription.zoneID = zone();
    device->modifySubscriptions(DatabaseScope::Private, {subscription}, {});
    QElapsedTimer sinceSave;
    double arrivedAt = -1;
    QObject receiver;
    QObject::connect(device.get(), &CloudService::notificationReceived, &receiver,
                     [&](const platform::cloud::CloudNotification &notification) {
                         if (arrivedAt < 0 && sinceSave.isValid())
                             arrivedAt = sinceSave.nsecsElapsed() / 1e6;
                         manager->handleRemoteNotificationWithInfo(QDCloudKitSyncManager::payloadForNotification(notification));
                     });
    device->setPushesEnabled(true);

    // A first fetch gives the device its change token, as its launch sync would.
    bool synced = false;
    manager->setupOperationsForManualSyncTriggerWithCompletionHandler([&] { synced = true; });
    if (!runUntil([&] { return synced; }))
        return figures;
    manager->operationQueue().waitUntilAllOperationsAreFinished();

    std::vector<double> visible, arrival, afterWait;
    for (int i = 0; i < kEdits; ++i) {
        const QString note = QStringLiteral("edit %1 of %2").arg(i).arg(tag);
        const platform::cloud::FetchRecordsResult fetched = writer->fetchRecords(DatabaseScope::Private, {logID});
        if (!fetched.error.isNull() || fetched.records.isEmpty())
            return figures;
        platform::cloud::Record record = fetched.records.first();
        record.setValue(QStringLiteral("logNote"), note);
        platform::cloud::ModifyRecordsRequest edit;
        edit.recordsToSave = {record};
        edit.savePolicy = platform::cloud::SavePolicy::ChangedKeys;
        arrivedAt = -1;
        sinceSave.invalidate();
        if (!writer->modifyRecords(edit).error.isNull())
            return figures;
        sinceSave.start();
        if (!runUntil([&] { return log->logNote() == note; })) {
            std::fprintf(stderr, "%s: edit %d never reached the main context\n", qPrintable(tag), i);
            return figures;
        }
        const double ms = sinceSave.nsecsElapsed() / 1e6;
        visible.push_back(ms);
        arrival.push_back(arrivedAt);
        afterWait.push_back(ms - arrivedAt - double(QDCloudKitSyncManager::PushDebounceMs));
        manager->operationQueue().waitUntilAllOperationsAreFinished();
        QCoreApplication::processEvents();
    }
    device->setPushesEnabled(false);
    manager->managerReplaced();
    manager->operationQueue().waitUntilAllOperationsAreFinished();
    manager->setDelegate(nullptr);
    runUntil([] {
        platform::core::waitForBackgroundWork(100);
        QCoreApplication::sendPostedEvents();
        return true;
    });
    QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
    figures.visible = median(visible);
    figures.arrival = median(arrival);
    figures.afterWait = median(afterWait);
    return figures;
}

void report(benchmark::State &state, const Figures &figures)
{
    state.counters["push_to_visible_ms"] = figures.visible;
    state.counters["push_arrival_ms"] = figures.arrival;
    state.counters["fetch_to_visible_ms"] = figures.afterWait;
}

void BM_Sqlite(benchmark::State &state)
{
    for (auto _ : state) {
        QDError error;
        platform::cloud::SqlCloudService::Options options;
        const QString file = g_dir->filePath(QStringLiteral("cloud.sqlite"));
        options.assetCacheFolder = g_dir->filePath(QStringLiteral("cache-a"));
        std::shared_ptr<CloudService> writer = platform::cloud::SqlCloudService::openSqlite(file, QStringLiteral("bench"), options, &error);
        options.assetCacheFolder = g_dir->filePath(QStringLiteral("cache-b"));
        std::shared_ptr<CloudService> device = platform::cloud::SqlCloudService::openSqlite(file, QStringLiteral("bench"), options, &error);
        if (!writer || !device) {
            state.SkipWithError("the embedded file could not be opened");
            return;
        }
        g_sqlite = measure(device, writer, QStringLiteral("sqlite"));
        report(state, g_sqlite);
    }
}

void BM_Postgres(benchmark::State &state)
{
    if (!startScratchServer(state, g_server))
        return;
    for (auto _ : state) {
        QDError error;
        platform::cloud::SqlCloudService::Options options;
        options.assetCacheFolder = g_dir->filePath(QStringLiteral("cache-pg-a"));
        std::shared_ptr<CloudService> writer =
            platform::cloud::SqlCloudService::openPostgres(g_server->url(QStringLiteral("bench")), options, &error);
        options.assetCacheFolder = g_dir->filePath(QStringLiteral("cache-pg-b"));
        std::shared_ptr<CloudService> device =
            platform::cloud::SqlCloudService::openPostgres(g_server->url(QStringLiteral("bench")), options, &error);
        if (!writer || !device) {
            state.SkipWithError("the server could not be opened");
            return;
        }
        g_postgres = measure(device, writer, QStringLiteral("postgresql"));
        report(state, g_postgres);
    }
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    g_dir = std::make_unique<QTemporaryDir>();
    g_model = QuendelModel::create();
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("sync_push/sqlite", BM_Sqlite)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sync_push/postgresql", BM_Postgres)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("push-arrival-ms-sqlite: %.1f\n", g_sqlite.arrival);
    std::printf("push-arrival-ms-postgresql: %.1f\n", g_postgres.arrival);
    std::printf("fetch-to-visible-ms-sqlite: %.1f\n", g_sqlite.afterWait);
    std::printf("fetch-to-visible-ms-postgresql: %.1f\n", g_postgres.afterWait);
    std::printf("push-to-visible-ms-sqlite: %.1f\n", g_sqlite.visible);
    std::printf("push-to-visible-ms-postgresql: %.1f\n", g_postgres.visible);
    g_server.reset();
    platform::core::UserDefaults::setStandardUserDefaults(nullptr);
    g_dir.reset();
    return 0;
}
