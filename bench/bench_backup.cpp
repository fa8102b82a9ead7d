// A backup of a store with 20,000 contacts and 200 MB of attachments, against the zip tool packing the same
// store file and attachment folder at its default level (-6) in the same run; and the restore of that archive
// against the unzip tool unpacking it.
//
// Figures (printed last; best of the repetitions):
//   backup-ms            our full archive: store copy, members, description
//   zip-ms               zip -6 -r of the store file and the attachment folder
//   backup-zip-ratio     backup-ms / zip-ms
//   restore-ms           our restore of the archive (unpack, check, swap, reload)
//   unzip-ms             unzip of the same archive
//   restore-unzip-ratio  restore-ms / unzip-ms
//
// QUENDEL_BENCH_ATTACHMENT_MB sets the attachment total (default 200).

#include "BenchHome.h"
#include "BenchJournal.h"
#include "Classes/Backups/BackupFile.h"
#include "Classes/Backups/DBFileRestore.h"
#include "Mac/Shell/CoreDataControllerMac.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/StandardPaths.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

namespace {

// With 200 MB in files of 2 MB there are 100 attachments, so the first 100 of the 20000 contacts
// get one each.
constexpr int kContacts = 20000;
constexpr int kFileMB = 2;
constexpr int kRepeats = 2;

// Shared by the benchmarks: the controller is made by fillStore and used by the restore, and the
// archive is left by BM_Backup for BM_Restore and BM_Unzip.
std::shared_ptr<CoreDataControllerMac> g_controller;
QString g_archive;
QString g_work;
// The start value is far above a real run, so the first min takes the measured time.
double g_backupMs = 1e12, g_zipMs = 1e12, g_restoreMs = 1e12, g_unzipMs = 1e12;

QString dataFolder()
{
    return platform::core::StandardPaths::dataFolder();
}

// Attachments like a user's: about half text-like (compresses), half already compressed (does not).
QByteArray fileContent(int index)
{
    QByteArray bytes;
    bytes.reserve(kFileMB * 1024 * 1024);
    // Seeded from the index, so a given attachment has the same bytes in each run and the figures
    // stay comparable.
    QRandomGenerator random(quint32(index + 1));
    if (index % 2 == 0) {
        static const char *words[] = {"meeting ", "contract ", "invoice ", "lunch ", "call ", "project ",
                                      "Quendel ", "notes ", "follow-up ", "2026 "};
        // The last word may run past the size, which the truncate below cuts back to exactly
        // 2097152 bytes.
        while (bytes.size() < kFileMB * 1024 * 1024)
            bytes += words[random.bounded(10)];
    } else {
        bytes.resize(kFileMB * 1024 * 1024);
        // fillRange counts in 32-bit numbers, hence the division: 2097152 bytes are 524288 of
        // them. Random bytes stand in for data that is already compressed.
        random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    }
    bytes.truncate(kFileMB * 1024 * 1024);
    return bytes;
}

bool fillStore(int attachmentMB)
{
    g_controller = std::make_shared<CoreDataControllerMac>([] {});
    // At least one file is made, even when the division gives 0, as 1 / 2 does. Even indexes
    // become txt files with the text-like content, odd ones jpg files with the random bytes.
    return fillBenchJournal(g_controller, kContacts, std::max(1, attachmentMB / kFileMB), [](int i) {
        return BenchAttachment{QStringLiteral("attachment-%1.%2").arg(i).arg(i % 2 ? QStringLiteral("jpg") : QStringLiteral("txt")),
                               fileContent(i)};
    });
}

// Returns milliseconds including the start of the process, or -1 if the tool did not finish within
// 600 seconds or reported an error.
double runTool(const QString &program, const QStringList &arguments, const QString &folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(600000) || process.exitCode() != 0)
        return -1;
    return double(timer.nsecsElapsed()) / 1e6;
}

void BM_Backup(benchmark::State &state)
{
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        BackupFile backup;
        QString made;
        backup.createBackupForBackupType(BackupTypeFull, SharedAppGlobals::sharedAppGlobals().persistentCoordinatorForDatabaseUpdate(),
                                         [&](const QString &path, qint64, qint64) { made = path; });
        // Read before the archive is moved, so that only the backup itself is timed. The callback
        // has to have set the path by now; an empty one means no archive.
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (made.isEmpty()) {
            state.SkipWithError("no archive was made");
            break;
        }
        const QString kept = QDir(g_work).filePath(QStringLiteral("ours.zip"));
        // QFile::rename does not overwrite, so the archive of the previous repetition has to go
        // first.
        QFile::remove(kept);
        QFile::rename(made, kept);
        g_archive = kept;
        // Takes seconds, and counts only because the benchmarks are registered with UseManualTime.
        state.SetIterationTime(ms / 1000.0);
        g_backupMs = std::min(g_backupMs, ms);
    }
}

