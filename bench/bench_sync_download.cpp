// The whole-database download of a device that joins CloudSync, against the least any download must do with
// the same records: read them from the service in its own query pages, and insert them into the store.
// Same cloud, same run, best of three; on the embedded cloud file and on a PostgreSQL server (the tests'
// throwaway one, when the tests are built beside the benchmark).
//
// Figures (printed last):
//   sync-download-ratio   10,000 records (2,000 contacts and 8,000 log entries, each log naming its contact)
//                         downloaded by the engine into an empty store (records, references, saves in steps,
//                         the change token), until the main context holds them and the contacts list, read
//                         off the main thread as the window reads it, lists every contact; against the
//                         service's query pages of the same records plus plain store inserts of them in one
//                         save per page. Per backing (-sqlite, -postgresql) and the larger of the two
//   sync-incremental-10k-seconds
//                         a device holding that journal fetches 10,000 records another device changed (every
//                         contact and log entry, new values), by the incremental sync, until the journal on the
//                         main thread holds them (its merge and the notifications to the views have run)
//   sync-incremental-ratio
//                         that time against the download of the same 10,000 records into an empty store
//   sync-main-thread-longest-ms
//                         the longest the main thread stood still in one turn, over every download and the
//                         incremental sync
//   sync-download-20k-seconds, sync-download-peak-mb
//                         on the embedded cloud file, a first download of 20,000 contacts, 100,000 log
//                         entries and 20,000 attachment records (their files already on the disk), until the
//                         contacts list lists them; and the peak resident memory of the process meanwhile
//                         (bar 300 MB)

#include "BenchMemory.h"

#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDownloadDatabaseOperation.h"
#include "QuendelKit/QuendelModel.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "Classes/CoreDataControllerShared.h"
#include "Mac/Contacts/ContactsListDisplaySource.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/core/Dispatch.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/ProcessMemory.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#ifdef QUENDEL_BENCH_POSTGRES
#include "tests/platform/cloud/PostgresTestCluster.h"
#endif

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

// QUENDEL_BENCH_CONTACTS changes the size, to see how the times grow.
const int kContacts = qEnvironmentVariableIsSet("QUENDEL_BENCH_CONTACTS") ? qEnvironmentVariableIntValue("QUENDEL_BENCH_CONTACTS") : 2000;
constexpr int kLogsPerContact = 4;
constexpr int kRepeats = 3;

std::unique_ptr<QTemporaryDir> g_dir;
QString g_folder; // the stores of the backing being measured
std::shared_ptr<platform::cloud::CloudService> g_cloud;
std::shared_ptr<platform::core::DispatchQueue> g_filterQueue;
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
    into->addPersistentStore(platform::store::StoreType::SQLite, QDir(g_folder).filePath(name));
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

// Each measure starts with the memory the one before freed given back to the system: otherwise whichever runs
// second finds its pages already there, and the baseline's time depends on what ran before it.
void startsAfresh()
{
    malloc_trim(0);
}

double engineDownload(int round, platform::store::ContextPtr *kept = nullptr,
                      std::shared_ptr<platform::store::StoreCoordinator> *keptCoordinator = nullptr,
                      int contacts = kContacts)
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
    startsAfresh();
    QElapsedTimer timer;
    timer.start();
    queue.addOperation(operation);
    // The main thread answers the merges at once, as the application's event loop does; the download ends
    // when the main thread has taken its closing contact list and the contacts list, told of it as the
    // window is, lists every contact.
    ContactsListDisplaySource list;
    list.setFilterQueue(g_filterQueue);
    list.setManagedObjectContext(context);
    bool listed = false;
    platform::core::ScopedObserver closing(QDCloudKitOperationsBase::PersonCloudChangeNotification, nullptr,
                                           [&](const platform::core::Notification &) {
                                               list.reloadContentInBackground([&listed] { listed = true; });
                                           });
    runMainLoopUntil([&] { return listed; });
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (list.arrangedObjects().size() != contacts)
        clean = false;
    // The files of attachments follow by themselves, after the records; the operation ends with them.
    runMainLoopUntil([&] { return operation->isFinished(); });
    g_downloaded = clean ? operation->createdObjects().size() : -1;
    return seconds;
}

