// The cloud database service against plain statements on the same rows, in the same database, in the same
// run, on both backings. Times are wall-clock (the PostgreSQL server's work happens in its own processes),
// the best of three runs.
//
// Figures (printed last):
//   cloud-upload-ratio-sqlite, -postgresql   10,000 records saved in requests of 400 against plain inserts of
//                                            the same rows in transactions of 400
//   cloud-fetch-ratio-sqlite, -postgresql    the same records fetched back as zone changes in pages of 400
//                                            against plain selects of the rows in pages of 400
//   cloud-upload-ratio, cloud-fetch-ratio    the larger of the two backings
// The PostgreSQL figures need the server programs (scripts/install-deps); the benchmark starts a private
// server in a temporary folder (as the "postgres" user when run as root) and stops it at the end.

#include "BenchPostgres.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/PostgresConnection.h"
#include "platform/cloud/RecordCodec.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <pwd.h>
#include <unistd.h>

using namespace platform::cloud;
using platform::core::QDError;

namespace {

// Each backing's benchmark opens a service and hands it to run, which calls measure once per
// round. A round times four passes over the same generated records, two through the service and
// two as SQL on that service's own connection, and keeps the best pairs of times in a file-level
// Figures. main turns those into ratios once the benchmarks have finished, so the results travel
// through globals rather than through the benchmark library. The temporary folder must exist
// before a benchmark runs, since the SQLite file and the asset caches are placed in it.
constexpr int kRecords = 10000;
constexpr int kBatch = 400;
constexpr int kRepeats = 3;

std::unique_ptr<QTemporaryDir> g_dir;

// Times in seconds, held as two pairs: serviceUpload with plainInsert, and serviceFetch with
// plainSelect. The two times of a pair come from the same round, but the pairs may come from
// different rounds. Everything stays zero until a round succeeds.
struct Figures
{
    double serviceUpload = 0, plainInsert = 0, serviceFetch = 0, plainSelect = 0;
    bool measured = false;
};
Figures g_sqlite, g_postgres;

std::unique_ptr<ScratchServer> g_server;

QList<Record> makeRecords(const RecordZoneID &zone)
{
    QList<Record> records;
    records.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
        // The number is zero-padded to six digits, so record 42 becomes Person.000042 and text
        // order matches numeric order.
        Record record(QStringLiteral("Person"), RecordID(QStringLiteral("Person.%1").arg(i, 6, 10, QLatin1Char('0')), zone));
        record.setValue(QStringLiteral("firstName"), QStringLiteral("First %1").arg(i));
        record.setValue(QStringLiteral("lastName"), QStringLiteral("Last %1").arg(i));
        // The remainders make values repeat across records: 97 company names here and 7 groups
        // below.
        record.setValue(QStringLiteral("companyName"), QStringLiteral("Company %1").arg(i % 97));
        record.setValue(QStringLiteral("note"), QStringLiteral("A note about this person, number %1.").arg(i));
        record.setValue(QStringLiteral("createdAt"), QDateTime::fromMSecsSinceEpoch(1700000000000LL + i, Qt::UTC));
        record.setValue(QStringLiteral("modifiedAt"), QDateTime::fromMSecsSinceEpoch(1700000000000LL + i, Qt::UTC));
        record.setValue(QStringLiteral("isPrivate"), i % 2 == 0);
        record.setValue(QStringLiteral("groups"), ReferenceList{Reference(RecordID(QStringLiteral("Group.%1").arg(i % 7)))});
        records.append(record);
    }
    return records;
}