void BM_Zip(benchmark::State &state)
{
    for (auto _ : state) {
        const QString out = QDir(g_work).filePath(QStringLiteral("tool.zip"));
        // zip would update an archive that is already there instead of packing afresh, and the
        // second repetition would measure something else.
        QFile::remove(out);
        const double ms = runTool(QStringLiteral("zip"),
                                  {QStringLiteral("-q"), QStringLiteral("-6"), QStringLiteral("-r"), out,
                                   QStringLiteral("Quendel.sqlite"), QStringLiteral("FileAttachments")},
                                  dataFolder());
        if (ms < 0) {
            state.SkipWithError("zip failed");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        g_zipMs = std::min(g_zipMs, ms);
    }
}

// Needs the archive of BM_Backup, and restores it through the controller of the filled store. As
// the archive was made from that store, the second repetition starts from the same contents.
void BM_Restore(benchmark::State &state)
{
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        DBFileRestore restore;
        restore.setStoreController(g_controller);
        const int result = restore.restore_db_file(g_archive, RestoreTypeFile);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (result != RestoreResultSuccess) {
            state.SkipWithError("the restore failed");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        g_restoreMs = std::min(g_restoreMs, ms);
    }
}

void BM_Unzip(benchmark::State &state)
{
    for (auto _ : state) {
        const QString out = QDir(g_work).filePath(QStringLiteral("unzipped"));
        // Cleared outside the timed part, so each repetition unpacks into a fresh folder without
        // paying for the removal.
        QDir(out).removeRecursively();
        const double ms = runTool(QStringLiteral("unzip"), {QStringLiteral("-q"), QStringLiteral("-o"), g_archive,
                                                            QStringLiteral("-d"), out},
                                  g_work);
        if (ms < 0) {
            state.SkipWithError("unzip failed");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        g_unzipMs = std::min(g_unzipMs, ms);
    }
}

} // namespace

// The benchmarks run in the order of these lines, and the backup must come before the restore and
// unzip that read its archive. One iteration with two repetitions runs each twice, and the better
// time is kept.
BENCHMARK(BM_Backup)->Iterations(1)->Repetitions(kRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zip)->Iterations(1)->Repetitions(kRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore)->Iterations(1)->Repetitions(kRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unzip)->Iterations(1)->Repetitions(kRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // A private home, so nothing touches the user's files.
    QTemporaryDir home;
    for (const char *sub : {"data", "config", "cache", "Documents", "work"})
        QDir(home.path()).mkpath(QString::fromLatin1(sub));
    // Must come before QApplication, which picks its display platform when constructed, and before
    // the settings object looks up its folders.
    useBenchHome(home.path());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationDomain(QStringLiteral("quendel.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Quendel"));
    g_work = home.path() + QStringLiteral("/work");

    SharedSettingController &settings = SharedSettingController::sharedSettings();
    // Goes before fillStore, which writes into the attachment folder and fails if a file there
    // cannot be opened.
    settings.initAttachmentsDirectory();
    settings.addValuesToPlist();
    // A value that is not a number reads as 0, which still gives one attachment.
    const int attachmentMB = qEnvironmentVariableIsSet("QUENDEL_BENCH_ATTACHMENT_MB")
                                 ? qEnvironmentVariableIntValue("QUENDEL_BENCH_ATTACHMENT_MB")
                                 : 200;
    if (!fillStore(attachmentMB)) {
        std::fprintf(stderr, "bench_backup: could not prepare the store\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Released here because a global would otherwise outlive the application object and the
    // temporary home with its store.
    g_controller.reset();
    std::printf("attachment-mb: %d\n", attachmentMB);
    std::printf("backup-ms: %.1f\n", g_backupMs);
    std::printf("zip-ms: %.1f\n", g_zipMs);
    // Below 1 means the program was faster than the tool: 3000 ms against 4000 ms prints 0.75.
    std::printf("backup-zip-ratio: %.2f\n", g_backupMs / g_zipMs);
    std::printf("restore-ms: %.1f\n", g_restoreMs);
    std::printf("unzip-ms: %.1f\n", g_unzipMs);
    std::printf("restore-unzip-ratio: %.2f\n", g_restoreMs / g_unzipMs);
    return 0;
}
