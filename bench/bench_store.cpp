// The object store against raw SQLite prepared statements on the same tables, rows and transactions.
// Times are process CPU time, the best of five runs, and include closing the file (its final checkpoint).
//
// Figures (printed last):
//   store-insert-ratio  100,000 contacts with three detail records each, saved in batches of 500
//   store-fetch-ratio   100,000 contacts fetched with all values, sorted by the normalised-name column
//   store-scale-ratio   the insert of 100,000 contacts against that of 10,000 (linear would be 10)
//   store-peak-mb       peak resident memory while saving 1,000,000 records (250,000 contacts with three details
//                       each) in batches with a reset after each

#include "BenchMemory.h"

#include "platform/store/Collations.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/SortDescriptor.h"
#include "platform/store/StoreCoordinator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace platform::store;

namespace {

// Process CPU time: the machine may be shared, and waiting for a processor is no cost of the store.
struct CpuTimer
{
    // Taken when the object is constructed, so the place of a CpuTimer's declaration decides what
    // is left out of the measurement.
    double start = now();
    static double now()
    {
        // This clock adds up the CPU time of all threads in the process, so work the store might
        // do on another thread would count too.
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
    double seconds() const { return now() - start; }
};

constexpr int kRepeats = 5; // each figure takes the best of five runs

constexpr int kContacts = 100000;
constexpr int kSmall = 10000;
// Contacts per transaction, for the store and for raw SQL alike. With three details each a full
// batch writes 2,000 records, and 100,000 contacts take 200 transactions.
constexpr int kBatch = 500;
constexpr int kMillionContacts = 250000; // with three details each: 1,000,000 records
constexpr int kMillionBatch = 1000;

// The entity and attribute names are repeated as strings in storeInsert and storeFetch and as
// column names in the SQL of rawInsert and rawFetch, so a rename here must be made there as well.
std::shared_ptr<ManagedObjectModel> benchModel()
{
    auto model = std::make_shared<ManagedObjectModel>(QStringLiteral("Bench"), 1);
    EntityDescription contact(QStringLiteral("Contact"));
    contact.addAttribute({.name = QStringLiteral("firstName"), .type = AttributeType::String});
    contact.addAttribute({.name = QStringLiteral("lastName"), .type = AttributeType::String});
    contact.addAttribute({.name = QStringLiteral("normalizedName"), .type = AttributeType::String});
    contact.addAttribute({.name = QStringLiteral("createdAt"), .type = AttributeType::Date});
    contact.addAttribute({.name = QStringLiteral("rank"), .type = AttributeType::Integer64});
    contact.addRelationship({.name = QStringLiteral("details"), .destinationEntityName = QStringLiteral("Detail"),
                             .inverseName = QStringLiteral("contact"), .toMany = true,
                             .deleteRule = DeleteRule::Cascade});
    model->addEntity(std::move(contact));
    EntityDescription detail(QStringLiteral("Detail"));
    detail.addAttribute({.name = QStringLiteral("label"), .type = AttributeType::String});
    detail.addAttribute({.name = QStringLiteral("value"), .type = AttributeType::String});
    detail.addAttribute({.name = QStringLiteral("kind"), .type = AttributeType::Integer64});
    // The to-one side of the pair. In the table it is the column contact_pk, which rawInsert fills
    // directly with the contact's key.
    detail.addRelationship({.name = QStringLiteral("contact"), .destinationEntityName = QStringLiteral("Contact"),
                            .inverseName = QStringLiteral("details")});
    model->addEntity(std::move(detail));
    return model;
}

// The input of one contact and its three details, built before any timing so that formatting
// strings is charged to neither side.
struct Row
{
    QString first, last, normalized, label[3], value[3];
    QDateTime created;
};

std::vector<Row> makeRows(int count)
{
    std::vector<Row> rows(static_cast<size_t>(count));
    const char *labels[3] = {"mobile", "work", "home"};
    for (int i = 0; i < count; ++i) {
        Row &r = rows[size_t(i)];
        // A scrambled order, so the sort does real work.
        const quint32 key = quint32(i) * 2654435761u;
        r.first = QStringLiteral("First%1").arg(key % 9973);
        r.last = QStringLiteral("Last%1").arg(key);
        r.normalized = (r.first + QLatin1Char(' ') + r.last).toLower();
        r.created = QDateTime::fromMSecsSinceEpoch(1600000000000LL + i * 1000LL, Qt::UTC);
        for (int d = 0; d < 3; ++d) {
            r.label[d] = QString::fromLatin1(labels[d]);
            // The contact number followed by the detail number: i = 12 and d = 2 give "+1 555
            // 122".
            r.value[d] = QStringLiteral("+1 555 %1%2").arg(i).arg(d);
        }
    }
    return rows;
}

// Members are destroyed in reverse order, so the context goes before the coordinator it works on.
struct StoreHandle
{
    std::shared_ptr<StoreCoordinator> coordinator;
    ContextPtr context;
};

// Opens the file at path, creating the store if it is new. A failure ends the program, since no
// figure could be trusted without the store.
StoreHandle openStore(const QString &path)
{
    StoreHandle h;
    h.coordinator = std::make_shared<StoreCoordinator>(benchModel());
    platform::core::QDError error;
    if (!h.coordinator->addPersistentStore(StoreType::SQLite, path, {}, &error)) {
        std::fprintf(stderr, "cannot open store: %s\n", qPrintable(error.toString()));
        std::exit(1);
    }
    h.context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
    h.context->setPersistentStoreCoordinator(h.coordinator);
    return h;
}

// Saves count contacts in batches and returns the CPU seconds, from the first insert until the
// store is closed. Opening the store and creating its tables come before the clock starts.
double storeInsert(const QString &path, const std::vector<Row> &rows, int count, bool withDetails = true,
                   int batch = kBatch)
{
    StoreHandle h = openStore(path);
    // Built once outside the loop, so the key strings are not made again for every value set.
    const QString kContact = QStringLiteral("Contact"), kDetail = QStringLiteral("Detail");
    const QString kFirst = QStringLiteral("firstName"), kLast = QStringLiteral("lastName"),
                  kNormalized = QStringLiteral("normalizedName"), kCreated = QStringLiteral("createdAt"),
                  kRank = QStringLiteral("rank"), kLabel = QStringLiteral("label"), kValue = QStringLiteral("value"),
                  kKind = QStringLiteral("kind"), kContactKey = QStringLiteral("contact");
    CpuTimer timer;
    for (int start = 0; start < count; start += batch) {
        // Cuts the last batch short when count is not a multiple of batch.
        const int end = std::min(count, start + batch);
        for (int i = start; i < end; ++i) {
            // Starts over when count exceeds the prepared rows: with 100,000 rows, contact 130,000
            // takes the texts of row 30,000, while its rank stays 130,000.
            const Row &r = rows[size_t(i % int(rows.size()))];
            ManagedObject *c = h.context->insertNewObject(kContact);
            c->setValue(kFirst, r.first);
            c->setValue(kLast, r.last);
            c->setValue(kNormalized, r.normalized);
            c->setValue(kCreated, r.created);
            c->setValue(kRank, qint64(i));
            if (!withDetails)
                continue;
            for (int d = 0; d < 3; ++d) {
                ManagedObject *detail = h.context->insertNewObject(kDetail);
                detail->setValue(kLabel, r.label[d]);
                detail->setValue(kValue, r.value[d]);
                detail->setValue(kKind, qint64(d));
                detail->setRelatedObject(kContactKey, c);
            }
        }
        platform::core::QDError error;
        if (!h.context->save(&error)) {
            std::fprintf(stderr, "save failed: %s\n", qPrintable(error.toString()));
            std::exit(1);
        }
        // Empties the context after each save, so memory follows the batch size and not the total.
        // The pointers c and detail must not be used past this point, which is why they live
        // inside the batch loop.
        h.context->reset();
    }
    // Closing moves the write-ahead log into the file: part of the cost of storing the records.
    h.context.reset();
    // Both shared pointers are let go before the clock is read; otherwise the store would close
    // only on return, outside the measured time.
    h.coordinator.reset();
    return timer.seconds();
}

// Opens without the create flag, so the store must have made the file already.
sqlite3 *rawOpen(const QString &path)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite cannot prepare a statement that needs an unknown collation, so this has to come
    // before the inserts and the sorted query.
    registerCollations(db);
    // The negative cache size is counted in KiB: 65,536 KiB is 64 MiB. The busy timeout is in
    // milliseconds, so a locked database is retried for up to ten seconds.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 10000; "
                 "PRAGMA cache_size = -65536", nullptr,
                 nullptr, nullptr);
    return db;
}

