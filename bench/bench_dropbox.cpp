// Uploading a set of attachments into the linked Dropbox folder through the client, against the cp tool
// copying the same files into another folder of the same disk (and against cp followed by sync of those
// files, since every upload is synced to disk before it is renamed into place).
//
// Figures (printed last; best of the repetitions):
//   dropbox-folder-upload-mb           size of the set
//   dropbox-folder-upload-ms           every file uploaded through the client, all answers in
//   cp-ms                              cp of the same files into an empty folder
//   cp-sync-ms                         the same cp, then sync of the copied files
//   dropbox-folder-upload-ratio        dropbox-folder-upload-ms / cp-ms
//   dropbox-folder-upload-sync-ratio   dropbox-folder-upload-ms / cp-sync-ms
//
// QUENDEL_BENCH_DROPBOX_FILES and QUENDEL_BENCH_DROPBOX_KB set the set's shape (default 400 files of 500 KB).

#include "BenchHome.h"

#include "platform/dropbox/DropboxClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kRepeats = 3;

int g_files = 400;
int g_kb = 500;
QString g_work;
QStringList g_sources;
int g_run = 0;
double g_uploadMs = 1e12, g_cpMs = 1e12, g_cpSyncMs = 1e12;

bool makeSources()
{
    const QString folder = QDir(g_work).filePath(QStringLiteral("sources"));
    if (!QDir().mkpath(folder))
        return false;
    QRandomGenerator random(20261211);
    QByteArray bytes(g_kb * 1024, Qt::Uninitialized);
    for (int i = 0; i < g_files; ++i) {
        random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        const QString path = QDir(folder).filePath(QStringLiteral("attachment-%1.jpg").arg(i));
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            return false;
        g_sources << path;
    }
    return true;
}

QString freshFolder(const QString &kind)
{
    const QString folder = QDir(g_work).filePath(kind + QString::number(++g_run));
    QDir().mkpath(folder);
    return folder;
}

double runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    return 0;
}

void BM_DropboxFolderUpload(benchmark::State &state)
{
    for (auto _ : state) {
        platform::dropbox::DropboxClient client(freshFolder(QStringLiteral("dropbox")));
        int answered = 0;
        int failed = 0;
        QElapsedTimer timer;
        timer.start();
        for (const QString &source : g_sources) {
            client.upload(QStringLiteral("/Quendel/FileAttachments/") + QFileInfo(source).fileName(), source,
                          QDateTime::currentDateTimeUtc(),
                          [&](std::optional<platform::dropbox::FileMetadata> result, const platform::dropbox::Error &) {
                              ++answered;
                              if (!result)
                                  ++failed;
                          });
        }
        while (answered < g_sources.size())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (failed) {
            state.SkipWithError("an upload failed");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        g_uploadMs = std::min(g_uploadMs, ms);
    }
}

void BM_Cp(benchmark::State &state, bool sync)
{
    for (auto _ : state) {
        const QString target = freshFolder(QStringLiteral("cp"));
        QElapsedTimer timer;
        timer.start();
        bool ok = runTool(QStringLiteral("cp"), QStringList{QStringLiteral("--")} + g_sources + QStringList{target}) >= 0;
        if (ok && sync) {
            QStringList copied;
            for (const QString &source : g_sources)
                copied << QDir(target).filePath(QFileInfo(source).fileName());
            ok = runTool(QStringLiteral("sync"), QStringList{QStringLiteral("--")} + copied) >= 0;
        }
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (!ok) {
            state.SkipWithError("cp failed");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        double &best = sync ? g_cpSyncMs : g_cpMs;
        best = std::min(best, ms);
    }
}

} // namespace

BENCHMARK(BM_DropboxFolderUpload)->Iterations(1)->Repetitions(kRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Cp, cp, false)->Iterations(1)->Repetitions(kRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Cp, cp_sync, true)->Iterations(1)->Repetitions(kRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QTemporaryDir home;
    useBenchHome(home.path());
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIntValue("QUENDEL_BENCH_DROPBOX_FILES") > 0)
        g_files = qEnvironmentVariableIntValue("QUENDEL_BENCH_DROPBOX_FILES");
    if (qEnvironmentVariableIntValue("QUENDEL_BENCH_DROPBOX_KB") > 0)
        g_kb = qEnvironmentVariableIntValue("QUENDEL_BENCH_DROPBOX_KB");
    // Beside the home, so both copies go to the same disk.
    g_work = QDir(home.path()).filePath(QStringLiteral("work"));
    if (!makeSources()) {
        std::fprintf(stderr, "bench_dropbox: could not write the files to upload\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("dropbox-folder-upload-mb: %.1f\n", double(g_files) * g_kb / 1024.0);
    std::printf("dropbox-folder-upload-ms: %.1f\n", g_uploadMs);
    std::printf("cp-ms: %.1f\n", g_cpMs);
    std::printf("cp-sync-ms: %.1f\n", g_cpSyncMs);
    std::printf("dropbox-folder-upload-ratio: %.2f\n", g_uploadMs / g_cpMs);
    std::printf("dropbox-folder-upload-sync-ratio: %.2f\n", g_uploadMs / g_cpSyncMs);
    return 0;
}
