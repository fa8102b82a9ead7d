// Writing "OutgoingQueue.txt" (the outgoing change queue as the diagnostic e-mail attaches it) for 50,000
// queue rows, against a plain QTextStream write of the same lines from the same fetched rows, in the same run.
//
// Figures (printed last; best of the repetitions):
//   outgoing-dump-ms      the dump: fetch in the queue's order, format every row, write the file
//   outgoing-plain-ms     the same fetch and lines, written through a QTextStream to a plain file
//   outgoing-dump-ratio   outgoing-dump-ms / outgoing-plain-ms

#include "BenchHome.h"

#include "QuendelKit/Entities/FieldFormatters.h"
#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/QuendelModel.h"

#include "platform/core/KeyedArchive.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/SortDescriptor.h"
#include "platform/store/StoreCoordinator.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTextStream>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

namespace {

// Main opens a SQLite store under a temporary home, fills the queue once, then runs the dump and
// the plain write in turn over the same saved rows. Both sides share one context, which each
// resets before its clock starts, and each keeps only its fastest run in a global that main prints
// at the end. The row count has to stay a multiple of 5,000: fillQueue saves only at full batches
// and its closing reset drops whatever is still unsaved.
constexpr int kRows = 50000;

platform::store::ContextPtr g_context;
QString g_plainPath;
// The start values are far above any real run, so the first measurement always replaces them.
double g_dumpMs = 1e12, g_plainMs = 1e12;

void fillQueue()
{
    const QDateTime start(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC);
    // Archived once and shared by the update rows, so filling does not encode the same list again
    // for each.
    const QByteArray keys = platform::core::KeyedArchive::archive(
        QVariantMap{{QDCloudProcessItem::ChangedKeysKey, QVariant(QStringList{"firstName", "lastName", "logs"})}});
    for (int i = 0; i < kRows; ++i) {
        auto *row = g_context->insertNewObject<QDCloudProcessItem>(QDCloudProcessItem::EntityName);
        row->setObjectTableName(QStringLiteral("Person"));
        // Zero-padded to eight digits: row 42 becomes Person.00000042.
        row->setObjectCloudID(QStringLiteral("Person.%1").arg(i, 8, 10, QLatin1Char('0')));
        row->setOperationType(i % 3);
        // Every fifth row is Initial, which gives 10,000 of them against 40,000 Finished, so the
        // sort by status has two groups to separate.
        row->setOperationStatus(i % 5 == 0 ? QDCloudProcessItem::Initial : QDCloudProcessItem::Finished);
        // One second apart, so no two rows share a date and the order within a status is fully
        // determined.
        row->setDateCreated(start.addSecs(i));
        if (i % 3 == QDCloudProcessItem::Update)
            row->setProperties(keys);
        // True at i = 4999, 9999 and so on up to 49999, ten saves in all. The reset after each
        // keeps the context from holding all the rows at once; row must not be used past it.
        if (i % 5000 == 4999) {
            platform::core::QDError error;
            if (!g_context->save(&error))
                std::fprintf(stderr, "save failed: %s\n", qPrintable(error.toString()));
            g_context->reset();
        }
    }
    g_context->reset();
}

// The plain write: the same request, the same line for each row, one QTextStream to one file.
void plainWrite()
{
    platform::store::FetchRequest request = QDCloudProcessItem::fetchRequest();
    // Status ascending, then newest first: the Initial rows start with i = 49995, then 49990.
    request.setSortDescriptors({platform::store::SortDescriptor(QStringLiteral("operationStatus"), true),
                                platform::store::SortDescriptor(QStringLiteral("dateCreated"), false)});
    const QList<platform::store::ManagedObject *> rows = g_context->executeFetchRequest(request);
    QFile file(g_plainPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    // Declared after the file, so it is destroyed first and flushes its buffer while the file is
    // still open.
    QTextStream out(&file);
    const QLocale locale;
    bool first = true;
    for (platform::store::ManagedObject *object : rows) {
        const auto *row = static_cast<const QDCloudProcessItem *>(object);
        const QDateTime created = row->dateCreated();
        const QString date = DateFormatter::mediumDate(created, locale) + QStringLiteral(", ") +
                             locale.toString(created.toLocalTime().time(), QLocale::ShortFormat);
        // The newline goes before each line but the first, so the file does not end with one.
        if (!first)
            out << '\n';
        first = false;
        // Only updates list their changed keys, joined without spaces, as in
        // [firstName,lastName,logs].
        if (row->operationType() == QDCloudProcessItem::Update)
            out << date << ": " << row->objectCloudID() << " - " << row->itemTypeString() << " - ["
                << row->changedKeys().join(QLatin1Char(',')) << ']';
        else
            out << date << ": " << row->objectCloudID() << " - " << row->itemTypeString();
    }
}

void BM_Dump(benchmark::State &state)
{
    for (auto _ : state) {
        // Drops the objects of the run before, so the fetch starts from an emptied context; it
        // stays outside the timed part.
        g_context->reset();
        QElapsedTimer timer;
        timer.start();
        const QString path = QDCloudProcessItem::dumpProcessItemsToFilePathWithMOC(g_context.get());
        g_dumpMs = std::min(g_dumpMs, double(timer.nsecsElapsed()) / 1e6);
        benchmark::DoNotOptimize(path);
    }
}

void BM_Plain(benchmark::State &state)
{
    for (auto _ : state) {
        g_context->reset();
        QElapsedTimer timer;
        timer.start();
        plainWrite();
        // Read after plainWrite has returned, so the final flush and the closing of the file are
        // counted.
        g_plainMs = std::min(g_plainMs, double(timer.nsecsElapsed()) / 1e6);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Declared first so that it is destroyed last: the folder holds the store and must outlast the
    // coordinator.
    QTemporaryDir home;
    useBenchHome(home.path());
    QCoreApplication app(argc, argv);
    auto model = QuendelModel::create();
    auto coordinator = std::make_shared<platform::store::StoreCoordinator>(model);
    platform::core::QDError error;
    if (!coordinator->addPersistentStore(platform::store::StoreType::SQLite, QDir(home.path()).filePath("queue.sqlite"),
                                         {}, &error)) {
        std::fprintf(stderr, "cannot open the store: %s\n", qPrintable(error.toString()));
        return 1;
    }
    g_context = platform::store::ManagedObjectContext::create(platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    g_context->setPersistentStoreCoordinator(coordinator);
    g_plainPath = QDir(home.path()).filePath(QStringLiteral("plain.txt"));
    fillQueue();

    benchmark::Initialize(&argc, argv);
    // Alternating, so neither side alone profits from a warm cache.
    for (int round = 0; round < 3; ++round) {
        // Each registration is a single pass, and they run in the order registered: dump, plain,
        // three times over.
        benchmark::RegisterBenchmark("outgoing/dump_50k_rows", BM_Dump)->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("outgoing/plain_50k_rows", BM_Plain)->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("outgoing-dump-ms: %.1f\n", g_dumpMs);
    std::printf("outgoing-plain-ms: %.1f\n", g_plainMs);
    std::printf("outgoing-dump-ratio: %.2f\n", g_plainMs > 0 ? g_dumpMs / g_plainMs : 0.0);
    // Released here rather than at static destruction, when the application object and the
    // temporary folder would already be gone.
    g_context.reset();
    return 0;
}