// Binds without a copy: SQLite keeps the pointer, so text must stay alive and unchanged until the
// statement has stepped. The callers pass strings held in the row vector. The length is in bytes,
// two per UTF-16 unit, so "Last7" passes 10. Parameter numbers start at 1.
void bindText(sqlite3_stmt *s, int i, const QString &text)
{
    sqlite3_bind_text16(s, i, text.utf16(), int(text.size() * 2), SQLITE_STATIC);
}

double rawInsert(const QString &path, const std::vector<Row> &rows, int count)
{
    // The same tables and indexes: the store creates them, raw SQL fills them.
    {
        // The handle is destroyed at the closing brace, so the store has let go of the file before
        // rawOpen takes it.
        StoreHandle h = openStore(path);
    }
    sqlite3 *db = rawOpen(path);
    sqlite3_stmt *contact = nullptr, *detail = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO \"Contact\" (pk, \"firstName\", \"lastName\", \"normalizedName\", \"createdAt\", "
                       "\"rank\") VALUES (?, ?, ?, ?, ?, ?)",
                       -1, &contact, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO \"Detail\" (pk, \"label\", \"value\", \"kind\", \"contact_pk\") VALUES (?, ?, ?, ?, ?)",
                       -1, &detail, nullptr);
    // Both statements are prepared by now, so the clock covers the binding, the steps, the commits
    // and the close.
    CpuTimer timer;
    // Raw SQL assigns its own keys, counting from 1, which requires empty tables. The second
    // contact has key 2 and its details have keys 4, 5 and 6.
    qint64 contactPk = 0, detailPk = 0;
    for (int start = 0; start < count; start += kBatch) {
        const int end = std::min(count, start + kBatch);
        // One explicit transaction per batch, to match one save of the store. Without it SQLite
        // would commit after every single row.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (int i = start; i < end; ++i) {
            const Row &r = rows[size_t(i % int(rows.size()))];
            sqlite3_bind_int64(contact, 1, ++contactPk);
            bindText(contact, 2, r.first);
            bindText(contact, 3, r.last);
            bindText(contact, 4, r.normalized);
            // Dates are stored as seconds in a double: 1600000001000 ms becomes 1600000001.0.
            // rawFetch multiplies by 1000 to get back.
            sqlite3_bind_double(contact, 5, double(r.created.toMSecsSinceEpoch()) / 1000.0);
            sqlite3_bind_int64(contact, 6, i);
            sqlite3_step(contact);
            // A stepped statement must be reset before it can be bound again. Old bindings survive
            // a reset, but each pass sets all of them anew.
            sqlite3_reset(contact);
            for (int d = 0; d < 3; ++d) {
                sqlite3_bind_int64(detail, 1, ++detailPk);
                bindText(detail, 2, r.label[d]);
                bindText(detail, 3, r.value[d]);
                sqlite3_bind_int64(detail, 4, d);
                // contactPk still holds the key of the contact inserted just above, which ties the
                // detail to it.
                sqlite3_bind_int64(detail, 5, contactPk);
                sqlite3_step(detail);
                sqlite3_reset(detail);
            }
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // Statements go first, because sqlite3_close refuses to close a connection that still has open
    // ones. The close falls inside the measured time, as it does in storeInsert.
    sqlite3_finalize(contact);
    sqlite3_finalize(detail);
    sqlite3_close(db);
    return timer.seconds();
}

