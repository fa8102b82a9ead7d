// A CSV report of 100,000 logs against writing the same rows with a plain text stream.
//
// Figures (printed last):
//   report-csv-ratio  fetching the logs, building the report's CSV text (every cell escaped) and writing
//                     the file, against the same fetch and the same cells written unescaped through a text
//                     stream (best of five each)

#include "BenchHome.h"
#include "Classes/Reports/ReportingController.h"

#include "QuendelKit/Entities/ExportText.h"
#include "QuendelKit/Entities/Log.h"
#include "QuendelKit/Entities/LogTitle.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/QuendelModel.h"

#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/SortDescriptor.h"
#include "platform/store/StoreCoordinator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// makeStore fills one store with this many logs, and both benchmarks fetch and write all of them.
// Log i goes to contact i % kContacts, so each of the 1,000 contacts owns 100 logs.
constexpr int kLogs = 100000;
constexpr int kContacts = 1000;
constexpr int kRepeats = 5;

using platform::store::ContextPtr;
using platform::store::ManagedObjectContext;

std::unique_ptr<QTemporaryDir> g_dir;
std::shared_ptr<platform::store::StoreCoordinator> g_coordinator;
// The fastest run so far in seconds. It is kept outside the benchmark functions because the
// library calls them anew for each repetition; the huge start value gives way to the first real
// time.
double g_bestReport = 1e9;
double g_bestPlain = 1e9;

// Needs g_coordinator, so makeStore must have set it first. A new context holds no objects from an
// earlier run.
ContextPtr newContext()
{
    auto context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
    context->setPersistentStoreCoordinator(g_coordinator);
    return context;
}

void makeStore()
{
    g_dir = std::make_unique<QTemporaryDir>();
    g_coordinator = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
    platform::core::QDError error;
    g_coordinator->addPersistentStore(platform::store::StoreType::SQLite, g_dir->filePath(QStringLiteral("Bench.sqlite")),
                                      {}, &error);
    ContextPtr context = newContext();
    // Kept across the saves below; the objects belong to the context, which lives until this
    // function returns.
    QList<Person *> people;
    for (int i = 0; i < kContacts; ++i) {
        auto *person = context->insertNewObject<Person>(Person::EntityName);
        person->setDisplayName(QStringLiteral("Zoë Contact %1").arg(i));
        // Contacts 0, 3, 6 and so on have a company, 334 in all. The comma in the name is a case
        // that CSV escaping must handle.
        if (i % 3 == 0)
            person->setCompanyName(QStringLiteral("Acme, Inc. %1").arg(i % 50));
        people << person;
    }
    auto *title = context->insertNewObject<LogTitle>(LogTitle::EntityName);
    title->setTitle(QStringLiteral("Call"));
    context->save(&error);
    const QDateTime start(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC);
    for (int i = 0; i < kLogs; ++i) {
        auto *log = context->insertNewObject<Log>(Log::EntityName);
        log->setPerson(people[i % kContacts]);
        // One minute apart, so no two logs share a date: log 0 is at 09:00 on 1 January, log
        // 99,999 at 19:39 on 11 March.
        log->setLogDate(start.addSecs(qint64(i) * 60));
        log->setTitle(title);
        // A quarter of the notes hold quotes, a comma and a line break, the characters that matter
        // to CSV escaping.
        log->setLogNote(i % 4 == 0 ? QStringLiteral("Said \"hello\", then\nleft") : QStringLiteral("Plain note %1").arg(i));
        // Saves after logs 1999, 3999 and so on, 50 times in all. The save after the loop catches
        // a remainder should kLogs stop being a multiple of 2000.
        if (i % 2000 == 1999)
            context->save(&error);
    }
    context->save(&error);
}

void BM_ReportCsv(benchmark::State &state)
{
    for (auto _ : state) {
        ContextPtr context = newContext();
        ReportingController report(context.get());
        const QString path = g_dir->filePath(QStringLiteral("report.csv"));
        QElapsedTimer timer;
        // Started once the context and controller exist, so only the fetch, the formatting and the
        // file writing count.
        timer.start();
        report.runFetchRequests();
        const platform::core::QDError error = ReportingController::writeCSVText(report.formatReportForCSV(), path);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        benchmark::DoNotOptimize(error.isNull());
        state.SetIterationTime(seconds);
        g_bestReport = std::min(g_bestReport, seconds);
    }
}

void BM_PlainTextStream(benchmark::State &state)
{
    for (auto _ : state) {
        ContextPtr context = newContext();
        QElapsedTimer timer;
        timer.start();
        platform::store::FetchRequest request(Log::EntityName);
        request.setSortDescriptors({platform::store::SortDescriptor(QStringLiteral("logDate")),
                                    platform::store::SortDescriptor(QStringLiteral("person.displayName"))});
        const auto objects = context->executeFetchRequest(request);
        QFile file(g_dir->filePath(QStringLiteral("plain.csv")));
        file.open(QIODevice::WriteOnly);
        QTextStream out(&file);
        out << "Logs\n" << Log::CSVHeader;
        for (platform::store::ManagedObject *object : objects) {
            // The cast holds because the request names only the Log entity.
            const Log *log = static_cast<const Log *>(object);
            const Person *person = log->person();
            const LogTitle *title = log->title();
            // A log without a person or title gets empty cells. The two commas in a row leave one
            // empty column before the note.
            out << ExportText::longDateMediumTime(log->logDate()) << ',' << (person ? person->displayName() : QString())
                << ',' << (person ? person->companyName() : QString()) << ',' << (title ? title->title() : QString())
                << ',' << ',' << log->logNote() << '\n';
        }
        // The stream buffers its text, so it must be flushed while the file is open, and before
        // the clock is read.
        out.flush();
        file.close();
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        g_bestPlain = std::min(g_bestPlain, seconds);
    }
}

} // namespace

// Each repetition is one iteration, and manual time makes the library report the seconds passed to
// SetIterationTime instead of timing the whole loop body.
BENCHMARK(BM_PlainTextStream)->Iterations(1)->Repetitions(kRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportCsv)->Iterations(1)->Repetitions(kRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // A private home, so the settings the records may read never touch the user's files.
    QTemporaryDir home;
    useBenchHome(home.path());
    QApplication app(argc, argv);
    makeStore();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("report-csv-ratio: %.2f\n", g_bestReport / g_bestPlain);
    // Drops the last global hold on the store while the application object still exists and before
    // g_dir deletes the folder.
    g_coordinator.reset();
    return 0;
}
