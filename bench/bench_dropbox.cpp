// Uploading a set of attachments into the linked Dropbox folder through the client, against the cp tool
// copying the same files into another folder of the same disk (and against cp followed by sync of those
// files, since every upload is synced to disk before it is renamed into place).
//
// Then Save to Dropbox and Fetch from Dropbox of a whole journal, as the Dropbox menu runs them: a store of
// 20,000 contacts with 200 MB of attachments (photo-like, so they do not compress), every attachment still
// to be uploaded. The save is measured against zip -6 of the same store copy plus cp of the attachments into
// the folder; the fetch, on a computer whose attachment folder is empty, against unzip of the archive plus
// cp of the attachments out of the folder.
//
// Figures (printed last; best of the repetitions):
//   dropbox-folder-upload-mb           size of the set
//   dropbox-folder-upload-ms           every file uploaded through the client, all answers in
//   cp-ms                              cp of the same files into an empty folder
//   cp-sync-ms                         the same cp, then sync of the copied files
//   dropbox-folder-upload-ratio        dropbox-folder-upload-ms / cp-ms
//   dropbox-folder-upload-sync-ratio   dropbox-folder-upload-ms / cp-sync-ms
//   dropbox-attachment-mb              attachment total of the journal
//   dropbox-save-ms                    Save to Dropbox: archive made and uploaded, every attachment uploaded
//   zip-cp-ms                          zip -6 of the store copy into the folder, then cp of the attachments
//   dropbox-save-ratio                 dropbox-save-ms / zip-cp-ms
//   dropbox-fetch-ms                   Fetch from Dropbox: archive downloaded and restored, attachments fetched
//   unzip-cp-ms                        unzip of the archive, then cp of the attachments out of the folder
//   dropbox-fetch-ratio                dropbox-fetch-ms / unzip-cp-ms
//   zip-cp-sync-ms, unzip-cp-sync-ms   the same tools, then sync of every file they wrote
//   dropbox-save-sync-ratio            dropbox-save-ms / zip-cp-sync-ms
//   dropbox-fetch-sync-ratio           dropbox-fetch-ms / unzip-cp-sync-ms
//   dropbox-save-window-stall-ms       the longest the window's event loop stood still during a save (the
//   dropbox-fetch-window-stall-ms      worst of the repetitions), and the same during a fetch
//
// QUENDEL_BENCH_DROPBOX_FILES and QUENDEL_BENCH_DROPBOX_KB set the upload set's shape (default 400 files of
// 500 KB); QUENDEL_BENCH_ATTACHMENT_MB the journal's attachment total (default 200). With
// QUENDEL_BENCH_DROPBOX_STEPS=1 every save and fetch also prints, to stderr, when each of its steps ended.

#include "BenchHome.h"
#include "BenchJournal.h"
#include "Classes/Backups/BackupFile.h"
#include "Classes/Backups/DBFileRestore.h"
#include "Classes/CoreDataControllerShared.h"
#include "Classes/Dropbox/DropboxNewManager.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/StandardPaths.h"
#include "platform/dropbox/DropboxClient.h"

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <unistd.h>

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