// Fetches all contacts in name order through the store and reports their number through count. The
// clock is read while the store is still open and the objects still exist, so neither closing nor
// clean-up is included.
double storeFetch(const QString &path, qsizetype *count)
{
    StoreHandle h = openStore(path);
    CpuTimer timer;
    FetchRequest request(QStringLiteral("Contact"));
    request.setSortDescriptors({SortDescriptor(QStringLiteral("normalizedName"))});
    const auto objects = h.context->executeFetchRequest(request);
    // Reading a value from every object makes sure each one is really used, and the sum handed to
    // DoNotOptimize keeps the loop from being removed.
    qint64 checksum = 0;
    for (ManagedObject *object : objects)
        checksum += object->value(QStringLiteral("rank")).toLongLong();
    benchmark::DoNotOptimize(checksum);
    *count = objects.size();
    return timer.seconds();
}

// The raw counterpart of storeFetch. It copies every column into Qt types, so that both sides end
// up with usable values in memory and not just a cursor run over the rows.
double rawFetch(const QString &path, qsizetype *count)
{
    sqlite3 *db = rawOpen(path);
    CpuTimer timer;
    // The same query the store runs: its ORDER BY (with the store's text collation) and columns.
    const auto model = benchModel();
    const SqlOrderBy order = compileSortToSql({SortDescriptor(QStringLiteral("normalizedName"))},
                                              *model->entity(QStringLiteral("Contact")), *model);
    // The key as last sort term gives contacts with equal names a fixed order. The column order
    // here is what the indexes 0 to 5 in the loop below rely on.
    const QByteArray sql = QStringLiteral("SELECT t0.pk, t0.\"firstName\", t0.\"lastName\", t0.\"normalizedName\", "
                                          "t0.\"createdAt\", t0.\"rank\" FROM \"Contact\" AS t0 ORDER BY %1, t0.pk")
                               .arg(order.orderBy)
                               .toUtf8();
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, sql.constData(), -1, &s, nullptr);
    struct Fetched
    {
        qint64 pk;
        QString first, last, normalized;
        QDateTime created;
        qint64 rank;
    };
    std::vector<Fetched> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
        Fetched f;
        f.pk = sqlite3_column_int64(s, 0);
        for (int c = 1; c <= 3; ++c) {
            // The text is asked for first, so that the byte count then refers to its UTF-16 form;
            // half of it is the length in QChars. The QString makes a copy, needed because
            // SQLite's buffer does not outlive the next step.
            const void *text = sqlite3_column_text16(s, c);
            QString value(static_cast<const QChar *>(text), sqlite3_column_bytes16(s, c) / 2);
            (c == 1 ? f.first : c == 2 ? f.last : f.normalized) = value;
        }
        f.created = QDateTime::fromMSecsSinceEpoch(qint64(sqlite3_column_double(s, 4) * 1000.0), Qt::UTC);
        f.rank = sqlite3_column_int64(s, 5);
        rows.push_back(std::move(f));
    }
    sqlite3_finalize(s);
    qint64 checksum = 0;
    for (const Fetched &f : rows)
        checksum += f.rank;
    benchmark::DoNotOptimize(checksum);
    *count = qsizetype(rows.size());
    // Read before the close and with the rows still in memory, the same end point as in
    // storeFetch.
    const double seconds = timer.seconds();
    sqlite3_close(db);
    return seconds;
}

