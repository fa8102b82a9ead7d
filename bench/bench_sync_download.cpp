// The whole-database download of a device that joins CloudSync, against the least any download must do with
// the same records: read them from the service in its own query pages, and insert them into the store.
// Same cloud file, same run, best of three.
//
// Figure (printed last):
//   sync-download-ratio   10,000 records (2,000 contacts and 8,000 log entries, each log naming its contact)
//                         downloaded by the engine into an empty store (records, references, saves in steps,
//                         the change token) against the service's query pages of the same records plus plain
//                         store inserts of them in one save per page

#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDownloadDatabaseOperation.h"
#include "QuendelKit/QuendelModel.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

constexpr int kContacts = 2000;
constexpr int kLogsPerContact = 4;
constexpr int kRepeats = 3;

std::unique_ptr<QTemporaryDir> g_dir;
std::shared_ptr<platform::cloud::CloudService> g_cloud;
std::shared_ptr<const platform::store::ManagedObjectModel> g_model;
double g_engine = 0, g_plain = 0;
int g_downloaded = 0;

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
bool fillCloud()
{
    std::shared_ptr<platform::store::StoreCoordinator> coordinator;
    auto source = emptyStore(QStringLiteral("source.sqlite"), coordinator);
    QList<NSManagedObjectQDBase *> objects;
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

double engineDownload(int round)
{
    std::shared_ptr<platform::store::StoreCoordinator> coordinator;
    auto context = emptyStore(QStringLiteral("engine-%1.sqlite").arg(round), coordinator);
    auto operation = QDCloudKitDownloadDatabaseOperation::initWithMainContext(
        context, QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase());
    bool clean = false;
    operation->setDownloadCompletionHandler([&](const QList<platform::core::QDError> &errors, quint64) { clean = errors.isEmpty(); });
    platform::core::OperationQueue queue;
    QElapsedTimer timer;
    timer.start();
    queue.addOperation(operation);
    // The main thread answers the merges at once, as the application's event loop does.
    while (!operation->isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("records downloaded by the engine: %d of %d\n", g_downloaded, kContacts * (1 + kLogsPerContact));
    std::printf("sync-download-engine-seconds: %.3f\n", g_engine);
    std::printf("sync-download-plain-seconds: %.3f\n", g_plain);
    std::printf("sync-download-ratio: %.2f\n", g_plain > 0 ? g_engine / g_plain : 0.0);
    QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
    return 0;
}
