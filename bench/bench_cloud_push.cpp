// How soon a save by one client of the cloud service reaches another client of the same account as a push,
// on both backings, with the service's own settings (the embedded file's change counter read every 100 ms;
// a server's NOTIFY read from the connection's socket). The two clients have connections of their own, as two
// processes would; the time runs from the end of the save to the push's arrival.
//
// Figures (printed last): cloud-push-ms-sqlite, cloud-push-ms-postgresql (the slowest of 20 saves each).

#include "BenchPostgres.h"

#include "platform/cloud/SqlCloudService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace platform::cloud;
using platform::core::QDError;

namespace {

constexpr int kSaves = 20;

std::unique_ptr<QTemporaryDir> g_dir;
std::unique_ptr<ScratchServer> g_server;
double g_sqliteMs = -1;
double g_postgresMs = -1;

// The slowest push of kSaves saves, in milliseconds; negative when one never came within 10 s.
double measure(const std::shared_ptr<SqlCloudService> &writer, const std::shared_ptr<SqlCloudService> &listener)
{
    const RecordZoneID zone(QStringLiteral("QDCloudKitPrivateZoneName"));
    if (!writer->saveZones(DatabaseScope::Private, {zone}).error.isNull())
        return -1;
    Subscription subscription;
    subscription.subscriptionID = QStringLiteral("QDCloudKitPrivateZoneSubscription");
    subscription.kind = Subscription::Kind::RecordZone;
    subscription.zoneID = zone;
    if (!listener->modifySubscriptions(DatabaseScope::Private, {subscription}, {}).error.isNull())
        return -1;
    listener->setPushesEnabled(true);
    double slowest = 0;
    for (int i = 0; i < kSaves; ++i) {
        QEventLoop loop;
        bool arrived = false;
        const auto connection = QObject::connect(listener.get(), &CloudService::notificationReceived, &loop, [&] {
            arrived = true;
            loop.quit();
        });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        Record record(QStringLiteral("Log"), RecordID(QStringLiteral("Log.%1").arg(i), zone));
        record.setValue(QStringLiteral("logNote"), QStringLiteral("note %1").arg(i));
        ModifyRecordsRequest request;
        request.recordsToSave = {record};
        request.savePolicy = SavePolicy::AllKeys;
        if (!writer->modifyRecords(request).error.isNull())
            return -1;
        QElapsedTimer timer;
        timer.start();
        if (!arrived)
            loop.exec();
        QObject::disconnect(connection);
        if (!arrived)
            return -1;
        slowest = std::max(slowest, timer.nsecsElapsed() / 1e6);
        // Let the listener's watch settle between saves, as saves of a person are spaced.
        QEventLoop pause;
        QTimer::singleShot(150, &pause, &QEventLoop::quit);
        pause.exec();
    }
    listener->setPushesEnabled(false);
    return slowest;
}

void BM_Sqlite(benchmark::State &state)
{
    for (auto _ : state) {
        QDError error;
        SqlCloudService::Options options;
        const QString file = g_dir->filePath(QStringLiteral("cloud.sqlite"));
        options.assetCacheFolder = g_dir->filePath(QStringLiteral("cache-a"));
        auto writer = SqlCloudService::openSqlite(file, QStringLiteral("bench"), options, &error);
        options.assetCacheFolder = g_dir->filePath(QStringLiteral("cache-b"));
        auto listener = SqlCloudService::openSqlite(file, QStringLiteral("bench"), options, &error);
        if (!writer || !listener) {
            state.SkipWithError("the embedded file could not be opened");
            return;
        }
        g_sqliteMs = measure(writer, listener);
        state.counters["slowest_push_ms"] = g_sqliteMs;
    }
}

void BM_Postgres(benchmark::State &state)
{
    if (!startScratchServer(state, g_server))
        return;
    for (auto _ : state) {
        QDError error;
        SqlCloudService::Options options;
        options.assetCacheFolder = g_dir->filePath(QStringLiteral("cache-pg-a"));
        auto writer = SqlCloudService::openPostgres(g_server->url(QStringLiteral("bench")), options, &error);
        options.assetCacheFolder = g_dir->filePath(QStringLiteral("cache-pg-b"));
        auto listener = SqlCloudService::openPostgres(g_server->url(QStringLiteral("bench")), options, &error);
        if (!writer || !listener) {
            state.SkipWithError("the server could not be opened");
            return;
        }
        g_postgresMs = measure(writer, listener);
        state.counters["slowest_push_ms"] = g_postgresMs;
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    g_dir = std::make_unique<QTemporaryDir>();
    benchmark::RegisterBenchmark("cloud_push/sqlite", BM_Sqlite)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("cloud_push/postgresql", BM_Postgres)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_server.reset();
    g_dir.reset();
    std::printf("cloud-push-ms-sqlite: %.1f\n", g_sqliteMs);
    std::printf("cloud-push-ms-postgresql: %.1f\n", g_postgresMs);
    return 0;
}