// Results in CPU seconds, except peakMb. A zero means that the benchmark did not run, and main
// then prints 0 for its ratio.
struct Figures
{
    double storeInsert = 0, rawInsert = 0, storeFetch = 0, rawFetch = 0, small = 0, large = 0, peakMb = 0;
} g;

std::unique_ptr<QTemporaryDir> g_dir;
std::vector<Row> g_rows;

// Usable only after main has created g_dir.
QString file(const char *name) { return g_dir->filePath(QString::fromLatin1(name)); }

void BM_Memory(benchmark::State &state)
{
    for (auto _ : state) {
        resetPeakRss();
        // The peak just after the reset serves as a floor for the result. Both readings cover the
        // whole process, the prepared rows in g_rows included.
        const long before = peakRssKb();
        // Batches of 1,000 contacts mean that up to 4,000 records are held between two resets,
        // over 250 saves.
        storeInsert(file("million.sqlite"), g_rows, kMillionContacts, true, kMillionBatch);
        const long peak = peakRssKb();
        g.peakMb = double(std::max(peak, before)) / 1024.0;
        state.counters["peak_mb"] = g.peakMb;
    }
}

void BM_Insert(benchmark::State &state)
{
    for (auto _ : state) {
        // The best of five is taken in the loop below, so the benchmark is registered with a
        // single iteration. The start value lies above any real time.
        g.rawInsert = g.storeInsert = 1e9;
        for (int i = 0; i < kRepeats; ++i) {
            const QString raw = file("raw.sqlite"), store = file("store.sqlite");
            // Each run needs an empty database, or the keys of rawInsert would collide with the
            // rows already there. The write-ahead log and shared-memory files go too, since a
            // leftover log must not meet a new database.
            for (const QString &path : {raw, store})
                for (const char *suffix : {"", "-wal", "-shm"})
                    QFile::remove(path + QString::fromLatin1(suffix));
            g.rawInsert = std::min(g.rawInsert, rawInsert(raw, g_rows, kContacts));
            // The store.sqlite of the last run is left in place, because BM_Fetch reads it.
            g.storeInsert = std::min(g.storeInsert, storeInsert(store, g_rows, kContacts));
        }
        state.counters["raw_s"] = g.rawInsert;
        state.counters["store_s"] = g.storeInsert;
    }
}