// An empty folder for one run; what the earlier runs wrote goes first (before any timer starts), so that
// hundreds of megabytes of old copies weigh on no later measurement.
QString freshFolder(const QString &kind)
{
    static QStringList made;
    for (const QString &old : std::as_const(made))
        QDir(old).removeRecursively();
    made.clear();
    const QString folder = QDir(g_work).filePath(kind + QString::number(++g_run));
    QDir().mkpath(folder);
    made << folder;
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

// ---- The whole journal through the manager ----

constexpr int kContacts = 20000;
constexpr int kFileMB = 2;
constexpr int kJournalRepeats = 2;

int g_attachmentMB = 200;
std::shared_ptr<CoreDataControllerMac> g_controller;
std::shared_ptr<DropboxNewManager> g_manager;
QString g_dropbox;       // the linked folder
QString g_storeCopy;     // the store copy zip packs
QStringList g_attachmentNames;
std::string g_skipReason; // outlives the run that reports it
double g_saveMs = 1e12, g_zipCpMs = 1e12, g_fetchMs = 1e12, g_unzipCpMs = 1e12;
// The same tools with what they wrote then synced to the disk, as the save and the fetch sync every file they
// name: how much of a ratio is the disk's flushing rather than the work.
double g_zipCpSyncMs = 1e12, g_unzipCpSyncMs = 1e12;
// The longest the event loop stood still while a save or a fetch ran: what the window's user waits through.
qint64 g_saveStallMs = 0, g_fetchStallMs = 0;


SharedSettingController &settings()
{
    return SharedSettingController::sharedSettings();
}

QString attachmentsFolder()
{
    return settings().localFileAttachmentsDirectoryURL().toLocalFile();
}

QString remoteArchive()
{
    return g_dropbox + DropboxNewManager::ArchivePath;
}

QString remoteAttachments()
{
    return g_dropbox + DropboxNewManager::AttachmentsFolder;
}

// Steps of the save or fetch being measured, with QUENDEL_BENCH_DROPBOX_STEPS.
bool g_showSteps = false;
QElapsedTimer g_stepClock;

void stepDone(const QString &step)
{
    if (g_showSteps && g_stepClock.isValid())
        std::fprintf(stderr, "  step %8.1f ms  %s\n", double(g_stepClock.nsecsElapsed()) / 1e6, qPrintable(step));
}

// What the menu's sheets would show: a failure, and the restore's answer.
class BenchDelegate : public DropBoxManagerDelegate
{
public:
    void dropboxActivityFailedWithTitle(const QString &title, const QString &message) override
    {
        failure = title + QStringLiteral(": ") + message;
    }
    void dropboxUploadSuccessWithMessage(const QString &) override { stepDone(QStringLiteral("archive uploaded")); }
    void dropboxDownloadSuccess() override { stepDone(QStringLiteral("archive downloaded")); }
    void dropboxMainDatabaseFileRestored(unsigned code, bool) override
    {
        restoreCode = int(code);
        stepDone(QStringLiteral("restored"));
    }
    void dropboxUpdateUIAttachmentsUploadCount(quint64 left, const QString &message) override
    {
        if (!message.isEmpty())
            failure = message;
        if (left == 0)
            stepDone(QStringLiteral("attachments uploaded"));
    }
    void dropboxUpdateUIAttachmentsDownloadCount(quint64 left, const QString &message) override
    {
        if (!message.isEmpty())
            failure = message;
        if (!listed) {
            listed = true;
            stepDone(QStringLiteral("attachments listed"));
        }
        if (left == 0)
            stepDone(QStringLiteral("attachments downloaded"));
    }
    void dropboxWarnAboutConflict() override { failure = QStringLiteral("conflict warning"); }

    QString failure;
    int restoreCode = -1;
    bool listed = false;
};

BenchDelegate g_delegate;

QString photoName(int index)
{
    return QStringLiteral("photo-%1.jpg").arg(index);
}

// Photos: random bytes, which no archive shrinks.
BenchAttachment photo(int index)
{
    QByteArray bytes(kFileMB * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator random(quint32(index + 1));
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return BenchAttachment{photoName(index), bytes};
}

bool fillStore()
{
    g_controller = std::make_shared<CoreDataControllerMac>([] {});
    const int files = std::max(1, g_attachmentMB / kFileMB);
    for (int i = 0; i < files; ++i)
        g_attachmentNames << photoName(i);
    return fillBenchJournal(g_controller, kContacts, files, photo);
}

// The manager as the launch makes it, with a client of its own: nothing the client learned about the folder
// in an earlier run (its cached content hashes) helps it.
void startTheManager()
{
    g_manager.reset();
    auto client = std::make_shared<platform::dropbox::DropboxClient>(g_dropbox);
    DropboxNewManager::Options options;
    options.clientProvider = [client] { return client; };
    options.storeController = g_controller;
    g_manager = DropboxNewManager::create(g_controller->managedObjectContext(), options);
    g_manager->setDelegate(&g_delegate);
    // The revision check of the start-up answers first.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

bool prepareJournal()
{
    settings().initAttachmentsDirectory();
    settings().addValuesToPlist();
    // Linked already, as on a computer that has used Dropbox before.
    dataPlistValues().setValue(DropboxNewManager::MigrateTokensDoneKey, true);
    settings().saveDataPlist();
    globalDontFetchFromDropBox = false;
    if (!fillStore())
        return false;

    g_dropbox = QDir(g_work).filePath(QStringLiteral("Dropbox"));
    QDir().mkpath(g_dropbox);
    startTheManager();

    // The store copy zip packs, made as the save makes its own.
    platform::core::QDError error;
    g_storeCopy = QDir(g_work).filePath(QStringLiteral("store-copy.sqlite"));
    if (!CoreDataControllerShared::backupDatabaseAtURL(CoreDataControllerShared::localStorePath(&error), g_storeCopy,
                                                       &error))
        return false;
    if (g_showSteps)
        std::fprintf(stderr, "store copy: %.1f MB\n", double(QFileInfo(g_storeCopy).size()) / (1024.0 * 1024.0));
    return true;
}

// Each timed run starts with the disk quiet: what earlier runs (of either side) left for the disk to write is
// not charged to this one.
void quietDisk()
{
    ::sync();
}

// Until the save or fetch is over; false when it is still running after ten minutes. `stallMs` takes the
// longest time the event loop stood still meanwhile (a timer due every 5 ms that came late), counting from the
// call that started the work.
bool waitForTheManager(qint64 *stallMs, const QElapsedTimer &started)
{
    QElapsedTimer sinceTurn = started;
    qint64 longest = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 stood = sinceTurn.restart();
        if (g_showSteps && stood >= 20)
            stepDone(QStringLiteral("the window stood still %1 ms until here").arg(stood));
        longest = std::max(longest, stood);
    });
    ticker.start(5);
    QElapsedTimer waited;
    waited.start();
    while (g_manager->dropboxUploadDownloadInProgress()) {
        if (waited.elapsed() > 600000)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    QCoreApplication::processEvents();
    ticker.stop();
    *stallMs = std::max(*stallMs, std::max(longest, sinceTurn.elapsed()));
    return true;
}

double toolMs(const QString &program, const QStringList &arguments, const QString &folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    return double(timer.nsecsElapsed()) / 1e6;
}

// Every regular file below `folder`, synced to the disk; the milliseconds it took, negative on failure.
double syncFilesBelow(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return toolMs(QStringLiteral("sync"), QStringList{QStringLiteral("--")} + files, folder);
}

QStringList pathsIn(const QString &folder, const QStringList &names)
{
    QStringList paths;
    for (const QString &name : names)
        paths << QDir(folder).filePath(name);
    return paths;
}

void BM_DropboxSave(benchmark::State &state)
{
    for (auto _ : state) {
        // A first save of the account, with every attachment still to go up.
        QDir(g_dropbox + QStringLiteral("/Quendel")).removeRecursively();
        dataPlistValues().remove(DropboxNewManager::ParentRevKey);
        settings().saveDataPlist();
        settings().changeDropboxList([](QVariantMap &list) {
            list.insert(DropboxNewManager::NewFilesKey, QVariantList(g_attachmentNames.cbegin(), g_attachmentNames.cend()));
            return true;
        });
        g_delegate.failure.clear();

        if (g_showSteps)
            std::fprintf(stderr, "save:\n");
        quietDisk();
        g_stepClock.start();
        QElapsedTimer timer;
        timer.start();
        g_manager->saveChangesToDropBox();
        const bool over = waitForTheManager(&g_saveStallMs, timer);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (!over || !g_delegate.failure.isEmpty() || !QFileInfo::exists(remoteArchive())
            || QDir(remoteAttachments()).entryList(QDir::Files).size() != g_attachmentNames.size()) {
            g_skipReason = ("the save failed: " + g_delegate.failure).toStdString();
            state.SkipWithError(g_skipReason.c_str());
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        g_saveMs = std::min(g_saveMs, ms);
    }
}

void BM_ZipCp(benchmark::State &state)
{
    for (auto _ : state) {
        const QString target = freshFolder(QStringLiteral("zip-cp"));
        const QString files = QDir(target).filePath(QStringLiteral("FileAttachments"));
        QDir().mkpath(files);
        quietDisk();
        const double zipMs = toolMs(QStringLiteral("zip"),
                                    {QStringLiteral("-q"), QStringLiteral("-6"), QDir(target).filePath(QStringLiteral("Quendel_DropBox.zip")),
                                     QFileInfo(g_storeCopy).fileName()},
                                    QFileInfo(g_storeCopy).absolutePath());
        const double cpMs = zipMs < 0 ? -1
                                      : toolMs(QStringLiteral("cp"),
                                               QStringList{QStringLiteral("--")} + pathsIn(attachmentsFolder(), g_attachmentNames)
                                                   + QStringList{files},
                                               target);
        if (cpMs < 0) {
            state.SkipWithError("zip or cp failed");
            break;
        }
        const double ms = zipMs + cpMs;
        if (g_showSteps)
            std::fprintf(stderr, "zip + cp:\n  zip %8.1f ms\n  cp  %8.1f ms\n", zipMs, cpMs);
        state.SetIterationTime(ms / 1000.0);
        g_zipCpMs = std::min(g_zipCpMs, ms);
        if (const double syncMs = syncFilesBelow(target); syncMs >= 0)
            g_zipCpSyncMs = std::min(g_zipCpSyncMs, ms + syncMs);
    }
}

void BM_DropboxFetch(benchmark::State &state)
{
    for (auto _ : state) {
        // Another computer, just started, whose attachment folder is still empty.
        for (const QString &name : QDir(attachmentsFolder()).entryList(QDir::Files))
            QFile::remove(QDir(attachmentsFolder()).filePath(name));
        startTheManager();
        g_delegate.failure.clear();
        g_delegate.restoreCode = -1;

        g_delegate.listed = false;
        if (g_showSteps)
            std::fprintf(stderr, "fetch:\n");
        quietDisk();
        g_stepClock.start();
        QElapsedTimer timer;
        timer.start();
        g_manager->fetchChangesFromDropBox();
        const bool over = waitForTheManager(&g_fetchStallMs, timer);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (!over || !g_delegate.failure.isEmpty() || g_delegate.restoreCode != 0
            || QDir(attachmentsFolder()).entryList(QDir::Files).size() != g_attachmentNames.size()) {
            g_skipReason = QStringLiteral("the fetch failed (restore %1): %2")
                               .arg(g_delegate.restoreCode)
                               .arg(g_delegate.failure)
                               .toStdString();
            state.SkipWithError(g_skipReason.c_str());
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        g_fetchMs = std::min(g_fetchMs, ms);
    }
}

void BM_UnzipCp(benchmark::State &state)
{
    for (auto _ : state) {
        const QString target = freshFolder(QStringLiteral("unzip-cp"));
        const QString files = QDir(target).filePath(QStringLiteral("FileAttachments"));
        QDir().mkpath(files);
        quietDisk();
        const double unzipMs = toolMs(QStringLiteral("unzip"),
                                      {QStringLiteral("-q"), QStringLiteral("-o"), remoteArchive(), QStringLiteral("-d"), target},
                                      target);
        const double cpMs = unzipMs < 0 ? -1
                                        : toolMs(QStringLiteral("cp"),
                                                 QStringList{QStringLiteral("--")} + pathsIn(remoteAttachments(), g_attachmentNames)
                                                     + QStringList{files},
                                                 target);
        if (cpMs < 0) {
            state.SkipWithError("unzip or cp failed");
            break;
        }
        const double ms = unzipMs + cpMs;
        if (g_showSteps)
            std::fprintf(stderr, "unzip + cp:\n  unzip %8.1f ms\n  cp    %8.1f ms\n", unzipMs, cpMs);
        state.SetIterationTime(ms / 1000.0);
        g_unzipCpMs = std::min(g_unzipCpMs, ms);
        if (const double syncMs = syncFilesBelow(target); syncMs >= 0)
            g_unzipCpSyncMs = std::min(g_unzipCpSyncMs, ms + syncMs);
    }
}

} // namespace

BENCHMARK(BM_DropboxFolderUpload)->Iterations(1)->Repetitions(kRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Cp, cp, false)->Iterations(1)->Repetitions(kRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Cp, cp_sync, true)->Iterations(1)->Repetitions(kRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);
// The save first: the fetches and unzip read the archive it leaves in the folder.
BENCHMARK(BM_DropboxSave)->Iterations(1)->Repetitions(kJournalRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipCp)->Iterations(1)->Repetitions(kJournalRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DropboxFetch)->Iterations(1)->Repetitions(kJournalRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnzipCp)->Iterations(1)->Repetitions(kJournalRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // A private home, so nothing touches the user's files.
    QTemporaryDir home;
    for (const char *sub : {"data", "config", "cache", "Documents", "work"})
        QDir(home.path()).mkpath(QString::fromLatin1(sub));
    useBenchHome(home.path());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationDomain(QStringLiteral("quendel.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Quendel"));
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
    if (qEnvironmentVariableIsSet("QUENDEL_BENCH_ATTACHMENT_MB"))
        g_attachmentMB = qEnvironmentVariableIntValue("QUENDEL_BENCH_ATTACHMENT_MB");
    g_showSteps = qEnvironmentVariableIntValue("QUENDEL_BENCH_DROPBOX_STEPS") > 0;
    if (g_showSteps) {
        BackupFile::setStepHook([](const QString &step) { stepDone(QStringLiteral("archive: ") + step); });
        DBFileRestore::setStepHook([](const QString &step) { stepDone(QStringLiteral("restore: ") + step); });
    }
    if (!prepareJournal()) {
        std::fprintf(stderr, "bench_dropbox: could not prepare the journal\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_manager.reset();
    g_controller.reset();
    std::printf("dropbox-folder-upload-mb: %.1f\n", double(g_files) * g_kb / 1024.0);
    std::printf("dropbox-folder-upload-ms: %.1f\n", g_uploadMs);
    std::printf("cp-ms: %.1f\n", g_cpMs);
    std::printf("cp-sync-ms: %.1f\n", g_cpSyncMs);
    std::printf("dropbox-folder-upload-ratio: %.2f\n", g_uploadMs / g_cpMs);
    std::printf("dropbox-folder-upload-sync-ratio: %.2f\n", g_uploadMs / g_cpSyncMs);
    std::printf("dropbox-attachment-mb: %d\n", g_attachmentMB);
    std::printf("zip-cp-sync-ms: %.1f\n", g_zipCpSyncMs);
    std::printf("dropbox-save-sync-ratio: %.2f\n", g_saveMs / g_zipCpSyncMs);
    std::printf("unzip-cp-sync-ms: %.1f\n", g_unzipCpSyncMs);
    std::printf("dropbox-fetch-sync-ratio: %.2f\n", g_fetchMs / g_unzipCpSyncMs);
    std::printf("dropbox-save-ms: %.1f\n", g_saveMs);
    std::printf("zip-cp-ms: %.1f\n", g_zipCpMs);
    std::printf("dropbox-save-ratio: %.2f\n", g_saveMs / g_zipCpMs);
    std::printf("dropbox-fetch-ms: %.1f\n", g_fetchMs);
    std::printf("unzip-cp-ms: %.1f\n", g_unzipCpMs);
    std::printf("dropbox-fetch-ratio: %.2f\n", g_fetchMs / g_unzipCpMs);
    std::printf("dropbox-save-window-stall-ms: %lld\n", static_cast<long long>(g_saveStallMs));
    std::printf("dropbox-fetch-window-stall-ms: %lld\n", static_cast<long long>(g_fetchStallMs));
    return 0;
}