// One run on a fresh zone and a fresh plain table: the four times.
bool measure(SqlCloudService &service, int round, Figures &best)
{
    // The round number is part of both the zone name and the plain table name, so rounds sharing
    // one database do not meet each other's rows.
    const RecordZoneID zone(QStringLiteral("BenchZone%1").arg(round));
    if (!service.saveZones(DatabaseScope::Private, {zone}).error.isNull())
        return false;
    // Gives the service the same page size as the LIMIT of the plain select below.
    service.setPageSize(kBatch);
    const QList<Record> records = makeRecords(zone);
    QList<QByteArray> encoded;
    // Fields are encoded before any timer starts, so the plain inserts are charged for writing the
    // blobs but not for producing them.
    for (const Record &record : records)
        encoded.append(RecordCodec::encodeFields(record, RecordCodec::urlAssetEncoder, nullptr));

    QElapsedTimer timer;
    timer.start();
    // 10,000 records in steps of 400 make 25 requests.
    for (int start = 0; start < kRecords; start += kBatch) {
        ModifyRecordsRequest request;
        request.recordsToSave = records.mid(start, kBatch);
        if (!service.modifyRecords(request).error.isNull())
            return false;
    }
    const double upload = timer.nsecsElapsed() / 1e9;

    timer.restart();
    // Starts from a default-made token; each page's token is passed to the next call, until a page
    // reports that nothing more is coming.
    ChangeToken token;
    int fetched = 0;
    for (;;) {
        const ZoneChangesResult page = service.fetchZoneChanges(DatabaseScope::Private, zone, token);
        if (!page.error.isNull())
            return false;
        fetched += page.changedRecords.size();
        token = page.changeToken;
        if (!page.moreComing)
            break;
    }
    const double fetch = timer.nsecsElapsed() / 1e9;
    // A fetch that came back short would look fast, so its time counts only if every record
    // arrived.
    if (fetched != kRecords)
        return false;

    SqlConnection &sql = service.connectionForTesting();
    const QString table = QStringLiteral("bench_plain_%1").arg(round);
    // The blob column type is the only part of the table definition that differs between the two
    // dialects.
    const QString blob = sql.dialect() == SqlConnection::Dialect::SQLite ? QStringLiteral("BLOB") : QStringLiteral("BYTEA");
    if (!sql.execScript(QStringLiteral("CREATE TABLE %1 (zone_id BIGINT NOT NULL, record_name TEXT NOT NULL, "
                                       "record_type TEXT NOT NULL, fields %2, PRIMARY KEY (zone_id, record_name))")
                            .arg(table, blob),
                        nullptr))
        return false;
    // Restarted after the table exists, so creating it is not part of the insert time.
    timer.restart();
    const QString insert = QStringLiteral("INSERT INTO %1 (zone_id, record_name, record_type, fields) VALUES (?, ?, ?, ?)").arg(table);
    for (int start = 0; start < kRecords; start += kBatch) {
        if (!sql.beginWrite(nullptr))
            return false;
        for (int i = start; i < std::min(kRecords, start + kBatch); ++i) {
            if (!sql.exec(insert, {qint64(round), records[i].recordID().recordName(), records[i].recordType(), encoded[i]},
                          nullptr))
                return false;
        }
        if (!sql.commit(nullptr))
            return false;
    }
    const double plainInsert = timer.nsecsElapsed() / 1e9;

    timer.restart();
    // Pages by key instead of OFFSET: each page starts after the last record name of the one
    // before, which the primary key on (zone_id, record_name) can serve directly.
    const QString select = QStringLiteral("SELECT record_name, record_type, fields FROM %1 WHERE zone_id = ? AND "
                                          "record_name > ? ORDER BY record_name LIMIT %2").arg(table).arg(kBatch);
    QString after = QStringLiteral("");
    int selected = 0;
    for (;;) {
        QList<SqlRow> rows;
        if (!sql.exec(select, {qint64(round), after}, &rows, nullptr))
            return false;
        selected += rows.size();
        // A short page ends the loop. As 10,000 is an exact multiple of 400, that takes 25 full
        // pages and then an empty one, so rows.last() is never called on an empty list.
        if (rows.size() < kBatch)
            break;
        after = sqlText(rows.last().value(0));
    }
    const double plainSelect = timer.nsecsElapsed() / 1e9;
    if (selected != kRecords)
        return false;

    // Rounds compete on the ratio, not on the raw times: 2.0 s against 1.0 s (2.0) replaces 1.5 s
    // against 0.5 s (3.0). The measured test comes first because the initial zeros would give 0/0,
    // a NaN that no comparison would ever replace.
    if (!best.measured || upload / plainInsert < best.serviceUpload / best.plainInsert) {
        best.serviceUpload = upload;
        best.plainInsert = plainInsert;
    }
    if (!best.measured || fetch / plainSelect < best.serviceFetch / best.plainSelect) {
        best.serviceFetch = fetch;
        best.plainSelect = plainSelect;
    }
    best.measured = true;
    return true;
}