// Both sides read the store.sqlite that BM_Insert left behind, so this must run after it.
void BM_Fetch(benchmark::State &state)
{
    for (auto _ : state) {
        qsizetype rawCount = 0, storeCount = 0;
        g.rawFetch = g.storeFetch = 1e9;
        for (int i = 0; i < kRepeats; ++i) {
            g.rawFetch = std::min(g.rawFetch, rawFetch(file("store.sqlite"), &rawCount));
            g.storeFetch = std::min(g.storeFetch, storeFetch(file("store.sqlite"), &storeCount));
        }
        // A short result would make a side look fast, so the counts of the last run are checked
        // against the number inserted.
        if (rawCount != kContacts || storeCount != kContacts)
            state.SkipWithError("fetched the wrong number of contacts");
        state.counters["raw_s"] = g.rawFetch;
        state.counters["store_s"] = g.storeFetch;
    }
}

void BM_Scale(benchmark::State &state)
{
    for (auto _ : state) {
        g.small = g.large = 1e9;
        for (int i = 0; i < kRepeats; ++i) {
            const QString small = file("small.sqlite"), large = file("large.sqlite");
            for (const QString &path : {small, large})
                for (const char *suffix : {"", "-wal", "-shm"})
                    QFile::remove(path + QString::fromLatin1(suffix));
            // The same insert at two sizes, 20 transactions against 200. With 0.2 s and 2.2 s the
            // printed ratio would be 11.00, a tenth above linear growth.
            g.small = std::min(g.small, storeInsert(small, g_rows, kSmall));
            g.large = std::min(g.large, storeInsert(large, g_rows, kContacts));
        }
        state.counters["10k_s"] = g.small;
        state.counters["100k_s"] = g.large;
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    g_dir = std::make_unique<QTemporaryDir>();
    // Built once, before any benchmark runs, and shared by all of them. The size must cover
    // kContacts, or the inserts would repeat rows and names.
    g_rows = makeRows(kContacts);
    // Benchmarks run in the order they are registered: the memory run comes before the others have
    // allocated anything, and the insert before the fetch that needs its file.
    benchmark::RegisterBenchmark("store/memory_1M_records", BM_Memory)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("store/insert_100k_contacts", BM_Insert)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("store/fetch_100k_sorted", BM_Fetch)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("store/scale_10k_100k", BM_Scale)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_dir.reset();
    // The check avoids dividing by zero when a command-line filter has left a benchmark out. A
    // store time of 3.0 s against a raw time of 2.0 s prints 1.50.
    std::printf("store-insert-ratio: %.2f\n", g.rawInsert > 0 ? g.storeInsert / g.rawInsert : 0.0);
    std::printf("store-fetch-ratio: %.2f\n", g.rawFetch > 0 ? g.storeFetch / g.rawFetch : 0.0);
    std::printf("store-scale-ratio: %.2f\n", g.small > 0 ? g.large / g.small : 0.0);
    std::printf("store-peak-mb: %.1f\n", g.peakMb);
    return 0;
}
