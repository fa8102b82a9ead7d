// The shared ("ubiquitous") mode of the object store against the same store without it.
// Times are process CPU time, the best of three runs (QUENDEL_BENCH_REPEATS sets another count), like the other store figures; the wall-clock ratio
// of the log writing (which syncs every log to the disk) is printed beside it.
//
// Figures (printed last):
//   oldstore-log-ratio       10,000 saves (each inserts one contact and edits an earlier one) with transaction
//                            logs, against the same saves without
//   oldstore-log-wall-ratio  the same in wall-clock time
//   oldstore-import-ratio    importing another device's logs of 10,000 contacts (100 logs of 100), against
//                            plain inserts of the same contacts in saves of 100

#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"
#include "platform/store/UbiquitousStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <memory>

using namespace platform::store;

namespace {

struct CpuTimer
{
    double start = now();
    static double now()
    {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
    double seconds() const { return now() - start; }
};

// QUENDEL_BENCH_REPEATS runs each measure more often (for a profiler).
int repeats()
{
    const int n = qEnvironmentVariableIntValue("QUENDEL_BENCH_REPEATS");
    return n > 0 ? n : 3;
}
constexpr int kSaves = 10000;
constexpr int kRecords = 10000;
constexpr int kImportBatch = 100;

std::shared_ptr<ManagedObjectModel> benchModel()
{
    auto model = std::make_shared<ManagedObjectModel>(QStringLiteral("Bench"), 1);
    EntityDescription contact(QStringLiteral("Contact"));
    contact.addAttribute({.name = QStringLiteral("cloudKitID"), .type = AttributeType::String, .indexed = true});
    contact.addAttribute({.name = QStringLiteral("firstName"), .type = AttributeType::String});
    contact.addAttribute({.name = QStringLiteral("lastName"), .type = AttributeType::String});
    contact.addAttribute({.name = QStringLiteral("note"), .type = AttributeType::String});
    contact.addAttribute({.name = QStringLiteral("createdAt"), .type = AttributeType::Date});
    contact.addAttribute({.name = QStringLiteral("rank"), .type = AttributeType::Integer64});
    model->addEntity(std::move(contact));
    return model;
}

struct Handle
{
    std::shared_ptr<StoreCoordinator> coordinator;
    ContextPtr context;
};

std::unique_ptr<QTemporaryDir> g_dir;

Handle open(const QString &name, const QString &device = {}, const QString &container = {})
{
    const QString path = g_dir->filePath(name);
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QString::fromLatin1(suffix));
    Handle h;
    h.coordinator = std::make_shared<StoreCoordinator>(benchModel());
    StoreOptions options;
    if (!device.isEmpty()) {
        options.ubiquity.contentName = QStringLiteral("iCloudData");
        options.ubiquity.containerPath = container;
        options.ubiquity.deviceID = device;
    }
    platform::core::QDError error;
    if (!h.coordinator->addPersistentStore(StoreType::SQLite, path, options, &error)) {
        std::fprintf(stderr, "cannot open store: %s\n", qPrintable(error.toString()));
        std::exit(1);
    }
    h.context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
    h.context->setPersistentStoreCoordinator(h.coordinator);
    return h;
}

ManagedObject *insertContact(const ContextPtr &context, int i)
{
    ManagedObject *c = context->insertNewObject(QStringLiteral("Contact"));
    c->setValue(QStringLiteral("cloudKitID"), QStringLiteral("contact-%1").arg(i));
    c->setValue(QStringLiteral("firstName"), QStringLiteral("First%1").arg(i % 977));
    c->setValue(QStringLiteral("lastName"), QStringLiteral("Last%1").arg(i));
    c->setValue(QStringLiteral("createdAt"), QDateTime::fromMSecsSinceEpoch(1600000000000LL + i * 1000LL, Qt::UTC));
    c->setValue(QStringLiteral("rank"), qint64(i));
    return c;
}

void save(const ContextPtr &context)
{
    platform::core::QDError error;
    if (!context->save(&error)) {
        std::fprintf(stderr, "save failed: %s\n", qPrintable(error.toString()));
        std::exit(1);
    }
}

// 10,000 saves: each inserts a contact and writes a note on one saved before.
void runSaves(Handle &h, double *cpu, double *wall)
{
    std::vector<ManagedObject *> saved;
    saved.reserve(kSaves);
    QElapsedTimer elapsed;
    elapsed.start();
    CpuTimer timer;
    for (int i = 0; i < kSaves; ++i) {
        saved.push_back(insertContact(h.context, i));
        if (i > 0)
            saved[size_t((i * 7919) % i)]->setValue(QStringLiteral("note"), QStringLiteral("note %1").arg(i));
        save(h.context);
    }
    *cpu = timer.seconds();
    *wall = double(elapsed.nsecsElapsed()) / 1e9;
}

struct Figures
{
    double plainSaves = 1e9, loggedSaves = 1e9, plainSavesWall = 1e9, loggedSavesWall = 1e9;
    double plainInserts = 1e9, import = 1e9;
} g;

void BM_Logs(benchmark::State &state)
{
    for (auto _ : state) {
        for (int r = 0; r < repeats(); ++r) {
            const QString container = g_dir->filePath(QStringLiteral("container-logs"));
            QDir(container).removeRecursively();
            double cpu = 0, wall = 0;
            {
                Handle plain = open(QStringLiteral("plain.sqlite"));
                runSaves(plain, &cpu, &wall);
            }
            g.plainSaves = std::min(g.plainSaves, cpu);
            g.plainSavesWall = std::min(g.plainSavesWall, wall);
            {
                Handle logged = open(QStringLiteral("logged.sqlite"), QStringLiteral("devA"), container);
                runSaves(logged, &cpu, &wall);
            }
            g.loggedSaves = std::min(g.loggedSaves, cpu);
            g.loggedSavesWall = std::min(g.loggedSavesWall, wall);
        }
        state.counters["plain_s"] = g.plainSaves;
        state.counters["logged_s"] = g.loggedSaves;
    }
}

void BM_Import(benchmark::State &state)
{
    for (auto _ : state) {
        const QString container = g_dir->filePath(QStringLiteral("container-import"));
        QDir(container).removeRecursively();
        {
            // Another device's logs, made once.
            Handle source = open(QStringLiteral("source.sqlite"), QStringLiteral("devA"), container);
            for (int i = 0; i < kRecords; ++i) {
                insertContact(source.context, i);
                if ((i + 1) % kImportBatch == 0) {
                    save(source.context);
                    source.context->reset();
                }
            }
        }
        for (int r = 0; r < repeats(); ++r) {
            {
                Handle plain = open(QStringLiteral("inserts.sqlite"));
                CpuTimer timer;
                for (int i = 0; i < kRecords; ++i) {
                    insertContact(plain.context, i);
                    if ((i + 1) % kImportBatch == 0) {
                        save(plain.context);
                        plain.context->reset();
                    }
                }
                g.plainInserts = std::min(g.plainInserts, timer.seconds());
            }
            {
                Handle importer = open(QStringLiteral("imported.sqlite"), QStringLiteral("devB"), container);
                CpuTimer timer;
                const UbiquitousImportReport report = importer.coordinator->ubiquitousStore()->importNow();
                g.import = std::min(g.import, timer.seconds());
                if (report.logsApplied != kRecords / kImportBatch)
                    state.SkipWithError("the import did not apply every log");
            }
        }
        state.counters["inserts_s"] = g.plainInserts;
        state.counters["import_s"] = g.import;
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    g_dir = std::make_unique<QTemporaryDir>();
    benchmark::RegisterBenchmark("oldstore/saves_with_logs_10k", BM_Logs)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("oldstore/import_10k_records", BM_Import)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_dir.reset();
    std::printf("oldstore-log-ratio: %.2f\n", g.plainSaves > 0 ? g.loggedSaves / g.plainSaves : 0.0);
    std::printf("oldstore-log-wall-ratio: %.2f\n", g.plainSavesWall > 0 ? g.loggedSavesWall / g.plainSavesWall : 0.0);
    std::printf("oldstore-import-ratio: %.2f\n", g.plainInserts > 0 ? g.import / g.plainInserts : 0.0);
    return 0;
}
