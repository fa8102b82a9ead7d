// The shared ("ubiquitous") mode of the object store against the same store without it.
// Times are process CPU time, the best of three runs (QUENDEL_BENCH_REPEATS sets another count), like the other store figures; the wall-clock ratio
// of the log writing is printed beside it. A log is not synced on its own: it rides in the store's outbox in its
// save's transaction, and its file (written without a name, or under a hidden one where the file system has no
// such files, and named once the save has committed) costs a file creation and its naming per save, which the
// saves without logs do not pay; that is most of what a logged save costs beyond the plain one.
//
// Figures (printed last):
//   oldstore-log-ratio       10,000 saves (each inserts one contact and edits an earlier one) with transaction
//                            logs, against the same saves without
//   oldstore-log-wall-ratio  the same in wall-clock time
//   oldstore-import-ratio    importing another device's logs of 10,000 contacts (100 logs of 100), against
//                            plain inserts of the same contacts in saves of 100
//   oldstore-turnoff-ratio   turning the shared store off for a journal of 20,000 contacts with 200 MB of
//                            attachments (the record-by-record copy of the store and the copy of every file
//                            back into the local folders), in wall-clock time, against SQLite's backup API
//                            copying the same store file plus `cp -r` of the same files
//   oldstore-turnoff-sync-ratio  the same turn-off against the same copies then synced to the disk, file by
//                            file, as the turn-off puts its copies on the disk before they replace the user's
//
// QUENDEL_BENCH_ATTACHMENT_MB sets the attachment total of the turn-off (default 200).

#include "BenchHome.h"
#include "BenchJournal.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/Settings/QDAlertDisplay.h"
#include "QuendelKit/Settings/SettingsServices.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/DiskSync.h"
#include "platform/core/StandardPaths.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"
#include "platform/store/UbiquitousStore.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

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