double plainDownload(int round)
{
    std::shared_ptr<platform::store::StoreCoordinator> coordinator;
    auto context = emptyStore(QStringLiteral("plain-%1.sqlite").arg(round), coordinator);
    startsAfresh();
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

constexpr int kLargeContacts = 20000;
constexpr int kLargeLogsPerContact = 5;

// The other device's large journal, sent a thousand contacts at a time (with their logs and an attachment
// each, whose file is on the disk already), so that filling the cloud holds little of it at once.
bool fillLargeCloud()
{
    std::shared_ptr<platform::store::StoreCoordinator> coordinator;
    platform::store::ContextPtr source = emptyStore(QStringLiteral("large-source.sqlite"), coordinator);
    if (!g_cloud->saveZones(platform::cloud::DatabaseScope::Private, {zone()}).error.isNull())
        return false;
    const QByteArray bytes(2048, 'a');
    for (int start = 0; start < kLargeContacts; start += 1000) {
        QList<NSManagedObjectQDBase *> objects;
        for (int i = start; i < std::min(start + 1000, kLargeContacts); ++i) {
            auto *person = dynamic_cast<Person *>(source->insertNewObject(Person::EntityName));
            person->setFirstName(QStringLiteral("First%1").arg(i));
            person->setLastName(QStringLiteral("Last%1").arg(i));
            person->remakeDisplayName();
            person->remakeSortingName();
            objects << person;
            for (int l = 0; l < kLargeLogsPerContact; ++l) {
                auto *log = dynamic_cast<Log *>(source->insertNewObject(Log::EntityName));
                log->setPerson(person);
                log->setLogNote(QStringLiteral("Note %1 of %2, about the meeting and what was agreed").arg(l).arg(i));
                objects << log;
            }
            auto *attachment = dynamic_cast<FileAttachments *>(source->insertNewObject(FileAttachments::EntityName));
            const QString name = QStringLiteral("file-%1.txt").arg(i);
            attachment->setFileName(name);
            attachment->setPerson(person);
            QFile file(SharedSettingController::sharedSettings().pathForAttachmentWithName(name));
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
                return false;
            objects << attachment;
        }
        if (!source->save() || !sendRecords(objects))
            return false;
        source->reset();
    }
    return true;
}

struct Figures
{
    double engine = 0, plain = 0, incremental = 0;
    bool measured = false;
};

bool measureBacking(const QString &name, const QString &url, Figures &figures)
{
    platform::core::QDError error;
    auto opened = platform::cloud::CloudServiceFactory::open(url, {}, &error);
    if (!opened) {
        std::fprintf(stderr, "%s: cannot open the cloud: %s\n", qPrintable(name), qPrintable(error.toString()));
        return false;
    }
    g_cloud = opened;
    g_folder = g_dir->filePath(name);
    QDir().mkpath(g_folder);
    QDCloudKitDatabaseInformation::setDefaultContainer(opened);
    std::printf("%s\n", qPrintable(name));
    if (!fillCloud()) {
        std::fprintf(stderr, "%s: cannot fill the cloud\n", qPrintable(name));
        return false;
    }
    double engine = 1e9, plain = 1e9;
    for (int round = 0; round < kRepeats; ++round) {
        const double e = engineDownload(round), p = plainDownload(round);
        std::printf("  round %d: engine %.3f s, plain %.3f s\n", round, e, p);
        engine = std::min(engine, e);
        plain = std::min(plain, p);
    }
    std::printf("  records downloaded by the engine: %d of %d\n", g_downloaded, kContacts * (1 + kLogsPerContact));
    figures.engine = engine;
    figures.plain = plain;
    figures.incremental = incrementalSync();
    std::printf("  incremental sync took every change: %s\n", g_incrementalWhole ? "yes" : "NO");
    figures.measured = g_downloaded == kContacts * (1 + kLogsPerContact) && g_incrementalWhole;
    g_source.reset();
    g_sourceCoordinator.reset();
    g_sourceObjects.clear();
    QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
    g_cloud.reset();
    return figures.measured;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

} // namespace

int main(int argc, char **argv)
{
    // The allocator set up as the application's main sets it up.
    platform::core::setUpProcessMemory();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    g_dir = std::make_unique<QTemporaryDir>();
    platform::core::UserDefaults::setStandardUserDefaults(
        std::make_shared<platform::core::UserDefaults>(g_dir->filePath(QStringLiteral("defaults.ini"))));
    SharedSettingController::sharedSettings().initAttachmentsDirectory();
    g_model = QuendelModel::create();
    g_filterQueue = platform::core::DispatchQueue::serial(CoreDataControllerShared::FilterMainQueueLabel);

    Figures sqlite, postgres;
    const bool sqliteMeasured = qEnvironmentVariableIsSet("QUENDEL_BENCH_LARGE_ONLY") ||
        measureBacking(QStringLiteral("SQLite"), QStringLiteral("sqlite:") + g_dir->filePath("cloud.sqlite"), sqlite);
#ifdef QUENDEL_BENCH_POSTGRES
    QString why;
    if (qEnvironmentVariableIsSet("QUENDEL_BENCH_LARGE_ONLY"))
        ;
    else if (auto *cluster = quendel::test::PostgresTestCluster::shared(&why))
        measureBacking(QStringLiteral("PostgreSQL"), cluster->accountURL(QStringLiteral("bench_sync_download")), postgres);
    else
        std::printf("PostgreSQL not measured: %s\n", qPrintable(why));
    quendel::test::PostgresTestCluster::stopShared();
#else
    std::printf("PostgreSQL not measured: built without the tests' server\n");
#endif

    // The large journal, on the embedded cloud file; the filling's memory is given back before the peak is
    // taken again.
    double largeSeconds = 0, peakMb = 0;
    int largeDownloaded = 0;
    {
        platform::core::QDError error;
        g_cloud = platform::cloud::CloudServiceFactory::open(QStringLiteral("sqlite:") + g_dir->filePath("large.sqlite"), {}, &error);
        g_folder = g_dir->filePath(QStringLiteral("large"));
        QDir().mkpath(g_folder);
        QDCloudKitDatabaseInformation::setDefaultContainer(g_cloud);
        if (g_cloud && !qEnvironmentVariableIsSet("QUENDEL_BENCH_SMALL_ONLY") && fillLargeCloud()) {
            malloc_trim(0);
            resetPeakRss();
            largeSeconds = engineDownload(200, nullptr, nullptr, kLargeContacts);
            peakMb = double(peakRssKb()) / 1024.0;
            largeDownloaded = g_downloaded;
        }
        QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
        g_cloud.reset();
    }

    const auto line = [](const char *figure, double value) { std::printf("%s: %.3f\n", figure, value); };
    line("sync-download-engine-seconds-sqlite", sqlite.engine);
    line("sync-download-plain-seconds-sqlite", sqlite.plain);
    line("sync-download-engine-seconds-postgresql", postgres.engine);
    line("sync-download-plain-seconds-postgresql", postgres.plain);
    const double downloadSqlite = ratio(sqlite.engine, sqlite.plain);
    const double downloadPostgres = ratio(postgres.engine, postgres.plain);
    std::printf("sync-download-ratio-sqlite: %.2f\n", downloadSqlite);
    std::printf("sync-download-ratio-postgresql: %.2f\n", downloadPostgres);
    std::printf("sync-download-ratio: %.2f (bar 2)\n", std::max(downloadSqlite, downloadPostgres));
    std::printf("sync-incremental-10k-seconds-sqlite: %.3f\n", sqlite.incremental);
    std::printf("sync-incremental-10k-seconds-postgresql: %.3f\n", postgres.incremental);
    std::printf("sync-incremental-ratio-sqlite: %.2f\n", ratio(sqlite.incremental, sqlite.engine));
    std::printf("sync-incremental-ratio-postgresql: %.2f\n", ratio(postgres.incremental, postgres.engine));
    std::printf("sync-incremental-ratio: %.2f\n",
                std::max(ratio(sqlite.incremental, sqlite.engine), ratio(postgres.incremental, postgres.engine)));
    std::printf("sync-main-thread-longest-ms: %lld\n", static_cast<long long>(g_longestTurnMs));
    std::printf("records of the large download: %d of %d\n", largeDownloaded,
                kLargeContacts * (2 + kLargeLogsPerContact));
    std::printf("sync-download-20k-seconds: %.3f\n", largeSeconds);
    std::printf("sync-download-peak-mb: %.1f (bar 300)\n", peakMb);
    return sqliteMeasured ? 0 : 1;
}