void run(benchmark::State &state, const std::shared_ptr<SqlCloudService> &service, Figures &figures)
{
    for (auto _ : state) {
        if (!service) {
            state.SkipWithError("the backing could not be opened");
            // SkipWithError only marks the run as failed; the function has to leave the loop
            // itself.
            return;
        }
        for (int round = 0; round < kRepeats; ++round) {
            if (!measure(*service, round, figures)) {
                state.SkipWithError("a measured call failed");
                return;
            }
        }
        // These are the kept pairs behind the printed ratios; the time the library reports covers
        // all rounds with their preparation.
        state.counters["upload_s"] = figures.serviceUpload;
        state.counters["plain_insert_s"] = figures.plainInsert;
        state.counters["fetch_s"] = figures.serviceFetch;
        state.counters["plain_select_s"] = figures.plainSelect;
    }
}

void BM_Sqlite(benchmark::State &state)
{
    QDError error;
    SqlCloudService::Options options;
    options.assetCacheFolder = g_dir->filePath(QStringLiteral("cache"));
    auto service = SqlCloudService::openSqlite(g_dir->filePath(QStringLiteral("cloud.sqlite")), QStringLiteral("bench"),
                                               options, &error);
    run(state, service, g_sqlite);
}

void BM_Postgres(benchmark::State &state)
{
    if (!startScratchServer(state, g_server))
        return;
    QDError error;
    SqlCloudService::Options options;
    options.assetCacheFolder = g_dir->filePath(QStringLiteral("cache-pg"));
    auto service = SqlCloudService::openPostgres(g_server->url(QStringLiteral("bench")), options, &error);
    run(state, service, g_postgres);
}

// Gives 0 for a backing that was never measured, for instance one left out by a benchmark filter,
// instead of dividing by zero.
double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    g_dir = std::make_unique<QTemporaryDir>();
    // One iteration only: run starts again at round 0, and a second pass would fail on creating a
    // plain table that already exists.
    benchmark::RegisterBenchmark("cloud/sqlite_10k_records", BM_Sqlite)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("cloud/postgresql_10k_records", BM_Postgres)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_server.reset();
    // Destroying the QTemporaryDir deletes the folder, so this waits until the benchmarks are done
    // with the files in it.
    g_dir.reset();
    const double uploadSqlite = ratio(g_sqlite.serviceUpload, g_sqlite.plainInsert);
    const double fetchSqlite = ratio(g_sqlite.serviceFetch, g_sqlite.plainSelect);
    const double uploadPostgres = ratio(g_postgres.serviceUpload, g_postgres.plainInsert);
    const double fetchPostgres = ratio(g_postgres.serviceFetch, g_postgres.plainSelect);
    std::printf("cloud-upload-ratio-sqlite: %.2f\n", uploadSqlite);
    std::printf("cloud-fetch-ratio-sqlite: %.2f\n", fetchSqlite);
    std::printf("cloud-upload-ratio-postgresql: %.2f\n", uploadPostgres);
    std::printf("cloud-fetch-ratio-postgresql: %.2f\n", fetchPostgres);
    // An unmeasured backing counts as 0 here, so the other one decides the figure; 0.00 means
    // neither was measured.
    std::printf("cloud-upload-ratio: %.2f\n", std::max(uploadSqlite, uploadPostgres));
    std::printf("cloud-fetch-ratio: %.2f\n", std::max(fetchSqlite, fetchPostgres));
    return 0;
}