// The shared folder as signing in leaves it: without it a shared store writes no log (each waits for it).
void makeContainer(const QString &container)
{
    if (!UbiquitousStore::createIdentityFile(container)) {
        std::fprintf(stderr, "cannot make the shared folder %s\n", qPrintable(container));
        std::exit(1);
    }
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
    // The logs' files are written just after their saves, by the store's publisher: the last of them count too.
    if (auto *ubiquity = h.coordinator->ubiquitousStore())
        ubiquity->waitForPublishing();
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
            // A folder of its own per run: the files of the last run are removed once all runs are over, not just
            // before this one creates as many (a file system that avoids reusing just-freed inodes makes each new
            // file look past them, which no user's save meets).
            const QString container = g_dir->filePath(QStringLiteral("container-logs-%1").arg(r));
            makeContainer(container);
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
        makeContainer(container);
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

// ---- The turn-off ----

constexpr int kTurnOffContacts = 20000;
constexpr int kTurnOffFileMB = 2;
double g_turnOffMs = 1e12, g_baselineMs = 1e12, g_baselineSyncMs = 1e12;

// Nobody to tell in a benchmark.
class SilentAlert : public QDAlertDisplay
{
public:
    void showCoreDataError(const QString &, const platform::core::QDError &) override {}
    void showAlertWithTitle(const QString &, const QString &) override {}
};

class AgreeingWindow : public CoreDataControllerViewDelegate
{
public:
    explicit AgreeingWindow(CoreDataControllerShared *controller) : m_controller(controller) {}
    void askSyncWithNoData() override { m_controller->syncToiCloudFirstTime(); }
    void askSyncWithExistingData() override { m_controller->fetchExistingDataFromiCloud(); }

private:
    CoreDataControllerShared *m_controller;
};

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QByteArray turnOffFileContent(int index)
{
    QByteArray bytes(kTurnOffFileMB * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator random(quint32(index + 1));
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes;
}

// SQLite's own copy of a store file, page by page.
bool sqliteBackup(const QString &source, const QString &target)
{
    sqlite3 *from = nullptr;
    sqlite3 *to = nullptr;
    bool ok = sqlite3_open_v2(source.toUtf8().constData(), &from, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_open_v2(target.toUtf8().constData(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_backup *backup = sqlite3_backup_init(to, "main", from, "main");
        ok = backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
        if (backup)
            ok = sqlite3_backup_finish(backup) == SQLITE_OK && ok;
    }
    sqlite3_close(from);
    sqlite3_close(to);
    return ok;
}

// A journal on the shared store, then its turn-off; then the plain copies of the same store and files.
bool runTurnOff(int attachmentMB)
{
    const QString home = g_dir->filePath(QStringLiteral("home"));
    const QString container = g_dir->filePath(QStringLiteral("container"));
    QDir().mkpath(container);
    if (!platform::store::UbiquitousStore::createIdentityFile(container))
        return false;
    SettingsEnvironment::setUbiquityContainerFolder(container);
    QDAlertDisplay::setSharedAlert(std::make_shared<SilentAlert>());
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    settings.initAttachmentsDirectory();
    settings.addValuesToPlist();
    auto controller = std::make_shared<CoreDataControllerMac>([] {});
    const int files = std::max(1, attachmentMB / kTurnOffFileMB);
    if (!fillBenchJournal(controller, kTurnOffContacts, files, [](int i) {
            return BenchAttachment{QStringLiteral("attachment-%1.bin").arg(i), turnOffFileContent(i)};
        }))
        return false;
    auto window = std::make_shared<AgreeingWindow>(controller.get());
    controller->setViewDelegate(window);
    // Each round switches the journal on into an emptied folder, then turns it off; the best round counts.
    for (int r = 0; r < repeats(); ++r) {
        for (const char *item : {"QuendelLogs", "FileAttachmentsCloud", "PersonImageReferencesCloud"})
            QDir(QDir(container).filePath(QString::fromLatin1(item))).removeRecursively();
        QFile::remove(QDir(container).filePath(QStringLiteral("Configuration.plist")));
        controller->turnOnCloudInAppForEventChange(false);
        if (!waitFor([] { return iCloudEnabledInApp(); }, 1800000)) {
            std::fprintf(stderr, "bench_oldstore: the switch-on did not end\n");
            return false;
        }
        waitFor([] { return false; }, 500);

        bool done = false;
        platform::core::QDError error;
        QElapsedTimer timer;
        timer.start();
        controller->turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(false, [&](const platform::core::QDError &e) {
            error = e;
            done = true;
        });
        if (!waitFor([&] { return done; }, 1800000) || !error.isNull()) {
            std::fprintf(stderr, "bench_oldstore: the turn-off failed: %s\n", qPrintable(error.toString()));
            return false;
        }
        g_turnOffMs = std::min(g_turnOffMs, double(timer.nsecsElapsed()) / 1e6);
        if (QDir(settings.localFileAttachmentsDirectoryURL().toLocalFile()).entryList(QDir::Files).size() != files)
            return false;
        waitFor([] { return false; }, 300);
    }

    const QString sharedStore = QDir(platform::core::StandardPaths::dataFolder()).filePath(CoreDataControllerShared::UbiquitousStoreFileName);
    for (int r = 0; r < repeats(); ++r) {
        const QString work = g_dir->filePath(QStringLiteral("baseline"));
        QDir(work).removeRecursively();
        QDir().mkpath(work);
        QElapsedTimer baseline;
        baseline.start();
        if (!sqliteBackup(sharedStore, QDir(work).filePath(QStringLiteral("copy.sqlite"))))
            return false;
        QProcess cp;
        cp.start(QStringLiteral("cp"), {QStringLiteral("-r"), QDir(container).filePath(QStringLiteral("FileAttachmentsCloud")),
                                        QDir(container).filePath(QStringLiteral("PersonImageReferencesCloud")), work});
        if (!cp.waitForFinished(600000) || cp.exitCode() != 0)
            return false;
        const double copiedMs = double(baseline.nsecsElapsed()) / 1e6;
        g_baselineMs = std::min(g_baselineMs, copiedMs);
        QElapsedTimer synced;
        synced.start();
        QDirIterator copies(work, QDir::Files, QDirIterator::Subdirectories);
        while (copies.hasNext()) {
            if (!platform::core::syncFileToDisk(copies.next()))
                return false;
        }
        g_baselineSyncMs = std::min(g_baselineSyncMs, copiedMs + double(synced.nsecsElapsed()) / 1e6);
    }
    controller.reset();
    (void)home;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    g_dir = std::make_unique<QTemporaryDir>();
    // A private home for the turn-off's journal, so nothing touches the user's files.
    useBenchHome(g_dir->filePath(QStringLiteral("home")));
    QApplication app(argc, argv);
    benchmark::RegisterBenchmark("oldstore/saves_with_logs_10k", BM_Logs)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("oldstore/import_10k_records", BM_Import)->Iterations(1)->Unit(benchmark::kSecond);
    const int attachmentMB = qEnvironmentVariableIsSet("QUENDEL_BENCH_ATTACHMENT_MB")
                                 ? qEnvironmentVariableIntValue("QUENDEL_BENCH_ATTACHMENT_MB")
                                 : 200;
    benchmark::RegisterBenchmark("oldstore/turn_off_20k_contacts", [attachmentMB](benchmark::State &state) {
        for (auto _ : state) {
            if (!runTurnOff(attachmentMB))
                state.SkipWithError("the turn-off could not be measured");
            state.counters["turnoff_ms"] = g_turnOffMs;
            state.counters["baseline_ms"] = g_baselineMs;
        }
    })->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_dir.reset();
    std::printf("oldstore-log-ratio: %.2f\n", g.plainSaves > 0 ? g.loggedSaves / g.plainSaves : 0.0);
    std::printf("oldstore-log-wall-ratio: %.2f\n", g.plainSavesWall > 0 ? g.loggedSavesWall / g.plainSavesWall : 0.0);
    std::printf("oldstore-import-ratio: %.2f\n", g.plainInserts > 0 ? g.import / g.plainInserts : 0.0);
    std::printf("attachment-mb: %d\n", attachmentMB);
    std::printf("oldstore-turnoff-ms: %.1f\n", g_turnOffMs);
    std::printf("oldstore-turnoff-baseline-ms: %.1f\n", g_baselineMs);
    std::printf("oldstore-turnoff-ratio: %.2f\n", g_baselineMs > 0 && g_baselineMs < 1e12 ? g_turnOffMs / g_baselineMs : 0.0);
    std::printf("oldstore-turnoff-sync-baseline-ms: %.1f\n", g_baselineSyncMs);
    std::printf("oldstore-turnoff-sync-ratio: %.2f\n",
                g_baselineSyncMs > 0 && g_baselineSyncMs < 1e12 ? g_turnOffMs / g_baselineSyncMs : 0.0);
    return 0;
}
